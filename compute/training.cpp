/* A training call's checks, taking and run (training.h). */
#include "compute/compiler.h"
#include "compute/training.h"

#include "compute/grouping.h"
#include "compute/scratch.h"

#include <math.h>
#include <string.h>

namespace {

fault fault_of(fault_kind kind, int64_t size = 0, int64_t entry = -1, double value = 0.0, double bound = 0.0)
{
    fault f = no_fault();
    f.kind = kind;
    f.size = size;
    f.entry = entry;
    f.value = value;
    f.bound = bound;
    return f;
}

/* A number option: not given (count 0) leaves *out as it is; else one
 * number of any class. */
bool number_option(const numbers &v, double *out)
{
    if (v.count == 0) return true;
    if (!is_numbers(v) || v.count != 1) return false;
    *out = number_at(v, 0);
    return true;
}

/* The scalar options, each refused with its own kind. */
fault scalars_fault(const training_args &a, training_call *c)
{
    const numbers *o = a.option;
    double v = 0;
    int64_t whole = 0;
    c->dim_given = o[TRAINING_DIM].count > 0;
    c->dim = INT32_MAX;
    v = 0;
    if (!number_option(o[TRAINING_DIM], &v) || (c->dim_given && !whole_in(v, 0, INT32_MAX, &whole)))
        return fault_of(FAULT_BAD_DIM, TRAINING_SHAPE);
    if (c->dim_given) c->dim = whole;
    v = 1000;
    if (!number_option(o[TRAINING_PASSES], &v) || !whole_in(v, 1, INT64_C(1) << 53, &c->opt.passes))
        return fault_of(FAULT_BAD_PASSES);
    v = 1e-3;
    if (!number_option(o[TRAINING_TOL], &v) || !(v > 0)) return fault_of(FAULT_BAD_TOL);
    c->opt.tol = v;
    v = HUGE_VAL;
    if (!number_option(o[TRAINING_SECONDS], &v) || !(v > 0)) return fault_of(FAULT_BAD_SECONDS);
    c->opt.seconds = v < HUGE_VAL ? v : 0.0;  /* the solver's 0: no limit */
    v = 1;
    if (!number_option(o[TRAINING_SHRINKING], &v) || !whole_in(v, 0, 1, &whole)) return fault_of(FAULT_BAD_SHRINKING);
    c->opt.shrinking = whole != 0;
    v = 0;
    if (!number_option(o[TRAINING_SEED], &v) || !whole_in(v, 0, INT64_C(4294967295), &whole))
        return fault_of(FAULT_BAD_SEED);
    c->opt.seed = (uint32_t)whole;
    v = 0;  /* quiet unless asked */
    if (!number_option(o[TRAINING_VERBOSE], &v) || !whole_in(v, 0, 1, &whole)) return fault_of(FAULT_BAD_VERBOSE);
    c->verbose = whole != 0;
    return no_fault();
}

/* P's entries: whole, from 1 to dim (dim: given, or the largest index of
 * X once known; before that, up to UINT32_MAX). */
fault P_fault(const numbers &P, int64_t dim, bool known)
{
    const int64_t last = known ? dim : (int64_t)UINT32_MAX;
    int64_t whole = 0;
    for (int64_t i = 0; i < P.count; ++i) {
        const double v = number_at(P, i);
        if (!whole_in(v, 1, last, &whole))
            return fault_of(FAULT_BAD_P, known ? TRAINING_BELOW : TRAINING_ENTRY, i, v, (double)dim);
    }
    return no_fault();
}

/* partitions: a count of equal contiguous ranges, from 1 to N (at most
 * MOST_PARTITIONS), or the sizes of two or more ranges in order, each 1
 * or more, summing to N. Not given: the data choose (training_run). */
fault partitions_fault(const numbers &v, training_call *c)
{
    c->partitions = 1;
    c->sizes_given = false;
    c->choose = v.count == 0;
    if (c->choose) return no_fault();
    const int64_t N = c->N;
    const int64_t most = N < (int64_t)MOST_PARTITIONS ? (N > 1 ? N : 1) : (int64_t)MOST_PARTITIONS;
    const bool count = is_numbers(v) && v.count == 1;
    int64_t whole = 0;
    if (count && whole_in(number_at(v, 0), 1, most, &whole)) {
        c->partitions = whole;
        return no_fault();
    }
    if (!is_numbers(v) || count || v.count > MOST_PARTITIONS)
        return fault_of(FAULT_BAD_PARTITIONS, TRAINING_SHAPE, -1, 0.0, (double)most);
    int64_t sum = 0;
    for (int64_t k = 0; k < v.count; ++k) {
        if (!whole_in(number_at(v, k), 1, N, &whole))
            return fault_of(FAULT_BAD_PARTITIONS, TRAINING_ENTRY, k, number_at(v, k));
        sum += whole;
    }
    if (sum != N) return fault_of(FAULT_BAD_PARTITIONS, TRAINING_SUM, -1, (double)sum, (double)N);
    c->sizes_given = true;
    c->partitions = v.count;
    return no_fault();
}

/* The warm start's kinds and lengths, before X's columns are checked. */
fault start_fault(const training_args &a, const training_call &c)
{
    const numbers &alpha = a.option[TRAINING_ALPHA], &w = a.option[TRAINING_W];
    if ((alpha.count && !is_numbers(alpha)) || (w.count && !is_numbers(w)))
        return fault_of(FAULT_BAD_START, START_NOT_NUMBERS);
    if (w.count && !alpha.count) return fault_of(FAULT_BAD_START, START_NO_ALPHA, -1, 0.0, (double)c.N);
    if (alpha.count && alpha.count != c.N)
        return fault_of(FAULT_BAD_START, START_ALPHA_LENGTH, -1, (double)alpha.count, (double)c.N);
    for (int64_t i = 0; i < alpha.count; ++i) {
        const double v = number_at(alpha, i);
        if (!(v > -HUGE_VAL && v < HUGE_VAL)) return fault_of(FAULT_BAD_START, START_ALPHA_NOT_FINITE, i, v);
    }
    for (int64_t i = 0; i < w.count; ++i) {
        const double v = number_at(w, i);
        if (!(v > -HUGE_VAL && v < HUGE_VAL)) return fault_of(FAULT_BAD_START, START_W_NOT_FINITE, i, v);
    }
    return no_fault();
}

/* The loss: not given, the hinge; else its number. */
fault loss_fault(const numbers &v, training_call *c)
{
    double code = LOSS_HINGE;
    int64_t whole = 0;
    if (!number_option(v, &code) || !whole_in(code, LOSS_HINGE, LOSS_LOGISTIC, &whole))
        return fault_of(FAULT_BAD_LOSS, TRAINING_SHAPE);
    c->loss = (solver_loss)whole;
    return no_fault();
}

/* The weights: N numbers, each finite and 0 or more, beta times each
 * finite (their groups' equality waits for the grouping: training_take). */
fault weights_fault(const numbers &v, training_call *c)
{
    c->weighted = v.count > 0;
    if (!c->weighted) return no_fault();
    if (!is_numbers(v) || v.count != c->N) return fault_of(FAULT_BAD_WEIGHTS, TRAINING_SHAPE, -1, 0.0, (double)c->N);
    for (int64_t e = 0; e < c->N; ++e) {
        const double x = number_at(v, e);
        if (!(x >= 0 && x < HUGE_VAL && c->beta * x < HUGE_VAL)) return fault_of(FAULT_BAD_WEIGHTS, TRAINING_ENTRY, e, x);
    }
    return no_fault();
}

/* The groups as the loss and the weights need them: of one example for
 * the squared hinge, of equal weights when weighted. scratch:
 * solver_start_scratch_bytes(N). */
fault groups_fault(const solver_problem &pr, void *scratch)
{
    const bool single = pr.loss != LOSS_HINGE;
    if (!single && !pr.example_weights) return no_fault();
    int32_t *order;
    const descent_groups groups = solver_group_all(pr, nullptr, scratch, &order);
    /* each group's first example, in the partner field, free here */
    for (int64_t g = 0; g < pr.N; ++g) groups.group[g].partner = 0;
    for (int64_t e = 0; e < pr.N; ++e) {
        descent_group &group = groups.group[groups.group_of_visit[e] - 1];
        if (group.partner == 0) {
            group.partner = (int32_t)(e + 1);
            continue;
        }
        fault f = fault_of(single ? FAULT_BAD_LOSS : FAULT_BAD_WEIGHTS, TRAINING_GROUP);
        f.column = e;
        if (single) return f;
        const double first = pr.example_weights[group.partner - 1], mine = pr.example_weights[e];
        if (mine != first) {
            f.value = mine;
            f.bound = first;
            return f;
        }
    }
    return no_fault();
}

/* The size of range k of `count` equal contiguous ranges of N. */
int64_t equal_range(int64_t N, int64_t count, int64_t k)
{
    return N * (k + 1) / count - N * k / count;
}

void chosen_sizes(int64_t N, int64_t *sizes)
{
    for (int64_t k = 0; k < CHOSEN_PARTITIONS; ++k) sizes[k] = equal_range(N, CHOSEN_PARTITIONS, k);
}

solver_problem bare_problem(const training_args &a, const training_call &c)
{
    return {a.matrix.X, c.N, nullptr, c.R, nullptr, c.beta, nullptr, c.K, c.dim, nullptr, c.loss};
}

} // namespace

