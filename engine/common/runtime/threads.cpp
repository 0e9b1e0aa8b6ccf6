/*
 * Decides how many threads a computation may use, spreads work over threads, and carries batches
 * of utterances through a session. The affinity mask and the cgroup quota give the usable
 * processors; free_processor_count takes off the load of other processes read from /proc, and
 * ComputeThreads takes off what this process has already claimed. The cached figure, the claims,
 * the poll level and the step cap are process-wide and kept in atomics. run_on_threads carries
 * parallel_for_all, which in turn carries batch_features. run_batch_entry claims the session
 * around a callback, and the batch drivers store one snapshot per finished item in batch_results.
 */
#include "runtime/threads.h"

#include <dirent.h>
#include <sched.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>

#include "ggml-backend.h"

namespace auralith {

// Ids of the processors this thread may run on, in rising order. The result is empty when the set
// cannot be allocated or the kernel refuses the call, for instance because its own mask is wider
// than 1024 bits; processor_count then falls back to the hardware figure.
std::vector<int32_t> affinity_processors() {
    std::vector<int32_t> mask;
    cpu_set_t *set = CPU_ALLOC(1024);
    if (!set) return mask;
    const size_t size = CPU_ALLOC_SIZE(1024);
    CPU_ZERO_S(size, set);
    if (sched_getaffinity(0, size, set) == 0) {
        for (int32_t cpu = 0; cpu < 1024; ++cpu) {
            if (CPU_ISSET_S(size_t(cpu), size, set)) mask.push_back(cpu);
        }
    }
    CPU_FREE(set);
    return mask;
}

int32_t processor_count() {
    int32_t count = int32_t(affinity_processors().size());
    if (count <= 0) count = int32_t(std::thread::hardware_concurrency());
    return count > 0 ? count : 1;
}

// Rounds up, so a part of a processor counts as a whole one: 150000 us per 100000 us gives 1 + 1 =
// 2. A result of 0 means no limit, which also covers the -1 that cgroup v1 uses for an unlimited
// quota.
int32_t quota_cpus_from(long long quota_us, long long period_us) {
    if (quota_us <= 0 || period_us <= 0) return 0;
    const long long whole = quota_us / period_us + (quota_us % period_us != 0);
    return int32_t(std::min<long long>(whole, INT32_MAX));
}

// Reads the "quota period" pair of cgroup v2: "200000 100000" gives 2, "max 100000" gives 0. The
// quota is scanned as a word first because it may be "max"; a number with anything behind it
// counts as no limit.
int32_t quota_cpus_from_cpu_max(const char *text) {
    if (!text) return 0;
    char quota[32] = {0};
    long long period = 0;
    if (std::sscanf(text, "%31s %lld", quota, &period) != 2 || std::strcmp(quota, "max") == 0) return 0;
    char *end = nullptr;
    const long long q = std::strtoll(quota, &end, 10);
    return end && *end == '\0' ? quota_cpus_from(q, period) : 0;
}

namespace {

// Returns at most 255 bytes. A file that cannot be opened and an empty one look the same to the
// caller, and both mean no figure.
std::string read_small_file(const std::string &path) {
    FILE *f = std::fopen(path.c_str(), "re");
    if (!f) return {};
    char text[256];
    const size_t got = std::fread(text, 1, sizeof text - 1, f);
    std::fclose(f);
    return std::string(text, got);
}

// The least positive figure of `quota` over dir + path and each parent up to
// dir itself (a container may list a path its own mount does not show).
template <class Quota>
int32_t least_quota_up(const std::string &dir, std::string path, const Quota &quota) {
    // Parents matter because a limit on a group also binds the groups below it. For path "/a/b"
    // the lookups are dir/a/b, dir/a and dir; a tighter quota on dir/a wins over a looser one on
    // dir/a/b.
    int32_t least = 0;
    for (;;) {
        const int32_t q = quota(dir + path);
        if (q > 0 && (least == 0 || q < least)) least = q;
        if (path.empty() || path == "/") return least;
        const size_t slash = path.find_last_of('/');
        path = slash == std::string::npos ? std::string() : path.substr(0, slash);
    }
}

}  // namespace

// Smallest CPU quota found over the process's cgroups and their parents, in whole processors; 0
// when none is set or readable.
int32_t cgroup_quota_cpus() {
    // Lines of /proc/self/cgroup: "0::/path" (v2), "4:cpu,cpuacct:/path" (v1).
    const std::string listing = read_small_file("/proc/self/cgroup");
    int32_t least = 0;
    const auto take = [&least](int32_t q) {
        if (q > 0 && (least == 0 || q < least)) least = q;
    };
    size_t at = 0;
    while (at < listing.size()) {
        size_t end = listing.find('\n', at);
        if (end == std::string::npos) end = listing.size();
        const std::string line = listing.substr(at, end - at);
        at = end + 1;
        // The line is split at its first two colons, so a path that holds colons itself stays
        // whole.
        const size_t c1 = line.find(':'), c2 = c1 == std::string::npos ? c1 : line.find(':', c1 + 1);
        if (c2 == std::string::npos) continue;
        const std::string controllers = line.substr(c1 + 1, c2 - c1 - 1), path = line.substr(c2 + 1);
        if (controllers.empty()) {
            take(least_quota_up("/sys/fs/cgroup", path, [](const std::string &d) {
                return quota_cpus_from_cpu_max(read_small_file(d + "/cpu.max").c_str());
            }));
            continue;
        }
        // The added commas make this a match on the whole name: ",cpu,cpuacct," contains ",cpu,"
        // while ",cpuset," and ",cpuacct," do not.
        if (("," + controllers + ",").find(",cpu,") == std::string::npos) continue;
        // The v1 controller may be mounted under either name; a directory that does not exist
        // reads as empty and adds no limit.
        for (const char *mount : {"/sys/fs/cgroup/cpu,cpuacct", "/sys/fs/cgroup/cpu"}) {
            take(least_quota_up(mount, path, [](const std::string &d) {
                const std::string q = read_small_file(d + "/cpu.cfs_quota_us");
                const std::string p = read_small_file(d + "/cpu.cfs_period_us");
                return q.empty() || p.empty() ? 0 : quota_cpus_from(std::atoll(q.c_str()), std::atoll(p.c_str()));
            }));
        }
    }
    return least;
}

// A quota limits processor time and does not show in the mask: with 16 processors in the mask and
// a quota of 4, more than 4 busy threads would be throttled, so the answer is 4.
int32_t usable_processors() {
    const int32_t cpus = processor_count();
    const int32_t quota = cgroup_quota_cpus();
    return quota > 0 ? std::min(cpus, quota) : cpus;
}

// A request of 0 or less means no choice was made and is passed on unchanged for the caller to
// resolve. With 8 usable processors, 32 becomes 8 with a warning; thread_count_for makes the same
// cut silently.
int32_t capped_thread_request(int32_t requested) {
    if (requested <= 0) return requested;
    const int32_t usable = usable_processors();
    if (requested <= usable) return requested;
    auralith_log(AURALITH_LOG_WARN, "auralith: %d threads asked for, %d processors usable: computing on %d",
                 int(requested), int(usable), int(usable));
    return usable;
}

int32_t thread_count_for(int32_t requested) {
    const int32_t cpus = usable_processors();
    return requested <= 0 ? cpus : std::min(requested, cpus);
}

// Estimate from run queue samples, used when tick counts give no answer. Take 8 processors, no
// quota, and samples whose running minus own is 5, 3 and 4: the least, 3, counts as steady load.
// With 8 online the result is 5; with 16 online the 8 outside the mask absorb those 3 and the
// result is 8. Without samples it is the plain limit.
int32_t free_processors_from(int32_t cpus, int32_t quota_cpus, const std::vector<RunQueueSample> &samples,
                             int32_t online) {
    int32_t limit = std::max<int32_t>(cpus, 1);
    if (quota_cpus > 0) limit = std::min(limit, quota_cpus);
    if (samples.empty()) return limit;
    int32_t others = INT32_MAX;
    for (const RunQueueSample &q : samples) others = std::min(others, std::max<int32_t>(q.running - q.own, 0));
    // The run queue is the whole machine's: the kernel moves the others to the
    // processors outside a smaller mask first, and only their overflow meets it.
    if (online > cpus && cpus > 0) others = std::max<int32_t>(others - (online - cpus), 0);
    return std::max<int32_t>(limit - others, 1);
}

// Estimate from two readings of the tick counters; 0 means they cannot be used, since a real
// answer is at least 1. Example: 8 processors in the mask, 800 ticks in total, 500 busy, 100 of
// them ours. The others hold 400 * 8 / 800 = 4 processors, so 4 are free, or 3 under a quota of 3.
int32_t free_processors_from_busy(const std::vector<int32_t> &mask, int32_t quota_cpus, const BusyReading &before,
                                  const BusyReading &now) {
    const int64_t apart_us = now.at_us - before.at_us;
    // Under 20 ms the counters have moved too few ticks to divide; past 3 s the average says
    // little about the load now.
    if (mask.empty() || apart_us < 20000 || apart_us > 3000000 || now.own < before.own) return 0;
    uint64_t busy = 0, total = 0;
    for (const int32_t cpu : mask) {
        if (cpu < 0 || size_t(cpu) >= before.processors.size() || size_t(cpu) >= now.processors.size()) return 0;
        const ProcessorTicks &a = before.processors[size_t(cpu)], &b = now.processors[size_t(cpu)];
        // A counter that ran backwards would wrap in the unsigned subtraction below, so the pair
        // is given up.
        if (b.busy < a.busy || b.total < a.total) return 0;
        busy += b.busy - a.busy;
        total += b.total - a.total;
    }
    if (total == 0) return 0;
    const int32_t cpus = int32_t(mask.size());
    // Our threads run on the mask too: only the rest of its busy time is the others'.
    const uint64_t own = now.own - before.own;
    const double others = double(busy > own ? busy - own : 0) * cpus / double(total);
    // Adding 0.5 before the cut to int rounds to the nearest processor: 2.4 others count as 2, 2.6
    // as 3.
    int32_t free = cpus - int32_t(std::min<double>(others + 0.5, cpus));
    if (quota_cpus > 0) free = std::min(free, quota_cpus);
    return std::max<int32_t>(free, 1);
}

namespace {

// Must stay above the 20000 us that free_processors_from_busy asks for between two readings, or
// the short look would yield 0.
constexpr long kShortLookUs = 25000;

int64_t monotonic_us() {
    timespec now = {0, 0};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return int64_t(now.tv_sec) * 1000000 + now.tv_nsec / 1000;
}

// /proc/stat's "cpuN user nice system idle iowait irq softirq steal ..." lines
// and /proc/self/stat's utime and stime; processors empty when unreadable.
BusyReading read_busy() {
    BusyReading r;
    r.at_us = monotonic_us();
    FILE *f = std::fopen("/proc/stat", "re");
    if (!f) return r;
    char line[512];
    while (std::fgets(line, sizeof line, f)) {
        if (std::strncmp(line, "cpu", 3) != 0) {
            if (!r.processors.empty()) break;  // the per-processor lines come first
            continue;
        }
        unsigned cpu = 0;
        unsigned long long t[8] = {0};
        if (std::sscanf(line, "cpu%u %llu %llu %llu %llu %llu %llu %llu %llu", &cpu, &t[0], &t[1], &t[2], &t[3], &t[4],
                        &t[5], &t[6], &t[7]) < 8 ||
            cpu >= 1024)
            continue;
        // Offline processors leave gaps in the numbering; their entries stay zero, so index and
        // processor id keep matching.
        if (r.processors.size() <= cpu) r.processors.resize(size_t(cpu) + 1);
        ProcessorTicks &p = r.processors[cpu];
        // Steal counts as busy because that time was not available here; idle and iowait go into
        // the total alone.
        p.busy = t[0] + t[1] + t[2] + t[5] + t[6] + t[7];
        p.total = p.busy + t[3] + t[4];
    }
    std::fclose(f);
    const std::string self = read_small_file("/proc/self/stat");
    // The command name may hold spaces and parentheses, so the fields are counted from the last
    // closing one.
    const size_t paren = self.rfind(')');
    unsigned long long utime = 0, stime = 0;
    // After the name: state, 10 fields, then utime and stime.
    if (paren == std::string::npos ||
        std::sscanf(self.c_str() + paren + 1, " %*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %llu %llu", &utime,
                    &stime) != 2) {
        // Without our own ticks our load would be taken for that of others. Emptying the list
        // makes free_processors_from_busy answer 0 and also skips the short look.
        r.processors.clear();
        return r;
    }
    // Both files count in the same clock ticks, which is what allows own to be subtracted from
    // busy.
    r.own = utime + stime;
    return r;
}

// The running count of /proc/loadavg ("0.50 0.40 0.30 3/512 1234"); -1 when unreadable.
int32_t machine_running() {
    FILE *f = std::fopen("/proc/loadavg", "re");
    if (!f) return -1;
    double a = 0, b = 0, c = 0;
    int running = -1, total = 0;
    if (std::fscanf(f, "%lf %lf %lf %d/%d", &a, &b, &c, &running, &total) != 5) running = -1;
    std::fclose(f);
    return running;
}

// This process's threads in state R.
int32_t own_running() {
    // At least 1 is returned, also when the directory cannot be read, since the thread asking is
    // itself running. A thread that ends between the listing and the open is skipped.
    DIR *dir = opendir("/proc/self/task");
    if (!dir) return 1;
    int32_t n = 0;
    char path[64], line[512];
    while (const dirent *e = readdir(dir)) {
        if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
        std::snprintf(path, sizeof path, "/proc/self/task/%.20s/stat", e->d_name);
        FILE *f = std::fopen(path, "re");
        if (!f) continue;
        const size_t got = std::fread(line, 1, sizeof line - 1, f);
        std::fclose(f);
        line[got] = '\0';
        // The state follows the command name's closing parenthesis.
        const char *paren = std::strrchr(line, ')');
        if (paren && paren[1] == ' ' && paren[2] == 'R') ++n;
    }
    closedir(dir);
    return std::max<int32_t>(n, 1);
}

// ggml's own default. Measured with bench_cohere beside 7 spinning processes
// on 15 processors: 8 threads at poll 0 ran 3.0 times their quiet time, at
// poll 50 1.0 times (sleeping workers wake late for every step's graph). The
// collapse on a fuller machine is in ggml's barrier, which spins without a
// poll level: every run computes on at most the free processors instead.
std::atomic<uint32_t> g_poll{50};
// Set by set_decode_step_threads; 0 means no cap, and decode_step_threads then answers
// kDecodeStepThreads.
std::atomic<int32_t> g_step_cap{0};
constexpr int32_t kDecodeStepThreads = 0;

}  // namespace

// Tries the cheapest source first: the kept figure, the ticks since the previous reading, the
// ticks over a 25 ms look, then the run queue. A call may therefore sleep, and callers that arrive
// meanwhile wait on the lock.
int32_t free_processor_count() {
    // Read again at most every 100 ms: decoders ask once per decode, streams once per chunk.
    static std::atomic<int64_t> read_at_us{INT64_MIN / 2};
    // Figures stored here are at least 1, so kept() can use 0 for "too old".
    static std::atomic<int32_t> last{0};
    const auto kept = [] {
        return monotonic_us() - read_at_us.load(std::memory_order_acquire) < 100000
                   ? last.load(std::memory_order_relaxed)
                   : 0;
    };
    if (const int32_t k = kept()) return k;
    // One reader at a time; the others take its figure.
    static std::mutex reading_lock;
    static BusyReading previous;
    const std::lock_guard<std::mutex> hold(reading_lock);
    // Checked again because a thread that waited for the lock usually finds the figure just stored
    // by the one before it.
    if (const int32_t k = kept()) return k;
    const int32_t quota = cgroup_quota_cpus();
    const std::vector<int32_t> mask = affinity_processors();
    BusyReading reading = read_busy();
    int32_t free = free_processors_from_busy(mask, quota, previous, reading);
    if (free == 0 && !reading.processors.empty()) {
        // No recent reading to measure from (a process's first run, a run after a pause or
        // after a long run): a short look of its own, a few ticks of each processor.
        const timespec pause = {0, kShortLookUs * 1000};
        nanosleep(&pause, nullptr);
        BusyReading later = read_busy();
        free = free_processors_from_busy(mask, quota, reading, later);
        reading = std::move(later);
    }
    // Kept for the next call, which measures the load since this moment without a sleep if it
    // comes within 3 s.
    previous = std::move(reading);
    if (free == 0) {
        std::vector<RunQueueSample> samples;
        // Three looks 1 ms apart: free_processors_from takes the least, so a task that ran for an
        // instant does not cost a thread.
        for (int i = 0; i < 3; ++i) {
            if (i > 0) {
                const timespec pause = {0, 1000000};
                nanosleep(&pause, nullptr);
            }
            RunQueueSample q;
            q.running = machine_running();
            if (q.running < 0) break;
            q.own = own_running();
            samples.push_back(q);
        }
        const long online = sysconf(_SC_NPROCESSORS_ONLN);
        free = free_processors_from(processor_count(), quota, samples,
                                    online > 0 ? int32_t(std::min<long>(online, INT32_MAX)) : 0);
    }
    last.store(free, std::memory_order_relaxed);
    // Stored after the figure with release order, so a thread that sees the new time through the
    // acquire load also sees the figure that goes with it.
    read_at_us.store(monotonic_us(), std::memory_order_release);
    return free;
}

namespace {
std::atomic<int32_t> g_claimed{0};  // threads of this process's computations in progress
}  // namespace

// The want is cut to what is free beyond the threads held, but stays at least 1 so a computation
// can proceed: want 8, free 6, held 4 gives 2, and held 10 gives 1.
int32_t compute_threads_from(int32_t want, int32_t free, int32_t held) {
    want = std::max(want, 1);
    return std::clamp(std::min(want, free - held), 1, want);
}

// Claims threads for the object's lifetime. With 8 free, a first computation that wants 6 gets 6
// and a second one beside it gets 2.
ComputeThreads::ComputeThreads(int32_t want) {
    const int32_t free = free_processor_count();
    int32_t held = g_claimed.load(std::memory_order_relaxed);
    do {
        // When another thread changed the total first, the exchange fails and reloads held, so the
        // count is worked out anew from the current claims.
        count_ = compute_threads_from(want, free, held);
    } while (!g_claimed.compare_exchange_weak(held, held + count_, std::memory_order_acq_rel));
}

// Gives back exactly the granted count, which may be less than was wanted.
ComputeThreads::~ComputeThreads() { g_claimed.fetch_sub(count_, std::memory_order_acq_rel); }

int32_t default_compute_threads() { return std::min<int32_t>(free_processor_count(), 8); }

// The first answer is kept in run_threads, so later calls get the same count even if the machine's
// load changes. A count set on the session is an upper limit and still yields to the free
// processors.
int32_t session_compute_threads(SessionCore &s) {
    if (s.run_threads < 1) {
        s.run_threads = s.n_threads > 0 ? std::min(s.n_threads, free_processor_count()) : default_compute_threads();
    }
    return s.run_threads;
}

ggml_threadpool_params compute_pool_params(int32_t threads) {
    ggml_threadpool_params p = ggml_threadpool_params_default(threads);
    p.prio = GGML_SCHED_PRIO_NORMAL;
    p.strict_cpu = false;
    p.poll = g_poll.load(std::memory_order_relaxed);
    return p;
}

int32_t decode_step_threads() {
    const int32_t cap = g_step_cap.load(std::memory_order_relaxed);
    return cap > 0 ? cap : kDecodeStepThreads;
}

void set_decode_step_threads(int32_t cap) { g_step_cap.store(std::max<int32_t>(cap, 0), std::memory_order_relaxed); }

void set_compute_poll(uint32_t level) { g_poll.store(std::min<uint32_t>(level, 100), std::memory_order_relaxed); }

uint32_t compute_poll() { return g_poll.load(std::memory_order_relaxed); }

// Returns the count it applied, also without a scheduler. A request of 0 or less becomes the
// processor count, at most 8.
int32_t set_backend_threads(ggml_backend_sched *sched, int32_t requested) {
    const int32_t count = requested > 0 ? requested : std::min<int32_t>(processor_count(), 8);
    if (!sched) return count;
    using set_threads_fn = void (*)(ggml_backend_t, int);
    const int n = ggml_backend_sched_get_n_backends(sched);
    for (int i = 0; i < n; ++i) {
        ggml_backend_t backend = ggml_backend_sched_get_backend(sched, i);
        ggml_backend_dev_t dev = backend ? ggml_backend_get_device(backend) : nullptr;
        ggml_backend_reg_t reg = dev ? ggml_backend_dev_backend_reg(dev) : nullptr;
        // The setter is looked up by name in the backend's registry, so backends that do not offer
        // it are passed over.
        auto fn =
            reg ? reinterpret_cast<set_threads_fn>(ggml_backend_reg_get_proc_address(reg, "ggml_backend_set_n_threads"))
                : nullptr;
        if (fn) fn(backend, count);
    }
    return count;
}

// Runs work(0) on the calling thread and work(1) to work(n - 1) on new ones, and returns after all
// have ended. Exceptions are caught per worker, because one that leaves a std::thread ends the
// process; the one with the lowest index is thrown again here.
void run_on_threads(int n, const std::function<void(int)> &work) {
    if (n <= 1) {
        work(0);
        return;
    }
    std::vector<std::exception_ptr> errors(static_cast<size_t>(n));
    std::vector<std::thread> threads;
    // Reserved before the first start, so emplace_back does not have to reallocate while threads
    // are running.
    threads.reserve(size_t(n - 1));
    bool started_all = true;
    for (int w = 1; w < n; ++w) {
        try {
            threads.emplace_back([&errors, &work, w] {
                try {
                    work(w);
                } catch (...) {
                    errors[size_t(w)] = std::current_exception();
                }
            });
        } catch (...) {
            // The threads already running take the caller's share.
            errors[0] = std::current_exception();
            // The caller then skips work(0). The start failure sits in errors[0] and is thrown
            // after the join, even if the other workers finished their part.
            started_all = false;
            break;
        }
    }
    if (started_all) {
        try {
            work(0);
        } catch (...) {
            errors[0] = std::current_exception();
        }
    }
    // Joined before anything is thrown: the threads refer to errors and work, and destroying a
    // joinable std::thread ends the process.
    for (std::thread &t : threads) t.join();
    for (const std::exception_ptr &e : errors) {
        if (e) std::rethrow_exception(e);
    }
}

// Calls fn for the items 0 to count - 1 and tells whether all returned true. A false does not stop
// the rest. Items are handed out one by one, so a slow item does not hold up those behind it while
// other workers are free.
bool parallel_for_all(int count, int threads, const std::function<bool(int)> &fn) {
    if (count < 1) return true;
    if (threads < 1) threads = processor_count();
    const int workers = std::min(count, threads);
    std::atomic<int> next{0};
    std::atomic<bool> all_true{true};
    auto worker = [&](int) {
        for (;;) {
            // Relaxed order is enough: the addition alone gives out each index once, and the join
            // makes the workers' writes visible before all_true is read.
            const int i = next.fetch_add(1, std::memory_order_relaxed);
            if (i >= count) return;
            if (!fn(i)) all_true.store(false, std::memory_order_relaxed);
        }
    };
    if (workers == 1) {
        worker(0);
    } else {
        // A start failure leaves worker 0 without work so the started threads drain the items.
        run_on_threads(workers, worker);
    }
    return all_true.load();
}

namespace {

// Writes n rows of T values. With T = 4, n = 2 and lengths {2}, row 0 is inside, inside, outside,
// outside, and row 1, which has no length, is all outside. A tensor too small for n * T floats is
// left untouched.
void fill_mask(ggml_tensor *mask, const std::vector<int> &lengths, int T, int n, float inside, float outside) {
    if (!mask || T <= 0 || n <= 0) return;
    std::vector<float> values(size_t(n) * size_t(T), outside);
    for (int i = 0; i < n; ++i) {
        const int len = i < int(lengths.size()) ? std::min(lengths[size_t(i)], T) : 0;
        for (int t = 0; t < len; ++t) values[size_t(i) * size_t(T) + size_t(t)] = inside;
    }
    if (ggml_nbytes(mask) < values.size() * sizeof(float)) return;
    ggml_backend_tensor_set(mask, values.data(), 0, values.size() * sizeof(float));
}

}  // namespace

// Values for a mask that is added to scores before a softmax: 0 changes nothing and -1e30 leaves
// padding practically no weight. Being finite, it keeps a fully masked row from turning into NaN
// as minus infinity would.
void fill_pad_attn_mask(ggml_tensor *mask, const std::vector<int> &lengths, int T, int n) {
    fill_mask(mask, lengths, T, n, 0.0f, -1e30f);
}

void fill_pad_valid_mask(ggml_tensor *mask, const std::vector<int> &lengths, int T, int n) {
    fill_mask(mask, lengths, T, n, 1.0f, 0.0f);
}

// Computes the features of n utterances side by side. One that fails does not stop the others: it
// keeps 0 frames, which pack_batch_features skips, and turns the all flag false. The time is wall
// time for the whole batch, not a sum over workers.
BatchFeatures batch_features(const float *const *samples, const int *counts, int n, int32_t n_threads,
                             const FeatureStep &compute) {
    BatchFeatures b;
    if (!samples || !counts || n <= 0) return b;
    const int32_t threads = n_threads > 0 ? n_threads : thread_count_for(8);
    const int32_t workers = std::max(1, std::min(threads, n));
    // Threads are shared between the workers, rounded down: 8 threads for 3 utterances give 3
    // workers with 2 threads, while 4 threads for 8 utterances give 4 workers with 1.
    const int32_t each = std::max(1, workers > 1 ? threads / workers : threads);
    b.features.resize(static_cast<size_t>(n));
    b.frames.assign(static_cast<size_t>(n), 0);
    const int64_t t0 = ggml_time_us();
    b.all = parallel_for_all(n, workers, [&](int i) {
        if (!samples[i] || counts[i] <= 0) return false;
        int32_t T = 0;
        if (!compute(i, each, b.features[size_t(i)], T) || T <= 0) return false;
        b.frames[size_t(i)] = T;
        return true;
    });
    b.us = ggml_time_us() - t0;
    return b;
}

// Packs into n blocks of rows * T values, zero-padded at the end of each row. Longer utterances
// are cut to T frames; those with null features or no frame count stay zero.
void pack_batch_features(std::vector<float> &out, const std::vector<const float *> &features,
                         const std::vector<int> &frames, int rows, int T) {
    const int n = int(features.size());
    out.assign(n > 0 && rows > 0 && T > 0 ? size_t(n) * size_t(rows) * size_t(T) : 0, 0.0f);
    if (n <= 0 || rows <= 0 || T <= 0) return;
    for (int i = 0; i < n; ++i) {
        const int len = std::min(i < int(frames.size()) ? frames[size_t(i)] : 0, T);
        if (len <= 0 || !features[size_t(i)]) continue;
        for (int r = 0; r < rows; ++r) {
            // The source stride is the utterance's full frame count, not the cut len, while the
            // target stride is T. With rows = 2, T = 4 and 3 frames, row 1 of utterance 1 is read
            // from offset 3 and written at (1 * 2 + 1) * 4 = 12.
            const float *src = features[size_t(i)] + size_t(r) * size_t(frames[size_t(i)]);
            std::copy(src, src + len, out.begin() + std::ptrdiff_t((size_t(i) * size_t(rows) + size_t(r)) * size_t(T)));
        }
    }
}

// Copies the result and leaves the session's own in place. The truncated and repetition flags are
// not carried over; the status has to tell of them.
UtteranceResult snapshot_result(const auralith_session *s, auralith_status status) {
    UtteranceResult r;
    r.status = status;
    if (!s) return r;
    r.tokens = s->tokens;
    r.words = s->words;
    r.segments = s->segments;
    r.speaker_turns = s->speaker_turns;
    r.text = s->text;
    r.raw_text = s->raw_text;
    r.language = s->language;
    r.code = s->code;
    r.has_result = s->has_result;
    r.t_features_us = s->t_features_us;
    r.t_encoder_us = s->t_encoder_us;
    r.t_decoder_us = s->t_decoder_us;
    return r;
}

// Runs step on each row of a batch whose features and encoder output were computed together. A
// failed row is recorded with its status and the loop goes on, so OK here does not mean that all
// rows succeeded. An abort keeps the rows already stored.
auralith_status run_batch_rows(auralith_session *s, int n, const float *rows, int64_t row_length, int64_t encoder_us,
                               int64_t features_us, const std::function<auralith_status(int, const float *)> &step) {
    if (n < 1) return AURALITH_STATUS_OK;
    if (!s || !rows || row_length < 0) return AURALITH_STATUS_INVALID_ARGUMENT;
    // The shared work ran once, so each row reports an equal part: 100 us over 3 rows gives 33,
    // the remainder being dropped.
    const int64_t enc_share = n == 1 ? encoder_us : encoder_us / n;
    const int64_t feat_share = n == 1 ? features_us : features_us / n;
    for (int i = 0; i < n; ++i) {
        if (s->abort_callback && s->abort_callback(s->abort_user_data)) {
            s->aborted = true;
            return AURALITH_STATUS_ABORTED;
        }
        clear_result(s);
        const auralith_status status = step(i, rows + int64_t(i) * row_length);
        UtteranceResult r = snapshot_result(s, status);
        r.t_features_us = feat_share;
        r.t_encoder_us = enc_share;
        s->batch_results.push_back(std::move(r));
    }
    return AURALITH_STATUS_OK;
}

// Runs the utterances one after another and stores one entry per item, so index i of batch_results
// belongs to sample i when called on an empty list. A missing or empty sample gets an entry with
// the invalid-argument status instead of ending the batch.
auralith_status run_batch_serial_driver(auralith_session *s, const float *const *samples, const int *counts, int n,
                                        const std::function<auralith_status(const float *, int)> &step) {
    if (!s) return AURALITH_STATUS_INVALID_ARGUMENT;
    bool stop = false;
    for (int i = 0; i < n; ++i) {
        if (s->abort_callback && s->abort_callback(s->abort_user_data)) {
            s->aborted = true;
            s->truncated = stop;
            return AURALITH_STATUS_ABORTED;
        }
        clear_result(s);
        s->t_features_us = s->t_encoder_us = s->t_decoder_us = 0;
        s->truncated = false;
        s->repetition = false;
        const float *x = samples ? samples[i] : nullptr;
        const int count = counts ? counts[i] : 0;
        const auralith_status status = (!x || count <= 0) ? AURALITH_STATUS_INVALID_ARGUMENT : step(x, count);
        // Despite its name, stop does not end the loop. It remembers that some item was cut short,
        // since s->truncated is reset for each item and set from it at the end.
        if (status == AURALITH_STATUS_TRUNCATED || status == AURALITH_STATUS_REPETITION) stop = true;
        // A failed status may still come with a usable partial result, which is kept; otherwise
        // the entry carries the status alone.
        if (status == AURALITH_STATUS_OK || s->has_result) {
            s->batch_results.push_back(snapshot_result(s, status));
        } else {
            UtteranceResult empty;
            empty.status = status;
            s->batch_results.push_back(std::move(empty));
        }
    }
    s->truncated = stop;
    return AURALITH_STATUS_OK;
}

bool stops_the_batch(auralith_status st) {
    return st == AURALITH_STATUS_OUT_OF_MEMORY || st == AURALITH_STATUS_BACKEND_ERROR || st == AURALITH_STATUS_ABORTED;
}

// Claims the session for the whole batch and checks the samples before any work starts. Null or
// empty items pass the check, leaving their handling to the callback.
auralith_status run_batch_entry(auralith_session *s, const float *const *samples, const int *counts, int n,
                                const std::function<auralith_status()> &batch) {
    if (!s) return AURALITH_STATUS_INVALID_ARGUMENT;
    const SessionClaim claim(s);
    if (!claim.held()) return AURALITH_STATUS_SESSION_BUSY;
    if (s->stream_state == 1) return AURALITH_STATUS_INVALID_ARGUMENT;
    // Cleared after the busy and open-stream refusals, which thus leave earlier results alone, but
    // before the sample check, so a batch refused for a bad sample leaves none behind.
    s->batch_results.clear();
    for (int i = 0; samples && counts && i < n; ++i) {
        if (samples[i] && counts[i] > 0 && !finite_samples(samples[i], counts[i])) {
            return AURALITH_STATUS_INVALID_ARGUMENT;
        }
    }
    // Reset before the batch, or an abort of an earlier run would turn an ordinary failure of this
    // one into ABORTED.
    s->aborted = false;
    const auralith_status status = batch();
    // A stop inside a computation surfaces from the backend as its failure.
    return status != AURALITH_STATUS_OK && s->aborted ? AURALITH_STATUS_ABORTED : status;
}

}  // namespace auralith
