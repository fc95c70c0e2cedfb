/* [w, alpha, records, stop] = dualsolve(X, ids, b, beta, P, dim, alpha0, settings)
 *
 * Trains to a stated accuracy in one call: passes of dualfit's dual
 * coordinate descent with shrinking, until the duality gap is at most tol
 * of the primal, or a pass or time limit is reached (the problem, its dual
 * and the algorithm: compute/solver.h). blockfit_train calls it.
 *
 *   0  X         single, M x N    column e: example e's block-sparse column
 *                                 (or the same columns compact, columns.h)
 *   1  ids       int32, R x N     column e: example e's identifier (R = 0: one group)
 *   2  b         single, N        targets
 *   3  beta      double scalar    the group bound, >= 0
 *   4  P         uint32 list      weight indices kept >= 0
 *   5  dim       double scalar    length of w; [] for the largest index a column names
 *   6  alpha0    double, N        warm start (zeros for none)
 *   7  settings  double, 6        [passes, tol, seed, seconds, shrinking, verbose]
 *
 *   w        dim x 1: the model Pi(sum_e alpha_e x_e)
 *   alpha    N x 1: the duals
 *   records  one row per pass: pass, seconds, active examples, checked,
 *            primal, dual, gap (the last check's)
 *   stop     1 converged, 2 pass limit, 3 time limit
 *
 * Every argument is checked before any pass, with dualfit's messages where
 * dualfit has the same check; no input is written. */
#include "mex/columns.h"
#include "compute/solver.h"

#include <math.h>
#include <string.h>

enum dualsolve_arg { ARG_X, ARG_IDS, ARG_B, ARG_BETA, ARG_P, ARG_DIM, ARG_ALPHA, ARG_SETTINGS, ARGS };

static const struct {
    mxClassID cls;
    const char *class_name;
} arg_class[ARGS] = {
    {mxSINGLE_CLASS, "single"}, {mxINT32_CLASS, "int32"},   {mxSINGLE_CLASS, "single"}, {mxDOUBLE_CLASS, "double"},
    {mxUINT32_CLASS, "uint32"}, {mxDOUBLE_CLASS, "double"}, {mxDOUBLE_CLASS, "double"}, {mxDOUBLE_CLASS, "double"},
};

static const char *const setting_names[6] = {"passes", "tol", "seed", "seconds", "shrinking", "verbose"};

/* The records of the passes so far, in host memory grown by doubling. */
struct pass_log {
    double *rows;  /* 7 numbers a pass */
    int64_t count, room;
    bool verbose;
};

static void log_pass(void *context, const solver_record &r)
{
    pass_log &log = *(pass_log *)context;
    if (log.count == log.room) {
        const int64_t room = log.room ? 2 * log.room : 64;
        double *rows = (double *)mxCalloc((size_t)(7 * room), sizeof(double));
        if (log.count) memcpy(rows, log.rows, (size_t)(7 * log.count) * sizeof(double));
        if (log.rows) mxFree(log.rows);
        log.rows = rows;
        log.room = room;
    }
    double *row = log.rows + 7 * log.count++;
    const double figures[7] = {(double)r.pass, r.seconds, (double)r.active, r.checked ? 1.0 : 0.0,
                               r.primal, r.dual, r.gap};
    memcpy(row, figures, sizeof figures);
    if (log.verbose) {
        if (r.checked)
            mexPrintf("%6lld %16.10g %16.10g %10.3g %9lld %9.3f\n", (long long)r.pass, r.primal, r.dual,
                      r.primal > 0 ? r.gap / r.primal : r.gap, (long long)r.active, r.seconds);
        else
            mexPrintf("%6lld %16s %16s %10s %9lld %9.3f\n", (long long)r.pass, "", "", "", (long long)r.active,
                      r.seconds);
    }
}

