function varargout = dualsolve(varargin)
% DUALSOLVE  Train to a stated accuracy: dual coordinate descent with shrinking, stopped by the duality gap.
%
%   [w, alpha, records, stop] = dualsolve(X, ids, b, beta, P, dim, alpha0, settings)
%
%   Solves, for examples with block-sparse columns x_e (the columns of X),
%   targets b(e) and groups (examples whose identifiers, the columns of
%   ids, agree word for word),
%
%     min over w   1/2 * |w|^2 + beta * sum over groups g of
%                  max(0, max over e in g of (b(e) - w'*x_e))
%     subject to   w(i) >= 0 for i in P,
%
%   through its dual: duals alpha(e) >= 0 whose sum over each group is at
%   most beta, v = sum_e alpha(e) * x_e, and w = v with w(P) = max(0, v(P)).
%   Each pass is a pass of dualfit over a pseudo-random order of the active
%   examples (the same on every platform for the same seed); examples found
%   at 0 with a positive gradient are set aside (shrinking) until a check
%   of the gap over all examples finds them needed again. It stops when the
%   duality gap (primal minus dual) is at most tol times the primal, or at
%   the pass or time limit. Unlike dualfit, which projects w itself and so
%   settles elsewhere when P lists weights, it keeps v and reaches the
%   optimum of the constrained problem.
%
%   blockfit_train calls it; it is there for callers who want the plain
%   arrays.
%
%   Arguments (class, shape, role; numbered from 0 in messages):
%     X         single, M x N   column e: example e as a block-sparse column
%                               (or the compact form of blockfit_pack)
%     ids       int32, R x N    column e: example e's identifier (R = 0: one group)
%     b         single, N       the targets
%     beta      double scalar   the group bound, 0 or more
%     P         uint32 vector   indices of w kept at 0 or above
%     dim       double          the length of w; [] for the largest index a
%                               column names
%     alpha0    double, N       a warm start (zeros for none)
%     settings  double, 6       [passes, tol, seed, seconds, shrinking, verbose]:
%                               the most passes; the relative gap to stop at;
%                               the seed of the visit orders (0 to 2^32 - 1);
%                               a time limit in seconds (0 or less: none);
%                               shrinking and a progress line per pass (0 or 1)
%
%   Results:
%     w        dim x 1 double: the model of alpha
%     alpha    N x 1 double: the duals
%     records  one row per pass: pass, seconds, active examples, whether
%              the gap was checked after it, and the primal, dual and gap
%              of the last check (NaN before the first); the gap is checked
%              every few passes and always after the last
%     stop     1 converged, 2 pass limit, 3 time limit
%
%   No input is changed. Every argument is checked before any pass; the
%   columns of X as dualfit checks those it visits, with its messages.
%
%   Errors (identifiers blockfit:dualsolve:*): nargin, nargout, class,
%   sparse, complex, badSetting, emptyBound, badBound, badDim,
%   tooManyExamples, columnPastEnd, indexOutOfRange, badCompact, badStarts,
%   badSize, badIndex.
%
%   Example (two points and their mirror images: w = [0.5; 0.5]):
%     X = blockfit_pack([2 0; 1 1; -2 0; -1 -1]' .* [1 1 -1 -1]);
%     w = dualsolve(X, int32(1:4), ones(1, 4, 'single'), 10, uint32([]), [], zeros(4, 1), [100 1e-12 0 0 1 0]);
%     disp(w')                          % 0.5 0.5
%
%   See also blockfit_train, dualfit, blockfit_pack.
  error('blockfit:notCompiled', 'dualsolve is not compiled: run blockfit_compile.');
end

% The gap closes: a converged run's gap is at most tol of its primal and
% never below 0; P is honoured; with shrinking and without, the same
% optimum.
%!test
%! F = double (single ([1 0.5 -1 0.25 2 0.5; 0 2 1 -0.5 1 -1; 0.5 0 1 1 -1 0.25]));
%! X = blockfit_pack (F);
%! b = single ([1 -1 2 0.5 1 1]); ids = int32 ([1 2 1 3 2 4]);
%! for shrinking = [0 1]
%!   [w, alpha, rec, stop] = dualsolve (X, ids, b, 0.7, uint32 (2), [], zeros (6, 1), [1000 1e-12 3 0 shrinking 0]);
%!   assert (stop, 1);
%!   checked = rec(rec(:, 4) == 1, :);
%!   assert (all (checked(:, 7) >= -1e-12 * abs (checked(:, 5))));
%!   assert (checked(end, 7) <= 1e-12 * checked(end, 5));
%!   assert (w(2) >= 0);
%!   v = F * alpha; v(2) = max (v(2), 0);
%!   assert (w, v, 1e-12);
%!   if shrinking, assert (rec(end, 5), primal, 1e-9 * primal); else, primal = rec(end, 5); end
%! end

% The pass and time limits are reported, not raised; a warm start from a
% converged run converges at once; no input changes.
%!test
%! X = blockfit_pack ([1 0 2; 0 1 1; 1 1 0]);
%! a0 = zeros (3, 1);
%! [w, alpha, rec, stop] = dualsolve (X, int32 (1:3), single ([1 1 1]), 1, uint32 ([]), 3, a0, [2 0 0 0 1 0]);
%! assert (stop, 2); assert (rows (rec), 2); assert (a0, zeros (3, 1));
%! [w, alpha, rec, stop] = dualsolve (X, int32 (1:3), single ([1 1 1]), 1, uint32 ([]), 3, a0, [1e6 0 0 1e-9 1 0]);
%! assert (stop, 3);
%! [w, alpha] = dualsolve (X, int32 (1:3), single ([1 1 1]), 1, uint32 ([]), 3, a0, [1000 1e-12 0 0 1 0]);
%! [w2, alpha2, rec2, stop2] = dualsolve (X, int32 (1:3), single ([1 1 1]), 1, uint32 ([]), 3, alpha, [1000 1e-12 0 0 1 0]);
%! assert (stop2, 1); assert (rows (rec2) <= 3);

%!shared X
%! X = blockfit_pack ([1 0; 0 2]);
%!error <Argument 0 is not single> dualsolve (double (X), int32 ([1 2]), single ([1 1]), 1, uint32 ([]), [], [0; 0], [10 1e-3 0 0 1 0])
%!error <Argument 7 must hold 6 settings> dualsolve (X, int32 ([1 2]), single ([1 1]), 1, uint32 ([]), [], [0; 0], [10 1e-3])
%!error <setting 3 \(seed\)> dualsolve (X, int32 ([1 2]), single ([1 1]), 1, uint32 ([]), [], [0; 0], [10 1e-3 -1 0 1 0])
%!error <the group bound, is NaN> dualsolve (X, int32 ([1 2]), single ([1 1]), NaN, uint32 ([]), [], [0; 0], [10 1e-3 0 0 1 0])
%!error <Argument 2 has 1 elements> dualsolve (X, int32 ([1 2]), single (1), 1, uint32 ([]), [], [0; 0], [10 1e-3 0 0 1 0])
%!error <column 2 names index 2, outside 1 to 1> dualsolve (X, int32 ([1 2]), single ([1 1]), 1, uint32 ([]), 1, [0; 0], [10 1e-3 0 0 1 0])
%!error <Argument 4: entry 1 is 3, outside 1 to 2> dualsolve (X, int32 ([1 2]), single ([1 1]), 1, uint32 (3), [], [0; 0], [10 1e-3 0 0 1 0])
%!error <blocks that run past> dualsolve (single ([1 1; 1 1; 2 2]), int32 ([1 2]), single ([1 1]), 1, uint32 ([]), [], [0; 0], [10 1e-3 0 0 1 0])
