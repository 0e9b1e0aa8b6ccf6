// Clocks and argument parsing shared by the benchmarks.
#pragma once

#include <time.h>

#include <cstdlib>
#include <cstring>

namespace bench {

inline double clock_seconds(clockid_t id) {
    timespec ts{};
    clock_gettime(id, &ts);
    return static_cast<double>(ts.tv_sec) + 1e-9 * static_cast<double>(ts.tv_nsec);
}
inline double wall_now() { return clock_seconds(CLOCK_MONOTONIC); }
inline double cpu_now() { return clock_seconds(CLOCK_PROCESS_CPUTIME_ID); }

// "--name value" as an integer, else the fallback.
inline int int_arg(int argc, char **argv, const char *name, int fallback) {
    for (int i = 1; i + 1 < argc; ++i)
        if (std::strcmp(argv[i], name) == 0) return std::atoi(argv[i + 1]);
    return fallback;
}

}  // namespace bench
