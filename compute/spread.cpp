/* The staged sum of many columns (spread.h). */
#include "compute/compiler.h"

#include "compute/spread.h"
#include "compute/block_walk.h"

namespace {

/* The range holding output position k (0 .. length - 1): the p with
 * bounds[p] <= k < bounds[p + 1]. The guess from the scale is off by at
 * most one unless some ranges are empty (more ranges than positions). */
BLOCKFIT_FORCE_INLINE int range_of(const spread_plan &plan, int64_t k)
{
    int p = (int)((double)k * plan.scale);
    p = p < 0 ? 0 : p >= plan.parts ? plan.parts - 1 : p;
    while (k < plan.bounds[p]) --p;
    while (k >= plan.bounds[p + 1]) ++p;
    return p;
}

/* Each piece of the block of n values at output positions f .. f + n - 1:
 * piece(p, lo, hi) for every range p it meets, the positions lo .. hi - 1
 * of it that range p holds. */
template <class Piece>
BLOCKFIT_FORCE_INLINE void pieces_of(const spread_plan &plan, int64_t f, int64_t n, Piece piece)
{
    const int p0 = range_of(plan, f);
    if (f + n <= plan.bounds[p0 + 1]) {
        piece(p0, f, f + n);
        return;
    }
    const int p1 = range_of(plan, f + n - 1);
    for (int p = p0; p <= p1; ++p) {
        const int64_t lo = f > plan.bounds[p] ? f : plan.bounds[p];
        const int64_t hi = f + n < plan.bounds[p + 1] ? f + n : plan.bounds[p + 1];
        piece(p, lo, hi);
    }
}

/* How many columns, or pieces, ahead a stage asks for what it will read. */
const int64_t AHEAD = 8;
const int64_t PIECES_AHEAD = 16;

/* How many columns ahead filing guesses where a column's headers are;
 * its first line was asked for AHEAD - GUESS_AHEAD columns before. */
const int64_t GUESS_AHEAD = 3;

/* Asks for the lines of up to 15 headers after the first of the column
 * x (len elements, which stage one has checked), guessed from the first
 * block's length; not for blocks short enough to share lines. */
BLOCKFIT_FORCE_INLINE void ask_for_headers(const float *x, int64_t len)
{
    if (len < 3) return;
    int64_t first, last;
    header_raw(x + 1, &first, &last);
    const int64_t step = last - first + 3;
    if (step < 16) return;
    const int64_t blocks = blocks_walked(x[0]);
    ask_for_guessed_headers(x, len, 1 + step, step, (blocks < 16 ? blocks : 16) - 1);
}

/* Asks for the values of the piece at s (up to 16 lines, through the
 * last one named) and returns the slots it takes. */
BLOCKFIT_FORCE_INLINE int64_t ask_for_piece(const spread_slot *s)
{
    if (s->u.at.count == 1) return 1;
    block_prefetch_through(s[1].u.values, s->u.at.count, 16);
    return 2;
}

} // namespace

spread_plan spread_plan_for(int64_t length, int parts, int slices, int64_t *table)
{
    spread_plan plan;
    plan.parts = parts;
    plan.slices = slices;
    for (int p = 0; p <= parts; ++p) plan.bounds[p] = span_of_part(length, p, parts).begin;
    plan.scale = length > 0 ? (double)parts / (double)length : 0.0;
    plan.table = table;
    for (int64_t k = 0; k < (int64_t)slices * SPREAD_ROW; ++k) table[k] = 0;
    return plan;
}

void spread_count(const spread_plan &plan, int slice, const float *const *cols, int64_t count)
{
    /* counted here and added to the row once */
    int64_t mine[MOST_PARTS] = {0};
    for (int64_t i = 0; i < count; ++i)
        each_block(cols[i], [&](int64_t first, const float *, int64_t n) {
            pieces_of(plan, first - 1, n, [&](int p, int64_t lo, int64_t hi) { mine[p] += hi - lo == 1 ? 1 : 2; });
        });
    int64_t *row = plan.table + (int64_t)slice * SPREAD_ROW;
    for (int p = 0; p < plan.parts; ++p) row[p] += mine[p];
}

