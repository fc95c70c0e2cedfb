/* The separable transform, walked in bands of rows (see transform.h). */
#include "compute/compute.h"

#include "compute/transform.h"

#include "compute/envelope.h"
#include "compute/envelope_walk.h"
#include "compute/parts.h"

#include <type_traits>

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
    int64_t at = 0;
    auto take = [&](auto **slot, int64_t count) {
        *slot = (std::remove_reference_t<decltype(**slot)> *)(base + (uintptr_t)at);
        at += (count * (int64_t)sizeof **slot + 63) / 64 * 64;
    };
    take(&shared->col_pos, M * N);
    take(&shared->col_bound, (M + 1) * N);
    for (int t = 0; t < parts; ++t) {
        part_buffers unused;
        part_buffers *d = part_out ? part_out + t : &unused;
        take(&d->col_k, N);
        take(&d->col_x, N);
        take(&d->band_values, band * N);
        take(&d->band_rows, band * N);
        take(&d->row_pos, band * N);
        take(&d->row_bound, band * (N + 1));
        take(&d->out_values, band * X);
        take(&d->out_columns, band * X);
    }
    return at;
}

int transform_parts(int64_t M, int64_t N, const transform_grid &grid, int threads)
{
    const int64_t bands = ((int64_t)grid.size_y + BAND - 1) / BAND;
    return parts_for(M * N, bands, {(int64_t)1 << 16, 2}, threads);
}

int64_t transform_scratch_bytes(int64_t M, int64_t N, const transform_grid &grid, int parts)
{
    if (grid.size_x <= 0 || grid.size_y <= 0 || M < 1 || N < 1 || parts < 1) return 0;
    shared_buffers unused;
    return carve(0, M, N, grid, parts, &unused, nullptr);
}

