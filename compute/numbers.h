/* An array of numbers of any of the hosts' numeric classes, as the checks
 * read it: a read-only view of the caller's memory with its element type,
 * each element read as a double. */
#ifndef BLOCKFIT_NUMBERS_H
#define BLOCKFIT_NUMBERS_H

#include <stdint.h>

enum number_type {
    NUMBERS_DOUBLE, NUMBERS_SINGLE, NUMBERS_INT8, NUMBERS_UINT8, NUMBERS_INT16, NUMBERS_UINT16, NUMBERS_INT32,
    NUMBERS_UINT32, NUMBERS_INT64, NUMBERS_UINT64, NUMBERS_LOGICAL,
    NUMBERS_NONE  /* not numbers at all (text, a struct, a complex array): every check refuses it */
};

struct numbers {
    const void *data;
    number_type type;
    int64_t count;
};

/* Whether the view holds numbers (of any count). */
static inline bool is_numbers(const numbers &n) { return n.type != NUMBERS_NONE; }

/* Element i as a double (a 64-bit integer past 2^53 to the nearest). */
static inline double number_at(const numbers &n, int64_t i)
{
    switch (n.type) {
    case NUMBERS_DOUBLE: return ((const double *)n.data)[i];
    case NUMBERS_SINGLE: return ((const float *)n.data)[i];
    case NUMBERS_INT8: return ((const int8_t *)n.data)[i];
    case NUMBERS_UINT8: return ((const uint8_t *)n.data)[i];
    case NUMBERS_INT16: return ((const int16_t *)n.data)[i];
    case NUMBERS_UINT16: return ((const uint16_t *)n.data)[i];
    case NUMBERS_INT32: return ((const int32_t *)n.data)[i];
    case NUMBERS_UINT32: return ((const uint32_t *)n.data)[i];
    case NUMBERS_INT64: return (double)((const int64_t *)n.data)[i];
    case NUMBERS_UINT64: return (double)((const uint64_t *)n.data)[i];
    case NUMBERS_LOGICAL: return ((const uint8_t *)n.data)[i] ? 1.0 : 0.0;
    default: return 0.0;
    }
}

#endif
