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
 *                             (or the same columns compact, columns.h)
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
 * Every argument is checked before anything is changed, and before
 * anything is taken except, for a long visit list checked on threads, the
 * grouping's arrays (check_visits); a refused call leaves every argument
 * as it was and gives back all it took. */
#include "mex/columns.h"
#include "compute/descent.h"
#include "compute/grouping.h"

#include <string.h>

/* The arguments in call order. Their numbers in messages count from 0, as
 * these do. */
enum dualfit_arg { ARG_X, ARG_IDS, ARG_B, ARG_Q, ARG_ALPHA, ARG_W, ARG_P, ARG_FLAGS, ARG_ACC, ARG_BETA, ARG_V, ARGS };

/* How an argument is indexed by example, for the checks that it reaches
 * the largest visited one. */
enum per_example { NOT_PER_EXAMPLE, EXAMPLE_COLUMNS, EXAMPLE_ELEMENTS };

/* What the checks, the overlap test, the copy-out form and the messages
 * take from each argument. Only double and logical arrays can be sparse,
 * so only those are tested for it. */
struct arg_spec {
    const char *name;       /* its name in the copy-out form's outputs */
    mxClassID cls;
    const char *class_name; /* in the class message */
    int64_t element_bytes;  /* of that class */
    bool written;           /* changed in place; the copy-out form returns
                               the written ones in table order */
    per_example indexed;
    const char *per_what;   /* "columns" or "elements", for tooShort */
};

static const arg_spec args[ARGS] = {
    {"X", mxSINGLE_CLASS, "single", 4, false, NOT_PER_EXAMPLE, ""},  /* checked as a column list */
    {"ids", mxINT32_CLASS, "int32", 4, false, EXAMPLE_COLUMNS, "columns"},
    {"b", mxSINGLE_CLASS, "single", 4, false, EXAMPLE_ELEMENTS, "elements"},
    {"q", mxDOUBLE_CLASS, "double", 8, false, EXAMPLE_ELEMENTS, "elements"},
    {"alpha", mxDOUBLE_CLASS, "double", 8, true, EXAMPLE_ELEMENTS, "elements"},
    {"w", mxDOUBLE_CLASS, "double", 8, true, NOT_PER_EXAMPLE, ""},
    {"P", mxUINT32_CLASS, "uint32", 4, false, NOT_PER_EXAMPLE, ""},
    {"flags", mxLOGICAL_CLASS, "logical", 1, true, EXAMPLE_ELEMENTS, "elements"},
    {"acc", mxDOUBLE_CLASS, "double", 8, true, NOT_PER_EXAMPLE, ""},
    {"beta", mxDOUBLE_CLASS, "double", 8, false, NOT_PER_EXAMPLE, ""},
    {"v", mxDOUBLE_CLASS, "double", 8, false, NOT_PER_EXAMPLE, ""},
};

static const gw_columns visits = {"blockfit:dualfit", ARG_V, ARG_X, "the length of argument %d", ARG_W, true, false, -1};

/* The copy-out form's outputs, "[total, alpha, w, flags, acc]", and how
 * many there are. */
static int copy_out_form(char *text, size_t size)
{
    int outputs = 1;
    size_t at = (size_t)snprintf(text, size, "[total");
    for (int a = 0; a < ARGS; ++a)
        if (args[a].written && at < size) {
            at += (size_t)snprintf(text + at, size - at, ", %s", args[a].name);
            ++outputs;
        }
    if (at < size) snprintf(text + at, size - at, "]");
    return outputs;
}

/* In the in-place form, a written argument whose data overlap another
 * argument's would be read after it was written (the visit list re-read
 * after w changed, a dual read as a squared norm, a compact matrix's
 * starts moved under the pass): refused. Two arrays share data after
 * a = b, or when one variable is passed twice. A compact X brings two
 * arrays, its data and its starts. */
static bool nothing_shared(const mxArray *const prhs[], const column_set &m)
{
    enum { RANGES = ARGS + 1 };
    uintptr_t lo[RANGES], hi[RANGES];
    int arg[RANGES];
    for (int a = 0; a < ARGS; ++a) {
        arg[a] = a;
        lo[a] = (uintptr_t)mxGetData(prhs[a]);
        hi[a] = lo[a] + (uintptr_t)(gw_numel(prhs[a]) * args[a].element_bytes);
    }
    arg[ARGS] = ARG_X;
    lo[ARGS] = hi[ARGS] = 0;
    if (m.X.starts) {
        lo[ARG_X] = (uintptr_t)m.X.data;
        hi[ARG_X] = lo[ARG_X] + (uintptr_t)(m.elements * 4);
        lo[ARGS] = (uintptr_t)m.X.starts;
        hi[ARGS] = lo[ARGS] + (uintptr_t)((m.ncols + 1) * 4);
    }
    char form[96];
    copy_out_form(form, sizeof form);
    for (int i = 0; i < RANGES; ++i)
        for (int j = i + 1; j < RANGES; ++j) {
            const int a = arg[i], b = arg[j];
            if (!args[a].written && !args[b].written) continue;
            if (lo[i] < hi[j] && lo[j] < hi[i])
                return gw_fail("blockfit:dualfit:sharedData",
                               "Arguments %d and %d share their data, and dualfit writes argument %d in place; "
                               "pass a copy, or use the copy-out form %s = dualfit(...).",
                               a < b ? a : b, a < b ? b : a, args[a].written ? a : b, form);
        }
    return true;
}

