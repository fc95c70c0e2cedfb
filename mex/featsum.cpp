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
#include "mex/thread_count.h"
#include "compute/list_sum.h"
#include "compute/staged_sum.h"

#include <stdlib.h>

static const gw_columns selection = {"blockfit:featsum", 2, 0, "the output length, argument %d", 3, false, false};

/* Ends the call: column top (from 0) has no coefficient among the first
 * `coefficients`. */
static bool too_few_coefficients(int64_t coefficients, int64_t top)
{
    return gw_fail("blockfit:featsum:tooFewCoefficients",
                   "Argument 1 has %lld coefficients, but argument 2 selects column %lld.", (long long)coefficients,
                   (long long)(top + 1));
}

/* Whether the selected columns' blocks hold many values: the split of
 * the sum pays only then. Entries that name no column are left to the
 * checks. */
static bool blocks_hold_many(const column_set &m, const double *s, int64_t n)
{
    return first_blocks_hold_many(n, [&](int64_t k, const float **x, int64_t *len) {
        int64_t c = 0;
        return list_entry_column(selection.whole, s[k], m.ncols, &c) && column_slice(m, c, x, len);
    });
}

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
    if (!(length >= 0.0 && length < 2147483648.0))
        return gw_fail("blockfit:featsum:badLength",
                       "Argument 3, the output length, is %.10g; it must be a number from 0 to 2147483647.", length);
    c->L = (int64_t)length;
    if (!gw_take_matrix(selection, prhs[0], c->L, &c->matrix)) return false;
    if (c->L > ((int64_t)1 << 23)) {
        int64_t most = -1;
        if (!gw_check_all_columns(selection, c->matrix, c->s, c->n, &most)) return false;
        if (most >= c->coefficients) return too_few_coefficients(c->coefficients, most);
    }
    return true;
}

/* The staged sum's scratch: the gateway's own memory, not the host's,
 * since it is asked for while the call's other threads wait, where a host
 * that could not give it would end the call under them. */
static spread_slot *take_room(int64_t slots, void *context)
{
    spread_slot **room = (spread_slot **)context;
    std::free(*room);
    *room = (spread_slot *)std::malloc((size_t)slots * sizeof(spread_slot));
    /* faulted in here, while the team waits, not by its threads at once */
    if (*room) fault_in(*room, slots * (int64_t)sizeof(spread_slot));
    return *room;
}

/* The sum into out (L zeros). Large calls whose blocks hold many values
 * split both the output and the list (sum_list_in_stages), so that each
 * column is read once and every element still receives its terms in list
 * order, from one thread. Blocks of one value keep every addition on the
 * calling thread (there filing a piece writes more than adding it reads,
 * and inside Octave the stages were slower than one thread), a second
 * thread naming the list ahead of it when the call is as large. The host
 * may stop a long call between chunks. */
static void run(const featsum_call &c, double *out)
{
    const int parts = parts_for(c.n * column_set_size(c.matrix), c.L, PARTS_BY_INDICES, gw_thread_count());
    const list_sum sum = {c.a, c.coefficients, out, gw_kernel_form()};
    /* the sums read each element before they write it (a fresh page would
     * fault twice), and the staged sum writes from every thread */
    fault_in(out, c.L * (int64_t)sizeof(double));
    int64_t top = -1;
    list_walk walked = LIST_SOUND;
    if (parts > 1 && blocks_hold_many(c.matrix, c.s, c.n)) {
        spread_slot *room = nullptr;
        walked = sum_list_in_stages(c.matrix, selection.whole, c.s, c.n, {parts, false, 0, gw_ask_go_on, nullptr},
                                    {sum, take_room, &room}, &top);
        std::free(room);
    } else if (parts > 1) {
        walked = sum_list_named_ahead(c.matrix, selection.whole, c.s, c.n, {2, false, 0, gw_ask_go_on, nullptr}, sum,
                                      &top);
    } else {
        walked = sum_list_alone(c.matrix, selection.whole, c.s, c.n, {1, false, 4, gw_ask_go_on, nullptr}, sum, &top);
    }
    if (walked == LIST_STOPPED)
        gw_stopped("featsum");
    else if (walked == LIST_NO_ROOM)
        gw_fail("blockfit:featsum:outOfMemory", "featsum could not have the memory to split the sum among threads.");
    else if (walked == LIST_FAULT)
        gw_check_all_columns(selection, c.matrix, c.s, c.n, &top);
    else if (top >= c.coefficients)
        too_few_coefficients(c.coefficients, top);
}

extern "C" void mexFunction(int nlhs, mxArray *plhs[], int nrhs, const mxArray *prhs[])
{
    (void)nlhs;
    featsum_call c;
    if (!read_call(nrhs, prhs, &c)) return;
    plhs[0] = mxCreateDoubleMatrix((mwSize)c.L, 1, mxREAL);
    run(c, mxGetPr(plhs[0]));
}
