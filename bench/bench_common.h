// Clocks, argument parsing and the memory high-water mark shared by the benchmarks.
#pragma once

#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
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

// Pins this process (its later threads and children too) to a processor
// list such as "0,1" or "0-7"; an empty list changes nothing. False when
// the list is malformed or the kernel refuses it.
inline bool pin_to_cpus(const std::string &list) {
    if (list.empty()) return true;
    cpu_set_t set;
    CPU_ZERO(&set);
    for (const char *p = list.c_str(); *p;) {
        char *end = nullptr;
        const long first = std::strtol(p, &end, 10);
        if (end == p || first < 0 || first >= CPU_SETSIZE) return false;
        long last = first;
        p = end;
        if (*p == '-') {
            last = std::strtol(p + 1, &end, 10);
            if (end == p + 1 || last < first || last >= CPU_SETSIZE) return false;
            p = end;
        }
        for (long c = first; c <= last; ++c) CPU_SET(int(c), &set);
        if (*p == ',')
            ++p;
        else if (*p)
            return false;
    }
    return sched_setaffinity(0, sizeof set, &set) == 0;
}

// The least and the middle of a set of figures.
struct MinMedian {
    double min = 0, median = 0;
};
inline MinMedian min_median(std::vector<double> v) {
    if (v.empty()) return {};
    std::sort(v.begin(), v.end());
    return {v.front(), v[v.size() / 2]};
}

// A "Name: <n> kB" line of /proc/self/status in MiB; -1 when it is missing.
inline double status_mib(const char *name) {
    double mib = -1;
    if (FILE *f = std::fopen("/proc/self/status", "r")) {
        char line[256];
        const size_t len = std::strlen(name);
        long kib = 0;
        while (std::fgets(line, sizeof line, f)) {
            if (std::strncmp(line, name, len) == 0 && line[len] == ':' &&
                std::sscanf(line + len + 1, "%ld kB", &kib) == 1) {
                mib = double(kib) / 1024.0;
                break;
            }
        }
        std::fclose(f);
    }
    return mib;
}

// The resident high-water mark in MiB, from VmHWM (getrusage's figure as a
// fallback where /proc is missing).
inline double peak_mib() {
    if (const double mib = status_mib("VmHWM"); mib >= 0) return mib;
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    return double(ru.ru_maxrss) / 1024.0;
}

// The resident set in MiB: anonymous and file-backed pages (RssAnon and
// RssFile of /proc/self/status; zeros where /proc is missing).
struct Resident {
    double anon = 0, file = 0;
};
inline Resident resident_now() { return {std::max(0.0, status_mib("RssAnon")), std::max(0.0, status_mib("RssFile"))}; }

// The resident set sampled every millisecond on a thread of its own, so that
// each phase of a run gets its own peak (the high-water mark has one for the
// whole process).
class ResidentSampler {
public:
    ResidentSampler() : thread_([this] { loop(); }) {}
    ~ResidentSampler() {
        stop_ = true;
        thread_.join();
    }
    ResidentSampler(const ResidentSampler &) = delete;
    ResidentSampler &operator=(const ResidentSampler &) = delete;

    // The highest resident MiB sampled between two wall_now() readings.
    double peak_mib(double from, double to) {
        std::lock_guard<std::mutex> lock(mutex_);
        double best = 0;
        for (const auto &[t, mib] : samples_)
            if (t >= from && t <= to) best = std::max(best, mib);
        return best;
    }

