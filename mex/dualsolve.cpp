/* [w, alpha, records, stop, partitions] = dualsolve(X, b, ids, beta, opts, origin)
 *
 * Trains to a stated accuracy in one call: passes of dualfit's dual
 * coordinate descent with shrinking, until the duality gap is at most tol
 * of the primal, or a pass or time limit is reached (the problem, its dual
 * and the algorithm: compute/solver.h). blockfit_train (MATLAB, Octave)
 * and blockfit.train (Python) call it, and every check of a training call
 * is made here, once for both: a refusal has the identifier
 * blockfit:train:<what> and a message that names the argument or option
 * by its name.
 *
 *   X       single, M x N, or its compact form (columns.h): example e's column
 *   b       N targets: numbers a single holds exactly, finite
 *   ids     R x N, whole numbers of int32's range: column e is e's group
 *           identifier (R = 0: one group)
 *   beta    the group bound: a finite number, 0 or more
 *   opts    a 1 x 1 struct of options (or []): dim, P, passes, tol,
 *           seconds, shrinking, seed, verbose, alpha, w, partitions
 *           (blockfit_train's help says what each means); an empty value
 *           is the default
 *   origin  what index the caller counts from, 1 (the default) or 0:
 *           the entries of P, and the indices messages name; a caller
 *           counting from 0 (Python) shows progress itself, so verbose is
 *           checked but prints nothing
 *
 *   w        dim x 1: the model Pi(sum_e alpha_e x_e)
 *   alpha    N x 1: the duals
 *   records  one row per pass: pass, seconds, active examples, checked,
 *            primal, dual, gap (the last check's)
 *   stop     1 converged, 2 pass limit, 3 time limit, 4 stopped by the
 *            host between passes (Ctrl-C where the host shows it)
 *   partitions  how many partitions the run took: those given, or where
 *            none are, those the data chose (partitions_pay)
 *
 * With partitions, each pass is a round of every partition on the
 * threads (compute/partitioned.h).
 *
 * No input is written; nothing is allocated before every check passed. */
#include "mex/train_call.h"

#include <math.h>
#include <string.h>

namespace {

/* The records of the passes so far, in host memory grown by doubling. */
struct pass_log {
    double *rows;  /* 7 numbers a pass */
    int64_t count, room;
    bool verbose;
};

bool log_pass(void *context, const solver_record &r)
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
    return gw_go_on(figures, 7);
}

/* The records of the passes as an array, one row a pass. */
mxArray *records_of(const pass_log &log)
{
    mxArray *records = mxCreateDoubleMatrix((mwSize)log.count, 7, mxREAL);
    double *out = mxGetPr(records);
    for (int64_t r = 0; r < log.count; ++r)
        for (int64_t k = 0; k < 7; ++k) out[r + k * log.count] = log.rows[7 * r + k];
    return records;
}

} // namespace

extern "C" void mexFunction(int nlhs, mxArray *plhs[], int nrhs, const mxArray *prhs[])
{
    if (nrhs < 4 || nrhs > 6) {
        gw_fail("blockfit:dualsolve:nargin", "dualsolve needs 4 to 6 inputs: dualsolve(X, b, ids, beta, opts, origin).");
        return;
    }
    if (nlhs > 5) {
        gw_fail("blockfit:dualsolve:nargout",
                "dualsolve returns at most 5 outputs: [w, alpha, records, stop, partitions].");
        return;
    }
    /* read and check */
    train_call c = {};
    if (!read_call(nrhs, prhs, &c)) return;
    solver_problem pr = {c.matrix.X, c.N, nullptr, c.R, nullptr, c.beta, nullptr, c.K, c.dim};
    /* room for the partitions given, or for those the data may choose */
    const int64_t room = c.parts > (int64_t)CHOSEN_PARTITIONS ? c.parts : (int64_t)CHOSEN_PARTITIONS;
    int64_t *parts = (int64_t *)mxCalloc((size_t)room, sizeof(int64_t));
    partition_sizes(c, parts);
    const call_scratch sizes = measure(c, pr, parts);
    if (!gw_affordable("blockfit:train", (double)sizes.total + 8.0 * ((double)c.dim + (double)c.N))) return;
    /* take (a refused warm start: the host frees what was taken) */
    void *block = mxCalloc((size_t)(sizes.total + 64), 1);
    char *at = (char *)(((uintptr_t)block + 63) & ~(uintptr_t)63);
    mxArray *w = mxCreateDoubleMatrix((mwSize)c.dim, 1, mxREAL);
    mxArray *alpha = mxCreateDoubleMatrix((mwSize)c.N, 1, mxREAL);
    if (!take(c, sizes, at, parts, &pr, mxGetPr(alpha))) return;
    /* run */
    c.opt.threads = gw_thread_count();
    c.opt.form = gw_kernel_form();
    if (c.choose) {
        chosen_sizes(c, parts);
        if (!partition_split_fault(pr, parts, CHOSEN_PARTITIONS, at + sizes.solver) &&
            partitions_pay(pr, parts, CHOSEN_PARTITIONS, c.opt, mxGetPr(alpha), at))
            c.parts = CHOSEN_PARTITIONS;
        else
            partition_sizes(c, parts);
    }
    /* a caller counting from 0 (Python) shows progress in its own way */
    pass_log log = {nullptr, 0, 0, c.verbose && c.origin == 1};
    if (log.verbose) mexPrintf("%6s %16s %16s %10s %9s %9s\n", "pass", "primal", "dual", "gap", "active", "seconds");
    const solver_result result =
        solve_partitioned(pr, parts, c.parts, c.opt, {mxGetPr(alpha), mxGetPr(w), nullptr}, at, {log_pass, &log});
    mxFree(block);
    mxFree(parts);
    /* place */
    mxArray *results[5] = {w, alpha, records_of(log), mxCreateDoubleScalar((double)result.stop),
                           mxCreateDoubleScalar((double)c.parts)};
    if (log.rows) mxFree(log.rows);
    gw_place(nlhs, plhs, results, 5);
}
