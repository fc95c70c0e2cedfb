/* featsum(X, a, s, L): the L x 1 double vector
 *
 *   r = sum over the entries v of s of a(c) * X(:, c),  c = trunc(v - 1) + 1,
 *
 * accumulated by block_axpy in selection order, then block order, then value
 * order, each update rounded to double.
 *
 *   X  single matrix, M x N; column c holds one block-sparse column; or the
 *      same columns compact (a struct of data and starts, columns.h)
 *   a  double vector, one coefficient per column of X (indexed by column,
 *      not by position in s)
 *   s  double array of 1-based column numbers, any shape
 *   L  double scalar, the output length, truncated toward zero
 *
 * Cost: one step per stored value of each selected column, plus one check
 * per block. featsum writes no input, so the checks run as the compute
 * goes, a chunk of the list at a time: a refused call gives the
 * message a check of the whole list first would give (the first faulty
 * entry in list order; too few coefficients only when every entry is
 * sound), and the host frees the result it had begun. */
#include "mex/columns.h"
#include "mex/machine.h"
#include "compute/selection.h"

#include <stdlib.h>

static const gw_columns selection = {"blockfit:featsum", 2, 0, "the output length, argument %d", 3, false, false, 1};

/* A call's arguments, read and checked. */
struct featsum_call {
    column_set matrix;
    const double *a, *s;
    int64_t coefficients, n, L;
};

/* The classes, the output length and the matrix; for a result past 64 MB
 * the whole list too: a result too large for the host would end the call
 * before a faulty entry could name itself (filling that much memory costs
 * more than the walk). */
static bool read_call(int nrhs, const mxArray *prhs[], featsum_call *c)
{
    if (nrhs < 4)
        return gw_fail("blockfit:featsum:notEnoughInputs", "featsum needs 4 inputs: featsum(X, a, s, L).");
    /* class messages kept word for word, spelling and counting from 0
     * included: callers match on them */
    if (!gw_require(mxIsSingle(prhs[0]) || mxIsStruct(prhs[0]), "blockfit:featsum:notSingle",
                    "Arguement 0 is not single") ||
        !gw_require(mxIsDouble(prhs[1]), "blockfit:featsum:notDouble", "Arguement 1 is not double") ||
        !gw_require(mxIsDouble(prhs[2]), "blockfit:featsum:notDouble", "Arguement 2 is not double") ||
        !gw_require(mxIsDouble(prhs[3]), "blockfit:featsum:notDouble", "Arguement 3 is not double") ||
        !gw_full(prhs[1], "blockfit:featsum:sparse", 1) ||
        !gw_full(prhs[2], "blockfit:featsum:sparse", 2) ||
        !gw_full(prhs[3], "blockfit:featsum:sparse", 3))
        return false;
    for (int arg = 0; arg < 4; ++arg)
        if (!gw_real(prhs[arg], "blockfit:featsum:complex", arg)) return false;
    c->a = mxGetPr(prhs[1]);
    c->coefficients = gw_numel(prhs[1]);
    c->s = mxGetPr(prhs[2]);
    c->n = gw_numel(prhs[2]);
    if (gw_numel(prhs[3]) < 1) return gw_fail("blockfit:featsum:badLength", "Argument 3, the output length, is empty.");
    const double length = mxGetPr(prhs[3])[0];
    if (length_fault(length, false, &c->L).kind != FAULT_NONE)
        return gw_fail("blockfit:featsum:badLength",
                       "Argument 3, the output length, is %.10g; it must be a number from 0 to 2147483647.", length);
    if (!gw_take_matrix(selection, prhs[0], c->L, &c->matrix)) return false;
    const fault f = featsum_precheck(c->matrix, c->s, c->n, c->coefficients);
    return f.kind == FAULT_NONE || gw_refuse_fault(selection, c->matrix, f);
}

/* The sum into out (L zeros; featsum_selection); a fault ends the call
 * with its message, and the host may stop a long call between chunks. */
static void run(const featsum_call &c, double *out)
{
    const call_control control = {gw_kernel_form(), gw_thread_count(), gw_ask_go_on, nullptr};
    spread_slot *room = nullptr;
    const fault f = featsum_selection(c.matrix, c.a, c.coefficients, c.s, c.n, out, control, {featsum_room_from_malloc, &room});
    std::free(room);
    if (f.kind != FAULT_NONE) gw_refuse_fault(selection, c.matrix, f);
}

extern "C" void mexFunction(int nlhs, mxArray *plhs[], int nrhs, const mxArray *prhs[])
{
    (void)nlhs;
    featsum_call c;
    if (!read_call(nrhs, prhs, &c)) return;
    plhs[0] = mxCreateDoubleMatrix((mwSize)c.L, 1, mxREAL);
    run(c, mxGetPr(plhs[0]));
}
