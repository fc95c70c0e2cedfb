/* Cache hints, the one place that knows each compiler's way of giving
 * them. A hint changes no result; where none is known it does nothing. */
#ifndef BLOCKFIT_PREFETCH_H
#define BLOCKFIT_PREFETCH_H

#if defined(_MSC_VER) && (defined(_M_X64) || defined(_M_IX86))
#include <xmmintrin.h>
#endif

/* For a function that does nothing but give hints. GCC finds that such a
 * function has no side effects and, where it has not inlined it, deletes
 * its calls with the hints in them; inlined, the hints stay. */
#if defined(__GNUC__)
#define HINTS_INLINE inline __attribute__((always_inline))
#else
#define HINTS_INLINE inline
#endif

/* The cache line holding p will be read soon. */
static HINTS_INLINE void prefetch_read(const void *p)
{
#if defined(__GNUC__)
    __builtin_prefetch(p, 0);
#elif defined(_MSC_VER) && (defined(_M_X64) || defined(_M_IX86))
    _mm_prefetch((const char *)p, _MM_HINT_T0);
#else
    (void)p;
#endif
}

/* The cache line holding p will be written soon. */
static HINTS_INLINE void prefetch_write(const void *p)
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
