/* One partition's share of a partitioned training run, for runners that
 * keep each partition's data and state where they like (blockfit.dask):
 *
 *   [q, group_of, groups] = dualpart(1, X, b, ids, beta, opts, origin, job)      layout
 *   [alpha, active, shrunk, count, visits, u, step, moved] = dualpart(2, ...)    round
 *   [s, alpha] = dualpart(3, X, b, ids, beta, opts, origin, job)                 sum
 *   [shrunk, terms] = dualpart(4, X, b, ids, beta, opts, origin, job)            check
 *   [driver, bring, stops] = dualpart(5, job)                                    judge
 *   [v, gamma, sigma] = dualpart(6, job)                                         aggregate
 *   [driver] = dualpart(7, X, b, ids, beta, opts, origin, job)                   start
 *   [driver, due] = dualpart(8, job)                                             round done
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
 *   judge   driver, hinge and gain (one each per partition, in order), w, beta
 *   start   N, the examples of every partition (opts: passes, tol, seconds)
 *   round done  driver, round, visits, active, elapsed (seconds), most
 *           and least (one each per partition: their bands, moved(3:4))
 *   aggregate  changes (dim x partitions, their u in partition order),
 *           gain and spread (one each per partition), sigma, w (dim: Pi(v)), v (dim)
 * A round's step not yet taken travels with the state to the next round
 * or sum, which takes it first: step (n doubles) and gamma (0 to 1).
 * Outputs: the state after the call (new arrays: no input is written;
 * alpha with the pending step taken); visits made; u, the round's change
 * of v (dim); step, its change of the duals; moved = [gain, spread, the
 * band's most, its least]; s, the partition's exact sum of alpha_e x_e
 * (dim); terms = [hinge, gain, marked, set aside]; driver, the run's
 * schedule, last record (its elements 12-18: round, seconds, active,
 * checked, primal, dual, gap) and result (19-23: round, stop, primal,
 * dual, gap), to hand to the next judge or round done; due, whether a
 * check follows the round; bring for the next round; stops, whether the
 * run ends; v moved by gamma times the summed changes, and the next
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
bool read_layout(const mxArray *job, int64_t n, partition_layout *lay)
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

/* The run's driver (solver_driver) as the runner carries it between
 * calls: DRIVER_FIELDS doubles, in this order. */
enum { DRIVER_FIELDS = 23 };
void driver_out(const solver_driver &d, double *f)
{
    const double all[DRIVER_FIELDS] = {
        (double)d.N, (double)d.passes, d.tol, d.seconds, (double)d.schedule.visits_since,
        (double)d.schedule.next_check, d.schedule.last_gap, d.settling.due, (double)d.active,
        (double)d.out_of_time, (double)d.last, (double)d.record.pass, d.record.seconds, (double)d.record.active,
        (double)d.record.checked, d.record.primal, d.record.dual, d.record.gap, (double)d.result.passes,
        (double)d.result.stop, d.result.primal, d.result.dual, d.result.gap};
    memcpy(f, all, sizeof all);
}

bool driver_in(const mxArray *job, solver_driver *d)
{
    const void *data = nullptr;
    if (!job_array(job, "driver", mxDOUBLE_CLASS, DRIVER_FIELDS, &data)) return false;
    const double *f = (const double *)data;
    const int64_t most = INT64_C(1) << 53;
    int64_t n[8];
    const int at[8] = {0, 1, 4, 5, 8, 11, 13, 18};
    for (int i = 0; i < 8; ++i)
        if (!whole_in(f[at[i]], 0, most, &n[i])) return bad_job("job.%s must be a driver dualpart made.", "driver");
    int64_t flags[4];
    const int at_flag[4] = {9, 10, 14, 19};
    for (int i = 0; i < 4; ++i)
        if (!whole_in(f[at_flag[i]], i == 3 ? 1 : 0, i == 3 ? 4 : 1, &flags[i]))
            return bad_job("job.%s must be a driver dualpart made.", "driver");
    if (!(f[2] > 0) || n[1] < 1) return bad_job("job.%s must be a driver dualpart made.", "driver");
    *d = {n[0], n[1], f[2], f[3], {n[2], n[3], f[6]}, {f[7]}, n[4], flags[0] != 0, flags[1] != 0,
          {n[5], f[12], n[6], flags[2] != 0, f[15], f[16], f[17]},
          {n[7], (solver_stop)flags[3], f[20], f[21], f[22]}};
    return true;
}

mxArray *driver_array(const solver_driver &d)
{
    mxArray *a = mxCreateDoubleMatrix(DRIVER_FIELDS, 1, mxREAL);
    driver_out(d, mxGetPr(a));
    return a;
}

