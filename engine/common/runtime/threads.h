// Thread counts, short-lived worker threads, and the batch helpers.
#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <vector>

#include "auralith.h"
#include "ggml.h"
#include "runtime/session.h"

struct ggml_backend_sched;
struct ggml_tensor;

namespace auralith {

// Processors in the affinity mask, else the hardware concurrency, else 1.
int32_t processor_count();

// Whole processors of a cgroup CPU quota, rounded up; 0 when there is none.
// From a quota and period in microseconds (cgroup v1's cpu.cfs_quota_us and
// cpu.cfs_period_us, -1: none) or from cgroup v2's "cpu.max" text
// ("max 100000", "150000 100000").
int32_t quota_cpus_from(long long quota_us, long long period_us);
int32_t quota_cpus_from_cpu_max(const char *text);

// The smallest quota of this process's cgroup and its parents, v2 or v1; 0: none.
int32_t cgroup_quota_cpus();

// The processors this process may use: the affinity mask's count, capped by
// the cgroup's CPU quota.
int32_t usable_processors();

// A session's requested count: above usable_processors() it is capped there,
// with a log line (more threads than processors only wait on each other in
// ggml's spinning barrier); 0, the automatic count, stays.
int32_t capped_thread_request(int32_t requested);

// The request, or all usable processors for 0 or below, at most those.
int32_t thread_count_for(int32_t requested);

// One look at the kernel's run queue: runnable tasks of the whole machine and
// of this process (the caller among them).
struct RunQueueSample {
    int32_t running = 0;
    int32_t own = 0;
};

// The processors left to this process: the affinity mask's count, capped by
// the cgroup's CPU quota (0: none), less the tasks of other processes that
// were runnable in every sample (a task that briefly wakes is not a load);
// with a mask of fewer than the `online` processors, only those tasks the
// processors outside the mask cannot hold. At least 1.
int32_t free_processors_from(int32_t cpus, int32_t quota_cpus, const std::vector<RunQueueSample> &samples,
                             int32_t online = 0);

// The processors of the affinity mask, by number.
std::vector<int32_t> affinity_processors();

// One reading of /proc/stat's per-processor ticks (USER_HZ) and of this
// process's own CPU time, at a monotonic time in microseconds.
struct ProcessorTicks {
    uint64_t busy = 0;   // user, nice, system, irq, softirq, steal
    uint64_t total = 0;  // busy, idle and iowait
};
struct BusyReading {
    int64_t at_us = 0;
    std::vector<ProcessorTicks> processors;  // by number; empty: unreadable
    uint64_t own = 0;                        // this process's user + system ticks
};

// The processors of `mask` that other processes left idle between two
// readings: the mask's busy time less this process's own, rounded to whole
// processors, capped by the cgroup's quota (0: none); at least 1. The run
// queue cannot tell this: the others may be pinned to processors of their own.
// 0 when the readings give no sound figure (unreadable, out of order, apart
// by less than 20 ms or more than 3 s).
int32_t free_processors_from_busy(const std::vector<int32_t> &mask, int32_t quota_cpus, const BusyReading &before,
                                  const BusyReading &now);

// free_processors_from_busy since the previous reading where it gives one,
// else over a look of its own 25 ms long, else (no /proc/stat)
// free_processors_from over the run queue, a few samples apart; within 100 ms
// of a reading, that reading.
int32_t free_processor_count();

// The compute threads when a session asks for none: the free processors,
// at most 8, so that a run on a busy machine does not wait in ggml's spinning
// barrier for threads the scheduler cannot place.
int32_t default_compute_threads();

// The threads of a run, read at its first computation and kept until it ends:
// without a session count default_compute_threads(); with one, that count
// where the free processors hold it, else the free processors (a pool larger
// than the processors left to it collapses in ggml's spinning barrier).
int32_t session_compute_threads(SessionCore &s);

// The threads one computation takes now: at most `want`, at most what the
// free processors leave after this process's other computations in progress,
// at least 1. A run's count is read when it starts; two processes or sessions
// that start together each read the processors free, and their pools together
// would outnumber them and collapse in ggml's spinning barrier. Each graph
// therefore claims its threads again, and the claim is held until it ends.
int32_t compute_threads_from(int32_t want, int32_t free, int32_t held);
class ComputeThreads {
public:
    explicit ComputeThreads(int32_t want);
    ~ComputeThreads();
    ComputeThreads(const ComputeThreads &) = delete;
    ComputeThreads &operator=(const ComputeThreads &) = delete;
    int32_t count() const { return count_; }

private:
    int32_t count_ = 1;
};

// The most threads a one-token decoder step computes on; 0: the session's
// count. Measured with bench_cohere (8 x 1024 decoder, Q4_K, repacked): the
// step still gains from every thread up to 12, so by default it takes them
// all. set_decode_step_threads overrides it for the process (0: the default).
int32_t decode_step_threads();
void set_decode_step_threads(int32_t cap);

// ggml's thread-pool parameters for the sessions' pools: normal priority,
// no pinning (a pinned thread cannot leave a core another process holds), and
// the process-wide poll level, by which idle workers spin before they sleep.
ggml_threadpool_params compute_pool_params(int32_t threads);
void set_compute_poll(uint32_t level);  // 0 .. 100
uint32_t compute_poll();

// Gives every backend of sched that offers it the thread count; 0 or below:
// the processor count, at most 8. A null scheduler only computes the count.
int32_t set_backend_threads(ggml_backend_sched *sched, int32_t requested);

// Worker 0 is the caller; all are joined before the lowest-indexed worker's
// exception (or a thread start failure) is rethrown.
void run_on_threads(int n, const std::function<void(int worker)> &work);

// Calls fn once for every index in [0, count); true when every call did.
bool parallel_for_all(int count, int threads, const std::function<bool(int index)> &fn);

// The features of a batch's utterances, one worker per utterance up to the
// session's threads (n_threads 0 or below: the processors, at most 8).
// compute(i, threads_each, out, frames) fills utterance i's features and
// frame count; all is false when an item has no samples, a computation fails
// or gives no frame. us: the step's wall time.
struct BatchFeatures {
    std::vector<std::vector<float>> features;
    std::vector<int> frames;
    int64_t us = 0;
    bool all = false;
};
using FeatureStep = std::function<bool(int index, int32_t threads_each, std::vector<float> &out, int32_t &frames)>;
BatchFeatures batch_features(const float *const *samples, const int *counts, int n, int32_t n_threads,
                             const FeatureStep &compute);

void fill_pad_attn_mask(ggml_tensor *mask, const std::vector<int> &lengths, int T, int n);
void fill_pad_valid_mask(ggml_tensor *mask, const std::vector<int> &lengths, int T, int n);

void pack_batch_features(std::vector<float> &out, const std::vector<const float *> &features,
                         const std::vector<int> &frames, int rows, int T);

UtteranceResult snapshot_result(const auralith_session *session, auralith_status status);

auralith_status run_batch_rows(auralith_session *session, int n, const float *rows, int64_t row_length,
                               int64_t encoder_us, int64_t features_us,
                               const std::function<auralith_status(int index, const float *row)> &step);

auralith_status run_batch_serial_driver(auralith_session *session, const float *const *samples, const int *counts,
                                        int n, const std::function<auralith_status(const float *, int)> &step);

// Memory (7), the backend (8) and the abort (13) fail the machinery every
// utterance of a batch shares, not the utterance: they end the whole batch.
bool stops_the_batch(auralith_status status);

// The way into every family's run_batch, with auralith_run's rules: a busy
// session answers 22; one with an open stream answers 1 and keeps the
// stream's result; an item holding a sample that is NaN or infinite refuses
// the whole call with 1; otherwise the previous batch's results go and
// `batch` runs, and its failure after the abort callback stopped it is 13.
auralith_status run_batch_entry(auralith_session *session, const float *const *samples, const int *counts, int n,
                                const std::function<auralith_status()> &batch);

}  // namespace auralith
