// The solver: dualfit's passes bit for bit, the same bits on every thread
// count, shrinking reaching the optimum of the full passes, and a gap that
// is never negative and closes. The partitioned solver: the same optimum,
// and the same bits whatever runs its partitions.
#include "compute/descent.h"
#include "compute/grouping.h"
#include "compute/partitioned.h"
#include "compute/solver.h"
#include "tests/random_columns.h"

#include <algorithm>
#include <numeric>

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <vector>

namespace {

/* A random training problem: columns of ascending, disjoint blocks with
 * values that vary in magnitude, targets around 1, and identifiers that
 * put examples in groups of one or several. */
struct Problem {
    int64_t dim;
    std::vector<std::vector<float>> cols;
    column_matrix X;
    std::vector<int32_t> ids;
    int64_t R;
    std::vector<float> b;
    std::vector<uint32_t> P;
    double beta;
    std::vector<double> weights;     /* empty: none */
    solver_loss loss = LOSS_HINGE;

    /* apart > 1: the examples in apart equal ranges, each range's columns
     * on features of their own */
    Problem(uint64_t seed, int64_t n, int64_t dim_, int group_size, int64_t listed, double beta_, int64_t apart = 1)
        : dim(dim_), cols(make_cols(seed, n, dim_, apart)), X(cols), R(1), beta(beta_)
    {
        std::mt19937_64 rng(seed + 1);
        for (int64_t e = 0; e < n; ++e) {
            ids.push_back((int32_t)(e / group_size) * 7 + 3);
            b.push_back((float)(0.5 + (rng() % 8) / 8.0));
        }
        for (int64_t i = 0; i < listed; ++i) P.push_back((uint32_t)(1 + rng() % dim));
    }
    /* 1 to 4 ascending, disjoint blocks of 1 to 6 values in -1 .. 1 */
    static std::vector<std::vector<float>> make_cols(uint64_t seed, int64_t n, int64_t all, int64_t apart)
    {
        const int64_t dim = all / apart;
        std::mt19937_64 rng(seed);
        std::uniform_real_distribution<double> u(-1.0, 1.0);
        std::vector<std::vector<float>> c;
        for (int64_t e = 0; e < n; ++e) {
            std::vector<float> col = {0.0f};
            int64_t next = 1 + (int64_t)(rng() % 8);
            const int64_t offset = e * apart / n * dim;
            for (int blocks = 1 + (int)(rng() % 4); blocks > 0 && next <= dim; --blocks) {
                const int64_t len = std::min<int64_t>(1 + (int64_t)(rng() % 6), dim - next + 1);
                col.push_back((float)(offset + next));
                col.push_back((float)(offset + next + len - 1));
                for (int64_t t = 0; t < len; ++t) col.push_back((float)u(rng));
                col[0] += 1.0f;
                next += len + 1 + (int64_t)(rng() % (dim / 4));
            }
            c.push_back(col);
        }
        return c;
    }
    solver_problem problem() const
    {
        return {{X.data.data(), X.rows, nullptr}, (int64_t)cols.size(), ids.data(), R, b.data(), beta, P.data(),
                (int64_t)P.size(), dim, weights.empty() ? nullptr : weights.data(), loss};
    }
};

/* Weights from 0.5 to 2, the same within each group (ids of equal
 * value are consecutive here). */
void weigh_by_group(Problem &p)
{
    p.weights.resize(p.cols.size());
    for (size_t e = 0; e < p.cols.size(); ++e) p.weights[e] = 0.5 + 0.5 * (double)((p.ids[e] / 7) % 4);
}

struct Solved {
    std::vector<double> alpha, w, running;
    solver_result result;
    std::vector<solver_record> records;
    int64_t stop_after = -1;  /* the report says stop after this pass */
};

Solved solve_it(const Problem &p, solver_options opt, int64_t stop_after = -1)
{
    const solver_problem pr = p.problem();
    Solved r;
    r.alpha.assign(pr.N, 0.0);
    r.w.assign(pr.dim, -1.0);
    r.running.assign(pr.dim, -1.0);
    std::vector<unsigned char> scratch((size_t)solver_scratch_bytes(pr) + 64);
    void *aligned = (void *)(((uintptr_t)scratch.data() + 63) & ~(uintptr_t)63);
    r.stop_after = stop_after;
    auto keep = [](void *context, const solver_record &rec) {
        Solved &solved = *(Solved *)context;
        solved.records.push_back(rec);
        return rec.pass != solved.stop_after;
    };
    r.result = solve(pr, opt, {r.alpha.data(), r.w.data(), r.running.data()}, aligned, {keep, &r});
    return r;
}

solver_options options(int64_t passes, double tol, bool shrinking, int threads = 1)
{
    return {passes, tol, 5, 0.0, shrinking, threads, block_best_form()};
}

bool same_bits(const std::vector<double> &a, const std::vector<double> &b)
{
    return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(double)) == 0;
}

} // namespace

