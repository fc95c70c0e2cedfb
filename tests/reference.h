/* The straightforward forms of the kernels, the pass and the line routine,
 * written the plain way, one step after the other. The optimised forms in
 * the plug-ins must give exactly the same bits; tests compare them on
 * random inputs. */
#ifndef BLOCKFIT_TESTS_REFERENCE_H
#define BLOCKFIT_TESTS_REFERENCE_H

#include "blocksparse.h"

#include <stdint.h>

#include <memory>

inline double ref_block_dot(const double *w, const float *x)
{
    double sum = 0.0;
    int64_t pos = 1;
    for (int64_t b = 0; (double)b < (double)x[0]; ++b) {
        const int64_t first = trunc_i32(x[pos]), last = trunc_i32(x[pos + 1]);
        pos += 2;
        for (int64_t k = first; k <= last; ++k) sum = sum + (double)x[pos++] * w[k - 1];
    }
    return sum;
}

inline void ref_block_axpy(double *w, const float *x, double a)
{
    int64_t pos = 1;
    for (int64_t b = 0; (double)b < (double)x[0]; ++b) {
        const int64_t first = trunc_i32(x[pos]), last = trunc_i32(x[pos + 1]);
        pos += 2;
        for (int64_t k = first; k <= last; ++k) w[k - 1] = w[k - 1] + (double)x[pos++] * a;
    }
}

inline double ref_block_pair_dot(const float *x, const float *y)
{
    const int64_t nx = trunc_i32(x[0]), ny = trunc_i32(y[0]);
    if (nx <= 0 || ny <= 0) return 0.0;
    int64_t xf = trunc_i32(x[1]), xl = trunc_i32(x[2]), xp = 3;
    int64_t yf = trunc_i32(y[1]), yl = trunc_i32(y[2]), yp = 3;
    int64_t i = 0, j = 0;
    double sum = 0.0;
    for (;;) {
        if (xl >= yf && yl >= xf) {
            const int64_t lo = xf > yf ? xf : yf, hi = xl < yl ? xl : yl;
            for (int64_t t = 0; t <= hi - lo; ++t)
                sum = sum + (double)x[xp + (lo - xf) + t] * (double)y[yp + (lo - yf) + t];
        }
        if (yl > xl) {
            if (++i >= nx) return sum;
            xp = xp + (xl - xf + 1 > 0 ? xl - xf + 1 : 0);
            xf = trunc_i32(x[xp]);
            xl = trunc_i32(x[xp + 1]);
            xp = xp + 2;
        } else {
            if (++j >= ny) return sum;
            yp = yp + (yl - yf + 1 > 0 ? yl - yf + 1 : 0);
            yf = trunc_i32(y[yp]);
            yl = trunc_i32(y[yp + 1]);
            yp = yp + 2;
        }
    }
}

/* The pass with the full projection after every step. */
const double ref_eps = 1e-12;

inline void ref_project(double *w, const uint32_t *P, int64_t K)
{
    for (int64_t i = 0; i < K; ++i)
        if (w[P[i] - 1] < 0) w[P[i] - 1] = 0;
}

inline double ref_descent_pass(const float *X, int64_t M, const float *b, const double *q, double *alpha,
                    double *w, const uint32_t *P, int64_t K, unsigned char *flags, double *acc,
                    double beta, const double *v, int64_t n, const int32_t *group_of_visit,
                    double *group_dual_sum, int32_t *group_partner, double *group_loss)
{
    for (int64_t p = 0; p < n; ++p) {
        const int64_t e = (int64_t)v[p];
        const int64_t ei = e - 1;
        const int64_t gi = group_of_visit[p] - 1;
        const float *x = X + ei * M;

        /* clamp the dual into 0..beta; nothing else follows it */
        const double m = beta >= alpha[ei] ? alpha[ei] : beta;
        const double A = m < 0 ? 0 : m;
        alpha[ei] = A;

        /* the group sum as this visit sees it: A <= S <= beta */
        const double s = group_dual_sum[gi];
        const double m2 = beta >= s ? s : beta;
        const double S = m2 < A ? A : m2;

        const double G = ref_block_dot(w, x) - (double)b[ei];
        double PG = G;
        if (A == 0 && G >= 0) PG = 0;
        else if (S >= beta && G <= 0) PG = 0;

        if (-G > group_loss[gi]) group_loss[gi] = -G;
        if (A == 0 && G > 0) flags[ei] = 0;

        const int32_t j = group_partner[gi];
        if (S >= beta && G < -ref_eps && A < beta && j >= 1 && j != e) {
            const int64_t ji = j - 1;
            const float *y = X + ji * M;
            const double Gj = ref_block_dot(w, y) - (double)b[ji];
            const double D = G - Gj;
            if (A == 0 && D > 0) {
                flags[ei] = 0;
            } else if (!(D >= -ref_eps && D <= ref_eps)) {
                const double k = ref_block_pair_dot(x, y);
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
                ref_block_axpy(w, x, delta);
                ref_block_axpy(w, y, -delta);
                ref_project(w, P, K);
            }
        } else if (!(PG >= -ref_eps && PG <= ref_eps)) {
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
            ref_block_axpy(w, x, d);
            ref_project(w, P, K);
        }

        if (alpha[ei] > 0) group_partner[gi] = (int32_t)e;
    }

    double total = 0.0;
    for (int64_t g = 0; g < n; ++g) total += group_loss[g];
    return total;
}

/* The line routine as the plain algorithm: build the envelope, then walk
 * it, every line through one stride. */
inline void ref_lower_envelope_1d(const double *f, double *values, int32_t *sources, int64_t stride, int32_t n,
                                  double a, double b, int32_t first, int32_t m, int32_t spacing)
{
    if (n < 1) return;
    std::unique_ptr<int32_t[]> pos(new int32_t[n]);
    std::unique_ptr<float[]> bound(new float[n + 1]);
    auto s = [&](int64_t q, int64_t p) {
        return (float)((((f[q * stride] - f[p * stride]) - b * (double)(q - p)) + a * (double)(q * q - p * p)) /
                       ((a + a) * (double)(q - p)));
    };
    int64_t k = 0;
    pos[0] = 0;
    bound[0] = -1e20f;
    bound[1] = 1e20f;
    for (int64_t q = 1; q < n; ++q) {
        float t = s(q, pos[k]);
        while (t <= bound[k] && k > 0) t = s(q, pos[--k]);
        if (k == 0 && t <= bound[0]) {
            pos[0] = (int32_t)q;
            bound[1] = 1e20f;
            continue;
        }
        pos[++k] = (int32_t)q;
        bound[k] = t;
        bound[k + 1] = 1e20f;
    }
    k = 0;
    for (int64_t j = 0; j < m; ++j) {
        const int64_t x = (int64_t)first + j * (int64_t)spacing;
        while ((double)bound[k + 1] < (double)x) ++k;
        const int64_t p = pos[k];
        const double d = (double)(x - p);
        values[j * stride] = (a * (d * d) + b * d) + f[p * stride];
        sources[j * stride] = (int32_t)p;
    }
}

#endif
