/* The checks of a training call (train_call.h). */
#include "mex/train_call.h"

#include <math.h>
#include <stdarg.h>
#include <string.h>

// Checks the arguments of a training call, then lays them out for the solver in one scratch block.
// read_call fills a train_call that holds pointers to the host's arrays, not copies, so those
// arrays must outlive it. partition_sizes then writes out the size of each partition, measure
// works out the block from those sizes, and take fills the block by measure's figures, so the
// three run in that order. Checks that need the solver's own form of the data, on groups and on
// the warm start's sums, wait for take. A failed check returns false after its message, and
// nothing filled in so far may be used.
const char *const PREFIX = "blockfit:train";

/* A refusal: blockfit:train:<what>. */
bool refuse(const char *what, const char *fmt, ...)
{
    char id[96], text[512];
    snprintf(id, sizeof id, "%s:%s", PREFIX, what);
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(text, sizeof text, fmt, ap);
    va_end(ap);
    // The finished text goes through "%s" so that a percent sign in it, from a caller's field name
    // for instance, is not read as a format.
    return gw_fail(id, "%s", text);
}

namespace {

/* Option names, in the order they are checked. */
enum option { OPT_DIM, OPT_P, OPT_PASSES, OPT_TOL, OPT_SECONDS, OPT_SHRINKING, OPT_SEED, OPT_VERBOSE, OPT_ALPHA,
              OPT_W, OPT_PARTITIONS, OPTIONS };
// The names stand in the order of the enum, since an index found here is used as an option number.
// A new option goes in both places and in the list that the unknownOption message spells out.
const char *const option_names[OPTIONS] = {"dim", "P", "passes", "tol", "seconds", "shrinking", "seed",
                                           "verbose", "alpha", "w", "partitions"};

/* A number option: absent or empty is `*given = false`; else one real
 * number of any numeric class or a logical. */
bool number_option(const mxArray *v, bool *given, double *out)
{
    *given = v && gw_numel(v) > 0;
    // *out stays untouched here, so a default the caller stored in it beforehand survives an
    // absent or empty option.
    if (!*given) return true;
    if (!gw_is_numbers(v) || gw_numel(v) != 1) return false;
    *out = gw_number(v, 0);
    return true;
}

/* The option values of opts (null where absent), after refusing what is
 * not a struct and any field that is not an option. */
bool take_options(const mxArray *opts, const mxArray *value[OPTIONS])
{
    for (int k = 0; k < OPTIONS; ++k) value[k] = nullptr;
    // An empty array that is not a struct, such as [], means no options. An empty struct goes on
    // to the next line and is refused there, as it does not have exactly one element.
    if (!opts || (gw_numel(opts) == 0 && !mxIsStruct(opts))) return true;
    if (!mxIsStruct(opts) || gw_numel(opts) != 1) return refuse("badOptions", "opts must be a struct.");
    const int fields = mxGetNumberOfFields(opts);
    for (int f = 0; f < fields; ++f) {
        const char *name = mxGetFieldNameByNumber(opts, f);
        int k = 0;
        while (k < OPTIONS && strcmp(name, option_names[k]) != 0) ++k;
        // k reaches OPTIONS only when no name matched; the comparison is exact, so "p" is not
        // taken for "P".
        if (k == OPTIONS)
            return refuse("unknownOption",
                          "Unknown option \"%s\"; the options are dim, P, passes, tol, seconds, shrinking, seed, "
                          "verbose, alpha, w, partitions.",
                          name);
        value[k] = mxGetField(opts, 0, name);
    }
    return true;
}

/* The scalar options: each refused with its own identifier. */
bool read_scalars(const mxArray *const value[OPTIONS], train_call *c)
{
    bool given = false;
    double v = 0;
    int64_t whole = 0;
    // INT32_MAX stands for a dim not known yet; check_P takes it as a sign to use its wide range.
    c->dim = INT32_MAX;
    if (!number_option(value[OPT_DIM], &given, &v) || (given && !whole_in(v, 0, INT32_MAX, &whole)))
        return refuse("badDim", "dim must be a whole number from 0 to 2147483647.");
    c->dim_given = given;
    if (given) c->dim = whole;
    // From here on v holds the default before each read, and the default passes through the same
    // test as a given value. It must be set again each time, or an absent option would take the
    // value of the one before.
    v = 1000;
    // The upper limit is 2^53, up to which a double holds every whole number exactly.
    if (!number_option(value[OPT_PASSES], &given, &v) || !whole_in(v, 1, INT64_C(1) << 53, &c->opt.passes))
        return refuse("badPasses", "passes must be a whole number from 1.");
    v = 1e-3;
    // Written as !(v > 0) rather than v <= 0 so that NaN is refused too.
    if (!number_option(value[OPT_TOL], &given, &v) || !(v > 0))
        return refuse("badTol", "tol must be a positive number.");
    c->opt.tol = v;
    v = HUGE_VAL;
    if (!number_option(value[OPT_SECONDS], &given, &v) || !(v > 0))
        return refuse("badSeconds", "seconds must be a positive number (%s: no limit).", c->origin ? "Inf" : "None");
    c->opt.seconds = v < HUGE_VAL ? v : 0.0;  /* the solver's 0: no limit */
    v = 1;
    if (!number_option(value[OPT_SHRINKING], &given, &v) || !whole_in(v, 0, 1, &whole))
        return refuse("badShrinking", "shrinking must be true or false.");
    c->opt.shrinking = whole != 0;
    v = 0;
    // The range is that of a uint32_t, so the cast below loses nothing.
    if (!number_option(value[OPT_SEED], &given, &v) || !whole_in(v, 0, INT64_C(4294967295), &whole))
        return refuse("badSeed", "seed must be a whole number from 0 to 2^32 - 1.");
    c->opt.seed = (uint32_t)whole;
    v = 1;
    if (!number_option(value[OPT_VERBOSE], &given, &v) || !whole_in(v, 0, 1, &whole))
        return refuse("badVerbose", "verbose must be true or false.");
    c->verbose = whole != 0;
    return true;
}

/* An array option (P, alpha, w): absent or empty is none; else real
 * numbers, full. */
bool array_option(const mxArray *v, const mxArray **out)
{
    *out = v && gw_numel(v) > 0 ? v : nullptr;
    return !*out || gw_is_numbers(v);
}

/* P's entries: whole, from origin to dim - 1 + origin (dim: given, or
 * the largest index of X once known; INT32_MAX bounds them before). */
bool check_P(const train_call &c, int64_t dim)
{
    // With dim 10 the last index is 10 counted from 1, or 9 counted from 0. While dim is INT32_MAX
    // the limit is UINT32_MAX - 1 + origin, so that the index, once take has shifted it to count
    // from 1, still fits a uint32_t.
    const int64_t last = (dim < INT32_MAX ? dim : (int64_t)UINT32_MAX) - 1 + c.origin;
    int64_t whole = 0;
    for (int64_t i = 0; i < c.K; ++i)
        if (!whole_in(gw_number(c.P, i), c.origin, last, &whole)) {
            if (dim == INT32_MAX)
                return refuse("badP", "P must hold whole indices of w, from %d; %s is %.10g.", c.origin,
                              element_name("P", i, c.origin).text, gw_number(c.P, i));
            return refuse("badP", "P must hold whole indices of w, from %d to %lld; %s is %.10g.", c.origin,
                          (long long)(dim - 1 + c.origin), element_name("P", i, c.origin).text,
                          gw_number(c.P, i));
        }
    return true;
}

/* partitions: a count of equal contiguous ranges, from 1 to N (at most
 * MOST_PARTITIONS), or the sizes of two or more ranges in order, each 1
 * or more, summing to N. Default: chosen by the data (partitions_pay),
 * one partition until then. */
bool read_partitions(const mxArray *v, train_call *c)
{
    c->parts = 1;
    c->sizes = nullptr;
    c->choose = !v || gw_numel(v) == 0;
    if (c->choose) return true;
    const int64_t most = c->N < (int64_t)MOST_PARTITIONS ? (c->N > 1 ? c->N : 1) : (int64_t)MOST_PARTITIONS;
    const bool count = gw_is_numbers(v) && gw_numel(v) == 1;
    int64_t whole = 0;
    if (count && whole_in(gw_number(v, 0), 1, most, &whole)) {
        c->parts = whole;
        return true;
    }
    if (!gw_is_numbers(v) || count || gw_numel(v) > MOST_PARTITIONS)
        return refuse("badPartitions",
                      "partitions must be a count of equal ranges from 1 to %lld, or the sizes of 2 to %d "
                      "ranges of the examples, in order.",
                      (long long)most, (int)MOST_PARTITIONS);
    int64_t sum = 0;
    for (int64_t k = 0; k < gw_numel(v); ++k) {
        if (!whole_in(gw_number(v, k), 1, c->N, &whole))
            return refuse("badPartitions", "partitions' sizes must be whole numbers from 1; %s is %.10g.",
                          element_name("partitions", k, c->origin).text, gw_number(v, k));
        sum += whole;
    }
    if (sum != c->N)
        return refuse("badPartitions", "partitions' sizes must sum to %lld, the examples; they sum to %lld.",
                      (long long)c->N, (long long)sum);
    c->sizes = v;
    c->parts = gw_numel(v);
    return true;
}

} // namespace

