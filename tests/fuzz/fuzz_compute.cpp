/* Fuzz target for the compute code on valid inputs: the fast forms of the
 * kernels, the pass, the line routine and the transform against the
 * straightforward forms in tests/reference.h, to the last bit. The input
 * picks the sizes, the block layout of the columns and the numbers. */
#include "compute/blocksparse.h"
#include "compute/descent.h"
#include "compute/envelope.h"
#include "tests/random_columns.h"
#include "tests/reference.h"
#include "tests/transform_scratch.h"

#include <fuzzer/FuzzedDataProvider.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <vector>

namespace {

// Aborting is what makes the fuzzer count the input as a crash and keep it for replay.
[[noreturn]] void drift(const char *what)
{
    std::fprintf(stderr, "fast form differs from the plain one: %s\n", what);
    std::abort();
}

// Comparing bits tells 0.0 from -0.0, which == would not. Two NaNs count as equal whatever their
// sign and payload, since those bits may depend on the order of operands.
bool same(double a, double b)
{
    return std::memcmp(&a, &b, sizeof a) == 0 || (std::isnan(a) && std::isnan(b));
}

// Mixes four kinds of value: small whole numbers, which make ties and exact zeros likely, moderate
// ones, ones scaled by 2^-30 to 2^30, and the full finite range, where sums and products can
// overflow to infinity and then NaN. Once the input bytes are used up each draw returns its lower
// bound, so this returns -20.
double number(FuzzedDataProvider &fd)
{
    switch (fd.ConsumeIntegralInRange(0, 3)) {
    case 0: return fd.ConsumeIntegralInRange(-20, 20);
    case 1: return fd.ConsumeFloatingPointInRange(-1e3, 1e3);
    case 2: return std::ldexp(fd.ConsumeFloatingPointInRange(-1.0, 1.0), fd.ConsumeIntegralInRange(-30, 30));
    default: return fd.ConsumeFloatingPoint<double>();
    }
}

/* A column within 1..dim; ascending and disjoint blocks when asked. */
std::vector<float> column(FuzzedDataProvider &fd, int64_t dim, bool ascending)
{
    // The layout is the block count, then for each block its first row, last row (both counted
    // from 1, inclusive) and values: one block over rows 3 to 5 is {1, 3, 5, a, b, c}.
    const int blocks = fd.ConsumeIntegralInRange(0, 5);
    std::vector<float> col = {(float)blocks};
    int64_t next = 1;
    for (int b = 0; b < blocks; ++b) {
        int64_t first = ascending ? next + fd.ConsumeIntegralInRange(0, 3) : fd.ConsumeIntegralInRange<int64_t>(1, dim);
        // In ascending order the next start can run past dim; the count is then lowered to the
        // blocks already written, so the header matches what follows.
        if (first > dim) {
            col[0] = (float)b;
            break;
        }
        // Without the ascending order a length of 0 or -1 is allowed: the last row then lies
        // before the first and no values follow, which the kernels must treat as the reference
        // does.
        int64_t len = fd.ConsumeIntegralInRange<int64_t>(ascending ? 1 : -1, 9);
        // With dim 10, first 8 and len 9 the block would end at 16, so len becomes 3 and the last
        // row 10. As first <= dim here, a clipped block keeps at least one row.
        if (first + len - 1 > dim) len = dim - first + 1;
        col.push_back((float)first);
        col.push_back((float)(first + len - 1));
        for (int64_t t = 0; t < len; ++t) col.push_back((float)number(fd));
        // Leaves at least one free row between ascending blocks: first 4 and len 3 end at row 6,
        // and the next block starts at 8 or later.
        next = first + (len > 0 ? len : 0) + 1;
    }
    // Makes the count fractional, such as 2.5 for 3 blocks, so the fast forms must also end their
    // block loop where the reference does.
    if (!ascending && fd.ConsumeBool()) col[0] = col[0] - 0.5f;
    return col;
}

void kernels(FuzzedDataProvider &fd)
{
    const int64_t dim = fd.ConsumeIntegralInRange<int64_t>(1, 64);
    const int64_t count = fd.ConsumeIntegralInRange<int64_t>(0, 12);
    std::vector<std::vector<float>> cols(count);
    std::vector<double> w(dim), a(count), out(count);
    for (double &x : w) x = number(fd);
    for (int64_t i = 0; i < count; ++i) {
        cols[i] = column(fd, dim, false);
        a[i] = number(fd);
    }
    const column_matrix matrix(cols);
    const std::vector<const float *> &ptrs = matrix.ptrs;
    block_dot_many(w.data(), ptrs.data(), matrix.lens.data(), count, out.data(), block_best_form());
    for (int64_t i = 0; i < count; ++i) {
        if (!same(out[i], ref_block_dot(w.data(), ptrs[i]))) drift("block_dot_many");
        if (!same(block_dot(w.data(), ptrs[i]), ref_block_dot(w.data(), ptrs[i]))) drift("block_dot");
    }
    /* the checked form on columns each cut short by its own length (as a
     * compact matrix's are) and a smaller dim, where it may refuse */
    std::vector<int64_t> lens(count);
    for (int64_t &l : lens) l = fd.ConsumeIntegralInRange<int64_t>(1, matrix.rows);
    const int64_t small_dim = fd.ConsumeIntegralInRange<int64_t>(1, dim);
    bool sound = true;
    float bad;
    for (int64_t i = 0; i < count; ++i) sound = sound && block_check(ptrs[i], lens[i], small_dim, &bad) == FAULT_NONE;
    std::vector<double> checked(count);
    if (block_dot_many_checked(w.data(), ptrs.data(), lens.data(), count, small_dim, checked.data(), block_best_form()) != sound)
        drift("block_dot_many_checked's verdict");
    for (int64_t i = 0; sound && i < count; ++i)
        if (!same(checked[i], out[i])) drift("block_dot_many_checked");
    std::vector<double> fast = w, portable = w, plain = w;
    block_axpy_many(fast.data(), ptrs.data(), matrix.lens.data(), a.data(), count, block_best_form());
    block_axpy_many(portable.data(), ptrs.data(), matrix.lens.data(), a.data(), count, BLOCK_FORM_PORTABLE);
    for (int64_t i = 0; i < count; ++i) ref_block_axpy(plain.data(), ptrs[i], a[i]);
    for (int64_t k = 0; k < dim; ++k) {
        if (!same(fast[k], plain[k])) drift("block_axpy_many");
        if (!same(portable[k], plain[k])) drift("block_axpy_many, portable form");
    }
    const std::vector<float> x = column(fd, dim, true), y = column(fd, dim, true);
    if (!same(block_pair_dot(x.data(), y.data()), ref_block_pair_dot(x.data(), y.data(), dim))) drift("block_pair_dot");
}

void pass(FuzzedDataProvider &fd)
{
    const int64_t dim = fd.ConsumeIntegralInRange<int64_t>(1, 24);
    const int64_t examples = fd.ConsumeIntegralInRange<int64_t>(1, 8);
    std::vector<std::vector<float>> cols(examples);
    size_t rows = 1;
    for (auto &c : cols) {
        c = column(fd, dim, true);
        rows = std::max(rows, c.size());
    }
    std::vector<float> X(rows * examples, 0.0f), b(examples);
    std::vector<double> q(examples), alpha(examples);
    for (int64_t e = 0; e < examples; ++e) {
        std::copy(cols[e].begin(), cols[e].end(), X.begin() + e * rows);
        b[e] = (float)number(fd);
        q[e] = number(fd);
        alpha[e] = number(fd);
    }
    const int64_t n = fd.ConsumeIntegralInRange<int64_t>(0, 16);
    std::vector<double> v(n);
    std::vector<int32_t> group(n), partner(n, 0);
    std::vector<double> sums(n, 0.0);
    /* group numbers stay within 1..n, as the grouping numbers them */
    const int64_t groups = std::min<int64_t>(fd.ConsumeIntegralInRange<int64_t>(1, 4), n > 0 ? n : 1);
    for (int64_t p = 0; p < n; ++p) {
        v[p] = (double)fd.ConsumeIntegralInRange<int64_t>(1, examples);
        group[p] = (int32_t)(1 + ((int64_t)v[p] - 1) % groups);
    }
    for (int64_t p = 0; p < n; ++p) {  /* as the grouping would leave them */
        sums[group[p] - 1] += alpha[(int64_t)v[p] - 1];
        if (alpha[(int64_t)v[p] - 1] > 0) partner[group[p] - 1] = (int32_t)v[p];
    }
    const int64_t K = fd.ConsumeIntegralInRange<int64_t>(0, 3 * rows);
    std::vector<uint32_t> P(K);
    std::vector<unsigned char> listed(dim, 0);
    for (auto &k : P) listed[(k = (uint32_t)fd.ConsumeIntegralInRange<int64_t>(1, dim)) - 1] = 1;
    std::vector<double> w(dim);
    for (double &x : w) x = number(fd);
    const double beta = number(fd);
    std::vector<unsigned char> f1(examples, 1), f2(examples, 1);
    std::vector<double> a1 = alpha, a2 = alpha, w1 = w, w2 = w, s1 = sums, s2 = sums, l1(n), l2(n);
    std::vector<int32_t> p1 = partner, p2 = partner;
    double c1 = 0.25, c2 = 0.25;
    const descent_problem problem = {{X.data(), (int64_t)rows, nullptr}, b.data(), q.data(), P.data(), K, listed.data(), beta,
                                     block_best_form(), nullptr};
    const double t1 = descent_pass_arrays(problem, {a1.data(), w1.data(), f1.data(), &c1, nullptr}, v.data(), n,
                                          {group.data(), s1.data(), p1.data(), l1.data()});
    const double t2 = ref_descent_pass(problem, {a2.data(), w2.data(), f2.data(), &c2, nullptr}, v.data(), n,
                                       {group.data(), s2.data(), p2.data(), l2.data()});
    if (!same(t1, t2) || !same(c1, c2) || f1 != f2 || p1 != p2) drift("descent_pass");
    for (int64_t e = 0; e < examples; ++e)
        if (!same(a1[e], a2[e])) drift("descent_pass duals");
    for (int64_t k = 0; k < dim; ++k)
        if (!same(w1[k], w2[k])) drift("descent_pass weights");
}

void transform(FuzzedDataProvider &fd)
{
    const int64_t M = fd.ConsumeIntegralInRange<int64_t>(1, 20), N = fd.ConsumeIntegralInRange<int64_t>(1, 20);
    std::vector<double> in(M * N);
    for (double &x : in) x = number(fd);
    const double qx = number(fd), lx = number(fd), qy = number(fd), ly = number(fd);
    const int32_t fx = fd.ConsumeIntegralInRange(-30, 30), fy = fd.ConsumeIntegralInRange(-30, 30);
    const int32_t X = fd.ConsumeIntegralInRange(0, 20), Y = fd.ConsumeIntegralInRange(0, 20);
    // A step of 0 asks for the same position again and again, and a negative one walks the grid
    // backwards.
    const int32_t step = fd.ConsumeIntegralInRange(-3, 4);

    std::vector<double> values(X * Y);
    std::vector<int32_t> ix(X * Y), iy(X * Y);
    // The scratch must be built for the same number of parts as the call uses. The reference knows
    // nothing of parts, so the results may not depend on them.
    const int parts = fd.ConsumeIntegralInRange(1, 4);
    const transform_grid grid = {fx, fy, X, Y, step};
    const transform_scratch t_scratch(M, N, grid, parts);
    distance_transform(in.data(), M, N, {qx, lx, qy, ly}, grid, {values.data(), ix.data(), iy.data()},
                       t_scratch.block, parts);

    // The transform has already run on the empty grid by now, which is a case of its own; there is
    // just nothing to compare.
    if (X == 0 || Y == 0) return;
    std::vector<double> rcolv(Y * N), rvalues(X * Y);
    std::vector<int32_t> rcols(Y * N), rix(X * Y);
    // The column pass, kept whole as a Y x N column-major array: column j is read with stride 1
    // and fills the Y entries from j * Y.
    for (int64_t j = 0; j < N; ++j)
        ref_lower_envelope_1d({in.data() + j * M, 1, (int32_t)M, qy, ly}, fy, Y, step,
                              {rcolv.data() + j * Y, rcols.data() + j * Y, 1});
    // The row pass reads row r across the columns, hence stride Y for both its input and its
    // output.
    for (int64_t r = 0; r < Y; ++r)
        ref_lower_envelope_1d({rcolv.data() + r, Y, (int32_t)N, qx, lx}, fx, X, step,
                              {rvalues.data() + r, rix.data() + r, Y});
    for (int64_t at = 0; at < (int64_t)X * Y; ++at) {
        if (!same(values[at], rvalues[at]) || ix[at] != rix[at] + 1) drift("distance_transform");
        // The row must be the one the column pass chose in the column the row pass chose. With Y =
        // 5, at = 13 is row 3 of output column 2; if rix is 4 there, the entry looked up is 3 + 4
        // * 5 = 23. The reference counts from 0 and the maps from 1.
        if (iy[at] != rcols[at % Y + (int64_t)rix[at] * Y] + 1) drift("distance_transform rows");
        // Checks the range without relying on the reference, so an index that is wrong in both
        // forms is still caught.
        if (ix[at] < 1 || ix[at] > N || iy[at] < 1 || iy[at] > M) drift("an index outside the input");
    }
}

} // namespace

// The fuzzer's runtime calls this by its unmangled name, hence the C linkage.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    FuzzedDataProvider fd(data, size);
    // The first draw picks one area and the remaining bytes all feed that one; an empty input
    // takes the lower bound and runs kernels().
    switch (fd.ConsumeIntegralInRange(0, 2)) {
    case 0: kernels(fd); break;
    case 1: pass(fd); break;
    default: transform(fd); break;
    }
    return 0;
}
