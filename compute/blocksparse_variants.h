/* What no plug-in calls, kept for the tests that check the kernels'
 * compiled forms: which forms this processor runs. Defined in
 * blocksparse.cpp; the public kernels are in blocksparse.h. */
#ifndef BLOCKFIT_BLOCKSPARSE_VARIANTS_H
#define BLOCKFIT_BLOCKSPARSE_VARIANTS_H

#include "compute/blocksparse.h"

#include <stdint.h>

/* Whether this processor runs the compiled form `form`. */
bool block_form_runs(block_form form);

#endif
