/* Test-side view of the stand-in host: make arrays, call a plug-in's entry
 * the way the host does, and see what the call left behind. */
#ifndef BLOCKFIT_STANDIN_H
#define BLOCKFIT_STANDIN_H

#include "mex.h"
#include <string>
#include <vector>

namespace standin {

typedef void (*entry_fn)(int nlhs, mxArray *plhs[], int nrhs, const mxArray *prhs[]);

struct outcome {
    bool failed = false;      /* the call ended through the error exit */
    std::string id;           /* identifier given to mexErrMsgIdAndTxt, or "" */
    std::string message;      /* the error text */
    std::vector<double> fault;  /* the refusal's fault as data (blockfit_host_fault), empty when none came */
    long callocs = 0;         /* mxCalloc blocks taken during the call */
    long blocks_left = 0;     /* of those, still held when the call ended */
    long arrays_created = 0;  /* arrays created during the call */
};

/* Runs one call. On an error exit the host frees what the call created and
 * took, as MATLAB and Octave do, after counting it in the outcome, and
 * clears plhs. */
outcome call(entry_fn f, int nlhs, mxArray *plhs[], int nrhs, const mxArray *prhs[]);

/* A zero-filled m x n array of the class; logical arrays hold one byte per
 * element. */
mxArray *make(mxClassID cls, size_t m, size_t n);
/* A sparse double array: the class tests see a double, but its data holds
 * only `nnz` elements. */
mxArray *make_sparse(size_t m, size_t n, size_t nnz);

/* A complex array of the class: the class tests see the class, mxIsComplex
 * says true, and the data (zero-filled) is its real part. */
mxArray *make_complex(mxClassID cls, size_t m, size_t n);
/* An m x n array of class cls whose data start `offset` bytes into base's
 * data and are base's own (as two host arrays share data after a = b).
 * It frees nothing; destroy it no later than base. */
mxArray *make_view(const mxArray *base, size_t offset, mxClassID cls, size_t m, size_t n);

/* An m x n struct array with the named fields, every value empty until
 * set_field gives it one; the struct owns its values and destroys them
 * with itself. */
mxArray *make_struct(size_t m, size_t n, const std::vector<std::string> &names);
/* Gives element i's field `name` the value v (an array from make, now the
 * struct's). */
void set_field(mxArray *s, size_t i, const std::string &name, mxArray *v);

/* Elements held in an array's data (the non-zeros of a sparse one). */
size_t stored_elements(const mxArray *a);
/* Bytes one element of the class takes (logical: 1). */
size_t bytes_per_element(mxClassID cls);
/* The bytes of those elements, to compare an array before and after. */
std::vector<unsigned char> bytes_of(const mxArray *a);

long live_arrays();
long live_blocks();

/* Caps the bytes of any one array or mxCalloc block; a larger request ends
 * the call with an out-of-memory error, as a host that cannot find the
 * memory does. 0 removes the cap. */
void set_allocation_limit(size_t bytes);
/* blockfit_host_step says stop on its n-th call from now (n >= 1), and
 * then goes on again; -1 (the default): it always says go on. */
void stop_at_step(long n);
/* How many steps the last calls reported. */
long steps_seen();

/* Makes the n-th mxCalloc from now fail the way a host does when memory
 * runs out (the call ends with an error); a negative n turns it off. */
void fail_calloc_after(long n);

/* Whether arrays created uninitialised are filled with a pattern (on by
 * default, so a test sees any element a plug-in forgot to write; off in
 * benchmarks, where it would be host work no real host does). */
void fill_uninitialised(bool on);

} // namespace standin

#endif
