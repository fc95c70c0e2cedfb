/* Benchmarks on the standard workload: weight length D = 20,000; 20,000
 * columns of 8 blocks x 100 values (800 stored values, M = 817 rows); the
 * selection is every column once, in random order. Figures are reported
 * as ns per stored value ("ns/value").
 *
 * For each plug-in: the kernel loop alone, the argument checks alone, and
 * the whole call through mexFunction in the stand-in host; the difference
 * between the last and the first is what the checks and the call cost. */
#include "blocksparse.h"
#include "columns.h"
#include "parts.h"
#include "standin.h"

#include <benchmark/benchmark.h>
#include <dlfcn.h>

#include "envelope.h"
#include "transform_scratch.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

#ifdef BLOCKFIT_HAVE_LIBLINEAR
#include <linear.h>
#endif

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

/* Rates come from the wall-clock time (every benchmark runs with
 * UseRealTime): a plug-in call may run on several threads. */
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
        block_dot_many(mxGetPr(k.w), cols.data(), N, M, out.data());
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
        block_axpy_many(out.data(), cols.data(), coef.data(), N, M);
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
        benchmark::DoNotOptimize(gw_check_all_columns(what, {(const float *)mxGetData(k.X), M, N, D}, mxGetPr(k.s),
                                                      N, &top));
    }
    per_value(state);
}

/* What reading the same headers costs with nothing checked: the selected
 * columns 16 at a time, the next group's first lines and each column's
 * later headers (guessed from its first block) fetched ahead, as the
 * checks do. A floor for column_checks on this workload. */
void header_walk(benchmark::State &state)
{
    Workload &k = work();
    for (auto _ : state) {
        int64_t sum = 0;
        for (int64_t i0 = 0; i0 < N; i0 += BLOCK_LANES) {
            const float *col[BLOCK_LANES];
            int64_t pos[BLOCK_LANES];
            for (int l = 0; l < BLOCK_LANES; ++l) {
                col[l] = column(k, i0 + l);
                pos[l] = 1;
                if (i0 + BLOCK_LANES < N) block_prefetch(column(k, i0 + BLOCK_LANES + l), M, 1);
            }
            for (int64_t b = 0; b < BLOCKS; ++b)
                for (int l = 0; l < BLOCK_LANES; ++l) {
                    const int64_t first = (int64_t)col[l][pos[l]], last = (int64_t)col[l][pos[l] + 1];
                    if (b == 0)
                        for (int64_t h = 1; h < BLOCKS; ++h)
                            block_prefetch(col[l] + pos[l] + h * (last - first + 3), M - pos[l] - h * (last - first + 3), 1);
                    pos[l] += 2 + (last - first + 1);
                    sum += last;
                }
        }
        benchmark::DoNotOptimize(sum);
    }
    per_value(state);
}

/* The floors the kernels are held against, on the same columns in the same
 * order. read_floor: every stored value of the selected columns read once
 * and summed with no order kept (eight float sums, which the processor
 * runs side by side), the list split among state.range(0) threads as score
 * splits it. chain_floor: one chain of double adds per column, in stored
 * order: the dot that a pass must form before it can take its step. */
void read_floor(benchmark::State &state)
{
    Workload &k = work();
    const int parts = (int)state.range(0);
    for (auto _ : state) {
        float total[64] = {0};
        run_parts(parts, [&](int t) {
            float acc[8] = {0, 0, 0, 0, 0, 0, 0, 0};
            for (int64_t i = N * t / parts; i < N * (t + 1) / parts; ++i) {
                const float *x = column(k, i);
                if (i + 2 < N) block_prefetch(column(k, i + 2), M, 64);
                for (int64_t b = 0, pos = 1; b < BLOCKS; ++b, pos += 2 + BLOCK_LEN) {
                    const float *v = x + pos + 2;
                    for (int64_t t8 = 0; t8 + 8 <= BLOCK_LEN; t8 += 8)
                        for (int l = 0; l < 8; ++l) acc[l] += v[t8 + l];
                    for (int64_t r = BLOCK_LEN / 8 * 8; r < BLOCK_LEN; ++r) acc[0] += v[r];
                }
            }
            for (int l = 0; l < 8; ++l) total[t] += acc[l];
        });
        benchmark::DoNotOptimize(total);
    }
    per_value(state);
}

