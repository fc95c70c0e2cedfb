/* One partition's share of a partitioned training run, for runners that
 * keep each partition's data and state where they like (blockfit.dask):
 *
 *   [q, group_of, groups] = dualpart(1, X, b, ids, beta, opts, origin, job)      layout
 *   [alpha, active, shrunk, count, visits, u, step, moved] = dualpart(2, ...)    round
 *   [s, alpha] = dualpart(3, X, b, ids, beta, opts, origin, job)                 sum
 *   [shrunk, terms] = dualpart(4, X, b, ids, beta, opts, origin, job)            check
 *   [result, schedule, bring] = dualpart(5, job)                                 judge
 *   [v, gamma, sigma] = dualpart(6, job)                                         aggregate
 *
 * X, b, ids, beta, opts and origin are one partition's training call,
 * checked as dualsolve checks its own (opts: dim, P, seed, shrinking; a
 * warm start's alpha only for layout, which checks it; not partitions).
 * job, a struct, carries what the run keeps between calls
 * (compute/partitioned.h says what each is):
 *   round   k (from 0), round (from 1), bring (0, 1, 2), sigma (1 or
 *           more), w (dim), and the partition's state and layout: alpha
 *           (n doubles), active (n int32), shrunk (n uint8), count, q (n
 *           doubles), group_of (n int32), groups
 *   sum     alpha
 *   check   w, alpha, shrunk, group_of, groups
 *   judge   hinge and gain (K each, in partition order), w, schedule
 *           (visits since the last check, the visits due, the last gap),
 *           N, tol, beta, round, out_of_time, active
 *   aggregate  changes (dim x K, the partitions' u in partition order),
 *           gain and spread (K each), sigma, w (dim: Pi(v)), v (dim)
 * A round's step not yet taken travels with the state to the next round
 * or sum, which takes it first: step (n doubles) and gamma (0 to 1).
 * Outputs: the state after the call (new arrays: no input is written;
 * alpha with the pending step taken); visits made; u, the round's change
 * of v (dim); step, its change of the duals; moved = [gain, spread]; s,
 * the partition's exact sum of alpha_e x_e (dim); terms = [hinge, gain,
 * marked, set aside]; result = [round, stop, primal, dual, gap]; bring for
 * the next round; v moved by gamma times the summed changes, and the next
 * round's sigma. Refusals: those of blockfit_train, and
 * blockfit:dualpart:* for the operation, the number of inputs and
 * outputs, and the job. */
#include "mex/train_call.h"

#include <math.h>
#include <string.h>

