/* The lower envelope of parabolas and the walk along it (see envelope.h).
 * Every operation below keeps the order and grouping stated there: the
 * boundaries are rounded to single precision before they are compared. */
#include "compute.h"

#include "envelope.h"

#include <memory>

static const float lower_sentinel = -1e20f;
static const float upper_sentinel = 1e20f;

static inline float boundary(const double *samples, int64_t stride, double a, double b,
                             int64_t q, int64_t p)
{
    const double num = ((samples[q * stride] - samples[p * stride]) - b * (double)(q - p)) +
                       a * (double)(q * q - p * p);
    return (float)(num / ((a + a) * (double)(q - p)));
}

namespace {

/* One line's envelope under construction. */
struct line_build {
    const double *samples;
    int64_t stride;
    int32_t *pos;
    float *bound;
    int64_t k;    /* index of the top parabola */
    float s_next; /* s(q, q - 1) for the next candidate q */
};

inline void build_start(line_build &L, int64_t n, double quad, double lin)
{
    L.k = 0;
    L.pos[0] = 0;
    L.bound[0] = lower_sentinel;
    L.bound[1] = upper_sentinel;
    L.s_next = n > 1 ? boundary(L.samples, L.stride, quad, lin, 1, 0) : 0.0f;
}

/* Adds candidate q (1 <= q < n). The top of the envelope is always the
 * previous sample, so the first boundary each candidate needs,
 * s(q, q - 1), does not depend on the removals before it: it is computed a
 * step ahead, off the chain of comparisons that the removals form. The
 * boundary with the parabola under the top, needed after a first removal,
 * is computed before the comparison for the same reason (a division is
 * the longest step of the chain). */
inline void build_step(line_build &L, int64_t q, int64_t n, double quad, double lin)
{
    int64_t k = L.k;
    float s = L.s_next;
    const float s_under = k > 0 ? boundary(L.samples, L.stride, quad, lin, q, L.pos[k - 1]) : 0.0f;
    if (q + 1 < n) L.s_next = boundary(L.samples, L.stride, quad, lin, q + 1, q);
    if (s <= L.bound[k] && k > 0) {
        --k;
        s = s_under;
        while (s <= L.bound[k] && k > 0) {
            --k;
            s = boundary(L.samples, L.stride, quad, lin, q, L.pos[k]);
        }
    }
    if (k == 0 && s <= L.bound[0]) {
        /* the candidate undercuts the first parabola everywhere */
        L.pos[0] = (int32_t)q;
        L.bound[1] = upper_sentinel;
        L.k = 0;
        return;
    }
    ++k;
    L.pos[k] = (int32_t)q;
    L.bound[k] = s;
    L.bound[k + 1] = upper_sentinel;
    L.k = k;
}

} // namespace

int64_t envelope_build(const envelope_line &line, const envelope &env)
{
    const int64_t n = line.length;
    line_build L = {line.samples, line.stride, env.pos, env.bound, 0, 0.0f};
    build_start(L, n, line.quad, line.lin);
    for (int64_t q = 1; q < n; ++q) build_step(L, q, n, line.quad, line.lin);
    return L.k;
}

void envelope_build_pair(const envelope_line &a, const envelope_line &b, const envelope &env_a,
                         const envelope &env_b)
{
    const int64_t n = a.length;
    const double quad = a.quad, lin = a.lin;
    line_build A = {a.samples, a.stride, env_a.pos, env_a.bound, 0, 0.0f};
    line_build B = {b.samples, b.stride, env_b.pos, env_b.bound, 0, 0.0f};
    build_start(A, n, quad, lin);
    build_start(B, n, quad, lin);
    /* the two lines' chains are independent: the processor overlaps them */
    for (int64_t q = 1; q < n; ++q) {
        build_step(A, q, n, quad, lin);
        build_step(B, q, n, quad, lin);
    }
}

void envelope_walk(const envelope_line &line, const envelope &env, envelope_walker *at, int64_t count,
                   const envelope_out &out)
{
    const double *samples = line.samples;
    const int64_t stride = line.stride, out_stride = out.stride;
    const double quad = line.quad, lin = line.lin;
    const int32_t *env_pos = env.pos;
    const float *env_bound = env.bound;
    double *values = out.values;
    int32_t *sources = out.sources;
    int64_t kk = at->k, xx = at->x;
    const int64_t spacing = at->spacing;
    for (int64_t j = 0; j < count; ++j) {
        while ((double)env_bound[kk + 1] < (double)xx) ++kk;
        const int64_t p = env_pos[kk];
        const double d = (double)(xx - p);
        values[j * out_stride] = (quad * (d * d) + lin * d) + samples[p * stride];
        sources[j * out_stride] = (int32_t)p;
        xx += spacing;
    }
    at->k = kk;
    at->x = xx;
}

void lower_envelope_1d(const double *samples, double *values, int32_t *sources, int64_t stride,
                       int32_t length, double quad, double lin, int32_t first, int32_t out_count,
                       int32_t spacing)
{
    if (length < 1) return;
    const int64_t n = length;
    std::unique_ptr<int32_t[]> env_pos(new int32_t[n]);
    std::unique_ptr<float[]> env_bound(new float[n + 1]);
    const envelope_line line = {samples, stride, length, quad, lin};
    const envelope env = {env_pos.get(), env_bound.get()};
    envelope_build(line, env);
    envelope_walker at = {0, first, spacing};
    envelope_walk(line, env, &at, out_count, {values, sources, stride});
}
