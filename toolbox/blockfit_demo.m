% BLOCKFIT_DEMO  Learn a window detector with the blockfit plug-ins and place two parts.
%
%   A small, complete problem that uses the four plug-ins for what they are
%   made for:
%
%   1. Synthetic images: noise, with a bright 6 x 6 template at a random
%      place. Each 6 x 6 window becomes a block-sparse feature column (one
%      block per window row, plus a threshold block). The window on the template
%      is a positive example, windows elsewhere are negatives; all windows
%      of one image share an identifier, so the group bound limits how much
%      one image can weigh.
%   2. Training: blockfit_train runs dual coordinate-descent passes in
%      random order until the duality gap is below 1e-3 of the primal; one
%      line per check of the gap (primal, dual, gap, active examples).
%   3. featsum rebuilds the weights from the duals (the threshold kept at
%      0 or above): the trained model.
%   4. score rates the windows of held-out images: accuracy.
%   5. quadenv combines two parts on a test image that holds the template
%      twice, the second about 10 columns right of the first: the second
%      part may move from its anchor at a quadratic cost.
%   6. A PNG figure, blockfit_demo.png in the current folder (the relative
%      duality gap at each check against the 1e-3 stop, response map,
%      combined map with the placement), when the gnuplot toolkit is
%      present; BLOCKFIT_DEMO_PNG in the environment names another file.
%
%   From the repository root:  make demo
%   From Octave:               addpath toolbox; blockfit_demo
%   Shorter, as the tests run it: BLOCKFIT_DEMO_SHORT=1 in the environment.
%   It stops with an error if a plug-in misbehaves.
%
%   See also blockfit_train, dualfit, featsum, score, quadenv, blockfit_pack.

1;
here = fileparts(mfilename('fullpath'));
addpath(here);
short = ~isempty(getenv('BLOCKFIT_DEMO_SHORT'));

function img = make_image(side, template, at, noise)
  % noise with the template added at each row of `at` (top-left corners)
  img = noise * randn(side);
  t = rows(template);
  for k = 1:rows(at)
    img(at(k, 1):at(k, 1) + t - 1, at(k, 2):at(k, 2) + t - 1) += template;
  end
end

