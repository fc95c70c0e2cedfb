/* Working buffers for distance_transform, owned by vectors, for tests,
 * fuzzing and benchmarks (the plug-in takes them from the host). */
#ifndef BLOCKFIT_TESTS_TRANSFORM_SCRATCH_H
#define BLOCKFIT_TESTS_TRANSFORM_SCRATCH_H

#include "transform.h"

#include <vector>

struct transform_scratch {
    std::vector<int32_t> col_pos, band_rows, row_pos, out_columns;
    std::vector<float> col_bound, row_bound;
    std::vector<int64_t> col_k, col_x;
    std::vector<double> band_values, out_values;
    transform_buffers buf;

    transform_scratch(int64_t M, int64_t N, int64_t X)
        : col_pos(M * N), band_rows(TRANSFORM_BAND * N), row_pos(2 * N), out_columns(TRANSFORM_BAND * X),
          col_bound((M + 1) * N), row_bound(2 * (N + 1)), col_k(N), col_x(N), band_values(TRANSFORM_BAND * N),
          out_values(TRANSFORM_BAND * X)
    {
        buf = {col_pos.data(), col_bound.data(), col_k.data(), col_x.data(), band_values.data(), band_rows.data(),
               row_pos.data(), row_bound.data(), out_values.data(), out_columns.data()};
    }
};

#endif
