/* Prints one hash of the results of every kernel, the pass and the
 * transform on a fixed random workload. Two builds with different code
 * generation (for example -march=native) must print the same hash: the
 * results are fixed to the last bit. */
#include "compute/blocksparse.h"
#include "compute/descent.h"
#include "tests/random_columns.h"
#include "tests/reference.h"
#include "tests/transform_scratch.h"

#include <cstdio>
#include <cstring>

namespace {

// Running state that each mix() call folds into, so the order of the calls and the number of bytes
// in each are part of the printed value.
uint64_t hash = 1469598103934665603ull;

void mix(const void *data, size_t bytes)
{
    // Hashing raw bytes makes the digest sensitive to every bit, so even 0.0 and -0.0 give
    // different results; the unsigned product wraps modulo 2^64, which is well defined.
    const unsigned char *p = (const unsigned char *)data;
    for (size_t i = 0; i < bytes; ++i) hash = (hash ^ p[i]) * 1099511628211ull;
}

} // namespace

int main()
{
    std::mt19937_64 rng(2026);
    const int64_t dim = 500, count = 300;
    std::vector<std::vector<float>> cols(count);
    for (int64_t i = 0; i < count; ++i) cols[i] = random_column(rng, dim, 8, i % 2 == 0);
    const column_matrix matrix(cols);
    const std::vector<const float *> &ptrs = matrix.ptrs;
    const size_t rows = (size_t)matrix.rows;
    std::vector<double> w(dim), a(count), out(count);
    for (double &x : w) x = random_value(rng);
    for (double &x : a) x = random_value(rng);

    block_dot_many(w.data(), ptrs.data(), matrix.lens.data(), count, out.data(), block_best_form());
    mix(out.data(), out.size() * 8);
    for (int64_t i = 0; i < count; ++i) out[i] = block_dot(w.data(), ptrs[i]);
    mix(out.data(), out.size() * 8);
    std::vector<double> acc(dim, 0.25);
    block_axpy_many(acc.data(), ptrs.data(), matrix.lens.data(), a.data(), count, block_best_form());
    mix(acc.data(), acc.size() * 8);
    for (int64_t i = 0; i + 1 < count; i += 2) {
        const double d = block_pair_dot(ptrs[i], ptrs[i + 1]);
        mix(&d, 8);
    }

    /* one pass over the ascending columns as examples, groups of three */
    const int64_t examples = count / 2;
    std::vector<float> X(rows * examples, 0.0f), b(examples);
    std::vector<double> q(examples), alpha(examples, 0.0), v(2 * examples);
    for (int64_t e = 0; e < examples; ++e) {
        std::copy(cols[2 * e].begin(), cols[2 * e].end(), X.begin() + e * rows);
        b[e] = (float)random_value(rng);
        q[e] = 0.5 + std::fabs(random_value(rng));
    }
    std::vector<int32_t> group(2 * examples), partner(2 * examples, 0);
    std::vector<double> sums(2 * examples, 0.0), loss(2 * examples, 0.0);
    for (int64_t p = 0; p < 2 * examples; ++p) {
        v[p] = (double)(1 + (p * 7) % examples);
        group[p] = (int32_t)(1 + ((int64_t)v[p] - 1) / 3);
    }
    std::vector<uint32_t> P;
    for (int64_t k = 1; k <= dim; k += 3) P.push_back((uint32_t)k);
    std::vector<unsigned char> listed(dim, 0), flags(examples, 1);
    for (uint32_t k : P) listed[k - 1] = 1;
    double accum = 0.0;
    std::vector<double> weights(dim, 0.0);
    const descent_problem problem = {{X.data(), (int64_t)rows, nullptr}, b.data(), q.data(), P.data(), (int64_t)P.size(),
                                     listed.data(), 0.75, block_best_form(), nullptr};
    const double total =
        descent_pass_arrays(problem, {alpha.data(), weights.data(), flags.data(), &accum, nullptr}, v.data(), (int64_t)v.size(),
                            {group.data(), sums.data(), partner.data(), loss.data()});
    mix(&total, 8);
    mix(alpha.data(), alpha.size() * 8);
    mix(weights.data(), weights.size() * 8);
    mix(&accum, 8);

    /* the transform of a 97 x 83 map */
    const int64_t M = 97, N = 83;
    const int32_t Xs = 70, Ys = 61;
    std::vector<double> map(M * N);
    for (double &x : map) x = random_value(rng) * 100;
    std::vector<double> values(Xs * Ys);
    std::vector<int32_t> ix(Xs * Ys), iy(Xs * Ys);
    const transform_grid grid = {-3, 2, Xs, Ys, 1};
    const transform_scratch t_scratch(M, N, grid);
    distance_transform(map.data(), M, N, {-0.013, 0.2, -0.021, -0.1}, grid, {values.data(), ix.data(), iy.data()},
                       t_scratch.block, 1);
    mix(values.data(), values.size() * 8);
    mix(ix.data(), ix.size() * 4);
    mix(iy.data(), iy.size() * 4);

    std::printf("%016llx\n", (unsigned long long)hash);
    return 0;
}
