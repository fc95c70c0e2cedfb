/* The walk over a column's blocks, written once for the kernels and the
 * checks. Private to the compute sources; the format is block_format.h. */
#ifndef BLOCKFIT_BLOCK_WALK_H
#define BLOCKFIT_BLOCK_WALK_H

#include "compute/block_format.h"

#include <stdint.h>

/* SSE2's conversions give INT32_MIN for what they cannot convert, which
 * makes them defined for every input. */
#if BLOCKFIT_SSE2
#include <emmintrin.h>
#endif

/* The processor's truncation to int32: exact inside the int32 range,
 * INT32_MIN for anything else (NaN, out of range), defined for every
 * input. */
static inline int32_t raw_i32(float v)
{
#if BLOCKFIT_SSE2
    return _mm_cvtt_ss2si(_mm_set_ss(v));
#else
    return (v > -2147483648.0f && v < 2147483648.0f) ? (int32_t)v : INT32_MIN;
#endif
}

/* trunc_i32, with one conversion and one well-predicted test for a number
 * inside the int32 range; what the processor cannot convert, and -2^31
 * itself, go the long way. */
static inline int32_t trunc_i32_walk(float v)
{
    const int32_t r = raw_i32(v);
    return r != INT32_MIN ? r : trunc_i32(v);
}

/* Reads the block header at x[*pos] and moves *pos to the block's first
 * value; returns the block's value count (0 when last < first). */
static inline int64_t read_header(const float *x, int64_t *pos, int64_t *first)
{
    *first = trunc_i32_walk(x[*pos]);
    const int64_t n = (int64_t)trunc_i32_walk(x[*pos + 1]) - *first + 1;
    *pos += 2;
    return n > 0 ? n : 0;
}

/* Asks for the lines where the next `count` headers of the column x
 * (`rows` elements) lie if its blocks go on holding as many values as the
 * one before: from x[at], every `step` elements, none at or past `rows`.
 * Each header is found only by reading the one before it, and columns
 * often hold blocks of one length, so a walk that asks for these lines
 * first does not wait for each header in turn. */
static BLOCKFIT_FORCE_INLINE void ask_for_guessed_headers(const float *x, int64_t rows, int64_t at, int64_t step,
                                                          int64_t count)
{
    for (int64_t k = 0; k < count && at < rows; ++k, at += step) prefetch_read(x + at);
}

/* How many blocks a walk reads: the b = 0, 1, ... with b < count, the
 * count compared as stored; capped at 2^62 (no column is that long). */
static inline int64_t blocks_walked(float count)
{
    const double c = count;
    if (!(c > 0.0)) return 0;
    if (c >= 4611686018427387904.0) return INT64_C(4611686018427387904);
    const int64_t whole = (int64_t)c;
    return (double)whole < c ? whole + 1 : whole;
}

/* Whether `left` blocks of 2 + len elements each fit in `room` elements
 * (all of them >= 0, len >= 1). The product is formed only where it cannot
 * overflow; the division, which would cost more than the walk of a short
 * column, only for columns of 2^31 rows or more. */
static inline bool blocks_fit(int64_t left, int64_t len, int64_t room)
{
    if (left > room) return false;
    if (room < (INT64_C(1) << 31) && len < (INT64_C(1) << 32))
        return (uint64_t)left * (uint64_t)(2 + len) <= (uint64_t)room;
    return left <= room / (2 + len);
}

/* Both numbers of the header at h as the processor truncates them
 * (raw_i32). Only a header whose first index comes out at 1 or more is
 * taken on these numbers; any other goes the long way (read_header). */
static inline void header_raw(const float *h, int64_t *first, int64_t *last)
{
    *first = raw_i32(h[0]);
    *last = raw_i32(h[1]);
}

/* A run of blocks of `len` values each, from block *b at *pos, up to
 * block `end`: stops at the first block that does not hold len values at
 * indices 1 .. lim + 1, leaving *b and *pos on it. Each next header's
 * place is known before this one is read, so the processor reads many
 * blocks ahead. */
template <class Visit>
static BLOCKFIT_FORCE_INLINE void block_run(const float *x, int64_t *pos, int64_t *b, int64_t end,
                                                 int64_t len, uint64_t lim, Visit &visit)
{
    int64_t p = *pos, i = *b;
    for (; i < end; ++i) {
        int64_t first, last;
        header_raw(x + p, &first, &last);
        if ((last != first + len - 1) | ((uint64_t)(first - 1) > lim)) break;
        visit(first, x + p + 2, len);
        p += 2 + len;
    }
    *pos = p;
    *b = i;
}

/* A run of one-value blocks: block_run for len 1, its tests made on the
 * two numbers as the processor converts them (32 bits: a first index is
 * at most 2^31 - 1, so a lim of 2^31 - 2 or more passes every one), the
 * position the only count kept in the loop. */
