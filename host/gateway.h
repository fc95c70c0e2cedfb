/* Helpers shared by the four gateways: refusing a call with a message and an
 * identifier, reading sizes as 64-bit counts, turning list entries into
 * column numbers without undefined conversions, and checking the columns a
 * list selects before any kernel walks them.
 *
 * Every helper that refuses a call returns false after the error exit, so a
 * gateway writes `if (!check(...)) return;` and stays correct even under a
 * host whose error exit were to return. */
#ifndef BLOCKFIT_GATEWAY_H
#define BLOCKFIT_GATEWAY_H

#include "mex.h"
#include "blocksparse.h"

#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>

/* Ends the call with identifier `id` and a printf-formatted message. The text
 * is formatted here and passed through "%s", so a '%' in it is harmless. */
static inline bool gw_fail(const char *id, const char *fmt, ...)
{
    char text[512];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(text, sizeof text, fmt, ap);
    va_end(ap);
    mexErrMsgIdAndTxt(id, "%s", text);
    return false;
}

/* A class test: `ok` or the fixed message. */
static inline bool gw_require(bool ok, const char *id, const char *message)
{
    return ok || gw_fail(id, "%s", message);
}

static inline int64_t gw_rows(const mxArray *a) { return (int64_t)mxGetM(a); }
static inline int64_t gw_cols(const mxArray *a) { return (int64_t)mxGetN(a); }
static inline int64_t gw_numel(const mxArray *a) { return (int64_t)mxGetNumberOfElements(a); }

/* Length of a list given as a row or a column: the larger of its two
 * counts, 0 when it holds no elements. */
static inline int64_t gw_list_length(const mxArray *a)
{
    const int64_t m = gw_rows(a), n = gw_cols(a);
    if (m == 0 || n == 0) return 0;
    return m > n ? m : n;
}

/* Sparse arrays pass the class tests but hold only their non-zeros, so the
 * dense reads the plug-ins make would run off their data. */
static inline bool gw_full(const mxArray *a, const char *id, int arg)
{
    return !mxIsSparse(a) || gw_fail(id, "Argument %d must be a full array, not sparse.", arg);
}

/* mxIsDouble and the other class tests are true of complex arrays too, and
 * the data the plug-ins read is then the real part alone: a complex
 * argument would be answered as if its imaginary part were not there. */
static inline bool gw_real(const mxArray *a, const char *id, int arg)
{
    return !mxIsComplex(a) || gw_fail(id, "Argument %d is complex; it must be real.", arg);
}

/* Column number c = trunc(v - 1) of a 1-based list entry v, when it lies in
 * 0 .. ncols-1; NaN and out-of-range values never reach the conversion. */
static inline bool gw_column_of(double v, int64_t ncols, int64_t *c)
{
    const double t = v - 1.0;
    if (!(t > -1.0 && t < (double)ncols)) return false;
    *c = (int64_t)t;
    return true;
}

/* A whole number v with lo <= v <= hi. */
static inline bool gw_whole_in(double v, int64_t lo, int64_t hi, int64_t *out)
{
    if (!(v >= (double)lo && v <= (double)hi)) return false;
    const int64_t k = (int64_t)v;
    if ((double)k != v) return false;
    *out = k;
    return true;
}

/* What a list of columns refers to, for the messages of gw_check_columns;
 * argument numbers are counted the way the plug-in's own messages count. */
struct gw_columns {
    const char *plugin;   /* identifier prefix, "blockfit:score" */
    int list_arg;         /* the argument holding the list */
    int matrix_arg;       /* the feature matrix */
    const char *dim_what; /* what bounds the indices, "the length of argument 1" */
    bool whole;           /* entries must be whole numbers (no truncation) */
};

/* The column number (from 0) that a list entry names, if it names one. */
static inline bool gw_entry_column(const gw_columns &w, double v, int64_t ncols, int64_t *c)
{
    if (!w.whole) return gw_column_of(v, ncols, c);
    if (!gw_whole_in(v, 1, ncols, c)) return false;
    *c -= 1;
    return true;
}

