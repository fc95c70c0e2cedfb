/* The two-dimensional transform of quadenv, as plain compute over memory
 * the caller provides. */
#ifndef BLOCKFIT_TRANSFORM_H
#define BLOCKFIT_TRANSFORM_H

#include "compute/faults.h"

#include <stdint.h>

/* The coefficients of the two one-dimensional passes: down the columns
 * (a_y, b_y) and along the rows (a_x, b_x), as lower_envelope_1d takes
 * them. */
struct transform_costs {
    double quad_x, lin_x, quad_y, lin_y;
};

/* The output grid: size_y rows at first_y + r*spacing and size_x columns
 * at first_x + c*spacing, counted from 0 in the input. */
struct transform_grid {
    int32_t first_x, first_y, size_x, size_y, spacing;
};

/* The three size_y x size_x column-major maps the transform writes. */
struct transform_maps {
    double *values;
    int32_t *index_x, *index_y;
};

/* The grid of the five numbers a caller gives for it, in this order:
 * start_x, start_y (the first column's and row's positions, counted from
 * 1), size_x, size_y, spacing; each finite, truncated toward zero, within
 * [lo, 2^31 - 1] (lo: -2^31 + 1 for the starts and the spacing, 0 for the
 * sizes), and an M x N input of at least one row and one column, int32's
 * at most. FAULT_NONE and *grid set, FAULT_EMPTY_INPUT (value M, bound N)
 * or FAULT_BAD_SCALAR (entry: which of the five). */
fault transform_grid_of(int64_t M, int64_t N, const double numbers[5], transform_grid *grid);

/* How many parts distance_transform splits a call into, `threads`
 * allowed (parts_for): the columns' envelopes and the bands of output rows
 * are what it shares out, so a part takes at least two bands, and inputs
 * of fewer than 65,536 cells stay on one thread. */
int transform_parts(int64_t M, int64_t N, const transform_grid &grid, int threads);

/* Bytes of scratch distance_transform needs for an M x N input, this grid
 * and `parts` parts, room to align it included: an envelope per input column (about 8 bytes per input
 * cell) and, per part, a band of at most 8 rows, so never more than a
 * small multiple of the input plus the outputs. 0 when the grid has no
 * cell: then nothing is read or written. */
int64_t transform_scratch_bytes(int64_t M, int64_t N, const transform_grid &grid, int parts);

/* For the M x N column-major input writes, for every grid cell (r, c),
 *
 *   values(r, c)   = (a_x dx^2 + b_x dx) + ((a_y dy^2 + b_y dy) + input(i, j))
 *   index_x(r, c)  = j + 1,  index_y(r, c) = i + 1
 *
 * for the cell (i, j) that the lower envelope picks down column j (with
 * a_y, b_y) and then along row r of that result (with a_x, b_x): the same
 * bits as lower_envelope_1d down every column and then along every
 * strided row.
 *
 * How, in two stages run by one team of threads (run_team), which meets
 * between them: column_envelopes builds
 * the envelope of every input column; row_bands then takes the output
 * rows in bands of 8, and for each band continues every column's walk for
 * the band's rows (band_columns, writing them as contiguous lines), runs
 * the row pass along those lines (band_rows) and places the results in
 * the outputs with the index maps composed (place_band). No size_y x N
 * intermediate is stored, and every read and write of a big array moves
 * whole cache lines.
 *
 * With parts > 1 (at most MOST_PARTS) the columns' envelopes, and then
 * runs of bands, are shared among that many threads; every
 * output element is still formed by one thread exactly as one thread
 * forms it, so the bits do not depend on parts.
 *
 * scratch: transform_scratch_bytes(M, N, grid, parts) bytes, any
 * alignment, any contents. With parts > 1 the calling thread first
 * faults in the scratch and the maps (fresh memory faulted in by a team
 * at once waits on itself). Cost: O((M + size_y) N + (N + size_x) size_y)
 * time, plus O(M N) per part for where its walks start; allocates only
 * the threads. */
void distance_transform(const double *input, int64_t M, int64_t N, const transform_costs &costs,
                        const transform_grid &grid, const transform_maps &out, void *scratch, int parts);

#endif
