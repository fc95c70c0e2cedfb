function S = blockfit_unpack(X, D)
% BLOCKFIT_UNPACK  The sparse matrix that a block-sparse matrix holds.
%
%   S = blockfit_unpack(X, D)
%   S = blockfit_unpack(X)
%
%   X is a single matrix of block-sparse columns, or the same columns in
%   the compact form (see blockfit_pack). S is
%   the sparse double D x N matrix (N = columns of X) whose column c is the
%   feature vector column c of X stores: score(w, X, s) equals S(:, s)' * w
%   up to the order of the sums. Without D, D is the largest index any
%   column names (0 when none does).
%
%   Columns are walked exactly as the plug-ins walk them: block b is read
%   while b < count (the count as stored), indices are truncated toward
%   zero, a block whose last index is below its first holds no values.
%   Stored zeros stay out of the sparse pattern, and an index stored twice
%   (blocks that overlap) holds the sum of its values. A column whose
%   blocks run past the rows of X (past its own elements, compact), or
%   name an index outside 1 .. D, is an error, and so are compact starts
%   that do not mark the columns of the data.
%
%   Cost: two walks over every column's blocks (the plug-in blockunpack),
%   shared among the threads a call may use.
%
%   Example:
%     X = blockfit_pack([0 0; 1 0; 2 1; 3 1; 0 1; 0 1; 5 1; 0 1]);
%     full(blockfit_unpack(X, 8))'          % the two columns, as rows
%
%   Errors:
%     blockfit:unpack:notSingle        X is not a real single matrix (or a struct)
%     blockfit:unpack:badCompact       X is a struct but not the compact form
%     blockfit:unpack:badStarts        X.starts do not mark the columns of X.data
%     blockfit:unpack:badLength        D is not a whole number from 0
%     blockfit:unpack:columnPastEnd    a column's blocks run past its rows
%     blockfit:unpack:indexOutOfRange  a column names an index outside 1 .. D
%
%   See also blockfit_pack, blockunpack, score, featsum.

  if ~isstruct(X) && (~isa(X, 'single') || ~isreal(X) || ndims(X) > 2)
    error('blockfit:unpack:notSingle', 'X must be a real single matrix of block-sparse columns.');
  end
  bounded = nargin >= 2;
  if bounded && ~(isnumeric(D) && isscalar(D) && isreal(D) && D >= 0 && D == fix(D) && D < 2^31)
    error('blockfit:unpack:badLength', 'D must be a whole number from 0 to 2147483647.');
  end
  if ~bounded
    D = [];                        % the largest index a column names
  end
  % the plug-in blockunpack walks the columns in C++
  try
    S = blockunpack(X, D);
  catch err
    if strncmp(err.identifier, 'blockfit:unpack:', 16)
      % the message as this function has always given it, without the
      % plug-in's name in front
      error(err.identifier, '%s', regexprep(err.message, '^blockunpack: ', ''));
    end
    rethrow(err);
  end
end

% Packing and unpacking give back S for random sparse S of every shape:
% empty columns, single non-zeros, long runs, the last row.
%!test
%! rand ('seed', 3); randn ('seed', 3);
%! for trial = 1:40
%!   m = 1 + floor (rand * 30); n = floor (rand * 8);
%!   S = sprandn (m, n, rand * 0.6);
%!   if n > 0, S(m, end) = 2; S(:, 1) = 0; end
%!   if n > 1, S(:, 2) = 1:m; end
%!   S = sparse (double (single (full (S))));
%!   assert (isequal (blockfit_unpack (blockfit_pack (S), m), S));
%!   assert (issparse (blockfit_unpack (blockfit_pack (S), m)));
%! end

% score against S(:, s)' * w on the same cache.
%!test
%! rand ('seed', 5); randn ('seed', 5);
%! S = sprandn (50, 30, 0.2);
%! w = round (randn (50, 1) * 8);          % sums of small whole numbers: exact
%! S8 = round (S * 8) / 8;
%! X8 = blockfit_pack (S8);
%! s = [3 1 30 7 7];
%! assert (score (w, X8, s), full (S8(:, s)' * w));

%!test
%! X = blockfit_pack ([0; 1; 2; 3; 0; 0; 5]);
%! assert (size (blockfit_unpack (X)), [7 1]);
%! assert (size (blockfit_unpack (X, 10)), [10 1]);
%! assert (size (blockfit_unpack (zeros (1, 3, 'single'))), [0 3]);
%! % the walk of the plug-ins: a count of 0.5 reads one block; a stored zero stays out
%! assert (blockfit_unpack (single ([0.5; 2; 3; 0; 4]), 3), sparse ([0; 0; 4]));

%!error <run past its 4 rows> blockfit_unpack (single ([1; 2; 4; 1]), 5)
%!error <Column 2 names index 6, outside 1 to 5> blockfit_unpack (single ([0 1; 0 6; 0 6; 0 1]), 5)
%!error <real single matrix> blockfit_unpack ([1; 1; 1; 2])

% The compact form gives the same matrix; its faults, each named.
%!test
%! rand ('seed', 7); randn ('seed', 7);
%! S = sparse (double (single (full (sprandn (40, 25, 0.2)))));
%! assert (isequal (blockfit_unpack (blockfit_pack (S, 'compact'), 40), S));
%! assert (isequal (blockfit_unpack (blockfit_pack (S, 'compact')), blockfit_unpack (blockfit_pack (S))));
%!shared C
%! C = struct ('data', single ([1 2 4 1 2 3   1 6 6 1]'), 'starts', uint32 ([1 7 11]'));
%!assert (blockfit_unpack (C, 6), sparse ([0 0; 1 0; 2 0; 3 0; 0 0; 0 1]))
%!error <Column 1 has blocks that run past its 5 elements> blockfit_unpack (setfield (C, 'starts', uint32 ([1 6 11]')))
%!error <starts\(1\) = 1 and starts\(2\) = 12 do not mark> blockfit_unpack (setfield (C, 'starts', uint32 ([1 12 11]')))
%!error <starts\(1\) = 0> blockfit_unpack (setfield (C, 'starts', uint32 ([0 7 11]')))
%!error <starts\(2\) = 7 and starts\(3\) = 12> blockfit_unpack (setfield (C, 'starts', uint32 ([1 7 12]')))
%!error <not a compact matrix> blockfit_unpack (setfield (C, 'starts', [1 7 11]'))
%!error <not a compact matrix> blockfit_unpack (struct ('data', single (1)))
%!error <Column 2 names index 6, outside 1 to 5> blockfit_unpack (C, 5)
%!error <whole number> blockfit_unpack (single (1), -1)
