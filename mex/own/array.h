/* The arrays of blockfit's own hosts (the tests' stand-in and the Python
 * module): one struct, and in array.cpp the host operations that only
 * read one, which both hosts share. Each host creates, frees and
 * allocates in its own way. */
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

/* m * n, or SIZE_MAX where the product leaves size_t, so that an
 * allocation of it fails instead of coming out short. */
size_t saturated_product(size_t m, size_t n);

/* The m x n matrix an ndim-dimensional size stands for: the first
 * dimension, and the product of the rest. */
void as_matrix(mwSize ndim, const mwSize *dims, size_t *m, size_t *n);

#endif
