/* The kernels over block-sparse columns, on the worked examples and the
 * edge cases of the format. Every comparison is exact. */
#include "compute/blocksparse.h"
#include "compute/staged_sum.h"
#include "compute/packing.h"
#include "compute/parts.h"
#include "compute/spread.h"
#include "tests/random_columns.h"
#include "tests/reference.h"

#include <algorithm>

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

namespace {

const float NaN = std::numeric_limits<float>::quiet_NaN();
const float tiny = 0x1p-53f;  // half an ulp of 1.0 in double

std::vector<double> one_to_ten() { return {1, 2, 3, 4, 5, 6, 7, 8, 9, 10}; }

// blocks 2..4 holding 1, 2, 3 and 7..7 holding 5
const std::vector<float> worked = {2, 2, 4, 1, 2, 3, 7, 7, 5};

std::vector<double> axpy(const std::vector<float> &x, double a, size_t len = 10)
{
    std::vector<double> w(len, 0.0);
    block_axpy(w.data(), x.data(), a);
    return w;
}

TEST(Kernels, WorkedExample)
{
    const std::vector<double> w = one_to_ten();
    EXPECT_EQ(block_dot(w.data(), worked.data()), 55.0);
    EXPECT_EQ(axpy(worked, 2.0), (std::vector<double>{0, 2, 4, 6, 0, 0, 10, 0, 0, 0}));
    const std::vector<float> y = {1, 3, 8, 1, 1, 1, 1, 1, 1};
    EXPECT_EQ(block_pair_dot(worked.data(), y.data()), 10.0);
    EXPECT_EQ(block_pair_dot(y.data(), worked.data()), 10.0);
    EXPECT_EQ(block_pair_dot(worked.data(), worked.data()), 39.0);
}

TEST(Kernels, OverlappingBlocks)
{
    // 1..5 of ones, then 3..8 of tens: indices 3..5 count twice in dot/axpy
    const std::vector<float> x = {2, 1, 5, 1, 1, 1, 1, 1, 3, 8, 10, 10, 10, 10, 10, 10};
    const std::vector<double> w = one_to_ten();
    EXPECT_EQ(block_dot(w.data(), x.data()), 345.0);
    EXPECT_EQ(axpy(x, 1.0), (std::vector<double>{1, 1, 11, 11, 11, 10, 10, 10, 0, 0}));
    const std::vector<float> y = {2, 2, 2, 1, 4, 4, 1};
    EXPECT_EQ(block_pair_dot(x.data(), y.data()), 2.0);
}

// Columns whose block count or block bounds are unusual; each row gives the
// expected dot with 1..10, the expected axpy (a = 1), and the expected pair
// dot with a column of ones over 1..10.
struct CountCase {
    const char *name;
    std::vector<float> x;
    double dot;
    std::vector<double> axpy;
    double pair_with_ones;
};

class CountCases : public ::testing::TestWithParam<CountCase> {};

TEST_P(CountCases, AllThreeKernels)
{
    const CountCase &c = GetParam();
    const std::vector<double> w = one_to_ten();
    const std::vector<float> ones = {1, 1, 10, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1};
    EXPECT_EQ(block_dot(w.data(), c.x.data()), c.dot);
    EXPECT_EQ(axpy(c.x, 1.0), c.axpy);
    EXPECT_EQ(block_pair_dot(c.x.data(), ones.data()), c.pair_with_ones);
    EXPECT_EQ(block_pair_dot(ones.data(), c.x.data()), c.pair_with_ones);
}

const std::vector<double> zeros10(10, 0.0);

// Element 1 onwards would be read as a block from 1 to 10 if the count
// were not honoured; the NaN there would poison any sum that read it.
INSTANTIATE_TEST_SUITE_P(
    Format, CountCases,
    ::testing::Values(
        CountCase{"count0", {0, 1, 10, NaN}, 0.0, zeros10, 0.0},
        CountCase{"countNegative", {-3, 1, 10, NaN}, 0.0, zeros10, 0.0},
        CountCase{"countNaN", {NaN, 1, 10, NaN}, 0.0, zeros10, 0.0},
        // 0.5 visits one block in dot/axpy; the pair merge truncates it to 0
        CountCase{"countHalf", {0.5f, 2, 3, 1, 1, 5, 5, NaN}, 5.0, {0, 1, 1, 0, 0, 0, 0, 0, 0, 0}, 0.0},
        // 2.5 visits three blocks in dot/axpy and two in the merge
        CountCase{"countTwoAndAHalf", {2.5f, 1, 1, 1, 2, 2, 1, 3, 3, 1}, 6.0, {1, 1, 1, 0, 0, 0, 0, 0, 0, 0}, 2.0},
        // fractional indices truncate: 2.9..4.2 is 2..4 with three values
        CountCase{"fractionalIndices", {1, 2.9f, 4.2f, 1, 1, 1}, 9.0, {0, 1, 1, 1, 0, 0, 0, 0, 0, 0}, 3.0},
        CountCase{"lengthOne", {1, 6, 6, 2}, 12.0, {0, 0, 0, 0, 0, 2, 0, 0, 0, 0}, 2.0},
        // last below first: no values; the next header follows at once
        CountCase{"emptyBlock", {2, 5, 4, 3, 3, 7}, 21.0, {0, 0, 7, 0, 0, 0, 0, 0, 0, 0}, 7.0}),
    [](const ::testing::TestParamInfo<CountCase> &i) { return std::string(i.param.name); });

TEST(Kernels, PairDotOverlapShapes)
{
    struct Row {
        std::vector<float> x, y;
        double expect;
    };
    const std::vector<Row> rows = {
        // share exactly index 5: one product
        {{1, 1, 5, 1, 1, 1, 1, 2}, {1, 5, 9, 3, 1, 1, 1, 1}, 6.0},
        // only abut: none
        {{1, 1, 4, 1, 1, 1, 1}, {1, 5, 9, 3, 1, 1, 1, 1}, 0.0},
        // both current blocks end at 4: y moves on first, then x
        {{2, 1, 4, 1, 2, 3, 4, 6, 6, 5}, {2, 3, 4, 10, 20, 6, 7, 100, 1}, 30.0 + 80.0 + 500.0},
        // x runs out after its one block: y's second block is not read
        {{1, 1, 2, 1, 1}, {2, 1, 3, 7, 7, 7, NaN, NaN, NaN}, 14.0},
    };
    for (const Row &r : rows) EXPECT_EQ(block_pair_dot(r.x.data(), r.y.data()), r.expect);
}

// Terms are added one at a time from the left: 1 + 2^-53 rounds back to 1
// each time, while adding the two small terms first would give 1 + 2^-52.
TEST(Kernels, SummationOrderIsStoredOrder)
{
    const double right_first = 1.0 + (static_cast<double>(tiny) + static_cast<double>(tiny));
    ASSERT_NE(right_first, 1.0);

    const std::vector<double> ones(3, 1.0);
    const std::vector<float> x = {1, 1, 3, 1, tiny, tiny};
    EXPECT_EQ(block_dot(ones.data(), x.data()), 1.0);

    const std::vector<float> y = {1, 1, 3, 1, 1, 1};
    EXPECT_EQ(block_pair_dot(x.data(), y.data()), 1.0);

    // axpy into one element from three blocks, in block order
    const std::vector<float> z = {3, 1, 1, 1, 1, 1, tiny, 1, 1, tiny};
    EXPECT_EQ(axpy(z, 1.0, 1)[0], 1.0);
}

TEST(Kernels, CheckAgreesWithTheWalk)
{
    struct Row {
        std::vector<float> x;
        int64_t rows, dim;
        fault_kind fault;
        float bad;
    };
    const std::vector<Row> rows = {
        {worked, 9, 10, FAULT_NONE, 0},
        {worked, 8, 10, FAULT_COLUMN_PAST_END, 0},    // last value outside
        {worked, 9, 6, FAULT_INDEX_OUT_OF_RANGE, 7},    // 7..7 beyond the vector
        {{1, 0.5f, 2, 1, 1}, 5, 10, FAULT_INDEX_OUT_OF_RANGE, 0.5f},  // truncates to 0
        {{1, NaN, NaN, 1}, 4, 10, FAULT_INDEX_OUT_OF_RANGE, NaN},     // NaN..NaN is 0..0
        {{1, 3e9f, 4e9f}, 3, 10, FAULT_INDEX_OUT_OF_RANGE, 4e9f},     // beyond int32
        {{1, 9, 2}, 3, 10, FAULT_NONE, 0},                     // empty block, any bounds
        {{1, -1e30f, 3}, 40, 10, FAULT_INDEX_OUT_OF_RANGE, -1e30f},
        {{1, 1, 3e9f}, 40, 10000000000LL, FAULT_COLUMN_PAST_END, 0},         // huge block, short column
        {{1e30f, 1, 1, 1}, 4, 10, FAULT_COLUMN_PAST_END, 0},        // count beyond the rows
        {{NaN, 1, 1, 1}, 1, 10, FAULT_NONE, 0},
        {{}, 0, 10, FAULT_COLUMN_PAST_END, 0},                      // no rows: no count
        {{1, 1}, 2, 10, FAULT_COLUMN_PAST_END, 0},                  // header cut off
    };
    for (size_t i = 0; i < rows.size(); ++i) {
        const Row &r = rows[i];
        float bad = 0;
        EXPECT_EQ(block_check(r.x.data(), r.rows, r.dim, &bad), r.fault) << "row " << i;
        if (r.fault == FAULT_INDEX_OUT_OF_RANGE) {
            if (std::isnan(r.bad)) EXPECT_TRUE(std::isnan(bad)) << "row " << i;
            else EXPECT_EQ(bad, r.bad) << "row " << i;
        }
    }
}

// The first value that is not finite, by its vector index, in long blocks
// and in runs of one-value blocks (the walk takes runs its own way).
TEST(Kernels, FiniteFindsTheFirstNaNOrInfinity)
{
    const float inf = INFINITY;
    struct Row {
        std::vector<float> x;
        int64_t index;
        float value;
    };
    const std::vector<Row> rows = {
        {worked, 0, 0},
        {{0}, 0, 0},                                             // no blocks
        {{2, 2, 4, 1, -2, 3, 8, 9, 5, NaN}, 9, NaN},             // the second block's last
        {{2, 2, 4, 1, inf, -inf, 8, 9, 5, 6}, 3, inf},           // the first of two
        {{3, 1, 1, 1, 4, 4, 2, 9, 9, -inf}, 9, -inf},            // one-value blocks
        {{3, 5, 1, 2, 2, NaN, 3, 3, 1}, 2, NaN},                 // after an empty block
        {{1, 1, 2, 1e38f, -1e38f}, 0, 0},                        // large but finite
    };
    for (size_t i = 0; i < rows.size(); ++i) {
        int64_t index = -1;
        float value = 0;
        EXPECT_EQ(block_finite(rows[i].x.data(), &index, &value), rows[i].index == 0) << "row " << i;
        EXPECT_EQ(index, rows[i].index) << "row " << i;
        if (rows[i].index == 0) continue;
        if (std::isnan(rows[i].value)) {
            EXPECT_TRUE(std::isnan(value)) << "row " << i;
        } else {
            EXPECT_EQ(value, rows[i].value) << "row " << i;
        }
    }
}

// The column checks give their fault as data: the kind, the entry and
// the column (from 0), the value at fault and the bound it breaks, the
// column's or the matrix's size; the first fault in list order for a
// list, in column order for a matrix, and for unpacking the first by
// block level.
TEST(Faults, ColumnChecksGiveTheFaultAsData)
{
    // compact: column 0 sound, 1 names index 9 (dim 4), 2 runs past its
    // 3 elements; starts from 1, the fourth column's pair broken
    const std::vector<float> data = {1, 1, 1, 5, 1, 9, 9, 2, 1, 1, 3};
    const std::vector<uint32_t> starts = {1, 5, 9, 12, 11};
    const column_set m = {{data.data(), 0, starts.data()}, 4, 4, (int64_t)data.size()};
    struct Row {
        std::vector<double> list;
        bool whole;
        fault_kind kind;
        int64_t entry, column;
        double value, bound;
        int64_t size;
    };
    const double NaN = std::nan("");
    const std::vector<Row> rows = {
        {{1, 1.5}, false, FAULT_NONE, -1, -1, 0, 0, 0},
        {{1, 1.5}, true, FAULT_NOT_A_COLUMN, 1, -1, 1.5, 4, 0},
        {{1, 0}, false, FAULT_NOT_A_COLUMN, 1, -1, 0, 4, 0},
        {{NaN}, false, FAULT_NOT_A_COLUMN, 0, -1, NaN, 4, 0},
        {{1, 2, 3}, true, FAULT_INDEX_OUT_OF_RANGE, 1, 1, 9, 4, 0},
        {{3, 2}, true, FAULT_COLUMN_PAST_END, 0, 2, 0, 0, 3},
        {{1, 4}, true, FAULT_BAD_STARTS, 1, 3, 12, 11, 11},
        {{1, 9, 2}, true, FAULT_NOT_A_COLUMN, 1, -1, 9, 4, 0},
    };
    auto same = [](double a, double b) { return a == b || (std::isnan(a) && std::isnan(b)); };
    for (size_t i = 0; i < rows.size(); ++i) {
        const Row &r = rows[i];
        const fault f = list_fault(m, r.whole, r.list.data(), (int64_t)r.list.size());
        EXPECT_EQ(f.kind, r.kind) << "row " << i;
        if (f.kind == FAULT_NONE) continue;
        EXPECT_EQ(f.entry, r.entry) << "row " << i;
        EXPECT_EQ(f.column, r.column) << "row " << i;
        EXPECT_TRUE(same(f.value, r.value)) << "row " << i << ": " << f.value;
        EXPECT_EQ(f.bound, r.bound) << "row " << i;
        EXPECT_EQ(f.size, r.size) << "row " << i;
    }
    const fault first = matrix_fault(m);
    EXPECT_EQ(first.kind, FAULT_INDEX_OUT_OF_RANGE);
    // unpacking checks the starts before any block: column 3's come first
    const fault unpacked = unpack_check({m.X, 4, -1, m.elements}, 3);
    EXPECT_EQ(unpacked.kind, FAULT_BAD_STARTS);
    EXPECT_EQ(unpacked.column, 3);
    EXPECT_EQ(first.column, 1);
    EXPECT_EQ(first.entry, -1);

    // unpacking: block level first, so column 2's first block, past its
    // rows, comes before column 1's second header, past them too; no dim:
    // an index below 1 is the only bad one
    const std::vector<float> padded = {1, 1, 1, 5, 2, 1, 1, 7, 1, 1, 3, 0};
    const block_matrix P = {padded.data(), 4, nullptr};
    for (int threads : {1, 3}) {
        const fault u = unpack_check({P, 3, -1, 12}, threads);
        EXPECT_EQ(u.kind, FAULT_COLUMN_PAST_END) << threads;
        EXPECT_EQ(u.column, 2) << threads;
        EXPECT_EQ(u.size, 4) << threads;
        const std::vector<float> low = {1, 0, 1, 5};
        const fault below = unpack_check({{low.data(), 4, nullptr}, 1, -1, 4}, threads);
        EXPECT_EQ(below.kind, FAULT_INDEX_OUT_OF_RANGE);
        EXPECT_EQ(below.value, 0.0);
        EXPECT_EQ(below.bound, -1.0);
        const fault high = unpack_check({{padded.data(), 4, nullptr}, 1, 0, 4}, threads);
        EXPECT_EQ(high.kind, FAULT_INDEX_OUT_OF_RANGE);
        EXPECT_EQ(high.value, 1.0);
        EXPECT_EQ(high.bound, 0.0);
    }
}

// Folding labels in negates the values of the flagged columns and nothing
// else: not a header, not the padding, not a column left as it is; a
// column or a start that is not sound is refused, in either layout.
TEST(Packing, FoldSignsNegatesOnlyFlaggedValues)
{
    // column 0: the worked example; column 1: an empty block, then 1..2
    const std::vector<float> a = worked, b = {2, 5, 4, 1, 2, -3, 4};
    const std::vector<float> a_neg = {2, 2, 4, -1, -2, -3, 7, 7, -5}, b_neg = {2, 5, 4, 1, 2, 3, -4};
    auto cat = [](std::vector<std::vector<float>> parts) {
        std::vector<float> all;
        for (const auto &p : parts) all.insert(all.end(), p.begin(), p.end());
        return all;
    };
    auto pad = [](std::vector<float> x) {
        x.resize(10, 0.0f);
        return x;
    };
    struct Row {
        std::vector<unsigned char> negate;
        std::vector<float> padded, compact;
    };
    const std::vector<Row> rows = {
        {{1, 0}, cat({pad(a_neg), pad(b)}), cat({a_neg, b})},
        {{0, 1}, cat({pad(a), pad(b_neg)}), cat({a, b_neg})},
        {{1, 1}, cat({pad(a_neg), pad(b_neg)}), cat({a_neg, b_neg})},
        {{0, 0}, cat({pad(a), pad(b)}), cat({a, b})},
    };
    const std::vector<float> padded = cat({pad(a), pad(b)}), compact = cat({a, b});
    const std::vector<uint32_t> starts = {1, 10, 17};
    for (size_t i = 0; i < rows.size(); ++i) {
        std::vector<float> out(padded.size(), NaN);
        EXPECT_TRUE(fold_signs({{padded.data(), 10, nullptr}, 2, INT32_MAX, 0}, rows[i].negate.data(), out.data()));
        EXPECT_EQ(out, rows[i].padded) << "padded, row " << i;
        out.assign(compact.size(), NaN);
        EXPECT_TRUE(fold_signs({{compact.data(), 0, starts.data()}, 2, INT32_MAX, (int64_t)compact.size()},
                               rows[i].negate.data(), out.data()));
        EXPECT_EQ(out, rows[i].compact) << "compact, row " << i;
    }

    // refused, whether or not the faulty column is flagged
    const std::vector<float> past_end = cat({a, {1, 1, 5, 9}}), bad_index = cat({a, {1, 0, 0, 9}});
    const std::vector<float> padded_past_end = cat({a, {1, 1, 9, 1, 2, 3, 4, 5, 6}});
    const std::vector<uint32_t> fits = {1, 10, 14}, falling = {1, 10, 9}, beyond = {1, 10, 18};
    for (unsigned char flag : {0, 1}) {
        const unsigned char negate[2] = {1, flag};
        std::vector<float> out(18);
        EXPECT_FALSE(fold_signs({{past_end.data(), 0, fits.data()}, 2, INT32_MAX, 13}, negate, out.data()));
        EXPECT_FALSE(fold_signs({{bad_index.data(), 0, fits.data()}, 2, INT32_MAX, 13}, negate, out.data()));
        EXPECT_FALSE(fold_signs({{padded_past_end.data(), 9, nullptr}, 2, INT32_MAX, 0}, negate, out.data()));
        EXPECT_FALSE(fold_signs({{compact.data(), 0, falling.data()}, 2, INT32_MAX, 16}, negate, out.data()));
        EXPECT_FALSE(fold_signs({{compact.data(), 0, beyond.data()}, 2, INT32_MAX, 16}, negate, out.data()));
    }
    // the same arrays, sound where the faults were: accepted
    const std::vector<float> sound_tail = cat({a, {1, 1, 1, 9}});
    const unsigned char both[2] = {1, 1};
    std::vector<float> out(13);
    EXPECT_TRUE(fold_signs({{sound_tail.data(), 0, fits.data()}, 2, INT32_MAX, 13}, both, out.data()));
    EXPECT_EQ(out, cat({a_neg, {1, 1, 1, -9}}));
}

// The lock-step check must accept exactly the columns that the one-column
// check accepts, whatever their mix and count. Columns are drawn from a
// pool of awkward numbers; groups are mostly accepted columns with at most
// one refused one, so a group's answer turns on that one column.
TEST(Kernels, LockStepCheckMatchesOneByOne)
{
    std::mt19937 rng(5);
    const int64_t rows = 12, dim = 9;
    const float Inf = std::numeric_limits<float>::infinity();
    const float pool[] = {0, 1, 2, 3, 4, 5, 8, 9, 9.5f, 10, -1, 0.5f, 1.5f, 2.5f, NaN, 1e9f, 3e9f, Inf, -Inf};
    std::vector<std::vector<float>> good, bad;
    while (good.size() < 300 || bad.size() < 300) {
        std::vector<float> c(rows);
        for (auto &v : c) v = pool[rng() % (sizeof pool / sizeof pool[0])];
        float where;
        (block_check(c.data(), rows, dim, &where) == FAULT_NONE ? good : bad).push_back(c);
    }
    for (int trial = 0; trial < 2000; ++trial) {
        const int count = 1 + (int)(rng() % BLOCK_LANES);
        const float *ptrs[BLOCK_LANES];
        for (int l = 0; l < count; ++l) ptrs[l] = good[rng() % good.size()].data();
        const bool spoiled = trial % 2 == 1;
        if (spoiled) ptrs[rng() % count] = bad[rng() % bad.size()].data();
        EXPECT_EQ(block_check_lanes(ptrs, std::vector<int64_t>(count, rows).data(), count, dim), !spoiled) << "trial " << trial;
    }
}

TEST(Kernels, TruncationIsDefinedEverywhere)
{
    EXPECT_EQ(trunc_i32(2.9), 2);
    EXPECT_EQ(trunc_i32(-2.9), -2);
    EXPECT_EQ(trunc_i32(-0.5), 0);
    EXPECT_EQ(trunc_i32(std::nan("")), 0);
    EXPECT_EQ(trunc_i32(1e30), INT32_MAX);
    EXPECT_EQ(trunc_i32(-1e30), INT32_MIN);
    EXPECT_EQ(trunc_i32(2147483647.0), INT32_MAX);
    EXPECT_EQ(trunc_i32(-2147483648.0), INT32_MIN);
}

// ------------------------------------------------ fast forms against plain ones

/* The one split rule: small calls stay whole, each part keeps its least
 * share, and no call takes more than MOST_PARTS. */
TEST(Parts, SplitRule)
{
    const part_rule rule = {1000, 10};
    struct Case {
        int64_t work, units;
        int threads, parts;
    } cases[] = {
        {999, 1000, 8, 1},     /* too little work */
        {1000, 1000, 8, 8},    /* enough of both */
        {1000, 35, 8, 3},      /* 35 units: three parts of at least 10 */
        {1000, 19, 8, 1},      /* not two parts' worth */
        {1000, 1000, 1, 1},    /* one thread allowed */
        {1000, 100000, 500, (int)MOST_PARTS},
        {INT64_MAX, INT64_MAX, 2, 2},
    };
    for (const Case &c : cases)
        EXPECT_EQ(c.parts, parts_for(c.work, c.units, rule, c.threads)) << c.work << " " << c.units << " " << c.threads;
}

// A team's parts see, after each meeting, what every part wrote before
// it, stage after stage.
TEST(Parts, ATeamMeetsBetweenStages)
{
    for (int asked : {1, 2, 9}) {
        std::vector<int64_t> wrote(asked, -1);
        std::vector<int> wrong(asked, 0);
        int size = 0;
        run_team(asked, [&](int t, part_team &team) {
            if (t == 0) size = team.size();
            for (int64_t stage = 0; stage < 50; ++stage) {
                wrote[t] = stage * 100 + t;
                team.meet();
                for (int u = 0; u < team.size(); ++u) wrong[t] += wrote[u] != stage * 100 + u;
                team.meet();
            }
        });
        EXPECT_GE(size, 1);
        EXPECT_LE(size, asked);
        for (int t = 0; t < size; ++t) EXPECT_EQ(wrong[t], 0) << "part " << t << " of " << asked;
    }
}

// Faulting memory in keeps every byte it touches: a pattern over several
// pages, from a start off a page's edge to an end inside a page.
TEST(Parts, FaultInKeepsEveryByte)
{
    std::mt19937 rng(5);
    std::vector<unsigned char> memory(5 * 4096 + 123);
    for (unsigned char &b : memory) b = (unsigned char)rng();
    const std::vector<unsigned char> before = memory;
    fault_in(memory.data() + 7, (int64_t)memory.size() - 7);
    fault_in(memory.data(), 0);
    EXPECT_EQ(memory, before);
}

TEST(FastForms, TheBestFormRuns)
{
    EXPECT_TRUE(block_form_runs(BLOCK_FORM_PORTABLE));
    EXPECT_TRUE(block_form_runs(block_best_form()));
    // the forms are ordered: the best is the widest that runs, and a
    // processor that runs one runs those before it
    const std::vector<block_form> forms = running_forms();
    EXPECT_EQ(forms.back(), block_best_form());
    EXPECT_EQ((int)forms.size(), (int)block_best_form() + 1);
}

TEST(FastForms, DotManyMatchesOneChainPerColumn)
{
    std::mt19937_64 rng(1);
    const int64_t dim = 300;
    std::vector<double> w(dim);
    for (double &x : w) x = random_value(rng);
    for (int trial = 0; trial < 200; ++trial) {
        const int64_t count = (int64_t)(rng() % 23);
        std::vector<std::vector<float>> cols(count);
        for (int64_t i = 0; i < count; ++i) {
            cols[i] = random_column(rng, dim, 6);
            if (trial % 2 == 0) continue;
            /* long blocks, which take the lanes (and the vectors) */
            std::vector<float> col = {(float)(1 + rng() % 4)};
            for (int b = 0; b < (int)col[0]; ++b) {
                const int64_t len = 8 + (int64_t)(rng() % 70), first = 1 + (int64_t)(rng() % (dim - len));
                col.push_back((float)first);
                col.push_back((float)(first + len - 1));
                for (int64_t t = 0; t < len; ++t) col.push_back(random_value(rng));
            }
            cols[i] = col;
        }
        const column_matrix X(cols);
        const std::vector<const float *> &ptrs = X.ptrs;
        for (block_form form : running_forms()) {
            std::vector<double> out(count, -1.0);
            block_dot_many(w.data(), ptrs.data(), X.lens.data(), count, out.data(), form);
            for (int64_t i = 0; i < count; ++i)
                EXPECT_EQ(out[i], ref_block_dot(w.data(), ptrs[i])) << "form " << form << " trial " << trial << " column " << i;
        }
        for (int64_t i = 0; i < count; ++i) EXPECT_EQ(block_dot(w.data(), ptrs[i]), ref_block_dot(w.data(), ptrs[i]));
    }
}

// The walk reads ahead on a guess of the length of a column's next blocks
// (that of the run before an odd block, or of the odd block itself); these
// columns break the guess in every way the format allows. Every kernel
// must give the plain walk's bits, and the checked dot must agree with
// block_check.
const float Big = 3e9f, MinInt = -2147483648.0f;
const std::vector<std::vector<float>> guess_breakers = {
    {4, 1, 1, 1, 3, 3, 2, 5, 5, 3, 9, 9, 4},              // one value each
    {4, 1, 1, 1, 2, 4, 2, 2, 2, 6, 6, 3, 8, 8, 4},        // 1, then 3, then 1 again
    {4, 2, 2, 1, 7, 3, 5, 5, 2, 8, 8, 3},                 // an empty block (7..3) in a run
    {3, 1.75f, 1.25f, 1, 2.5f, 2.9f, 2, 4, 4, 3},         // fractions: unequal numbers, one value
    {3, 1, 1, 1, NaN, MinInt, 2, 2, 3},                   // NaN..-2^31: empty, though both convert alike
    {3, 1, 1, 1, Big, 5, 2, 2, 3},                        // first beyond int32: empty
    {3, 1, 1, 1, MinInt, MinInt, 3, 3, 2},                // -2^31..-2^31: one value at a bad index
    {2.5f, 1, 1, 1, 2, 2, 2, 3, 3, 3},                    // count 2.5 walks three blocks
    {3, 1, 2, 1, 1, 4, 5, 1, 1, 7, 8, 1, 1},              // runs of two
    {4, 1, 1, 1, 3, 4, 2, 2, 6, 7, 3, 3, 9, 10, 4, 4},    // ones, then twos: the kept guess of one is wrong
    {4, 1, 3, 1, 1, 1, 4, 4, 2, 5, 7, 3, 3, 3, 8, 10, 4, 4, 4},  // threes past one odd block
    {4, 1, 1, 1, 2, 3, 2, 2, 5, 5, 3, 6, 6},              // the kept run passes the rows
    {5, 1, 1, 1, 2, 2, 2, 3, 3, 3, 4, 4, 4, 5, 5},        // the run passes the rows
    {2, 9, 9, 1, 10, 10, 2},                              // indices up to dim = 10
    {2, 9, 9, 1, 11, 11, 2},                              // the second one past dim
};

TEST(FastForms, WalkGuessesAreOnlyGuesses)
{
    const std::vector<double> w = one_to_ten();
    const int64_t dim = 10;
    std::vector<const float *> all;
    std::vector<int64_t> rows_of;
    for (size_t i = 0; i < guess_breakers.size(); ++i) {
        const std::vector<float> &x = guess_breakers[i];
        const int64_t rows = (int64_t)x.size();
        float bad;
        const bool sound = block_check(x.data(), rows, dim, &bad) == FAULT_NONE;
        const float *one[1] = {x.data()};
        double out = -1;
        for (block_form form : running_forms())
            EXPECT_EQ(block_dot_many_checked(w.data(), one, &rows, 1, dim, &out, form), sound) << "column " << i;
        if (!sound) continue;
        const double expected = ref_block_dot(w.data(), x.data());
        std::vector<double> plain(dim, 0.5), fast(dim, 0.5);
        ref_block_axpy(plain.data(), x.data(), 0.25);
        block_axpy(fast.data(), x.data(), 0.25);
        EXPECT_EQ(block_dot(w.data(), x.data()), expected) << "column " << i;
        EXPECT_EQ(fast, plain) << "column " << i;
        for (block_form form : running_forms()) {
            EXPECT_TRUE(block_dot_many_checked(w.data(), one, &rows, 1, dim, &out, form));
            EXPECT_EQ(out, expected) << "column " << i;
            std::vector<double> many(dim, 0.5), projected(dim, 0.5);
            block_axpy_many(many.data(), one, &rows, std::vector<double>{0.25}.data(), 1, form);
            EXPECT_EQ(many, plain) << "column " << i;
            const std::vector<unsigned char> listed(dim, 0);
            block_axpy_project_listed(projected.data(), listed.data(), x.data(), 0.25, form);
            EXPECT_EQ(projected, plain) << "column " << i;
        }
    }
}

// Random columns of runs of one length (broken now and then, with empty
// blocks, fractions and counts that do not match), in lists long enough to
// fill the lanes, some cut short so that a run passes the rows, and some
// with one column from a pool of awkward numbers: the checked dot gives
// block_check's verdict, and when it accepts, the plain walk's bits; so
// does the checked sum of columns.
TEST(FastForms, CheckedFormsMatchCheckThenKernel)
{
    std::mt19937_64 rng(17);
    const int64_t dim = 40;
    std::vector<double> w(dim);
    for (double &x : w) x = random_value(rng);
    const float pool[] = {0, 1, 2, 3, 39, 40, 41, 0.5f, 1.5f, -1, NaN, Big, MinInt};
    for (int trial = 0; trial < 400; ++trial) {
        const int64_t count = 1 + (int64_t)(rng() % 40);
        std::vector<std::vector<float>> cols(count);
        for (auto &col : cols) {
            const int64_t blocks = (int64_t)(rng() % 12);
            const int64_t len = 1 + (int64_t)(rng() % (rng() % 4 == 0 ? 12 : 2));
            col = {(float)blocks};
            for (int64_t b = 0; b < blocks; ++b) {
                int64_t n = len;
                if (rng() % 8 == 0) n = (int64_t)(rng() % 5) - 1;  // a different length, or empty
                const int64_t first = 1 + (int64_t)(rng() % (dim - 1));
                const int64_t last = std::min<int64_t>(first + n - 1, dim);
                const float frac = rng() % 6 == 0 ? 0.5f : 0.0f;
                col.push_back((float)first + frac);
                col.push_back((float)last + frac);
                for (int64_t t = 0; t < std::max<int64_t>(last - first + 1, 0); ++t) col.push_back(random_value(rng));
            }
            if (rng() % 10 == 0) col[0] += 0.5f;
        }
        if (trial % 3 == 1) {
            std::vector<float> &odd = cols[rng() % count];
            for (size_t k = 1; k < odd.size(); ++k)
                if (rng() % 4 == 0) odd[k] = pool[rng() % (sizeof pool / sizeof pool[0])];
        }
        column_matrix X(cols);
        int64_t rows = X.rows;
        if (trial % 5 == 2) rows = std::max<int64_t>(1, rows - 1 - (int64_t)(rng() % 4));  // cut short
        const std::vector<int64_t> lens(count, rows);
        bool sound = true;
        float bad;
        for (const float *p : X.ptrs) sound = sound && block_check(p, rows, dim, &bad) == FAULT_NONE;
        const int64_t lo = (int64_t)(rng() % dim), hi = lo + (int64_t)(rng() % (dim - lo + 1));
        for (block_form form : running_forms()) {
            std::vector<double> out(count, -1.0);
            ASSERT_EQ(block_dot_many_checked(w.data(), X.ptrs.data(), lens.data(), count, dim, out.data(), form), sound)
                << "trial " << trial;
            // and the checked sum of columns, over a random range of the output
            std::vector<double> coef(count, 0.375), checked(dim, 0.5), plain(dim, 0.5);
            ASSERT_EQ(block_axpy_many_range_checked(checked.data(), X.ptrs.data(), lens.data(), coef.data(), count, dim,
                                                    {lo, hi}, form),
                      sound)
                << "trial " << trial;
            if (!sound) continue;
            block_axpy_many_range(plain.data(), X.ptrs.data(), lens.data(), coef.data(), count, {lo, hi}, BLOCK_FORM_PORTABLE);
            EXPECT_EQ(std::memcmp(checked.data(), plain.data(), dim * sizeof(double)), 0) << "trial " << trial;
            for (int64_t i = 0; i < count; ++i) {
                const double expected = ref_block_dot(w.data(), X.ptrs[i]);  // NaN where a value is
                EXPECT_EQ(std::memcmp(&out[i], &expected, sizeof expected), 0)
                    << "trial " << trial << " column " << i;
            }
        }
    }
}

// Short columns of one-value blocks (what packing sparse data gives) are
// tested several blocks at a time in the vector forms; each case changes
// block b of a column of k such blocks, for every b and k around the
// vector widths (8, 16), in a list between sound columns. Every form must
// give block_check's verdict and, on sound lists, the plain walk's bits.
struct OneValueCase {
    const char *what;
    void (*change)(std::vector<float> &col, size_t at, int64_t dim);  // at: the block's header
};
const OneValueCase one_value_cases[] = {
    {"as made", [](std::vector<float> &, size_t, int64_t) {}},
    {"index 0", [](std::vector<float> &c, size_t at, int64_t) { c[at] = c[at + 1] = 0; }},
    {"index dim", [](std::vector<float> &c, size_t at, int64_t dim) { c[at] = c[at + 1] = (float)dim; }},
    {"index dim + 1", [](std::vector<float> &c, size_t at, int64_t dim) { c[at] = c[at + 1] = (float)(dim + 1); }},
    {"index -1", [](std::vector<float> &c, size_t at, int64_t) { c[at] = c[at + 1] = -1; }},
    {"NaN indices", [](std::vector<float> &c, size_t at, int64_t) { c[at] = c[at + 1] = NaN; }},
    {"indices past int32", [](std::vector<float> &c, size_t at, int64_t) { c[at] = c[at + 1] = Big; }},
    {"-2^31", [](std::vector<float> &c, size_t at, int64_t) { c[at] = c[at + 1] = MinInt; }},
    {"fractions", [](std::vector<float> &c, size_t at, int64_t) { c[at] += 0.5f; c[at + 1] += 0.25f; }},
    {"last below first", [](std::vector<float> &c, size_t at, int64_t) { c[at + 1] = c[at] - 1; }},
    {"two values", [](std::vector<float> &c, size_t at, int64_t) { c[at + 1] = c[at] + 1; c.insert(c.begin() + (long)at + 2, 0.5f); }},
    {"no value (empty)", [](std::vector<float> &c, size_t at, int64_t) { c[at + 1] = c[at] - 1; c.erase(c.begin() + (long)at + 2); }},
    {"NaN value", [](std::vector<float> &c, size_t at, int64_t) { c[at + 2] = NaN; }},
    {"-0 value", [](std::vector<float> &c, size_t at, int64_t) { c[at + 2] = -0.0f; }},
    {"count + 0.5", [](std::vector<float> &c, size_t, int64_t) { c[0] += 0.5f; }},
    {"count - 0.5", [](std::vector<float> &c, size_t, int64_t) { c[0] -= 0.5f; }},
    {"count + 1", [](std::vector<float> &c, size_t, int64_t) { c[0] += 1; }},
    {"one element short", [](std::vector<float> &c, size_t, int64_t) { c.pop_back(); }},
};

TEST(FastForms, ShortOneValueColumns)
{
    std::mt19937_64 rng(33);
    const int64_t dim = 70;
    std::vector<double> w(dim);
    for (double &v : w) v = random_value(rng);
    const auto one_value_column = [&](int64_t k) {
        std::vector<int64_t> at(dim);
        for (int64_t i = 0; i < dim; ++i) at[i] = i + 1;
        std::shuffle(at.begin(), at.end(), rng);
        std::sort(at.begin(), at.begin() + k);
        std::vector<float> col = {(float)k};
        for (int64_t b = 0; b < k; ++b) col.insert(col.end(), {(float)at[b], (float)at[b], random_value(rng)});
        return col;
    };
    const auto bits_equal = [](const std::vector<double> &a, const std::vector<double> &b) {
        return a.size() == b.size() && std::memcmp(a.data(), b.data(), 8 * a.size()) == 0;
    };
    for (const OneValueCase &c : one_value_cases)
        for (int64_t k : {1, 2, 5, 6, 7, 8, 9, 11, 12, 15, 16, 17})
            for (int64_t b = 0; b < k; ++b) {
                std::vector<std::vector<float>> cols;
                for (int i = 0; i < 3; ++i) cols.push_back(one_value_column(1 + (int64_t)(rng() % 16)));
                std::vector<float> odd = one_value_column(k);
                c.change(odd, 1 + 3 * (size_t)b, dim);
                cols.push_back(odd);
                cols.push_back(one_value_column(10));
                // each column exactly as long as it is (compact), so "one
                // element short" and "count + 1" pass the rows
                std::vector<float> data;
                std::vector<int64_t> lens, starts;
                for (const auto &col : cols) {
                    starts.push_back((int64_t)data.size());
                    data.insert(data.end(), col.begin(), col.end());
                    lens.push_back((int64_t)col.size());
                }
                std::vector<const float *> ptrs;
                for (int64_t s0 : starts) ptrs.push_back(data.data() + s0);
                const int64_t count = (int64_t)cols.size();
                bool sound = true;
                float bad;
                for (int64_t i = 0; i < count; ++i) sound = sound && block_check(ptrs[i], lens[i], dim, &bad) == FAULT_NONE;
                std::vector<double> coef(count);
                for (double &a : coef) a = random_value(rng);
                std::vector<double> start(dim);
                for (double &v : start) v = random_value(rng);
                std::vector<double> dots(count), sum = start;
                if (sound)
                    for (int64_t i = 0; i < count; ++i) {
                        dots[i] = ref_block_dot(w.data(), ptrs[i]);
                        ref_block_axpy(sum.data(), ptrs[i], coef[i]);
                    }
                const std::string where = std::string(c.what) + ", k " + std::to_string(k) + ", block " + std::to_string(b);
                for (block_form form : running_forms()) {
                    std::vector<double> out(count, -1.0), ranged = start;
                    EXPECT_EQ(block_dot_many_checked(w.data(), ptrs.data(), lens.data(), count, dim, out.data(), form), sound)
                        << where << ", form " << form;
                    const int64_t cut = (int64_t)(rng() % (dim + 1));
                    const bool low = block_axpy_many_range_checked(ranged.data(), ptrs.data(), lens.data(), coef.data(),
                                                                   count, dim, {0, cut}, form);
                    const bool high = block_axpy_many_range_checked(ranged.data(), ptrs.data(), lens.data(),
                                                                    coef.data(), count, dim, {cut, dim}, form);
                    EXPECT_EQ(low, sound) << where << ", form " << form;
                    EXPECT_EQ(high, sound) << where << ", form " << form;
                    if (!sound) continue;
                    EXPECT_TRUE(bits_equal(out, dots)) << where << ", form " << form;
                    EXPECT_TRUE(bits_equal(ranged, sum)) << where << ", form " << form;
                    // the trusted forms, on the same sound columns
                    std::vector<double> trusted(count, -1.0), whole = start;
                    block_dot_many(w.data(), ptrs.data(), lens.data(), count, trusted.data(), form);
                    block_axpy_many(whole.data(), ptrs.data(), lens.data(), coef.data(), count, form);
                    EXPECT_TRUE(bits_equal(trusted, dots)) << where << ", form " << form;
                    EXPECT_TRUE(bits_equal(whole, sum)) << where << ", form " << form;
                }
            }
}

TEST(FastForms, AxpyManyMatchesColumnAfterColumn)
{
    std::mt19937_64 rng(2);
    const int64_t dim = 120;
    for (int trial = 0; trial < 200; ++trial) {
        const int64_t count = (int64_t)(rng() % 9);
        std::vector<std::vector<float>> cols(count);
        std::vector<double> a(count);
        for (int64_t i = 0; i < count; ++i) {
            cols[i] = random_column(rng, dim, 6);
            a[i] = random_value(rng);
        }
        const column_matrix X(cols);
        const std::vector<const float *> &ptrs = X.ptrs;
        std::vector<double> fast(dim), plain(dim);
        for (int64_t k = 0; k < dim; ++k) fast[k] = plain[k] = random_value(rng);
        const std::vector<double> start = fast;
        for (int64_t i = 0; i < count; ++i) ref_block_axpy(plain.data(), ptrs[i], a[i]);
        for (block_form form : running_forms()) {
            fast = start;
            block_axpy_many(fast.data(), ptrs.data(), X.lens.data(), a.data(), count, form);
            EXPECT_EQ(fast, plain) << "form " << form << " trial " << trial;
        }
        // the same output formed in ranges, as threads form it: 1 to 4
        // ranges with cuts anywhere, an empty one among them
        std::vector<double> begin(dim);
        for (int64_t k = 0; k < dim; ++k) begin[k] = random_value(rng);
        std::vector<double> whole = begin;
        block_axpy_many(whole.data(), ptrs.data(), X.lens.data(), a.data(), count, BLOCK_FORM_PORTABLE);
        std::vector<int64_t> cuts = {0, dim};
        for (int c = (int)(rng() % 4); c > 0; --c) cuts.push_back((int64_t)(rng() % (dim + 1)));
        std::sort(cuts.begin(), cuts.end());
        for (block_form form : running_forms()) {
            std::vector<double> ranged = begin;
            for (size_t r = 0; r + 1 < cuts.size(); ++r)
                block_axpy_many_range(ranged.data(), ptrs.data(), X.lens.data(), a.data(), count,
                                      {cuts[r], cuts[r + 1]}, form);
            EXPECT_EQ(ranged, whole) << "form " << form << " trial " << trial;
        }
        std::vector<double> single(dim);
        for (int64_t k = 0; k < dim; ++k) single[k] = 0.5;
        std::vector<double> single_ref = single;
        if (count > 0) {
            block_axpy(single.data(), ptrs[0], a[0]);
            ref_block_axpy(single_ref.data(), ptrs[0], a[0]);
            EXPECT_EQ(single, single_ref);
        }
    }
}

// The staged sum (count, file, add) over a table of splits: as many ranges
// as positions and more, one slice and many, ranges of one position and
// empty ones; every split gives block_axpy_many's bits.
TEST(Spread, EverySplitGivesTheBitsOfOneSum)
{
    struct Split {
        int64_t dim;
        int parts, slices;
    };
    const Split splits[] = {{120, 1, 1}, {120, 2, 3}, {120, 7, 1}, {120, 64, 5}, {40, 64, 64}, {3, 5, 2}};
    std::mt19937_64 rng(12);
    // one to three blocks of up to dim values each, overlapping
    auto random_long_column = [](std::mt19937_64 &r, int64_t dim) {
        const int blocks = 1 + (int)(r() % 3);
        std::vector<float> col = {(float)blocks};
        for (int b = 0; b < blocks; ++b) {
            const int64_t first = 1 + (int64_t)(r() % dim), len = 1 + (int64_t)(r() % (dim - first + 1));
            col.insert(col.end(), {(float)first, (float)(first + len - 1)});
            for (int64_t t = 0; t < len; ++t) col.push_back(random_value(r));
        }
        return col;
    };
    for (const Split &sp : splits)
        for (int trial = 0; trial < 40; ++trial) {
            const int64_t count = (int64_t)(rng() % 40);
            std::vector<std::vector<float>> cols(count);
            std::vector<double> a(count);
            for (int64_t i = 0; i < count; ++i) {
                // long blocks that cross ranges beside the short and odd ones
                cols[i] = trial % 3 == 0 ? random_long_column(rng, sp.dim) : random_column(rng, sp.dim, 6);
                a[i] = random_value(rng);
            }
            const column_matrix X(cols);
            std::vector<double> start(sp.dim);
            for (double &v : start) v = random_value(rng);
            std::vector<double> whole = start, staged;
            block_axpy_many(whole.data(), X.ptrs.data(), X.lens.data(), a.data(), count, BLOCK_FORM_PORTABLE);
            std::vector<int64_t> table((size_t)(sp.slices * SPREAD_ROW));
            const spread_plan plan = spread_plan_for(sp.dim, sp.parts, sp.slices, table.data());
            for (int t = 0; t < sp.slices; ++t) {
                const part_span mine = span_of_part(count, t, sp.slices);
                spread_count(plan, t, X.ptrs.data() + mine.begin, mine.end - mine.begin);
            }
            std::vector<spread_slot> slots((size_t)spread_place(plan) + 1);
            for (int t = 0; t < sp.slices; ++t) {
                const part_span mine = span_of_part(count, t, sp.slices);
                spread_file(plan, t, X.ptrs.data() + mine.begin, X.lens.data() + mine.begin, a.data() + mine.begin,
                            mine.end - mine.begin,
                            slots.data());
            }
            // the ranges in reverse: each is its own
            for (block_form form : running_forms()) {
                staged = start;
                for (int p = sp.parts - 1; p >= 0; --p) spread_add(plan, p, slots.data(), staged.data(), form);
                EXPECT_EQ(staged, whole) << "dim " << sp.dim << " parts " << sp.parts << " slices " << sp.slices
                                         << " trial " << trial << " form " << form;
            }
        }
}

// The staged sum of a list on a team: a list long enough for two rounds
// (entries naming columns of 2,000 rows, counted as that many elements
// each), columns repeated, the bits of block_axpy_many over the list; a
// missing coefficient gives the largest column without a sum; scratch
// refused ends it.
TEST(Spread, AListSummedInStagesAndRounds)
{
    std::mt19937_64 rng(13);
    const int64_t dim = 6000, ncols = 300, rows = 2000;
    std::vector<std::vector<float>> cols(ncols);
    for (int64_t c = 0; c < ncols; ++c) {
        // one long block, then a few short ones
        const int64_t first = 1 + (int64_t)(rng() % (dim - 300)), len = 1 + (int64_t)(rng() % 300);
        std::vector<float> col = {4.0f, (float)first, (float)(first + len - 1)};
        for (int64_t t = 0; t < len; ++t) col.push_back(random_value(rng));
        for (int b = 0; b < 3; ++b) {
            const float at = (float)(1 + rng() % dim);
            col.insert(col.end(), {at, at, random_value(rng)});
        }
        col.resize(rows, 0.0f);
        cols[c] = col;
    }
    const column_matrix X(cols);
    const column_set m = {{X.data.data(), rows, nullptr}, ncols, dim, 0};
    const int64_t n = STAGED_ROUND_ELEMENTS / rows * 2 + 777;
    std::vector<double> list(n), a(ncols);
    std::vector<const float *> ptrs(n);
    std::vector<double> coef(n);
    for (double &v : a) v = random_value(rng);
    for (int64_t i = 0; i < n; ++i) {
        const int64_t c = (int64_t)(rng() % ncols);
        list[i] = (double)(c + 1);
        ptrs[i] = X.ptrs[c];
        coef[i] = a[c];
    }
    std::vector<double> whole(dim, 0.0);
    const std::vector<int64_t> lens(n, rows);
    block_axpy_many(whole.data(), ptrs.data(), lens.data(), coef.data(), n, BLOCK_FORM_PORTABLE);
    std::vector<spread_slot> room;
    auto take = [](int64_t slots, void *context) {
        std::vector<spread_slot> *r = (std::vector<spread_slot> *)context;
        r->resize((size_t)slots);
        return r->data();
    };
    for (int parts : {2, 3, 8}) {
        std::vector<double> out(dim, 0.0);
        int64_t top = -1;
        EXPECT_EQ(LIST_SOUND, sum_list_in_stages(m, true, list.data(), n, {parts, false, 0, nullptr, nullptr},
                                                  {{a.data(), ncols, out.data(), block_best_form()}, take, &room}, &top));
        EXPECT_EQ(out, whole) << parts << " parts";
        int64_t most = -1;
        for (double v : list) most = (int64_t)v - 1 > most ? (int64_t)v - 1 : most;
        EXPECT_EQ(top, most);
    }
    std::vector<double> out(dim, 0.0);
    int64_t top = -1;
    EXPECT_EQ(LIST_SOUND, sum_list_in_stages(m, true, list.data(), n, {4, false, 0, nullptr, nullptr},
                                              {{a.data(), 10, out.data(), block_best_form()}, take, &room}, &top));
    EXPECT_GE(top, 10);
    EXPECT_EQ(out, std::vector<double>(dim, 0.0));
    auto refuse = [](int64_t, void *) { return (spread_slot *)nullptr; };
    EXPECT_EQ(LIST_NO_ROOM, sum_list_in_stages(m, true, list.data(), n, {4, false, 0, nullptr, nullptr},
                                               {{a.data(), ncols, out.data(), block_best_form()}, refuse, nullptr}, &top));
}

// One walk for the update and the projection, or two when an index is
// stored twice (overlapping blocks): the same bits as the two kernels.
TEST(FastForms, AxpyProjectMatchesAxpyThenProject)
{
    std::mt19937_64 rng(4);
    const int64_t dim = 60;
    for (int trial = 0; trial < 400; ++trial) {
        const std::vector<float> x = random_column(rng, dim, 6, trial % 2 == 0);
        std::vector<unsigned char> listed(dim);
        for (auto &l : listed) l = rng() % 2;
        const double odd[] = {-0.0, 0.0, std::nan(""), -HUGE_VAL, HUGE_VAL};
        std::vector<double> fused(dim);
        for (double &v : fused) v = rng() % 8 == 0 ? odd[rng() % 5] : random_value(rng) * 1e-3;
        const std::vector<double> start = fused;
        std::vector<double> plain = fused;
        const double a = trial % 7 == 0 ? 0.0 : random_value(rng);
        // the dot that says whether the blocks keep apart, and the update told so
        std::vector<double> w(dim);
        for (double &v : w) v = random_value(rng);
        bool disjoint = false;
        const double dot = block_dot_disjoint(w.data(), x.data(), &disjoint);
        EXPECT_EQ(std::memcmp(&dot, std::vector<double>{ref_block_dot(w.data(), x.data())}.data(), 8), 0);
        if (trial % 2 == 0) {
            EXPECT_TRUE(disjoint) << "trial " << trial;  // ascending columns
        }
        ref_block_axpy(plain.data(), x.data(), a);
        block_project_listed(plain.data(), listed.data(), x.data());
        const auto bits = [](const std::vector<double> &v) {
            std::vector<uint64_t> b(v.size());
            std::memcpy(b.data(), v.data(), 8 * v.size());
            return b;
        };
        for (block_form form : running_forms()) {
            fused = start;
            std::vector<double> told = start;
            block_axpy_project_listed(fused.data(), listed.data(), x.data(), a, form);
            block_axpy_project_listed_disjoint(told.data(), listed.data(), x.data(), a, disjoint, form);
            ASSERT_EQ(bits(fused), bits(plain)) << "form " << form << " trial " << trial;
            ASSERT_EQ(bits(told), bits(plain)) << "form " << form << " trial " << trial;
        }
    }
    // blocks that overlap, or come back below an earlier one, are not apart
    const std::vector<double> w = one_to_ten();
    for (const std::vector<float> &x : std::vector<std::vector<float>>{
             {2, 1, 5, 1, 1, 1, 1, 1, 3, 8, 1, 1, 1, 1, 1, 1}, {2, 5, 5, 1, 2, 2, 1}, {2, 4, 4, 1, 4, 4, 1}}) {
        bool disjoint = true;
        block_dot_disjoint(w.data(), x.data(), &disjoint);
        EXPECT_FALSE(disjoint);
    }
}

TEST(FastForms, PairDotIsTheDotOfTheDenseColumns)
{
    std::mt19937_64 rng(3);
    for (int trial = 0; trial < 500; ++trial) {
        const std::vector<float> x = random_column(rng, 80, 6, true), y = random_column(rng, 80, 6, true);
        EXPECT_EQ(block_pair_dot(x.data(), y.data()), ref_block_pair_dot(x.data(), y.data(), 80));
        EXPECT_EQ(block_pair_dot(y.data(), x.data()), ref_block_pair_dot(y.data(), x.data(), 80));
    }
}

TEST(FastForms, ProjectListedTouchesOnlyListedNegatives)
{
    std::mt19937_64 rng(4);
    const int64_t dim = 60;
    for (int trial = 0; trial < 200; ++trial) {
        const std::vector<float> x = random_column(rng, dim, 5);
        std::vector<double> w(dim);
        std::vector<unsigned char> listed(dim);
        for (int64_t k = 0; k < dim; ++k) {
            w[k] = random_value(rng);
            listed[k] = rng() % 2;
        }
        std::vector<double> expect = w;
        std::vector<bool> touched(dim, false);
        int64_t pos = 1;
        for (int64_t b = 0; (double)b < (double)x[0]; ++b) {
            const int64_t f = trunc_i32(x[pos]), l = trunc_i32(x[pos + 1]);
            pos += 2;
            for (int64_t k = f; k <= l; ++k, ++pos) touched[k - 1] = true;
        }
        for (int64_t k = 0; k < dim; ++k)
            if (touched[k] && listed[k] && expect[k] < 0) expect[k] = 0;
        block_project_listed(w.data(), listed.data(), x.data());
        EXPECT_EQ(w, expect);
    }
}

} // namespace
