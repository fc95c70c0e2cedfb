/* The gateways' side of the column checks: the feature matrix taken from
 * its host array, and a column fault (compute/faults.h; the checks that
 * find it are in compute/column_lists.h) worded for MATLAB and Octave.
 * Shared by the gateways. */
#ifndef BLOCKFIT_COLUMNS_H
#define BLOCKFIT_COLUMNS_H

#include "mex/gateway.h"
#include "compute/blocksparse.h"
#include "compute/column_lists.h"
#include "compute/faults.h"
#include "compute/parts.h"
#include "mex/machine.h"

#include <string.h>

/* The kernels' compiled form for this processor: asked of the processor
 * on the first call into the plug-in, kept for the life of the process. */
static inline block_form gw_kernel_form()
{
    static const block_form form = block_best_form();
    return form;
}

/* What a list of columns refers to, for the messages; argument numbers are
 * counted the way the plug-in's own messages count. */
struct gw_columns {
    const char *plugin;   /* identifier prefix, "blockfit:score" */
    int list_arg;         /* the argument holding the list */
    int matrix_arg;       /* the feature matrix */
    const char *dim_what; /* what bounds the indices, "the length of argument %d" */
    int dim_arg;          /* the argument dim_what names */
    bool whole;           /* entries must be whole numbers (no truncation) */
    bool unnamed;         /* the call's one matrix: the column messages name no argument */
    int coefficient_arg;  /* the coefficients, one per column (featsum), or -1 */
};

/* A padded feature matrix: the single matrix's own columns. */
static inline column_set gw_padded(const mxArray *a, int64_t dim)
{
    return {{(const float *)mxGetData(a), gw_rows(a), nullptr}, gw_cols(a), dim, gw_numel(a)};
}

/* The feature matrix of argument `arg` (as what.matrix_arg counts it): a
 * single matrix, or a compact one, a 1 x 1 struct whose field `data`
 * (single) holds the columns back to back and whose field `starts`
 * (uint32, one more than the columns) says where each begins, from 1, the
 * last being numel(data) + 1. The starts themselves are checked where a
 * column is taken (column_slice). Ends the call when a struct is not such a
 * pair. */
static inline bool gw_take_matrix(const gw_columns &what, const mxArray *a, int64_t dim, column_set *m)
{
    if (!mxIsStruct(a)) {
        *m = gw_padded(a, dim);
        return true;
    }
    const mxArray *data = gw_numel(a) == 1 ? mxGetField(a, 0, "data") : nullptr;
    const mxArray *starts = gw_numel(a) == 1 ? mxGetField(a, 0, "starts") : nullptr;
    if (!data || !starts || !mxIsSingle(data) || mxIsComplex(data) || !mxIsUint32(starts) || mxIsComplex(starts) ||
        gw_numel(starts) < 1) {
        char id[96];
        snprintf(id, sizeof id, "%s:%s", what.plugin, "badCompact");
        return gw_fail(id,
                       "Argument %d is a struct but not a compact matrix: that is one struct with the fields data "
                       "(single, real) and starts (uint32, real, one more than the columns).",
                       what.matrix_arg);
    }
    *m = {{(const float *)mxGetData(data), 0, (const uint32_t *)mxGetData(starts)}, gw_numel(starts) - 1, dim,
          gw_numel(data)};
    return true;
}

/* Ends the call with the message of fault f of what's matrix m: the
 * list's entries and the columns counted from 1. A gateway whose one
 * argument is the matrix (what.matrix_arg < 0) names no argument. */
static inline bool gw_refuse_fault(const gw_columns &what, const column_set &m, const fault &f)
{
    if (f.kind == FAULT_STOPPED) return gw_stopped(what.plugin);
    char id[96], lead[32] = "", bound[128] = "";
    snprintf(id, sizeof id, "%s:%s", what.plugin, fault_identifier(f.kind));
    const int list_arg = f.kind == FAULT_NOT_A_COLUMN || f.kind == FAULT_TOO_FEW_COEFFICIENTS ? what.list_arg
                                                                                              : what.matrix_arg;
    const double fields[] = {(double)f.kind, (double)f.entry, (double)f.column, f.value, f.bound, (double)f.size,
                             m.X.starts ? 1.0 : 0.0, (double)list_arg};
    gw_fault_data(fields, (int)(sizeof fields / sizeof fields[0]));
    const long long column = (long long)f.column + 1;
    if (!what.unnamed) snprintf(lead, sizeof lead, "Argument %d: ", what.matrix_arg);
    const char *column_word = lead[0] ? "column" : "Column";
    switch (f.kind) {
    case FAULT_NOT_A_COLUMN:
        return gw_fail(id, "Argument %d: entry %lld is %.10g, which is not %s column of argument %d (1 to %lld).",
                       what.list_arg, (long long)(f.entry + 1), f.value, what.whole ? "the number of a" : "a",
                       what.matrix_arg, (long long)f.bound);
    case FAULT_BAD_STARTS:
        return gw_fail(id,
                       "%sstarts(%lld) = %.0f and starts(%lld) = %.0f do not mark a column of %s %lld elements of "
                       "data (ascending, from 1 to %lld).",
                       lead, column, f.value, column + 1, f.bound, lead[0] ? "its" : "the", (long long)f.size,
                       (long long)f.size + 1);
    case FAULT_COLUMN_PAST_END:
        return gw_fail(id, "%s%s %lld has blocks that run past its %lld %s.", lead, column_word, column,
                       (long long)f.size, m.X.starts ? "elements" : "rows");
    case FAULT_INDEX_OUT_OF_RANGE:
        if (f.bound < 0)
            return gw_fail(id, "%s%s %lld names index %.9g, below 1.", lead, column_word, column, f.value);
        if (what.dim_what[0]) {
            snprintf(bound, sizeof bound, " (");
            snprintf(bound + 2, sizeof bound - 2, what.dim_what, what.dim_arg);
            strncat(bound, ")", sizeof bound - strlen(bound) - 1);
        }
        return gw_fail(id, "%s%s %lld names index %.9g, outside 1 to %lld%s.", lead, column_word, column, f.value,
                       (long long)f.bound, bound);
    case FAULT_TOO_FEW_COEFFICIENTS:
        return gw_fail(id, "Argument %d has %lld coefficients, but argument %d selects column %lld.",
                       what.coefficient_arg, (long long)f.bound, what.list_arg, column);
    case FAULT_NO_ROOM:
        return gw_fail(id, "%s could not have the memory to split the sum among threads.",
                       strchr(what.plugin, ':') ? strchr(what.plugin, ':') + 1 : what.plugin);
    default:
        return true;
    }
}

#endif
