/* The lower envelope of parabolas and the walk along it (see envelope.h).
 * Every operation below keeps the order and grouping stated there: the
 * boundaries are rounded to single precision before they are compared. */
#include "compute/compiler.h"

#include "compute/envelope.h"
#include "compute/envelope_walk.h"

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

namespace {

/* One line of a side-by-side build: its samples, its envelope, the top
 * parabola k and the candidate q. */
struct lane {
    const double *samples;
    int64_t stride;
    int32_t *pos;
    float *bound;
    int64_t k, q;
};

/* One comparison of candidate q with the top parabola k, and what it
 * decides: remove the top, push q, or (rarely) let q replace the first
 * parabola. build_step's comparisons one at a time, with the same
 * boundaries, but no branch on the common outcomes: pop and push differ
 * only in where k and q go next, and the push's stores land above the top
 * when it pops. The chain of one step (two loads, a division, a
 * comparison) is long, so lanes are stepped side by side. Unit: the
 * line's stride is 1 (the transform's lines), which spares two multiplies
 * a step and a register a lane. */
template <bool Unit>
inline void lane_step(lane &L, double quad, double lin)
{
    const int64_t k = L.k, q = L.q;
    const float s = boundary(L.samples, Unit ? 1 : L.stride, quad, lin, q, L.pos[k]);
    const int64_t below = s <= L.bound[k];
    if (BLOCKFIT_RARELY(below & (k == 0))) {
        /* the candidate undercuts the first parabola everywhere */
        L.pos[0] = (int32_t)q;
        L.q = q + 1;
        return;
    }
    L.pos[k + 1] = (int32_t)q;
    L.bound[k + 1] = s;
    L.k = k + 1 - 2 * below;
    L.q = q + 1 - below;
}

/* LANES lines of length n built side by side until one of them is done;
 * each of the others then finishes alone. */
template <int LANES, bool Unit>
void build_lanes(const envelope_line *lines, const envelope *envs)
{
    const int64_t n = lines[0].length;
    const double quad = lines[0].quad, lin = lines[0].lin;
    lane L[LANES];
    for (int l = 0; l < LANES; ++l) {
        L[l] = {lines[l].samples, lines[l].stride, envs[l].pos, envs[l].bound, 0, 1};
        L[l].pos[0] = 0;
        L[l].bound[0] = lower_sentinel;
    }
    if (n > 1)
        for (;;) {
BLOCKFIT_UNROLL_8
            for (int l = 0; l < LANES; ++l) lane_step<Unit>(L[l], quad, lin);
            bool done = false;
BLOCKFIT_UNROLL_8
            for (int l = 0; l < LANES; ++l) done |= L[l].q >= n;
            if (done) break;
        }
    for (int l = 0; l < LANES; ++l) {
        while (L[l].q < n) lane_step<Unit>(L[l], quad, lin);
        L[l].bound[L[l].k + 1] = upper_sentinel;
    }
}

/* build_lanes over one group, in the unit-stride form when every line of
 * the group has stride 1. */
template <int LANES>
void build_group(const envelope_line *lines, const envelope *envs)
{
    bool unit = true;
    for (int l = 0; l < LANES; ++l) unit = unit && lines[l].stride == 1;
    if (unit)
        build_lanes<LANES, true>(lines, envs);
    else
        build_lanes<LANES, false>(lines, envs);
}

} // namespace

void envelope_build_many(const envelope_line *lines, const envelope *envs, int count)
{
    int at = 0;
    for (; count - at >= ENVELOPE_LANES; at += ENVELOPE_LANES) build_group<ENVELOPE_LANES>(lines + at, envs + at);
    if (count - at >= 4) {
        build_group<4>(lines + at, envs + at);
        at += 4;
    }
    for (; at < count; ++at) envelope_build(lines[at], envs[at]);
}

void envelope_walk(const envelope_line &line, const envelope &env, envelope_walker *at, int64_t count,
                   const envelope_out &out)
{
    envelope_walk_inline(line, env, at, count, out);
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
