// Clocks, argument parsing and the memory high-water mark shared by the benchmarks.
#pragma once

#include <sys/resource.h>
#include <time.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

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

// "--name a,b,c" as integers, else the fallback.
inline std::vector<int> int_list(int argc, char **argv, const char *name, std::vector<int> fallback) {
    for (int i = 1; i + 1 < argc; ++i) {
        if (std::strcmp(argv[i], name) != 0) continue;
        std::vector<int> out;
        for (const char *p = argv[i + 1]; *p;) {
            out.push_back(std::atoi(p));
            while (*p && *p != ',') ++p;
            if (*p == ',') ++p;
        }
        return out;
    }
    return fallback;
}

// The resident high-water mark in MiB, from VmHWM (getrusage's figure as a
// fallback where /proc is missing).
inline double peak_mib() {
    if (FILE *f = std::fopen("/proc/self/status", "r")) {
        char line[256];
        long kib = -1;
        while (std::fgets(line, sizeof line, f))
            if (std::sscanf(line, "VmHWM: %ld kB", &kib) == 1) break;
        std::fclose(f);
        if (kib >= 0) return double(kib) / 1024.0;
    }
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    return double(ru.ru_maxrss) / 1024.0;
}

}  // namespace bench
