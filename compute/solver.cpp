/* The solver of solver.h: passes, shrinking and the gap checks. */
#include "compute/compiler.h"

#include "compute/solver.h"

#include "compute/block_walk.h"
#include "compute/descent.h"
#include "compute/descent_steps.h"
#include "compute/grouping.h"
#include "compute/loss.h"
#include "compute/parts.h"
#include "compute/scratch.h"

#include <chrono>
#include <math.h>
#include <string.h>

namespace {

/* The scratch of one call, carved from the caller's block. */
struct buffers {
    const float **cols;     /* N: each example's column */
    int64_t *lens;          /* N: its elements */
    int32_t *group_of;      /* N: each example's group, from 1 */
    double *visits;         /* N: this pass's visit list */
    int32_t *order;         /* 4N: the grouping's sort */
    int32_t *group_of_visit;/* N */
    descent_group *groups;  /* N */
    int32_t *active;        /* N: the examples visited, from 1 */
    unsigned char *shrunk;  /* N */
    unsigned char *flags;   /* N */
    double *q;              /* N */
    double *scores;         /* N: w.x_e at a check */
    double *highest;        /* N: each group's largest hinge at a check */
    const float **nz_cols;  /* N: the columns of the nonzero duals */
    int64_t *nz_lens;       /* N */
    double *nz_alpha;       /* N */
    double *sum;            /* dim: the duals' sum v as the passes keep it */
    double *projected;      /* dim: Pi(v), the passes' w, when P lists weights */
    unsigned char *listed;  /* dim */
};

/* Lays the buffers out from address base (0: only measures) and returns
 * the bytes they take, each on a 64-byte boundary. */
int64_t carve(uintptr_t base, const solver_problem &pr, buffers *b)
{
    const int64_t N = pr.N, D = pr.dim, listed = pr.K > 0 ? D : 0;
    scratch_carver carve(base);
    carve.take(&b->cols, N);
    carve.take(&b->lens, N);
    carve.take(&b->group_of, N);
    carve.take(&b->visits, N);
    carve.take(&b->order, 4 * N);
    carve.take(&b->group_of_visit, N);
    carve.take(&b->groups, N);
    carve.take(&b->active, N);
    carve.take(&b->shrunk, N);
    carve.take(&b->flags, N);
    carve.take(&b->q, N);
    carve.take(&b->scores, N);
    carve.take(&b->highest, N);
    carve.take(&b->nz_cols, N);
    carve.take(&b->nz_lens, N);
    carve.take(&b->nz_alpha, N);
    carve.take(&b->sum, D);
    carve.take(&b->projected, listed);
    carve.take(&b->listed, listed);
    return carve.bytes;
}

/* The pass's kernels when P lists weights: the steps move the duals' sum v
 * and keep w = Pi(v) where they touched it (solver.h). */
struct projected_kernels {
    const descent_problem &pr;
    const descent_state &st;
    const descent_groups &gr;
    double *sum;

