/* Training to a stated accuracy: passes of dual coordinate descent with
 * shrinking, stopped by the duality gap.
 *
 * The problem. Examples e = 1..N have block-sparse columns x_e (column
 * e - 1 of the feature matrix X), targets b_e and groups (examples with the
 * same identifier); P lists weight indices kept at 0 or above. The primal:
 *
 *   min over w   F(w) = 1/2 |w|^2 + beta * sum over groups g of H_g(w),
 *                H_g(w) = max(0, max over e in g of (b_e - w.x_e)),
 *   subject to   w_i >= 0 for i in P.
 *
 * Its dual. Write H_g(w) = max over u_e >= 0 with sum_g u_e <= 1 of
 * sum_g u_e (b_e - w.x_e) and alpha_e = beta u_e: F(w) is the max over the
 * set A (alpha_e >= 0, and sum over e in g of alpha_e <= beta for every
 * g) of 1/2 |w|^2 + sum_e alpha_e b_e - w.v, v = sum_e alpha_e x_e. Swapping
 * the min and the max, the min over w >= 0 on P of 1/2 |w|^2 - w.v is
 * reached at w = Pi(v) (v_i, or max(0, v_i) for i in P) and is
 * -1/2 |Pi(v)|^2, so the dual is
 *
 *   max over alpha in A   D(alpha) = sum_e b_e alpha_e - 1/2 |Pi(v)|^2,
 *
 * and F(w) >= D(alpha) for every feasible w and alpha in A, with equality
 * at the optimum. The gap F(Pi(v)) - D(alpha), relative to F, bounds how far
 * the model w = Pi(v) is from the optimum: the stopping test.
 *
 * The algorithm. Each pass is dualfit's pass (descent.h) over a visit
 * order drawn from the seed: a single step per visit along e, or a pair
 * step with the group's partner when the group is full. The gradient of
 * -D along e is Pi(v).x_e - b_e and |x_e|^2 bounds its curvature (Pi moves
 * no point further from another), so the steps of dualfit on w = Pi(v)
 * raise D. With P empty, Pi(v) = v and the pass is dualfit's pass, bit for
 * bit. With P listed, the solver keeps v, and after each step sets
 * w = Pi(v) on the indices the step touched (dualfit instead projects w
 * itself, which settles elsewhere).
 *
 * Shrinking: a pass clears the flag of an example it finds at 0 with a
 * positive gradient, and later passes visit only the flagged (active)
 * examples. Every few passes the gap is computed over all examples (with
 * the exact sum v = sum_e alpha_e x_e and the scores of every example);
 * shrunk examples whose gradient has turned non-positive are active again,
 * and the run stops only when the gap over all examples is below tol.
 *
 * Weights and losses. With each example weighted, a group's bound is
 * beta times its examples' weight (equal within the group), in the primal
 * and as the cap of its duals' sum. The squared hinge (loss.h) replaces
 * each group's hinge by c_e max(0, b_e - w.x_e)^2 over groups of one
 * example: its dual adds -alpha_e^2 / (4 c_e) to D and has no upper bound,
 * and the same passes, shrinking and checks solve it with its gradient
 * and curvature. Logistic regression (loss.h) replaces it by
 * c_e log(1 + exp(b_e - w.x_e)): its duals stay strictly inside
 * (0, c_e), a warm start's at a bound moved just inside before the first
 * pass, and each step solves its one-variable problem by Newton's method;
 * nothing is shrunk. It trains in one partition (partitioned.h's line
 * search is exact for quadratic duals only). */
#ifndef BLOCKFIT_SOLVER_H
#define BLOCKFIT_SOLVER_H

#include "compute/blocksparse.h"
#include "compute/grouping.h"
#include "compute/loss.h"

#include <stdint.h>

/* The training data. Columns, identifiers and P are the caller's to have
 * checked (the gateway checks them as dualfit does). */
