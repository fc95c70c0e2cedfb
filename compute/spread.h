/* A sum of many columns, w += a[i] * column i in list order, formed on
 * several threads with each column read once.
 *
 * Splitting the output alone (block_axpy_many_range) has every thread
 * walk every header of every column to find the blocks of its range: the
 * headers are read once per thread. Here the list is split too. The output
 * is split into `parts` ranges of positions (span_of_part) and the list
 * into `slices` (one per thread), and the sum goes in three stages:
 *
 *   count  each slice walks its columns and counts, per range, the pieces
 *          its blocks give: a block cut at the ranges' edges;
 *   file   after spread_place has turned the counts into places, each
 *          slice walks its columns again and writes every piece, in list
 *          order, to its range's run of the scratch;
 *   add    each range's thread adds its pieces in order: the slices' in
 *          slice order, so in list order, each slice's in its own order.
 *
 * Every output element thus receives exactly the terms block_axpy_many
 * gives it, in the same order, each rounded the same way: the sum has the
 * same bits for every count of parts and slices. A piece of one value
 * carries its term, (double)v * a, formed as block_axpy forms it; a longer
 * piece points at its values and carries a. The columns are trusted (the
 * caller has checked them, block_check). Nothing here starts a thread:
 * callers run the stages on theirs. */
#ifndef BLOCKFIT_SPREAD_H
#define BLOCKFIT_SPREAD_H

#include "compute/blocksparse.h"
#include "compute/parts.h"

#include <stdint.h>

/* One slot of the scratch a sum is filed in (16 bytes). A piece of one
 * value is one slot: {pos, 1}, its term. A longer piece is two: {pos,
 * count}, its coefficient, then a slot holding where its values are. */
struct spread_slot {
    union {
        struct {
            int32_t pos, count;  /* the output position of the piece's first value (from 0), its values */
        } at;
        const float *values;
    } u;
    double number;  /* the term of a one-value piece, the coefficient of a longer one */
};

/* How a sum is split: the output's ranges (bounds[parts] its length), the list's slices,
 * and the table the stages share. Filled by spread_plan_for. */
struct spread_plan {
    int parts, slices;
    int64_t bounds[MOST_PARTS + 1];  /* range p is bounds[p] .. bounds[p + 1] - 1 */
    double scale;                    /* parts / length: a first guess of a position's range */
    int64_t *table;                  /* a row of SPREAD_ROW per slice, scratch from the caller */
};

/* The entries of a slice's row of the table: a row to itself on 128-byte
 * lines, so that the slices' threads never write one line. */
enum { SPREAD_ROW = MOST_PARTS };

/* The plan for an output of `length` split into `parts` ranges and a list
 * into `slices`; table: slices * SPREAD_ROW counts (best aligned to 128
 * bytes), zeroed here. parts and slices: 1 .. MOST_PARTS. */
spread_plan spread_plan_for(int64_t length, int parts, int slices, int64_t *table);

/* Stage one, for slice `slice`: adds to its row of the table the slots
 * the blocks of cols[0 .. count - 1] give in each range. Cost: one step
 * per block. */
void spread_count(const spread_plan &plan, int slice, const float *const *cols, int64_t count);

/* Between stages one and two: turns the counts into the places where each
 * slice files each range's pieces, a range's slots following one another
 * slice by slice, and returns the slots the sum takes. */
int64_t spread_place(const spread_plan &plan);

/* Stage two, for slice `slice`: writes the pieces of cols[0 .. count - 1]
 * (the same columns, lens[i] elements each, in the same order, as its
 * stage one counted), with coefficients a[0 .. count - 1], at its places
 * in `slots`. Cost: one step per block. */
void spread_file(const spread_plan &plan, int slice, const float *const *cols, const int64_t *lens, const double *a,
                 int64_t count, spread_slot *slots);

/* Stage three, for range `part`, once every slice has filed: adds the
 * range's pieces to w in order, in the compiled form `form`
 * (blocksparse.h; every form gives the same bits). Cost: one step per
 * value in the range. */
void spread_add(const spread_plan &plan, int part, const spread_slot *slots, double *w, block_form form);

#endif
