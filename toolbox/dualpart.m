function varargout = dualpart(varargin)
% DUALPART  One partition's share of a partitioned training run (blockfit.dask's engine).
%
%   [q, group_of, groups] = dualpart(1, X, b, ids, beta, opts, origin, job)
%   [alpha, active, shrunk, count, visits, u, step, moved] = dualpart(2, X, b, ids, beta, opts, origin, job)
%   [s, alpha] = dualpart(3, X, b, ids, beta, opts, origin, job)
%   [shrunk, terms] = dualpart(4, X, b, ids, beta, opts, origin, job)
%   [driver, bring, stops] = dualpart(5, job)
%   [v, gamma, sigma] = dualpart(6, job)
%   driver = dualpart(7, X, b, ids, beta, opts, origin, job)
%   [driver, due] = dualpart(8, job)
%
%   The operations of a run that keeps each partition's examples and state
%   where it likes, one call per partition per round: 1 lays a partition
%   out, 2 runs its round against the shared model job.w (its change of
%   the duals comes back as step, taken at the driver's scale job.gamma
%   by the next round or sum), 3 sums its duals' columns, 4 computes its
%   terms of the duality gap, 5 judges the gap from every partition's
%   terms, 6 finds the scale of a round's summed change and moves v, 7
%   starts the run's driver (its schedule of checks and its stop) and 8
%   tells it of a round, which says whether the gap is checked next.
%   X, b, ids, beta, opts and origin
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
%!error <returns at most 2 outputs> [a, b, c] = dualpart (3, blockfit_pack ([1 2]), single ([1 1]), int32 ([1 2]), 1, struct (), 1, struct ('alpha', [0; 0]))
%!error <job.sigma must be from 1> dualpart (6, struct ('changes', [1; 0], 'gain', 1, 'spread', 1, 'sigma', 2, 'w', [0; 0], 'v', [0; 0]))
%!error <job.gamma must be from 0 to 1> dualpart (3, blockfit_pack ([1 2]), single ([1 1]), int32 ([1 2]), 1, struct (), 1, struct ('alpha', [0; 0], 'step', [1; 0], 'gamma', 2))
%!test
%! % the summed change's scale and the next curvature: changes apart, then the same
%! [v, gamma, sigma] = dualpart (6, struct ('changes', [1; 0; 0; 1], 'gain', [1 1], 'spread', [1 1], 'sigma', 1, 'w', [0; 0], 'v', [0; 0]));
%! assert ({v', gamma, sigma}, {[1 1], 1, 1});
%! [v, gamma, sigma] = dualpart (6, struct ('changes', [1; 0; 1; 0], 'gain', [1 1], 'spread', [1 1], 'sigma', 1, 'w', [0; 0], 'v', [0; 0]));
%! assert ({v', gamma, sigma}, {[1 0], 0.5, 2});
%!test
%! % a pending step is taken before the sum
%! [s, alpha] = dualpart (3, blockfit_pack ([1 0; 0 2]), single ([1 1]), int32 ([1 2]), 1, struct (), 1, struct ('alpha', [0; 1], 'step', [1; -1], 'gamma', 0.5));
%! assert ({s', alpha'}, {[0.5 1], [0.5 0.5]});
%!test
%! [q, g, groups] = dualpart (1, blockfit_pack ([1 0; 2 3]), single ([1 1]), int32 ([4 4]), 1, struct (), 1, struct ());
%! assert (q', [5 9]);   % |x_e|^2
%! assert (g', int32 ([1 1]));
%! assert (groups, 1);
%!test
%! % a state that would bring back more examples than the partition has is refused
%! X = blockfit_pack ([1 0; 0 2]);  args = {X, single([1 1]), int32([1 2]), 1, struct(), 1};
%! [q, g, groups] = dualpart (1, args{:}, struct ());
%! job = struct ('k', 0, 'round', 1, 'bring', 2, 'sigma', 1, 'w', [0; 0], 'alpha', [0; 0], ...
%!               'active', int32 ([1; 2]), 'shrunk', uint8 ([1; 1]), 'count', 2, 'q', q, 'group_of', g, 'groups', groups);
%! try
%!   dualpart (2, args{:}, job);
%!   error ('accepted');
%! catch err
%!   assert (err.identifier, 'blockfit:dualpart:badJob');
%! end
%! job.shrunk = uint8 ([0; 0]);
%! [alpha, active, shrunk, count, visits, u, step, moved] = dualpart (2, args{:}, job);
%! assert (visits, 2);
%! assert (alpha', [0 0]);       % the duals wait for the driver's scale
%! assert (step', [1 0.25]);     % each its own step to the minimum: 1 / |x|^2
%! assert (u', [1 0.5]);
%! assert (moved', [1.25 1.25 0 -1]); % sum b_e step_e, |u|^2, the band of the projected gradients (from 0)
%!test
%! % the driver: no check after round 1; one when the band has settled; one after the last round, then the stop
%! X = blockfit_pack ([1 0; 0 2]);  args = {X, single([1 1]), int32([1 2]), 1, struct('passes', 3), 1};
%! d = dualpart (7, args{:}, struct ('N', 2));
%! round = @(d, r, least) dualpart (8, struct ('driver', d, 'round', r, 'visits', 2, 'active', 2, 'elapsed', 0, 'most', 0, 'least', least));
%! judge = @(d) dualpart (5, struct ('driver', d, 'hinge', 0, 'gain', 1, 'w', [1; 0.5], 'beta', 1));
%! [d, due] = round (d, 1, -1);
%! assert (due, 0);
%! [d, due] = round (d, 2, -0.05);  % within a tenth of round 1's band
%! assert (due, 1);
%! [d, bring, stops] = judge (d);
%! assert ({bring, stops, d(19:20)'}, {1, 0, [2 2]});  % checked at round 2, short of tol
%! [d, due] = round (d, 3, -1);
%! [d, bring, stops] = judge (d);
%! assert ({due, stops, d(19)}, {1, 1, 3});
%!error <job.driver must be a driver> dualpart (8, struct ('driver', zeros (23, 1), 'round', 1, 'visits', 0, 'active', 0, 'elapsed', 0, 'most', 0, 'least', 0))
