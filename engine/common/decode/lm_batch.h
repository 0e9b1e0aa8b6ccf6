// Batched greedy decoding over a causal language model's prebuilt step graph.
#pragma once

#include <cstdint>
#include <vector>

#include "auralith.h"
#include "ggml-backend.h"
#include "ggml.h"
#include "runtime/session.h"

namespace auralith {

// The family's step graph over n_batch utterances, built once per batch.
struct LmStepIO {
    ggml_tensor *token_ids = nullptr;  // n_batch int32, input
    ggml_tensor *positions = nullptr;  // n_batch int32, input
    ggml_tensor *kv_idx = nullptr;     // n_batch int64, input: cache row written
    ggml_tensor *mask = nullptr;       // n_kv x n_batch F16, input
    ggml_tensor *argmax = nullptr;     // n_batch int32, output
    ggml_cgraph *graph = nullptr;
};

// Prepared by the family after the batched prefill.
struct LmBatchState {
    std::vector<uint8_t> active;
    std::vector<int32_t> last_token;
    std::vector<int32_t> n_past;
};

void destroy_lm_batch_state(LmBatchState &state);

struct LmDecodeStats {
    int32_t steps = 0;
    int64_t elapsed_us = 0;
};

// Stop reasons, one byte per utterance.
enum : uint8_t { LM_STOP_EOS = 0, LM_STOP_BUDGET = 1, LM_STOP_REPEAT = 2 };

// Status 0, 1 (the step graph or the state does not fit n_batch and n_kv),
// 8 (a step failed) or 13 (aborted). n_kv is the rows per cache sequence.
auralith_status lm_batched_decode(SessionCore *session, ggml_backend_sched_t sched, const LmStepIO &io, int32_t n_batch,
                                  int32_t n_kv, int32_t eos, int32_t max_tokens, const LmBatchState &state,
                                  std::vector<std::vector<int32_t>> &tokens, LmDecodeStats *stats,
                                  std::vector<uint8_t> *stop_reasons);

}  // namespace auralith
