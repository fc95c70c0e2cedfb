/* A small stand-in for the MEX host, for tests and benchmarks. It keeps
 * every array and every mxCalloc block it hands out in a table, so a test can
 * tell what a call created, took and gave back. The error exit throws a
 * private exception that only standin::call catches: the plug-in never
 * resumes after it, as with the real hosts. */
#include "tests/standin/standin.h"

#include "mex/own/array.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cstdint>
#include <map>
#include <set>
#include <vector>

namespace {

// Holds its strings by value: the text mexErrMsgIdAndTxt formats sits in a local buffer that is
// gone once the throw unwinds.
struct host_exit {
    std::string id, message;
};

std::set<mxArray *> arrays;
std::map<void *, size_t> blocks;
std::vector<mxArray *> created_in_call;
std::vector<void *> taken_in_call;
long calloc_countdown = -1;
size_t allocation_limit = 0;
bool poison_uninitialised = true;
long stop_countdown = -1, steps = 0;
std::vector<double> fault_figures;

[[noreturn]] void exit_call(const char *id, const std::string &msg);

/* Whether count elements of size bytes stay within the cap (and within
 * size_t at all). */
bool affordable(size_t count, size_t size)
{
    // Dividing first catches a product that would wrap around and pass the cap as a small number.
    if (size != 0 && count > SIZE_MAX / size) return false;
    // The cap applies to each request by itself, not to a running total; 0 means no cap.
    return allocation_limit == 0 || count * size <= allocation_limit;
}

mxArray *new_array(mxClassID cls, size_t m, size_t n, size_t capacity, bool sparse, bool zeroed = true)
{
    const size_t size = own_element_size(cls);
    // The shape is checked apart from the capacity: make passes m * n already multiplied, which
    // may have wrapped, and a sparse array's capacity is not its shape.
    if ((n != 0 && m > SIZE_MAX / n) || !affordable(capacity, size))
        exit_call("standin:outOfMemory", "Out of memory.");
    /* one spare element so that an empty array still has a valid address */
    void *data = zeroed ? std::calloc(capacity + 1, size) : std::malloc((capacity + 1) * size);
    if (!data) exit_call("standin:outOfMemory", "Out of memory.");
    /* bytes 0xA5 (a tiny negative double, a large negative int32): an
     * element the plug-in forgot to write does not pass for a result */
    if (!zeroed && poison_uninitialised) std::memset(data, 0xA5, (capacity + 1) * size);
    mxArray *a = new mxArray_tag;
    a->cls = cls;
    a->m = m;
    a->n = n;
    a->capacity = capacity;
    a->sparse = sparse;
    a->complex = false;
    a->owns = true;
    a->data = data;
    a->ir = sparse ? (mwIndex *)std::calloc(capacity + 1, sizeof(mwIndex)) : nullptr;
    // One entry more than there are columns; all zero, so each column starts out empty.
    a->jc = sparse ? (mwIndex *)std::calloc(n + 1, sizeof(mwIndex)) : nullptr;
    arrays.insert(a);
    created_in_call.push_back(a);
    return a;
}

[[noreturn]] void exit_call(const char *id, const std::string &msg)
{
    throw host_exit{id, msg};
}

} // namespace

