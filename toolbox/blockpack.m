function varargout = blockpack(varargin)
% BLOCKPACK  Pack the columns of a double matrix as block-sparse columns (blockfit_pack's engine).
%
%   X = blockpack(D, round)
%   [data, starts] = blockpack(D, round, 1)
%
%   D is a real double matrix, full or sparse, of at most 2^24 rows; round
%   is 0 or 1. X is what blockfit_pack(D) gives (with round = 1,
%   blockfit_pack(D, 'round')): each maximal run of consecutive non-zero
%   rows of a column is one block. Without round, a value a single does
%   not hold exactly ends the call, naming the first one in column order.
%   With a third argument of 1, the columns come compact: data and starts
%   are the fields of blockfit_pack(D, 'compact').
%
%   Call blockfit_pack instead: it takes any numeric or logical class and
%   checks its arguments with its own messages. blockpack reads the
%   non-zeros twice (to size X, then to fill it), shared among threads by
%   columns.
%
%   See also blockfit_pack, blockfit_unpack.
  error('blockfit:notCompiled', 'blockpack is not compiled: run blockfit_compile.');
end

%!assert (blockpack ([0; 1; 2; 3; 0; 0; 5], 0)', single ([2 2 4 1 2 3 7 7 5]))
%!assert (blockpack (sparse ([0; 1; 2; 3; 0; 0; 5]), 0)', single ([2 2 4 1 2 3 7 7 5]))
%!assert (blockpack (zeros (3, 0), 0), zeros (1, 0, 'single'))
%!error <D\(2, 1\) = 0.1.* is not held exactly by a single> blockpack ([1; 0.1], 0)
%!error <real numeric> blockpack (single (1), 0)
%!error <scalars, 0 or 1> blockpack (1, [0 1])
%!test
%! [data, starts] = blockpack ([0 1; 1 0; 2 0], 0, 1);
%! assert (data', single ([1 2 3 1 2   1 1 1 1]));
%! assert (starts', uint32 ([1 6 10]));
%!error <two outputs> blockpack (1, 0, 1)
