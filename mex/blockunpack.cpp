/* S = blockunpack(X, D)
 *
 * The engine of blockfit_unpack: the sparse D x N double matrix that the
 * block-sparse columns of X hold (compute/packing.h), X a single matrix or
 * the same columns compact (columns.h); D = [] for the largest index a
 * column names. blockfit_unpack checks its own arguments first; the
 * messages here are blockfit_unpack's. */
#include "mex/columns.h"
#include "mex/machine.h"
#include "compute/packing.h"

#include <string.h>

/* The matrix is the call's one argument that holds columns: the messages
 * of its faults name no argument. */
static const gw_columns whole = {"blockfit:unpack", 0, 1, "", 0, false, true, -1};

/* The arguments, read and checked: D, then the matrix's form; *dim is
 * -1 without D. */
static bool read_call(int nrhs, const mxArray *prhs[], column_set *matrix, int64_t *dim)
{
    if (nrhs != 2) return gw_fail("blockfit:unpack:nargin", "blockunpack needs 2 inputs: blockunpack(X, D).");
    if ((!mxIsSingle(prhs[0]) && !mxIsStruct(prhs[0])) || mxIsComplex(prhs[0]))
        return gw_fail("blockfit:unpack:notSingle", "X must be a real single matrix of block-sparse columns.");
    *dim = -1;
    if (gw_numel(prhs[1]) > 0 &&
        (!mxIsDouble(prhs[1]) || mxIsSparse(prhs[1]) || mxIsComplex(prhs[1]) || gw_numel(prhs[1]) != 1 ||
         length_fault(mxGetScalar(prhs[1]), true, dim).kind != FAULT_NONE))
        return gw_fail("blockfit:unpack:badLength", "D must be a whole number from 0 to 2147483647.");
    return gw_take_matrix(whole, prhs[0], *dim, matrix);
}

/* The starts, then every column walked once: the first fault ends the
 * call. */
static bool check_columns(const column_set &matrix, int threads)
{
    const fault f = unpack_check(matrix, threads);
    return f.kind == FAULT_NONE || gw_refuse_fault(whole, matrix, f);
}

/* The sparse matrix: each column's entries counted, then written, in the
 * host's index type (through 64-bit indices, copied where the host's are
 * narrower). */
static mxArray *run(const block_matrix &X, int64_t N, int64_t dim, int threads)
{
    uint64_t *counts = (uint64_t *)mxCalloc((size_t)(2 * N + 1), sizeof(uint64_t));
    void *scratch = mxCalloc((size_t)unpack_scratch_bytes(X, N, threads), 1);
    const unpack_plan plan = unpack_measure(X, N, counts, scratch, threads);
    const int64_t rows = dim >= 0 ? dim : plan.largest;
    mxArray *S = mxCreateSparse((mwSize)rows, (mwSize)N, (mwSize)(plan.entries > 0 ? plan.entries : 1), mxREAL);
    uint64_t *jc = counts + N;
    mwIndex *host_jc = mxGetJc(S), *host_ir = mxGetIr(S);
    uint64_t *ir = sizeof(mwIndex) == sizeof(uint64_t)
                       ? (uint64_t *)host_ir
                       : (uint64_t *)mxCalloc((size_t)(plan.entries > 0 ? plan.entries : 1), sizeof(uint64_t));
    unpack_write(X, N, counts, jc, ir, mxGetPr(S), scratch, threads);
    for (int64_t c = 0; c <= N; ++c) host_jc[c] = (mwIndex)jc[c];
    if ((void *)ir != (void *)host_ir) {
        for (int64_t k = 0; k < plan.entries; ++k) host_ir[k] = (mwIndex)ir[k];
        mxFree(ir);
    }
    mxFree(counts);
    mxFree(scratch);
    return S;
}

extern "C" void mexFunction(int nlhs, mxArray *plhs[], int nrhs, const mxArray *prhs[])
{
    (void)nlhs;
    column_set matrix;
    int64_t dim = -1;
    if (!read_call(nrhs, prhs, &matrix, &dim)) return;
    const int threads = gw_thread_count();
    if (!check_columns(matrix, threads)) return;
    plhs[0] = run(matrix.X, matrix.ncols, dim, threads);
}
