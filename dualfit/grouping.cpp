/* Sorting the visits by identifier and numbering the groups. */
#include "compute.h"

#include "grouping.h"

#include <algorithm>
#include <string.h>

int compare_ids(const int32_t *id1, const int32_t *id2, int64_t R)
{
    const int c = memcmp(id1, id2, (size_t)R * 4);
    return (c > 0) - (c < 0);
}

void group_examples(const int32_t *ids, int64_t R, const double *alpha, const double *v, int64_t n,
                    int32_t *order, const descent_groups &groups)
{
    if (n <= 0) return;
    for (int64_t p = 0; p < n; ++p) order[p] = (int32_t)p;
    auto id_of = [&](int32_t p) { return ids + ((int64_t)v[p] - 1) * R; };
    /* equal identifiers keep their visit order: std::sort is not stable,
     * so the position breaks the tie (and std::stable_sort would allocate) */
    std::sort(order, order + n, [&](int32_t a, int32_t b) {
        const int c = R > 0 ? compare_ids(id_of(a), id_of(b), R) : 0;
        return c != 0 ? c < 0 : a < b;
    });

    int32_t g = 1;
    const int32_t *previous = id_of(order[0]);
    for (int64_t r = 0; r < n; ++r) {
        const int32_t p = order[r];
        const int64_t e = (int64_t)v[p];
        if (R > 0 && compare_ids(id_of(p), previous, R) != 0) ++g;
        previous = id_of(p);
        groups.group_of_visit[p] = g;
        groups.dual_sum[g - 1] = groups.dual_sum[g - 1] + alpha[e - 1];
        if (alpha[e - 1] > 0) groups.partner[g - 1] = (int32_t)e;
    }
}
