/*
 * Starts the ggml backends a model runs on, tears ggml objects down with exceptions contained, and
 * allocates graphs on schedulers while reporting buffer growth. select_backend turns a request, or
 * a device the caller picked, into a list with any GPU first, accelerators next and the CPU last;
 * ggml's scheduler prefers earlier backends and expects the CPU at the end. The set owns what was
 * started, even when selection fails partway, and free_backend_set releases it.
 * sched_alloc_and_report and guarded_sched_free share a mutex-guarded, process-wide table of last
 * reported sizes keyed by scheduler address.
 */
#include "runtime/backend_set.h"

#include <cstring>
#include <limits>
#include <mutex>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <utility>

#include "ggml.h"
#include "runtime/backends.h"
#include "runtime/env.h"
#include "runtime/run_stage.h"

namespace auralith {
namespace {

// Gives "?" for a null device or name, so the result can go straight into a format string or
// strstr.
const char *dev_name_or_unknown(ggml_backend_dev_t device) {
    const char *n = device ? ggml_backend_dev_name(device) : nullptr;
    return n ? n : "?";
}

bool prefix(const char *text, const char *start) { return std::strncmp(text, start, std::strlen(start)) == 0; }

// Test hook standing for a Metal GPU without simdgroup matrix multiplication.
bool metal_without_simdgroup_mm(ggml_backend_dev_t device) {
    // "*" matches every device; any other value matches devices whose name contains it.
    const char *hook = env_str("AURALITH_TEST_METAL_NO_SIMDGROUP_MM");
    if (!hook) return false;
    return std::strcmp(hook, "*") == 0 || std::strstr(dev_name_or_unknown(device), hook) != nullptr;
}

// What a request means in the two ways of selecting: searched is the kind looked for when no
// device is given, required the kind a given device must have.
struct RequestRow {
    BackendKind searched;  // 0: no search
    BackendKind required;  // 0: any device
};

// Indexed by the request value, so the rows must keep the order of the request enum, and a new
// request needs a row here as well as a higher bound in select_backend. The CPU rows search for
// nothing because select_backend starts the CPU directly.
constexpr RequestRow kRequests[] = {
    {BACKEND_KIND_GPU, BACKEND_KIND_UNKNOWN}, {BACKEND_KIND_UNKNOWN, BACKEND_KIND_CPU},
    {BACKEND_KIND_METAL, BACKEND_KIND_METAL}, {BACKEND_KIND_VULKAN, BACKEND_KIND_VULKAN},
    {BACKEND_KIND_UNKNOWN, BACKEND_KIND_CPU}, {BACKEND_KIND_CUDA, BACKEND_KIND_CUDA},
    {BACKEND_KIND_ROCM, BACKEND_KIND_ROCM},
};

// A throw and a null from ggml end the same way: one error line and a null result.
ggml_backend_t init_cpu_backend(const char *name) {
    ggml_backend_t cpu = nullptr;
    try {
        cpu = ggml_backend_init_by_type(GGML_BACKEND_DEVICE_TYPE_CPU, nullptr);
    } catch (...) {
        cpu = nullptr;
    }
    if (!cpu) auralith_log(AURALITH_LOG_ERROR, "%s: failed to initialize CPU backend", name);
    return cpu;
}

// Scheduler -> the buffer sizes last reported for each of its backends.
struct SchedBufferSizes {
    // Held for each access to sizes, since schedulers on different threads share the one table.
    std::mutex mutex;
    std::unordered_map<ggml_backend_sched_t, std::vector<size_t>> sizes{1};
    SchedBufferSizes() { sizes.max_load_factor(1.0f); }
};

// Built on first use, which C++ makes thread-safe for a local static.
SchedBufferSizes &sched_buffer_sizes() {
    static SchedBufferSizes table;
    return table;
}

// The function is noexcept, so an exception that got past the handlers would end the process;
// hence the catch-all after the typed one. The test hook throws after the object has been freed,
// so it exercises the handlers without leaking.
template <class F>
void guarded_free(const char *what, F &&free_it) noexcept {
    try {
        free_it();
        if (env_str("AURALITH_TEST_TEARDOWN_THROW")) {
            throw std::runtime_error("AURALITH_TEST_TEARDOWN_THROW fault injection");
        }
    } catch (const std::exception &e) {
        auralith_log(AURALITH_LOG_WARN, "%s threw during teardown (contained; resource may leak): %s", what, e.what());
    } catch (...) {
        auralith_log(AURALITH_LOG_WARN, "%s threw an unknown exception during teardown (contained; resource may leak)",
                     what);
    }
}

}  // namespace

// The names follow the BackendKind values, so 5 gives "rocm". Negative and too large values fall
// back to "unknown".
const char *backend_kind_name(BackendKind kind) {
    static const char *const names[] = {"unknown", "cpu", "metal", "vulkan", "cuda", "rocm", "sycl", "accel", "gpu"};
    return kind >= 0 && kind <= BACKEND_KIND_GPU ? names[kind] : "unknown";
}

// The device type decides first, and the registry name only tells GPUs apart. CPU and accelerator
// devices are therefore classified whatever their registry is called.
BackendKind device_backend_kind(ggml_backend_dev_t device) {
    if (!device) return BACKEND_KIND_UNKNOWN;
    const enum ggml_backend_dev_type type = ggml_backend_dev_type(device);
    ggml_backend_reg_t reg = ggml_backend_dev_backend_reg(device);
    const char *reg_name = reg ? ggml_backend_reg_name(reg) : nullptr;
    if (type == GGML_BACKEND_DEVICE_TYPE_CPU) return BACKEND_KIND_CPU;
    if (type == GGML_BACKEND_DEVICE_TYPE_ACCEL) return BACKEND_KIND_ACCEL;
    if (type != GGML_BACKEND_DEVICE_TYPE_GPU && type != GGML_BACKEND_DEVICE_TYPE_IGPU) return BACKEND_KIND_UNKNOWN;
    // A GPU with no registry name, or one not matched below, gets the generic kind. Only a search
    // for any GPU can find it, not a request for a named kind.
    if (!reg_name) return BACKEND_KIND_GPU;
    if (prefix(reg_name, "MTL") || prefix(reg_name, "Metal")) return BACKEND_KIND_METAL;
    if (prefix(reg_name, "Vulkan")) return BACKEND_KIND_VULKAN;
    if (prefix(reg_name, "CUDA")) return BACKEND_KIND_CUDA;
    if (prefix(reg_name, "ROCm")) return BACKEND_KIND_ROCM;
    if (prefix(reg_name, "SYCL")) return BACKEND_KIND_SYCL;
    return BACKEND_KIND_GPU;
}

ggml_backend_t init_device_backend(ggml_backend_dev_t device, const char *name) {
    const char *dev_name = dev_name_or_unknown(device);
    try {
        // Thrown inside the try block, so the injected failure takes the same path as a real one.
        const char *hook = env_str("AURALITH_TEST_DEV_INIT_THROW");
        if (hook && (std::strcmp(hook, "*") == 0 || std::strstr(dev_name, hook))) {
            throw std::runtime_error("AURALITH_TEST_DEV_INIT_THROW fault injection");
        }
        return ggml_backend_dev_init(device, nullptr);
    } catch (const std::exception &e) {
        auralith_log(AURALITH_LOG_WARN, "%s: device \"%s\" init threw: %s - skipping it", name, dev_name, e.what());
    } catch (...) {
        auralith_log(AURALITH_LOG_WARN, "%s: device \"%s\" init threw an unknown exception - skipping it", name,
                     dev_name);
    }
    return nullptr;
}

// Two passes keep the given order within each group, and other types are dropped: {CPU, IGPU, GPU,
// GPU} gives {2, 3, 1}.
std::vector<size_t> order_gpu_devices(const std::vector<enum ggml_backend_dev_type> &types) {
    std::vector<size_t> order;
    for (size_t i = 0; i < types.size(); ++i) {
        if (types[i] == GGML_BACKEND_DEVICE_TYPE_GPU) order.push_back(i);
    }
    for (size_t i = 0; i < types.size(); ++i) {
        if (types[i] == GGML_BACKEND_DEVICE_TYPE_IGPU) order.push_back(i);
    }
    return order;
}

// Returns the first matching device that starts, owned by the caller. BACKEND_KIND_GPU matches any
// GPU. On a null result *out_kind is left untouched.
ggml_backend_t find_gpu_backend(BackendKind kind, const char *name, BackendKind *out_kind) {
    const std::vector<ggml_backend_dev_t> devices = allowed_backend_devices();
    // Kept parallel to devices, so the indices that come back apply to both lists.
    std::vector<enum ggml_backend_dev_type> types;
    types.reserve(devices.size());
    for (ggml_backend_dev_t d : devices) types.push_back(ggml_backend_dev_type(d));
    for (size_t index : order_gpu_devices(types)) {
        ggml_backend_dev_t device = devices[index];
        const BackendKind device_kind = device_backend_kind(device);
        if (kind != BACKEND_KIND_GPU && device_kind != kind) continue;
        ggml_backend_t backend = init_device_backend(device, name);
        // A device that does not start is passed over and the next candidate is tried.
        if (!backend) continue;
        if (device_kind == BACKEND_KIND_METAL && metal_without_simdgroup_mm(device)) {
            // A search for any GPU can move on to another device, so this one is dropped, and
            // freed because it has already started. A caller who asked for Metal by name keeps it
            // with a warning.
            if (kind == BACKEND_KIND_GPU) {
                auralith_log(AURALITH_LOG_WARN,
                             "%s: skipping Metal device \"%s\": no simdgroup matrix multiply (pre-Apple7 GPU)", name,
                             dev_name_or_unknown(device));
                guarded_backend_free(backend);
                continue;
            }
            auralith_log(AURALITH_LOG_WARN,
                         "%s: Metal device \"%s\" has no simdgroup matrix multiply (pre-Apple7 GPU); transcription "
                         "may be incorrect and very slow",
                         name, dev_name_or_unknown(device));
        }
        auralith_log(AURALITH_LOG_INFO, "%s: using %s backend: %s", name, backend_kind_name(device_kind),
                     dev_name_or_unknown(device));
        if (out_kind) *out_kind = device_kind;
        return backend;
    }
    return nullptr;
}

// Accelerators are optional: one that does not start is left out, and the list may gain nothing.
void add_accel_backends(std::vector<ggml_backend_t> &backends, const char *name) {
    for (ggml_backend_dev_t device : allowed_backend_devices()) {
        if (ggml_backend_dev_type(device) != GGML_BACKEND_DEVICE_TYPE_ACCEL) continue;
        ggml_backend_t backend = init_device_backend(device, name);
        if (!backend) continue;
        auralith_log(AURALITH_LOG_INFO, "%s: using accel backend: %s", name, dev_name_or_unknown(device));
        backends.push_back(backend);
    }
}

// A given device takes the first path and is checked against the request; otherwise the request
// alone decides. On an error after a backend has been added, the set still owns it and the caller
// must pass the set to free_backend_set.
auralith_status select_backend(int32_t request, ggml_backend_dev_t device, const char *name, BackendSet &set) {
    set.request = 0;
    set.primary = nullptr;
    set.kind = BACKEND_KIND_UNKNOWN;
    // Drops the old handles and their storage without freeing the backends, so a set in use must
    // go through free_backend_set before it is selected again.
    std::vector<ggml_backend_t>().swap(set.backends);
    if (!name) name = "auralith";

    // The cast folds both bounds into one comparison: -1 becomes 4294967295 and is refused. This
    // also keeps the index into kRequests within the table.
    if (static_cast<uint32_t>(request) > AURALITH_BACKEND_ROCM) {
        auralith_log(AURALITH_LOG_ERROR, "%s: invalid auralith_backend_request value %d", name, request);
        return AURALITH_STATUS_INVALID_ARGUMENT;
    }
    set.request = request;
    const RequestRow row = kRequests[request];

    // The CPU becomes primary only when nothing was chosen before it, as when an automatic request
    // finds no GPU.
    auto append_cpu = [&]() -> auralith_status {
        ggml_backend_t cpu = init_cpu_backend(name);
        if (!cpu) return AURALITH_STATUS_BACKEND_ERROR;
        set.backends.push_back(cpu);
        if (!set.primary) {
            set.primary = cpu;
            set.kind = BACKEND_KIND_CPU;
        }
        return AURALITH_STATUS_OK;
    };

    if (device) {
        bool registered = false;
        // Compares handles only, so an unknown pointer is refused before it is passed to ggml.
        for (ggml_backend_dev_t d : allowed_backend_devices()) registered = registered || d == device;
        if (!registered) {
            auralith_log(AURALITH_LOG_ERROR, "%s: device handle is not registered with this runtime", name);
            return AURALITH_STATUS_INVALID_ARGUMENT;
        }
        const BackendKind kind = device_backend_kind(device);
        if (kind == BACKEND_KIND_ACCEL) {
            auralith_log(AURALITH_LOG_ERROR, "%s: accelerator device %s cannot be a model primary", name,
                         dev_name_or_unknown(device));
            return AURALITH_STATUS_INVALID_ARGUMENT;
        }
        // A CUDA device given with a Vulkan request is refused; a row that requires no kind takes
        // any device that got this far.
        if (row.required != BACKEND_KIND_UNKNOWN && row.required != kind) {
            auralith_log(AURALITH_LOG_ERROR, "%s: selected %s device does not match requested %s backend", name,
                         backend_kind_name(kind), backend_kind_name(row.required));
            return AURALITH_STATUS_INVALID_ARGUMENT;
        }
        ggml_backend_t backend = init_device_backend(device, name);
        if (!backend) {
            auralith_log(AURALITH_LOG_ERROR, "%s: failed to initialize selected device %s", name,
                         dev_name_or_unknown(device));
            return AURALITH_STATUS_BACKEND_ERROR;
        }
        auralith_log(AURALITH_LOG_INFO, "%s: using selected %s device: %s", name, backend_kind_name(kind),
                     dev_name_or_unknown(device));
        if (kind == BACKEND_KIND_METAL && metal_without_simdgroup_mm(device)) {
            auralith_log(AURALITH_LOG_WARN,
                         "%s: Metal device \"%s\" has no simdgroup matrix multiply (pre-Apple7 GPU); transcription "
                         "may be incorrect and very slow",
                         name, dev_name_or_unknown(device));
        }
        set.primary = backend;
        set.kind = kind;
        if (kind == BACKEND_KIND_CPU) {
            // The given device is the CPU backend itself: no second one is started.
            if (request == AURALITH_BACKEND_CPU_ACCEL) add_accel_backends(set.backends, name);
            set.backends.push_back(backend);
            return AURALITH_STATUS_OK;
        }
        // From here the set owns the device's backend, so a CPU that fails to start below does not
        // leak it.
        set.backends.push_back(backend);
        add_accel_backends(set.backends, name);
        return append_cpu();
    }

    switch (request) {
        case AURALITH_BACKEND_CPU:
        case AURALITH_BACKEND_CPU_ACCEL: {
            ggml_backend_t cpu = init_cpu_backend(name);
            if (!cpu) return AURALITH_STATUS_BACKEND_ERROR;
            const bool accel = request == AURALITH_BACKEND_CPU_ACCEL;
            auralith_log(AURALITH_LOG_INFO, "%s: using cpu backend (%s)", name, accel ? "with accel" : "strict");
            set.primary = cpu;
            set.kind = BACKEND_KIND_CPU;
            // The CPU was started first but is listed after the accelerators, so the primary here
            // is the last entry and not the first.
            if (accel) add_accel_backends(set.backends, name);
            set.backends.push_back(cpu);
            return AURALITH_STATUS_OK;
        }
        case AURALITH_BACKEND_AUTO: {
            BackendKind kind = BACKEND_KIND_UNKNOWN;
            // Finding no GPU is no error for an automatic request; the CPU added below then
            // becomes primary.
            if (ggml_backend_t gpu = find_gpu_backend(BACKEND_KIND_GPU, name, &kind)) {
                set.primary = gpu;
                set.kind = kind;
                set.backends.push_back(gpu);
            }
            add_accel_backends(set.backends, name);
            return append_cpu();
        }
        // The requests for a named GPU kind. Unlike the automatic one they do not fall back to the
        // CPU: a missing device fails the selection.
        default: {
            BackendKind kind = BACKEND_KIND_UNKNOWN;
            ggml_backend_t gpu = find_gpu_backend(row.searched, name, &kind);
            if (!gpu) {
                auralith_log(AURALITH_LOG_ERROR, "%s: %s backend requested but not available", name,
                             backend_kind_name(row.searched));
                return AURALITH_STATUS_BACKEND_ERROR;
            }
            set.primary = gpu;
            set.kind = kind;
            set.backends.push_back(gpu);
            add_accel_backends(set.backends, name);
            return append_cpu();
        }
    }
}

// primary points at a member of the list and is not freed separately. The list is emptied, so a
// second call does nothing.
void free_backend_set(BackendSet &set) {
    for (auto it = set.backends.rbegin(); it != set.backends.rend(); ++it) guarded_backend_free(*it);
    set.backends.clear();
    set.primary = nullptr;
    set.kind = BACKEND_KIND_UNKNOWN;
}

void guarded_backend_free(ggml_backend_t backend) {
    if (!backend) return;
    guarded_free("ggml_backend_free", [&] { ggml_backend_free(backend); });
}

void guarded_buffer_free(ggml_backend_buffer_t buffer) {
    if (!buffer) return;
    guarded_free("ggml_backend_buffer_free", [&] { ggml_backend_buffer_free(buffer); });
}

void guarded_sched_free(ggml_backend_sched_t sched) {
    if (!sched) return;
    guarded_free("ggml_backend_sched_free", [&] { ggml_backend_sched_free(sched); });
    // A later scheduler at the same address must start with a fresh entry.
    try {
        // Inside the try block because building the table or taking the lock may throw, and
        // teardown must not.
        SchedBufferSizes &table = sched_buffer_sizes();
        std::lock_guard<std::mutex> lock(table.mutex);
        // The scheduler is gone by now; its address serves only as a key and is not dereferenced.
        table.sizes.erase(sched);
    } catch (...) {
    }
}

// Both references are nulled, so a repeated call does nothing.
void release_sched_and_ctx(ggml_backend_sched_t &sched, ggml_context *&ctx) {
    guarded_sched_free(sched);
    sched = nullptr;
    if (ctx) ggml_free(ctx);
    ctx = nullptr;
}

void release_buffer_and_ctx(ggml_backend_buffer_t &buffer, ggml_context *&ctx) {
    guarded_buffer_free(buffer);
    buffer = nullptr;
    if (ctx) ggml_free(ctx);
    ctx = nullptr;
}

bool sched_alloc_and_report(ggml_backend_sched_t sched, struct ggml_cgraph *graph, const char *owner, int32_t line,
                            int64_t extent) {
    if (!sched || !graph || graph_fault_due(GraphFault::alloc)) return false;
    // ggml's allocation of a graph goes on past a buffer it failed to make
    // and writes through a null one: the reservation, which answers that
    // failure, comes first and leaves the allocation nothing to grow.
    if (!ggml_backend_sched_reserve(sched, graph) || !ggml_backend_sched_alloc_graph(sched, graph)) return false;
    // Changes are gathered under the lock and logged after it is released, so logging does not
    // hold up other schedulers. The names are copied for that reason, and the vector is kept per
    // thread to reuse its storage.
    thread_local std::vector<std::pair<std::string, size_t>> changes;
    changes.clear();
    {
        SchedBufferSizes &table = sched_buffer_sizes();
        std::lock_guard<std::mutex> lock(table.mutex);
        std::vector<size_t> &sizes = table.sizes[sched];
        const int n = ggml_backend_sched_get_n_backends(sched);
        // A new scheduler has an empty entry here. Filling it with the largest size_t makes each
        // buffer differ from its recorded size, so the first report covers every backend, even one
        // whose buffer is 0 bytes.
        if (sizes.size() != size_t(n)) sizes.assign(size_t(n), std::numeric_limits<size_t>::max());
        for (int i = 0; i < n; ++i) {
            ggml_backend_t backend = ggml_backend_sched_get_backend(sched, i);
            const size_t size = ggml_backend_sched_get_buffer_size(sched, backend);
            if (size == sizes[size_t(i)]) continue;
            sizes[size_t(i)] = size;
            const char *backend_name = ggml_backend_name(backend);
            changes.emplace_back(backend_name ? backend_name : "?", size);
        }
    }
    if (!owner) owner = "?";
    // Sizes print in decimal megabytes: 52428800 bytes show as 52.4 MB.
    for (const auto &[backend_name, size] : changes) {
        if (extent < 0) {
            auralith_log(AURALITH_LOG_DEBUG, "%s@%d: sched buffer %s -> %.1f MB", owner, line, backend_name.c_str(),
                         double(size) / 1e6);
        } else {
            auralith_log(AURALITH_LOG_DEBUG, "%s@%d: sched buffer %s -> %.1f MB (extent %lld)", owner, line,
                         backend_name.c_str(), double(size) / 1e6, static_cast<long long>(extent));
        }
    }
    return true;
}

}  // namespace auralith
