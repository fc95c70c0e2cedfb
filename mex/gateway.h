/* Helpers shared by the four gateways: refusing a call with a message and an
 * identifier, reading sizes as 64-bit counts, refusing sparse and complex
 * arrays, and turning list entries into numbers without undefined
 * conversions. The checks of column lists are in columns.h.
 *
 * Every helper that refuses a call returns false after the error exit, so a
 * gateway writes `if (!check(...)) return;` and stays correct even under a
 * host whose error exit were to return. */
#ifndef BLOCKFIT_GATEWAY_H
#define BLOCKFIT_GATEWAY_H

#include "mex.h"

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

#endif
