// Lock-step batched decoding for the encoder-decoder families: one step graph
// advances every utterance by a token, prompt first, then the tokens each
// utterance chooses; and the greedy form of it.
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
    ggml_tensor *argmax = nullptr;      // n int32, output; or
    ggml_tensor *logits = nullptr;      // F32 [V, n], output
    ggml_cgraph *graph = nullptr;
};

// Builds and allocates (on the shared scheduler) the step graph for a window
// of n_kv self-attention positions; 0 when done.
using EncDecStepBuilder = std::function<auralith_status(int32_t n_kv, EncDecStepIO &io)>;

// One step's output on the host: n argmax ids, or n rows of n_vocab logits.
struct LockstepOut {
    const int32_t *argmax = nullptr;
    const float *logits = nullptr;
    int64_t n_vocab = 0;
};

// What the family decides; the loop owns positions, the window, the masks,
// the abort check and the computation.
struct LockstepRules {
    // The token utterance u consumes at prompt position pos (every utterance
    // takes part in every step, also those not decoded).
    std::function<int32_t(size_t u, int32_t pos)> prompt_token;
    // Optional: sees the output of every prompt step.
    std::function<void(int32_t pos, const LockstepOut &out)> after_prompt_step;
    // Chooses utterance u's next token (first: the one after the prompt);
    // false ends the utterance.
    std::function<bool(size_t u, const LockstepOut &out, bool first, int32_t &next)> choose;
    // Begins the loop's messages.
    const char *label = "batched decode";
};

// Feeds count prompt positions, then each utterance its chosen tokens (ended
// ones the end-of-text id) until all have ended, max_new tokens were chosen
// or the cache's kv_cap rows are used; n_kv is the first window, doubled as
// positions reach it. done: in, the utterances not decoded; out, also those
// that ended. Status 0, 1 (a prompt, budget or window the cache cannot hold),
// 7, 8, 13 or the builder's own; out_positions is written only on success.
auralith_status lockstep_decode(SessionCore *session, ggml_backend_sched_t sched, const EncDecStepBuilder &builder,
                                const LockstepRules &rules, int32_t count, int32_t n_kv, int32_t max_new,
                                int32_t kv_cap, int32_t eos, int32_t n, std::vector<uint8_t> &done,
                                int32_t *out_positions);

// The first window for a cache of kv_cap rows: 64, halved while above it.
int32_t lockstep_first_window(int32_t kv_cap);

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
