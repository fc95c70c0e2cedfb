/* The Python module's host: the operations the gateways call (mex/own/mex.h),
 * over NumPy arrays, and one entry, call(name, nlhs, args), that runs a
 * gateway the way MATLAB and Octave run a plug-in, for the calls the
 * module does not run on the compute library directly (binding.cpp).
 *
 * The arrays, the operations that read them and the creation functions
 * are those of the stand-in host too (mex/own/array.h); this host gives
 * them its allocation (own_new_array). An argument is a view of the
 * caller's array: the gateway reads it, and dualfit's in-place form
 * writes it, where it lies. A result is handed to NumPy without a copy. A call runs with the GIL
 * released; the gateways call the host only on the calling thread, and
 * mexPrintf takes the GIL back to print. The error exit throws, and the
 * call frees what the gateway had created and taken, as a host does, and
 * returns the identifier and message for the Python side to raise.
 * Every per-call record is the calling thread's own, so calls from
 * several Python threads do not meet. */
#include "compute/packing.h"
#include "mex/own/array.h"

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "gateways.h"
#include "python/binding.h"
#include "python/results.h"

namespace py = pybind11;

namespace {

struct host_exit {
    std::string id, message;
};

/* What the running call has created and taken, to free what it leaves. */
struct call_record {
    std::vector<mxArray *> arrays;
    std::vector<void *> blocks;
    PyObject *step = nullptr;       /* the caller's step(figures) -> go on, or null */
    PyObject *raised[3] = {};       /* an exception met between steps (Ctrl-C's KeyboardInterrupt) */
    std::vector<double> fault;      /* the refusal's fault as data (blockfit_host_fault) */
};
thread_local call_record *current = nullptr;

[[noreturn]] void exit_call(const char *id, const std::string &message)
{
    throw host_exit{id, message};
}

/* Ends the call: `bytes` could not be had. */
[[noreturn]] void out_of_memory(double bytes)
{
    char text[160];
    std::snprintf(text, sizeof text, "Out of memory: %.0f bytes could not be had.", bytes);
    exit_call("blockfit:outOfMemory", text);
}

} // namespace

/* A new result (array.h): one spare element so that an empty array has a
 * valid address. */
mxArray *own_new_array(mxClassID cls, size_t m, size_t n, size_t capacity, bool sparse, bool zeroed)
{
    const size_t size = own_element_size(cls);
    if ((n != 0 && m > SIZE_MAX / n) || capacity > (SIZE_MAX - size) / size)
        out_of_memory((double)m * (double)n * (double)size);
    void *data = result_memory((capacity + 1) * size, zeroed);
    if (!data) out_of_memory((double)(capacity + 1) * (double)size);
    mxArray *a = new mxArray_tag;
    a->cls = cls;
    a->m = m;
    a->n = n;
    a->capacity = capacity;
    a->data = data;
    a->owns = true;
    a->sparse = sparse;
    if (current) current->arrays.push_back(a);
    if (sparse) {
        a->ir = (mwIndex *)std::calloc(capacity + 1, sizeof(mwIndex));
        a->jc = (mwIndex *)std::calloc(n + 1, sizeof(mwIndex));
        if (!a->ir || !a->jc) out_of_memory((double)(capacity + n + 2) * sizeof(mwIndex));
    }
    return a;
}