struct solver_problem {
    block_matrix X;         /* N columns, padded or compact: column e - 1 is x_e */
    int64_t N;
    const int32_t *ids;     /* R x N: column e - 1 identifies e's group; R = 0: one group of all */
    int64_t R;
    const float *b;         /* N targets */
    double beta;            /* the group bound, >= 0 */
    const uint32_t *P;      /* K indices of w (from 1) kept >= 0 */
    int64_t K;
    int64_t dim;            /* length of w: at least every index a column names */
    const double *example_weights; /* N weights, each 0 or more, equal within a group; null: all 1 */
    solver_loss loss;
};

struct solver_options {
    int64_t passes;         /* the most passes */
    double tol;             /* stop when gap <= tol * primal */
    uint32_t seed;          /* of the visit orders */
    double seconds;         /* stop after a pass once this much time has gone; <= 0: no limit */
    bool shrinking;
    int threads;            /* for the gap checks */
    block_form form;        /* the kernels' compiled form */
};

/* One pass as the solver reports it. The gap's figures are those of the
 * last check up to this pass; checked says whether this pass made one. */
struct solver_record {
    int64_t pass;
    double seconds;         /* since the solver began */
    int64_t active;         /* examples visited in this pass */
    bool checked;
    double primal, dual, gap;  /* gap = primal - dual */
};

/* Called on the calling thread after every pass, with its record; false
 * stops the run there (the caller was asked to stop: Ctrl-C). */
struct solver_report {
    bool (*each)(void *context, const solver_record &record);
    void *context;
};

enum solver_stop { SOLVER_CONVERGED = 1, SOLVER_PASS_LIMIT = 2, SOLVER_TIME_LIMIT = 3, SOLVER_STOPPED = 4 };

struct solver_result {
    int64_t passes;
    solver_stop stop;
    double primal, dual, gap;  /* of the returned w and alpha */
};

/* What the solver changes. alpha (N) holds a warm start on entry (zeros
 * for none) and the duals on return; w (dim) receives the model Pi(v) for
 * the exact v = sum_e alpha_e x_e of the returned duals; running (dim, may
 * be null) receives the duals' sum as the passes kept it (with P empty,
 * dualfit's w). */
struct solver_state {
    double *alpha;
    double *w;
    double *running;
};

/* Bytes of scratch solve needs for this problem. */
int64_t solver_scratch_bytes(const solver_problem &pr);

/* The largest index any of the N columns of X (checked) names, 0 when
 * none names one. */
int64_t solver_dimension(const block_matrix &X, int64_t N);

/* Bytes of scratch solver_start_fault needs for N examples. */
int64_t solver_start_scratch_bytes(int64_t N);

/* The N examples' groups, numbered in example order, in scratch of
 * solver_start_scratch_bytes(N) bytes: each group's duals summed from
 * alpha, or from the visit numbers (sums nobody reads) when alpha is
 * null. *order receives the sort's scratch of N entries, free again. */
descent_groups solver_group_all(const solver_problem &pr, const double *alpha, void *scratch, int32_t **order);

/* Whether alpha (N duals) is a point of the dual's feasible set A, where
 * a warm start must lie: every dual finite and 0 or more, and each
 * group's duals summing (in example order) to at most its bound (beta,
 * times the weight when weighted; for the squared hinge no limit but 0
 * for an example of bound 0), up to a
 * relative 1e-9 of rounding (the passes clamp a sum that far over). 0 when
 * it is; else the first example (from 1) whose dual, or whose group's sum,
 * is at fault, that sum in *group_sum and its cap in *bound. scratch: solver_start_scratch_bytes
 * bytes, 64-byte aligned. Cost: the grouping's radix sort of the examples
 * and one walk. */
int64_t solver_start_fault(const solver_problem &pr, const double *alpha, void *scratch, double *group_sum,
                           double *bound);

/* The squared norm of example e's column, in stored order, as q for
 * dualfit. */
double solver_norm(const solver_problem &pr, int64_t e);

/* The visit order of pass `pass` (from 1) over the `count` active examples
 * (example numbers from 1, in `active`): the same list shuffled by a
 * generator drawn from the seed and the pass, the same on every platform.
 * Written to v as doubles, dualfit's visit list. */
void solver_visit_order(uint32_t seed, int64_t pass, const int32_t *active, int64_t count, double *v);

