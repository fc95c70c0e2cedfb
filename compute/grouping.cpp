/* Sorting the visits by identifier and numbering the groups. */
#include "compute/compiler.h"

#include "compute/grouping.h"

#include <string.h>

#include <utility>

int compare_ids(const int32_t *id1, const int32_t *id2, int64_t R)
{
    const int c = memcmp(id1, id2, (size_t)R * 4);
    return (c > 0) - (c < 0);
}

/* One stable counting pass of a radix sort: digit(r), 0 .. 255, of the n
 * items in their present order; move(r, to) puts item r at place to.
 * Moves nothing and returns false when every item has the same digit. */
template <class Digit, class Move>
static bool counting_pass(int64_t n, Digit digit, Move move)
{
    int64_t start[257] = {0};
    for (int64_t r = 0; r < n; ++r) ++start[digit(r) + 1];
    if (start[digit(0) + 1] == n) return false;
    for (int k = 1; k < 257; ++k) start[k] += start[k - 1];
    for (int64_t r = 0; r < n; ++r) move(r, start[digit(r)]++);
    return true;
}

/* Numbers the groups along the sorted visits and adds up their duals;
 * same(r) says whether sorted visit r has the identifier of visit r - 1. */
template <class Same>
static void number_groups(const int32_t *sorted, const double *alpha, const double *v, int64_t n, Same same,
                          const descent_groups &groups)
{
    int32_t g = 1;
    for (int64_t r = 0; r < n; ++r) {
        const int32_t p = sorted[r];
        const int64_t e = (int64_t)v[p];
        if (r > 0 && !same(r)) ++g;
        groups.group_of_visit[p] = g;
        descent_group &group = groups.group[g - 1];
        const double a = alpha[e - 1];
        group.dual_sum = group.dual_sum + a;
        /* chosen by arithmetic, which the compiler leaves without a
         * branch: whether a dual is positive follows no pattern along the
         * sorted visits (both numbers are in 0 .. 2^31 - 1, so the
         * difference cannot overflow) */
        const int32_t partner = group.partner, positive = a > 0;
        group.partner = partner + positive * ((int32_t)e - partner);
    }
}

/* group_examples for identifiers of one word. Each visit's word is read
 * once, as the number whose most significant byte is the word's first
 * byte in memory (so numbers order as compare_ids orders the words), and
 * the radix passes then move (number, visit) pairs in sequence instead of
 * reading the visit list and the identifiers at scattered places. */
static void group_one_word(const int32_t *ids, const double *alpha, const double *v, int64_t n, int32_t *order,
                           const descent_groups &groups)
{
    int32_t *sorted = order, *spare = order + n;
    uint32_t *key = (uint32_t *)(order + 2 * n), *spare_key = (uint32_t *)(order + 3 * n);
    for (int64_t p = 0; p < n; ++p) {
        const unsigned char *b = (const unsigned char *)(ids + ((int64_t)v[p] - 1));
        key[p] = (uint32_t)b[0] << 24 | (uint32_t)b[1] << 16 | (uint32_t)b[2] << 8 | (uint32_t)b[3];
        sorted[p] = (int32_t)p;
    }
    for (int shift = 0; shift < 32; shift += 8) {
        if (!counting_pass(
                n, [&](int64_t r) { return (key[r] >> shift) & 255; },
                [&](int64_t r, int64_t to) {
                    spare[to] = sorted[r];
                    spare_key[to] = key[r];
                }))
            continue;
        std::swap(sorted, spare);
        std::swap(key, spare_key);
    }
    number_groups(sorted, alpha, v, n, [&](int64_t r) { return key[r] == key[r - 1]; }, groups);
}

void group_examples(const int32_t *ids, int64_t R, const double *alpha, const double *v, int64_t n,
                    int32_t *order, const descent_groups &groups)
{
    if (n <= 0) return;
    if (R == 1) {
        group_one_word(ids, alpha, v, n, order, groups);
        return;
    }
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
        if (!counting_pass(
                n, [&](int64_t r) { return bytes[((int64_t)v[sorted[r]] - 1) * row_bytes + byte]; },
                [&](int64_t r, int64_t to) { spare[to] = sorted[r]; }))
            continue;
        std::swap(sorted, spare);
    }

    number_groups(sorted, alpha, v, n,
                  [&](int64_t r) { return R == 0 || compare_ids(id_of(sorted[r]), id_of(sorted[r - 1]), R) == 0; },
                  groups);
}
