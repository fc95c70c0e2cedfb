/* X = blockpack(D, round)
 * [data, starts] = blockpack(D, round, 1)
 *
 * The engine of blockfit_pack for double matrices, full or sparse: each
 * column of D packed as a block-sparse column (compute/packing.h), padded
 * to the longest in the columns of one single matrix, or compact: back to
 * back in one single column `data`, column c from element starts(c) to
 * starts(c + 1) - 1 (uint32, N + 1 of them). round (a scalar, 0 or 1)
 * rounds every value to the nearest single; without it a value a single
 * does not hold exactly ends the call, naming it.
 * blockfit_pack checks its own arguments first and gives other classes
 * its own code; the messages here are blockfit_pack's. */
#include "mex/gateway.h"
#include "mex/machine.h"
#include "compute/packing.h"

#include <new>
#include <string.h>

/* Ends the call with the message of a packing fault. */
static bool refuse_fault(const fault &f)
{
    if (f.kind == FAULT_NOT_SINGLE)
        /* message kept word for word from blockfit_pack: callers match on it */
        return gw_fail("blockfit:pack:notSingle",
                       "D(%lld, %lld) = %.17g is not held exactly by a single; round it first, or call "
                       "blockfit_pack(D, 'round').",
                       (long long)(f.entry + 1), (long long)(f.column + 1), f.value);
    if (f.kind == FAULT_NOT_FINITE)
        return gw_fail("blockfit:pack:notFinite",
                       "D(%lld, %lld) is %g; the columns hold finite values only, within a single's range "
                       "(magnitude below 3.4028235e+38).",
                       (long long)f.entry, (long long)(f.column + 1), f.value);
    if (f.kind == FAULT_TOO_MANY_ROWS)
        return gw_fail("blockfit:pack:tooManyRows",
                       "D has %lld rows; a single holds indices exactly only up to 2^24 = 16777216.", (long long)f.value);
    return gw_fail("blockfit:pack:tooLarge",
                   "The compact form holds at most 4294967294 elements, and these columns take more; "
                   "pack them in parts, or padded.");
}

/* What a call packs, and how. */
struct pack_call {
    pack_source src;
    bool round, compact;
};

static bool read_call(int nlhs, int nrhs, const mxArray *prhs[], pack_call *c)
{
    if (nrhs != 2 && nrhs != 3)
        return gw_fail("blockfit:pack:nargin", "blockpack needs 2 or 3 inputs: blockpack(D, round, compact).");
    if (!mxIsDouble(prhs[0]) || mxIsComplex(prhs[0]))
        return gw_fail("blockfit:pack:notNumeric", "D must be a real numeric or logical matrix, full or sparse.");
    for (int a = 1; a < nrhs; ++a)
        if (!mxIsDouble(prhs[a]) || gw_numel(prhs[a]) != 1 || mxIsSparse(prhs[a]) || mxIsComplex(prhs[a]))
            return gw_fail("blockfit:pack:badMode", "Arguments 2 and 3 of blockpack are scalars, 0 or 1.");
    c->compact = nrhs == 3 && mxGetScalar(prhs[2]) != 0;
    if (c->compact && nlhs != 2)
        return gw_fail("blockfit:pack:nargout", "blockpack returns two outputs in the compact form: [data, starts].");
    const int64_t rows = gw_rows(prhs[0]);
    if (pack_rows_fault(rows).kind != FAULT_NONE) return refuse_fault(pack_rows_fault(rows));
    c->round = mxGetScalar(prhs[1]) != 0;
    c->src = {rows, gw_cols(prhs[0]), mxGetPr(prhs[0]), nullptr, nullptr};
    return true;
}

/* The host's sparse indices as 64-bit ones: themselves, or a copy (to be
 * freed) where the host's are narrower. */
static uint64_t *take_indices(const mxArray *D, pack_source *src)
{
    if (!mxIsSparse(D)) return nullptr;
    const mwIndex *jc = mxGetJc(D), *ir = mxGetIr(D);
    if (sizeof(mwIndex) == sizeof(uint64_t)) {
        src->jc = (const uint64_t *)jc;
        src->ir = (const uint64_t *)ir;
        return nullptr;
    }
    const int64_t cols = src->cols, stored = (int64_t)jc[cols];
    uint64_t *copy = (uint64_t *)mxCalloc((size_t)(cols + 1 + stored), sizeof(uint64_t));
    for (int64_t c = 0; c <= cols; ++c) copy[c] = (uint64_t)jc[c];
    for (int64_t k = 0; k < stored; ++k) copy[cols + 1 + k] = (uint64_t)ir[k];
    src->jc = copy;
    src->ir = copy + cols + 1;
    return copy;
}

extern "C" void mexFunction(int nlhs, mxArray *plhs[], int nrhs, const mxArray *prhs[])
{
    pack_call c;
    if (!read_call(nlhs, nrhs, prhs, &c)) return;
    const int threads = gw_thread_count();
    /* compact: each column's length, then where each starts, measured into
     * the standard allocator's memory, so that a refused call has created
     * and taken nothing of the host's */
    uint32_t *starts = nullptr;
    if (c.compact) {
        starts = new (std::nothrow) uint32_t[(size_t)(c.src.cols + 1)];
        if (!starts) {
            gw_fail("blockfit:pack:outOfMemory", "Packing needs %.0f bytes of memory for the starts, which the machine "
                    "cannot give.", 4.0 * (double)(c.src.cols + 1));
            return;
        }
    }
    uint64_t *copy = take_indices(prhs[0], &c.src);
    const pack_plan plan = pack_measure(c.src, c.round, threads, starts ? starts + 1 : nullptr);
    int64_t elements = 0;
    const fault f = pack_plan_fault(plan, starts, c.src.cols, &elements);
    if (f.kind != FAULT_NONE) {
        delete[] starts;
        if (copy) mxFree(copy);
        refuse_fault(f);
        return;
    }
    if (c.compact) {
        plhs[1] = mxCreateNumericMatrix((mwSize)(c.src.cols + 1), 1, mxUINT32_CLASS, mxREAL);
        memcpy(mxGetData(plhs[1]), starts, (size_t)(c.src.cols + 1) * sizeof(uint32_t));
        plhs[0] = mxCreateUninitNumericMatrix((mwSize)elements, 1, mxSINGLE_CLASS, mxREAL);
        pack_write(c.src, (float *)mxGetData(plhs[0]), 0, (const uint32_t *)mxGetData(plhs[1]), threads);
    } else {
        plhs[0] = mxCreateNumericMatrix((mwSize)plan.M, (mwSize)c.src.cols, mxSINGLE_CLASS, mxREAL);
        pack_write(c.src, (float *)mxGetData(plhs[0]), plan.M, nullptr, threads);
    }
    delete[] starts;
    if (copy) mxFree(copy);
}
