/* Benchmarks on three workloads, each column once, in random order (and,
 * for the short one, also in storage order):
 *   work 0, standard: D = 20,000; 20,000 columns of 8 blocks x 100 values,
 *     one block at a random place in each eighth of w (M = 817 rows);
 *   work 1, short: D = 50,000; 200,000 columns of 10 one-value blocks at
 *     distinct random indices (M = 31): the shape that packing an ordinary
 *     sparse matrix (text features, scattered non-zeros) gives;
 *   work 2, short with 100 values: 50,000 such columns of 100 one-value
 *     blocks (M = 301).
 * Figures are ns per stored value ("ns/value"), or per example visited.
 *
 * For each plug-in: the kernel loop alone, the argument checks alone, and
 * the whole call through mexFunction in the stand-in host; the difference
 * between the last and the first is what the checks and the call cost.
 * Beside them the floors measured in the same run and the textbook forms:
 * a compressed-sparse-column product, as a sparse matrix library forms
 * S(:,s)'*w and S(:,s)*a(s), and the peer library's dual solver. */
#include "compute/blocksparse.h"
#include "mex/columns.h"
#include "mex/machine.h"
#include "compute/parts.h"
#include "tests/standin/standin.h"

#include <benchmark/benchmark.h>
#include <dlfcn.h>
#include <unistd.h>

#include "compute/envelope.h"
#include "tests/transform_scratch.h"

#include <algorithm>
#include <cstdlib>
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

struct Shape {
    int64_t D, N, blocks, len;
};
const Shape SHAPES[] = {{20000, 20000, 8, 100}, {50000, 200000, 10, 1}, {50000, 50000, 100, 1}};

/* A workload's arguments, and the same numbers as a compressed sparse
 * column matrix (row indices and double values per column). */
struct Workload {
    int64_t D, N, B, len, M;
    double values;
    mxArray *X, *w, *a, *s, *s_storage, *L;
    std::vector<int64_t> start, row;
    std::vector<double> val;

    explicit Workload(const Shape &sh) : D(sh.D), N(sh.N), B(sh.blocks), len(sh.len), M(1 + sh.blocks * (2 + sh.len))
    {
        values = double(N) * B * len;
        std::mt19937_64 rng(20261216);
        std::uniform_real_distribution<double> u(-1.0, 1.0);
        X = standin::make(mxSINGLE_CLASS, M, N);
        float *x = (float *)mxGetData(X);
        const int64_t segment = D / B;
        std::vector<int64_t> firsts(B);
        start.push_back(0);
        for (int64_t c = 0; c < N; ++c) {
            if (len > 1) {
                for (int64_t b = 0; b < B; ++b)
                    firsts[b] = b * segment + 1 + (int64_t)(rng() % (segment - len));
            } else {
                /* distinct indices, ascending */
                for (int64_t b = 0; b < B; ++b) {
                    int64_t f;
                    do f = 1 + (int64_t)(rng() % D);
                    while (std::find(firsts.begin(), firsts.begin() + b, f) != firsts.begin() + b);
                    firsts[b] = f;
                }
                std::sort(firsts.begin(), firsts.end());
            }
            float *col = x + c * M;
            int64_t pos = 1;
            col[0] = (float)B;
            for (int64_t b = 0; b < B; ++b) {
                col[pos] = (float)firsts[b];
                col[pos + 1] = (float)(firsts[b] + len - 1);
                pos += 2;
                for (int64_t t = 0; t < len; ++t) {
                    col[pos] = (float)u(rng);
                    row.push_back(firsts[b] - 1 + t);
                    val.push_back(col[pos++]);
                }
            }
            start.push_back((int64_t)row.size());
        }
        w = standin::make(mxDOUBLE_CLASS, D, 1);
        for (int64_t k = 0; k < D; ++k) mxGetPr(w)[k] = u(rng);
        a = standin::make(mxDOUBLE_CLASS, N, 1);
        for (int64_t k = 0; k < N; ++k) mxGetPr(a)[k] = u(rng);
        s = standin::make(mxDOUBLE_CLASS, N, 1);
        s_storage = standin::make(mxDOUBLE_CLASS, N, 1);
        std::vector<double> order(N);
        for (int64_t k = 0; k < N; ++k) order[k] = (double)(k + 1);
        std::copy(order.begin(), order.end(), mxGetPr(s_storage));
        std::shuffle(order.begin(), order.end(), rng);
        std::copy(order.begin(), order.end(), mxGetPr(s));
        L = standin::make(mxDOUBLE_CLASS, 1, 1);
        mxGetPr(L)[0] = (double)D;
    }

    /* the selection: random order (order 1) or storage order (0) */
    const mxArray *list(int64_t order) const { return order ? s : s_storage; }
};

Workload &work(int64_t which)
{
    static Workload *made[3] = {nullptr, nullptr, nullptr};
    if (!made[which]) made[which] = new Workload(SHAPES[which]);
    return *made[which];
}

/* The plug-ins of this build, or of the folder BLOCKFIT_BENCH_PLUGINS
 * names (to time two builds of a plug-in against each other). */
