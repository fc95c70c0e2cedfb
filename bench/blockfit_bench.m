% Times each plug-in against what an Octave user would write instead, on
% the standard workload: weight length D = 20,000; 20,000 columns of 8
% blocks x 100 values (M = 817); every column once, in random order; and
% on the short workload (one-value blocks, below). The built-ins work on
% the same numbers held as a sparse double matrix.
% Prints one Markdown table (make bench puts it in PERFORMANCE.md): ns
% per stored value (per input cell for quadenv), our figure, the
% built-in's (timed inline, the fastest way a user writes it), and the
% ratio. BLOCKFIT_THREADS applies as in any call.
%
%   octave-cli bench/blockfit_bench.m     (make bench runs it)

1;
here = fileparts(mfilename('fullpath'));
addpath(fullfile(fileparts(here), 'toolbox'));

function t = timed(f, reps)
  % the median of reps runs, in seconds
  ts = zeros(reps, 1);
  for k = 1:reps
    tic; f(); ts(k) = toc;
  end
  t = median(ts);
end

function b = bytes_of(v)
  % what the session holds for v, in bytes
  w = whos('v');
  b = w.bytes;
end

function find_all(S)
  [i, j, v] = find(S);
end

function v = transform(map, n, step)
  [v, ix, iy] = quadenv(map, 0.05, 0, 0.05, 0, 1, 1, n, n, step);
end
function v = brute(map, I, J)
  v = zeros(size(map));
  for c = 1:columns(map)
    for r = 1:rows(map)
      cost = map - 0.05 * ((r - 1) - I) .^ 2 - 0.05 * ((c - 1) - J) .^ 2;
      v(r, c) = max(cost(:));
    end
  end
end

rand('seed', 5); randn('seed', 5);
D = 20000; N = 20000; B = 8; L = 100; M = 1 + B * (2 + L);
values = single(randn(B * L, N));
firsts = (0:B - 1)' * (D / B) + 1 + floor(rand(B, N) * (D / B - L));
X = zeros(M, N, 'single');
X(1, :) = B;
rows_i = zeros(B * L, N);
for b = 1:B
  h = 2 + (b - 1) * (2 + L);
  X(h, :) = firsts(b, :);
  X(h + 1, :) = firsts(b, :) + L - 1;
  X(h + 2:h + 1 + L, :) = values((b - 1) * L + (1:L), :);
  rows_i((b - 1) * L + (1:L), :) = firsts(b, :) + (0:L - 1)';
end
S = sparse(rows_i(:), repmat(1:N, B * L, 1)(:), double(values(:)), D, N);
nvalues = B * L * N;
w = randn(D, 1);
a = randn(N, 1);
s = randperm(N);
reps = 5;

