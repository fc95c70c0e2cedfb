function varargout = quadenv(varargin)
% QUADENV  Distance transform with quadratic costs, and where each value came from.
%
%   [values, index_x, index_y] = quadenv(input, quad_x, lin_x, quad_y, lin_y, ...
%                                        start_x, start_y, size_x, size_y, spacing)
%
%   Lays a grid of size_y x size_x output cells over the matrix input: output
%   row r (from 0) stands at row position y_r = (start_y - 1) + r*spacing and
%   output column c at column position x_c = (start_x - 1) + c*spacing,
%   both counted from 0 in the rows and columns of input (they may lie
%   outside it). For positive quad_x and quad_y,
%
%     values(r, c) = max over cells (i, j) of input of
%                    input(i, j) - quad_y*dy^2 - lin_y*dy - quad_x*dx^2 - lin_x*dx,
%                    dy = y_r - i, dx = x_c - j,
%
%   and index_y(r, c), index_x(r, c) are the 1-based row and column of the
%   cell that gives it. A negative quad_x or quad_y turns that dimension's
%   pass into a minimum. The transform runs in time linear in the sizes:
%   first down every column of input, then along every row of the result.
%
%   Arguments:
%     input    double matrix, M x N, real and full, at least 1 x 1
%     quad_x, lin_x, quad_y, lin_y
%              scalars: the cost coefficients
%     start_x, start_y
%              scalars: 1-based column and row position of the first output
%              cell; truncated toward zero
%     size_x, size_y
%              scalars: output columns and rows, 0 or more; truncated
%     spacing  scalar: step between output positions; truncated. 0 repeats
%              the first cell; a negative spacing keeps the cell chosen for
%              the first position and evaluates it at the others
%   Results (each size_y x size_x; exactly three outputs are required):
%     values   double
%     index_x  int32, 1-based column of the chosen input cell
%     index_y  int32, 1-based row of the chosen input cell
%
%   Values are computed as (a_x*dx^2 + b_x*dx) + ((a_y*dy^2 + b_y*dy) +
%   input(i, j)) with a = -quad, b = -lin, and the boundaries between
%   parabolas rounded to single precision, so results are the same to the
%   last bit everywhere. With a zero quadratic coefficient or infinite
%   values the choice among tied cells is the transform's own, but every
%   index names a cell of input.
%
%   Example:
%     [v, ix, iy] = quadenv([0 0 8; 6 0 0], 1, 0, 1, 0, 1, 1, 3, 2, 1)
%     % v = [5 7 8; 6 6 7], ix = [1 3 3; 1 3 3], iy = [2 1 1; 2 1 1]
%
%   Errors (identifier, message):
%     blockfit:quadenv:nargin        "Wrong number of inputs" (not 10)
%     blockfit:quadenv:nargout       "Wrong number of outputs" (not 3)
%     blockfit:quadenv:invalidInput  "Invalid input" (input not double)
%     blockfit:quadenv:notMatrix     input has more than two dimensions
%     blockfit:quadenv:sparse        an input is sparse
%     blockfit:quadenv:complex       an input is complex
%     blockfit:quadenv:emptyInput    input has no rows or no columns
%     blockfit:quadenv:emptyScalar   one of inputs 2 to 10 is empty
%     blockfit:quadenv:badScalar     a start, size or spacing is not finite,
%                                    a size is negative, or a value is
%                                    outside the 32-bit range
%   Nothing is created when a call is refused.
%
%   Threads: on large calls the columns' envelopes and then runs of rows
%   are shared among threads, each output cell still formed by one thread
%   exactly as one thread forms it, so every thread count gives the same
%   bits. The environment variable BLOCKFIT_THREADS sets how many (1:
%   none); unset, every core is used.
%
%   See also score, featsum, dualfit.

  % This file holds the help of quadenv; the compiled quadenv beside it (made
  % by blockfit_compile) takes precedence over it, in MATLAB and Octave.
  error('blockfit:notCompiled', 'quadenv is not compiled: run blockfit_compile');
end

%!function v = brute (in, qx, lx, qy, ly, sx, sy, nx, ny, step)
%!  [M, N] = size (in);
%!  v = zeros (ny, nx);
%!  [J, I] = meshgrid (0:N-1, 0:M-1);
%!  for c = 1:nx
%!    for r = 1:ny
%!      x = (sx - 1) + (c - 1) * step;
%!      y = (sy - 1) + (r - 1) * step;
%!      cost = in - qy * (y - I).^2 - ly * (y - I) - qx * (x - J).^2 - lx * (x - J);
%!      v(r, c) = max (cost(:));
%!    endfor
%!  endfor
%!endfunction

