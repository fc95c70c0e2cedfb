/* Random block-sparse columns for comparing fast and straightforward forms:
 * blocks anywhere in 1..dim (overlapping, empty, of one value, with
 * fractional bounds), counts that are whole, fractional, 0, negative or
 * NaN, and values over a wide range of magnitudes so that any change in
 * the order of the sums shows in the last bits. */
#ifndef BLOCKFIT_TESTS_RANDOM_COLUMNS_H
#define BLOCKFIT_TESTS_RANDOM_COLUMNS_H

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <vector>

inline float random_value(std::mt19937_64 &rng)
{
    std::uniform_real_distribution<double> u(-1.0, 1.0);
    std::uniform_int_distribution<int> e(-12, 12);
    return (float)std::ldexp(u(rng), e(rng));
}

inline std::vector<float> random_column(std::mt19937_64 &rng, int64_t dim, int max_blocks, bool ascending = false)
{
    const int blocks = (int)(rng() % (max_blocks + 1));
    std::vector<float> col = {(float)blocks};
    int64_t next_free = 1;
    for (int b = 0; b < blocks; ++b) {
        int64_t first, len;
        if (ascending) {
            if (next_free > dim) { col[0] = (float)b; break; }
            first = next_free + (int64_t)(rng() % 4);
            if (first > dim) first = dim;
            len = 1 + (int64_t)(rng() % 12);
            if (first + len - 1 > dim) len = dim - first + 1;
            next_free = first + len + 1;
        } else {
            first = 1 + (int64_t)(rng() % dim);
            len = (int64_t)(rng() % 14) - 1;  // -1 and 0 give empty blocks
            if (first + len - 1 > dim) len = dim - first + 1;
        }
        const float frac = (rng() % 4 == 0) ? 0.75f : 0.0f;  // truncated away
        col.push_back((float)first + frac);
        col.push_back((float)(first + len - 1) + frac);
        for (int64_t t = 0; t < len; ++t) col.push_back(random_value(rng));
    }
    switch (rng() % 10) {
    case 0: col[0] = col[0] - 0.5f; break;   // fractional: the walks still visit the last block
    case 1: if (!ascending) col[0] = -2.0f; break;
    case 2: if (!ascending) col[0] = std::numeric_limits<float>::quiet_NaN(); break;
    default: break;
    }
    return col;
}

/* Columns laid side by side in one matrix, as the plug-ins see them: every
 * column `rows` elements long (the longest one's length), zero-padded. */
struct column_matrix {
    int64_t rows = 1;
    std::vector<float> data;
    std::vector<const float *> ptrs;
    std::vector<int64_t> lens;  /* rows, for each column */

    explicit column_matrix(const std::vector<std::vector<float>> &cols)
    {
        for (const auto &c : cols) rows = std::max<int64_t>(rows, (int64_t)c.size());
        data.assign(rows * cols.size(), 0.0f);
        for (size_t j = 0; j < cols.size(); ++j) std::copy(cols[j].begin(), cols[j].end(), data.begin() + j * rows);
        for (size_t j = 0; j < cols.size(); ++j) ptrs.push_back(data.data() + j * rows);
        lens.assign(cols.size(), rows);
    }
};

#endif