    double dot(const double *w, const float *x) const { return block_dot(w, x); }
    double pair_dot(const float *x, const float *y) const { return block_pair_dot(x, y); }
    BLOCKFIT_FORCE_INLINE void ahead(const float *x, int64_t len) const { block_prefetch_through(x, len, 64); }
    BLOCKFIT_FORCE_INLINE void ahead_state(int64_t ei, int64_t gi) const { prefetch_visit(pr, st, gr, ei, gi); }
    void single(double *w, const float *x, int64_t, double d) const
    {
        block_axpy_sum_project(sum, w, pr.listed, x, d);
    }
    void pair(double *w, const float *x, int64_t, const float *y, int64_t, double delta) const
    {
        block_axpy_sum_project(sum, w, pr.listed, x, delta);
        block_axpy_sum_project(sum, w, pr.listed, y, -delta);
    }
};

/* splitmix64: a well-mixed 64-bit sequence from any state. */
inline uint64_t next_random(uint64_t *state)
{
    uint64_t z = (*state += UINT64_C(0x9E3779B97F4A7C15));
    z = (z ^ (z >> 30)) * UINT64_C(0xBF58476D1CE4E5B9);
    z = (z ^ (z >> 27)) * UINT64_C(0x94D049BB133111EB);
    return z ^ (z >> 31);
}

/* One check of the gap over all examples. */
struct solver_run {
    const solver_problem &pr;
    const solver_options &opt;
    const solver_state &st;
    const buffers &bf;
    int64_t groups;  /* how many groups, G */
};

/* v = sum_e alpha_e x_e over the nonzero duals in example order into
 * `out`, the output shared among the parts by ranges of indices (each
 * element formed by one part, in example order). */
void exact_sum(const solver_run &run, double *out)
{
    const solver_problem &pr = run.pr;
    const buffers &bf = run.bf;
    int64_t count = 0, values = 0;
    for (int64_t e = 0; e < pr.N; ++e)
        if (run.st.alpha[e] != 0.0) {
            bf.nz_cols[count] = bf.cols[e];
            bf.nz_lens[count] = bf.lens[e];
            bf.nz_alpha[count] = run.st.alpha[e];
            ++count;
            values += bf.lens[e];
        }
    memset(out, 0, (size_t)pr.dim * sizeof(double));
    /* split by output ranges, every part walks every column: for short
     * blocks that costs more than one thread's sum */
    const bool long_blocks = first_blocks_hold_many(count, [&](int64_t k, const float **x, int64_t *len) {
        *x = bf.nz_cols[k];
        *len = bf.nz_lens[k];
        return true;
    });
    const int parts = long_blocks ? parts_for(values, pr.dim, PARTS_BY_INDICES, run.opt.threads) : 1;
    run_parts(parts, [&](int t) {
        const part_span mine = span_of_part(pr.dim, t, parts);
        block_axpy_many_range(out, bf.nz_cols, bf.nz_lens, bf.nz_alpha, count, {mine.begin, mine.end},
                              run.opt.form);
    });
}

/* The gap of alpha and its model w = Pi(sum_e alpha_e x_e), written to
 * st.w; bf.scores receives w.x_e for every example. */
template <class Loss>
solver_gap_terms check_gap(const solver_run &run)
{
    const solver_problem &pr = run.pr;
    const buffers &bf = run.bf;
    double *w = run.st.w;
    exact_sum(run, w);
    if (pr.K > 0) solver_project(w, pr.P, pr.K, w, pr.dim);
    const int parts = parts_for(block_elements(pr.X, pr.N), pr.N, PARTS_BY_COLUMNS, run.opt.threads);
    run_parts(parts, [&](int t) {
        const part_span mine = span_of_part(pr.N, t, parts);
        const int64_t lo = mine.begin, hi = mine.end;
        block_dot_many(w, bf.cols + lo, bf.lens + lo, hi - lo, bf.scores + lo, run.opt.form);
    });
    const loss_sums sums = loss_sums_at<Loss>(bf.scores, pr.b, run.st.alpha, bf.group_of, pr.N, run.groups, pr.beta,
                                              pr.example_weights, bf.highest);
    double norm = 0.0;
    for (int64_t i = 0; i < pr.dim; ++i) norm += w[i] * w[i];
    return {loss_primal(norm, sums.group_terms, pr.beta), loss_dual(norm, sums.gains)};
}

/* One pass over the n visits in bf.visits; band receives the range of
 * their projected gradients. */
template <class Loss>
void run_pass(const solver_run &run, int64_t n, descent_band *band)
{
    const solver_problem &pr = run.pr;
    const buffers &bf = run.bf;
    solver_start_groups(bf.group_of, run.st.alpha, bf.visits, n, {bf.group_of_visit, bf.groups});
    for (int64_t p = 0; p < n; ++p) bf.flags[(int64_t)bf.visits[p] - 1] = 1;
    double acc = 0.0;
    const descent_groups groups = {bf.group_of_visit, bf.groups};
    const descent_problem problem = {pr.X, pr.b, bf.q, pr.P, pr.K, bf.listed, pr.beta, run.opt.form,
                                     pr.example_weights};
    if (pr.K == 0) {
        descent_pass(problem, {run.st.alpha, bf.sum, bf.flags, &acc, band}, bf.visits, n, groups, pr.loss);
        return;
    }
    const descent_state state = {run.st.alpha, bf.projected, bf.flags, &acc, band};
    projected_kernels kernels{problem, state, groups, bf.sum};
    descent_steps<projected_kernels, Loss>(problem, state, bf.visits, n, groups, kernels);
}

} // namespace

namespace {

/* The grouping's arrays for all N examples, carved from base (0: only
 * measures); returns the bytes they take. */
int64_t carve_start(uintptr_t base, int64_t N, double **visits, int32_t **order, descent_groups *groups)
{
    scratch_carver carve(base);
    carve.take(visits, N);
    carve.take(order, 4 * N);
    carve.take(&groups->group_of_visit, N);
    carve.take(&groups->group, N);
    return carve.bytes;
}

} // namespace

