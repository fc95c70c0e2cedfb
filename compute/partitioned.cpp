/* The partitioned solver of partitioned.h: a partition's round and
 * check, the driver's arithmetic, and the run on threads. */
#include "compute/compiler.h"

#include "compute/partitioned.h"

#include "compute/descent_steps.h"
#include "compute/grouping.h"
#include "compute/loss.h"
#include "compute/parts.h"
#include "compute/scratch.h"

#include <chrono>
#include <math.h>
#include <string.h>

namespace {

/* One partition's scratch, carved from the caller's block. */
struct partition_buffers {
    double *visits;         /* n */
    int32_t *order;         /* 4n: the grouping's sort */
    int32_t *group_of_visit;/* n */
    descent_group *groups;  /* n */
    unsigned char *flags;   /* n */
    double *highest;        /* n: each group's largest hinge at a check */
    double *q;              /* n: the curvatures scaled by sigma */
    const float **cols;     /* n: the columns a sum or a check walks, */
    int64_t *lens;          /* n  their lengths, */
    double *coefs;          /* n  and coefficients or scores */
    double *local;          /* dim: w + sigma u */
};

int64_t carve(uintptr_t base, int64_t n, int64_t dim, partition_buffers *b)
{
    scratch_carver carve(base);
    carve.take(&b->visits, n);
    carve.take(&b->order, 4 * n);
    carve.take(&b->group_of_visit, n);
    carve.take(&b->groups, n);
    carve.take(&b->flags, n);
    carve.take(&b->highest, n);
    carve.take(&b->q, n);
    carve.take(&b->cols, n);
    carve.take(&b->lens, n);
    carve.take(&b->coefs, n);
    carve.take(&b->local, dim);
    return carve.bytes;
}

/* The local subproblem's kernels: the gradient at local = w + sigma u,
 * the curvatures scaled by sigma (q already is), each step moving local
 * (u is read off it after the pass). */
struct local_kernels {
    const descent_problem &pr;
    const descent_state &st;
    const descent_groups &gr;
    double sigma;

    double dot(const double *local, const float *x) const { return block_dot(local, x); }
    double pair_dot(const float *x, const float *y) const { return sigma * block_pair_dot(x, y); }
    BLOCKFIT_FORCE_INLINE void ahead(const float *x, int64_t len) const { block_prefetch_through(x, len, 64); }
    BLOCKFIT_FORCE_INLINE void ahead_state(int64_t ei, int64_t gi) const { prefetch_visit(pr, st, gr, ei, gi); }
    void single(double *local, const float *x, int64_t xlen, double d) const
    {
        const double sd = sigma * d;
        block_axpy_many(local, &x, &xlen, &sd, 1, pr.form);
    }
    void pair(double *local, const float *x, int64_t xlen, const float *y, int64_t ylen, double delta) const
    {
        const float *const cols[2] = {x, y};
        const int64_t lens[2] = {xlen, ylen};
        const double sa[2] = {sigma * delta, -(sigma * delta)};
        block_axpy_many(local, cols, lens, sa, 2, pr.form);
    }
};

/* The examples set aside that the round brings back (bring 1: those
 * marked 2; 2: all), appended in example order. */
void bring_back(const partition_state &st, int64_t n, solver_bring bring)
{
    if (bring == SOLVER_BRING_NONE) return;
    for (int64_t e = 0; e < n; ++e)
        if (st.shrunk[e] == SHRINK_ASIDE_TURNED || (bring == SOLVER_BRING_ALL && st.shrunk[e] != SHRINK_ACTIVE)) {
            st.shrunk[e] = SHRINK_ACTIVE;
            st.active[(*st.count)++] = (int32_t)(e + 1);
        }
}

} // namespace

solver_problem partition_of(const solver_problem &pr, int64_t first, int64_t n)
{
    solver_problem partition = pr;
    partition.N = n;
    if (pr.X.starts)
        partition.X.starts = pr.X.starts + first;
    else
        partition.X.data = pr.X.data + first * pr.X.rows;
    if (pr.R > 0) partition.ids = pr.ids + first * pr.R;
    partition.b = pr.b + first;
    if (pr.example_weights) partition.example_weights = pr.example_weights + first;
    return partition;
}

