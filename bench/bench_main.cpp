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

/* block_dot one column after the other: the straightforward form. */
void score_kernel_plain(benchmark::State &state)
{
    Workload &k = work();
    std::vector<double> out(N);
    for (auto _ : state) {
        for (int64_t i = 0; i < N; ++i) out[i] = block_dot(mxGetPr(k.w), column(k, i));
        benchmark::DoNotOptimize(out.data());
    }
    per_value(state);
}

void score_kernel(benchmark::State &state)
{
    Workload &k = work();
    std::vector<double> out(N);
    std::vector<const float *> cols(N);
    for (auto _ : state) {
        for (int64_t i = 0; i < N; ++i) cols[i] = column(k, i);
        block_dot_many(mxGetPr(k.w), cols.data(), N, out.data());
        benchmark::DoNotOptimize(out.data());
    }
    per_value(state);
}

void featsum_kernel_plain(benchmark::State &state)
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

void featsum_kernel(benchmark::State &state)
{
    Workload &k = work();
    std::vector<double> out(D), coef(N);
    std::vector<const float *> cols(N);
    for (auto _ : state) {
        std::fill(out.begin(), out.end(), 0.0);
        for (int64_t i = 0; i < N; ++i) {
            int64_t c = 0;
            gw_column_of(mxGetPr(k.s)[i], N, &c);
            cols[i] = column(k, i);
            coef[i] = mxGetPr(k.a)[c];
        }
        block_axpy_many(out.data(), cols.data(), coef.data(), N);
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

/* dualfit's arguments for the workload: every example's target is 1 and its
 * q its squared norm; `group` examples share an identifier; P lists K
 * weights spread over w. The duals, weights, flags and accumulator carry
 * over from pass to pass, as in a training loop. */
struct DualfitArgs {
    std::vector<mxArray *> a;
    DualfitArgs(int64_t group, int64_t K)
    {
        Workload &k = work();
        std::mt19937_64 rng(7);
        mxArray *ids = standin::make(mxINT32_CLASS, 1, N);
        mxArray *b = standin::make(mxSINGLE_CLASS, N, 1);
        mxArray *q = standin::make(mxDOUBLE_CLASS, N, 1);
        for (int64_t e = 0; e < N; ++e) {
            ((int32_t *)mxGetData(ids))[e] = (int32_t)(e / group);
            ((float *)mxGetData(b))[e] = 1.0f;
            const float *x = (const float *)mxGetData(k.X) + e * M;
            double s = 0;
            for (int64_t i = 0, pos = 1; i < BLOCKS; ++i, pos += 2 + BLOCK_LEN)
                for (int64_t t = 0; t < BLOCK_LEN; ++t) s += (double)x[pos + 2 + t] * x[pos + 2 + t];
            mxGetPr(q)[e] = s;
        }
        mxArray *P = standin::make(mxUINT32_CLASS, K, 1);
        for (int64_t i = 0; i < K; ++i) ((uint32_t *)mxGetData(P))[i] = (uint32_t)(1 + (i * D) / K);
        mxArray *flags = standin::make(mxLOGICAL_CLASS, N, 1);
        std::memset(mxGetData(flags), 1, N);
        mxArray *beta = standin::make(mxDOUBLE_CLASS, 1, 1);
        mxGetPr(beta)[0] = 1.0;
        a = {k.X, ids, b, q, standin::make(mxDOUBLE_CLASS, N, 1), standin::make(mxDOUBLE_CLASS, D, 1),
             P, flags, standin::make(mxDOUBLE_CLASS, 1, 1), beta, k.s};
    }
};

void dualfit_pass(benchmark::State &state)
{
    static standin::entry_fn f = plugin("dualfit");
    DualfitArgs args(state.range(0), state.range(1));
    std::vector<const mxArray *> in(args.a.begin(), args.a.end());
    for (auto _ : state) {
        mxArray *out[1] = {nullptr};
        standin::outcome r = standin::call(f, 1, out, 11, in.data());
        if (r.failed) {
            state.SkipWithError(r.message.c_str());
            break;
        }
        mxDestroyArray(out[0]);
    }
    per_value(state);
}

/* The part of a dualfit call that checks the visit list and P. */
void dualfit_checks(benchmark::State &state)
{
    Workload &k = work();
    const gw_columns what = {"bench", 10, 0, "the length of argument 5", true};
    std::vector<uint32_t> P(state.range(0));
    for (size_t i = 0; i < P.size(); ++i) P[i] = (uint32_t)(1 + (i * D) / P.size());
    for (auto _ : state) {
        int64_t top = -1;
        benchmark::DoNotOptimize(gw_check_columns(what, (const float *)mxGetData(k.X), M, N, D,
                                                  mxGetPr(k.s), N, &top));
        bool ok = true;
        for (uint32_t p : P) ok = ok && p >= 1 && p <= D;
        benchmark::DoNotOptimize(ok);
    }
    per_value(state);
}

/* quadenv on a 1000 x 1000 random map, with the output grid at spacing 1
 * (1000 x 1000 cells) or 4 (250 x 250); reported per input cell. */
void quadenv_map(benchmark::State &state)
{
    static standin::entry_fn f = plugin("quadenv");
    const int64_t side = 1000, step = state.range(0), out = side / step;
    std::mt19937_64 rng(11);
    std::uniform_real_distribution<double> u(-1.0, 1.0);
    mxArray *map = standin::make(mxDOUBLE_CLASS, side, side);
    for (int64_t k = 0; k < side * side; ++k) mxGetPr(map)[k] = u(rng);
    const double scalars[9] = {0.05, 0.0, 0.05, 0.0, 1, 1, (double)out, (double)out, (double)step};
    std::vector<const mxArray *> in = {map};
    for (double v : scalars) {
        mxArray *a = standin::make(mxDOUBLE_CLASS, 1, 1);
        mxGetPr(a)[0] = v;
        in.push_back(a);
    }
    for (auto _ : state) {
        mxArray *outs[3] = {nullptr, nullptr, nullptr};
        standin::outcome r = standin::call(f, 3, outs, 10, in.data());
        if (r.failed) {
            state.SkipWithError(r.message.c_str());
            break;
        }
        for (mxArray *a : outs) mxDestroyArray(a);
    }
    state.counters["ns_per_cell"] = benchmark::Counter(
        double(side * side) * 1e-9, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
    for (const mxArray *a : in) mxDestroyArray(const_cast<mxArray *>(a));
}

} // namespace

BENCHMARK(score_kernel_plain)->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK(score_kernel)->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK_CAPTURE(call_plugin, score, "score")->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK(featsum_kernel_plain)->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK(featsum_kernel)->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK_CAPTURE(call_plugin, featsum, "featsum")->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK(column_checks)->Unit(benchmark::kMillisecond)->MinTime(1.0);
// arguments: examples per group, entries of P
BENCHMARK(dualfit_pass)->ArgNames({"group", "P"})->Args({1, 100})->Args({1, 10000})->Args({10, 100})
    ->Args({10, 10000})->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(quadenv_map)->ArgName("spacing")->Arg(1)->Arg(4)->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK(dualfit_checks)->ArgName("P")->Arg(100)->Arg(10000)->Unit(benchmark::kMillisecond)->MinTime(1.0);

BENCHMARK_MAIN();
