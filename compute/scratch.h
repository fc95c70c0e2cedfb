/* Carving a caller's block of scratch into arrays, the one rule every
 * compute routine that takes scratch lays its arrays out by: each array
 * starts on a 64-byte boundary of the block (no two arrays share a cache
 * line, so threads that write their own never meet on one). */
#ifndef BLOCKFIT_SCRATCH_H
#define BLOCKFIT_SCRATCH_H

#include <stdint.h>

/* Arrays laid out one after another from `base`; with base 0 it only
 * measures: `bytes` is then what the block must hold. */
struct scratch_carver {
    uintptr_t base;
    int64_t bytes;

    explicit scratch_carver(uintptr_t at) : base(at), bytes(0) {}

    /* *slot: the next `count` elements of T */
    template <class T>
    void take(T **slot, int64_t count)
    {
        *slot = (T *)(base + (uintptr_t)bytes);
        bytes += (count * (int64_t)sizeof(T) + 63) / 64 * 64;
    }
};

#endif
