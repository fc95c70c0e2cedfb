/* Lists of columns and the threaded walks over them: the host-free half of
 * checking what a call selects before a kernel walks it. Every entry of a
 * list must name a column of the feature matrix, and every named column
 * must be well formed, with its indices inside the dense vector it meets.
 * These walks answer whether that holds (and hand the columns to a piece
 * of work on the way); which entry is at fault, and its message, is the
 * gateway's to say, on the calling thread. Nothing here calls a host. */
#ifndef BLOCKFIT_COLUMN_LISTS_H
#define BLOCKFIT_COLUMN_LISTS_H

#include "compute/blocksparse.h"
#include "compute/faults.h"
#include "compute/parts.h"

#include <atomic>

/* A whole number v with lo <= v <= hi; NaN and out-of-range values never
 * reach the conversion. */
static inline bool whole_in(double v, int64_t lo, int64_t hi, int64_t *out)
{
    if (!(v >= (double)lo && v <= (double)hi)) return false;
    const int64_t k = (int64_t)v;
    if ((double)k != v) return false;
    *out = k;
    return true;
}

/* A length given as a number: v from 0 to 2^31 - 1, truncated toward
 * zero (whole: only whole numbers), into *out; else FAULT_BAD_LENGTH. */
static inline fault length_fault(double v, bool whole, int64_t *out)
{
    fault f = no_fault();
    if (whole ? whole_in(v, 0, INT32_MAX, out) : (v >= 0.0 && v < 2147483648.0)) {
        if (!whole) *out = (int64_t)v;
        return f;
    }
    f.kind = FAULT_BAD_LENGTH;
    f.value = v;
    f.bound = (double)INT32_MAX;
    f.size = whole ? 1 : 0;
    return f;
}

/* Column number c = trunc(v - 1) of a 1-based list entry v, when it lies
 * in 0 .. ncols-1; NaN and out-of-range values never reach the
 * conversion. */
static inline bool column_of(double v, int64_t ncols, int64_t *c)
{
    const double t = v - 1.0;
    if (!(t > -1.0 && t < (double)ncols)) return false;
    *c = (int64_t)t;
    return true;
}

/* The column number (from 0) a list entry names, if it names one: whole
 * entries only, or (whole false) any value, truncated. */
static inline bool list_entry_column(bool whole, double v, int64_t ncols, int64_t *c)
{
    if (!whole) return column_of(v, ncols, c);
    if (!whole_in(v, 1, ncols, c)) return false;
    *c -= 1;
    return true;
}

/* A feature matrix, padded or compact, its column count and the length of
 * the dense vector its indices must fall in. */
struct column_set {
    block_matrix X;
    int64_t ncols, dim;
    int64_t elements;  /* compact: the elements of its data */
};

/* Elements a column takes on average: what a call's work is reckoned in. */
static inline int64_t column_set_size(const column_set &m)
{
    if (!m.X.starts) return m.X.rows;
    return m.ncols > 0 ? m.elements / m.ncols : 0;
}

/* How many parts a call splits a list of n columns of `rows` elements
 * among (parts_for with PARTS_BY_COLUMNS). */
static inline int list_parts(int64_t n, int64_t rows, int threads)
{
    return parts_for(n * rows, n, PARTS_BY_COLUMNS, threads);
}

/* Column c (from 0) of m and the elements it may take. For a compact
 * matrix, false when its starts do not mark a slice of the data
 * (1 <= starts[c] < starts[c + 1] <= elements + 1): the column then holds
 * not even its block count, or lies outside the data. */
static inline bool column_slice(const column_set &m, int64_t c, const float **x, int64_t *len)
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

/* What is wrong with column c (from 0) of m: its starts, when compact,
 * then its blocks (inside its elements, indices in 1 .. m.dim); FAULT_NONE
 * when it is sound. */
