/* Kernels over block-sparse columns; the format is described in
 * block_format.h. Each loop adds into one running double, in stored order:
 * the order is part of the result. */
#include "compute/compiler.h"

#include "compute/blocksparse.h"
#include "compute/block_walk.h"
#include "compute/block_ones.h"

#include <math.h>

/* The update loops are also compiled with 256-bit vectors where the
 * compiler can (compiler.h), to be chosen when the processor has them;
 * short columns of one-value blocks are tested with 256- or 512-bit
 * vectors (block_ones.h). */
#if BLOCKFIT_AVX2_FORMS
#include <immintrin.h>
#endif

namespace {

/* A block's terms added to one running sum, in stored order: the visit of
 * every dot over a column. */
struct dot_sum {
    const double *w;
    double sum;
    BLOCKFIT_FORCE_INLINE void operator()(int64_t first, const float *v, int64_t n)
    {
        const double *wk = w + (first - 1);
        for (int64_t t = 0; t < n; ++t) sum += (double)v[t] * wk[t];
    }
};

/* Whether the non-empty blocks seen so far, in stored order, each begin
 * past the last index of the one before (no index stored twice). */
struct apart {
    int64_t last;
    bool disjoint;
    void operator()(int64_t first, int64_t n)
    {
        disjoint = disjoint && first > last;
        last = first + n - 1;
    }
};

} // namespace

double block_dot_disjoint(const double *w, const float *x, bool *disjoint)
{
    dot_sum dot = {w, 0.0};
    apart seen = {0, true};
    each_block(x, [&](int64_t first, const float *v, int64_t n) {
        dot(first, v, n);
        seen(first, n);
    });
    *disjoint = seen.disjoint;
    return dot.sum;
}

double block_dot(const double *w, const float *x)
{
    dot_sum dot = {w, 0.0};
    each_block(x, [&](int64_t first, const float *v, int64_t n) { dot(first, v, n); });
    return dot.sum;
}

/* How many columns of a list ahead the many-column kernels ask for a
 * column's first lines: in random order each column's start is a miss,
 * often on a new page, and a scattered short column is summed sooner than
 * its miss is served, so the hint must run well ahead. */
static const int64_t COLUMNS_AHEAD = 16;

/* Hints that element `at` of a column (`rows` elements long) will be read
 * soon; nothing past the column is named. */
static BLOCKFIT_FORCE_INLINE void prefetch_ahead(const float *x, int64_t at, int64_t rows)
{
    if (at < rows) prefetch_read(x + at);
}

/* The highest position (index - 1) the one-value column forms take:
 * dim - 1 for a checked call, any int32 index for a trusted one; below 0
 * (none: the walk reads and refuses every block) for a checked call of
 * no indices. */
template <bool Checked>
static inline int64_t ones_limit(int64_t dim)
{
    if (!Checked) return INT32_MAX - 1;
    return dim - 1 < INT32_MAX - 1 ? dim - 1 : INT32_MAX - 1;
}

/* The dots of the columns of the list from its first, as long as each is
 * a short column of one-value blocks, in form f (block_ones.h); returns
 * how many. The portable form takes none: the walk reads them. */
static inline int64_t ones_dot_columns(block_form f, const double *w, const float *const *cols,
                                       const int64_t *lens, int64_t count, int64_t lim, double *out)
{
    if (lim < 0) return 0;
#if BLOCKFIT_AVX512_FORMS
    if (f == BLOCK_FORM_AVX512) return ones_dot_columns_avx512(w, cols, lens, count, COLUMNS_AHEAD, (uint32_t)lim, out);
#endif
#if BLOCKFIT_AVX2_FORMS
    if (f == BLOCK_FORM_AVX2) return ones_dot_columns_avx2(w, cols, lens, count, COLUMNS_AHEAD, (uint32_t)lim, out);
#endif
    (void)f, (void)w, (void)cols, (void)lens, (void)count, (void)out;
    return 0;
}

