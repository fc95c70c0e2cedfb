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
%!error <job.K must be> dualpart (1, blockfit_pack ([1 2]), single ([1 1]), int32 ([1 2]), 1, struct (), 1, struct ())
%!test
%! [q, g, groups] = dualpart (1, blockfit_pack ([1 0; 2 3]), single ([1 1]), int32 ([4 4]), 1, struct (), 1, struct ('K', 2));
%! assert (q', [10 18]);
%! assert (g', int32 ([1 1]));
%! assert (groups, 1);
