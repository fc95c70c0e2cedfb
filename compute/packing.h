/* Packing a matrix's columns as block-sparse columns (the format of
 * blocksparse.h): each maximal run of consecutive non-zero rows of a
 * column becomes one block; a column with no non-zero is the empty column
 * (block count 0). Values are stored as singles; indices too, so the
 * matrix has at most 2^24 rows. */
#ifndef BLOCKFIT_PACKING_H
#define BLOCKFIT_PACKING_H

#include "compute/blocksparse.h"
#include "compute/column_lists.h"
#include "compute/faults.h"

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
    int64_t bad_row, bad_col;  /* the first value at fault, in column order (bad_col < 0: none) */
    double bad_value;
    fault_kind bad_kind;       /* FAULT_NOT_FINITE or FAULT_NOT_SINGLE */
};

/* Whether a matrix of `rows` rows can be packed: FAULT_TOO_MANY_ROWS past
 * 2^24, where a single no longer holds every index exactly. */
fault pack_rows_fault(int64_t rows);

/* The verdict on a plan: at its first value at fault, FAULT_NOT_FINITE
 * for a NaN, an infinity or a value a single would round to one (entry:
 * the row, from 1), FAULT_NOT_SINGLE, without rounding, for a value a
 * single does not hold (entry: the row, from 0); column: the column;
 * value: the value. Else, for the
 * compact form (starts not null, the lengths pack_measure left in
 * starts[1 ..]), the starts from 1 and *elements, the data's, or
 * FAULT_TOO_LARGE past what four-byte starts reach. */
fault pack_plan_fault(const pack_plan &plan, uint32_t *starts, int64_t cols, int64_t *elements);

/* The plan of packing src, shared among `threads` threads by columns;
 * lengths (cols of them, may be null) receives each packed column's
 * elements. Cost: one step per stored entry (per element of a full
 * matrix). */
pack_plan pack_measure(const pack_source &src, bool round, int threads, uint32_t *lengths);

/* Writes the packed columns, each value rounded to the nearest single,
 * into X: padded (starts null), column c at X + c * M, M from pack_measure
 * and X zero on entry past what is written; compact, column c at
 * X + starts[c] - 1 (starts from 1, from the lengths pack_measure gave).
 * Shared among threads by columns. Cost: one step per stored entry (per
 * element of a full matrix). */
void pack_write(const pack_source &src, float *X, int64_t M, const uint32_t *starts, int threads);

/* A label folded into its example: the elements of m's columns copied
 * into out in m's layout (padded: rows x ncols; compact: the whole data),
 * the values of column c negated where negate[c] is nonzero (exact) and
 * everything else as it is. False, out undefined, at a column that is
 * not sound (column_slice; block_check with any index). Cost: one step
 * per element. */
bool fold_signs(const column_set &m, const unsigned char *negate, float *out);

/* Unpacking: the sparse matrix that block-sparse columns hold. Columns are
 * walked as the kernels walk them (blocksparse.h); stored zeros stay out;
 * an index stored twice (blocks that overlap) holds the sum of its values,
 * added in stored order, and a sum of 0 stays out too. */

/* The first fault unpacking meets in m (dim: m.dim, below 0 for no upper
 * bound on the indices): a compact m's starts first (starts_fault), then,
 * walking block b of every column before block b + 1 of any, and within
 * one block level first a header past the column's rows, then an index
 * outside 1 .. dim, then values past the rows, each in column order:
 * FAULT_COLUMN_PAST_END (size: the column's elements) or
 * FAULT_INDEX_OUT_OF_RANGE (bound: dim, -1 when dim < 0); FAULT_NONE when
 * there is none. Takes no memory. Cost: one step per column and per
 * block; threads share the columns. */
fault unpack_check(const column_set &m, int threads);

/* For a sound X: the entries of each column (counts, N of them), their
 * total and the largest index walked (0 for none). */
struct unpack_plan {
    int64_t largest;
    int64_t entries;
};

/* Cost: one step per block and per stored value; threads share the
 * columns; scratch: unpack_scratch_bytes, for columns whose blocks are not
 * in ascending order. */
unpack_plan unpack_measure(const block_matrix &X, int64_t N, uint64_t *counts, void *scratch, int threads);

/* Writes the compressed columns: jc (N + 1 column starts, from the counts
 * unpack_measure gave), ir (rows from 0) and values. */
void unpack_write(const block_matrix &X, int64_t N, const uint64_t *counts, uint64_t *jc, uint64_t *ir,
                  double *values, void *scratch, int threads);

/* Bytes of scratch unpacking the N columns of X needs. */
int64_t unpack_scratch_bytes(const block_matrix &X, int64_t N, int threads);

#endif