/* The updates of the columns of the list from its first, as long as each
 * is a short column of one-value blocks, within the span lo .. hi - 1, in
 * form f; returns how many. The portable form takes none. */
static inline int64_t ones_update_columns(block_form f, double *w, const float *const *cols, const int64_t *lens,
                                          const double *a, int64_t count, int64_t lim, int64_t lo, int64_t hi,
                                          double *aside)
{
    if (lim < 0) return 0;
#if BLOCKFIT_AVX512_FORMS
    if (f == BLOCK_FORM_AVX512)
        return ones_update_columns_avx512(w, cols, lens, a, count, COLUMNS_AHEAD, (uint32_t)lim, lo, hi, aside);
#endif
#if BLOCKFIT_AVX2_FORMS
    if (f == BLOCK_FORM_AVX2)
        return ones_update_columns_avx2(w, cols, lens, a, count, COLUMNS_AHEAD, (uint32_t)lim, lo, hi, aside);
#endif
    (void)f, (void)w, (void)cols, (void)lens, (void)a, (void)count, (void)lo, (void)hi, (void)aside;
    return 0;
}

namespace {

/* One column in progress in block_dot_many. */
struct dot_lane {
    const float *x;
    int64_t len;       /* the column's elements */
    int64_t pos, b;
    double count;
    const float *v;    /* current block's next value */
    const double *wk;  /* its weight */
    int64_t rem;       /* values left in the current block */
    double sum;
    int64_t at;        /* output position */
};

/* Moves the lane to its next block with values; false when the column has
 * no further block. */
inline bool next_block(dot_lane &l, const double *w)
{
    while ((double)l.b < l.count) {
        int64_t first;
        const int64_t n = read_header(l.x, &l.pos, &first);
        ++l.b;
        if (n > 0) {
            l.v = l.x + l.pos;
            l.wk = w + (first - 1);
            l.rem = n;
            l.pos += n;
            return true;
        }
    }
    return false;
}

/* A column whose first block holds at least this many values takes a lane
 * of block_dot_many; a shorter one is summed alone at once, where the walk
 * runs ahead of its headers (each_block) and the next columns' sums
 * overlap it. */
const int64_t LANE_BLOCK = 8;

/* The number of values in x's first block as its header reads (only a
 * guess: the header is not checked), or 0 when the column has no block or
 * no room for one. */
inline int64_t first_block_values(const float *x, int64_t rows)
{
    if (rows < 3 || blocks_walked(x[0]) == 0) return 0;
    const int64_t n = (int64_t)trunc_i32_walk(x[2]) - trunc_i32_walk(x[1]) + 1;
    return n > 0 ? n : 0;
}

/* One call of block_dot_many: its list, where it stands, and whether it
 * met a faulty column. */
struct dot_job {
    const double *w;
    const float *const *cols;
    const int64_t *lens;
    int64_t count, dim;
    double *out;
    block_form form;
    int64_t next;  /* the next entry to start */
    bool fault;
};

/* Starts the lane on the next column of the list that needs one; columns
 * without a value score 0.0 and short ones their sum, at once. With
 * Checked, every column is checked first (lens[i] long, indices in 1 .. dim):
 * false, with job.fault set, at a faulty one. False when the list is used
 * up. */
template <bool Checked>
inline bool start_lane(dot_lane &l, dot_job &job)
{
    const double *w = job.w;
    const float *const *cols = job.cols;
    const int64_t *lens = job.lens;
    const int64_t count = job.count, dim = job.dim;
    double *out = job.out;
    while (job.next < count) {
        job.next += ones_dot_columns(job.form, w, cols + job.next, lens + job.next, count - job.next,
                                     ones_limit<Checked>(dim), out + job.next);
        if (job.next >= count) break;
        const int64_t i = job.next++;
        if (job.next + COLUMNS_AHEAD < count)
            block_prefetch(cols[job.next + COLUMNS_AHEAD], lens[job.next + COLUMNS_AHEAD], 2);
        /* a column two entries on, whole (up to 4 KB): its start walks
         * every header before its lane runs, one miss after another if
         * only the first lines were asked for */
        if (job.next + 2 < count) block_prefetch(cols[job.next + 2], lens[job.next + 2], 64);
        const float *x = cols[i];
        const int64_t rows = lens[i];
        const int64_t first_values = first_block_values(x, rows);
        if (first_values < LANE_BLOCK) {
            dot_sum sum = {w, 0.0};
            auto dot = [&](int64_t first, const float *v, int64_t n) { sum(first, v, n); };
            if (Checked) {
                if (!each_block_checked(x, rows, dim, dot, first_values)) {
                    job.fault = true;
                    return false;
                }
            } else {
                each_block(x, dot, first_values);
            }
            out[i] = sum.sum;
            continue;
        }
        if (Checked && !each_block_checked(x, rows, dim, [](int64_t, const float *, int64_t) {}, first_values)) {
            job.fault = true;
            return false;
        }
        l.x = x;
        l.len = rows;
        l.pos = 1;
        l.b = 0;
        l.count = x[0];
        l.sum = 0.0;
        l.at = i;
        if (next_block(l, w)) return true;
        out[i] = 0.0;
    }
    return false;
}

} // namespace

