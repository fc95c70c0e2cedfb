function [labels, scores] = blockfit_predict(model, X)
% BLOCKFIT_PREDICT  The labels a model of blockfit_svm gives new examples.
%
%   labels = blockfit_predict(model, X)
%   [labels, scores] = blockfit_predict(model, X)
%
%   X holds the examples in its rows (n x d, full or sparse, any real
%   class). scores (n x K) are X * model.w + model.bias, one column per
%   problem. With two classes, an example is the positive class where its
%   score is above 0, else the other; with more, the class whose score is
%   the largest (the first of equal ones). labels (n x 1) are of y's kind:
%   numbers, logicals or a cell array of text.
%
%   Errors:
%     blockfit:predict:badModel     model is not one blockfit_svm made
%     blockfit:predict:badFeatures  X is not a real matrix of d columns
%
%   See also blockfit_svm.

  if ~(isstruct(model) && isscalar(model) && all(isfield(model, {'classes', 'w', 'bias', 'positive'})))
    error('blockfit:predict:badModel', 'model must be a struct that blockfit_svm made.');
  end
  d = rows(model.w);
  if ~(isnumeric(X) || islogical(X)) || ~isreal(X) || ndims(X) > 2 || columns(X) ~= d
    error('blockfit:predict:badFeatures', 'X must be a real matrix of %d columns, an example per row.', d);
  end
  scores = full(double(X) * model.w) + model.bias;
  if numel(model.classes) == 2
    labels = model.classes(1 + (scores(:, 1) > 0));
  else
    [~, k] = max(scores, [], 2);
    labels = model.classes(k);
  end
  labels = labels(:);
end

%!error <blockfit_svm made> blockfit_predict (struct ('w', 1), 1)
%!error <of 2 columns> blockfit_predict (struct ('classes', [1; 2], 'w', [1; 1], 'bias', 0, 'positive', 2), [1 2 3])
