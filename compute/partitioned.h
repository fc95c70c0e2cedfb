/* Training in partitions: solver.h's problem, its examples split into
 * contiguous ranges (the partitions) that each work on alone between
 * rounds.
 *
 * The problem and its dual are solver.h's: max over alpha in A of
 * D(alpha) = sum_e b_e alpha_e - f(v), v = sum_e alpha_e x_e and
 * f(v) = 1/2 |Pi(v)|^2, whose gradient Pi(v) is 1-Lipschitz. A group never
 * spans two partitions, so A is the product of the partitions' own sets.
 *
 * The local subproblem. At the start of a round every partition k holds
 * the shared w = Pi(v) and changes only its own duals, by Delta, with
 * u = sum over its e of Delta_e x_e, raising
 *
 *   G_k(Delta) = sum_e b_e Delta_e - w.u - sigma/2 |u|^2,
 *
 * which bounds the change of D it would make alone from below when
 * sigma = 1. Its steps are the solver's steps (descent_steps.h) with the
 * gradient taken at the local w + sigma u and the curvatures |x_e|^2 and
 * x_e.x_j scaled by sigma; nothing is projected within the round. Each
 * partition keeps its own shrinking: a pass sets aside examples at 0 with
 * a positive gradient, and checks bring them back as the solver's do.
 *
 * The aggregation (Ma et al., "Adding vs. Averaging in Distributed
 * Primal-Dual Optimization", ICML 2015, with the line search of its
 * practical variants; Lee and Roth, "Distributed Box-Constrained
 * Quadratic Optimization for Dual Linear SVM", ICML 2015). The round's
 * steps are summed, U = sum_k u_k, and taken with the one scale gamma in
 * [0, 1] that maximises the bound
 *
 *   D(alpha + gamma Delta) >= D(alpha) + gamma (sum_e b_e Delta_e - w.U)
 *                             - gamma^2/2 |U|^2
 *
 * (f is 1-smooth; with P empty f is quadratic and the bound is D itself,
 * so the search is exact). Every gamma in [0, 1] stays in A, since no
 * group spans two partitions and A is convex; the bound at the best gamma
 * is positive whenever a partition moved, so D never falls. Where the
 * partitions' changes barely overlap gamma is near 1 and the round makes
 * the partitions' whole progress; where they overlap, gamma shrinks the
 * sum as the overlap asks. The next round's sigma comes from the overlap
 * the last one measured, rho = |U|^2 / sum_k |u_k|^2 (1 where the changes
 * do not overlap, their count where they are the same): sigma = 2 rho - 1,
 * within 1 .. the count. At sigma = rho the partitions' bounds would add
 * up to a bound of the summed step, were the overlap the same (sigma = the
 * count, CoCoA+'s safe choice, holds for any data); the steeper rule took
 * the fewest rounds of those measured on long blocks and on text
 * (PERFORMANCE.md), and keeps sigma = 1 for partitions that do not
 * overlap. Both figures are
 * reckoned by the driver alone, in fixed order, from numbers the
 * partitions return.
 *
 * The driver adds the partitions' changes u_k in partition order (each
 * element of U formed in that order), sets v = v + gamma U and w = Pi(v),
 * and each partition takes its step, alpha = alpha + gamma Delta. A check
 * of the gap computes each partition's exact sum of alpha_e x_e (in
 * example order), adds them in
 * partition order into v (which the rounds go on from), sets w = Pi(v),
 * and sums the partitions' terms, their group hinges at w and their
 * sum_e b_e alpha_e, in partition order: the same gap, stopping rule and
 * schedule as the solver's. Everything a partition computes depends only
 * on its examples, its state and w, so for a given partitioning and seed
 * the result has the same bits whatever runs the partitions, and in
 * whatever order. One partition is the solver itself (solve).
 *
 * The squared hinge (loss.h) runs the same rounds: its dual adds
 * -sum_e alpha_e^2 / (4 c_e), separable, so each partition's steps take
 * its diagonal term into their gradient and curvature, and the line
 * search its change along the step (each partition's slope and curvature
 * of that term, partition_round_result), still exact with P empty. */
#ifndef BLOCKFIT_PARTITIONED_H
#define BLOCKFIT_PARTITIONED_H

#include "compute/descent.h"
#include "compute/solver.h"

#include <stdint.h>

/* The most partitions a run is split into. */
enum { MOST_PARTITIONS = 65536 };

/* The partition of the n examples from example `first` (from 0): the
 * problem of those columns alone (their ids, targets, weights and
 * columns; P, beta, dim and the loss shared). */
solver_problem partition_of(const solver_problem &pr, int64_t first, int64_t n);

/* Whether the `partitions` ranges of `sizes` (contiguous ranges, in order,
 * summing to N) leave every group whole: 0 when they do, else the first
 * example (from 1) whose group has examples in an earlier partition.
 * scratch: solver_start_scratch_bytes(N) bytes, 64-byte aligned. */
int64_t partition_split_fault(const solver_problem &pr, const int64_t *sizes, int64_t partitions, void *scratch);