/* The class tests, then sparse and complex arrays, in argument order. */
static bool classes_sound(const mxArray *const prhs[])
{
    /* class messages kept word for word (arguments counted from 0): callers
     * match on them */
    for (int a = 0; a < ARGS; ++a)
        if (mxGetClassID(prhs[a]) != args[a].cls && !(a == ARG_X && mxIsStruct(prhs[a])))
            return gw_fail("blockfit:dualfit:class", "Argument %d is not %s.", a, args[a].class_name);
    for (int a = 0; a < ARGS; ++a)
        if ((args[a].cls == mxDOUBLE_CLASS || args[a].cls == mxLOGICAL_CLASS) &&
            !gw_full(prhs[a], "blockfit:dualfit:sparse", a))
            return false;
    for (int a = 0; a < ARGS; ++a)
        if (!gw_real(prhs[a], "blockfit:dualfit:complex", a)) return false;
    return true;
}

/* Every argument indexed by example reaches example `last` (from 1). */
static bool long_enough(const mxArray *const prhs[], int64_t last)
{
    for (int a = 0; a < ARGS; ++a) {
        if (args[a].indexed == NOT_PER_EXAMPLE) continue;
        const bool by_column = args[a].indexed == EXAMPLE_COLUMNS;
        if (by_column && gw_rows(prhs[a]) == 0) continue;  /* no identifier words: all one group */
        const int64_t have = by_column ? gw_cols(prhs[a]) : gw_numel(prhs[a]);
        if (have < last)
            return gw_fail("blockfit:dualfit:tooShort", "Argument %d has %lld %s, but argument %d visits example %lld.",
                           a, (long long)have, args[a].per_what, ARG_V, (long long)last);
    }
    return true;
}

/* A new array of a's class and shape holding a's elements. */
static mxArray *copy_of(const mxArray *a, int arg)
{
    const mwSize ndim = mxGetNumberOfDimensions(a);
    const mwSize *dims = mxGetDimensions(a);
    mxArray *c = args[arg].cls == mxLOGICAL_CLASS ? mxCreateLogicalArray(ndim, dims)
                                                   : mxCreateUninitNumericArray(ndim, dims, args[arg].cls, mxREAL);
    const int64_t bytes = gw_numel(a) * args[arg].element_bytes;
    if (bytes > 0) memcpy(mxGetData(c), mxGetData(a), (size_t)bytes);
    return c;
}

/* A call's arguments, read and checked. */
struct dualfit_call {
    column_set matrix;
    const int32_t *ids;
    const uint32_t *P;
    const double *v;
    int64_t K, n, R, weights;
    double beta;
    bool copy_out;
    /* the grouping's arrays (zero-filled) and sort scratch; `grouped` once
     * group_examples has filled them */
    descent_groups groups;
    int32_t *order;
    bool grouped;
};

/* The grouping's arrays, taken zero-filled. */
static void take_grouping(dualfit_call *c)
{
    c->groups = {(int32_t *)mxCalloc((size_t)c->n, 4), (descent_group *)mxCalloc((size_t)c->n, sizeof(descent_group))};
    c->order = (int32_t *)mxCalloc((size_t)(4 * c->n), 4);
}

/* Checks the visits and the columns they name (*top: the largest column
 * number), grouping the visits on the calling thread while the other
 * threads check the columns where the list is long enough for that
 * (gw_checks_alongside). The grouping needs only that the entries name
 * columns and that ids and alpha reach the largest (the duals it sums are
 * the caller's, in either form: a copy holds the same values); its
 * arrays are then taken before the checks end, and given back by the host
 * if the call is refused. */
static bool check_visits(const mxArray *const prhs[], dualfit_call *c, int64_t *top)
{
    c->grouped = false;
    c->order = nullptr;
    if (!gw_checks_alongside(visits, c->matrix, c->v, c->n))
        return gw_check_all_columns_threaded(visits, c->matrix, c->v, c->n, top);
    take_grouping(c);
    const int64_t id_columns = c->R == 0 ? INT64_MAX : gw_cols(prhs[ARG_IDS]), duals = gw_numel(prhs[ARG_ALPHA]);
    const double *alpha = mxGetPr(prhs[ARG_ALPHA]);
    return gw_check_all_columns_threaded(visits, c->matrix, c->v, c->n, top, [&](int64_t most) {
        if (most >= id_columns || most >= duals) return;  /* refused by long_enough */
        group_examples(c->ids, c->R, alpha, c->v, c->n, c->order, c->groups);
        c->grouped = true;
    });
}

/* The count, the outputs, the classes, shared data (in place), then the
 * visits and the columns they name, the arguments they index, P and the
 * bound. */