/* 'round done': the driver told of a round; whether a check follows. */
void round_done(int nlhs, mxArray *plhs[], const mxArray *job)
{
    solver_driver d;
    int64_t round = 0, visits = 0, active = 0;
    double elapsed = 0;
    const void *most = nullptr, *least = nullptr;
    const mxArray *mv = mxGetField(job, 0, "most");
    const int64_t partitions = mv ? gw_numel(mv) : 0;
    if (!driver_in(job, &d) || !job_whole(job, "round", 1, d.passes, &round) ||
        !job_whole(job, "visits", 0, INT64_C(1) << 53, &visits) || !job_whole(job, "active", 0, d.N, &active) ||
        !job_real(job, "elapsed", &elapsed) || !job_array(job, "most", mxDOUBLE_CLASS, partitions, &most) ||
        !job_array(job, "least", mxDOUBLE_CLASS, partitions, &least))
        return;
    descent_band *bands = (descent_band *)mxCalloc((size_t)(partitions > 0 ? partitions : 1), sizeof(descent_band));
    for (int64_t k = 0; k < partitions; ++k) bands[k] = {((const double *)most)[k], ((const double *)least)[k]};
    const descent_band band = partition_band(bands, partitions);
    mxFree(bands);
    const bool due = solver_round_done(&d, round, visits, active, band.most - band.least, elapsed);
    mxArray *out[2] = {driver_array(d), mxCreateDoubleScalar(due ? 1.0 : 0.0)};
    gw_place(nlhs, plhs, out, 2);
}

/* 'judge': the check's gap from the partitions' terms, told to the driver. */
void judge(int nlhs, mxArray *plhs[], const mxArray *job)
{
    solver_driver d;
    double beta = 0;
    const void *hinge = nullptr, *gain = nullptr, *w = nullptr;
    const mxArray *hv = mxGetField(job, 0, "hinge"), *wv = mxGetField(job, 0, "w");
    const int64_t partitions = hv ? gw_numel(hv) : 0;
    if (!driver_in(job, &d) || !job_array(job, "hinge", mxDOUBLE_CLASS, partitions, &hinge) ||
        !job_array(job, "gain", mxDOUBLE_CLASS, partitions, &gain) ||
        !job_array(job, "w", mxDOUBLE_CLASS, wv ? gw_numel(wv) : 0, &w) || !job_real(job, "beta", &beta))
        return;
    const solver_gap_terms t =
        partition_gap((const double *)hinge, (const double *)gain, partitions, (const double *)w, gw_numel(wv), beta);
    const solver_bring bring = solver_checked(&d, t.primal, t.dual);
    mxArray *out[3] = {driver_array(d), mxCreateDoubleScalar((double)bring),
                       mxCreateDoubleScalar(solver_stops(d) ? 1.0 : 0.0)};
    gw_place(nlhs, plhs, out, 3);
}

/* 'aggregate': the driver's step after a round. */
void aggregate(int nlhs, mxArray *plhs[], const mxArray *job)
{
    const mxArray *gv = mxGetField(job, 0, "gain"), *vv = mxGetField(job, 0, "v");
    const int64_t partitions = gv ? gw_numel(gv) : 0, dim = vv ? gw_numel(vv) : 0;
    const void *changes = nullptr, *gain = nullptr, *spread = nullptr, *w = nullptr, *v = nullptr;
    double sigma = 0;
    if (!job_array(job, "gain", mxDOUBLE_CLASS, partitions, &gain) ||
        !job_array(job, "spread", mxDOUBLE_CLASS, partitions, &spread) ||
        !job_array(job, "v", mxDOUBLE_CLASS, dim, &v) || !job_array(job, "w", mxDOUBLE_CLASS, dim, &w) ||
        !job_array(job, "changes", mxDOUBLE_CLASS, dim * partitions, &changes) || !job_real(job, "sigma", &sigma))
        return;
    if (!(sigma >= 1 && sigma <= (double)(partitions > 1 ? partitions : 1))) {
        bad_job("job.%s must be from 1 to the number of partitions.", "sigma");
        return;
    }
    mxArray *out_v = copy_of(v, mxDOUBLE_CLASS, dim, 8);
    double *sum = (double *)mxCalloc((size_t)(dim > 0 ? dim : 1), sizeof(double));
    const partition_step step = partition_aggregate((const double *)changes, (const double *)gain,
                                                    (const double *)spread, partitions, sigma, (const double *)w, sum,
                                                    mxGetPr(out_v), dim);
    mxFree(sum);
    mxArray *out[3] = {out_v, mxCreateDoubleScalar(step.gamma), mxCreateDoubleScalar(step.sigma)};
    gw_place(nlhs, plhs, out, 3);
}

