/* The two-dimensional transform of quadenv, as plain compute over buffers
 * the caller provides. */
#ifndef BLOCKFIT_TRANSFORM_H
#define BLOCKFIT_TRANSFORM_H

#include <stdint.h>

enum { TRANSFORM_BAND = 8 };

/* Working buffers of distance_transform, for an M x N input and outputs
 * of X = size_x columns: */
struct transform_buffers {
    int32_t *col_pos;      /* M * N: each column's envelope */
    float *col_bound;      /* (M + 1) * N */
    int64_t *col_k;        /* N: where each column's walk stands */
    int64_t *col_x;        /* N */
    double *band_values;   /* BAND * N: a band of rows of the column pass */
    int32_t *band_rows;    /* BAND * N: the input rows they came from */
    int32_t *row_pos;      /* 2 * N: the envelopes of two rows */
    float *row_bound;      /* 2 * (N + 1) */
    double *out_values;    /* BAND * X: the row pass of a band */
    int32_t *out_columns;  /* BAND * X: the columns it chose */
};

/* For the M x N column-major input and the grid of Y = size_y rows at
 * first_y + r*spacing and X = size_x columns at first_x + c*spacing
 * (counted from 0), writes the Y x X column-major maps
 *
 *   values(r, c)   = (a_x dx^2 + b_x dx) + ((a_y dy^2 + b_y dy) + input(i, j))
 *   index_x(r, c)  = j + 1,  index_y(r, c) = i + 1
 *
 * for the cell (i, j) that the lower envelope picks down column j (with
 * a_y, b_y) and then along row r of that result (with a_x, b_x): the same
 * bits as lower_envelope_1d down every column and then along every
 * strided row.
 *
 * How: the envelope of every column is built first; then the rows are
 * taken TRANSFORM_BAND at a time. Each column's walk goes on for the
 * band's rows, writing them as contiguous lines; the row pass runs along
 * those lines and its results are placed in the outputs with the index
 * maps composed. No Y x N intermediate is stored, and every read and write
 * of a big array moves whole cache lines.
 *
 * Cost: O((M + Y) N + (N + X) Y) time; allocates nothing. */
void distance_transform(const double *input, int64_t M, int64_t N, double quad_x, double lin_x,
                        double quad_y, double lin_y, int32_t first_x, int32_t first_y,
                        int32_t size_x, int32_t size_y, int32_t spacing, double *values,
                        int32_t *index_x, int32_t *index_y, const transform_buffers &buf);

#endif
