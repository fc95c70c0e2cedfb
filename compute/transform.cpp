/* The separable transform, walked in bands of rows (see transform.h). */
#include "compute/compiler.h"

#include "compute/transform.h"

#include "compute/envelope.h"
#include "compute/envelope_walk.h"
#include "compute/parts.h"
#include "compute/scratch.h"


/* rows of the output taken together */
static const int64_t BAND = 8;

/* The band loops visit every column (every output column) once per band,
 * each at a place of its own: the hardware cannot guess the next one, so
 * its cache lines are asked for this many columns ahead. */
static const int64_t AHEAD = 8;


/* The scratch of one call, carved from the caller's block: the envelopes
 * of the input columns, shared by every part, then one set of working
 * lines per part. */
struct shared_buffers {
    int32_t *col_pos;      /* M * N: each column's envelope */
    float *col_bound;      /* (M + 1) * N */
};
struct part_buffers {
    int64_t *col_k;        /* N: where each column's walk stands */
    int64_t *col_x;        /* N */
    double *band_values;   /* band * N: a band of rows of the column pass */
    int32_t *band_rows;    /* band * N: the input rows they came from */
    int32_t *row_pos;      /* band * N: the envelopes of the band's rows */
    float *row_bound;      /* band * (N + 1) */
    double *out_values;    /* band * X: the row pass of a band */
    int32_t *out_columns;  /* band * X: the columns it chose */
};

/* Rows per band: 8, fewer when the grid has fewer rows. */
static inline int64_t rows_per_band(const transform_grid &grid)
{
    return grid.size_y < BAND ? grid.size_y : BAND;
}

/* Lays the buffers out from address `base` (0: only measures) and returns
 * the bytes they take; each starts on a 64-byte boundary of the block.
 * part_out, when given, receives `parts` sets. */
static int64_t carve(uintptr_t base, int64_t M, int64_t N, const transform_grid &grid, int parts,
                     shared_buffers *shared, part_buffers *part_out)
{
    const int64_t X = grid.size_x, band = rows_per_band(grid);
    scratch_carver carve(base);
    carve.take(&shared->col_pos, M * N);
    carve.take(&shared->col_bound, (M + 1) * N);
    for (int t = 0; t < parts; ++t) {
        part_buffers unused;
        part_buffers *d = part_out ? part_out + t : &unused;
        carve.take(&d->col_k, N);
        carve.take(&d->col_x, N);
        carve.take(&d->band_values, band * N);
        carve.take(&d->band_rows, band * N);
        carve.take(&d->row_pos, band * N);
        carve.take(&d->row_bound, band * (N + 1));
        carve.take(&d->out_values, band * X);
        carve.take(&d->out_columns, band * X);
    }
    return carve.bytes;
}

fault transform_grid_of(int64_t M, int64_t N, const double numbers[5], transform_grid *grid)
{
    fault f = no_fault();
    if (M < 1 || N < 1 || M > INT32_MAX || N > INT32_MAX) {
        f.kind = FAULT_EMPTY_INPUT;
        f.value = (double)M;
        f.bound = (double)N;
        return f;
    }
    /* start - 1 must stay an int32 */
    static const double lowest[5] = {-2147483647.0, -2147483647.0, 0.0, 0.0, -2147483647.0};
    int32_t whole[5];
    for (int k = 0; k < 5; ++k) {
        const double v = numbers[k];
        if (!(v > lowest[k] - 1.0 && v < 2147483648.0)) {
            f.kind = FAULT_BAD_SCALAR;
            f.entry = k;
            f.value = v;
            f.bound = lowest[k];
            f.size = INT32_MAX;
            return f;
        }
        whole[k] = (int32_t)v;
    }
    *grid = {whole[0] - 1, whole[1] - 1, whole[2], whole[3], whole[4]};
    return f;
}

int transform_parts(int64_t M, int64_t N, const transform_grid &grid, int threads)
{
    const int64_t bands = ((int64_t)grid.size_y + BAND - 1) / BAND;
    return parts_for(M * N, bands, PARTS_BY_BANDS, threads);
}

int64_t transform_scratch_bytes(int64_t M, int64_t N, const transform_grid &grid, int parts)
{
    if (grid.size_x <= 0 || grid.size_y <= 0 || M < 1 || N < 1 || parts < 1) return 0;
    shared_buffers unused;
    return carve(0, M, N, grid, parts, &unused, nullptr) + 64;  /* room to align it */
}