static inline fault column_fault(const column_set &m, int64_t c)
{
    fault f = no_fault();
    f.column = c;
    const float *x = nullptr;
    int64_t len = 0;
    if (!column_slice(m, c, &x, &len)) {
        f.kind = FAULT_BAD_STARTS;
        f.value = (double)m.X.starts[c];
        f.bound = (double)m.X.starts[c + 1];
        f.size = m.elements;
        return f;
    }
    float bad = 0.0f;
    switch (block_check(x, len, m.dim, &bad)) {
    case FAULT_COLUMN_PAST_END:
        f.kind = FAULT_COLUMN_PAST_END;
        f.size = len;
        return f;
    case FAULT_INDEX_OUT_OF_RANGE:
        f.kind = FAULT_INDEX_OUT_OF_RANGE;
        f.value = (double)bad;
        f.bound = (double)m.dim;
        return f;
    default:
        return no_fault();
    }
}

/* What is wrong with entry i of a list: the column it names, then that
 * column; *column receives the column when it is sound. */
static inline fault entry_fault(const column_set &m, bool whole, const double *list, int64_t i, int64_t *column)
{
    int64_t c = 0;
    if (!list_entry_column(whole, list[i], m.ncols, &c)) {
        fault f = no_fault();
        f.kind = FAULT_NOT_A_COLUMN;
        f.entry = i;
        f.value = list[i];
        f.bound = (double)m.ncols;
        return f;
    }
    fault f = column_fault(m, c);
    if (f.kind != FAULT_NONE) {
        f.entry = i;
        return f;
    }
    *column = c;
    return f;
}

/* The first column of a compact m (in column order) whose starts do not
 * mark a slice of its data, as FAULT_BAD_STARTS; FAULT_NONE when every
 * column's do, or m is padded. Cost: one step per column. */
static inline fault starts_fault(const column_set &m)
{
    for (int64_t c = 0; m.X.starts && c < m.ncols; ++c) {
        const float *x = nullptr;
        int64_t len = 0;
        if (!column_slice(m, c, &x, &len)) return column_fault(m, c);
    }
    return no_fault();
}

/* The first fault of list[0 .. n - 1] in list order, FAULT_NONE when
 * there is none: for the message of a list a faster walk found faulty.
 * Cost: one step per entry and one per block, on the calling thread. */
static inline fault list_fault(const column_set &m, bool whole, const double *list, int64_t n)
{
    for (int64_t i = 0; i < n; ++i) {
        int64_t c = 0;
        const fault f = entry_fault(m, whole, list, i, &c);
        if (f.kind != FAULT_NONE) return f;
    }
    return no_fault();
}

/* The first faulty column of m in column order, FAULT_NONE when every
 * column is sound. Cost: one step per block, on the calling thread. */
static inline fault matrix_fault(const column_set &m)
{
    for (int64_t c = 0; c < m.ncols; ++c) {
        const fault f = column_fault(m, c);
        if (f.kind != FAULT_NONE) return f;
    }
    return no_fault();
}

/* Entries a list is checked and handed to the kernels in, at most, per
 * step. */
static const int64_t LIST_CHUNK = 1024;

/* A chunk's columns: their data, the elements each may take, their
 * numbers from 0. */
struct named_columns {
    const float **cols;
    int64_t *lens, *numbers;
};

/* Whether the entries list[i0 .. i0 + count - 1] (count <= LIST_CHUNK) all
 * name a column of m (of a compact m, one whose starts mark a slice); for
 * each entry i, element i - i0 of out's arrays receives its column (up to
 * the first entry that names none). The first two lines of the first
 * `lines` entries' columns are asked for. Cost: one step per entry. */
static inline bool name_columns(const column_set &m, bool whole, const double *list, int64_t i0, int64_t count,
                                const named_columns &out, int64_t lines)
{
    for (int64_t named = 0; named < count; ++named) {
        int64_t c = 0;
        if (!list_entry_column(whole, list[i0 + named], m.ncols, &c)) return false;
        if (!column_slice(m, c, &out.cols[named], &out.lens[named])) return false;
        out.numbers[named] = c;
        if (named < lines) block_prefetch(out.cols[named], out.lens[named], 2);
    }
    return true;
}