namespace {

void release(mxArray *a)
{
    for (mxArray *v : a->values) release(v);
    if (a->owns) {
        std::free(a->data);
        std::free(a->ir);
        std::free(a->jc);
    }
    delete a;
}

mxClassID class_of(const py::dtype &d)
{
    static const mxClassID signed_classes[4] = {mxINT8_CLASS, mxINT16_CLASS, mxINT32_CLASS, mxINT64_CLASS};
    static const mxClassID unsigned_classes[4] = {mxUINT8_CLASS, mxUINT16_CLASS, mxUINT32_CLASS, mxUINT64_CLASS};
    const ssize_t size = d.itemsize();
    const int width = size == 1 ? 0 : size == 2 ? 1 : size == 4 ? 2 : size == 8 ? 3 : -1;
    switch (d.kind()) {
    case 'f': return size == 8 ? mxDOUBLE_CLASS : size == 4 ? mxSINGLE_CLASS : mxUNKNOWN_CLASS;
    case 'i': return width >= 0 ? signed_classes[width] : mxUNKNOWN_CLASS;
    case 'u': return width >= 0 ? unsigned_classes[width] : mxUNKNOWN_CLASS;
    case 'b': return mxLOGICAL_CLASS;
    case 'U': case 'S': return mxCHAR_CLASS;
    default: return mxUNKNOWN_CLASS;
    }
}

/* A view of a contiguous NumPy array of native byte order (made so by
 * the Python side): a vector is n x 1, a matrix keeps its shape, and an
 * array of more dimensions keeps them all, as MATLAB's would. */
mxArray *view_of(const py::array &a)
{
    mxArray *v = new mxArray_tag;
    v->cls = class_of(a.dtype());
    v->m = a.ndim() >= 1 ? (size_t)a.shape(0) : 1;
    v->n = 1;
    for (ssize_t k = 1; k < a.ndim(); ++k) v->n = saturated_product(v->n, (size_t)a.shape(k));
    if (a.ndim() > 2)
        for (ssize_t k = 0; k < a.ndim(); ++k) v->dims.push_back((mwSize)a.shape(k));
    v->capacity = (size_t)a.size();
    v->data = const_cast<void *>(a.data());
    return v;
}

/* An argument: None (an empty double), an array, a dict of arrays (a
 * struct), or a tuple ("sparse", m, n, values, row indices, column starts)
 * with 64-bit indices. */
mxArray *argument(const py::handle &h)
{
    if (h.is_none()) {
        mxArray *v = new mxArray_tag;
        v->cls = mxDOUBLE_CLASS;
        static double nothing = 0.0;
        v->data = &nothing;
        return v;
    }
    if (py::isinstance<py::dict>(h)) {
        mxArray *s = new mxArray_tag;
        s->cls = mxSTRUCT_CLASS;
        s->m = s->n = 1;
        for (auto item : py::reinterpret_borrow<py::dict>(h)) {
            s->names.push_back(py::str(item.first));
            s->values.push_back(argument(item.second));
        }
        return s;
    }
    if (py::isinstance<py::tuple>(h)) {
        const py::tuple t = py::reinterpret_borrow<py::tuple>(h);
        mxArray *v = view_of(t[3].cast<py::array>());
        v->cls = mxDOUBLE_CLASS;
        v->sparse = true;
        v->m = t[1].cast<size_t>();
        v->n = t[2].cast<size_t>();  /* capacity: the stored values, from the view */
        v->ir = (mwIndex *)const_cast<void *>(t[4].cast<py::array>().data());
        v->jc = (mwIndex *)const_cast<void *>(t[5].cast<py::array>().data());
        return v;
    }
    return view_of(h.cast<py::array>());
}

py::dtype dtype_of(mxClassID cls)
{
    switch (cls) {
    case mxDOUBLE_CLASS: return py::dtype::of<double>();
    case mxSINGLE_CLASS: return py::dtype::of<float>();
    case mxINT32_CLASS: return py::dtype::of<int32_t>();
    case mxUINT32_CLASS: return py::dtype::of<uint32_t>();
    case mxLOGICAL_CLASS: return py::dtype::of<bool>();
    case mxINT64_CLASS: return py::dtype::of<int64_t>();
    case mxUINT64_CLASS: return py::dtype::of<uint64_t>();
    default: return py::dtype::of<uint8_t>();
    }
}

/* Hands the data of a result to NumPy: an m x n array in column order
 * that frees them when it goes. */
py::array take_data(void *data, mxClassID cls, size_t m, size_t n)
{
    return owned_array(data, dtype_of(cls), m, n);
}

/* A result as Python sees it: an array, or for a sparse one the tuple
 * (m, n, values, row indices, column starts). */
py::object result(mxArray *a)
{
    py::object out;
    if (a->sparse) {
        const size_t stored = a->jc[a->n];
        py::array jc = take_data(a->jc, mxUINT64_CLASS, a->n + 1, 1);
        py::array ir = take_data(a->ir, mxUINT64_CLASS, stored, 1);
        out = py::make_tuple(a->m, a->n, take_data(a->data, mxDOUBLE_CLASS, stored, 1), ir, jc);
    } else {
        out = take_data(a->data, a->cls, a->m, a->n);
    }
    a->owns = false;  /* NumPy has the data now */
    return out;
}

} // namespace

