/* One dualfit call's checks and pass. */
#include "compute/compiler.h"
#include "compute/pass_call.h"

fault pass_call_shape_fault(const pass_call &c)
{
    fault f = no_fault();
    if (c.acc_count < 1 || c.beta_count < 1) {
        f.kind = c.acc_count < 1 ? FAULT_EMPTY_ACCUMULATOR : FAULT_EMPTY_BOUND;
        return f;
    }
    if (c.n > INT32_MAX) {
        f.kind = FAULT_TOO_MANY_VISITS;
        f.value = (double)c.n;
        f.bound = (double)INT32_MAX;
    }
    return f;
}

visit_check_plan pass_call_visit_plan(const pass_call &c, int threads)
{
    const bool marks = storage_order_pays(c.matrix, true, c.v, c.n);
    return {marks, marks && list_checks_alongside(c.matrix, true, c.v, c.n, threads)};
}

fault pass_call_visits_fault(const pass_call &c, const double *alpha, int threads, unsigned char *marks,
                             const pass_scratch *scratch, bool *grouped, int64_t *top)
{
    *grouped = false;
    if (!scratch) return list_fault_threaded(c.matrix, true, c.v, c.n, threads, marks, top);
    const int64_t id_columns = c.id_rows == 0 ? INT64_MAX : c.id_columns;
    return list_fault_threaded(c.matrix, true, c.v, c.n, threads, marks, top, [&](int64_t most) {
        if (most >= id_columns || most >= c.alpha_count) return;  /* refused by pass_call_reach_fault */
        group_examples(c.ids, c.id_rows, alpha, c.v, c.n, scratch->order, scratch->groups);
        *grouped = true;
    });
}

fault pass_call_reach_fault(const pass_call &c, int64_t top)
{
    fault f = no_fault();
    const int64_t last = top + 1;
    if (c.n > 0) {
        /* in argument order; identifiers of no rows put every example in one group */
        const struct {
            pass_argument arg;
            int64_t have;
            bool columns;
        } reach[] = {{PASS_IDS, c.id_rows == 0 ? INT64_MAX : c.id_columns, true},
                     {PASS_B, c.b_count, false},
                     {PASS_Q, c.q_count, false},
                     {PASS_ALPHA, c.alpha_count, false},
                     {PASS_FLAGS, c.flags_count, false}};
        for (const auto &r : reach)
            if (r.have < last) {
                f.kind = FAULT_TOO_SHORT;
                f.entry = r.arg;
                f.value = (double)r.have;
                f.bound = (double)last;
                f.size = r.columns ? 1 : 0;
                return f;
            }
    }
    for (int64_t i = 0; i < c.K; ++i)
        if (c.P[i] < 1 || (int64_t)c.P[i] > c.matrix.dim) {
            f.kind = FAULT_BAD_INDEX;
            f.entry = i;
            f.value = (double)c.P[i];
            f.bound = (double)c.matrix.dim;
            return f;
        }
    if (c.beta[0] != c.beta[0]) f.kind = FAULT_NAN_BOUND;  /* every dual and weight it touched would be NaN */
    return f;
}

double pass_call_run(const pass_call &c, const descent_state &state, const pass_scratch &scratch, bool grouped,
                     block_form form)
{
    for (int64_t i = 0; i < c.K; ++i) scratch.listed[c.P[i] - 1] = 1;
    if (!grouped) group_examples(c.ids, c.id_rows, state.alpha, c.v, c.n, scratch.order, scratch.groups);
    const descent_problem problem = {c.matrix.X, c.b, c.q, c.P, c.K, scratch.listed, c.beta[0], form, nullptr};
    return descent_pass(problem, state, c.v, c.n, scratch.groups);
}
