function X = blockfit_pack(D, mode)
% BLOCKFIT_PACK  Store the columns of a matrix as block-sparse columns.
%
%   X = blockfit_pack(D)
%   X = blockfit_pack(D, 'round')
%
%   D is a real numeric or logical matrix, full or sparse, whose columns
%   are feature vectors. X is a single matrix with one block-sparse column
%   per column of D: each maximal run of consecutive stored (non-zero)
%   indices of a column becomes one block. A column with no non-zero is
%   the empty column (block count 0).
%
%   Every value must be held exactly by a single: otherwise the call says
%   which entry is not, unless 'round' is given, which rounds each value to
%   the nearest single. Indices are stored as singles too, so D may have
%   at most 2^24 rows.
%
%   A block-sparse column, read from the top:
%
%     count                      number of blocks
%     first, last                1-based index range of block 1 (inclusive)
%     v(first) ... v(last)       its values
%     first, last, values ...    block 2, and so on
%
%   The rows after a column's last block are zero. X has as many rows as the
%   longest column needs (at least 1). blockfit_unpack gives D back.
%
%   Cost: one find over D and a few passes over its non-zeros.
%
%   Example:
%     X = blockfit_pack([0; 1; 2; 3; 0; 0; 5])
%     % X' is 2 2 4 1 2 3 7 7 5: blocks 2..4 holding 1 2 3, and 7..7 holding 5
%
%   Errors:
%     blockfit:pack:notNumeric   D is not a real numeric or logical matrix
%     blockfit:pack:badMode      the second argument is not 'round'
%     blockfit:pack:tooManyRows  D has more than 2^24 rows
%     blockfit:pack:notSingle    a value is not held exactly by a single
%
%   See also blockfit_unpack, score, featsum, dualfit, blockfit_train.

  if ~(isnumeric(D) || islogical(D)) || ~isreal(D) || ndims(D) > 2
    error('blockfit:pack:notNumeric', 'D must be a real numeric or logical matrix, full or sparse.');
  end
  round_values = false;
  if nargin >= 2
    if ~ischar(mode) || ~strcmp(mode, 'round')
      error('blockfit:pack:badMode', 'The second argument can only be ''round''.');
    end
    round_values = true;
  end
  [rows_in, N] = size(D);
  if rows_in > 2^24
    error('blockfit:pack:tooManyRows', ...
          'D has %d rows; a single holds indices exactly only up to 2^24 = 16777216.', rows_in);
  end

  % the non-zeros by column, then by row (find gives that order)
  [i, j, v] = find(D);
  i = i(:); j = j(:); v = double(v(:));
  s = single(v);
  if ~round_values
    differs = double(s) ~= v;              % NaN too, which is held exactly
    if any(differs)
      bad = find(differs & ~isnan(v), 1);
      if ~isempty(bad)
        error('blockfit:pack:notSingle', ...
              ['D(%d, %d) = %.17g is not held exactly by a single; round it first, ' ...
               'or call blockfit_pack(D, ''round'').'], i(bad), j(bad), v(bad));
      end
    end
  end
  clear v;
  n = numel(s);
  if n == 0
    X = zeros(1, N, 'single');
    return;
  end

  % Counted down its column, the t-th non-zero that opens its column's k-th
  % block lies in row 1 + 2 k + t (the count, a header per block so far,
  % the values so far): a running sum of 3 per element opening a block and
  % 1 per other element, less its value before the column, and 1. The
  % header of a block is in the two rows above its first value. (The sums
  % grow, so their value before each column reaches the column's elements
  % by cummax.)
  starts_column = [true; diff(j) ~= 0];
  starts_block = starts_column | [true; diff(i) ~= 1];
  row = cumsum(1 + 2 * starts_block);
  row = row + 1 - cummax(starts_column .* (row - 3));
  column_last = [find(starts_column(2:end)); n];
  M = max(row(column_last));

  X = zeros(M, N, 'single');
  at = (j - 1) * M + row;                  % where each value goes
  clear row;
  X(at) = s;
  % (masks, not lists of positions: Octave indexes faster by mask)
  opening = at(starts_block);
  X(opening - 2) = i(starts_block);
  X(opening - 1) = i([starts_block(2:end); true]);
  blocks = cumsum(starts_block);
  X(at(starts_column) - 3) = diff([0; blocks(column_last)]);
end

%!test
%! X = blockfit_pack([0; 1; 2; 3; 0; 0; 5]);
%! assert (class (X), 'single');
%! assert (X', single ([2 2 4 1 2 3 7 7 5]));

%!test
%! X = blockfit_pack([1 0; 0 0; 4 0]);
%! assert (X, single ([2 0; 1 0; 1 0; 1 0; 3 0; 3 0; 4 0]));

%!assert (blockfit_pack (zeros (3, 0)), zeros (1, 0, 'single'))

% Sparse and full give the same cache; the last row, single non-zeros,
% long runs and empty columns.
%!test
%! D = zeros (9, 5);
%! D(9, 1) = 3; D(1:9, 2) = 1:9; D([1 3 5 7], 4) = -1; D([2 3 8 9], 5) = [0.5 0.25 4 8];
%! X = blockfit_pack (D);
%! assert (isequal (blockfit_pack (sparse (D)), X));
%! assert (X(1:4, 1)', single ([1 9 9 3]));
%! assert (X(1:12, 2)', single ([1 1 9 1:9]));
%! assert (X(:, 3)', zeros (1, rows (X), 'single'));
%! assert (X(1:13, 4)', single ([4 1 1 -1 3 3 -1 5 5 -1 7 7 -1]));
%! assert (X(1:11, 5)', single ([2 2 3 0.5 0.25 8 9 4 8 0 0]));

%!error <D\(2, 1\) = 0.1.* is not held exactly by a single> blockfit_pack ([1; 0.1])
%!error <D\(3, 2\)> blockfit_pack (sparse ([0 1; 0 0; 0 1/3]))
%!assert (blockfit_pack ([1; 0.1], 'round'), single ([1; 1; 2; 1; 0.1]))
%!error <can only be 'round'> blockfit_pack (1, 'nearest')
%!error <real numeric or logical> blockfit_pack ({1})
%!error <real numeric or logical> blockfit_pack ([1i 2])
