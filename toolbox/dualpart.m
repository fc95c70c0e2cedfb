function varargout = dualpart(varargin)
% DUALPART  One partition's share of a partitioned training run (blockfit.dask's engine).
%
%   [q, group_of, groups] = dualpart(1, X, b, ids, beta, opts, origin, job)
%   [alpha, active, shrunk, count, visits, u, s] = dualpart(2, X, b, ids, beta, opts, origin, job)
%   s = dualpart(3, X, b, ids, beta, opts, origin, job)
%   [shrunk, terms] = dualpart(4, X, b, ids, beta, opts, origin, job)
%   [result, schedule, bring] = dualpart(5, job)
%
%   The operations of a run that keeps each partition's examples and state
%   where it likes, one call per partition per round: 1 lays a partition
%   out, 2 runs its round against the shared model job.w, 3 sums its
%   duals' columns, 4 computes its terms of the duality gap, and 5 judges
%   the gap from every partition's terms. X, b, ids, beta, opts and origin
%   are the partition's training call, checked as blockfit_train checks
%   its own; job, a struct, carries the state between calls. No input is
%   written. The same rounds are what blockfit_train runs on threads with
%   its partitions option.
%
%   Call blockfit_train (or Python's blockfit.dask.train) instead.
%
%   See also blockfit_train, dualsolve.
  error('blockfit:notCompiled', 'dualpart is not compiled: run blockfit_compile.');
end

%!error <the operation> dualpart (9, struct ())
%!error <dualpart needs> dualpart (5, 1)
%!error <returns at most 1 outputs> [a, b] = dualpart (3, blockfit_pack ([1 2]), single ([1 1]), int32 ([1 2]), 1, struct (), 1, struct ('alpha', [0; 0]))
%!error <job.K must be> dualpart (1, blockfit_pack ([1 2]), single ([1 1]), int32 ([1 2]), 1, struct (), 1, struct ())
%!test
%! [q, g, groups] = dualpart (1, blockfit_pack ([1 0; 2 3]), single ([1 1]), int32 ([4 4]), 1, struct (), 1, struct ('K', 2));
%! assert (q', [10 18]);
%! assert (g', int32 ([1 1]));
%! assert (groups, 1);
%!test
%! % a state that would bring back more examples than the partition has is refused
%! X = blockfit_pack ([1 0; 0 2]);  args = {X, single([1 1]), int32([1 2]), 1, struct(), 1};
%! [q, g, groups] = dualpart (1, args{:}, struct ('K', 1));
%! job = struct ('K', 1, 'k', 0, 'round', 1, 'bring', 2, 'sum', 0, 'w', [0; 0], 'alpha', [0; 0], ...
%!               'active', int32 ([1; 2]), 'shrunk', uint8 ([1; 1]), 'count', 2, 'q', q, 'group_of', g, 'groups', groups);
%! try
%!   dualpart (2, args{:}, job);
%!   error ('accepted');
%! catch err
%!   assert (err.identifier, 'blockfit:dualpart:badJob');
%! end
%! job.shrunk = uint8 ([0; 0]);
%! [alpha, active, shrunk, count, visits] = dualpart (2, args{:}, job);
%! assert (visits, 2);
%! assert (alpha', [1 0.25]);   % each its own step to the minimum: 1 / |x|^2
