/* The two-dimensional transform of quadenv, as plain compute over buffers
 * the caller provides. */
#ifndef BLOCKFIT_TRANSFORM_H
#define BLOCKFIT_TRANSFORM_H

#include <stdint.h>

enum { TRANSFORM_BAND = 8 };

/* For the M x N column-major input and the grid of Y = size_y rows at
 * first_y + r*spacing and X = size_x columns at first_x + c*spacing
 * (counted from 0), writes the Y x X column-major maps
 *
 *   values(r, c)   = (a_x dx^2 + b_x dx) + ((a_y dy^2 + b_y dy) + input(i, j))
 *   index_x(r, c)  = j + 1,  index_y(r, c) = i + 1
 *
 * for the cell (i, j) that lower_envelope_1d picks down column j (with
 * a_y, b_y) and then along row r of that result (with a_x, b_x).
 *
 * The column pass fills col_values and col_sources (Y x N). The row pass
 * takes the rows TRANSFORM_BAND at a time: it copies a band of rows into
 * contiguous lines (band_values, BAND x N), runs the line routine on each
 * (into band_out_values and band_out_sources, BAND x X), and places the
 * results and the composed index maps back, so that every read and write
 * of the big arrays moves whole cache lines instead of striding by Y. Every
 * value goes through the same operations as with strided lines: the
 * results are the same bits.
 *
 * Cost: O((M + Y) N + (N + X) Y) time. The line routine's std::bad_alloc
 * propagates to the caller. */
void distance_transform(const double *input, int64_t M, int64_t N, double quad_x, double lin_x,
                        double quad_y, double lin_y, int32_t first_x, int32_t first_y,
                        int32_t size_x, int32_t size_y, int32_t spacing, double *values,
                        int32_t *index_x, int32_t *index_y, double *col_values,
                        int32_t *col_sources, double *band_values, double *band_out_values,
                        int32_t *band_out_sources);

#endif