standin::entry_fn plugin(const char *name)
{
    const char *dir = std::getenv("BLOCKFIT_BENCH_PLUGINS");
    const std::string path = std::string(dir && *dir ? dir : BLOCKFIT_PLUGIN_DIR) + "/" + name + ".so";
    void *h = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!h) {
        std::fprintf(stderr, "%s\n", dlerror());
        std::exit(1);
    }
    return (standin::entry_fn)dlsym(h, "mexFunction");
}

/* Rates come from the wall-clock time (every benchmark runs with
 * UseRealTime): a plug-in call may run on several threads. */
void per_value(benchmark::State &state, const Workload &k)
{
    state.counters["ns_per_value"] = benchmark::Counter(
        k.values * 1e-9, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

/* The column of selection entry i, and its number. */
int64_t column_no(const Workload &k, int64_t order, int64_t i)
{
    int64_t c = 0;
    column_of(mxGetPr(k.list(order))[i], k.N, &c);
    return c;
}
const float *column(const Workload &k, int64_t order, int64_t i)
{
    return (const float *)mxGetData(k.X) + column_no(k, order, i) * k.M;
}

/* Arguments of the score and featsum benchmarks: work, order. */
#define WORK_K Workload &k = work(state.range(0)); const int64_t order = state.range(1)

/* block_dot one column after the other: the straightforward form. */
void score_kernel_plain(benchmark::State &state)
{
    WORK_K;
    std::vector<double> out(k.N);
    for (auto _ : state) {
        for (int64_t i = 0; i < k.N; ++i) out[i] = block_dot(mxGetPr(k.w), column(k, order, i));
        benchmark::DoNotOptimize(out.data());
    }
    per_value(state, k);
}

void score_kernel(benchmark::State &state)
{
    WORK_K;
    std::vector<double> out(k.N);
    std::vector<const float *> cols(k.N);
    const std::vector<int64_t> lens(k.N, k.M);
    for (auto _ : state) {
        for (int64_t i = 0; i < k.N; ++i) cols[i] = column(k, order, i);
        block_dot_many(mxGetPr(k.w), cols.data(), lens.data(), k.N, out.data(), block_best_form());
        benchmark::DoNotOptimize(out.data());
    }
    per_value(state, k);
}

/* The textbook sparse forms on the same numbers, held as a compressed
 * sparse column matrix of doubles: S(:,s)'*w and S(:,s)*a(s). */
void sparse_score(benchmark::State &state)
{
    WORK_K;
    std::vector<double> out(k.N);
    const double *w = mxGetPr(k.w);
    for (auto _ : state) {
        for (int64_t i = 0; i < k.N; ++i) {
            const int64_t c = column_no(k, order, i);
            double sum = 0.0;
            for (int64_t p = k.start[c]; p < k.start[c + 1]; ++p) sum += k.val[p] * w[k.row[p]];
            out[i] = sum;
        }
        benchmark::DoNotOptimize(out.data());
    }
    per_value(state, k);
}

void sparse_featsum(benchmark::State &state)
{
    WORK_K;
    std::vector<double> out(k.D);
    for (auto _ : state) {
        std::fill(out.begin(), out.end(), 0.0);
        for (int64_t i = 0; i < k.N; ++i) {
            const int64_t c = column_no(k, order, i);
            const double coef = mxGetPr(k.a)[c];
            for (int64_t p = k.start[c]; p < k.start[c + 1]; ++p) out[k.row[p]] += k.val[p] * coef;
        }
        benchmark::DoNotOptimize(out.data());
    }
    per_value(state, k);
}

void featsum_kernel_plain(benchmark::State &state)
{
    WORK_K;
    std::vector<double> out(k.D);
    for (auto _ : state) {
        std::fill(out.begin(), out.end(), 0.0);
        for (int64_t i = 0; i < k.N; ++i)
            block_axpy(out.data(), column(k, order, i), mxGetPr(k.a)[column_no(k, order, i)]);
        benchmark::DoNotOptimize(out.data());
    }
    per_value(state, k);
}

void featsum_kernel(benchmark::State &state)
{
    WORK_K;
    std::vector<double> out(k.D), coef(k.N);
    std::vector<const float *> cols(k.N);
    const std::vector<int64_t> lens(k.N, k.M);
    for (auto _ : state) {
        std::fill(out.begin(), out.end(), 0.0);
        for (int64_t i = 0; i < k.N; ++i) {
            cols[i] = column(k, order, i);
            coef[i] = mxGetPr(k.a)[column_no(k, order, i)];
        }
        block_axpy_many(out.data(), cols.data(), lens.data(), coef.data(), k.N, block_best_form());
        benchmark::DoNotOptimize(out.data());
    }
    per_value(state, k);
}

void column_checks(benchmark::State &state)
{
    WORK_K;
    for (auto _ : state) {
        int64_t top = -1;
        benchmark::DoNotOptimize(
            list_fault_threaded(gw_padded(k.X, k.D), false, mxGetPr(k.list(order)), k.N, 1, nullptr, &top).kind);
    }
    per_value(state, k);
}

/* What reading the same headers costs with nothing checked: the selected
 * columns 16 at a time, the next group's first lines and each column's
 * later headers (guessed from its first block) fetched ahead, as the
 * checks do. A floor for column_checks on this workload. */
void header_walk(benchmark::State &state)
{
    WORK_K;
    for (auto _ : state) {
        int64_t sum = 0;
        for (int64_t i0 = 0; i0 + BLOCK_LANES <= k.N; i0 += BLOCK_LANES) {
            const float *col[BLOCK_LANES];
            int64_t pos[BLOCK_LANES];
            for (int l = 0; l < BLOCK_LANES; ++l) {
                col[l] = column(k, order, i0 + l);
                pos[l] = 1;
                if (i0 + 2 * BLOCK_LANES <= k.N) block_prefetch(column(k, order, i0 + BLOCK_LANES + l), k.M, 1);
            }
            for (int64_t b = 0; b < k.B; ++b)
                for (int l = 0; l < BLOCK_LANES; ++l) {
                    const int64_t first = (int64_t)col[l][pos[l]], last = (int64_t)col[l][pos[l] + 1];
                    if (b == 0)
                        for (int64_t h = 1; h < k.B && h < 8; ++h)
                            block_prefetch(col[l] + pos[l] + h * (last - first + 3),
                                           k.M - pos[l] - h * (last - first + 3), 1);
                    pos[l] += 2 + (last - first + 1);
                    sum += last;
                }
        }
        benchmark::DoNotOptimize(sum);
    }
    per_value(state, k);
}

/* The floors the kernels are held against, on the same columns in the same
 * order. read_floor: every stored value of the selected columns read once
 * and summed with no order kept (eight float sums, which the processor
 * runs side by side), the list split among `threads` threads as score
 * splits it (0: as many threads as a call uses, gw_thread_count); the
 * column layout is known, so no header is read.
 * chain_floor: one chain of double adds per column, in stored order: the
 * dot that a pass must form before it can take its step. The next column
 * is asked for in one go (spread 0) or a few lines per block as the sum
 * goes (spread 1): long blocks gain from the second, short ones from the
 * first, and the tables take the faster.
 * Arguments: work, order, threads (read_floor) or spread (chain_floor). */
void read_floor(benchmark::State &state)
{
    WORK_K;
    const int parts = state.range(2) > 0 ? (int)state.range(2) : gw_thread_count();
    const int64_t step = 2 + k.len;
    std::vector<float> total(parts);
    for (auto _ : state) {
        std::fill(total.begin(), total.end(), 0.0f);
        run_parts(parts, [&](int t) {
            float acc[8] = {0, 0, 0, 0, 0, 0, 0, 0};
            for (int64_t i = k.N * t / parts; i < k.N * (t + 1) / parts; ++i) {
                const float *x = column(k, order, i);
                if (i + 2 < k.N) block_prefetch(column(k, order, i + 2), k.M, 64);
                if (k.len >= 8) {
                    for (int64_t b = 0, pos = 1; b < k.B; ++b, pos += step) {
                        const float *v = x + pos + 2;
                        for (int64_t t8 = 0; t8 + 8 <= k.len; t8 += 8)
                            for (int l = 0; l < 8; ++l) acc[l] += v[t8 + l];
                        for (int64_t r = k.len / 8 * 8; r < k.len; ++r) acc[0] += v[r];
                    }
                } else {
                    for (int64_t b = 0, pos = 3; b < k.B; ++b, pos += step) acc[b & 7] += x[pos];
                }
            }
            for (int l = 0; l < 8; ++l) total[t] += acc[l];
        });
        benchmark::DoNotOptimize(total.data());
    }
    per_value(state, k);
}

void chain_floor(benchmark::State &state)
{
    WORK_K;
    const bool spread = state.range(2) != 0;
    const int64_t step = 2 + k.len;
    for (auto _ : state) {
        double all = 0;
        for (int64_t i = 0; i < k.N; ++i) {
            const float *x = column(k, order, i);
            const float *ahead = i + 1 < k.N ? column(k, order, i + 1) : x, *ahead_end = ahead + k.M;
            if (!spread) {
                block_prefetch(ahead, k.M, 64);
                ahead = ahead_end;
            }
            double sum = 0;
            for (int64_t b = 0, pos = 3; b < k.B; ++b, pos += step) {
                for (int64_t l = k.len / 16 + 1; l > 0 && ahead < ahead_end; --l, ahead += 16) prefetch_read(ahead);
                for (int64_t t = 0; t < k.len; ++t) sum += (double)x[pos + t];
            }
            all += sum;
        }
        benchmark::DoNotOptimize(all);
    }
    per_value(state, k);
}

/* The floor of featsum's exact work on one thread: each selected column's
 * values added to their elements in list order, the list already turned
 * into columns and coefficients, the layout known (no header read but
 * each block's first index, nothing checked), the next column asked for
 * whole and the start of one further on, as featsum asks.
 * Arguments: work, order. */
void scatter_floor(benchmark::State &state)
{
    WORK_K;
    std::vector<double> out(k.D), coefs(k.N);
    std::vector<const float *> cols(k.N);
    for (int64_t i = 0; i < k.N; ++i) {
        cols[i] = column(k, order, i);
        coefs[i] = mxGetPr(k.a)[column_no(k, order, i)];
    }
    const int64_t step = 2 + k.len, ahead = 16;
    for (auto _ : state) {
        std::fill(out.begin(), out.end(), 0.0);
        for (int64_t i = 0; i < k.N; ++i) {
            const float *x = cols[i];
            if (i + 1 < k.N) block_prefetch(cols[i + 1], k.M, 64);
            if (i + ahead < k.N) block_prefetch(cols[i + ahead], k.M, 2);
            const double coef = coefs[i];
            if (k.len == 1) {
                /* without the set-up of a loop over the block's values */
                for (int64_t b = 0, pos = 1; b < k.B; ++b, pos += 3) {
                    double *o = out.data() + ((int64_t)x[pos] - 1);
                    *o = *o + (double)x[pos + 2] * coef;
                }
                continue;
            }
            for (int64_t b = 0, pos = 1; b < k.B; ++b, pos += step) {
                double *o = out.data() + ((int64_t)x[pos] - 1);
                for (int64_t t = 0; t < k.len; ++t) o[t] = o[t] + (double)x[pos + 2 + t] * coef;
            }
        }
        benchmark::DoNotOptimize(out.data());
    }
    per_value(state, k);
}

/* Arguments: work, order. */
void call_plugin(benchmark::State &state, const char *name)
{
    WORK_K;
    standin::entry_fn f = plugin(name);
    const bool is_score = std::strcmp(name, "score") == 0;
    std::vector<const mxArray *> args = is_score ? std::vector<const mxArray *>{k.w, k.X, k.list(order)}
                                                 : std::vector<const mxArray *>{k.X, k.a, k.list(order), k.L};
    for (auto _ : state) {
        mxArray *out[1] = {nullptr};
        standin::outcome r = standin::call(f, 1, out, (int)args.size(), args.data());
        if (r.failed) {
            state.SkipWithError(r.message.c_str());
            break;
        }
        mxDestroyArray(out[0]);
    }
    per_value(state, k);
}

/* dualfit's arguments for a workload: every example's target is 1 and its
 * q its squared norm; `group` examples share an identifier; P lists K
 * weights spread over w; the visits are the random order. The duals,
 * weights, flags and accumulator carry over from pass to pass, as in a
 * training loop. */
struct DualfitArgs {
    std::vector<mxArray *> a;
    DualfitArgs(Workload &k, int64_t group, int64_t K)
    {
        mxArray *ids = standin::make(mxINT32_CLASS, 1, k.N);
        mxArray *b = standin::make(mxSINGLE_CLASS, k.N, 1);
        mxArray *q = standin::make(mxDOUBLE_CLASS, k.N, 1);
        for (int64_t e = 0; e < k.N; ++e) {
            ((int32_t *)mxGetData(ids))[e] = (int32_t)(e / group);
            ((float *)mxGetData(b))[e] = 1.0f;
            double s = 0;
            for (int64_t p = k.start[e]; p < k.start[e + 1]; ++p) s += k.val[p] * k.val[p];
            mxGetPr(q)[e] = s;
        }
        mxArray *P = standin::make(mxUINT32_CLASS, K, 1);
        for (int64_t i = 0; i < K; ++i) ((uint32_t *)mxGetData(P))[i] = (uint32_t)(1 + (i * k.D) / K);
        mxArray *flags = standin::make(mxLOGICAL_CLASS, k.N, 1);
        std::memset(mxGetData(flags), 1, k.N);
        mxArray *beta = standin::make(mxDOUBLE_CLASS, 1, 1);
        mxGetPr(beta)[0] = 1.0;
        a = {k.X, ids, b, q, standin::make(mxDOUBLE_CLASS, k.N, 1), standin::make(mxDOUBLE_CLASS, k.D, 1),
             P, flags, standin::make(mxDOUBLE_CLASS, 1, 1), beta, k.s};
    }
};

/* Figures per example visited, beside ns per stored value. */
void per_example(benchmark::State &state, const Workload &k)
{
    per_value(state, k);
    state.counters["ns_per_example"] = benchmark::Counter(
        double(k.N) * 1e-9, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

/* One pass per iteration, the state carried over as in a training loop:
 * in place (copy 0), or through the copy-out form (copy 1), whose four
 * updated arrays become the next call's inputs. Arguments: work, examples
 * per group, entries of P, copy. */
void dualfit_pass(benchmark::State &state)
{
    static standin::entry_fn f = plugin("dualfit");
    Workload &k = work(state.range(0));
    DualfitArgs args(k, state.range(1), state.range(2));
    const bool copy_out = state.range(3) != 0;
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
            for (int j = 0; j < 4; ++j) {
                mxDestroyArray(args.a[written[j]]);
                args.a[written[j]] = out[j + 1];
                in[written[j]] = out[j + 1];
            }
    }
    per_example(state, k);
    for (int j : {1, 2, 3, 4, 5, 6, 7, 8, 9}) mxDestroyArray(args.a[j]);
}

/* The part of a dualfit call that checks the visit list and P, on the
 * threads the call would use. Arguments: work, entries of P. */
void dualfit_checks(benchmark::State &state)
{
    Workload &k = work(state.range(0));
    std::vector<uint32_t> P(state.range(1));
    for (size_t i = 0; i < P.size(); ++i) P[i] = (uint32_t)(1 + (i * k.D) / P.size());
    const column_set m = gw_padded(k.X, k.D);
    for (auto _ : state) {
        int64_t top = -1;
        /* the marks as dualfit takes them, each call */
        std::vector<unsigned char> marks(storage_order_pays(m, true, mxGetPr(k.s), k.N) ? (size_t)m.ncols : 0);
        benchmark::DoNotOptimize(list_fault_threaded(m, true, mxGetPr(k.s), k.N, gw_thread_count(),
                                                     marks.empty() ? nullptr : marks.data(), &top)
                                     .kind);
        bool ok = true;
        for (uint32_t p : P) ok = ok && p >= 1 && p <= k.D;
        benchmark::DoNotOptimize(ok);
    }
    per_example(state, k);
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
 * rows), on buffers made once: the compute alone, beside the textbook.
 * Argument: threads (0: as many as a call uses, gw_thread_count). */
void quadenv_compute(benchmark::State &state)
{
    const int threads = state.range(0) > 0 ? (int)state.range(0) : gw_thread_count();
    const int64_t side = 1000;
    std::mt19937_64 rng(11);
    std::uniform_real_distribution<double> u(-1.0, 1.0);
    std::vector<double> map(side * side), values(side * side);
    std::vector<int32_t> ix(side * side), iy(side * side);
    const transform_grid grid = {0, 0, (int32_t)side, (int32_t)side, 1};
    const int parts = transform_parts(side, side, grid, threads);
    const transform_scratch t_scratch(side, side, grid, parts);
    for (double &v : map) v = u(rng);
    for (auto _ : state) {
        distance_transform(map.data(), side, side, {-0.05, 0, -0.05, 0}, grid, {values.data(), ix.data(), iy.data()},
                           t_scratch.block, parts);
        benchmark::DoNotOptimize(values.data());
    }
    state.counters["ns_per_cell"] = benchmark::Counter(
        double(side * side) * 1e-9, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

/* The textbook transform on the same map: the column pass, then the row
 * pass striding through the intermediate and the outputs; each pass (and
 * the maps' last loop) split into equal ranges of columns or rows, one a
 * thread, the threads started once for the three and meeting between
 * them, as quadenv's are. Argument: threads (0: as many as a call uses). */
void quadenv_textbook(benchmark::State &state)
{
    const int threads = state.range(0) > 0 ? (int)state.range(0) : gw_thread_count();
    const int64_t side = 1000;
    std::mt19937_64 rng(11);
    std::uniform_real_distribution<double> u(-1.0, 1.0);
    std::vector<double> map(side * side), colv(side * side), values(side * side);
    std::vector<int32_t> cols(side * side), ix(side * side), iy(side * side);
    for (double &v : map) v = u(rng);
    for (auto _ : state) {
        run_team(threads, [&](int t, part_team &team) {
            const int parts = team.size();
            const part_span columns = span_of_part(side, t, parts);
            for (int64_t j = columns.begin; j < columns.end; ++j)
                lower_envelope_1d(&map[j * side], &colv[j * side], &cols[j * side], 1, side, -0.05, 0, 0, side, 1);
            team.meet();
            const part_span rows = span_of_part(side, t, parts);
            for (int64_t r = rows.begin; r < rows.end; ++r)
                lower_envelope_1d(&colv[r], &values[r], &ix[r], side, side, -0.05, 0, 0, side, 1);
            team.meet();
            const part_span cells = span_of_part(side * side, t, parts);
            for (int64_t at = cells.begin; at < cells.end; ++at) {
                iy[at] = cols[at % side + ix[at] * side] + 1;
                ix[at] += 1;
            }
        });
        benchmark::DoNotOptimize(values.data());
    }
    state.counters["ns_per_cell"] = benchmark::Counter(
        double(side * side) * 1e-9, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

#ifdef BLOCKFIT_HAVE_LIBLINEAR
/* The peer: dual coordinate descent for the hinge-loss SVM of a general
 * sparse-vector library, on the same examples (labels +1, so that its
 * problem is the one dualfit solves with b = 1, each example its own group
 * and the bound C = 1). Reported per stored value and per example of one
 * epoch: the training time divided by the epochs it reports. Its later
 * epochs skip the examples it has set aside as settled, so "first 1"
 * times its first epoch alone (a tolerance it meets at once), which
 * visits every example as a dualfit pass does (a whole call, its set-up
 * included, as for dualfit). Arguments: work, first. */
int liblinear_epochs = 0;
void count_epochs(const char *text)
{
    const char *at = std::strstr(text, "#iter = ");
    if (at) liblinear_epochs = std::atoi(at + 8);
}

void peer_dual_cd_epoch(benchmark::State &state)
{
    Workload &k = work(state.range(0));
    std::vector<std::vector<feature_node>> rows(k.N);
    std::vector<feature_node *> x(k.N);
    std::vector<double> y(k.N, 1.0);
    for (int64_t e = 0; e < k.N; ++e) {
        for (int64_t p = k.start[e]; p < k.start[e + 1]; ++p)
            rows[e].push_back(feature_node{(int)k.row[p] + 1, k.val[p]});
        rows[e].push_back(feature_node{-1, 0.0});
        x[e] = rows[e].data();
    }
    problem prob;
    prob.l = (int)k.N;
    prob.n = (int)k.D;
    prob.y = y.data();
    prob.x = x.data();
    prob.bias = -1;
    parameter param;
    std::memset(&param, 0, sizeof param);
    param.solver_type = L2R_L1LOSS_SVC_DUAL;
    param.eps = state.range(1) ? 1e300 : 0.1;
    param.C = 1;
    set_print_string_function(count_epochs);
    double epochs = 0;
    for (auto _ : state) {
        liblinear_epochs = 0;
        model *m = train(&prob, &param);
        free_and_destroy_model(&m);
        epochs += liblinear_epochs > 0 ? liblinear_epochs : 1;
    }
    const double per_iteration = epochs / state.iterations();
    state.counters["ns_per_value"] = benchmark::Counter(k.values * 1e-9 * per_iteration,
        benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
    state.counters["ns_per_example"] = benchmark::Counter(double(k.N) * 1e-9 * per_iteration,
        benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
    state.counters["epochs"] = per_iteration;
}
#endif

/* Keeps the console table and the figure of each benchmark (the median
 * when repetitions are asked for). */
class Summary : public benchmark::ConsoleReporter {
public:
    std::map<std::string, double> figure;
    /* colours only on a terminal: make bench's output is read from logs too */
    Summary() : ConsoleReporter(isatty(1) ? OO_ColorTabular : OO_Tabular) {}
    void ReportRuns(const std::vector<Run> &runs) override
    {
        ConsoleReporter::ReportRuns(runs);
        for (const Run &r : runs) {
            if (r.run_type == Run::RT_Aggregate && r.aggregate_name != "median") continue;
            std::string name = r.benchmark_name();
            for (const char *tail : {"/min_time", "/iterations", "/repeats"})
                name = name.substr(0, name.find(tail));
            for (const char *c : {"ns_per_value", "ns_per_cell", "ns_per_example"}) {
                auto it = r.counters.find(c);
                if (it == r.counters.end()) continue;
                figure[std::strcmp(c, "ns_per_example") == 0 ? name + "#example" : name] = it->second.value;
            }
        }
    }
};

} // namespace

void timed(benchmark::internal::Benchmark *b)
{
    b->Unit(benchmark::kMillisecond)->MinTime(1.0)->UseRealTime();
}
/* work, order: the standard workload in random order; the short one in
 * storage and in random order */
void orders(benchmark::internal::Benchmark *b)
{
    timed(b);
    b->ArgNames({"work", "order"})->Args({0, 1})->Args({1, 0})->Args({1, 1});
}

BENCHMARK(score_kernel_plain)->Apply(orders);
BENCHMARK(score_kernel)->Apply(orders);
BENCHMARK(sparse_score)->Apply(orders);
BENCHMARK_CAPTURE(call_plugin, score, "score")->Apply(orders);
BENCHMARK(featsum_kernel_plain)->Apply(orders);
BENCHMARK(featsum_kernel)->Apply(orders);
BENCHMARK(sparse_featsum)->Apply(orders);
BENCHMARK_CAPTURE(call_plugin, featsum, "featsum")->Apply(orders);
BENCHMARK(column_checks)->Apply(orders);
BENCHMARK(header_walk)->Apply(orders);
BENCHMARK(read_floor)->Apply(timed)->ArgNames({"work", "order", "threads"})->Args({0, 1, 1})->Args({0, 1, 0})
    ->Args({1, 0, 1})->Args({1, 0, 0})->Args({1, 1, 1})->Args({1, 1, 0});
BENCHMARK(scatter_floor)->Apply(orders);
BENCHMARK(chain_floor)->Apply(timed)->ArgNames({"work", "order", "spread"})->ArgsProduct({{0, 1, 2}, {1}, {0, 1}});
BENCHMARK(dualfit_pass)->Apply(timed)->ArgNames({"work", "group", "P", "copy"})->Args({0, 1, 100, 0})
    ->Args({0, 1, 10000, 0})->Args({0, 10, 100, 0})->Args({0, 10, 10000, 0})->Args({0, 1, 100, 1})
    ->Args({1, 1, 100, 0})->Args({2, 1, 100, 0})->MinTime(2.0);
BENCHMARK(quadenv_map)->Apply(timed)->ArgName("spacing")->Arg(1)->Arg(4);
BENCHMARK(quadenv_compute)->Apply(timed)->ArgName("threads")->Arg(1)->Arg(0);
BENCHMARK(quadenv_textbook)->Apply(timed)->ArgName("threads")->Arg(1)->Arg(0);
#ifdef BLOCKFIT_HAVE_LIBLINEAR
BENCHMARK(peer_dual_cd_epoch)->ArgNames({"work", "first"})->ArgsProduct({{0, 1, 2}, {0, 1}})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(2)->UseRealTime();
#endif
BENCHMARK(dualfit_checks)->Apply(timed)->ArgNames({"work", "P"})->Args({0, 100})->Args({0, 10000})->Args({1, 100});

int main(int argc, char **argv)
{
    benchmark::Initialize(&argc, argv);
    standin::fill_uninitialised(false);
    Summary summary;
    benchmark::RunSpecifiedBenchmarks(&summary);
    /* the exact-chain floor of a workload: the faster way of asking for
     * the next column */
    for (const char *w : {"0", "1", "2"}) {
        const std::string base = std::string("chain_floor/work:") + w + "/order:1";
        double best = 0.0;
        for (const char *spread : {"/spread:0", "/spread:1"}) {
            auto it = summary.figure.find(base + spread);
            if (it != summary.figure.end() && (best == 0.0 || it->second < best)) best = it->second;
        }
        if (best > 0.0) summary.figure[base] = best;
    }
    auto fig = [&](const std::string &name) {
        auto it = summary.figure.find(name);
        return it == summary.figure.end() ? 0.0 : it->second;
    };
    struct Row {
        const char *work;
        std::string ours;
        const char *peer_name;
        std::string peer;
    };
    /* The tables, as Markdown, to standard output and, when BLOCKFIT_TABLES
     * names a file, there too (make bench puts them in PERFORMANCE.md). */
    std::vector<FILE *> sinks = {stdout};
    const char *tables_file = std::getenv("BLOCKFIT_TABLES");
    if (tables_file && *tables_file) {
        if (FILE *f = std::fopen(tables_file, "w"))
            sinks.push_back(f);
        else
            std::fprintf(stderr, "cannot write %s\n", tables_file);
    }
    /* one table; ratio = theirs / ours, or ours / theirs (against a floor) */
    auto table = [&](const char *title, const char *against, const std::vector<Row> &rows, bool over_floor) {
        for (FILE *out : sinks) {
            std::fprintf(out, "\n%s\n\n", title);
            std::fprintf(out, "| work | blockfit | %s | figure | ratio |\n|---|---:|---|---:|---:|\n", against);
            for (const Row &r : rows) {
                const double a = fig(r.ours), b = fig(r.peer);
                if (a == 0.0) continue;
                if (b == 0.0)
                    std::fprintf(out, "| %s | %.3f | %s | - | - |\n", r.work, a, r.peer_name);
                else
                    std::fprintf(out, "| %s | %.3f | %s | %.3f | %.2fx |\n", r.work, a, r.peer_name, b,
                                 over_floor ? a / b : b / a);
            }
        }
    };
    /* the floor on every thread a call uses, named with its count */
    const int threads = gw_thread_count();
    const std::string all_threads = "read floor, " + std::to_string(threads) + (threads == 1 ? " thread" : " threads");
    const std::string textbook_all =
        "textbook strided passes, " + std::to_string(threads) + (threads == 1 ? " thread" : " threads");
    const std::string std_ = "/work:0/order:1", storage = "/work:1/order:0", random = "/work:1/order:1";
    const std::string pass = "dualfit_pass/work:0/group:1/P:100/copy:0";
    table("### standard workload, ns per stored value (per input cell for quadenv); ratio = figure / blockfit",
          "compared with",
          {{"score kernels", "score_kernel" + std_, "block_dot, one column at a time", "score_kernel_plain" + std_},
           {"score, whole call", "call_plugin/score" + std_, "sparse S(:,s)'*w", "sparse_score" + std_},
           {"featsum kernels", "featsum_kernel" + std_, "block_axpy, one column at a time",
            "featsum_kernel_plain" + std_},
           {"featsum, whole call", "call_plugin/featsum" + std_, "sparse S(:,s)*a(s)", "sparse_featsum" + std_},
           {"dualfit pass, P of 100", pass, "peer dual CD, one epoch", "peer_dual_cd_epoch/work:0/first:0"},
           {"dualfit pass, P of 100", pass, "peer dual CD, first epoch", "peer_dual_cd_epoch/work:0/first:1"},
           {"dualfit pass, P of 10,000", "dualfit_pass/work:0/group:1/P:10000/copy:0", "peer dual CD, one epoch",
            "peer_dual_cd_epoch/work:0/first:0"},
           {"dualfit pass, copy-out form", "dualfit_pass/work:0/group:1/P:100/copy:1", "the in-place form", pass},
           {"quadenv 1000^2, compute, 1 thread", "quadenv_compute/threads:1", "textbook strided passes, 1 thread",
            "quadenv_textbook/threads:1"},
           {"quadenv 1000^2, compute", "quadenv_compute/threads:0", textbook_all.c_str(), "quadenv_textbook/threads:0"},
           {"quadenv 1000^2, whole call", "quadenv_map/spacing:1", textbook_all.c_str(), "quadenv_textbook/threads:0"},
           {"score's argument checks", "column_checks" + std_, "score, whole call", "call_plugin/score" + std_},
           {"headers read, nothing checked", "header_walk" + std_, "score, whole call", "call_plugin/score" + std_},
           {"dualfit's argument checks", "dualfit_checks/work:0/P:100", "dualfit pass, P of 100", pass}},
          false);

    /* the same figures against the floors of this run: how far each call
     * is from what reading its data, or forming its sums in order, costs */
    table("### standard workload against the floors of this run; ratio = blockfit / floor", "floor",
          {{"score, whole call", "call_plugin/score" + std_, "read floor, 1 thread", "read_floor/work:0/order:1/threads:1"},
           {"score, whole call", "call_plugin/score" + std_, all_threads.c_str(), "read_floor/work:0/order:1/threads:0"},
           {"featsum, whole call", "call_plugin/featsum" + std_, all_threads.c_str(),
            "read_floor/work:0/order:1/threads:0"},
           {"featsum, whole call", "call_plugin/featsum" + std_, "exact-order scatter floor, 1 thread",
            "scatter_floor" + std_},
           {"dualfit pass, P of 100", pass, "exact-chain floor", "chain_floor" + std_},
           {"dualfit pass, P of 10,000", "dualfit_pass/work:0/group:1/P:10000/copy:0", "exact-chain floor",
            "chain_floor" + std_},
           {"quadenv 1000^2, whole call", "quadenv_map/spacing:1", textbook_all.c_str(), "quadenv_textbook/threads:0"}},
          true);

    const std::string short10 = "dualfit_pass/work:1/group:1/P:100/copy:0#example";
    const std::string short100 = "dualfit_pass/work:2/group:1/P:100/copy:0#example";
    table("### short workload (one-value blocks), ns per stored value (dualfit: per example); ratio = figure / blockfit",
          "compared with",
          {{"score, storage order", "call_plugin/score" + storage, "sparse S'*w", "sparse_score" + storage},
           {"score, random order", "call_plugin/score" + random, "sparse S(:,s)'*w", "sparse_score" + random},
           {"featsum, storage order", "call_plugin/featsum" + storage, "sparse S*a", "sparse_featsum" + storage},
           {"featsum, random order", "call_plugin/featsum" + random, "sparse S(:,s)*a(s)", "sparse_featsum" + random},
           {"score kernels, random order", "score_kernel" + random, "block_dot, one column at a time",
            "score_kernel_plain" + random},
           {"score's argument checks, random", "column_checks" + random, "score, whole call",
            "call_plugin/score" + random},
           {"dualfit pass, 10 values", short10, "peer dual CD, one epoch", "peer_dual_cd_epoch/work:1/first:0#example"},
           {"dualfit pass, 10 values", short10, "peer dual CD, first epoch",
            "peer_dual_cd_epoch/work:1/first:1#example"},
           {"dualfit pass, 100 values", short100, "peer dual CD, one epoch", "peer_dual_cd_epoch/work:2/first:0#example"},
           {"dualfit pass, 100 values", short100, "peer dual CD, first epoch",
            "peer_dual_cd_epoch/work:2/first:1#example"},
           {"dualfit's argument checks", "dualfit_checks/work:1/P:100#example", "dualfit pass, 10 values", short10}},
          false);
    table("### short workload against the floors of this run; ratio = blockfit / floor", "floor",
          {{"score, storage order", "call_plugin/score" + storage, all_threads.c_str(),
            "read_floor/work:1/order:0/threads:0"},
           {"score, random order", "call_plugin/score" + random, all_threads.c_str(),
            "read_floor/work:1/order:1/threads:0"},
           {"featsum, storage order", "call_plugin/featsum" + storage, all_threads.c_str(),
            "read_floor/work:1/order:0/threads:0"},
           {"featsum, storage order", "call_plugin/featsum" + storage, "exact-order scatter floor, 1 thread",
            "scatter_floor" + storage},
           {"featsum, random order", "call_plugin/featsum" + random, "exact-order scatter floor, 1 thread",
            "scatter_floor" + random},
           {"sparse S*a (the compared form)", "sparse_featsum" + storage, "exact-order scatter floor, 1 thread",
            "scatter_floor" + storage},
           {"dualfit pass, 10 values", "dualfit_pass/work:1/group:1/P:100/copy:0", "exact-chain floor",
            "chain_floor" + random},
           {"dualfit pass, 100 values", "dualfit_pass/work:2/group:1/P:100/copy:0", "exact-chain floor",
            "chain_floor/work:2/order:1"}},
          true);
    for (size_t k = 1; k < sinks.size(); ++k) std::fclose(sinks[k]);
    benchmark::Shutdown();
    return 0;
}
