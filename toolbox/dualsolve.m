function varargout = dualsolve(varargin)
% DUALSOLVE  Train to a stated accuracy: dual coordinate descent with shrinking, stopped by the duality gap.
%
%   [w, alpha, records, stop, partitions] = dualsolve(X, b, ids, beta, opts)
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
%   blockfit_train calls it: the arguments and options are
%   blockfit_train's (see its help), and a refusal carries its identifier
%   (blockfit:train:*) and names the argument or option.
%
%   Results:
%     w        dim x 1 double: the model of alpha
%     alpha    N x 1 double: the duals
%     records  a struct of one row per pass in each field: pass, seconds,
%              active (examples visited), checked (whether the gap was
%              checked after it), and the primal, dual and gap of the last
%              check (NaN before the first); the gap is checked every few
%              passes and always after the last
%     stop     1 converged, 2 pass limit, 3 time limit
%     partitions  how many partitions the run took: those asked for, or
%              without opts.partitions, those the data chose
%
%   No input is changed, and nothing is computed before every argument
%   has passed its checks.
%
%   Errors: those of blockfit_train, and blockfit:dualsolve:nargin and
%   nargout.
%
%   Example (two points and their mirror images: w = [0.5; 0.5]):
%     X = blockfit_pack([2 0; 1 1; -2 0; -1 -1]' .* [1 1 -1 -1]);
%     w = dualsolve(X, ones(1, 4), int32(1:4), 10, struct('tol', 1e-12, 'verbose', false));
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
%!   [w, alpha, rec, stop] = dualsolve (X, b, ids, 0.7, struct ('P', 2, 'passes', 1000, 'tol', 1e-12, 'seed', 3, ...
%!                                      'shrinking', shrinking, 'verbose', false));
%!   assert (stop, 1);
%!   gap = rec.gap(rec.checked); primal_of = rec.primal(rec.checked);
%!   assert (all (gap >= -1e-12 * abs (primal_of)));
%!   assert (gap(end) <= 1e-12 * primal_of(end));
%!   assert (w(2) >= 0);
%!   v = F * alpha; v(2) = max (v(2), 0);
%!   assert (w, v, 1e-12);
%!   if shrinking, assert (rec.primal(end), primal, 1e-9 * primal); else, primal = rec.primal(end); end
%! end

% The pass and time limits are reported, not raised; a warm start from a
% converged run converges at once; no input changes.
%!test
%! X = blockfit_pack ([1 0 2; 0 1 1; 1 1 0]);
%! a0 = zeros (3, 1);
%! o = struct ('dim', 3, 'alpha', a0, 'passes', 2, 'tol', 1e-300, 'verbose', false);
%! [w, alpha, rec, stop] = dualsolve (X, single ([1 1 1]), int32 (1:3), 1, o);
%! assert (stop, 2); assert (numel (rec.pass), 2); assert (a0, zeros (3, 1));
%! o.passes = 1e6; o.seconds = 1e-9;
%! [w, alpha, rec, stop] = dualsolve (X, single ([1 1 1]), int32 (1:3), 1, o);
%! assert (stop, 3);
%! o = struct ('tol', 1e-12, 'verbose', false);
%! [w, alpha] = dualsolve (X, single ([1 1 1]), int32 (1:3), 1, o);
%! o.alpha = alpha;
%! [w2, alpha2, rec2, stop2] = dualsolve (X, single ([1 1 1]), int32 (1:3), 1, o);
%! assert (stop2, 1); assert (numel (rec2.pass) <= 3);

%!shared X
%! X = blockfit_pack ([1 0; 0 2]);
%!error <dualsolve needs 4 or 5 inputs> dualsolve (X, single ([1 1]), int32 ([1 2]))
%!error <X must be a real single matrix> dualsolve (double (X), single ([1 1]), int32 ([1 2]), 1)
%!error <P must hold whole indices of w, from 1 to 2; P\(1\) is 3> dualsolve (X, single ([1 1]), int32 ([1 2]), 1, struct ('P', 3))
