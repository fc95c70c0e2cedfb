function X = blockfit_pack(D)
% BLOCKFIT_PACK  Store the columns of a dense matrix as block-sparse columns.
%
%   X = blockfit_pack(D)
%
%   D is a numeric matrix whose columns are feature vectors. X is a single
%   matrix with one block-sparse column per column of D: each run of
%   consecutive non-zero entries of a column becomes one block.
%
%   A block-sparse column, read from the top:
%
%     count                      number of blocks
%     first, last                1-based index range of block 1 (inclusive)
%     v(first) ... v(last)       its values
%     first, last, values ...    block 2, and so on
%
%   The rows after a column's last block are zero. X has as many rows as the
%   longest column needs (at least 1).
%
%   Example:
%     X = blockfit_pack([0; 1; 2; 3; 0; 0; 5])
%     % X' is 2 2 4 1 2 3 7 7 5: blocks 2..4 holding 1 2 3, and 7..7 holding 5
%
%   See also score, featsum, dualfit.

  if ~isnumeric(D) && ~islogical(D)
    error('blockfit:pack:notNumeric', 'D must be a numeric matrix.');
  end
  D = double(D);
  cols = cell(1, size(D, 2));
  for j = 1:size(D, 2)
    k = find(D(:, j) ~= 0);
    if isempty(k)
      cols{j} = 0;
      continue;
    end
    starts = [1; find(diff(k) > 1) + 1];
    ends = [starts(2:end) - 1; numel(k)];
    parts = cell(1, numel(starts));
    for b = 1:numel(starts)
      range = k(starts(b)):k(ends(b));
      parts{b} = [range(1); range(end); D(range, j)];
    end
    cols{j} = [numel(starts); vertcat(parts{:})];
  end
  rows = max([1, cellfun(@numel, cols)]);
  X = zeros(rows, size(D, 2), 'single');
  for j = 1:numel(cols)
    X(1:numel(cols{j}), j) = cols{j};
  end
end

%!test
%! X = blockfit_pack([0; 1; 2; 3; 0; 0; 5]);
%! assert (class (X), 'single');
%! assert (X', single ([2 2 4 1 2 3 7 7 5]));

%!test
%! X = blockfit_pack([1 0; 0 0; 4 0]);
%! assert (X, single ([2 0; 1 0; 1 0; 1 0; 3 0; 3 0; 4 0]));

%!assert (blockfit_pack (zeros (3, 0)), zeros (1, 0, 'single'))
