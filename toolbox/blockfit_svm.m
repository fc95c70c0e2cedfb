function [model, info] = blockfit_svm(X, y, opts)
% BLOCKFIT_SVM  A linear SVM from features and labels, certified by the duality gap.
%
%   model = blockfit_svm(X, y)
%   [model, info] = blockfit_svm(X, y, opts)
%
%   Trains the linear SVM (squared hinge or hinge loss) on the examples in the rows
%   of X (N x d, full or sparse, any real class) and their labels y (N
%   labels: numbers, logicals or a cell array of text, two classes or
%   more). Two classes make one problem, the second class (in sorted
%   order) positive; more make one problem per class, that class against
%   the rest. Each problem is blockfit_train's with the labels folded into
%   the examples, each example its own group and beta = C, so its model
%   is within tol of the optimum of
%
%     min over w, c   1/2 * (|w|^2 + c^2) + C * sum_e u(e) * max(0, 1 - y(e) * (X(e, :) * w + c * s))^p
%
%   with y(e) = +1 or -1, s the bias scaling (opts.bias; 0: no bias), p = 2
%   for the squared hinge and 1 for the hinge, and u(e) the example's
%   weight (opts.weights times its class's, opts.class_weight; 1 when
%   neither is given).
%   blockfit_predict gives the labels of new examples. Python's
%   blockfit.LinearSVM trains the same problems to the same bits.
%
%   Options (a struct; every field optional):
%     C          the cost of a loss (default 1; finite, 0 or more)
%     loss       'squared_hinge' (the default, as scikit-learn's LinearSVC
%                has it) or 'hinge'
%     class_weight  a weight per class, in the sorted order of the
%                classes, or 'balanced' (N / (classes * the class's
%                count)). With two classes each example is weighed by its
%                class; one class against the rest, that class's examples
%                by its weight and the rest by 1 (as LinearSVC weighs them)
%     weights    a weight per example (finite, 0 or more): its loss counts
%                that many times
%     bias       s, the value of the constant feature whose weight is the
%                bias (default 1; 0: no bias), rounded to single
%     tol        stop when the duality gap is at most tol of the primal
%                (default 1e-3)
%     passes     the most passes per problem (default 1000)
%     seed       of the visit orders (default 0)
%     seconds, P, verbose, partitions   as blockfit_train takes them
%
%   model: a struct of classes (the labels, sorted), w (d x K: one column
%   per problem), bias (1 x K: c * s) and positive (the class each
%   problem's positive side is). info: the problems' blockfit_train infos,
%   1 x K.
%
%   Values of X are rounded to single, as blockfit_pack(..., 'round')
%   rounds them; a NaN or an infinity is refused (blockfit:pack:notFinite).
%   A problem stopped short of tol warns (blockfit:train:notConverged).
%
%   Example:
%     X = [2 0; 1 1; -2 0; -1 -1];
%     model = blockfit_svm(X, [1 1 2 2], struct('C', 10, 'bias', 0, 'tol', 1e-9));
%     disp(model.w')                        % -0.5 -0.488
%     disp(blockfit_predict(model, [3 1]))  % 1
%
%   Errors:
%     blockfit:svm:badFeatures   X is not a real numeric or logical matrix
%     blockfit:svm:badLabels     y does not hold a label per row of X, or
%                                holds fewer than two classes
%     blockfit:svm:badOption     C or bias is not a finite number, 0 or more;
%                                class_weight or weights are not finite
%                                weights, 0 or more, one per class or example
%     and those of blockfit_pack and blockfit_train
%
%   See also blockfit_predict, blockfit_train, blockfit_pack.

  if nargin < 2
    error('blockfit:svm:nargin', 'blockfit_svm needs X and y.');
  end
  if nargin < 3 || isempty(opts)
    opts = struct();
  end
  if ~(isnumeric(X) || islogical(X)) || ~isreal(X) || ndims(X) > 2
    error('blockfit:svm:badFeatures', 'X must be a real numeric or logical matrix, an example per row.');
  end
  [N, d] = size(X);
  if numel(y) ~= N || ~(isnumeric(y) || islogical(y) || iscellstr(y))
    error('blockfit:svm:badLabels', 'y must hold a label per row of X (%d): numbers, logicals or text.', N);
  end
  if isnumeric(y) && any(isnan(y(:)))
    error('blockfit:svm:badLabels', 'y must not hold NaN.');
  end
  [classes, ~, class_of] = unique(y(:));
  if numel(classes) < 2
    error('blockfit:svm:badLabels', 'y must hold two classes or more; it holds %d.', numel(classes));
  end
  C = option(opts, 'C', 1);
  s = double(single(option(opts, 'bias', 1)));
  if ~(isscalar(C) && isreal(C) && C >= 0 && C < Inf) || ~(isscalar(s) && isreal(s) && s >= 0 && s < Inf)
    error('blockfit:svm:badOption', 'opts.C and opts.bias must be finite numbers, 0 or more.');
  end
  K = numel(classes);
  by_class = class_weights(opts, class_of, K);
  weights = [];
  if isfield(opts, 'weights') && ~isempty(opts.weights)
    weights = opts.weights;
    if ~(isnumeric(weights) || islogical(weights)) || ~isreal(weights) || numel(weights) ~= N || ...
       ~all(isfinite(double(weights(:)))) || any(weights(:) < 0)
      error('blockfit:svm:badOption', 'opts.weights must hold %d finite weights, 0 or more: one per example.', N);
    end
    weights = double(weights(:))';
  end
  train_opts = rmfield_if(opts, {'C', 'bias', 'class_weight', 'weights'});
  train_opts.dim = d + (s > 0);
  if ~isfield(train_opts, 'loss') || isempty(train_opts.loss)
    train_opts.loss = 'squared_hinge';
  end

  % the examples as columns, the constant feature last
  D = double(X)';
  if s > 0
    D = [D; s * ones(1, N)];
  end
  if issparse(X)
    D = sparse(D);
  end
  if K == 2
    problems = 2;
  else
    problems = 1:K;
  end
  W = zeros(train_opts.dim, numel(problems));
  info = struct([]);
  for k = 1:numel(problems)
    signs = 2 * (class_of(:)' == problems(k)) - 1;
    Z = blockfit_pack(D * spdiags(signs(:), 0, N, N), 'round', 'compact');
    problem_opts = train_opts;
    u = problem_weights(weights, by_class, class_of(:)', problems(k), K, N);
    if ~isempty(u)
      problem_opts.weights = u;
    end
    [W(:, k), one] = blockfit_train(Z, ones(1, N), int32(1:N), C, problem_opts);
    info = [info, one];
  end
  model = struct('classes', {classes}, 'w', W(1:d, :), 'bias', zeros(1, numel(problems)), ...
                 'positive', {classes(problems)});
  if s > 0
    model.bias = W(d + 1, :) * s;
  end
end

function v = option(opts, name, default)
  v = default;
  if isfield(opts, name) && ~isempty(opts.(name))
    v = double(opts.(name));
  end
end

% Each class's weight ([] for none given).
function w = class_weights(opts, class_of, K)
  w = [];
  if ~isfield(opts, 'class_weight') || isempty(opts.class_weight)
    return;
  end
  given = opts.class_weight;
  if ischar(given) && strcmp(given, 'balanced')
    w = numel(class_of) ./ (K * accumarray(class_of(:), 1, [K 1])');
  elseif (isnumeric(given) || islogical(given)) && isreal(given) && numel(given) == K && ...
         all(isfinite(double(given(:)))) && all(given(:) >= 0)
    w = double(given(:))';
  else
    error('blockfit:svm:badOption', 'opts.class_weight must be ''balanced'' or %d finite weights, 0 or more: one per class, in sorted order.', K);
  end
end

% The examples' weights in the problem of class p: by their class (two
% classes), or p's weight for its examples and 1 for the rest; times the
% examples' own ([] when neither is given).
function u = problem_weights(weights, by_class, class_of, p, K, N)
  u = weights;
  if isempty(by_class)
    return;
  end
  if K == 2
    mine = by_class(class_of);
  else
    mine = ones(1, N);
    mine(class_of == p) = by_class(p);
  end
  if isempty(u)
    u = mine;
  else
    u = u .* mine;
  end
end

function opts = rmfield_if(opts, names)
  for k = 1:numel(names)
    if isfield(opts, names{k})
      opts = rmfield(opts, names{k});
    end
  end
end

% Two classes: the SVM of the separable points, w = [-0.5; -0.5] for the
% second class positive with the hinge, and the labels it predicts.
%!test
%! X = [2 0; 1 1; -2 0; -1 -1];
%! model = blockfit_svm (X, [1 1 2 2], struct ('C', 10, 'bias', 0, 'tol', 1e-12, 'loss', 'hinge'));
%! assert (model.w, [-0.5; -0.5], 1e-6);
%! assert (model.bias, 0);
%! assert (blockfit_predict (model, [3 1; -3 -1]), [1; 2]);

% Labels of any kind, sparse or full X, and more than two classes: one
% problem per class, each certified; the training labels predicted back
% on separable data.
%!test
%! rand ('seed', 1);
%! centres = [4 0; -4 0; 0 4];
%! X = [centres(1, :) + rand(20, 2); centres(2, :) + rand(20, 2); centres(3, :) + rand(20, 2)];
%! y = [repmat({'east'}, 20, 1); repmat({'west'}, 20, 1); repmat({'north'}, 20, 1)];
%! [model, info] = blockfit_svm (sparse (X), y, struct ('C', 0.1, 'tol', 1e-4));
%! assert (model.classes, {'east'; 'north'; 'west'});
%! assert (size (model.w), [2 3]);
%! assert (all ([info.converged]));
%! assert (blockfit_predict (model, X), y);
%! full_model = blockfit_svm (X, y, struct ('C', 0.1, 'tol', 1e-4));
%! assert (full_model.w, model.w);

% Labels 0 and 1 are two classes like any others.
%!test
%! X = [1 0; 2 0; -1 0; -2 0];
%! model = blockfit_svm (X, logical ([1 1 0 0]), struct ('tol', 1e-9));
%! assert (blockfit_predict (model, [5 0; -5 0]), logical ([1; 0]));

% A class weight is its examples' weight; whole weights are copies.
%!test
%! rand ('seed', 3);
%! X = [rand(15, 2) + 0.3; -rand(15, 2) - 0.3; rand(10, 2) - 0.5];
%! y = [ones(15, 1); 2 * ones(15, 1); 3 * ones(10, 1)];
%! o = struct ('C', 0.5, 'tol', 1e-10, 'passes', 100000);
%! two = y(1:30);
%! by_class = blockfit_svm (X(1:30, :), two, setfield (o, 'class_weight', [0.3 1]));
%! by_example = blockfit_svm (X(1:30, :), two, setfield (o, 'weights', 0.3 * (two == 1) + (two == 2)));
%! assert (by_class.w, by_example.w, 1e-5);
%! u = mod ((1:40)', 3);
%! weighed = blockfit_svm (X, y, setfield (o, 'weights', u));
%! copies = blockfit_svm (X(repelem (1:40, u), :), y(repelem (1:40, u)), o);
%! assert (weighed.w, copies.w, 1e-4);
%! assert (weighed.bias, copies.bias, 1e-4);

%!error <two classes or more> blockfit_svm ([1 2; 3 4], [1 1])
%!error <a label per row> blockfit_svm ([1 2; 3 4], [1 2 3])
%!error <must not hold NaN> blockfit_svm ([1 2; 3 4], [1 NaN])
%!error <real numeric or logical> blockfit_svm ({1}, [1 2])
%!error <finite numbers, 0 or more> blockfit_svm ([1 2; 3 4], [1 2], struct ('C', -1))
%!error <class_weight must be> blockfit_svm ([1 2; 3 4], [1 2], struct ('class_weight', [1 2 3]))
%!error <class_weight must be> blockfit_svm ([1 2; 3 4], [1 2], struct ('class_weight', 'even'))
%!error <weights must hold 2> blockfit_svm ([1 2; 3 4], [1 2], struct ('weights', [1 -1]))
%!error <loss must be> blockfit_svm ([1 2; 3 4], [1 2], struct ('loss', 'l1'))
%!error <is nan> blockfit_svm ([1 NaN; 3 4], [1 2])
