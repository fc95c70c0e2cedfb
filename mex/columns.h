/* Checking the columns a list selects before a kernel walks them, with
 * the messages: the host-free walks that say whether a list is sound are
 * in compute/column_lists.h; here the matrix is taken from its host array
 * and a fault is found again on the calling thread, so that the first
 * faulty entry in list order names the error. Shared by the gateways. */
#ifndef BLOCKFIT_COLUMNS_H
#define BLOCKFIT_COLUMNS_H

#include "mex/gateway.h"
#include "compute/blocksparse.h"
#include "compute/column_lists.h"
#include "compute/parts.h"
#include "mex/thread_count.h"

#include <new>

/* The kernels' compiled form for this processor: asked of the processor
 * on the first call into the plug-in, kept for the life of the process. */
static inline block_form gw_kernel_form()
{
    static const block_form form = block_best_form();
    return form;
}

/* What a list of columns refers to, for the messages; argument numbers are
 * counted the way the plug-in's own messages count. */
struct gw_columns {
    const char *plugin;   /* identifier prefix, "blockfit:score" */
    int list_arg;         /* the argument holding the list */
    int matrix_arg;       /* the feature matrix */
    const char *dim_what; /* what bounds the indices, "the length of argument %d" */
    int dim_arg;          /* the argument dim_what names */
    bool whole;           /* entries must be whole numbers (no truncation) */
    bool zero_based;      /* messages count columns from 0 (a caller that does) */
};

/* A padded feature matrix: the single matrix's own columns. */
static inline column_set gw_padded(const mxArray *a, int64_t dim)
{
    return {{(const float *)mxGetData(a), gw_rows(a), nullptr}, gw_cols(a), dim, gw_numel(a)};
}

/* The feature matrix of argument `arg` (as what.matrix_arg counts it): a
 * single matrix, or a compact one, a 1 x 1 struct whose field `data`
 * (single) holds the columns back to back and whose field `starts`
 * (uint32, one more than the columns) says where each begins, from 1, the
 * last being numel(data) + 1. The starts themselves are checked where a
 * column is taken (column_slice). Ends the call when a struct is not such a
 * pair. */
static inline bool gw_take_matrix(const gw_columns &what, const mxArray *a, int64_t dim, column_set *m)
{
    if (!mxIsStruct(a)) {
        *m = gw_padded(a, dim);
        return true;
    }
    const mxArray *data = gw_numel(a) == 1 ? mxGetField(a, 0, "data") : nullptr;
    const mxArray *starts = gw_numel(a) == 1 ? mxGetField(a, 0, "starts") : nullptr;
    if (!data || !starts || !mxIsSingle(data) || mxIsComplex(data) || !mxIsUint32(starts) || mxIsComplex(starts) ||
        gw_numel(starts) < 1) {
        char id[96];
        snprintf(id, sizeof id, "%s:%s", what.plugin, "badCompact");
        return gw_fail(id,
                       "Argument %d is a struct but not a compact matrix: that is one struct with the fields data "
                       "(single, real) and starts (uint32, real, one more than the columns).",
                       what.matrix_arg);
    }
    *m = {{(const float *)mxGetData(data), 0, (const uint32_t *)mxGetData(starts)}, gw_numel(starts) - 1, dim,
          gw_numel(data)};
    return true;
}

/* The exact check of column c (from 0): its blocks inside its rows, its
 * indices in 1 .. m.dim, or the call ends with the fault's message. */
static inline bool gw_check_column(const gw_columns &what, const column_set &m, int64_t c)
{
    char id[96];
    float bad = 0.0f;
    char dim_what[96];
    snprintf(dim_what, sizeof dim_what, what.dim_what, what.dim_arg);
    const float *x = nullptr;
    int64_t len = 0;
    if (!column_slice(m, c, &x, &len)) {
        snprintf(id, sizeof id, "%s:%s", what.plugin, "badStarts");
        const long long k = (long long)c + (what.zero_based ? 0 : 1);
        return gw_fail(id,
                       what.zero_based ? "Argument %d: starts[%lld] = %u and starts[%lld] = %u do not mark a column "
                                         "of its %lld elements of data (ascending, from 1 to %lld)."
                                       : "Argument %d: starts(%lld) = %u and starts(%lld) = %u do not mark a column "
                                         "of its %lld elements of data (ascending, from 1 to %lld).",
                       what.matrix_arg, k, (unsigned)m.X.starts[c], k + 1, (unsigned)m.X.starts[c + 1],
                       (long long)m.elements, (long long)(m.elements + 1));
    }
    const long long column = (long long)c + (what.zero_based ? 0 : 1);
    switch (block_check(x, len, m.dim, &bad)) {
    case BLOCK_PAST_END:
        snprintf(id, sizeof id, "%s:%s", what.plugin, "columnPastEnd");
        return gw_fail(id, "Argument %d: column %lld has blocks that run past its %lld %s.", what.matrix_arg,
                       column, (long long)len, m.X.starts ? "elements" : "rows");
    case BLOCK_BAD_INDEX:
        snprintf(id, sizeof id, "%s:%s", what.plugin, "indexOutOfRange");
        return gw_fail(id, "Argument %d: column %lld names index %.9g, outside 1 to %lld (%s).", what.matrix_arg,
                       column, (double)bad, (long long)m.dim, dim_what);
    default:
        return true;
    }
}

