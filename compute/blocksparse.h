/* The kernels over block-sparse columns (the format: block_format.h), the
 * choice of their compiled form, and the column checks.
 *
 * The walks of block_dot, block_axpy and block_check read the blocks
 * b = 0, 1, ... while b < count, the count compared as stored: a count of
 * 0.5 walks one block, 0, a negative count or NaN none. block_pair_dot
 * truncates its counts (0.5 walks none).
 *
 * Every product and every sum is formed in double precision and terms are
 * added one at a time, in the order stated for each kernel, so results are
 * reproducible to the last bit. Build with -ffp-contract=off.
 *
 * The kernels trust their input (indices inside the dense vector, blocks
 * inside the column's storage); callers that take columns from outside run
 * block_check first. Nothing here includes the host header.
 */
#ifndef BLOCKFIT_BLOCKSPARSE_H
#define BLOCKFIT_BLOCKSPARSE_H

#include "compute/block_format.h"
#include "compute/compiler.h"

#include <stdint.h>

/* The compiled forms of the kernels that come in more than one: the
 * portable code, 256-bit vectors (x86 with AVX2, built by GCC or Clang)
 * and 512-bit vectors (AVX-512 Foundation: the headers of short columns of
 * one-value blocks tested 16 blocks at a time, the rest as in the 256-bit
 * form). Every form gives the same
 * bits. block_best_form asks the processor: a caller asks once per
 * process and passes the answer to every kernel call that takes a form.
 * Passing a form the processor does not run is an error. */
enum block_form { BLOCK_FORM_PORTABLE = 0, BLOCK_FORM_AVX2 = 1, BLOCK_FORM_AVX512 = 2 };
enum { BLOCK_FORMS = 3 };
block_form block_best_form();

/* Whether this processor runs the compiled form `form` (the tests run
 * every form it does). */
bool block_form_runs(block_form form);

/* sum over the stored values v of x at index k of v * w[k-1], added in
 * stored order (blocks, then values). A block count of 0, below 0 or NaN
 * visits nothing and gives 0.0. Cost: one step per stored value. */
double block_dot(const double *w, const float *x);

/* block_dot(w, x), bit for bit, and whether x stores no index twice (its
 * non-empty blocks, in stored order, each begin past the one before), so
 * that block_axpy_project_listed_disjoint need not walk x to find out. */
double block_dot_disjoint(const double *w, const float *x, bool *disjoint);

/* out[i] = block_dot(w, cols[i]) for i = 0..count-1, bit for bit: each
 * column's sum is still one chain of adds in stored order, but the chains
 * of several columns run side by side so that their add latencies overlap
 * (four in the portable form; eight in the wide form, in two 256-bit
 * vectors of four lanes), and the next columns are prefetched (naming
 * nothing past their lens[i] elements). Columns whose first block is short
 * are summed one at a time (in the vector forms, a column of up to 16
 * one-value blocks has its headers tested at once, then its products added
 * in stored order). Cost: one step per stored value. */
void block_dot_many(const double *w, const float *const *cols, const int64_t *lens, int64_t count, double *out,
                    block_form form);

/* block_dot_many with each column checked as block_check checks it
 * (lens[i] elements, indices in 1 .. dim) before or while it is summed, so a column of short blocks
 * is walked once; the same bits. True when every column passed; false at
 * the first faulty column met (out is then partly written), saying
 * nothing about which one. Cost: one step per block and one per stored
 * value. */
bool block_dot_many_checked(const double *w, const float *const *cols, const int64_t *lens, int64_t count,
                            int64_t dim, double *out, block_form form);

/* sum over the indices k stored in both x and y of x(k) * y(k), by one merge
 * over the blocks of both columns (ascending, non-overlapping blocks are
 * needed for this to be the dot product). Stops as soon as either column
 * runs out of blocks. Cost: one step per block plus one per shared index. */