/* The settings, each checked: whole numbers where they count, flags 0 or 1. */
static bool read_settings(const mxArray *a, solver_options *opt, bool *verbose)
{
    static const char *const id = "blockfit:dualsolve:badSetting";
    if (gw_numel(a) != 6)
        return gw_fail(id, "Argument %d must hold 6 settings: [passes, tol, seed, seconds, shrinking, verbose].",
                       ARG_SETTINGS);
    const double *s = mxGetPr(a);
    int64_t passes = 0, seed = 0, shrinking = 0, talk = 0;
    const bool ok[6] = {gw_whole_in(s[0], 0, INT64_C(1) << 53, &passes), s[1] >= 0 && s[1] < HUGE_VAL,
                        gw_whole_in(s[2], 0, INT64_C(4294967295), &seed), !(s[3] != s[3]),
                        gw_whole_in(s[4], 0, 1, &shrinking), gw_whole_in(s[5], 0, 1, &talk)};
    for (int k = 0; k < 6; ++k)
        if (!ok[k])
            return gw_fail(id, "Argument %d: setting %d (%s) is %.10g, which it cannot be.", ARG_SETTINGS, k + 1,
                           setting_names[k], s[k]);
    opt->passes = passes;
    opt->tol = s[1];
    opt->seed = (uint32_t)seed;
    opt->seconds = s[3];
    opt->shrinking = shrinking != 0;
    *verbose = talk != 0;
    return true;
}

