/* Benchmarks on the standard workload: weight length D = 20,000; 20,000
 * columns of 8 blocks x 100 values (800 stored values, M = 817 rows); the
 * selection is every column once, in random order. Figures are reported
 * as ns per stored value ("ns/value").
 *
 * For each plug-in: the kernel loop alone, the argument checks alone, and
 * the whole call through mexFunction in the stand-in host; the difference
 * between the last and the first is what the checks and the call cost. */
#include "blocksparse.h"
#include "gateway.h"
#include "standin.h"

#include <benchmark/benchmark.h>
#include <dlfcn.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace {

const int64_t D = 20000, N = 20000, BLOCKS = 8, BLOCK_LEN = 100;
const int64_t M = 1 + BLOCKS * (2 + BLOCK_LEN);
const double VALUES = double(N) * BLOCKS * BLOCK_LEN;

struct Workload {
    mxArray *X, *w, *a, *s, *L;
    Workload()
    {
        std::mt19937_64 rng(20261216);
        std::uniform_real_distribution<double> u(-1.0, 1.0);
        X = standin::make(mxSINGLE_CLASS, M, N);
        float *x = (float *)mxGetData(X);
        const int64_t segment = D / BLOCKS;
        for (int64_t c = 0; c < N; ++c) {
            float *col = x + c * M;
            int64_t pos = 1;
            col[0] = BLOCKS;
            for (int64_t b = 0; b < BLOCKS; ++b) {
                const int64_t first = b * segment + 1 + (int64_t)(rng() % (segment - BLOCK_LEN));
                col[pos] = (float)first;
                col[pos + 1] = (float)(first + BLOCK_LEN - 1);
                pos += 2;
                for (int64_t t = 0; t < BLOCK_LEN; ++t) col[pos++] = (float)u(rng);
            }
        }
        w = standin::make(mxDOUBLE_CLASS, D, 1);
        for (int64_t k = 0; k < D; ++k) mxGetPr(w)[k] = u(rng);
        a = standin::make(mxDOUBLE_CLASS, N, 1);
        for (int64_t k = 0; k < N; ++k) mxGetPr(a)[k] = u(rng);
        s = standin::make(mxDOUBLE_CLASS, N, 1);
        std::vector<double> order(N);
        for (int64_t k = 0; k < N; ++k) order[k] = (double)(k + 1);
        std::shuffle(order.begin(), order.end(), rng);
        std::copy(order.begin(), order.end(), mxGetPr(s));
        L = standin::make(mxDOUBLE_CLASS, 1, 1);
        mxGetPr(L)[0] = (double)D;
    }
};

Workload &work()
{
    static Workload w;
    return w;
}

standin::entry_fn plugin(const char *name)
{
    const std::string path = std::string(BLOCKFIT_PLUGIN_DIR) + "/" + name + ".so";
    void *h = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!h) {
        std::fprintf(stderr, "%s\n", dlerror());
        std::exit(1);
    }
    return (standin::entry_fn)dlsym(h, "mexFunction");
}

void per_value(benchmark::State &state)
{
    state.counters["ns_per_value"] = benchmark::Counter(
        VALUES * 1e-9, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

const float *column(const Workload &k, int64_t i)
{
    int64_t c = 0;
    gw_column_of(mxGetPr(k.s)[i], N, &c);
    return (const float *)mxGetData(k.X) + c * M;
}

void score_kernel(benchmark::State &state)
{
    Workload &k = work();
    std::vector<double> out(N);
    for (auto _ : state) {
        for (int64_t i = 0; i < N; ++i) out[i] = block_dot(mxGetPr(k.w), column(k, i));
        benchmark::DoNotOptimize(out.data());
    }
    per_value(state);
}

void featsum_kernel(benchmark::State &state)
{
    Workload &k = work();
    std::vector<double> out(D);
    for (auto _ : state) {
        std::fill(out.begin(), out.end(), 0.0);
        for (int64_t i = 0; i < N; ++i) {
            int64_t c = 0;
            gw_column_of(mxGetPr(k.s)[i], N, &c);
            block_axpy(out.data(), column(k, i), mxGetPr(k.a)[c]);
        }
        benchmark::DoNotOptimize(out.data());
    }
    per_value(state);
}

void column_checks(benchmark::State &state)
{
    Workload &k = work();
    const gw_columns what = {"bench", 3, 2, "the length of argument 1", false};
    for (auto _ : state) {
        int64_t top = -1;
        benchmark::DoNotOptimize(gw_check_columns(what, (const float *)mxGetData(k.X), M, N, D,
                                                  mxGetPr(k.s), N, &top));
    }
    per_value(state);
}

void call_plugin(benchmark::State &state, const char *name)
{
    Workload &k = work();
    standin::entry_fn f = plugin(name);
    const bool is_score = std::strcmp(name, "score") == 0;
    std::vector<const mxArray *> args = is_score ? std::vector<const mxArray *>{k.w, k.X, k.s}
                                                 : std::vector<const mxArray *>{k.X, k.a, k.s, k.L};
    for (auto _ : state) {
        mxArray *out[1] = {nullptr};
        standin::outcome r = standin::call(f, 1, out, (int)args.size(), args.data());
        if (r.failed) {
            state.SkipWithError(r.message.c_str());
            break;
        }
        mxDestroyArray(out[0]);
    }
    per_value(state);
}

} // namespace

BENCHMARK(score_kernel)->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK_CAPTURE(call_plugin, score, "score")->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK(featsum_kernel)->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK_CAPTURE(call_plugin, featsum, "featsum")->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK(column_checks)->Unit(benchmark::kMillisecond)->MinTime(1.0);

BENCHMARK_MAIN();
