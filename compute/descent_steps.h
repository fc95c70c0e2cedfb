/* The steps of the coordinate-descent pass (descent.h), written once over
 * a set of kernels: descent_pass runs them with the fast kernels, and the
 * tests run them with the plain ones, so both forms share every line of
 * the step arithmetic. The order of every update below is part of the
 * result. */
#ifndef BLOCKFIT_DESCENT_STEPS_H
#define BLOCKFIT_DESCENT_STEPS_H

#include "compute/descent.h"
#include "compute/loss.h"

/* Kernels provides
 *   double dot(const double *w, const float *x)          w . x
 *   double pair_dot(const float *x, const float *y)      x . y
 *   void ahead(const float *x, int64_t len)              x (len elements) is visited next
 *   void ahead_state(ei, gi)                             example ei (of group gi)
 *                                                        is visited a few steps on
 *   void single(double *w, const float *x, int64_t xlen, double d)
 *                                                        w += d x, then project
 *   void pair(double *w, const float *x, int64_t xlen, const float *y,
 *             int64_t ylen, double delta)                w += delta x - delta y,
 *                                                        then project
 * (xlen, ylen: the elements the columns may take). */
/* The cache lines a visit of example ei (in group gi) reads and writes:
 * its column's start, dual, target, norm and flag, and its group's record
 * (the kernels' ahead_state). */
static BLOCKFIT_FORCE_INLINE void prefetch_visit(const descent_problem &pr, const descent_state &st,
                                                 const descent_groups &gr, int64_t ei, int64_t gi)
{
    block_prefetch_through(block_column(pr.X, ei), block_length(pr.X, ei), 2);
    prefetch_write(st.alpha + ei);
    prefetch_read(pr.b + ei);
    prefetch_read(pr.q + ei);
    prefetch_write(st.flags + ei);
    prefetch_write(gr.group + gi);
}

/* Visits ahead whose example and group state is asked for: in random
 * order each visit's column start, dual, target, norm and group sums are
 * cache misses, which overlap when asked for this early. On short columns
 * a visit is brief, so the requests must start many visits ahead to be
 * served in time. */
static const int64_t STATE_AHEAD = 32;

/* The steps of one pass for the loss Loss (loss.h), over the kernels. */
template <class Kernels, class Loss = grouped_hinge>
double descent_steps(const descent_problem &pr, const descent_state &st, const double *v, int64_t n,
                     const descent_groups &gr, Kernels &kernels)
{
    static const double eps = 1e-12;
    const double beta = pr.beta;
    double *alpha = st.alpha, *w = st.w;
    for (int64_t p = 0; p < n; ++p) {
        const int64_t e = (int64_t)v[p];
        const int64_t ei = e - 1;
        const int64_t gi = gr.group_of_visit[p] - 1;
        const float *x = block_column(pr.X, ei);
        if (p + 1 < n) kernels.ahead(block_column(pr.X, (int64_t)v[p + 1] - 1), block_length(pr.X, (int64_t)v[p + 1] - 1));
        if (p + STATE_AHEAD < n) kernels.ahead_state((int64_t)v[p + STATE_AHEAD] - 1, gr.group_of_visit[p + STATE_AHEAD] - 1);

        /* the example's bound, and the most its dual may hold */
        const double bound = example_bound(beta, pr.example_weights, ei);
        const double upper = Loss::dual_upper(bound);

        /* clamp the dual into 0..upper; nothing else follows it */
        const double m = upper >= alpha[ei] ? alpha[ei] : upper;
        const double A = m < 0 ? 0 : m;
        alpha[ei] = A;

        /* the group sum as this visit sees it: A <= S <= bound */
        descent_group &group = gr.group[gi];
        const double s = group.dual_sum;
        const double m2 = bound >= s ? s : bound;
        const double S = m2 < A ? A : m2;
        /* at its limit: the group full, or the dual at its own upper */
        const bool full = Loss::grouped ? S >= bound : A >= upper;

        const double score = kernels.dot(w, x);
        const double G = Loss::gradient(score, pr.b[ei], A, bound);
        double PG = G;
        if (A == 0 && G >= 0) PG = 0;
        else if (full && G <= 0) PG = 0;
        if (st.band) {
            if (PG > st.band->most) st.band->most = PG;
            if (PG < st.band->least) st.band->least = PG;
        }

        const double loss = Loss::example_loss(score, pr.b[ei]);
        if (loss > group.loss) group.loss = loss;
        if (A == 0 && G > 0) st.flags[ei] = 0;

        const int32_t j = group.partner;
        if (Loss::pair_steps && full && G < -eps && A < bound && j >= 1 && j != e) {
            const int64_t ji = j - 1;
            const float *y = block_column(pr.X, ji);
            const double Gj = Loss::gradient(kernels.dot(w, y), pr.b[ji], alpha[ji], bound);
            const double gap = G - Gj;
            if (A == 0 && gap > 0) {
                st.flags[ei] = 0;
            } else if (!(gap >= -eps && gap <= eps)) {
                const double k = kernels.pair_dot(x, y);
                double delta =
                    -(gap / ((Loss::curvature(pr.q[ji], bound) + Loss::curvature(pr.q[ei], bound)) - (k + k)));
                if (delta > 0) {
                    if (bound - A < delta) delta = bound - A;
                    if (alpha[ji] < delta) delta = alpha[ji];
                } else {
                    if (-A > delta) delta = -A;
                    if (alpha[ji] - bound > delta) delta = alpha[ji] - bound;
                }
                alpha[ei] = alpha[ei] + delta;
                alpha[ji] = alpha[ji] - delta;
                st.acc[0] = st.acc[0] + ((double)pr.b[ei] - (double)pr.b[ji]) * delta;
                kernels.pair(w, x, block_length(pr.X, ei), y, block_length(pr.X, ji), delta);
            }
        } else if (!(PG >= -eps && PG <= eps)) {
            const double U = Loss::grouped ? bound - (S - A) : upper;
            const double next = Loss::next_dual(A, G, score, pr.b[ei], pr.q[ei], bound, U);
            const double d = next - A;
            alpha[ei] = next;
            st.acc[0] = st.acc[0] + (double)pr.b[ei] * d;
            if (Loss::grouped) {
                double sum = S + d;
                if (sum < 0) sum = 0;
                if (sum > bound) sum = bound;
                group.dual_sum = sum;
            }
            kernels.single(w, x, block_length(pr.X, ei), d);
        }

        if (alpha[ei] > 0) group.partner = (int32_t)e;
    }

    double total = 0.0;
    for (int64_t g = 0; g < n; ++g) total += gr.group[g].loss;
    return total;
}

/* w[P[i] - 1] = max(w[P[i] - 1], 0) for i = 0..K-1, in that order. */
inline void project_all(double *w, const uint32_t *P, int64_t K)
{
    for (int64_t i = 0; i < K; ++i)
        if (w[P[i] - 1] < 0) w[P[i] - 1] = 0;
}

#endif
