/* Helpers shared by the gateways: refusing a call with a message and an
 * identifier, reading sizes as 64-bit counts, refusing sparse and complex
 * arrays, reading numbers of any class, turning list entries into numbers
 * without undefined conversions, and refusing a call that needs more
 * memory than the machine has. The checks of column lists are in
 * columns.h.
 *
 * Every helper that refuses a call returns false after the error exit, so a
 * gateway writes `if (!check(...)) return;` and stays correct even under a
 * host whose error exit were to return. */
#ifndef BLOCKFIT_GATEWAY_H
#define BLOCKFIT_GATEWAY_H

#include "mex.h"
#include "compute/numbers.h"

#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#if defined(HAVE_OCTAVE)
#include <octave/quit.h>
#endif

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

/* The fault behind the refusal that follows, as numbers, for blockfit's
 * own host (the tests' stand-in, whose tests read it:
 * blockfit_host_fault); MATLAB and Octave show the message alone. */
static inline void gw_fault_data(const double *fields, int count)
{
#if defined(BLOCKFIT_OWN_MEX_H)
    blockfit_host_fault(fields, count);
#else
    (void)fields;
    (void)count;
#endif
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

/* Between the steps of a long call, on the calling thread: whether to go
 * on. Blockfit's own host (the tests' stand-in) sees each step and may
 * say stop (blockfit_host_step); Octave's Ctrl-C is seen through its
 * signal flag, left set so that Octave ends the command once the call
 * has returned; MATLAB has no documented way for a plug-in to see Ctrl-C,
 * so there a call runs to its end. */
static inline bool gw_go_on(const double *figures, int count)
{
#if defined(BLOCKFIT_OWN_MEX_H)
    return blockfit_host_step(figures, count);
#elif defined(HAVE_OCTAVE)
    (void)figures;
    (void)count;
    return !octave_signal_caught;
#else
    (void)figures;
    (void)count;
    return true;
#endif
}

/* gw_go_on as a list walk asks it (list_split.go_on). */
static inline bool gw_ask_go_on(void *) { return gw_go_on(nullptr, 0); }

/* Ends a call the host stopped between steps: nothing half made is
 * returned. prefix: the identifier's, "blockfit:score". */
static inline bool gw_stopped(const char *prefix)
{
    char id[96];
    snprintf(id, sizeof id, "%s:stopped", prefix);
    return gw_fail(id, "The call was stopped (Ctrl-C) before it finished; it returns nothing.");
}

/* Whether a holds real numbers of any numeric class, or logicals, full,
 * with at most two dimensions: what an option given as a number may be. */
static inline bool gw_is_numbers(const mxArray *a)
{
    switch (mxGetClassID(a)) {
    case mxDOUBLE_CLASS: case mxSINGLE_CLASS: case mxINT8_CLASS: case mxUINT8_CLASS: case mxINT16_CLASS:
    case mxUINT16_CLASS: case mxINT32_CLASS: case mxUINT32_CLASS: case mxINT64_CLASS: case mxUINT64_CLASS:
    case mxLOGICAL_CLASS:
        return !mxIsSparse(a) && !mxIsComplex(a) && mxGetNumberOfDimensions(a) <= 2;
    default:
        return false;
    }
}

/* An array as the compute checks read it: NUMBERS_NONE unless
 * gw_is_numbers takes it. */
static inline numbers gw_numbers(const mxArray *a)
{
    numbers n = {nullptr, NUMBERS_NONE, a ? gw_numel(a) : 0};
    if (!a || !gw_is_numbers(a)) return n;
    n.data = mxGetData(a);
    switch (mxGetClassID(a)) {
    case mxDOUBLE_CLASS: n.type = NUMBERS_DOUBLE; break;
    case mxSINGLE_CLASS: n.type = NUMBERS_SINGLE; break;
    case mxINT8_CLASS: n.type = NUMBERS_INT8; break;
    case mxUINT8_CLASS: n.type = NUMBERS_UINT8; break;
    case mxINT16_CLASS: n.type = NUMBERS_INT16; break;
    case mxUINT16_CLASS: n.type = NUMBERS_UINT16; break;
    case mxINT32_CLASS: n.type = NUMBERS_INT32; break;
    case mxUINT32_CLASS: n.type = NUMBERS_UINT32; break;
    case mxINT64_CLASS: n.type = NUMBERS_INT64; break;
    case mxUINT64_CLASS: n.type = NUMBERS_UINT64; break;
    default: n.type = NUMBERS_LOGICAL; break;
    }
    return n;
}

/* The results out[0 .. count-1] placed as the caller asked for them: the
 * first max(nlhs, 1) handed over, the others destroyed. */
static inline void gw_place(int nlhs, mxArray *plhs[], mxArray *const out[], int count)
{
    for (int k = 0; k < count; ++k) {
        if (k < (nlhs > 1 ? nlhs : 1))
            plhs[k] = out[k];
        else
            mxDestroyArray(out[k]);
    }
}

#endif
