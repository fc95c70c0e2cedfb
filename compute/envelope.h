/* The one-dimensional transform under a quadratic-plus-linear cost. */
#ifndef BLOCKFIT_ENVELOPE_H
#define BLOCKFIT_ENVELOPE_H

#include <stdint.h>

/* For the n samples f(p) = samples[p*stride], p = 0..n-1, and the m output
 * positions x_j = first + j*spacing, j = 0..m-1, writes
 *
 *   values[j*stride]  = (a*d^2 + b*d) + f(p),  d = x_j - p,
 *   sources[j*stride] = p,
 *
 * for the p that minimises f(p) + a*(x_j - p)^2 + b*(x_j - p) when a > 0
 * (maximises when a < 0: negating f, a and b negates every value and keeps
 * every boundary). Ties on a boundary go to the smaller p.
 *
 * Method: the lower envelope of the n parabolas is built left to right,
 * each boundary between parabolas p < q being
 *
 *   s(q, p) = ((f(q) - f(p)) - b*(q - p) + a*(q^2 - p^2)) / ((a + a)*(q - p))
 *
 * rounded to single precision; a candidate whose boundary is at or below
 * the top parabola's left boundary removes it. The outputs are then walked
 * once from the left, moving to the next parabola only past a boundary
 * strictly below the position (so a negative spacing keeps the parabola
 * chosen for the first output). The envelope starts and ends at the
 * sentinels -1e20 and +1e20 held as singles. Squares and positions are
 * formed in 64 bits, so no input makes them overflow.
 *
 * When a candidate's boundary falls at or below the lower sentinel (a zero
 * quadratic coefficient, infinite samples), the candidate replaces the
 * first parabola; the construction never goes below it. With n < 1 nothing
 * is read or written.
 *
 * Cost: O(n + m) time; scratch of one int32 and one float per sample (plus
 * one float), from the standard allocator: std::bad_alloc propagates to
 * the caller before any output is written. */
void lower_envelope_1d(const double *samples, double *values, int32_t *sources, int64_t stride,
                       int32_t length, double quad, double lin, int32_t first, int32_t out_count,
                       int32_t spacing);

/* The two halves of lower_envelope_1d, for callers that walk a line in
 * pieces. */

/* A line of `length` samples, f(p) = samples[p*stride], and its cost
 * a*d^2 + b*d (a = quad, b = lin). */
struct envelope_line {
    const double *samples;
    int64_t stride;
    int32_t length;
    double quad, lin;
};

/* A line's envelope: the positions of its parabolas (length entries) and
 * their boundaries (length + 1). */
struct envelope {
    int32_t *pos;
    float *bound;
};

/* Where a walk stands: on parabola k, at output position x, moving by
 * spacing per output. A walk begun at {0, first, spacing} and split into
 * pieces writes what one walk would. */
struct envelope_walker {
    int64_t k, x;
    int32_t spacing;
};

/* Where a walk writes: values[j*stride] and sources[j*stride]. */
struct envelope_out {
    double *values;
    int32_t *sources;
    int64_t stride;
};

/* Writes the envelope of the line (length >= 1) and returns the index of
 * its last parabola. */
int64_t envelope_build(const envelope_line &line, const envelope &env);

/* envelope_build of `count` lines of the same length and cost (strides
 * may differ), built side by side: the same envelopes, sooner. Each
 * line's build is a chain of comparisons whose outcomes no predictor can
 * guess on rough data; here eight lines take their steps in turn without
 * branching on them, so their chains overlap. Cost: O(count * length),
 * as many separate builds; no scratch. */
enum { ENVELOPE_LANES = 8 };
void envelope_build_many(const envelope_line *lines, const envelope *envs, int count);

/* Answers `count` more outputs from where *at stands and leaves *at where
 * the next output starts. */
void envelope_walk(const envelope_line &line, const envelope &env, envelope_walker *at, int64_t count,
                   const envelope_out &out);

#endif
