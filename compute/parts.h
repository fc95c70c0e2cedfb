/* Running a piece of compute in parts on several threads: part 0 on the
 * calling thread, the others on threads of their own, all joined before
 * the call returns. Whoever splits work this way keeps every output
 * element to one part, formed in the order one thread would use, so the
 * results have the same bits for every number of parts. */
#ifndef BLOCKFIT_PARTS_H
#define BLOCKFIT_PARTS_H

#include "compute/compiler.h"

#include <stdint.h>

#if BLOCKFIT_POSIX_THREADS
#include <pthread.h>
#endif

#include <atomic>
#include <exception>
#include <thread>
#include <utility>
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

/* A count of parts asked for, brought into 1 .. MOST_PARTS. */
static inline int parts_within_limits(int parts)
{
    return parts < 1 ? 1 : parts > (int)MOST_PARTS ? (int)MOST_PARTS : parts;
}

/* Memory a team is about to write, made resident on the calling thread
 * first: one touch a page (4 KB or more), each byte keeping what it holds.
 * Fresh memory (a result just created, scratch just taken) is mapped only
 * when first touched, and threads that fault pages in at the same time
 * wait on one another, far longer than one thread faulting them all. On
 * memory already resident it costs one atomic or a page. */
static inline void fault_in(void *p, int64_t bytes)
{
    unsigned char *b = (unsigned char *)p;
    for (int64_t k = 0; k < bytes; k += 4096) write_in_place(b + k);
}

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

/* The stack of a part's thread where the caller may choose it: the
 * system's default is more than the C library keeps for reuse, so each
 * call would map and unmap most of its threads' stacks, which slows
 * starting and joining them; a part's deepest frames take tens of
 * kilobytes. */
static const size_t PART_STACK = (size_t)1 << 20;

/* A thread running job(), which must outlive it. start is false when no
 * thread could be started. */
class part_thread {
public:
    template <class Job>
    bool start(Job *job)
    {
#if BLOCKFIT_POSIX_THREADS
        pthread_attr_t attr;
        if (pthread_attr_init(&attr) != 0) return false;
        pthread_attr_setstacksize(&attr, PART_STACK);
        const bool started = pthread_create(&handle_, &attr, &run<Job>, job) == 0;
        pthread_attr_destroy(&attr);
        return started;
#else
        try {
            handle_ = std::thread([job] { (*job)(); });
        } catch (const std::exception &) {
            return false;
        }
        return true;
#endif
    }
    void join()
    {
#if BLOCKFIT_POSIX_THREADS
        pthread_join(handle_, nullptr);
#else
        handle_.join();
#endif
    }

private:
#if BLOCKFIT_POSIX_THREADS
    template <class Job>
    static void *run(void *job)
    {
        (*(Job *)job)();
        return nullptr;
    }
    pthread_t handle_;
#else
    std::thread handle_;
#endif
};

/* Part t of a run, as a job a thread runs. */
template <class Part>
struct part_job {
    Part *part;
    int t;
    void operator()() const { (*part)(t); }
};

/* Runs part(t) for t = 0 .. parts - 1. A part whose thread cannot be
 * started runs on the calling thread after part 0. part must not throw. */
template <class Part>
void run_parts(int parts, Part part)
{
    std::vector<part_thread> workers;
    std::vector<part_job<Part>> jobs;
    std::vector<int> left;
    try {
        workers.reserve(parts);
        jobs.reserve(parts);
        left.reserve(parts);
    } catch (const std::exception &) {
        for (int t = 0; t < parts; ++t) part(t);
        return;
    }
    /* reserved: the jobs do not move while their threads read them */
    for (int t = 1; t < parts; ++t) jobs.push_back({&part, t});
    for (int t = 1; t < parts; ++t) {
        part_thread worker;
        if (worker.start(&jobs[t - 1]))
            workers.push_back(std::move(worker));
        else
            left.push_back(t);
    }
    part(0);
    for (int t : left) part(t);
    for (part_thread &worker : workers) worker.join();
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
    std::vector<part_thread> workers;
    std::atomic<bool> go(false);
    part_team team(1);
    auto member = [&](int t) {
        while (!go.load(std::memory_order_acquire)) std::this_thread::yield();
        body(t, team);
    };
    std::vector<part_job<decltype(member)>> jobs;
    try {
        workers.reserve(parts > 1 ? parts - 1 : 0);
        jobs.reserve(parts > 1 ? parts - 1 : 0);
    } catch (const std::exception &) {
        parts = 1;
    }
    /* a member is started only once the one before it has been */
    for (int t = 1; t < parts; ++t) {
        jobs.push_back({&member, t});
        part_thread worker;
        if (!worker.start(&jobs.back())) break;
        workers.push_back(std::move(worker));
    }
    team.size_ = (int)workers.size() + 1;
    go.store(true, std::memory_order_release);
    body(0, team);
    for (part_thread &worker : workers) worker.join();
}

/* A team kept for the whole of a driver's loop: the driver runs on the
 * calling thread (part 0) and hands the team one stage at a time, work
 * over n units that the members (the driver among them) take one at a
 * time as each comes free. Who runs a unit must change nothing: each
 * unit writes outputs of its own. Between stages the members wait at
 * the team's meeting point while the driver works alone, so threads are
 * started once for the whole loop, not once a stage. */
class part_crew {
public:
    /* unit(k) for k = 0 .. n - 1 on every member; from the driver only. */
    template <class Unit>
    void each(int64_t n, const Unit &unit)
    {
        call_ = &call<Unit>;
        context_ = &unit;
        n_ = n;
        next_.store(0, std::memory_order_relaxed);
        team_->meet();
        work();
        team_->meet();
    }
    /* How many members the crew has. */
    int size() const { return team_->size(); }

private:
    template <class Unit>
    static void call(const void *unit, int64_t k)
    {
        (*(const Unit *)unit)(k);
    }
    void work()
    {
        for (int64_t k = next_.fetch_add(1, std::memory_order_relaxed); k < n_;
             k = next_.fetch_add(1, std::memory_order_relaxed))
            call_(context_, k);
    }
    /* a member other than the driver: each stage until dismissed */
    void serve(part_team &team)
    {
        for (;;) {
            team.meet();
            if (done_) return;
            work();
            team.meet();
        }
    }
    part_team *team_ = nullptr;
    void (*call_)(const void *, int64_t) = nullptr;
    const void *context_ = nullptr;
    int64_t n_ = 0;
    bool done_ = false;
    std::atomic<int64_t> next_{0};
    template <class Driver>
    friend void run_crew(int parts, Driver driver);
};

/* Runs driver(crew) on the calling thread with a crew of up to `parts`
 * members (fewer when threads cannot be started). driver must not throw. */
template <class Driver>
void run_crew(int parts, Driver driver)
{
    part_crew crew;
    run_team(parts, [&](int t, part_team &team) {
        if (t != 0) {
            crew.serve(team);
            return;
        }
        crew.team_ = &team;
        driver(crew);
        crew.done_ = true;
        team.meet();
    });
}

#endif
