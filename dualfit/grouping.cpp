/* Sorting the visits by identifier and numbering the groups. */
#include "compute.h"

#include "grouping.h"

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
    auto id_of = [&](int32_t p) { return ids + ((int64_t)v[p] - 1) * R; };

    /* A radix sort of the visit positions on the identifier bytes, last
     * byte first; each pass is a stable counting sort, so equal
     * identifiers keep their visit order. A pass whose byte is the same
     * for every visit moves nothing and is left out. */
    int32_t *sorted = order, *spare = order + n;
    for (int64_t p = 0; p < n; ++p) sorted[p] = (int32_t)p;
    const unsigned char *bytes = (const unsigned char *)ids;
    const int64_t row_bytes = 4 * R;
    for (int64_t byte = row_bytes - 1; byte >= 0; --byte) {
        auto key = [&](int32_t p) { return bytes[((int64_t)v[p] - 1) * row_bytes + byte]; };
        int64_t start[257] = {0};
        for (int64_t r = 0; r < n; ++r) ++start[key(sorted[r]) + 1];
        if (start[key(sorted[0]) + 1] == n) continue;
        for (int k = 1; k < 257; ++k) start[k] += start[k - 1];
        for (int64_t r = 0; r < n; ++r) {
            const int32_t p = sorted[r];
            spare[start[key(p)]++] = p;
        }
        int32_t *t = sorted;
        sorted = spare;
        spare = t;
    }

    int32_t g = 1;
    const int32_t *previous = id_of(sorted[0]);
    for (int64_t r = 0; r < n; ++r) {
        const int32_t p = sorted[r];
        const int64_t e = (int64_t)v[p];
        if (R > 0 && compare_ids(id_of(p), previous, R) != 0) ++g;
        previous = id_of(p);
        groups.group_of_visit[p] = g;
        descent_group &group = groups.group[g - 1];
        group.dual_sum = group.dual_sum + alpha[e - 1];
        if (alpha[e - 1] > 0) group.partner = (int32_t)e;
    }
}
