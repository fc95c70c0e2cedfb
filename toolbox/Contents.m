% blockfit: block-sparse linear models and quadratic distance transforms
% Version 0.1.0
%
% Plug-ins (build them once with blockfit_compile)
%   score            - Dot products of selected block-sparse columns with a weight vector.
%   featsum          - Coefficient-weighted sum of selected block-sparse columns.
%   dualfit          - One pass of dual coordinate descent with a bound per group.
%   quadenv          - Distance transform with quadratic costs, with the argmax maps.
%   blockpack        - Pack the columns of a double matrix as block-sparse columns (blockfit_pack's engine).
%   blockunpack      - The sparse matrix that block-sparse columns hold (blockfit_unpack's engine).
%   dualsolve        - Train to a stated accuracy: dual coordinate descent with shrinking, stopped by the duality gap.
%
% Training and caches
%   blockfit_svm     - A linear SVM from features and labels, certified by the duality gap.
%   blockfit_predict - The labels a model of blockfit_svm gives new examples.
%   blockfit_train   - Train a linear model on block-sparse examples to a stated accuracy.
%   blockfit_unpack  - The sparse matrix that a block-sparse matrix holds.
%
% Helpers
%   blockfit_pack    - Store the columns of a matrix (full or sparse) as block-sparse columns.
%   blockfit_compile - Build the plug-ins into the toolbox folder.
%   blockfit_demo    - Learn a window detector and place two parts.
