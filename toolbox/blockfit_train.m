function [w, info] = blockfit_train(X, b, ids, beta, opts)
% BLOCKFIT_TRAIN  Train a linear model on block-sparse examples with dualfit.
%
%   [w, info] = blockfit_train(X, b, ids, beta)
%   [w, info] = blockfit_train(X, b, ids, beta, opts)
%
%   Solves, by passes of dual coordinate descent (dualfit) until the dual
%   objective settles,
%
%     min over alpha   1/2 * |w|^2 - sum_e b(e) * alpha(e),   w = sum_e alpha(e) * x_e
%     subject to       alpha(e) >= 0, and for every group g
%                      sum of alpha(e) over the examples e of g <= beta,
%
%   with the entries of w listed in opts.P kept at 0 or above: the dual of
%   a model whose hinge losses are max(0, b(e) - w'*x_e), each group
%   paying only for its largest. With b = 1, each example its own group
%   (ids = int32(1:N)) and the label y(e) folded into the column
%   (x_e = y(e) * features), it is the linear SVM without bias, C = beta.
%
%   Arguments:
%     X     single, M x N: the examples as block-sparse columns (blockfit_pack)
%     b     single vector of N targets
%     ids   int32, R x N: column e identifies example e's group;
%           int32(1:N) makes each example its own group
%     beta  the group bound, a real non-negative scalar
%     opts  a struct; every field is optional:
%       dim      length of w (default: the largest index any column names)
%       P        indices of w kept at 0 or above (default none)
%       passes   the most passes (default 1000)
%       tol      stop when the dual objective changes by less than tol
%                times its size between two passes (default 1e-4)
%       seed     each pass visits the examples in a fresh pseudo-random
%                order made from the seed and the pass number (a whole
%                number from 0 to 2^32 - 1; default 0): the same orders on
%                every platform, and the random state of rand and randn is
%                neither used nor changed
%       verbose  one line per pass: pass, loss total, dual objective,
%                active examples, seconds (default true)
%       alpha, w a warm start: info.alpha and w of an earlier call
%
%   Results:
%     w     dim x 1 double: the model, rebuilt from the duals with featsum
%           wherever the projection onto P left it alone (the pass's own w,
%           a running sum, elsewhere)
%     info  struct: alpha (the duals), passes, converged (true when tol
%           stopped it), and per pass loss (dualfit's loss total), dual
%           (the dual objective) and active (examples still flagged);
%           rebuild_difference, the largest |rebuilt - running| where the
%           rebuild replaced the running sum
%
%   The state lives in arrays of this function (dualfit's copy-out form):
%   nothing the caller handed in is changed. q, the squared norm of each
%   column, is computed here.
%
%   Example (an SVM on two points and their mirror images):
%     F = [2 0; 1 1; -2 0; -1 -1]';  y = [1 1 -1 -1];
%     X = blockfit_pack(F .* y);
%     opts = struct('verbose', false, 'tol', 1e-12);
%     [w, info] = blockfit_train(X, ones(1, 4, 'single'), int32(1:4), 10, opts);
%     disp(w')                          % [0.5 0.5] separates them with margin 1
%
%   Errors (before any pass):
%     blockfit:train:badFeatures   X is not a real single matrix
%     blockfit:train:badTargets    b is not a single vector of N elements
%     blockfit:train:badIds        ids is not an int32 matrix of N columns
%     blockfit:train:badBound      beta is not a real non-negative scalar
%     blockfit:train:badOptions    opts is not a struct
%     blockfit:train:unknownOption opts has a field not listed above
%     blockfit:train:badDim        dim is below an index some column names
%     blockfit:train:badTol        tol is not a positive number
%     blockfit:train:badPasses     passes is not a whole number from 1
%     blockfit:train:badP          an entry of P is outside 1 .. dim
%     blockfit:train:badSeed       seed is not a whole number from 0 to 2^32 - 1
%     blockfit:train:badStart      alpha or w of a warm start has the wrong length
%   and those of blockfit_unpack for a malformed column.
%
%   See also dualfit, featsum, score, blockfit_pack, blockfit_unpack.

  if nargin < 4
    error('blockfit:train:nargin', 'blockfit_train needs X, b, ids and beta.');
  end
  if nargin < 5
    opts = struct();
  end
  if ~isa(X, 'single') || ~isreal(X) || ndims(X) > 2
    error('blockfit:train:badFeatures', 'X must be a real single matrix of block-sparse columns.');
  end
  N = size(X, 2);
  if ~isa(b, 'single') || ~isreal(b) || numel(b) ~= N
    error('blockfit:train:badTargets', 'b must be a real single vector of %d targets, one per column of X.', N);
  end
  if ~isa(ids, 'int32') || ndims(ids) > 2 || (size(ids, 1) > 0 && size(ids, 2) ~= N)
    error('blockfit:train:badIds', 'ids must be an int32 matrix with one column per column of X (%d).', N);
  end
  if ~(isnumeric(beta) && isreal(beta) && isscalar(beta) && beta >= 0)
    error('blockfit:train:badBound', 'beta must be a real non-negative scalar.');
  end
  if ~isstruct(opts) || ~isscalar(opts)
    error('blockfit:train:badOptions', 'opts must be a struct.');
  end
  known = {'dim', 'P', 'passes', 'tol', 'seed', 'verbose', 'alpha', 'w'};
  given = fieldnames(opts);
  unknown = given(~ismember(given, known));
  if ~isempty(unknown)
    error('blockfit:train:unknownOption', 'Unknown option "%s"; the options are %s.', unknown{1}, ...
          strjoin(known, ', '));
  end

  % the examples as a sparse matrix: their indices and squared norms
  S = blockfit_unpack(X);
  dim = size(S, 1);
  if isfield(opts, 'dim')
    d = opts.dim;
    if ~(isnumeric(d) && isscalar(d) && isreal(d) && d == fix(d) && d >= dim && d < 2^31)
      error('blockfit:train:badDim', 'dim must be a whole number no smaller than %d, the largest index in X.', dim);
    end
    dim = double(d);
  end
  tol = option(opts, 'tol', 1e-4);
  if ~(isnumeric(tol) && isscalar(tol) && isreal(tol) && tol > 0)
    error('blockfit:train:badTol', 'tol must be a positive number.');
  end
  passes = option(opts, 'passes', 1000);
  if ~(isnumeric(passes) && isscalar(passes) && isreal(passes) && passes >= 1 && passes == fix(passes))
    error('blockfit:train:badPasses', 'passes must be a whole number from 1.');
  end
  P = double(option(opts, 'P', []));
  if ~isreal(P) || any(P(:) < 1 | P(:) > dim | P(:) ~= fix(P(:)))
    error('blockfit:train:badP', 'P must hold whole indices of w, from 1 to %d.', dim);
  end
  P = uint32(P(:));
  alpha = double(option(opts, 'alpha', zeros(N, 1)));
  w = double(option(opts, 'w', zeros(dim, 1)));
  if numel(alpha) ~= N || numel(w) ~= dim || ~isreal(alpha) || ~isreal(w)
    error('blockfit:train:badStart', 'A warm start needs alpha of %d and w of %d real elements.', N, dim);
  end
  alpha = reshape(alpha, N, 1) + 0;        % private copies
  w = reshape(w, dim, 1) + 0;
  seed = option(opts, 'seed', 0);
  if ~(isnumeric(seed) && isscalar(seed) && isreal(seed) && seed >= 0 && seed < 2^32 && seed == fix(seed))
    error('blockfit:train:badSeed', 'seed must be a whole number from 0 to 2^32 - 1.');
  end
  seed = double(seed);
  verbose = option(opts, 'verbose', true);

  q = full(sum(S .^ 2, 1))';
  b = reshape(b, N, 1);
  acc = double(b)' * alpha;
  info = struct('alpha', [], 'passes', 0, 'converged', false, 'loss', zeros(1, 0), ...
                'dual', zeros(1, 0), 'active', zeros(1, 0), 'rebuild_difference', 0);
  if verbose
    fprintf('%5s %12s %16s %8s %9s\n', 'pass', 'loss total', 'dual objective', 'active', 'seconds');
  end

  for pass = 1:passes
    started = tic;
    flags = true(N, 1);
    [total, alpha, w, flags, acc] = dualfit(X, ids, b, q, alpha, w, P, flags, acc, beta, visit_order(N, seed, pass));
    v = featsum(X, alpha, 1:N, dim);
    dual = acc(1) - 0.5 * (v' * v);
    info.loss(end + 1) = total;
    info.dual(end + 1) = dual;
    info.active(end + 1) = sum(flags);
    info.passes = pass;
    if verbose
      fprintf('%5d %12.6g %16.10g %8d %9.3f\n', pass, total, dual, sum(flags), toc(started));
    end
    if pass > 1 && abs(info.dual(end) - info.dual(end - 1)) < tol * abs(dual)
      info.converged = true;
      break;
    end
  end

  % the rebuild replaces the running sum wherever the projection did not act
  rebuilt = featsum(X, alpha, 1:N, dim);
  free = true(dim, 1);
  free(P) = false;
  if any(free)
    info.rebuild_difference = max(abs(rebuilt(free) - w(free)));
  end
  w(free) = rebuilt(free);
  info.alpha = alpha;
end

function order = visit_order(N, seed, pass)
  % a permutation of 1:N from the seed and the pass: the examples sorted by
  % a 32-bit hash (a bijection) of their number offset by a per-pass
  % constant, all in exact double arithmetic
  offset = mod(mix(mod(seed + mulmod(mod(pass, 2^32), 2654435769), 2^32)), 2^32);
  [~, order] = sort(mix(mod((1:N) + offset, 2^32)));
end

function x = mix(x)
  % the finaliser of a well-known 32-bit hash: every bit of x reaches every
  % bit of the result
  x = bitxor(x, floor(x / 65536));
  x = mulmod(x, 2246822507);
  x = bitxor(x, floor(x / 8192));
  x = mulmod(x, 3266489909);
  x = bitxor(x, floor(x / 65536));
end

function y = mulmod(x, a)
  % (a * x) mod 2^32 for whole x, a below 2^32, with no product past 2^53
  hi = floor(x / 65536);
  lo = x - hi * 65536;
  y = mod(a * lo + mod(a * hi, 65536) * 65536, 2^32);
end

function value = option(opts, name, default)
  value = default;
  if isfield(opts, name)
    value = opts.(name);
  end
end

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
%! assert (all (diff (info.dual) >= -1e-12));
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
%! assert (isequal (w1, w2) && isequal (i1, i2));
%! assert (isequal (rand ('state'), state));
%! o.seed = 4;
%! [w6, i6] = blockfit_train (X, b, ids, 0.7, o);
%! assert (! isequal (i6.alpha, i1.alpha));
%! assert (i1.passes, 7);
%! assert (w1(2) >= 0);
%! assert (w1([1 3]), F([1 3], :) * i1.alpha, 1e-12);
%! % without a projection each pass raises the dual; a warm start goes on
%! % from where the earlier call stopped
%! o = struct ('verbose', false, 'passes', 3);
%! [w4, i4] = blockfit_train (X, b, ids, 0.7, o);
%! o.alpha = i4.alpha; o.w = w4; o.passes = 1000; o.tol = 1e-12;
%! [w5, i5] = blockfit_train (X, b, ids, 0.7, o);
%! assert (i5.converged);
%! assert (i5.dual(1) >= i4.dual(end) - 1e-12);
%! assert (all (diff ([i4.dual i5.dual]) >= -1e-12));

%!error <needs X, b, ids and beta> blockfit_train (single (1))
%!error <Unknown option "tolerance"> blockfit_train (blockfit_pack ([1 2]), single ([1 1]), int32 ([1 2]), 1, struct ('tolerance', 1))
%!error <b must be a real single vector of 2> blockfit_train (blockfit_pack ([1 2]), single (1), int32 ([1 2]), 1)
%!error <ids must be an int32 matrix> blockfit_train (blockfit_pack ([1 2]), single ([1 1]), int32 (1:3), 1)
%!error <dim must be a whole number no smaller than 2> blockfit_train (blockfit_pack ([1 0; 0 2]), single ([1 1]), int32 ([1 2]), 1, struct ('dim', 1))
%!error <tol must be a positive number> blockfit_train (blockfit_pack ([1 2]), single ([1 1]), int32 ([1 2]), 1, struct ('tol', 0))
%!error <P must hold whole indices> blockfit_train (blockfit_pack ([1 2]), single ([1 1]), int32 ([1 2]), 1, struct ('P', 3))
%!error <beta must be> blockfit_train (blockfit_pack ([1 2]), single ([1 1]), int32 ([1 2]), NaN)
%!error <seed must be> blockfit_train (blockfit_pack ([1 2]), single ([1 1]), int32 ([1 2]), 1, struct ('seed', -1))
%!error <warm start> blockfit_train (blockfit_pack ([1 2]), single ([1 1]), int32 ([1 2]), 1, struct ('alpha', 1))
