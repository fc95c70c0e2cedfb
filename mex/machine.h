/* What a front end asks of the machine: how many threads a call's
 * compute may use (run_parts, parts.h, runs them; the workers call
 * nothing of the host: no mx* or mex* function runs off the calling
 * thread), and how much memory the machine has. */
#ifndef BLOCKFIT_MACHINE_H
#define BLOCKFIT_MACHINE_H

#include <stdint.h>
#include <stdlib.h>

#include "compute/parts.h"

#include <thread>

#ifdef _WIN32
/* either may be set already (MinGW's C++ headers set NOMINMAX) */
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#else
#include <unistd.h>
#endif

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

/* The machine's physical memory in bytes (0 when it cannot be told). */
static inline double gw_physical_memory()
{
#ifdef _WIN32
    MEMORYSTATUSEX status;
    status.dwLength = sizeof status;
    return GlobalMemoryStatusEx(&status) ? (double)status.ullTotalPhys : 0.0;
#else
    const long pages = sysconf(_SC_PHYS_PAGES), size = sysconf(_SC_PAGE_SIZE);
    return pages > 0 && size > 0 ? (double)pages * (double)size : 0.0;
#endif
}

#endif
