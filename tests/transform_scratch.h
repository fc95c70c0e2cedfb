/* The scratch block of distance_transform, owned by a vector, for tests,
 * fuzzing and benchmarks (the plug-in takes it from the host). */
#ifndef BLOCKFIT_TESTS_TRANSFORM_SCRATCH_H
#define BLOCKFIT_TESTS_TRANSFORM_SCRATCH_H

#include "compute/transform.h"

#include <cstdint>
#include <vector>

struct transform_scratch {
    std::vector<unsigned char> bytes;
    void *block = nullptr;

    transform_scratch(int64_t M, int64_t N, const transform_grid &grid, int parts = 1)
        : bytes((size_t)transform_scratch_bytes(M, N, grid, parts))
    {
        block = bytes.data();
    }
};

#endif