/* One call, as every stage reads it. */
struct transform_call {
    const double *input;
    int64_t M, N;
    transform_costs costs;
    transform_grid grid;
    transform_maps out;
    shared_buffers sh;
    const part_buffers *bufs;  /* one set per part */
    int parts;
};

/* Input column j as a line, and its envelope. */
static inline envelope_line column_line(const transform_call &c, int64_t j)
{
    return envelope_line{c.input + j * c.M, 1, (int32_t)c.M, c.costs.quad_y, c.costs.lin_y};
}
static inline envelope column_envelope(const transform_call &c, int64_t j)
{
    return envelope{c.sh.col_pos + j * c.M, c.sh.col_bound + j * (c.M + 1)};
}

/* The input row of output row r, kept inside the input. */
static inline int64_t input_row(const transform_call &c, int64_t r)
{
    const int64_t y = (int64_t)c.grid.first_y + r * (int64_t)c.grid.spacing;
    return y < 0 ? 0 : y >= c.M ? c.M - 1 : y;
}

/* Stage 1, part t: the envelopes of its share of the input columns, in
 * groups of ENVELOPE_LANES built side by side. */
static void column_envelopes(const transform_call &c, int t)
{
    const int64_t lanes = ENVELOPE_LANES, groups = (c.N + lanes - 1) / lanes;
    envelope_line lines[ENVELOPE_LANES];
    envelope envs[ENVELOPE_LANES];
    for (int64_t g = groups * t / c.parts; g < groups * (t + 1) / c.parts; ++g) {
        const int64_t j0 = g * lanes;
        const int count = (int)(c.N - j0 < lanes ? c.N - j0 : lanes);
        for (int l = 0; l < count; ++l) {
            lines[l] = column_line(c, j0 + l);
            envs[l] = column_envelope(c, j0 + l);
        }
        envelope_build_many(lines, envs, count);
    }
}

/* Where each column's walk stands at the first row of band band_lo: where
 * one walk from the first row would stand there. That walk moves to the
 * next parabola only past a boundary below the position, so it stands on
 * the first parabola whose right boundary is not below the first output's
 * position, and from there on moves as it would have; with a negative
 * spacing it never moves. */
static void start_walks(const transform_call &c, const part_buffers &buf, int64_t band_lo)
{
    for (int64_t j = 0; j < c.N; ++j) {
        const float *bound = c.sh.col_bound + j * (c.M + 1);
        int64_t k = 0;
        if (band_lo > 0)
            while ((double)bound[k + 1] < (double)c.grid.first_y) ++k;
        buf.col_k[j] = k;
        buf.col_x[j] = (int64_t)c.grid.first_y + band_lo * BAND * (int64_t)c.grid.spacing;
    }
}

/* The column pass for the B rows of the band at output row r0: each
 * column's walk goes on for the band's rows, writing them as contiguous
 * lines of band_values and band_rows. */
static void band_columns(const transform_call &c, const part_buffers &buf, int64_t r0, int64_t B)
{
    const int64_t N = c.N, M = c.M;
    /* the input rows of the band's first output and of the next band's:
     * the samples the band's walks pick usually lie between them or just
     * before */
    const int64_t near = input_row(c, r0), past = input_row(c, r0 + BAND);
    for (int64_t j = 0; j < N; ++j) {
        /* 2 * AHEAD columns ahead the envelope entry the walk stands on,
         * AHEAD columns ahead the input at those rows (asking for the very
         * sample the entry names would make the hint wait for two loads;
         * picks near the band's last rows often lie past its first row's
         * line, hence the second row) */
        if (j + 2 * AHEAD < N) {
            const int64_t a = j + 2 * AHEAD;
            prefetch_read(c.sh.col_pos + a * M + buf.col_k[a]);
            prefetch_read(c.sh.col_bound + a * (M + 1) + buf.col_k[a] + 1);
        }
        if (j + AHEAD < N) {
            const int64_t a = j + AHEAD;
            prefetch_read(c.input + a * M + near);
            prefetch_read(c.input + a * M + past);
        }
        envelope_walker at = {buf.col_k[j], buf.col_x[j], c.grid.spacing};
        envelope_walk_inline(column_line(c, j), column_envelope(c, j), &at, B,
                             {buf.band_values + j, buf.band_rows + j, N});
        buf.col_k[j] = at.k;
        buf.col_x[j] = at.x;
    }
}

