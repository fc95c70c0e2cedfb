/* The coordinate-descent pass with the fast kernels; the steps are in
 * descent_steps.h, the problem and the algorithm in descent.h. */
#include "compute/compiler.h"

#include "compute/descent.h"
#include "compute/descent_steps.h"

#include "compute/blocksparse.h"

namespace {

/* The first projection of a pass covers all of P; after it, the cheaper of
 * all of P and the listed entries the step touched (at most a column's
 * length per column)
 * gives the same weights. When P lists weights, the dot also finds out
 * whether its column stores an index twice, which the single step's
 * projecting update needs to know.
 * Updates go through block_axpy_many, which has the wide compiled form. */
struct fast_kernels {
    const descent_problem &pr;
    const descent_state &st;
    const descent_groups &gr;
    bool all_projected;
    const float *walked;
    bool walked_disjoint;

    double dot(const double *w, const float *x)
    {
        /* with nothing to project, the update never asks whether x
         * stores an index twice: the plain dot, the same sum */
        if (pr.K == 0) return block_dot(w, x);
        walked = x;
        return block_dot_disjoint(w, x, &walked_disjoint);
    }
    double pair_dot(const float *x, const float *y) const { return block_pair_dot(x, y); }
    BLOCKFIT_FORCE_INLINE void ahead(const float *x, int64_t len) const { block_prefetch_through(x, len, 64); }  /* 4 KB: usually all of it */
    BLOCKFIT_FORCE_INLINE void ahead_state(int64_t ei, int64_t gi) const { prefetch_visit(pr, st, gr, ei, gi); }

    void single(double *w, const float *x, int64_t xlen, double d)
    {
        if (!all_projected || pr.K <= xlen) {
            block_axpy_many(w, &x, &xlen, &d, 1, pr.form);
            project_all(w, pr.P, pr.K);
            all_projected = true;
        } else if (walked == x) {
            block_axpy_project_listed_disjoint(w, pr.listed, x, d, walked_disjoint, pr.form);
        } else {
            block_axpy_project_listed(w, pr.listed, x, d, pr.form);
        }
    }

    void pair(double *w, const float *x, int64_t xlen, const float *y, int64_t ylen, double delta)
    {
        const float *const cols[2] = {x, y};
        const int64_t lens[2] = {xlen, ylen};
        const double a[2] = {delta, -delta};
        block_axpy_many(w, cols, lens, a, 2, pr.form);
        if (!all_projected || pr.K <= xlen + ylen) {
            project_all(w, pr.P, pr.K);
            all_projected = true;
        } else {
            block_project_listed(w, pr.listed, x);
            block_project_listed(w, pr.listed, y);
        }
    }
};

} // namespace

double descent_pass(const descent_problem &problem, const descent_state &state, const double *v, int64_t n,
                    const descent_groups &groups, solver_loss loss)
{
    fast_kernels kernels{problem, state, groups, problem.K == 0, nullptr, false};
    if (loss == LOSS_SQUARED_HINGE) return descent_steps<fast_kernels, squared_hinge>(problem, state, v, n, groups, kernels);
    if (loss == LOSS_LOGISTIC) return descent_steps<fast_kernels, logistic>(problem, state, v, n, groups, kernels);
    return descent_steps(problem, state, v, n, groups, kernels);
}
