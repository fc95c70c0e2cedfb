/* Running a gateway's compute on several threads. The workers call
 * nothing of the host (no mx* or mex* function runs off the calling
 * thread), every output element is formed by one thread in the order a
 * single thread would use, so the results have the same bits for every
 * thread count; no thread outlives the call. */
#ifndef BLOCKFIT_THREADS_H
#define BLOCKFIT_THREADS_H

#include <stdint.h>
#include <stdlib.h>

#include <exception>
#include <thread>
#include <vector>

/* Threads a call may use: BLOCKFIT_THREADS when it is a whole number from
 * 1 (1: the calling thread alone), else every core the system reports. */
static inline int gw_thread_count()
{
    const char *text = getenv("BLOCKFIT_THREADS");
    if (text && *text) {
        char *end = nullptr;
        const long n = strtol(text, &end, 10);
        if (*end == '\0' && n >= 1) return n < 256 ? (int)n : 256;
    }
    const unsigned cores = std::thread::hardware_concurrency();
    return cores >= 1 ? (cores < 256 ? (int)cores : 256) : 1;
}

/* Runs part(t) for t = 0 .. parts - 1: part 0 on the calling thread, the
 * others on threads of their own. A part whose thread cannot be started
 * runs on the calling thread after part 0. part must not throw. */
template <class Part>
void gw_run_parts(int parts, Part part)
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

#endif
