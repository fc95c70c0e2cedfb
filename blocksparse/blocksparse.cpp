/* Kernels over block-sparse columns; the format is described in
 * blocksparse.h. Each loop adds into one running double, in stored order:
 * the order is part of the result. */
#include "blocksparse.h"

/* Reads the block header at x[*pos] and moves *pos to the block's first
 * value; returns the block's value count (0 when last < first). */
static inline int64_t read_header(const float *x, int64_t *pos, int64_t *first)
{
    *first = trunc_i32(x[*pos]);
    // The cast makes the subtraction 64-bit: indices saturated at the int32 limits would overflow
    // a 32-bit difference.
    const int64_t n = (int64_t)trunc_i32(x[*pos + 1]) - *first + 1;
    *pos += 2;
    return n > 0 ? n : 0;
}

// Tests no bounds: the column must already meet what block_check demands for its length and that
// of w. A NaN, zero or negative count gives 0.0.
double block_dot(const double *w, const float *x)
{
    double sum = 0.0;
    const double count = x[0];  /* compared as stored: 0.5 visits one block */
    int64_t pos = 1;
    for (int64_t b = 0; (double)b < count; ++b) {
        int64_t first;
        const int64_t n = read_header(x, &pos, &first);
        // Indices count from 1: a block 5..7 reads w[4] to w[6], and pos then moves on by 3.
        for (int64_t t = 0; t < n; ++t)
            sum += (double)x[pos + t] * w[first - 1 + t];
        pos += n;
    }
    return sum;
}

// Needs a checked column, as block_dot does; an index that two blocks name receives both
// additions.
void block_axpy(double *w, const float *x, double a)
{
    const double count = x[0];
    int64_t pos = 1;
    for (int64_t b = 0; (double)b < count; ++b) {
        int64_t first;
        const int64_t n = read_header(x, &pos, &first);
        for (int64_t t = 0; t < n; ++t)
            w[first - 1 + t] = w[first - 1 + t] + (double)x[pos + t] * a;
        pos += n;
    }
}

// Merges the two block lists in one pass, so each column's blocks must ascend without overlap.
double block_pair_dot(const float *x, const float *y)
{
    const int32_t nx = trunc_i32(x[0]);
    const int32_t ny = trunc_i32(y[0]);
    if (nx <= 0 || ny <= 0) return 0.0;

    int64_t xf = trunc_i32(x[1]), xl = trunc_i32(x[2]), xp = 3;
    int64_t yf = trunc_i32(y[1]), yl = trunc_i32(y[2]), yp = 3;
    int32_t i = 0, j = 0;
    double sum = 0.0;
    for (;;) {
        // Blocks 3..6 and 5..9 share 5..6: xv skips two values, yv none, and two products are
        // added. An empty block that gets through has hi < lo and adds nothing.
        if (xl >= yf && yl >= xf) {
            const int64_t lo = xf > yf ? xf : yf;
            const int64_t hi = xl < yl ? xl : yl;
            const float *xv = x + xp + (lo - xf);
            const float *yv = y + yp + (lo - yf);
            for (int64_t t = 0; t <= hi - lo; ++t)
                sum += (double)xv[t] * (double)yv[t];
        }
        // The block that ends first can meet no later block of the other column, so it is left
        // behind. Testing the count before reading the next header keeps the reads within the
        // column.
        if (yl > xl) {
            if (++i >= nx) return sum;
            xp += xl - xf + 1 > 0 ? xl - xf + 1 : 0;
            xf = trunc_i32(x[xp]);
            xl = trunc_i32(x[xp + 1]);
            xp += 2;
        } else {
            if (++j >= ny) return sum;
            yp += yl - yf + 1 > 0 ? yl - yf + 1 : 0;
            yf = trunc_i32(y[yp]);
            yl = trunc_i32(y[yp + 1]);
            yp += 2;
        }
    }
}

// Writes bad_index only with BLOCK_BAD_INDEX, as stored, before truncation.
int block_check(const float *x, int64_t rows, int64_t dim, float *bad_index)
{
    if (rows < 1) return BLOCK_PAST_END;
    const double count = x[0];
    int64_t pos = 1;
    for (int64_t b = 0; (double)b < count; ++b) {
        if (pos + 2 > rows) return BLOCK_PAST_END;
        const int64_t first = trunc_i32(x[pos]);
        const int64_t last = trunc_i32(x[pos + 1]);
        pos += 2;
        // Comes before the range tests, so an empty block may name indices outside 1..dim.
        if (last < first) continue;
        if (first < 1) { *bad_index = x[pos - 2]; return BLOCK_BAD_INDEX; }
        if (last > dim) { *bad_index = x[pos - 1]; return BLOCK_BAD_INDEX; }
        if (last - first + 1 > rows - pos) return BLOCK_PAST_END;
        pos += last - first + 1;
    }
    return BLOCK_OK;
}

// Accepts what block_check accepts, taking one block from each live column per round, but does not
// tell which column failed. count must not exceed BLOCK_LANES, the size of the local arrays.
bool block_check_lanes(const float *const *cols, int count, int64_t rows, int64_t dim)
{
    if (count <= 0) return true;
    if (rows < 1) return false;
    int64_t pos[BLOCK_LANES], b[BLOCK_LANES];
    int live[BLOCK_LANES];
    int nlive = 0;
    for (int l = 0; l < count; ++l) {
        pos[l] = 1;
        b[l] = 0;
        if ((double)0 < (double)cols[l][0]) live[nlive++] = l;
    }
    while (nlive > 0) {
        int kept = 0;
        for (int i = 0; i < nlive; ++i) {
            const int l = live[i];
            const float *x = cols[l];
            int64_t p = pos[l];
            if (p + 2 > rows) return false;
            const int64_t first = trunc_i32(x[p]);
            const int64_t last = trunc_i32(x[p + 1]);
            p += 2;
            if (last >= first) {
                if (first < 1 || last > dim || last - first + 1 > rows - p) return false;
                p += last - first + 1;
            }
            pos[l] = p;
            // Finished columns drop out of live in place; kept never passes i, so no unread entry
            // is overwritten.
            if ((double)++b[l] < (double)x[0]) live[kept++] = l;
        }
        nlive = kept;
    }
    return true;
}
