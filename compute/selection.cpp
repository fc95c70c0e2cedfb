/* score and featsum over a selection: the walks of column_lists.h,
 * list_sum.h and staged_sum.h with the kernels, and the faults they
 * end at. */
#include "compute/compiler.h"
#include "compute/selection.h"

#include "compute/list_sum.h"
#include "compute/staged_sum.h"

#include <cstdlib>

namespace {

/* A fault of a list a walk found faulty: the first in list order. */
fault faulty_list(const column_set &m, const double *list, int64_t n)
{
    return list_fault(m, false, list, n);
}

fault stopped()
{
    fault f = no_fault();
    f.kind = FAULT_STOPPED;
    return f;
}

fault too_few_coefficients(int64_t coefficients, int64_t top)
{
    fault f = no_fault();
    f.kind = FAULT_TOO_FEW_COEFFICIENTS;
    f.column = top;
    f.bound = (double)coefficients;
    return f;
}

/* Whether the selected columns' blocks hold many values: the split of
 * the sum pays only then. Entries that name no column are left to the
 * checks. */
bool blocks_hold_many(const column_set &m, const double *s, int64_t n)
{
    return first_blocks_hold_many(n, [&](int64_t k, const float **x, int64_t *len) {
        int64_t c = 0;
        return list_entry_column(false, s[k], m.ncols, &c) && column_slice(m, c, x, len);
    });
}

} // namespace

spread_slot *featsum_room_from_malloc(int64_t slots, void *context)
{
    spread_slot **room = (spread_slot **)context;
    std::free(*room);
    *room = (spread_slot *)std::malloc((size_t)slots * sizeof(spread_slot));
    if (*room) fault_in(*room, slots * (int64_t)sizeof(spread_slot));
    return *room;
}

fault score_selection(const column_set &m, const double *w, const double *list, int64_t n, double *out,
                      const call_control &control)
{
    const int parts = list_parts(n, column_set_size(m), control.threads);
    int64_t top = -1;
    const list_walk walked = walk_list_in_parts(m, false, list, n, {parts, false, 4, control.go_on, control.context},
                                                &top, [&](int, const list_chunk &k) {
        return block_dot_many_checked(w, k.cols, k.lens, k.count, m.dim, out + k.i0, control.form);
    });
    if (walked == LIST_STOPPED) return stopped();
    if (walked == LIST_FAULT) return faulty_list(m, list, n);
    return no_fault();
}

fault featsum_precheck(const column_set &m, const double *list, int64_t n, int64_t coefficients)
{
    if (m.dim <= ((int64_t)1 << 23)) return no_fault();
    const float *cols[LIST_CHUNK];
    int64_t lens[LIST_CHUNK], numbers[LIST_CHUNK];
    int64_t most = -1;
    for (int64_t i0 = 0; i0 < n; i0 += LIST_CHUNK) {
        const int64_t count = n - i0 < LIST_CHUNK ? n - i0 : LIST_CHUNK;
        if (!columns_sound(m, false, list, i0, count, {cols, lens, numbers})) return faulty_list(m, list, n);
        for (int64_t i = 0; i < count; ++i) most = numbers[i] > most ? numbers[i] : most;
    }
    return most >= coefficients ? too_few_coefficients(coefficients, most) : no_fault();
}

fault featsum_selection(const column_set &m, const double *a, int64_t coefficients, const double *list, int64_t n,
                        double *out, const call_control &control, const featsum_room &room)
{
    const int parts = parts_for(n * column_set_size(m), m.dim, PARTS_BY_INDICES, control.threads);
    const list_sum sum = {a, coefficients, out, control.form};
    /* the sums read each element before they write it (a fresh page would
     * fault twice), and the staged sum writes from every thread */
    fault_in(out, m.dim * (int64_t)sizeof(double));
    int64_t top = -1;
    list_walk walked = LIST_SOUND;
    if (parts > 1 && blocks_hold_many(m, list, n))
        walked = sum_list_in_stages(m, false, list, n, {parts, false, 0, control.go_on, control.context},
                                    {sum, room.take, room.context}, &top);
    else if (parts > 1)
        walked = sum_list_named_ahead(m, false, list, n, {2, false, 0, control.go_on, control.context}, sum, &top);
    else
        walked = sum_list_alone(m, false, list, n, {1, false, 4, control.go_on, control.context}, sum, &top);
    if (walked == LIST_STOPPED) return stopped();
    if (walked == LIST_NO_ROOM) {
        fault f = no_fault();
        f.kind = FAULT_NO_ROOM;
        return f;
    }
    if (walked == LIST_FAULT) return faulty_list(m, list, n);
    if (top >= coefficients) return too_few_coefficients(coefficients, top);
    return no_fault();
}
