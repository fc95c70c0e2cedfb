/* A training call's arguments, read and checked once for every gateway
 * that trains (dualsolve, dualpart): the identifiers blockfit:train:<what>
 * and their messages live here. */
#ifndef BLOCKFIT_TRAIN_CALL_H
#define BLOCKFIT_TRAIN_CALL_H

#include "mex/columns.h"
#include "compute/partitioned.h"

/* A refusal: blockfit:train:<what>; returns false. */
bool refuse(const char *what, const char *fmt, ...);

/* name(i) or name[i]: element i (from 0) as the caller writes it. */
struct element_name {
    char text[64];
    element_name(const char *name, int64_t i, int origin)
    {
        snprintf(text, sizeof text, origin ? "%s(%lld)" : "%s[%lld]", name, (long long)(i + origin));
    }
};

/* Everything a training call reads, checked. */
struct train_call {
    column_set matrix;
    const mxArray *b, *ids, *P, *alpha, *w;  /* the arrays as given (P, alpha, w: null when not) */
    const mxArray *sizes;   /* partitions given as sizes (null: a count, in parts) */
    int64_t N, R, K, parts;
    bool choose;            /* partitions not given, and a problem large enough for the data to
                               choose them (partitions_may_pay; partitions_pay decides) */
    double beta;
    bool dim_given;
    int64_t dim;
    int origin;
    solver_options opt;
    bool verbose;
};

/* The arguments (X, b, ids, beta, opts, origin: nrhs of them from
 * prhs) and options, every one checked, in order: X's class, b, ids,
 * beta, the options, then X's columns and what rests on dim. */
bool read_call(int nrhs, const mxArray *prhs[], train_call *c);

/* The sizes of c's partitions into parts (c.parts of them). */
void partition_sizes(const train_call &c, int64_t *parts);

/* The CHOSEN_PARTITIONS equal ranges a call that leaves the choice to the
 * data tries (c.choose), into parts. */
void chosen_sizes(const train_call &c, int64_t *parts);

/* Scratch of one call, in one 64-byte aligned block: the solver's, the
 * checks of the warm start and of the partitions' groups, and the arguments given in another class than the
 * solver reads (b as singles, ids as int32, P as uint32 from 1). */
struct call_scratch {
    int64_t solver, start, targets, ids, P, total;
};

call_scratch measure(const train_call &c, const solver_problem &pr, const int64_t *parts);

/* The arguments as the solver reads them, into pr: b as singles, ids as
 * int32 and P from 1, where given otherwise, in the block `at` laid out
 * as `sizes` says; a's N elements (a may be null without a warm start)
 * receive the warm start. False, after the refusal, when the partitions
 * split a group or the warm start lies outside the feasible set. */
bool take(const train_call &c, const call_scratch &sizes, char *at, const int64_t *parts, solver_problem *pr,
          double *a);

#endif