/* Whether the `count` columns cols[0 .. count - 1] (of m) all have their
 * blocks inside their lens[i] elements with indices in 1 .. m.dim; says
 * nothing about which column is at fault.
 *
 * The columns are taken BLOCK_LANES at a time and walked in lock step, so
 * the scattered header reads overlap; passed(l0, lanes) is told of each
 * group cols[l0 .. l0 + lanes - 1] found sound, while its headers are
 * still in the cache. Cost: one step per block. */
template <class Passed>
static inline bool named_columns_sound(const column_set &m, const float *const *cols, const int64_t *lens,
                                       int64_t count, Passed passed)
{
    for (int64_t l0 = 0; l0 < count; l0 += BLOCK_LANES) {
        const int lanes = count - l0 < (int64_t)BLOCK_LANES ? (int)(count - l0) : (int)BLOCK_LANES;
        /* the first two lines of the columns two groups on, while this
         * group is walked: a short column often spans two lines, and
         * asking for one leaves the second a miss */
        for (int64_t l = l0 + 2 * BLOCK_LANES; l < l0 + 3 * (int64_t)BLOCK_LANES && l < count; ++l)
            block_prefetch(cols[l], lens[l], 2);
        if (!block_check_lanes(cols + l0, lens + l0, lanes, m.dim)) return false;
        passed(l0, lanes);
    }
    return true;
}

static inline bool named_columns_sound(const column_set &m, const float *const *cols, const int64_t *lens,
                                       int64_t count)
{
    return named_columns_sound(m, cols, lens, count, [](int64_t, int) {});
}

/* How far ahead the sound checks ask for columns' first lines. */
static const int64_t CHECK_LINES = 2 * (int64_t)BLOCK_LANES;

/* name_columns and named_columns_sound: whether every entry names a
 * column and every named column is sound. Cost: one step per entry and
 * one per block. */
static inline bool columns_sound(const column_set &m, bool whole, const double *list, int64_t i0, int64_t count,
                                 const named_columns &out)
{
    return name_columns(m, whole, list, i0, count, out, CHECK_LINES) &&
           named_columns_sound(m, out.cols, out.lens, count);
}

/* One chunk of a list as walk_list_in_parts hands it to a part: entries
 * i0 .. i0 + count - 1, their columns' data, lengths and numbers (from 0),
 * and the largest column number the part has met so far, this chunk's
 * included. */
struct list_chunk {
    int64_t i0, count;
    const float *cols[LIST_CHUNK];
    int64_t lens[LIST_CHUNK];
    int64_t numbers[LIST_CHUNK];
    int64_t most;
};

/* How walk_list_in_parts shares a list: among `parts` parts, each part a
 * slice of the list, or, with whole_list_each, every part all of it (the
 * parts then split some other work, such as the output); the columns of a
 * chunk's first `lines` entries are asked for as it is named. */
struct list_split {
    int parts;
    bool whole_list_each;
    int64_t lines;
    bool (*go_on)(void *context);  /* asked by part 0 (the calling thread) between chunks; null: never */
    void *context;
};

/* Part 0 asks go_on every this many chunks: often enough to stop a long
 * call within a fraction of a second, seldom enough to cost nothing. */
static const int64_t CHUNKS_BETWEEN_ASKS = 64;

/* How a walk of a list ended (LIST_NO_ROOM: the scratch a staged sum
 * asked for could not be had). */
enum list_walk { LIST_SOUND, LIST_FAULT, LIST_STOPPED, LIST_NO_ROOM };

/* What the parts of one walk share: whether any met a fault, whether the
 * host said stop, and the largest column number each part met. */
