/* What a check finds wrong with a call (its feature matrix, a list of its
 * columns, its other arguments and options), or why it ended early, as
 * data: which fault, where, the value at fault and the bound it breaks.
 * Every check of the compute layer returns it (column_lists.h,
 * packing.h, pass_call.h, transform.h, training.h); each front end words
 * it in its own terms (MATLAB and Octave count from 1, Python from 0), so
 * no message is written here and none is read back anywhere. */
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
    FAULT_BAD_LENGTH = 19,        /* a length is `value`, not a number from 0 to `bound` (size 1: a whole one) */
    /* a training call's (training.h says what each variant, `size`, means) */
    FAULT_TOO_MANY_EXAMPLES = 20, /* `value` examples, where one call takes at most `bound` */
    FAULT_BAD_TARGETS = 21,       /* the targets: not `bound` numbers in a vector, or entry `entry` is `value` */
    FAULT_BAD_IDS = 22,           /* the identifiers: not `bound` columns, or entry `entry` is `value` */
    FAULT_BAD_BETA = 23,          /* the group bound is not a finite number, 0 or more */
    FAULT_BAD_DIM = 24,
    FAULT_BAD_PASSES = 25,
    FAULT_BAD_TOL = 26,
    FAULT_BAD_SECONDS = 27,
    FAULT_BAD_SHRINKING = 28,
    FAULT_BAD_SEED = 29,
    FAULT_BAD_VERBOSE = 30,
    FAULT_BAD_P = 31,
    FAULT_BAD_START = 32,
    FAULT_BAD_PARTITIONS = 33,
    FAULT_NOT_FINITE = 34,        /* column `column` holds `value`, not a finite single, at index `entry` (from 1) */
    FAULT_GROUP_SPLIT = 35,       /* example `column`'s group has examples in an earlier partition */
    FAULT_TOO_MUCH_MEMORY = 36,   /* the call needs `value` bytes, more than the machine's `bound` */
    FAULT_BAD_LOSS = 37,          /* not a loss the trainer knows, or one whose groups are of one example and
                                     example `column` shares its group */
    FAULT_BAD_WEIGHTS = 38,       /* the examples' weights: not `bound` numbers, or entry `entry` is `value`, or
                                     example `column`'s weight `value` differs from its group's `bound` */
    FAULT_KINDS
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
                                        "tooShort",        "badIndex",         "badBound",   "badLength",
                                        "tooManyExamples", "badTargets",       "badIds",     "badBound",
                                        "badDim",          "badPasses",        "badTol",     "badSeconds",
                                        "badShrinking",    "badSeed",          "badVerbose", "badP",
                                        "badStart",        "badPartitions",    "notFinite",  "groupSplit",
                                        "outOfMemory",     "badLoss",          "badWeights"};
    static_assert(sizeof words / sizeof words[0] == FAULT_KINDS, "a word for every fault");
    return kind >= FAULT_NONE && kind < FAULT_KINDS ? words[kind] : "";
}

#endif
