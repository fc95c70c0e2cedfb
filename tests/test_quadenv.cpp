/* quadenv: the line routine on its worked cases and edge cases, the entry
 * point in the stand-in host, and a brute-force check of both. */
#include "tests/plugin.h"

#include "compute/envelope.h"
#include "tests/reference.h"
#include "tests/transform_scratch.h"

#include <cmath>
#include <cstring>
#include <limits>
#include <random>

namespace {

const double NaN = std::numeric_limits<double>::quiet_NaN();
const double Inf = std::numeric_limits<double>::infinity();

// One entry per output: the cost reached there and the zero-based index of the sample that gives
// it.
struct Line {
    std::vector<double> values;
    std::vector<int32_t> sources;
};

// Runs the routine on tightly packed data. A negative m only shrinks the buffers to zero and still
// reaches the routine unchanged, so its own handling of such counts is exercised. The fill of -7
// makes an output that was never written show up in the comparison.
Line line(const std::vector<double> &f, double a, double b, int32_t first, int32_t m, int32_t spacing)
{
    Line out{std::vector<double>(m > 0 ? m : 0, -7.0), std::vector<int32_t>(m > 0 ? m : 0, -7)};
    lower_envelope_1d(f.data(), out.values.data(), out.sources.data(), 1, (int32_t)f.size(), a, b, first, m,
                      spacing);
    return out;
}

// Output k lies at position first + k * spacing, and source q costs a * (x - q)^2 + b * (x - q) +
// f[q] there. The two expected vectors hold one entry per output, so they are empty when m is zero
// or negative.
struct LineCase {
    const char *name;
    std::vector<double> f;
    double a, b;
    int32_t first, m, spacing;
    std::vector<double> values;
    std::vector<int32_t> sources;
};
// GoogleTest finds this overload through the argument's type and shows the case's name in place of
// a dump of its bytes.
void PrintTo(const LineCase &c, std::ostream *os) { *os << c.name; }

class LineCases : public ::testing::TestWithParam<LineCase> {};

TEST_P(LineCases, ValuesAndSources)
{
    const LineCase &c = GetParam();
    const Line out = line(c.f, c.a, c.b, c.first, c.m, c.spacing);
    // Exact equality is right here because the table holds small integers, which doubles represent
    // and combine without rounding.
    EXPECT_EQ(out.values, c.values);
    EXPECT_EQ(out.sources, c.sources);
}

// Worked numbers for two rows. In tieOnBoundary, position 1 costs 1 - 1 + 0 = 0 from source 0 and
// also 0 from source 1, while position 2 costs 4 - 2 = 2 against 1 - 1 = 0 and so moves on to
// source 1. In negativeSpacing the positions are 4 and 0: position 4 picks source 2 at cost 4, and
// position 0 keeps it at cost 4 although source 0 would cost 0.
INSTANTIATE_TEST_SUITE_P(
    Worked, LineCases,
    ::testing::Values(
        // one sample: a x^2 + b x + f(0) at -2, 0, 2, 4
        LineCase{"oneSample", {3}, 2, 1, -2, 4, 2, {9, 3, 13, 39}, {0, 0, 0, 0}},
        // position 1 lies on the boundary: the smaller source wins
        LineCase{"tieOnBoundary", {0, 0}, 1, -1, 0, 3, 1, {0, 0, 0}, {0, 0, 1}},
        // three parabolas crossing at one point: the middle one is dropped
        LineCase{"threeCross", {0, 1, 0}, 1, 0, 0, 3, 1, {0, 1, 0}, {0, 0, 2}},
        // negative a gives the maximum
        LineCase{"negativeA", {0, 5, 0}, -1, 0, 0, 3, 1, {4, 5, 4}, {1, 1, 1}},
        LineCase{"spacingZero", {4, 0, 4}, 1, 0, 2, 3, 0, {1, 1, 1}, {1, 1, 1}},
        // the walk never moves back: both outputs use the first one's choice
        LineCase{"negativeSpacing", {0, 10, 0, 10}, 1, 0, 4, 2, -4, {4, 4}, {2, 2}},
        LineCase{"noOutputs", {1, 2}, 1, 0, 0, 0, 1, {}, {}},
        LineCase{"negativeCount", {1, 2}, 1, 0, 0, -3, 1, {}, {}},
        // outputs far outside the samples reach the end parabolas
        LineCase{"outside", {0, 0, 0}, 1, 0, -3, 2, 8, {9, 9}, {0, 2}}),
    [](const ::testing::TestParamInfo<LineCase> &i) { return std::string(i.param.name); });

TEST(Line, NaNSamplesStopNothingAndRemoveNothing)
{
    // boundaries with the NaN sample are NaN: it is never removed, and the
    // walk never passes its left boundary
    const Line out = line({0, NaN, 0}, 1, 0, 0, 3, 1);
    // Source 0 serves all three outputs, hence the squares 0, 1 and 4. Sample 2 would cost 0 at
    // position 2 but lies behind the NaN boundary.
    EXPECT_EQ(out.sources, (std::vector<int32_t>{0, 0, 0}));
    EXPECT_EQ(out.values, (std::vector<double>{0, 1, 4}));
}

TEST(Line, DegenerateCostsStayInsideTheLine)
{
    // a = 0: boundaries are infinite or NaN; infinite samples likewise.
    // Whatever the choice, it is a real source and nothing outside is touched.
    const std::vector<std::vector<double>> fs = {
        {3, 1, 2, 0}, {Inf, 0, -Inf, 1}, {-Inf, -Inf, 5, Inf}, {1e300, -1e300, 1e300, 0}};
    for (const auto &f : fs)
        for (double a : {0.0, 1e-300, 1.0, -0.0})
            for (double b : {0.0, 1.0, -1e300}) {
                // The eight outputs sit in the middle of sixteen elements, with four guard
                // elements on each side that must keep their fill.
                std::vector<double> buf(16, -5.0);
                std::vector<int32_t> src(16, -5);
                // Positions run from -3 to 4 over samples 0 to 3, so the walk is also tried on
                // both sides of the line.
                lower_envelope_1d(f.data(), buf.data() + 4, src.data() + 4, 1, 4, a, b, -3, 8, 1);
                for (int i = 0; i < 16; ++i) {
                    if (i < 4 || i >= 12) {
                        EXPECT_EQ(buf[i], -5.0);
                        EXPECT_EQ(src[i], -5);
                    } else {
                        // Only the source is checked, since with these inputs the cost itself may
                        // be infinite or NaN.
                        EXPECT_GE(src[i], 0);
                        EXPECT_LT(src[i], 4);
                    }
                }
            }
}

// With a sample count of zero there is no source to name, so the three requested outputs keep
// their old contents. The null sample pointer is acceptable only because of that count.
TEST(Line, NoSamplesWritesNothing)
{
    std::vector<double> v(3, 2.0);
    std::vector<int32_t> s(3, 2);
    lower_envelope_1d(nullptr, v.data(), s.data(), 1, 0, 1, 0, 0, 3, 1);
    EXPECT_EQ(v, std::vector<double>(3, 2.0));
    EXPECT_EQ(s, std::vector<int32_t>(3, 2));
}

// One stride serves the samples and both outputs. Source 1 wins everywhere: it costs 1 + 1 = 2 at
// positions 0 and 2, against 5 for the sample lying there. The -1 entries between the outputs must
// survive.
TEST(Line, StridedLinesTouchOnlyTheirElements)
{
    // samples 5, 1, 5 at stride 3, outputs at stride 3 too
    std::vector<double> f = {5, 9, 9, 1, 9, 9, 5, 9, 9};
    std::vector<double> v(9, -1);
    std::vector<int32_t> s(9, -1);
    lower_envelope_1d(f.data(), v.data(), s.data(), 3, 3, 1, 0, 0, 3, 1);
    EXPECT_EQ(v, (std::vector<double>{2, -1, -1, 1, -1, -1, 2, -1, -1}));
    EXPECT_EQ(s, (std::vector<int32_t>{1, -1, -1, 1, -1, -1, 1, -1, -1}));
}

TEST(Line, FarPositionsDoNotOverflow)
{
    // positions and their squares beyond 32 bits stay defined and exact
    const Line out = line({0, 0}, 1, 0, 2000000000, 3, 2000000000);
    // The positions are 2, 4 and 6 thousand million, the last two above the 32-bit limit of
    // 2147483647. Source 1 is the nearer sample for each of them.
    EXPECT_EQ(out.sources, (std::vector<int32_t>{1, 1, 1}));
    const double d = 2000000000.0 - 1;
    // The square is about 4e18, more than the 53 bits a double holds exactly, so the expected
    // value is formed by the same double multiplication and rounds the same way.
    EXPECT_EQ(out.values[0], d * d);
    EXPECT_EQ(out.values[2], (3 * 2000000000.0 - 1) * (3 * 2000000000.0 - 1));
}

// ------------------------------------------------------------------- entry

standin::entry_fn quadenv()
{
    // Loaded on the first call and then shared by every test that asks for it.
    static standin::entry_fn f = load_plugin("quadenv");
    return f;
}

// The three outputs of one call, column-major, with rows following size_y and cols following
// size_x. Unlike the sources of the line routine, ix and iy count from 1. Everything stays empty
// when the call failed.
struct Maps {
    std::vector<double> values;
    std::vector<int32_t> ix, iy;
    size_t rows = 0, cols = 0;
};

// Reads the data as 32-bit integers without checking the class, so it fits int32 arrays only.
std::vector<int32_t> ints_of(const mxArray *a)
{
    const int32_t *p = (const int32_t *)mxGetData(a);
    return std::vector<int32_t>(p, p + mxGetNumberOfElements(a));
}

// Puts the map first and the scalars after it, in the order the entry point expects: quadratic and
// linear coefficient for x, the same pair for y, start_x, start_y, size_x, size_y, spacing.
std::vector<mxArray *> args(mxArray *input, std::vector<double> s)
{
    std::vector<mxArray *> in = {input};
    for (double v : s) in.push_back(dscalar(v));
    return in;
}

// Makes one call with three outputs, checks success and the output classes, and copies the results
// out. Tests that expect an error go through expect_refused instead.
Maps run(mxArray *input, std::vector<double> scalars)
{
    Call c(args(input, scalars));
    c.run(quadenv(), 3);
    EXPECT_FALSE(c.r.failed) << c.r.message;
    Maps m;
    // The fatal assertions of GoogleTest cannot be used in a function that returns a value, so a
    // failed call is recorded above and left here before its outputs are read.
    if (c.r.failed) return m;
    EXPECT_EQ(c.r.blocks_left, 0);
    EXPECT_EQ(mxGetClassID(c.out[0]), mxDOUBLE_CLASS);
    EXPECT_EQ(mxGetClassID(c.out[1]), mxINT32_CLASS);
    EXPECT_EQ(mxGetClassID(c.out[2]), mxINT32_CLASS);
    m.rows = mxGetM(c.out[0]);
    m.cols = mxGetN(c.out[0]);
    m.values = doubles_of(c.out[0]);
    m.ix = ints_of(c.out[1]);
    m.iy = ints_of(c.out[2]);
    return m;
}

TEST(Entry, TwoByThreeExample)
{
    // rows (0, 0, 8) and (6, 0, 0), column-major
    const Maps m = run(dbl(2, 3, {0, 6, 0, 0, 8, 0}), {1, 0, 1, 0, 1, 1, 3, 2, 1});
    EXPECT_EQ(m.rows, 2u);
    EXPECT_EQ(m.cols, 3u);
    // The top left output takes the 6 one row below at 6 - 1 = 5, ahead of the 8 two columns away
    // at 8 - 4 = 4. Below it, the 6 itself stays at no cost.
    EXPECT_EQ(m.values, (std::vector<double>{5, 6, 7, 6, 8, 7}));
    EXPECT_EQ(m.ix, (std::vector<int32_t>{1, 1, 3, 3, 3, 3}));
    EXPECT_EQ(m.iy, (std::vector<int32_t>{2, 2, 1, 1, 1, 1}));
}

TEST(Entry, OneByOneExample)
{
    const Maps m = run(dbl(1, 1, {5}), {1, 0, 2, 0, 1, 1, 2, 2, 1});
    // The unequal coefficients show which axis is which: one row down costs 2 and gives 3, one
    // column across costs 1 and gives 4, and both together give 5 - 3 = 2.
    EXPECT_EQ(m.values, (std::vector<double>{5, 3, 4, 2}));
    EXPECT_EQ(m.ix, (std::vector<int32_t>{1, 1, 1, 1}));
    EXPECT_EQ(m.iy, (std::vector<int32_t>{1, 1, 1, 1}));
}

TEST(Entry, FractionsTruncateAndStartsOutsideAreFine)
{
    // start_x 2.9 -> column position 1; size_x 2.9 -> 2 columns; start_y -0.5 -> row -1
    const Maps a = run(dbl(2, 3, {0, 6, 0, 0, 8, 0}), {1, 0, 1, 0, 2.9, -0.5, 2.9, 1.2, 1});
    const Maps b = run(dbl(2, 3, {0, 6, 0, 0, 8, 0}), {1, 0, 1, 0, 2, 0, 2, 1, 1});
    EXPECT_EQ(a.values, b.values);
    EXPECT_EQ(a.ix, b.ix);
    EXPECT_EQ(a.iy, b.iy);
    EXPECT_EQ(a.cols, 2u);
    // row position -1, column positions 1 and 2: the 8 at (0, 2) wins both,
    // at cost 1 + 1 and 1 + 0
    EXPECT_EQ(a.values, (std::vector<double>{6, 7}));
    EXPECT_EQ(a.iy, (std::vector<int32_t>{1, 1}));
    EXPECT_EQ(a.ix, (std::vector<int32_t>{3, 3}));
}

TEST(Entry, ZeroSizesGiveEmptyMapsOfTheirClasses)
{
    // The count that is not zero must survive in the shape: sizes 0 and 2 give a 2 x 0 map. The
    // classes are checked inside run.
    for (auto sz : {std::pair<double, double>{0, 2}, {2, 0}, {0, 0}}) {
        const Maps m = run(dbl(2, 2, {1, 2, 3, 4}), {1, 0, 1, 0, 1, 1, sz.first, sz.second, 1});
        EXPECT_EQ(m.rows, (size_t)sz.second);
        EXPECT_EQ(m.cols, (size_t)sz.first);
    }
}

/* The maximum over all cells of the cost expression, the way a user would
 * write it, and the cell that attains it. */
TEST(Entry, MatchesBruteForceOnRandomIntegerMaps)
{
    std::mt19937 rng(3);
    for (int trial = 0; trial < 300; ++trial) {
        const int M = 1 + rng() % 6, N = 1 + rng() % 6;
        std::vector<double> in(M * N);
        for (double &v : in) v = double(int(rng() % 41) - 20);
        // Coefficients, cells and positions are all integers, so every cost is exact and can be
        // compared with ==, whatever order the terms are added in.
        const double qx = 1 + rng() % 3, qy = 1 + rng() % 3;
        const double lx = int(rng() % 5) - 2, ly = int(rng() % 5) - 2;
        const int sx = int(rng() % 7) - 2, sy = int(rng() % 7) - 2;
        // The spacing runs from -1 to 3, and either size may be 0, in which case only the element
        // count is checked.
        const int nx = rng() % 5, ny = rng() % 5, step = int(rng() % 4) + (rng() % 5 == 0 ? -1 : 0);
        const Maps m = run(dbl(M, N, in), {qx, lx, qy, ly, double(sx), double(sy), double(nx), double(ny),
                                           double(step)});
        ASSERT_EQ(m.values.size(), size_t(nx * ny));
        for (int c = 0; c < nx; ++c)
            for (int r = 0; r < ny; ++r) {
                const int at = r + c * ny;
                // The starts count from 1 as the caller gives them, while the cell indices i and j
                // count from 0.
                const double x = (sx - 1) + c * step, y = (sy - 1) + r * step;
                // The penalty is subtracted from the cell, so larger is better. The offsets are
                // output minus source, and that direction matters for the sign of the linear
                // terms.
                auto cost = [&](int i, int j) {
                    const double dy = y - i, dx = x - j;
                    return in[i + j * M] - qy * dy * dy - ly * dy - qx * dx * dx - lx * dx;
                };
                double best = -Inf;
                for (int i = 0; i < M; ++i)
                    for (int j = 0; j < N; ++j) best = std::max(best, cost(i, j));
                if (step < 0 && (r > 0 || c > 0)) {
                    // a negative spacing repeats the first choice, evaluated here
                    EXPECT_EQ(m.values[at], cost(m.iy[at] - 1, m.ix[at] - 1));
                    continue;
                }
                EXPECT_EQ(m.values[at], best) << "trial " << trial;
                // These bounds are asserted before the reported cell is used as an index below,
                // where a wrong one would read outside the map.
                ASSERT_GE(m.iy[at], 1);
                ASSERT_LE(m.iy[at], M);
                ASSERT_GE(m.ix[at], 1);
                ASSERT_LE(m.ix[at], N);
                // Several cells can tie for the maximum, so the test asks that the reported cell
                // attains it and not that it is one particular cell.
                EXPECT_EQ(cost(m.iy[at] - 1, m.ix[at] - 1), best) << "trial " << trial;
            }
    }
}

/* The plug-in (column pass, then the row pass in bands of rows) against the
 * plain transform with strided lines, on maps of fractional values and
 * grids with several bands and a partial one. */
TEST(Entry, MatchesTheStridedTransformBitForBit)
{
    std::mt19937_64 rng(12);
    std::uniform_real_distribution<double> u(-10.0, 10.0);
    for (int trial = 0; trial < 60; ++trial) {
        const int64_t M = 1 + rng() % 40, N = 1 + rng() % 40;
        std::vector<double> in(M * N);
        for (double &v : in) v = u(rng);
        // About one trial in five has a negative qx. The row pass then runs with a positive
        // coefficient and takes a minimum along x, while the column pass still takes a maximum.
        const double qx = (rng() % 5 == 0 ? -1 : 1) * (0.01 + std::fabs(u(rng)) / 10), lx = u(rng) / 10;
        const double qy = 0.01 + std::fabs(u(rng)) / 10, ly = u(rng) / 10;
        const int32_t sx = (int32_t)(rng() % 20) - 5, sy = (int32_t)(rng() % 20) - 5;
        const int32_t X = (int32_t)(rng() % 30), Y = (int32_t)(rng() % 30);
        const int32_t step = (int32_t)(rng() % 4) - (rng() % 6 == 0 ? 2 : 0);
        const Maps m = run(dbl(M, N, in), {qx, lx, qy, ly, (double)sx, (double)sy, (double)X, (double)Y, (double)step});

        // The column pass turns each of the N columns of M cells into Y values, so its result is Y
        // x N. The row pass then turns each of those Y rows of N values into X outputs.
        std::vector<double> colv(Y * N), values(X * Y);
        std::vector<int32_t> cols(Y * N), ix(X * Y), iy(X * Y);
        // The coefficients are negated because the routine adds its cost to the sample, whereas
        // the entry point subtracts it.
        for (int64_t j = 0; j < N; ++j)
            ref_lower_envelope_1d({in.data() + j * M, 1, (int32_t)M, -qy, -ly}, sy - 1, Y, step,
                                  {colv.data() + j * Y, cols.data() + j * Y, 1});
        for (int64_t r = 0; r < Y; ++r)
            ref_lower_envelope_1d({colv.data() + r, Y, (int32_t)N, -qx, -lx}, sx - 1, X, step,
                                  {values.data() + r, ix.data() + r, Y});
        for (int64_t at = 0; at < X * Y; ++at) {
            const int64_t r = at % Y;
            // Chains the two passes: ix names the winning column, and cols holds the row that
            // column had chosen for output row r. This lookup needs ix still counting from 0, so
            // ix is raised to its one-based form only afterwards. With Y = 0 the loop has no turns
            // and the modulo never divides by zero.
            iy[at] = cols[r + ix[at] * Y] + 1;
            ix[at] += 1;
        }
        // Fractional values round at each step, so equality holds only while both sides do the
        // same arithmetic in the same order.
        ASSERT_EQ(m.values, values) << "trial " << trial;
        ASSERT_EQ(m.ix, ix) << "trial " << trial;
        ASSERT_EQ(m.iy, iy) << "trial " << trial;
    }
}

/* The transform in 1 to 7 parts gives the bits of one part: random maps
 * with NaN and infinite cells, positive, zero and negative spacings, grids
 * that start outside the input, a band count that leaves parts idle. */
TEST(Transform, EveryPartCountGivesTheSameBits)
{
    std::mt19937_64 rng(31);
    std::uniform_real_distribution<double> u(-10.0, 10.0);
    for (int trial = 0; trial < 80; ++trial) {
        const int64_t M = 1 + rng() % 50, N = 1 + rng() % 50;
        std::vector<double> in(M * N);
        for (double &v : in) {
            // Three cells in forty on average are special, one each of NaN and the two infinities,
            // so many lines mix them with ordinary values.
            const int pick = (int)(rng() % 40);
            v = pick == 0 ? NAN : pick == 1 ? INFINITY : pick == 2 ? -INFINITY : u(rng);
        }
        // Both quadratic coefficients are handed over already negative here, the sign that selects
        // a maximum.
        const transform_costs costs = {-(0.01 + std::fabs(u(rng)) / 10), u(rng) / 10, -(0.01 + std::fabs(u(rng)) / 10),
                                       u(rng) / 10};
        const int32_t step = (int32_t)(rng() % 5) - 2;
        const transform_grid grid = {(int32_t)(rng() % 30) - 10, (int32_t)(rng() % 60) - 10, (int32_t)(1 + rng() % 40),
                                     (int32_t)(1 + rng() % 90), step};
        const int64_t cells = (int64_t)grid.size_x * grid.size_y;
        std::vector<double> v1(cells);
        std::vector<int32_t> x1(cells), y1(cells);
        const transform_scratch s1(M, N, grid, 1);
        distance_transform(in.data(), M, N, costs, grid, {v1.data(), x1.data(), y1.data()}, s1.block, 1);
        for (int parts = 2; parts <= 7; ++parts) {
            std::vector<double> v(cells);
            std::vector<int32_t> x(cells), y(cells);
            // The scratch block is built for the same part count that is passed to the transform,
            // so the two numbers must change together.
            const transform_scratch sp(M, N, grid, parts);
            distance_transform(in.data(), M, N, costs, grid, {v.data(), x.data(), y.data()}, sp.block, parts);
            // Compares bytes because NaN is unequal to itself: equal maps that contain one would
            // fail an ordinary comparison. It also tells 0 from -0.
            ASSERT_EQ(0, std::memcmp(v.data(), v1.data(), 8 * cells)) << "trial " << trial << " parts " << parts;
            ASSERT_EQ(x, x1) << "trial " << trial << " parts " << parts;
            ASSERT_EQ(y, y1) << "trial " << trial << " parts " << parts;
        }
    }
}

/* Through the plug-in, with BLOCKFIT_THREADS: a call large enough to be
 * split gives the same maps for every thread count. */
TEST(Plugin, EveryThreadCountGivesTheSameMaps)
{
    std::mt19937_64 rng(32);
    std::uniform_real_distribution<double> u(-1.0, 1.0);
    std::vector<double> map(300 * 300);
    for (double &v : map) v = u(rng);
    std::vector<std::vector<unsigned char>> first;
    for (const char *threads : {"1", "2", "3", "7"}) {
        ThreadCount tc(threads);
        Call c(args(dbl(300, 300, map), {0.05, 0.01, 0.03, -0.02, -4, 3, 290, 280, 1}));
        c.run(quadenv(), 3);
        ASSERT_FALSE(c.r.failed) << c.r.message;
        std::vector<std::vector<unsigned char>> maps = {bytes_of(c.out[0]), bytes_of(c.out[1]), bytes_of(c.out[2])};
        // The first pass, with one thread, supplies the reference for the other three counts.
        if (first.empty())
            first = maps;
        else
            EXPECT_EQ(maps, first) << "threads " << threads;
    }
}

TEST(Line, MatchesThePlainRoutine)
{
    std::mt19937_64 rng(13);
    std::uniform_real_distribution<double> u(-100.0, 100.0);
    for (int trial = 0; trial < 400; ++trial) {
        const int32_t n = 1 + (int32_t)(rng() % 60), m = (int32_t)(rng() % 60);
        std::vector<double> f(n);
        // About one sample in seven is a whole number, which makes equal values and ties more
        // likely than fractions alone would.
        for (double &v : f) v = rng() % 7 == 0 ? std::round(u(rng)) : u(rng);
        // Every ninth trial has a = 0, where the parabolas become straight lines. The others range
        // from -2 to 2, so minimum and maximum are both covered.
        const double a = trial % 9 == 0 ? 0.0 : u(rng) / 50, b = u(rng) / 20;
        const int32_t first = (int32_t)(rng() % 80) - 10, spacing = (int32_t)(rng() % 5) - 1;
        const Line fast = line(f, a, b, first, m, spacing);
        Line plain{std::vector<double>(m, -7.0), std::vector<int32_t>(m, -7)};
        ref_lower_envelope_1d({f.data(), 1, n, a, b}, first, m, spacing, {plain.values.data(), plain.sources.data(), 1});
        ASSERT_EQ(fast.sources, plain.sources) << "trial " << trial;
        // Two NaN values count as a match, since == would reject them.
        for (int32_t j = 0; j < m; ++j)
            ASSERT_TRUE(fast.values[j] == plain.values[j] || (std::isnan(fast.values[j]) && std::isnan(plain.values[j])))
                << "trial " << trial;
    }
}

/* The first n boundaries as bit patterns (a boundary can be NaN). */
std::vector<uint32_t> bound_bits(const std::vector<float> &bound, int64_t n)
{
    std::vector<uint32_t> bits(n);
    std::memcpy(bits.data(), bound.data(), 4 * n);
    return bits;
}

/* Lines built side by side give each line's own envelope, entry for
 * entry, whatever the others do: 1 to 19 lines (full groups of eight, a
 * group of four, single lines), lengths 1 and 2, zero and negative
 * quadratic coefficients, ties, infinities that undercut the first
 * parabola, groups of unit strides and groups that mix in a stride of 3. */
TEST(Line, ManyBuildEachLinesOwnEnvelope)
{
    std::mt19937_64 rng(17);
    std::uniform_real_distribution<double> u(-100.0, 100.0);
    for (int trial = 0; trial < 300; ++trial) {
        const int count = 1 + (int)(rng() % 19);
        const int32_t n = 1 + (int32_t)(rng() % 40);
        const double a = trial % 9 == 0 ? 0.0 : u(rng) / 50, b = u(rng) / 20;
        // The samples and results live in these vectors, while lines and envs only point into
        // them. Each vector must have its final size before its pointer is taken.
        std::vector<std::vector<double>> f(count);
        std::vector<envelope_line> lines(count);
        std::vector<std::vector<int32_t>> pos(count, std::vector<int32_t>(n, -7)), ref_pos = pos;
        // A line of n samples keeps at most n parabolas, and those need n + 1 boundaries, one more
        // than there are positions.
        std::vector<std::vector<float>> bound(count, std::vector<float>(n + 1, -7.0f)), ref_bound = bound;
        std::vector<envelope> envs(count);
        for (int l = 0; l < count; ++l) {
            const int64_t stride = trial % 2 && l % 3 == 2 ? 3 : 1;
            f[l].resize(n * stride);
            // The elements between strided samples get random values too, so a read at the wrong
            // stride would be likely to change the envelope.
            for (double &v : f[l]) {
                const uint64_t kind = rng() % 13;
                v = kind == 0 ? (rng() % 2 ? Inf : -Inf) : kind < 3 ? std::round(u(rng) / 10) : u(rng);
            }
            lines[l] = {f[l].data(), stride, n, a, b};
            envs[l] = {pos[l].data(), bound[l].data()};
        }
        envelope_build_many(lines.data(), envs.data(), count);
        for (int l = 0; l < count; ++l) {
            // The single-line build returns the index k of its last parabola, so k + 1 positions
            // and k + 2 boundaries are meaningful. Later entries are left out of the comparison
            // because they may hold leftovers.
            const int64_t k = envelope_build(lines[l], {ref_pos[l].data(), ref_bound[l].data()});
            ASSERT_EQ(std::vector<int32_t>(pos[l].begin(), pos[l].begin() + k + 1),
                      std::vector<int32_t>(ref_pos[l].begin(), ref_pos[l].begin() + k + 1))
                << "trial " << trial << " line " << l;
            ASSERT_EQ(bound_bits(bound[l], k + 2), bound_bits(ref_bound[l], k + 2)) << "trial " << trial << " line " << l;
        }
    }
}

/* A grid with no rows or no columns gives empty maps of the asked shape and
 * takes no scratch sized by the other count: under a 1 MB cap on any one
 * block, a grid of 0 x (2^31 - 1) is answered. */
TEST(Plugin, EmptyGridTakesNothingLarge)
{
    // An int32 map with one entry per column of the larger grid would need about 8 GB, so any
    // block sized by the nonzero count alone would exceed this cap.
    standin::set_allocation_limit(1u << 20);
    for (auto size : {std::pair<double, double>{2147483647.0, 0}, {0, 2147483647.0}, {0, 0}}) {
        Call c(args(dbl(3, 2, {1, 2, 3, 4, 5, 6}), {1, 0, 1, 0, 1, 1, size.first, size.second, 1}));
        c.run(quadenv(), 3);
        ASSERT_FALSE(c.r.failed) << c.r.message;
        EXPECT_EQ(c.r.callocs, 0);
        for (int k = 0; k < 3; ++k) {
            EXPECT_EQ(mxGetM(c.out[k]), (size_t)size.second);
            EXPECT_EQ(mxGetN(c.out[k]), (size_t)size.first);
        }
    }
    // Puts the limit back so that later tests in the same process are not held to 1 MB.
    standin::set_allocation_limit(0);
}

class QuadenvRefusals : public ::testing::TestWithParam<Refusal> {};

TEST_P(QuadenvRefusals, ClearErrorNothingCreated) { expect_refused(quadenv(), GetParam()); }

// A complete valid argument list. Each refusal below departs from it in one respect, so the error
// can be traced to that change.
std::vector<mxArray *> good() { return args(dbl(1, 1, {5}), {1, 0, 1, 0, 1, 1, 2, 2, 1}); }
// Replaces argument i, counted from 0, whereas the messages count from 1: with(7, ...) is reported
// as argument or input 8. The old array is destroyed here, and the new one takes its place in the
// list.
std::vector<mxArray *> with(int i, mxArray *a)
{
    std::vector<mxArray *> in = good();
    mxDestroyArray(in[i]);
    in[i] = a;
    return in;
}

const char *const bad = "blockfit:quadenv:badScalar";

// Each row carries a function that builds the arguments, so no arrays are created while the table
// itself is set up. The numbers at the end are the output count and, where given, the input count:
// nineInputs asks for 3 and 9, oneOutput for 1 and 10. Sizes are refused below 0, while starts and
// spacing may be negative down to -2147483647.
INSTANTIATE_TEST_SUITE_P(
    Table, QuadenvRefusals,
    ::testing::Values(
        Refusal{"nineInputs", good, "blockfit:quadenv:nargin", "Wrong number of inputs", 3, 9},
        Refusal{"oneOutput", good, "blockfit:quadenv:nargout", "Wrong number of outputs", 1, 10},
        Refusal{"singleInput", [] { return with(0, sgl(1, 1, {5})); }, "blockfit:quadenv:invalidInput",
                "Invalid input", 3},
        Refusal{"int32Input", [] { return with(0, standin::make(mxINT32_CLASS, 1, 1)); },
                "blockfit:quadenv:invalidInput", "Invalid input", 3},
        Refusal{"sparseInput", [] { return with(0, standin::make_sparse(2, 2, 1)); }, "blockfit:quadenv:sparse",
                "Argument 1 must be a full array, not sparse.", 3},
        Refusal{"sparseScalar", [] { return with(7, standin::make_sparse(1, 2, 1)); }, "blockfit:quadenv:sparse",
                "Argument 8 must be a full array, not sparse.", 3},
        Refusal{"complexInput", [] { return with(0, standin::make_complex(mxDOUBLE_CLASS, 2, 2)); },
                "blockfit:quadenv:complex", "Argument 1 is complex; it must be real.", 3},
        Refusal{"complexScalar", [] { return with(9, standin::make_complex(mxDOUBLE_CLASS, 1, 1)); },
                "blockfit:quadenv:complex", "Argument 10 is complex; it must be real.", 3},
        Refusal{"noRows", [] { return with(0, dbl(0, 3, {})); }, "blockfit:quadenv:emptyInput",
                "Input 1 is 0 x 3; it needs at least one row and one column.", 3},
        Refusal{"noColumns", [] { return with(0, dbl(2, 0, {})); }, "blockfit:quadenv:emptyInput",
                "Input 1 is 2 x 0; it needs at least one row and one column.", 3},
        Refusal{"emptyScalar", [] { return with(4, dbl(0, 0, {})); }, "blockfit:quadenv:emptyScalar",
                "Input 5 (lin_y) is empty.", 3},
        Refusal{"negativeSize", [] { return with(7, dscalar(-1)); }, bad,
                "Input 8 (size_x) is -1; it must be a finite number from 0 to 2147483647.", 3},
        Refusal{"nanSize", [] { return with(8, dscalar(NaN)); }, bad,
                "Input 9 (size_y) is nan; it must be a finite number from 0 to 2147483647.", 3},
        Refusal{"hugeStart", [] { return with(5, dscalar(3e9)); }, bad,
                "Input 6 (start_x) is 3000000000; it must be a finite number from -2147483647 to 2147483647.", 3},
        Refusal{"infiniteSpacing", [] { return with(9, dscalar(-Inf)); }, bad,
                "Input 10 (spacing) is -inf; it must be a finite number from -2147483647 to 2147483647.", 3}),
    refusal_name);

} // namespace
