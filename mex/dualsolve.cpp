/* [w, alpha, records, stop, partitions] = dualsolve(X, b, ids, beta, opts)
 *
 * Trains to a stated accuracy in one call: passes of dualfit's dual
 * coordinate descent with shrinking, until the duality gap is at most tol
 * of the primal, or a pass or time limit is reached (the problem, its dual
 * and the algorithm: compute/solver.h; the call's checks and run:
 * compute/training.h). blockfit_train calls it: a refusal has the
 * identifier blockfit:train:<what> and a message that names the argument
 * or option by its name.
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
 *
 *   w        dim x 1: the model Pi(sum_e alpha_e x_e)
 *   alpha    N x 1: the duals
 *   records  a struct of one row per pass in each field: pass, seconds,
 *            active (examples visited), checked (whether the gap was
 *            checked after it), primal, dual, gap (the last check's)
 *   stop     1 converged, 2 pass limit, 3 time limit, 4 stopped by the
 *            host between passes (Ctrl-C where the host shows it)
 *   partitions  how many partitions the run took: those given, or where
 *            none are, those the data chose (partitions_pay)
 *
 * No input is written; nothing is allocated before every check passed. */
#include "mex/columns.h"
#include "compute/training.h"

#include <math.h>
#include <string.h>

namespace {

const char *const PREFIX = "blockfit:train";

/* X as the column messages name it: argument 1, its indices bounded by dim. */
const gw_columns EVERY_COLUMN = {PREFIX, 1, 1, "the value of dim", 0, true, false, -1};

/* Option names, in training_option's order. */
const char *const option_names[TRAINING_OPTIONS] = {"dim",       "P",    "passes", "tol",  "seconds",
                                                    "shrinking", "seed", "verbose", "alpha", "w",
                                                    "partitions", "loss", "weights"};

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

/* The values of opts (null where absent), after refusing what is not a
 * struct and any field that is not an option. */
bool take_options(const mxArray *opts, const mxArray *value[TRAINING_OPTIONS])
{
    for (int k = 0; k < TRAINING_OPTIONS; ++k) value[k] = nullptr;
    if (!opts || (gw_numel(opts) == 0 && !mxIsStruct(opts))) return true;
    if (!mxIsStruct(opts) || gw_numel(opts) != 1) return refuse("badOptions", "opts must be a struct.");
    const int fields = mxGetNumberOfFields(opts);
    for (int f = 0; f < fields; ++f) {
        const char *name = mxGetFieldNameByNumber(opts, f);
        int k = 0;
        while (k < TRAINING_OPTIONS && strcmp(name, option_names[k]) != 0) ++k;
        if (k == TRAINING_OPTIONS)
            return refuse("unknownOption",
                          "Unknown option \"%s\"; the options are dim, P, passes, tol, seconds, shrinking, seed, "
                          "verbose, alpha, w, partitions, loss, weights.",
                          name);
        value[k] = mxGetField(opts, 0, name);
    }
    return true;
}

/* The call's fault f in blockfit_train's words, indices from 1. */
bool refuse_fault(const fault &f, const column_set &m)
{
    const long long entry = (long long)(f.entry + 1);
    const char *what = fault_identifier(f.kind);
    switch (f.kind) {
    case FAULT_TOO_MANY_EXAMPLES:
        return refuse(what, "X has %lld columns; one call takes at most %d.", (long long)f.value, INT32_MAX);
    case FAULT_BAD_TARGETS:
        if (f.size == TRAINING_SHAPE)
            return refuse(what, "b must be a real vector of %lld targets, one per column of X.", (long long)f.bound);
        return refuse(what, "b must hold finite targets that a single holds exactly; b(%lld) is %.17g.", entry,
                      f.value);
    case FAULT_BAD_IDS:
        if (f.size == TRAINING_SHAPE)
            return refuse(what, "ids must be an int32 matrix with one column per column of X (%lld).",
                          (long long)f.bound);
        return refuse(what, "ids must hold whole numbers of int32's range; element %lld is %.17g.", entry, f.value);
    case FAULT_BAD_BETA:
        return refuse(what, "beta must be a real, finite, non-negative scalar.");
    case FAULT_BAD_DIM:
        if (f.size == TRAINING_SHAPE) return refuse(what, "dim must be a whole number from 0 to 2147483647.");
        return refuse(what, "dim must be a whole number no smaller than %lld, the largest index in X.",
                      (long long)f.bound);
    case FAULT_BAD_PASSES: return refuse(what, "passes must be a whole number from 1.");
    case FAULT_BAD_TOL: return refuse(what, "tol must be a positive number.");
    case FAULT_BAD_SECONDS: return refuse(what, "seconds must be a positive number (Inf: no limit).");
    case FAULT_BAD_SHRINKING: return refuse(what, "shrinking must be true or false.");
    case FAULT_BAD_SEED: return refuse(what, "seed must be a whole number from 0 to 2^32 - 1.");
    case FAULT_BAD_VERBOSE: return refuse(what, "verbose must be true or false.");
    case FAULT_BAD_P:
        if (f.size == TRAINING_SHAPE) return refuse(what, "P must hold whole indices of w, from 1.");
        if (f.size == TRAINING_ENTRY)
            return refuse(what, "P must hold whole indices of w, from 1; P(%lld) is %.10g.", entry, f.value);
        return refuse(what, "P must hold whole indices of w, from 1 to %lld; P(%lld) is %.10g.", (long long)f.bound,
                      entry, f.value);
    case FAULT_BAD_START:
        switch (f.size) {
        case START_NOT_NUMBERS: return refuse(what, "A warm start's alpha and w must be real numbers.");
        case START_NO_ALPHA:
            return refuse(what, "A warm start needs alpha of %lld elements beside w.", (long long)f.bound);
        case START_ALPHA_LENGTH:
            return refuse(what, "A warm start needs alpha of %lld elements; it has %lld.", (long long)f.bound,
                          (long long)f.value);
        case START_ALPHA_NOT_FINITE:
        case START_W_NOT_FINITE:
            return refuse(what, "A warm start must be finite; %s(%lld) is %g.",
                          f.size == START_W_NOT_FINITE ? "w" : "alpha", entry, f.value);
        case START_W_LENGTH:
            return refuse(what, "A warm start's w must have %lld elements (dim); it has %lld.", (long long)f.bound,
                          (long long)f.value);
        case START_NEGATIVE:
            return refuse(what, "A warm start's duals must be finite and 0 or more; alpha(%lld) is %g.", entry,
                          f.value);
        default:
            return refuse(what, "A warm start's duals of a group sum to at most its bound (%.10g); those of the group "
                                "of alpha(%lld) sum to %.17g.", f.bound, entry, f.value);
        }
    case FAULT_BAD_LOSS:
        if (f.size == TRAINING_GROUP)
            return refuse(what, "This loss takes groups of one example; example %lld shares its group.",
                          (long long)(f.column + 1));
        if (f.size == TRAINING_PARTITIONED)
            return refuse(what, "Logistic regression trains in one partition, not %lld.", (long long)f.value);
        return refuse(what, "loss must be 'hinge', 'squared_hinge' or 'logistic'.");
    case FAULT_BAD_WEIGHTS:
        if (f.size == TRAINING_SHAPE)
            return refuse(what, "weights must be %lld real numbers, one per column of X.", (long long)f.bound);
        if (f.size == TRAINING_ENTRY)
            return refuse(what, "weights must be finite and 0 or more, and beta times each finite; weights(%lld) is "
                                "%g.", entry, f.value);
        return refuse(what, "The examples of a group must have one weight; example %lld has %g, its group %g.",
                      (long long)(f.column + 1), f.value, f.bound);
    case FAULT_BAD_PARTITIONS:
        if (f.size == TRAINING_ENTRY)
            return refuse(what, "partitions' sizes must be whole numbers from 1; partitions(%lld) is %.10g.", entry,
                          f.value);
        if (f.size == TRAINING_SUM)
            return refuse(what, "partitions' sizes must sum to %lld, the examples; they sum to %lld.",
                          (long long)f.bound, (long long)f.value);
        return refuse(what,
                      "partitions must be a count of equal ranges from 1 to %lld, or the sizes of 2 to %d "
                      "ranges of the examples, in order.",
                      (long long)f.bound, (int)MOST_PARTITIONS);
    case FAULT_NOT_FINITE:
        return refuse(what, "X must hold finite values; column %lld holds %g at index %lld.",
                      (long long)(f.column + 1), f.value, (long long)f.entry);
    case FAULT_TOO_MUCH_MEMORY:
        return refuse(what, "The call needs %.0f bytes of memory (%.3g GB), more than this machine has (%.3g GB).",
                      f.value, f.value / 1e9, f.bound / 1e9);
    case FAULT_GROUP_SPLIT:
        return refuse(what, "partitions must keep each group whole; the group of example %lld also has examples in "
                            "an earlier partition.", (long long)(f.column + 1));
    default:
        return gw_refuse_fault(EVERY_COLUMN, m, f);
    }
}

/* The arguments as the compute checks read them; false after a refusal
 * of what only this host can be handed (X's class, opts not a struct of
 * options). */
bool read_args(int nrhs, const mxArray *prhs[], training_args *a, double *loss)
{
    const mxArray *X = prhs[0];
    const bool padded = mxIsSingle(X) && !mxIsSparse(X) && !mxIsComplex(X) && mxGetNumberOfDimensions(X) <= 2;
    if (!padded && !mxIsStruct(X))
        return refuse("badFeatures",
                      "X must be a real single matrix of block-sparse columns, or their compact form "
                      "(blockfit_pack).");
    if (!gw_take_matrix(EVERY_COLUMN, X, INT32_MAX, &a->matrix)) return false;
    const mxArray *value[TRAINING_OPTIONS];
    if (!take_options(nrhs >= 5 ? prhs[4] : nullptr, value)) return false;
    a->b = gw_numbers(prhs[1]);
    a->b_rows = gw_rows(prhs[1]);
    a->b_cols = gw_cols(prhs[1]);
    a->ids = gw_numbers(prhs[2]);
    a->id_rows = gw_rows(prhs[2]);
    a->id_columns = gw_cols(prhs[2]);
    a->beta = gw_numbers(prhs[3]);
    for (int k = 0; k < TRAINING_OPTIONS; ++k) a->option[k] = gw_numbers(value[k]);
    /* the loss by name, given to the checks as its number (0: none) */
    if (value[TRAINING_LOSS]) {
        char name[32];
        const bool text = mxIsChar(value[TRAINING_LOSS]) && mxGetString(value[TRAINING_LOSS], name, sizeof name) == 0;
        *loss = text ? training_loss_named(name) : 0;
        a->option[TRAINING_LOSS] = {loss, NUMBERS_DOUBLE, 1};
    }
    return true;
}

/* The records of the passes so far, in host memory grown by doubling. */
struct pass_log {
    solver_record *rows;
    int64_t count, room;
    bool verbose;
};

bool log_pass(void *context, const solver_record &r)
{
    pass_log &log = *(pass_log *)context;
    if (log.count == log.room) {
        const int64_t room = log.room ? 2 * log.room : 64;
        solver_record *rows = (solver_record *)mxCalloc((size_t)room, sizeof(solver_record));
        if (log.count) memcpy(rows, log.rows, (size_t)log.count * sizeof(solver_record));
        if (log.rows) mxFree(log.rows);
        log.rows = rows;
        log.room = room;
    }
    log.rows[log.count++] = r;
    if (log.verbose) {
        if (r.checked)
            mexPrintf("%6lld %16.10g %16.10g %10.3g %9lld %9.3f\n", (long long)r.pass, r.primal, r.dual,
                      r.primal > 0 ? r.gap / r.primal : r.gap, (long long)r.active, r.seconds);
        else
            mexPrintf("%6lld %16s %16s %10s %9lld %9.3f\n", (long long)r.pass, "", "", "", (long long)r.active,
                      r.seconds);
    }
    const double figures[7] = {(double)r.pass, r.seconds, (double)r.active, r.checked ? 1.0 : 0.0,
                               r.primal, r.dual, r.gap};
    return gw_go_on(figures, 7);
}

/* The records as a struct of columns, one field a figure. */
mxArray *records_of(const pass_log &log)
{
    static const char *const fields[7] = {"pass", "seconds", "active", "checked", "primal", "dual", "gap"};
    mxArray *records = mxCreateStructMatrix(1, 1, 7, (const char **)fields);
    for (int k = 0; k < 7; ++k) {
        const mwSize size[2] = {(mwSize)log.count, 1};
        mxArray *column = k == 3 ? mxCreateLogicalArray(2, size) : mxCreateDoubleMatrix(size[0], 1, mxREAL);
        double *out = k == 3 ? nullptr : mxGetPr(column);
        mxLogical *flags = k == 3 ? (mxLogical *)mxGetData(column) : nullptr;
        for (int64_t i = 0; i < log.count; ++i) {
            const solver_record &r = log.rows[i];
            switch (k) {
            case 0: out[i] = (double)r.pass; break;
            case 1: out[i] = r.seconds; break;
            case 2: out[i] = (double)r.active; break;
            case 3: flags[i] = r.checked; break;
            case 4: out[i] = r.primal; break;
            case 5: out[i] = r.dual; break;
            default: out[i] = r.gap; break;
            }
        }
        mxSetFieldByNumber(records, 0, k, column);
    }
    return records;
}

} // namespace

