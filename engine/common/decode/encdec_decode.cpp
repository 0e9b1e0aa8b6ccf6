/*
 * Greedy decoding of n utterances that share one position per step. lockstep_decode owns the loop,
 * the growing window, the mask and the uploads, and asks its rules for prompt tokens and for the
 * choice after each step. encdec_batched_decode supplies rules for a common prompt, collects
 * tokens and works out why each utterance stopped. Finished utterances stay in the batch, so the
 * graph's shape changes only when the window grows.
 */
#include "decode/encdec_decode.h"

#include <algorithm>
#include <cmath>

#include "decode/batch_step.h"
#include "decode/decode_repetition.h"
#include "runtime/env.h"
#include "runtime/graph_step.h"

namespace auralith {

namespace {

// A builder's graph is checked before any upload: a size mismatch is a ggml
// assert, not an error.
bool io_fits(const EncDecStepIO &io, int32_t n, int32_t n_kv) {
    // Exactly one output must be set. For logits the element count is compared too, which rules
    // out a tensor with further dimensions.
    const bool out = (io.argmax && !io.logits && io_tensor(io.argmax, GGML_TYPE_I32, n)) ||
                     (io.logits && !io.argmax && io.logits->type == GGML_TYPE_F32 && io.logits->ne[1] == n &&
                      ggml_nelements(io.logits) == io.logits->ne[0] * n);
    return io.graph && out && io_tensor(io.token_ids, GGML_TYPE_I32, n) &&
           unread_or_io_tensor(io.positions, GGML_TYPE_I32, n) && io_tensor(io.cache_rows, GGML_TYPE_I64, n) &&
           io_tensor(io.self_mask, GGML_TYPE_F16, int64_t(n_kv) * n);
}

auralith_status refuse(const char *label, const char *what) {
    auralith_log(AURALITH_LOG_ERROR, "%s: %s", label, what);
    return AURALITH_STATUS_INVALID_ARGUMENT;
}

}  // namespace

int32_t lockstep_first_window(int32_t kv_cap) {
    // Halved until it fits: a capacity of 1024 gives 64 and one of 50 gives 32.
    int32_t window = 64;
    while (window > kv_cap) window /= 2;
    return window < 1 ? kv_cap : window;
}

// done is both input and output: slots already marked are computed but never passed to choose, and
// the others are marked as they stop. out_positions is written only on success.
auralith_status lockstep_decode(SessionCore *session, ggml_backend_sched_t sched, const EncDecStepBuilder &builder,
                                const LockstepRules &rules, int32_t count, int32_t n_kv, int32_t max_new,
                                int32_t kv_cap, int32_t eos, int32_t n, std::vector<uint8_t> &done,
                                int32_t *out_positions) {
    const char *label = rules.label ? rules.label : "batched decode";
    if (!sched || !builder || !rules.prompt_token || !rules.choose || n < 1 || done.size() < size_t(n)) {
        return refuse(label, "no scheduler, builder or batch");
    }
    // The prompt must fit the cache: its positions are written before any
    // capacity check could stop the loop.
    if (count < 1 || kv_cap < count || max_new < 1 || n_kv < 1) {
        return refuse(label, "prompt, budget or window does not fit the cache capacity");
    }
    n_kv = std::min(n_kv, kv_cap);

    EncDecStepIO io;
    auralith_status st = builder(n_kv, io);
    if (st != AURALITH_STATUS_OK) return st;
    if (!io_fits(io, n, n_kv)) return refuse(label, "step graph tensors do not match the batch");

    const size_t un = size_t(n);
    const ggml_fp16_t open = ggml_fp32_to_fp16(0.0f);
    // Minus infinity added to an attention score removes that cache row, so rows not yet written
    // stay out of the result.
    const ggml_fp16_t closed = ggml_fp32_to_fp16(-INFINITY);
    std::vector<ggml_fp16_t> mask(un * size_t(n_kv), closed);
    std::vector<int32_t> ids(un, 0), positions(un, 0), argmax, last(un, 0);
    std::vector<float> logits;
    std::vector<int64_t> rows(un, 0);
    // Points into argmax or logits above, so a rule must read it before the next step overwrites
    // them.
    LockstepOut out;

    // Window growth, then one computation at pos with ids already filled.
    auto step = [&](int32_t pos) -> auralith_status {
        if (pos >= n_kv) {
            int64_t grown = n_kv;
            while (grown <= pos) grown *= 2;
            grown = std::min<int64_t>(grown, kv_cap);
            if (grown != n_kv) {
                std::vector<ggml_fp16_t> wider(un * size_t(grown), closed);
                // The row stride changes with the window, so the old mask cannot simply be
                // extended. Positions 0 to pos - 1 are already in the cache and are opened again
                // for every utterance.
                for (size_t u = 0; u < un; ++u) std::fill_n(wider.begin() + u * size_t(grown), pos, open);
                const auralith_status rc = builder(int32_t(grown), io);
                if (rc == AURALITH_STATUS_OUT_OF_MEMORY) {
                    auralith_log(AURALITH_LOG_ERROR,
                                 "%s: step graph allocation failed — out of memory. Lower "
                                 "auralith_session_params.n_ctx or the batch size.",
                                 label);
                    return rc;
                }
                if (rc != AURALITH_STATUS_OK) return rc;
                n_kv = int32_t(grown);
                if (!io_fits(io, n, n_kv)) return refuse(label, "step graph tensors do not match the batch");
                // Swapped only after the new graph has been accepted, so that mask and n_kv always
                // describe the same window when the upload starts.
                mask.swap(wider);
            }
        }
        for (size_t u = 0; u < un; ++u) {
            positions[u] = pos;
            rows[u] = pos;
            // One more column is opened per step and earlier ones stay open, so each token sees
            // itself and all positions before it.
            mask[u * size_t(n_kv) + size_t(pos)] = open;
        }
        const BatchStepInputs in{io.token_ids,     io.positions, io.cache_rows, io.self_mask, ids.data(),
                                 positions.data(), rows.data(),  mask.data(),   un,           mask.size()};
        if (auralith_status rc = compute_batch_step(session, sched, io.graph, in, label)) return rc;
        if (io.argmax) {
            argmax.resize(un);
            ggml_backend_tensor_get(io.argmax, argmax.data(), 0, un * sizeof(int32_t));
            out = {argmax.data(), nullptr, 0};
        } else {
            logits.resize(size_t(ggml_nelements(io.logits)));
            ggml_backend_tensor_get(io.logits, logits.data(), 0, logits.size() * sizeof(float));
            out = {nullptr, logits.data(), io.logits->ne[0]};
        }
        return AURALITH_STATUS_OK;
    };

    // The prompt goes in one position at a time through the same graph as the generated tokens.
    // Only the output of its last position is used to choose a token.
    for (int32_t pos = 0; pos < count; ++pos) {
        if (abort_requested(session)) return AURALITH_STATUS_ABORTED;
        for (size_t u = 0; u < un; ++u) ids[u] = rules.prompt_token(u, pos);
        if ((st = step(pos)) != AURALITH_STATUS_OK) return st;
        if (rules.after_prompt_step) rules.after_prompt_step(pos, out);
    }
    // The first new token comes from the last prompt step, so a max_new of 1 needs no further
    // computation.
    for (size_t u = 0; u < un; ++u) {
        if (!done[u] && !rules.choose(u, out, true, last[u])) done[u] = 1;
    }

    int32_t pos = count;
    if (max_new > 1) {
        // One token is already chosen: count 4 and max_new 10 run positions 4 to 12, nine steps
        // for the other nine tokens.
        const int64_t last_pos = int64_t(count) + max_new - 1;
        for (;;) {
            if (abort_requested(session)) return AURALITH_STATUS_ABORTED;
            // done may be longer than n, so only the first n entries count. The capacity test
            // comes before the step, as the step would write cache row pos.
            if (std::all_of(done.begin(), done.begin() + n, [](uint8_t d) { return d != 0; }) || kv_cap <= pos) break;
            // A finished slot still needs some input; it gets eos and its output is ignored.
            for (size_t u = 0; u < un; ++u) ids[u] = done[u] ? eos : last[u];
            if ((st = step(pos)) != AURALITH_STATUS_OK) return st;
            for (size_t u = 0; u < un; ++u) {
                if (!done[u] && !rules.choose(u, out, false, last[u])) done[u] = 1;
            }
            ++pos;
            if (pos >= last_pos) break;
        }
    }
    if (out_positions) *out_positions = pos;
    return AURALITH_STATUS_OK;
}

auralith_status encdec_batched_decode(SessionCore *session, ggml_backend_sched_t sched,
                                      const EncDecStepBuilder &builder, const std::vector<int32_t> &prompt,
                                      int32_t count, int32_t n_kv, int32_t max_new, int32_t kv_cap, int32_t eos,
                                      int32_t n, const std::vector<uint8_t> &ok,
                                      std::vector<std::vector<int32_t>> &tokens, int32_t *out_positions,
                                      std::vector<uint8_t> *out_reasons) {
    if (!sched || !builder || n < 1 || ok.size() < size_t(n))
        return refuse("batched decode", "no scheduler, builder or batch");
    if (count < 1 || size_t(count) > prompt.size()) {
        return refuse("batched decode", "prompt, budget or window does not fit the cache capacity");
    }
    if (tokens.size() < size_t(n)) tokens.resize(size_t(n));
    const size_t un = size_t(n);
    std::vector<uint8_t> done(un, 0), repeated(un, 0), ended(un, 0);
    // Utterances that are not ok start as done, so they run along in the batch but their token
    // lists are left alone.
    for (size_t u = 0; u < un; ++u) done[u] = ok[u] ? 0 : 1;
    const bool guard = repetition_guard_enabled();

    LockstepRules rules;
    rules.prompt_token = [&](size_t, int32_t pos) { return prompt[size_t(pos)]; };
    rules.choose = [&](size_t u, const LockstepOut &out, bool first, int32_t &next) {
        // The builder passed in must give argmax, since out.argmax is null when a graph gives
        // logits.
        next = out.argmax[u];
        // The end token is not stored, so an utterance that ends at once has an empty list.
        if (next == eos) {
            ended[u] = 1;
            return false;
        }
        tokens[u].push_back(next);
        if (!first && guard && cut_repeats_in_loop(tokens[u], "batched decode") != 0) {
            repeated[u] = 1;
            return false;
        }
        return true;
    };
    int32_t pos = 0;
    const auralith_status st =
        lockstep_decode(session, sched, builder, rules, count, n_kv, max_new, kv_cap, eos, n, done, &pos);
    if (st != AURALITH_STATUS_OK) return st;

    if (out_positions) *out_positions = pos;
    // EOS also remains the reason for utterances that were not ok. Running out of cache capacity
    // counts as BUDGET, like reaching max_new.
    std::vector<uint8_t> reasons(un, ENCDEC_STOP_EOS);
    for (size_t u = 0; u < un; ++u) {
        if (!ok[u] || ended[u]) continue;
        reasons[u] = repeated[u] ? ENCDEC_STOP_REPEAT : ENCDEC_STOP_BUDGET;
    }
    for (size_t u = 0; u < un; ++u) {
        // Only budget stops are checked again, with the looser tail; a list cut in the loop is
        // already down to one copy. The reason stays BUDGET even if tokens are dropped here.
        if (reasons[u] == ENCDEC_STOP_BUDGET && guard) cut_repeats_at_budget(tokens[u], "batched decode");
    }
    if (out_reasons) *out_reasons = std::move(reasons);
    return AURALITH_STATUS_OK;
}

}  // namespace auralith