int64_t solver_scratch_bytes(const solver_problem &pr)
{
    buffers unused;
    return carve(0, pr, &unused);
}

int64_t solver_dimension(const block_matrix &X, int64_t N)
{
    int64_t largest = 0;
    for (int64_t e = 0; e < N; ++e)
        each_block(block_column(X, e), [&](int64_t first, const float *, int64_t n) {
            largest = first + n - 1 > largest ? first + n - 1 : largest;
        });
    return largest;
}

int64_t solver_start_scratch_bytes(int64_t N)
{
    double *visits;
    int32_t *order;
    descent_groups groups;
    return carve_start(0, N, &visits, &order, &groups);
}

descent_groups solver_group_all(const solver_problem &pr, const double *alpha, void *scratch, int32_t **order)
{
    double *visits;
    descent_groups groups;
    carve_start((uintptr_t)scratch, pr.N, &visits, order, &groups);
    for (int64_t e = 0; e < pr.N; ++e) visits[e] = (double)(e + 1);
    memset(groups.group_of_visit, 0, (size_t)pr.N * sizeof(int32_t));
    memset((void *)groups.group, 0, (size_t)pr.N * sizeof(descent_group));
    group_examples(pr.ids, pr.R, alpha ? alpha : visits, visits, pr.N, *order, groups);
    return groups;
}

int64_t solver_start_fault(const solver_problem &pr, const double *alpha, void *scratch, double *group_sum,
                           double *bound)
{
    for (int64_t e = 0; e < pr.N; ++e)
        if (!(alpha[e] >= 0 && alpha[e] < HUGE_VAL)) {
            *group_sum = alpha[e];
            return e + 1;
        }
    int32_t *order;
    const descent_groups groups = solver_group_all(pr, alpha, scratch, &order);
    for (int64_t e = 0; e < pr.N; ++e) {
        const double c = example_bound(pr.beta, pr.example_weights, e);
        const double cap = pr.loss == LOSS_SQUARED_HINGE ? squared_hinge::dual_upper(c)
                           : pr.loss == LOSS_LOGISTIC    ? logistic::dual_upper(c)
                                                         : grouped_hinge::dual_upper(c);
        const double sum = groups.group[groups.group_of_visit[e] - 1].dual_sum;
        if (sum > cap + 1e-9 * cap) {
            *group_sum = sum;
            *bound = cap;
            return e + 1;
        }
    }
    return 0;
}

double solver_norm(const solver_problem &pr, int64_t e)
{
    double sum = 0.0;
    each_block(block_column(pr.X, e - 1), [&](int64_t, const float *v, int64_t n) {
        for (int64_t t = 0; t < n; ++t) sum += (double)v[t] * (double)v[t];
    });
    return sum;
}

void solver_visit_order(uint32_t seed, int64_t pass, const int32_t *active, int64_t count, double *v)
{
    uint64_t state = ((uint64_t)seed << 32) ^ (uint64_t)pass;
    for (int64_t i = 0; i < count; ++i) v[i] = active[i];
    /* Fisher-Yates from the top: place i takes one of places 0 .. i */
    for (int64_t i = count - 1; i > 0; --i) {
        const uint64_t r = next_random(&state) >> 32;
        const int64_t j = (int64_t)((r * (uint64_t)(i + 1)) >> 32);
        const double t = v[i];
        v[i] = v[j];
        v[j] = t;
    }
}

void solver_start_groups(const int32_t *group_of, const double *alpha, const double *visits, int64_t n,
                         const descent_groups &groups)
{
    for (int64_t p = 0; p < n; ++p) {
        const int64_t e = (int64_t)visits[p];
        const int32_t g = group_of[e - 1];
        groups.group_of_visit[p] = g;
        groups.group[g - 1] = descent_group{0.0, 0.0, 0};
    }
    for (int64_t p = 0; p < n; ++p) {
        const int64_t e = (int64_t)visits[p];
        descent_group &group = groups.group[groups.group_of_visit[p] - 1];
        group.dual_sum = group.dual_sum + alpha[e - 1];
        if (alpha[e - 1] > 0) group.partner = (int32_t)e;
    }
}

void solver_project(const double *v, const uint32_t *P, int64_t K, double *w, int64_t dim)
{
    if (w != v) memcpy(w, v, (size_t)dim * sizeof(double));
    for (int64_t i = 0; i < K; ++i)
        if (w[P[i] - 1] < 0) w[P[i] - 1] = 0.0;
}