extern "C" void mexFunction(int nlhs, mxArray *plhs[], int nrhs, const mxArray *prhs[])
{
    if (nrhs < 4 || nrhs > 5) {
        gw_fail("blockfit:dualsolve:nargin", "dualsolve needs 4 or 5 inputs: dualsolve(X, b, ids, beta, opts).");
        return;
    }
    if (nlhs > 5) {
        gw_fail("blockfit:dualsolve:nargout",
                "dualsolve returns at most 5 outputs: [w, alpha, records, stop, partitions].");
        return;
    }
    /* read and check */
    training_args a = {};
    double loss = 0;
    if (!read_args(nrhs, prhs, &a, &loss)) return;
    training_call c = {};
    const fault f = training_fault(a, gw_thread_count(), &c);
    if (f.kind != FAULT_NONE) {
        refuse_fault(f, a.matrix);
        return;
    }
    int64_t *sizes = (int64_t *)mxCalloc((size_t)training_sizes_room(c), sizeof(int64_t));
    training_sizes(a, c, sizes);
    int64_t bytes = 0;
    training_carve(a, c, sizes, true, 0, &bytes);
    const fault room = training_memory_fault(c, bytes, gw_physical_memory());
    if (room.kind != FAULT_NONE) {
        refuse_fault(room, a.matrix);
        return;
    }
    /* take (a refused warm start: the host frees what was taken) */
    void *block = mxCalloc((size_t)(bytes + 64), 1);
    const training_scratch s = training_carve(a, c, sizes, true, ((uintptr_t)block + 63) & ~(uintptr_t)63, &bytes);
    mxArray *w = mxCreateDoubleMatrix((mwSize)c.dim, 1, mxREAL);
    mxArray *alpha = mxCreateDoubleMatrix((mwSize)c.N, 1, mxREAL);
    solver_problem pr;
    const fault taken = training_take(a, c, sizes, s, &pr, mxGetPr(alpha));
    if (taken.kind != FAULT_NONE) {
        refuse_fault(taken, a.matrix);
        return;
    }
    /* run */
    c.opt.form = gw_kernel_form();
    pass_log log = {nullptr, 0, 0, c.verbose};
    if (log.verbose) mexPrintf("%6s %16s %16s %10s %9s %9s\n", "pass", "primal", "dual", "gap", "active", "seconds");
    const solver_result result =
        training_run(a, &c, pr, sizes, {mxGetPr(alpha), mxGetPr(w), nullptr}, s, {log_pass, &log});
    mxFree(block);
    mxFree(sizes);
    /* place */
    mxArray *results[5] = {w, alpha, records_of(log), mxCreateDoubleScalar((double)result.stop),
                           mxCreateDoubleScalar((double)c.partitions)};
    if (log.rows) mxFree(log.rows);
    gw_place(nlhs, plhs, results, 5);
}
