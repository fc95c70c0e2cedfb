/* featsum through its entry point, in the stand-in host. */
#include "tests/plugin.h"
#include "tests/random_columns.h"

#include <algorithm>
#include <limits>
#include <string>

namespace {

const double NaN = std::numeric_limits<double>::quiet_NaN();

standin::entry_fn featsum()
{
    static standin::entry_fn f = load_plugin("featsum");
    return f;
}

// column 1: the worked example; column 2: one block 3..8 of ones;
// column 3: block 1..2 holding 1, 0.5; column 4: block count NaN
mxArray *four_columns()
{
    const float nan = std::numeric_limits<float>::quiet_NaN();
    return features({{2, 2, 4, 1, 2, 3, 7, 7, 5}, {1, 3, 8, 1, 1, 1, 1, 1, 1}, {1, 1, 2, 1, 0.5f}, {nan, 1, 10}});
}

std::vector<double> run_ok(mxArray *a, mxArray *s, mxArray *len)
{
    Call c({four_columns(), a, s, len});
    std::vector<std::vector<unsigned char>> before;
    for (mxArray *x : c.in) before.push_back(bytes_of(x));
    c.run(featsum());
    EXPECT_FALSE(c.r.failed) << c.r.message;
    if (c.r.failed) return {};
    EXPECT_EQ(c.r.callocs, 0);
    EXPECT_EQ(mxGetN(c.out[0]), 1u);
    for (size_t i = 0; i < c.in.size(); ++i) EXPECT_EQ(bytes_of(c.in[i]), before[i]);
    return doubles_of(c.out[0]);
}

TEST(Featsum, WorkedExampleTimesTwo)
{
    EXPECT_EQ(run_ok(dcol({2, 0, 0, 0}), dcol({1}), dscalar(10)),
              (std::vector<double>{0, 2, 4, 6, 0, 0, 10, 0, 0, 0}));
}

TEST(Featsum, CoefficientsFollowColumnsNotSelection)
{
    // selection (3, 1): 30 * column 3 + 1 * column 1; coefficient 2 unread
    EXPECT_EQ(run_ok(dcol({1, NaN, 30, 0}), dbl(1, 2, {3, 1}), dscalar(8)),
              (std::vector<double>{30, 16, 2, 3, 0, 0, 5, 0}));
}

TEST(Featsum, RepeatsFractionsAndEmptyColumns)
{
    // column 2 twice (once as 2.7), column 4 adds nothing, length 9.9 -> 9
    EXPECT_EQ(run_ok(dcol({0, 2, 0, 100}), dcol({2, 2.7, 4}), dscalar(9.9)),
              (std::vector<double>{0, 0, 4, 4, 4, 4, 4, 4, 0}));
}

TEST(Featsum, EmptySelection)
{
    EXPECT_EQ(run_ok(dcol({1}), dbl(1, 0, {}), dscalar(3)), (std::vector<double>{0, 0, 0}));
    EXPECT_EQ(run_ok(dcol({1}), dbl(0, 0, {}), dscalar(0)), std::vector<double>{});
    // an empty selection needs no coefficients
    EXPECT_EQ(run_ok(dbl(0, 0, {}), dbl(0, 0, {}), dscalar(2)), (std::vector<double>{0, 0}));
}

/* The checks run a chunk of the list at a time, with the compute: over a
 * list of several chunks the message is still the one a check of the
 * whole list first gives. A missing coefficient early on yields to a
 * faulty entry far later; alone, it names the largest column selected
 * anywhere. */
TEST(Featsum, MessagesOverLongListsAreThoseOfOneWholeCheck)
{
    struct Case {
        size_t bad_at;        /* entry (from 0) set to 9, no column; npos: none */
        const char *message;
    };
    const size_t none = (size_t)-1;
    for (const Case &t : {Case{2500, "Argument 2: entry 2501 is 9, which is not a column of argument 0 (1 to 4)."},
                          Case{none, "Argument 1 has 2 coefficients, but argument 2 selects column 4."}}) {
        std::vector<double> s(3000, 1.0);
        s[5] = 3;      /* no coefficient for column 3 */
        s[2999] = 4;   /* nor for column 4 */
        if (t.bad_at != none) s[t.bad_at] = 9;
        Call c({four_columns(), dcol({1, 1}), dcol(s), dscalar(10)});
        c.run(featsum());
        ASSERT_TRUE(c.r.failed);
        EXPECT_EQ(c.r.message, t.message);
        EXPECT_EQ(c.out[0], nullptr);
    }
}

/* A result larger than the host can give must not hide a faulty entry:
 * with every allocation capped at 1 MB, a 16M-element result and a bad
 * entry still get the entry's message. */
TEST(Featsum, HugeResultStillNamesTheFaultyEntry)
{
    standin::set_allocation_limit(1u << 20);
    Call c({four_columns(), dcol({1, 1, 1, 1}), dcol({1, 9}), dscalar(16777216)});
    c.run(featsum());
    standin::set_allocation_limit(0);
    ASSERT_TRUE(c.r.failed);
    EXPECT_EQ(c.r.id, "blockfit:featsum:badColumnNumber");
    EXPECT_EQ(c.r.arrays_created, 0);
}

class FeatsumRefusals : public ::testing::TestWithParam<Refusal> {};

TEST_P(FeatsumRefusals, ClearErrorNothingLeftInputsUnchanged) { expect_refused(featsum(), GetParam(), true); }

using In = std::vector<mxArray *>;
mxArray *coef() { return dcol({1, 1, 1, 1}); }

INSTANTIATE_TEST_SUITE_P(
    Table, FeatsumRefusals,
    ::testing::Values(
        Refusal{"threeInputs", [] { return In{four_columns(), coef(), dcol({1})}; },
                "blockfit:featsum:notEnoughInputs", "featsum needs 4 inputs: featsum(X, a, s, L)."},
        // a double matrix is reported even when every other input is wrong too
        Refusal{"allWrong", [] { return In{dbl(1, 1, {0}), sgl(1, 1, {1}), sgl(1, 1, {1}), sgl(1, 1, {1})}; },
                "blockfit:featsum:notSingle", "Arguement 0 is not single"},
        Refusal{"singleCoefficients", [] { return In{four_columns(), sgl(1, 1, {1}), dcol({1}), dscalar(10)}; },
                "blockfit:featsum:notDouble", "Arguement 1 is not double"},
        Refusal{"singleSelection", [] { return In{four_columns(), coef(), sgl(1, 1, {1}), dscalar(10)}; },
                "blockfit:featsum:notDouble", "Arguement 2 is not double"},
        Refusal{"int32Length",
                [] { return In{four_columns(), coef(), dcol({1}), standin::make(mxINT32_CLASS, 1, 1)}; },
                "blockfit:featsum:notDouble", "Arguement 3 is not double"},
        Refusal{"complexFeatures", [] { return In{standin::make_complex(mxSINGLE_CLASS, 4, 4), coef(), dcol({1}), dscalar(10)}; },
                "blockfit:featsum:complex", "Argument 0 is complex; it must be real."},
        Refusal{"complexCoefficients", [] { return In{four_columns(), standin::make_complex(mxDOUBLE_CLASS, 4, 1), dcol({1}), dscalar(10)}; },
                "blockfit:featsum:complex", "Argument 1 is complex; it must be real."},
        Refusal{"complexLength", [] { return In{four_columns(), coef(), dcol({1}), standin::make_complex(mxDOUBLE_CLASS, 1, 1)}; },
                "blockfit:featsum:complex", "Argument 3 is complex; it must be real."},
        Refusal{"sparseCoefficients", [] { return In{four_columns(), standin::make_sparse(4, 1, 1), dcol({1}), dscalar(10)}; },
                "blockfit:featsum:sparse", "Argument 1 must be a full array, not sparse."},
        Refusal{"lengthMissing", [] { return In{four_columns(), coef(), dcol({1}), dbl(0, 0, {})}; },
                "blockfit:featsum:badLength", "Argument 3, the output length, is empty."},
        Refusal{"lengthNegative", [] { return In{four_columns(), coef(), dcol({1}), dscalar(-1)}; },
                "blockfit:featsum:badLength",
                "Argument 3, the output length, is -1; it must be a number from 0 to 2147483647."},
        Refusal{"lengthNaN", [] { return In{four_columns(), coef(), dcol({1}), dscalar(NaN)}; },
                "blockfit:featsum:badLength",
                "Argument 3, the output length, is nan; it must be a number from 0 to 2147483647."},
        Refusal{"lengthHuge", [] { return In{four_columns(), coef(), dcol({1}), dscalar(2147483648.0)}; },
                "blockfit:featsum:badLength",
                "Argument 3, the output length, is 2147483648; it must be a number from 0 to 2147483647."},
        Refusal{"indexPastLength", [] { return In{four_columns(), coef(), dcol({2, 1}), dscalar(6.5)}; },
                "blockfit:featsum:indexOutOfRange",
                "Argument 0: column 2 names index 8, outside 1 to 6 (the output length, argument 3)."},
        Refusal{"selectionPastEnd", [] { return In{four_columns(), coef(), dcol({1, 5}), dscalar(10)}; },
                "blockfit:featsum:badColumnNumber",
                "Argument 2: entry 2 is 5, which is not a column of argument 0 (1 to 4)."},
        Refusal{"tooFewCoefficients", [] { return In{four_columns(), dcol({1, 1}), dcol({1, 3, 2}), dscalar(10)}; },
                "blockfit:featsum:tooFewCoefficients", "Argument 1 has 2 coefficients, but argument 2 selects column 3."},
        Refusal{"blockPastRows", [] { return In{features({{1, 1, 3, 1}}), dcol({1}), dcol({1}), dscalar(10)}; },
                "blockfit:featsum:columnPastEnd", "Argument 0: column 1 has blocks that run past its 4 rows."}),
    refusal_name);

} // namespace

