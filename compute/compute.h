/* Included first by every compute source (kernels, grouping, pass, line
 * routine, transform): it turns floating-point contraction off for the
 * whole source and brings the compiler-specific helpers (compiler.h). A
 * test compiles every compute source for a processor with fused
 * multiply-add and no -ffp-contract=off, and looks for fused instructions
 * in the assembly. */
#ifndef BLOCKFIT_COMPUTE_H
#define BLOCKFIT_COMPUTE_H

#include "compute/compiler.h"

#endif
