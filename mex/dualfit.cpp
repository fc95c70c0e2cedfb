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
#include "compute/pass_call.h"

#include <new>
#include <string.h>

/* The arguments in call order. Their numbers in messages count from 0, as
 * these do. */
enum dualfit_arg { ARG_X, ARG_IDS, ARG_B, ARG_Q, ARG_ALPHA, ARG_W, ARG_P, ARG_FLAGS, ARG_ACC, ARG_BETA, ARG_V, ARGS };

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
};

static const arg_spec args[ARGS] = {
    {"X", mxSINGLE_CLASS, "single", 4, false},  /* checked as a column list */
    {"ids", mxINT32_CLASS, "int32", 4, false},
    {"b", mxSINGLE_CLASS, "single", 4, false},
    {"q", mxDOUBLE_CLASS, "double", 8, false},
    {"alpha", mxDOUBLE_CLASS, "double", 8, true},
    {"w", mxDOUBLE_CLASS, "double", 8, true},
    {"P", mxUINT32_CLASS, "uint32", 4, false},
    {"flags", mxLOGICAL_CLASS, "logical", 1, true},
    {"acc", mxDOUBLE_CLASS, "double", 8, true},
    {"beta", mxDOUBLE_CLASS, "double", 8, false},
    {"v", mxDOUBLE_CLASS, "double", 8, false},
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

/* Ends the call with the message of a fault of pass_call's checks. */
static bool refuse_pass_fault(const fault &f)
{
    switch (f.kind) {
    case FAULT_EMPTY_ACCUMULATOR:
        return gw_fail("blockfit:dualfit:emptyAccumulator", "Argument %d, the accumulator, is empty.", ARG_ACC);
    case FAULT_EMPTY_BOUND:
        return gw_fail("blockfit:dualfit:emptyBound", "Argument %d, the group bound, is empty.", ARG_BETA);
    case FAULT_TOO_MANY_VISITS:
        return gw_fail("blockfit:dualfit:tooManyVisits", "Argument %d has %lld entries; one call takes at most %d.",
                       ARG_V, (long long)f.value, INT32_MAX);
    case FAULT_TOO_SHORT:
        return gw_fail("blockfit:dualfit:tooShort", "Argument %d has %lld %s, but argument %d visits example %lld.",
                       (int)f.entry, (long long)f.value, f.size ? "columns" : "elements", ARG_V, (long long)f.bound);
    case FAULT_BAD_INDEX:
        return gw_fail("blockfit:dualfit:badIndex",
                       "Argument %d: entry %lld is %.0f, outside 1 to %lld (the length of argument %d).", ARG_P,
                       (long long)(f.entry + 1), f.value, (long long)f.bound, ARG_W);
    case FAULT_NAN_BOUND:
        return gw_fail("blockfit:dualfit:badBound", "Argument %d, the group bound, is NaN.", ARG_BETA);
    default:
        return true;
    }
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

/* A call's arguments, read and checked, and the pass's scratch. */
struct dualfit_call {
    pass_call pass;
    bool copy_out;
    /* zero-filled; `grouped` once group_examples has filled the groups */
    pass_scratch scratch;
    bool grouped;
};

/* The pass's scratch, taken zero-filled. */
static void take_scratch(dualfit_call *c)
{
    const int64_t n = c->pass.n;
    c->scratch = {{(int32_t *)mxCalloc((size_t)n, 4), (descent_group *)mxCalloc((size_t)n, sizeof(descent_group))},
                  (int32_t *)mxCalloc((size_t)(4 * n), 4),
                  (unsigned char *)mxCalloc((size_t)(c->pass.K > 0 ? c->pass.matrix.dim : 0), 1)};
}

/* Checks the visits and the columns they name (*top: the largest column
 * number), grouping the visits on the calling thread while the other
 * threads check the columns where the list is long enough for that
 * (pass_call_visit_plan). The grouping needs only that the entries name
 * columns and that ids and alpha reach the largest (the duals it sums are
 * the caller's, in either form: a copy holds the same values); the
 * scratch is then taken before the checks end, and given back by the host
 * if the call is refused. */
static bool check_visits(const mxArray *const prhs[], dualfit_call *c, int64_t *top)
{
    const pass_call &p = c->pass;
    const int threads = gw_thread_count();
    c->scratch = {{nullptr, nullptr}, nullptr, nullptr};
    const visit_check_plan plan = pass_call_visit_plan(p, threads);
    /* the marks from the standard allocator: without them, list order */
    unsigned char *marks = plan.marks ? new (std::nothrow) unsigned char[(size_t)p.matrix.ncols]() : nullptr;
    if (marks && plan.grouping_alongside) take_scratch(c);
    const fault f = pass_call_visits_fault(p, mxGetPr(prhs[ARG_ALPHA]), threads, marks,
                                           c->scratch.order ? &c->scratch : nullptr, &c->grouped, top);
    delete[] marks;
    return f.kind == FAULT_NONE || gw_refuse_fault(visits, p.matrix, f);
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
    pass_call &p = c->pass;
    if (!gw_take_matrix(visits, prhs[ARG_X], gw_numel(prhs[ARG_W]), &p.matrix)) return false;
    if (!c->copy_out && !nothing_shared(prhs, p.matrix)) return false;
    p.ids = (const int32_t *)mxGetData(prhs[ARG_IDS]);
    p.id_rows = gw_rows(prhs[ARG_IDS]);
    p.id_columns = gw_cols(prhs[ARG_IDS]);
    p.b = (const float *)mxGetData(prhs[ARG_B]);
    p.q = mxGetPr(prhs[ARG_Q]);
    p.b_count = gw_numel(prhs[ARG_B]);
    p.q_count = gw_numel(prhs[ARG_Q]);
    p.alpha_count = gw_numel(prhs[ARG_ALPHA]);
    p.flags_count = gw_numel(prhs[ARG_FLAGS]);
    p.acc_count = gw_numel(prhs[ARG_ACC]);
    p.P = (const uint32_t *)mxGetData(prhs[ARG_P]);
    p.K = gw_list_length(prhs[ARG_P]);
    p.beta = mxGetPr(prhs[ARG_BETA]);
    p.beta_count = gw_numel(prhs[ARG_BETA]);
    p.v = mxGetPr(prhs[ARG_V]);
    p.n = gw_list_length(prhs[ARG_V]);
    fault f = pass_call_shape_fault(p);
    if (f.kind != FAULT_NONE) return refuse_pass_fault(f);
    /* Example numbers are stored as int32 partners, hence the cap. */
    if (p.matrix.ncols > INT32_MAX) p.matrix.ncols = INT32_MAX;
    int64_t top = -1;
    if (!check_visits(prhs, c, &top)) return false;
    f = pass_call_reach_fault(p, top);
    return f.kind == FAULT_NONE || refuse_pass_fault(f);
}

/* The pass over the written arguments' data `data` (the caller's, or the
 * copies). */
static double run(dualfit_call &c, void *const data[ARGS])
{
    const descent_state state = {(double *)data[ARG_ALPHA], (double *)data[ARG_W], (unsigned char *)data[ARG_FLAGS],
                                 (double *)data[ARG_ACC], nullptr};
    if (!c.scratch.order) take_scratch(&c);
    const double total = pass_call_run(c.pass, state, c.scratch, c.grouped, gw_kernel_form());
    mxFree(c.scratch.groups.group_of_visit);
    mxFree(c.scratch.groups.group);
    mxFree(c.scratch.order);
    mxFree(c.scratch.listed);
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
    plhs[0] = mxCreateDoubleScalar(run(c, data));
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
