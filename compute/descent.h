/* One pass of dual coordinate descent with a bound per group of examples. */
#ifndef BLOCKFIT_DESCENT_H
#define BLOCKFIT_DESCENT_H

#include "compute/grouping.h"

#include "compute/blocksparse.h"
#include "compute/loss.h"

#include <stdint.h>

/* The problem. Example e has a block-sparse column x_e (column e of the
 * feature matrix X, padded or compact), a target b_e and a curvature q_e = |x_e|^2. With the
 * model w = sum_e alpha_e x_e (then projected to w_i >= 0 for i in P), the
 * pass works on
 *
 *   min over alpha  1/2 |w|^2 - sum_e b_e alpha_e
 *   subject to      0 <= alpha_e  and  sum over e in group g of alpha_e <= beta,
 *
 * the dual of a hinge-loss model whose hinge values are b_e - w.x_e.
 *
 * The algorithm. The visits v[0..n-1] are taken in list order. A visit
 * clamps alpha_e into 0..beta, computes the gradient G = w.x_e - b_e, raises
 * its group's loss to -G, clears flags[e-1] when alpha_e = 0 and G > 0, and
 * then takes either
 *   - a single step: alpha_e moves to the minimiser of the dual along e,
 *     clipped to 0..U, U being the room its group leaves under beta; or
 *   - a pair step, when the group is full and alpha_e should grow: mass
 *     delta moves from the group's partner j to e along x_e - x_j, clipped
 *     so both stay in 0..beta; the group's sum is unchanged.
 * Each change d of a dual is mirrored at once: w += d x_e (block_axpy),
 * acc[0] += b_e d, and the weights listed in P are projected to >= 0.
 * Gradients and gradient differences within 1e-12 of 0 count as 0. */
struct descent_problem {
    block_matrix X;              /* column e - 1 is x_e */
    const float *b;              /* targets */
    const double *q;             /* squared norms */
    const uint32_t *P;           /* K weight indices (from 1) kept >= 0 */
    int64_t K;
    const unsigned char *listed; /* one byte per weight, nonzero for those in P;
                                    not read when K is 0 */
    double beta;                 /* the group bound */
    block_form form;             /* the kernels' compiled form (block_best_form) */
    const double *example_weights; /* null; or each example's weight, its group's bound
                                    beta * example_weights[e - 1], equal within a group */
};

/* The largest and smallest projected gradient a pass met. */
struct descent_band {
    double most, least;
};

/* What the pass changes. */
struct descent_state {
    double *alpha;          /* duals, one per example */
    double *w;              /* weights */
    unsigned char *flags;   /* one per example */
    double *acc;            /* acc[0] only */
    descent_band *band;     /* widened by every visit's projected gradient; null: not asked for */
};

/* Runs the pass over the visits v[0..n-1] (whole example numbers from 1).
 * Group data come from group_examples and are updated as the pass goes;
 * Every group's loss must be zero on entry. Returns the sum of the
 * group losses, in group order. loss: the hinge above, or one of the
 * solver's other losses (loss.h: the squared hinge, logistic regression;
 * every example its own group).
 *
 * listed lets a step project only the listed entries it touched once the
 * pass has projected all of P. Cost per visit: one block_dot; a pair step
 * adds one block_dot and one block_pair_dot; each step that moves adds one
 * or two walks over the columns and a projection over the K entries of P
 * or over the touched ones. Allocates nothing. */
double descent_pass(const descent_problem &problem, const descent_state &state, const double *v, int64_t n,
                    const descent_groups &groups, solver_loss loss = LOSS_HINGE);

#endif