/* A partition's state between rounds, in the caller's memory (n: its
 * examples). A fresh state: alpha the warm start, active 1..n (count n),
 * shrunk all 0. */
struct partition_state {
    double *alpha;          /* n duals */
    double *step;           /* n: the last round's Delta, until partition_take_step takes it */
    int32_t *active;        /* the examples the next round visits (from 1), count of them */
    unsigned char *shrunk;  /* n shrink_marks: active; set aside; set aside, its gradient not positive
                               at the last check */
    int64_t *count;
};

/* What a partition's rounds and checks read of its examples, laid out
 * once (n entries each): their curvatures |x_e|^2 and their group
 * numbers. */
struct partition_layout {
    double *q;
    int32_t *group_of;      /* from 1 */
    int64_t groups;
};

/* Bytes of scratch partition_lay_out needs for n examples. */
int64_t partition_layout_scratch_bytes(int64_t n);

/* Fills lay.q and lay.group_of; returns the number of groups. scratch: partition_layout_scratch_bytes, 64-byte aligned.
 * Cost: one walk over the partition's values and a radix sort of its
 * examples by group. */
int64_t partition_lay_out(const solver_problem &partition, const partition_layout &lay, void *scratch);

/* What a round asks of a partition. */
struct partition_round_options {
    double sigma;           /* the local curvature scale, from partition_aggregate */
    int64_t k;              /* this one, from 0 */
    int64_t round;          /* from 1 */
    uint32_t seed;
    bool shrinking;
    solver_bring bring;     /* before the pass, bring back: none, those marked turned, or all set aside */
    block_form form;
};

/* Bytes of scratch one partition's round or check needs. */
int64_t partition_scratch_bytes(const solver_problem &partition);

/* What a round reports to the driver. */
struct partition_round_result {
    int64_t visits;
    double gain;            /* sum_e b_e Delta_e, in the pass's order; less, for the squared hinge, the
                               slope of its diagonal term (in example order) */
    double spread;          /* |u|^2 */
    double diagonal;        /* the curvature of the diagonal term along Delta (0 for the hinge) */
    descent_band band;      /* of the pass's projected gradients */
};

/* One round of a partition, `partition` (n examples): brings back examples as
 * opt.bring says, visits its active examples once in an order drawn from
 * the seed, the round and k, with the local subproblem's steps at the
 * shared w (dim), then sets aside those the pass flagged (when
 * shrinking). The duals stay as they were; st.step receives Delta and u
 * (dim) the change of v it makes. scratch: partition_scratch_bytes, 64-byte
 * aligned, any contents. Cost: a pass of the solver over the active
 * examples, two axpys a step instead of one, three walks over dim and two
 * over n. */
partition_round_result partition_round(const solver_problem &partition, const partition_layout &lay,
                                       const partition_round_options &opt, const partition_state &st, const double *w,
                                       double *u, void *scratch);

/* alpha_e = alpha_e + gamma step_e for the n examples: the round's step at
 * the driver's scale. */
void partition_take_step(double *alpha, const double *step, int64_t n, double gamma);

/* The partition's exact sum of alpha_e x_e, in example order, into out
 * (dim). scratch: partition_scratch_bytes. Cost: one walk over the columns of
 * its nonzero duals. */
void partition_sum(const solver_problem &partition, const double *alpha, double *out, block_form form, void *scratch);

/* A partition's terms of the gap at w. */
struct partition_terms {
    double losses;          /* sum over its groups of their loss terms (loss_sums_at), in group order */
    double gain;            /* the dual's separable part, sum over e of its gains, in example order */
    int64_t marked;         /* set-aside examples whose gradient is not positive (now marked 2) */
    int64_t set_aside;      /* all set-aside examples */
};

/* The terms at w (dim) of a partition, `partition`, marking the set-aside
 * examples a check may bring back. scratch: partition_scratch_bytes. Cost: one
 * dot per example (several columns side by side: block_dot_many). */
partition_terms partition_check(const solver_problem &partition, const partition_layout &lay, const partition_state &st,
                                const double *w, block_form form, void *scratch);

/* The driver's arithmetic, shared by every runner of the partitions. */

/* v += u, element by element (added to v in the order of the calls). */
void partition_add(double *v, const double *u, int64_t dim);

/* The driver's step after a round. */
struct partition_step {
    double gamma;           /* the scale of the summed step, in [0, 1] */
    double sigma;           /* the next round's curvature scale, 2 rho - 1 within [1, the count] */
    double overlap;         /* rho, 1 when nothing moved */
};

/* After a round of `partitions` partitions whose changes of v are the rows of
 * `changes` (partitions x dim, partition k's at k * dim), with their gains,
 * spreads and diagonals (partition_round_result): U = their sum in partition order (into
 * `sum`, dim), the scale gamma of the line search at w = Pi(v) (dim),
 * and v = v + gamma U (v may be w). sigma: this round's. The dot products
 * are summed by chunks of PARTITION_CHUNK elements, the chunks' sums in
 * chunk order, so that a runner may share the chunks among threads
 * (partition_sum_chunk, partition_scale, partition_move_chunk) and get
 * the same bits. Cost: partitions + 3 walks over dim. */