extern "C" {

void mxDestroyArray(mxArray *a)
{
    if (!a) return;
    if (current)
        for (mxArray *&c : current->arrays)
            if (c == a) c = nullptr;
    release(a);
}

void *mxCalloc(size_t count, size_t size)
{
    if (size != 0 && count > SIZE_MAX / size) out_of_memory((double)count * (double)size);
    void *p = result_memory(count && size ? count * size : 1, true);
    if (!p) out_of_memory((double)count * (double)size);
    if (current) current->blocks.push_back(p);
    return p;
}

void mxFree(void *p)
{
    if (!p) return;
    if (current)
        for (void *&b : current->blocks)
            if (b == p) b = nullptr;
    std::free(p);
}

/* The fault of the refusal that follows, kept for the call to return. */
void blockfit_host_fault(const double *figures, int count)
{
    if (current) current->fault.assign(figures, figures + count);
}

/* Between steps: the signal handlers run (Ctrl-C raises KeyboardInterrupt
 * there), then the caller's step, if any, sees the figures. An exception
 * from either is kept for the call to raise once the gateway has
 * returned, and stops the gateway. */
bool blockfit_host_step(const double *figures, int count)
{
    if (!current) return true;
    py::gil_scoped_acquire gil;
    if (PyErr_CheckSignals() == 0 && current->step) {
        PyObject *tuple = PyTuple_New(count);
        for (int k = 0; tuple && k < count; ++k) PyTuple_SET_ITEM(tuple, k, PyFloat_FromDouble(figures[k]));
        PyObject *answer = tuple ? PyObject_CallOneArg(current->step, tuple) : nullptr;
        Py_XDECREF(tuple);
        if (answer) {
            const int go_on = PyObject_IsTrue(answer);
            Py_DECREF(answer);
            if (go_on >= 0) return go_on != 0;
        }
    }
    if (!PyErr_Occurred()) return true;
    if (!current->raised[0]) PyErr_Fetch(&current->raised[0], &current->raised[1], &current->raised[2]);
    PyErr_Clear();
    return false;
}

int mexPrintf(const char *fmt, ...)
{
    char text[1024];
    va_list ap;
    va_start(ap, fmt);
    const int n = std::vsnprintf(text, sizeof text, fmt, ap);
    va_end(ap);
    py::gil_scoped_acquire gil;
    py::module_::import("sys").attr("stdout").attr("write")(std::string(text));
    return n;
}

void mexErrMsgTxt(const char *msg) { exit_call("", msg); }

void mexErrMsgIdAndTxt(const char *id, const char *fmt, ...)
{
    char text[1024];
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(text, sizeof text, fmt, ap);
    va_end(ap);
    exit_call(id, text);
}

} // extern "C"

