/* Variants of the kernels that no plug-in calls, kept for the tests and
 * benchmarks that measure or check the plug-ins' kernels against them:
 * the unchecked forms of the checked many-column kernels, and the test of
 * which compiled forms this processor runs. Defined in blocksparse.cpp;
 * the public kernels are in blocksparse.h. */
#ifndef BLOCKFIT_BLOCKSPARSE_VARIANTS_H
#define BLOCKFIT_BLOCKSPARSE_VARIANTS_H

#include "compute/blocksparse.h"

#include <stdint.h>

/* Whether this processor runs the compiled form `form`. */
bool block_form_runs(block_form form);

/* block_dot_many_checked on trusted columns (no check): the same bits. */
void block_dot_many(const double *w, const float *const *cols, int64_t count, int64_t rows, double *out,
                    block_form form);

/* block_axpy_many_range_checked on trusted columns (no check): the same
 * bits. */
void block_axpy_many_range(double *w, const float *const *cols, const double *a, int64_t count, int64_t rows,
                           block_span span, block_form form);

#endif
