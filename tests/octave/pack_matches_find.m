% blockfit_pack (the plug-in blockpack) against packing written with
% find and running sums: the same singles, bit for bit, on random full and
% sparse matrices with runs, single non-zeros, empty columns and NaN; the
% same first refused value.

%!function X = pack_by_find (D, round_values)
%!  N = columns (D);
%!  % the non-zeros by column, then by row (find gives that order)
%!  [i, j, v] = find(D);
%!  i = i(:); j = j(:); v = double(v(:));
%!  s = single(v);
%!  if ~round_values
%!    differs = double(s) ~= v;              % NaN too, which is held exactly
%!    if any(differs)
%!      bad = find(differs & ~isnan(v), 1);
%!      if ~isempty(bad)
%!        error('blockfit:pack:notSingle', ...
%!              ['D(%d, %d) = %.17g is not held exactly by a single; round it first, ' ...
%!               'or call blockfit_pack(D, ''round'').'], i(bad), j(bad), v(bad));
%!      end
%!    end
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
%!   X = blockfit_pack (D);
%!   assert (isequaln (X, pack_by_find (D, false)), sprintf ('trial %d', trial));
%!   assert (isequaln (blockfit_pack (sparse (D)), X), sprintf ('trial %d', trial));
%!   R = D + 0.1 * (D != 0);
%!   assert (isequaln (blockfit_pack (R, 'round'), pack_by_find (R, true)), sprintf ('trial %d', trial));
%!   if any (R(:) != 0 & ! isnan (R(:)) & double (single (R(:))) != R(:))
%!     try, blockfit_pack (R); ok = false; catch err, ok = true; msg = err.message; end
%!     assert (ok);
%!     try, pack_by_find (R, false); catch err, assert (err.message, msg); end
%!   end
%! end
%!assert (isequal (blockfit_pack (logical ([1 0; 1 1])), pack_by_find (logical ([1 0; 1 1]), false)))
%!assert (isequal (blockfit_pack (int32 ([0; 5; -7])), pack_by_find (int32 ([0; 5; -7]), false)))