% Every call is timed inline, as a user writes it (inside an anonymous
% function Octave would build S' first), each form in a run of reps calls
% of its own, as the C++ benchmark times them (a call then finds the
% caches as the same call left them, not as a built-in's large temporaries
% did): the median call.
ts = zeros(reps, 6);
for k = 1:reps, tic; r = score(w, X, s); ts(k, 1) = toc; end
for k = 1:reps, tic; r = S' * w; ts(k, 2) = toc; end
for k = 1:reps, tic; r = S(:, s)' * w; ts(k, 3) = toc; end
for k = 1:reps, tic; r = featsum(X, a, s, D); ts(k, 4) = toc; end
for k = 1:reps, tic; r = S * a; ts(k, 5) = toc; end
for k = 1:reps, tic; r = S(:, s) * a(s); ts(k, 6) = toc; end
t = median(ts, 1);
table = {'score', t(1), 'S''*w (all columns)', t(2)
         'score', t(1), 'S(:,s)''*w', t(3)
         'featsum', t(4), 'S*a (all columns)', t(5)
         'featsum', t(4), 'S(:,s)*a(s)', t(6)};

fprintf('\n### Octave: blockfit against the built-ins, written inline (ns per stored value)\n\n');
fprintf('| work | blockfit | built-in | its figure | ratio |\n|---|---:|---|---:|---:|\n');
row = @(work, ours, theirs_name, theirs, ratio) ...
  fprintf('| %s | %.2f | %s | %s | %s |\n', work, ours, theirs_name, theirs, ratio);
for k = 1:size(table, 1)
  row(table{k, 1}, 1e9 * table{k, 2} / nvalues, table{k, 3}, sprintf('%.2f', 1e9 * table{k, 4} / nvalues), ...
      sprintf('%.1fx', table{k, 4} / table{k, 2}));
end

% dualfit: one pass, each example its own group, |P| = 100 (no built-in
% does this; the C++ benchmark compares it with a peer library)
ids = int32(1:N);
b = ones(N, 1, 'single');
q = double(sum(double(values) .^ 2, 1))';
alpha = zeros(N, 1); wd = zeros(D, 1); flags = true(N, 1); acc = zeros(1, 1);
P = uint32(round(linspace(1, D, 100)));
% in place (fresh arrays, state carried from pass to pass), then the
% copy-out form the same way, as a training loop writes each
times = zeros(1, reps);
for r = 1:reps
  tic; dualfit(X, ids, b, q, alpha, wd, P, flags, acc, 1, s); times(r) = toc;
end
t_in = median(times);
alpha = zeros(N, 1); wd = zeros(D, 1); flags = true(N, 1); acc = zeros(1, 1);
for r = 1:reps
  tic; [~, alpha, wd, flags, acc] = dualfit(X, ids, b, q, alpha, wd, P, flags, acc, 1, s); times(r) = toc;
end
t_copy = median(times);
row('dualfit, one pass in place (own groups, P of 100)', 1e9 * t_in / nvalues, '(none)', '', '');
row('dualfit, one pass, copy-out form', 1e9 * t_copy / nvalues, 'the in-place form', ...
    sprintf('%.2f', 1e9 * t_in / nvalues), sprintf('%.2fx', t_in / t_copy));

% The short workload: D = 50,000; 200,000 columns of 10 one-value blocks
% at distinct random indices (M = 31), the shape that packing an ordinary
% sparse matrix gives; the built-ins on the same numbers.
Ds = 50000; Ns = 200000; Bs = 10;
idx = sort(randi(Ds, Bs, Ns));
again = any(diff(idx) == 0, 1);
while any(again)
  idx(:, again) = sort(randi(Ds, Bs, nnz(again)));
  again = any(diff(idx) == 0, 1);
end
vs = single(randn(Bs, Ns));
Xs = zeros(1 + 3 * Bs, Ns, 'single');
Xs(1, :) = Bs;
Xs(2:3:end, :) = idx; Xs(3:3:end, :) = idx; Xs(4:3:end, :) = vs;
Ss = sparse(idx(:), repmat(1:Ns, Bs, 1)(:), double(vs(:)), Ds, Ns);
clear idx again
nshort = Bs * Ns;
ws = randn(Ds, 1); as = randn(Ns, 1);
s1 = 1:Ns; sr = randperm(Ns);
ts = zeros(reps, 7);
for k = 1:reps, tic; r = score(ws, Xs, s1); ts(k, 1) = toc; end
for k = 1:reps, tic; r = Ss' * ws; ts(k, 2) = toc; end
for k = 1:reps, tic; r = score(ws, Xs, sr); ts(k, 3) = toc; end
for k = 1:reps, tic; r = Ss(:, sr)' * ws; ts(k, 4) = toc; end
for k = 1:reps, tic; r = featsum(Xs, as, s1, Ds); ts(k, 5) = toc; end
for k = 1:reps, tic; r = Ss * as; ts(k, 6) = toc; end
ids = int32(1:Ns); b = ones(Ns, 1, 'single'); q = double(sum(double(vs) .^ 2, 1))';
alpha = zeros(Ns, 1); wd = zeros(Ds, 1); flags = true(Ns, 1); acc = zeros(1, 1);
P = uint32(round(linspace(1, Ds, 100)));
for k = 1:reps
  tic; [~, alpha, wd, flags, acc] = dualfit(Xs, ids, b, q, alpha, wd, P, flags, acc, 1, sr); ts(k, 7) = toc;
end
t = median(ts, 1);
short = {'score', t(1), 'S''*w (storage order)', t(2)
         'score', t(3), 'S(:,s)''*w (random)', t(4)
         'featsum', t(5), 'S*a (storage order)', t(6)};
for k = 1:size(short, 1)
  row(['short: ' short{k, 1}], 1e9 * short{k, 2} / nshort, short{k, 3}, ...
      sprintf('%.2f', 1e9 * short{k, 4} / nshort), sprintf('%.1fx', short{k, 4} / short{k, 2}));
end
row('short: dualfit, one pass (ns per example)', 1e9 * t(7) / Ns, '(none)', '', '');
clear Xs Ss vs

% quadenv: 1000 x 1000 with spacing 1, and against the brute force (the
% maximum over all cells for every output cell) on a 60 x 60 map
map = randn(1000);
t = timed(@() transform(map, 1000, 1), 3);
row('quadenv, 1000 x 1000, spacing 1 (ns per input cell)', 1e9 * t / numel(map), '', '', '');
small = randn(60);
[J, I] = meshgrid(0:59, 0:59);
t_brute = timed(@() brute(small, I, J), 1);
t_small = timed(@() transform(small, 60, 1), 20);
row('quadenv, 60 x 60 (ns per input cell)', 1e9 * t_small / numel(small), 'brute force over all cells', ...
    sprintf('%.0f', 1e9 * t_brute / numel(small)), sprintf('%.0fx', t_brute / t_small));

% blockfit_pack on a 20,000 x 20,000 sparse matrix with 16 million
% non-zeros at random places (so nearly every non-zero is a block of its
% own), beside find(S), which any packing must call: the floor in the
% same run
S = sprand(20000, 20000, 0.04);
S = spfun(@(x) round(x * 1024) / 1024, S);      % values a single holds
t_find = timed(@() find_all(S), 3);
t_pack = timed(@() blockfit_pack(S), 3);
row(sprintf('blockfit_pack, %d non-zeros (s)', nnz(S)), t_pack, '[i, j, v] = find(S) alone', ...
    sprintf('%.2f', t_find), sprintf('%.2fx', t_find / t_pack));
t_compact = timed(@() blockfit_pack(S, 'compact'), 3);
row(sprintf('blockfit_pack(S, ''compact''), %d non-zeros (s)', nnz(S)), t_compact, '[i, j, v] = find(S) alone', ...
    sprintf('%.2f', t_find), sprintf('%.2fx', t_find / t_compact));
Xp = blockfit_pack(S);
t_unpack = timed(@() blockfit_unpack(Xp, rows(S)), 3);
row(sprintf('blockfit_unpack, %d non-zeros (s)', nnz(S)), t_unpack, '[i, j, v] = find(S) alone', ...
    sprintf('%.2f', t_find), sprintf('%.2fx', t_find / t_unpack));
% the same matrix's bytes: sparse, padded, compact (MB; the ratio to sparse)
Xc = blockfit_pack(S, 'compact');
t_unpack_c = timed(@() blockfit_unpack(Xc, rows(S)), 3);
row(sprintf('blockfit_unpack of the compact form, %d non-zeros (s)', nnz(S)), t_unpack_c, ...
    '[i, j, v] = find(S) alone', sprintf('%.2f', t_find), sprintf('%.2fx', t_find / t_unpack_c));
b_sparse = bytes_of(S); b_padded = bytes_of(Xp); b_compact = bytes_of(Xc);
row('the same matrix, compact (MB)', b_compact / 1e6, 'sparse double', sprintf('%.1f', b_sparse / 1e6), ...
    sprintf('%.2fx', b_compact / b_sparse));
row('the same matrix, padded (MB)', b_padded / 1e6, 'sparse double', sprintf('%.1f', b_sparse / 1e6), ...
    sprintf('%.2fx', b_padded / b_sparse));
