/* The arrays of blockfit's own host (the tests' stand-in): one struct, and
 * in array.cpp the host operations that read an array and the creation
 * functions, which hand the allocation to the host's one hook
 * (own_new_array). */
#ifndef BLOCKFIT_OWN_ARRAY_H
#define BLOCKFIT_OWN_ARRAY_H

#include "mex.h"

#include <string>
#include <vector>

struct mxArray_tag {
    mxClassID cls = mxUNKNOWN_CLASS;
    size_t m = 0, n = 0;
    size_t capacity = 0;               /* elements in data: m*n, or the non-zeros of a sparse one */
    bool sparse = false;
    bool complex = false;              /* the class tests still see its class; data holds the real part */
    bool owns = false;                 /* its data are freed with it; false for a view of another's */
    void *data = nullptr;
    std::vector<mwSize> dims;          /* more than two dimensions: all of them (m is the first, n the
                                          product of the rest); else empty */
    mwSize shape[2] = {0, 0};          /* what mxGetDimensions hands out for a matrix */
    mwIndex *ir = nullptr, *jc = nullptr;  /* sparse: row indices, n + 1 column starts */
    std::vector<std::string> names;    /* struct: its fields */
    std::vector<mxArray *> values;     /* struct: element i's field k at i * names.size() + k */
};

/* Bytes an element of class cls takes. */
size_t own_element_size(mxClassID cls);

/* Defined by the host: a new m x n array of class cls with room for
 * `capacity` elements (a sparse one with its row indices and n + 1
 * column starts), its data zeroed or left to be written, recorded as
 * the running call's. Ends the call when the memory cannot be had. */
mxArray *own_new_array(mxClassID cls, size_t m, size_t n, size_t capacity, bool sparse, bool zeroed);

/* m * n, or SIZE_MAX where the product leaves size_t, so that an
 * allocation of it fails instead of coming out short. */
size_t saturated_product(size_t m, size_t n);

/* The m x n matrix an ndim-dimensional size stands for: the first
 * dimension, and the product of the rest. */
void as_matrix(mwSize ndim, const mwSize *dims, size_t *m, size_t *n);

#endif