namespace standin {

outcome call(entry_fn f, int nlhs, mxArray *plhs[], int nrhs, const mxArray *prhs[])
{
    outcome out;
    created_in_call.clear();
    taken_in_call.clear();
    fault_figures.clear();
    try {
        f(nlhs, plhs, nrhs, prhs);
    } catch (const host_exit &e) {
        out.failed = true;
        out.id = e.id;
        out.message = e.message;
        out.fault = fault_figures;
    }
    out.arrays_created = (long)created_in_call.size();
    out.callocs = (long)taken_in_call.size();
    for (void *p : taken_in_call)
        if (blocks.count(p)) ++out.blocks_left;
    if (out.failed) {
        /* what the call placed in plhs never reaches the caller */
        for (int k = 0; k < (nlhs > 1 ? nlhs : 1); ++k) plhs[k] = nullptr;
        for (mxArray *a : created_in_call)
            if (arrays.count(a)) mxDestroyArray(a);
        for (void *p : taken_in_call)
            if (blocks.count(p)) mxFree(p);
    }
    created_in_call.clear();
    taken_in_call.clear();
    return out;
}

mxArray *make(mxClassID cls, size_t m, size_t n)
{
    mxArray *a = new_array(cls, m, n, m * n, false);
    // Keeps arrays built by the test out of the record. Inside a running call this would also drop
    // what the plug-in had created so far.
    created_in_call.clear();
    return a;
}

mxArray *make_sparse(size_t m, size_t n, size_t nnz)
{
    mxArray *a = new_array(mxDOUBLE_CLASS, m, n, nnz, true);
    created_in_call.clear();
    return a;
}

mxArray *make_complex(mxClassID cls, size_t m, size_t n)
{
    mxArray *a = make(cls, m, n);
    // Only the flag is set; no imaginary part is stored.
    a->complex = true;
    return a;
}

// The offset is in bytes and is not checked against the base. The view shares the base's memory
// without owning it, so the base's data must outlive every use of the view.
mxArray *make_view(const mxArray *base, size_t offset, mxClassID cls, size_t m, size_t n)
{
    mxArray *a = new mxArray_tag;
    a->cls = cls;
    a->m = m;
    a->n = n;
    a->capacity = m * n;
    a->sparse = false;
    a->complex = false;
    a->owns = false;
    a->data = (unsigned char *)base->data + offset;
    a->ir = nullptr;
    a->jc = nullptr;
    arrays.insert(a);
    return a;
}

mxArray *make_struct(size_t m, size_t n, const std::vector<std::string> &names)
{
    mxArray *a = new_array(mxSTRUCT_CLASS, m, n, 0, false);
    created_in_call.clear();
    a->names = names;
    a->values.assign(m * n * names.size(), nullptr);
    return a;
}

// Takes ownership of v and destroys the value it replaces. Values lie element by element: with
// fields data and starts, starts of element 1 is at 1 * 2 + 1 = 3.
void set_field(mxArray *s, size_t i, const std::string &name, mxArray *v)
{
    for (size_t k = 0; k < s->names.size(); ++k)
        if (s->names[k] == name) {
            mxDestroyArray(s->values[i * s->names.size() + k]);
            s->values[i * s->names.size() + k] = v;
            return;
        }
    std::fprintf(stderr, "standin: set_field of a field the struct lacks\n");
    std::abort();
}

size_t stored_elements(const mxArray *a) { return a->capacity; }
size_t bytes_per_element(mxClassID cls) { return own_element_size(cls); }

// Covers the stored values only: a sparse array's indices are left out, and a struct, made with
// capacity 0, gives no bytes.
std::vector<unsigned char> bytes_of(const mxArray *a)
{
    const unsigned char *p = (const unsigned char *)a->data;
    return std::vector<unsigned char>(p, p + a->capacity * own_element_size(a->cls));
}
long live_arrays() { return (long)arrays.size(); }
long live_blocks() { return (long)blocks.size(); }
void fail_calloc_after(long n) { calloc_countdown = n; }
void fill_uninitialised(bool on) { poison_uninitialised = on; }
void set_allocation_limit(size_t bytes) { allocation_limit = bytes; }
void stop_at_step(long n) { stop_countdown = n; }
long steps_seen() { return steps; }

} // namespace standin

mxArray *own_new_array(mxClassID cls, size_t m, size_t n, size_t capacity, bool sparse, bool zeroed)
{
    return new_array(cls, m, n, capacity, sparse, zeroed);
}

extern "C" {

void mxDestroyArray(mxArray *a)
{
    if (!a) return;
    // Erasing compares the pointer without reading through it, so a second destroy stops here
    // before touching freed memory.
    if (!arrays.erase(a)) {
        std::fprintf(stderr, "standin: mxDestroyArray of an unknown array\n");
        std::abort();
    }
    for (mxArray *v : a->values) mxDestroyArray(v);
    if (a->owns) std::free(a->data);
    std::free(a->ir);
    std::free(a->jc);
    delete a;
}

void *mxCalloc(size_t count, size_t size)
{
    // Tested before the cap, so a request the cap refuses still uses up one of the countdown.
    if (calloc_countdown == 0) {
        calloc_countdown = -1;
        exit_call("standin:outOfMemory", "Out of memory.");
    }
    if (calloc_countdown > 0) --calloc_countdown;
    if (!affordable(count, size)) exit_call("standin:outOfMemory", "Out of memory.");
    // A request for nothing still gets a byte, so a null result can only mean failure.
    void *p = std::calloc(count ? count : 1, size ? size : 1);
    if (!p) exit_call("standin:outOfMemory", "Out of memory.");
    blocks[p] = count * size;
    taken_in_call.push_back(p);
    return p;
}

void mxFree(void *p)
{
    if (!p) return;
    if (!blocks.erase(p)) {
        std::fprintf(stderr, "standin: mxFree of a block not from mxCalloc\n");
        std::abort();
    }
    std::free(p);
}

void blockfit_host_fault(const double *figures, int count)
{
    fault_figures.assign(figures, figures + count);
}

bool blockfit_host_step(const double *, int)
{
    ++steps;
    if (stop_countdown < 0 || --stop_countdown > 0) return true;
    stop_countdown = -1;
    return false;
}

int mexPrintf(const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    const int n = std::vprintf(fmt, ap);
    va_end(ap);
    return n;
}

void mexErrMsgTxt(const char *msg) { exit_call("", msg); }

void mexErrMsgIdAndTxt(const char *id, const char *fmt, ...)
{
    // Longer messages are cut to 1023 characters.
    char buf[1024];
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(buf, sizeof buf, fmt, ap);
    // Must come before exit_call, which throws and does not return.
    va_end(ap);
    exit_call(id, buf);
}

} // extern "C"
