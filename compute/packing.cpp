/* Packing (packing.h): two walks over every column's non-zeros, the first
 * measuring, the second writing. */
#include "compute/compiler.h"

#include "compute/packing.h"

#include "compute/block_walk.h"
#include "compute/parts.h"

#include <algorithm>
#include <cstring>

namespace {

/* visit(row, value) for each non-zero of column c, rows ascending. */
template <class Visit>
inline void each_nonzero(const pack_source &src, int64_t c, Visit visit)
{
    // Both storage forms give the callers the same sequence: ascending rows with zeros skipped. A
    // stored zero in a compressed column therefore ends a run of rows exactly as an absent entry
    // does.
    if (src.jc) {
        for (uint64_t k = src.jc[c]; k < src.jc[c + 1]; ++k)
            if (src.values[k] != 0.0) visit((int64_t)src.ir[k], src.values[k]);
        return;
    }
    const double *col = src.values + c * src.rows;
    for (int64_t r = 0; r < src.rows; ++r)
        if (col[r] != 0.0) visit(r, col[r]);
}

/* Whether v rounds to a finite single: |v| below 2^128 - 2^103, from
 * which round to nearest gives an infinity; NaN fails. */
inline bool finite_as_single(double v)
{
    return v > -3.4028235677973366e38 && v < 3.4028235677973366e38;
}

/* Whether a single holds v, a finite_as_single value, exactly. */
inline bool single_holds(double v)
{
    return (double)(float)v == v;
}

/* Where the work of `parts` parts splits the columns: by stored entries
 * for a compressed matrix, evenly for a full one. */
inline int64_t column_bound(const pack_source &src, int t, int parts)
{
    if (t >= parts) return src.cols;
    if (!src.jc) return span_of_part(src.cols, t, parts).begin;
    // Dividing before multiplying keeps the product no larger than the entry count. With 10
    // entries and 4 parts the targets are 0, 2, 4 and 6, and the last part also takes the
    // remainder because its end is always src.cols. Targets do not fall as t grows, so
    // neighbouring parts meet without gap or overlap.
    const uint64_t target = src.jc[src.cols] / (uint64_t)parts * (uint64_t)t;
    int64_t lo = 0, hi = src.cols;  /* the first column c with jc[c] >= target */
    while (lo < hi) {
        const int64_t mid = lo + (hi - lo) / 2;
        if (src.jc[mid] < target) lo = mid + 1; else hi = mid;
    }
    return lo;
}

inline int64_t stored(const pack_source &src)
{
    return src.jc ? (int64_t)src.jc[src.cols] : src.rows * src.cols;
}

} // namespace

fault pack_rows_fault(int64_t rows)
{
    fault f = no_fault();
    if (rows <= ((int64_t)1 << 24)) return f;
    f.kind = FAULT_TOO_MANY_ROWS;
    f.value = (double)rows;
    f.bound = (double)((int64_t)1 << 24);
    return f;
}

fault pack_plan_fault(const pack_plan &plan, uint32_t *starts, int64_t cols, int64_t *elements)
{
    fault f = no_fault();
    if (plan.bad_col >= 0) {
        f.kind = plan.bad_kind;
        f.entry = plan.bad_kind == FAULT_NOT_FINITE ? plan.bad_row + 1 : plan.bad_row;
        f.column = plan.bad_col;
        f.value = plan.bad_value;
        return f;
    }
    if (!starts) return f;
    int64_t at = 1;
    starts[0] = 1;
    for (int64_t c = 0; c < cols; ++c) {
        at += starts[c + 1];
        if (at > (int64_t)UINT32_MAX) {
            f.kind = FAULT_TOO_LARGE;
            f.bound = (double)UINT32_MAX - 1.0;
            return f;
        }
        starts[c + 1] = (uint32_t)at;
    }
    *elements = at - 1;
    return f;
}

