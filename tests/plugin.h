/* Test helpers: load a plug-in by file name, build host arrays, run a call
 * and clean up after it. */
#ifndef BLOCKFIT_TESTS_PLUGIN_H
#define BLOCKFIT_TESTS_PLUGIN_H

#include "tests/standin/standin.h"

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <utility>
#include <vector>

inline standin::entry_fn load_plugin(const char *name)
{
    const std::string path = std::string(BLOCKFIT_PLUGIN_DIR) + "/" + name + ".so";
    void *h = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!h) {
        ADD_FAILURE() << "cannot load " << path << ": " << dlerror();
        return nullptr;
    }
    return (standin::entry_fn)dlsym(h, "mexFunction");
}

template <class T>
mxArray *array_of(mxClassID cls, size_t m, size_t n, const std::vector<T> &v)
{
    mxArray *a = standin::make(cls, m, n);
    if (!v.empty()) std::memcpy(mxGetData(a), v.data(), v.size() * sizeof(T));
    return a;
}
inline mxArray *dbl(size_t m, size_t n, const std::vector<double> &v) { return array_of(mxDOUBLE_CLASS, m, n, v); }
inline mxArray *dcol(const std::vector<double> &v) { return dbl(v.size(), 1, v); }
inline mxArray *dscalar(double v) { return dbl(1, 1, {v}); }
inline mxArray *sgl(size_t m, size_t n, const std::vector<float> &v) { return array_of(mxSINGLE_CLASS, m, n, v); }

/* A feature matrix whose columns are the given block-sparse columns, padded
 * with zeros to `rows` rows (0: the longest column's length). */
inline mxArray *features(const std::vector<std::vector<float>> &cols, size_t rows = 0)
{
    for (const auto &c : cols) rows = std::max(rows, c.size());
    std::vector<float> data(rows * cols.size(), 0.0f);
    for (size_t j = 0; j < cols.size(); ++j)
        std::copy(cols[j].begin(), cols[j].end(), data.begin() + j * rows);
    return sgl(rows, cols.size(), data);
}

/* The same columns compact: a struct whose `data` holds them back to back
 * and whose `starts` (uint32, from 1) says where each begins. */
inline mxArray *compact_features(const std::vector<std::vector<float>> &cols)
{
    std::vector<float> data;
    std::vector<uint32_t> starts = {1};
    for (const auto &c : cols) {
        data.insert(data.end(), c.begin(), c.end());
        starts.push_back((uint32_t)(data.size() + 1));
    }
    mxArray *s = standin::make_struct(1, 1, {"data", "starts"});
    standin::set_field(s, 0, "data", sgl(data.size(), 1, data));
    mxArray *at = standin::make(mxUINT32_CLASS, starts.size(), 1);
    std::copy(starts.begin(), starts.end(), (uint32_t *)mxGetData(at));
    standin::set_field(s, 0, "starts", at);
    return s;
}

/* The block-sparse column of a dense vector: one block per run of
 * non-zeros. */
inline std::vector<float> pack(const std::vector<float> &dense)
{
    std::vector<float> col = {0};
    for (size_t k = 0; k < dense.size();) {
        if (dense[k] == 0) { ++k; continue; }
        size_t end = k;
        while (end < dense.size() && dense[end] != 0) ++end;
        col.push_back(float(k + 1));
        col.push_back(float(end));
        col.insert(col.end(), dense.begin() + k, dense.begin() + end);
        col[0] += 1;
        k = end;
    }
    return col;
}

using standin::bytes_of;

inline std::vector<double> doubles_of(const mxArray *a)
{
    const double *p = mxGetPr(a);
    return std::vector<double>(p, p + mxGetNumberOfElements(a));
}

/* Sets BLOCKFIT_THREADS for the plug-ins this process loads ("" unsets
 * it), for the life of the object. */
struct ThreadCount {
    explicit ThreadCount(const char *n)
    {
        if (*n)
            setenv("BLOCKFIT_THREADS", n, 1);
        else
            unsetenv("BLOCKFIT_THREADS");
    }
    ~ThreadCount() { unsetenv("BLOCKFIT_THREADS"); }
};

