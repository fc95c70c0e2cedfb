/* What a check finds wrong with a feature matrix or a list of its
 * columns, or why a call over them ended early, as data: which fault, where, the value at fault and the bound
 * it breaks. The checks here and in column_lists.h and packing.h return
 * it; each front end words it in its own terms (MATLAB and Octave count
 * from 1, Python from 0), so no message is written here and none is
 * read back anywhere. */
#ifndef BLOCKFIT_FAULTS_H
#define BLOCKFIT_FAULTS_H

#include <stdint.h>

enum fault_kind {
    FAULT_NONE = 0,
    FAULT_NOT_A_COLUMN = 1,       /* list entry `entry` holds `value`, which names none of the `bound` columns */
    FAULT_BAD_STARTS = 2,         /* column `column`'s starts, `value` and `bound` (counted from 1), do not mark a
                                   * slice of the matrix's `size` elements of data */
    FAULT_COLUMN_PAST_END = 3,    /* column `column`'s blocks run past its `size` elements */
    FAULT_INDEX_OUT_OF_RANGE = 4, /* column `column` names index `value`, outside 1 .. `bound` (`bound` < 0: below 1) */
    FAULT_TOO_FEW_COEFFICIENTS = 5, /* column `column` is selected, but only `bound` coefficients are given */
    FAULT_STOPPED = 6,            /* the caller said stop between chunks: nothing was made */
    FAULT_NO_ROOM = 7,            /* the scratch to split the work among threads could not be had */
    FAULT_BAD_SCALAR = 8,         /* number `entry` of a call's list of counts is `value`, not a finite number
                                   * from `bound` to `size` */
    FAULT_EMPTY_INPUT = 9,        /* the input is `value` x `bound`: it needs a row and a column, int32's at most */
    FAULT_NOT_SINGLE = 10,        /* the value `value` at row `entry`, column `column` is not held exactly by a single */
    FAULT_TOO_MANY_ROWS = 11,     /* `value` rows, where a single holds indices exactly only up to `bound` */
    FAULT_TOO_LARGE = 12,         /* the compact form would take more than `bound` elements */
    FAULT_EMPTY_ACCUMULATOR = 13, /* the accumulator is empty */
    FAULT_EMPTY_BOUND = 14,       /* the group bound is empty */
    FAULT_TOO_MANY_VISITS = 15,   /* `value` visits, where one call takes at most `bound` */
    FAULT_TOO_SHORT = 16,         /* argument `entry` has `value` columns (size 1) or elements (size 0), but an
                                   * example up to `bound` (counted from 1) is visited */
    FAULT_BAD_INDEX = 17,         /* entry `entry` of the weight list is `value`, outside 1 .. `bound` */
    FAULT_NAN_BOUND = 18,         /* the bound is NaN */
    FAULT_BAD_LENGTH = 19         /* a length is `value`, not a number from 0 to `bound` (size 1: a whole one) */
};

struct fault {
    fault_kind kind;
    int64_t entry;   /* the list entry at fault (from 0); -1 when none is */
    int64_t column;  /* the column at fault (from 0); -1 when none is */
    double value, bound;
    int64_t size;
};

static inline fault no_fault() { return {FAULT_NONE, -1, -1, 0.0, 0.0, 0}; }

/* The last word of a fault's identifier, the same in every front end
 * (blockfit:<call>:<this>). */
static inline const char *fault_identifier(fault_kind kind)
{
    static const char *const words[] = {"",        "badColumnNumber", "badStarts",  "columnPastEnd",
                                        "indexOutOfRange", "tooFewCoefficients", "stopped", "outOfMemory",
                                        "badScalar",       "emptyInput",      "notSingle",  "tooManyRows",
                                        "tooLarge",        "emptyAccumulator", "emptyBound", "tooManyVisits",
                                        "tooShort",        "badIndex",         "badBound",   "badLength"};
    return kind >= FAULT_NONE && kind <= FAULT_BAD_LENGTH ? words[kind] : "";
}

#endif
