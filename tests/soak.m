% Soak: one Octave session making many calls with random valid and invalid
% arguments across the plug-ins. Every invalid call must raise an error
% that try/catch catches; every valid call must give its result; and the
% session's memory must not grow once it is warm.
%
%   BLOCKFIT_SOAK_CALLS=100000 octave-cli tests/soak.m     (make soak)
%
% Prints the resident memory after warm-up and at the end, and exits
% non-zero on any failure or, for 20,000 calls or more, on growth of more
% than 16 MB.

1;
here = fileparts(mfilename('fullpath'));
addpath(fullfile(fileparts(here), 'toolbox'));
calls = str2double(getenv('BLOCKFIT_SOAK_CALLS'));
if isnan(calls)
  calls = 100000;
end

function kb = resident_kb()
  text = fileread('/proc/self/status');
  kb = str2double(regexp(text, 'VmRSS:\s*(\d+)', 'tokens', 'once'){1});
end

function [a, b, c] = transform3(varargin)
  [a, b, c] = quadenv(varargin{:});
end

function expect_refused(f)
  refused = false;
  try
    f();
  catch err
    refused = true;
    if isempty(err.message)
      error('soak:noMessage', 'a refusal without a message');
    end
  end
  if ~refused
    error('soak:notRefused', 'an invalid call was not refused: %s', func2str(f));
  end
end

rand('seed', 3); randn('seed', 3);
D = 50; N = 40;
dense = zeros(D, N);
for j = 1:N
  at = randi(D - 8);
  dense(at:at + 7, j) = randn(8, 1);
  if rand < 0.5
    dense(randi(D), j) = 1;
  end
end
dense = double(single(dense));   % the values X holds
X = blockfit_pack(dense);
Xc = blockfit_pack(dense, 'compact');   % the same columns, compact
forms = {X, Xc};
far = Xc; far.starts(5) = 100000;       % column 4 ends past the data
back = Xc; back.starts(5) = back.starts(4) - 1;
q = sum(dense .^ 2, 1)';
w = randn(D, 1);
coef = randn(N, 1);
ids = int32(randi(5, 1, N));
b = ones(N, 1, 'single');
P = uint32([1 7 30]);
map = randn(30, 20);

invalid = {
  @() score(single(w), X, 1)
  @() score(w, double(X), 1)
  @() score(w, X, 0)
  @() score(w, X, N + 1)
  @() score(w, X, NaN)
  @() score(w, X)
  @() score(sparse(w), X, 1)
  @() score(w(1:3), X, 1:N)
  @() featsum(X, coef, 1, -1)
  @() featsum(X, coef, 1, NaN)
  @() featsum(X, coef(1:2), 1:N, D)
  @() featsum(X, coef, 1:N, 3)
  @() featsum(X, coef, Inf, D)
  @() featsum(X, coef)
  @() dualfit(X, ids, b, q, zeros(N, 1), zeros(D, 1), P, true(N, 1), 0, 1)
  @() dualfit(X, double(ids), b, q, zeros(N, 1), zeros(D, 1), P, true(N, 1), 0, 1, 1)
  @() dualfit(X, ids, b, q, zeros(N, 1), zeros(D, 1), P, true(N, 1), 0, 1, 0.5)
  @() dualfit(X, ids, b, q, zeros(N, 1), zeros(D, 1), uint32(D + 1), true(N, 1), 0, 1, 1)
  @() dualfit(X, ids, b, q, zeros(3, 1), zeros(D, 1), P, true(N, 1), 0, 1, 1:N)
  @() dualfit(X, ids, b, q, zeros(N, 1), zeros(D, 1), P, true(N, 1), [], 1, 1)
  @() transform3(map, 1, 0, 1, 0, 1, 1, -5, 3, 1)
  @() transform3(single(map), 1, 0, 1, 0, 1, 1, 5, 3, 1)
  @() transform3(map, 1, 0, 1, 0, NaN, 1, 5, 3, 1)
  @() transform3(zeros(0, 4), 1, 0, 1, 0, 1, 1, 5, 3, 1)
  @() transform3(map, 1, 0, 1, 0, 1, 1, 5, 3)
  @() quadenv(map, 1, 0, 1, 0, 1, 1, 5, 3, 1)
  @() dualsolve(X, b, ids, 1, struct('passes', 10, 'verbose', 2))
  @() dualsolve(X, b(1:3), ids, 1, struct('P', P, 'verbose', false))
  @() dualsolve(X, b, ids, 1, struct('alpha', -ones(N, 1), 'verbose', false))
  @() dualsolve(X, b, ids, 1, struct('P', D + 1, 'dim', D, 'verbose', false))
  @() blockpack([1; 0.1], 0)
  @() blockpack(single(dense), 0)
  @() blockunpack(X, 3)
  @() blockunpack(single([1; 2; 9; 1]), [])
  @() score(w, far, 1:N)
  @() score(w, struct('data', Xc.data), 1)
  @() featsum(back, coef, 1:N, D)
  @() dualfit(far, ids, b, q, zeros(N, 1), zeros(D, 1), P, true(N, 1), 0, 1, 1:N)
  @() dualsolve(back, b, ids, 1, struct('P', P, 'verbose', false))
  @() blockunpack(far, [])
};

