/* The two calls over a selection of columns, whole: score (the dot
 * product of a weight vector with each selected column) and featsum (the
 * coefficient-weighted sum of the selected columns). Each checks what it
 * reads as it computes and returns the first fault in list order as data
 * (faults.h); a front end words it. Nothing here calls a host: the caller
 * gives the threads a call may use and, for a long call, whom to ask
 * between chunks whether to go on.
 *
 * A selection holds 1-based column numbers as doubles; an entry v names
 * column trunc(v - 1) (from 0) when it lies in the matrix. */
#ifndef BLOCKFIT_SELECTION_H
#define BLOCKFIT_SELECTION_H

#include "compute/column_lists.h"
#include "compute/faults.h"
#include "compute/spread.h"

/* How a call runs: with the kernels' compiled form for this processor
 * (block_best_form, asked once by the front end), on up to `threads`
 * threads (the results the same for every count), asking go_on(context),
 * on the calling thread, between chunks of a long list (null: never). */
struct call_control {
    block_form form;
    int threads;
    bool (*go_on)(void *context);
    void *context;
};

/* out[i] = block_dot(w, column list[i] of m) for i < n, w holding m.dim
 * weights. Large calls split the list into one slice per thread; each
 * result is one column's sum, formed by one thread. FAULT_NONE, or the
 * first faulty entry in list order (out then undefined), or FAULT_STOPPED.
 * Cost: one step per stored value of each selected column, plus one check
 * per block. */
fault score_selection(const column_set &m, const double *w, const double *list, int64_t n, double *out,
                      const call_control &control);

/* What a featsum call checks before its output exists, when the output is
 * large (m.dim above 2^23 elements): the whole list, then whether every
 * selected column has a coefficient; a caller that could not have the
 * output would otherwise end before a faulty entry could name itself.
 * FAULT_NONE for smaller outputs. */
fault featsum_precheck(const column_set &m, const double *list, int64_t n, int64_t coefficients);

/* What featsum takes its scratch from: take(slots, context), asked on the
 * calling thread, gives room for `slots` slots or null; a later take may
 * free what an earlier one gave; the caller frees the last. */
struct featsum_room {
    spread_slot *(*take)(int64_t slots, void *context);
    void *context;
};

/* A featsum_room's take from the standard allocator, not a host's: it is
 * asked while the call's other threads wait, where a host that could not
 * give the memory would end the call under them. context: a spread_slot *
 * (null at first) that holds the last room, for the caller to free with
 * std::free. The room is faulted in here, while the team waits, not by
 * its threads at once. */
spread_slot *featsum_room_from_malloc(int64_t slots, void *context);

/* out (m.dim elements, zero on entry) += a[c] * column c of m for each
 * entry of the list in list order, then block order, then value order,
 * each update rounded to double; a[] holds `coefficients` coefficients,
 * indexed by column. Every element receives its terms in list order from
 * one thread, whatever the threads. Large calls whose blocks hold many
 * values split the output and the list in stages (staged_sum.h), each
 * column read once; blocks of one value keep every addition on the
 * calling thread, a second thread naming the list ahead (list_sum.h).
 * FAULT_NONE, the first faulty entry in list order, FAULT_TOO_FEW_
 * COEFFICIENTS (only when every entry is sound), FAULT_STOPPED or
 * FAULT_NO_ROOM. Cost: one step per stored value of each selected column,
 * plus one check per block. */
fault featsum_selection(const column_set &m, const double *a, int64_t coefficients, const double *list, int64_t n,
                        double *out, const call_control &control, const featsum_room &room);

#endif