function X = windows(img, corners, t)
  % one block-sparse column per window: a block per window row (indices
  % (r-1)*t+1 .. r*t), then a constant -1 at index t*t+1, whose weight is
  % the detection threshold
  n = rows(corners);
  X = zeros(1 + t * (2 + t) + 3, n, 'single');
  X(1, :) = t + 1;
  for k = 1:n
    patch = img(corners(k, 1):corners(k, 1) + t - 1, corners(k, 2):corners(k, 2) + t - 1);
    col = zeros(t * (2 + t), 1);
    for r = 1:t
      col((r - 1) * (2 + t) + (1:2 + t)) = [(r - 1) * t + 1; r * t; patch(r, :)'];
    end
    X(2:end, k) = [col; t * t + 1; t * t + 1; -1];
  end
end

function corners = all_corners(side, t)
  [c, r] = meshgrid(1:side - t + 1, 1:side - t + 1);
  corners = [r(:), c(:)];
end

rand('seed', 42);
randn('seed', 42);
side = 32;                         % image side
t = 6;                             % template side
D = t * t + 1;                     % feature length, with the bias
template = 0.9 * sign(randn(t));  % a fixed random pattern of +-0.9
noise = 1.0;
train_images = 60 - 40 * short;
negatives = 12;                    % negative windows per training image
beta = 1;                          % group bound: the duals of one image

% ---------------------------------------------------------------- 1. data
X = zeros(0, 0, 'single'); ids = int32([]); y = [];
for i = 1:train_images
  at = randi(side - t + 1, 1, 2);
  img = make_image(side, template, at, noise);
  corners = all_corners(side, t);
  far = max(abs(corners - at), [], 2) >= t;        % windows off the template
  pick = find(far);
  pick = pick(randperm(numel(pick), negatives));
  cols = windows(img, [at; corners(pick, :)], t);
  X(1:rows(cols), end + 1:end + columns(cols)) = cols;
  ids(end + 1:end + columns(cols)) = i;
  y(end + 1:end + columns(cols)) = [1, -ones(1, negatives)];
end
N = columns(X);
% the hinge of example e is 1 - y(e) w'x(e): store y(e) x(e) and b(e) = 1
for e = find(y < 0)
  nb = X(1, e);
  pos = 2;
  for blk = 1:nb
    n = X(pos + 1, e) - X(pos, e) + 1;
    X(pos + 2:pos + 1 + n, e) = -X(pos + 2:pos + 1 + n, e);
    pos += 2 + n;
  end
end
b = ones(N, 1, 'single');
printf('training data: %d images, %d windows (%d positive), %d features, stored in a %d x %d single matrix\n', ...
       train_images, N, sum(y > 0), D, rows(X), N);

% ------------------------------------------------------------ 2. training
% blockfit_train runs dual coordinate-descent passes in random order until
% the duality gap is at most tol of the primal (the model is then within
% that fraction of the optimum; grouped problems like this one close their
% gap more slowly than one group per example); its own progress lines show the time of
% each pass, so the demo prints the same figures without it (two runs then
% print the same lines)
P = uint32(D);                     % keep the threshold at 0 or above
% the defaults: stop within 0.1% of the optimum, at most 1000 passes
opts = struct('dim', D, 'P', P, 'seed', 42, 'verbose', false);
[w, info] = blockfit_train(X, b, ids, beta, opts);
alpha = info.alpha;
checked = find(~isnan(info.gap) & [true, diff(info.gap) ~= 0]);
printf('%5s %14s %14s %10s %8s\n', 'pass', 'primal', 'dual', 'gap', 'active');
printf('%5d %14.6f %14.6f %10.2e %8d\n', [checked; info.primal(checked); info.dual(checked); ...
       info.gap(checked) ./ info.primal(checked); info.active(checked)]);
if info.converged
  printf('stopped: the duality gap is below 1e-3 of the primal after %d passes\n', info.passes);
else
  printf('stopped: %d passes, the duality gap %.2g of the primal\n', info.passes, info.gap(end) / info.primal(end));
end
if any(info.gap(checked) < -1e-9 * info.primal(checked))
  error('blockfit:demo:negativeGap', 'the duality gap went below 0');
end

% ---------------------------------------------- 3. weights from the duals
% the model is the duals' sum with the threshold kept at 0 or above:
% featsum rebuilds it
rebuilt = featsum(X, alpha, 1:N, D);
rebuilt(P) = max(rebuilt(P), 0);
printf('featsum rebuilt w from the duals: %.3g from the trained w at most\n', max(abs(rebuilt - w)));
if max(abs(rebuilt - w)) > 1e-9 * max(1, max(abs(w)))
  error('blockfit:demo:rebuild', 'featsum did not rebuild the trained weights');
end

% ------------------------------------------------------- 4. held-out score
test_images = 40 - 20 * short;
right = 0; total_windows = 0;
for i = 1:test_images
  at = randi(side - t + 1, 1, 2);
  img = make_image(side, template, at, noise);
  corners = all_corners(side, t);
  far = find(max(abs(corners - at), [], 2) >= t);
  far = far(randperm(numel(far), 1));
  r = score(w, windows(img, [at; corners(far, :)], t), [1 2]);
  right += (r(1) > 0) + (r(2) <= 0);
  total_windows += 2;
end
accuracy = right / total_windows;
printf('held-out accuracy: %.1f%% of %d windows (half on the template, half off it)\n', ...
       100 * accuracy, total_windows);
if accuracy < 0.85
  error('blockfit:demo:accuracy', 'held-out accuracy %.2f is too close to chance', accuracy);
end

% ---------------------------------------------------------- 5. two parts
first = [9, 5];
second = first + [2, 10];                       % anchor offset (0, 10), moved by (2, 0)
img = make_image(side, template, [first; second], noise / 2);
corners = all_corners(side, t);
n_side = side - t + 1;
response = reshape(score(w, windows(img, corners, t), 1:rows(corners)), n_side, n_side);
% part 2 anchored 10 columns right of part 1, free to move at a cost of
% 0.02 per squared step
[moved, ix, iy] = quadenv(response, 0.02, 0, 0.02, 0, 1 + 10, 1, n_side - 10, n_side, 1);
combined = response(:, 1:n_side - 10) + moved;
[best, at] = max(combined(:));
[r1, c1] = ind2sub(size(combined), at);
r2 = double(iy(r1, c1)); c2 = double(ix(r1, c1));
printf('two parts: part 1 at (%d, %d) (placed at (%d, %d)), part 2 at (%d, %d) (placed at (%d, %d)); score %.3f\n', ...
       r1, c1, first, r2, c2, second, best);
if ~isequal([r1 c1 r2 c2], [first second])
  error('blockfit:demo:placement', 'the parts landed away from where they were placed');
end

% ------------------------------------------------------------- 6. figure
png = getenv('BLOCKFIT_DEMO_PNG');
if isempty(png)
  png = fullfile(pwd, 'blockfit_demo.png');
end
have_gnuplot = any(strcmp(available_graphics_toolkits(), 'gnuplot')) && system('command -v gnuplot > /dev/null') == 0;
if have_gnuplot
  quiet = warning('off', 'all');   % gnuplot's notice that other toolkits exist
  graphics_toolkit('gnuplot');
  warning(quiet);
  fig = figure('visible', 'off', 'position', [0 0 1200 420]);
  subplot(1, 3, 1);
  semilogy(checked, max(info.gap(checked) ./ info.primal(checked), eps), '-o');
  hold on;
  semilogy([1, info.passes], [1e-3, 1e-3], 'k--');
  xlabel('pass'); ylabel('duality gap / primal'); title('training: gap at each check');
  subplot(1, 3, 2);
  imagesc(response); axis image; colorbar; hold on;
  plot(c1, r1, 'w+', 'markersize', 12, 'linewidth', 2);
  plot(c2, r2, 'wo', 'markersize', 12, 'linewidth', 2);
  title('window scores: + part 1, o part 2');
  subplot(1, 3, 3);
  imagesc(combined); axis image; colorbar; hold on;
  plot(c1, r1, 'w+', 'markersize', 12, 'linewidth', 2);
  title('part 1 plus the best part 2');
  if exist(png, 'file')
    delete(png);                   % a figure left by an earlier run proves nothing
  end
  print(fig, png, '-dpngcairo');
  close(fig);
  fid = fopen(png, 'r');
  head = [];
  if fid >= 0
    head = fread(fid, 8, 'uint8')';
    fclose(fid);
  end
  if ~isequal(head, [137 80 78 71 13 10 26 10])
    error('blockfit:demo:noFigure', 'gnuplot is present, but no PNG figure was written to %s', png);
  end
  printf('figure: %s\n', png);
else
  printf('figure skipped: no gnuplot graphics toolkit (make demo installs gnuplot-nox)\n');
end
printf('demo finished\n');