int64_t partition_split_fault(const solver_problem &pr, const int64_t *sizes, int64_t partitions, void *scratch)
{
    if (partitions <= 1) return 0;
    if (pr.R == 0) return pr.N > sizes[0] ? sizes[0] + 1 : 0;  /* one group of all */
    int32_t *order;
    const int32_t *group_of = solver_group_all(pr, nullptr, scratch, &order).group_of_visit;
    /* each group's partition: the first seen, in example order */
    int32_t *partition = order;  /* the sort's scratch, free again */
    for (int64_t g = 0; g < pr.N; ++g) partition[g] = -1;
    int64_t e = 0;
    for (int64_t k = 0; k < partitions; ++k)
        for (int64_t i = 0; i < sizes[k]; ++i, ++e) {
            int32_t &owner = partition[group_of[e] - 1];
            if (owner < 0)
                owner = (int32_t)k;
            else if (owner != k)
                return e + 1;
        }
    return 0;
}

int64_t partition_scratch_bytes(const solver_problem &partition)
{
    partition_buffers unused;
    const int64_t bytes = carve(0, partition.N, partition.dim, &unused);
    return bytes > partition_layout_scratch_bytes(partition.N) ? bytes : partition_layout_scratch_bytes(partition.N);
}

int64_t partition_layout_scratch_bytes(int64_t n)
{
    return solver_start_scratch_bytes(n);
}

int64_t partition_lay_out(const solver_problem &partition, const partition_layout &lay, void *scratch)
{
    const int64_t n = partition.N;
    for (int64_t e = 0; e < n; ++e) lay.q[e] = solver_norm(partition, e + 1);
    int32_t *order;
    const descent_groups groups = solver_group_all(partition, nullptr, scratch, &order);
    memcpy(lay.group_of, groups.group_of_visit, (size_t)n * sizeof(int32_t));
    int64_t count = 0;
    for (int64_t e = 0; e < n; ++e) count = lay.group_of[e] > count ? lay.group_of[e] : count;
    return count;
}

namespace {

template <class Loss>
partition_round_result round_loss(const solver_problem &partition, const partition_layout &lay,
                                  const partition_round_options &opt, const partition_state &st, const double *w,
                                  double *u, void *scratch)
{
    partition_buffers bf;
    carve((uintptr_t)scratch, partition.N, partition.dim, &bf);
    bring_back(st, partition.N, opt.bring);
    const int64_t n = *st.count;
    solver_visit_order(opt.seed, opt.round + (opt.k << 40), st.active, n, bf.visits);
    solver_start_groups(lay.group_of, st.alpha, bf.visits, n, {bf.group_of_visit, bf.groups});
    for (int64_t p = 0; p < n; ++p) bf.flags[(int64_t)bf.visits[p] - 1] = 1;
    for (int64_t e = 0; e < partition.N; ++e) bf.q[e] = opt.sigma * lay.q[e];
    /* the pass moves the duals in place; their values before it wait in step */
    memcpy(st.step, st.alpha, (size_t)partition.N * sizeof(double));
    memcpy(bf.local, w, (size_t)partition.dim * sizeof(double));
    double gain = 0.0;
    const descent_groups groups = {bf.group_of_visit, bf.groups};
    const descent_problem problem = {partition.X, partition.b, bf.q, nullptr, 0, nullptr, partition.beta, opt.form,
                                     partition.example_weights};
    descent_band band = {0.0, 0.0};
    const descent_state state = {st.alpha, bf.local, bf.flags, &gain, &band};
    local_kernels kernels{problem, state, groups, opt.sigma};
    descent_steps<local_kernels, Loss>(problem, state, bf.visits, n, groups, kernels);
    double slope = 0.0, diagonal = 0.0;
    for (int64_t e = 0; e < partition.N; ++e) {
        const double moved = st.alpha[e];
        st.alpha[e] = st.step[e];
        st.step[e] = moved - st.step[e];
        const double c = example_bound(partition.beta, partition.example_weights, e);
        slope += Loss::diagonal_slope(st.alpha[e], st.step[e], c);
        diagonal += Loss::diagonal_curvature(st.step[e], c);
    }
    /* an example the pass moved (a pair step to 0) is 0 only if the
     * driver takes the whole step: it stays, since a later pass's group
     * sums count only the examples it visits */
    for (int64_t p = 0; p < n; ++p) {
        const int64_t e = (int64_t)bf.visits[p] - 1;
        if (st.step[e] != 0) bf.flags[e] = 1;
    }
    if (opt.shrinking) *st.count = solver_shrink(st.active, n, bf.flags, st.shrunk);
    double spread = 0.0;
    for (int64_t i = 0; i < partition.dim; ++i) {
        u[i] = (bf.local[i] - w[i]) / opt.sigma;
        spread += u[i] * u[i];
    }
    return {n, gain - slope, spread, diagonal, band};
}

} // namespace