/* The next m values of each of the four lanes, added to their sums: each
 * lane's sum one chain in stored order, the four chains side by side. */
static BLOCKFIT_FORCE_INLINE void lanes_round_body(dot_lane *lane, int64_t from, int64_t m)
{
    double s0 = lane[0].sum, s1 = lane[1].sum, s2 = lane[2].sum, s3 = lane[3].sum;
    const float *v0 = lane[0].v, *v1 = lane[1].v, *v2 = lane[2].v, *v3 = lane[3].v;
    const double *w0 = lane[0].wk, *w1 = lane[1].wk, *w2 = lane[2].wk, *w3 = lane[3].wk;
    for (int64_t t0 = from; t0 < m; t0 += 16) {
        /* keep each column's stream ahead of its reads */
        prefetch_ahead(lane[0].x, (v0 - lane[0].x) + t0 + 64, lane[0].len);
        prefetch_ahead(lane[1].x, (v1 - lane[1].x) + t0 + 64, lane[1].len);
        prefetch_ahead(lane[2].x, (v2 - lane[2].x) + t0 + 64, lane[2].len);
        prefetch_ahead(lane[3].x, (v3 - lane[3].x) + t0 + 64, lane[3].len);
        const int64_t end = t0 + 16 < m ? t0 + 16 : m;
        for (int64_t t = t0; t < end; ++t) {
            s0 += (double)v0[t] * w0[t];
            s1 += (double)v1[t] * w1[t];
            s2 += (double)v2[t] * w2[t];
            s3 += (double)v3[t] * w3[t];
        }
    }
    lane[0].sum = s0;
    lane[1].sum = s1;
    lane[2].sum = s2;
    lane[3].sum = s3;
}

/* The lanes of block_dot_many: two groups of four. */
enum { DOT_LANES = 8 };

static void lanes_round(dot_lane *lane, int64_t m)
{
    lanes_round_body(lane, 0, m);
    lanes_round_body(lane + 4, 0, m);
}

#if BLOCKFIT_AVX2_FORMS
/* The products of positions t .. t + 3 of the four columns in lane[0 .. 3],
 * turned so that one vector holds the four columns' products at one
 * position, added position by position to s (lane l of s is column l's
 * sum). */