/* The group state a pass over the n visits (example numbers from 1, as
 * doubles) starts from, as dualfit's grouping leaves it for that list:
 * each visited group's dual sum added in visit order, its partner the
 * last visited example with a positive dual; group_of: each example's
 * group, from 1. */
void solver_start_groups(const int32_t *group_of, const double *alpha, const double *visits, int64_t n,
                         const descent_groups &groups);

/* An example's mark in a run's shrunk array (one byte each): active, set
 * aside, or set aside with its gradient found not positive at a check
 * (the partitions mark those; SOLVER_BRING_TURNED brings them back). */
enum shrink_mark { SHRINK_ACTIVE = 0, SHRINK_ASIDE = 1, SHRINK_ASIDE_TURNED = 2 };

/* Shrinking: of the `count` examples a pass visited (from 1, in active),
 * those it left flagged stay, in order; the others are marked in shrunk
 * (1) and set aside. Returns how many stay. */
int64_t solver_shrink(int32_t *active, int64_t count, const unsigned char *flags, unsigned char *shrunk);

/* w = Pi(v): v (dim elements), with the entries listed in P (K of them,
 * from 1) that are negative set to 0; w may be v. */
void solver_project(const double *v, const uint32_t *P, int64_t K, double *w, int64_t dim);

/* When the gap is checked: after 2N visits at first; then, from how fast
 * the last two checks saw the gap fall, about as many visits as should
 * bring it to tol, between N/4 and 2N (a check reads every stored value,
 * about what N visits read). */
struct solver_schedule {
    int64_t visits_since, next_check;
    double last_gap;  /* of the last check; HUGE_VAL before the first */
};

/* The schedule before the first pass. */
solver_schedule solver_schedule_start(int64_t N);

/* Whether a check follows a pass (or round) that visited `visits`
 * examples (added to the schedule's count), given whether it is the last
 * one allowed and how many examples stay active after it. */
bool solver_check_due(solver_schedule *s, int64_t visits, bool last, int64_t active_after);

/* After a check with this gap and primal: the visits until the next; the
 * gap is kept for the one after. */
void solver_reschedule(solver_schedule &s, double gap, double primal, int64_t N, double tol);

/* A check also comes when the active examples have settled, however few
 * they are (the visits' schedule alone waits for about N visits, which
 * takes thousands of passes over a few active examples): when the range
 * of the projected gradients of a pass (descent_band) has fallen to
 * SETTLED_BAND times that of the first pass, or, after a check, to
 * SETTLED_BAND times that of the pass that made it; at least
 * N / SETTLED_VISITS visits after the last check, since a check reads as
 * much as N visits do. */
enum { SETTLED_VISITS = 16 };
static const double SETTLED_BAND = 0.1;
struct solver_settling {
    double due;  /* the range that brings a check; below 0 before the first pass */
};
solver_settling solver_settling_start();

/* Whether the pass whose projected gradients spread over `band` brings a
 * check, with the schedule's visits since the last. */
bool solver_settled(const solver_settling &s, double band, const solver_schedule &schedule, int64_t N);

/* The range due from now on: SETTLED_BAND times `band` (after the first
 * pass, and after each check, with the band of the pass it followed). */
void solver_settle(solver_settling *s, double band);

/* Whether a check brings back every example set aside, not only those
 * whose gradient is no longer positive: only when nothing is left to
 * visit. (The others are at 0 with a positive gradient at the check's
 * exact w: a pass over them changes nothing, and a later check brings
 * back any that the passes turn.) */
bool solver_brings_all(int64_t active);

/* The result of a check at pass `pass`: converged when the gap
 * primal - dual is at most tol * primal, else the limit that ends the
 * run if this is its last check. */
solver_result solver_judge(double primal, double dual, int64_t pass, bool out_of_time, double tol);

/* The loop every runner shares (one pass in process, partitions on a crew
 * of threads, partitions on Dask), kept as state so that each leaves its
 * schedule, checks and stop to this one place. After each round (a pass,
 * or every partition's round and their summed step) the runner says what
 * the round did and learns whether the gap is checked: when the visits'
 * schedule says so, when the active examples have settled, at the last
 * round allowed, or when nothing is left to visit. After a check it says
 * the gap's terms and learns which set-aside examples come back; then
 * whether the run stops. */
