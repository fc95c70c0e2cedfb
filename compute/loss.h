/* The losses a training minimises, each as one policy that the pass's
 * steps (descent_steps.h), the checks of the solver and of the
 * partitions, and the duality gap read: a loss is a policy of the same
 * members, and the code that reads them stays as it is.
 *
 * Example e's bound c_e is beta, or beta * weight_e when the examples
 * are weighted (the weights equal within a group).
 *
 * The grouped hinge (descent.h, solver.h): the primal
 *
 *   P(w) = 1/2 |w|^2 + sum over groups g of c_g max(0, max over e in g of b_e - w.x_e),
 *
 * its dual D(alpha) = sum_e b_e alpha_e - 1/2 |w|^2 over 0 <= alpha_e with
 * each group's duals summing to at most c_g, w = Pi(sum_e alpha_e x_e).
 * A visit's gradient is w.x_e - b_e; a single step moves alpha_e to
 * alpha_e - G / q_e within its group's room; a full group moves mass
 * between two of its examples (pair steps).
 *
 * The squared hinge, every example its own group: the primal
 *
 *   P(w) = 1/2 |w|^2 + sum_e c_e max(0, b_e - w.x_e)^2,
 *
 * its dual D(alpha) = sum_e (b_e alpha_e - alpha_e^2 / (4 c_e)) - 1/2 |w|^2
 * over alpha_e >= 0, with no upper bound (Hsieh et al., "A Dual Coordinate
 * Descent Method for Large-scale Linear SVM", ICML 2008: the diagonal term
 * 1/(2 c_e)). The gradient along e is w.x_e - b_e + alpha_e / (2 c_e), the
 * curvature q_e + 1/(2 c_e). An example of bound 0 pays nothing and keeps
 * its dual at 0.
 *
 * Logistic regression, every example its own group: the primal
 *
 *   P(w) = 1/2 |w|^2 + sum_e c_e log(1 + exp(b_e - w.x_e))
 *
 * (b_e = 0 and the label folded into x_e: the usual model), its dual
 * D(alpha) = sum_e (b_e alpha_e - c_e H(alpha_e / c_e)) - 1/2 |w|^2 over
 * 0 <= alpha_e <= c_e, H(u) = u log u + (1 - u) log(1 - u) (Yu, Huang and
 * Lin, "Dual coordinate descent methods for logistic regression and
 * maximum entropy models", Machine Learning 85, 2011). The gradient along
 * e is w.x_e - b_e + log(alpha_e / (c_e - alpha_e)), infinite at the
 * bounds, so the duals stay inside (0, c_e): a run starts them there, and
 * a step solves its one-variable problem by a modified Newton method
 * (logistic::next_dual). Nothing is ever shrunk (no dual sits at 0). */
#ifndef BLOCKFIT_LOSS_H
#define BLOCKFIT_LOSS_H

#include <math.h>
#include <stdint.h>

/* The losses by number, as a call names them (training.h). */
enum solver_loss { LOSS_HINGE = 1, LOSS_SQUARED_HINGE = 2, LOSS_LOGISTIC = 3 };

/* The closed-form step of the hinges: the minimiser along the dual,
 * alpha - G / curvature, clipped to 0 .. U. */
static inline double clipped_step(double A, double G, double curvature, double U)
{
    const double t = A - G / curvature;
    const double mt = t < 0 ? 0 : t;
    return mt > U ? U : mt;
}

struct grouped_hinge {
    /* whether a full group moves mass between two of its examples */
    static const bool pair_steps = true;
    /* whether a group's duals share its bound (else each dual has its own
     * upper limit, dual_upper) */
    static const bool grouped = true;

    /* the most one dual of bound c may hold */
    static inline double dual_upper(double c) { return c; }

    /* the dual's gradient along an example: its score minus its target */
    static inline double gradient(double score, float b, double, double) { return score - (double)b; }

    /* the curvature of the dual along an example, q = |x_e|^2 */
    static inline double curvature(double q, double) { return q; }

    /* an example's hinge value b_e - w.x_e, before its group's largest is
     * taken */
    static inline double example_loss(double score, float b) { return -(score - (double)b); }

