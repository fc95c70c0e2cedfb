/* One dualfit call whole, for every front end: what it reads, checked,
 * and its pass (descent.h) over the caller's arrays. A front end checks
 * the classes and, in place, that no written array shares another's
 * memory; these check everything else and report the fault as data. */
#ifndef BLOCKFIT_PASS_CALL_H
#define BLOCKFIT_PASS_CALL_H

#include "compute/column_lists.h"
#include "compute/descent.h"
#include "compute/faults.h"

/* What a call reads: the feature matrix (its dim the weights' count),
 * the identifiers (id_rows x id_columns int32 words; no rows: every
 * example in one group), the targets, squared norms and the counts of the
 * arrays it writes, P (K indices from 1), the bound (beta_count elements,
 * the first read) and the visits (n, 1-based doubles). */
struct pass_call {
    column_set matrix;
    const int32_t *ids;
    int64_t id_rows, id_columns;
    const float *b;
    const double *q;
    int64_t b_count, q_count, alpha_count, flags_count, acc_count;
    const uint32_t *P;
    int64_t K;
    const double *beta;
    int64_t beta_count;
    const double *v;
    int64_t n;
};

/* The arguments as dualfit numbers them (from 0): the entry of a
 * FAULT_TOO_SHORT. */
enum pass_argument {
    PASS_X, PASS_IDS, PASS_B, PASS_Q, PASS_ALPHA, PASS_W, PASS_P, PASS_FLAGS, PASS_ACC, PASS_BETA, PASS_V, PASS_ARGUMENTS
};

/* The scratch a pass takes, zero-filled: the grouping's arrays (n each),
 * its sort's (4n int32) and a byte per weight when P is not empty. */
struct pass_scratch {
    descent_groups groups;
    int32_t *order;
    unsigned char *listed;
};

/* What a call checks before its visits: an accumulator and a bound to
 * read (FAULT_EMPTY_ACCUMULATOR, FAULT_EMPTY_BOUND), and at most 2^31 - 1
 * visits (FAULT_TOO_MANY_VISITS, value: n). */
fault pass_call_shape_fault(const pass_call &c);

/* Whether the visits' check pays for marks (m.ncols zero bytes; the check
 * goes in storage order with them) and whether, on `threads` threads, the
 * calling thread then groups the visits while the others check: the
 * caller takes the marks, and in the second case the scratch, before
 * pass_call_visits_fault. */
struct visit_check_plan {
    bool marks, grouping_alongside;
};
visit_check_plan pass_call_visit_plan(const pass_call &c, int threads);

/* The visits and the columns they name checked (list_fault_threaded):
 * FAULT_NONE and *top, the largest column number, or the first fault in
 * list order. With scratch (not null), the calling thread groups the
 * visits over alpha (the duals the pass starts from) while the others
 * check, once every visit names a column, and *grouped says whether it
 * did. */
fault pass_call_visits_fault(const pass_call &c, const double *alpha, int threads, unsigned char *marks,
                             const pass_scratch *scratch, bool *grouped, int64_t *top);

/* What a call checks once its visits are known to name columns, top the
 * largest: every argument indexed by example reaches top
 * (FAULT_TOO_SHORT: entry the argument, value what it has, bound top + 1,
 * size 1 for columns, 0 for elements), P's entries lie in 1 .. the weights
 * (FAULT_BAD_INDEX: entry, value, bound), and the bound is a number
 * (FAULT_NAN_BOUND). */
fault pass_call_reach_fault(const pass_call &c, int64_t top);

/* The pass of a checked call over state (the caller's arrays or copies of
 * them); grouped: the groups already in scratch (group_examples ran
 * alongside the checks, on the same duals). Returns the pass's loss
 * total. */
double pass_call_run(const pass_call &c, const descent_state &state, const pass_scratch &scratch, bool grouped,
                     block_form form);

#endif
