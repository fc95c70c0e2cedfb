/* score through its entry point, in the stand-in host. */
#include "tests/plugin.h"
#include "tests/random_columns.h"
#include "compute/faults.h"

#include <limits>

namespace {

const double NaN = std::numeric_limits<double>::quiet_NaN();

// The function-local static makes load_plugin run once, on the first call, and every later test
// reuses the same entry point.
standin::entry_fn score()
{
    static standin::entry_fn f = load_plugin("score");
    return f;
}

std::vector<double> one_to_ten() { return {1, 2, 3, 4, 5, 6, 7, 8, 9, 10}; }

// column 1: the worked example; column 2: one block 3..8 of ones;
// column 3: block count 0
mxArray *three_columns()
{
    // A column holds its block count, then for each block the first index, the last index and one
    // value per index, so column 1 reads as two blocks, 2..4 with values 1, 2, 3 and 7..7 with
    // value 5. That takes 1 + 5 + 3 = 9 entries, as does column 2 with 1 + 2 + 6.
    return features({{2, 2, 4, 1, 2, 3, 7, 7, 5}, {1, 3, 8, 1, 1, 1, 1, 1, 1}, {0}});
}

// Scores the three columns against weights 1 to 10 for the selection s and returns the result's
// values. It also checks what must hold for any successful call: no callocs counted, a result one
// column wide, and a feature matrix with the same bytes before and after.
std::vector<double> run_ok(mxArray *s)
{
    Call c({dcol(one_to_ten()), three_columns(), s});
    const auto before = bytes_of(c.in[1]);
    c.run(score());
    EXPECT_FALSE(c.r.failed) << c.r.message;
    // EXPECT_FALSE records a failure but carries on, and the ASSERT forms can't be used in a
    // function that returns a value, so this return keeps the checks below from reading a result
    // that a failed call did not make.
    if (c.r.failed) return {};
    EXPECT_EQ(c.r.callocs, 0);
    EXPECT_EQ(mxGetN(c.out[0]), 1u);
    EXPECT_EQ(bytes_of(c.in[1]), before);
    return doubles_of(c.out[0]);
}

TEST(Score, WorkedColumns)
{
    // With weights equal to their index, column 1 gives 2*1 + 3*2 + 4*3 + 7*5 = 55, column 2 gives
    // 3 + 4 + 5 + 6 + 7 + 8 = 33, and a column with no blocks gives 0.
    EXPECT_EQ(run_ok(dcol({1, 2, 3})), (std::vector<double>{55, 33, 0}));
}

TEST(Score, SelectionShapeOrderAndFractions)
{
    // a 2 x 2 selection is read in storage order into a 4 x 1 result
    EXPECT_EQ(run_ok(dbl(2, 2, {3, 1, 2, 1})), (std::vector<double>{0, 55, 33, 55}));
    // A row selection still gives a single result column, which run_ok checks, and a column named
    // twice is scored twice.
    EXPECT_EQ(run_ok(dbl(1, 3, {2, 2, 1})), (std::vector<double>{33, 33, 55}));
    // v selects column trunc(v - 1) + 1: 2.7 -> 2, 0.5 and 1.99 -> 1, 3.999 -> 3
    EXPECT_EQ(run_ok(dcol({2.7, 0.5, 1.99, 3.999})), (std::vector<double>{33, 55, 55, 0}));
}

TEST(Score, EmptySelectionGivesZeroByOne)
{
    // Called directly rather than through run_ok, whose empty return would look the same for a
    // failed call and for an empty result.
    Call c({dcol(one_to_ten()), three_columns(), dbl(0, 0, {})});
    c.run(score());
    ASSERT_FALSE(c.r.failed) << c.r.message;
    EXPECT_EQ(mxGetM(c.out[0]), 0u);
    EXPECT_EQ(mxGetN(c.out[0]), 1u);
}

TEST(Score, ResultIsSetWhateverNlhs)
{
    Call c({dcol(one_to_ten()), three_columns(), dscalar(1)});
    c.run(score(), 0);
    ASSERT_FALSE(c.r.failed);
    EXPECT_EQ(doubles_of(c.out[0]), std::vector<double>{55});
}

// Entries are checked in groups walked in lock step; the message must
// still name the first faulty entry in list order.
/* A host that says stop between chunks ends a long call with an error,
 * and nothing half made is left; a short call never asks. The calling
 * thread asks every so many of its own chunks, so the thread count is
 * pinned, not left to the machine's cores (on 15, this list gives the
 * calling thread too few chunks to reach an ask). */
TEST(Score, StoppedByTheHostBetweenChunks)
{
    for (const char *threads : {"1", "2"}) {
        SCOPED_TRACE(threads);
        ThreadCount tc(threads);
        std::vector<double> list(200000, 1.0);
        expect_stopped_at_first_ask(score(), {dcol(one_to_ten()), three_columns(), dcol(list)},
                                    "blockfit:score:stopped");
        const long seen = standin::steps_seen();
        EXPECT_EQ(run_ok(dcol({1, 2})), (std::vector<double>{55, 33}));
        EXPECT_EQ(standin::steps_seen(), seen);
    }
}

TEST(Score, FirstFaultInListOrderIsReported)
{
    std::vector<std::vector<float>> cols(40, std::vector<float>{1, 1, 2, 1, 1});
    cols[30] = {1, 1, 11, 1};  // runs past its rows and names index 11
    cols[7] = {1, 4, 4, 1};    // fine
    std::vector<double> s(40);
    for (size_t i = 0; i < s.size(); ++i) s[i] = double(i + 1);
    s[35] = 0.0;               // a bad number after the bad column
    Call c({dcol(one_to_ten()), features(cols), dcol(s)});
    c.run(score());
    ASSERT_TRUE(c.r.failed);
    EXPECT_EQ(c.r.message, "Argument 2: column 31 names index 11, outside 1 to 10 (the length of argument 1).");
    // the same fault as data for the host: kind, entry, column, value, bound,
    // size, compact, the argument at fault
    EXPECT_EQ(c.r.fault, (std::vector<double>{FAULT_INDEX_OUT_OF_RANGE, 30, 30, 11, 10, 0, 0, 2}));
    s[20] = 41.0;              // now a bad number comes first
    Call d({dcol(one_to_ten()), features(cols), dcol(s)});
    d.run(score());
    EXPECT_EQ(d.r.message, "Argument 3: entry 21 is 41, which is not a column of argument 2 (1 to 40).");
    EXPECT_EQ(d.r.fault, (std::vector<double>{FAULT_NOT_A_COLUMN, 20, -1, 41, 40, 0, 0, 3}));
}

// Runs once for each row of the table below. A row gives the test's name, a function that builds
// the inputs, and the expected error identifier and message; the arrays are made only when that
// function is called.
class ScoreRefusals : public ::testing::TestWithParam<Refusal> {};

TEST_P(ScoreRefusals, ClearErrorNothingLeftInputsUnchanged) { expect_refused(score(), GetParam(), true); }

mxArray *w10() { return dcol(one_to_ten()); }

// Some rows hold more than one fault and so pin the order of checks. In indexPastWeights both
// selected columns reach past 6 weights, column 2 to index 8 and column 1 to index 7, and column 2
// is named because the selection lists it first. In blockPastRows the block 1..5 stays within the
// 10 weights but needs 3 + 5 = 8 rows where there are 5.
INSTANTIATE_TEST_SUITE_P(
    Table, ScoreRefusals,
    ::testing::Values(
        Refusal{"twoInputs", [] { return std::vector<mxArray *>{w10(), three_columns()}; },
                "blockfit:score:notEnoughInputs", "score needs 3 inputs: score(w, X, s)."},
        // the first failed class test wins, even with the selection empty
        Refusal{"singleWeightsAndSelection",
                [] { return std::vector<mxArray *>{sgl(1, 1, {1}), three_columns(), sgl(0, 0, {})}; },
                "blockfit:score:notDouble", "Arguement 1 is not double"},
        Refusal{"doubleFeatures", [] { return std::vector<mxArray *>{w10(), dbl(1, 1, {0}), dcol({1})}; },
                "blockfit:score:notSingle", "Arguement 2 is not single"},
        Refusal{"int32Selection",
                [] { return std::vector<mxArray *>{w10(), three_columns(), standin::make(mxINT32_CLASS, 1, 1)}; },
                "blockfit:score:notDouble", "Arguement 3 is not double"},
        Refusal{"complexWeights",
                [] { return std::vector<mxArray *>{standin::make_complex(mxDOUBLE_CLASS, 10, 1), three_columns(), dcol({1})}; },
                "blockfit:score:complex", "Argument 1 is complex; it must be real."},
        Refusal{"complexFeatures",
                [] { return std::vector<mxArray *>{w10(), standin::make_complex(mxSINGLE_CLASS, 4, 3), dcol({1})}; },
                "blockfit:score:complex", "Argument 2 is complex; it must be real."},
        Refusal{"complexSelection",
                [] { return std::vector<mxArray *>{w10(), three_columns(), standin::make_complex(mxDOUBLE_CLASS, 1, 1)}; },
                "blockfit:score:complex", "Argument 3 is complex; it must be real."},
        Refusal{"sparseWeights",
                [] { return std::vector<mxArray *>{standin::make_sparse(10, 1, 1), three_columns(), dcol({1})}; },
                "blockfit:score:sparse", "Argument 1 must be a full array, not sparse."},
        Refusal{"selectionZero", [] { return std::vector<mxArray *>{w10(), three_columns(), dcol({1, 0})}; },
                "blockfit:score:badColumnNumber",
                "Argument 3: entry 2 is 0, which is not a column of argument 2 (1 to 3)."},
        Refusal{"selectionPastEnd", [] { return std::vector<mxArray *>{w10(), three_columns(), dcol({4})}; },
                "blockfit:score:badColumnNumber",
                "Argument 3: entry 1 is 4, which is not a column of argument 2 (1 to 3)."},
        Refusal{"selectionNaN", [] { return std::vector<mxArray *>{w10(), three_columns(), dcol({NaN})}; },
                "blockfit:score:badColumnNumber",
                "Argument 3: entry 1 is nan, which is not a column of argument 2 (1 to 3)."},
        Refusal{"selectionHuge", [] { return std::vector<mxArray *>{w10(), three_columns(), dcol({1e300})}; },
                "blockfit:score:badColumnNumber",
                "Argument 3: entry 1 is 1e+300, which is not a column of argument 2 (1 to 3)."},
        Refusal{"indexPastWeights",
                [] { return std::vector<mxArray *>{dcol({1, 2, 3, 4, 5, 6}), three_columns(), dcol({2, 1})}; },
                "blockfit:score:indexOutOfRange",
                "Argument 2: column 2 names index 8, outside 1 to 6 (the length of argument 1)."},
        Refusal{"indexZero",
                [] { return std::vector<mxArray *>{w10(), features({{1, 0, 2, 1, 1}}), dcol({1})}; },
                "blockfit:score:indexOutOfRange",
                "Argument 2: column 1 names index 0, outside 1 to 10 (the length of argument 1)."},
        Refusal{"blockPastRows",
                [] { return std::vector<mxArray *>{w10(), features({{1, 1, 5, 1, 1}}), dcol({1})}; },
                "blockfit:score:columnPastEnd", "Argument 2: column 1 has blocks that run past its 5 rows."},
        Refusal{"noRows", [] { return std::vector<mxArray *>{w10(), sgl(0, 3, {}), dcol({2})}; },
                "blockfit:score:columnPastEnd", "Argument 2: column 2 has blocks that run past its 0 rows."}),
    refusal_name);

} // namespace