    /* the primal term of a group whose examples' largest hinge value is
     * `highest` (its bound taken outside) */
    static inline double group_term(double highest) { return highest > 0 ? highest : 0.0; }

    /* an example's term of the dual's separable part, summed by the caller */
    static inline double dual_gain(float b, double alpha, double) { return (double)b * alpha; }

    /* what that part adds to the partitions' line search along a change
     * d of alpha, beyond b_e d: its slope, subtracted, and its curvature,
     * added */
    static inline double diagonal_slope(double, double, double) { return 0.0; }
    static inline double diagonal_curvature(double, double) { return 0.0; }

    /* a single step's new dual from A, at gradient G (score: w.x_e,
     * target b), curvature q = |x_e|^2, bound c and room U */
    static inline double next_dual(double A, double G, double, float, double q, double c, double U)
    {
        return clipped_step(A, G, curvature(q, c), U);
    }

    /* where a run starts a dual of bound c given alpha */
    static inline double start_dual(double alpha, double) { return alpha; }
};

struct squared_hinge {
    static const bool pair_steps = false;
    static const bool grouped = false;
    static inline double dual_upper(double c) { return c > 0 ? HUGE_VAL : 0.0; }
    static inline double gradient(double score, float b, double alpha, double c)
    {
        return c > 0 ? (score - (double)b) + alpha / (2.0 * c) : score - (double)b;
    }
    static inline double curvature(double q, double c) { return c > 0 ? q + 0.5 / c : q; }
    static inline double example_loss(double score, float b) { return -(score - (double)b); }
    static inline double group_term(double highest) { return highest > 0 ? highest * highest : 0.0; }
    static inline double dual_gain(float b, double alpha, double c)
    {
        return c > 0 ? (double)b * alpha - alpha * alpha / (4.0 * c) : 0.0;
    }
    /* -(alpha + t d)^2 / (4c) falls by t alpha d / (2c) + t^2/2 d^2 / (2c) */
    static inline double diagonal_slope(double alpha, double d, double c) { return c > 0 ? alpha * d / (2.0 * c) : 0.0; }
    static inline double diagonal_curvature(double d, double c) { return c > 0 ? d * d / (2.0 * c) : 0.0; }
    static inline double next_dual(double A, double G, double, float, double q, double c, double U)
    {
        return clipped_step(A, G, curvature(q, c), U);
    }
    static inline double start_dual(double alpha, double) { return alpha; }
};

struct logistic {
    static const bool pair_steps = false;
    static const bool grouped = false;
    static inline double dual_upper(double c) { return c; }
    static inline double gradient(double score, float b, double alpha, double c)
    {
        return c > 0 ? (score - (double)b) + log(alpha / (c - alpha)) : score - (double)b;
    }
    static inline double curvature(double q, double) { return q; }  /* the pair steps' only: none here */
    static inline double example_loss(double score, float b) { return -(score - (double)b); }
    /* log(1 + exp(h)), without overflow */
    static inline double group_term(double highest)
    {
        return highest > 0 ? highest + log1p(exp(-highest)) : log1p(exp(highest));
    }
    /* b alpha - c H(alpha / c) = b alpha - alpha log(alpha / c) - (c - alpha) log((c - alpha) / c) */
    static inline double dual_gain(float b, double alpha, double c)
    {
        if (!(c > 0)) return 0.0;
        const double rest = c - alpha;
        const double in = alpha > 0 ? alpha * log(alpha / c) : 0.0, out = rest > 0 ? rest * log(rest / c) : 0.0;
        return ((double)b * alpha - in) - out;
    }
    static inline double diagonal_slope(double, double, double) { return 0.0; }
    static inline double diagonal_curvature(double, double) { return 0.0; }

