% The compact form (blockfit_pack(S, 'compact')) against the padded one:
% every plug-in that takes a feature matrix gives the same bits for both,
% for every thread count; the compact form is no larger than sparse(S);
% and its faults are refused with a message, inputs left as they were.

%!function [S, w, a] = fixture (seed)
%!  rand ('seed', seed); randn ('seed', seed);
%!  D = 3000; N = 2500;
%!  S = sprandn (D, N, 0.004);
%!  S(1:30, 1:4:end) = randn (30, numel (1:4:N));   % long first blocks in every fourth column
%!  S(:, 7) = 0;                                     % an empty column
%!  S = sparse (double (single (full (S))));
%!  w = randn (D, 1); a = randn (N, 1);
%!endfunction

%!function r = bits (x)
%!  r = typecast (double (x(:)), 'uint64');
%!endfunction

%!test
%! [S, w, a] = fixture (11);
%! [D, N] = size (S);
%! X = blockfit_pack (S);
%! C = blockfit_pack (S, 'compact');
%! s = randi (N, 1, 4000);
%! v = randperm (N);
%! ids = int32 (ceil ((1:N) / 3));            % groups of three
%! b = single (ones (1, N));
%! q = full (sum (S .^ 2, 1))';
%! old = getenv ('BLOCKFIT_THREADS');
%! unwind_protect
%!   for threads = {'1', '2', '3', '7'}
%!     setenv ('BLOCKFIT_THREADS', threads{1});
%!     assert (isequal (bits (score (w, C, s)), bits (score (w, X, s))));
%!     assert (isequal (bits (featsum (C, a, s, D)), bits (featsum (X, a, s, D))));
%!     % one pass, copy-out and in place, with P listing some weights
%!     P = uint32 (1:5:D);
%!     [tp, ap, wp, fp, cp] = dualfit (X, ids, b, q, zeros (N, 1), zeros (D, 1), P, true (N, 1), 0, 0.5, v);
%!     [tc, ac, wc, fc, cc] = dualfit (C, ids, b, q, zeros (N, 1), zeros (D, 1), P, true (N, 1), 0, 0.5, v);
%!     assert (isequal (bits ([tc; ac; wc; double(fc); cc]), bits ([tp; ap; wp; double(fp); cp])));
%!     alpha = zeros (N, 1); wi = zeros (D, 1); flags = true (N, 1); acc = zeros (1);  % not a literal, which the call would change
%!     ti = dualfit (C, ids, b, q, alpha, wi, P, flags, acc, 0.5, v);
%!     assert (isequal (bits ([ti; alpha; wi; double(flags); acc]), bits ([tp; ap; wp; double(fp); cp])));
%!     % training: each example its own group, then the groups and P
%!     o = struct ('verbose', false, 'passes', 30);
%!     [w1, i1] = blockfit_train (X, b, int32 (1:N), 1, o);
%!     [w2, i2] = blockfit_train (C, b, int32 (1:N), 1, o);
%!     assert (isequal (bits ([w2; i2.alpha; i2.gap(:)]), bits ([w1; i1.alpha; i1.gap(:)])));
%!     o.P = 1:7:D;
%!     [w1, i1] = blockfit_train (X, b, ids, 0.5, o);
%!     [w2, i2] = blockfit_train (C, b, ids, 0.5, o);
%!     assert (isequal (bits ([w2; i2.alpha; i2.gap(:)]), bits ([w1; i1.alpha; i1.gap(:)])));
%!     assert (isequal (blockfit_unpack (C, D), blockfit_unpack (X, D)));
%!   endfor
%! unwind_protect_cleanup
%!   setenv ('BLOCKFIT_THREADS', old);
%! end_unwind_protect

% No larger than the sparse double matrix of the same data, though the
% padded matrix is larger than both when column lengths differ.
%!test
%! S = fixture (12);
%! C = blockfit_pack (S, 'compact');
%! X = blockfit_pack (S);
%! wc = whos ('C'); ws = whos ('S'); wx = whos ('X');
%! assert (wc.bytes <= ws.bytes);
%! assert (wc.bytes < wx.bytes / 2);

% Faults of the compact form, in every plug-in that takes one: the
% identifier's last part and a piece of the message. The starts are
% checked where a column is used, so each case breaks column 2, which
% every call uses.
%!test
%! good = blockfit_pack ([1 0; 2 3; 0 4], 'compact');    % data: 1 1 2 1 2 | 1 2 3 3 4
%! bad = {
%!   struct('data', good.data),                                'badCompact',    'not a compact matrix'
%!   struct('data', good.data, 'starts', double(good.starts)), 'badCompact',    'not a compact matrix'
%!   struct('data', double(good.data), 'starts', good.starts), 'badCompact',    'not a compact matrix'
%!   struct('data', good.data, 'starts', uint32([1 6 12]')),  'badStarts',     'starts(2) = 6 and starts(3) = 12 do not mark'
%!   struct('data', good.data, 'starts', uint32([1 6 6]')),   'badStarts',     'starts(2) = 6 and starts(3) = 6 do not mark'
%!   struct('data', good.data, 'starts', uint32([1 11 6]')),  'badStarts',     'do not mark a column of its 10 elements of data'
%!   struct('data', good.data, 'starts', uint32([0 6 11]')),  'badStarts',     'starts(1) = 0'
%!   struct('data', good.data, 'starts', uint32([1 6 10]')),  'columnPastEnd', 'column 2 has blocks that run past its 4 elements'
%!   struct('data', good.data, 'starts', uint32([1 5 11]')),  'columnPastEnd', 'has blocks that run past its'
%! };
%! w = [1; 2; 3]; s = [2 1];
%! for k = 1:rows(bad)
%!   C = bad{k, 1}; id = bad{k, 2}; text = bad{k, 3};
%!   calls = {
%!     'score',     @() score(w, C, s)
%!     'featsum',   @() featsum(C, [1; 1], s, 3)
%!     'dualfit',   @() dualfit(C, int32([1 2]), single([1 1]), [1; 1], zeros(2, 1), zeros(3, 1), uint32([]), true(2, 1), 0, 1, s)
%!     'train',     @() dualsolve(C, single([1 1]), int32([1 2]), 1, struct('dim', 3, 'verbose', false))
%!   };
%!   for c = 1:rows (calls)
%!     try
%!       calls{c, 2} ();
%!       error ('test:noError', '%s took case %d', calls{c, 1}, k);
%!     catch err
%!       assert (err.identifier, ['blockfit:' calls{c, 1} ':' id]);
%!       assert (! isempty (strfind (lower (err.message), lower (text))), err.message);
%!     end_try_catch
%!   endfor
%! endfor

% A refused in-place dualfit call leaves every input as it was.
%!test
%! C = blockfit_pack ([1 0; 2 3; 0 4], 'compact');
%! C.starts(3) = 12;
%! alpha = [0.5; 0.25]; w = [1; 2; 3]; flags = true (2, 1); acc = 7;
%! try
%!   dualfit (C, int32 ([1 2]), single ([1 1]), [1; 1], alpha, w, uint32 ([]), flags, acc, 1, [1 2]);
%! catch
%! end_try_catch
%! assert (alpha, [0.5; 0.25]); assert (w, [1; 2; 3]); assert (flags, true (2, 1)); assert (acc, 7);
