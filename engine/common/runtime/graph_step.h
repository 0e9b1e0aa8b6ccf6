// One graph computation on a session's scheduler, the sequence every family's
// run repeats: a fresh header context, the graph, the scheduler's placement,
// the inputs, the session's compute threads, the computation and its check.
// Graph and context sizes come from the model's depth, so that a deep model
// meets an error here rather than a ggml assertion.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "auralith.h"
#include "ggml-backend.h"
#include "ggml.h"
#include "runtime/backend_set.h"
#include "runtime/log.h"
#include "runtime/session.h"
#include "text/tokenizer.h"

namespace auralith {

// The widest layer a model may declare: per-layer sizes derived from it
// (four times the width, heads times their size) stay within int32.
constexpr int32_t kMaxLayerWidth = 1 << 16;

// Room for the nodes and leaves together of a graph of `layers` repeated
// blocks; saturates instead of wrapping.
size_t graph_nodes_for(size_t fixed, size_t per_layer, int64_t layers);

// A family's graph of repeated blocks: nodes and leaves outside the blocks
// and per block, and the deepest model its per-run graphs and header
// contexts are built for. Graph sizes and the load's layer caps both come
// from these.
struct GraphSize {
    size_t fixed;
    size_t per_layer;
    int32_t max_layers;
};
inline size_t graph_nodes_for(const GraphSize &g, int64_t layers) {
    return graph_nodes_for(g.fixed, g.per_layer, layers);
}

// One stack of layers under the name the refusal gives it.
struct LayerStack {
    const char *name;
    int32_t layers;
    const GraphSize &graph;
};

// 4 with "<owner>: A <first> and B <second> layers exceed the ... the graphs
// hold" when either stack is deeper than its graph's cap.
auralith_status check_layer_caps(const char *owner, const LayerStack &first, const LayerStack &second);
// The stacks named "encoder" and "decoder".
auralith_status check_layer_caps(const char *owner, int32_t encoder_layers, const GraphSize &encoder,
                                 int32_t decoder_layers, const GraphSize &decoder);

// Header bytes for a context holding a graph of `nodes` and one tensor per
// node and leaf; never below `floor`.
size_t graph_ctx_bytes(size_t nodes, size_t floor);

// A graph of `nodes` that fits the context, or null (ggml would assert on a
// short context).
ggml_cgraph *new_graph_checked(ggml_context *ctx, size_t nodes);

// The previous graph's tensors go with their context; the scheduler forgets
// them first and the family drops what pointed into it.
ggml_context *replace_run_ctx(SessionCore &s, size_t bytes);

// The session's scheduler over the model's backends, made on first use with
// room for graphs of `nodes`; false when ggml refuses.
bool ensure_run_sched(SessionCore &s, const BackendSet &backends, size_t nodes);

// Frees the run scheduler when its buffers hold more than `keep` bytes, so
// that a phase of smaller graphs (the decoder after the encoder) gets buffers
// of its own size rather than keeping the largest graph's.
void release_run_sched_above(SessionCore &s, size_t keep);

// The session's turn on its model's backends, which the model's other sessions
// share (ggml's CPU backend has one work buffer); no turn without a model.
std::unique_lock<std::mutex> compute_turn(const SessionCore &s);

// Computes on a scheduler of the session (normally its run scheduler), in its turn. CPU backends run on the session's
// own thread pool, made once and kept for the session's life; the others get the thread count. The pool is detached
// again afterwards: backends belong to the model, which other sessions share.
// A cap above 0 limits the threads of this computation (the pool keeps the session's count).
// The CPU backends ask the session's abort callback between the graph's nodes
// unless `between_steps` says the caller asks it between its short steps.
ggml_status compute_on_session(SessionCore &s, ggml_backend_sched_t sched, ggml_cgraph *graph, int32_t cap = 0,
                               bool between_steps = false);
inline ggml_status compute_on_session(SessionCore &s, ggml_cgraph *graph) {
    return compute_on_session(s, s.run_sched, graph);
}
// A one-token decoder step on the run scheduler, on at most
// decode_step_threads() of the session's threads (0: all of them); the
// decoder loops ask the abort callback between steps.
ggml_status compute_decode_step(SessionCore &s, ggml_cgraph *graph);

// Joins and frees the session's pool; the session's destructor calls it.
void release_compute_pool(SessionCore &s);

// reg's pool for `threads` at the process's poll level: the kept one while its
// count and poll hold and it has run fewer than kKeptPoolGraphs graphs, else a
// new one (the old one joined and freed first). Null where reg makes none.
ggml_threadpool *kept_pool_for(KeptPool &kept, ggml_backend_reg_t reg, int32_t threads);
void release_kept_pool(KeptPool &kept);
// A graph on a CPU backend of its own to which kept's pool is attached; a
// worn pool is renewed and attached first.
ggml_status compute_on_kept_pool(KeptPool &kept, ggml_backend_t backend, ggml_cgraph *graph);

// Level-3 lines of one kind of step; `compute` gets " (<ggml status>)".
struct StepMessages {
    std::string init;     // no header context: 7
    std::string sched;    // no scheduler: 8
    std::string build;    // no graph: 4 (empty: no line)
    std::string alloc;    // the scheduler cannot place it: 7
    std::string compute;  // the computation failed: 8
};

struct StepPlan {
    size_t ctx_bytes = 0;
    size_t nodes = 0;        // scheduler capacity when it has to be made
    const char *owner = "";  // for the scheduler's buffer report
    int32_t line = 0;
    int64_t extent = 0;
    int64_t *compute_us = nullptr;
};

// A family's plan: graphs of `nodes` in a header context of at least
// floor_mib MiB, reported under owner with the call site and extent.
StepPlan family_step_plan(size_t nodes, size_t floor_mib, const char *owner, int64_t extent, int32_t line);

// The lines of a step on one graph of a family's run: "<who>: ggml_init for
// compute_ctx failed", "<who>: ggml_backend_sched_new failed", "<who>:
// <graph> graph allocation failed — out of memory." and "<who>: <graph>
// graph compute failed"; no build line.
StepMessages family_step_messages(const char *who, const char *graph);

// Logs the line at level 3 (none when empty) and returns the status.
auralith_status step_fail(auralith_status status, const std::string &line);

// Asks the session's abort callback; a stop request sets the aborted flag.
bool abort_requested(SessionCore *s);

// A computation that the session's abort callback stopped between its nodes.
inline bool stopped_by_abort(const SessionCore &s, ggml_status rc) { return rc == GGML_STATUS_ABORTED && s.aborted; }

// A graph input or output the host reads or writes whole: its type, element
// count, layout and placement.
bool io_tensor(const ggml_tensor *t, ggml_type type, int64_t n);
// The same for an input the graph may never read (set_input then skips it).
bool unread_or_io_tensor(const ggml_tensor *t, ggml_type type, int64_t n);

// Uploads an input, unless the graph never reads it (positions where no
// dimension rotates, the ids of a pass that is all audio): the allocator gives
// such an input no buffer.
void set_input(ggml_tensor *t, const void *data, size_t bytes);

// A fresh header context, build(ctx) -> graph or null, the scheduler (made on
// first use) and the graph placed on it; `graph` is set on success.
template <class Build>
auralith_status place_step(SessionCore &s, const BackendSet &backends, const StepPlan &plan, const StepMessages &msg,
                           Build &&build, ggml_cgraph *&graph) {
    graph = nullptr;
    ggml_context *ctx = replace_run_ctx(s, plan.ctx_bytes);
    if (!ctx) return step_fail(AURALITH_STATUS_OUT_OF_MEMORY, msg.init);
    ggml_cgraph *built = build(ctx);
    if (!built) return step_fail(AURALITH_STATUS_GGUF_LOAD_ERROR, msg.build);
    if (!s.run_sched && !ensure_run_sched(s, backends, plan.nodes)) {
        return step_fail(AURALITH_STATUS_BACKEND_ERROR, msg.sched);
    }
    ggml_backend_sched_reset(s.run_sched);
    if (!sched_alloc_and_report(s.run_sched, built, plan.owner, plan.line, plan.extent)) {
        return step_fail(AURALITH_STATUS_OUT_OF_MEMORY, msg.alloc);
    }
    graph = built;
    return AURALITH_STATUS_OK;
}

// A role family's cached graph record (a struct with a `graph` member) made
// by build(ctx) and placed on the session's scheduler, which is made on first
// use with room for `nodes`: 7 with "<owner>: scheduler allocation failed"
// when ggml refuses one, and the build and placement lines of place_step,
// the latter with "(<what>)". `out` is set on success only.
template <class Record, class Build>
auralith_status place_cached_graph(SessionCore &s, const BackendSet &backends, size_t nodes, const char *owner,
                                   int32_t line, const std::string &what, Record &out, Build &&build) {
    if (!s.run_sched && !ensure_run_sched(s, backends, nodes))
        return log_fail(AURALITH_STATUS_OUT_OF_MEMORY, "%s: scheduler allocation failed", owner);
    const StepPlan plan = family_step_plan(nodes, 0, owner, -1, line);
    StepMessages msg;
    msg.build = std::string(owner) + ": graph build failed";
    msg.alloc = std::string(owner) + ": graph allocation failed (" + what + ")";
    Record built;
    ggml_cgraph *graph = nullptr;
    if (auralith_status st = place_step(
            s, backends, plan, msg,
            [&](ggml_context *ctx) {
                built = build(ctx);
                return built.graph;
            },
            graph))
        return st;
    out = built;
    return AURALITH_STATUS_OK;
}

// place_step, then upload() fills the inputs and the graph is computed once.
template <class Build, class Upload>
auralith_status graph_step(SessionCore &s, const BackendSet &backends, const StepPlan &plan, const StepMessages &msg,
                           Build &&build, Upload &&upload) {
    ggml_cgraph *graph = nullptr;
    if (auralith_status st = place_step(s, backends, plan, msg, build, graph)) return st;
    upload();
    const int64_t t0 = ggml_time_us();
    const ggml_status rc = compute_on_session(s, graph);
    if (stopped_by_abort(s, rc)) return AURALITH_STATUS_ABORTED;
    if (rc != GGML_STATUS_SUCCESS) {
        return step_fail(AURALITH_STATUS_BACKEND_ERROR, msg.compute + " (" + std::to_string(int(rc)) + ")");
    }
    if (plan.compute_us) *plan.compute_us = ggml_time_us() - t0;
    return AURALITH_STATUS_OK;
}

}  // namespace auralith
