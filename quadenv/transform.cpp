/* The separable transform, walked in bands of rows (see transform.h). */
#include "transform.h"

#include "envelope.h"

/* The band loops visit every column (every output column) once per band,
 * each at a place of its own: the hardware cannot guess the next one, so
 * its cache lines are asked for this many columns ahead. */
static const int64_t AHEAD = 8;

static inline void fetch(const void *p, bool for_writing)
{
#if defined(__GNUC__)
    if (for_writing)
        __builtin_prefetch(p, 1);
    else
        __builtin_prefetch(p, 0);
#else
    (void)p;
    (void)for_writing;
#endif
}

void distance_transform(const double *input, int64_t M, int64_t N, double quad_x, double lin_x,
                        double quad_y, double lin_y, int32_t first_x, int32_t first_y,
                        int32_t size_x, int32_t size_y, int32_t spacing, double *values,
                        int32_t *index_x, int32_t *index_y, const transform_buffers &buf)
{
    const int64_t X = size_x, Y = size_y;
    if (X <= 0 || Y <= 0) return;

    int64_t j = 0;
    for (; j + 1 < N; j += 2)
        envelope_build_pair(input + j * M, input + (j + 1) * M, 1, (int32_t)M, quad_y, lin_y, buf.col_pos + j * M,
                            buf.col_bound + j * (M + 1), buf.col_pos + (j + 1) * M, buf.col_bound + (j + 1) * (M + 1));
    if (j < N)
        envelope_build(input + j * M, 1, (int32_t)M, quad_y, lin_y, buf.col_pos + j * M, buf.col_bound + j * (M + 1));
    for (j = 0; j < N; ++j) {
        buf.col_k[j] = 0;
        buf.col_x[j] = first_y;
    }

    for (int64_t r0 = 0; r0 < Y; r0 += TRANSFORM_BAND) {
        const int64_t B = Y - r0 < (int64_t)TRANSFORM_BAND ? Y - r0 : (int64_t)TRANSFORM_BAND;
        for (int64_t j = 0; j < N; ++j) {
            /* two columns ahead the envelope entry the walk stands on,
             * one column ahead the sample that entry names */
            if (j + 2 * AHEAD < N) {
                const int64_t a = j + 2 * AHEAD;
                fetch(buf.col_pos + a * M + buf.col_k[a], false);
                fetch(buf.col_bound + a * (M + 1) + buf.col_k[a] + 1, false);
            }
            if (j + AHEAD < N) {
                const int64_t a = j + AHEAD;
                fetch(input + a * M + buf.col_pos[a * M + buf.col_k[a]], false);
            }
            envelope_walk(input + j * M, 1, buf.col_pos + j * M, buf.col_bound + j * (M + 1), quad_y, lin_y,
                          &buf.col_k[j], &buf.col_x[j], spacing, B, buf.band_values + j, buf.band_rows + j, N);
        }
        for (int64_t b = 0; b < B; b += 2) {
            /* the band's rows two at a time (row_pos and row_bound hold two
             * envelopes) */
            const int64_t lines = B - b < 2 ? B - b : 2;
            const double *line = buf.band_values + b * N;
            if (lines == 2)
                envelope_build_pair(line, line + N, 1, (int32_t)N, quad_x, lin_x, buf.row_pos, buf.row_bound,
                                    buf.row_pos + N, buf.row_bound + (N + 1));
            else
                envelope_build(line, 1, (int32_t)N, quad_x, lin_x, buf.row_pos, buf.row_bound);
            for (int64_t i = 0; i < lines; ++i) {
                int64_t k = 0, x = first_x;
                envelope_walk(line + i * N, 1, buf.row_pos + i * N, buf.row_bound + i * (N + 1), quad_x, lin_x,
                              &k, &x, spacing, X, buf.out_values + (b + i) * X, buf.out_columns + (b + i) * X, 1);
            }
        }
        /* the row of the chosen cell is the one the column pass chose in
         * the column the row pass chose */
        for (int64_t c = 0; c < X; ++c) {
            if (c + AHEAD < X) {
                const int64_t a = r0 + (c + AHEAD) * Y;
                fetch(values + a, true);
                fetch(index_x + a, true);
                fetch(index_y + a, true);
            }
            for (int64_t b = 0; b < B; ++b) {
                const int64_t at = r0 + b + c * Y;
                const int64_t j = buf.out_columns[b * X + c];
                values[at] = buf.out_values[b * X + c];
                index_x[at] = (int32_t)(j + 1);
                index_y[at] = buf.band_rows[b * N + j] + 1;
            }
        }
    }
}