BLOCKFIT_TARGET_AVX2 static BLOCKFIT_FORCE_INLINE __m256d add_four_positions(__m256d s, const dot_lane *lane, int64_t t)
{
    const __m256d p0 = _mm256_mul_pd(_mm256_cvtps_pd(_mm_loadu_ps(lane[0].v + t)), _mm256_loadu_pd(lane[0].wk + t));
    const __m256d p1 = _mm256_mul_pd(_mm256_cvtps_pd(_mm_loadu_ps(lane[1].v + t)), _mm256_loadu_pd(lane[1].wk + t));
    const __m256d p2 = _mm256_mul_pd(_mm256_cvtps_pd(_mm_loadu_ps(lane[2].v + t)), _mm256_loadu_pd(lane[2].wk + t));
    const __m256d p3 = _mm256_mul_pd(_mm256_cvtps_pd(_mm_loadu_ps(lane[3].v + t)), _mm256_loadu_pd(lane[3].wk + t));
    const __m256d a = _mm256_unpacklo_pd(p0, p1), b = _mm256_unpackhi_pd(p0, p1);
    const __m256d c = _mm256_unpacklo_pd(p2, p3), d = _mm256_unpackhi_pd(p2, p3);
    s = _mm256_add_pd(s, _mm256_permute2f128_pd(a, c, 0x20));
    s = _mm256_add_pd(s, _mm256_permute2f128_pd(b, d, 0x20));
    s = _mm256_add_pd(s, _mm256_permute2f128_pd(a, c, 0x31));
    return _mm256_add_pd(s, _mm256_permute2f128_pd(b, d, 0x31));
}

/* lanes_round with 256-bit vectors, one lane of a vector per column, the
 * two groups' vectors side by side so that their add latencies overlap;
 * the last m % 16 values go the plain way. Each column's sum receives the
 * same products in the same order, so the bits are lanes_round's. */
BLOCKFIT_TARGET_AVX2 static void lanes_round_avx2(dot_lane *lane, int64_t m)
{
    __m256d s = _mm256_set_pd(lane[3].sum, lane[2].sum, lane[1].sum, lane[0].sum);
    __m256d u = _mm256_set_pd(lane[7].sum, lane[6].sum, lane[5].sum, lane[4].sum);
    int64_t t = 0;
    for (int64_t t0 = 0; t0 + 16 <= m; t0 += 16) {
        for (int l = 0; l < DOT_LANES; ++l) prefetch_ahead(lane[l].x, (lane[l].v - lane[l].x) + t0 + 64, lane[l].len);
        for (t = t0; t < t0 + 16; t += 4) {
            s = add_four_positions(s, lane, t);
            u = add_four_positions(u, lane + 4, t);
        }
    }
    alignas(32) double sums[8];
    _mm256_store_pd(sums, s);
    _mm256_store_pd(sums + 4, u);
    for (int l = 0; l < DOT_LANES; ++l) lane[l].sum = sums[l];
    lanes_round_body(lane, t, m);
    lanes_round_body(lane + 4, t, m);
}
#endif

/* Whether form f runs the 256-bit code of the kernels that have no
 * 512-bit form (both vector forms do). */
static inline bool wide_form(block_form f)
{
    return BLOCKFIT_AVX2_FORMS && (f == BLOCK_FORM_AVX2 || f == BLOCK_FORM_AVX512);
}