%!test
%! [v, ix, iy] = quadenv ([0 0 8; 6 0 0], 1, 0, 1, 0, 1, 1, 3, 2, 1);
%! assert (v, [5 7 8; 6 6 7]);
%! assert (ix, int32 ([1 3 3; 1 3 3]));
%! assert (iy, int32 ([2 1 1; 2 1 1]));

%!test
%! [v, ix, iy] = quadenv (5, 1, 0, 2, 0, 1, 1, 2, 2, 1);
%! assert (v, [5 4; 3 2]);
%! assert (ix, int32 (ones (2)));
%! assert (iy, int32 (ones (2)));

%!test
%! rand ('seed', 3);
%! in = round (20 * rand (7, 9)) - 10;
%! for step = [1 2 3]
%!   [v, ix, iy] = quadenv (in, 2, 1, 1, -1, 0, 2, 6, 5, step);
%!   assert (v, brute (in, 2, 1, 1, -1, 0, 2, 6, 5, step));
%!   [J, I] = meshgrid (0:5, 0:4);
%!   x = -1 + J * step; y = 1 + I * step;
%!   got = in(sub2ind (size (in), double (iy), double (ix))) ...
%!         - (y - double (iy) + 1).^2 + (y - double (iy) + 1) - 2 * (x - double (ix) + 1).^2 - (x - double (ix) + 1);
%!   assert (got, v);
%! endfor

%!test
%! % fractional scalars truncate; starts outside the matrix are fine
%! [v1, ix1, iy1] = quadenv ([0 0 8; 6 0 0], 1, 0, 1, 0, 2.9, -0.5, 2.9, 1.2, 1);
%! [v2, ix2, iy2] = quadenv ([0 0 8; 6 0 0], 1, 0, 1, 0, 2, 0, 2, 1, 1);
%! assert (v1, v2); assert (ix1, ix2); assert (iy1, iy2);
%! assert (v1, [6 7]);

%!test
%! [v, ix, iy] = quadenv (magic (3), 1, 0, 1, 0, 1, 1, 0, 2, 1);
%! assert (size (v), [2 0]);
%! assert (class (v), 'double');
%! assert (class (ix), 'int32');
%! assert (class (iy), 'int32');

%!error <Wrong number of inputs> [a, b, c] = quadenv (1, 1, 0, 1, 0, 1, 1, 1, 1)
%!error <Wrong number of outputs> a = quadenv (1, 1, 0, 1, 0, 1, 1, 1, 1, 1)
%!error <Invalid input> [a, b, c] = quadenv (single (1), 1, 0, 1, 0, 1, 1, 1, 1, 1)
%!error <it must be a matrix> [a, b, c] = quadenv (ones (3, 3, 2), 1, 0, 1, 0, 1, 1, 1, 1, 1)
%!error <Invalid input> [a, b, c] = quadenv (int32 (1), 1, 0, 1, 0, 1, 1, 1, 1, 1)
%!error <needs at least one row and one column> [a, b, c] = quadenv (zeros (0, 3), 1, 0, 1, 0, 1, 1, 1, 1, 1)
%!error <size_x\) is -1> [a, b, c] = quadenv (1, 1, 0, 1, 0, 1, 1, -1, 1, 1)
%!error <spacing\) is nan> [a, b, c] = quadenv (1, 1, 0, 1, 0, 1, 1, 1, 1, NaN)
%!error <start_y\) is inf> [a, b, c] = quadenv (1, 1, 0, 1, 0, 1, Inf, 1, 1, 1)
%!error <Input 3 \(lin_x\) is empty> [a, b, c] = quadenv (1, 1, [], 1, 0, 1, 1, 1, 1, 1)
%!error <Argument 1 is complex> [v, ix, iy] = quadenv ([1 2] + 1i, 1, 0, 1, 0, 1, 1, 2, 1, 1)
%!error <Argument 8 must be a full array> [v, ix, iy] = quadenv ([1 2], 1, 0, 1, 0, 1, 1, sparse ([0 3]), 1, 1)
%!test
%! [v, ix, iy] = quadenv (1, 1, 0, 1, 0, 1, 1, 2147483647, 0, 1);
%! assert (size (v), [0 2147483647]);
%! assert (class (iy), 'int32');

%!demo
%! % the best cell near each cell of a 5 x 5 map, at a cost of 0.5 per squared step
%! M = magic (5);
%! [v, ix, iy] = quadenv (M, 0.5, 0, 0.5, 0, 1, 1, 5, 5, 1)
