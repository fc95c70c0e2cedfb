/* score(w, X, s): for each entry of the selection s, the dot product of the
 * weight vector w with the block-sparse column of X that the entry selects.
 *
 *   w  double vector, length D
 *   X  single matrix, M x N; column c holds one block-sparse column; or the
 *      same columns compact (a struct of data and starts, columns.h)
 *   s  double array of 1-based column numbers, any shape; v selects column
 *      trunc(v - 1) + 1, so 2.7 selects column 2
 *   result  numel(s) x 1 double, element i = block_dot(w, X(:, s(i)))
 *
 * Cost: one step per stored value of each selected column (several
 * columns' sums run side by side), plus one check per block. score writes
 * no input, so the checks run in the same walk as the compute
 * (score_selection, compute/selection.h): a refused call gives the message
 * of the first faulty entry in list order, and the host frees the result
 * it had begun. */
#include "mex/columns.h"
#include "mex/machine.h"
#include "compute/selection.h"

static const gw_columns selection = {"blockfit:score", 3, 2, "the length of argument %d", 1, false, false, -1};

/* A call's arguments, read and checked (the columns are checked as they
 * are scored). */
struct score_call {
    const double *w, *s;
    int64_t n;
    column_set matrix;
};

static bool read_call(int nrhs, const mxArray *prhs[], score_call *c)
{
    if (nrhs < 3) return gw_fail("blockfit:score:notEnoughInputs", "score needs 3 inputs: score(w, X, s).");
    /* class messages kept word for word, spelling included: callers match on them */
    if (!gw_require(mxIsDouble(prhs[0]), "blockfit:score:notDouble", "Arguement 1 is not double") ||
        !gw_require(mxIsSingle(prhs[1]) || mxIsStruct(prhs[1]), "blockfit:score:notSingle",
                    "Arguement 2 is not single") ||
        !gw_require(mxIsDouble(prhs[2]), "blockfit:score:notDouble", "Arguement 3 is not double") ||
        !gw_full(prhs[0], "blockfit:score:sparse", 1) ||
        !gw_full(prhs[2], "blockfit:score:sparse", 3) ||
        !gw_real(prhs[0], "blockfit:score:complex", 1) ||
        !gw_real(prhs[1], "blockfit:score:complex", 2) ||
        !gw_real(prhs[2], "blockfit:score:complex", 3))
        return false;
    c->w = mxGetPr(prhs[0]);
    c->s = mxGetPr(prhs[2]);
    c->n = gw_numel(prhs[2]);
    return gw_take_matrix(selection, prhs[1], gw_numel(prhs[0]), &c->matrix);
}

/* The scores into out (score_selection); a fault ends the call with
 * its message, and the host may stop a long call between chunks. */
static void run(const score_call &c, double *out)
{
    const call_control control = {gw_kernel_form(), gw_thread_count(), gw_ask_go_on, nullptr};
    const fault f = score_selection(c.matrix, c.w, c.s, c.n, out, control);
    if (f.kind != FAULT_NONE) gw_refuse_fault(selection, c.matrix, f);
}

extern "C" void mexFunction(int nlhs, mxArray *plhs[], int nrhs, const mxArray *prhs[])
{
    (void)nlhs;
    score_call c;
    if (!read_call(nrhs, prhs, &c)) return;
    plhs[0] = mxCreateDoubleMatrix((mwSize)c.n, 1, mxREAL);
    run(c, mxGetPr(plhs[0]));
}
