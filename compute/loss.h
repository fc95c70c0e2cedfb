/* The loss a training minimises, as one policy that the pass's steps
 * (descent_steps.h), the checks of the solver and of the partitions, and
 * the duality gap read: a second loss is a second policy of the same
 * members, and the code that reads them stays as it is.
 *
 * The grouped hinge (descent.h, solver.h): the primal
 *
 *   P(w) = 1/2 |w|^2 + beta * sum over groups g of max(0, max over e in g of b_e - w.x_e),
 *
 * its dual D(alpha) = sum_e b_e alpha_e - 1/2 |w|^2 over 0 <= alpha_e with
 * each group's duals summing to at most beta, w = Pi(sum_e alpha_e x_e).
 * A visit's gradient is w.x_e - b_e; a single step moves alpha_e to
 * alpha_e - G / q_e within its group's room; a full group moves mass
 * between two of its examples (pair steps). */
#ifndef BLOCKFIT_LOSS_H
#define BLOCKFIT_LOSS_H

#include <math.h>
#include <stdint.h>

struct grouped_hinge {
    /* whether a full group moves mass between two of its examples */
    static const bool pair_steps = true;

    /* the most one dual may hold under the group bound */
    static inline double dual_upper(double beta) { return beta; }

    /* the dual's gradient along example e: its score minus its target */
    static inline double gradient(double score, float b) { return score - (double)b; }

    /* the curvature of the dual along example e, |x_e|^2 = q_e */
    static inline double curvature(double q) { return q; }

    /* the loss term of an example at gradient G, before its group's
     * largest is taken: its hinge value b_e - w.x_e */
    static inline double example_loss(double G) { return -G; }

    /* the primal term of a group whose examples' largest hinge value is
     * `highest` (beta times it, taken outside) */
    static inline double group_term(double highest) { return highest > 0 ? highest : 0.0; }

    /* the dual's linear part: b_e alpha_e, summed by the caller */
    static inline double dual_gain(float b, double alpha) { return (double)b * alpha; }

    /* primal and dual from |w|^2, the sum of the groups' terms and of the
     * gains */
    static inline double primal(double norm, double group_terms, double beta) { return 0.5 * norm + beta * group_terms; }
    static inline double dual(double norm, double gains) { return gains - 0.5 * norm; }
};

/* A loss's two sums of the gap over examples 0 .. n-1 at their scores:
 * each group's largest example loss (into highest, `groups` doubles;
 * group_of numbers the groups from 1), the groups' terms added in group
 * order, and the dual's gains in example order. The solver's check and a
 * partition's check both reckon the gap with it. */
struct loss_sums {
    double group_terms, gains;
};

template <class Loss>
static inline loss_sums loss_sums_at(const double *scores, const float *b, const double *alpha,
                                     const int32_t *group_of, int64_t n, int64_t groups, double *highest)
{
    for (int64_t g = 0; g < groups; ++g) highest[g] = -HUGE_VAL;
    for (int64_t e = 0; e < n; ++e) {
        const double h = Loss::example_loss(Loss::gradient(scores[e], b[e]));
        double &top = highest[group_of[e] - 1];
        if (h > top) top = h;
    }
    loss_sums s = {0.0, 0.0};
    for (int64_t g = 0; g < groups; ++g) s.group_terms += Loss::group_term(highest[g]);
    for (int64_t e = 0; e < n; ++e) s.gains += Loss::dual_gain(b[e], alpha[e]);
    return s;
}

#endif