partition_round_result partition_round(const solver_problem &partition, const partition_layout &lay,
                                       const partition_round_options &opt, const partition_state &st, const double *w,
                                       double *u, void *scratch)
{
    if (partition.loss == LOSS_SQUARED_HINGE) return round_loss<squared_hinge>(partition, lay, opt, st, w, u, scratch);
    return round_loss<grouped_hinge>(partition, lay, opt, st, w, u, scratch);
}

void partition_take_step(double *alpha, const double *step, int64_t n, double gamma)
{
    for (int64_t e = 0; e < n; ++e) alpha[e] = alpha[e] + gamma * step[e];
}

void partition_sum(const solver_problem &partition, const double *alpha, double *out, block_form form, void *scratch)
{
    partition_buffers bf;
    carve((uintptr_t)scratch, partition.N, partition.dim, &bf);
    int64_t count = 0;
    for (int64_t e = 0; e < partition.N; ++e)
        if (alpha[e] != 0.0) {
            bf.cols[count] = block_column(partition.X, e);
            bf.lens[count] = block_length(partition.X, e);
            bf.coefs[count++] = alpha[e];
        }
    memset(out, 0, (size_t)partition.dim * sizeof(double));
    block_axpy_many(out, bf.cols, bf.lens, bf.coefs, count, form);
}

namespace {

template <class Loss>
partition_terms check_loss(const solver_problem &partition, const partition_layout &lay, const partition_state &st,
                           const double *w, block_form form, void *scratch)
{
    partition_buffers bf;
    carve((uintptr_t)scratch, partition.N, partition.dim, &bf);
    for (int64_t e = 0; e < partition.N; ++e) {
        bf.cols[e] = block_column(partition.X, e);
        bf.lens[e] = block_length(partition.X, e);
    }
    block_dot_many(w, bf.cols, bf.lens, partition.N, bf.coefs, form);
    const loss_sums sums = loss_sums_at<Loss>(bf.coefs, partition.b, st.alpha, lay.group_of, partition.N, lay.groups,
                                              partition.beta, partition.example_weights, bf.highest);
    partition_terms t = {sums.group_terms, sums.gains, 0, 0};
    for (int64_t e = 0; e < partition.N; ++e)
        if (st.shrunk[e] != SHRINK_ACTIVE) {
            const double c = example_bound(partition.beta, partition.example_weights, e);
            const bool turned = Loss::gradient(bf.coefs[e], partition.b[e], st.alpha[e], c) <= 0;
            st.shrunk[e] = turned ? SHRINK_ASIDE_TURNED : SHRINK_ASIDE;
            t.marked += turned;
            ++t.set_aside;
        }
    return t;
}

} // namespace

partition_terms partition_check(const solver_problem &partition, const partition_layout &lay, const partition_state &st,
                                const double *w, block_form form, void *scratch)
{
    if (partition.loss == LOSS_SQUARED_HINGE) return check_loss<squared_hinge>(partition, lay, st, w, form, scratch);
    return check_loss<grouped_hinge>(partition, lay, st, w, form, scratch);
}