struct list_walk_state {
    std::atomic<bool> fault{false}, stopped{false};
    int64_t most[MOST_PARTS];
    int64_t chunks = 0;  /* part 0's chunks so far, over every walk that shares the state: when to ask go_on */
};

/* The chunk of entries i0 .. (at most) end - 1 of a list named into k
 * (name_columns, asking for the first `lines` columns' lines), k.most
 * raised to the largest column number among them; false at an entry that
 * names no column. */
static inline bool name_chunk(const column_set &m, bool whole, const double *list, int64_t i0, int64_t end,
                              int64_t lines, list_chunk &k)
{
    k.i0 = i0;
    k.count = end - i0 < LIST_CHUNK ? end - i0 : LIST_CHUNK;
    if (!name_columns(m, whole, list, i0, k.count, {k.cols, k.lens, k.numbers}, lines)) return false;
    for (int64_t i = 0; i < k.count; ++i) k.most = k.numbers[i] > k.most ? k.numbers[i] : k.most;
    return true;
}

/* Part t's share of the walk (walk_list_in_parts), on the thread it runs
 * on: its entries LIST_CHUNK at a time, named and handed to work(t,
 * chunk); it stops at a fault any part meets. */
template <class Work>
static void walk_list_part(const column_set &m, bool whole, const double *list, int64_t n, list_split split, int t,
                           list_walk_state &state, Work &work)
{
    const int parts = split.parts;
    list_chunk chunk;
    chunk.most = -1;
    state.most[t] = -1;
    const part_span mine = split.whole_list_each ? part_span{0, n} : span_of_part(n, t, parts);
    for (int64_t i0 = mine.begin; i0 < mine.end && !state.fault.load(std::memory_order_relaxed); i0 += LIST_CHUNK) {
        if (t == 0 && split.go_on && ++state.chunks % CHUNKS_BETWEEN_ASKS == 0 && !split.go_on(split.context)) {
            state.stopped.store(true);
            state.fault.store(true);
            return;
        }
        if (!name_chunk(m, whole, list, i0, mine.end, split.lines, chunk)) {
            state.fault.store(true);
            return;
        }
        if (!work(t, (const list_chunk &)chunk)) {
            state.fault.store(true);
            return;
        }
    }
    state.most[t] = chunk.most;
}

/* How a finished walk of `parts` parts ended; *top, when it is sound,
 * receives the largest column number its parts met (-1: none). */
static inline list_walk list_walk_end(const list_walk_state &state, int parts, int64_t *top)
{
    if (state.stopped.load()) return LIST_STOPPED;
    if (state.fault.load()) return LIST_FAULT;
    int64_t best = -1;
    for (int t = 0; t < parts; ++t) best = state.most[t] > best ? state.most[t] : best;
    *top = best;
    return LIST_SOUND;
}

/* The one walk of a list on threads, for score's and featsum's compute and
 * for the checks of dualfit's visits: each part takes its entries
 * LIST_CHUNK at a time, names their columns (name_columns) and hands the
 * chunk to work(t, chunk), which returns false at a fault; every part
 * stops at the first fault any part meets, or when split.go_on, asked by
 * part 0 between chunks, says stop.
 *
 * LIST_SOUND when every entry named a column and every work call returned
 * true; *top then receives the largest column number, -1 for an empty
 * list. LIST_FAULT says nothing about which entry is at fault. */
template <class Work>
static list_walk walk_list_in_parts(const column_set &m, bool whole, const double *list, int64_t n,
                                    list_split split, int64_t *top, Work work)
{
    split.parts = parts_within_limits(split.parts);
    list_walk_state state;
    run_parts(split.parts, [&](int t) { walk_list_part(m, whole, list, n, split, t, state, work); });
    return list_walk_end(state, split.parts, top);
}

