function varargout = score(varargin)
% SCORE  Dot products of selected block-sparse columns with a weight vector.
%
%   r = score(w, X, s)
%
%   r(i) = sum over the stored values v of column s(i) of X, at index k,
%          of double(v) * w(k)
%
%   added one term at a time in stored order (blocks, then values), in
%   double precision, so the result is the same to the last bit on every
%   machine.
%
%   Arguments:
%     w  double vector of length D: the weights. Its shape is not used.
%     X  single matrix, M x N: every column holds one block-sparse column
%        (see blockfit_pack for the format), with indices in 1 .. D; or
%        the same columns compact, blockfit_pack(S, 'compact'), with the
%        same results to the last bit.
%     s  double array of column numbers of X, any shape. An entry v selects
%        column fix(v - 1) + 1, so 2.7 selects column 2. Columns may repeat
%        and come in any order.
%   Result:
%     r  numel(s) x 1 double, in the storage order of s; 0 x 1 when s is
%        empty. A column whose block count is 0, negative or NaN scores 0.
%
%   Example:
%     X = blockfit_pack([0 0; 1 0; 2 1; 3 1; 0 1; 0 1; 5 1; 0 1]);
%     r = score((1:10)', X, [1 2 1])   % gives [55; 33; 55]
%
%   Errors (identifier, message):
%     blockfit:score:notEnoughInputs   fewer than 3 inputs
%     blockfit:score:notDouble         "Arguement 1 is not double",
%                                      "Arguement 3 is not double"
%     blockfit:score:notSingle         "Arguement 2 is not single"
%     blockfit:score:sparse            w or s is a sparse matrix
%     blockfit:score:complex           an argument is complex
%     blockfit:score:badColumnNumber   an entry of s names no column of X
%     blockfit:score:columnPastEnd     a selected column runs past its M rows
%                                      (compact: past its own elements)
%     blockfit:score:badCompact        X is a struct but not the compact form
%     blockfit:score:badStarts         a selected column's starts do not
%                                      mark a slice of X.data
%     blockfit:score:indexOutOfRange   a selected column names an index
%                                      outside 1 .. numel(w)
%   The class tests come first, in argument order; a refused call leaves
%   nothing behind.
%
%   Threads: on large calls the list is split among threads, each result
%   still formed by one thread in the same order, so every thread count
%   gives the same bits.
%   The environment variable BLOCKFIT_THREADS sets how many (1: none);
%   unset, every core is used.
%
%   See also featsum, dualfit, quadenv, blockfit_pack, blockfit_compile.

  % This file holds the help of score; the compiled score beside it (made
  % by blockfit_compile) takes precedence over it, in MATLAB and Octave.
  error('blockfit:notCompiled', 'score is not compiled: run blockfit_compile');
end

%!shared w, D, X
%! rand ('seed', 7);
%! D = double (single (randn (40, 12))) .* (rand (40, 12) > 0.6);
%! D(:, 5) = 0;
%! w = randn (40, 1);
%! X = blockfit_pack (D);

%!function r = plain_score (w, D, s)
%!  r = zeros (numel (s), 1);
%!  for i = 1:numel (s)
%!    c = fix (s(i) - 1) + 1;
%!    for k = find (D(:, c))'
%!      r(i) = r(i) + D(k, c) * w(k);
%!    endfor
%!  endfor
%!endfunction

%!test
%! X2 = blockfit_pack ([0 0; 1 0; 2 1; 3 1; 0 1; 0 1; 5 1; 0 1]);
%! assert (score ((1:10)', X2, [1 2 1]), [55; 33; 55]);

%!test
%! s = [3 1 12 5 1 7 2.9 0.5];
%! assert (score (w, X, s), plain_score (w, D, s));

%!test
%! assert (size (score (w, X, [1 2; 3 4])), [4 1]);
%! assert (score (w, X, [1 2; 3 4]), score (w, X, [1; 3; 2; 4]));
%! assert (score (w', X, [4 3]), score (w, X, [4; 3]));

%!assert (size (score (w, X, [])), [0 1])
%!assert (size (score (w, X, zeros (1, 0))), [0 1])

%!error <Arguement 1 is not double> score (single (w), X, single (1))
%!error <Arguement 2 is not single> score (w, double (X), 1)
%!error <Arguement 3 is not double> score (w, X, int32 (1))
%!error <Arguement 3 is not double> score (w, X, single ([]))
%!error <needs 3 inputs> score (w, X)
%!error <entry 2 is 0, which is not a column of argument 2 \(1 to 12\)> score (w, X, [1 0])
%!error <entry 1 is 13> score (w, X, 13)
%!error <entry 1 is nan> score (w, X, NaN)
%!error <names index .*, outside 1 to 5> score (w(1:5), X, 1:12)
%!error <run past its 3 rows> score (w, X(1:3, :), 1)
%!error <must be a full array> score (sparse (w), X, 1)
%!test
%! try
%!   score (w, X, 0);
%! catch err
%!   assert (err.identifier, 'blockfit:score:badColumnNumber');
%! end_try_catch
%!error <Argument 1 is complex> score (w + 2i, X, 1)
%!error <Argument 3 is complex> score (w, X, 1 + 1i)

%!demo
%! % two feature vectors, packed; their dot products with w = 1:10
%! X = blockfit_pack ([0 0; 1 0; 2 1; 3 1; 0 1; 0 1; 5 1; 0 1]);
%! score ((1:10)', X, [1 2])          % [55; 33]