void partition_add(double *v, const double *u, int64_t dim)
{
    for (int64_t i = 0; i < dim; ++i) v[i] = v[i] + u[i];
}

int64_t partition_chunks(int64_t dim)
{
    return (dim + PARTITION_CHUNK - 1) / PARTITION_CHUNK;
}

namespace {

/* The elements [begin, end) of chunk c of dim. */
part_span chunk_of(int64_t dim, int64_t c)
{
    const int64_t begin = c * PARTITION_CHUNK;
    return {begin, begin + PARTITION_CHUNK < dim ? begin + PARTITION_CHUNK : dim};
}

} // namespace

void partition_add_chunk(const double *changes, int64_t partitions, double *sum, int64_t dim, int64_t c)
{
    const part_span mine = chunk_of(dim, c);
    for (int64_t i = mine.begin; i < mine.end; ++i) sum[i] = 0.0;
    for (int64_t k = 0; k < partitions; ++k)
        partition_add(sum + mine.begin, changes + k * dim + mine.begin, mine.end - mine.begin);
}

partition_along partition_sum_chunk(const double *changes, int64_t partitions, const double *w, double *sum, int64_t dim,
                                    int64_t c)
{
    partition_add_chunk(changes, partitions, sum, dim, c);
    const part_span mine = chunk_of(dim, c);
    partition_along a = {0.0, 0.0};
    for (int64_t i = mine.begin; i < mine.end; ++i) a.along += w[i] * sum[i];
    for (int64_t i = mine.begin; i < mine.end; ++i) a.length += sum[i] * sum[i];
    return a;
}

partition_step partition_scale(const double *gain, const double *spread, const double *diagonal, int64_t partitions,
                               double sigma, const partition_along &total)
{
    double gains = 0.0, spreads = 0.0, diagonals = 0.0;
    for (int64_t k = 0; k < partitions; ++k) gains += gain[k];
    for (int64_t k = 0; k < partitions; ++k) spreads += spread[k];
    for (int64_t k = 0; k < partitions; ++k) diagonals += diagonal[k];
    /* the bound's maximiser over [0, 1]; no curvature: all of it (the
     * duals' gains alone are positive) */
    const double slope = gains - total.along;
    const double curvature = total.length + diagonals;
    double gamma = curvature > 0 ? slope / curvature : 1.0;
    if (!(gamma > 0)) gamma = 0.0;  /* NaN too */
    if (gamma > 1) gamma = 1.0;
    const double overlap = spreads > 0 ? total.length / spreads : 1.0;
    double next = spreads > 0 ? 2.0 * overlap - 1.0 : sigma;
    if (!(next >= 1)) next = 1.0;
    if (next > (double)partitions) next = (double)partitions;
    return {gamma, next, overlap};
}

void partition_move_chunk(double *v, const double *sum, double gamma, int64_t dim, int64_t c)
{
    const part_span mine = chunk_of(dim, c);
    for (int64_t i = mine.begin; i < mine.end; ++i) v[i] = v[i] + gamma * sum[i];
}

partition_step partition_aggregate(const double *changes, const double *gain, const double *spread,
                                   const double *diagonal, int64_t partitions, double sigma, const double *w, double *sum,
                                   double *v, int64_t dim)
{
    const int64_t chunks = partition_chunks(dim);
    partition_along total = {0.0, 0.0};
    for (int64_t c = 0; c < chunks; ++c) {
        const partition_along a = partition_sum_chunk(changes, partitions, w, sum, dim, c);
        total.along += a.along;
        total.length += a.length;
    }
    const partition_step step = partition_scale(gain, spread, diagonal, partitions, sigma, total);
    for (int64_t c = 0; c < chunks; ++c) partition_move_chunk(v, sum, step.gamma, dim, c);
    return step;
}

solver_gap_terms partition_gap(const double *losses, const double *gain, int64_t partitions, const double *w, int64_t dim,
                               double beta)
{
    double terms = 0.0, gains = 0.0, norm = 0.0;
    for (int64_t k = 0; k < partitions; ++k) terms += losses[k];
    for (int64_t k = 0; k < partitions; ++k) gains += gain[k];
    for (int64_t i = 0; i < dim; ++i) norm += w[i] * w[i];
    return {loss_primal(norm, terms, beta), loss_dual(norm, gains)};
}

