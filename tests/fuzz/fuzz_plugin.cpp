/* Fuzz target for one plug-in (which one is chosen at link time: the
 * gateway's mexFunction is linked in). Builds the arguments from the fuzz
 * input: any count, any of the classes double, single, int32, uint32 and
 * logical (and sparse double and complex), any shape including empty, a
 * view sharing an earlier argument's data (one variable passed twice), or
 * a compact feature matrix (a struct of data and starts, the starts
 * mostly ascending, sometimes anything), and
 * values that include NaN, infinities, huge and negative numbers and small
 * whole numbers that make block headers. Then it checks the promise of
 * every call:
 *   - a refused call leaves every input byte for byte as it was, and has
 *     created and taken nothing (unless the host itself ran out of
 *     memory, which ends the call wherever it happens);
 *   - a call that returns has given back every working block, has set its
 *     results, and has written no input but dualfit's four in its
 *     in-place form (one output or none);
 *   - the sanitizers report nothing.
 * A broken promise aborts, which the fuzzer reports with the input. */
#include "tests/standin/standin.h"

#include <fuzzer/FuzzedDataProvider.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#ifndef BLOCKFIT_FUZZ_PLUGIN
#error "BLOCKFIT_FUZZ_PLUGIN names the plug-in under test"
#endif