struct solver_driver {
    int64_t N, passes;
    double tol, seconds;
    solver_schedule schedule;
    solver_settling settling;
    int64_t active;          /* after the last round */
    bool out_of_time, last;  /* of the last round */
    solver_record record;    /* of the last round; seconds are the runner's to set */
    solver_result result;    /* of the last check */
};

/* The driver of a run over N examples with these options. */
solver_driver solver_drive(int64_t N, const solver_options &opt);

/* Round `round` visited `visits` examples and left `active` active; its
 * projected gradients spread over `band` (descent_band's most - least over
 * every visit); it ended `elapsed` seconds into the run. Whether a check
 * follows. */
bool solver_round_done(solver_driver *d, int64_t round, int64_t visits, int64_t active, double band,
                       double elapsed);

/* Which set-aside examples a check brings back: those whose gradient is
 * no longer positive at the check's w, or every one. */
enum solver_bring { SOLVER_BRING_NONE = 0, SOLVER_BRING_TURNED = 1, SOLVER_BRING_ALL = 2 };

/* The check after the last round found this primal and dual: the result
 * judged, the schedule moved on; which examples come back. */
solver_bring solver_checked(solver_driver *d, double primal, double dual);

/* Which examples a check after the last round will bring back, known
 * before its gap is (a runner may start the next round with the check). */
solver_bring solver_bring_after_check(const solver_driver &d);

/* Whether the run stops after the last round: it was checked, and
 * converged or was the last allowed. */
bool solver_stops(const solver_driver &d);

/* What a round did, as the driver reads it; and a check's terms. */
struct solver_round {
    int64_t visits, active;
    double band;  /* most - least projected gradient over its visits */
};
struct solver_gap_terms {
    double primal, dual;
};

/* The rounds of a run in process, to its stop, the same for every runner:
 * round(r, bring) runs round r, first bringing back the set-aside
 * examples a check asked for (a solver_bring);
 * check() makes the model of the duals so far and returns its gap's
 * terms; elapsed() the seconds since the run began. Every round is
 * reported; a report that says stop ends the run with a check of the
 * duals so far, unless the round had one. */
template <class Round, class Check, class Clock>
solver_result solver_run_rounds(solver_driver &d, const Round &round, const Check &check, const Clock &elapsed,
                                const solver_report &report)
{
    solver_bring bring = SOLVER_BRING_NONE;
    for (int64_t r = 1; r <= d.passes; ++r) {
        const solver_round done = round(r, bring);
        bring = SOLVER_BRING_NONE;
        if (solver_round_done(&d, r, done.visits, done.active, done.band, elapsed())) {
            const solver_gap_terms t = check();
            bring = solver_checked(&d, t.primal, t.dual);
        }
        d.record.seconds = elapsed();
        if (report.each && !report.each(report.context, d.record)) {
            if (!d.record.checked) {
                const solver_gap_terms t = check();
                solver_checked(&d, t.primal, t.dual);
            }
            d.result.stop = SOLVER_STOPPED;
            return d.result;
        }
        if (solver_stops(d)) return d.result;
    }
    if (d.result.passes == 0) {  /* no round: the warm start's gap */
        const solver_gap_terms t = check();
        solver_checked(&d, t.primal, t.dual);
    }
    return d.result;
}

/* Runs passes until the relative gap is at most tol, or the pass or time
 * limit is reached, or the report says stop (then the gap of the duals so
 * far is checked once more, so that w is their model); reports every
 * pass. scratch: solver_scratch_bytes
 * bytes, 64-byte aligned, any contents. Cost per pass: dualfit's pass over
 * the active examples plus a shuffle of them; per gap check, one walk over
 * every stored value to form v and one to score every example, shared
 * among the threads. */
solver_result solve(const solver_problem &pr, const solver_options &opt, const solver_state &st, void *scratch,
                    const solver_report &report);

#endif
