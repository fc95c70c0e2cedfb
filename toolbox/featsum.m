function varargout = featsum(varargin)
% FEATSUM  Coefficient-weighted sum of selected block-sparse columns.
%
%   r = featsum(X, a, s, L)
%
%   r = sum over the entries v of s of a(c) * X(:, c),  c = fix(v - 1) + 1,
%
%   as a dense L x 1 double vector. Each stored value is widened to double,
%   multiplied by its column's coefficient and added into r(k) at once, in
%   selection order, then block order, then value order: the result is the
%   same to the last bit on every machine.
%
%   Arguments:
%     X  single matrix, M x N: every column holds one block-sparse column
%        (or the same columns compact, blockfit_pack(S, 'compact'): the
%        same results to the last bit)
%        (see blockfit_pack for the format).
%     a  double vector: a(c) is the coefficient of column c of X. It is
%        indexed by column number, not by position in s.
%     s  double array of column numbers of X, any shape; 2.7 selects
%        column 2. A column that appears twice is added twice.
%     L  double scalar: the length of r, truncated toward zero. Every index
%        that a selected column names must lie in 1 .. L.
%   Result:
%     r  L x 1 double; all zeros when s is empty.
%
%   Example:
%     X = blockfit_pack([0 0; 1 0; 2 1; 3 1; 0 1; 0 1; 5 1; 0 1]);
%     r = featsum(X, [2 10], [1 2], 8)   % 2 * column 1 + 10 * column 2
%
%   Errors (identifier, message):
%     blockfit:featsum:notEnoughInputs     fewer than 4 inputs
%     blockfit:featsum:notSingle           "Arguement 0 is not single"
%     blockfit:featsum:notDouble           "Arguement 1 is not double",
%                                          "Arguement 2 is not double",
%                                          "Arguement 3 is not double"
%     blockfit:featsum:sparse              a, s or L is a sparse matrix
%     blockfit:featsum:complex             an argument is complex
%     blockfit:featsum:badLength           L is empty, negative, NaN or
%                                          2^31 or more
%     blockfit:featsum:badColumnNumber     an entry of s names no column of X
%     blockfit:featsum:columnPastEnd       a selected column runs past its
%                                          M rows (compact: its elements)
%     blockfit:featsum:badCompact          X is a struct but not the
%                                          compact form
%     blockfit:featsum:badStarts           a selected column's starts do not
%                                          mark a slice of X.data
%     blockfit:featsum:indexOutOfRange     a selected column names an index
%                                          outside 1 .. L
%     blockfit:featsum:tooFewCoefficients  a has no element for a selected
%                                          column
%     blockfit:featsum:outOfMemory         the threads' scratch could not
%                                          be had
%   Arguments are counted from 0 in these messages. The class tests come
%   first, in argument order; a refused call leaves nothing behind.
%
%   Threads: on large calls both the selection and the output indices are
%   split among threads (the selected blocks handed, in selection order,
%   to the thread forming their indices; scratch of 16 bytes per piece,
%   at most 64 MB), each element still formed by one thread in the same
%   order, so every thread count gives the same bits.
%   The environment variable BLOCKFIT_THREADS sets how many (1: none);
%   unset, every core is used.
%
%   See also score, dualfit, quadenv, blockfit_pack, blockfit_compile.

  % This file holds the help of featsum; the compiled featsum beside it (made
  % by blockfit_compile) takes precedence over it, in MATLAB and Octave.
  error('blockfit:notCompiled', 'featsum is not compiled: run blockfit_compile');
end

%!shared a, D, X
%! rand ('seed', 11);
%! D = double (single (randn (30, 9))) .* (rand (30, 9) > 0.5);
%! D(:, 4) = 0;
%! a = randn (9, 1);
%! X = blockfit_pack (D);

%!function r = plain_featsum (D, a, s, L)
%!  r = zeros (L, 1);
%!  for i = 1:numel (s)
%!    c = fix (s(i) - 1) + 1;
%!    for k = find (D(:, c))'
%!      r(k) = r(k) + D(k, c) * a(c);
%!    endfor
%!  endfor
%!endfunction

%!test
%! X1 = blockfit_pack ([0; 1; 2; 3; 0; 0; 5]);
%! assert (featsum (X1, 2, 1, 10), [0; 2; 4; 6; 0; 0; 10; 0; 0; 0]);

%!test
%! s = [3 1 9 4 1 7 2.9 0.5];
%! assert (featsum (X, a, s, 30), plain_featsum (D, a, s, 30));
%! assert (featsum (X, a', s', 30.7), plain_featsum (D, a, s, 30));

%!test
%! r = featsum (X, [0 0 7 0 0 0 0 0 0], [3 3], 30);
%! assert (r, 2 * 7 * D(:, 3));

%!assert (featsum (X, a, [], 3), zeros (3, 1))
%!assert (size (featsum (X, a, zeros (1, 0), 0)), [0 1])

%!error <Arguement 0 is not single> featsum (double (X), single (a), single (1), single (3))
%!error <Arguement 1 is not double> featsum (X, single (a), 1, 30)
%!error <Arguement 2 is not double> featsum (X, a, int32 (1), 30)
%!error <Arguement 3 is not double> featsum (X, a, 1, uint32 (30))
%!error <needs 4 inputs> featsum (X, a, 1)
%!error <output length, is -1> featsum (X, a, 1, -1)
%!error <output length, is empty> featsum (X, a, 1, [])
%!error <output length, is nan> featsum (X, a, 1, NaN)
%!error <names index .*, outside 1 to 5> featsum (X, a, 1:9, 5)
%!error <entry 1 is 10, which is not a column of argument 0> featsum (X, a, 10, 30)
%!error <has 2 coefficients, but argument 2 selects column 3> featsum (X, a(1:2), [1 3], 30)
%!error <Argument 1 is complex> featsum (X, a + 1i, 1, 30)

%!demo
%! % 2 * column 1 + 0.5 * column 2, as a dense vector of length 8
%! X = blockfit_pack ([0 0; 1 0; 2 1; 3 1; 0 1; 0 1; 5 1; 0 1]);
%! featsum (X, [2; 0.5], [1 2], 8)'
