// Batched greedy decoding for the encoder-decoder families: one step graph
// advances every utterance by a token, prompt first, then greedy tokens.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "auralith.h"
#include "ggml-backend.h"
#include "ggml.h"
#include "runtime/session.h"

namespace auralith {

// Filled by the family's step-graph builder for n utterances.
struct EncDecStepIO {
    ggml_tensor *token_ids = nullptr;   // n int32
    ggml_tensor *positions = nullptr;   // n int32
    ggml_tensor *cache_rows = nullptr;  // n int64: self-attention cache row written
    ggml_tensor *self_mask = nullptr;   // n_kv x n F16
    ggml_tensor *argmax = nullptr;      // n int32, output
    ggml_cgraph *graph = nullptr;
};

// Builds and allocates (on the shared scheduler) the step graph for a window
// of n_kv self-attention positions; 0 when done.
using EncDecStepBuilder = std::function<auralith_status(int32_t n_kv, EncDecStepIO &io)>;

enum : uint8_t { ENCDEC_STOP_EOS = 0, ENCDEC_STOP_BUDGET = 1, ENCDEC_STOP_REPEAT = 2 };

// Status 0, 1 (arguments that would index past the cache or the batch), 7, 8,
// 13 or the builder's own. The token lists get the generated tokens without
// end-of-text; the out arguments are written only on success.
auralith_status encdec_batched_decode(SessionCore *session, ggml_backend_sched_t sched,
                                      const EncDecStepBuilder &builder, const std::vector<int32_t> &prompt,
                                      int32_t count, int32_t n_kv, int32_t max_new, int32_t kv_cap, int32_t eos,
                                      int32_t n, const std::vector<uint8_t> &ok,
                                      std::vector<std::vector<int32_t>> &tokens, int32_t *out_positions,
                                      std::vector<uint8_t> *out_reasons);

}  // namespace auralith