namespace {

bool bad_job(const char *fmt, const char *field)
{
    return gw_fail("blockfit:dualpart:badJob", fmt, field);
}

/* A whole number in lo..hi from job.field. */
bool job_whole(const mxArray *job, const char *field, int64_t lo, int64_t hi, int64_t *out)
{
    const mxArray *v = mxGetField(job, 0, field);
    if (!v || !gw_is_numbers(v) || gw_numel(v) != 1 || !whole_in(gw_number(v, 0), lo, hi, out))
        return gw_fail("blockfit:dualpart:badJob", "job.%s must be a whole number from %lld to %lld.", field,
                       (long long)lo, (long long)hi);
    return true;
}

/* A real number from job.field. */
bool job_real(const mxArray *job, const char *field, double *out)
{
    const mxArray *v = mxGetField(job, 0, field);
    if (!v || !gw_is_numbers(v) || gw_numel(v) != 1) return bad_job("job.%s must be a real number.", field);
    *out = gw_number(v, 0);
    return true;
}

/* job.field as n elements of the class `id` (mxDOUBLE_CLASS, mxINT32_CLASS,
 * mxUINT8_CLASS), real and full. */
bool job_array(const mxArray *job, const char *field, mxClassID id, int64_t n, const void **out)
{
    const mxArray *v = mxGetField(job, 0, field);
    if (!v || mxGetClassID(v) != id || mxIsSparse(v) || mxIsComplex(v) || gw_numel(v) != n)
        return gw_fail("blockfit:dualpart:badJob", "job.%s must hold %lld %s.", field, (long long)n,
                       id == mxDOUBLE_CLASS ? "doubles" : id == mxINT32_CLASS ? "int32 values" : "uint8 values");
    *out = n ? mxGetData(v) : nullptr;
    return true;
}

mxArray *copy_of(const void *data, mxClassID id, int64_t n, size_t size)
{
    mxArray *a = mxCreateNumericMatrix((mwSize)n, 1, id, mxREAL);
    if (n) memcpy(mxGetData(a), data, (size_t)n * size);
    return a;
}

/* The partition's layout as a job carries it: q, group_of (each within
 * 1..groups) and groups. */
bool read_layout(const mxArray *job, int64_t n, part_layout *lay)
{
    const void *q, *group_of;
    int64_t groups = 0;
    if (!job_array(job, "q", mxDOUBLE_CLASS, n, &q) || !job_array(job, "group_of", mxINT32_CLASS, n, &group_of) ||
        !job_whole(job, "groups", n > 0 ? 1 : 0, n, &groups))
        return false;
    for (int64_t e = 0; e < n; ++e) {
        const int32_t g = ((const int32_t *)group_of)[e];
        if (g < 1 || g > groups) return bad_job("job.%s must hold group numbers from 1 to job.groups.", "group_of");
    }
    *lay = {(double *)q, (int32_t *)group_of, groups};
    return true;
}

/* 'judge': the driver's arithmetic on the partitions' terms. */
void judge(int nlhs, mxArray *plhs[], const mxArray *job)
{
    int64_t K = 0, N = 0, round = 0, out_of_time = 0, active = 0;
    double tol = 0, beta = 0;
    const void *hinge = nullptr, *gain = nullptr, *w = nullptr, *schedule = nullptr;
    const mxArray *hv = mxGetField(job, 0, "hinge"), *wv = mxGetField(job, 0, "w");
    K = hv ? gw_numel(hv) : 0;
    if (!job_array(job, "hinge", mxDOUBLE_CLASS, K, &hinge) || !job_array(job, "gain", mxDOUBLE_CLASS, K, &gain) ||
        !job_array(job, "w", mxDOUBLE_CLASS, wv ? gw_numel(wv) : 0, &w) ||
        !job_array(job, "schedule", mxDOUBLE_CLASS, 3, &schedule) || !job_whole(job, "N", 0, INT32_MAX, &N) ||
        !job_real(job, "tol", &tol) || !job_real(job, "beta", &beta) ||
        !job_whole(job, "round", 0, INT64_C(1) << 53, &round) || !job_whole(job, "out_of_time", 0, 1, &out_of_time) ||
        !job_whole(job, "active", 0, N, &active))
        return;
    const double *sv = (const double *)schedule;
    int64_t since = 0, due = 0;
    if (!whole_in(sv[0], 0, INT64_C(1) << 53, &since) || !whole_in(sv[1], 0, INT64_C(1) << 53, &due)) {
        bad_job("job.%s must hold whole counts of visits and the last gap.", "schedule");
        return;
    }
    solver_schedule s = {since, due, sv[2]};
    const partition_judgement j = partition_judge(&s, (const double *)hinge, (const double *)gain, K,
                                                  (const double *)w, gw_numel(wv), beta, N, tol, round,
                                                  out_of_time != 0, active);
    const double result[5] = {(double)j.result.passes, (double)j.result.stop, j.result.primal, j.result.dual,
                              j.result.gap};
    const double next[3] = {(double)s.visits_since, (double)s.next_check, s.last_gap};
    mxArray *out[3] = {copy_of(result, mxDOUBLE_CLASS, 5, 8), copy_of(next, mxDOUBLE_CLASS, 3, 8),
                       mxCreateDoubleScalar((double)j.bring)};
    gw_place(nlhs, plhs, out, 3);
}

/* 'aggregate': the driver's step after a round. */
void aggregate(int nlhs, mxArray *plhs[], const mxArray *job)
{
    const mxArray *gv = mxGetField(job, 0, "gain"), *vv = mxGetField(job, 0, "v");
    const int64_t K = gv ? gw_numel(gv) : 0, dim = vv ? gw_numel(vv) : 0;
    const void *changes = nullptr, *gain = nullptr, *spread = nullptr, *w = nullptr, *v = nullptr;
    double sigma = 0;
    if (!job_array(job, "gain", mxDOUBLE_CLASS, K, &gain) || !job_array(job, "spread", mxDOUBLE_CLASS, K, &spread) ||
        !job_array(job, "v", mxDOUBLE_CLASS, dim, &v) || !job_array(job, "w", mxDOUBLE_CLASS, dim, &w) ||
        !job_array(job, "changes", mxDOUBLE_CLASS, dim * K, &changes) || !job_real(job, "sigma", &sigma))
        return;
    if (!(sigma >= 1 && sigma <= (double)(K > 1 ? K : 1))) {
        bad_job("job.%s must be from 1 to the number of partitions.", "sigma");
        return;
    }
    mxArray *out_v = copy_of(v, mxDOUBLE_CLASS, dim, 8);
    double *sum = (double *)mxCalloc((size_t)(dim > 0 ? dim : 1), sizeof(double));
    const partition_step step = partition_aggregate((const double *)changes, (const double *)gain,
                                                    (const double *)spread, K, sigma, (const double *)w, sum,
                                                    mxGetPr(out_v), dim);
    mxFree(sum);
    mxArray *out[3] = {out_v, mxCreateDoubleScalar(step.gamma), mxCreateDoubleScalar(step.sigma)};
    gw_place(nlhs, plhs, out, 3);
}

enum op { OP_LAYOUT, OP_ROUND, OP_SUM, OP_CHECK, OP_JUDGE, OP_AGGREGATE, OP_NONE };

/* The operation: 1 layout, 2 round, 3 sum, 4 check, 5 judge, 6 aggregate. */
op op_of(const mxArray *a)
{
    int64_t code = 0;
    if (!gw_is_numbers(a) || gw_numel(a) != 1 || !whole_in(gw_number(a, 0), 1, OP_NONE, &code)) return OP_NONE;
    return (op)(code - 1);
}

} // namespace

