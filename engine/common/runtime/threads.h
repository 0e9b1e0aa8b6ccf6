// Thread counts, short-lived worker threads, and the batch helpers.
#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <vector>

#include "auralith.h"
#include "runtime/session.h"

struct ggml_backend_sched;
struct ggml_tensor;

namespace auralith {

// Processors in the affinity mask, else the hardware concurrency, else 1.
int32_t processor_count();

int32_t thread_count_for(int32_t requested);

// Gives every backend of sched that offers it the thread count; 0 or below:
// the processor count, at most 8. A null scheduler only computes the count.
int32_t set_backend_threads(ggml_backend_sched *sched, int32_t requested);

// Worker 0 is the caller; all are joined before the lowest-indexed worker's
// exception (or a thread start failure) is rethrown.
void run_on_threads(int n, const std::function<void(int worker)> &work);

// Calls fn once for every index in [0, count); true when every call did.
bool parallel_for_all(int count, int threads, const std::function<bool(int index)> &fn);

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

}  // namespace auralith
