/* total = dualfit(X, ids, b, q, alpha, w, P, flags, acc, beta, v)
 * [total, alpha, w, flags, acc] = dualfit(...)
 *
 * One pass of dual coordinate descent over the visit list v, with the
 * examples grouped by identifier and the duals of each group bounded by
 * beta in sum (the problem and the steps: descent.h). Returns the pass's
 * loss total as a 1 x 1 double.
 *
 * With one output or none, alpha, w, flags and acc(1) are changed where
 * they lie (the in-place form). With two to five outputs no input is
 * changed: the pass runs on copies of those four, which are returned in
 * that order (bit for bit what the in-place form leaves in its inputs).
 *
 *   0  X      single, M x N   column e: example e's block-sparse column
 *   1  ids    int32, R x N    column e: example e's identifier
 *   2  b      single          b(e): the score example e must reach
 *   3  q      double          q(e): squared norm of example e's column
 *   4  alpha  double          duals (written)
 *   5  w      double          weights (written)
 *   6  P      uint32 list     weight indices kept >= 0
 *   7  flags  logical         cleared for examples found inactive (written)
 *   8  acc    double          acc(1) += b(e) * change of alpha(e) (written)
 *   9  beta   double          group bound (first element)
 *  10  v      double list     example numbers, visited in this order
 *
 * Every argument is checked before anything is taken or changed; a
 * refused call leaves all of them as they were. */
#include "mex/columns.h"
#include "compute/descent.h"
#include "compute/grouping.h"

#include <initializer_list>
#include <string.h>

static const gw_columns visits = {"blockfit:dualfit", 10, 0, "the length of argument 5", true};

/* An argument too short for the largest visited example. */
static bool long_enough(int64_t have, int64_t need, int arg, const char *what)
{
    return have >= need ||
           gw_fail("blockfit:dualfit:tooShort",
                   "Argument %d has %lld %s, but argument 10 visits example %lld.", arg,
                   (long long)have, what, (long long)need);
}

/* The arguments the in-place form writes, in the order the copy-out form
 * returns them. */
static const int written[4] = {4, 5, 7, 8};

/* Bytes per element of each argument's class, as the class tests fixed. */
static const int64_t element_bytes[11] = {4, 4, 4, 8, 8, 8, 4, 1, 8, 8, 8};

/* In the in-place form, a written argument whose data overlap another
 * argument's would be read after it was written (the visit list re-read
 * after w changed, a dual read as a squared norm): refused. Two arrays
 * share data after a = b, or when one variable is passed twice. */
static bool is_written(int arg)
{
    for (int k = 0; k < 4; ++k)
        if (written[k] == arg) return true;
    return false;
}

static bool nothing_shared(const mxArray *const prhs[])
{
    uintptr_t lo[11], hi[11];
    for (int a = 0; a < 11; ++a) {
        lo[a] = (uintptr_t)mxGetData(prhs[a]);
        hi[a] = lo[a] + (uintptr_t)(gw_numel(prhs[a]) * element_bytes[a]);
    }
    for (int i = 0; i < 11; ++i)
        for (int j = i + 1; j < 11; ++j) {
            const bool i_written = is_written(i), j_written = is_written(j);
            if (!i_written && !j_written) continue;
            if (lo[i] < hi[j] && lo[j] < hi[i])
                return gw_fail("blockfit:dualfit:sharedData",
                               "Arguments %d and %d share their data, and dualfit writes argument %d in place; "
                               "pass a copy, or use the copy-out form [total, alpha, w, flags, acc] = dualfit(...).",
                               i, j, i_written ? i : j);
        }
    return true;
}

/* A new array of a's class and shape holding a's elements. */
static mxArray *copy_of(const mxArray *a, int arg)
{
    const mwSize ndim = mxGetNumberOfDimensions(a);
    const mwSize *dims = mxGetDimensions(a);
    mxArray *c = mxIsLogical(a) ? mxCreateLogicalArray(ndim, dims)
                                : mxCreateUninitNumericArray(ndim, dims, mxDOUBLE_CLASS, mxREAL);
    const int64_t bytes = gw_numel(a) * element_bytes[arg];
    if (bytes > 0) memcpy(mxGetData(c), mxGetData(a), (size_t)bytes);
    return c;
}