template <class Visit>
static BLOCKFIT_FORCE_INLINE void block_run_ones(const float *x, int64_t *pos, int64_t *b, int64_t end,
                                                      uint64_t lim, Visit &visit)
{
    const int64_t p0 = *pos;
    /* capped so that the end position cannot overflow; a run that long
     * stops there and the walk takes it up again */
    const int64_t runs = end - *b < (INT64_C(1) << 60) ? end - *b : (INT64_C(1) << 60);
    const int64_t p_end = p0 + 3 * runs;
    const uint32_t lim32 = lim < (uint64_t)INT32_MAX - 1 ? (uint32_t)lim : (uint32_t)INT32_MAX - 1;
    int64_t p = p0;
    for (; p < p_end; p += 3) {
        int64_t first64, last64;
        header_raw(x + p, &first64, &last64);
        const int32_t first = (int32_t)first64, last = (int32_t)last64;
        if ((last != first) | ((uint32_t)first - 1u > lim32)) break;
        visit((int64_t)(uint32_t)first, x + p + 2, (int64_t)1);
    }
    *b += (p - p0) / 3;
    *pos = p;
}

/* The walk, written once: visit(first, values, n) for each block of x
 * that holds values, in stored order (its first index, its n values). It
 * reads the blocks b = 0, 1, ... with b < count, the count compared as
 * stored (0.5 reads one block).
 *
 * With Checked, the column is one nobody has checked yet (`rows` elements
 * long, indices to lie in 1 .. dim): every element is bounds-checked
 * before it is read and a block is visited only once it is known to be
 * sound, so the walk is block_check and the kernel in one. It returns the
 * first fault (a fault_kind; *bad_index, when asked for, receives a
 * bad index as stored), after visiting the sound blocks before it
 * (callers throw away what they formed). Without, the column is trusted
 * and the walk returns FAULT_NONE.
 *
 * Each header is found only from the one before it, so a plain walk waits
 * for every header's load and conversions before it can read the next,
 * whatever the block holds. Most columns
 * hold blocks of one length (packed sparse data: one value each), so the
 * walk runs on a guess of what the next blocks hold (block_run): after a
 * block read the long way, the length of the run before it when that run
 * took any blocks, else that block's; a wrong guess costs one
 * mispredicted branch and one block read the long way. A caller that
 * knows what the first block holds passes it as `guess`. */
template <bool Checked, class Visit>
static BLOCKFIT_FORCE_INLINE fault_kind block_walk(const float *x, int64_t rows, int64_t dim, Visit visit,
                                                 int64_t guess = 0, float *bad_index = nullptr)
{
    if (Checked && rows < 1) return FAULT_COLUMN_PAST_END;
    const int64_t blocks = blocks_walked(x[0]);
    int64_t pos = 1, b = 0, len = guess;
    while (b < blocks) {
        const int64_t run_from = b;
        if (len > 0) {
            /* checked: the run stops before a block could pass the rows,
             * and its indices must lie in 1 .. dim; trusted: in 1 .. 2^31 - 1 */
            int64_t end = blocks;
            uint64_t lim = INT32_MAX - 1;
            if (Checked) {
                const int64_t left = blocks - b, room = rows - pos;
                if (!blocks_fit(left, len, room)) end = b + room / (2 + len);
                lim = dim >= len ? (uint64_t)(dim - len) : 0;
                if (dim < len) end = b;
            }
            if (len == 1)
                block_run_ones(x, &pos, &b, end, lim, visit);
            else
                block_run(x, &pos, &b, end, len, lim, visit);
            if (b >= blocks) break;
        }
        /* one block the long way */
        if (Checked && pos + 2 > rows) return FAULT_COLUMN_PAST_END;
        int64_t first;
        const int64_t n = read_header(x, &pos, &first);
        ++b;
        if (n == 0) continue;
        if (Checked && (first < 1 || first + n - 1 > dim)) {
            if (bad_index) *bad_index = first < 1 ? x[pos - 2] : x[pos - 1];
            return FAULT_INDEX_OUT_OF_RANGE;
        }
        if (Checked && n > rows - pos) return FAULT_COLUMN_PAST_END;
        visit(first, x + pos, n);
        pos += n;
        /* a run that took blocks keeps its length past one odd block (text
         * packs as one-value blocks with now and then two adjacent
         * indices joined); a guess that took none gives way */
        if (b - 1 == run_from) len = n;
    }
    return FAULT_NONE;
}

template <class Visit>
static BLOCKFIT_FORCE_INLINE void each_block(const float *x, Visit visit, int64_t guess = 0)
{
    block_walk<false>(x, 0, 0, visit, guess);
}

template <class Visit>
static BLOCKFIT_FORCE_INLINE bool each_block_checked(const float *x, int64_t rows, int64_t dim, Visit visit,
                                                          int64_t guess = 0)
{
    return block_walk<true>(x, rows, dim, visit, guess) == FAULT_NONE;
}

#endif
