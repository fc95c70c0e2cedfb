/* The block-sparse format itself: what a column holds, where the columns
 * of a feature matrix lie, and the faults a column can have. The kernels
 * (blocksparse.h) and the walk over a column's blocks (block_walk.h) both
 * rest on it.
 *
 * A block-sparse column is a run of single-precision elements:
 *
 *   x[0]          block count (a whole number stored as a single)
 *   x[h], x[h+1]  first and last vector index of a block, 1-based, inclusive
 *   x[h+2] ...    the block's last - first + 1 values, ascending index
 *
 * The first header is at h = 1; each next header follows the previous
 * block's last value. A block whose last index is below its first holds no
 * values. Indices are truncated toward zero (trunc_i32). What a check
 * finds wrong with a column is a fault_kind (faults.h):
 * FAULT_COLUMN_PAST_END (a header or a value at or beyond its elements) or
 * FAULT_INDEX_OUT_OF_RANGE (a non-empty block naming an index outside
 * 1 .. dim).
 * A dense vector is an array of doubles: vector index k is element k - 1.
 */
#ifndef BLOCKFIT_BLOCK_FORMAT_H
#define BLOCKFIT_BLOCK_FORMAT_H

#include "compute/compiler.h"
#include "compute/faults.h"

#include <stdint.h>

/* Truncation toward zero to int32 that is defined for every input:
 * NaN gives 0 and values outside the int32 range saturate. */
static inline int32_t trunc_i32(double v)
{
    if (v != v) return 0;
    if (v <= -2147483648.0) return INT32_MIN;
    if (v >= 2147483647.0) return INT32_MAX;
    return (int32_t)v;
}

/* The two indices of the header at h, truncated (trunc_i32): the block's
 * first and last. */
static inline void block_header(const float *h, int64_t *first, int64_t *last)
{
    *first = trunc_i32(h[0]);
    *last = trunc_i32(h[1]);
}

/* Hints that the first `lines` cache lines of the column at x (`rows`
 * elements long) will be read soon; names nothing past the column. */
static BLOCKFIT_FORCE_INLINE void block_prefetch(const float *x, int64_t rows, int64_t lines)
{
    const int64_t end = rows < 16 * lines ? rows : 16 * lines;
    for (int64_t i = 0; i < end; i += 16) prefetch_read(x + i);
}

/* block_prefetch, and the line of the last element it names: a column
 * seldom starts on a line, so its first 16 * lines elements reach one
 * line more than they fill (a short column of 31 elements, three lines
 * out of four). For a visit, which reads its whole column at once. */
static BLOCKFIT_FORCE_INLINE void block_prefetch_through(const float *x, int64_t rows, int64_t lines)
{
    block_prefetch(x, rows, lines);
    const int64_t end = rows < 16 * lines ? rows : 16 * lines;
    if (end > 0) prefetch_read(x + end - 1);
}

/* Where the columns of a feature matrix lie, in either of two forms.
 * Padded: column c (from 0) is the `rows` elements from c * rows, as in a
 * rows x ncols matrix. Compact: the columns lie back to back with nothing
 * between them, column c being the elements starts[c] - 1 ..
 * starts[c + 1] - 2 of data (starts counted from 1, ncols + 1 of them;
 * whoever takes them from outside checks them first). Four-byte starts
 * keep a compact matrix no larger than the same data as a sparse double
 * matrix, and hold data of up to 2^32 - 1 elements. */
struct block_matrix {
    const float *data;
    int64_t rows;            /* padded: the elements of each column */
    const uint32_t *starts;  /* compact: where each column starts; null when padded */
};

/* Column c (from 0) of m, and how many elements it may take. */
static BLOCKFIT_FORCE_INLINE const float *block_column(const block_matrix &m, int64_t c)
{
    return m.starts ? m.data + ((int64_t)m.starts[c] - 1) : m.data + c * m.rows;
}
static BLOCKFIT_FORCE_INLINE int64_t block_length(const block_matrix &m, int64_t c)
{
    return m.starts ? (int64_t)m.starts[c + 1] - (int64_t)m.starts[c] : m.rows;
}

/* The elements of the first ncols columns of m, together. */
static inline int64_t block_elements(const block_matrix &m, int64_t ncols)
{
    return m.starts ? (int64_t)m.starts[ncols] - (int64_t)m.starts[0] : m.rows * ncols;
}

/* Whether columns' blocks hold many values, so that splitting a sum of
 * them among threads pays: the first blocks of up to 32 of the n columns,
 * spread over them, hold 8 values or more on average. column(k, &x,
 * &len) gives column k and the elements it may take, or false (a column
 * left out: one a check will refuse). */
template <class Column>
static inline bool first_blocks_hold_many(int64_t n, Column column)
{
    int64_t seen = 0, values = 0;
    for (int64_t k = 0; k < 32 && k < n; ++k) {
        const float *x = nullptr;
        int64_t len = 0;
        if (!column(k * n / 32, &x, &len) || len < 3) continue;
        int64_t first, last;
        block_header(x + 1, &first, &last);
        values += last >= first ? (last - first < len ? last - first + 1 : len) : 0;
        ++seen;
    }
    return seen > 0 && values >= 8 * seen;
}

#endif