pack_plan pack_measure(const pack_source &src, bool round, int threads, uint32_t *lengths)
{
    const int parts = parts_for(stored(src), src.cols, PARTS_BY_COLUMNS, threads);
    pack_plan plans[MOST_PARTS];
    run_parts(parts, [&](int t) {
        pack_plan p = {1, -1, -1, 0.0, FAULT_NONE};
        for (int64_t c = column_bound(src, t, parts); c < column_bound(src, t + 1, parts); ++c) {
            int64_t need = 1, last = -2;
            each_nonzero(src, c, [&](int64_t r, double v) {
                need += r == last + 1 ? 1 : 3;
                last = r;
                if (p.bad_col < 0 && (!finite_as_single(v) || (!round && !single_holds(v)))) {
                    p.bad_row = r;
                    p.bad_col = c;
                    p.bad_value = v;
                    p.bad_kind = finite_as_single(v) ? FAULT_NOT_SINGLE : FAULT_NOT_FINITE;
                }
            });
            p.M = need > p.M ? need : p.M;
            if (lengths) lengths[c] = (uint32_t)need;
        }
        plans[t] = p;
    });
    /* the parts hold the columns in order: the first fault is the first
     * part's that found one */
    pack_plan plan = {1, -1, -1, 0.0, FAULT_NONE};
    for (int t = 0; t < parts; ++t) {
        plan.M = plans[t].M > plan.M ? plans[t].M : plan.M;
        if (plan.bad_col < 0 && plans[t].bad_col >= 0) {
            plan.bad_row = plans[t].bad_row;
            plan.bad_col = plans[t].bad_col;
            plan.bad_value = plans[t].bad_value;
            plan.bad_kind = plans[t].bad_kind;
        }
    }
    return plan;
}

void pack_write(const pack_source &src, float *X, int64_t M, const uint32_t *starts, int threads)
{
    const int parts = parts_for(stored(src), src.cols, PARTS_BY_COLUMNS, threads);
    run_parts(parts, [&](int t) {
        for (int64_t c = column_bound(src, t, parts); c < column_bound(src, t + 1, parts); ++c) {
            // starts counts from 1, so a compact column whose start is 1 begins at X itself.
            // Columns occupy separate ranges, which lets the parts write at the same time.
            float *x = starts ? X + ((int64_t)starts[c] - 1) : X + c * M;
            // Position 0 is kept for the block count, which is known only after the walk.
            int64_t at = 1, header = -1, last = -2;
            float blocks = 0.0f;
            each_nonzero(src, c, [&](int64_t r, double v) {
                if (r != last + 1) {
                    header = at;
                    x[header] = (float)(r + 1);
                    at += 2;
                    blocks += 1.0f;
                }
                // The block's last row is rewritten at each value, so the header is right whenever
                // the run ends and needs no closing step. Rows 0, 1 and 4 with values a, b and c
                // give 2, 1, 2, a, b, 5, 5, c.
                x[header + 1] = (float)(r + 1);
                x[at++] = (float)v;
                last = r;
            });
            x[0] = blocks;
        }
    });
}