/* With shrinking off and P empty, k passes of the solver leave the duals
 * and the running sum that k calls of dualfit leave, given its visit lists
 * and fresh flags each pass: the gateway's grouping and pass, run here as
 * the gateway runs them. */
TEST(Solver, SameBitsAsRepeatedDualfitPasses)
{
    for (int group_size : {1, 3}) {
        Problem p(11 + group_size, 60, 40, group_size, 0, 0.3);
        const solver_problem pr = p.problem();
        const int64_t N = pr.N, passes = 6;
        const Solved solved = solve_it(p, options(passes, 0.0, false));
        ASSERT_EQ(solved.result.passes, passes);

        std::vector<double> alpha(N, 0.0), w(p.dim, 0.0), q(N), v(N);
        std::vector<int32_t> all(N);
        for (int64_t e = 0; e < N; ++e) {
            q[e] = solver_norm(pr, e + 1);
            all[e] = (int32_t)(e + 1);
        }
        double acc = 0.0;
        for (int64_t pass = 1; pass <= passes; ++pass) {
            solver_visit_order(5, pass, all.data(), N, v.data());
            std::vector<unsigned char> flags(N, 1);
            std::vector<int32_t> group_of_visit(N, 0), order(4 * N);
            std::vector<descent_group> groups(N, descent_group{0.0, 0.0, 0});
            group_examples(p.ids.data(), p.R, alpha.data(), v.data(), N, order.data(),
                           {group_of_visit.data(), groups.data()});
            const descent_problem problem = {pr.X, pr.b, q.data(), nullptr, 0, nullptr, pr.beta,
                                             block_best_form(), nullptr};
            descent_pass(problem, {alpha.data(), w.data(), flags.data(), &acc, nullptr}, v.data(), N,
                         {group_of_visit.data(), groups.data()});
        }
        EXPECT_TRUE(same_bits(solved.alpha, alpha)) << "groups of " << group_size;
        EXPECT_TRUE(same_bits(solved.running, w)) << "groups of " << group_size;
    }
}

/* The gap checks share their work among threads; the result does not
 * depend on how many. */
TEST(Solver, SameBitsForEveryThreadCount)
{
    Problem p(3, 3000, 400, 2, 30, 0.5);
    const Solved one = solve_it(p, options(40, 1e-6, true, 1));
    for (int threads : {2, 3, 7}) {
        const Solved many = solve_it(p, options(40, 1e-6, true, threads));
        EXPECT_TRUE(same_bits(one.alpha, many.alpha)) << threads;
        EXPECT_TRUE(same_bits(one.w, many.w)) << threads;
        EXPECT_EQ(one.result.passes, many.result.passes) << threads;
    }
}

/* A report that says stop ends the run after that pass with the duals so
 * far and their model: the bits of a run limited to that many passes. */
TEST(Solver, StoppedFromOutsideKeepsTheDualsAndTheirModel)
{
    Problem p(5, 600, 80, 2, 10, 0.5);
    for (int64_t at : {1, 3, 7}) {
        const Solved limited = solve_it(p, options(at, 1e-12, true));
        const Solved stopped = solve_it(p, options(1000, 1e-12, true), at);
        EXPECT_EQ(stopped.result.stop, SOLVER_STOPPED) << at;
        EXPECT_EQ(stopped.result.passes, at);
        EXPECT_TRUE(same_bits(limited.alpha, stopped.alpha)) << at;
        EXPECT_TRUE(same_bits(limited.w, stopped.w)) << at;
        EXPECT_EQ(limited.result.gap, stopped.result.gap) << at;
    }
}