fault training_fault(const training_args &a, int threads, training_call *c)
{
    const int64_t N = c->N = a.matrix.ncols;
    if (N > INT32_MAX) return fault_of(FAULT_TOO_MANY_EXAMPLES, 0, -1, (double)N, (double)INT32_MAX);
    if (!is_numbers(a.b) || a.b.count != N || (a.b_rows != 1 && a.b_cols != 1 && N > 0))
        return fault_of(FAULT_BAD_TARGETS, TRAINING_SHAPE, -1, 0.0, (double)N);
    for (int64_t e = 0; e < N; ++e) {
        const double v = number_at(a.b, e);
        if (!(v > -HUGE_VAL && v < HUGE_VAL) || (double)(float)v != v)
            return fault_of(FAULT_BAD_TARGETS, TRAINING_ENTRY, e, v);
    }
    c->R = a.id_rows;
    if (!is_numbers(a.ids) || a.ids.type == NUMBERS_LOGICAL || (c->R > 0 && a.id_columns != N))
        return fault_of(FAULT_BAD_IDS, TRAINING_SHAPE, -1, 0.0, (double)N);
    if (a.ids.type != NUMBERS_INT32) {
        int64_t whole = 0;
        for (int64_t i = 0; i < a.ids.count; ++i)
            if (!whole_in(number_at(a.ids, i), INT32_MIN, INT32_MAX, &whole))
                return fault_of(FAULT_BAD_IDS, TRAINING_ENTRY, i, number_at(a.ids, i));
    }
    c->beta = NAN;
    if (!number_option(a.beta, &c->beta) || !(c->beta >= 0 && c->beta < HUGE_VAL)) return fault_of(FAULT_BAD_BETA);

    fault f = scalars_fault(a, c);
    if (f.kind != FAULT_NONE) return f;
    const numbers &P = a.option[TRAINING_P];
    if (P.count && !is_numbers(P)) return fault_of(FAULT_BAD_P, TRAINING_SHAPE);
    c->K = P.count;
    f = P_fault(P, c->dim, c->dim_given);
    if (f.kind != FAULT_NONE) return f;
    f = start_fault(a, *c);
    if (f.kind != FAULT_NONE) return f;
    f = partitions_fault(a.option[TRAINING_PARTITIONS], c);
    if (f.kind != FAULT_NONE) return f;
    f = loss_fault(a.option[TRAINING_LOSS], c);
    if (f.kind != FAULT_NONE) return f;
    f = training_partitions_fault(c->loss, c->partitions);
    if (f.kind != FAULT_NONE) return f;
    if (c->loss == LOSS_LOGISTIC) c->choose = false;
    f = weights_fault(a.option[TRAINING_WEIGHTS], c);
    if (f.kind != FAULT_NONE) return f;

    /* every column, checked as dualfit checks the columns it visits */
    column_set m = a.matrix;
    m.dim = INT32_MAX;
    if (!every_column_sound(m, list_parts(N, column_set_size(m), threads))) {
        f = matrix_fault(m);
        if (f.kind != FAULT_NONE) return f;
    }
    /* a NaN or an infinity would train into a model of NaNs whose gap
     * reads as converged */
    const int64_t e = first_nonfinite_column(m, list_parts(N, column_set_size(m), threads));
    if (e >= 0) {
        int64_t index = 0;
        float value = 0;
        block_finite(block_column(m.X, e), &index, &value);
        f = fault_of(FAULT_NOT_FINITE, 0, index, (double)value);
        f.column = e;
        return f;
    }
    const int64_t largest = solver_dimension(m.X, N);
    if (!c->dim_given) {
        c->dim = largest;
        f = P_fault(P, c->dim, true);
        if (f.kind != FAULT_NONE) return f;
    } else if (c->dim < largest) {
        return fault_of(FAULT_BAD_DIM, TRAINING_BELOW, -1, (double)c->dim, (double)largest);
    }
    const numbers &w = a.option[TRAINING_W];
    if (w.count && w.count != c->dim)
        return fault_of(FAULT_BAD_START, START_W_LENGTH, -1, (double)w.count, (double)c->dim);
    if (c->choose) c->choose = partitions_may_pay(bare_problem(a, *c), CHOSEN_PARTITIONS);
    c->opt.threads = threads;
    return no_fault();
}

