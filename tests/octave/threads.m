% score and featsum give the same bits for every thread count
% (BLOCKFIT_THREADS), on calls large enough to be split.

%!test
%! old = getenv ('BLOCKFIT_THREADS');
%! unwind_protect
%!   rand ('seed', 4); randn ('seed', 4);
%!   D = 5000; N = 3000;
%!   S = sprandn (D, N, 0.01);
%!   X = blockfit_pack (S, 'round');
%!   X(end + 1:600, :) = 0;                   % 600 rows: the calls get split
%!   w = randn (D, 1); a = randn (N, 1);
%!   s = randi (N, 1, 2500);
%!   results = {};
%!   for threads = {'1', '2', '3', '7'}
%!     setenv ('BLOCKFIT_THREADS', threads{1});
%!     results{end + 1} = [score(w, X, s); featsum(X, a, s, D)];
%!   endfor
%!   for k = 2:numel (results)
%!     assert (isequal (typecast (results{k}, 'uint64'), typecast (results{1}, 'uint64')));
%!   endfor
%! unwind_protect_cleanup
%!   setenv ('BLOCKFIT_THREADS', old);
%! end_unwind_protect