namespace {

/* A call big enough to be split among threads: 2,500 selected entries of
 * 3,000 random columns padded to 600 rows, weights of length 5,000. */
struct BigScore {
    std::vector<std::vector<float>> cols;
    std::vector<double> w, s;
    BigScore()
    {
        // A fixed seed, so each BigScore built in a run holds the same problem.
        std::mt19937_64 rng(8);
        for (int c = 0; c < 3000; ++c) cols.push_back(random_column(rng, 5000, 6));
        for (int k = 0; k < 5000; ++k) w.push_back(random_value(rng));
        // The added 0, 0.25, 0.5 or 0.75 is dropped when the entry is truncated, so even 3000.75
        // still selects column 3000 and every entry is valid.
        for (int i = 0; i < 2500; ++i) s.push_back((double)(1 + rng() % 3000) + 0.25 * (rng() % 4));
    }
    // Builds new arrays from the current members on each call, so a test can plant faults in cols,
    // w or s first and then ask for inputs.
    std::vector<mxArray *> inputs() const { return {dcol(w), features(cols, 600), dcol(s)}; }
};

TEST(Score, EveryThreadCountGivesTheSameBits)
{
    const BigScore big;
    // Bits are compared rather than values within a tolerance, so how the work is split must not
    // change the order in which any one sum is added up.
    expect_same_bits_for_every_thread_count(score(), [&] { return big.inputs(); });
}

/* Faults in several threads' slices: the message names the first in list
 * order, whatever the thread count. */
TEST(Score, ThreadsReportTheFirstFaultInListOrder)
{
    BigScore big;
    big.s[2200] = 0;             // names no column
    big.cols[99] = {1, 1, 9999}; // an index past the weights
    // Entry 1901 selects the faulty column 100 and comes before the zero at entry 2201, so the
    // index error must win over the bad column number. A random earlier entry may select column
    // 100 too, which leads to the same identifier.
    big.s[1900] = 100;
    for (const char *threads : {"1", "2", "3", "7"}) {
        ThreadCount tc(threads);
        Call c(big.inputs());
        c.run(score());
        ASSERT_TRUE(c.r.failed);
        EXPECT_EQ(c.r.id, "blockfit:score:indexOutOfRange") << "threads " << threads;
        // A refused call must leave the output unset, even when other threads had no fault in
        // their share.
        EXPECT_EQ(c.out[0], nullptr);
    }
}

} // namespace
