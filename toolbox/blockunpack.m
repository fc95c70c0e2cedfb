function varargout = blockunpack(varargin)
% BLOCKUNPACK  The sparse matrix that block-sparse columns hold (blockfit_unpack's engine).
%
%   S = blockunpack(X, D)
%
%   X is a real single matrix of block-sparse columns; D the row count of
%   S, or [] for the largest index a column names. S is what
%   blockfit_unpack(X, D) gives: columns walked as the plug-ins walk them,
%   stored zeros left out, an index stored twice holding the sum of its
%   values. A column whose blocks run past the rows of X, or name an index
%   outside 1 .. D, ends the call, naming the first one met walking block
%   b of every column before block b + 1 of any.
%
%   Call blockfit_unpack instead: it checks its arguments with its own
%   messages. blockunpack walks the columns twice (to count, then to
%   fill), shared among threads by columns.
%
%   See also blockfit_unpack, blockfit_pack.
  error('blockfit:notCompiled', 'blockunpack is not compiled: run blockfit_compile.');
end

%!assert (blockunpack (single ([2 2 4 1 2 3 7 7 5]'), []), sparse ([0; 1; 2; 3; 0; 0; 5]))
%!assert (size (blockunpack (zeros (1, 3, 'single'), [])), [0 3])
%!error <Column 1 names index 7, outside 1 to 5> blockunpack (single ([2 2 4 1 2 3 7 7 5]'), 5)
%!error <run past its 4 rows> blockunpack (single ([1; 2; 4; 1]), [])
