% BLOCKFIT_DEMO  Score and sum block-sparse feature columns.
%
%   Makes a cache of block-sparse feature columns, scores every column
%   against a weight vector with score, sums a weighted selection with
%   featsum, and checks both against a plain Octave computation on the same
%   numbers.
%
%   From the repository root:  make demo
%   From Octave:               addpath toolbox; blockfit_demo

1;
here = fileparts(mfilename('fullpath'));
addpath(here);

rand('seed', 1);
randn('seed', 1);
D = 2000;         % length of a feature vector
N = 500;          % columns in the cache
blocks = 4;       % runs of non-zeros per column
len = 25;         % values per run

% Each column: `blocks` runs of `len` non-zeros at random places.
dense = zeros(D, N);
for j = 1:N
  starts = sort(randperm(D / blocks - len, blocks)) + (0:blocks - 1) * (D / blocks);
  for b = 1:blocks
    dense(starts(b):starts(b) + len - 1, j) = randn(len, 1);
  end
end
dense = double(single(dense));     % the cache holds singles
X = blockfit_pack(dense);
fprintf('cache: %d columns of %d blocks x %d values, stored in a %d x %d single matrix\n', ...
        N, blocks, len, rows(X), columns(X));

w = randn(D, 1);
s = randperm(N);
t = tic;
r = score(w, X, s);
fprintf('score:   %d columns in %.2f ms; first scores %s\n', N, 1000 * toc(t), mat2str(r(1:4)', 5));
fprintf('         largest difference from dense(:, s)'' * w: %.3g\n', max(abs(r - dense(:, s)' * w)));

a = randn(N, 1);
pick = s(1:100);
t = tic;
v = featsum(X, a, pick, D);
fprintf('featsum: 100 columns in %.2f ms; norm of the sum %.6g\n', 1000 * toc(t), norm(v));
fprintf('         largest difference from dense(:, pick) * a(pick): %.3g\n', ...
        max(abs(v - dense(:, pick) * a(pick))));

try
  score(w, X, N + 1);
catch err
  fprintf('a bad call is refused: %s (%s)\n', err.message, err.identifier);
end
