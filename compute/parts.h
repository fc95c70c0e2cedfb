/* Running a piece of compute in parts on several threads: part 0 on the
 * calling thread, the others on threads of their own, all joined before
 * the call returns. Whoever splits work this way keeps every output
 * element to one part, formed in the order one thread would use, so the
 * results have the same bits for every number of parts. */
#ifndef BLOCKFIT_PARTS_H
#define BLOCKFIT_PARTS_H

#include <stdint.h>

#include <atomic>
#include <exception>
#include <thread>
#include <vector>

/* The most parts any call is split into. */
enum { MOST_PARTS = 64 };

/* When a call is worth splitting: its whole work (in the caller's units,
 * say stored values) reaches least_work, and each part still gets at
 * least least_per_part of the units the call shares out (list entries,
 * output elements, bands of rows). Below that, starting threads costs
 * more than it saves. */
struct part_rule {
    int64_t least_work, least_per_part;
};

/* The rules the calls split by. Starting a thread costs about what a
 * million stored values take to walk, so below that a call runs alone.
 * A part walking whole columns or list entries keeps 64 of them; a part
 * forming a range of output indices (the sums of featsum and the solver)
 * keeps 2048, a few pages of the output; a band of the transform's rows
 * splits from 64 thousand cells, two bands a part. */
static const part_rule PARTS_BY_COLUMNS = {(int64_t)1 << 20, 64};
static const part_rule PARTS_BY_INDICES = {(int64_t)1 << 20, 2048};
static const part_rule PARTS_BY_BANDS = {(int64_t)1 << 16, 2};

/* The units [begin, end) that part t of `parts` takes of n: contiguous,
 * in order, their sizes differing by at most one. */
struct part_span {
    int64_t begin, end;
};

static inline part_span span_of_part(int64_t n, int t, int parts)
{
    return {n * t / parts, n * (t + 1) / parts};
}

/* The one split rule: how many parts a call of `work` sharing out `units`
 * runs in, with `threads` allowed: as many as threads (at most
 * MOST_PARTS) while each part keeps rule.least_per_part units, and 1 when
 * the work is below rule.least_work. */
static inline int parts_for(int64_t work, int64_t units, part_rule rule, int threads)
{
    if (work < rule.least_work || threads <= 1) return 1;
    int64_t parts = threads < (int)MOST_PARTS ? threads : (int)MOST_PARTS;
    const int64_t room = rule.least_per_part > 0 ? units / rule.least_per_part : units;
    if (room < parts) parts = room;
    return parts > 1 ? (int)parts : 1;
}

/* Runs part(t) for t = 0 .. parts - 1. A part whose thread cannot be
 * started runs on the calling thread after part 0. part must not throw. */
template <class Part>
void run_parts(int parts, Part part)
{
    std::vector<std::thread> workers;
    std::vector<int> left;
    try {
        workers.reserve(parts);
        left.reserve(parts);
    } catch (const std::exception &) {
        for (int t = 0; t < parts; ++t) part(t);
        return;
    }
    for (int t = 1; t < parts; ++t) {
        try {
            workers.emplace_back(part, t);
        } catch (const std::exception &) {
            left.push_back(t);
        }
    }
    part(0);
    for (int t : left) part(t);
    for (std::thread &worker : workers) worker.join();
}

/* Parts that run side by side and meet between stages of one piece of
 * work (starting threads once costs less than starting them per stage:
 * on 15 cores, about half a millisecond). */
class part_team {
public:
    explicit part_team(int size) : size_(size), arrived_(0), round_(0) {}
    /* How many parts the team has: as many as could be started. */
    int size() const { return size_; }
    /* Waits until every part of the team has come here; what each part
     * wrote before is then seen by all. */
    void meet()
    {
        const int round = round_.load(std::memory_order_acquire);
        if (arrived_.fetch_add(1, std::memory_order_acq_rel) == size_ - 1) {
            arrived_.store(0, std::memory_order_relaxed);
            round_.store(round + 1, std::memory_order_release);
            return;
        }
        while (round_.load(std::memory_order_acquire) == round) std::this_thread::yield();
    }

private:
    int size_;
    std::atomic<int> arrived_, round_;
    template <class Body>
    friend void run_team(int parts, Body body);
};

/* Runs body(t, team) for t = 0 .. team.size() - 1, each on a thread of
 * its own, part 0 on the calling thread: a team of up to `parts`, smaller
 * when threads cannot be started (never a part waiting for one that
 * cannot run). body must not throw. */
template <class Body>
void run_team(int parts, Body body)
{
    std::vector<std::thread> workers;
    std::atomic<bool> go(false);
    part_team team(1);
    try {
        workers.reserve(parts > 1 ? parts - 1 : 0);
        for (int t = 1; t < parts; ++t)
            workers.emplace_back([&, t] {
                while (!go.load(std::memory_order_acquire)) std::this_thread::yield();
                body(t, team);
            });
    } catch (const std::exception &) {
    }
    team.size_ = (int)workers.size() + 1;
    go.store(true, std::memory_order_release);
    body(0, team);
    for (std::thread &worker : workers) worker.join();
}

#endif