/* The exact check of entry i: its column number, then its column. */
static inline bool gw_check_entry(const gw_columns &what, const column_set &m, const double *list, int64_t i,
                                  int64_t *column)
{
    int64_t c = 0;
    if (!list_entry_column(what.whole, list[i], m.ncols, &c)) {
        char id[96];
        snprintf(id, sizeof id, "%s:%s", what.plugin, "badColumnNumber");
        return gw_fail(id, "Argument %d: entry %lld is %.10g, which is not %s column of argument %d (1 to %lld).",
                       what.list_arg, (long long)(i + 1), list[i], what.whole ? "the number of a" : "a",
                       what.matrix_arg, (long long)m.ncols);
    }
    if (!gw_check_column(what, m, c)) return false;
    *column = c;
    return true;
}

/* columns_sound, and when it finds a fault, the entries checked again
 * one by one from i0 so that the first faulty one in list order ends the
 * call with its message. */
static inline bool gw_check_columns(const gw_columns &what, const column_set &m, const double *list, int64_t i0,
                                    int64_t count, const named_columns &out)
{
    if (columns_sound(m, what.whole, list, i0, count, out)) return true;
    for (int64_t i = i0; i < i0 + count; ++i) {
        int64_t c = 0;
        if (!gw_check_entry(what, m, list, i, &c)) return false;
        out.numbers[i - i0] = c;
        column_slice(m, c, &out.cols[i - i0], &out.lens[i - i0]);
    }
    return true;
}

/* gw_check_columns over the whole list list[0 .. n-1], for a gateway that
 * must check everything before it writes anything; *top receives the
 * largest column number (from 0), -1 for an empty list. */
static inline bool gw_check_all_columns(const gw_columns &what, const column_set &m, const double *list, int64_t n,
                                        int64_t *top)
{
    const float *cols[LIST_CHUNK];
    int64_t lens[LIST_CHUNK], numbers[LIST_CHUNK];
    int64_t most = -1;
    for (int64_t i0 = 0; i0 < n; i0 += LIST_CHUNK) {
        const int64_t count = n - i0 < LIST_CHUNK ? n - i0 : LIST_CHUNK;
        if (!gw_check_columns(what, m, list, i0, count, {cols, lens, numbers})) return false;
        for (int64_t i = 0; i < count; ++i) most = numbers[i] > most ? numbers[i] : most;
    }
    *top = most;
    return true;
}

/* Whether gw_check_all_columns_threaded would check the list in storage
 * order on two threads or more, and so run its `alongside` work. */
static inline bool gw_checks_alongside(const gw_columns &what, const column_set &m, const double *list, int64_t n)
{
    return list_parts(n, column_set_size(m), gw_thread_count()) > 1 && storage_order_pays(m, what.whole, list, n);
}

/* gw_check_all_columns on the threads a call may use, for a gateway
 * that must check everything before it writes anything: each thread
 * checks a slice of the list without the host and keeps its largest
 * column number; on a fault the calling thread checks the list again from
 * the start, which ends the call with the message of the first faulty
 * entry. Short lists stay on the calling thread. Long lists of columns of
 * short blocks are checked in storage order (storage_order_pays), with
 * the same verdict and, on a fault, the same message; on two threads or
 * more (gw_checks_alongside) the calling thread then runs alongside(top)
 * while the others check the columns (columns_sound_in_storage_order). */
template <class Alongside>
static inline bool gw_check_all_columns_threaded(const gw_columns &what, const column_set &m, const double *list,
                                                 int64_t n, int64_t *top, Alongside alongside)
{
    const int parts = list_parts(n, column_set_size(m), gw_thread_count());
    if (storage_order_pays(m, what.whole, list, n)) {
        /* the marks from the standard allocator: without them, list order */
        unsigned char *marks = new (std::nothrow) unsigned char[(size_t)m.ncols]();
        if (marks) {
            const bool sound = columns_sound_in_storage_order(m, what.whole, list, n, parts, marks, top, alongside);
            delete[] marks;
            return sound || gw_check_all_columns(what, m, list, n, top);
        }
    }
    if (parts == 1) return gw_check_all_columns(what, m, list, n, top);
    return walk_list_in_parts(m, what.whole, list, n, {parts, false, CHECK_LINES, nullptr, nullptr}, top,
                              [&](int, const list_chunk &c) {
                                  return named_columns_sound(m, c.cols, c.lens, c.count);
                              }) == LIST_SOUND ||
           gw_check_all_columns(what, m, list, n, top);
}

static inline bool gw_check_all_columns_threaded(const gw_columns &what, const column_set &m, const double *list,
                                                 int64_t n, int64_t *top)
{
    return gw_check_all_columns_threaded(what, m, list, n, top, no_alongside());
}

/* Every column of m checked, for a gateway that uses them all: the
 * columns are shared among the threads a call may use and checked
 * BLOCK_LANES at a time without the host; at a fault the calling thread
 * checks them again in order, which ends the call with the message of the
 * first faulty column. Takes no memory. */
static inline bool gw_check_every_column(const gw_columns &what, const column_set &m)
{
    if (every_column_sound(m, list_parts(m.ncols, column_set_size(m), gw_thread_count()))) return true;
    for (int64_t c = 0; c < m.ncols; ++c)
        if (!gw_check_column(what, m, c)) return false;
    return true;
}

#endif
