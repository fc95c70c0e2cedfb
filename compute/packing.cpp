/* Packing (packing.h): two walks over every column's non-zeros, the first
 * measuring, the second writing. */
#include "compute/compute.h"

#include "compute/packing.h"

#include "compute/parts.h"

namespace {

/* visit(row, value) for each non-zero of column c, rows ascending. */
template <class Visit>
inline void each_nonzero(const pack_source &src, int64_t c, Visit visit)
{
    if (src.jc) {
        for (uint64_t k = src.jc[c]; k < src.jc[c + 1]; ++k)
            if (src.values[k] != 0.0) visit((int64_t)src.ir[k], src.values[k]);
        return;
    }
    const double *col = src.values + c * src.rows;
    for (int64_t r = 0; r < src.rows; ++r)
        if (col[r] != 0.0) visit(r, col[r]);
}

/* Whether a single holds v exactly (NaN counts as held). */
inline bool single_holds(double v)
{
    return v != v || (double)(float)v == v;
}

/* Where the work of `parts` parts splits the columns: by stored entries
 * for a compressed matrix, evenly for a full one. */
inline int64_t column_bound(const pack_source &src, int t, int parts)
{
    if (t >= parts) return src.cols;
    if (!src.jc) return src.cols * t / parts;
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

pack_plan pack_measure(const pack_source &src, bool round, int threads)
{
    const int parts = parts_for(stored(src), src.cols, {(int64_t)1 << 20, 64}, threads);
    pack_plan plans[MOST_PARTS];
    run_parts(parts, [&](int t) {
        pack_plan p = {1, -1, -1, 0.0};
        for (int64_t c = column_bound(src, t, parts); c < column_bound(src, t + 1, parts); ++c) {
            int64_t need = 1, last = -2;
            each_nonzero(src, c, [&](int64_t r, double v) {
                need += r == last + 1 ? 1 : 3;
                last = r;
                if (!round && p.bad_col < 0 && !single_holds(v)) {
                    p.bad_row = r;
                    p.bad_col = c;
                    p.bad_value = v;
                }
            });
            p.M = need > p.M ? need : p.M;
        }
        plans[t] = p;
    });
    /* the parts hold the columns in order: the first fault is the first
     * part's that found one */
    pack_plan plan = {1, -1, -1, 0.0};
    for (int t = 0; t < parts; ++t) {
        plan.M = plans[t].M > plan.M ? plans[t].M : plan.M;
        if (plan.bad_col < 0 && plans[t].bad_col >= 0) {
            plan.bad_row = plans[t].bad_row;
            plan.bad_col = plans[t].bad_col;
            plan.bad_value = plans[t].bad_value;
        }
    }
    return plan;
}

void pack_write(const pack_source &src, float *X, int64_t M, int threads)
{
    const int parts = parts_for(stored(src), src.cols, {(int64_t)1 << 20, 64}, threads);
    run_parts(parts, [&](int t) {
        for (int64_t c = column_bound(src, t, parts); c < column_bound(src, t + 1, parts); ++c) {
            float *x = X + c * M;
            int64_t at = 1, header = -1, last = -2;
            float blocks = 0.0f;
            each_nonzero(src, c, [&](int64_t r, double v) {
                if (r != last + 1) {
                    header = at;
                    x[header] = (float)(r + 1);
                    at += 2;
                    blocks += 1.0f;
                }
                x[header + 1] = (float)(r + 1);
                x[at++] = (float)v;
                last = r;
            });
            x[0] = blocks;
        }
    });
}