namespace {

const double pool[] = {0, 1, 2, 3, 4, 5, 6, 8, 10, 100, -1, -2, 0.5, 2.5, 1e9, 2147483647.0, 2147483648.0,
                       -2147483649.0, 1e30, -1e30, std::numeric_limits<double>::quiet_NaN(),
                       std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity()};

double next_value(FuzzedDataProvider &fd)
{
    const uint8_t pick = fd.ConsumeIntegral<uint8_t>();
    if (pick < 3 * sizeof pool / sizeof pool[0]) return pool[pick % (sizeof pool / sizeof pool[0])];
    if (pick < 250) return (double)(int)(pick % 24) - 4;
    return fd.ConsumeFloatingPoint<double>();
}

mxArray *next_array(FuzzedDataProvider &fd, const std::vector<mxArray *> &earlier);

/* A compact feature matrix: data a single column, starts N + 1 uint32s,
 * each the last plus a small step (0 now and then, or any value). A field
 * may be missing or of another kind. */
mxArray *next_compact(FuzzedDataProvider &fd)
{
    const bool has_data = fd.ConsumeIntegralInRange(0, 15) != 0, has_starts = fd.ConsumeIntegralInRange(0, 15) != 0;
    mxArray *s = standin::make_struct(1, 1, {"data", "starts"});
    if (has_data) {
        const size_t m = fd.ConsumeIntegralInRange(0, 60);
        mxArray *data = standin::make(mxSINGLE_CLASS, m, 1);
        for (size_t i = 0; i < m && fd.remaining_bytes() > 0; ++i) ((float *)mxGetData(data))[i] = (float)next_value(fd);
        standin::set_field(s, 0, "data", data);
    }
    if (has_starts) {
        const size_t n = fd.ConsumeIntegralInRange(0, 12);
        mxArray *starts = fd.ConsumeIntegralInRange(0, 15) != 0 ? standin::make(mxUINT32_CLASS, n, 1)
                                                                : next_array(fd, {});
        if (mxIsUint32(starts)) {
            uint32_t at = fd.ConsumeIntegralInRange<uint32_t>(0, 2);
            for (size_t i = 0; i < mxGetNumberOfElements(starts); ++i) {
                ((uint32_t *)mxGetData(starts))[i] = at;
                const uint8_t step = fd.ConsumeIntegral<uint8_t>();
                at = step < 250 ? at + step % 12 : fd.ConsumeIntegral<uint32_t>();
            }
        }
        standin::set_field(s, 0, "starts", starts);
    }
    return s;
}

/* kinds: 0-4 the classes below, 5 sparse double, 6 complex (of a class),
 * 7 a view into an earlier argument's data, 8 a compact feature matrix */
mxArray *next_array(FuzzedDataProvider &fd, const std::vector<mxArray *> &earlier)
{
    static const mxClassID classes[] = {mxDOUBLE_CLASS, mxSINGLE_CLASS, mxINT32_CLASS, mxUINT32_CLASS,
                                        mxLOGICAL_CLASS, mxDOUBLE_CLASS};
    int kind = fd.ConsumeIntegralInRange(0, 8);
    if (kind == 8) return next_compact(fd);
    if (kind == 7) {
        const size_t which = fd.ConsumeIntegralInRange<size_t>(0, earlier.empty() ? 0 : earlier.size() - 1);
        const int cls_pick = fd.ConsumeIntegralInRange(0, 4);
        if (!earlier.empty() && !mxIsSparse(earlier[which]) && !mxIsStruct(earlier[which])) {
            const mxArray *base = earlier[which];
            const mxClassID cls = classes[cls_pick];
            const size_t bytes = standin::stored_elements(base) * standin::bytes_per_element(mxGetClassID(base));
            /* host data are aligned for their class: so is the view's
             * start, or it holds no element */
            const size_t size = standin::bytes_per_element(cls), at = (uintptr_t)mxGetData(base);
            size_t offset = fd.ConsumeIntegralInRange<size_t>(0, bytes);
            offset += (size - (at + offset) % size) % size;
            const size_t fit = offset <= bytes ? (bytes - offset) / size : 0;
            if (offset > bytes) offset = 0;
            const size_t m = fd.ConsumeIntegralInRange<size_t>(0, fit);
            const size_t n = m == 0 ? fd.ConsumeIntegralInRange<size_t>(0, 3) : (fit / m > 0 ? 1 : 0);
            return standin::make_view(base, offset, cls, m, n);
        }
        kind = 0;
    }
    const size_t m = fd.ConsumeBool() ? fd.ConsumeIntegralInRange(0, 4) : fd.ConsumeIntegralInRange(0, 40);
    const size_t n = fd.ConsumeBool() ? fd.ConsumeIntegralInRange(0, 4) : fd.ConsumeIntegralInRange(0, 12);
    if (kind == 5) return standin::make_sparse(m, n, fd.ConsumeIntegralInRange<size_t>(0, m * n));
    const int cls_kind = kind == 6 ? fd.ConsumeIntegralInRange(0, 1) : kind;
    mxArray *a = kind == 6 ? standin::make_complex(classes[cls_kind], m, n) : standin::make(classes[kind], m, n);
    kind = cls_kind;
    void *p = mxGetData(a);
    for (size_t i = 0; i < m * n && fd.remaining_bytes() > 0; ++i) {
        const double v = next_value(fd);
        switch (classes[kind]) {
        case mxDOUBLE_CLASS: ((double *)p)[i] = v; break;
        case mxSINGLE_CLASS: ((float *)p)[i] = (float)v; break;
        case mxINT32_CLASS: ((int32_t *)p)[i] = std::isfinite(v) && std::fabs(v) < 2e9 ? (int32_t)v : -7; break;
        case mxUINT32_CLASS: ((uint32_t *)p)[i] = std::isfinite(v) && v >= 0 && v < 4e9 ? (uint32_t)v : 7u; break;
        default: ((unsigned char *)p)[i] = v != 0; break;
        }
    }
    return a;
}

/* An array's bytes, a struct's those of its fields. */
std::vector<unsigned char> bytes_of(const mxArray *a)
{
    if (!mxIsStruct(a)) return standin::bytes_of(a);
    std::vector<unsigned char> all;
    for (const char *field : {"data", "starts"})
        if (const mxArray *f = mxGetField(a, 0, field)) {
            const std::vector<unsigned char> b = standin::bytes_of(f);
            all.insert(all.end(), b.begin(), b.end());
        }
    return all;
}

[[noreturn]] void broken(const char *what, const standin::outcome &r)
{
    std::fprintf(stderr, "promise broken: %s (failed %d, id '%s', message '%s')\n", what, (int)r.failed,
                 r.id.c_str(), r.message.c_str());
    std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    FuzzedDataProvider fd(data, size);
    const long arrays = standin::live_arrays(), blocks = standin::live_blocks();
    const bool is_dualfit = std::strcmp(BLOCKFIT_FUZZ_PLUGIN, "dualfit") == 0;
    const int nlhs = fd.ConsumeIntegralInRange(0, 6);
    const int nrhs = fd.ConsumeIntegralInRange(0, 12);
    std::vector<mxArray *> in;
    for (int i = 0; i < nrhs; ++i) in.push_back(next_array(fd, in));
    std::vector<std::vector<unsigned char>> before;
    for (mxArray *a : in) before.push_back(bytes_of(a));

    standin::set_allocation_limit(64u << 20);
    mxArray *out[6] = {nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
    std::vector<const mxArray *> args(in.begin(), in.end());
    const standin::outcome r = standin::call(mexFunction, nlhs, out, nrhs, args.data());

    const bool host_ran_out = r.id == "standin:outOfMemory";
    if (r.failed) {
        /* score and featsum check while they compute: the host frees what
         * they had created, which the leak check below sees */
        const bool checks_first = std::strcmp(BLOCKFIT_FUZZ_PLUGIN, "score") != 0 &&
                                  std::strcmp(BLOCKFIT_FUZZ_PLUGIN, "featsum") != 0;
        if (!host_ran_out && checks_first && (r.arrays_created != 0 || r.callocs != 0))
            broken("created or took before refusing", r);
        if (r.id.empty() || r.message.empty()) broken("an error without identifier or message", r);
        for (size_t i = 0; i < in.size(); ++i)
            if (bytes_of(in[i]) != before[i]) broken("a refused call changed an input", r);
    } else {
        if (r.blocks_left != 0) broken("working memory kept after the call", r);
        if (out[0] == nullptr) broken("no result", r);
        for (size_t i = 0; i < in.size(); ++i) {
            const bool may_change = is_dualfit && nlhs <= 1 && (i == 4 || i == 5 || i == 7 || i == 8);
            if (!may_change && bytes_of(in[i]) != before[i]) broken("an input changed", r);
        }
    }
    for (mxArray *a : out) mxDestroyArray(a);
    for (auto a = in.rbegin(); a != in.rend(); ++a) mxDestroyArray(*a);  /* views before their bases */
    if (standin::live_arrays() != arrays || standin::live_blocks() != blocks) broken("arrays or blocks leaked", r);
    return 0;
}
