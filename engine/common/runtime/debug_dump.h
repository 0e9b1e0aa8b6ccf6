// Tensor dumps for comparing intermediate values: raw float32 files with a JSON
// description each, in AURALITH_DUMP_DIR. Off unless the variable is set.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

struct ggml_tensor;

namespace auralith {

// Reads the variable once per process.
bool debug_dump_enabled();
// The stored answer; false before debug_dump_enabled has run.
bool debug_dump_active();

void debug_push_stage(const char *stage);
void debug_pop_stage();
// A stage pushed for the scope's life.
class DebugStageScope {
public:
    explicit DebugStageScope(const char *stage) { debug_push_stage(stage); }
    ~DebugStageScope() { debug_pop_stage(); }
    DebugStageScope(const DebugStageScope &) = delete;
    DebugStageScope &operator=(const DebugStageScope &) = delete;
};
void debug_mark_output(ggml_tensor *tensor);
// Names the tensor and marks it for the dumps; returns it.
ggml_tensor *debug_named_output(ggml_tensor *tensor, const char *name);

// shape is outermost first.
void dump_host_f32(const char *name, const float *values, int64_t n_elem, const int64_t *shape, int32_t n_dims,
                   const char *stage);
void dump_tensor(const char *name, const ggml_tensor *tensor, const char *stage);

// A graph's named intermediates with their stages, in dump order.
using DumpPoints = std::vector<std::pair<ggml_tensor *, const char *>>;
// Names t, marks it for the dumps and records it; returns t.
ggml_tensor *dump_point(DumpPoints &points, ggml_tensor *t, const char *name, const char *stage);
// dump_tensor of each point under its name.
void dump_points(const DumpPoints &points);
// Each block's output as "<side>.block.N.out" at stage "<stage>.blockN.out".
void dump_block_outputs(const std::vector<ggml_tensor *> &blocks, const char *side, const char *stage);

#if defined(__GNUC__) || defined(__clang__)
__attribute__((format(printf, 1, 2)))
#endif
void debug_log(const char *format, ...);

// Fixed off in this build.
bool debug_dump_internals();
const char *debug_dump_layer_list();

}  // namespace auralith
