% blockfit_pack (the plug-in blockpack) against packing written with
% find and running sums: the same singles, bit for bit, on random full and
% sparse matrices with runs, single non-zeros and empty columns; the same
% first refused value (a NaN, or one a single does not hold), in the same
% words.

%!function X = pack_by_find (D, round_values)
%!  N = columns (D);
%!  % the non-zeros by column, then by row (find gives that order)
%!  [i, j, v] = find(D);
%!  i = i(:); j = j(:); v = double(v(:));
%!  % the first value in column order that no finite single holds (NaN,
%!  % an infinity, a magnitude that rounds to one), or without rounding
%!  % that a single does not hold exactly
%!  infinite = ~(abs(v) < 3.4028235677973366e38);
%!  s = single(v);
%!  bad = find(infinite | (~round_values & double(s) ~= v), 1);
%!  if ~isempty(bad) && infinite(bad)
%!    error('blockfit:pack:notFinite', ...
%!          'D(%d, %d) is %s; the columns hold finite values only, within a single''s range (magnitude below 3.4028235e+38).', ...
%!          i(bad), j(bad), lower(sprintf('%g', v(bad))));
%!  elseif ~isempty(bad)
%!    error('blockfit:pack:notSingle', ...
%!          ['D(%d, %d) = %.17g is not held exactly by a single; round it first, ' ...
%!           'or call blockfit_pack(D, ''round'').'], i(bad), j(bad), v(bad));
%!  end
%!  clear v;
%!  n = numel(s);
%!  if n == 0
%!    X = zeros(1, N, 'single');
%!    return;
%!  end
%!
%!  % Counted down its column, the t-th non-zero that opens its column's k-th
%!  % block lies in row 1 + 2 k + t (the count, a header per block so far,
%!  % the values so far): a running sum of 3 per element opening a block and
%!  % 1 per other element, less its value before the column, and 1. The
%!  % header of a block is in the two rows above its first value. (The sums
%!  % grow, so their value before each column reaches the column's elements
%!  % by cummax.)
%!  starts_column = [true; diff(j) ~= 0];
%!  starts_block = starts_column | [true; diff(i) ~= 1];
%!  row = cumsum(1 + 2 * starts_block);
%!  row = row + 1 - cummax(starts_column .* (row - 3));
%!  column_last = [find(starts_column(2:end)); n];
%!  M = max(row(column_last));
%!
%!  X = zeros(M, N, 'single');
%!  at = (j - 1) * M + row;                  % where each value goes
%!  clear row;
%!  X(at) = s;
%!  % (masks, not lists of positions: Octave indexes faster by mask)
%!  opening = at(starts_block);
%!  X(opening - 2) = i(starts_block);
%!  X(opening - 1) = i([starts_block(2:end); true]);
%!  blocks = cumsum(starts_block);
%!  X(at(starts_column) - 3) = diff([0; blocks(column_last)]);
%!
%!endfunction

%!test
%! rand ('seed', 3);
%! for trial = 1:40
%!   m = 1 + floor (30 * rand ()); n = floor (12 * rand ());
%!   D = double (single (randn (m, n))) .* (rand (m, n) < 0.3 + 0.6 * (mod (trial, 3) == 0));
%!   if trial > 3 && n > 1, D(:, 2) = 0; end
%!   if mod (trial, 5) == 0 && numel (D) > 0, D(1 + floor (numel (D) * rand ())) = NaN; end
%!   R = D + 0.1 * (D != 0);
%!   for c = {{D, false}, {R, true}, {R, false}}
%!     [A, B] = deal (c{1}{:});
%!     mode = {{}, {'round'}}{1 + B};
%!     try, X = blockfit_pack (A, mode{:}); msg = ''; catch err, msg = err.message; end
%!     try, Y = pack_by_find (A, B); ref = ''; catch err, ref = err.message; end
%!     assert (msg, ref, sprintf ('trial %d', trial));
%!     if isempty (msg)
%!       assert (isequal (X, Y), sprintf ('trial %d', trial));
%!       assert (isequal (blockfit_pack (sparse (A), mode{:}), X), sprintf ('trial %d', trial));
%!     end
%!   end
%! end
%!assert (isequal (blockfit_pack (logical ([1 0; 1 1])), pack_by_find (logical ([1 0; 1 1]), false)))
%!assert (isequal (blockfit_pack (int32 ([0; 5; -7])), pack_by_find (int32 ([0; 5; -7]), false)))