void chain_floor(benchmark::State &state)
{
    Workload &k = work();
    for (auto _ : state) {
        double all = 0;
        for (int64_t i = 0; i < N; ++i) {
            const float *x = column(k, i);
            if (i + 1 < N) block_prefetch(column(k, i + 1), M, 64);
            double sum = 0;
            for (int64_t b = 0, pos = 1; b < BLOCKS; ++b, pos += 2 + BLOCK_LEN)
                for (int64_t t = 0; t < BLOCK_LEN; ++t) sum += (double)x[pos + 2 + t];
            all += sum;
        }
        benchmark::DoNotOptimize(all);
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

/* One pass per iteration, the state carried over as in a training loop:
 * in place (copy 0), or through the copy-out form (copy 1), whose four
 * updated arrays become the next call's inputs. */
void dualfit_pass(benchmark::State &state)
{
    static standin::entry_fn f = plugin("dualfit");
    DualfitArgs args(state.range(0), state.range(1));
    const bool copy_out = state.range(2) != 0;
    std::vector<const mxArray *> in(args.a.begin(), args.a.end());
    static const int written[4] = {4, 5, 7, 8};
    for (auto _ : state) {
        mxArray *out[5] = {nullptr, nullptr, nullptr, nullptr, nullptr};
        standin::outcome r = standin::call(f, copy_out ? 5 : 1, out, 11, in.data());
        if (r.failed) {
            state.SkipWithError(r.message.c_str());
            break;
        }
        mxDestroyArray(out[0]);
        if (copy_out)
            for (int k = 0; k < 4; ++k) {
                mxDestroyArray(args.a[written[k]]);
                args.a[written[k]] = out[k + 1];
                in[written[k]] = out[k + 1];
            }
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
        benchmark::DoNotOptimize(gw_check_all_columns(what, {(const float *)mxGetData(k.X), M, N, D}, mxGetPr(k.s),
                                                      N, &top));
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

/* The transform as quadenv computes it (column envelopes, then bands of
 * rows), on buffers made once: the compute alone, beside the textbook. */
void quadenv_compute(benchmark::State &state)
{
    const int64_t side = 1000;
    std::mt19937_64 rng(11);
    std::uniform_real_distribution<double> u(-1.0, 1.0);
    std::vector<double> map(side * side), values(side * side);
    std::vector<int32_t> ix(side * side), iy(side * side);
    const transform_grid grid = {0, 0, (int32_t)side, (int32_t)side, 1};
    const transform_scratch t_scratch(side, side, grid);
    for (double &v : map) v = u(rng);
    for (auto _ : state) {
        distance_transform(map.data(), side, side, {-0.05, 0, -0.05, 0}, grid, {values.data(), ix.data(), iy.data()},
                           t_scratch.block, 1);
        benchmark::DoNotOptimize(values.data());
    }
    state.counters["ns_per_cell"] = benchmark::Counter(
        double(side * side) * 1e-9, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

/* The textbook transform on the same map: the column pass, then the row
 * pass striding through the intermediate and the outputs. */
void quadenv_textbook(benchmark::State &state)
{
    const int64_t side = 1000;
    std::mt19937_64 rng(11);
    std::uniform_real_distribution<double> u(-1.0, 1.0);
    std::vector<double> map(side * side), colv(side * side), values(side * side);
    std::vector<int32_t> cols(side * side), ix(side * side), iy(side * side);
    for (double &v : map) v = u(rng);
    for (auto _ : state) {
        for (int64_t j = 0; j < side; ++j)
            lower_envelope_1d(&map[j * side], &colv[j * side], &cols[j * side], 1, side, -0.05, 0, 0, side, 1);
        for (int64_t r = 0; r < side; ++r)
            lower_envelope_1d(&colv[r], &values[r], &ix[r], side, side, -0.05, 0, 0, side, 1);
        for (int64_t at = 0; at < side * side; ++at) {
            iy[at] = cols[at % side + ix[at] * side] + 1;
            ix[at] += 1;
        }
        benchmark::DoNotOptimize(values.data());
    }
    state.counters["ns_per_cell"] = benchmark::Counter(
        double(side * side) * 1e-9, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

#ifdef BLOCKFIT_HAVE_LIBLINEAR
/* The peer: dual coordinate descent for the hinge-loss SVM of a general
 * sparse-vector library, on the same 20,000 examples (labels +1, so that
 * its problem is the one dualfit solves with b = 1, each example its own
 * group and the bound C = 1). Reported per stored value and per epoch: the
 * training time divided by the epochs it reports. */
int liblinear_epochs = 0;
void count_epochs(const char *text)
{
    const char *at = std::strstr(text, "#iter = ");
    if (at) liblinear_epochs = std::atoi(at + 8);
}

void peer_dual_cd_epoch(benchmark::State &state)
{
    Workload &k = work();
    std::vector<std::vector<feature_node>> rows(N);
    std::vector<feature_node *> x(N);
    std::vector<double> y(N, 1.0);
    for (int64_t e = 0; e < N; ++e) {
        const float *col = (const float *)mxGetData(k.X) + e * M;
        for (int64_t b = 0, pos = 1; b < BLOCKS; ++b, pos += 2 + BLOCK_LEN)
            for (int64_t t = 0; t < BLOCK_LEN; ++t)
                rows[e].push_back(feature_node{(int)col[pos] + (int)t, (double)col[pos + 2 + t]});
        rows[e].push_back(feature_node{-1, 0.0});
        x[e] = rows[e].data();
    }
    problem prob;
    prob.l = (int)N;
    prob.n = (int)D;
    prob.y = y.data();
    prob.x = x.data();
    prob.bias = -1;
    parameter param;
    std::memset(&param, 0, sizeof param);
    param.solver_type = L2R_L1LOSS_SVC_DUAL;
    param.eps = 0.1;
    param.C = 1;
    set_print_string_function(count_epochs);
    double epochs = 0;
    for (auto _ : state) {
        liblinear_epochs = 0;
        model *m = train(&prob, &param);
        free_and_destroy_model(&m);
        epochs += liblinear_epochs > 0 ? liblinear_epochs : 1;
    }
    state.counters["ns_per_value"] = benchmark::Counter(VALUES * 1e-9 * epochs / state.iterations(),
        benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
    state.counters["epochs"] = epochs / state.iterations();
}
#endif

/* Keeps the console table and the figure of each benchmark (the median
 * when repetitions are asked for). */
class Summary : public benchmark::ConsoleReporter {
public:
    std::map<std::string, double> figure;
    void ReportRuns(const std::vector<Run> &runs) override
    {
        ConsoleReporter::ReportRuns(runs);
        for (const Run &r : runs) {
            if (r.run_type == Run::RT_Aggregate && r.aggregate_name != "median") continue;
            std::string name = r.benchmark_name();
            for (const char *tail : {"/min_time", "/iterations", "/repeats"})
                name = name.substr(0, name.find(tail));
            for (const char *c : {"ns_per_value", "ns_per_cell"}) {
                auto it = r.counters.find(c);
                if (it != r.counters.end()) figure[name] = it->second.value;
            }
        }
    }
};

} // namespace

BENCHMARK(score_kernel_plain)->Unit(benchmark::kMillisecond)->MinTime(1.0)->UseRealTime();
BENCHMARK(score_kernel)->Unit(benchmark::kMillisecond)->MinTime(1.0)->UseRealTime();
BENCHMARK_CAPTURE(call_plugin, score, "score")->Unit(benchmark::kMillisecond)->MinTime(1.0)->UseRealTime();
BENCHMARK(featsum_kernel_plain)->Unit(benchmark::kMillisecond)->MinTime(1.0)->UseRealTime();
BENCHMARK(featsum_kernel)->Unit(benchmark::kMillisecond)->MinTime(1.0)->UseRealTime();
BENCHMARK_CAPTURE(call_plugin, featsum, "featsum")->Unit(benchmark::kMillisecond)->MinTime(1.0)->UseRealTime();
BENCHMARK(column_checks)->Unit(benchmark::kMillisecond)->MinTime(1.0)->UseRealTime();
BENCHMARK(read_floor)->ArgName("threads")->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond)->MinTime(1.0)->UseRealTime();
BENCHMARK(chain_floor)->Unit(benchmark::kMillisecond)->MinTime(1.0)->UseRealTime();
BENCHMARK(header_walk)->Unit(benchmark::kMillisecond)->MinTime(1.0)->UseRealTime();
// arguments: examples per group, entries of P
BENCHMARK(dualfit_pass)->ArgNames({"group", "P", "copy"})->Args({1, 100, 0})->Args({1, 10000, 0})
    ->Args({10, 100, 0})->Args({10, 10000, 0})->Args({1, 100, 1})->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();
BENCHMARK(quadenv_map)->ArgName("spacing")->Arg(1)->Arg(4)->Unit(benchmark::kMillisecond)->MinTime(1.0)->UseRealTime();
BENCHMARK(quadenv_compute)->Unit(benchmark::kMillisecond)->MinTime(1.0)->UseRealTime();
BENCHMARK(quadenv_textbook)->Unit(benchmark::kMillisecond)->MinTime(1.0)->UseRealTime();
#ifdef BLOCKFIT_HAVE_LIBLINEAR
BENCHMARK(peer_dual_cd_epoch)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();
#endif
BENCHMARK(dualfit_checks)->ArgName("P")->Arg(100)->Arg(10000)->Unit(benchmark::kMillisecond)->MinTime(1.0)->UseRealTime();

int main(int argc, char **argv)
{
    benchmark::Initialize(&argc, argv);
    standin::fill_uninitialised(false);
    Summary summary;
    benchmark::RunSpecifiedBenchmarks(&summary);
    auto fig = [&](const char *name) {
        auto it = summary.figure.find(name);
        return it == summary.figure.end() ? 0.0 : it->second;
    };
    struct Row {
        const char *work, *ours, *peer_name, *peer;
    };
    const Row rows[] = {
        {"score kernels", "score_kernel", "block_dot, one column at a time", "score_kernel_plain"},
        {"score, whole call", "call_plugin/score", "block_dot, one column at a time", "score_kernel_plain"},
        {"featsum kernels", "featsum_kernel", "block_axpy, one column at a time", "featsum_kernel_plain"},
        {"featsum, whole call", "call_plugin/featsum", "block_axpy, one column at a time", "featsum_kernel_plain"},
        {"dualfit pass, |P| = 100", "dualfit_pass/group:1/P:100/copy:0", "peer dual CD, one epoch", "peer_dual_cd_epoch"},
        {"dualfit pass, |P| = 10,000", "dualfit_pass/group:1/P:10000/copy:0", "peer dual CD, one epoch", "peer_dual_cd_epoch"},
        {"dualfit pass, copy-out form", "dualfit_pass/group:1/P:100/copy:1", "the in-place form",
         "dualfit_pass/group:1/P:100/copy:0"},
        {"quadenv 1000^2, compute", "quadenv_compute", "textbook strided passes", "quadenv_textbook"},
        {"quadenv 1000^2, whole call", "quadenv_map/spacing:1", "textbook strided passes", "quadenv_textbook"},
        {"score's argument checks", "column_checks", "score, whole call", "call_plugin/score"},
        {"headers read, nothing checked", "header_walk", "score, whole call", "call_plugin/score"},
        {"dualfit's argument checks", "dualfit_checks/P:100", "dualfit pass, |P| = 100", "dualfit_pass/group:1/P:100/copy:0"},
    };
    /* one table; ratio = theirs / ours, or ours / theirs (against a floor) */
    auto table = [&](const char *title, const char *against, const Row *table_rows, size_t count,
                     bool over_floor) {
        std::printf("\n%s\n", title);
        std::printf("%-30s %10s   %-34s %10s %8s\n", "work", "blockfit", against, "figure", "ratio");
        for (size_t i = 0; i < count; ++i) {
            const Row &r = table_rows[i];
            const double a = fig(r.ours), b = fig(r.peer);
            if (a == 0.0) continue;
            if (b == 0.0)
                std::printf("%-30s %10.3f   %-34s %10s %8s\n", r.work, a, r.peer_name, "-", "-");
            else
                std::printf("%-30s %10.3f   %-34s %10.3f %7.2fx\n", r.work, a, r.peer_name, b,
                            over_floor ? a / b : b / a);
        }
    };
    table("ns per stored value (per input cell for quadenv); ratio = figure / blockfit", "compared with", rows,
          sizeof rows / sizeof rows[0], false);

    /* the same figures against the floors of this run: how far each call
     * is from what reading its data, or forming its sums in order, costs */
    const Row floors[] = {
        {"score, whole call", "call_plugin/score", "read floor, 1 thread", "read_floor/threads:1"},
        {"score, whole call", "call_plugin/score", "read floor, 2 threads", "read_floor/threads:2"},
        {"featsum, whole call", "call_plugin/featsum", "read floor, 2 threads", "read_floor/threads:2"},
        {"dualfit pass, |P| = 100", "dualfit_pass/group:1/P:100/copy:0", "exact-chain floor", "chain_floor"},
        {"dualfit pass, |P| = 10,000", "dualfit_pass/group:1/P:10000/copy:0", "exact-chain floor", "chain_floor"},
        {"quadenv 1000^2, whole call", "quadenv_map/spacing:1", "textbook strided passes", "quadenv_textbook"},
    };
    table("against the floors of this run; ratio = blockfit / floor", "floor", floors,
          sizeof floors / sizeof floors[0], true);
    benchmark::Shutdown();
    return 0;
}