/* Whether the columns a list of n entries names are checked sooner in
 * storage order than in list order. A check of a column of short blocks
 * reads every line of it, so reading the columns in storage order costs
 * no more lines and lets the hardware stream them, where list order (a
 * random one, in training) waits on a miss for each. Taken for columns of
 * at most 64 rows, or when the first entry's column opens with a block of
 * at most 8 values (packed sparse data: one each), and when the marks (a
 * byte per column of the matrix) cost little beside the list. */
static inline bool storage_order_pays(const column_set &m, bool whole, const double *list, int64_t n)
{
    const int64_t size = column_set_size(m);
    if (n < 4096 || m.ncols > 64 * n || size < 3) return false;
    if (size <= 64) return true;
    int64_t c = 0, len = 0;
    const float *x = nullptr;
    if (!list_entry_column(whole, list[0], m.ncols, &c) || !column_slice(m, c, &x, &len) || len < 3) return false;
    int64_t first, last;
    block_header(x + 1, &first, &last);
    return last >= first && last - first < 8;
}

/* Whether the columns marked in marks[c0 .. c1 - 1] are sound (blocks
 * inside their columns, indices in 1 .. m.dim), in storage order: one
 * column at a time, the hardware streaming them. */
static inline bool marked_columns_sound(const column_set &m, const unsigned char *marks, int64_t c0, int64_t c1)
{
    float bad = 0.0f;
    for (int64_t c = c0; c < c1; ++c) {
        if (!marks[c]) continue;
        const float *x = nullptr;
        int64_t len = 0;
        if (!column_slice(m, c, &x, &len) || block_check(x, len, m.dim, &bad) != FAULT_NONE) return false;
    }
    return true;
}

/* The work of a check with nothing alongside (columns_sound_in_storage_order):
 * every part then checks. */
struct no_alongside {
    void operator()(int64_t) const {}
};
template <class Alongside>
struct has_alongside {
    static const bool value = true;
};
template <>
struct has_alongside<no_alongside> {
    static const bool value = false;
};

/* The list's checks in storage order, for when storage_order_pays: the
 * entries are read once on the calling thread, each marking its column in
 * `marks` (m.ncols bytes, zero on entry: scratch from the caller), and the
 * marked columns are then checked in storage order, the matrix's columns
 * shared among the parts. True when every entry names a column and every
 * named column is sound (*top: the largest column number).
 *
 * With `parts` of 2 or more and an alongside (not no_alongside), the
 * calling thread runs alongside(top) instead of checking, once every
 * entry is known to name a column, while parts - 1 others share the
 * columns: work of the caller's that needs a sound list but not sound
 * columns, and calls no host. */
template <class Alongside>
static inline bool columns_sound_in_storage_order(const column_set &m, bool whole, const double *list, int64_t n,
                                                  int parts, unsigned char *marks, int64_t *top, Alongside alongside)
{
    int64_t most = -1;
    for (int64_t i = 0; i < n; ++i) {
        int64_t c = 0;
        if (!list_entry_column(whole, list[i], m.ncols, &c)) return false;
        marks[c] = 1;
        most = c > most ? c : most;
    }
    std::atomic<bool> fault(false);
    auto check = [&](int checkers) {
        run_parts(checkers, [&](int t) {
            const part_span mine = span_of_part(most + 1, t, checkers);
            if (!marked_columns_sound(m, marks, mine.begin, mine.end)) fault.store(true);
        });
    };
    if (parts > 1 && has_alongside<Alongside>::value)
        /* the checkers started from a thread of their own, so that the
         * calling thread need not wait for them to start */
        run_parts(2, [&](int t) {
            if (t == 0)
                alongside(most);
            else
                check(parts - 1);
        });
    else
        check(parts);
    if (fault.load()) return false;
    *top = most;
    return true;
}

/* Whether every column of m is sound: the columns shared among `parts`
 * parts and checked BLOCK_LANES at a time. Takes no memory. */