/* block_dot_many, and with Checked block_dot_many_checked. */
template <bool Checked>
static bool dot_many(const double *w, const float *const *cols, const int64_t *lens, int64_t count, int64_t dim,
                     double *out, block_form form)
{
    enum { LANES = DOT_LANES };
    const bool wide = wide_form(form);
    (void)wide;  /* read only where the wide form is compiled */
    dot_lane lane[LANES];
    dot_job job = {w, cols, lens, count, dim, out, form, 0, false};
    for (int64_t i = 0; i < COLUMNS_AHEAD && i < count; ++i) block_prefetch(cols[i], lens[i], 2);
    int active = 0;
    while (active < LANES && start_lane<Checked>(lane[active], job)) ++active;
    if (job.fault) return false;

    while (active == LANES) {
        int64_t m = lane[0].rem;
        for (int l = 1; l < LANES; ++l) m = lane[l].rem < m ? lane[l].rem : m;
#if BLOCKFIT_AVX2_FORMS
        if (wide)
            lanes_round_avx2(lane, m);
        else
#endif
            lanes_round(lane, m);
        for (int l = 0; l < LANES; ++l) {
            lane[l].v += m;
            lane[l].wk += m;
            lane[l].rem -= m;
        }
        for (int l = 0; l < active;) {
            dot_lane &ln = lane[l];
            if (ln.rem > 0 || next_block(ln, w)) {
                ++l;
                continue;
            }
            out[ln.at] = ln.sum;
            if (start_lane<Checked>(ln, job)) {
                ++l;
                continue;
            }
            if (job.fault) return false;
            ln = lane[--active];  /* the list is used up: close the gap */
        }
    }

    /* Fewer columns left than lanes: each finishes alone, from where it
     * stands (the list is used up by now). */
    for (int l = 0; l < active; ++l) {
        dot_lane &ln = lane[l];
        do {
            double s = ln.sum;
            for (int64_t t = 0; t < ln.rem; ++t) s += (double)ln.v[t] * ln.wk[t];
            ln.sum = s;
        } while (next_block(ln, w));
        out[ln.at] = ln.sum;
    }
    return true;
}

void block_dot_many(const double *w, const float *const *cols, const int64_t *lens, int64_t count, double *out,
                    block_form form)
{
    dot_many<false>(w, cols, lens, count, 0, out, form);
}

bool block_dot_many_checked(const double *w, const float *const *cols, const int64_t *lens, int64_t count,
                            int64_t dim, double *out, block_form form)
{
    return dot_many<true>(w, cols, lens, count, dim, out, form);
}

void block_axpy(double *w, const float *x, double a)
{
    each_block(x, [&](int64_t first, const float *v, int64_t n) {
        double *wk = w + (first - 1);
        for (int64_t t = 0; t < n; ++t) wk[t] = wk[t] + (double)v[t] * a;
    });
}

/* One call of the many-column updates: w += a[i] * cols[i] in list order,
 * restricted to the span of w, column i lens[i] long with indices in
 * 1 .. dim when checked. */
struct axpy_job {
    double *w;
    const float *const *cols;
    const int64_t *lens;
    const double *a;
    int64_t count, dim;
    block_span span;
    block_form form;
};

/* The body of block_axpy_many. It is compiled twice where the compiler
 * can target x86 extensions: as is, and with 256-bit vectors for
 * processors that have them. Vectors change how many elements one
 * instruction updates, never an element's product or sum, so both give the
 * same bits. */