extern "C" void mexFunction(int nlhs, mxArray *plhs[], int nrhs, const mxArray *prhs[])
{
    const op o = nrhs >= 1 ? op_of(prhs[0]) : OP_NONE;
    if (o == OP_NONE) {
        gw_fail("blockfit:dualpart:badOperation", "The first argument must be the operation: 1 layout, 2 round, "
                                                  "3 sum, 4 check, 5 judge, 6 aggregate.");
        return;
    }
    const bool driver = o == OP_JUDGE || o == OP_AGGREGATE;
    if (nrhs != (driver ? 2 : 8) || !mxIsStruct(prhs[nrhs - 1]) || gw_numel(prhs[nrhs - 1]) != 1) {
        gw_fail("blockfit:dualpart:nargin", "dualpart needs dualpart(op, X, b, ids, beta, opts, origin, job), or "
                                            "dualpart(5, job); job a struct.");
        return;
    }
    static const int outputs[OP_NONE] = {3, 8, 2, 2, 3, 3};
    if (nlhs > outputs[o]) {
        gw_fail("blockfit:dualpart:nargout", "This operation of dualpart returns at most %d outputs.", outputs[o]);
        return;
    }
    const mxArray *job = prhs[nrhs - 1];
    if (o == OP_JUDGE) {
        judge(nlhs, plhs, job);
        return;
    }
    if (o == OP_AGGREGATE) {
        aggregate(nlhs, plhs, job);
        return;
    }
    /* read and check: the training call, then the job */
    train_call c = {};
    if (!read_call(6, prhs + 1, &c)) return;
    if ((c.alpha && o != OP_LAYOUT) || c.parts != 1) {
        gw_fail("blockfit:dualpart:badOptions", "A partition's call takes no partitions, and a warm start only to "
                                                "check it (layout).");
        return;
    }
    const int64_t n = c.N, dim = c.dim;
    int64_t k = 0, round = 0, bring = 0, count = 0;
    double sigma = 1.0, gamma = 0.0;
    const void *w = nullptr, *alpha = nullptr, *active = nullptr, *shrunk = nullptr, *step = nullptr;
    part_layout lay = {nullptr, nullptr, 0};
    if (o == OP_ROUND &&
        (!job_whole(job, "k", 0, MOST_PARTITIONS - 1, &k) || !job_whole(job, "round", 1, INT64_C(1) << 40, &round) ||
         !job_whole(job, "bring", 0, 2, &bring) || !job_real(job, "sigma", &sigma) ||
         !job_whole(job, "count", 0, n, &count) || !job_array(job, "active", mxINT32_CLASS, n, &active)))
        return;
    if (o == OP_ROUND && !(sigma >= 1 && sigma <= MOST_PARTITIONS)) {
        bad_job("job.%s must be from 1 to the number of partitions.", "sigma");
        return;
    }
    for (int64_t i = 0; i < count; ++i) {
        const int32_t e = ((const int32_t *)active)[i];
        if (e < 1 || e > n) {
            bad_job("job.%s must list examples of the partition, from 1.", "active");
            return;
        }
    }
    if ((o == OP_ROUND || o == OP_CHECK) &&
        (!job_array(job, "w", mxDOUBLE_CLASS, dim, &w) || !job_array(job, "shrunk", mxUINT8_CLASS, n, &shrunk) ||
         !read_layout(job, n, &lay)))
        return;
    int64_t set_aside = 0;
    for (int64_t e = 0; shrunk && e < n; ++e) {
        if (((const unsigned char *)shrunk)[e] > 2) {
            bad_job("job.%s must hold 0, 1 or 2 per example.", "shrunk");
            return;
        }
        set_aside += ((const unsigned char *)shrunk)[e] != 0;
    }
    /* a round brings the set-aside examples back after the active ones */
    if (o == OP_ROUND && count + set_aside > n) {
        bad_job("job.%s and job.shrunk must not name more examples than the partition has.", "active");
        return;
    }
    if (o != OP_LAYOUT && !job_array(job, "alpha", mxDOUBLE_CLASS, n, &alpha)) return;
    /* a round's step still to take, before a round or a sum */
    if ((o == OP_ROUND || o == OP_SUM) && mxGetField(job, 0, "step")) {
        if (!job_array(job, "step", mxDOUBLE_CLASS, n, &step) || !job_real(job, "gamma", &gamma)) return;
        if (!(gamma >= 0 && gamma <= 1)) {
            bad_job("job.%s must be from 0 to 1.", "gamma");
            return;
        }
    }

    /* take: the call's arrays as the solver reads them, the state copied */
    solver_problem pr = {c.matrix.X, n, nullptr, c.R, nullptr, c.beta, nullptr, c.K, dim};
    int64_t one = n;
    const call_scratch sizes = measure(c, pr, &one);
    const int64_t own = (part_scratch_bytes(pr) + 63) / 64 * 64;
    if (!gw_affordable("blockfit:train", (double)sizes.total + (double)own + 8.0 * 3 * (double)(dim + n))) return;
    void *block = mxCalloc((size_t)(sizes.total + own + 64), 1);
    char *at = (char *)(((uintptr_t)block + 63) & ~(uintptr_t)63);
    /* a warm start given to layout is only checked (the host frees what a refusal leaves) */
    double *start = c.alpha ? (double *)mxCalloc((size_t)(n > 0 ? n : 1), sizeof(double)) : nullptr;
    if (!take(c, sizes, at, &one, &pr, start)) return;
    if (start) mxFree(start);
    void *scratch = at + sizes.total;
    const block_form form = gw_kernel_form();

    /* run and place */
    if (o == OP_LAYOUT) {
        mxArray *q = mxCreateDoubleMatrix((mwSize)n, 1, mxREAL);
        mxArray *group_of = mxCreateNumericMatrix((mwSize)n, 1, mxINT32_CLASS, mxREAL);
        const int64_t groups =
            part_lay_out(pr, {mxGetPr(q), (int32_t *)mxGetData(group_of), 0}, scratch);
        mxArray *out[3] = {q, group_of, mxCreateDoubleScalar((double)groups)};
        mxFree(block);
        gw_place(nlhs, plhs, out, 3);
        return;
    }
    mxArray *a = copy_of(alpha, mxDOUBLE_CLASS, n, 8);
    if (step) part_take_step(mxGetPr(a), (const double *)step, n, gamma);
    if (o == OP_SUM) {
        mxArray *s = mxCreateDoubleMatrix((mwSize)dim, 1, mxREAL);
        part_sum(pr, mxGetPr(a), mxGetPr(s), form, scratch);
        mxFree(block);
        mxArray *out[2] = {s, a};
        gw_place(nlhs, plhs, out, 2);
        return;
    }
    mxArray *sh = copy_of(shrunk, mxUINT8_CLASS, n, 1);
    if (o == OP_CHECK) {
        const part_terms t = part_check(pr, lay, {mxGetPr(a), nullptr, nullptr, (unsigned char *)mxGetData(sh),
                                                  &count},
                                        (const double *)w, form, scratch);
        const double terms[4] = {t.hinge, t.gain, (double)t.marked, (double)t.set_aside};
        mxDestroyArray(a);
        mxFree(block);
        mxArray *out[2] = {sh, copy_of(terms, mxDOUBLE_CLASS, 4, 8)};
        gw_place(nlhs, plhs, out, 2);
        return;
    }
    mxArray *ac = copy_of(active, mxINT32_CLASS, n, 4);
    mxArray *u = mxCreateDoubleMatrix((mwSize)dim, 1, mxREAL);
    mxArray *next_step = mxCreateDoubleMatrix((mwSize)n, 1, mxREAL);
    const part_state st = {mxGetPr(a), mxGetPr(next_step), (int32_t *)mxGetData(ac), (unsigned char *)mxGetData(sh),
                           &count};
    const part_round_options ro = {sigma, k, round, c.opt.seed, c.opt.shrinking, (int)bring, form};
    const part_round_result r = part_round(pr, lay, ro, st, (const double *)w, mxGetPr(u), scratch);
    mxFree(block);
    const double moved[2] = {r.gain, r.spread};
    mxArray *out[8] = {a, ac, sh, mxCreateDoubleScalar((double)count), mxCreateDoubleScalar((double)r.visits), u,
                       next_step, copy_of(moved, mxDOUBLE_CLASS, 2, 8)};
    gw_place(nlhs, plhs, out, 8);
}