void distance_transform(const double *input, int64_t M, int64_t N, const transform_costs &costs,
                        const transform_grid &grid, const transform_maps &out, void *scratch, int parts)
{
    const int64_t X = grid.size_x, Y = grid.size_y;
    if (X <= 0 || Y <= 0 || M < 1 || N < 1 || parts < 1) return;
    if (parts > MOST_PARTS) parts = MOST_PARTS;
    shared_buffers sh;
    part_buffers bufs[MOST_PARTS];
    carve((uintptr_t)scratch, M, N, grid, parts, &sh, bufs);
    const double quad_x = costs.quad_x, lin_x = costs.lin_x, quad_y = costs.quad_y, lin_y = costs.lin_y;
    const int32_t first_x = grid.first_x, first_y = grid.first_y, spacing = grid.spacing;
    double *values = out.values;
    int32_t *index_x = out.index_x, *index_y = out.index_y;
    auto column = [&](int64_t j) { return envelope_line{input + j * M, 1, (int32_t)M, quad_y, lin_y}; };
    auto column_envelope = [&](int64_t j) { return envelope{sh.col_pos + j * M, sh.col_bound + j * (M + 1)}; };
    auto row = [&](const double *line) { return envelope_line{line, 1, (int32_t)N, quad_x, lin_x}; };
    /* the input row of output row r, kept inside the input */
    auto input_row = [&](int64_t r) {
        const int64_t y = (int64_t)first_y + r * (int64_t)spacing;
        return y < 0 ? 0 : y >= M ? M - 1 : y;
    };

    /* each column's envelope, the columns shared out in groups built side
     * by side */
    const int64_t lanes = ENVELOPE_LANES, groups = (N + lanes - 1) / lanes;
    run_parts(parts, [&](int t) {
        envelope_line lines[ENVELOPE_LANES];
        envelope envs[ENVELOPE_LANES];
        for (int64_t g = groups * t / parts; g < groups * (t + 1) / parts; ++g) {
            const int64_t j0 = g * lanes;
            const int count = (int)(N - j0 < lanes ? N - j0 : lanes);
            for (int l = 0; l < count; ++l) {
                lines[l] = column(j0 + l);
                envs[l] = column_envelope(j0 + l);
            }
            envelope_build_many(lines, envs, count);
        }
    });

    /* the bands shared out in runs: a part starts each column's walk where
     * one walk from the first row would stand at its first row. That walk
     * moves to the next parabola only past a boundary below the position,
     * so it stands on the first parabola whose right boundary is not below
     * the first output's position, and from there on moves as it would
     * have; with a negative spacing it never moves. */
    const int64_t bands = (Y + BAND - 1) / BAND;
    run_parts(parts, [&](int t) {
        const part_buffers &buf = bufs[t];
        auto row_envelope = [&](int64_t i) { return envelope{buf.row_pos + i * N, buf.row_bound + i * (N + 1)}; };
        const int64_t band_lo = bands * t / parts, band_hi = bands * (t + 1) / parts;
        if (band_lo >= band_hi) return;
        for (int64_t j = 0; j < N; ++j) {
            const float *bound = sh.col_bound + j * (M + 1);
            int64_t k = 0;
            if (band_lo > 0)
                while ((double)bound[k + 1] < (double)first_y) ++k;
            buf.col_k[j] = k;
            buf.col_x[j] = (int64_t)first_y + band_lo * BAND * (int64_t)spacing;
        }
        for (int64_t r0 = band_lo * BAND; r0 < band_hi * BAND && r0 < Y; r0 += BAND) {
            const int64_t B = Y - r0 < (int64_t)BAND ? Y - r0 : (int64_t)BAND;
            /* the input rows of the band's first output and of the next
             * band's: the samples the band's walks pick usually lie
             * between them or just before */
            const int64_t near = input_row(r0), past = input_row(r0 + BAND);
            for (int64_t j = 0; j < N; ++j) {
                /* 2 * AHEAD columns ahead the envelope entry the walk
                 * stands on, AHEAD columns ahead the input at those rows
                 * (asking for the very sample the entry names made the
                 * hint wait for two loads: 4% slower; the second row's
                 * line took 7% off: picks near the band's last rows often
                 * lie past its first row's line) */
                if (j + 2 * AHEAD < N) {
                    const int64_t a = j + 2 * AHEAD;
                    prefetch_read(sh.col_pos + a * M + buf.col_k[a]);
                    prefetch_read(sh.col_bound + a * (M + 1) + buf.col_k[a] + 1);
                }
                if (j + AHEAD < N) {
                    const int64_t a = j + AHEAD;
                    prefetch_read(input + a * M + near);
                    prefetch_read(input + a * M + past);
                }
                envelope_walker at = {buf.col_k[j], buf.col_x[j], spacing};
                envelope_walk_inline(column(j), column_envelope(j), &at, B, {buf.band_values + j, buf.band_rows + j, N});
                buf.col_k[j] = at.k;
                buf.col_x[j] = at.x;
            }
            /* the band's rows: their envelopes side by side, then each
             * row's walk */
            envelope_line lines[BAND];
            envelope envs[BAND];
            for (int64_t b = 0; b < B; ++b) {
                lines[b] = row(buf.band_values + b * N);
                envs[b] = row_envelope(b);
            }
            envelope_build_many(lines, envs, (int)B);
            for (int64_t b = 0; b < B; ++b) {
                envelope_walker at = {0, first_x, spacing};
                envelope_walk(lines[b], envs[b], &at, X, {buf.out_values + b * X, buf.out_columns + b * X, 1});
            }
            /* the row of the chosen cell is the one the column pass chose in
             * the column the row pass chose */
            for (int64_t c = 0; c < X; ++c) {
                if (c + AHEAD < X) {
                    const int64_t a = r0 + (c + AHEAD) * Y;
                    prefetch_write(values + a);
                    prefetch_write(index_x + a);
                    prefetch_write(index_y + a);
                }
                for (int64_t b = 0; b < B; ++b) {
                    const int64_t at = r0 + b + c * Y;
                    const int64_t j = buf.out_columns[b * X + c];
                    values[at] = buf.out_values[b * X + c];
                    index_x[at] = (int32_t)(j + 1);
                    index_y[at] = buf.band_rows[b * N + j] + 1;
                }
            }
        }
    });
}