template <bool Checked, bool Whole>
static BLOCKFIT_FORCE_INLINE bool axpy_many_body(const axpy_job &job)
{
    double *w = job.w;
    const float *const *cols = job.cols;
    const double *a = job.a;
    const int64_t *lens = job.lens;
    const int64_t count = job.count, dim = job.dim, lo = job.span.lo, hi = job.span.hi;
    double aside = 0.0;  /* where one-value blocks outside the span are added */
    for (int64_t i = 0; i < COLUMNS_AHEAD && i < count; ++i) block_prefetch(cols[i], lens[i], 2);
    for (int64_t i = 0; i < count; ++i) {
        i += ones_update_columns(job.form, w, cols + i, lens + i, a + i, count - i, ones_limit<Checked>(dim),
                                 Whole ? 0 : lo, Whole ? INT64_MAX : hi, &aside);
        if (i >= count) break;
        /* the next column whole (up to 4 KB), the start of one further on */
        if (i + 1 < count) block_prefetch(cols[i + 1], lens[i + 1], 64);
        if (i + COLUMNS_AHEAD < count) block_prefetch(cols[i + COLUMNS_AHEAD], lens[i + COLUMNS_AHEAD], 2);
        const double scale = a[i];
        auto add = [&](int64_t first, const float *v, int64_t n) {
            double *wk = w + (first - 1);
            if (Whole) {
                if (n == 1) {
                    /* as the loop below, without the vector loop's set-up */
                    wk[0] = wk[0] + (double)v[0] * scale;
                    return;
                }
                for (int64_t t = 0; t < n; ++t) wk[t] = wk[t] + (double)v[t] * scale;
                return;
            }
            if (n == 1) {
                /* a one-value block lands in the span or not as its index
                 * falls, with no pattern a branch could learn: the update
                 * goes to the span's element or, outside it, to a scratch
                 * slot of this call, chosen without a branch */
                const bool mine = (uint64_t)(first - 1 - lo) < (uint64_t)(hi - lo);
                double *target = mine ? wk : &aside;
                *target = *target + (double)v[0] * scale;
                return;
            }
            /* the block's positions first - 1 .. first + n - 2, cut to lo .. hi - 1 */
            int64_t t0 = lo - (first - 1), t1 = hi - (first - 1);
            t0 = t0 > 0 ? t0 : 0;
            t1 = t1 < n ? t1 : n;
            for (int64_t t = t0; t < t1; ++t) wk[t] = wk[t] + (double)v[t] * scale;
        };
        if (Checked) {
            if (!each_block_checked(cols[i], lens[i], dim, add)) return false;
        } else {
            each_block(cols[i], add);
        }
    }
    return true;
}

#if BLOCKFIT_AVX2_FORMS
template <bool Checked, bool Whole>
BLOCKFIT_TARGET_AVX2 static bool axpy_many_avx2(const axpy_job &job)
{
    return axpy_many_body<Checked, Whole>(job);
}
#endif

/* Whole: the span holds every index the columns name, so no
 * block needs cutting. */
template <bool Checked, bool Whole>
static bool axpy_many(const axpy_job &job, bool wide)
{
#if BLOCKFIT_AVX2_FORMS
    if (wide) return axpy_many_avx2<Checked, Whole>(job);
#endif
    (void)wide;
    return axpy_many_body<Checked, Whole>(job);
}

block_form block_best_form()
{
    if (cpu_has_avx512()) return BLOCK_FORM_AVX512;
    if (cpu_has_avx2()) return BLOCK_FORM_AVX2;
    return BLOCK_FORM_PORTABLE;
}

bool block_form_runs(block_form form)
{
    switch (form) {
    case BLOCK_FORM_PORTABLE: return true;
    case BLOCK_FORM_AVX2: return cpu_has_avx2();
    case BLOCK_FORM_AVX512: return cpu_has_avx512();
    }
    return false;
}

void block_axpy_many(double *w, const float *const *cols, const int64_t *lens, const double *a, int64_t count,
                     block_form form)
{
    axpy_many<false, true>({w, cols, lens, a, count, 0, {0, INT64_MAX}, form}, wide_form(form));
}

void block_axpy_many_range(double *w, const float *const *cols, const int64_t *lens, const double *a,
                           int64_t count, block_span span, block_form form)
{
    axpy_many<false, false>({w, cols, lens, a, count, 0, span, form}, wide_form(form));
}

bool block_axpy_many_range_checked(double *w, const float *const *cols, const int64_t *lens, const double *a,
                                   int64_t count, int64_t dim, block_span span, block_form form)
{
    const axpy_job job = {w, cols, lens, a, count, dim, span, form};
    if (span.lo <= 0 && span.hi >= dim) return axpy_many<true, true>(job, wide_form(form));
    return axpy_many<true, false>(job, wide_form(form));
}

