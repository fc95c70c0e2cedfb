function X = blockfit_pack(D, varargin)
% BLOCKFIT_PACK  Store the columns of a matrix as block-sparse columns.
%
%   X = blockfit_pack(D)
%   X = blockfit_pack(D, 'round')
%   X = blockfit_pack(D, 'compact')
%   X = blockfit_pack(D, 'round', 'compact')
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
%   With 'compact', the columns lie back to back with nothing between them,
%   and X is a struct of two fields:
%
%     X.data     single column: column 1's elements, then column 2's, ...
%     X.starts   uint32, N + 1 elements: column c is X.data(X.starts(c) :
%                X.starts(c + 1) - 1); X.starts(1) = 1 and X.starts(N + 1) =
%                numel(X.data) + 1
%
%   It holds the same columns in no more bytes than sparse(D) (the padded
%   form can take far more where column lengths differ), and score,
%   featsum, dualfit, blockfit_train and blockfit_unpack take it wherever
%   they take the padded X, with the same results to the last bit. Its data
%   may have at most 2^32 - 2 elements.
%
%   Cost: two walks over the non-zeros of D (the plug-in blockpack),
%   shared among the threads a call may use.
%
%   Example:
%     X = blockfit_pack([0; 1; 2; 3; 0; 0; 5])
%     % X' is 2 2 4 1 2 3 7 7 5: blocks 2..4 holding 1 2 3, and 7..7 holding 5
%
%     C = blockfit_pack([0; 1; 2; 3; 0; 0; 5], 'compact')
%     % C.data' is 2 2 4 1 2 3 7 7 5 and C.starts' is 1 10
%
%   Errors:
%     blockfit:pack:notNumeric   D is not a real numeric or logical matrix
%     blockfit:pack:badMode      an option is not 'round' or 'compact'
%     blockfit:pack:tooManyRows  D has more than 2^24 rows
%     blockfit:pack:notSingle    a value is not held exactly by a single
%     blockfit:pack:notFinite    a value is NaN or infinite, or beyond a single's range
%     blockfit:pack:tooLarge     the compact data would pass 2^32 - 2 elements
%
%   See also blockfit_unpack, blockpack, score, featsum, dualfit, blockfit_train.

  if ~(isnumeric(D) || islogical(D)) || ~isreal(D) || ndims(D) > 2
    error('blockfit:pack:notNumeric', 'D must be a real numeric or logical matrix, full or sparse.');
  end
  round_values = false;
  compact = false;
  for k = 1:numel(varargin)
    mode = varargin{k};
    if ischar(mode) && strcmp(mode, 'round')
      round_values = true;
    elseif ischar(mode) && strcmp(mode, 'compact')
      compact = true;
    else
      error('blockfit:pack:badMode', 'An option can only be ''round'' or ''compact''.');
    end
  end
  [rows_in, N] = size(D);
  if rows_in > 2^24
    error('blockfit:pack:tooManyRows', ...
          'D has %d rows; a single holds indices exactly only up to 2^24 = 16777216.', rows_in);
  end

  % the plug-in blockpack packs in two walks over the non-zeros, in C++
  % (any class as doubles, as find would give them)
  if ~isa(D, 'double')
    if ~round_values && (isa(D, 'int64') || isa(D, 'uint64'))
      % a value a double does not hold is no single either, and double()
      % would round it out of sight (the comparison is exact)
      k = find(D ~= double(D), 1);
      if ~isempty(k)
        [i, j] = ind2sub(size(D), k);
        error('blockfit:pack:notSingle', ...
              'D(%d, %d) = %s is not held exactly by a single; round it first, or call blockfit_pack(D, ''round'').', ...
              i, j, exact_text(D(k)));
      end
    end
    D = double(D);
  end
  try
    if compact
      [data, starts] = blockpack(D, double(round_values), 1);
      X = struct('data', data, 'starts', starts);
    else
      X = blockpack(D, double(round_values));
    end
  catch err
    if any(strcmp(err.identifier, {'blockfit:pack:notSingle', 'blockfit:pack:notFinite'}))
      % the message as this function has always given it, without the
      % plug-in's name in front
      error(err.identifier, '%s', regexprep(err.message, '^blockpack: ', ''));
    end
    rethrow(err);
  end
end

function t = exact_text(v)
  % the decimal digits of a 64-bit integer (num2str and sprintf go
  % through a double); never intmin, which a single holds
  t = '';
  if v < 0
    t = '-';
    v = -v;
  end
  digits = '';
  ten = cast(10, class(v));
  while v > 0 || isempty(digits)
    digits = [char('0' + double(mod(v, ten))), digits];
    v = (v - mod(v, ten)) / ten;    % exact: a multiple of ten
  end
  t = [t, digits];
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
%!error <D\(2, 1\) = 9007199254740993 is not held exactly> blockfit_pack (int64 ([1; 2^53]) + int64 ([0; 1]))
%!error <D\(1, 2\) = 18446744073709551615 is not held> blockfit_pack (uint64 ([0, intmax('uint64')]))
%!assert (blockfit_pack ([1; 0.1], 'round'), single ([1; 1; 2; 1; 0.1]))
%!error <D\(1, 2\) is nan; the columns hold finite values only> blockfit_pack ([1 NaN; 0 1])
%!error <D\(2, 1\) is -inf> blockfit_pack (sparse ([0 1; -Inf 0]), 'round')
%!error <D\(2, 1\) is 1e\+39> blockfit_pack ([0; 1e39], 'round')
%!error <D\(2, 1\) is 1e\+39> blockfit_pack ([0; 1e39])
%!error <D\(3, 1\) is nan> blockfit_pack ([1; 1; NaN], 'compact')
%!assert (double (max (blockfit_pack ([0; 3.4028235e38], 'round'))), double (realmax ('single')))
%!error <can only be 'round' or 'compact'> blockfit_pack (1, 'nearest')

% The compact form: the padded columns without their padding, and where
% each starts.
%!test
%! D = zeros (9, 5);
%! D(9, 1) = 3; D(1:9, 2) = 1:9; D([1 3 5 7], 4) = -1; D([2 3 8 9], 5) = [0.5 0.25 4 8];
%! X = blockfit_pack (D);
%! C = blockfit_pack (sparse (D), 'compact');
%! assert (class (C.data), 'single');
%! assert (class (C.starts), 'uint32');
%! assert (C.starts', uint32 ([1 5 17 18 31 40]));
%! for c = 1:5
%!   n = double (C.starts(c + 1) - C.starts(c));
%!   assert (C.data(C.starts(c) : C.starts(c + 1) - 1), X(1:n, c));
%!   assert (all (X(n + 1:end, c) == 0));
%! end
%! assert (isequal (blockfit_pack (D, 'compact'), C));
%!test
%! C = blockfit_pack (zeros (3, 0), 'compact');
%! assert (size (C.data), [0 1]);
%! assert (C.starts, uint32 (1));
%!assert (blockfit_pack ([1; 0.1], 'compact', 'round').data, single ([1; 1; 2; 1; 0.1]))
%!error <real numeric or logical> blockfit_pack ({1})
%!error <real numeric or logical> blockfit_pack ([1i 2])
