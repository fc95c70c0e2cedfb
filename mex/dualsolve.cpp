/* [w, alpha, records, stop] = dualsolve(X, b, ids, beta, opts, origin)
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
 *
 * With partitions, each pass is a round of every partition on the
 * threads (compute/partitioned.h).
 *
 * No input is written; nothing is allocated before every check passed. */
#include "mex/columns.h"
#include "compute/partitioned.h"

#include <math.h>
#include <string.h>

namespace {

const char *const PREFIX = "blockfit:train";

/* Option names, in the order they are checked. */
enum option { OPT_DIM, OPT_P, OPT_PASSES, OPT_TOL, OPT_SECONDS, OPT_SHRINKING, OPT_SEED, OPT_VERBOSE, OPT_ALPHA,
              OPT_W, OPT_PARTITIONS, OPTIONS };
const char *const option_names[OPTIONS] = {"dim", "P", "passes", "tol", "seconds", "shrinking", "seed",
                                           "verbose", "alpha", "w", "partitions"};

/* A refusal: blockfit:train:<what>. */
bool refuse(const char *what, const char *fmt, ...)
{
    char id[96], text[512];
    snprintf(id, sizeof id, "%s:%s", PREFIX, what);
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(text, sizeof text, fmt, ap);
    va_end(ap);
    return gw_fail(id, "%s", text);
}

/* name(i) or name[i]: element i (from 0) as the caller writes it. */
struct element_name {
    char text[64];
    element_name(const char *name, int64_t i, int origin)
    {
        snprintf(text, sizeof text, origin ? "%s(%lld)" : "%s[%lld]", name, (long long)(i + origin));
    }
};

/* Everything a training call reads, checked. */
struct train_call {
    column_set matrix;
    const mxArray *b, *ids, *P, *alpha, *w;  /* the arrays as given (P, alpha, w: null when not) */
    const mxArray *sizes;   /* partitions given as sizes (null: a count, in parts) */
    int64_t N, R, K, parts;
    double beta;
    bool dim_given;
    int64_t dim;
    int origin;
    solver_options opt;
    bool verbose;
};

/* A number option: absent or empty is `*given = false`; else one real
 * number of any numeric class or a logical. */
bool number_option(const mxArray *v, bool *given, double *out)
{
    *given = v && gw_numel(v) > 0;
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
    if (!opts || (gw_numel(opts) == 0 && !mxIsStruct(opts))) return true;
    if (!mxIsStruct(opts) || gw_numel(opts) != 1) return refuse("badOptions", "opts must be a struct.");
    const int fields = mxGetNumberOfFields(opts);
    for (int f = 0; f < fields; ++f) {
        const char *name = mxGetFieldNameByNumber(opts, f);
        int k = 0;
        while (k < OPTIONS && strcmp(name, option_names[k]) != 0) ++k;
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
    c->dim = INT32_MAX;
    if (!number_option(value[OPT_DIM], &given, &v) || (given && !whole_in(v, 0, INT32_MAX, &whole)))
        return refuse("badDim", "dim must be a whole number from 0 to 2147483647.");
    c->dim_given = given;
    if (given) c->dim = whole;
    v = 1000;
    if (!number_option(value[OPT_PASSES], &given, &v) || !whole_in(v, 1, INT64_C(1) << 53, &c->opt.passes))
        return refuse("badPasses", "passes must be a whole number from 1.");
    v = 1e-3;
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
 * or more, summing to N. Default: 1, the solver on its own. */
bool read_partitions(const mxArray *v, train_call *c)
{
    c->parts = 1;
    c->sizes = nullptr;
    if (!v || gw_numel(v) == 0) return true;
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

/* The arguments and options, every one checked, in order: X's class, b,
 * ids, beta, the options, then X's columns and what rests on dim. */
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
    const gw_columns every = {PREFIX, 1, 1, "the value of dim", 0, true, c->origin == 0};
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
    return true;
}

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

/* Scratch of one call, in one 64-byte aligned block: the solver's, the
 * checks of the warm start and of the partitions' groups, and the arguments given in another class than the
 * solver reads (b as singles, ids as int32, P as uint32 from 1). */
struct call_scratch {
    int64_t solver, start, targets, ids, P, total;
};

call_scratch measure(const train_call &c, const solver_problem &pr, const int64_t *parts)
{
    call_scratch s;
    auto round = [](int64_t bytes) { return (bytes + 63) / 64 * 64; };
    s.solver = round(partitioned_scratch_bytes(pr, parts, c.parts));
    s.start = c.alpha || c.parts > 1 ? round(solver_start_scratch_bytes(c.N)) : 0;
    s.targets = mxIsSingle(c.b) ? 0 : round(c.N * 4);
    s.ids = mxIsInt32(c.ids) ? 0 : round(gw_numel(c.ids) * 4);
    s.P = round(c.K * 4);
    s.total = s.solver + s.start + s.targets + s.ids + s.P;
    return s;
}

/* The arguments as the solver reads them, into pr: b as singles, ids as
 * int32 and P from 1, where given otherwise, in the block `at` laid out
 * as `sizes` says; a's N elements receive the warm start. False, after
 * the refusal, when the partitions split a group or the warm start lies
 * outside the feasible set. */
bool take(const train_call &c, const call_scratch &sizes, char *at, const int64_t *parts, solver_problem *pr,
          double *a)
{
    float *targets = (float *)(at + sizes.solver + sizes.start);
    int32_t *ids = (int32_t *)(at + sizes.solver + sizes.start + sizes.targets);
    uint32_t *P = (uint32_t *)(at + sizes.solver + sizes.start + sizes.targets + sizes.ids);
    if (mxIsSingle(c.b)) targets = (float *)mxGetData(c.b);
    else for (int64_t e = 0; e < c.N; ++e) targets[e] = (float)gw_number(c.b, e);
    if (mxIsInt32(c.ids)) ids = (int32_t *)mxGetData(c.ids);
    else for (int64_t i = 0; i < gw_numel(c.ids); ++i) ids[i] = (int32_t)gw_number(c.ids, i);
    for (int64_t i = 0; i < c.K; ++i) P[i] = (uint32_t)(gw_number(c.P, i) + (1 - c.origin));
    pr->ids = ids;
    pr->b = targets;
    pr->P = P;
    const int64_t split = partition_split_fault(*pr, parts, c.parts, at + sizes.solver);
    if (split)
        return refuse("groupSplit", "partitions must keep each group whole; the group of example %lld also has "
                                    "examples in an earlier partition.", (long long)(split - 1 + c.origin));
    for (int64_t e = 0; c.alpha && e < c.N; ++e) a[e] = gw_number(c.alpha, e);
    double sum = 0;
    const int64_t fault = c.alpha ? solver_start_fault(*pr, a, at + sizes.solver, &sum) : 0;
    if (!fault) return true;
    const element_name e("alpha", fault - 1, c.origin);
    if (!(a[fault - 1] >= 0))
        return refuse("badStart", "A warm start's duals must be finite and 0 or more; %s is %g.", e.text,
                      a[fault - 1]);
    return refuse("badStart", "A warm start's duals of a group sum to at most beta (%.10g); those of the group of "
                              "%s sum to %.17g.", c.beta, e.text, sum);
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
    if (nlhs > 4) {
        gw_fail("blockfit:dualsolve:nargout", "dualsolve returns at most 4 outputs: [w, alpha, records, stop].");
        return;
    }
    /* read and check */
    train_call c = {};
    if (!read_call(nrhs, prhs, &c)) return;
    solver_problem pr = {c.matrix.X, c.N, nullptr, c.R, nullptr, c.beta, nullptr, c.K, c.dim};
    int64_t *parts = (int64_t *)mxCalloc((size_t)c.parts, sizeof(int64_t));
    for (int64_t k = 0; k < c.parts; ++k)
        parts[k] = c.sizes ? (int64_t)gw_number(c.sizes, k) : c.N * (k + 1) / c.parts - c.N * k / c.parts;
    const call_scratch sizes = measure(c, pr, parts);
    if (!gw_affordable(PREFIX, (double)sizes.total + 8.0 * ((double)c.dim + (double)c.N))) return;
    /* take (a refused warm start: the host frees what was taken) */
    void *block = mxCalloc((size_t)(sizes.total + 64), 1);
    char *at = (char *)(((uintptr_t)block + 63) & ~(uintptr_t)63);
    mxArray *w = mxCreateDoubleMatrix((mwSize)c.dim, 1, mxREAL);
    mxArray *alpha = mxCreateDoubleMatrix((mwSize)c.N, 1, mxREAL);
    if (!take(c, sizes, at, parts, &pr, mxGetPr(alpha))) return;
    /* run */
    c.opt.threads = gw_thread_count();
    c.opt.form = gw_kernel_form();
    /* a caller counting from 0 (Python) shows progress in its own way */
    pass_log log = {nullptr, 0, 0, c.verbose && c.origin == 1};
    if (log.verbose) mexPrintf("%6s %16s %16s %10s %9s %9s\n", "pass", "primal", "dual", "gap", "active", "seconds");
    const solver_result result =
        solve_partitioned(pr, parts, c.parts, c.opt, {mxGetPr(alpha), mxGetPr(w), nullptr}, at, {log_pass, &log});
    mxFree(block);
    mxFree(parts);
    /* place */
    mxArray *results[4] = {w, alpha, records_of(log), mxCreateDoubleScalar((double)result.stop)};
    if (log.rows) mxFree(log.rows);
    for (int k = 0; k < 4; ++k) {
        if (k < (nlhs > 1 ? nlhs : 1))
            plhs[k] = results[k];
        else
            mxDestroyArray(results[k]);
    }
}