descent_band partition_band(const descent_band *bands, int64_t partitions)
{
    descent_band b = {0.0, 0.0};
    for (int64_t k = 0; k < partitions; ++k) {
        if (bands[k].most > b.most) b.most = bands[k].most;
        if (bands[k].least < b.least) b.least = bands[k].least;
    }
    return b;
}

namespace {

/* The scratch of a partitioned run: each partition's own, its change of
 * v, and the driver's. */
struct run_buffers {
    char *partition_scratch;     /* partitions blocks of `each` bytes */
    int64_t each;
    double *changes;        /* partitions x dim: u_k, then the exact sums at a check */
    double *q;              /* N: the partitions' layouts, each in its range */
    int32_t *group_of;      /* N */
    int64_t *groups;        /* partitions */
    int32_t *active;        /* N: the partitions' active lists, each in its range */
    unsigned char *shrunk;  /* N */
    int64_t *counts;        /* partitions */
    double *step;           /* N: the partitions' steps, each in its range */
    double *trial;          /* N: the duals of partitions_pay's rounds */
    int64_t *visited;       /* partitions */
    double *moved, *spread, *diagonal; /* partitions: a round's gains, spreads and diagonals */
    descent_band *bands;    /* partitions: a round's bands */
    double *losses, *gain;  /* partitions: a check's terms */
    double *sum;            /* dim: a round's summed change */
    partition_along *along; /* partition_chunks(dim): its terms by chunk */
    double *v, *w;          /* dim: v as the rounds keep it, w = Pi(v) */
};

int64_t carve_run(uintptr_t base, const solver_problem &pr, const int64_t *sizes, int64_t partitions, run_buffers *b)
{
    int64_t each = 0;
    for (int64_t k = 0, first = 0; k < partitions; first += sizes[k++]) {
        const int64_t bytes = partition_scratch_bytes(partition_of(pr, first, sizes[k]));
        each = bytes > each ? bytes : each;
    }
    scratch_carver carve(base);
    b->each = each;
    carve.take(&b->partition_scratch, partitions * each);
    carve.take(&b->changes, partitions * pr.dim);
    carve.take(&b->q, pr.N);
    carve.take(&b->group_of, pr.N);
    carve.take(&b->groups, partitions);
    carve.take(&b->active, pr.N);
    carve.take(&b->shrunk, pr.N);
    carve.take(&b->counts, partitions);
    carve.take(&b->step, pr.N);
    carve.take(&b->trial, pr.N);
    carve.take(&b->visited, partitions);
    carve.take(&b->moved, partitions);
    carve.take(&b->spread, partitions);
    carve.take(&b->diagonal, partitions);
    carve.take(&b->bands, partitions);
    carve.take(&b->losses, partitions);
    carve.take(&b->gain, partitions);
    carve.take(&b->sum, pr.dim);
    carve.take(&b->along, partition_chunks(pr.dim));
    carve.take(&b->v, pr.dim);
    carve.take(&b->w, pr.K > 0 ? pr.dim : 0);
    return carve.bytes;
}

struct partitioned_run {
    const solver_problem &pr;
    const int64_t *sizes;
    int64_t partitions;
    const solver_options &opt;
    const solver_state &st;
    const run_buffers &bf;
    const int64_t *first;   /* partitions: each partition's first example (from 0) */
    part_crew &crew;

    solver_problem partition(int64_t k) const { return partition_of(pr, first[k], sizes[k]); }
    partition_state state(int64_t k) const
    {
        return {st.alpha + first[k], bf.step + first[k], bf.active + first[k], bf.shrunk + first[k], bf.counts + k};
    }
    partition_layout layout(int64_t k) const { return {bf.q + first[k], bf.group_of + first[k], bf.groups[k]}; }
    double *change(int64_t k) const { return bf.changes + k * pr.dim; }
    void *scratch(int64_t k) const { return bf.partition_scratch + k * bf.each; }
    const double *w() const { return pr.K > 0 ? bf.w : bf.v; }

