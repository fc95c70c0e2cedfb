function S = blockfit_unpack(X, D)
% BLOCKFIT_UNPACK  The sparse matrix that a block-sparse matrix holds.
%
%   S = blockfit_unpack(X, D)
%   S = blockfit_unpack(X)
%
%   X is a single matrix of block-sparse columns (see blockfit_pack). S is
%   the sparse double D x N matrix (N = columns of X) whose column c is the
%   feature vector column c of X stores: score(w, X, s) equals S(:, s)' * w
%   up to the order of the sums. Without D, D is the largest index any
%   column names (0 when none does).
%
%   Columns are walked exactly as the plug-ins walk them: block b is read
%   while b < count (the count as stored), indices are truncated toward
%   zero, a block whose last index is below its first holds no values.
%   Stored zeros stay out of the sparse pattern, and an index stored twice
%   (blocks that overlap) holds the sum of its values. A column whose
%   blocks run past the rows of X, or name an index outside 1 .. D, is an
%   error.
%
%   Cost: one step per block level across all columns, then one sparse
%   construction over the stored values.
%
%   Example:
%     X = blockfit_pack([0 0; 1 0; 2 1; 3 1; 0 1; 0 1; 5 1; 0 1]);
%     full(blockfit_unpack(X, 8))'          % the two columns, as rows
%
%   Errors:
%     blockfit:unpack:notSingle        X is not a real single matrix
%     blockfit:unpack:badLength        D is not a whole number from 0
%     blockfit:unpack:columnPastEnd    a column's blocks run past its rows
%     blockfit:unpack:indexOutOfRange  a column names an index outside 1 .. D
%
%   See also blockfit_pack, score, featsum.

  if ~isa(X, 'single') || ~isreal(X) || ndims(X) > 2
    error('blockfit:unpack:notSingle', 'X must be a real single matrix of block-sparse columns.');
  end
  bounded = nargin >= 2;
  if bounded && ~(isnumeric(D) && isscalar(D) && isreal(D) && D >= 0 && D == fix(D) && D < 2^31)
    error('blockfit:unpack:badLength', 'D must be a whole number from 0 to 2147483647.');
  end
  [M, N] = size(X);
  limit = Inf;
  if bounded
    limit = D;
  end
  [ii, jj, vv] = walk_columns(X, M, N, bounded, limit);
  keep = vv ~= 0;
  if ~bounded
    D = max([0; ii]);
  end
  S = sparse(ii(keep), jj(keep), double(vv(keep)), D, N);
end

function [ii, jj, vv] = walk_columns(X, M, N, bounded, D)
  % block level b of every column that has one, then level b + 1
  counts = double(X(1, :));
  pos = ones(1, N);              % elements read so far (the count)
  ii = {}; jj = {}; vv = {};
  b = 0;
  active = find(b < counts);
  while ~isempty(active)
    p = pos(active);
    past = active(p + 2 > M);
    if ~isempty(past)
      error('blockfit:unpack:columnPastEnd', 'Column %d has blocks that run past its %d rows.', past(1), M);
    end
    at = (active - 1) * M + p;  % linear index of each header's first element
    first = as_index(X(at + 1));
    last = as_index(X(at + 2));
    p = p + 2;
    n = max(last - first + 1, 0);
    has = n > 0;
    bad = has & (first < 1 | last > D);
    if any(bad)
      c = find(bad, 1);
      index = double(X(at(c) + 1));
      if first(c) >= 1
        index = double(X(at(c) + 2));
      end
      if bounded
        error('blockfit:unpack:indexOutOfRange', 'Column %d names index %.9g, outside 1 to %d.', ...
              active(c), index, D);
      end
      error('blockfit:unpack:indexOutOfRange', 'Column %d names index %.9g, below 1.', active(c), index);
    end
    over = has & (n > M - p);
    if any(over)
      error('blockfit:unpack:columnPastEnd', 'Column %d has blocks that run past its %d rows.', ...
            active(find(over, 1)), M);
    end
    if any(has)
      n_h = n(has);
      spread = @(x) reshape(repelem(x(:), n_h(:)), [], 1);   % x(k) n_h(k) times, as a column
      t = (1:sum(n_h))' - spread(cumsum(n_h) - n_h) - 1;
      start = (active(has) - 1) * M + p(has) + 1;
      ii{end + 1} = spread(first(has)) + t;
      jj{end + 1} = spread(active(has));
      vv{end + 1} = reshape(X(spread(start) + t), [], 1);
    end
    pos(active) = p + n;
    b = b + 1;
    active = active(b < counts(active));
  end
  ii = vertcat(zeros(0, 1), ii{:});
  jj = vertcat(zeros(0, 1), jj{:});
  vv = vertcat(zeros(0, 1, 'single'), vv{:});
end

function k = as_index(x)
  % truncation toward zero into the int32 range; NaN gives 0
  k = fix(double(x));
  k(isnan(k)) = 0;
  k = min(max(k, -2^31), 2^31 - 1);
end

% Packing and unpacking give back S for random sparse S of every shape:
% empty columns, single non-zeros, long runs, the last row.
%!test
%! rand ('seed', 3); randn ('seed', 3);
%! for trial = 1:40
%!   m = 1 + floor (rand * 30); n = floor (rand * 8);
%!   S = sprandn (m, n, rand * 0.6);
%!   if n > 0, S(m, end) = 2; S(:, 1) = 0; end
%!   if n > 1, S(:, 2) = 1:m; end
%!   S = sparse (double (single (full (S))));
%!   assert (isequal (blockfit_unpack (blockfit_pack (S), m), S));
%!   assert (issparse (blockfit_unpack (blockfit_pack (S), m)));
%! end

% score against S(:, s)' * w on the same cache.
%!test
%! rand ('seed', 5); randn ('seed', 5);
%! S = sprandn (50, 30, 0.2);
%! w = round (randn (50, 1) * 8);          % sums of small whole numbers: exact
%! S8 = round (S * 8) / 8;
%! X8 = blockfit_pack (S8);
%! s = [3 1 30 7 7];
%! assert (score (w, X8, s), full (S8(:, s)' * w));

%!test
%! X = blockfit_pack ([0; 1; 2; 3; 0; 0; 5]);
%! assert (size (blockfit_unpack (X)), [7 1]);
%! assert (size (blockfit_unpack (X, 10)), [10 1]);
%! assert (size (blockfit_unpack (zeros (1, 3, 'single'))), [0 3]);
%! % the walk of the plug-ins: a count of 0.5 reads one block; a stored zero stays out
%! assert (blockfit_unpack (single ([0.5; 2; 3; 0; 4]), 3), sparse ([0; 0; 4]));

%!error <run past its 4 rows> blockfit_unpack (single ([1; 2; 4; 1]), 5)
%!error <Column 2 names index 6, outside 1 to 5> blockfit_unpack (single ([0 1; 0 6; 0 6; 0 1]), 5)
%!error <real single matrix> blockfit_unpack ([1; 1; 1; 2])
%!error <whole number> blockfit_unpack (single (1), -1)
