function [w, info] = blockfit_train(X, b, ids, beta, opts)
% BLOCKFIT_TRAIN  Train a linear model on block-sparse examples to a stated accuracy.
%
%   [w, info] = blockfit_train(X, b, ids, beta)
%   [w, info] = blockfit_train(X, b, ids, beta, opts)
%
%   Solves
%
%     min over w   1/2 * |w|^2 + beta * sum over groups g of
%                  max(0, max over e in g of (b(e) - w'*x_e))
%     subject to   w(i) >= 0 for the i listed in opts.P,
%
%   a model whose hinge losses are max(0, b(e) - w'*x_e), each group of
%   examples paying only for its largest, through its dual
%
%     max over alpha   sum_e b(e) * alpha(e) - 1/2 * |w|^2,
%                      v = sum_e alpha(e) * x_e, w = v with w(P) = max(0, v(P)),
%     subject to       alpha(e) >= 0, and for every group g
%                      sum of alpha(e) over the examples e of g <= beta.
%
%   With b = 1, each example its own group (ids = int32(1:N)) and the label
%   y(e) folded into the column (x_e = y(e) * features), it is the linear
%   SVM without bias, C = beta (blockfit_svm does all of that for you).
%
%   With opts.weights, a group's bound (in the primal, and on its duals'
%   sum) is beta times its examples' weight. With opts.loss =
%   'squared_hinge', each group is one example and its term is
%   beta * weight(e) * max(0, b(e) - w'*x_e)^2; the dual then adds
%   -alpha(e)^2 / (4 * beta * weight(e)) and has no upper bound. With
%   opts.loss = 'logistic' (logistic regression: b = 0 and the labels
%   folded in), each group is one example and its term is
%   beta * weight(e) * log(1 + exp(b(e) - w'*x_e)); the duals stay inside
%   (0, beta * weight(e)), nothing is set aside, and it trains in one
%   partition.
%
%   Passes of dual coordinate descent (dualfit's pass, run in C++ by the
%   plug-in dualsolve) visit the examples in a pseudo-random order; those
%   found at 0 with a positive gradient are set aside until a check of all
%   examples needs them again (shrinking). It stops when the duality gap,
%   the primal minus the dual, is at most tol times the primal: the model
%   is then within that fraction of the optimum.
%
%   Arguments:
%     X     single, M x N: the examples as block-sparse columns (blockfit_pack),
%           or the same columns compact (blockfit_pack(S, 'compact'))
%     b     a vector of N finite targets, of any numeric class, each a
%           value a single holds exactly (single(b) rounds them)
%     ids   R x N, int32 or whole numbers in int32's range: column e
%           identifies example e's group; int32(1:N) makes each example its
%           own group
%     beta  the group bound, a real, finite, non-negative scalar
%     opts  a struct; every field is optional, numbers of any class:
%       dim        length of w (default: the largest index any column names)
%       P          indices of w kept at 0 or above (default none)
%       passes     the most passes (default 1000)
%       tol        stop when the duality gap is at most tol times the
%                  primal (default 1e-3: within 0.1% of the optimum)
%       seconds    stop after the pass during which this much time has
%                  gone (default Inf)
%       shrinking  set examples aside as above (default true)
%       seed       the visit orders come from the seed and the pass number
%                  (a whole number from 0 to 2^32 - 1; default 0): the same
%                  orders on every platform, and the random state of rand
%                  and randn is neither used nor changed
%       verbose    one line per pass: pass, primal, dual, relative gap
%                  (after passes that checked it), active examples,
%                  seconds (true or false; default false: quiet)
%       alpha, w   a warm start: info.alpha and w of an earlier call. alpha
%                  must be feasible: finite, 0 or more, and each group's
%                  duals summing to at most their bound; the duals define the
%                  model, so w is checked for its length (dim) and rebuilt
%                  from alpha
%       partitions train in partitions on the threads: a count of equal
%                  contiguous ranges of the examples, or the sizes of two
%                  or more ranges in order. Each
%                  pass is then a round: every partition takes a pass over
%                  its own examples against the shared model, and their
%                  summed change is taken at the scale a line search
%                  finds. The same partitions and seed give the same bits
%                  on any machine, thread count, or cluster (Python's
%                  blockfit.dask). A group's examples must lie in one
%                  partition. Where the partitions share few features
%                  (long blocks) the rounds stay near the passes of one
%                  partition whatever their count; where they share many
%                  (text) they take several times as many (PERFORMANCE.md).
%                  Default: the data choose, 16 equal ranges where they
%                  pay (at least 4096 examples and 2^22 stored elements,
%                  no group split, and first four rounds whose changes
%                  overlap by at most 2: long blocks), else 1;
%                  info.partitions says which. The choice never depends
%                  on the machine, so every machine gives the same model
%       loss       'hinge' (the default), 'squared_hinge' or 'logistic',
%                  as above
%       weights    N weights, one per example (finite, 0 or more, the same
%                  within a group); default 1 each
%
%   Results:
%     w     dim x 1 double: the model of the returned duals
%     info  struct: alpha (the duals), passes, converged (true when the
%           gap reached tol), stopped ('converged', 'passes',
%           'seconds', or 'stopped' when the host stopped the run between
%           passes), and per pass: active (examples visited), seconds,
%           and primal, dual and gap as last checked (NaN before the first
%           check; the gap is checked every few passes and after the last,
%           so primal(end), dual(end) and gap(end) are the returned
%           model's), and partitions, how many the run took
%
%   Nothing the caller handed in is changed.
%
%   Ctrl-C: in Octave the run stops after the pass under way and Octave
%   ends the command as it does for any interrupt. MATLAB gives a plug-in
%   no documented way to see Ctrl-C, so there the call runs until one of
%   its limits: set passes or seconds for runs you may want to cut short.
%
%   Example (an SVM on two points and their mirror images):
%     F = [2 0; 1 1; -2 0; -1 -1]';  y = [1 1 -1 -1];
%     X = blockfit_pack(F .* y);
%     opts = struct('verbose', false, 'tol', 1e-12);
%     [w, info] = blockfit_train(X, ones(1, 4, 'single'), int32(1:4), 10, opts);
%     disp(w')                          % [0.5 0.5] separates them with margin 1
%
%   Errors (before any pass; the plug-in dualsolve makes every check, the
%   same for Python's blockfit.train):
%     blockfit:train:badFeatures     X is not a real single matrix (or a struct)
%     blockfit:train:badCompact      X is a struct but not the compact form
%     blockfit:train:badStarts       X.starts do not mark the columns of X.data
%     blockfit:train:columnPastEnd   a column's blocks run past its rows
%     blockfit:train:notFinite       a value of X is NaN or infinite (a value
%                                    past single's range rounds to Inf)
%     blockfit:train:badTargets      b is not a vector of N finite singles
%     blockfit:train:badIds          ids is not an R x N matrix of int32 values
%     blockfit:train:badBound        beta is not a finite non-negative scalar
%     blockfit:train:badOptions      opts is not a struct
%     blockfit:train:unknownOption   opts has a field not listed above
%     blockfit:train:badDim          dim is not a whole number, or below an
%                                    index some column names
%     blockfit:train:badTol          tol is not a positive number
%     blockfit:train:badPasses       passes is not a whole number from 1
%     blockfit:train:badSeconds      seconds is not a positive number
%     blockfit:train:badShrinking    shrinking is not true or false
%     blockfit:train:badVerbose      verbose is not true or false
%     blockfit:train:badSeed         seed is not a whole number from 0 to 2^32 - 1
%     blockfit:train:badP            an entry of P is not a whole index of w
%     blockfit:train:badStart        alpha or w of a warm start has the wrong
%                                    length, a value that is not finite, or
%                                    alpha lies outside the feasible set
%     blockfit:train:badPartitions   partitions is not a count from 1 to N, or
%                                    sizes from 1 that sum to N
%     blockfit:train:groupSplit      a group has examples in two partitions
%     blockfit:train:badLoss         loss is not 'hinge', 'squared_hinge' or
%                                    'logistic', the squared hinge's or the
%                                    logistic's group has two examples, or
%                                    logistic regression asks for partitions
%     blockfit:train:badWeights      weights are not N finite numbers, 0 or
%                                    more, equal within each group
%     blockfit:train:outOfMemory     the training needs more memory than the
%                                    machine has (the message names the bytes)
%
%   Warnings: blockfit:train:notConverged when the run stops at its passes
%   or seconds limit with the gap above tol (info.converged is false).
%
%   See also dualsolve, dualfit, featsum, score, blockfit_pack, blockfit_unpack.

  if nargin < 4
    error('blockfit:train:nargin', 'blockfit_train needs X, b, ids and beta.');
  end
  if nargin < 5
    opts = struct();
  end
  % every check is the plug-in's, the same for Python's blockfit.train
  try
    [w, alpha, records, stop, partitions] = dualsolve(X, b, ids, beta, opts);
  catch err
    if strncmp(err.identifier, 'blockfit:train:', 15)
      error(err.identifier, '%s', regexprep(err.message, '^dualsolve: ', ''));
    end
    rethrow(err);
  end
  stopped = {'converged', 'passes', 'seconds', 'stopped'};
  info = struct('alpha', alpha, 'passes', numel(records.pass), 'converged', stop == 1, ...
                'stopped', stopped{stop}, 'primal', records.primal', 'dual', records.dual', ...
                'gap', records.gap', 'active', records.active', 'seconds', records.seconds', ...
                'partitions', partitions);
  if stop == 2 || stop == 3
    tol = 1e-3;
    if isfield (opts, 'tol')
      tol = double (opts.tol);
    end
    last = find (records.checked, 1, 'last');
    warning ('blockfit:train:notConverged', ...
             'blockfit_train stopped at its %s limit after %d passes, the gap %.3g of the primal (tol %g): w is not certified; raise opts.%s or loosen tol.', ...
             stopped{stop}, numel (records.pass), records.gap(last) / records.primal(last), tol, stopped{stop});
  end
end

% Quiet unless asked: a line per pass only with verbose.
%!test
%! X = blockfit_pack ([1 0.5; 0 2]);
%! assert (evalc ("blockfit_train (X, single ([1 1]), int32 ([1 2]), 1);"), "");
%! shown = evalc ("blockfit_train (X, single ([1 1]), int32 ([1 2]), 1, struct ('verbose', true));");
%! assert (! isempty (strfind (shown, "primal")));

% A stop short of tol warns; a converged run does not.
%!warning id=blockfit:train:notConverged blockfit_train (blockfit_pack ([1 0.5; 0 2]), single ([1 1]), int32 ([1 2]), 1, struct ('verbose', false, 'passes', 1, 'tol', 1e-15));
%!warning id=blockfit:train:notConverged blockfit_train (blockfit_pack ([1 0.5; 0 2]), single ([1 1]), int32 ([1 2]), 1, struct ('verbose', false, 'passes', 2, 'tol', 1e-15, 'partitions', 2));
%!test
%! lastwarn ('');
%! [~, info] = blockfit_train (blockfit_pack ([1 0.5; 0 2]), single ([1 1]), int32 ([1 2]), 1, struct ('verbose', false));
%! assert (info.converged && isempty (lastwarn ()));

% A linear SVM (labels folded into the columns, b = 1, each example its own
% group), checked against Octave's qp on the same dual. The data: 40 points
% in 4 dimensions from two overlapping Gaussian clouds, drawn here from a
% fixed seed (so both solvers see the same points), plus a constant
% feature for the bias; values rounded to singles.
%!test
%! randn ('seed', 21); rand ('seed', 21);
%! n = 40; y = [ones(1, n / 2), -ones(1, n / 2)];
%! F = [randn(4, n) + 0.8 * y; ones(1, n)];
%! F = double (single (F));
%! Z = F .* y;
%! C = 0.5;
%! X = blockfit_pack (Z);
%! [w, info] = blockfit_train (X, ones (1, n, 'single'), int32 (1:n), C, struct ('verbose', false, 'tol', 1e-10));
%! assert (info.converged);
%! H = Z' * Z;
%! [a_qp, obj_qp] = qp (zeros (n, 1), H, -ones (n, 1), [], [], zeros (n, 1), C * ones (n, 1));
%! obj = 0.5 * info.alpha' * H * info.alpha - sum (info.alpha);
%! assert (obj, obj_qp, 1e-7 * abs (obj_qp));
%! assert (w, Z * info.alpha, 1e-12);
%! assert (w, Z * a_qp, 1e-3);
%! assert (-info.dual(end), obj_qp, 1e-7 * abs (obj_qp));
%! assert (info.gap(end) <= 1e-10 * info.primal(end));
%! checked = info.dual(! isnan (info.dual));
%! assert (all (diff (checked) >= -1e-12));
%! assert (mean (sign (w' * F) == y) > 0.8);

% Grouped, with a projection and a warm start; the random state stays as
% it was; the same seed gives the same bits, another seed another order.
%!test
%! F = double (single ([1 0.5 -1 0.25 2; 0 2 1 -0.5 1; 0.5 0 1 1 -1]));
%! X = blockfit_pack (F);
%! b = single ([1 -1 2 0.5 1]); ids = int32 ([1 2 1 3 2]);
%! state = rand ('state');
%! o = struct ('verbose', false, 'P', 2, 'passes', 7, 'seed', 3, 'tol', 1e-15);
%! [w1, i1] = blockfit_train (X, b, ids, 0.7, o);
%! [w2, i2] = blockfit_train (X, b, ids, 0.7, o);
%! assert (isequal (w1, w2) && isequaln (rmfield (i1, 'seconds'), rmfield (i2, 'seconds')));
%! assert (isequal (rand ('state'), state));
%! o.seed = 4;
%! [w6, i6] = blockfit_train (X, b, ids, 0.7, o);
%! assert (! isequal (i6.alpha, i1.alpha));
%! assert (i1.passes, 7);
%! assert (w1(2) >= 0);
%! assert (w1([1 3]), F([1 3], :) * i1.alpha, 1e-12);
%! % a warm start goes on from where the earlier call stopped
%! o = struct ('verbose', false, 'passes', 3);
%! [w4, i4] = blockfit_train (X, b, ids, 0.7, o);
%! o.alpha = i4.alpha; o.w = w4; o.passes = 1000; o.tol = 1e-12;
%! [w5, i5] = blockfit_train (X, b, ids, 0.7, o);
%! assert (i5.converged);
%! assert (i5.dual(find (! isnan (i5.dual), 1)) >= i4.dual(end) - 1e-12);

% Weights kept at 0 or above, in groups of several: the primal reaches
% the optimum that Octave's qp finds for the primal as a quadratic
% program in (w, one slack per group), and the gap is never negative.
%!test
%! for trial = 1:3
%!   rand ('seed', trial); randn ('seed', trial);
%!   D = 6; N = 24; G = 8; beta = 0.3 + trial / 4;
%!   F = double (single (randn (D, N) .* (rand (D, N) < 0.7)));
%!   b = single (round (4 * rand (1, N)) / 4 + 0.25);
%!   g = repmat (1:G, 1, N / G);
%!   listed = [2 5];
%!   [w, info] = blockfit_train (blockfit_pack (F), b, int32 (g), beta, ...
%!                               struct ('P', listed, 'tol', 1e-12, 'verbose', false, 'dim', D));
%!   assert (info.converged);
%!   checked = ! isnan (info.gap);
%!   assert (all (info.gap(checked) >= -1e-12 * info.primal(checked)));
%!   % z = [w; slack per group]: w'x_e + s_g >= b_e, s >= 0, w(listed) >= 0
%!   H = blkdiag (eye (D), zeros (G));
%!   q = [zeros(D, 1); beta * ones(G, 1)];
%!   A = [F', full(sparse (1:N, g, 1, N, G))];
%!   lb = [-Inf(D, 1); zeros(G, 1)]; lb(listed) = 0;
%!   [z, obj_qp] = qp (zeros (D + G, 1), H, q, [], [], lb, [], double (b'), A, Inf (N, 1));
%!   assert (info.primal(end), obj_qp, 1e-6 * abs (obj_qp));
%!   assert (w, z(1:D), 1e-4);
%!   assert (all (w(listed) >= 0));
%! end

% Shrinking reaches the optimum the full passes reach.
%!test
%! rand ('seed', 5); randn ('seed', 5);
%! F = double (single (randn (20, 200) .* (rand (20, 200) < 0.3)));
%! y = sign (F(1, :) + 0.3 * randn (1, 200)); y(y == 0) = 1;
%! X = blockfit_pack (F * spdiags (y', 0, 200, 200));
%! o = struct ('verbose', false, 'tol', 1e-9, 'dim', 20);
%! [w1, i1] = blockfit_train (X, ones (1, 200, 'single'), int32 (1:200), 1, o);
%! o.shrinking = false;
%! [w2, i2] = blockfit_train (X, ones (1, 200, 'single'), int32 (1:200), 1, o);
%! assert (i1.converged && i2.converged);
%! assert (i1.primal(end), i2.primal(end), 2e-9 * i2.primal(end));
%! assert (sum (i1.active) < sum (i2.active));

% Numbers of other classes are taken: the same bits as their doubles.
%!test
%! X = blockfit_pack ([1 0 2; 0 1 1; 1 1 0]);
%! [w1, i1] = blockfit_train (X, single ([1 1 1]), int32 (1:3), 1, struct ('passes', 7, 'tol', double (single (1e-3)), 'verbose', false));
%! [w2, i2] = blockfit_train (X, [1 1 1], 1:3, single (1), struct ('passes', int32 (7), 'tol', single (1e-3), 'verbose', int8 (0)));
%! assert (isequal (w1, w2) && isequal (i1.alpha, i2.alpha));

%!error <needs X, b, ids and beta> blockfit_train (single (1))
%!error <Unknown option "tolerance"> blockfit_train (blockfit_pack ([1 2]), single ([1 1]), int32 ([1 2]), 1, struct ('tolerance', 1))
%!error <b must be a real vector of 2 targets> blockfit_train (blockfit_pack ([1 2]), single (1), int32 ([1 2]), 1)
%!error <ids must be an int32 matrix> blockfit_train (blockfit_pack ([1 2]), single ([1 1]), int32 (1:3), 1)
%!error <dim must be a whole number no smaller than 2> blockfit_train (blockfit_pack ([1 0; 0 2]), single ([1 1]), int32 ([1 2]), 1, struct ('dim', 1))
%!error <tol must be a positive number> blockfit_train (blockfit_pack ([1 2]), single ([1 1]), int32 ([1 2]), 1, struct ('tol', 0))
%!error <P must hold whole indices> blockfit_train (blockfit_pack ([1 2]), single ([1 1]), int32 ([1 2]), 1, struct ('P', 3))
%!error <beta must be> blockfit_train (blockfit_pack ([1 2]), single ([1 1]), int32 ([1 2]), NaN)
%!error <seed must be> blockfit_train (blockfit_pack ([1 2]), single ([1 1]), int32 ([1 2]), 1, struct ('seed', -1))
%!error <warm start> blockfit_train (blockfit_pack ([1 2]), single ([1 1]), int32 ([1 2]), 1, struct ('alpha', 1))
%!error <w must have 2 elements \(dim\); it has 9> blockfit_train (blockfit_pack ([1 0; 0 2]), single ([1 1]), int32 ([1 2]), 1, struct ('alpha', [0 0], 'w', zeros (9, 1)))
%!error <needs alpha of 2 elements beside w> blockfit_train (blockfit_pack ([1 2]), single ([1 1]), int32 ([1 2]), 1, struct ('w', 1))
%!error <seconds must be> blockfit_train (blockfit_pack ([1 2]), single ([1 1]), int32 ([1 2]), 1, struct ('seconds', 0))
%!error <shrinking must be> blockfit_train (blockfit_pack ([1 2]), single ([1 1]), int32 ([1 2]), 1, struct ('shrinking', 2))
%!error <column 1 has blocks that run past> blockfit_train (single ([1; 1; 2]), single (1), int32 (1), 1)

% In partitions: the same optimum within tol, the same bits for a count
% and the sizes it stands for, and one partition is the solver on its own.
%!test
%! rand ('seed', 11); randn ('seed', 11);
%! F = sprandn (40, 300, 0.1);  y = sign (randn (1, 300));
%! X = blockfit_pack (F * spdiags (y', 0, 300, 300), 'compact');
%! o = struct ('verbose', false, 'tol', 1e-8, 'passes', 100000);
%! [w1, i1] = blockfit_train (X, ones (1, 300), int32 (1:300), 0.5, o);
%! o.partitions = 1;
%! assert (isequal (blockfit_train (X, ones (1, 300), int32 (1:300), 0.5, o), w1));
%! o.partitions = 3;
%! [w3, i3] = blockfit_train (X, ones (1, 300), int32 (1:300), 0.5, o);
%! assert (i3.converged);
%! assert ([i1.partitions, i3.partitions], [1 3]);   % a problem this small: one, unless asked
%! assert (abs (i3.primal(end) - i1.primal(end)) <= 2e-8 * i1.primal(end));
%! o.partitions = [100 100 100];
%! assert (isequal (blockfit_train (X, ones (1, 300), int32 (1:300), 0.5, o), w3));
%!error <partitions' sizes must sum to 2> blockfit_train (blockfit_pack ([1 2]), single ([1 1]), int32 ([1 2]), 1, struct ('partitions', [1 2]))
%!error <partitions must be a count of equal ranges from 1 to 2> blockfit_train (blockfit_pack ([1 2]), single ([1 1]), int32 ([1 2]), 1, struct ('partitions', 3))
%!error <the group of example 2 also has examples in an earlier partition> blockfit_train (blockfit_pack ([1 2]), single ([1 1]), int32 ([7 7]), 1, struct ('partitions', 2))