double block_pair_dot(const float *x, const float *y);

/* w[k-1] += v * a for every stored value v of x at index k, in stored order;
 * each update is rounded to double before the next. Cost: one step per
 * stored value. */
void block_axpy(double *w, const float *x, double a);

/* block_axpy(w, cols[i], a[i]) for i = 0..count-1, in that order, bit for
 * bit; the next columns (lens[i] elements each) are prefetched while one is
 * added. Cost: one step per stored value. */
void block_axpy_many(double *w, const float *const *cols, const int64_t *lens, const double *a, int64_t count,
                     block_form form);

/* The dense positions lo .. hi - 1 (vector indices lo + 1 .. hi): the
 * part of an output that one thread forms. */
struct block_span {
    int64_t lo, hi;
};

/* block_axpy_many restricted to the span of w: every element in the span
 * receives exactly the updates, in the same order, that block_axpy_many
 * gives it, and no other element is touched. Threads that take disjoint
 * spans of one output each form their elements alone, in list order, so
 * the result has the same bits as one call over the whole output. Cost:
 * one step per block of each column plus one per value inside the span. */
void block_axpy_many_range(double *w, const float *const *cols, const int64_t *lens, const double *a,
                           int64_t count, block_span span, block_form form);

/* block_axpy_many_range with each column checked
 * as block_check checks it (lens[i] elements, indices in 1 .. dim) while
 * its values are added; the same bits. True when every column passed;
 * false at the first faulty column (w is then partly updated). Cost: one
 * step per block of each column plus one per value inside the span. */
bool block_axpy_many_range_checked(double *w, const float *const *cols, const int64_t *lens, const double *a,
                                   int64_t count, int64_t dim, block_span span, block_form form);

/* w[k-1] = 0 where listed[k-1] is nonzero and w[k-1] < 0, for every index
 * k that x stores a value for. Cost: one step per stored value. */
void block_project_listed(double *w, const unsigned char *listed, const float *x);

/* block_axpy(w, x, a) and then block_project_listed(w, listed, x), bit for
 * bit; when x stores no index twice, in one walk over x. Cost: one step
 * per block plus one per stored value. */
void block_axpy_project_listed(double *w, const unsigned char *listed, const float *x, double a, block_form form);

/* block_axpy_project_listed, bit for bit, for an x whose disjointness the
 * caller knows (block_dot_disjoint told it). */
void block_axpy_project_listed_disjoint(double *w, const unsigned char *listed, const float *x, double a,
                                        bool disjoint, block_form form);

/* v[k-1] = v[k-1] + x(k) * a, then w[k-1] = v[k-1], or 0 where listed[k-1]
 * is nonzero and v[k-1] < 0, for every stored value of x in stored order:
 * a step on a sum v whose projection w is kept up to date where the step
 * touched it. Cost: one step per stored value. */
void block_axpy_sum_project(double *v, double *w, const unsigned char *listed, const float *x, double a);

/* Walks x exactly as block_dot and block_axpy do and reports the first fault:
 * every element the kernels would read must lie below `rows`, and every
 * index they would use in 1 .. dim. On FAULT_INDEX_OUT_OF_RANGE, *bad_index receives
 * the stored (untruncated) index. Cost: one step per block. */
fault_kind block_check(const float *x, int64_t rows, int64_t dim, float *bad_index);

/* Whether every value of the checked column x is finite; when not, the
 * vector index (from 1) of the first that is not, and that value. Cost:
 * one read of each value. */
bool block_finite(const float *x, int64_t *index, float *value);

/* block_check over `count` columns (at most BLOCK_LANES), column l
 * lens[l] elements long, at once, walking
 * them in lock step so that their cache misses overlap. True when every
 * column passes block_check; says nothing about which one failed. */
enum { BLOCK_LANES = 16 };
bool block_check_lanes(const float *const *cols, const int64_t *lens, int count, int64_t dim);

#endif
