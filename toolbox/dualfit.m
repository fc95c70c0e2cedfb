function varargout = dualfit(varargin)
% DUALFIT  One pass of dual coordinate descent with a bound per group.
%
%   [total, alpha, w, flags, acc] = dualfit(X, ids, b, q, alpha, w, P, flags, acc, beta, v)
%   total = dualfit(X, ids, b, q, alpha, w, P, flags, acc, beta, v)
%
%   Works on the dual of a linear model with hinge losses over block-sparse
%   examples. Example e has a feature column x_e (column e of X), a target
%   b(e) and a dual alpha(e); the model is w = sum_e alpha(e) * x_e, with
%   the entries listed in P kept at 0 or above. One pass moves towards
%
%     min over alpha   1/2 * |w|^2 - sum_e b(e) * alpha(e)
%     subject to       alpha(e) >= 0, and for every group g
%                      sum of alpha(e) over the examples e of g <= beta,
%
%   where a group is the set of examples whose identifiers (columns of ids)
%   agree word for word. The hinge value of example e is b(e) - w'*x_e.
%
%   The pass visits the examples v(1), v(2), ... in that order. A visit
%   clamps alpha(e) into 0..beta, computes the gradient G = w'*x_e - b(e),
%   records the hinge value -G as its group's loss if larger, clears
%   flags(e) when alpha(e) = 0 and G > 0, and then changes alpha(e): alone,
%   within the room its group leaves under beta, or, when the group is full
%   and alpha(e) should grow, by moving dual mass from another member of the
%   group. Every change d of a dual adds d * x_e to w and b(e) * d to
%   acc(1), after which w(P) is projected to 0 or above.
%
%   What repeated passes converge to: with P empty, the optimum of the
%   problem above. With P listed, w is projected in place after each step,
%   so it stops being the projection of the duals' sum, and the passes
%   settle on a point that is in general not the optimum of the problem
%   with w(P) >= 0; dualsolve (and blockfit_train) keep the sum and reach
%   it. dualfit keeps its projection for callers who rely on its results.
%
%   Arguments (class, shape, role):
%     X      single, M x N     column e: example e as a block-sparse column
%                              (or the compact form of blockfit_pack, with
%                              the same results to the last bit)
%                              (see blockfit_pack)
%     ids    int32, R x N      column e: example e's identifier (R may be 0:
%                              then all visited examples form one group)
%     b      single vector     b(e): the score example e must reach
%     q      double vector     q(e): the squared norm of x_e, sum(x_e.^2)
%     alpha  double vector     the duals                    (updated)
%     w      double vector     the weights                  (updated)
%     P      uint32 vector     indices of w kept at 0 or above
%     flags  logical vector    flags(e) is cleared when example e is found
%                              inactive; never set          (updated)
%     acc    double, nonempty  acc(1) gains sum of b(e) * (change of alpha(e))
%                                                           (updated)
%     beta   double            the group bound (its first element; not NaN)
%     v      double vector     whole example numbers from 1, the visit order;
%                              an example may appear more than once
%   Results:
%     total  1 x 1 double: the sum over the groups of the largest hinge
%            value met at the group's visits during this pass (0 or above)
%     alpha, w, flags, acc   the updated state (copy-out form only)
%
%   TWO FORMS. With two to five outputs (the copy-out form, the safe
%   default) no argument is changed: the updated alpha, w, flags and acc
%   are returned, bit for bit what the in-place form would leave, at the
%   cost of one copy of each per call. Ask for as many as you need, in
%   that order; the rest are computed and dropped.
%
%   With one output or none (the in-place form) alpha, w, flags and acc(1)
%   are written where they lie, with no assignment, and no copy is made.
%   Use it only on arrays made fresh for the purpose (zeros, ones, true,
%   or an expression such as alpha + 0), held by one variable. Its limits:
%     - a variable set from a literal (acc = 0 in a function or script)
%       shares its data with the literal in the parsed code, so the next
%       run of that code starts from the changed value;
%     - a copy made with a2 = alpha shares its data until one of them is
%       assigned to, so a2 changes too;
%     - a range (w = 0:4) is handed over as a temporary copy, so the
%       update is lost;
%     - two arguments that share data, where one of them is written (the
%       same variable passed twice, say), are refused.
%
%   Example (a training loop; three examples, each its own group):
%     Xd = [1 2 0; 0 1 3];                     % the examples as dense columns
%     X = blockfit_pack(Xd);
%     q = sum(Xd .^ 2, 1)';
%     alpha = zeros(3, 1); w = zeros(2, 1); flags = true(3, 1); acc = 0;
%     for pass = 1:20
%       [total, alpha, w, flags, acc] = dualfit(X, int32(1:3), single([1 1 1]), ...
%           q, alpha, w, zeros(0, 1, 'uint32'), flags, acc, 1, randperm(3));
%     end
%     disp([w' total])                   % w is [1 1/3] at the optimum, loss 0
%
%   Errors (arguments are counted from 0):
%     blockfit:dualfit:nargin            "Incorrect number of input arguments."
%     blockfit:dualfit:nargout           more than five outputs
%     blockfit:dualfit:class             "Argument 0 is not single." ...
%                                        "Argument 10 is not double."
%     blockfit:dualfit:sparse            a double or logical argument is sparse
%     blockfit:dualfit:complex           an argument is complex
%     blockfit:dualfit:sharedData        in-place form: alpha, w, flags or acc
%                                        shares data with another argument
%     blockfit:dualfit:emptyAccumulator  acc is empty
%     blockfit:dualfit:emptyBound        beta is empty
%     blockfit:dualfit:badBound          beta is NaN
%     blockfit:dualfit:badColumnNumber   an entry of v is not a whole number
%                                        in 1 .. N
%     blockfit:dualfit:columnPastEnd     a visited column runs past its M rows
%                                        (compact: past its own elements)
%     blockfit:dualfit:badCompact        X is a struct but not the compact form
%     blockfit:dualfit:badStarts         a visited column's starts do not mark
%                                        a slice of X.data
%     blockfit:dualfit:indexOutOfRange   a visited column names an index
%                                        outside 1 .. numel(w)
%     blockfit:dualfit:tooShort          ids, b, q, alpha or flags has no
%                                        element for a visited example
%     blockfit:dualfit:badIndex          an entry of P is outside 1 .. numel(w)
%     blockfit:dualfit:tooManyVisits     v has 2^31 or more entries
%   Every test comes before anything is changed: a refused call leaves all
%   arguments as they were.
%
%   See also score, featsum, quadenv, blockfit_pack, blockfit_compile.

  % This file holds the help of dualfit; the compiled dualfit beside it (made
  % by blockfit_compile) takes precedence over it, in MATLAB and Octave.
  error('blockfit:notCompiled', 'dualfit is not compiled: run blockfit_compile');
end

%!shared Xd, X, N, b, q, none
%! Xd = [1 2 0; 0 1 3];                 % three examples in two dimensions
%! X = blockfit_pack (Xd);
%! N = 3;
%! b = single ([1 1 1]);
%! q = sum (Xd .^ 2, 1)';
%! none = zeros (0, 1, 'uint32');

% By hand: x1 = 1 and x2 = 2 on one axis, targets 1. With a large bound
% the optimum is w = 1 with alpha = (1, 0); with both in one group bounded
% by 0.5 it is alpha = (0.5, 0), w = 0.5.
%!test
%! X1 = blockfit_pack ([1 2]);
%! alpha = zeros (2, 1); w = 0; flags = true (2, 1); acc = 0;
%! for k = 1:60
%!   total = dualfit (X1, int32 ([1 2]), single ([1 1]), [1; 4], alpha, w, none, flags, acc, 10, [1 2]);
%! endfor
%! assert (alpha, [1; 0], 1e-12);
%! assert (w, 1, 1e-12);
%! assert (total, 0, 1e-12);
%! assert (flags, [true; false]);
%! alpha = zeros (2, 1); w = 0; acc = 0;
%! for k = 1:60
%!   dualfit (X1, int32 ([7 7]), single ([1 1]), [1; 4], alpha, w, none, flags, acc, 0.5, [2 1]);
%! endfor
%! assert (alpha, [0.5; 0], 1e-12);
%! assert (w, 0.5, 1e-12);
%! assert (acc, 0.5, 1e-12);

% Against a general QP solver: groups {1, 3} and {2}, bound 0.7.
%!test
%! Xr = [1 0.5 -1 0.25; 0 2 1 -0.5; 0.5 0 1 1];
%! Xr = double (single (Xr));
%! Xp = blockfit_pack (Xr);
%! ids = int32 ([1 2 1 3]);
%! br = single ([1 -1 2 0.5]);
%! qr = sum (Xr .^ 2, 1)';
%! beta = 0.7;
%! alpha = zeros (4, 1); w = zeros (3, 1); flags = true (4, 1); acc = 0;
%! for k = 1:400
%!   dualfit (Xp, ids, br, qr, alpha, w, none, flags, acc, beta, 1:4);
%! endfor
%! H = Xr' * Xr;
%! f = -double (br');
%! A = [1 0 1 0; 0 1 0 0; 0 0 0 1];
%! [a_qp, obj_qp] = qp (zeros (4, 1), H, f, [], [], zeros (4, 1), [], [], A, beta * ones (3, 1));
%! obj = 0.5 * alpha' * H * alpha + f' * alpha;
%! assert (obj, obj_qp, 1e-9);
%! assert (w, Xr * alpha, 1e-12);
%! assert (acc, double (br) * alpha, 1e-12);
%! assert (all (A * alpha <= beta + 1e-12));

% The four in-place arguments change in the caller's variables.
%!test
%! alpha = zeros (3, 1); w = zeros (2, 1); flags = true (3, 1); acc = [0 5];
%! total = dualfit (X, int32 (1:3), b, q, alpha, w, none, flags, acc, 1, [1 2 3]);
%! assert (any (alpha > 0));
%! assert (w, Xd * alpha, 1e-15);
%! assert (acc(2), 5);
%! assert (acc(1), double (b) * alpha, 1e-15);
%! assert (size (total), [1 1]);

% The copy-out form returns what the in-place form leaves, bit for bit,
% and changes no argument.
%!test
%! Xr = [1 0.5 -1 0.25; 0 2 1 -0.5; 0.5 0 1 1];
%! Xp = blockfit_pack (Xr);
%! qr = sum (double (single (Xr)) .^ 2, 1)';
%! args = {Xp, int32([1 2 1 3]), single([1 -1 2 0.5]), qr};
%! a0 = [0.1; 0; 0.2; 0]; w0 = Xr * a0 - 0.5; f0 = true (4, 1); acc0 = [0.25 3];
%! alpha = a0 + 0; w = w0 + 0; flags = f0 | false; acc = acc0 + 0;
%! t1 = dualfit (args{:}, alpha, w, uint32 (2), flags, acc, 0.7, [4 1 3 2 1 3]);
%! [t2, a2, w2, f2, acc2] = dualfit (args{:}, a0, w0, uint32 (2), f0, acc0, 0.7, [4 1 3 2 1 3]);
%! assert (isequal (typecast ([t1; alpha; w; acc(:)], 'uint64'), typecast ([t2; a2; w2; acc2(:)], 'uint64')));
%! assert (isequal (flags, f2) && islogical (f2) && isequal (size (acc2), [1 2]));
%! assert (isequal (a0, [0.1; 0; 0.2; 0]) && isequal (acc0, [0.25 3]) && all (f0));
%! assert (isequal (w0, Xr * [0.1; 0; 0.2; 0] - 0.5));
%! [t3, a3] = dualfit (args{:}, a0, w0, uint32 (2), f0, acc0, 0.7, [4 1 3 2 1 3]);
%! assert (isequal (t3, t2) && isequal (a3, a2));

% Run twice, the same code gives the same answer: the copy-out form
% leaves the literals it is handed alone.
%!test
%! for run = 1:2
%!   acc = 0; alpha = [0; 0; 0]; w = [0; 0]; flags = [true; true; true];
%!   [total, alpha, w, flags, acc] = dualfit (X, int32 (1:3), b, q, alpha, w, none, flags, acc, 1, [1 2 3]);
%!   results{run} = [total; alpha; w; acc];
%! endfor
%! assert (isequal (results{1}, results{2}));
%! assert (results{1}(end) > 0);

% Refused: shared data in the in-place form (the same variable as the
% weights and the visits, or as the norms and the duals), complex data,
% a NaN bound, six outputs. Nothing changes.
%!test
%! w = [1; 1; 1]; alpha = [0; 0; 0]; flags = true (3, 1); acc = 2;
%! calls = {{'sharedData', @() dualfit (X, int32 (1:3), b, q, alpha, w, none, flags, acc, 1, w)}, ...
%!          {'sharedData', @() dualfit (X, int32 (1:3), b, alpha, alpha, zeros (2, 1), none, flags, acc, 1, 1)}, ...
%!          {'complex', @() dualfit (X, int32 (1:3), b, q, alpha, complex (w(1:2), 0), none, flags, acc, 1, 1)}, ...
%!          {'complex', @() dualfit (X, int32 (1:3), b, q, alpha, zeros (2, 1), none, flags, acc, 1, 1 + 1i)}, ...
%!          {'badBound', @() dualfit (X, int32 (1:3), b, q, alpha, zeros (2, 1), none, flags, acc, NaN, 1)}};
%! for k = 1:numel (calls)
%!   try
%!     calls{k}{2} ();
%!     error ('not refused: %d', k);
%!   catch err
%!     assert (err.identifier, ['blockfit:dualfit:' calls{k}{1}]);
%!   end_try_catch
%! endfor
%! try
%!   [a, b1, c, d, e, f] = dualfit (X, int32 (1:3), b, q, alpha, w(1:2), none, flags, acc, 1, 1);
%!   error ('not refused');
%! catch err
%!   assert (err.identifier, 'blockfit:dualfit:nargout');
%! end_try_catch
%! assert (isequal (w, [1; 1; 1]) && isequal (alpha, [0; 0; 0]) && all (flags) && acc == 2);
%! [t, w2] = dualfit (X, int32 (1:3), b, q, alpha, [1; 1], none, flags, acc, 1, [1 1 1]);

% Empty visit lists change nothing and give 0.
%!test
%! for v = {[], zeros(1, 0), zeros(0, 1)}
%!   alpha = [0.5; 0; 0]; w = [1; -1]; flags = true (3, 1); acc = 2;
%!   assert (dualfit (X, int32 (1:3), b, q, alpha, w, uint32 (1), flags, acc, 1, v{1}), 0);
%!   assert (alpha, [0.5; 0; 0]);
%!   assert (w, [1; -1]);
%!   assert (acc, 2);
%! endfor

% A refused call leaves every argument as it was.
%!test
%! alpha = [0.5; 0; 0]; w = [1; -1]; flags = true (3, 1); acc = 2;
%! bad = {{0}, {4}, {1.5}, {NaN}};
%! for k = 1:numel (bad)
%!   try
%!     dualfit (X, int32 (1:3), b, q, alpha, w, uint32 (1), flags, acc, 1, [1 bad{k}{1}]);
%!     error ('not refused');
%!   catch err
%!     assert (err.identifier, 'blockfit:dualfit:badColumnNumber');
%!   end_try_catch
%! endfor
%! try
%!   dualfit (X, int32 (1:3), b, q, alpha, w, uint32 (3), flags, acc, 1, [1 2]);
%!   error ('not refused');
%! catch err
%!   assert (err.identifier, 'blockfit:dualfit:badIndex');
%! end_try_catch
%! assert (alpha, [0.5; 0; 0]);
%! assert (w, [1; -1]);
%! assert (flags, true (3, 1));
%! assert (acc, 2);

%!error <Incorrect number of input arguments.> dualfit (X, int32 (1:3), b, q, zeros (3, 1), zeros (2, 1), none, true (3, 1), 0, 1)
%!error <Argument 0 is not single.> dualfit (double (X), int32 (1:3), double (b), q, zeros (3, 1), zeros (2, 1), none, true (3, 1), 0, 1, 1)
%!error <Argument 1 is not int32.> dualfit (X, 1:3, b, q, zeros (3, 1), zeros (2, 1), none, true (3, 1), 0, 1, 1)
%!error <Argument 6 is not uint32.> dualfit (X, int32 (1:3), b, q, zeros (3, 1), zeros (2, 1), [], true (3, 1), 0, 1, 1)
%!error <Argument 7 is not logical.> dualfit (X, int32 (1:3), b, q, zeros (3, 1), zeros (2, 1), none, ones (3, 1), 0, 1, 1)
%!error <Argument 10 is not double.> dualfit (X, int32 (1:3), b, q, zeros (3, 1), zeros (2, 1), none, true (3, 1), 0, 1, int32 (1))
%!error <names index 2, outside 1 to 1> dualfit (X, int32 (1:3), b, q, zeros (3, 1), 0, none, true (3, 1), 0, 1, 2)
%!error <Argument 4 has 2 elements, but argument 10 visits example 3.> dualfit (X, int32 (1:3), b, q, zeros (2, 1), zeros (2, 1), none, true (3, 1), 0, 1, [1 3])
%!error <accumulator, is empty> dualfit (X, int32 (1:3), b, q, zeros (3, 1), zeros (2, 1), none, true (3, 1), [], 1, 1)

%!demo
%! % twenty passes over three examples, each its own group
%! Xd = [1 2 0; 0 1 3];
%! X = blockfit_pack (Xd);
%! q = sum (Xd .^ 2, 1)';
%! alpha = zeros (3, 1); w = zeros (2, 1); flags = true (3, 1); acc = 0;
%! for pass = 1:20
%!   [total, alpha, w, flags, acc] = dualfit (X, int32 (1:3), single ([1 1 1]), q, alpha, w, ...
%!                                            zeros (0, 1, 'uint32'), flags, acc, 1, randperm (3));
%! endfor
%! printf ('w = [%g %g], loss total %g\n', w, total);
