// A model's compute backends, their selection from the request, the guarded
// teardown of ggml objects and the scheduler allocation with buffer reports.
#pragma once

#include <cstdint>
#include <vector>

#include "auralith.h"
#include "ggml-backend.h"

struct ggml_context;

namespace auralith {

using BackendKind = int;

enum : BackendKind {
    BACKEND_KIND_UNKNOWN = 0,
    BACKEND_KIND_CPU = 1,
    BACKEND_KIND_METAL = 2,
    BACKEND_KIND_VULKAN = 3,
    BACKEND_KIND_CUDA = 4,
    BACKEND_KIND_ROCM = 5,
    BACKEND_KIND_SYCL = 6,
    BACKEND_KIND_ACCEL = 7,
    BACKEND_KIND_GPU = 8,
};

// Owns every backend in its list; the CPU backend is always present and last.
struct BackendSet {
    int32_t request = 0;
    ggml_backend_t primary = nullptr;
    BackendKind kind = BACKEND_KIND_UNKNOWN;
    std::vector<ggml_backend_t> backends;
};

const char *backend_kind_name(BackendKind kind);
BackendKind device_backend_kind(ggml_backend_dev_t device);

// Never throws; null when the device does not start.
ggml_backend_t init_device_backend(ggml_backend_dev_t device, const char *name);

// Device indices (into types) of the discrete GPUs, then the integrated ones.
std::vector<size_t> order_gpu_devices(const std::vector<enum ggml_backend_dev_type> &types);

ggml_backend_t find_gpu_backend(BackendKind kind, const char *name, BackendKind *out_kind);
void add_accel_backends(std::vector<ggml_backend_t> &backends, const char *name);

auralith_status select_backend(int32_t request, ggml_backend_dev_t device, const char *name, BackendSet &set);

// Frees the set's backends, last first. Buffers on them must be gone already.
void free_backend_set(BackendSet &set);

// Null-safe and never throw; a failure while freeing is logged and contained.
void guarded_backend_free(ggml_backend_t backend);
void guarded_buffer_free(ggml_backend_buffer_t buffer);
void guarded_sched_free(ggml_backend_sched_t sched);

void release_sched_and_ctx(ggml_backend_sched_t &sched, ggml_context *&ctx);
// The buffer, then the context its tensors were described in; both cleared.
void release_buffer_and_ctx(ggml_backend_buffer_t &buffer, ggml_context *&ctx);

// Allocates graph on sched and logs (level 4) each backend buffer whose size
// changed since this scheduler's last report. extent < 0: none printed.
bool sched_alloc_and_report(ggml_backend_sched_t sched, struct ggml_cgraph *graph, const char *owner, int32_t line,
                            int64_t extent);

}  // namespace auralith