solver_schedule solver_schedule_start(int64_t N)
{
    return {0, 2 * N, HUGE_VAL};
}

bool solver_check_due(solver_schedule *s, int64_t visits, bool last, int64_t active_after)
{
    s->visits_since += visits;
    return last || active_after == 0 || s->visits_since >= s->next_check;
}

void solver_reschedule(solver_schedule &s, double gap, double primal, int64_t N, double tol)
{
    s.next_check = 2 * N;
    if (gap > 0 && gap < s.last_gap && s.last_gap < HUGE_VAL) {
        const double rate = log(s.last_gap / gap) / (double)s.visits_since;
        const double need = log(gap / (tol * primal)) / rate;
        /* need may be below 0 or -inf (the gap already within tol * primal, or tol * primal past the
         * range of a double): the fewest visits, which the floor below raises */
        if (need < (double)s.next_check) s.next_check = need > 0 ? (int64_t)(1.1 * need) + 1 : 1;
    }
    if (s.next_check < N / 4) s.next_check = N / 4 > 0 ? N / 4 : 1;
    s.visits_since = 0;
    s.last_gap = gap;
}

solver_settling solver_settling_start()
{
    return {-1.0};
}

bool solver_settled(const solver_settling &s, double band, const solver_schedule &schedule, int64_t N)
{
    return s.due >= 0 && band <= s.due && schedule.visits_since >= N / SETTLED_VISITS;
}

void solver_settle(solver_settling *s, double band)
{
    s->due = SETTLED_BAND * band;
}

bool solver_brings_all(int64_t active)
{
    return active == 0;
}

int64_t solver_shrink(int32_t *active, int64_t count, const unsigned char *flags, unsigned char *shrunk)
{
    int64_t kept = 0;
    for (int64_t i = 0; i < count; ++i) {
        const int32_t e = active[i];
        if (flags[e - 1])
            active[kept++] = e;
        else
            shrunk[e - 1] = SHRINK_ASIDE;
    }
    return kept;
}

solver_result solver_judge(double primal, double dual, int64_t pass, bool out_of_time, double tol)
{
    solver_result r = {pass, out_of_time ? SOLVER_TIME_LIMIT : SOLVER_PASS_LIMIT, primal, dual, primal - dual};
    if (r.gap <= tol * primal) r.stop = SOLVER_CONVERGED;
    return r;
}

solver_driver solver_drive(int64_t N, const solver_options &opt)
{
    solver_driver d;
    d.N = N;
    d.passes = opt.passes;
    d.tol = opt.tol;
    d.seconds = opt.seconds;
    d.schedule = solver_schedule_start(N);
    d.settling = solver_settling_start();
    d.active = N;
    d.out_of_time = d.last = false;
    d.record = {0, 0.0, 0, false, NAN, NAN, NAN};
    d.result = {0, SOLVER_PASS_LIMIT, 0.0, 0.0, 0.0};
    return d;
}

bool solver_round_done(solver_driver *d, int64_t round, int64_t visits, int64_t active, double band,
                       double elapsed)
{
    d->record = {round, elapsed, visits, false, d->record.primal, d->record.dual, d->record.gap};
    d->active = active;
    d->out_of_time = d->seconds > 0 && elapsed >= d->seconds;
    d->last = round == d->passes || d->out_of_time;
    const bool due = solver_check_due(&d->schedule, visits, d->last, active);
    if (round == 1) solver_settle(&d->settling, band);
    if (!due && !solver_settled(d->settling, band, d->schedule, d->N)) return false;
    solver_settle(&d->settling, band);
    return true;
}

solver_bring solver_checked(solver_driver *d, double primal, double dual)
{
    d->result = solver_judge(primal, dual, d->record.pass, d->out_of_time, d->tol);
    d->record.checked = true;
    d->record.primal = d->result.primal;
    d->record.dual = d->result.dual;
    d->record.gap = d->result.gap;
    solver_reschedule(d->schedule, d->result.gap, primal, d->N, d->tol);
    return solver_bring_after_check(*d);
}

solver_bring solver_bring_after_check(const solver_driver &d)
{
    return solver_brings_all(d.active) ? SOLVER_BRING_ALL : SOLVER_BRING_TURNED;
}

bool solver_stops(const solver_driver &d)
{
    return d.record.checked && (d.result.stop == SOLVER_CONVERGED || d.last);
}

