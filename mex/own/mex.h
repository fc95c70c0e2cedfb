/* The host operations that the blockfit gateways call, declared for
 * blockfit's own host: the stand-in host of the C++ tests and benchmarks
 * (tests/standin), which implements them.
 *
 * Only what the gateways need is here, written from how they use it. When a
 * plug-in is built for Octave or MATLAB, this directory is not on the include
 * path and the host's own header is used instead. */
#ifndef BLOCKFIT_OWN_MEX_H
#define BLOCKFIT_OWN_MEX_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct mxArray_tag mxArray;
typedef size_t mwSize;
typedef size_t mwIndex;
typedef unsigned char mxLogical;

typedef enum {
    mxUNKNOWN_CLASS = 0,
    mxCELL_CLASS,
    mxSTRUCT_CLASS,
    mxLOGICAL_CLASS,
    mxCHAR_CLASS,
    mxVOID_CLASS,
    mxDOUBLE_CLASS,   /* 6 */
    mxSINGLE_CLASS,
    mxINT8_CLASS,
    mxUINT8_CLASS,
    mxINT16_CLASS,
    mxUINT16_CLASS,
    mxINT32_CLASS,    /* 12 */
    mxUINT32_CLASS,
    mxINT64_CLASS,
    mxUINT64_CLASS,
    mxFUNCTION_CLASS
} mxClassID;

typedef enum { mxREAL = 0, mxCOMPLEX = 1 } mxComplexity;

/* Entry point that every plug-in exports. */
void mexFunction(int nlhs, mxArray *plhs[], int nrhs, const mxArray *prhs[]);

double *mxGetPr(const mxArray *a);
void *mxGetData(const mxArray *a);
size_t mxGetM(const mxArray *a);
size_t mxGetN(const mxArray *a);
size_t mxGetNumberOfElements(const mxArray *a);
double mxGetScalar(const mxArray *a);
mxClassID mxGetClassID(const mxArray *a);
/* A sparse array's row indices and column starts (compressed columns). */
mwIndex *mxGetIr(const mxArray *a);
mwIndex *mxGetJc(const mxArray *a);

bool mxIsDouble(const mxArray *a);
bool mxIsSingle(const mxArray *a);
bool mxIsInt32(const mxArray *a);
bool mxIsUint32(const mxArray *a);
bool mxIsLogical(const mxArray *a);
bool mxIsSparse(const mxArray *a);
bool mxIsComplex(const mxArray *a);
bool mxIsStruct(const mxArray *a);
bool mxIsChar(const mxArray *a);
/* Field `name` of element i of a struct array; null when it has no such
 * field (or i is past its elements). */
mxArray *mxGetField(const mxArray *a, mwIndex i, const char *name);
/* a char array's text into buf (buflen bytes, with its terminating 0);
 * 0 when it fit, 1 when a is not text or the text was cut */
int mxGetString(const mxArray *a, char *buf, mwSize buflen);
/* A struct's field count and the name of field k (from 0; null past them). */
int mxGetNumberOfFields(const mxArray *a);
const char *mxGetFieldNameByNumber(const mxArray *a, int k);

mxArray *mxCreateDoubleMatrix(size_t m, size_t n, mxComplexity c);
mxArray *mxCreateNumericMatrix(size_t m, size_t n, mxClassID cls, mxComplexity c);
/* Like mxCreateNumericMatrix, with the elements left for the caller to write. */
mxArray *mxCreateUninitNumericMatrix(size_t m, size_t n, mxClassID cls, mxComplexity c);
mwSize mxGetNumberOfDimensions(const mxArray *a);
const mwSize *mxGetDimensions(const mxArray *a);
mxArray *mxCreateUninitNumericArray(mwSize ndim, const mwSize *dims, mxClassID cls, mxComplexity c);
mxArray *mxCreateLogicalArray(mwSize ndim, const mwSize *dims);
mxArray *mxCreateDoubleScalar(double v);
mxArray *mxCreateStructMatrix(size_t m, size_t n, int nfields, const char **names);
void mxSetFieldByNumber(mxArray *a, mwIndex i, int k, mxArray *value);
mxArray *mxCreateSparse(mwSize m, mwSize n, mwSize nzmax, mxComplexity c);
void mxDestroyArray(mxArray *a);

void *mxCalloc(size_t count, size_t size);
void mxFree(void *p);

/* Prints to standard output, as the host prints to its console. */
int mexPrintf(const char *fmt, ...);

/* Not of MATLAB's API, blockfit's own host only: called on the calling
 * thread between the steps of a long call with what the step reports
 * (count figures), so that the host can show progress and say stop
 * (Ctrl-C, or its caller's word). True: go on. */
bool blockfit_host_step(const double *figures, int count);

/* Not of MATLAB's API, blockfit's own host only: called just before the
 * error exit of a refusal whose fault a check gave as data (count
 * figures: the fault's kind, entry, column, value, bound and size, whether
 * the matrix is compact, and the argument at fault as the message counts
 * it), so that the host can word it in its caller's terms. */
void blockfit_host_fault(const double *figures, int count);

/* Both end the call: control never comes back to the plug-in. */
void mexErrMsgTxt(const char *msg);
void mexErrMsgIdAndTxt(const char *id, const char *fmt, ...);

#ifdef __cplusplus
}
#endif

#endif