int64_t spread_place(const spread_plan &plan)
{
    int64_t at = 0;
    for (int p = 0; p < plan.parts; ++p)
        for (int t = 0; t < plan.slices; ++t) {
            int64_t &cell = plan.table[(int64_t)t * SPREAD_ROW + p];
            const int64_t slots = cell;
            cell = at;
            at += slots;
        }
    return at;
}

void spread_file(const spread_plan &plan, int slice, const float *const *cols, const int64_t *lens, const double *a,
                 int64_t count, spread_slot *slots)
{
    int64_t *row = plan.table + (int64_t)slice * SPREAD_ROW, next[MOST_PARTS];
    for (int p = 0; p < plan.parts; ++p) next[p] = row[p];
    for (int64_t i = 0; i < count; ++i) {
        if (i + AHEAD < count) block_prefetch(cols[i + AHEAD], lens[i + AHEAD], 1);
        if (i + GUESS_AHEAD < count) ask_for_headers(cols[i + GUESS_AHEAD], lens[i + GUESS_AHEAD]);
        const double scale = a[i];
        each_block(cols[i], [&](int64_t first, const float *v, int64_t n) {
            pieces_of(plan, first - 1, n, [&](int p, int64_t lo, int64_t hi) {
                spread_slot *s = slots + next[p];
                const float *from = v + (lo - (first - 1));
                s->u.at.pos = (int32_t)lo;
                s->u.at.count = (int32_t)(hi - lo);
                if (hi - lo == 1) {
                    /* the term as block_axpy forms it */
                    s->number = (double)from[0] * scale;
                    next[p] += 1;
                    return;
                }
                s->number = scale;
                s[1].u.values = from;
                s[1].number = 0.0;
                next[p] += 2;
            });
        });
    }
    for (int p = 0; p < plan.parts; ++p) row[p] = next[p];
}

/* spread_add's loop, compiled as is and with 256-bit vectors. */
static BLOCKFIT_FORCE_INLINE void add_body(const spread_plan &plan, int part, const spread_slot *slots, double *w)
{
    /* after filing, a slice's place in a range has moved to where the
     * next slice's begins: the last slice's marks where the range ends */
    const int64_t *last = plan.table + (int64_t)(plan.slices - 1) * SPREAD_ROW;
    const int64_t begin = part > 0 ? last[part - 1] : 0, end = last[part];
    /* the values of longer pieces lie anywhere: asked for a few pieces
     * ahead of their adds */
    int64_t ahead = begin;
    for (int k = 0; k < (int)PIECES_AHEAD && ahead < end; ++k) ahead += ask_for_piece(slots + ahead);
    for (int64_t r = begin; r < end;) {
        if (ahead < end) ahead += ask_for_piece(slots + ahead);
        const spread_slot s = slots[r];
        double *o = w + s.u.at.pos;
        if (s.u.at.count == 1) {
            *o = *o + s.number;
            r += 1;
            continue;
        }
        const float *BLOCKFIT_RESTRICT v = slots[r + 1].u.values;
        const double a = s.number;
        const int64_t n = s.u.at.count;
        for (int64_t t = 0; t < n; ++t) o[t] = o[t] + (double)v[t] * a;
        r += 2;
    }
}

#if BLOCKFIT_AVX2_FORMS
BLOCKFIT_TARGET_AVX2 static void add_avx2(const spread_plan &plan, int part, const spread_slot *slots, double *w)
{
    add_body(plan, part, slots, w);
}
#endif

void spread_add(const spread_plan &plan, int part, const spread_slot *slots, double *w, block_form form)
{
#if BLOCKFIT_AVX2_FORMS
    if (form == BLOCK_FORM_AVX2 || form == BLOCK_FORM_AVX512) return add_avx2(plan, part, slots, w);
#endif
    (void)form;
    add_body(plan, part, slots, w);
}