void block_axpy_sum_project(double *v, double *w, const unsigned char *listed, const float *x, double a)
{
    each_block(x, [&](int64_t first, const float *values, int64_t n) {
        double *vk = v + (first - 1), *wk = w + (first - 1);
        const unsigned char *lk = listed + (first - 1);
        for (int64_t t = 0; t < n; ++t) {
            const double value = vk[t] + (double)values[t] * a;
            vk[t] = value;
            /* no branch on `listed`, which follows no pattern */
            wk[t] = ((lk[t] != 0) & (value < 0)) ? 0.0 : value;
        }
    });
}

void block_project_listed(double *w, const unsigned char *listed, const float *x)
{
    each_block(x, [&](int64_t first, const float *, int64_t n) {
        /* written without a branch on `listed`, which follows no pattern */
        double *wk = w + (first - 1);
        const unsigned char *lk = listed + (first - 1);
        for (int64_t t = 0; t < n; ++t) {
            const double value = wk[t];
            wk[t] = ((lk[t] != 0) & (value < 0)) ? 0.0 : value;
        }
    });
}

/* Whether no index is stored twice: the non-empty blocks, in stored order,
 * each begin past the last index of the one before. */
static bool blocks_disjoint(const float *x)
{
    apart seen = {0, true};
    each_block(x, [&](int64_t first, const float *, int64_t n) { seen(first, n); });
    return seen.disjoint;
}

/* The single walk of block_axpy_project_listed, for columns that store no
 * index twice. A listed weight may not go below 0, any other below -inf:
 * `value < floor ? floor : value` is then the projection, and it takes no
 * branch on `listed`, which follows no pattern. Compiled as is and with
 * 256-bit vectors, as axpy_many_body is. */
static BLOCKFIT_FORCE_INLINE void axpy_project_body(double *w, const unsigned char *listed, const float *x, double a)
{
    each_block(x, [&](int64_t first, const float *values, int64_t n) {
        double *BLOCKFIT_RESTRICT wk = w + (first - 1);
        const unsigned char *BLOCKFIT_RESTRICT lk = listed + (first - 1);
        const float *BLOCKFIT_RESTRICT v = values;
        if (n == 1) {
            /* as the loop below, without the vector loop's set-up, which
             * costs more than the one value */
            const double value = wk[0] + (double)v[0] * a;
            const double floor = lk[0] != 0 ? 0.0 : -HUGE_VAL;
            wk[0] = value < floor ? floor : value;
            return;
        }
        for (int64_t t = 0; t < n; ++t) {
            const double value = wk[t] + (double)v[t] * a;
            const double floor = lk[t] != 0 ? 0.0 : -HUGE_VAL;
            wk[t] = value < floor ? floor : value;
        }
    });
}

#if BLOCKFIT_AVX2_FORMS
BLOCKFIT_TARGET_AVX2 static void axpy_project_avx2(double *w, const unsigned char *listed,
                                                              const float *x, double a)
{
    axpy_project_body(w, listed, x, a);
}
#endif

static void axpy_project(double *w, const unsigned char *listed, const float *x, double a, bool disjoint, bool wide)
{
    /* With an index stored twice, its projection must wait for its last
     * update: then the two walks run one after the other. */
    if (!disjoint) {
        block_axpy(w, x, a);
        block_project_listed(w, listed, x);
        return;
    }
#if BLOCKFIT_AVX2_FORMS
    if (wide) {
        axpy_project_avx2(w, listed, x, a);
        return;
    }
#endif
    (void)wide;
    axpy_project_body(w, listed, x, a);
}

void block_axpy_project_listed(double *w, const unsigned char *listed, const float *x, double a, block_form form)
{
    axpy_project(w, listed, x, a, blocks_disjoint(x), wide_form(form));
}

void block_axpy_project_listed_disjoint(double *w, const unsigned char *listed, const float *x, double a,
                                        bool disjoint, block_form form)
{
    axpy_project(w, listed, x, a, disjoint, wide_form(form));
}