/* The gap is never negative, and closes: with and without shrinking, with
 * and without P, in groups of one and of several, the run converges to a
 * gap of at most tol, and the two runs' primals agree to within it. */
TEST(Solver, GapNeverNegativeAndShrinkingReachesTheSameOptimum)
{
    struct Case {
        int group_size;
        int64_t listed;
        double beta;
        solver_loss loss;
        bool weighted;
    } cases[] = {{1, 0, 1.0, LOSS_HINGE, false},        {1, 25, 0.2, LOSS_HINGE, false},
                 {4, 0, 0.7, LOSS_HINGE, false},        {3, 40, 2.0, LOSS_HINGE, false},
                 {3, 0, 0.7, LOSS_HINGE, true},         {1, 0, 1.0, LOSS_SQUARED_HINGE, false},
                 {1, 25, 0.2, LOSS_SQUARED_HINGE, true}, {1, 0, 5.0, LOSS_SQUARED_HINGE, true},
                 {1, 0, 1.0, LOSS_LOGISTIC, false},      {1, 25, 0.2, LOSS_LOGISTIC, true},
                 {1, 0, 50.0, LOSS_LOGISTIC, true}};
    for (const Case &c : cases) {
        const int64_t N = 400;
        Problem p(21 + c.group_size, N, 60, c.group_size, c.listed, c.beta);
        p.loss = c.loss;
        if (c.weighted) weigh_by_group(p);
        const double tol = 1e-9;
        const Solved full = solve_it(p, options(5000, tol, false));
        const Solved shrunk = solve_it(p, options(5000, tol, true));
        for (const Solved *r : {&full, &shrunk}) {
            EXPECT_EQ(r->result.stop, SOLVER_CONVERGED) << c.group_size << " " << c.listed;
            EXPECT_LE(r->result.gap, tol * r->result.primal);
            for (const solver_record &rec : r->records) {
                if (!rec.checked) continue;
                EXPECT_GE(rec.gap, -1e-12 * std::fabs(rec.primal)) << "pass " << rec.pass;
            }
            for (uint32_t k : p.P) EXPECT_GE(r->w[k - 1], 0.0);
        }
        EXPECT_NEAR(full.result.primal, shrunk.result.primal, 2 * tol * full.result.primal);
        /* shrinking visits fewer examples in its later passes */
        int64_t visited_full = 0, visited_shrunk = 0;
        for (const solver_record &rec : full.records) visited_full += rec.active;
        for (const solver_record &rec : shrunk.records) visited_shrunk += rec.active;
        /* (logistic regression's duals never sit at 0: nothing to set aside) */
        if (c.loss != LOSS_LOGISTIC) {
            EXPECT_LT(visited_shrunk * full.result.passes, visited_full * shrunk.result.passes)
                << "shrinking should visit fewer examples a pass on average";
        }
        /* a check brings back the examples its exact scores turn, not all
         * of those set aside: with each example its own group (groups set
         * aside members of full groups whatever their gradient, and those
         * come back at every check), once some are aside no pass visits
         * them all again */
        for (size_t i = 1; c.group_size == 1 && i < shrunk.records.size(); ++i)
            EXPECT_FALSE(shrunk.records[i].active == N && shrunk.records[i - 1].active < N)
                << c.group_size << " " << c.listed << ": pass " << shrunk.records[i].pass << " visited all";
    }
}

/* An example of whole weight k is k copies of it, each in its own
 * group: the same primal, the same optimum (both losses). Weights of 1
 * are no weights, bit for bit. */