enum op { OP_LAYOUT, OP_ROUND, OP_SUM, OP_CHECK, OP_JUDGE, OP_AGGREGATE, OP_START, OP_ROUND_DONE, OP_NONE };

/* The operation: 1 layout, 2 round, 3 sum, 4 check, 5 judge, 6 aggregate,
 * 7 start, 8 round done. */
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
                                                  "3 sum, 4 check, 5 judge, 6 aggregate, 7 start, 8 round done.");
        return;
    }
    const bool driver = o == OP_JUDGE || o == OP_AGGREGATE || o == OP_ROUND_DONE;
    if (nrhs != (driver ? 2 : 8) || !mxIsStruct(prhs[nrhs - 1]) || gw_numel(prhs[nrhs - 1]) != 1) {
        gw_fail("blockfit:dualpart:nargin", "dualpart needs dualpart(op, X, b, ids, beta, opts, origin, job), or "
                                            "dualpart(5, job), dualpart(6, job), dualpart(8, job); job a struct.");
        return;
    }
    static const int outputs[OP_NONE] = {3, 8, 2, 2, 3, 3, 1, 2};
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
    if (o == OP_ROUND_DONE) {
        round_done(nlhs, plhs, job);
        return;
    }
    /* read and check: the training call, then the job */
    train_call c = {};
    if (!read_call(6, prhs + 1, &c)) return;
    if (o == OP_START) {  /* the run's driver, from its options (checked as the training call's) */
        int64_t N = 0;
        if (!job_whole(job, "N", 0, INT32_MAX, &N)) return;
        mxArray *out[1] = {driver_array(solver_drive(N, c.opt))};
        gw_place(nlhs, plhs, out, 1);
        return;
    }
    if ((c.alpha && o != OP_LAYOUT) || c.parts != 1) {
        gw_fail("blockfit:dualpart:badOptions", "A partition's call takes no partitions, and a warm start only to "
                                                "check it (layout).");
        return;
    }
    const int64_t n = c.N, dim = c.dim;
    int64_t k = 0, round = 0, bring = 0, count = 0;
    double sigma = 1.0, gamma = 0.0;
    const void *w = nullptr, *alpha = nullptr, *active = nullptr, *shrunk = nullptr, *step = nullptr;
    partition_layout lay = {nullptr, nullptr, 0};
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
        if (((const unsigned char *)shrunk)[e] > SHRINK_ASIDE_TURNED) {
            bad_job("job.%s must hold 0, 1 or 2 per example.", "shrunk");
            return;
        }
        set_aside += ((const unsigned char *)shrunk)[e] != SHRINK_ACTIVE;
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
    const int64_t own = (partition_scratch_bytes(pr) + 63) / 64 * 64;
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
            partition_lay_out(pr, {mxGetPr(q), (int32_t *)mxGetData(group_of), 0}, scratch);
        mxArray *out[3] = {q, group_of, mxCreateDoubleScalar((double)groups)};
        mxFree(block);
        gw_place(nlhs, plhs, out, 3);
        return;
    }
    mxArray *a = copy_of(alpha, mxDOUBLE_CLASS, n, 8);
    if (step) partition_take_step(mxGetPr(a), (const double *)step, n, gamma);
    if (o == OP_SUM) {
        mxArray *s = mxCreateDoubleMatrix((mwSize)dim, 1, mxREAL);
        partition_sum(pr, mxGetPr(a), mxGetPr(s), form, scratch);
        mxFree(block);
        mxArray *out[2] = {s, a};
        gw_place(nlhs, plhs, out, 2);
        return;
    }
    mxArray *sh = copy_of(shrunk, mxUINT8_CLASS, n, 1);
    if (o == OP_CHECK) {
        const partition_terms t = partition_check(pr, lay, {mxGetPr(a), nullptr, nullptr, (unsigned char *)mxGetData(sh),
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
    const partition_state st = {mxGetPr(a), mxGetPr(next_step), (int32_t *)mxGetData(ac), (unsigned char *)mxGetData(sh),
                                &count};
    const partition_round_options ro = {sigma, k, round, c.opt.seed, c.opt.shrinking, (solver_bring)bring, form};
    const partition_round_result r = partition_round(pr, lay, ro, st, (const double *)w, mxGetPr(u), scratch);
    mxFree(block);
    const double moved[4] = {r.gain, r.spread, r.band.most, r.band.least};
    mxArray *out[8] = {a, ac, sh, mxCreateDoubleScalar((double)count), mxCreateDoubleScalar((double)r.visits), u,
                       next_step, copy_of(moved, mxDOUBLE_CLASS, 4, 8)};
    gw_place(nlhs, plhs, out, 8);
}
