/* The walk along a line's envelope, written once for envelope_walk and the
 * transform's band loop. Private to the compute sources. */
#ifndef BLOCKFIT_ENVELOPE_WALK_H
#define BLOCKFIT_ENVELOPE_WALK_H

#include "compute/envelope.h"

#include <stdint.h>

/* envelope_walk's body. The band loop walks every column for a band's
 * eight outputs at a time, so a call's own cost counts there: it is
 * inlined. */
static BLOCKFIT_FORCE_INLINE void envelope_walk_inline(const envelope_line &line, const envelope &env, envelope_walker *at,
                                        int64_t count, const envelope_out &out)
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
        /* the first move without a branch: outputs pass a boundary at
         * random on rough data, which no predictor guesses; more than one
         * move an output is rare */
        kk += (double)env_bound[kk + 1] < (double)xx;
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

#endif