namespace {

/* Each example's column, norm and group, once, and the passes' state from
 * the warm start: v and, when P lists weights, w = Pi(v). Returns the
 * number of groups. */
int64_t set_up(const solver_problem &pr, const solver_options &opt, const solver_state &st, const buffers &bf)
{
    const int64_t N = pr.N;
    for (int64_t e = 0; e < N; ++e) {
        bf.cols[e] = block_column(pr.X, e);
        bf.lens[e] = block_length(pr.X, e);
        bf.visits[e] = (double)(e + 1);
        bf.q[e] = solver_norm(pr, e + 1);
        bf.active[e] = (int32_t)(e + 1);
        bf.shrunk[e] = SHRINK_ACTIVE;
        bf.groups[e] = descent_group{0.0, 0.0, 0};
        bf.group_of[e] = 0;
    }
    group_examples(pr.ids, pr.R, st.alpha, bf.visits, N, bf.order, {bf.group_of, bf.groups});
    int64_t groups = 0;
    for (int64_t e = 0; e < N; ++e) groups = bf.group_of[e] > groups ? bf.group_of[e] : groups;
    if (pr.K > 0) {
        memset(bf.listed, 0, (size_t)pr.dim);
        for (int64_t i = 0; i < pr.K; ++i) bf.listed[pr.P[i] - 1] = 1;
    }
    exact_sum({pr, opt, st, bf, groups}, bf.sum);
    if (pr.K > 0) solver_project(bf.sum, pr.P, pr.K, bf.projected, pr.dim);
    return groups;
}

/* After a check: shrunk examples whose gradient is no longer positive
 * come back (all of them when nothing is left to visit). Returns how many
 * are active. */
template <class Loss>
int64_t bring_back(const solver_run &run, int64_t active, solver_bring bring)
{
    const buffers &bf = run.bf;
    const solver_problem &pr = run.pr;
    const bool all = bring == SOLVER_BRING_ALL;
    for (int64_t e = 0; e < pr.N; ++e)
        if (bf.shrunk[e] != SHRINK_ACTIVE &&
            (all ||
             Loss::gradient(bf.scores[e], pr.b[e], run.st.alpha[e], example_bound(pr.beta, pr.example_weights, e)) <=
                 0)) {
            bf.shrunk[e] = SHRINK_ACTIVE;
            bf.active[active++] = (int32_t)(e + 1);
        }
    return active;
}

} // namespace

namespace {

template <class Loss>
solver_result solve_loss(const solver_problem &pr, const solver_options &opt, const solver_state &st, void *scratch,
                         const solver_report &report)
{
    const auto began = std::chrono::steady_clock::now();
    auto elapsed = [&] { return std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count(); };
    buffers bf;
    carve((uintptr_t)scratch, pr, &bf);
    for (int64_t e = 0; e < pr.N; ++e)
        st.alpha[e] = Loss::start_dual(st.alpha[e], example_bound(pr.beta, pr.example_weights, e));
    const solver_run run = {pr, opt, st, bf, set_up(pr, opt, st, bf)};

    solver_driver d = solver_drive(pr.N, opt);
    int64_t active = pr.N;
    auto pass = [&](int64_t r, solver_bring bring) -> solver_round {
        if (bring != SOLVER_BRING_NONE) active = bring_back<Loss>(run, active, bring);
        solver_visit_order(opt.seed, r, bf.active, active, bf.visits);
        descent_band band = {0.0, 0.0};
        run_pass<Loss>(run, active, &band);
        const int64_t visits = active;
        if (opt.shrinking) active = solver_shrink(bf.active, active, bf.flags, bf.shrunk);
        return {visits, active, band.most - band.least};
    };
    const solver_result result = solver_run_rounds(d, pass, [&] { return check_gap<Loss>(run); }, elapsed, report);
    if (st.running) memcpy(st.running, bf.sum, (size_t)pr.dim * sizeof(double));
    return result;
}

} // namespace

solver_result solve(const solver_problem &pr, const solver_options &opt, const solver_state &st, void *scratch,
                    const solver_report &report)
{
    if (pr.loss == LOSS_SQUARED_HINGE) return solve_loss<squared_hinge>(pr, opt, st, scratch, report);
    if (pr.loss == LOSS_LOGISTIC) return solve_loss<logistic>(pr, opt, st, scratch, report);
    return solve_loss<grouped_hinge>(pr, opt, st, scratch, report);
}
