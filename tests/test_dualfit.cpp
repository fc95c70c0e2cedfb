/* dualfit: the grouping and the pass on their own, then the entry point in
 * the stand-in host. Fixtures use numbers whose sums are exact, so every
 * expected value is written as the exact result. */
#include "tests/plugin.h"

#include "compute/descent.h"
#include "compute/grouping.h"
#include "tests/random_columns.h"
#include "tests/reference.h"

#include <cmath>
#include <algorithm>
#include <limits>
#include <random>

namespace {

const double NaN = std::numeric_limits<double>::quiet_NaN();

/* The bits of a double, so that NaN results compare too. */
uint64_t bytes(double d)
{
    uint64_t u;
    std::memcpy(&u, &d, sizeof u);
    return u;
}

// ---------------------------------------------------------------- grouping

struct Grouped {
    std::vector<double> sum;
    std::vector<int32_t> group, partner;
};

Grouped group(int64_t R, const std::vector<int32_t> &ids, const std::vector<double> &alpha,
              const std::vector<double> &v)
{
    const size_t n = v.size();
    Grouped g{std::vector<double>(n), std::vector<int32_t>(n), std::vector<int32_t>(n)};
    std::vector<int32_t> order(4 * n);
    group_records records((int64_t)n, g.sum.data(), g.partner.data(), nullptr);
    group_examples(ids.data(), R, alpha.data(), v.data(), (int64_t)n, order.data(),
                   {g.group.data(), records.records.data()});
    records.write_back();
    return g;
}

TEST(Grouping, BytesNotNumbersOrderTheGroups)
{
    // one word each: 256 is bytes 00 01 .., 1 is 01 00 ..: 256 sorts first
    const Grouped g = group(1, {1, 256, 1}, {0.5, 0.25, 0}, {1, 2, 3});
    EXPECT_EQ(g.group, (std::vector<int32_t>{2, 1, 2}));
    EXPECT_EQ(g.sum, (std::vector<double>{0.25, 0.5, 0}));
    EXPECT_EQ(g.partner, (std::vector<int32_t>{2, 1, 0}));
}

TEST(Grouping, WordOrderMattersAndEveryExampleItsOwnGroup)
{
    const Grouped g = group(2, {1, 2, 2, 1, 1, 3}, {1, 2, 3}, {3, 1, 2});
    // byte order of the rows: (1,2) < (1,3) < (2,1)
    EXPECT_EQ(g.group, (std::vector<int32_t>{2, 1, 3}));
    EXPECT_EQ(g.sum, (std::vector<double>{1, 3, 2}));
    EXPECT_EQ(g.partner, (std::vector<int32_t>{1, 3, 2}));
}

TEST(Grouping, NoIdentifierWordsMakeOneGroup)
{
    const Grouped g = group(0, {}, {1, -4, 0.5}, {1, 2, 3, 2});
    EXPECT_EQ(g.group, (std::vector<int32_t>{1, 1, 1, 1}));
    EXPECT_EQ(g.sum, (std::vector<double>{1 - 4 + 0.5 - 4, 0, 0, 0}));
    EXPECT_EQ(g.partner[1], 0);
    EXPECT_TRUE(g.partner[0] == 1 || g.partner[0] == 3);
}

TEST(Grouping, DuplicatesNegativesAndPartners)
{
    // examples 1, 2 share identifier 7; 3 has 9. Example 2 is visited twice.
    const Grouped g = group(1, {7, 7, 9}, {-1, 0.5, -2}, {2, 3, 1, 2});
    EXPECT_EQ(g.group, (std::vector<int32_t>{1, 2, 1, 1}));
    EXPECT_EQ(g.sum, (std::vector<double>{0.5 - 1 + 0.5, -2, 0, 0}));
    EXPECT_EQ(g.partner, (std::vector<int32_t>{2, 0, 0, 0}));
}

/* The radix sort gives the order of a plain stable sort on compare_ids:
 * random identifiers of 1 to 3 words with many repeats, some sharing all
 * but one byte, visits repeating examples. */
TEST(Grouping, OrderIsThatOfAStableSortOnTheBytes)
{
    std::mt19937_64 rng(44);
    for (int trial = 0; trial < 200; ++trial) {
        const int64_t R = 1 + rng() % 3, examples = 1 + rng() % 30, n = rng() % 60;
        std::vector<int32_t> ids(R * examples);
        for (int32_t &x : ids) x = rng() % 3 == 0 ? (int32_t)rng() : (int32_t)(rng() % 4) << (8 * (rng() % 4));
        std::vector<double> alpha(examples), v(n);
        for (double &a : alpha) a = rng() % 2 ? 0.5 : 0.0;
        for (double &e : v) e = (double)(1 + rng() % examples);
        const Grouped g = group(R, ids, alpha, v);
        std::vector<int32_t> by_id(n);
        for (int64_t p = 0; p < n; ++p) by_id[p] = (int32_t)p;
        auto id = [&](int32_t p) { return ids.data() + ((int64_t)v[p] - 1) * R; };
        std::stable_sort(by_id.begin(), by_id.end(), [&](int32_t a, int32_t b) { return compare_ids(id(a), id(b), R) < 0; });
        // groups numbered along that order, partners the last positive dual
        std::vector<int32_t> group_of(n), partner(n, 0);
        int32_t number = 0;
        for (int64_t r = 0; r < n; ++r) {
            if (r == 0 || compare_ids(id(by_id[r]), id(by_id[r - 1]), R) != 0) ++number;
            group_of[by_id[r]] = number;
            if (alpha[(int64_t)v[by_id[r]] - 1] > 0) partner[number - 1] = (int32_t)v[by_id[r]];
        }
        ASSERT_EQ(g.group, group_of) << "trial " << trial;
        ASSERT_EQ(g.partner, partner) << "trial " << trial;
    }
}

TEST(Grouping, EmptyVisitList)
{
    const Grouped g = group(1, {1}, {1}, {});
    EXPECT_TRUE(g.group.empty());
}

// -------------------------------------------------------------------- pass

/* A small problem run through descent_pass with hand-set group data. Every
 * example's column is the packed form of its dense vector. */
struct Pass {
    std::vector<std::vector<float>> dense;
    std::vector<float> b;
    std::vector<double> q, alpha, w;
    std::vector<uint32_t> P;
    std::vector<unsigned char> flags;
    double acc = 0;
    double beta = 1;
    std::vector<double> v;
    std::vector<int32_t> group_of_visit, partner;
    std::vector<double> group_sum;

