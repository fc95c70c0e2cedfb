/* The coordinate-descent pass; the problem and the algorithm are stated in
 * descent.h. The order of every update below is part of the result. */
#include "descent.h"

#include "blocksparse.h"

static const double eps = 1e-12;

static void project(double *w, const uint32_t *P, int64_t K)
{
    for (int64_t i = 0; i < K; ++i)
        if (w[P[i] - 1] < 0) w[P[i] - 1] = 0;
}

double descent_pass(const float *X, int64_t M, const float *b, const double *q, double *alpha,
                    double *w, const uint32_t *P, int64_t K, const unsigned char *listed,
                    unsigned char *flags, double *acc, double beta, const double *v, int64_t n,
                    const int32_t *group_of_visit, double *group_dual_sum, int32_t *group_partner,
                    double *group_loss)
{
    /* The first projection of the pass covers all of P; after it, the
     * cheaper of all of P and the entries the step touched (at most M per
     * column) gives the same weights. */
    bool all_projected = K == 0;
    for (int64_t p = 0; p < n; ++p) {
        const int64_t e = (int64_t)v[p];
        const int64_t ei = e - 1;
        const int64_t gi = group_of_visit[p] - 1;
        const float *x = X + ei * M;
        if (p + 1 < n) block_prefetch(X + ((int64_t)v[p + 1] - 1) * M, M, 64);  /* 4 KB: usually all of it */

        /* clamp the dual into 0..beta; nothing else follows it */
        const double m = beta >= alpha[ei] ? alpha[ei] : beta;
        const double A = m < 0 ? 0 : m;
        alpha[ei] = A;

        /* the group sum as this visit sees it: A <= S <= beta */
        const double s = group_dual_sum[gi];
        const double m2 = beta >= s ? s : beta;
        const double S = m2 < A ? A : m2;

        const double G = block_dot(w, x) - (double)b[ei];
        double PG = G;
        if (A == 0 && G >= 0) PG = 0;
        else if (S >= beta && G <= 0) PG = 0;

        if (-G > group_loss[gi]) group_loss[gi] = -G;
        if (A == 0 && G > 0) flags[ei] = 0;

        const int32_t j = group_partner[gi];
        if (S >= beta && G < -eps && A < beta && j >= 1 && j != e) {
            const int64_t ji = j - 1;
            const float *y = X + ji * M;
            const double Gj = block_dot(w, y) - (double)b[ji];
            const double D = G - Gj;
            if (A == 0 && D > 0) {
                flags[ei] = 0;
            } else if (!(D >= -eps && D <= eps)) {
                const double k = block_pair_dot(x, y);
                double delta = -(D / ((q[ji] + q[ei]) - (k + k)));
                if (delta > 0) {
                    if (beta - A < delta) delta = beta - A;
                    if (alpha[ji] < delta) delta = alpha[ji];
                } else {
                    if (-A > delta) delta = -A;
                    if (alpha[ji] - beta > delta) delta = alpha[ji] - beta;
                }
                alpha[ei] = alpha[ei] + delta;
                alpha[ji] = alpha[ji] - delta;
                acc[0] = acc[0] + ((double)b[ei] - (double)b[ji]) * delta;
                block_axpy(w, x, delta);
                block_axpy(w, y, -delta);
                if (!all_projected || K <= 2 * M) {
                    project(w, P, K);
                    all_projected = true;
                } else {
                    block_project_listed(w, listed, x);
                    block_project_listed(w, listed, y);
                }
            }
        } else if (!(PG >= -eps && PG <= eps)) {
            const double U = beta - (S - A);
            const double t = A - G / q[ei];
            const double mt = t < 0 ? 0 : t;
            const double next = mt > U ? U : mt;
            const double d = next - A;
            alpha[ei] = next;
            acc[0] = acc[0] + (double)b[ei] * d;
            double sum = S + d;
            if (sum < 0) sum = 0;
            if (sum > beta) sum = beta;
            group_dual_sum[gi] = sum;
            if (!all_projected || K <= M) {
                block_axpy(w, x, d);
                project(w, P, K);
                all_projected = true;
            } else {
                block_axpy_project_listed(w, listed, x, d);
            }
        }

        if (alpha[ei] > 0) group_partner[gi] = (int32_t)e;
    }

    double total = 0.0;
    for (int64_t g = 0; g < n; ++g) total += group_loss[g];
    return total;
}