/* The exact check of one entry: its column number, then its column. */
static inline bool gw_check_entry(const gw_columns &w, const float *X, int64_t rows, int64_t ncols,
                                  int64_t dim, const double *list, int64_t i, int64_t *column)
{
    char id[96];
    int64_t c = 0;
    if (!gw_entry_column(w, list[i], ncols, &c)) {
        snprintf(id, sizeof id, "%s:%s", w.plugin, "badColumnNumber");
        return gw_fail(id, "Argument %d: entry %lld is %.10g, which is not %s column of argument %d (1 to %lld).",
                       w.list_arg, (long long)(i + 1), list[i], w.whole ? "the number of a" : "a",
                       w.matrix_arg, (long long)ncols);
    }
    float bad = 0.0f;
    switch (block_check(X + c * rows, rows, dim, &bad)) {
    case BLOCK_PAST_END:
        snprintf(id, sizeof id, "%s:%s", w.plugin, "columnPastEnd");
        return gw_fail(id, "Argument %d: column %lld has blocks that run past its %lld rows.",
                       w.matrix_arg, (long long)(c + 1), (long long)rows);
    case BLOCK_BAD_INDEX:
        snprintf(id, sizeof id, "%s:%s", w.plugin, "indexOutOfRange");
        return gw_fail(id, "Argument %d: column %lld names index %.9g, outside 1 to %lld (%s).",
                       w.matrix_arg, (long long)(c + 1), (double)bad, (long long)dim, w.dim_what);
    default:
        *column = c;
        return true;
    }
}

/* Checks that every entry of `list` names a column of the rows x ncols
 * matrix X and that each named column is well formed with indices in
 * 1 .. dim; the first fault in list order is reported. *max_column
 * receives the largest column number (from 0), or -1 for an empty list.
 *
 * The entries are taken BLOCK_LANES at a time and their columns walked in
 * lock step, so the scattered header reads overlap; a group with a fault is
 * checked again entry by entry to name the first one. Cost: one step per
 * entry and one per block. */
static inline bool gw_check_columns(const gw_columns &w, const float *X, int64_t rows,
                                    int64_t ncols, int64_t dim, const double *list,
                                    int64_t n, int64_t *max_column)
{
    int64_t top = -1;
    /* The next group's columns are found, and their first lines asked for,
     * while this group is walked. A group holding an entry that names no
     * column is not walked. */
    const float *cols[2][BLOCK_LANES];
    bool named[2] = {true, true};
    auto find = [&](int64_t i0, int g) {
        const int count = n - i0 < (int64_t)BLOCK_LANES ? (int)(n - i0) : (int)BLOCK_LANES;
        named[g] = true;
        for (int l = 0; l < count; ++l) {
            int64_t c = 0;
            if (!gw_entry_column(w, list[i0 + l], ncols, &c)) {
                named[g] = false;
                return;
            }
            cols[g][l] = X + c * rows;
            block_prefetch(cols[g][l], rows, 1);
            if (c > top) top = c;
        }
    };
    if (n > 0) find(0, 0);
    for (int64_t i0 = 0, g = 0; i0 < n; i0 += BLOCK_LANES, g ^= 1) {
        const int count = n - i0 < (int64_t)BLOCK_LANES ? (int)(n - i0) : (int)BLOCK_LANES;
        if (i0 + BLOCK_LANES < n) find(i0 + BLOCK_LANES, (int)(g ^ 1));
        if (named[g] && block_check_lanes(cols[g], count, rows, dim)) continue;
        for (int l = 0; l < count; ++l) {
            int64_t c;
            if (!gw_check_entry(w, X, rows, ncols, dim, list, i0 + l, &c)) return false;
        }
    }
    *max_column = top;
    return true;
}

/* Entries a list is handed to the kernels in, at most, per call. */
static const int64_t GW_CHUNK = 1024;

/* For list entries list[0 .. count-1] that gw_check_columns accepted: each
 * one's column (rows elements of X) and, when numbers is given, its column
 * number from 0. */
static inline void gw_columns_at(const float *X, int64_t rows, int64_t ncols, const double *list, int64_t count,
                                 const float **cols, int64_t *numbers)
{
    for (int64_t i = 0; i < count; ++i) {
        int64_t c = 0;
        gw_column_of(list[i], ncols, &c);
        cols[i] = X + c * rows;
        if (numbers) numbers[i] = c;
    }
}

#endif
