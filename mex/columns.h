/* Checking the columns a list selects before a kernel walks them: every
 * entry must name a column of the feature matrix, and every named column
 * must be well formed, with its indices inside the dense vector it meets.
 * Shared by the gateways of score, featsum and dualfit. */
#ifndef BLOCKFIT_COLUMNS_H
#define BLOCKFIT_COLUMNS_H

#include "mex/gateway.h"
#include "compute/blocksparse.h"
#include "compute/parts.h"
#include "mex/thread_count.h"

#include <atomic>
#include <new>

/* The kernels' compiled form for this processor: asked of the processor
 * on the first call into the plug-in, kept for the life of the process. */
static inline block_form gw_kernel_form()
{
    static const block_form form = block_best_form();
    return form;
}

/* How many parts a call splits a list of n columns of `rows` elements
 * among (parts_for): threads when the call is big enough to gain (a
 * million elements, 64 entries a part), else 1, the calling thread
 * alone. */
static inline int gw_list_parts(int64_t n, int64_t rows, int threads)
{
    return parts_for(n * rows, n, PARTS_BY_COLUMNS, threads);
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

/* The feature matrix, padded or compact, its column count and the length
 * of the dense vector its indices must fall in. */
struct gw_matrix {
    block_matrix X;
    int64_t ncols, dim;
    int64_t elements;  /* compact: the elements of its data */
};

/* A padded feature matrix: the single matrix's own columns. */
static inline gw_matrix gw_padded(const mxArray *a, int64_t dim)
{
    return {{(const float *)mxGetData(a), gw_rows(a), nullptr}, gw_cols(a), dim, gw_numel(a)};
}

/* The feature matrix of argument `arg` (as what.matrix_arg counts it): a
 * single matrix, or a compact one, a 1 x 1 struct whose field `data`
 * (single) holds the columns back to back and whose field `starts`
 * (uint32, one more than the columns) says where each begins, from 1, the
 * last being numel(data) + 1. The starts themselves are checked where a
 * column is taken (gw_slice). Ends the call when a struct is not such a
 * pair. */
static inline bool gw_take_matrix(const gw_columns &what, const mxArray *a, int64_t dim, gw_matrix *m)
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

/* Elements a column takes on average: what a call's work is reckoned in. */
static inline int64_t gw_column_size(const gw_matrix &m)
{
    if (!m.X.starts) return m.X.rows;
    return m.ncols > 0 ? m.elements / m.ncols : 0;
}

/* Column c (from 0) of m and the elements it may take. For a compact
 * matrix, false when its starts do not mark a slice of the data
 * (1 <= starts[c] < starts[c + 1] <= elements + 1): the column then holds
 * not even its block count, or lies outside the data. */
static inline bool gw_slice(const gw_matrix &m, int64_t c, const float **x, int64_t *len)
{
    if (!m.X.starts) {
        *x = m.X.data + c * m.X.rows;
        *len = m.X.rows;
        return true;
    }
    const int64_t i0 = m.X.starts[c], i1 = m.X.starts[c + 1];
    if (!(i0 >= 1 && i1 > i0 && i1 <= m.elements + 1)) return false;
    *x = m.X.data + (i0 - 1);
    *len = i1 - i0;
    return true;
}

/* Entries a list is checked and handed to the kernels in, at most, per
 * step. */
static const int64_t GW_CHUNK = 1024;

/* The column number (from 0) that a list entry names, if it names one. */
static inline bool gw_entry_column(const gw_columns &what, double v, int64_t ncols, int64_t *c)
{
    if (!what.whole) return gw_column_of(v, ncols, c);
    if (!gw_whole_in(v, 1, ncols, c)) return false;
    *c -= 1;
    return true;
}

/* The exact check of column c (from 0): its blocks inside its rows, its
 * indices in 1 .. m.dim, or the call ends with the fault's message. */
static inline bool gw_check_column(const gw_columns &what, const gw_matrix &m, int64_t c)
{
    char id[96];
    float bad = 0.0f;
    char dim_what[96];
    snprintf(dim_what, sizeof dim_what, what.dim_what, what.dim_arg);
    const float *x = nullptr;
    int64_t len = 0;
    if (!gw_slice(m, c, &x, &len)) {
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
static inline bool gw_check_entry(const gw_columns &what, const gw_matrix &m, const double *list, int64_t i,
                                  int64_t *column)
{
    int64_t c = 0;
    if (!gw_entry_column(what, list[i], m.ncols, &c)) {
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

/* A chunk's columns: their data, the elements each may take, their
 * numbers from 0. */
struct gw_named {
    const float **cols;
    int64_t *lens, *numbers;
};

/* Whether the entries list[i0 .. i0 + count - 1] (count <= GW_CHUNK) all
 * name a column of m (of a compact m, one whose starts mark a slice); for
 * each entry i, element i - i0 of out's arrays receives its column (up to
 * the first entry that names none). The first two lines of the first
 * `lines` entries' columns are asked for. Calls nothing of the host, so
 * any thread may run it. Cost: one step per entry. */
static inline bool gw_columns_named(const gw_columns &what, const gw_matrix &m, const double *list, int64_t i0,
                                    int64_t count, const gw_named &out, int64_t lines)
{
    for (int64_t named = 0; named < count; ++named) {
        int64_t c = 0;
        if (!gw_entry_column(what, list[i0 + named], m.ncols, &c)) return false;
        if (!gw_slice(m, c, &out.cols[named], &out.lens[named])) return false;
        out.numbers[named] = c;
        if (named < lines) block_prefetch(out.cols[named], out.lens[named], 2);
    }
    return true;
}

/* Whether the `count` columns cols[0 .. count - 1] (of m) all have their
 * blocks inside their lens[i] elements with indices in 1 .. m.dim. Calls
 * nothing of the host; says nothing about which column is at fault.
 *
 * The columns are taken BLOCK_LANES at a time and walked in lock step, so
 * the scattered header reads overlap. Cost: one step per block. */
static inline bool gw_named_columns_sound(const gw_matrix &m, const float *const *cols, const int64_t *lens,
                                          int64_t count)
{
    for (int64_t l0 = 0; l0 < count; l0 += BLOCK_LANES) {
        const int lanes = count - l0 < (int64_t)BLOCK_LANES ? (int)(count - l0) : (int)BLOCK_LANES;
        /* the first two lines of the columns two groups on, while this
         * group is walked: a short column often spans two lines, and
         * asking for one leaves the second a miss */
        for (int64_t l = l0 + 2 * BLOCK_LANES; l < l0 + 3 * (int64_t)BLOCK_LANES && l < count; ++l)
            block_prefetch(cols[l], lens[l], 2);
        if (!block_check_lanes(cols + l0, lens + l0, lanes, m.dim)) return false;
    }
    return true;
}

/* How far ahead the sound checks ask for columns' first lines. */
static const int64_t GW_CHECK_LINES = 2 * (int64_t)BLOCK_LANES;

/* gw_columns_named and gw_named_columns_sound: whether every entry names a
 * column and every named column is sound. Says nothing about which entry
 * is at fault. Cost: one step per entry and one per block. */
static inline bool gw_columns_sound(const gw_columns &what, const gw_matrix &m, const double *list, int64_t i0,
                                    int64_t count, const gw_named &out)
{
    return gw_columns_named(what, m, list, i0, count, out, GW_CHECK_LINES) &&
           gw_named_columns_sound(m, out.cols, out.lens, count);
}

/* gw_columns_sound, and when it finds a fault, the entries checked again
 * one by one from i0 so that the first faulty one in list order ends the
 * call with its message. */
static inline bool gw_check_columns(const gw_columns &what, const gw_matrix &m, const double *list, int64_t i0,
                                    int64_t count, const gw_named &out)
{
    if (gw_columns_sound(what, m, list, i0, count, out)) return true;
    for (int64_t i = i0; i < i0 + count; ++i) {
        int64_t c = 0;
        if (!gw_check_entry(what, m, list, i, &c)) return false;
        out.numbers[i - i0] = c;
        gw_slice(m, c, &out.cols[i - i0], &out.lens[i - i0]);
    }
    return true;
}

/* gw_check_columns over the whole list list[0 .. n-1], for a gateway that
 * must check everything before it writes anything; *top receives the
 * largest column number (from 0), -1 for an empty list. */
static inline bool gw_check_all_columns(const gw_columns &what, const gw_matrix &m, const double *list, int64_t n,
                                        int64_t *top)
{
    const float *cols[GW_CHUNK];
    int64_t lens[GW_CHUNK], numbers[GW_CHUNK];
    int64_t most = -1;
    for (int64_t i0 = 0; i0 < n; i0 += GW_CHUNK) {
        const int64_t count = n - i0 < GW_CHUNK ? n - i0 : GW_CHUNK;
        if (!gw_check_columns(what, m, list, i0, count, {cols, lens, numbers})) return false;
        for (int64_t i = 0; i < count; ++i) most = numbers[i] > most ? numbers[i] : most;
    }
    *top = most;
    return true;
}

/* One chunk of a list as gw_list_in_parts hands it to a part: entries
 * i0 .. i0 + count - 1, their columns' data, lengths and numbers (from 0),
 * and the largest column number the part has met so far, this chunk's
 * included. */
struct gw_chunk {
    int64_t i0, count;
    const float *cols[GW_CHUNK];
    int64_t lens[GW_CHUNK];
    int64_t numbers[GW_CHUNK];
    int64_t most;
};

/* How gw_list_in_parts shares a list: among `parts` parts, each part a
 * slice of the list, or, with whole_list_each, every part all of it (the
 * parts then split some other work, such as the output); the columns of a
 * chunk's first `lines` entries are asked for as it is named. */
struct gw_list_split {
    int parts;
    bool whole_list_each;
    int64_t lines;
};

/* The one walk of a list on threads, for score's and featsum's compute and
 * for the checks of dualfit's visits: each part takes its entries GW_CHUNK
 * at a time, names their columns (gw_columns_named) and hands the chunk to
 * work(t, chunk), which returns false at a fault; every part stops at the
 * first fault any part meets. Calls nothing of the host, so work must
 * not either.
 *
 * True when every entry named a column and every work call returned true;
 * *top then receives the largest column number, -1 for an empty list.
 * False says nothing about which entry is at fault: the caller then checks
 * the list again on its own thread (gw_check_all_columns), which ends the
 * call with the message of the first faulty entry in list order. */
template <class Work>
static bool gw_list_in_parts(const gw_columns &what, const gw_matrix &m, const double *list, int64_t n,
                             gw_list_split split, int64_t *top, Work work)
{
    const int parts = split.parts < 1 ? 1 : split.parts > (int)MOST_PARTS ? (int)MOST_PARTS : split.parts;
    std::atomic<bool> fault(false);
    int64_t most[MOST_PARTS];
    run_parts(parts, [&](int t) {
        gw_chunk chunk;
        chunk.most = -1;
        most[t] = -1;
        const part_span mine = split.whole_list_each ? part_span{0, n} : span_of_part(n, t, parts);
        const int64_t begin = mine.begin, end = mine.end;
        for (int64_t i0 = begin; i0 < end && !fault.load(std::memory_order_relaxed); i0 += GW_CHUNK) {
            chunk.i0 = i0;
            chunk.count = end - i0 < GW_CHUNK ? end - i0 : GW_CHUNK;
            if (!gw_columns_named(what, m, list, i0, chunk.count, {chunk.cols, chunk.lens, chunk.numbers},
                                  split.lines)) {
                fault.store(true);
                return;
            }
            for (int64_t i = 0; i < chunk.count; ++i)
                chunk.most = chunk.numbers[i] > chunk.most ? chunk.numbers[i] : chunk.most;
            if (!work(t, (const gw_chunk &)chunk)) {
                fault.store(true);
                return;
            }
        }
        most[t] = chunk.most;
    });
    if (fault.load()) return false;
    int64_t best = -1;
    for (int t = 0; t < parts; ++t) best = most[t] > best ? most[t] : best;
    *top = best;
    return true;
}

/* Whether the columns a list of n entries names are checked sooner in
 * storage order than in list order. A check of a column of short blocks
 * reads every line of it, so reading the columns in storage order costs
 * no more lines and lets the hardware stream them, where list order (a
 * random one, in training) waits on a miss for each. Taken for columns of
 * at most 64 rows, or when the first entry's column opens with a block of
 * at most 8 values (packed sparse data: one each), and when the marks (a
 * byte per column of the matrix) cost little beside the list. */
static inline bool gw_storage_order_pays(const gw_columns &what, const gw_matrix &m, const double *list, int64_t n)
{
    const int64_t size = gw_column_size(m);
    if (n < 4096 || m.ncols > 64 * n || size < 3) return false;
    if (size <= 64) return true;
    int64_t c = 0, len = 0;
    const float *x = nullptr;
    if (!gw_entry_column(what, list[0], m.ncols, &c) || !gw_slice(m, c, &x, &len) || len < 3) return false;
    const int64_t first = trunc_i32(x[1]), last = trunc_i32(x[2]);
    return last >= first && last - first < 8;
}

/* Whether the columns marked in marks[c0 .. c1 - 1] are sound (blocks
 * inside their columns, indices in 1 .. m.dim), in storage order: one
 * column at a time, the hardware streaming them. Calls nothing of the
 * host. */
static inline bool gw_marked_columns_sound(const gw_matrix &m, const unsigned char *marks, int64_t c0, int64_t c1)
{
    float bad = 0.0f;
    for (int64_t c = c0; c < c1; ++c) {
        if (!marks[c]) continue;
        const float *x = nullptr;
        int64_t len = 0;
        if (!gw_slice(m, c, &x, &len) || block_check(x, len, m.dim, &bad) != BLOCK_OK) return false;
    }
    return true;
}

/* The checks of gw_check_all_columns_threaded in storage order, for when
 * gw_storage_order_pays: the entries are read once on the calling thread,
 * each marking its column, and the marked columns are then checked in
 * storage order, the matrix's columns shared among the parts. Returns 1
 * when every entry names a column and every named column is sound (*top:
 * the largest column number), 0 at a fault (which one is not said), -1
 * when the marks could not be had. Calls nothing of the host: the marks
 * come from the standard allocator and are gone before it returns. */
static inline int gw_columns_sound_in_storage_order(const gw_columns &what, const gw_matrix &m, const double *list,
                                                    int64_t n, int parts, int64_t *top)
{
    unsigned char *marks = new (std::nothrow) unsigned char[(size_t)m.ncols]();
    if (!marks) return -1;
    int64_t most = -1;
    for (int64_t i = 0; i < n; ++i) {
        int64_t c = 0;
        if (!gw_entry_column(what, list[i], m.ncols, &c)) {
            delete[] marks;
            return 0;
        }
        marks[c] = 1;
        most = c > most ? c : most;
    }
    const int64_t span = most + 1;
    std::atomic<bool> fault(false);
    run_parts(parts, [&](int t) {
        const part_span mine = span_of_part(span, t, parts);
        if (!gw_marked_columns_sound(m, marks, mine.begin, mine.end)) fault.store(true);
    });
    delete[] marks;
    if (fault.load()) return 0;
    *top = most;
    return 1;
}

/* gw_check_all_columns on the threads a call may use, for a gateway
 * that must check everything before it writes anything: each thread
 * checks a slice of the list without the host and keeps its largest
 * column number; on a fault the calling thread checks the list again from
 * the start, which ends the call with the message of the first faulty
 * entry. Short lists stay on the calling thread. Long lists of columns of
 * short blocks are checked in storage order (gw_storage_order_pays), with
 * the same verdict and, on a fault, the same message. */
static inline bool gw_check_all_columns_threaded(const gw_columns &what, const gw_matrix &m, const double *list,
                                                 int64_t n, int64_t *top)
{
    const int parts = gw_list_parts(n, gw_column_size(m), gw_thread_count());
    if (gw_storage_order_pays(what, m, list, n)) {
        const int sound = gw_columns_sound_in_storage_order(what, m, list, n, parts, top);
        if (sound == 1) return true;
        if (sound == 0) return gw_check_all_columns(what, m, list, n, top);
    }
    if (parts == 1) return gw_check_all_columns(what, m, list, n, top);
    return gw_list_in_parts(what, m, list, n, {parts, false, GW_CHECK_LINES}, top,
                            [&](int, const gw_chunk &c) {
                                return gw_named_columns_sound(m, c.cols, c.lens, c.count);
                            }) ||
           gw_check_all_columns(what, m, list, n, top);
}

/* Every column of m checked, for a gateway that uses them all: the
 * columns are shared among the threads a call may use and checked
 * BLOCK_LANES at a time without the host; at a fault the calling thread
 * checks them again in order, which ends the call with the message of the
 * first faulty column. Takes no memory. */
static inline bool gw_check_every_column(const gw_columns &what, const gw_matrix &m)
{
    const int parts = gw_list_parts(m.ncols, gw_column_size(m), gw_thread_count());
    std::atomic<bool> fault(false);
    run_parts(parts, [&](int t) {
        const float *cols[GW_CHUNK];
        int64_t lens[GW_CHUNK];
        const part_span mine = span_of_part(m.ncols, t, parts);
        const int64_t end = mine.end;
        for (int64_t c0 = mine.begin; c0 < end && !fault.load(std::memory_order_relaxed); c0 += GW_CHUNK) {
            const int64_t count = end - c0 < GW_CHUNK ? end - c0 : GW_CHUNK;
            bool named = true;
            for (int64_t k = 0; k < count && named; ++k) named = gw_slice(m, c0 + k, &cols[k], &lens[k]);
            if (!named || !gw_named_columns_sound(m, cols, lens, count)) fault.store(true);
        }
    });
    if (!fault.load()) return true;
    for (int64_t c = 0; c < m.ncols; ++c)
        if (!gw_check_column(what, m, c)) return false;
    return true;
}

#endif