extern "C" void mexFunction(int nlhs, mxArray *plhs[], int nrhs, const mxArray *prhs[])
{
    if (nrhs < 11) {
        /* message kept word for word: callers match on it */
        gw_fail("blockfit:dualfit:nargin", "Incorrect number of input arguments.");
        return;
    }
    if (nlhs > 5) {
        gw_fail("blockfit:dualfit:nargout",
                "dualfit returns at most 5 outputs: [total, alpha, w, flags, acc] = dualfit(...).");
        return;
    }
    const bool copy_out = nlhs >= 2;
    /* class messages kept word for word (arguments counted from 0) */
    static const char *const id = "blockfit:dualfit:class";
    if (!gw_require(mxIsSingle(prhs[0]), id, "Argument 0 is not single.") ||
        !gw_require(mxIsInt32(prhs[1]), id, "Argument 1 is not int32.") ||
        !gw_require(mxIsSingle(prhs[2]), id, "Argument 2 is not single.") ||
        !gw_require(mxIsDouble(prhs[3]), id, "Argument 3 is not double.") ||
        !gw_require(mxIsDouble(prhs[4]), id, "Argument 4 is not double.") ||
        !gw_require(mxIsDouble(prhs[5]), id, "Argument 5 is not double.") ||
        !gw_require(mxIsUint32(prhs[6]), id, "Argument 6 is not uint32.") ||
        !gw_require(mxIsLogical(prhs[7]), id, "Argument 7 is not logical.") ||
        !gw_require(mxIsDouble(prhs[8]), id, "Argument 8 is not double.") ||
        !gw_require(mxIsDouble(prhs[9]), id, "Argument 9 is not double.") ||
        !gw_require(mxIsDouble(prhs[10]), id, "Argument 10 is not double."))
        return;
    for (int arg : {3, 4, 5, 7, 8, 9, 10})
        if (!gw_full(prhs[arg], "blockfit:dualfit:sparse", arg)) return;
    for (int arg = 0; arg < 11; ++arg)
        if (!gw_real(prhs[arg], "blockfit:dualfit:complex", arg)) return;
    if (!copy_out && !nothing_shared(prhs)) return;

    const float *X = (const float *)mxGetData(prhs[0]);
    const int32_t *ids = (const int32_t *)mxGetData(prhs[1]);
    const uint32_t *P = (const uint32_t *)mxGetData(prhs[6]);
    const double *v = mxGetPr(prhs[10]);
    double *alpha = mxGetPr(prhs[4]);
    double *w = mxGetPr(prhs[5]);
    unsigned char *flags = (unsigned char *)mxGetData(prhs[7]);
    double *acc = mxGetPr(prhs[8]);

    const int64_t M = gw_rows(prhs[0]);
    const int64_t K = gw_list_length(prhs[6]);
    const int64_t n = gw_list_length(prhs[10]);
    const int64_t R = gw_rows(prhs[1]);
    const int64_t weights = gw_numel(prhs[5]);

    if (gw_numel(prhs[8]) < 1) {
        gw_fail("blockfit:dualfit:emptyAccumulator", "Argument 8, the accumulator, is empty.");
        return;
    }
    if (gw_numel(prhs[9]) < 1) {
        gw_fail("blockfit:dualfit:emptyBound", "Argument 9, the group bound, is empty.");
        return;
    }
    if (n > INT32_MAX) {
        gw_fail("blockfit:dualfit:tooManyVisits", "Argument 10 has %lld entries; one call takes at most %d.",
                (long long)n, INT32_MAX);
        return;
    }
    /* Example numbers are stored as int32 partners, hence the cap. */
    const int64_t examples = gw_cols(prhs[0]) < INT32_MAX ? gw_cols(prhs[0]) : INT32_MAX;
    int64_t top = -1;
    if (!gw_check_all_columns_threaded(visits, {X, M, examples, weights}, v, n, &top)) return;
    const int64_t last = top + 1;
    if (n > 0) {
        if (R > 0 && !long_enough(gw_cols(prhs[1]), last, 1, "columns")) return;
        if (!long_enough(gw_numel(prhs[2]), last, 2, "elements") ||
            !long_enough(gw_numel(prhs[3]), last, 3, "elements") ||
            !long_enough(gw_numel(prhs[4]), last, 4, "elements") ||
            !long_enough(gw_numel(prhs[7]), last, 7, "elements"))
            return;
    }
    for (int64_t i = 0; i < K; ++i) {
        if (P[i] < 1 || (int64_t)P[i] > weights) {
            gw_fail("blockfit:dualfit:badIndex",
                    "Argument 6: entry %lld is %u, outside 1 to %lld (the length of argument 5).",
                    (long long)(i + 1), (unsigned)P[i], (long long)weights);
            return;
        }
    }

    const double beta = mxGetScalar(prhs[9]);
    if (beta != beta) {
        /* every dual and weight the pass touched would become NaN */
        gw_fail("blockfit:dualfit:badBound", "Argument 9, the group bound, is NaN.");
        return;
    }

    mxArray *copies[4] = {nullptr, nullptr, nullptr, nullptr};
    if (copy_out) {
        for (int k = 0; k < 4; ++k) copies[k] = copy_of(prhs[written[k]], written[k]);
        alpha = mxGetPr(copies[0]);
        w = mxGetPr(copies[1]);
        flags = (unsigned char *)mxGetData(copies[2]);
        acc = mxGetPr(copies[3]);
    }
    /* the groups, the sort order, and which weights P lists (for
     * projecting only what a step touched) */
    const descent_groups groups = {(int32_t *)mxCalloc((size_t)n, 4),
                                   (descent_group *)mxCalloc((size_t)n, sizeof(descent_group))};
    int32_t *order = (int32_t *)mxCalloc((size_t)(4 * n), 4);
    unsigned char *listed = (unsigned char *)mxCalloc((size_t)(K > 0 ? weights : 0), 1);
    for (int64_t i = 0; i < K; ++i) listed[P[i] - 1] = 1;

    group_examples(ids, R, alpha, v, n, order, groups);
    const descent_problem problem = {X, M, (const float *)mxGetData(prhs[2]), mxGetPr(prhs[3]), P, K, listed, beta,
                                     gw_kernel_form()};
    const double total = descent_pass(problem, {alpha, w, flags, acc}, v, n, groups);
    plhs[0] = mxCreateDoubleScalar(total);
    for (int k = 0; k < 4; ++k) {
        if (!copies[k]) continue;
        if (k + 1 < nlhs)
            plhs[k + 1] = copies[k];
        else
            mxDestroyArray(copies[k]);
    }

    mxFree(groups.group_of_visit);
    mxFree(groups.group);
    mxFree(order);
    mxFree(listed);
}
