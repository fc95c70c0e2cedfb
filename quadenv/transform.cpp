/* The separable transform, its row pass taken in bands (see transform.h). */
#include "transform.h"

#include "envelope.h"

void distance_transform(const double *input, int64_t M, int64_t N, double quad_x, double lin_x,
                        double quad_y, double lin_y, int32_t first_x, int32_t first_y,
                        int32_t size_x, int32_t size_y, int32_t spacing, double *values,
                        int32_t *index_x, int32_t *index_y, double *col_values,
                        int32_t *col_sources, double *band_values, double *band_out_values,
                        int32_t *band_out_sources)
{
    const int64_t X = size_x, Y = size_y;

    for (int64_t j = 0; j < N; ++j)
        lower_envelope_1d(input + j * M, col_values + j * Y, col_sources + j * Y, 1, (int32_t)M,
                          quad_y, lin_y, first_y, size_y, spacing);
    if (X <= 0 || Y <= 0) return;

    for (int64_t r0 = 0; r0 < Y; r0 += TRANSFORM_BAND) {
            const int64_t B = Y - r0 < (int64_t)TRANSFORM_BAND ? Y - r0 : (int64_t)TRANSFORM_BAND;
        for (int64_t j = 0; j < N; ++j)
            for (int64_t b = 0; b < B; ++b) band_values[b * N + j] = col_values[r0 + b + j * Y];
        for (int64_t b = 0; b < B; ++b)
            lower_envelope_1d(band_values + b * N, band_out_values + b * X, band_out_sources + b * X, 1,
                              (int32_t)N, quad_x, lin_x, first_x, size_x, spacing);
        /* the row of the chosen cell is the one the column pass chose in
         * the column the row pass chose */
        for (int64_t c = 0; c < X; ++c)
            for (int64_t b = 0; b < B; ++b) {
                const int64_t at = r0 + b + c * Y;
                const int64_t j = band_out_sources[b * X + c];
                values[at] = band_out_values[b * X + c];
                index_x[at] = (int32_t)(j + 1);
                index_y[at] = col_sources[r0 + b + j * Y] + 1;
            }
    }
}
