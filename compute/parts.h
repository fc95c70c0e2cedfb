/* Running a piece of compute in parts on several threads: part 0 on the
 * calling thread, the others on threads of their own, all joined before
 * the call returns. Whoever splits work this way keeps every output
 * element to one part, formed in the order one thread would use, so the
 * results have the same bits for every number of parts. */
#ifndef BLOCKFIT_PARTS_H
#define BLOCKFIT_PARTS_H

#include <exception>
#include <thread>
#include <vector>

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

#endif
