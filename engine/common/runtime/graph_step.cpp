/*
 * Sizes, places and computes ggml graphs for a session. replace_run_ctx drops the previous graph,
 * ensure_run_sched makes a scheduler when there is none, and compute_on_session runs a placed
 * graph under the model's compute lock, with the session's kept thread pool attached to the CPU
 * backends for that one computation. The CPU backend's special functions are looked up by name in
 * its registry, and a missing one means going without that feature, not a failed run.
 */
#include "runtime/graph_step.h"

#include <algorithm>
#include <cstdio>
#include <limits>
#include <mutex>

#include "model/model.h"
#include "runtime/log.h"
#include "runtime/run_stage.h"
#include "runtime/threads.h"

namespace auralith {
namespace {

using threadpool_new_fn = ggml_threadpool *(*)(ggml_threadpool_params *);
using threadpool_free_fn = void (*)(ggml_threadpool *);
using set_threadpool_fn = void (*)(ggml_backend_t, ggml_threadpool *);

ggml_backend_reg_t cpu_reg(ggml_backend_t backend) {
    ggml_backend_dev_t dev = backend ? ggml_backend_get_device(backend) : nullptr;
    if (!dev || ggml_backend_dev_type(dev) != GGML_BACKEND_DEVICE_TYPE_CPU) return nullptr;
    return ggml_backend_dev_backend_reg(dev);
}

// Passes a null registry on as a null function, so callers need to test only the function pointer.
void *proc(ggml_backend_reg_t reg, const char *name) {
    return reg ? ggml_backend_reg_get_proc_address(reg, name) : nullptr;
}

// The session's abort callback, asked by the CPU backend between the nodes of
// one computation, so that a single graph over long audio stops as well.
class AbortHook {
public:
    using set_abort_fn = void (*)(ggml_backend_t, ggml_abort_callback, void *);
    AbortHook(SessionCore &s, ggml_backend_reg_t reg, const std::vector<ggml_backend_t> &cpus) : cpus_(cpus) {
        if (s.abort_callback) set_ = reinterpret_cast<set_abort_fn>(proc(reg, "ggml_backend_set_abort_callback"));
        if (!set_) return;
        for (ggml_backend_t b : cpus_) set_(b, &ask, &s);
    }
    ~AbortHook() {
        if (!set_) return;
        // The backends outlive this computation and may serve another session next, so they must
        // not keep a pointer to this one.
        for (ggml_backend_t b : cpus_) set_(b, nullptr, nullptr);
    }
    AbortHook(const AbortHook &) = delete;
    AbortHook &operator=(const AbortHook &) = delete;

private:
    static bool ask(void *session) { return abort_requested(static_cast<SessionCore *>(session)); }
    // Held by reference: the vector has to outlive the hook.
    const std::vector<ggml_backend_t> &cpus_;
    set_abort_fn set_ = nullptr;
};

}  // namespace

ggml_threadpool *kept_pool_for(KeptPool &kept, ggml_backend_reg_t reg, int32_t threads) {
    if (kept.pool && kept.threads == threads && kept.poll == compute_poll() && kept.graphs < kKeptPoolGraphs) {
        return kept.pool;
    }
    release_kept_pool(kept);
    auto make = reinterpret_cast<threadpool_new_fn>(proc(reg, "ggml_threadpool_new"));
    auto free_pool = reinterpret_cast<threadpool_free_fn>(proc(reg, "ggml_threadpool_free"));
    // A pool that could not be released again is not made.
    if (!make || !free_pool) return nullptr;
    ggml_threadpool_params params = compute_pool_params(threads);
    // If this fails, kept is still in its released state, so the next call tries again.
    kept.pool = make(&params);
    if (!kept.pool) return nullptr;
    kept.free_pool = free_pool;
    kept.threads = threads;
    kept.poll = params.poll;
    kept.graphs = 0;
    ++kept.made;
    return kept.pool;
}

// Leaves made and poll alone, so made goes on counting pools across renewals. Calling it again
// without a pool is harmless.
void release_kept_pool(KeptPool &kept) {
    if (kept.pool && kept.free_pool) kept.free_pool(kept.pool);
    kept.pool = nullptr;
    kept.free_pool = nullptr;
    kept.threads = 0;
    kept.graphs = 0;
}

ggml_status compute_on_kept_pool(KeptPool &kept, ggml_backend_t backend, ggml_cgraph *graph) {
    if (kept.pool && kept.graphs >= kKeptPoolGraphs) {
        ggml_backend_reg_t reg = cpu_reg(backend);
        auto attach = reinterpret_cast<set_threadpool_fn>(proc(reg, "ggml_backend_cpu_set_threadpool"));
        // The backend must not keep a pointer to the freed pool.
        if (attach) attach(backend, nullptr);
        // The thread count is passed by value, which matters here because kept_pool_for zeroes
        // kept.threads before it makes the new pool. Without an attach function the worn pool
        // stays in use; if no new pool can be made, the graph computes without one.
        ggml_threadpool *pool = attach ? kept_pool_for(kept, reg, kept.threads) : nullptr;
        if (pool) attach(backend, pool);
    }
    const ggml_status rc = ggml_backend_graph_compute(backend, graph);
    if (kept.pool) ++kept.graphs;
    return rc;
}

size_t graph_nodes_for(size_t fixed, size_t per_layer, int64_t layers) {
    // A negative depth counts as zero. With fixed 100, per_layer 20 and 12 layers the result is 20
    // * 12 + 100 = 340.
    const size_t n = layers > 0 ? size_t(layers) : 0;
    size_t total = 0;
    if (__builtin_mul_overflow(per_layer, n, &total) || __builtin_add_overflow(total, fixed, &total)) {
        return std::numeric_limits<size_t>::max();
    }
    return total;
}

auralith_status check_layer_caps(const char *owner, const LayerStack &first, const LayerStack &second) {
    if (first.layers > first.graph.max_layers || second.layers > second.graph.max_layers) {
        return log_fail(AURALITH_STATUS_GGUF_LOAD_ERROR,
                        "%s: %d %s and %d %s layers exceed the %d and %d the graphs hold", owner, first.layers,
                        first.name, second.layers, second.name, first.graph.max_layers, second.graph.max_layers);
    }
    return AURALITH_STATUS_OK;
}

auralith_status check_layer_caps(const char *owner, int32_t encoder_layers, const GraphSize &encoder,
                                 int32_t decoder_layers, const GraphSize &decoder) {
    return check_layer_caps(owner, {"encoder", encoder_layers, encoder}, {"decoder", decoder_layers, decoder});
}

size_t graph_ctx_bytes(size_t nodes, size_t floor) {
    // Every node and leaf may be a fresh tensor header.
    const size_t need = 2 * nodes * ggml_tensor_overhead() + ggml_graph_overhead_custom(nodes, false) + (1u << 20);
    return need > floor ? need : floor;
}

ggml_cgraph *new_graph_checked(ggml_context *ctx, size_t nodes) {
    // What counts is the space still free, so tensors already made in ctx leave less for the
    // graph.
    if (!ctx || ggml_get_mem_size(ctx) - ggml_used_mem(ctx) < ggml_graph_overhead_custom(nodes, false) + 1024) {
        return nullptr;
    }
    return ggml_new_graph_custom(ctx, nodes, false);
}

ggml_context *replace_run_ctx(SessionCore &s, size_t bytes) {
    if (s.run_sched) ggml_backend_sched_reset(s.run_sched);
    if (s.run_ctx) ggml_free(s.run_ctx);
    s.run_ctx = nullptr;
    s.reset_run_state();
    // The last field turns off data allocation: the context holds headers only, and the scheduler
    // provides the tensors' memory.
    ggml_init_params ip = {bytes, nullptr, true};
    s.run_ctx = ggml_init(ip);
    return s.run_ctx;
}

bool ensure_run_sched(SessionCore &s, const BackendSet &backends, size_t nodes) {
    // An existing scheduler is kept whatever size is asked for, so the first request after it was
    // freed has to cover the largest graph that will follow.
    if (s.run_sched) return true;
    if (backends.backends.empty()) return false;
    // Its hash set must hold the nodes and leaves of the largest graph.
    s.run_sched = ggml_backend_sched_new(const_cast<ggml_backend_t *>(backends.backends.data()), nullptr,
                                         int(backends.backends.size()), nodes, false, false);
    return s.run_sched != nullptr;
}

void release_run_sched_above(SessionCore &s, size_t keep) {
    if (!s.run_sched) return;
    size_t held = 0;
    for (int i = 0; i < ggml_backend_sched_get_n_backends(s.run_sched); ++i)
        held += ggml_backend_sched_get_buffer_size(s.run_sched, ggml_backend_sched_get_backend(s.run_sched, i));
    // Buffers are summed over all backends, and exactly keep bytes is still kept. Once the
    // scheduler is freed, a graph placed on it has lost its memory and must be placed again on a
    // new one.
    if (held <= keep) return;
    guarded_sched_free(s.run_sched);
    s.run_sched = nullptr;
}

std::unique_lock<std::mutex> compute_turn(const SessionCore &s) {
    return s.model ? std::unique_lock<std::mutex>(s.model->compute_lock) : std::unique_lock<std::mutex>();
}

ggml_status compute_on_session(SessionCore &s, ggml_backend_sched_t sched, ggml_cgraph *graph, int32_t cap,
                               bool between_steps) {
    // Held until the return, so that thread counts, pool and abort callback are set, used and
    // removed on the shared backends before another session gets its turn.
    const std::unique_lock<std::mutex> turn = compute_turn(s);
    // The pool keeps the run's size; a graph computes on the threads it claims now, a part of the pool.
    const int32_t threads = session_compute_threads(s);
    const ComputeThreads claim(threads);
    // With 8 threads claimed, a cap of 4 gives 4 and a cap of 0 leaves 8.
    set_backend_threads(sched, cap > 0 ? std::min(claim.count(), cap) : claim.count());
    std::vector<ggml_backend_t> cpus;
    ggml_backend_reg_t reg = nullptr;
    const int n = ggml_backend_sched_get_n_backends(sched);
    for (int i = 0; i < n; ++i) {
        ggml_backend_t b = ggml_backend_sched_get_backend(sched, i);
        if (ggml_backend_reg_t r = cpu_reg(b)) {
            reg = r;
            cpus.push_back(b);
        }
    }
    auto attach = reinterpret_cast<set_threadpool_fn>(proc(reg, "ggml_backend_cpu_set_threadpool"));
    // Asked for with the session's count and not the claimed one, since kept_pool_for would
    // otherwise make a new pool each time the claim changes. Without a CPU backend reg is null, so
    // there is no attach function and no pool.
    ggml_threadpool *pool = attach ? kept_pool_for(s.compute_pool, reg, threads) : nullptr;
    if (pool) {
        for (ggml_backend_t b : cpus) attach(b, pool);
    }
    // Stays failed when a fault is due: nothing is computed, but the pool is still detached below.
    ggml_status rc = GGML_STATUS_FAILED;
    if (!graph_fault_due(GraphFault::compute)) {
        // A null registry leaves the hook idle. The inner block ends the hook's life, and with it
        // the callback, before the pool is detached.
        const AbortHook hook(s, between_steps ? nullptr : reg, cpus);
        rc = ggml_backend_sched_graph_compute(sched, graph);
    }
    if (pool) {
        // The pool belongs to the session but the backends to the model, so a pool left attached
        // could be freed while a backend still points to it.
        for (ggml_backend_t b : cpus) attach(b, nullptr);
        // Every split is a graph of its own; those of the other backends are counted too.
        s.compute_pool.graphs += std::max(ggml_backend_sched_get_n_splits(sched), 1);
    }
    return rc;
}

ggml_status compute_decode_step(SessionCore &s, ggml_cgraph *graph) {
    return compute_on_session(s, s.run_sched, graph, decode_step_threads(), true);
}

void release_compute_pool(SessionCore &s) { release_kept_pool(s.compute_pool); }

auralith_status step_fail(auralith_status status, const std::string &line) {
    if (!line.empty()) auralith_log(AURALITH_LOG_ERROR, "%s", line.c_str());
    return status;
}

bool abort_requested(SessionCore *s) {
    if (s && s->abort_callback && s->abort_callback(s->abort_user_data)) {
        // The flag tells a requested stop from other failures in stopped_by_abort; nothing here
        // clears it.
        s->aborted = true;
        return true;
    }
    return false;
}

bool io_tensor(const ggml_tensor *t, ggml_type type, int64_t n) {
    // The host copies the whole tensor as one block, hence the demand for a contiguous layout. A
    // view counts as placed through its source.
    return t && t->type == type && ggml_nelements(t) == n && ggml_is_contiguous(t) && (t->buffer || t->view_src);
}

bool unread_or_io_tensor(const ggml_tensor *t, ggml_type type, int64_t n) {
    // An input without a buffer is checked for type and element count only, so a wrong shape is
    // still caught when the graph does not read it.
    return t && ((t->buffer || t->view_src) ? io_tensor(t, type, n) : t->type == type && ggml_nelements(t) == n);
}

void set_input(ggml_tensor *t, const void *data, size_t bytes) {
    if (t && t->buffer) ggml_backend_tensor_set(t, data, 0, bytes);
}

StepMessages family_step_messages(const char *who, const char *graph) {
    StepMessages msg;
    msg.init = std::string(who) + ": ggml_init for compute_ctx failed";
    msg.sched = std::string(who) + ": ggml_backend_sched_new failed";
    msg.alloc = std::string(who) + ": " + graph + " graph allocation failed — out of memory.";
    msg.compute = std::string(who) + ": " + graph + " graph compute failed";
    return msg;
}

StepPlan family_step_plan(size_t nodes, size_t floor_mib, const char *owner, int64_t extent, int32_t line) {
    StepPlan p;
    p.nodes = nodes;
    // The floor is given in MiB: 16 becomes 16 * 1024 * 1024 = 16777216 bytes, used when the
    // graph's own need is smaller.
    p.ctx_bytes = graph_ctx_bytes(nodes, floor_mib * 1024 * 1024);
    p.owner = owner;
    p.extent = extent;
    p.line = line;
    return p;
}

}  // namespace auralith
