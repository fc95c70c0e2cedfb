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
 * columns' sums run side by side), plus one check per block. score writes no
 * input, so the checks run in the same walk as the compute (columns of
 * short blocks are walked once), a chunk of the list at a time: a refused call gives the message of the first faulty
 * entry in list order, and the host frees the result it had begun. */
#include "mex/columns.h"
#include "mex/thread_count.h"

static const gw_columns selection = {"blockfit:score", 3, 2, "the length of argument %d", 1, false, false};

extern "C" void mexFunction(int nlhs, mxArray *plhs[], int nrhs, const mxArray *prhs[])
{
    (void)nlhs;
    if (nrhs < 3) {
        gw_fail("blockfit:score:notEnoughInputs", "score needs 3 inputs: score(w, X, s).");
        return;
    }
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
        return;

    const double *w = mxGetPr(prhs[0]);
    const double *s = mxGetPr(prhs[2]);
    const int64_t n = gw_numel(prhs[2]);
    column_set matrix;
    if (!gw_take_matrix(selection, prhs[1], gw_numel(prhs[0]), &matrix)) return;

    plhs[0] = mxCreateDoubleMatrix((mwSize)n, 1, mxREAL);
    double *out = mxGetPr(plhs[0]);

    /* Large calls split the list into one slice per thread; each result is
     * still one column's sum, formed by one thread. */
    const block_form form = gw_kernel_form();
    const int parts = list_parts(n, column_set_size(matrix), gw_thread_count());
    int64_t top = -1;
    if (!walk_list_in_parts(matrix, selection.whole, s, n, {parts, false, 4}, &top, [&](int, const list_chunk &c) {
            return block_dot_many_checked(w, c.cols, c.lens, c.count, matrix.dim, out + c.i0, form);
        }))
        gw_check_all_columns(selection, matrix, s, n, &top);
}
