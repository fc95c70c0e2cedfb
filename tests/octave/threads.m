% score, featsum and quadenv give the same bits for every thread count
% (BLOCKFIT_THREADS), on calls large enough to be split.

%!test
%! old = getenv ('BLOCKFIT_THREADS');
%! unwind_protect
%!   rand ('seed', 4); randn ('seed', 4);
%!   D = 5000; N = 3000;
%!   S = sprandn (D, N, 0.01);
%!   S(1:40, :) = randn (40, N);              % long first blocks: featsum splits
%!   X = blockfit_pack (S, 'round');
%!   X(end + 1:600, :) = 0;                   % 600 rows: the calls get split
%!   w = randn (D, 1); a = randn (N, 1);
%!   s = randi (N, 1, 2500);
%!   map = randn (400, 300);
%!   results = {};
%!   for threads = {'1', '2', '3', '7'}
%!     setenv ('BLOCKFIT_THREADS', threads{1});
%!     [v, ix, iy] = quadenv (map, 0.05, 0.01, 0.03, 0, -2, 3, 290, 390, 1);
%!     results{end + 1} = [score(w, X, s); featsum(X, a, s, D); v(:); double(ix(:)); double(iy(:))];
%!   endfor
%!   for k = 2:numel (results)
%!     assert (isequal (typecast (results{k}, 'uint64'), typecast (results{1}, 'uint64')));
%!   endfor
%! unwind_protect_cleanup
%!   setenv ('BLOCKFIT_THREADS', old);
%! end_unwind_protect
