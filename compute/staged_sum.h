/* The sum of the columns a list names, checked as it goes, on a team of
 * threads in the stages of spread.h: featsum's compute for large calls.
 * Apart from column_lists.h so that only the callers of the staged sum
 * build and link spread.cpp. */
#ifndef BLOCKFIT_STAGED_SUM_H
#define BLOCKFIT_STAGED_SUM_H

#include "compute/list_sum.h"
#include "compute/spread.h"

/* A sum w += a(c) * column c over the entries of a list, in the stages of
 * spread.h: the sum itself (list_sum.h) and what the stages' scratch is
 * taken from: take(slots, context), asked on the calling thread between
 * stages, gives room for `slots` slots, or null when there is none to be
 * had. A later take may free what an earlier one gave; the caller frees
 * the last once the sum has returned. */
struct staged_sum {
    list_sum sum;
    spread_slot *(*take)(int64_t slots, void *context);
    void *context;
};

/* The elements of the columns one round of a staged sum takes at most:
 * its scratch then takes at most 16 bytes an element. */
static const int64_t STAGED_ROUND_ELEMENTS = (int64_t)1 << 22;

/* The list's sum on a team of up to `split.parts` threads, checking the
 * columns as it goes, a round of the list at a time: the list's slices
 * check their columns and count their pieces, then file them; then the
 * output's ranges add them. The team is started once for every stage and
 * round. Past a missing coefficient only the checks go on, as in a walk;
 * the outcome and *top are a walk's (LIST_NO_ROOM when take gave
 * nothing). split.go_on is asked, by part 0, between chunks of the
 * checks. */
static inline list_walk sum_list_in_stages(const column_set &m, bool whole, const double *list, int64_t n,
                                           list_split split, const staged_sum &job, int64_t *top)
{
    alignas(128) int64_t table[MOST_PARTS * SPREAD_ROW];
    const int64_t size = column_set_size(m) > 0 ? column_set_size(m) : 1;
    const int asked = parts_within_limits(split.parts);
    const int64_t round = STAGED_ROUND_ELEMENTS / size > 64 * asked ? STAGED_ROUND_ELEMENTS / size : 64 * asked;
    list_walk_state state;
    list_walk outcome = LIST_SOUND;
    spread_plan plan = {};
    spread_slot *slots = nullptr;
    int64_t room = 0, best = -1;
    bool adding = true;
    run_team(asked, [&](int t, part_team &team) {
        list_split mine = split;
        mine.parts = team.size();
        for (int64_t i0 = 0; i0 < n; i0 += round) {
            const int64_t count = n - i0 < round ? n - i0 : round;
            if (t == 0) plan = spread_plan_for(m.dim, mine.parts, mine.parts, table);
            team.meet();
            auto counted = [&](int part, const list_chunk &k) {
                return named_columns_sound(m, k.cols, k.lens, k.count, [&](int64_t l0, int lanes) {
                    spread_count(plan, part, k.cols + l0, lanes);
                });
            };
            mine.lines = CHECK_LINES;
            walk_list_part(m, whole, list + i0, count, mine, t, state, counted);
            team.meet();
            if (t == 0) {
                int64_t most = -1;
                outcome = list_walk_end(state, mine.parts, &most);
                best = most > best ? most : best;
                adding = outcome == LIST_SOUND && best < job.sum.coefficients;
                if (adding) {
                    const int64_t needed = spread_place(plan);
                    if (needed > room) {
                        /* with rounds to come, an eighth more: a later
                         * round of the same list seldom needs many more
                         * slots, and a fresh take faults its pages in anew */
                        const int64_t ask = i0 + count < n ? needed + needed / 8 : needed;
                        slots = job.take(ask, job.context);
                        room = slots ? ask : 0;
                        if (!slots) {
                            outcome = LIST_NO_ROOM;
                            adding = false;
                        }
                    }
                }
            }
            team.meet();
            if (outcome != LIST_SOUND) return;
            if (!adding) continue;
            auto filed = [&](int part, const list_chunk &k) {
                double coef[LIST_CHUNK];
                fetch_coefficients(job.sum, k, coef);
                spread_file(plan, part, k.cols, k.lens, coef, k.count, slots);
                return true;
            };
            list_split quiet = mine;
            quiet.go_on = nullptr;
            quiet.lines = 0;
            walk_list_part(m, whole, list + i0, count, quiet, t, state, filed);
            team.meet();
            spread_add(plan, t, slots, job.sum.out, job.sum.form);
            team.meet();
        }
    });
    if (outcome == LIST_SOUND) *top = best;
    return outcome;
}

#endif
