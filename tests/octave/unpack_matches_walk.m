% blockfit_unpack (the plug-in blockunpack) against the walk written in
% Octave, block level by block level: the same sparse matrices on random
% columns (overlapping and unordered blocks, stored zeros, fractional
% counts and bounds), and the same first refusal.

%!function S = unpack_by_walk (X, D)
%!  bounded = ! isempty (D);
%!  [M, N] = size(X);
%!  limit = Inf;
%!  if bounded
%!    limit = D;
%!  end
%!  [ii, jj, vv] = walk_columns(X, M, N, bounded, limit);
%!  keep = vv ~= 0;
%!  if ~bounded
%!    D = max([0; ii]);
%!  end
%!  S = sparse(ii(keep), jj(keep), double(vv(keep)), D, N);
%!endfunction
%!function [ii, jj, vv] = walk_columns(X, M, N, bounded, D)
%!  % block level b of every column that has one, then level b + 1
%!  counts = double(X(1, :));
%!  pos = ones(1, N);              % elements read so far (the count)
%!  ii = {}; jj = {}; vv = {};
%!  b = 0;
%!  active = find(b < counts);
%!  while ~isempty(active)
%!    p = pos(active);
%!    past = active(p + 2 > M);
%!    if ~isempty(past)
%!      error('blockfit:unpack:columnPastEnd', 'Column %d has blocks that run past its %d rows.', past(1), M);
%!    end
%!    at = (active - 1) * M + p;  % linear index of each header's first element
%!    first = as_index(X(at + 1));
%!    last = as_index(X(at + 2));
%!    p = p + 2;
%!    n = max(last - first + 1, 0);
%!    has = n > 0;
%!    bad = has & (first < 1 | last > D);
%!    if any(bad)
%!      c = find(bad, 1);
%!      index = double(X(at(c) + 1));
%!      if first(c) >= 1
%!        index = double(X(at(c) + 2));
%!      end
%!      if bounded
%!        error('blockfit:unpack:indexOutOfRange', 'Column %d names index %.9g, outside 1 to %d.', ...
%!              active(c), index, D);
%!      end
%!      error('blockfit:unpack:indexOutOfRange', 'Column %d names index %.9g, below 1.', active(c), index);
%!    end
%!    over = has & (n > M - p);
%!    if any(over)
%!      error('blockfit:unpack:columnPastEnd', 'Column %d has blocks that run past its %d rows.', ...
%!            active(find(over, 1)), M);
%!    end
%!    if any(has)
%!      n_h = n(has);
%!      spread = @(x) reshape(repelem(x(:), n_h(:)), [], 1);   % x(k) n_h(k) times, as a column
%!      t = (1:sum(n_h))' - spread(cumsum(n_h) - n_h) - 1;
%!      start = (active(has) - 1) * M + p(has) + 1;
%!      ii{end + 1} = spread(first(has)) + t;
%!      jj{end + 1} = spread(active(has));
%!      vv{end + 1} = reshape(X(spread(start) + t), [], 1);
%!    end
%!    pos(active) = p + n;
%!    b = b + 1;
%!    active = active(b < counts(active));
%!  end
%!  ii = vertcat(zeros(0, 1), ii{:});
%!  jj = vertcat(zeros(0, 1), jj{:});
%!  vv = vertcat(zeros(0, 1, 'single'), vv{:});
%!endfunction
%!function k = as_index(x)
%!  % truncation toward zero into the int32 range; NaN gives 0
%!  k = fix(double(x));
%!  k(isnan(k)) = 0;
%!  k = min(max(k, -2^31), 2^31 - 1);
%!endfunction

%!test
%! rand ('seed', 9); randn ('seed', 9);
%! for trial = 1:60
%!   M = 1 + floor (14 * rand ()); N = floor (6 * rand ()); dim = 1 + floor (12 * rand ());
%!   X = zeros (M, N, 'single');
%!   for c = 1:N
%!     pos = 2; blocks = 0;
%!     while pos + 1 <= M && rand () < 0.7
%!       first = floor (dim * rand ()) + (rand () < 0.1) * 0.5; n = floor (5 * rand ()) - 1;
%!       if rand () < 0.05, first = -first; end
%!       X(pos, c) = first; X(pos + 1, c) = first + n;
%!       vals = single (round (randn (1, max (n + 1, 0)) * 4) / 4);
%!       take = min (numel (vals), M - pos - 1);
%!       X(pos + 2:pos + 1 + take, c) = vals(1:take);
%!       pos = pos + 2 + max (n + 1, 0); blocks = blocks + 1;
%!     end
%!     X(1, c) = blocks - (rand () < 0.1) * 0.5 + (rand () < 0.05) * 3;
%!   end
%!   for D = {[], dim, 2 * dim}
%!     given = D(! cellfun (@isempty, D));   % no D: the largest index
%!     try, S = blockfit_unpack (X, given{:}); ours = ''; catch err, ours = err.message; end
%!     try, R = unpack_by_walk (X, D{:}); theirs = ''; catch err, theirs = err.message; end
%!     assert (ours, theirs, sprintf ('trial %d', trial));
%!     if isempty (ours), assert (isequal (S, R), sprintf ('trial %d', trial)); end
%!   end
%! end