    double total = 0;
    std::vector<double> loss;

    double run()
    {
        std::vector<std::vector<float>> cols;
        size_t rows = 0;
        for (auto &d : dense) cols.push_back(pack(d)), rows = std::max(rows, cols.back().size());
        std::vector<float> X(rows * cols.size(), 0.0f);
        for (size_t j = 0; j < cols.size(); ++j) std::copy(cols[j].begin(), cols[j].end(), X.begin() + j * rows);
        if (flags.empty()) flags.assign(dense.size(), 1);
        const size_t n = v.size();
        group_sum.resize(n);
        partner.resize(n);
        loss.assign(n, 0.0);
        std::vector<unsigned char> listed(w.size(), 0);
        for (uint32_t k : P) listed[k - 1] = 1;
        const descent_problem problem = {{X.data(), (int64_t)rows, nullptr}, b.data(), q.data(), P.data(), (int64_t)P.size(),
                                         listed.data(), beta, BLOCK_FORM_PORTABLE, nullptr};
        total = descent_pass_arrays(problem, {alpha.data(), w.data(), flags.data(), &acc, nullptr}, v.data(), (int64_t)n,
                                    {group_of_visit.data(), group_sum.data(), partner.data(), loss.data()});
        return total;
    }
};

TEST(Pass, ClampTouchesOnlyTheDual)
{
    Pass t;
    t.dense = {{1, 0}, {0, 1}};
    t.b = {0, 0};
    t.q = {1, 1};
    t.alpha = {5, -1};
    t.w = {0, 0};
    t.beta = 2;
    t.v = {1, 2};
    t.group_of_visit = {1, 2};
    t.group_sum = {5, -1};
    t.run();
    // G = 0 at both visits: the clamped duals stay, nothing else moves
    EXPECT_EQ(t.alpha, (std::vector<double>{2, 0}));
    EXPECT_EQ(t.w, (std::vector<double>{0, 0}));
    EXPECT_EQ(t.acc, 0);
    EXPECT_EQ(t.group_sum, (std::vector<double>{5, -1}));
    EXPECT_EQ(t.flags, (std::vector<unsigned char>{1, 1}));  // G = 0 keeps the flag
    EXPECT_EQ(t.partner, (std::vector<int32_t>{1, 0}));
    EXPECT_EQ(t.total, 0);
}

TEST(Pass, ZeroDualWithPositiveGradientClearsItsFlag)
{
    Pass t;
    t.dense = {{1}};
    t.b = {0};
    t.q = {1};
    t.alpha = {0};
    t.w = {1};
    t.v = {1};
    t.group_of_visit = {1};
    t.run();
    EXPECT_EQ(t.flags[0], 0);
    EXPECT_EQ(t.alpha[0], 0);
    EXPECT_EQ(t.w[0], 1);
}

TEST(Pass, SingleStepClippedAtTheGroupsRoom)
{
    Pass t;
    t.dense = {{1, 0}, {0, 1}};
    t.b = {10, 0};
    t.q = {1, 1};
    t.alpha = {0, 0.25};
    t.w = {0, 0};
    t.v = {1};
    t.group_of_visit = {1};
    t.group_sum = {0.25};  // example 2 holds 0.25 of the group's 1
    t.run();
    // G = -10, t = 10, U = 1 - 0.25
    EXPECT_EQ(t.alpha, (std::vector<double>{0.75, 0.25}));
    EXPECT_EQ(t.acc, 7.5);
    EXPECT_EQ(t.group_sum[0], 1);
    EXPECT_EQ(t.w, (std::vector<double>{0.75, 0}));
    EXPECT_EQ(t.partner[0], 1);
    EXPECT_EQ(t.total, 10);
}

TEST(Pass, SingleStepClippedAtZero)
{
    Pass t;
    t.dense = {{1}};
    t.b = {2};
    t.q = {1};
    t.alpha = {0.5};
    t.w = {6};
    t.v = {1};
    t.group_of_visit = {1};
    t.group_sum = {0.5};
    t.partner = {1};
    t.run();
    // G = 4, t = 0.5 - 4 < 0: the dual drops to 0, the group sum to S - A
    EXPECT_EQ(t.alpha[0], 0);
    EXPECT_EQ(t.acc, -1);
    EXPECT_EQ(t.group_sum[0], 0);
    EXPECT_EQ(t.w[0], 5.5);
    EXPECT_EQ(t.partner[0], 1);  // not cleared, only set
    EXPECT_EQ(t.total, 0);
}

TEST(Pass, TinyProjectedGradientChangesNothingNotEvenTheProjection)
{
    for (double wk : {5e-13, -1e-12, 2e-12}) {
        Pass t;
        t.dense = {{1, 0}};
        t.b = {0};
        t.q = {1};
        t.alpha = {0.5};
        t.w = {wk, -3};
        t.P = {2};
        t.v = {1};
        t.group_of_visit = {1};
        t.group_sum = {0.5};
        t.run();
        const bool moves = std::fabs(wk) > 1e-12;
        EXPECT_EQ(t.w[1], moves ? 0 : -3) << wk;
        EXPECT_EQ(t.alpha[0] != 0.5, moves) << wk;
    }
}

TEST(Pass, ProjectionOnlyOfListedWeights)
{
    Pass t;
    t.dense = {{1, 1, 1}};
    t.b = {-3};
    t.q = {3};
    t.alpha = {1};
    t.w = {0, 0, 0};
    t.P = {1, 3};
    t.v = {1};
    t.group_of_visit = {1};
    t.group_sum = {1};
    t.beta = 4;
    t.run();
    // G = 3, t = 1 - 1 = 0, d = -1: w = -x, then entries 1 and 3 go to 0
    EXPECT_EQ(t.alpha[0], 0);
    EXPECT_EQ(t.w, (std::vector<double>{0, -1, 0}));
    EXPECT_EQ(t.acc, 3);
}

/* Examples 1 and 2 on unit vectors, in one full group (bound 1). */
Pass full_pair(double a1, double a2, float b1, float b2, double q)
{
    Pass t;
    t.dense = {{1, 0}, {0, 1}};
    t.b = {b1, b2};
    t.q = {q, q};
    t.alpha = {a1, a2};
    t.w = {0, 0};
    t.v = {1};
    t.group_of_visit = {1};
    t.group_sum = {a1 + a2};
    t.partner = {2};
    return t;
}

TEST(Pass, PairStepMovesMassWithinTheGroup)
{
    Pass t = full_pair(0.5, 0.5, 1.5f, 0.5f, 2);
    t.run();
    // G = -1.5, Gj = -0.5, D = -1, delta = 1 / 4
    EXPECT_EQ(t.alpha, (std::vector<double>{0.75, 0.25}));
    EXPECT_EQ(t.alpha[0] + t.alpha[1], 1);
    EXPECT_EQ(t.group_sum[0], 1);
    EXPECT_EQ(t.w, (std::vector<double>{0.25, -0.25}));  // delta * (x - y)
    EXPECT_EQ(t.acc, 0.25);
    EXPECT_EQ(t.partner[0], 1);
}

TEST(Pass, PairStepLimitedByThePartner)
{
    Pass t = full_pair(0.25, 0.75, 2, 0.5f, 1);
    t.P = {2};
    t.run();
    // delta = 1.5 / 2 = 0.75 = alpha_j: the partner empties
    EXPECT_EQ(t.alpha, (std::vector<double>{1, 0}));
    EXPECT_EQ(t.w, (std::vector<double>{0.75, 0}));  // -0.75 projected
    EXPECT_EQ(t.acc, 1.125);
    EXPECT_EQ(t.partner[0], 1);
}

TEST(Pass, PairStepWithZeroDenominator)
{
    // three members on the same unit vector: q_e + q_j = 2k
    for (float b2 : {1.0f, 3.0f}) {
        Pass t;
        t.dense = {{1}, {1}, {1}};
        t.b = {2, b2, 0};
        t.q = {1, 1, 1};
        t.alpha = {0.25, 0.5, 0.25};
        t.w = {0};
        t.v = {1};
        t.group_of_visit = {1};
        t.group_sum = {1};
        t.partner = {2};
        t.run();
        if (b2 == 1.0f) {  // D = -1: delta = +inf, brought to alpha_j = 0.5
            EXPECT_EQ(t.alpha, (std::vector<double>{0.75, 0, 0.25}));
            EXPECT_EQ(t.acc, 0.5);
        } else {           // D = +1: delta = -inf, brought to -alpha_e
            EXPECT_EQ(t.alpha, (std::vector<double>{0, 0.75, 0.25}));
            EXPECT_EQ(t.acc, 0.25);
            EXPECT_EQ(t.partner[0], 2);
        }
        EXPECT_EQ(t.w[0], 0);  // x - y = 0
    }
}

TEST(Pass, FullGroupWithoutUsablePartnerDoesNothing)
{
    for (int32_t partner : {0, 1}) {
        Pass t = full_pair(0.5, 0.5, 3, 0, 1);
        t.partner = {partner};
        t.P = {2};
        t.w = {0, -1};
        t.run();
        EXPECT_EQ(t.alpha, (std::vector<double>{0.5, 0.5}));
        EXPECT_EQ(t.w, (std::vector<double>{0, -1}));  // no step, no projection
    }
    Pass t = full_pair(1, 0, 3, 0, 1);  // A = beta: single step, G < 0 is stuck
    t.run();
    EXPECT_EQ(t.alpha, (std::vector<double>{1, 0}));
}

TEST(Pass, PairStepAtZeroWithPositiveDifferenceOnlyClearsTheFlag)
{
    Pass t = full_pair(0, 1, 1, 2, 1);  // G = -1, Gj = -2, D = 1
    t.run();
    EXPECT_EQ(t.flags[0], 0);
    EXPECT_EQ(t.alpha, (std::vector<double>{0, 1}));
    EXPECT_EQ(t.w, (std::vector<double>{0, 0}));
}

TEST(Pass, LossIsTheLargestHingePerGroupAndBoundZeroFreezes)
{
    // group 1: hinge values 0.5 and 2; group 2: w.x >= b, adds 0
    Pass t;
    t.dense = {{1}, {2}, {1}};
    t.b = {1.5f, 4, -1};
    t.q = {1, 4, 1};
    t.alpha = {0.3, 7, 0};
    t.w = {1};
    t.beta = 0;
    t.v = {2, 1, 3};
    t.group_of_visit = {1, 1, 2};
    t.group_sum = {7.3, 0};
    t.run();
    EXPECT_EQ(t.total, 2);
    EXPECT_EQ(t.alpha, (std::vector<double>{0, 0, 0}));
    EXPECT_EQ(t.w[0], 1);
    EXPECT_EQ(t.acc, 0);
}

// The pass as it ships (touched-only projection, prefetching) against the
// plain pass with the full projection after every step, over several passes
// of random grouped problems whose groups fill up, so that pair steps,
// clipping and both projection paths all occur.
TEST(Pass, MatchesThePlainPassBitForBit)
{
    std::mt19937_64 rng(9);
    for (int trial = 0; trial < 60; ++trial) {
        const int64_t dim = 40, examples = 12;
        std::vector<std::vector<float>> cols(examples);
        size_t rows = 0;
        for (auto &c : cols) {
            c = random_column(rng, dim, 4, true);
            if (c[0] < 1) c = {1, 1, 2, random_value(rng), random_value(rng)};
            rows = std::max(rows, c.size());
        }
        std::vector<float> X(rows * examples, 0.0f);
        for (int64_t e = 0; e < examples; ++e) std::copy(cols[e].begin(), cols[e].end(), X.begin() + e * rows);
        std::vector<float> b(examples);
        std::vector<double> q(examples), alpha(examples);
        std::vector<int32_t> ids(examples);
        for (int64_t e = 0; e < examples; ++e) {
            b[e] = (float)(random_value(rng) * 4);
            q[e] = trial % 7 == 0 ? 0.0 : std::fabs(random_value(rng)) + 0.25;
            alpha[e] = rng() % 3 == 0 ? 0.0 : random_value(rng);
            ids[e] = (int32_t)(rng() % 4);
        }
        const double beta = 0.05 + std::fabs(random_value(rng));
        // P listing few weights (full projection each step) or many (touched only)
        const int64_t K = trial % 2 ? 3 : 4 * dim + 5;
        std::vector<uint32_t> P(K);
        for (auto &k : P) k = (uint32_t)(1 + rng() % dim);
        std::vector<unsigned char> listed(dim, 0);
        for (uint32_t k : P) listed[k - 1] = 1;
        std::vector<double> w(dim);
        for (double &x : w) x = random_value(rng);
        std::vector<unsigned char> flags(examples, 1);
        double acc = 0.5;
        std::vector<double> alpha2 = alpha, w2 = w;
        std::vector<unsigned char> flags2 = flags;
        double acc2 = acc;
        for (int pass = 0; pass < 4; ++pass) {
            const int64_t n = 1 + (int64_t)(rng() % 20);
            std::vector<double> v(n);
            for (double &e : v) e = (double)(1 + rng() % examples);
            const Grouped g = group(1, ids, alpha, v);
            std::vector<double> sum1 = g.sum, sum2 = g.sum, loss1(n), loss2(n);
            std::vector<int32_t> part1 = g.partner, part2 = g.partner;
            std::vector<int32_t> group_of_visit = g.group;
            const descent_problem problem = {{X.data(), (int64_t)rows, nullptr}, b.data(), q.data(), P.data(), K,
                                             listed.data(), beta, block_best_form(), nullptr};
            const double t1 = descent_pass_arrays(problem, {alpha.data(), w.data(), flags.data(), &acc, nullptr}, v.data(), n,
                                                  {group_of_visit.data(), sum1.data(), part1.data(), loss1.data()});
            const double t2 = ref_descent_pass(problem, {alpha2.data(), w2.data(), flags2.data(), &acc2, nullptr}, v.data(), n,
                                               {group_of_visit.data(), sum2.data(), part2.data(), loss2.data()});
            ASSERT_EQ(bytes(t1), bytes(t2)) << "trial " << trial << " pass " << pass;
            ASSERT_EQ(alpha, alpha2);
            ASSERT_EQ(w, w2);
            ASSERT_EQ(flags, flags2);
            ASSERT_EQ(bytes(acc), bytes(acc2));
            ASSERT_EQ(sum1, sum2);
            ASSERT_EQ(part1, part2);
        }
    }
}

// ------------------------------------------------------------------- entry

standin::entry_fn dualfit()
{
    static standin::entry_fn f = load_plugin("dualfit");
    return f;
}

mxArray *i32(size_t m, size_t n, const std::vector<int32_t> &v) { return array_of(mxINT32_CLASS, m, n, v); }
mxArray *u32(size_t m, size_t n, const std::vector<uint32_t> &v) { return array_of(mxUINT32_CLASS, m, n, v); }
mxArray *logical(size_t m, size_t n, const std::vector<unsigned char> &v) { return array_of(mxLOGICAL_CLASS, m, n, v); }

/* Three examples on unit vectors of a 3-vector; examples 1 and 2 share an
 * identifier. Arguments in call order. */
std::vector<mxArray *> problem(mxArray *visits)
{
    return {features({{1, 1, 1, 1}, {1, 2, 2, 1}, {1, 3, 3, 2}}),
            i32(1, 3, {4, 4, 9}),
            sgl(3, 1, {2, 1, 4}),
            dcol({1, 1, 4}),
            dcol({0, 0, 0}),
            dcol({0, 0, 0}),
            u32(1, 1, {1}),
            logical(3, 1, {1, 1, 1}),
            dcol({0, 7}),
            dbl(1, 2, {1, 5}),
            visits};
}

TEST(Entry, OnePassInPlace)
{
    Call c(problem(dbl(1, 3, {1, 2, 3})));
    c.run(dualfit());
    ASSERT_FALSE(c.r.failed) << c.r.message;
    EXPECT_EQ(c.r.blocks_left, 0);
    // groups {1, 2} and {3}. Visit 1: G = -2, single step to the room, 1.
    // Visit 2: the group is full, G = -1 and the partner (1) has Gj = -1, so
    // D = 0 and nothing moves. Visit 3: G = -4, t = 0 + 4 / 4 = 1.
    ASSERT_EQ(mxGetM(c.out[0]), 1u);
    ASSERT_EQ(mxGetN(c.out[0]), 1u);
    const std::vector<double> alpha = doubles_of(c.in[4]), w = doubles_of(c.in[5]);
    // visit 2 sees G = -1, Gj = 1 - 2 = -1: D = 0, nothing moves
    EXPECT_EQ(alpha, (std::vector<double>{1, 0, 1}));
    EXPECT_EQ(w, (std::vector<double>{1, 0, 2}));
    EXPECT_EQ(doubles_of(c.in[8]), (std::vector<double>{2 + 4, 7}));  // only element 0
    EXPECT_EQ(mxGetPr(c.out[0])[0], 2 + 4);  // group losses 2 (max of 2, 1) and 4
}

TEST(Entry, RowAndColumnListsAgreeAndNlhsIsIgnored)
{
    Call row(problem(dbl(1, 3, {3, 1, 2})));
    Call col(problem(dcol({3, 1, 2})));
    mxDestroyArray(row.in[6]);
    row.in[6] = u32(1, 2, {1, 3});
    mxDestroyArray(col.in[6]);
    col.in[6] = u32(2, 1, {1, 3});
    row.run(dualfit(), 0);
    col.run(dualfit(), 1);
    ASSERT_FALSE(row.r.failed || col.r.failed);
    EXPECT_EQ(mxGetPr(row.out[0])[0], mxGetPr(col.out[0])[0]);
    for (int arg : {4, 5, 7, 8}) EXPECT_EQ(bytes_of(row.in[arg]), bytes_of(col.in[arg])) << arg;
}

TEST(Entry, EmptyVisitListsChangeNothing)
{
    for (auto shape : {std::pair<size_t, size_t>{0, 0}, {1, 0}, {0, 1}}) {
        Call c(problem(dbl(shape.first, shape.second, {})));
        std::vector<std::vector<unsigned char>> before;
        for (mxArray *a : c.in) before.push_back(bytes_of(a));
        c.run(dualfit());
        ASSERT_FALSE(c.r.failed) << c.r.message;
        EXPECT_EQ(mxGetPr(c.out[0])[0], 0);
        EXPECT_EQ(c.r.blocks_left, 0);
        for (size_t i = 0; i < c.in.size(); ++i) EXPECT_EQ(bytes_of(c.in[i]), before[i]);
    }
}

TEST(Entry, SecondCallUsesItsOwnSizes)
{
    Call first(problem(dbl(1, 3, {1, 2, 3})));
    first.run(dualfit());
    ASSERT_FALSE(first.r.failed);
    // now two identifier words per example: examples 1 and 2 agree in the
    // first word only, so each example is a group of its own
    Call second(problem(dcol({1, 2})));
    mxDestroyArray(second.in[1]);
    second.in[1] = i32(2, 3, {4, 1, 4, 2, 9, 9});
    second.run(dualfit());
    ASSERT_FALSE(second.r.failed) << second.r.message;
    EXPECT_EQ(doubles_of(second.in[4]), (std::vector<double>{1, 1, 0}));
    EXPECT_EQ(mxGetPr(second.out[0])[0], 3);
}

/* The argument that output k (1..4) of the copy-out form holds. */
int written_arg(int k)
{
    static const int args[5] = {-1, 4, 5, 7, 8};
    return args[k];
}

/* The inputs of problem() over three visits, with one argument replaced. */
std::function<std::vector<mxArray *>()> replacing(int arg, mxArray *(*make)())
{
    return [arg, make] {
        std::vector<mxArray *> in = problem(dbl(1, 3, {1, 2, 3}));
        mxDestroyArray(in[arg]);
        in[arg] = make();
        return in;
    };
}

/* The inputs of problem() over three visits, with argument `arg` made a
 * view of `bytes_in` bytes into argument `base`'s data (one variable
 * passed twice, or two sharing data). */
std::function<std::vector<mxArray *>()> sharing(int arg, int base, size_t bytes_in, mxClassID cls, size_t m,
                                                size_t n)
{
    return [=] {
        std::vector<mxArray *> in = problem(dbl(1, 3, {1, 2, 3}));
        mxDestroyArray(in[arg]);
        in[arg] = standin::make_view(in[base], bytes_in, cls, m, n);
        return in;
    };
}

class DualfitRefusals : public ::testing::TestWithParam<Refusal> {};

TEST_P(DualfitRefusals, ClearErrorNothingTakenInputsUnchanged) { expect_refused(dualfit(), GetParam()); }

mxArray *d1() { return dscalar(1); }
mxArray *s1() { return sgl(1, 1, {1}); }
const char *const cls = "blockfit:dualfit:class";
const char *const visit = "blockfit:dualfit:badColumnNumber";
const char *const shorter = "blockfit:dualfit:tooShort";
const char *const pidx = "blockfit:dualfit:badIndex";

INSTANTIATE_TEST_SUITE_P(
    Table, DualfitRefusals,
    ::testing::Values(
        Refusal{"tenArguments", [] { return problem(dcol({1})); }, "blockfit:dualfit:nargin",
                "Incorrect number of input arguments.", 1, 10},
        Refusal{"class0", replacing(0, d1), cls, "Argument 0 is not single."},
        Refusal{"class1", replacing(1, d1), cls, "Argument 1 is not int32."},
        Refusal{"class2", replacing(2, d1), cls, "Argument 2 is not single."},
        Refusal{"class3", replacing(3, s1), cls, "Argument 3 is not double."},
        Refusal{"class4", replacing(4, s1), cls, "Argument 4 is not double."},
        Refusal{"class5", replacing(5, s1), cls, "Argument 5 is not double."},
        Refusal{"class6", replacing(6, d1), cls, "Argument 6 is not uint32."},
        Refusal{"class7", replacing(7, d1), cls, "Argument 7 is not logical."},
        Refusal{"class8", replacing(8, s1), cls, "Argument 8 is not double."},
        Refusal{"class9", replacing(9, [] { return i32(1, 1, {1}); }), cls, "Argument 9 is not double."},
        Refusal{"class10", replacing(10, [] { return u32(1, 1, {1}); }), cls, "Argument 10 is not double."},
        Refusal{"sparseDuals", replacing(4, [] { return standin::make_sparse(3, 1, 1); }), "blockfit:dualfit:sparse",
                "Argument 4 must be a full array, not sparse."},
        Refusal{"visitZero", replacing(10, [] { return dcol({1, 0}); }), visit,
                "Argument 10: entry 2 is 0, which is not the number of a column of argument 0 (1 to 3)."},
        Refusal{"visitFraction", replacing(10, [] { return dcol({1.5}); }), visit,
                "Argument 10: entry 1 is 1.5, which is not the number of a column of argument 0 (1 to 3)."},
        Refusal{"visitNaN", replacing(10, [] { return dcol({NaN}); }), visit,
                "Argument 10: entry 1 is nan, which is not the number of a column of argument 0 (1 to 3)."},
        Refusal{"visitPastColumns", replacing(10, [] { return dcol({4}); }), visit,
                "Argument 10: entry 1 is 4, which is not the number of a column of argument 0 (1 to 3)."},
        Refusal{"shortTargets", replacing(2, [] { return sgl(2, 1, {2, 1}); }), shorter,
                "Argument 2 has 2 elements, but argument 10 visits example 3."},
        Refusal{"shortNorms", replacing(3, [] { return dcol({1}); }), shorter,
                "Argument 3 has 1 elements, but argument 10 visits example 3."},
        Refusal{"shortDuals", replacing(4, [] { return dcol({0, 0}); }), shorter,
                "Argument 4 has 2 elements, but argument 10 visits example 3."},
        Refusal{"shortFlags", replacing(7, [] { return logical(1, 1, {1}); }), shorter,
                "Argument 7 has 1 elements, but argument 10 visits example 3."},
        Refusal{"shortIdentifiers", replacing(1, [] { return i32(1, 2, {4, 4}); }), shorter,
                "Argument 1 has 2 columns, but argument 10 visits example 3."},
        Refusal{"indexPastWeights", replacing(5, [] { return dcol({0, 0}); }), "blockfit:dualfit:indexOutOfRange",
                "Argument 0: column 3 names index 3, outside 1 to 2 (the length of argument 5)."},
        Refusal{"columnPastRows",
                replacing(0, [] { return features({{1, 1, 1, 1}, {1, 2, 2, 1}, {1, 2, 3, 2}}); }),
                "blockfit:dualfit:columnPastEnd", "Argument 0: column 3 has blocks that run past its 4 rows."},
        Refusal{"projectionIndexZero", replacing(6, [] { return u32(1, 2, {1, 0}); }), pidx,
                "Argument 6: entry 2 is 0, outside 1 to 3 (the length of argument 5)."},
        Refusal{"projectionIndexPast", replacing(6, [] { return u32(2, 1, {4, 1}); }), pidx,
                "Argument 6: entry 1 is 4, outside 1 to 3 (the length of argument 5)."},
        Refusal{"emptyAccumulator", replacing(8, [] { return dbl(0, 1, {}); }), "blockfit:dualfit:emptyAccumulator",
                "Argument 8, the accumulator, is empty."},
        Refusal{"emptyBound", replacing(9, [] { return dbl(1, 0, {}); }), "blockfit:dualfit:emptyBound",
                "Argument 9, the group bound, is empty."},
        Refusal{"nanBound", replacing(9, [] { return dscalar(NaN); }), "blockfit:dualfit:badBound",
                "Argument 9, the group bound, is NaN."},
        Refusal{"sixOutputs", [] { return problem(dcol({1})); }, "blockfit:dualfit:nargout",
                "dualfit returns at most 5 outputs: [total, alpha, w, flags, acc] = dualfit(...).", 6},
        Refusal{"complexFeatures", replacing(0, [] { return standin::make_complex(mxSINGLE_CLASS, 4, 3); }),
                "blockfit:dualfit:complex", "Argument 0 is complex; it must be real."},
        Refusal{"complexWeights", replacing(5, [] { return standin::make_complex(mxDOUBLE_CLASS, 3, 1); }),
                "blockfit:dualfit:complex", "Argument 5 is complex; it must be real."},
        Refusal{"complexVisits", replacing(10, [] { return standin::make_complex(mxDOUBLE_CLASS, 1, 3); }),
                "blockfit:dualfit:complex", "Argument 10 is complex; it must be real."},
        // the same array as weights and visits: the pass would re-read the
        // visits after writing the weights
        Refusal{"weightsAreTheVisits", sharing(5, 10, 0, mxDOUBLE_CLASS, 3, 1), "blockfit:dualfit:sharedData",
                "Arguments 5 and 10 share their data, and dualfit writes argument 5 in place; pass a copy, or use "
                "the copy-out form [total, alpha, w, flags, acc] = dualfit(...)."},
        Refusal{"dualsAreTheWeights", sharing(5, 4, 0, mxDOUBLE_CLASS, 3, 1), "blockfit:dualfit:sharedData",
                "Arguments 4 and 5 share their data, and dualfit writes argument 4 in place; pass a copy, or use "
                "the copy-out form [total, alpha, w, flags, acc] = dualfit(...)."},
        Refusal{"normsAreTheDuals", sharing(4, 3, 0, mxDOUBLE_CLASS, 3, 1), "blockfit:dualfit:sharedData",
                "Arguments 3 and 4 share their data, and dualfit writes argument 4 in place; pass a copy, or use "
                "the copy-out form [total, alpha, w, flags, acc] = dualfit(...)."},
        // overlap, not identity: acc is the second element of the visits
        Refusal{"accumulatorInsideTheVisits", sharing(8, 10, 8, mxDOUBLE_CLASS, 1, 1), "blockfit:dualfit:sharedData",
                "Arguments 8 and 10 share their data, and dualfit writes argument 8 in place; pass a copy, or use "
                "the copy-out form [total, alpha, w, flags, acc] = dualfit(...)."},
        // the duals written over a compact matrix's starts: the pass would
        // then take its columns from wherever the duals point
        Refusal{"dualsOverTheStarts",
                [] {
                    std::vector<mxArray *> in = problem(dbl(1, 3, {1, 2, 3}));
                    mxDestroyArray(in[0]);
                    in[0] = compact_features({{1, 1, 1, 1}, {1, 2, 2, 1}, {1, 3, 3, 2}});
                    mxDestroyArray(in[4]);
                    in[4] = standin::make_view(mxGetField(in[0], 0, "starts"), 0, mxDOUBLE_CLASS, 2, 1);
                    return in;
                },
                "blockfit:dualfit:sharedData",
                "Arguments 0 and 4 share their data, and dualfit writes argument 4 in place; pass a copy, or use "
                "the copy-out form [total, alpha, w, flags, acc] = dualfit(...)."}),
    refusal_name);

/* A random problem of `examples` examples (groups of about three, P
 * listing two weights) and a visit list, as host arrays in call order. */
std::vector<mxArray *> random_problem(uint64_t seed)
{
    std::mt19937_64 rng(seed);
    const int64_t dim = 30, examples = 20;
    std::vector<std::vector<float>> cols(examples);
    for (auto &c : cols) {
        c = random_column(rng, dim, 4, true);
        if (c[0] < 1) c = {1, 1, 2, random_value(rng), random_value(rng)};
    }
    std::vector<int32_t> ids(examples);
    std::vector<float> b(examples);
    std::vector<double> q(examples), alpha(examples), w(dim), v(50);
    for (int64_t e = 0; e < examples; ++e) {
        ids[e] = (int32_t)(e / 3);
        b[e] = (float)(random_value(rng) * 4);
        q[e] = std::fabs(random_value(rng)) + 0.25;
        alpha[e] = rng() % 3 == 0 ? 0.0 : std::fabs(random_value(rng));
    }
    for (double &x : w) x = random_value(rng);
    for (double &e : v) e = (double)(1 + rng() % examples);
    return {features(cols), i32(1, examples, ids), sgl(examples, 1, b), dcol(q), dcol(alpha), dcol(w),
            u32(2, 1, {3, 7}), logical(examples, 1, std::vector<unsigned char>(examples, 1)), dcol({0.5, 9}),
            dscalar(0.8), dbl(1, v.size(), v)};
}

/* random_problem's examples (columns padded to 60 rows) over a visit list
 * of 20,000 entries that visits example 7 nowhere and example 20 only at
 * entry 5,000; `change` then edits the columns, the visits and the other
 * inputs. */
using long_list_change = std::function<void(std::vector<std::vector<float>> &, std::vector<double> &,
                                            std::vector<mxArray *> &)>;
std::function<std::vector<mxArray *>()> long_list(long_list_change change)
{
    return [change] {
        std::vector<mxArray *> in = random_problem(3);
        std::vector<std::vector<float>> cols(20);
        const float *X = (const float *)mxGetData(in[0]);
        const size_t rows = mxGetM(in[0]);
        for (size_t j = 0; j < cols.size(); ++j) cols[j].assign(X + j * rows, X + (j + 1) * rows);
        std::vector<double> v(20000);
        for (size_t i = 0; i < v.size(); ++i) v[i] = i % 20 == 6 || i % 20 == 19 ? 8 : (double)(1 + i % 20);
        v[4999] = 20;
        change(cols, v, in);
        mxDestroyArray(in[0]);
        in[0] = features(cols, 60);
        mxDestroyArray(in[10]);
        in[10] = dcol(v);
        return in;
    };
}

/* Long lists of short columns are checked in storage order, not list
 * order: a refused call still names the first faulty entry in list order
 * and still knows the last example visited, for every thread count; an
 * accepted one gives the same bits on every thread count. */
TEST(Entry, LongListsReportTheFirstFaultInListOrderOnEveryThreadCount)
{
    // column 7 names index 99 of the 30 weights; column 9 holds 30
    // one-value blocks, of which 19 fit in its 60 rows
    auto bad7 = [](std::vector<std::vector<float>> &c) { c[6] = {2, 5, 5, 1, 99, 99, 2}; };
    auto bad9 = [](std::vector<std::vector<float>> &c) {
        c[8] = {30};
        for (int k = 1; (int)c[8].size() < 60; ++k) c[8].insert(c[8].end(), {(float)k, (float)k, 0.5f});
        c[8].resize(60);
    };
    const Refusal table[] = {
        {"columnBeforeEntry", long_list([&](auto &c, auto &v, auto &) {
             bad7(c);
             v[15000] = 7;
             v[17000] = 0;
             v[19000] = 7;
         }),
         "blockfit:dualfit:indexOutOfRange",
         "Argument 0: column 7 names index 99, outside 1 to 30 (the length of argument 5)."},
        {"entryBeforeColumn", long_list([&](auto &c, auto &v, auto &) {
             bad7(c);
             v[12000] = 21;
             v[15000] = 7;
         }),
         visit, "Argument 10: entry 12001 is 21, which is not the number of a column of argument 0 (1 to 20)."},
        {"columnFirstInStorageLastInList", long_list([&](auto &c, auto &v, auto &) {
             bad7(c);
             bad9(c);
             v[19990] = 7;
         }),
         "blockfit:dualfit:columnPastEnd", "Argument 0: column 9 has blocks that run past its 60 rows."},
        {"oneVisitPastTheTargets", long_list([](auto &, auto &, auto &in) {
             mxDestroyArray(in[2]);
             in[2] = sgl(19, 1, std::vector<float>(19, 1.0f));
         }),
         shorter, "Argument 2 has 19 elements, but argument 10 visits example 20."},
        // what the grouping reads, which it must not read past while the
        // columns are checked
        {"oneVisitPastTheIdentifiers", long_list([](auto &, auto &, auto &in) {
             mxDestroyArray(in[1]);
             in[1] = i32(1, 10, std::vector<int32_t>(10, 4));
         }),
         shorter, "Argument 1 has 10 columns, but argument 10 visits example 20."},
        {"oneVisitPastTheDuals", long_list([](auto &, auto &, auto &in) {
             mxDestroyArray(in[4]);
             in[4] = dcol(std::vector<double>(10, 0.5));
         }),
         shorter, "Argument 4 has 10 elements, but argument 10 visits example 20."},
    };
    for (const char *threads : {"1", "2", "3", "7"}) {
        ThreadCount tc(threads);
        for (const Refusal &t : table) {
            SCOPED_TRACE(std::string(t.name) + ", threads " + threads);
            // on threads, the grouping's arrays are taken while the columns
            // are checked, and a refused call gives them back
            expect_refused(dualfit(), t, std::strcmp(threads, "1") != 0);
        }
    }
    expect_same_bits_for_every_thread_count(dualfit(), long_list([](auto &, auto &, auto &) {}));
}

TEST(Entry, CopyOutGivesWhatInPlaceLeavesAndChangesNoInput)
{
    for (uint64_t seed = 1; seed <= 6; ++seed) {
        Call in_place(random_problem(seed));
        in_place.run(dualfit(), 1);
        ASSERT_FALSE(in_place.r.failed) << in_place.r.message;
        for (int nlhs = 2; nlhs <= 5; ++nlhs) {
            Call copy(random_problem(seed));
            std::vector<std::vector<unsigned char>> before;
            for (mxArray *a : copy.in) before.push_back(bytes_of(a));
            copy.run(dualfit(), nlhs);
            ASSERT_FALSE(copy.r.failed) << copy.r.message;
            EXPECT_EQ(copy.r.blocks_left, 0);
            EXPECT_EQ(bytes_of(copy.out[0]), bytes_of(in_place.out[0])) << "total, seed " << seed;
            for (int k = 1; k < nlhs; ++k) {
                const mxArray *got = copy.out[k], *want = in_place.in[written_arg(k)];
                EXPECT_EQ(mxGetClassID(got), mxGetClassID(want));
                EXPECT_EQ(mxGetM(got), mxGetM(want));
                EXPECT_EQ(mxGetN(got), mxGetN(want));
                EXPECT_EQ(bytes_of(got), bytes_of(want)) << "output " << k << ", seed " << seed;
            }
            for (int k = nlhs; k < 6; ++k) EXPECT_EQ(copy.out[k], nullptr);
            for (size_t i = 0; i < copy.in.size(); ++i) EXPECT_EQ(bytes_of(copy.in[i]), before[i]) << "input " << i;
        }
        // the pass did something worth comparing
        Call untouched(random_problem(seed));
        EXPECT_NE(bytes_of(untouched.in[5]), bytes_of(in_place.in[5]));
    }
    EXPECT_EQ(standin::live_blocks(), 0);
}

/* The copy-out form writes no input, so inputs that share data are fine
 * there: the call that the in-place form refuses (weights and visits one
 * array) runs, and gives what separate arrays give. */
TEST(Entry, CopyOutAcceptsSharedInputs)
{
    Call shared(sharing(5, 10, 0, mxDOUBLE_CLASS, 3, 1)());
    Call separate(problem(dbl(1, 3, {1, 2, 3})));
    mxDestroyArray(separate.in[5]);
    separate.in[5] = dcol({1, 2, 3});
    shared.run(dualfit(), 3);
    separate.run(dualfit(), 3);
    ASSERT_FALSE(shared.r.failed) << shared.r.message;
    ASSERT_FALSE(separate.r.failed) << separate.r.message;
    EXPECT_EQ(bytes_of(shared.out[1]), bytes_of(separate.out[1]));
    EXPECT_EQ(bytes_of(shared.out[2]), bytes_of(separate.out[2]));
    EXPECT_EQ(doubles_of(shared.in[10]), (std::vector<double>{1, 2, 3}));
}

TEST(Entry, FirstClassTestWins)
{
    Call c(problem(dcol({1})));
    mxDestroyArray(c.in[0]);
    c.in[0] = dscalar(1);
    mxDestroyArray(c.in[2]);
    c.in[2] = dscalar(1);
    c.run(dualfit());
    EXPECT_EQ(c.r.message, "Argument 0 is not single.");
}

TEST(Entry, RunOutOfHostMemoryGivesEverythingBack)
{
    for (long k = 0; k < 4; ++k) {  // visits' groups, group records, sort order, listed
        Call c(problem(dbl(1, 3, {1, 2, 3})));
        standin::fail_calloc_after(k);
        c.run(dualfit());
        EXPECT_TRUE(c.r.failed);
        EXPECT_EQ(c.r.callocs, k);
        EXPECT_EQ(standin::live_blocks(), 0);
    }
    standin::fail_calloc_after(-1);
}

} // namespace