bool read_call(int nrhs, const mxArray *prhs[], train_call *c)
{
    c->origin = 1;
    if (nrhs == 6) {
        const double o = gw_is_numbers(prhs[5]) && gw_numel(prhs[5]) == 1 ? gw_number(prhs[5], 0) : -1.0;
        if (o != 0.0 && o != 1.0)
            return gw_fail("blockfit:dualsolve:badOrigin", "Argument 6, the index origin, must be 0 or 1.");
        c->origin = (int)o;
    }
    const mxArray *X = prhs[0];
    const bool padded = mxIsSingle(X) && !mxIsSparse(X) && !mxIsComplex(X) && mxGetNumberOfDimensions(X) <= 2;
    if (!padded && !mxIsStruct(X))
        return refuse("badFeatures",
                      "X must be a real single matrix of block-sparse columns, or their compact form "
                      "(blockfit_pack).");
    const gw_columns every = {PREFIX, 1, 1, "the value of dim", 0, true, false, -1};
    if (!gw_take_matrix(every, X, INT32_MAX, &c->matrix)) return false;
    const int64_t N = c->N = c->matrix.ncols;
    if (N > INT32_MAX)
        return refuse("tooManyExamples", "X has %lld columns; one call takes at most %d.", (long long)N, INT32_MAX);

    c->b = prhs[1];
    if (!gw_is_numbers(c->b) || gw_numel(c->b) != N || (gw_rows(c->b) != 1 && gw_cols(c->b) != 1 && N > 0))
        return refuse("badTargets", "b must be a real vector of %lld targets, one per column of X.", (long long)N);
    for (int64_t e = 0; e < N; ++e) {
        const double v = gw_number(c->b, e);
        if (!(v > -HUGE_VAL && v < HUGE_VAL) || (double)(float)v != v)
            return refuse("badTargets", "b must hold finite targets that a single holds exactly; %s is %.17g.",
                          element_name("b", e, c->origin).text, v);
    }
    c->ids = prhs[2];
    c->R = gw_rows(c->ids);
    if (!gw_is_numbers(c->ids) || mxIsLogical(c->ids) || (c->R > 0 && gw_cols(c->ids) != N))
        return refuse("badIds", "ids must be an int32 matrix with one column per column of X (%lld).", (long long)N);
    if (!mxIsInt32(c->ids)) {
        int64_t whole = 0;
        for (int64_t i = 0; i < gw_numel(c->ids); ++i)
            if (!whole_in(gw_number(c->ids, i), INT32_MIN, INT32_MAX, &whole))
                return refuse("badIds", "ids must hold whole numbers of int32's range; element %lld is %.17g.",
                              (long long)(i + c->origin), gw_number(c->ids, i));
    }
    bool given = false;
    if (!number_option(prhs[3], &given, &c->beta) || !given || !(c->beta >= 0 && c->beta < HUGE_VAL))
        return refuse("badBound", "beta must be a real, finite, non-negative scalar.");

    const mxArray *value[OPTIONS];
    if (!take_options(nrhs >= 5 ? prhs[4] : nullptr, value) || !read_scalars(value, c)) return false;
    if (!array_option(value[OPT_P], &c->P))
        return refuse("badP", "P must hold whole indices of w, from %d.", c->origin);
    c->K = c->P ? gw_numel(c->P) : 0;
    if (!check_P(*c, c->dim)) return false;
    if (!array_option(value[OPT_ALPHA], &c->alpha) || !array_option(value[OPT_W], &c->w))
        return refuse("badStart", "A warm start's alpha and w must be real numbers.");
    if (c->w && !c->alpha)
        return refuse("badStart", "A warm start needs alpha of %lld elements beside w.", (long long)N);
    if (c->alpha && gw_numel(c->alpha) != N)
        return refuse("badStart", "A warm start needs alpha of %lld elements; it has %lld.", (long long)N,
                      (long long)gw_numel(c->alpha));
    for (const mxArray *start : {c->alpha, c->w})
        for (int64_t i = 0; start && i < gw_numel(start); ++i) {
            const double v = gw_number(start, i);
            if (!(v > -HUGE_VAL && v < HUGE_VAL))
                return refuse("badStart", "A warm start must be finite; %s is %g.",
                              element_name(start == c->w ? "w" : "alpha", i, c->origin).text, v);
        }

    if (!read_partitions(value[OPT_PARTITIONS], c)) return false;

    /* every column, checked as dualfit checks the columns it visits */
    if (!gw_check_every_column(every, c->matrix)) return false;
    /* a NaN or an infinity would train into a model of NaNs whose gap
     * reads as converged */
    const int64_t e = first_nonfinite_column(c->matrix, list_parts(N, column_set_size(c->matrix), gw_thread_count()));
    if (e >= 0) {
        int64_t index = 0;
        float value = 0;
        block_finite(block_column(c->matrix.X, e), &index, &value);
        return refuse("notFinite", "X must hold finite values; column %lld holds %g at index %lld.",
                      (long long)(e + c->origin), (double)value, (long long)(index - 1 + c->origin));
    }
    const int64_t largest = solver_dimension(c->matrix.X, N);
    if (!c->dim_given) {
        c->dim = largest;
        if (!check_P(*c, c->dim)) return false;
    } else if (c->dim < largest) {
        return refuse("badDim", "dim must be a whole number no smaller than %lld, the largest index in X.",
                      (long long)largest);
    }
    if (c->w && gw_numel(c->w) != c->dim)
        return refuse("badStart", "A warm start's w must have %lld elements (dim); it has %lld.",
                      (long long)c->dim, (long long)gw_numel(c->w));
    if (c->choose) {
        const solver_problem pr = {c->matrix.X, N, nullptr, 0, nullptr, 0.0, nullptr, 0, c->dim};
        c->choose = partitions_may_pay(pr, CHOSEN_PARTITIONS);
    }
    return true;
}

