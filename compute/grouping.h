/* Grouping of the visited examples of one dualfit call by identifier. */
#ifndef BLOCKFIT_GROUPING_H
#define BLOCKFIT_GROUPING_H

#include <stdint.h>

/* One group's state in a pass. A visit reads and writes all of it, so it
 * is one record: in random visit order, one cache miss instead of three. */
struct descent_group {
    double dual_sum;   /* sum of the duals of the group's visits */
    double loss;       /* the largest hinge value met (set by the pass) */
    int32_t partner;   /* the group's last example with a positive dual, or 0 */
};

/* The groups of one pass: for visit p (from 0), group_of_visit[p] is its
 * group's number from 1; for group g (from 1), group[g - 1] is its state.
 * Each array holds n elements. */
struct descent_groups {
    int32_t *group_of_visit;
    descent_group *group;
};

/* Orders two identifiers of R int32 words by their bytes, as unsigned
 * bytes in memory order (so the words 256 and 1 sort as 256 < 1); returns
 * -1, 0 or +1. */
int compare_ids(const int32_t *id1, const int32_t *id2, int64_t R);

/* For the n visits v[0..n-1] (whole example numbers from 1), with example
 * e's identifier the R words at ids + (e-1)*R, fills group_of_visit and
 * the groups' dual_sum and partner:
 *   - groups are numbered from 1 in the order compare_ids gives their
 *     identifiers; visits with equal identifiers keep their visit order
 *     (the sort is stable), so the partner, the group's last example in
 *     that order with alpha > 0, is the same on every platform;
 *   - group[g-1].dual_sum is the sum of alpha[e-1] over the visits of
 *     group g, added in that order.
 * Both arrays must be zero on entry; loss is not touched. order is
 * scratch of 4n int32. Cost: a radix sort of the n visits, one counting
 * pass per identifier byte (4R of them, those where every visit has the
 * same byte cost one read), and one walk over them; allocates nothing. */
void group_examples(const int32_t *ids, int64_t R, const double *alpha, const double *v, int64_t n,
                    int32_t *order, const descent_groups &groups);

#endif