namespace {

/* Block b of column x, for b = 0, 1, ... while b < its count: the walk of
 * the kernels, with the faults numbered by kind and block level. */
enum level_kind { LEVEL_SOUND = 0, LEVEL_HEADER_PAST_END = 1, LEVEL_BAD_INDEX = 2, LEVEL_VALUES_PAST_END = 3 };
/* Block b of column x, for b = 0, 1, ... while b < its count: the walk of
 * the kernels, with the faults numbered by kind and block level. */
struct level_fault {
    int64_t level;
    int kind;
    float index;
};

level_fault level_fault_of(const float *x, int64_t M, int64_t dim)
{
    const int64_t blocks = blocks_walked(x[0]);
    int64_t pos = 1;
    for (int64_t b = 0; b < blocks; ++b) {
        if (pos + 2 > M) return {b, LEVEL_HEADER_PAST_END, 0.0f};
        int64_t first, last;
        block_header(x + pos, &first, &last);
        const int64_t n = last - first + 1 > 0 ? last - first + 1 : 0;
        pos += 2;
        if (n > 0 && (first < 1 || (dim >= 0 && last > dim)))
            return {b, LEVEL_BAD_INDEX, first < 1 ? x[pos - 2] : x[pos - 1]};
        if (n > 0 && n > M - pos) return {b, LEVEL_VALUES_PAST_END, 0.0f};
        pos += n;
    }
    return {INT64_MAX, LEVEL_SOUND, 0.0f};
}

/* The entries of sound column x, merged: visit(row from 0, value) in
 * ascending rows, duplicates summed in stored order, zeros left out.
 * pairs: room for M entries, for a column whose blocks are not ascending.
 * Returns the largest index walked. */
struct entry {
    int64_t row;
    double value;
};

// Collects the non-zero values in stored order, sorts them only if needed, then merges equal rows.
// A block at indices 3..4 with values 1, 2 followed by one at 2..3 with values 5, -1 visits (1, 5)
// and (3, 2); row 2 sums to 0 and is dropped, and 4 is returned.
template <class Visit>
int64_t column_entries(const float *x, int64_t M, entry *pairs, Visit visit)
{
    int64_t largest = 0, count = 0, last_row = -1;
    bool ascending = true;
    each_block(x, [&](int64_t first, const float *v, int64_t n) {
        // Taken from the block's extent before zeros are skipped, so an index holding a stored
        // zero still counts towards the largest.
        largest = first + n - 1 > largest ? first + n - 1 : largest;
        for (int64_t t = 0; t < n; ++t) {
            if (v[t] == 0.0f) continue;
            const int64_t row = first - 1 + t;
            ascending = ascending && row > last_row;
            last_row = row;
            pairs[count++] = {row, (double)v[t]};
        }
    });
    (void)M;
    // The sort must be stable: duplicates are summed in stored order, and a floating-point sum can
    // depend on that order.
    if (!ascending)
        std::stable_sort(pairs, pairs + count, [](const entry &a, const entry &b) { return a.row < b.row; });
    for (int64_t k = 0; k < count;) {
        double sum = pairs[k].value;
        int64_t j = k + 1;
        while (j < count && pairs[j].row == pairs[k].row) sum += pairs[j++].value;
        if (sum != 0.0) visit(pairs[k].row, sum);
        k = j;
    }
    return largest;
}

} // namespace


/* The most elements any of the N columns of X takes. */
static int64_t longest_column(const block_matrix &X, int64_t N)
{
    if (!X.starts) return X.rows;
    int64_t most = 0;
    for (int64_t c = 0; c < N; ++c) most = block_length(X, c) > most ? block_length(X, c) : most;
    return most;
}

int64_t unpack_scratch_bytes(const block_matrix &X, int64_t N, int threads)
{
    // Scratch is one slice per part, each long enough for the longest column. unpack_measure and
    // unpack_write find part t's slice at t times that same length.
    const int parts = threads < 1 ? 1 : threads > (int)MOST_PARTS ? (int)MOST_PARTS : threads;
    const int64_t longest = longest_column(X, N);
    return (int64_t)parts * (longest > 0 ? longest : 1) * (int64_t)sizeof(entry);
}

fault unpack_check(const column_set &m, int threads)
{
    const fault starts = starts_fault(m);
    if (starts.kind != FAULT_NONE) return starts;
    const block_matrix &X = m.X;
    const int64_t N = m.ncols, dim = m.dim;
    /* a padded matrix of no rows holds no column at all */
    if (!X.starts && X.rows == 0) return no_fault();
    const int parts = parts_for(block_elements(X, N), N, PARTS_BY_COLUMNS, threads);
    struct found {
        level_fault fault;
        int64_t column;
    } parts_found[MOST_PARTS];
    run_parts(parts, [&](int t) {
        found f = {{INT64_MAX, LEVEL_SOUND, 0.0f}, -1};
        const part_span columns = span_of_part(N, t, parts);
        for (int64_t c = columns.begin; c < columns.end; ++c) {
            const level_fault lf = level_fault_of(block_column(X, c), block_length(X, c), dim);
            if (lf.kind != LEVEL_SOUND &&
                (lf.level < f.fault.level || (lf.level == f.fault.level && lf.kind < f.fault.kind))) {
                f.fault = lf;
                f.column = c;
            }
        }
        parts_found[t] = f;
    });
    int64_t column = -1;
    level_fault best = {INT64_MAX, LEVEL_SOUND, 0.0f};
    for (int t = 0; t < parts; ++t) {
        const found &f = parts_found[t];
        /* the parts hold the columns in order: a tie goes to the earlier */
        if (f.column >= 0 && (f.fault.level < best.level || (f.fault.level == best.level && f.fault.kind < best.kind))) {
            best = f.fault;
            column = f.column;
        }
    }
    fault out = no_fault();
    if (column < 0) return out;
    out.column = column;
    if (best.kind == LEVEL_BAD_INDEX) {
        out.kind = FAULT_INDEX_OUT_OF_RANGE;
        out.value = (double)best.index;
        out.bound = dim >= 0 ? (double)dim : -1.0;
    } else {
        out.kind = FAULT_COLUMN_PAST_END;
        out.size = block_length(X, column);
    }
    return out;
}