    /* The step: x in (0, c) minimising 1/2 q (x - A)^2 + k (x - A) + c H(x / c),
     * k = w.x_e - b (the gradient without the entropy's part). The
     * derivative at c/2 says which half holds the minimiser; the method
     * works on the distance s from that half's end (x itself, or c - x),
     * where the logarithm is steep and s keeps its precision, by Newton's
     * steps on s -> q (s - s0) + sign k + log(s / (c - s)), a step that
     * would leave (0, c) replaced by s times SHRINK. From either side of
     * the root the steps stay within (0, c/2] (the derivative is concave
     * there). */
    static inline double next_dual(double A, double, double score, float b, double q, double c, double)
    {
        if (!(c > 0)) return 0.0;
        static const double SHRINK = 0.1;
        static const int MOST_STEPS = 100;
        const double k = score - (double)b;
        const bool lower = q * (0.5 * c - A) + k >= 0;
        const double s0 = lower ? A : c - A, sign = lower ? 1.0 : -1.0;
        double s = s0 < 0.5 * c ? s0 : 0.5 * c;
        if (!(s > 0)) s = 0.5 * c;
        const double tol = 1e-12 * (1.0 + fabs(k) + q * s0);
        for (int step = 0; step < MOST_STEPS; ++step) {
            const double slope = (q * (s - s0) + sign * k) + log(s / (c - s));
            if (fabs(slope) <= tol) break;
            const double t = s - slope / (q + c / (s * (c - s)));
            const double next = t > 0 ? t : SHRINK * s;
            if (next == s) break;
            s = next;
        }
        /* the dual stays inside (0, c), where its gradient is finite */
        double x = lower ? s : c - s;
        const double top = nextafter(c, 0.0);
        if (x > top) x = top;
        if (!(x > 0)) x = nextafter(0.0, c);
        return x;
    }

    /* a dual at or past a bound starts just inside it: min(c / 1000, 1e-8) away */
    static inline double start_dual(double alpha, double c)
    {
        if (!(c > 0)) return 0.0;
        const double inside = 1e-3 * c < 1e-8 ? 1e-3 * c : 1e-8;
        if (!(alpha >= inside)) return inside;
        if (!(alpha <= c - inside)) return c - inside;
        return alpha;
    }
};

/* Example e's bound: beta, or beta times its weight. */
static inline double example_bound(double beta, const double *example_weights, int64_t e)
{
    return example_weights ? beta * example_weights[e] : beta;
}

/* The primal and dual from |w|^2, the sum of the groups' terms (each
 * times its weight, when weighted) and of the gains. */
static inline double loss_primal(double norm, double group_terms, double beta)
{
    return 0.5 * norm + beta * group_terms;
}
static inline double loss_dual(double norm, double gains)
{
    return gains - 0.5 * norm;
}

/* A loss's two sums of the gap over examples 0 .. n-1 at their scores:
 * each group's largest term (into highest, `groups` doubles; group_of
 * numbers the groups from 1), times its weight when weighted, the groups'
 * terms added in group order; and the dual's gains in example order. The
 * solver's check and a partition's check both reckon the gap with it. A
 * group's term is its largest example's (group_term rises with the hinge
 * value and the weights are equal within a group), so with weights each
 * example's weighted term is taken before the largest, the same value. */
struct loss_sums {
    double group_terms, gains;
};

template <class Loss>
static inline loss_sums loss_sums_at(const double *scores, const float *b, const double *alpha,
                                     const int32_t *group_of, int64_t n, int64_t groups, double beta,
                                     const double *example_weights, double *highest)
{
    for (int64_t g = 0; g < groups; ++g) highest[g] = -HUGE_VAL;
    loss_sums s = {0.0, 0.0};
    if (example_weights) {
        for (int64_t e = 0; e < n; ++e) {
            const double h = example_weights[e] * Loss::group_term(Loss::example_loss(scores[e], b[e]));
            double &top = highest[group_of[e] - 1];
            if (h > top) top = h;
        }
        for (int64_t g = 0; g < groups; ++g) s.group_terms += highest[g];
    } else {
        for (int64_t e = 0; e < n; ++e) {
            const double h = Loss::example_loss(scores[e], b[e]);
            double &top = highest[group_of[e] - 1];
            if (h > top) top = h;
        }
        for (int64_t g = 0; g < groups; ++g) s.group_terms += Loss::group_term(highest[g]);
    }
    for (int64_t e = 0; e < n; ++e) s.gains += Loss::dual_gain(b[e], alpha[e], example_bound(beta, example_weights, e));
    return s;
}

#endif