warm = min(5000, max(1, floor(calls / 10)));
base = 0;
checked = 0;
for k = 1:calls
  if rand < 0.5
    expect_refused(invalid{randi(numel(invalid))});
  else
    switch randi(7)
      case 1
        s = randi(N, 1, randi(20));
        r = score(w, forms{randi(2)}, s);
        if ~isequal(size(r), [numel(s) 1]) || any(abs(r - dense(:, s)' * w) > 1e-9)
          error('soak:score', 'score gave a wrong result');
        end
      case 2
        s = randi(N, 1, randi(20));
        r = featsum(forms{randi(2)}, coef, s, D);
        if any(abs(r - dense(:, s) * coef(s)) > 1e-9)
          error('soak:featsum', 'featsum gave a wrong result');
        end
      case 3
        alpha = zeros(N, 1); wt = zeros(D, 1); flags = true(N, 1); acc = 0;
        total = dualfit(forms{randi(2)}, ids, b, q, alpha, wt, P, flags, acc, 1, randi(N, 1, 30));
        if ~isscalar(total) || total < 0 || any(alpha < 0)
          error('soak:dualfit', 'dualfit gave a wrong result');
        end
      case 4
        [v, ix, iy] = quadenv(map, 0.1, 0, 0.2, 0, randi(5) - 2, randi(5) - 2, randi(25), randi(35), randi(3) - 1);
        if any(ix(:) < 1 | ix(:) > columns(map) | iy(:) < 1 | iy(:) > rows(map))
          error('soak:quadenv', 'quadenv gave an index outside the map');
        end
      case 5
        [wt, alpha, rec, stop] = dualsolve(forms{randi(2)}, b, ids, 1, struct('P', P, 'dim', D, 'passes', randi(5), ...
                                           'seed', randi(9), 'shrinking', randi(2) - 1, 'verbose', false));
        if any(alpha < 0) || any(wt(P) < 0) || any(rec.gap(rec.checked) < -1e-9 * abs(rec.primal(rec.checked)))
          error('soak:dualsolve', 'dualsolve gave a wrong result');
        end
      case 6
        cols = randi(N, 1, randi(5));
        if ~isequal(blockpack(dense(:, cols), 0), X(1:rows(blockpack(dense(:, cols), 0)), cols))
          error('soak:blockpack', 'blockpack gave a wrong result');
        end
      case 7
        if ~isequal(blockunpack(forms{randi(2)}, D), sparse(dense))
          error('soak:blockunpack', 'blockunpack gave a wrong result');
        end
    end
  end
  checked += 1;
  if k == warm
    base = resident_kb();
  end
end
final = resident_kb();
printf('soak: %d calls (half of them invalid, every one refused); resident memory %d kB after %d calls, %d kB at the end (%+d kB)\n', ...
       checked, base, warm, final, final - base);
% (short runs, such as the one under valgrind, are too short to judge growth)
if calls >= 20000 && final - base > 16384
  printf('soak: memory grew after warm-up\n');
  exit(1);
end