int64_t training_sizes_room(const training_call &c)
{
    return c.partitions > (int64_t)CHOSEN_PARTITIONS ? c.partitions : (int64_t)CHOSEN_PARTITIONS;
}

void training_sizes(const training_args &a, const training_call &c, int64_t *sizes)
{
    const numbers &given = a.option[TRAINING_PARTITIONS];
    for (int64_t k = 0; k < c.partitions; ++k)
        sizes[k] = c.sizes_given ? (int64_t)number_at(given, k) : equal_range(c.N, c.partitions, k);
}

training_scratch training_carve(const training_args &a, const training_call &c, const int64_t *sizes, bool solving,
                                uintptr_t base, int64_t *bytes)
{
    const solver_problem pr = bare_problem(a, c);
    int64_t solver = solving ? partitioned_scratch_bytes(pr, sizes, c.partitions) : 0;
    if (solving && c.choose) {
        int64_t chosen[CHOSEN_PARTITIONS];
        chosen_sizes(c.N, chosen);
        const int64_t most = partitioned_scratch_bytes(pr, chosen, CHOSEN_PARTITIONS);
        solver = most > solver ? most : solver;
    }
    const bool start = a.option[TRAINING_ALPHA].count || c.partitions > 1 || c.choose || c.weighted ||
                       c.loss != LOSS_HINGE;
    training_scratch s;
    scratch_carver carve(base);
    carve.take(&s.solver, solver);
    carve.take(&s.start, start ? solver_start_scratch_bytes(c.N) : 0);
    carve.take(&s.targets, a.b.type == NUMBERS_SINGLE ? 0 : c.N);
    carve.take(&s.ids, a.ids.type == NUMBERS_INT32 ? 0 : a.ids.count);
    carve.take(&s.P, c.K);
    carve.take(&s.weights, c.weighted ? c.N : 0);
    *bytes = carve.bytes;
    return s;
}

