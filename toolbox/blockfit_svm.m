function [model, info] = blockfit_svm(X, y, opts)
% BLOCKFIT_SVM  A linear SVM from features and labels, certified by the duality gap.
%
%   model = blockfit_svm(X, y)
%   [model, info] = blockfit_svm(X, y, opts)
%
%   Trains the linear SVM with the hinge loss on the examples in the rows
%   of X (N x d, full or sparse, any real class) and their labels y (N
%   labels: numbers, logicals or a cell array of text, two classes or
%   more). Two classes make one problem, the second class (in sorted
%   order) positive; more make one problem per class, that class against
%   the rest. Each problem is blockfit_train's with the labels folded into
%   the examples, each example its own group and beta = C, so its model
%   is within tol of the optimum of
%
%     min over w, c   1/2 * (|w|^2 + c^2) + C * sum_e max(0, 1 - y(e) * (X(e, :) * w + c * s))
%
%   with y(e) = +1 or -1 and s the bias scaling (opts.bias; 0: no bias).
%   blockfit_predict gives the labels of new examples. Python's
%   blockfit.LinearSVM trains the same problems to the same bits.
%
%   Options (a struct; every field optional):
%     C          the cost of a hinge loss (default 1; finite, 0 or more)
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
%     disp(model.w')                        % -0.5 -0.5
%     disp(blockfit_predict(model, [3 1]))  % 1
%
%   Errors:
%     blockfit:svm:badFeatures   X is not a real numeric or logical matrix
%     blockfit:svm:badLabels     y does not hold a label per row of X, or
%                                holds fewer than two classes
%     blockfit:svm:badOption     C or bias is not a finite number, 0 or more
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
  train_opts = rmfield_if(opts, {'C', 'bias'});
  train_opts.dim = d + (s > 0);

  % the examples as columns, the constant feature last
  D = double(X)';
  if s > 0
    D = [D; s * ones(1, N)];
  end
  if issparse(X)
    D = sparse(D);
  end
  K = numel(classes);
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
    [W(:, k), one] = blockfit_train(Z, ones(1, N), int32(1:N), C, train_opts);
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

function opts = rmfield_if(opts, names)
  for k = 1:numel(names)
    if isfield(opts, names{k})
      opts = rmfield(opts, names{k});
    end
  end
end

% Two classes: the SVM of the separable points, w = [-0.5; -0.5] for the
% second class positive, and the labels it predicts.
%!test
%! X = [2 0; 1 1; -2 0; -1 -1];
%! model = blockfit_svm (X, [1 1 2 2], struct ('C', 10, 'bias', 0, 'tol', 1e-12));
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

%!error <two classes or more> blockfit_svm ([1 2; 3 4], [1 1])
%!error <a label per row> blockfit_svm ([1 2; 3 4], [1 2 3])
%!error <must not hold NaN> blockfit_svm ([1 2; 3 4], [1 NaN])
%!error <real numeric or logical> blockfit_svm ({1}, [1 2])
%!error <finite numbers, 0 or more> blockfit_svm ([1 2; 3 4], [1 2], struct ('C', -1))
%!error <is nan> blockfit_svm ([1 NaN; 3 4], [1 2])
