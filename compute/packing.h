/* Packing a matrix's columns as block-sparse columns (the format of
 * blocksparse.h): each maximal run of consecutive non-zero rows of a
 * column becomes one block; a column with no non-zero is the empty column
 * (block count 0). Values are stored as singles; indices too, so the
 * matrix has at most 2^24 rows. */
#ifndef BLOCKFIT_PACKING_H
#define BLOCKFIT_PACKING_H

#include <stdint.h>

/* A rows x cols matrix of doubles, full (column-major values, jc null) or
 * compressed by columns: column c's stored entries are k = jc[c] ..
 * jc[c + 1] - 1, at rows ir[k] (from 0, ascending) with values[k]. Stored
 * zeros count as absent. */
struct pack_source {
    int64_t rows, cols;
    const double *values;
    const uint64_t *jc, *ir;
};

/* What packing finds: the row count the packed matrix needs (at least 1),
 * and, unless told to round, the first non-zero in column-major order that
 * a single does not hold exactly (NaN is held), as bad_row and bad_col
 * (from 0; -1 when there is none) with its value. */
struct pack_plan {
    int64_t M;
    int64_t bad_row, bad_col;
    double bad_value;
};

/* The plan of packing src, shared among `threads` threads by columns. Cost:
 * one step per stored entry (per element of a full matrix). */
pack_plan pack_measure(const pack_source &src, bool round, int threads);

/* Writes the packed columns into X (M x cols singles, zero on entry),
 * M from pack_measure; each value rounded to the nearest single. Shared
 * among threads by columns. Cost: one step per stored entry (per element
 * of a full matrix). */
void pack_write(const pack_source &src, float *X, int64_t M, int threads);

#endif
