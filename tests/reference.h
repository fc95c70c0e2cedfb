/* The straightforward forms of the kernels, the pass and the line routine,
 * written the plain way, one step after the other. The optimised forms in
 * the plug-ins must give exactly the same bits; tests compare them on
 * random inputs. The pass shares its step arithmetic with descent_pass and
 * differs only in the kernels it runs. */
#ifndef BLOCKFIT_TESTS_REFERENCE_H
#define BLOCKFIT_TESTS_REFERENCE_H

#include "compute/blocksparse.h"
#include "compute/descent.h"
#include "compute/descent_steps.h"
#include "compute/envelope.h"

#include <stdint.h>

#include <memory>
#include <vector>

/* Every compiled form of the kernels this processor runs, the portable
 * one first: the tests hold each to the same bits. */
inline std::vector<block_form> running_forms()
{
    std::vector<block_form> forms;
    for (int f = 0; f < BLOCK_FORMS; ++f)
        if (block_form_runs((block_form)f)) forms.push_back((block_form)f);
    return forms;
}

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

/* x . y the plain way: both columns unpacked into dense vectors of `dim`
 * (with a mark for each stored index), then the products of the indices
 * stored in both, added in ascending index. block_pair_dot merges the
 * blocks instead; for columns of ascending, non-overlapping blocks (the
 * ones it is made for) the two agree to the last bit. Its block count is
 * truncated (0.5 walks no block), so it is here too. */
inline double ref_block_pair_dot(const float *x, const float *y, int64_t dim)
{
    auto unpack = [dim](const float *c, std::vector<double> &value, std::vector<char> &stored) {
        value.assign(dim + 1, 0.0);
        stored.assign(dim + 1, 0);
        int64_t pos = 1;
        for (int64_t b = 0; b < trunc_i32(c[0]); ++b) {
            const int64_t first = trunc_i32(c[pos]), last = trunc_i32(c[pos + 1]);
            pos += 2;
            for (int64_t k = first; k <= last; ++k, ++pos) {
                value[k] = c[pos];
                stored[k] = 1;
            }
        }
    };
    std::vector<double> xv, yv;
    std::vector<char> xs, ys;
    unpack(x, xv, xs);
    unpack(y, yv, ys);
    double sum = 0.0;
    for (int64_t k = 1; k <= dim; ++k)
        if (xs[k] && ys[k]) sum = sum + xv[k] * yv[k];
    return sum;
}

/* The pass's steps (descent_steps.h, shared with descent_pass) run with
 * the plain kernels: the dot and the update one value at a time, and the
 * full projection of P after every step. */
struct ref_kernels {
    const uint32_t *P;
    int64_t K;
    double dot(const double *w, const float *x) const { return ref_block_dot(w, x); }
    double pair_dot(const float *x, const float *y) const { return block_pair_dot(x, y); }
    void ahead(const float *, int64_t) const {}
    void ahead_state(int64_t, int64_t) const {}
    void single(double *w, const float *x, int64_t, double d) const
    {
        ref_block_axpy(w, x, d);
        project_all(w, P, K);
    }
    void pair(double *w, const float *x, int64_t, const float *y, int64_t, double delta) const
    {
        ref_block_axpy(w, x, delta);
        ref_block_axpy(w, y, -delta);
        project_all(w, P, K);
    }
};

/* The groups as descent_pass keeps them (one record each), made from three
 * arrays, which the tests keep apart to compare them, and written back. */
struct group_records {
    std::vector<descent_group> records;
    double *sum;
    int32_t *partner;
    double *loss;
    group_records(int64_t n, double *sum_, int32_t *partner_, double *loss_)
        : records(n), sum(sum_), partner(partner_), loss(loss_)
    {
        for (int64_t g = 0; g < n; ++g) records[g] = {sum[g], loss ? loss[g] : 0.0, partner[g]};
    }
    void write_back()
    {
        for (size_t g = 0; g < records.size(); ++g) {
            sum[g] = records[g].dual_sum;
            partner[g] = records[g].partner;
            if (loss) loss[g] = records[g].loss;
        }
    }
};

/* The group state of a pass as separate arrays, one element per group
 * (loss may be null), and the group of each visit. */
struct group_arrays {
    int32_t *group_of_visit;
    double *dual_sum;
    int32_t *partner;
    double *loss;
};

/* descent_pass with the group state in arrays. */
inline double descent_pass_arrays(const descent_problem &problem, const descent_state &state, const double *v,
                                  int64_t n, const group_arrays &g)
{
    group_records groups(n, g.dual_sum, g.partner, g.loss);
    const double total = descent_pass(problem, state, v, n, {g.group_of_visit, groups.records.data()});
    groups.write_back();
    return total;
}

/* The pass with the plain kernels (ref_kernels) on the same problem and
 * state; the problem's `listed` and form are not read. */
inline double ref_descent_pass(const descent_problem &problem, const descent_state &state, const double *v, int64_t n,
                               const group_arrays &g)
{
    ref_kernels kernels{problem.P, problem.K};
    descent_problem plain = problem;
    plain.listed = nullptr;
    plain.form = BLOCK_FORM_PORTABLE;
    /* the pass reads group_of_visit only */
    group_records groups(n, g.dual_sum, g.partner, g.loss);
    const double total = descent_steps(plain, state, v, n, {g.group_of_visit, groups.records.data()}, kernels);
    groups.write_back();
    return total;
}

/* The line routine as the plain algorithm: build the envelope, then walk
 * it. */
inline void ref_lower_envelope_1d(const envelope_line &line, int32_t first, int32_t m, int32_t spacing,
                                  const envelope_out &out)
{
    const double *f = line.samples, a = line.quad, b = line.lin;
    const int64_t stride = line.stride;
    const int32_t n = line.length;
    double *values = out.values;
    int32_t *sources = out.sources;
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
        values[j * out.stride] = (a * (d * d) + b * d) + f[p * stride];
        sources[j * out.stride] = (int32_t)p;
    }
}

#endif
