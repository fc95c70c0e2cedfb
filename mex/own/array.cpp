/* The host operations that only read an array (array.h), for blockfit's
 * own hosts. */
#include "mex/own/array.h"

#include <stdint.h>

size_t saturated_product(size_t m, size_t n)
{
    return n != 0 && m > SIZE_MAX / n ? SIZE_MAX : m * n;
}

void as_matrix(mwSize ndim, const mwSize *dims, size_t *m, size_t *n)
{
    *m = ndim > 0 ? dims[0] : 1;
    *n = 1;
    for (mwSize k = 1; k < ndim; ++k) *n = saturated_product(*n, dims[k]);
}

extern "C" {

double *mxGetPr(const mxArray *a) { return (double *)a->data; }
void *mxGetData(const mxArray *a) { return a->data; }
size_t mxGetM(const mxArray *a) { return a->m; }
size_t mxGetN(const mxArray *a) { return a->n; }
size_t mxGetNumberOfElements(const mxArray *a) { return saturated_product(a->m, a->n); }
mxClassID mxGetClassID(const mxArray *a) { return a->cls; }
mwIndex *mxGetIr(const mxArray *a) { return a->ir; }
mwIndex *mxGetJc(const mxArray *a) { return a->jc; }

double mxGetScalar(const mxArray *a)
{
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
bool mxIsSingle(const mxArray *a) { return a->cls == mxSINGLE_CLASS; }
bool mxIsInt32(const mxArray *a) { return a->cls == mxINT32_CLASS; }
bool mxIsUint32(const mxArray *a) { return a->cls == mxUINT32_CLASS; }
bool mxIsLogical(const mxArray *a) { return a->cls == mxLOGICAL_CLASS; }
bool mxIsSparse(const mxArray *a) { return a->sparse; }
bool mxIsComplex(const mxArray *a) { return a->complex; }
bool mxIsStruct(const mxArray *a) { return a->cls == mxSTRUCT_CLASS; }

mxArray *mxGetField(const mxArray *a, mwIndex i, const char *name)
{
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
    if (a->cls != mxSTRUCT_CLASS || k < 0 || (size_t)k >= a->names.size()) return nullptr;
    return a->names[(size_t)k].c_str();
}

mwSize mxGetNumberOfDimensions(const mxArray *a) { return a->dims.empty() ? 2 : a->dims.size(); }

const mwSize *mxGetDimensions(const mxArray *a)
{
    if (!a->dims.empty()) return a->dims.data();
    mxArray *b = const_cast<mxArray *>(a);
    b->shape[0] = a->m;
    b->shape[1] = a->n;
    return b->shape;
}

} // extern "C"
