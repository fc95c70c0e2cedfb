/* Grouping of the visited examples of one dualfit call by identifier. */
#ifndef BLOCKFIT_GROUPING_H
#define BLOCKFIT_GROUPING_H

#include <stdint.h>

/* Sizes of the current call. compare_ids is handed nothing but two row
 * addresses, so the identifier length lives here; the entry sets id_words
 * and visit_count on every call before grouping, group_examples sets
 * row_words. Not reentrant: the host calls a plug-in one call at a time. */
extern int64_t id_words;     /* R: int32 words per identifier */
extern int64_t visit_count;  /* n: entries in the visit list */
extern int64_t row_words;    /* R + 1: words per row of the sort table */

/* Orders two sort-table rows by the bytes of their first R words, as
 * unsigned bytes in memory order (so the words 256 and 1 sort as 256 < 1);
 * returns -1, 0 or +1. */
int compare_ids(const void *row1, const void *row2);

/* For the n visits v[0..n-1] (whole example numbers from 1), with example
 * e's identifier the R words at ids + (e-1)*R:
 *   group_of_visit[p]   group number (from 1) of visit p, groups numbered in
 *                       the order compare_ids gives their identifiers;
 *   group_dual_sum[g-1] sum of alpha[e-1] over the visits in group g;
 *   group_partner[g-1]  the group's last (in sorted order) example with
 *                       alpha > 0, or 0.
 * The three outputs hold n elements and must be zero on entry. The sort
 * table (n * (R + 1) words) is taken from the host and given back before
 * returning. Cost: one sort of n rows and one walk over them. */
void group_examples(const int32_t *ids, const double *alpha, const double *v,
                    double *group_dual_sum, int32_t *group_of_visit, int32_t *group_partner);

#endif