call_scratch measure(const train_call &c, const solver_problem &pr, const int64_t *parts)
{
    call_scratch s;
    auto round = [](int64_t bytes) { return (bytes + 63) / 64 * 64; };
    s.solver = round(partitioned_scratch_bytes(pr, parts, c.parts));
    if (c.choose) {
        int64_t chosen[CHOSEN_PARTITIONS];
        chosen_sizes(c, chosen);
        const int64_t bytes = round(partitioned_scratch_bytes(pr, chosen, CHOSEN_PARTITIONS));
        s.solver = bytes > s.solver ? bytes : s.solver;
    }
    s.start = c.alpha || c.parts > 1 || c.choose ? round(solver_start_scratch_bytes(c.N)) : 0;
    s.targets = mxIsSingle(c.b) ? 0 : round(c.N * 4);
    s.ids = mxIsInt32(c.ids) ? 0 : round(gw_numel(c.ids) * 4);
    s.P = round(c.K * 4);
    s.total = s.solver + s.start + s.targets + s.ids + s.P;
    return s;
}

bool take(const train_call &c, const call_scratch &sizes, char *at, const int64_t *parts, solver_problem *pr,
          double *a)
{
    // The offsets follow the order solver, start, targets, ids, P and must change together with
    // measure.
    float *targets = (float *)(at + sizes.solver + sizes.start);
    int32_t *ids = (int32_t *)(at + sizes.solver + sizes.start + sizes.targets);
    uint32_t *P = (uint32_t *)(at + sizes.solver + sizes.start + sizes.targets + sizes.ids);
    if (mxIsSingle(c.b)) targets = (float *)mxGetData(c.b);
    else for (int64_t e = 0; e < c.N; ++e) targets[e] = (float)gw_number(c.b, e);
    if (mxIsInt32(c.ids)) ids = (int32_t *)mxGetData(c.ids);
    else for (int64_t i = 0; i < gw_numel(c.ids); ++i) ids[i] = (int32_t)gw_number(c.ids, i);
    // P is copied even when it is already uint32, because it may need the shift: 4 counted from 0
    // and 5 counted from 1 both become 5.
    for (int64_t i = 0; i < c.K; ++i) P[i] = (uint32_t)(gw_number(c.P, i) + (1 - c.origin));
    pr->ids = ids;
    pr->b = targets;
    pr->P = P;
    // The result counts examples from 1, with 0 for no fault, hence split - 1 + origin in the
    // message. It reads pr, so ids must be set by now.
    const int64_t split = partition_split_fault(*pr, parts, c.parts, at + sizes.solver);
    if (split)
        return refuse("groupSplit", "partitions must keep each group whole; the group of example %lld also has "
                                    "examples in an earlier partition.", (long long)(split - 1 + c.origin));
    // Without a warm start the loop does not touch a, which may then be null.
    for (int64_t e = 0; c.alpha && e < c.N; ++e) a[e] = gw_number(c.alpha, e);
    double sum = 0;
    const int64_t fault = c.alpha ? solver_start_fault(*pr, a, at + sizes.solver, &sum) : 0;
    if (!fault) return true;
    const element_name e("alpha", fault - 1, c.origin);
    // Tells the two faults apart: a dual that is not 0 or more is named with its value, and
    // otherwise the group's sum is what exceeds beta.
    if (!(a[fault - 1] >= 0))
        return refuse("badStart", "A warm start's duals must be finite and 0 or more; %s is %g.", e.text,
                      a[fault - 1]);
    return refuse("badStart", "A warm start's duals of a group sum to at most beta (%.10g); those of the group of "
                              "%s sum to %.17g.", c.beta, e.text, sum);
}


namespace {

/* The size of range k of `count` equal contiguous ranges of N. */
int64_t equal_range(int64_t N, int64_t count, int64_t k)
{
    return N * (k + 1) / count - N * k / count;
}

} // namespace

void chosen_sizes(const train_call &c, int64_t *parts)
{
    for (int64_t k = 0; k < CHOSEN_PARTITIONS; ++k) parts[k] = equal_range(c.N, CHOSEN_PARTITIONS, k);
}

void partition_sizes(const train_call &c, int64_t *parts)
{
    for (int64_t k = 0; k < c.parts; ++k)
        parts[k] = c.sizes ? (int64_t)gw_number(c.sizes, k) : equal_range(c.N, c.parts, k);
}
