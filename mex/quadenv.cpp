/* [values, index_x, index_y] = quadenv(input, quad_x, lin_x, quad_y, lin_y,
 *                                      start_x, start_y, size_x, size_y, spacing)
 *
 * Over the grid of size_y x size_x output cells at row positions
 * y_r = (start_y - 1) + r*spacing and column positions
 * x_c = (start_x - 1) + c*spacing (counted from 0 in the input; they may lie
 * outside it), for quad_x, quad_y > 0:
 *
 *   values(r, c) = max over input cells (i, j) of
 *                  input(i, j) - quad_y*dy^2 - lin_y*dy - quad_x*dx^2 - lin_x*dx,
 *                  dy = y_r - i, dx = x_c - j,
 *
 * with index_y(r, c) = i + 1 and index_x(r, c) = j + 1 for the cell that
 * gives it (int32). Separable: down every input column, then along every
 * row of the result, then the two index maps are composed
 * (distance_transform).
 *
 * Cost: O((M + size_y) * N + (N + size_x) * size_y) time; working buffers
 * from the host: an envelope per input column (about 8 bytes per input
 * cell) and a band of rows. */
#include "mex/gateway.h"
#include "mex/machine.h"
#include "compute/parts.h"
#include "compute/transform.h"

/* A call's arguments, read and checked. */
struct quadenv_call {
    const double *input;
    int64_t M, N;
    transform_costs costs;
    transform_grid grid;
};

static bool read_call(int nlhs, int nrhs, const mxArray *prhs[], quadenv_call *c)
{
    /* the three fixed messages below are kept word for word: callers match on them */
    if (nrhs != 10) return gw_fail("blockfit:quadenv:nargin", "Wrong number of inputs");
    if (nlhs != 3) return gw_fail("blockfit:quadenv:nargout", "Wrong number of outputs");
    if (mxGetClassID(prhs[0]) != mxDOUBLE_CLASS) return gw_fail("blockfit:quadenv:invalidInput", "Invalid input");
    /* an array of more dimensions would be read as its pages side by side */
    if (mxGetNumberOfDimensions(prhs[0]) > 2)
        return gw_fail("blockfit:quadenv:notMatrix", "Input 1 has %d dimensions; it must be a matrix.",
                       (int)mxGetNumberOfDimensions(prhs[0]));
    /* a sparse scalar would be read through mxGetScalar as its first
     * non-zero, a complex one as its real part */
    for (int i = 0; i < 10; ++i)
        if (!gw_full(prhs[i], "blockfit:quadenv:sparse", i + 1) || !gw_real(prhs[i], "blockfit:quadenv:complex", i + 1))
            return false;
    static const char *const names[10] = {"input", "quad_x", "lin_x", "quad_y", "lin_y",
                                          "start_x", "start_y", "size_x", "size_y", "spacing"};
    for (int i = 1; i < 10; ++i)
        if (gw_numel(prhs[i]) < 1)
            return gw_fail("blockfit:quadenv:emptyScalar", "Input %d (%s) is empty.", i + 1, names[i]);
    c->input = mxGetPr(prhs[0]);
    c->N = gw_cols(prhs[0]);
    c->M = gw_rows(prhs[0]);
    c->costs = {-mxGetScalar(prhs[1]), -mxGetScalar(prhs[2]), -mxGetScalar(prhs[3]), -mxGetScalar(prhs[4])};
    const double numbers[5] = {mxGetScalar(prhs[5]), mxGetScalar(prhs[6]), mxGetScalar(prhs[7]),
                               mxGetScalar(prhs[8]), mxGetScalar(prhs[9])};
    const fault f = transform_grid_of(c->M, c->N, numbers, &c->grid);
    if (f.kind == FAULT_EMPTY_INPUT)
        return gw_fail("blockfit:quadenv:emptyInput", "Input 1 is %lld x %lld; it needs at least one row and one column.",
                       (long long)c->M, (long long)c->N);
    if (f.kind == FAULT_BAD_SCALAR)
        return gw_fail("blockfit:quadenv:badScalar",
                       "Input %d (%s) is %.10g; it must be a finite number from %.0f to 2147483647.",
                       (int)f.entry + 6, names[f.entry + 5], f.value, f.bound);
    return true;
}

/* The transform into the three maps, with one block of scratch (none
 * when the grid is empty). */
static void run(const quadenv_call &c, const transform_maps &maps)
{
    const int parts = transform_parts(c.M, c.N, c.grid, gw_thread_count());
    const int64_t bytes = transform_scratch_bytes(c.M, c.N, c.grid, parts);
    if (bytes <= 0) return;
    void *block = mxCalloc((size_t)bytes, 1);
    distance_transform(c.input, c.M, c.N, c.costs, c.grid, maps, block, parts);
    mxFree(block);
}

extern "C" void mexFunction(int nlhs, mxArray *plhs[], int nrhs, const mxArray *prhs[])
{
    quadenv_call c;
    if (!read_call(nlhs, nrhs, prhs, &c)) return;
    /* the transform writes every element of the three maps */
    const mwSize rows = (mwSize)c.grid.size_y, cols = (mwSize)c.grid.size_x;
    plhs[0] = mxCreateUninitNumericMatrix(rows, cols, mxDOUBLE_CLASS, mxREAL);
    plhs[1] = mxCreateUninitNumericMatrix(rows, cols, mxINT32_CLASS, mxREAL);
    plhs[2] = mxCreateUninitNumericMatrix(rows, cols, mxINT32_CLASS, mxREAL);
    run(c, {mxGetPr(plhs[0]), (int32_t *)mxGetData(plhs[1]), (int32_t *)mxGetData(plhs[2])});
}
