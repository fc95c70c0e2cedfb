/* Included first by every compute source (kernels, grouping, pass, line
 * routine, transform): results are fixed to the last bit, so no multiply
 * and add may be fused into one rounding, whatever flags the build passes.
 * The builds pass -ffp-contract=off (or the compiler's equivalent) as well;
 * this keeps a build that forgets it exact. A test compiles every compute
 * source for a processor with fused multiply-add and no such flag, and
 * looks for fused instructions in the assembly. */
#ifndef BLOCKFIT_COMPUTE_H
#define BLOCKFIT_COMPUTE_H

#if defined(__clang__)
#pragma STDC FP_CONTRACT OFF
#elif defined(__GNUC__)
#pragma GCC optimize("fp-contract=off")
#elif defined(_MSC_VER)
#pragma fp_contract(off)
#endif

#if defined(__FAST_MATH__)
#error "blockfit's compute code must not be built with -ffast-math: results would change"
#endif

#endif