    /* f(k) for every partition, on the crew */
    template <class Each>
    void each(const Each &f) const
    {
        crew.each(partitions, f);
    }

    /* Every partition's layout, then v and w of the warm start. */
    void lay_out() const
    {
        each([&](int64_t k) { bf.groups[k] = partition_lay_out(partition(k), layout(k), scratch(k)); });
        exact();
    }

    /* v = the partitions' exact sums, added in partition order; w = Pi(v) */
    void exact() const
    {
        each([&](int64_t k) { partition_sum(partition(k), st.alpha + first[k], change(k), opt.form, scratch(k)); });
        crew.each(partition_chunks(pr.dim),
                  [&](int64_t c) { partition_add_chunk(bf.changes, partitions, bf.v, pr.dim, c); });
        if (pr.K > 0) solver_project(bf.v, pr.P, pr.K, bf.w, pr.dim);
    }

    /* The round's summed step at the line search's scale: v moved, w =
     * Pi(v), and every partition's step taken. */
    partition_step aggregate(double sigma) const
    {
        const int64_t dim = pr.dim, chunks = partition_chunks(dim);
        crew.each(chunks,
                  [&](int64_t c) { bf.along[c] = partition_sum_chunk(bf.changes, partitions, w(), bf.sum, dim, c); });
        partition_along total = {0.0, 0.0};
        for (int64_t c = 0; c < chunks; ++c) {
            total.along += bf.along[c].along;
            total.length += bf.along[c].length;
        }
        const partition_step step = partition_scale(bf.moved, bf.spread, bf.diagonal, partitions, sigma, total);
        /* units: the chunks of v, then the partitions */
        crew.each(chunks + partitions, [&](int64_t unit) {
            if (unit < chunks)
                partition_move_chunk(bf.v, bf.sum, step.gamma, dim, unit);
            else
                partition_take_step(st.alpha + first[unit - chunks], bf.step + first[unit - chunks], sizes[unit - chunks],
                                    step.gamma);
        });
        if (pr.K > 0) solver_project(bf.v, pr.P, pr.K, bf.w, pr.dim);
        return step;
    }

    /* One round of every partition, then its summed step. */
    partition_step round_of(int64_t round, double sigma, solver_bring bring) const
    {
        each([&](int64_t k) {
            const partition_round_options o = {sigma, k, round, opt.seed, opt.shrinking, bring, opt.form};
            const partition_round_result r =
                partition_round(partition(k), layout(k), o, state(k), w(), change(k), scratch(k));
            bf.visited[k] = r.visits;
            bf.moved[k] = r.gain;
            bf.spread[k] = r.spread;
            bf.diagonal[k] = r.diagonal;
            bf.bands[k] = r.band;
        });
        return aggregate(sigma);
    }

    /* v and w exact, and the gap's terms */
    solver_gap_terms check() const
    {
        exact();
        each([&](int64_t k) {
            const partition_terms t = partition_check(partition(k), layout(k), state(k), w(), opt.form, scratch(k));
            bf.losses[k] = t.losses;
            bf.gain[k] = t.gain;
        });
        return partition_gap(bf.losses, bf.gain, partitions, w(), pr.dim, pr.beta);
    }
};

} // namespace

int64_t partitioned_scratch_bytes(const solver_problem &pr, const int64_t *sizes, int64_t partitions)
{
    if (partitions <= 1) return solver_scratch_bytes(pr);
    run_buffers unused;
    return carve_run(0, pr, sizes, partitions, &unused) + (partitions * 8 + 63) / 64 * 64;
}