/* One call of a plug-in: owns its inputs and outputs, and checks that the
 * inputs come back byte for byte unless told they may change. */
struct Call {
    std::vector<mxArray *> in;
    mxArray *out[6] = {nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
    standin::outcome r;

    explicit Call(std::vector<mxArray *> inputs) : in(std::move(inputs)) {}
    Call(const Call &) = delete;
    Call &operator=(const Call &) = delete;
    ~Call()
    {
        for (mxArray *a : in) mxDestroyArray(a);
        for (mxArray *a : out) mxDestroyArray(a);
    }

    const standin::outcome &run(standin::entry_fn f, int nlhs = 1, int nrhs = -1)
    {
        for (mxArray *&a : out) { mxDestroyArray(a); a = nullptr; }
        if (nrhs < 0) nrhs = (int)in.size();
        std::vector<const mxArray *> args(in.begin(), in.end());
        r = standin::call(f, nlhs, out, nrhs, args.data());
        return r;
    }
};

/* The call, told by the host to stop at its first ask, ends with the
 * identifier `id` and leaves nothing behind. */
inline void expect_stopped_at_first_ask(standin::entry_fn plugin, std::vector<mxArray *> inputs, const char *id)
{
    Call c(std::move(inputs));
    standin::stop_at_step(1);
    c.run(plugin);
    standin::stop_at_step(-1);
    EXPECT_TRUE(c.r.failed);
    EXPECT_EQ(c.r.id, id);
    EXPECT_EQ(c.r.blocks_left, 0);
}

/* A call made with 1, 2, 3 and 7 threads and with all cores gives the
 * same bytes in its one output each time. */
template <class Inputs>
inline void expect_same_bits_for_every_thread_count(standin::entry_fn plugin, const Inputs &inputs)
{
    std::vector<unsigned char> one;
    for (const char *threads : {"1", "2", "3", "7", ""}) {
        ThreadCount tc(threads);
        Call c(inputs());
        c.run(plugin);
        ASSERT_FALSE(c.r.failed) << c.r.message;
        if (one.empty())
            one = bytes_of(c.out[0]);
        else
            EXPECT_EQ(bytes_of(c.out[0]), one) << "threads " << threads;
    }
}

/* One row of a table of refused calls: the inputs, the call's counts
 * (nrhs < 0: all the inputs), and the identifier and message expected. An
 * identifier ending in ':' is matched as a prefix. */
struct Refusal {
    const char *name;
    std::function<std::vector<mxArray *>()> inputs;
    const char *id;
    const char *message;
    int nlhs = 1;
    int nrhs = -1;
};
inline void PrintTo(const Refusal &r, std::ostream *os) { *os << r.name; }

inline std::string refusal_name(const ::testing::TestParamInfo<Refusal> &i) { return i.param.name; }

/* The call is refused with the expected words, before anything is created
 * or taken (or, for a plug-in that writes no input and checks while it
 * computes, with nothing it created left alive), and every input comes
 * back byte for byte. */
inline void expect_refused(standin::entry_fn f, const Refusal &t, bool checks_while_computing = false)
{
    Call c(t.inputs());
    std::vector<std::vector<unsigned char>> before;
    for (mxArray *a : c.in) before.push_back(bytes_of(a));
    const long arrays = standin::live_arrays(), blocks = standin::live_blocks();
    c.run(f, t.nlhs, t.nrhs);
    ASSERT_TRUE(c.r.failed);
    EXPECT_EQ(c.r.message, t.message);
    const std::string id = t.id;
    if (!id.empty() && id.back() == ':')
        EXPECT_EQ(c.r.id.rfind(id, 0), 0u) << c.r.id;
    else
        EXPECT_EQ(c.r.id, id);
    if (!checks_while_computing) {
        EXPECT_EQ(c.r.arrays_created, 0);
        EXPECT_EQ(c.r.callocs, 0);
    }
    EXPECT_EQ(standin::live_arrays(), arrays);
    EXPECT_EQ(standin::live_blocks(), blocks);
    for (mxArray *a : c.out) EXPECT_EQ(a, nullptr);
    for (size_t i = 0; i < c.in.size(); ++i) EXPECT_EQ(bytes_of(c.in[i]), before[i]) << "input " << i;
}

#endif
