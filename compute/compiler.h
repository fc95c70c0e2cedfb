/* The compiler-specific helpers of the compute code: the one header that
 * names a compiler's extensions, builtins or predefined macros. Each helper
 * has a form for GCC, Clang and Microsoft's compiler and a plain fallback
 * for any other, so every compute source builds everywhere; a test fails
 * when a compute source outside this header names such an extension.
 *
 * Included first by every compute source, so its pragmas cover the whole
 * source. */
#ifndef BLOCKFIT_COMPILER_H
#define BLOCKFIT_COMPILER_H

/* Results are fixed to the last bit, so no multiply and add may be fused
 * into one rounding, whatever flags the build passes. The builds pass
 * -ffp-contract=off (or the compiler's equivalent) as well; this keeps a
 * build that forgets it exact. */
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

#if defined(_MSC_VER) && (defined(_M_X64) || defined(_M_IX86))
#include <xmmintrin.h>
#endif
#if defined(_MSC_VER)
#include <intrin.h>
#endif

#include <stdint.h>

/* A function inlined whatever the compiler's own weighing says: the walks
 * and loop bodies that must fold into their callers, and functions that do
 * nothing but give cache hints (GCC finds that such a function has no side
 * effects and, where it has not inlined it, deletes its calls with the
 * hints in them). Written where `inline` would stand. */
#if defined(__GNUC__)
#define BLOCKFIT_FORCE_INLINE inline __attribute__((always_inline))
#elif defined(_MSC_VER)
#define BLOCKFIT_FORCE_INLINE __forceinline
#else
#define BLOCKFIT_FORCE_INLINE inline
#endif

/* A condition that is almost always false: the rare branch is laid out of
 * the way. */
#if defined(__GNUC__)
#define BLOCKFIT_RARELY(c) __builtin_expect(!!(c), 0)
#else
#define BLOCKFIT_RARELY(c) (c)
#endif

/* A pointer through which nothing else is reached. */
#if defined(__GNUC__) || defined(_MSC_VER)
#define BLOCKFIT_RESTRICT __restrict
#else
#define BLOCKFIT_RESTRICT
#endif

/* A short loop over lanes, unrolled eight times where the compiler takes
 * the request (written before the loop). */
#if defined(__clang__)
#define BLOCKFIT_UNROLL_8 _Pragma("unroll 8")
#elif defined(__GNUC__) && __GNUC__ >= 8
#define BLOCKFIT_UNROLL_8 _Pragma("GCC unroll 8")
#else
#define BLOCKFIT_UNROLL_8
#endif

/* SSE2's conversions (emmintrin.h) are there: x86-64 always, 32-bit x86
 * when the build enables them. */
#if defined(__SSE2__) || defined(_M_X64) || (defined(_M_IX86_FP) && _M_IX86_FP >= 2)
#define BLOCKFIT_SSE2 1
#else
#define BLOCKFIT_SSE2 0
#endif

/* Whether functions may be compiled for 256-bit vectors (AVX2) beside the
 * portable code, to be chosen when the processor has them: GCC or Clang
 * on x86. Not on Windows, where MinGW's GCC does not align the stack for
 * 32-byte spills, nor on macOS, where Apple's linker has failed to find the
 * processor table that the processor test reads: there the portable forms,
 * with the same bits, run. BLOCKFIT_TARGET_AVX2 marks such a function. */
#if defined(__GNUC__) && (defined(__x86_64__) || defined(__i386__)) && !defined(_WIN32) && !defined(__APPLE__)
#define BLOCKFIT_AVX2_FORMS 1
#define BLOCKFIT_TARGET_AVX2 __attribute__((target("avx2")))
#else
#define BLOCKFIT_AVX2_FORMS 0
#define BLOCKFIT_TARGET_AVX2
#endif

/* Functions for 512-bit vectors (AVX-512 Foundation) are compiled where
 * the AVX2 forms are, by compilers that know the extension (GCC 5 or later,
 * Clang); BLOCKFIT_TARGET_AVX512 marks such a function. */
#if BLOCKFIT_AVX2_FORMS && (defined(__clang__) || __GNUC__ >= 5)
#define BLOCKFIT_AVX512_FORMS 1
#define BLOCKFIT_TARGET_AVX512 __attribute__((target("avx512f,avx2")))
#else
#define BLOCKFIT_AVX512_FORMS 0
#define BLOCKFIT_TARGET_AVX512
#endif

/* Whether this processor runs AVX2 code; false where no such form is
 * compiled. */
static inline bool cpu_has_avx2()
{
#if BLOCKFIT_AVX2_FORMS
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") != 0;
#else
    return false;
#endif
}

/* Whether this processor (and its operating system, which must save the
 * 512-bit registers) runs AVX-512 Foundation code; false where no such
 * form is compiled. */
static inline bool cpu_has_avx512()
{
#if BLOCKFIT_AVX512_FORMS
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx512f") != 0 && __builtin_cpu_supports("avx2") != 0;
#else
    return false;
#endif
}

/* Whether threads are POSIX threads, whose stack size a caller may
 * choose (parts.h); elsewhere std::thread's own. */
#if defined(__unix__) || defined(__APPLE__)
#define BLOCKFIT_POSIX_THREADS 1
#else
#define BLOCKFIT_POSIX_THREADS 0
#endif

/* Cache hints. A hint changes no result; where none is known it does
 * nothing. */

/* The cache line holding p will be read soon. */
static BLOCKFIT_FORCE_INLINE void prefetch_read(const void *p)
{
#if defined(__GNUC__)
    __builtin_prefetch(p, 0);
#elif defined(_MSC_VER) && (defined(_M_X64) || defined(_M_IX86))
    _mm_prefetch((const char *)p, _MM_HINT_T0);
#else
    (void)p;
#endif
}

/* The byte at p written with what it holds, by an instruction that
 * writes from the start (an atomic or of nothing): memory not yet mapped
 * is then mapped writable at once, where a read first would map the
 * shared page of zeros and fault again at the write. */
static BLOCKFIT_FORCE_INLINE void write_in_place(void *p)
{
#if defined(__GNUC__)
    __atomic_fetch_or((unsigned char *)p, (unsigned char)0, __ATOMIC_RELAXED);
#elif defined(_MSC_VER)
    _InterlockedOr8((volatile char *)p, 0);
#else
    volatile unsigned char *b = (volatile unsigned char *)p;
    *b = *b;
#endif
}

/* The cache line holding p will be written soon. */
static BLOCKFIT_FORCE_INLINE void prefetch_write(const void *p)
{
#if defined(__GNUC__)
    __builtin_prefetch(p, 1);
#elif defined(_MSC_VER) && (defined(_M_X64) || defined(_M_IX86))
    _mm_prefetch((const char *)p, _MM_HINT_T0);
#else
    (void)p;
#endif
}

#endif
