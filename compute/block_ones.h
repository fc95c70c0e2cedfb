/* Short columns of one-value blocks (what packing sparse data gives:
 * header, value, header, value ...), their headers tested many blocks to
 * an instruction: 8 (AVX2) or 16 (AVX-512). Private to blocksparse.cpp.
 *
 * A column of 1 .. 16 blocks (its count a whole number, its blocks in its
 * rows) is tested whole, as the walk's block_run_ones tests each block:
 * both indices converted and equal, at an index in 1 .. lim + 1. A column
 * that passes is then read by plain code with no test left in it, one
 * block at a time in stored order, each product and sum formed as the
 * walk forms it, so every form gives the walk's bits. (The vectors hold
 * the indices and values too, but handing them on through memory costs
 * more than reading them again: a wide store's lanes reach later narrow
 * loads late.) The first column that fails is left to the walk, which
 * reads it as before and reports its fault.
 *
 * Per column this replaces the walk's set-up and its two conversions and
 * tests per block; on long columns, where the walk's guess already holds,
 * the vectors gain nothing, and the walk keeps them. */
#ifndef BLOCKFIT_BLOCK_ONES_H
#define BLOCKFIT_BLOCK_ONES_H

#include "compute/block_format.h"

#include <stdint.h>

#if BLOCKFIT_AVX2_FORMS
#include <immintrin.h>
#endif

/* The sum over the n tested blocks at x of value times w at the index,
 * in stored order (the conversion is defined: the test put every index in
 * the int32 range). */
static BLOCKFIT_FORCE_INLINE double ones_dot_tested(const double *w, const float *x, int64_t n)
{
    double sum = 0.0;
    for (int64_t t = 0; t < n; ++t) sum += (double)x[3 * t + 2] * w[(int32_t)x[3 * t] - 1];
    return sum;
}

/* The n tested blocks at x added to w at `scale`. */
static BLOCKFIT_FORCE_INLINE void ones_add_tested(double *w, const float *x, int64_t n, double scale)
{
    for (int64_t t = 0; t < n; ++t) {
        double *target = w + ((int64_t)(int32_t)x[3 * t] - 1);
        *target = *target + (double)x[3 * t + 2] * scale;
    }
}

/* The n tested blocks at x added to w at `scale`, restricted to the span
 * lo .. hi - 1: a block outside it goes to a scratch slot chosen without
 * a branch, since where a column crosses the span follows no pattern. */
static BLOCKFIT_FORCE_INLINE void ones_update_tested(double *w, const float *x, int64_t n, double scale,
                                                     int64_t lo, int64_t hi, double *aside)
{
    for (int64_t t = 0; t < n; ++t) {
        const int64_t k = (int64_t)(int32_t)x[3 * t] - 1;
        const bool mine = (uint64_t)(k - lo) < (uint64_t)(hi - lo);
        double *target = mine ? w + k : aside;
        *target = *target + (double)x[3 * t + 2] * scale;
    }
}

/* How many blocks a column of short one-value blocks may hold to be taken
 * whole, and the count of such a column x of `rows` elements: a whole
 * number 1 .. ONES_COLUMN whose blocks lie in the rows; else 0. */
enum { ONES_COLUMN = 16 };
static BLOCKFIT_FORCE_INLINE int ones_column_count(const float *x, int64_t rows)
{
    if (rows < 1) return 0;
    const float count = x[0];
    const int k = (count >= 1.0f && count <= (float)ONES_COLUMN) ? (int)count : 0;
    return (k > 0 && (float)k == count && 1 + 3 * (int64_t)k <= rows) ? k : 0;
}

/* Hints that the short column x (`rows` elements) will be read soon: its
 * first lines and the line of its last element, which a column that
 * starts late in a line reaches. */
static BLOCKFIT_FORCE_INLINE void ones_prefetch(const float *x, int64_t rows)
{
    block_prefetch(x, rows, 2);
    if (rows > 16) prefetch_read(x + (rows < 1 + 3 * ONES_COLUMN ? rows : 1 + 3 * ONES_COLUMN) - 1);
}

/* The loops over a list, written once and stamped out for each vector
 * form (TARGET its attribute, NAME its name, TEST(x, k, lim) its test):
 *   ones_dot_columns_NAME: out[i] = the dot of w with column i, for the
 *     columns from the first as long as each is a short column of
 *     one-value blocks (ones_column_count) that passes the test;
 *   ones_update_columns_NAME: w += a[i] * column i within the span
 *     lo .. hi - 1, for the columns from the first as long as each is such
 *     a column (the test before any of its values is added);
 * both return how many columns they took, and ask for the columns `ahead`
 * further on. (A macro: a function compiled for a vector form can take in
 * only code compiled for it, so each form needs its own copy.) */
