/* The sum of the columns a list names, w += a(c) * column c in list order,
 * checked as it goes, every addition on the calling thread: featsum's
 * compute where the staged sum does not pay (blocks of one value, where
 * filing a piece writes more than adding it reads).
 *
 * Alone, the calling thread names each chunk of the list (entry to
 * column, data and length), fetches its coefficients, then checks and
 * adds its columns. With a second thread, that thread names the chunks
 * and fetches their coefficients, up to AHEAD_CHUNKS ahead, and the
 * calling thread only checks and adds. The second thread reads the list
 * and the coefficients, never a column: a column read first on one core
 * and then on another is served from the first core's cache, and adding
 * from there is slower than from memory. Every element receives its terms
 * in list order from one thread, so both give the same bits. */
#ifndef BLOCKFIT_LIST_SUM_H
#define BLOCKFIT_LIST_SUM_H

#include "compute/column_lists.h"

#include <atomic>
#include <thread>

/* The sum's coefficients (a(c) for the columns c < coefficients), its
 * output (m.dim elements: zeros, or a sum begun) and the kernels' form;
 * the staged sum's too. */
struct list_sum {
    const double *a;
    int64_t coefficients;
    double *out;
    block_form form;
};

/* A chunk's columns checked and added: true when every column passed.
 * Past a missing coefficient only the checks go on, so that a faulty
 * entry further on names the error. */
static inline bool add_list_chunk(const column_set &m, const list_sum &job, const list_chunk &k, double *coef)
{
    if (k.most >= job.coefficients) return named_columns_sound(m, k.cols, k.lens, k.count);
    return block_axpy_many_range_checked(job.out, k.cols, k.lens, coef, k.count, m.dim, {0, m.dim}, job.form);
}

/* The coefficients of a chunk's columns, into coef, when it has them all. */
static inline void fetch_coefficients(const list_sum &job, const list_chunk &k, double *coef)
{
    if (k.most >= job.coefficients) return;
    for (int64_t i = 0; i < k.count; ++i) coef[i] = job.a[k.numbers[i]];
}

/* The list's sum on the calling thread alone, a walk of one part; the
 * outcome and *top are the walk's. */
static inline list_walk sum_list_alone(const column_set &m, bool whole, const double *list, int64_t n,
                                       list_split split, const list_sum &job, int64_t *top)
{
    split.parts = 1;
    return walk_list_in_parts(m, whole, list, n, split, top, [&](int, const list_chunk &k) {
        double coef[LIST_CHUNK];
        fetch_coefficients(job, k, coef);
        return add_list_chunk(m, job, k, coef);
    });
}

/* How many chunks the naming may run ahead of the sum: enough to ride out
 * a slow chunk on either side. */
enum { AHEAD_CHUNKS = 4 };

/* A chunk named ahead of the sum: whether every entry named a column, and
 * the coefficients of its columns (k.most says whether it has them). */
struct named_chunk {
    list_chunk k;
    double coef[LIST_CHUNK];
    bool named;
};

/* sum_list_alone's outcome, *top and bits, a second thread naming the
 * chunks ahead; sum_list_alone itself when no second thread can be
 * started. split.go_on is asked on the calling thread, as in the walk. */
static inline list_walk sum_list_named_ahead(const column_set &m, bool whole, const double *list, int64_t n,
                                             list_split split, const list_sum &job, int64_t *top)
{
    const int64_t chunks = (n + LIST_CHUNK - 1) / LIST_CHUNK;
    std::atomic<int64_t> named(0), added(0);  /* chunks handed on by the naming, taken by the sum */
    std::atomic<bool> done(false);            /* the sum takes no more */
    std::atomic<named_chunk *> ring(nullptr);
    list_walk outcome = LIST_SOUND;
    int64_t most = -1;
    bool alone = false;
    run_team(2, [&](int t, part_team &team) {
        if (team.size() < 2) {
            alone = true;
            return;
        }
        if (t == 1) {
            /* the ring on the naming thread's own stack, which it keeps
             * until the sum is done with it */
            named_chunk slots[AHEAD_CHUNKS];
            ring.store(slots, std::memory_order_release);
            int64_t seen = -1;
            for (int64_t j = 0; j < chunks; ++j) {
                while (j - added.load(std::memory_order_acquire) >= AHEAD_CHUNKS && !done.load(std::memory_order_acquire))
                    std::this_thread::yield();
                if (done.load(std::memory_order_acquire)) break;
                named_chunk &s = slots[j % AHEAD_CHUNKS];
                s.k.most = seen;
                s.named = name_chunk(m, whole, list, j * LIST_CHUNK, n, 0, s.k);
                if (s.named) {
                    seen = s.k.most;
                    fetch_coefficients(job, s.k, s.coef);
                }
                named.store(j + 1, std::memory_order_release);
                if (!s.named) break;
            }
            while (!done.load(std::memory_order_acquire)) std::this_thread::yield();
            return;
        }
        named_chunk *slots = nullptr;
        while (!(slots = ring.load(std::memory_order_acquire))) std::this_thread::yield();
        for (int64_t j = 0; j < chunks; ++j) {
            if (split.go_on && (j + 1) % CHUNKS_BETWEEN_ASKS == 0 && !split.go_on(split.context)) {
                outcome = LIST_STOPPED;
                break;
            }
            while (named.load(std::memory_order_acquire) <= j) std::this_thread::yield();
            named_chunk &s = slots[j % AHEAD_CHUNKS];
            if (!s.named || !add_list_chunk(m, job, s.k, s.coef)) {
                outcome = LIST_FAULT;
                break;
            }
            most = s.k.most;
            added.store(j + 1, std::memory_order_release);
        }
        done.store(true, std::memory_order_release);
    });
    if (alone) return sum_list_alone(m, whole, list, n, split, job, top);
    if (outcome == LIST_SOUND) *top = most;
    return outcome;
}

#endif