fault training_memory_fault(const training_call &c, int64_t scratch, double have)
{
    const double bytes = (double)scratch + 8.0 * ((double)c.dim + (double)c.N);
    if (have <= 0.0 || bytes <= have) return no_fault();
    return fault_of(FAULT_TOO_MUCH_MEMORY, 0, -1, bytes, have);
}

fault training_take(const training_args &a, const training_call &c, const int64_t *sizes,
                    const training_scratch &s, solver_problem *pr, double *alpha)
{
    *pr = bare_problem(a, c);
    float *targets = s.targets;
    if (a.b.type == NUMBERS_SINGLE) targets = (float *)a.b.data;
    else for (int64_t e = 0; e < c.N; ++e) targets[e] = (float)number_at(a.b, e);
    int32_t *ids = s.ids;
    if (a.ids.type == NUMBERS_INT32) ids = (int32_t *)a.ids.data;
    else for (int64_t i = 0; i < a.ids.count; ++i) ids[i] = (int32_t)number_at(a.ids, i);
    for (int64_t i = 0; i < c.K; ++i) s.P[i] = (uint32_t)number_at(a.option[TRAINING_P], i);
    pr->ids = ids;
    pr->b = targets;
    pr->P = s.P;
    if (c.weighted) {
        for (int64_t e = 0; e < c.N; ++e) s.weights[e] = number_at(a.option[TRAINING_WEIGHTS], e);
        pr->example_weights = s.weights;
    }
    const fault grouped = groups_fault(*pr, s.start);
    if (grouped.kind != FAULT_NONE) return grouped;
    const int64_t split = partition_split_fault(*pr, sizes, c.partitions, s.start);
    if (split) {
        fault f = fault_of(FAULT_GROUP_SPLIT);
        f.column = split - 1;
        return f;
    }
    const numbers &given = a.option[TRAINING_ALPHA];
    if (!given.count) return no_fault();
    for (int64_t e = 0; e < c.N; ++e) alpha[e] = number_at(given, e);
    double sum = 0, cap = 0;
    const int64_t at = solver_start_fault(*pr, alpha, s.start, &sum, &cap);
    if (!at) return no_fault();
    if (!(alpha[at - 1] >= 0)) return fault_of(FAULT_BAD_START, START_NEGATIVE, at - 1, alpha[at - 1]);
    return fault_of(FAULT_BAD_START, START_GROUP_SUM, at - 1, sum, cap);
}

solver_result training_run(const training_args &a, training_call *c, const solver_problem &pr, int64_t *sizes,
                           const solver_state &st, const training_scratch &s, const solver_report &report)
{
    if (c->choose) {
        chosen_sizes(c->N, sizes);
        if (!partition_split_fault(pr, sizes, CHOSEN_PARTITIONS, s.start) &&
            partitions_pay(pr, sizes, CHOSEN_PARTITIONS, c->opt, st.alpha, s.solver))
            c->partitions = CHOSEN_PARTITIONS;
        else
            training_sizes(a, *c, sizes);
    }
    return solve_partitioned(pr, sizes, c->partitions, c->opt, st, s.solver, report);
}

int training_loss_named(const char *name)
{
    for (int k = 0; k < (int)(sizeof training_loss_names / sizeof training_loss_names[0]); ++k)
        if (strcmp(name, training_loss_names[k]) == 0) return k + 1;
    return 0;
}

fault training_partitions_fault(solver_loss loss, int64_t partitions)
{
    if (loss == LOSS_LOGISTIC && partitions > 1)
        return fault_of(FAULT_BAD_LOSS, TRAINING_PARTITIONED, -1, (double)partitions);
    return no_fault();
}