#define BLOCKFIT_ONES_LOOPS(TARGET, NAME, TEST)                                                                  \
    /* the count of column i when it is such a column and passes, else 0 */                                     \
    TARGET static BLOCKFIT_FORCE_INLINE int ones_take_##NAME(const float *const *cols, const int64_t *lens,      \
                                                             int64_t i, int64_t count, int64_t ahead,            \
                                                             uint32_t lim)                                       \
    {                                                                                                            \
        if (i + ahead < count) ones_prefetch(cols[i + ahead], lens[i + ahead]);                                  \
        const int k = ones_column_count(cols[i], lens[i]);                                                       \
        return (k > 0 && TEST(cols[i] + 1, k, lim)) ? k : 0;                                                     \
    }                                                                                                            \
    TARGET static int64_t ones_dot_columns_##NAME(const double *w, const float *const *cols, const int64_t *lens, \
                                                  int64_t count, int64_t ahead, uint32_t lim, double *out)       \
    {                                                                                                            \
        int64_t i = 0;                                                                                           \
        for (int k; i < count && (k = ones_take_##NAME(cols, lens, i, count, ahead, lim)) > 0; ++i)            \
            out[i] = ones_dot_tested(w, cols[i] + 1, k);                                                         \
        return i;                                                                                                \
    }                                                                                                            \
    TARGET static int64_t ones_update_columns_##NAME(double *w, const float *const *cols, const int64_t *lens,   \
                                                     const double *a, int64_t count, int64_t ahead, uint32_t lim, \
                                                     int64_t lo, int64_t hi, double *aside)                      \
    {                                                                                                            \
        int64_t i = 0;                                                                                           \
        if (lo <= 0 && hi > (int64_t)lim) { /* the span holds every index the test lets through */              \
            for (int k; i < count && (k = ones_take_##NAME(cols, lens, i, count, ahead, lim)) > 0; ++i)        \
                ones_add_tested(w, cols[i] + 1, k, a[i]);                                                        \
            return i;                                                                                            \
        }                                                                                                        \
        for (int k; i < count && (k = ones_take_##NAME(cols, lens, i, count, ahead, lim)) > 0; ++i)            \
            ones_update_tested(w, cols[i] + 1, k, a[i], lo, hi, aside);                                          \
        return i;                                                                                                \
    }

#if BLOCKFIT_AVX2_FORMS
/* Whether all k <= 8 blocks at x pass the test. Reads only the 3k
 * elements of the k blocks. */
BLOCKFIT_TARGET_AVX2 static BLOCKFIT_FORCE_INLINE bool ones_pass8(const float *x, int k, uint32_t lim)
{
    const __m256i lane = _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7);
    const __m256i elements = _mm256_set1_epi32(3 * k);
    /* a vector that no element of the blocks reaches is zero, not loaded
     * (as in ones_pass16_avx512) */
    const __m256 a = _mm256_maskload_ps(x, _mm256_cmpgt_epi32(elements, lane));
    const __m256 b = 3 * k > 8 ? _mm256_maskload_ps(x + 8, _mm256_cmpgt_epi32(elements, _mm256_add_epi32(lane, _mm256_set1_epi32(8))))
                               : _mm256_setzero_ps();
    const __m256 d = 3 * k > 16
                         ? _mm256_maskload_ps(x + 16, _mm256_cmpgt_epi32(elements, _mm256_add_epi32(lane, _mm256_set1_epi32(16))))
                         : _mm256_setzero_ps();
    /* element 3j (first indices) and 3j + 1 (last) of the chunk to lane j:
     * a lane from each vector where it holds one, then put in order */
    const __m256 firsts = _mm256_permutevar8x32_ps(_mm256_blend_ps(_mm256_blend_ps(a, b, 0x92), d, 0x24),
                                                   _mm256_setr_epi32(0, 3, 6, 1, 4, 7, 2, 5));
    const __m256 lasts = _mm256_permutevar8x32_ps(_mm256_blend_ps(_mm256_blend_ps(a, b, 0x24), d, 0x49),
                                                  _mm256_setr_epi32(1, 4, 7, 2, 5, 0, 3, 6));
    /* the conversion gives INT32_MIN where it cannot convert, which fails
     * as in block_run_ones; the unsigned compare by flipping the sign */
    const __m256i first = _mm256_cvttps_epi32(firsts), last = _mm256_cvttps_epi32(lasts);
    const __m256i sign = _mm256_set1_epi32(INT32_MIN);
    const __m256i at = _mm256_sub_epi32(first, _mm256_set1_epi32(1));
    const __m256i past = _mm256_cmpgt_epi32(_mm256_xor_si256(at, sign),
                                            _mm256_xor_si256(_mm256_set1_epi32((int32_t)lim), sign));
    const __m256i bad = _mm256_or_si256(past, _mm256_xor_si256(_mm256_cmpeq_epi32(first, last), _mm256_set1_epi32(-1)));
    return ((unsigned)_mm256_movemask_ps(_mm256_castsi256_ps(bad)) & ((1u << k) - 1)) == 0;
}

/* Whether all k <= 16 blocks at x pass: the first 8, then the rest. */
BLOCKFIT_TARGET_AVX2 static BLOCKFIT_FORCE_INLINE bool ones_pass16_avx2(const float *x, int k, uint32_t lim)
{
    return ones_pass8(x, k < 8 ? k : 8, lim) && (k <= 8 || ones_pass8(x + 24, k - 8, lim));
}

BLOCKFIT_ONES_LOOPS(BLOCKFIT_TARGET_AVX2, avx2, ones_pass16_avx2)

#endif

#if BLOCKFIT_AVX512_FORMS
/* (The 512-bit conversions below are written in their zero-masked forms
 * with every lane kept: the same instructions, without the undefined
 * pass-through operand that GCC 12 warns of.) */

/* Element 3j + s of a chunk of 48 for lane j: first from the first two
 * vectors (0 .. 31), then from the third where 3j + s >= 32 (16 + its
 * lane there; the lanes already placed keep their own lane number). */
alignas(64) static const int32_t ONES_PICK[2][2][16] = {
    {{0, 3, 6, 9, 12, 15, 18, 21, 24, 27, 30, 0, 0, 0, 0, 0},
     {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 17, 20, 23, 26, 29}},
    {{1, 4, 7, 10, 13, 16, 19, 22, 25, 28, 31, 0, 0, 0, 0, 0},
     {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 18, 21, 24, 27, 30}}};

BLOCKFIT_TARGET_AVX512 static BLOCKFIT_FORCE_INLINE __m512i ones_stream(const __m512 &a, const __m512 &b,
                                                                        const __m512 &d, int s)
{
    const __m512 ab = _mm512_permutex2var_ps(a, _mm512_load_si512(ONES_PICK[s][0]), b);
    return _mm512_maskz_cvttps_epi32(0xFFFF, _mm512_permutex2var_ps(ab, _mm512_load_si512(ONES_PICK[s][1]), d));
}

/* Whether all k <= 16 blocks at x pass the test. The masks come from one
 * shift. A vector that no element of the blocks reaches is zero, not
 * loaded (a load with every lane masked still waits for its line, which
 * lies past the column and, in a random order, is not in the cache), and
 * a zero lane fails the test. A column of up to 11 blocks, whose headers
 * all lie in its first 32 elements, needs neither the third vector nor
 * the second permutes. */
BLOCKFIT_TARGET_AVX512 static BLOCKFIT_FORCE_INLINE bool ones_pass16_avx512(const float *x, int k, uint32_t lim)
{
    const uint64_t elements = ((uint64_t)1 << (3 * k)) - 1;
    const __m512 a = _mm512_maskz_loadu_ps((__mmask16)elements, x);
    const __m512 b = k > 5 ? _mm512_maskz_loadu_ps((__mmask16)(elements >> 16), x + 16) : _mm512_setzero_ps();
    __m512i first, last;
    if (k <= 11) {
        first = _mm512_maskz_cvttps_epi32(0xFFFF, _mm512_permutex2var_ps(a, _mm512_load_si512(ONES_PICK[0][0]), b));
        last = _mm512_maskz_cvttps_epi32(0xFFFF, _mm512_permutex2var_ps(a, _mm512_load_si512(ONES_PICK[1][0]), b));
    } else {
        const __m512 d = _mm512_maskz_loadu_ps((__mmask16)(elements >> 32), x + 32);
        first = ones_stream(a, b, d, 0);
        last = ones_stream(a, b, d, 1);
    }
    const __m512i at = _mm512_sub_epi32(first, _mm512_set1_epi32(1));
    const __mmask16 good = _mm512_cmpeq_epi32_mask(first, last) &
                           _mm512_cmple_epu32_mask(at, _mm512_set1_epi32((int32_t)lim));
    const unsigned need = (1u << k) - 1;
    return ((unsigned)good & need) == need;
}

BLOCKFIT_ONES_LOOPS(BLOCKFIT_TARGET_AVX512, avx512, ones_pass16_avx512)

#endif

#endif
