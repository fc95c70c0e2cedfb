/* The Python module's direct calls on the compute library (binding.cpp). */
#ifndef BLOCKFIT_PYTHON_BINDING_H
#define BLOCKFIT_PYTHON_BINDING_H

#include <pybind11/pybind11.h>

/* Adds score, featsum and the Refusal exception to module m. */
void bind_calls(pybind11::module_ &m);

#endif
