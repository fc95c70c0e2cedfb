/* The Python module's calls on the compute library, over NumPy arrays:
 * what the binding's files share (binding.cpp: the kernels, packing and
 * the transform; training.cpp: training, in process and in partitions). */
#ifndef BLOCKFIT_PYTHON_BINDING_H
#define BLOCKFIT_PYTHON_BINDING_H

#include "compute/blocksparse.h"
#include "compute/column_lists.h"
#include "compute/faults.h"

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <string>

namespace binding {

namespace py = pybind11;

/* A refusal as the wrappers receive it: raised as
 * blockfit._host.Refusal(identifier, figures). */
struct refusal {
    std::string identifier;
    fault f;
    bool compact;
};

/* The kernels' compiled form for this processor, asked once. */
block_form kernel_form();

/* Between chunks, on the calling thread: the signal handlers run; an
 * exception they raise is kept (raised) and stops the call. */
struct signals_seen {
    PyObject *raised[3] = {};
};
bool go_on(void *context);

/* After a call: the kept exception raised, or the fault refused. */
void end_call(const char *call, const fault &f, const column_set &m, signals_seen &seen);

/* Whether a holds elements of T, in one block in either order. */
template <class T>
bool is_block_of(const py::array &a)
{
    return py::isinstance<py::array_t<T>>(a) && (a.flags() & (py::array::c_style | py::array::f_style)) &&
           a.dtype().byteorder() != '>';
}

template <class T>
const T *block_of(const py::array &a, const char *what)
{
    if (!is_block_of<T>(a)) throw py::type_error(std::string(what) + ": not a contiguous array of the expected dtype");
    return static_cast<const T *>(a.data());
}

/* The feature matrix: data (float32; padded, M x N in Fortran order, or
 * compact, the columns back to back) and starts (uint32, one more than
 * the columns, from 1) or None for padded; dim bounds the indices. */
column_set features(const py::array &data, const py::object &starts, int64_t dim);

} // namespace binding

/* Adds the calls and the Refusal exception to module m. */
void bind_calls(pybind11::module_ &m);

/* Adds training and the partitions' operations to module m. */
void bind_training(pybind11::module_ &m);

#endif