TEST(Solver, WeightsAreCopiesOfTheExamples)
{
    for (solver_loss loss : {LOSS_HINGE, LOSS_SQUARED_HINGE, LOSS_LOGISTIC}) {
        Problem weighted(31, 150, 40, 1, 0, 0.8);
        weighted.loss = loss;
        weighted.weights.resize(150);
        for (int64_t e = 0; e < 150; ++e) weighted.weights[e] = (double)(e % 3);  /* 0, 1 or 2 copies */
        Problem copies = weighted;
        copies.weights.clear();
        copies.cols.clear();
        copies.ids.clear();
        copies.b.clear();
        for (int64_t e = 0; e < 150; ++e)
            for (int k = 0; k < (int)weighted.weights[e]; ++k) {
                copies.cols.push_back(weighted.cols[e]);
                copies.ids.push_back((int32_t)copies.ids.size() + 1);
                copies.b.push_back(weighted.b[e]);
            }
        copies.X = column_matrix(copies.cols);
        const double tol = 1e-10;
        const Solved a = solve_it(weighted, options(20000, tol, true));
        const Solved b = solve_it(copies, options(20000, tol, true));
        ASSERT_EQ(a.result.stop, SOLVER_CONVERGED) << loss;
        ASSERT_EQ(b.result.stop, SOLVER_CONVERGED) << loss;
        EXPECT_NEAR(a.result.primal, b.result.primal, 3 * tol * b.result.primal) << loss;
        /* the primal is strongly convex: its minimisers are close */
        double apart = 0.0;
        for (int64_t i = 0; i < weighted.dim; ++i) apart += (a.w[i] - b.w[i]) * (a.w[i] - b.w[i]);
        EXPECT_LE(apart, 8 * tol * b.result.primal) << loss;
        /* an example of weight 0 keeps its dual at 0 */
        for (int64_t e = 0; e < 150; e += 3) EXPECT_EQ(a.alpha[e], 0.0) << loss;

        Problem ones = weighted;
        ones.weights.assign(150, 1.0);
        Problem none = weighted;
        none.weights.clear();
        const Solved one = solve_it(ones, options(300, 1e-6, true)), plain = solve_it(none, options(300, 1e-6, true));
        EXPECT_TRUE(same_bits(one.alpha, plain.alpha)) << loss;
        EXPECT_TRUE(same_bits(one.w, plain.w)) << loss;
        EXPECT_EQ(one.result.gap, plain.result.gap) << loss;
    }
}

/* The visit order is a permutation of the active examples, the same for
 * the same seed and pass and different for another pass. */
// The visits to the next check are defined for any gap and tolerance:
// tol * primal past a double's range makes the estimate -inf (converted
// to an integer it would be undefined), a gap within tol a negative one.
TEST(Solver, ScheduleIsDefinedForAnyTolerance)
{
    struct Row {
        double tol, gap;
    };
    for (const Row &r : {Row{1e308, 0.25}, Row{0.9, 0.25}, Row{1e-3, 0.25}}) {
        solver_schedule s = solver_schedule_start(100);
        solver_reschedule(s, 0.5, 1e10, 100, r.tol);
        s.visits_since = 10;
        solver_reschedule(s, r.gap, 1e10, 100, r.tol);
        EXPECT_GE(s.next_check, 25) << r.tol;
        EXPECT_LE(s.next_check, 200) << r.tol;
        if (r.tol > 1e-3) {
            EXPECT_EQ(s.next_check, 25) << r.tol;
        }
    }
}