extern "C" void mexFunction(int nlhs, mxArray *plhs[], int nrhs, const mxArray *prhs[])
{
    if (nrhs != ARGS) {
        gw_fail("blockfit:dualsolve:nargin",
                "dualsolve needs 8 inputs: dualsolve(X, ids, b, beta, P, dim, alpha0, settings).");
        return;
    }
    if (nlhs > 4) {
        gw_fail("blockfit:dualsolve:nargout", "dualsolve returns at most 4 outputs: [w, alpha, records, stop].");
        return;
    }
    for (int a = 0; a < ARGS; ++a)
        if (mxGetClassID(prhs[a]) != arg_class[a].cls && !(a == ARG_X && mxIsStruct(prhs[a]))) {
            gw_fail("blockfit:dualsolve:class", "Argument %d is not %s.", a, arg_class[a].class_name);
            return;
        }
    for (int a = 0; a < ARGS; ++a)
        if ((arg_class[a].cls == mxDOUBLE_CLASS && !gw_full(prhs[a], "blockfit:dualsolve:sparse", a)) ||
            !gw_real(prhs[a], "blockfit:dualsolve:complex", a))
            return;

    solver_options opt = {};
    bool verbose = false;
    if (!read_settings(prhs[ARG_SETTINGS], &opt, &verbose)) return;
    if (gw_numel(prhs[ARG_BETA]) < 1) {
        gw_fail("blockfit:dualsolve:emptyBound", "Argument %d, the group bound, is empty.", ARG_BETA);
        return;
    }
    const double beta = mxGetScalar(prhs[ARG_BETA]);
    if (beta != beta) {
        gw_fail("blockfit:dualsolve:badBound", "Argument %d, the group bound, is NaN.", ARG_BETA);
        return;
    }
    if (beta < 0) {
        gw_fail("blockfit:dualsolve:badBound", "Argument %d, the group bound, is %.10g; it must be 0 or more.",
                ARG_BETA, beta);
        return;
    }
    /* no length given: any index a column may hold, then the largest */
    const bool dim_given = gw_numel(prhs[ARG_DIM]) > 0;
    int64_t dim = INT32_MAX;
    if (dim_given && (gw_numel(prhs[ARG_DIM]) != 1 || !gw_whole_in(mxGetScalar(prhs[ARG_DIM]), 0, INT32_MAX, &dim))) {
        gw_fail("blockfit:dualsolve:badDim",
                "Argument %d, the length of w, must be empty or a whole number from 0 to %d.", ARG_DIM, INT32_MAX);
        return;
    }

    /* every column, checked as dualfit checks the columns it visits */
    const gw_columns every = {"blockfit:dualsolve", ARG_X, ARG_X, "the value of argument %d", ARG_DIM, true};
    gw_matrix matrix;
    if (!gw_take_matrix(every, prhs[ARG_X], dim, &matrix)) return;
    const int64_t N = matrix.ncols, R = gw_rows(prhs[ARG_IDS]);
    if (N > INT32_MAX) {
        gw_fail("blockfit:dualsolve:tooManyExamples", "Argument %d has %lld columns; one call takes at most %d.",
                ARG_X, (long long)N, INT32_MAX);
        return;
    }
    if (!gw_check_every_column(every, matrix)) return;
    struct {
        int arg;
        int64_t have;
        const char *what;
    } sizes[] = {{ARG_IDS, R > 0 ? gw_cols(prhs[ARG_IDS]) : N, "columns"},
                 {ARG_B, gw_numel(prhs[ARG_B]), "elements"},
                 {ARG_ALPHA, gw_numel(prhs[ARG_ALPHA]), "elements"}};
    for (const auto &s : sizes)
        if (s.have != N) {
            gw_fail("blockfit:dualsolve:badSize", "Argument %d has %lld %s, but argument %d has %lld examples.",
                    s.arg, (long long)s.have, s.what, ARG_X, (long long)N);
            return;
        }
    if (!dim_given) dim = solver_dimension(matrix.X, N);
    const uint32_t *P = (const uint32_t *)mxGetData(prhs[ARG_P]);
    const int64_t K = gw_numel(prhs[ARG_P]);
    for (int64_t i = 0; i < K; ++i)
        if (P[i] < 1 || (int64_t)P[i] > dim) {
            gw_fail("blockfit:dualsolve:badIndex",
                    "Argument %d: entry %lld is %u, outside 1 to %lld (the value of argument %d).", ARG_P,
                    (long long)(i + 1), (unsigned)P[i], (long long)dim, ARG_DIM);
            return;
        }

    const solver_problem pr = {matrix.X, N, (const int32_t *)mxGetData(prhs[ARG_IDS]),
                               R, (const float *)mxGetData(prhs[ARG_B]), beta, P, K, dim};
    opt.threads = gw_thread_count();
    opt.form = gw_kernel_form();

    mxArray *w = mxCreateDoubleMatrix((mwSize)dim, 1, mxREAL);
    mxArray *alpha = mxCreateDoubleMatrix((mwSize)N, 1, mxREAL);
    if (N > 0) memcpy(mxGetPr(alpha), mxGetPr(prhs[ARG_ALPHA]), (size_t)N * sizeof(double));
    const int64_t bytes = solver_scratch_bytes(pr);
    void *block = mxCalloc((size_t)(bytes + 64), 1);
    void *scratch = (void *)(((uintptr_t)block + 63) & ~(uintptr_t)63);
    pass_log log = {nullptr, 0, 0, verbose};
    if (verbose)
        mexPrintf("%6s %16s %16s %10s %9s %9s\n", "pass", "primal", "dual", "gap", "active", "seconds");
    const solver_result result = solve(pr, opt, {mxGetPr(alpha), mxGetPr(w), nullptr}, scratch, {log_pass, &log});
    mxFree(block);

    mxArray *records = mxCreateDoubleMatrix((mwSize)log.count, 7, mxREAL);
    double *out = mxGetPr(records);
    for (int64_t r = 0; r < log.count; ++r)
        for (int64_t c = 0; c < 7; ++c) out[r + c * log.count] = log.rows[7 * r + c];
    if (log.rows) mxFree(log.rows);

    mxArray *results[4] = {w, alpha, records, mxCreateDoubleScalar((double)result.stop)};
    for (int k = 0; k < 4; ++k) {
        if (k < (nlhs > 1 ? nlhs : 1))
            plhs[k] = results[k];
        else
            mxDestroyArray(results[k]);
    }
}