    // Prints the peaks of the load and of one run's phases, the run split by
    // its stage times: the front end first, the decoder last, the encoder
    // between.
    void print_run_phases(const char *indent, int threads, double load_start, double load_end, double start, double end,
                          double frontend_ms, double decoder_ms) {
        const double fe_end = start + frontend_ms / 1e3;
        const double dec_start = std::max(fe_end, end - decoder_ms / 1e3);
        std::printf(
            "%speak resident by phase, %d threads: load %.0f MiB, front end %.0f MiB, encoder %.0f MiB, decoder "
            "%.0f MiB\n",
            indent, threads, peak_mib(load_start, load_end), peak_mib(start, fe_end), peak_mib(fe_end, dec_start),
            peak_mib(dec_start, end));
    }

private:
    void loop() {
        const double page_mib = double(sysconf(_SC_PAGESIZE)) / 1048576.0;
        while (!stop_) {
            long size = 0, pages = 0;
            if (FILE *f = std::fopen("/proc/self/statm", "r")) {
                if (std::fscanf(f, "%ld %ld", &size, &pages) != 2) pages = 0;
                std::fclose(f);
            }
            {
                std::lock_guard<std::mutex> lock(mutex_);
                samples_.emplace_back(wall_now(), double(pages) * page_mib);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
    std::atomic<bool> stop_{false};
    std::mutex mutex_;
    std::vector<std::pair<double, double>> samples_;
    std::thread thread_;
};

// A batch of clips as run_batch takes them.
struct ClipBatch {
    std::vector<std::vector<float>> clips;
    std::vector<const float *> ptrs;
    std::vector<int> counts;
    int size() const { return int(clips.size()); }
};

// n clips of `seconds` at 16 kHz, make(samples, seed) with seeds first_seed,
// first_seed + 1, ...
template <class Make>
ClipBatch clip_batch(int n, int seconds, uint32_t first_seed, Make make) {
    ClipBatch b;
    for (int i = 0; i < n; ++i) b.clips.push_back(make(size_t(seconds) * 16000, first_seed + uint32_t(i)));
    for (const auto &c : b.clips) b.ptrs.push_back(c.data()), b.counts.push_back(int(c.size()));
    return b;
}

// "--name text", else the fallback.
inline std::string str_arg(int argc, char **argv, const char *name, const char *fallback) {
    for (int i = 1; i + 1 < argc; ++i)
        if (std::strcmp(argv[i], name) == 0) return argv[i + 1];
    return fallback;
}

// Writes a random model with write(path) in a child process, before any
// timing starts: its quantisation and staging memory stay out of the
// figures, the peak and a profile of the timed runs. A file already at path
// (a model directory kept between runs) is used as it is. False when the
// child fails.
template <class Write>
bool write_model_first(const std::string &path, Write write) {
    struct stat st {};
    if (stat(path.c_str(), &st) == 0 && st.st_size > 0) return true;
    const pid_t child = fork();
    if (child < 0) return false;
    if (child == 0) _exit(write(path) ? 0 : 1);
    int status = 0;
    if (waitpid(child, &status, 0) != child) return false;
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// The run's peak resident memory (MiB) beside the model file's size.
inline void print_peak_against_file(double peak, const std::string &model_file) {
    struct stat st {};
    stat(model_file.c_str(), &st);
    const double file_mib = double(st.st_size) / 1048576.0;
    std::printf("peak RSS %.0f MiB (process high-water mark after the runs), model file %.0f MiB, ratio %.2f\n", peak,
                file_mib, st.st_size > 0 ? peak / file_mib : 0.0);
}

// A CPU-bound load of its own: `n` child processes, each spinning on
// arithmetic until the load goes out of scope (they are killed and reaped
// then). Processes, not threads, so that the engine sees them as other
// programs' work.
class BusyLoad {
public:
    explicit BusyLoad(int n) {
        for (int i = 0; i < n; ++i) {
            const pid_t child = fork();
            if (child < 0) break;
            if (child == 0) {
                volatile unsigned long x = 1;
                for (;;) x = x * 6364136223846793005UL + 1442695040888963407UL;
            }
            children_.push_back(child);
        }
        // The children are running before any timing starts.
        const timespec settle = {0, 200000000};
        nanosleep(&settle, nullptr);
    }
    BusyLoad(const BusyLoad &) = delete;
    BusyLoad &operator=(const BusyLoad &) = delete;
    ~BusyLoad() {
        for (pid_t c : children_) kill(c, SIGKILL);
        for (pid_t c : children_) waitpid(c, nullptr, 0);
    }
    int size() const { return int(children_.size()); }

private:
    std::vector<pid_t> children_;
};

}  // namespace bench