/* The row pass over the band's B lines: their envelopes side by side, then
 * each row's walk into out_values and out_columns. */
static void band_rows(const transform_call &c, const part_buffers &buf, int64_t B)
{
    const int64_t N = c.N, X = c.grid.size_x;
    envelope_line lines[BAND];
    envelope envs[BAND];
    for (int64_t b = 0; b < B; ++b) {
        lines[b] = envelope_line{buf.band_values + b * N, 1, (int32_t)N, c.costs.quad_x, c.costs.lin_x};
        envs[b] = envelope{buf.row_pos + b * N, buf.row_bound + b * (N + 1)};
    }
    envelope_build_many(lines, envs, (int)B);
    for (int64_t b = 0; b < B; ++b) {
        envelope_walker at = {0, c.grid.first_x, c.grid.spacing};
        envelope_walk(lines[b], envs[b], &at, X, {buf.out_values + b * X, buf.out_columns + b * X, 1});
    }
}

/* The band's results placed in the outputs, the index maps composed: the
 * row of the chosen cell is the one the column pass chose in the column
 * the row pass chose. */
static void place_band(const transform_call &c, const part_buffers &buf, int64_t r0, int64_t B)
{
    const int64_t X = c.grid.size_x, Y = c.grid.size_y, N = c.N;
    double *values = c.out.values;
    int32_t *index_x = c.out.index_x, *index_y = c.out.index_y;
    for (int64_t col = 0; col < X; ++col) {
        if (col + AHEAD < X) {
            const int64_t a = r0 + (col + AHEAD) * Y;
            prefetch_write(values + a);
            prefetch_write(index_x + a);
            prefetch_write(index_y + a);
        }
        for (int64_t b = 0; b < B; ++b) {
            const int64_t at = r0 + b + col * Y;
            const int64_t j = buf.out_columns[b * X + col];
            values[at] = buf.out_values[b * X + col];
            index_x[at] = (int32_t)(j + 1);
            index_y[at] = buf.band_rows[b * N + j] + 1;
        }
    }
}

/* Stage 2, part t: its run of bands of output rows, each through the
 * column pass, the row pass and placing. */
static void row_bands(const transform_call &c, int t)
{
    const int64_t Y = c.grid.size_y, bands = (Y + BAND - 1) / BAND;
    const int64_t band_lo = bands * t / c.parts, band_hi = bands * (t + 1) / c.parts;
    if (band_lo >= band_hi) return;
    const part_buffers &buf = c.bufs[t];
    start_walks(c, buf, band_lo);
    for (int64_t r0 = band_lo * BAND; r0 < band_hi * BAND && r0 < Y; r0 += BAND) {
        const int64_t B = Y - r0 < (int64_t)BAND ? Y - r0 : (int64_t)BAND;
        band_columns(c, buf, r0, B);
        band_rows(c, buf, B);
        place_band(c, buf, r0, B);
    }
}

void distance_transform(const double *input, int64_t M, int64_t N, const transform_costs &costs,
                        const transform_grid &grid, const transform_maps &out, void *scratch, int parts)
{
    if (grid.size_x <= 0 || grid.size_y <= 0 || M < 1 || N < 1 || parts < 1) return;
    if (parts > MOST_PARTS) parts = MOST_PARTS;
    if (parts > 1) {
        /* memory that may be fresh, faulted in here rather than by the team at once */
        const int64_t cells = (int64_t)grid.size_x * grid.size_y;
        fault_in(scratch, transform_scratch_bytes(M, N, grid, parts));
        fault_in(out.values, cells * (int64_t)sizeof(double));
        fault_in(out.index_x, cells * (int64_t)sizeof(int32_t));
        fault_in(out.index_y, cells * (int64_t)sizeof(int32_t));
    }
    shared_buffers sh;
    part_buffers bufs[MOST_PARTS];
    carve(((uintptr_t)scratch + 63) & ~(uintptr_t)63, M, N, grid, parts, &sh, bufs);
    const transform_call call = {input, M, N, costs, grid, out, sh, bufs, parts};
    /* every column's envelope first: each band's column pass reads all of
     * them. One team for both stages; a team smaller than parts (threads
     * that could not be started) takes the parts in turn. */
    run_team(parts, [&](int t, part_team &team) {
        for (int u = t; u < parts; u += team.size()) column_envelopes(call, u);
        team.meet();
        for (int u = t; u < parts; u += team.size()) row_bands(call, u);
    });
}
