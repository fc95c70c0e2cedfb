/* featsum(X, a, s, L): the L x 1 double vector
 *
 *   r = sum over the entries v of s of a(c) * X(:, c),  c = trunc(v - 1) + 1,
 *
 * accumulated by block_axpy in selection order, then block order, then value
 * order, each update rounded to double.
 *
 *   X  single matrix, M x N; column c holds one block-sparse column
 *   a  double vector, one coefficient per column of X (indexed by column,
 *      not by position in s)
 *   s  double array of 1-based column numbers, any shape
 *   L  double scalar, the output length, truncated toward zero
 *
 * Cost: one step per stored value of each selected column, plus one check
 * per block. featsum writes no input, so the checks run in the same walk as
 * the compute, a chunk of the list at a time: a refused call gives the
 * message a check of the whole list first would give (the first faulty
 * entry in list order; too few coefficients only when every entry is
 * sound), and the host frees the result it had begun. */
#include "mex/columns.h"
#include "mex/thread_count.h"

#include <atomic>

static const gw_columns selection = {"blockfit:featsum", 2, 0, "the output length, argument 3", false};

/* Ends the call: column top (from 0) has no coefficient among the first
 * `coefficients`. */
static bool too_few_coefficients(int64_t coefficients, int64_t top)
{
    return gw_fail("blockfit:featsum:tooFewCoefficients",
                   "Argument 1 has %lld coefficients, but argument 2 selects column %lld.", (long long)coefficients,
                   (long long)(top + 1));
}

/* Threads split the output, so each one walks every block of every
 * selected column: that pays only where blocks hold many values. The
 * first blocks of up to 32 entries spread over the list decide (entries
 * that name no column are left to the checks). */
static bool blocks_hold_many(const gw_matrix &m, const double *s, int64_t n)
{
    int64_t seen = 0, values = 0;
    for (int64_t k = 0; k < 32 && k < n && m.rows >= 3; ++k) {
        int64_t c = 0;
        if (!gw_entry_column(selection, s[k * n / 32], m.ncols, &c)) continue;
        const float *x = m.X + c * m.rows;
        const int64_t first = trunc_i32(x[1]), last = trunc_i32(x[2]);
        values += last >= first ? (last - first < m.rows ? last - first + 1 : m.rows) : 0;
        ++seen;
    }
    return seen > 0 && values >= 8 * seen;
}

extern "C" void mexFunction(int nlhs, mxArray *plhs[], int nrhs, const mxArray *prhs[])
{
    (void)nlhs;
    if (nrhs < 4) {
        gw_fail("blockfit:featsum:notEnoughInputs", "featsum needs 4 inputs: featsum(X, a, s, L).");
        return;
    }
    /* class messages kept word for word, spelling and counting from 0
     * included: callers match on them */
    if (!gw_require(mxIsSingle(prhs[0]), "blockfit:featsum:notSingle", "Arguement 0 is not single") ||
        !gw_require(mxIsDouble(prhs[1]), "blockfit:featsum:notDouble", "Arguement 1 is not double") ||
        !gw_require(mxIsDouble(prhs[2]), "blockfit:featsum:notDouble", "Arguement 2 is not double") ||
        !gw_require(mxIsDouble(prhs[3]), "blockfit:featsum:notDouble", "Arguement 3 is not double") ||
        !gw_full(prhs[1], "blockfit:featsum:sparse", 1) ||
        !gw_full(prhs[2], "blockfit:featsum:sparse", 2) ||
        !gw_full(prhs[3], "blockfit:featsum:sparse", 3))
        return;
    for (int arg = 0; arg < 4; ++arg)
        if (!gw_real(prhs[arg], "blockfit:featsum:complex", arg)) return;

    const double *a = mxGetPr(prhs[1]);
    const int64_t coefficients = gw_numel(prhs[1]);
    const double *s = mxGetPr(prhs[2]);
    const int64_t n = gw_numel(prhs[2]);

    if (gw_numel(prhs[3]) < 1) {
        gw_fail("blockfit:featsum:badLength", "Argument 3, the output length, is empty.");
        return;
    }
    const double length = mxGetPr(prhs[3])[0];
    if (!(length >= 0.0 && length < 2147483648.0)) {
        gw_fail("blockfit:featsum:badLength",
                "Argument 3, the output length, is %.10g; it must be a number from 0 to 2147483647.", length);
        return;
    }
    const int64_t L = (int64_t)length;

    const gw_matrix matrix = {(const float *)mxGetData(prhs[0]), gw_rows(prhs[0]), gw_cols(prhs[0]), L};
    /* A result too large for the host would end the call before a faulty
     * entry could name itself: past 64 MB the whole list is checked
     * first (filling that much memory costs more than the walk). */
    if (L > ((int64_t)1 << 23)) {
        int64_t most = -1;
        if (!gw_check_all_columns(selection, matrix, s, n, &most)) return;
        if (most >= coefficients) {
            too_few_coefficients(coefficients, most);
            return;
        }
    }

    plhs[0] = mxCreateDoubleMatrix((mwSize)L, 1, mxREAL);
    double *out = mxGetPr(plhs[0]);

    /* Large calls split the output into one range of indices per thread:
     * each thread walks every selected column and adds only the values
     * whose index falls in its range, so every element still receives its
     * terms in list order, from one thread. The threads check without
     * naming the fault; on a fault the calling thread checks the list again
     * from the start, which ends the call with the message of the first
     * faulty entry. Past a missing coefficient only the checks go on: a
     * faulty entry further on names the error. */
    const int threads = gw_thread_count();
    const block_form form = gw_kernel_form();
    const int parts =
        n * matrix.rows >= ((int64_t)1 << 20) && L >= 4096 && blocks_hold_many(matrix, s, n) ? threads : 1;
    std::atomic<bool> fault(false);
    int64_t top = -1;
    run_parts(parts, [&](int t) {
        const float *cols[GW_CHUNK];
        int64_t numbers[GW_CHUNK];
        double coef[GW_CHUNK];
        const int64_t lo = L * t / parts, hi = L * (t + 1) / parts;
        int64_t most = -1;
        for (int64_t i0 = 0; i0 < n && !fault.load(std::memory_order_relaxed); i0 += GW_CHUNK) {
            const int64_t count = n - i0 < GW_CHUNK ? n - i0 : GW_CHUNK;
            if (!gw_columns_named(selection, matrix, s, i0, count, cols, numbers, 4)) {
                fault.store(true);
                return;
            }
            for (int64_t i = 0; i < count; ++i) most = numbers[i] > most ? numbers[i] : most;
            bool sound;
            if (most >= coefficients) {
                sound = gw_columns_sound(selection, matrix, s, i0, count, cols, numbers);
            } else {
                for (int64_t i = 0; i < count; ++i) coef[i] = a[numbers[i]];
                sound = block_axpy_many_range_checked(out, cols, coef, count, matrix.rows, matrix.dim, lo, hi, form);
            }
            if (!sound) {
                fault.store(true);
                return;
            }
        }
        if (t == 0) top = most;
    });
    if (fault.load()) {
        gw_check_all_columns(selection, matrix, s, n, &top);
        return;
    }
    if (top >= coefficients) too_few_coefficients(coefficients, top);
}