namespace {

/* A call big enough to be split among threads: 2,500 selected entries of
 * 3,000 random columns padded to 600 rows, an output of 5,000. Each
 * column starts with a block of 40 values (the split is taken where blocks
 * hold many values). */
struct BigSum {
    std::vector<std::vector<float>> cols;
    std::vector<double> a, s;
    BigSum()
    {
        std::mt19937_64 rng(9);
        for (int c = 0; c < 3000; ++c) {
            std::vector<float> col = random_column(rng, 5000, 6);
            const float first = (float)(1 + rng() % 4900);
            std::vector<float> head = {col[0] + 1, first, first + 39};
            for (int t = 0; t < 40; ++t) head.push_back(random_value(rng));
            head.insert(head.end(), col.begin() + 1, col.end());
            cols.push_back(head);
        }
        for (int c = 0; c < 3000; ++c) a.push_back(random_value(rng));
        for (int i = 0; i < 2500; ++i) s.push_back((double)(1 + rng() % 3000));
    }
    std::vector<mxArray *> inputs() const { return {features(cols, 600), dcol(a), dcol(s), dscalar(5000)}; }
};

/* A call of short columns big enough for threads: 40,000 entries (in
 * random order, some repeated) of 30,000 columns, an output of 20,000.
 * Most columns hold 1 to 16 one-value blocks at random indices; every
 * tenth holds random blocks (longer ones, empty ones, fractions); compact,
 * one column holds 40,000 one-value blocks. */
struct ShortSum {
    std::vector<std::vector<float>> cols;
    std::vector<double> a, s;
    ShortSum()
    {
        std::mt19937_64 rng(10);
        for (int c = 0; c < 30000; ++c) {
            if (c % 10 == 3) {
                cols.push_back(random_column(rng, 20000, 2));
                continue;
            }
            const int blocks = c == 777 ? 40000 : 1 + (int)(rng() % 16);
            std::vector<float> col = {(float)blocks};
            for (int b = 0; b < blocks; ++b) {
                const float at = (float)(1 + rng() % 20000);
                col.insert(col.end(), {at, at, random_value(rng)});
            }
            cols.push_back(col);
        }
        for (int c = 0; c < 30000; ++c) a.push_back(random_value(rng));
        for (int i = 0; i < 40000; ++i) s.push_back((double)(1 + rng() % 30000));
        s[20000] = 778;
    }
    std::vector<mxArray *> padded() const
    {
        std::vector<std::vector<float>> cut = cols;
        cut[777] = {0.0f};
        return {features(cut), dcol(a), dcol(s), dscalar(20000)};
    }
    std::vector<mxArray *> compact() const { return {compact_features(cols), dcol(a), dcol(s), dscalar(20000)}; }
};

TEST(Featsum, EveryThreadCountGivesTheSameBits)
{
    const BigSum big;
    expect_same_bits_for_every_thread_count(featsum(), [&] { return big.inputs(); });
    const ShortSum short_sum;
    expect_same_bits_for_every_thread_count(featsum(), [&] { return short_sum.padded(); });
    expect_same_bits_for_every_thread_count(featsum(), [&] { return short_sum.compact(); });
}

/* A long call on threads still asks the host between chunks and stops
 * when it says so, leaving nothing behind; the next call runs. Long
 * blocks (split among threads, in rounds of the list) and one-value
 * blocks (the list named on a second thread). */
TEST(Featsum, StoppedByTheHostOnThreads)
{
    std::vector<std::vector<float>> long_blocks, one_values;
    for (int c = 0; c < 10; ++c) {
        std::vector<float> col = {1, (float)(1 + 1000 * c), (float)(40 + 1000 * c)};
        for (int t = 0; t < 40; ++t) col.push_back((float)(t + c));
        long_blocks.push_back(col);
        col = {10};
        for (int b = 0; b < 10; ++b) col.insert(col.end(), {(float)(1 + 1000 * c + b), (float)(1 + 1000 * c + b), 1});
        one_values.push_back(col);
    }
    std::vector<double> list(1000000), a(10, 1.0);
    for (size_t i = 0; i < list.size(); ++i) list[i] = (double)(1 + i % 10);
    for (const auto *cols : {&long_blocks, &one_values})
        for (const char *threads : {"2", "7"}) {
            SCOPED_TRACE(threads);
            ThreadCount tc(threads);
            expect_stopped_at_first_ask(featsum(), {features(*cols, 50), dcol(a), dcol(list), dscalar(20000)},
                                        "blockfit:featsum:stopped");
            Call d({features(*cols, 50), dcol(a), dcol({1, 2}), dscalar(20000)});
            d.run(featsum());
            ASSERT_FALSE(d.r.failed) << d.r.message;
            EXPECT_EQ(mxGetPr(d.out[0])[1000], 1.0);
        }
}

/* With threads too: a missing coefficient yields to a faulty entry
 * further on, and alone it names the largest column selected. */
TEST(Featsum, ThreadsGiveTheMessagesOfOneWholeCheck)
{
    for (const char *threads : {"1", "2", "7"}) {
        ThreadCount tc(threads);
        BigSum big;
        big.a.resize(2000);
        big.s[10] = 2500;
        big.s[2400] = 2999;
        {
            Call c(big.inputs());
            c.run(featsum());
            ASSERT_TRUE(c.r.failed);
            EXPECT_EQ(c.r.message, "Argument 1 has 2000 coefficients, but argument 2 selects column 2999.");
        }
        big.s[2450] = 3001;
        Call c(big.inputs());
        c.run(featsum());
        ASSERT_TRUE(c.r.failed);
        EXPECT_EQ(c.r.message, "Argument 2: entry 2451 is 3001, which is not a column of argument 0 (1 to 3000).");
    }
}

/* The same where blocks are short: a missing coefficient alone names the
 * largest column selected, and a column whose block passes the output
 * names itself. */
TEST(Featsum, ThreadsOverShortColumnsGiveTheMessagesOfOneWholeCheck)
{
    for (const char *threads : {"1", "2", "7"}) {
        ThreadCount tc(threads);
        ShortSum sum;
        sum.a.resize(29000);
        const int most = (int)*std::max_element(sum.s.begin(), sum.s.end());
        {
            Call c(sum.compact());
            c.run(featsum());
            ASSERT_TRUE(c.r.failed) << threads;
            EXPECT_EQ(c.r.message, "Argument 1 has 29000 coefficients, but argument 2 selects column " +
                                       std::to_string(most) + ".")
                << threads;
        }
        sum.a.resize(30000, 0.5);
        /* entries that name no column, met by whichever thread names the
         * list: in its first chunk, past the chunks it may run ahead, in
         * its last (short) chunk */
        for (const size_t at : {5, 35000, 39999}) {
            std::vector<double> s = sum.s;
            s[at] = 0;
            Call c({compact_features(sum.cols), dcol(sum.a), dcol(s), dscalar(20000)});
            c.run(featsum());
            ASSERT_TRUE(c.r.failed) << threads;
            EXPECT_EQ(c.r.message, "Argument 2: entry " + std::to_string(at + 1) +
                                       " is 0, which is not a column of argument 0 (1 to 30000).")
                << threads;
        }
        sum.cols[(size_t)sum.s[31000] - 1] = {1, 20001, 20001, 1};
        Call c(sum.compact());
        c.run(featsum());
        ASSERT_TRUE(c.r.failed) << threads;
        EXPECT_EQ(c.r.message, "Argument 0: column " + std::to_string((int)sum.s[31000]) +
                                   " names index 20001, outside 1 to 20000 (the output length, argument 3).")
            << threads;
    }
}

} // namespace
