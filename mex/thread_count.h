/* How many threads a gateway's compute may use (run_parts, parts.h,
 * runs them). The workers call nothing of the host: no mx* or mex*
 * function runs off the calling thread. */
#ifndef BLOCKFIT_THREAD_COUNT_H
#define BLOCKFIT_THREAD_COUNT_H

#include <stdint.h>
#include <stdlib.h>

#include "compute/parts.h"

#include <thread>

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

#endif