namespace {

/* The run's buffers carved and its partitions' states fresh; returns
 * each partition's first example (in the scratch after the buffers). */
const int64_t *start_run(const solver_problem &pr, const int64_t *sizes, int64_t partitions, void *scratch, run_buffers *bf)
{
    const int64_t used = carve_run((uintptr_t)scratch, pr, sizes, partitions, bf);
    int64_t *first = (int64_t *)((char *)scratch + used);
    for (int64_t k = 0, at = 0; k < partitions; at += sizes[k++]) first[k] = at;
    for (int64_t k = 0; k < partitions; ++k) {
        for (int64_t e = 0; e < sizes[k]; ++e) bf->active[first[k] + e] = (int32_t)(e + 1);
        bf->counts[k] = sizes[k];
    }
    memset(bf->shrunk, 0, (size_t)pr.N);
    return first;
}

int crew_size(const solver_options &opt, int64_t partitions)
{
    const int threads = opt.threads < partitions ? (opt.threads > 1 ? opt.threads : 1) : (int)partitions;
    return threads < (int)MOST_PARTS ? threads : (int)MOST_PARTS;
}

} // namespace

bool partitions_may_pay(const solver_problem &pr, int64_t partitions)
{
    if (pr.N < CHOSEN_LEAST_N || partitions <= 1) return false;
    int64_t stored = 0;
    for (int64_t e = 0; e < pr.N; ++e) stored += block_length(pr.X, e);
    return stored >= CHOSEN_LEAST_STORED && partitions * pr.dim <= stored / 2;
}

bool partitions_pay(const solver_problem &pr, const int64_t *sizes, int64_t partitions, const solver_options &opt,
                    double *alpha, void *scratch)
{
    if (!partitions_may_pay(pr, partitions)) return false;
    run_buffers bf;
    const int64_t *first = start_run(pr, sizes, partitions, scratch, &bf);
    memcpy(bf.trial, alpha, (size_t)pr.N * sizeof(double));
    const solver_state st = {bf.trial, nullptr, nullptr};
    double overlap = HUGE_VAL;
    run_crew(crew_size(opt, partitions), [&](part_crew &crew) {
        const partitioned_run run = {pr, sizes, partitions, opt, st, bf, first, crew};
        run.lay_out();
        /* the first rounds on a copy of the warm start */
        double sigma = 1.0;
        overlap = 0.0;
        for (int64_t round = 1; round <= CHOSEN_PROBE_ROUNDS && overlap <= CHOSEN_MOST_OVERLAP; ++round) {
            const partition_step step = run.round_of(round, sigma, SOLVER_BRING_NONE);
            sigma = step.sigma;
            overlap = step.overlap;
        }
    });
    return overlap <= CHOSEN_MOST_OVERLAP;
}

solver_result solve_partitioned(const solver_problem &pr, const int64_t *sizes, int64_t partitions,
                                const solver_options &opt, const solver_state &st, void *scratch,
                                const solver_report &report)
{
    if (partitions <= 1) return solve(pr, opt, st, scratch, report);
    const auto began = std::chrono::steady_clock::now();
    auto elapsed = [&] { return std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count(); };
    run_buffers bf;
    const int64_t *first = start_run(pr, sizes, partitions, scratch, &bf);
    solver_result result = {0, SOLVER_PASS_LIMIT, 0.0, 0.0, 0.0};
    run_crew(crew_size(opt, partitions), [&](part_crew &crew) {
        const partitioned_run run = {pr, sizes, partitions, opt, st, bf, first, crew};
        run.lay_out();
        solver_driver d = solver_drive(pr.N, opt);
        double sigma = 1.0;
        auto rounds = [&](int64_t r, solver_bring bring) -> solver_round {
            /* every partition's round, then the summed step at the driver's scale */
            sigma = run.round_of(r, sigma, bring).sigma;
            int64_t visits = 0, active = 0;
            for (int64_t k = 0; k < partitions; ++k) {
                visits += bf.visited[k];
                active += bf.counts[k];
            }
            const descent_band band = partition_band(bf.bands, partitions);
            return {visits, active, band.most - band.least};
        };
        result = solver_run_rounds(d, rounds, [&] { return run.check(); }, elapsed, report);
    });
    memcpy(st.w, pr.K > 0 ? bf.w : bf.v, (size_t)pr.dim * sizeof(double));
    if (st.running) memcpy(st.running, bf.v, (size_t)pr.dim * sizeof(double));
    return result;
}
