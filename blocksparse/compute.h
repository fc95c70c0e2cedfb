/* Included first by every compute source (kernels, grouping, pass, line
 * routine, transform): results are fixed to the last bit, so no multiply
 * and add may be fused into one rounding. Clang and MSVC are told so here,
 * whatever flags the build passes; GCC is told by -ffp-contract=off, which
 * every build passes (its `#pragma GCC optimize` form made the quadenv
 * plug-in 2.9 times slower when tried). */
#ifndef BLOCKFIT_COMPUTE_H
#define BLOCKFIT_COMPUTE_H

#if defined(__clang__)
#pragma STDC FP_CONTRACT OFF
#elif defined(_MSC_VER)
#pragma fp_contract(off)
#endif

#if defined(__FAST_MATH__)
#error "blockfit's compute code must not be built with -ffast-math: results would change"
#endif

#endif