namespace {

/* Runs gateway `name` on args with nlhs outputs: ("ok", [results]) or
 * ("error", identifier, message, fault), fault the refusal's figures
 * (blockfit_host_fault) or None. */
py::tuple call(const std::string &name, int nlhs, const py::list &args, const py::object &step)
{
    gateway_fn gateway = nullptr;
    for (const gateway_entry &g : gateways)
        if (name == g.name) gateway = g.fn;
    if (!gateway) throw py::value_error("no gateway is called " + name);
    std::vector<mxArray *> in;
    for (const py::handle &h : args) in.push_back(argument(h));
    std::vector<const mxArray *> prhs(in.begin(), in.end());
    mxArray *plhs[8] = {};
    const int outputs = nlhs < 1 ? 1 : nlhs > 8 ? 8 : nlhs;
    call_record record;
    record.step = step.is_none() ? nullptr : step.ptr();
    std::string id, message;
    bool failed = false;
    {
        py::gil_scoped_release free_gil;
        current = &record;
        try {
            gateway(nlhs, plhs, (int)prhs.size(), prhs.data());
        } catch (const host_exit &e) {
            failed = true;
            id = e.id;
            message = e.message;
        }
        current = nullptr;
    }
    py::list results;
    for (int k = 0; k < outputs; ++k) {
        if (failed || !plhs[k]) continue;
        results.append(result(plhs[k]));
        for (mxArray *&c : record.arrays)
            if (c == plhs[k]) c = nullptr;
        release(plhs[k]);
    }
    /* what the gateway left behind: on a refusal all it created and took */
    for (mxArray *a : record.arrays)
        if (a) release(a);
    for (void *p : record.blocks)
        if (p) std::free(p);
    for (mxArray *a : in) {
        for (mxArray *v : a->values) delete v;
        a->values.clear();
        delete a;
    }
    if (record.raised[0]) {
        /* stopped between steps: what it returned is dropped, and the
         * exception goes on to the caller */
        PyErr_Restore(record.raised[0], record.raised[1], record.raised[2]);
        throw py::error_already_set();
    }
    if (failed) {
        py::object fault = py::none();
        if (!record.fault.empty()) {
            py::list figures;
            for (double v : record.fault) figures.append(v);
            fault = figures;
        }
        return py::make_tuple("error", id, message, fault);
    }
    return py::make_tuple("ok", results);
}

/* The list a + 1 as doubles, for a contiguous integer array a (the
 * gateways' 1-based numbers): each (double)a[i] + 1.0, as NumPy would
 * round them, in one pass with the GIL released (NumPy's mixed-type add
 * goes through a buffered cast at several times the cost). */
template <class Int>
py::array_t<double> one_based_as(const py::array &a)
{
    const py::ssize_t n = a.size();
    py::array_t<double> out(n);
    const Int *in = static_cast<const Int *>(a.data());
    double *to = out.mutable_data();
    {
        py::gil_scoped_release free_gil;
        for (py::ssize_t i = 0; i < n; ++i) to[i] = (double)in[i] + 1.0;
    }
    return out;
}

py::array_t<double> one_based(const py::array &a)
{
    if (a.ndim() != 1 || !(a.flags() & py::array::c_style) || a.dtype().byteorder() == '>')
        throw py::value_error("one_based takes a contiguous one-dimensional array in this machine's byte order");
    if (py::isinstance<py::array_t<int64_t>>(a)) return one_based_as<int64_t>(a);
    if (py::isinstance<py::array_t<int32_t>>(a)) return one_based_as<int32_t>(a);
    throw py::value_error("one_based takes int64 or int32 numbers");
}

/* Compact columns (data, starts from 1) with the values of column c
 * negated where negate[c] is true: one class's labels folded into the
 * examples, packed once for every class, in one pass with the GIL
 * released (NumPy's scatter through the values' positions costs several
 * times as much, and finding those positions more). */
py::array_t<float> fold_signs_compact(const py::array_t<float, py::array::c_style> &data,
                                      const py::array_t<uint32_t, py::array::c_style> &starts,
                                      const py::array_t<bool, py::array::c_style> &negate)
{
    if (data.ndim() != 1 || starts.ndim() != 1 || negate.ndim() != 1 || starts.size() != negate.size() + 1)
        throw py::value_error("fold_signs takes data, one more start than columns, and a flag per column");
    py::array_t<float> out(data.size());
    const column_set m = {{data.data(), 0, starts.data()}, (int64_t)negate.size(), INT32_MAX, (int64_t)data.size()};
    const unsigned char *flags = reinterpret_cast<const unsigned char *>(negate.data());
    bool sound = true;
    {
        py::gil_scoped_release free_gil;
        sound = fold_signs(m, flags, out.mutable_data());
    }
    if (!sound) throw py::value_error("fold_signs: the starts or a column are not sound");
    return out;
}

} // namespace

PYBIND11_MODULE(_host, m)
{
    m.doc() = "blockfit's gateways, run on NumPy arrays (use the blockfit package, not this module)";
    m.def("call", &call, py::arg("name"), py::arg("nlhs"), py::arg("args"), py::arg("step") = py::none());
    m.def("one_based", &one_based, py::arg("numbers"));
    m.def("fold_signs", &fold_signs_compact, py::arg("data"), py::arg("starts"), py::arg("negate"));
    bind_calls(m);
}
