/* Sorting the visits by identifier and numbering the groups. This is the
 * one piece of compute code that uses the host: its sort table comes from
 * mxCalloc, so the host reclaims it should the call be ended. */
#include "grouping.h"

#include "mex.h"

#include <stdlib.h>
#include <string.h>

int64_t id_words = 0;
int64_t visit_count = 0;
int64_t row_words = 1;

int compare_ids(const void *row1, const void *row2)
{
    const int c = memcmp(row1, row2, (size_t)id_words * 4);
    return (c > 0) - (c < 0);
}

void group_examples(const int32_t *ids, const double *alpha, const double *v,
                    double *group_dual_sum, int32_t *group_of_visit, int32_t *group_partner)
{
    const int64_t R = id_words, n = visit_count;
    row_words = R + 1;
    int32_t *table = (int32_t *)mxCalloc((size_t)(n * row_words), 4);

    for (int64_t p = 0; p < n; ++p) {
        const int64_t e = (int64_t)v[p];
        int32_t *row = table + p * row_words;
        if (R > 0) memcpy(row, ids + (e - 1) * R, (size_t)R * 4);
        row[R] = (int32_t)p;
    }
    if (n > 0) qsort(table, (size_t)n, (size_t)row_words * 4, compare_ids);

    if (n > 0) {
        int32_t g = 1;
        int64_t e0 = (int64_t)v[table[R]];
        for (int64_t r = 0; r < n; ++r) {
            const int32_t p = table[r * row_words + R];
            const int64_t e = (int64_t)v[p];
            if (R > 0 && memcmp(ids + (e - 1) * R, ids + (e0 - 1) * R, (size_t)R * 4) != 0) ++g;
            group_of_visit[p] = g;
            group_dual_sum[g - 1] = group_dual_sum[g - 1] + alpha[e - 1];
            if (alpha[e - 1] > 0) group_partner[g - 1] = (int32_t)e;
            e0 = e;
        }
    }
    mxFree(table);
}