double block_pair_dot(const float *x, const float *y)
{
    const int32_t nx = trunc_i32(x[0]);
    const int32_t ny = trunc_i32(y[0]);
    if (nx <= 0 || ny <= 0) return 0.0;

    int64_t xf, xl, xp = 3, yf, yl, yp = 3;
    block_header(x + 1, &xf, &xl);
    block_header(y + 1, &yf, &yl);
    int32_t i = 0, j = 0;
    double sum = 0.0;
    for (;;) {
        if (xl >= yf && yl >= xf) {
            const int64_t lo = xf > yf ? xf : yf;
            const int64_t hi = xl < yl ? xl : yl;
            const float *xv = x + xp + (lo - xf);
            const float *yv = y + yp + (lo - yf);
            for (int64_t t = 0; t <= hi - lo; ++t)
                sum += (double)xv[t] * (double)yv[t];
        }
        if (yl > xl) {
            if (++i >= nx) return sum;
            xp += xl - xf + 1 > 0 ? xl - xf + 1 : 0;
            block_header(x + xp, &xf, &xl);
            xp += 2;
        } else {
            if (++j >= ny) return sum;
            yp += yl - yf + 1 > 0 ? yl - yf + 1 : 0;
            block_header(y + yp, &yf, &yl);
            yp += 2;
        }
    }
}

fault_kind block_check(const float *x, int64_t rows, int64_t dim, float *bad_index)
{
    return block_walk<true>(x, rows, dim, [](int64_t, const float *, int64_t) {}, 0, bad_index);
}

bool block_finite(const float *x, int64_t *index, float *value)
{
    int64_t at = 0;
    each_block(x, [&](int64_t first, const float *v, int64_t n) {
        if (at) return;
        for (int64_t i = 0; i < n; ++i)
            if (!(v[i] - v[i] == 0.0f)) {  /* NaN and the infinities alone */
                at = first + i;
                *value = v[i];
                return;
            }
    });
    *index = at;
    return at == 0;
}

/* headers guessed ahead from a column's first block, at most */
static const int64_t GUESSED_HEADERS = 8;

/* Its own walk, block b of every column before block b + 1 of any: on
 * scattered columns this keeps BLOCK_LANES columns' misses in flight,
 * where the one-column walk (each_block_checked, run column after column)
 * waits on each miss in turn. */
bool block_check_lanes(const float *const *cols, const int64_t *lens, int count, int64_t dim)
{
    if (count <= 0) return true;
    int64_t pos[BLOCK_LANES], left[BLOCK_LANES];
    int64_t most = 0;
    for (int l = 0; l < count; ++l) {
        if (lens[l] < 1) return false;
        pos[l] = 1;
        /* a walk of more than lens[l] blocks runs past the column first */
        left[l] = blocks_walked(cols[l][0]) < lens[l] ? blocks_walked(cols[l][0]) : lens[l];
        if (left[l] > most) most = left[l];
    }
    /* block b of every column that has one, then block b + 1 */
    for (int64_t b = 0; b < most; ++b)
        for (int l = 0; l < count; ++l) {
            if (b >= left[l]) continue;
            const float *x = cols[l];
            const int64_t rows = lens[l];
            int64_t p = pos[l];
            if (p + 2 > rows) return false;
            int64_t first, last;
            header_raw(x + p, &first, &last);
            /* the usual header, 1 <= first <= last, is exact as the
             * processor converts it; any other goes the long way */
            if (first < 1 || last < first) block_header(x + p, &first, &last);
            p += 2;
            if (last >= first) {
                if (first < 1 || last > dim || last - first + 1 > rows - p) return false;
                p += last - first + 1;
                /* from the first block, the next few headers' lines */
                if (b == 0) {
                    const int64_t guesses = left[l] - 1 < GUESSED_HEADERS ? left[l] - 1 : GUESSED_HEADERS;
                    ask_for_guessed_headers(x, rows, p, last - first + 3, guesses);
                }
            }
            pos[l] = p;
        }
    return true;
}
