/*
 * Advances a batch of utterances in lockstep: one run of the prebuilt step graph gives every row
 * its next greedy token. Private copies of the last token and filled row count feed each step, the
 * mask limits a sequence to rows it has filled, and done flags decide whose result still counts.
 * The loop ends once no active utterance is running, and the stop reasons are then worked out from
 * the same flags. The cache must already hold the prompts.
 */
#include "decode/lm_batch.h"

#include <algorithm>
#include <cmath>

#include "decode/batch_step.h"
#include "decode/decode_repetition.h"
#include "runtime/env.h"
#include "runtime/graph_step.h"

namespace auralith {

namespace {

auralith_status refuse(const char *what) {
    auralith_log(AURALITH_LOG_ERROR, "batched decode: %s", what);
    return AURALITH_STATUS_INVALID_ARGUMENT;
}

}  // namespace

// Swapping with an empty temporary releases the storage; clear() would keep the capacity
// allocated.
void destroy_lm_batch_state(LmBatchState &state) {
    std::vector<uint8_t>().swap(state.active);
    std::vector<int32_t>().swap(state.last_token);
    std::vector<int32_t>().swap(state.n_past);
}

// Tokens are appended, so entries present on entry count towards max_tokens: with one prefill
// token and a limit of 3, two more steps fit. An eos that a step produces is appended too. After
// an abort or a failed step, tokens may hold partial output while stats and stop_reasons are
// untouched.
auralith_status lm_batched_decode(SessionCore *session, ggml_backend_sched_t sched, const LmStepIO &io, int32_t n_batch,
                                  int32_t n_kv, int32_t eos, int32_t max_tokens, const LmBatchState &state,
                                  std::vector<std::vector<int32_t>> &tokens, LmDecodeStats *stats,
                                  std::vector<uint8_t> *stop_reasons) {
    // Every upload below would hit a ggml assert on a size mismatch.
    if (n_batch < 1 || n_kv < 1 || !sched || !io.graph) return refuse("no step graph, batch or cache rows");
    const size_t n = size_t(n_batch);
    if (!io_tensor(io.token_ids, GGML_TYPE_I32, n_batch) || !io_tensor(io.positions, GGML_TYPE_I32, n_batch) ||
        !io_tensor(io.kv_idx, GGML_TYPE_I64, n_batch) || !io_tensor(io.mask, GGML_TYPE_F16, int64_t(n_kv) * n_batch) ||
        !io_tensor(io.argmax, GGML_TYPE_I32, n_batch)) {
        return refuse("step graph tensors do not match the batch");
    }
    if (state.active.size() < n || state.last_token.size() < n || state.n_past.size() < n) {
        return refuse("batch state is shorter than the batch");
    }
    if (tokens.size() < n) tokens.resize(n);

    const bool guard = repetition_guard_enabled();
    std::vector<int32_t> last(state.last_token.begin(), state.last_token.begin() + n_batch);
    std::vector<int32_t> past(state.n_past.begin(), state.n_past.begin() + n_batch);
    std::vector<uint8_t> done(n, 1), repeated(n, 0);
    for (size_t u = 0; u < n; ++u) {
        if (!state.active[u]) continue;
        // Without a free row its next key would overwrite one it still reads.
        const bool no_room = past[u] < 0 || past[u] >= n_kv;
        done[u] = last[u] == eos || no_room;
    }

    const ggml_fp16_t open = ggml_fp32_to_fp16(0.0f);
    std::vector<ggml_fp16_t> mask(n * size_t(n_kv), ggml_fp32_to_fp16(-INFINITY));
    for (size_t u = 0; u < n; ++u) {
        if (!state.active[u] || past[u] < 0) continue;
        // Row past[u] is the one the coming step writes, so it opens along with the filled ones:
        // past 5 with n_kv 8 opens rows 0 to 5. The min keeps the fill inside this utterance's
        // stretch of the mask.
        const int32_t upto = std::min(past[u], n_kv - 1);
        std::fill(mask.begin() + u * n_kv, mask.begin() + u * n_kv + upto + 1, open);
    }
    std::vector<int64_t> rows(n);
    std::vector<int32_t> next(n);
    const int64_t t_start = ggml_time_us();
    int32_t steps = 0;

    for (;;) {
        if (abort_requested(session)) return AURALITH_STATUS_ABORTED;
        // A finished utterance still takes part; its write goes to a row of
        // its own sequence that it no longer reads.
        for (size_t u = 0; u < n; ++u) rows[u] = std::clamp<int64_t>(past[u], 0, n_kv - 1);
        const BatchStepInputs in{io.token_ids, io.positions, io.kv_idx,   io.mask, last.data(),
                                 past.data(),  rows.data(),  mask.data(), n,       mask.size()};
        if (auralith_status rc = compute_batch_step(session, sched, io.graph, in, "batched decode")) return rc;
        ggml_backend_tensor_get(io.argmax, next.data(), 0, n * sizeof(int32_t));
        ++steps;

        bool running = false;
        for (size_t u = 0; u < n; ++u) {
            if (!state.active[u] || done[u]) continue;
            const int32_t t = next[u];
            last[u] = t;
            tokens[u].push_back(t);
            ++past[u];
            if (past[u] < n_kv) mask[u * n_kv + size_t(past[u])] = open;
            // The order settles the reason: eos wins over a repeat, and a repeat over a spent
            // budget or a full cache.
            if (t == eos) {
                done[u] = 1;
            } else if (guard && cut_repeats_in_loop(tokens[u], "batched decode") != 0) {
                done[u] = 1;
                repeated[u] = 1;
            } else if (int64_t(tokens[u].size()) >= max_tokens || past[u] >= n_kv) {
                done[u] = 1;
            } else {
                running = true;
            }
        }
        if (!running) break;
    }

    if (stats) {
        stats->steps = steps;
        stats->elapsed_us = ggml_time_us() - t_start;
    }
    std::vector<uint8_t> reasons(n, LM_STOP_EOS);
    for (size_t u = 0; u < n; ++u) {
        // Tests last rather than the end of the list, which a cut may have shortened. Inactive
        // utterances keep LM_STOP_EOS; one that began without a free row reports LM_STOP_BUDGET.
        if (!state.active[u] || last[u] == eos) continue;
        if (repeated[u]) {
            reasons[u] = LM_STOP_REPEAT;
        } else {
            reasons[u] = LM_STOP_BUDGET;
            if (guard) cut_repeats_at_budget(tokens[u], "batched decode");
        }
    }
    if (stop_reasons) *stop_reasons = std::move(reasons);
    return AURALITH_STATUS_OK;
}

}  // namespace auralith
