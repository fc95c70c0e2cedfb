/* Memory for the Python module's results, and handing it to NumPy without
 * a copy: shared by the host of the gateways and the direct calls. */
#ifndef BLOCKFIT_PYTHON_RESULTS_H
#define BLOCKFIT_PYTHON_RESULTS_H

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>

#if defined(__linux__)
#include <sys/mman.h>
#endif

/* A result's memory, which std::free releases. From 4 MB up it lies on
 * 2 MB boundaries, marked for the system's huge pages where it has them
 * (as NumPy marks its own large arrays): fresh memory is then mapped in a
 * few faults, not one for every 4 KB page. */
inline void *result_memory(size_t bytes, bool zeroed)
{
#if defined(__linux__) && defined(MADV_HUGEPAGE)
    const size_t huge = (size_t)1 << 21;
    if (bytes >= 2 * huge && bytes <= SIZE_MAX - huge) {
        const size_t whole = (bytes + huge - 1) / huge * huge;
        void *p = nullptr;
        if (posix_memalign(&p, huge, whole) == 0) {
            madvise(p, whole, MADV_HUGEPAGE);  /* advice only: where refused, 4 KB pages */
            if (zeroed) std::memset(p, 0, bytes);
            return p;
        }
    }
#endif
    return zeroed ? std::calloc(bytes, 1) : std::malloc(bytes);
}

/* result_memory's data as an m x n NumPy array of dtype in column order,
 * which frees them when it goes. */
inline pybind11::array owned_array(void *data, const pybind11::dtype &dtype, size_t m, size_t n)
{
    pybind11::capsule owner(data, [](void *p) { std::free(p); });
    const pybind11::ssize_t size = dtype.itemsize();
    return pybind11::array(dtype, {(pybind11::ssize_t)m, (pybind11::ssize_t)n}, {size, size * (pybind11::ssize_t)m},
                           data, owner);
}

#endif