TEST(Solver, VisitOrderIsAPermutationFromTheSeed)
{
    std::vector<int32_t> active = {4, 9, 2, 7, 1, 30, 12};
    std::vector<double> a(7), b(7), c(7);
    solver_visit_order(9, 3, active.data(), 7, a.data());
    solver_visit_order(9, 3, active.data(), 7, b.data());
    solver_visit_order(9, 4, active.data(), 7, c.data());
    EXPECT_EQ(a, b);
    EXPECT_NE(a, c);
    std::vector<double> sorted = a, expected(active.begin(), active.end());
    std::sort(sorted.begin(), sorted.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(sorted, expected);
}

namespace {

std::vector<unsigned char> aligned_block(int64_t bytes, void **at)
{
    std::vector<unsigned char> block((size_t)bytes + 64);
    *at = (void *)(((uintptr_t)block.data() + 63) & ~(uintptr_t)63);
    return block;
}

Solved solve_in_parts(const Problem &p, const std::vector<int64_t> &sizes, solver_options opt)
{
    const solver_problem pr = p.problem();
    Solved r;
    r.alpha.assign(pr.N, 0.0);
    r.w.assign(pr.dim, -1.0);
    r.running.assign(pr.dim, -1.0);
    void *at = nullptr;
    auto block = aligned_block(partitioned_scratch_bytes(pr, sizes.data(), (int64_t)sizes.size()), &at);
    auto keep = [](void *context, const solver_record &rec) {
        ((Solved *)context)->records.push_back(rec);
        return true;
    };
    r.result = solve_partitioned(pr, sizes.data(), (int64_t)sizes.size(), opt,
                                 {r.alpha.data(), r.w.data(), r.running.data()}, at, {keep, &r});
    return r;
}

/* The rounds as another runner makes them (a cluster's driver): each
 * partition's state in memory of its own, copied in and out of every
 * call as if sent, the partitions run last to first, and only w, the
 * changes of v and the partitions' terms passed between them. */
Solved solve_by_hand(const Problem &p, const std::vector<int64_t> &sizes, solver_options opt)
{
    const solver_problem pr = p.problem();
    const int64_t K = (int64_t)sizes.size(), dim = pr.dim;
    struct Held {
        std::vector<double> alpha, step;
        std::vector<int32_t> active;
        std::vector<unsigned char> shrunk;
        int64_t count;
        std::vector<double> q;
        std::vector<int32_t> group_of;
        int64_t groups;
    };
    std::vector<Held> held;
    for (int64_t k = 0; k < K; ++k) {
        Held h{std::vector<double>(sizes[k], 0.0), std::vector<double>(sizes[k], 0.0), std::vector<int32_t>(sizes[k]),
               std::vector<unsigned char>(sizes[k], 0), sizes[k], std::vector<double>(sizes[k]),
               std::vector<int32_t>(sizes[k]), 0};
        for (int64_t e = 0; e < sizes[k]; ++e) h.active[e] = (int32_t)(e + 1);
        const solver_problem part = partition_of(pr, std::accumulate(sizes.begin(), sizes.begin() + k, int64_t(0)), sizes[k]);
        void *at = nullptr;
        auto block = aligned_block(partition_layout_scratch_bytes(part.N), &at);
        h.groups = partition_lay_out(part, {h.q.data(), h.group_of.data(), 0}, at);
        held.push_back(h);
    }
    auto with_state = [&](int64_t k, auto f) {
        Held copy = held[k];  /* the state as it arrives */
        const partition_state st = {copy.alpha.data(), copy.step.data(), copy.active.data(), copy.shrunk.data(),
                                    &copy.count};
        const solver_problem part = partition_of(pr, std::accumulate(sizes.begin(), sizes.begin() + k, int64_t(0)), sizes[k]);
        void *at = nullptr;
        auto block = aligned_block(partition_scratch_bytes(part), &at);
        auto out = f(part, partition_layout{copy.q.data(), copy.group_of.data(), copy.groups}, st, at);
        held[k] = copy;
        return out;
    };
    std::vector<double> v(dim), w(dim), u((size_t)(K * dim)), sum(dim), gain(K), spread(K), diagonal(K);
    auto exact = [&] {
        for (int64_t k = K - 1; k >= 0; --k)
            with_state(k, [&](const solver_problem &part, const partition_layout &, const partition_state &st, void *at) {
                partition_sum(part, st.alpha, &u[k * dim], opt.form, at);
                return 0;
            });
        std::fill(v.begin(), v.end(), 0.0);
        for (int64_t k = 0; k < K; ++k) partition_add(v.data(), &u[k * dim], dim);
        solver_project(v.data(), pr.P, pr.K, w.data(), dim);
    };
    exact();
    solver_driver d = solver_drive(pr.N, opt);
    Solved r;
    solver_bring bring = SOLVER_BRING_NONE;
    double sigma = 1.0;
    std::vector<descent_band> bands(K);
    for (int64_t round = 1; round <= opt.passes; ++round) {
        int64_t visits = 0, active = 0;
        for (int64_t k = K - 1; k >= 0; --k)
            visits += with_state(k, [&](const solver_problem &part, const partition_layout &lay, const partition_state &st, void *at) {
                const partition_round_options o = {sigma, k, round, opt.seed, opt.shrinking, bring, opt.form};
                const partition_round_result r = partition_round(part, lay, o, st, w.data(), &u[k * dim], at);
                gain[k] = r.gain;
                spread[k] = r.spread;
                diagonal[k] = r.diagonal;
                bands[k] = r.band;
                return r.visits;
            });
        bring = SOLVER_BRING_NONE;
        const partition_step step =
            partition_aggregate(u.data(), gain.data(), spread.data(), diagonal.data(), K, sigma, w.data(), sum.data(), v.data(), dim);
        solver_project(v.data(), pr.P, pr.K, w.data(), dim);
        sigma = step.sigma;
        for (int64_t k = K - 1; k >= 0; --k)
            with_state(k, [&](const solver_problem &part, const partition_layout &, const partition_state &st, void *) {
                partition_take_step(st.alpha, st.step, part.N, step.gamma);
                return 0;
            });
        for (int64_t k = 0; k < K; ++k) active += held[k].count;
        const descent_band band = partition_band(bands.data(), K);
        if (!solver_round_done(&d, round, visits, active, band.most - band.least, 0.0)) continue;
        exact();
        std::vector<double> losses(K), gain(K);
        for (int64_t k = K - 1; k >= 0; --k)
            with_state(k, [&](const solver_problem &part, const partition_layout &lay, const partition_state &st, void *at) {
                const partition_terms t = partition_check(part, lay, st, w.data(), opt.form, at);
                losses[k] = t.losses;
                gain[k] = t.gain;
                return 0;
            });
        const solver_gap_terms t = partition_gap(losses.data(), gain.data(), K, w.data(), dim, pr.beta);
        bring = solver_checked(&d, t.primal, t.dual);
        r.result = d.result;
        if (solver_stops(d)) break;
    }
    for (int64_t k = 0; k < K; ++k) r.alpha.insert(r.alpha.end(), held[k].alpha.begin(), held[k].alpha.end());
    r.w = w;
    r.running = v;
    return r;
}

} // namespace

/* A run whose active examples are few checks the gap once they settle,
 * not after visits enough for all N: 20,000 examples of which all but a
 * few are set aside early (each on feature 1 at a margin of its own), 20
 * holding against them (feature 1 negative, at the bound). */
TEST(Solver, ChecksWhenTheActiveExamplesSettle)
{
    Problem p(9, 20000, 8, 1, 0, 0.5);
    for (int64_t e = 0; e < 20000; ++e)
        p.cols[e] = e % 1000 == 0 ? std::vector<float>{1.0f, 1.0f, 2.0f, -1.0f, 0.25f}
                                 : std::vector<float>{1.0f, 1.0f, 1.0f, (float)(4.0 + (double)(e % 97) * 0.125)};
    p.X = column_matrix(p.cols);
    p.dim = 2;
    for (float &t : p.b) t = 1.0f;
    const Solved r = solve_it(p, options(10000, 1e-6, true));
    ASSERT_EQ(r.result.stop, SOLVER_CONVERGED);
    int64_t first_check = 0;
    for (const solver_record &rec : r.records)
        if (rec.checked && !first_check) first_check = rec.pass;
    EXPECT_LE(r.result.passes, 40) << "first check at pass " << first_check;
}

/* In partitions the run converges to the solver's optimum: with and
 * without P, groups of one and of several, shrinking on and off, two to
 * seven partitions of unequal sizes. */
TEST(Partitioned, ReachesTheSolversOptimum)
{
    struct Case {
        int group_size;
        int64_t listed;
        double beta;
        bool shrinking;
        std::vector<int64_t> sizes;
        solver_loss loss;
        bool weighted;
    } cases[] = {{1, 0, 1.0, true, {200, 200}, LOSS_HINGE, false},
                 {1, 25, 0.2, true, {100, 150, 150}, LOSS_HINGE, false},
                 {4, 0, 0.7, false, {120, 280}, LOSS_HINGE, false},
                 {3, 40, 2.0, true, {99, 3, 102, 96, 30, 30, 40}, LOSS_HINGE, false},
                 {3, 40, 2.0, true, {99, 3, 102, 96, 30, 30, 40}, LOSS_HINGE, true},
                 {1, 0, 1.0, true, {200, 200}, LOSS_SQUARED_HINGE, false},
                 {1, 25, 0.2, false, {100, 150, 150}, LOSS_SQUARED_HINGE, true}};
    for (const Case &c : cases) {
        Problem p(21 + c.group_size, 400, 60, c.group_size, c.listed, c.beta);
        p.loss = c.loss;
        if (c.weighted) weigh_by_group(p);
        const double tol = 1e-7;
        const Solved one = solve_it(p, options(5000, 1e-10, true));
        const Solved parts = solve_in_parts(p, c.sizes, options(20000, tol, c.shrinking));
        EXPECT_EQ(parts.result.stop, SOLVER_CONVERGED) << c.sizes.size();
        EXPECT_LE(parts.result.gap, tol * parts.result.primal);
        EXPECT_NEAR(one.result.primal, parts.result.primal, 1.01 * tol * one.result.primal) << c.sizes.size();
        for (const solver_record &rec : parts.records) {
            if (rec.checked) {
                EXPECT_GE(rec.gap, -1e-12 * std::fabs(rec.primal)) << "round " << rec.pass;
            }
        }
        for (uint32_t k : p.P) EXPECT_GE(parts.w[k - 1], 0.0);
        /* w is the model of the returned duals, and running the rounds' v */
        std::vector<double> v(p.dim, 0.0);
        for (int64_t e = 0; e < (int64_t)p.cols.size(); ++e)
            if (parts.alpha[e] != 0) block_axpy(v.data(), p.cols[e].data(), parts.alpha[e]);
        for (int64_t i = 0; i < p.dim; ++i) EXPECT_NEAR(parts.running[i], v[i], 1e-9 * (1 + std::fabs(v[i])));
    }
}

/* Partitions whose changes do not overlap (each on features of its own)
 * take the whole of every partition's step: the rounds to a tight gap do
 * not grow with their count. Where they overlap (the same examples on
 * shared features), more partitions take more rounds, within bounds. */
TEST(Partitioned, RoundsFollowTheOverlapNotTheCount)
{
    const double tol = 1e-6;
    struct Case {
        int64_t apart;
        std::vector<int64_t> sizes;
        double most;  /* rounds, against one partition's passes */
    } cases[] = {{4, {100, 100, 100, 100}, 1.25}, {8, {50, 50, 50, 50, 50, 50, 50, 50}, 1.25},
                 {1, {100, 100, 100, 100}, 3.0}, {1, {50, 50, 50, 50, 50, 50, 50, 50}, 3.0}};
    for (const Case &c : cases) {
        Problem p(5, 400, 800, 1, 0, 0.5, c.apart);
        const Solved one = solve_it(p, options(5000, tol, true));
        const Solved parts = solve_in_parts(p, c.sizes, options(5000, tol, true));
        ASSERT_EQ(one.result.stop, SOLVER_CONVERGED);
        ASSERT_EQ(parts.result.stop, SOLVER_CONVERGED) << c.apart << " " << c.sizes.size();
        EXPECT_LE((double)parts.result.passes, c.most * (double)one.result.passes)
            << c.apart << " apart, " << c.sizes.size() << " partitions: " << parts.result.passes << " rounds, "
            << one.result.passes << " passes";
    }
}

/* Where the caller leaves the partitioning to the data: 16 ranges for a
 * large problem whose partitions' changes barely overlap (each range on
 * features of its own), one where they overlap (every column also holds
 * a common feature, as a bias does) or the problem is small; the same
 * verdict on any number of threads, the warm start left as it was. */
TEST(Partitioned, DataChooseThePartitions)
{
    struct Case {
        int64_t n, apart, rows;
        bool common;
        bool pays;
    } cases[] = {{4096, 16, 1024, false, true},
                 {4096, 16, 1024, true, false},
                 {4096, 16, 64, false, false},   /* too few stored elements */
                 {2048, 16, 2048, false, false}}; /* too few examples */
    for (const Case &c : cases) {
        Problem p(3, c.n, 1600, 1, 0, 0.5, c.apart);
        if (c.common)
            for (auto &col : p.cols) {
                col[0] += 1.0f;
                col.insert(col.end(), {1601.0f, 1601.0f, 2.0f});
            }
        std::vector<float> data((size_t)(c.n * c.rows), 0.0f);
        for (int64_t e = 0; e < c.n; ++e) std::copy(p.cols[e].begin(), p.cols[e].end(), data.begin() + e * c.rows);
        solver_problem pr = p.problem();
        pr.X = {data.data(), c.rows, nullptr};
        pr.dim = 1601;
        std::vector<int64_t> sizes(CHOSEN_PARTITIONS);
        for (int64_t k = 0; k < CHOSEN_PARTITIONS; ++k)
            sizes[k] = c.n * (k + 1) / CHOSEN_PARTITIONS - c.n * k / CHOSEN_PARTITIONS;
        void *at = nullptr;
        auto block = aligned_block(partitioned_scratch_bytes(pr, sizes.data(), CHOSEN_PARTITIONS), &at);
        for (int threads : {1, 4}) {
            std::vector<double> alpha(c.n, 0.0), start = alpha;
            const bool pays = partitions_pay(pr, sizes.data(), CHOSEN_PARTITIONS, options(10, 1e-3, true, threads),
                                             alpha.data(), at);
            EXPECT_EQ(pays, c.pays) << c.n << " examples, " << c.rows << " rows, common " << c.common << ", "
                                    << threads << " threads";
            EXPECT_TRUE(same_bits(alpha, start));
        }
    }
}

/* The same bits for every thread count, and from a runner that keeps
 * each partition's state apart and runs them in another order. */
TEST(Partitioned, SameBitsWhateverRunsThePartitions)
{
    Problem hinge(8, 2000, 300, 3, 20, 0.5), squared(8, 2000, 300, 1, 20, 0.5);
    squared.loss = LOSS_SQUARED_HINGE;
    weigh_by_group(squared);
    for (const Problem *given : {&hinge, &squared}) {
    const Problem &p = *given;
    const std::vector<int64_t> sizes = {600, 699, 1, 700};
    const Solved one = solve_in_parts(p, sizes, options(60, 1e-6, true, 1));
    EXPECT_GT(one.result.passes, 3);
    for (int threads : {2, 3, 4}) {
        const Solved many = solve_in_parts(p, sizes, options(60, 1e-6, true, threads));
        EXPECT_TRUE(same_bits(one.alpha, many.alpha)) << threads;
        EXPECT_TRUE(same_bits(one.w, many.w)) << threads;
        EXPECT_EQ(one.result.gap, many.result.gap) << threads;
    }
    const Solved hand = solve_by_hand(p, sizes, options(60, 1e-6, true, 1));
    EXPECT_TRUE(same_bits(one.alpha, hand.alpha));
    EXPECT_TRUE(same_bits(one.w, hand.w));
    EXPECT_TRUE(same_bits(one.running, hand.running));
    EXPECT_EQ(one.result.passes, hand.result.passes);
    EXPECT_EQ(one.result.gap, hand.result.gap);
    }
}

/* A split that puts a group's examples in two partitions is found, at
 * the first example past the split. */
TEST(Partitioned, SplitFaultFindsAGroupAcrossPartitions)
{
    Problem p(4, 12, 30, 3, 0, 1.0);  /* groups of 3 */
    solver_problem pr = p.problem();
    void *at = nullptr;
    auto block = aligned_block(solver_start_scratch_bytes(pr.N), &at);
    struct Case {
        std::vector<int64_t> sizes;
        int64_t fault;
    } cases[] = {{{12}, 0}, {{3, 9}, 0}, {{6, 3, 3}, 0}, {{4, 8}, 5}, {{3, 2, 7}, 6}, {{3, 3, 3, 1, 2}, 11}};
    for (const Case &c : cases)
        EXPECT_EQ(partition_split_fault(pr, c.sizes.data(), (int64_t)c.sizes.size(), at), c.fault)
            << c.sizes.size();
    pr.R = 0;  /* one group of all */
    const std::vector<int64_t> two = {5, 7};
    EXPECT_EQ(partition_split_fault(pr, two.data(), 2, at), 6);
}