unpack_plan unpack_measure(const block_matrix &X, int64_t N, uint64_t *counts, void *scratch, int threads)
{
    unpack_plan plan = {0, 0};
    if (!X.starts && X.rows == 0) {
        for (int64_t c = 0; c < N; ++c) counts[c] = 0;
        return plan;
    }
    const int parts = parts_for(block_elements(X, N), N, PARTS_BY_COLUMNS, threads);
    const int64_t room = longest_column(X, N);
    int64_t largest[MOST_PARTS];
    entry *pairs = (entry *)scratch;
    run_parts(parts, [&](int t) {
        int64_t most = 0;
        entry *mine = pairs + (int64_t)t * room;
        const part_span columns = span_of_part(N, t, parts);
        for (int64_t c = columns.begin; c < columns.end; ++c) {
            uint64_t k = 0;
            // Counting goes through the same merge that unpack_write uses, so the counts match the
            // entries written later, with cancelled sums left out of both.
            const int64_t l = column_entries(block_column(X, c), block_length(X, c), mine, [&](int64_t, double) { ++k; });
            counts[c] = k;
            most = l > most ? l : most;
        }
        largest[t] = most;
    });
    for (int t = 0; t < parts; ++t) plan.largest = largest[t] > plan.largest ? largest[t] : plan.largest;
    for (int64_t c = 0; c < N; ++c) plan.entries += (int64_t)counts[c];
    return plan;
}

void unpack_write(const block_matrix &X, int64_t N, const uint64_t *counts, uint64_t *jc, uint64_t *ir,
                  double *values, void *scratch, int threads)
{
    jc[0] = 0;
    // The running sum must be complete before the parts start, since it gives each column its own
    // range of ir and values. Counts 2, 0, 3 give jc 0, 2, 2, 5.
    for (int64_t c = 0; c < N; ++c) jc[c + 1] = jc[c] + counts[c];
    if (!X.starts && X.rows == 0) return;
    const int parts = parts_for(block_elements(X, N), N, PARTS_BY_COLUMNS, threads);
    const int64_t room = longest_column(X, N);
    entry *pairs = (entry *)scratch;
    run_parts(parts, [&](int t) {
        entry *mine = pairs + (int64_t)t * room;
        const part_span columns = span_of_part(N, t, parts);
        for (int64_t c = columns.begin; c < columns.end; ++c) {
            uint64_t k = jc[c];
            column_entries(block_column(X, c), block_length(X, c), mine, [&](int64_t row, double v) {
                ir[k] = (uint64_t)row;
                values[k] = v;
                ++k;
            });
        }
    });
}

bool fold_signs(const column_set &m, const unsigned char *negate, float *out)
{
    const int64_t elements = m.X.starts ? m.elements : block_elements(m.X, m.ncols);
    // Everything is copied first, so headers, padding and unflipped columns are already in place
    // and the loop below rewrites only the values to negate.
    if (elements > 0) std::memcpy(out, m.X.data, (size_t)elements * sizeof(float));
    for (int64_t c = 0; c < m.ncols; ++c) {
        const float *x = nullptr;
        int64_t len = 0;
        if (!column_slice(m, c, &x, &len)) return false;
        // The column's offset in the source is also its offset in out, since both have the same
        // layout.
        float *to = out + (x - m.X.data);
        const bool flip = negate[c] != 0;
        // The walk also runs for columns that are not flipped, because an unsound column must be
        // reported whatever its sign.
        const bool sound = each_block_checked(x, len, INT32_MAX, [&](int64_t, const float *v, int64_t n) {
            if (!flip) return;
            float *values = to + (v - x);
            for (int64_t t = 0; t < n; ++t) values[t] = -v[t];
        });
        if (!sound) return false;
    }
    return true;
}
