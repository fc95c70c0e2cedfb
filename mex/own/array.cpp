/* The host operations of blockfit's own host (array.h) that do not depend
 * on how it keeps memory: those that read an array, and the creation
 * functions over own_new_array. */
#include "mex/own/array.h"

#include <stdint.h>

size_t own_element_size(mxClassID cls)
{
    switch (cls) {
    case mxDOUBLE_CLASS: case mxINT64_CLASS: case mxUINT64_CLASS: return 8;
    case mxSINGLE_CLASS: case mxINT32_CLASS: case mxUINT32_CLASS: return 4;
    case mxINT16_CLASS: case mxUINT16_CLASS: case mxCHAR_CLASS: return 2;
    // One byte covers int8, uint8 and logical, but also the classes with no numeric elements, such
    // as struct and cell, so the size is never 0.
    default: return 1;
    }
}

size_t saturated_product(size_t m, size_t n)
{
    // Dividing first finds the overflow without causing it, and the test of n keeps the division
    // from a zero. With a 64-bit size_t, m = 2^33 and n = 2^32 give SIZE_MAX / n = 2^32 - 1, which
    // m exceeds, so the result is SIZE_MAX.
    return n != 0 && m > SIZE_MAX / n ? SIZE_MAX : m * n;
}

void as_matrix(mwSize ndim, const mwSize *dims, size_t *m, size_t *n)
{
    *m = ndim > 0 ? dims[0] : 1;
    *n = 1;
    // A 3 x 4 x 5 size gives m = 3, n = 20. A product that has saturated stays at SIZE_MAX unless
    // a later dimension is 0, which makes it 0.
    for (mwSize k = 1; k < ndim; ++k) *n = saturated_product(*n, dims[k]);
}

