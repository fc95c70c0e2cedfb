/* A training call whole, for every front end: its arguments checked,
 * taken as the solver reads them, and run (partitioned.h; one partition
 * is solver.h's solve). A front end reads its host's arrays into a
 * training_args (the classes of X and the options' names are its own to
 * check), words the faults these return, and places the results. */
#ifndef BLOCKFIT_TRAINING_H
#define BLOCKFIT_TRAINING_H

#include "compute/column_lists.h"
#include "compute/faults.h"
#include "compute/numbers.h"
#include "compute/partitioned.h"

/* The options, in the order they are checked. */
enum training_option {
    TRAINING_DIM, TRAINING_P, TRAINING_PASSES, TRAINING_TOL, TRAINING_SECONDS, TRAINING_SHRINKING, TRAINING_SEED,
    TRAINING_VERBOSE, TRAINING_ALPHA, TRAINING_W, TRAINING_PARTITIONS, TRAINING_LOSS, TRAINING_WEIGHTS,
    TRAINING_OPTIONS
};

/* The losses a call may name (loss.h), and the number of a name: 0 for
 * none of them. A front end gives the loss option as that number. */
static const char *const training_loss_names[] = {"hinge", "squared_hinge", "logistic"};
int training_loss_named(const char *name);

/* What a call gives: X (its dim unused), b (b_rows x b_cols), ids
 * (id_rows x id_columns), beta, and each option (count 0: not given, the
 * default). P's entries count from 1. */
struct training_args {
    column_set matrix;
    numbers b;
    int64_t b_rows, b_cols;
    numbers ids;
    int64_t id_rows, id_columns;
    numbers beta;
    numbers option[TRAINING_OPTIONS];
};

/* The variants of the faults (fault.size) whose words differ.
 * FAULT_BAD_TARGETS, FAULT_BAD_IDS: TRAINING_SHAPE (bound: the examples),
 * TRAINING_ENTRY (entry, value). FAULT_BAD_DIM: TRAINING_SHAPE (value
 * not a whole number from 0 to INT32_MAX), TRAINING_BELOW (bound: the
 * largest index X names). FAULT_BAD_P: TRAINING_SHAPE (not numbers),
 * TRAINING_ENTRY (entry, value: dim not yet known), TRAINING_BELOW (entry,
 * value, bound dim). FAULT_BAD_PARTITIONS: TRAINING_SHAPE (bound: the
 * most equal ranges), TRAINING_ENTRY (entry, value: a size), TRAINING_SUM
 * (value: the sizes' sum, bound: the examples). FAULT_BAD_LOSS:
 * TRAINING_SHAPE (no loss of that number), TRAINING_GROUP (the squared
 * hinge or logistic regression, and example `column` in a group of more
 * than one), TRAINING_PARTITIONED (logistic regression in `value`
 * partitions: it trains in one). FAULT_BAD_WEIGHTS:
 * TRAINING_SHAPE (bound: the examples), TRAINING_ENTRY (entry, value: not
 * finite and 0 or more, or beta times it not finite), TRAINING_GROUP
 * (column, value, bound: the weight of the group's first example). */
enum training_variant {
    TRAINING_SHAPE = 0, TRAINING_ENTRY = 1, TRAINING_BELOW = 2, TRAINING_SUM = 3, TRAINING_GROUP = 4,
    TRAINING_PARTITIONED = 5
};

/* Whether a run of this loss may take this many partitions (every runner's
 * rule: in process, and on Dask): FAULT_BAD_LOSS (TRAINING_PARTITIONED)
 * if not. */
fault training_partitions_fault(solver_loss loss, int64_t partitions);

/* FAULT_BAD_START's variants: alpha or w not numbers; w without alpha
 * (bound: the examples); alpha of `value` elements, not `bound`; alpha's
 * or w's entry `entry` not finite (`value`); w of `value` elements, not
 * `bound` (dim); alpha's entry `entry` below 0; the duals of the group
 * of alpha's entry `entry` summing to `value`, above `bound` (beta). */
enum training_start_fault {
    START_NOT_NUMBERS = 0, START_NO_ALPHA, START_ALPHA_LENGTH, START_ALPHA_NOT_FINITE, START_W_NOT_FINITE,
    START_W_LENGTH, START_NEGATIVE, START_GROUP_SUM
};

/* A call, checked: its sizes, options and partitions. */
struct training_call {
    int64_t N, R, K, dim;
    int64_t partitions;     /* given, or 1 until the data choose */
    bool sizes_given;       /* the partitions option holds their sizes, not a count */
    bool choose;            /* partitions not given, and a problem large enough for the data to choose them
                               (partitions_may_pay; partitions_pay decides in training_run) */
    bool dim_given, verbose;
    double beta;
    solver_loss loss;
    bool weighted;          /* the weights option given */
    solver_options opt;     /* threads and form: the front end's to set */
};

/* Every check of a call, in order: the examples' count, b, ids, beta,
 * the options (dim, passes, tol, seconds, shrinking, seed, verbose, P,
 * the warm start, partitions, loss, weights), then X's columns (on `threads`
 * threads: well formed, finite) and what rests on dim. */
fault training_fault(const training_args &a, int threads, training_call *c);

/* Room for the partitions' sizes: enough for those given and for those
 * the data may choose. */
int64_t training_sizes_room(const training_call &c);

/* The sizes of c's partitions (c.partitions of them) into sizes. */
void training_sizes(const training_args &a, const training_call &c, int64_t *sizes);

/* The arguments as the solver reads them, and its scratch, in one block
 * laid out by scratch_carver. */
struct training_scratch {
    char *solver, *start;
    float *targets;         /* b as singles, unless given so */
    int32_t *ids;           /* ids as int32, unless given so */
    uint32_t *P;
    double *weights;        /* N, when weighted */
};

/* The layout at `base` (64-byte aligned; 0 to measure), its bytes into
 * *bytes; solving: with the run's scratch (training_run), else only what
 * training_take needs. */
training_scratch training_carve(const training_args &a, const training_call &c, const int64_t *sizes, bool solving,
                                uintptr_t base, int64_t *bytes);

/* Whether a run whose scratch takes `scratch` bytes (training_carve),
 * with its results (w and alpha), fits the machine's `have` bytes of
 * memory (0: not known, taken to fit): FAULT_TOO_MUCH_MEMORY if not. */
fault training_memory_fault(const training_call &c, int64_t scratch, double have);

/* The problem as the solver reads it, into pr; alpha (N, may be null
 * without a warm start) receives the warm start. FAULT_GROUP_SPLIT when
 * the partitions split a group; FAULT_BAD_LOSS when the loss wants groups
 * of one and one is larger; FAULT_BAD_WEIGHTS when a group's weights
 * differ; FAULT_BAD_START when the warm start lies outside the feasible
 * set. */
fault training_take(const training_args &a, const training_call &c, const int64_t *sizes,
                    const training_scratch &s, solver_problem *pr, double *alpha);

/* The run: where the data choose, the partitions they pay for (then
 * c->partitions and sizes say so), then the rounds to the stop
 * (solve_partitioned). */
solver_result training_run(const training_args &a, training_call *c, const solver_problem &pr, int64_t *sizes,
                           const solver_state &st, const training_scratch &s, const solver_report &report);

#endif