partition_step partition_aggregate(const double *changes, const double *gain, const double *spread,
                                   const double *diagonal, int64_t partitions, double sigma, const double *w, double *sum,
                                   double *v, int64_t dim);

/* partition_aggregate in its stages. */
enum { PARTITION_CHUNK = 2048 };
struct partition_along {
    double along, length;   /* w.U and |U|^2 over a chunk */
};
/* The number of chunks of dim elements. */
int64_t partition_chunks(int64_t dim);
/* Chunk c of the changes' sum (partitions rows of dim) into sum, each element
 * added in partition order. */
void partition_add_chunk(const double *changes, int64_t partitions, double *sum, int64_t dim, int64_t c);
/* Chunk c of U, and its terms of w.U and |U|^2. */
partition_along partition_sum_chunk(const double *changes, int64_t partitions, const double *w, double *sum, int64_t dim,
                                    int64_t c);
/* gamma and the next sigma from the chunks' terms, added in chunk order. */
partition_step partition_scale(const double *gain, const double *spread, const double *diagonal, int64_t partitions,
                               double sigma, const partition_along &total);
/* Chunk c of v = v + gamma U. */
void partition_move_chunk(double *v, const double *sum, double gamma, int64_t dim, int64_t c);

/* The primal and dual from the partitions' terms (one of each per partition, summed in
 * partition order) and w (dim). */
solver_gap_terms partition_gap(const double *losses, const double *gain, int64_t partitions, const double *w, int64_t dim,
                               double beta);

/* The partitions' bands of a round as one: the widest. */
descent_band partition_band(const descent_band *bands, int64_t partitions);

/* The partitioning a run takes when the caller leaves it to the data:
 * CHOSEN_PARTITIONS equal ranges where partitions pay, else one (the
 * solver on its own). They pay on a problem of at least CHOSEN_LEAST_N
 * examples and CHOSEN_LEAST_STORED stored elements (below that a round's
 * fixed costs outweigh what the threads save) whose first
 * CHOSEN_PROBE_ROUNDS rounds, from the warm start, find the partitions'
 * changes overlapping by at most CHOSEN_MOST_OVERLAP (rho, above). Where
 * the changes barely overlap (long blocks) the rounds stay within a small
 * multiple of one partition's passes; where common features couple the
 * partitions (text) they take several times as many, and rho says so from
 * the first round on; a feature every example holds (a bias) couples them
 * only after a few rounds, hence more than one. The choice
 * depends on the data, the warm start and the seed alone, never on the
 * threads, so every machine makes the same. */
enum { CHOSEN_PARTITIONS = 16, CHOSEN_LEAST_N = 4096, CHOSEN_PROBE_ROUNDS = 4 };
static const int64_t CHOSEN_LEAST_STORED = (int64_t)1 << 22;
static const double CHOSEN_MOST_OVERLAP = 2.0;

/* Whether a problem is large enough for `partitions` partitions to be tried: at
 * least CHOSEN_LEAST_N examples and CHOSEN_LEAST_STORED stored elements,
 * and no more than half an element per partition and index of w (the
 * partitions' changes and local models are partitions x dim doubles each: they
 * stay within the data's own size). Cost: a walk over the columns'
 * lengths. */
bool partitions_may_pay(const solver_problem &pr, int64_t partitions);

/* Whether the partitions = CHOSEN_PARTITIONS ranges of `sizes` (groups whole:
 * the caller has checked) pay, as above (partitions_may_pay first).
 * alpha: the warm start (N), left as it is (the rounds run on a copy).
 * scratch: partitioned_scratch_bytes(pr, sizes, partitions). Cost: a walk over the
 * columns' lengths, and for a problem large enough, the layouts, the
 * exact sum of the warm start and up to CHOSEN_PROBE_ROUNDS rounds, on
 * the threads. */
bool partitions_pay(const solver_problem &pr, const int64_t *sizes, int64_t partitions, const solver_options &opt,
                    double *alpha, void *scratch);

/* Bytes of scratch solve_partitioned needs. */
int64_t partitioned_scratch_bytes(const solver_problem &pr, const int64_t *sizes, int64_t partitions);

/* Runs rounds of the `partitions` partitions (sizes: their examples, summing to N,
 * groups whole) on up to opt.threads threads, partition k's state in its
 * slice of alpha, until the relative gap is at most tol, or a limit is
 * reached, or the report says stop; reports every round as a pass. w
 * receives Pi(v) for the exact v of the returned duals; st.running, when
 * given, v as the rounds kept it. partitions = 1 is solve. scratch:
 * partitioned_scratch_bytes, 64-byte aligned. */
solver_result solve_partitioned(const solver_problem &pr, const int64_t *sizes, int64_t partitions,
                                const solver_options &opt, const solver_state &st, void *scratch,
                                const solver_report &report);

#endif