extern "C" {

// The cast checks no class: a caller must know the array is double before reading through it.
double *mxGetPr(const mxArray *a) { return (double *)a->data; }
void *mxGetData(const mxArray *a) { return a->data; }
size_t mxGetM(const mxArray *a) { return a->m; }
size_t mxGetN(const mxArray *a) { return a->n; }
// For a sparse array this is still m * n, not the number of stored values, which capacity bounds.
size_t mxGetNumberOfElements(const mxArray *a) { return saturated_product(a->m, a->n); }
mxClassID mxGetClassID(const mxArray *a) { return a->cls; }
mwIndex *mxGetIr(const mxArray *a) { return a->ir; }
mwIndex *mxGetJc(const mxArray *a) { return a->jc; }

double mxGetScalar(const mxArray *a)
{
    // An empty array has no element to read; it gives 0.0, as do the classes the switch leaves to
    // its default.
    if (a->capacity == 0) return 0.0;
    switch (a->cls) {
    case mxDOUBLE_CLASS: return ((const double *)a->data)[0];
    case mxSINGLE_CLASS: return ((const float *)a->data)[0];
    case mxINT8_CLASS: return ((const int8_t *)a->data)[0];
    case mxUINT8_CLASS: return ((const uint8_t *)a->data)[0];
    case mxINT16_CLASS: return ((const int16_t *)a->data)[0];
    case mxUINT16_CLASS: return ((const uint16_t *)a->data)[0];
    case mxINT32_CLASS: return ((const int32_t *)a->data)[0];
    case mxUINT32_CLASS: return ((const uint32_t *)a->data)[0];
    case mxINT64_CLASS: return (double)((const int64_t *)a->data)[0];
    case mxUINT64_CLASS: return (double)((const uint64_t *)a->data)[0];
    case mxLOGICAL_CLASS: return ((const unsigned char *)a->data)[0];
    default: return 0.0;
    }
}

bool mxIsDouble(const mxArray *a) { return a->cls == mxDOUBLE_CLASS; }
bool mxIsChar(const mxArray *a) { return a->cls == mxCHAR_CLASS; }

int mxGetString(const mxArray *a, char *buf, mwSize buflen)
{
    if (buflen == 0) return 1;
    buf[0] = 0;
    if (a->cls != mxCHAR_CLASS) return 1;
    const size_t n = mxGetNumberOfElements(a);
    const uint16_t *text = (const uint16_t *)a->data;
    size_t i = 0;
    for (; i < n && i + 1 < buflen; ++i) buf[i] = text[i] < 128 ? (char)text[i] : '?';
    buf[i] = 0;
    return i < n ? 1 : 0;
}
bool mxIsSingle(const mxArray *a) { return a->cls == mxSINGLE_CLASS; }
bool mxIsInt32(const mxArray *a) { return a->cls == mxINT32_CLASS; }
bool mxIsUint32(const mxArray *a) { return a->cls == mxUINT32_CLASS; }
bool mxIsLogical(const mxArray *a) { return a->cls == mxLOGICAL_CLASS; }
bool mxIsSparse(const mxArray *a) { return a->sparse; }
bool mxIsComplex(const mxArray *a) { return a->complex; }
bool mxIsStruct(const mxArray *a) { return a->cls == mxSTRUCT_CLASS; }

mxArray *mxGetField(const mxArray *a, mwIndex i, const char *name)
{
    // An index past the elements must stop here, since values is read below without a further
    // bound.
    if (a->cls != mxSTRUCT_CLASS || i >= mxGetNumberOfElements(a)) return nullptr;
    for (size_t k = 0; k < a->names.size(); ++k)
        if (a->names[k] == name) return a->values[i * a->names.size() + k];
    return nullptr;
}

int mxGetNumberOfFields(const mxArray *a)
{
    return a->cls == mxSTRUCT_CLASS ? (int)a->names.size() : 0;
}

const char *mxGetFieldNameByNumber(const mxArray *a, int k)
{
    // The sign is tested before the cast, which would turn a negative k into a huge index.
    if (a->cls != mxSTRUCT_CLASS || k < 0 || (size_t)k >= a->names.size()) return nullptr;
    // The text belongs to the array, so the pointer must not outlive it.
    return a->names[(size_t)k].c_str();
}

mwSize mxGetNumberOfDimensions(const mxArray *a) { return a->dims.empty() ? 2 : a->dims.size(); }

const mwSize *mxGetDimensions(const mxArray *a)
{
    if (!a->dims.empty()) return a->dims.data();
    // The sizes are written into the array itself, despite the const, so that the returned pointer
    // lives as long as the array; each call refreshes them from m and n.
    mxArray *b = const_cast<mxArray *>(a);
    b->shape[0] = a->m;
    b->shape[1] = a->n;
    return b->shape;
}

mxArray *mxCreateDoubleMatrix(size_t m, size_t n, mxComplexity)
{
    // A saturated count reaches own_new_array as the capacity, so an impossible size ends the call
    // there.
    return own_new_array(mxDOUBLE_CLASS, m, n, saturated_product(m, n), false, true);
}

mxArray *mxCreateNumericMatrix(size_t m, size_t n, mxClassID cls, mxComplexity)
{
    return own_new_array(cls, m, n, saturated_product(m, n), false, true);
}

mxArray *mxCreateUninitNumericMatrix(size_t m, size_t n, mxClassID cls, mxComplexity)
{
    return own_new_array(cls, m, n, saturated_product(m, n), false, false);
}

mxArray *mxCreateUninitNumericArray(mwSize ndim, const mwSize *dims, mxClassID cls, mxComplexity c)
{
    size_t m, n;
    as_matrix(ndim, dims, &m, &n);
    // Only the folded sizes are passed on: 2 x 3 x 4 is requested as 2 x 12.
    return mxCreateUninitNumericMatrix(m, n, cls, c);
}

mxArray *mxCreateLogicalArray(mwSize ndim, const mwSize *dims)
{
    size_t m, n;
    as_matrix(ndim, dims, &m, &n);
    return mxCreateNumericMatrix(m, n, mxLOGICAL_CLASS, mxREAL);
}

mxArray *mxCreateDoubleScalar(double v)
{
    // Zeroing is skipped because the single element is written at once.
    mxArray *a = own_new_array(mxDOUBLE_CLASS, 1, 1, 1, false, false);
    ((double *)a->data)[0] = v;
    return a;
}

mxArray *mxCreateStructMatrix(size_t m, size_t n, int nfields, const char **names)
{
    mxArray *a = own_new_array(mxSTRUCT_CLASS, m, n, 0, false, true);
    for (int k = 0; k < nfields; ++k) a->names.push_back(names[k]);
    a->values.assign(saturated_product(m, n) * (size_t)nfields, nullptr);
    return a;
}

void mxSetFieldByNumber(mxArray *a, mwIndex i, int k, mxArray *value)
{
    mxArray *&slot = a->values[i * a->names.size() + (size_t)k];
    if (slot) mxDestroyArray(slot);
    slot = value;
}

mxArray *mxCreateSparse(mwSize m, mwSize n, mwSize nzmax, mxComplexity c)
{
    // Room is for nzmax stored values, whatever m * n is.
    mxArray *a = own_new_array(mxDOUBLE_CLASS, m, n, nzmax, true, true);
    a->complex = c == mxCOMPLEX;
    return a;
}

} // extern "C"