static bool read_call(int nlhs, int nrhs, const mxArray *prhs[], dualfit_call *c)
{
    if (nrhs < ARGS)
        /* message kept word for word: callers match on it */
        return gw_fail("blockfit:dualfit:nargin", "Incorrect number of input arguments.");
    char form[96];
    const int outputs = copy_out_form(form, sizeof form);
    if (nlhs > outputs)
        return gw_fail("blockfit:dualfit:nargout", "dualfit returns at most %d outputs: %s = dualfit(...).", outputs,
                       form);
    c->copy_out = nlhs >= 2;
    if (!classes_sound(prhs)) return false;
    c->weights = gw_numel(prhs[ARG_W]);
    if (!gw_take_matrix(visits, prhs[ARG_X], c->weights, &c->matrix)) return false;
    if (!c->copy_out && !nothing_shared(prhs, c->matrix)) return false;
    c->ids = (const int32_t *)mxGetData(prhs[ARG_IDS]);
    c->P = (const uint32_t *)mxGetData(prhs[ARG_P]);
    c->v = mxGetPr(prhs[ARG_V]);
    c->K = gw_list_length(prhs[ARG_P]);
    c->n = gw_list_length(prhs[ARG_V]);
    c->R = gw_rows(prhs[ARG_IDS]);
    if (gw_numel(prhs[ARG_ACC]) < 1)
        return gw_fail("blockfit:dualfit:emptyAccumulator", "Argument %d, the accumulator, is empty.", ARG_ACC);
    if (gw_numel(prhs[ARG_BETA]) < 1)
        return gw_fail("blockfit:dualfit:emptyBound", "Argument %d, the group bound, is empty.", ARG_BETA);
    if (c->n > INT32_MAX)
        return gw_fail("blockfit:dualfit:tooManyVisits", "Argument %d has %lld entries; one call takes at most %d.",
                       ARG_V, (long long)c->n, INT32_MAX);
    /* Example numbers are stored as int32 partners, hence the cap. */
    if (c->matrix.ncols > INT32_MAX) c->matrix.ncols = INT32_MAX;
    int64_t top = -1;
    if (!check_visits(prhs, c, &top)) return false;
    if (c->n > 0 && !long_enough(prhs, top + 1)) return false;
    for (int64_t i = 0; i < c->K; ++i)
        if (c->P[i] < 1 || (int64_t)c->P[i] > c->weights)
            return gw_fail("blockfit:dualfit:badIndex",
                           "Argument %d: entry %lld is %u, outside 1 to %lld (the length of argument %d).", ARG_P,
                           (long long)(i + 1), (unsigned)c->P[i], (long long)c->weights, ARG_W);
    c->beta = mxGetScalar(prhs[ARG_BETA]);
    if (c->beta != c->beta)
        /* every dual and weight the pass touched would become NaN */
        return gw_fail("blockfit:dualfit:badBound", "Argument %d, the group bound, is NaN.", ARG_BETA);
    return true;
}

/* The pass over the written arguments' data `data` (the caller's, or the
 * copies): the groups, the sort order, and which weights P lists (for
 * projecting only what a step touched), then descent_pass. */
static double run(dualfit_call &c, const mxArray *const prhs[], void *const data[ARGS])
{
    const descent_state state = {(double *)data[ARG_ALPHA], (double *)data[ARG_W], (unsigned char *)data[ARG_FLAGS],
                                 (double *)data[ARG_ACC], nullptr};
    if (!c.order) take_grouping(&c);
    const descent_groups groups = c.groups;
    unsigned char *listed = (unsigned char *)mxCalloc((size_t)(c.K > 0 ? c.weights : 0), 1);
    for (int64_t i = 0; i < c.K; ++i) listed[c.P[i] - 1] = 1;
    if (!c.grouped) group_examples(c.ids, c.R, state.alpha, c.v, c.n, c.order, groups);
    const descent_problem problem = {c.matrix.X, (const float *)mxGetData(prhs[ARG_B]), mxGetPr(prhs[ARG_Q]), c.P,
                                     c.K, listed, c.beta, gw_kernel_form()};
    const double total = descent_pass(problem, state, c.v, c.n, groups);
    mxFree(groups.group_of_visit);
    mxFree(groups.group);
    mxFree(c.order);
    mxFree(listed);
    return total;
}

extern "C" void mexFunction(int nlhs, mxArray *plhs[], int nrhs, const mxArray *prhs[])
{
    dualfit_call c;
    if (!read_call(nlhs, nrhs, prhs, &c)) return;
    /* the written arguments' data: the caller's, or in the copy-out form
     * new copies, returned in table order */
    void *data[ARGS];
    mxArray *copies[ARGS] = {};
    for (int a = 0; a < ARGS; ++a) {
        if (c.copy_out && args[a].written) copies[a] = copy_of(prhs[a], a);
        data[a] = copies[a] ? mxGetData(copies[a]) : mxGetData(prhs[a]);
    }
    plhs[0] = mxCreateDoubleScalar(run(c, prhs, data));
    int out = 1;
    for (int a = 0; a < ARGS; ++a) {
        if (!copies[a]) continue;
        if (out < nlhs)
            plhs[out] = copies[a];
        else
            mxDestroyArray(copies[a]);
        ++out;
    }
}