static inline bool every_column_sound(const column_set &m, int parts)
{
    std::atomic<bool> fault(false);
    run_parts(parts, [&](int t) {
        const float *cols[LIST_CHUNK];
        int64_t lens[LIST_CHUNK];
        const part_span mine = span_of_part(m.ncols, t, parts);
        for (int64_t c0 = mine.begin; c0 < mine.end && !fault.load(std::memory_order_relaxed); c0 += LIST_CHUNK) {
            const int64_t count = mine.end - c0 < LIST_CHUNK ? mine.end - c0 : LIST_CHUNK;
            bool named = true;
            for (int64_t k = 0; k < count && named; ++k) named = column_slice(m, c0 + k, &cols[k], &lens[k]);
            if (!named || !named_columns_sound(m, cols, lens, count)) fault.store(true);
        }
    });
    return !fault.load();
}

/* The first column (from 0) of the sound columns of m that holds a NaN or
 * an infinity; -1 when none does. Each of `parts` threads reads its own
 * span and stops at its first such column or at one past the first found
 * so far, so the result is the first whatever the threads. Cost: one read
 * of every value, shared among the threads. */
static inline int64_t first_nonfinite_column(const column_set &m, int parts)
{
    std::atomic<int64_t> first(m.ncols);
    run_parts(parts, [&](int t) {
        const part_span mine = span_of_part(m.ncols, t, parts);
        for (int64_t c = mine.begin; c < mine.end && c < first.load(std::memory_order_relaxed); ++c) {
            const float *x = nullptr;
            int64_t len = 0, index = 0;
            float value = 0;
            if (column_slice(m, c, &x, &len) && !block_finite(x, &index, &value)) {
                int64_t seen = first.load();
                while (c < seen && !first.compare_exchange_weak(seen, c)) {
                }
                return;
            }
        }
    });
    return first.load() < m.ncols ? first.load() : -1;
}

/* Whether list_fault_threaded would check the list in storage order on
 * two threads or more, and so run its `alongside` work. */
static inline bool list_checks_alongside(const column_set &m, bool whole, const double *list, int64_t n, int threads)
{
    return list_parts(n, column_set_size(m), threads) > 1 && storage_order_pays(m, whole, list, n);
}

/* The whole list checked on up to `threads` threads, for a call that must
 * check everything before it writes anything: FAULT_NONE and *top (the
 * largest column number, -1 for an empty list), or the first fault in
 * list order (list_fault, on the calling thread). Short lists stay on the
 * calling thread. Long lists of columns of short blocks are checked in
 * storage order when the caller gives `marks` (m.ncols zero bytes;
 * storage_order_pays says when they pay; null: list order), and on two
 * threads or more (list_checks_alongside) the calling thread then runs
 * alongside(top) while the others check the columns
 * (columns_sound_in_storage_order). */
template <class Alongside>
static inline fault list_fault_threaded(const column_set &m, bool whole, const double *list, int64_t n, int threads,
                                        unsigned char *marks, int64_t *top, Alongside alongside)
{
    const int parts = list_parts(n, column_set_size(m), threads);
    bool sound = false;
    if (marks && storage_order_pays(m, whole, list, n)) {
        sound = columns_sound_in_storage_order(m, whole, list, n, parts, marks, top, alongside);
    } else {
        sound = walk_list_in_parts(m, whole, list, n, {parts, false, CHECK_LINES, nullptr, nullptr}, top,
                                   [&](int, const list_chunk &c) {
                                       return named_columns_sound(m, c.cols, c.lens, c.count);
                                   }) == LIST_SOUND;
    }
    return sound ? no_fault() : list_fault(m, whole, list, n);
}

static inline fault list_fault_threaded(const column_set &m, bool whole, const double *list, int64_t n, int threads,
                                        unsigned char *marks, int64_t *top)
{
    return list_fault_threaded(m, whole, list, n, threads, marks, top, no_alongside());
}

#endif
