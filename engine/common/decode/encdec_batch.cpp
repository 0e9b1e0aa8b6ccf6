/*
 * Runs a batch through an encoder-decoder, either one utterance at a time or in lock step. The
 * lock-step path computes features in parallel, encodes each utterance alone, sizes the cache from
 * the longest output, fills the cross cache once and then decodes all slots together. An utterance
 * keeps its index as its batch slot from start to end, even when it has dropped out, so tokens,
 * masks and results line up without a mapping. A failure of one utterance stays in its own record,
 * while an abort or a batch-stopping status returns at once.
 */
#include "decode/encdec_batch.h"

#include <algorithm>
#include <string>

#include "audio/raw_input.h"
#include "decode/single_result.h"
#include "ggml-backend.h"
#include "runtime/debug_dump.h"
#include "runtime/log.h"
#include "runtime/run_stage.h"
#include "runtime/threads.h"

namespace auralith {
namespace {

// One batch slot. The status is reported only while active is false, so its initial value is what
// an utterance without usable audio ends up with.
struct Utterance {
    bool active = false;
    auralith_status status = AURALITH_STATUS_INVALID_ARGUMENT;
    std::vector<float> features;
    int32_t frames = 0;
    std::vector<float> encoded;
    int32_t t_enc = 0;
};

StepPlan plan_of(const EncDecBatchFamily &f, size_t floor_mib, int64_t extent, int32_t line) {
    return family_step_plan(f.graph_nodes, floor_mib, f.owner, extent, line);
}

// Each task writes only to its own Utterance, so the workers need no lock. They return true even
// on failure: a bad utterance is recorded by active staying false and does not count as a failure
// of the loop.
void features_of(const EncDecBatchFamily &f, SessionCore &s, const float *const *samples, const int *counts,
                 std::vector<Utterance> &u) {
    parallel_for_all(int(u.size()), session_compute_threads(s), [&](int i) {
        Utterance &x = u[size_t(i)];
        if (!samples[i] || counts[i] <= 0) return true;
        if (f.raw_samples) {
            x.active = raw_sample_input(samples[i], counts[i], x.features, x.frames);
            return true;
        }
        int32_t n_mels = 0, frames = 0;
        if (f.frontend->compute(samples[i], size_t(counts[i]), x.features, n_mels, frames, 1, 0) == 0 && frames > 0) {
            x.frames = f.trim_frames ? mel_trim_frames(*f.frontend, x.features, frames, size_t(counts[i])) : frames;
            // Trimming can leave no frames at all, and such an utterance must not reach the
            // encoder.
            x.active = x.frames > 0;
        }
        return true;
    });
}

// Each active utterance through the encoder alone; the longest output's
// frames come back (0 when none was encoded).
auralith_status encode_each(const EncDecBatchFamily &f, EncDecSession &s, std::vector<Utterance> &u,
                            int64_t &encoder_us, int32_t &t_max) {
    const std::string who = std::string(f.owner) + " encode_one_to_host";
    t_max = 0;
    for (size_t i = 0; i < u.size(); ++i) {
        if (abort_requested(&s)) return AURALITH_STATUS_ABORTED;
        Utterance &x = u[i];
        if (!x.active) continue;
        // The length is predicted from the feature frames first, so audio that is too short or too
        // long is turned away without running the encoder.
        const int32_t t = f.encoder_length(x.frames);
        if (t <= 0) {
            auralith_log(AURALITH_LOG_ERROR, "%s run_batch: utterance %d too short — it gives no encoder frame",
                         f.owner, int(i));
            x.status = AURALITH_STATUS_AUDIO_TOO_SHORT;
            x.active = false;
            continue;
        }
        if (f.pos_emb_max_len > 0 && t > f.pos_emb_max_len) {
            auralith_log(AURALITH_LOG_ERROR,
                         "%s run_batch: utterance %d too long — %d encoder frames exceed the %d the model "
                         "supports (~%.0f s max). See auralith_capabilities.max_audio_ms.",
                         f.owner, int(i), t, f.pos_emb_max_len, double(f.max_audio_ms) / 1000.0);
            x.status = AURALITH_STATUS_AUDIO_TOO_LONG;
            x.active = false;
            continue;
        }
        int64_t us = 0;
        const auralith_status st = f.encode(x.features.data(), x.frames, who.c_str(), x.encoded, us);
        // A status that concerns the whole run ends it here; any other encoder failure drops just
        // this utterance and the loop goes on.
        if (stops_the_batch(st)) return st;
        if (st != AURALITH_STATUS_OK) {
            x.status = st;
            x.active = false;
            continue;
        }
        encoder_us += us;
        // Taken from what the encoder really wrote, width values per frame, and not from the
        // predicted t. Cache size and cross mask both rest on this count.
        x.t_enc = int32_t(x.encoded.size() / size_t(f.width));
        t_max = std::max(t_max, x.t_enc);
    }
    return AURALITH_STATUS_OK;
}

// The cache has room for all n slots, inactive ones included, since the slot number is the
// utterance index.
auralith_status prepare_cache(const EncDecBatchFamily &f, EncDecSession &s, int32_t n, int32_t t_max, int32_t kv_cap) {
    // A type set by the family wins over the session's precision; below 0 the session decides
    // between F32 and F16.
    const int32_t type = f.kv_type >= 0 ? f.kv_type : s.precision == 1 ? GGML_TYPE_F32 : GGML_TYPE_F16;
    if (kv_reuse_encdec(s.kv, f.backends->primary, kv_cap, t_max, f.width, f.n_layers, n, type, true, f.owner))
        return AURALITH_STATUS_OK;
    return log_fail(AURALITH_STATUS_OUT_OF_MEMORY,
                    "%s run_batch: batched KV cache allocation failed (n_ctx=%d, T_enc=%d, %d wide x %d layers x %d "
                    "batch) — out of memory.",
                    f.owner, kv_cap, t_max, f.width, f.n_layers, n);
}

// Packs all encoder outputs into one padded input and runs the cross pass over it. It needs the
// cache from prepare_cache, and cross_ready is set only once the graph has succeeded.
auralith_status fill_cross(const EncDecBatchFamily &f, EncDecSession &s, const std::vector<Utterance> &u,
                           int32_t t_max) {
    const std::string w = std::string(f.owner) + " run_batch";
    const StepMessages msg{w + ": cross-KV compute context allocation failed — out of memory.", "", "",
                           w + ": cross-KV graph allocation failed — out of memory.", w + ": cross-KV compute failed"};
    ggml_tensor *input = nullptr;
    // The last encoder's context goes with this graph's.
    s.enc_out = nullptr;
    const auto build = [&](ggml_context *ctx) { return f.cross_graph(ctx, t_max, int32_t(u.size()), input); };
    const auto upload = [&] {
        std::vector<const std::vector<float> *> outputs;
        // A null entry holds the place of an inactive utterance, so later ones do not move to a
        // lower slot.
        for (const Utterance &x : u) outputs.push_back(x.active ? &x.encoded : nullptr);
        const std::vector<float> in = encdec_pack_encoder_outputs(outputs, size_t(f.width), t_max);
        ggml_backend_tensor_set(input, in.data(), 0, in.size() * sizeof(float));
    };
    if (auralith_status st = graph_step(s, *f.backends, plan_of(f, 8, t_max, __LINE__), msg, build, upload)) return st;
    s.kv.cross_ready = true;
    return AURALITH_STATUS_OK;
}

UtteranceResult status_only(auralith_status status) {
    UtteranceResult r;
    r.status = status;
    return r;
}

}  // namespace

bool encdec_batch_in_lockstep(const EncDecSession &s, const BackendSet &backends, int n) {
    return !encdec_cpu_class(backends) && n != 1 && s.decoder_flash && !debug_dump_enabled();
}

// Width, context, eos, graph_nodes and the callbacks are left at their defaults for the family to
// fill in. encdec_run_batched divides by width and calls every callback but text_ids without a
// check, and a context of 0 leaves no token budget.
EncDecBatchFamily encdec_batch_family(const char *owner, const TokenizedModel &m, const EncDecHParams &hp) {
    EncDecBatchFamily f;
    f.owner = owner;
    f.backends = &m.backends;
    f.frontend = &m.frontend;
    f.tok = &m.tok;
    f.n_layers = hp.dec_n_layers;
    f.pos_emb_max_len = hp.pos_emb_max_len;
    f.max_audio_ms = m.caps.max_audio_ms;
    f.ms_per_frame = m.caps.ms_per_audio_token;
    return f;
}

EncDecBatchFamily encdec_raw_batch_family(const char *owner, const TokenizedModel &m, int32_t width, int32_t n_layers,
                                          int32_t kv_type, size_t graph_nodes) {
    EncDecBatchFamily f;
    f.owner = owner;
    f.backends = &m.backends;
    f.tok = &m.tok;
    // Makes features_of take the raw path, which matters because frontend stays null here.
    // pos_emb_max_len stays 0, so encode_each applies no upper length limit.
    f.raw_samples = true;
    f.width = width;
    f.n_layers = n_layers;
    f.max_audio_ms = m.caps.max_audio_ms;
    f.kv_type = kv_type;
    f.graph_nodes = graph_nodes;
    return f;
}

auralith_status encdec_run_batch(auralith_session *session, const float *const *samples, const int *counts, int n,
                                 const auralith_run_params *params,
                                 auralith_status (*run)(auralith_session *, const float *, int,
                                                        const auralith_run_params *),
                                 const EncDecBatchPath &batched, bool raw_samples) {
    return run_batch_entry(session, samples, counts, n, [&]() -> auralith_status {
        if (!session || !samples || !counts || n < 1 || !session->model) return AURALITH_STATUS_INVALID_ARGUMENT;
        // The casts here and below are unchecked: the hook is only for sessions that are
        // EncDecSession and whose model derives from FamilyModel.
        const auto &m = static_cast<const FamilyModel &>(*session->model);
        if (m.backends.backends.empty() || (!m.has_frontend && !raw_samples)) return AURALITH_STATUS_INVALID_ARGUMENT;
        auto &s = static_cast<EncDecSession &>(*session);
        // Also handed to batched, so a family can still fall back to single runs after the
        // lock-step test has passed.
        const auto serial = [&] {
            return run_batch_serial_driver(session, samples, counts, n,
                                           [&](const float *x, int count) { return run(session, x, count, params); });
        };
        if (!encdec_batch_in_lockstep(s, m.backends, n)) return serial();
        return batched(s, serial);
    });
}

// The order is fixed: t_max from the encoder pass sizes the cache, the cross pass fills that
// cache, and the decode reads it.
auralith_status encdec_run_batched(EncDecSession &s, const EncDecBatchFamily &f, const float *const *samples,
                                   const int *counts, int n, const std::vector<int32_t> &prompt) {
    const int32_t n_prompt = int32_t(prompt.size());
    std::vector<Utterance> u(static_cast<size_t>(n));
    const int64_t t_feat0 = ggml_time_us();
    features_of(f, s, samples, counts, u);
    const int64_t features_us = ggml_time_us() - t_feat0;

    int64_t encoder_us = 0;
    int32_t t_max = 0;
    // The mark lives for the whole if statement, so the stage covers the call and ends before the
    // next step.
    if (const StageMark stage(RunStage::encoder); auralith_status st = encode_each(f, s, u, encoder_us, t_max))
        return st;
    // Nothing was encoded, so the cache and decoder stay untouched and each utterance just reports
    // its own status.
    if (t_max < 1) {
        for (const Utterance &x : u) s.batch_results.push_back(status_only(x.status));
        return AURALITH_STATUS_OK;
    }

    const int32_t wanted = f.budget > 0 ? f.budget : encdec_token_budget(f.ms_per_frame, t_max);
    // The prompt takes positions from the same context: with a context of 448 and a prompt of 4,
    // at most 444 tokens remain. A prompt that fills the context gives 0, which the decode
    // refuses.
    const int32_t budget = std::max(0, std::min(wanted, f.context - n_prompt));
    // Doubling keeps the capacity to a few sizes, which helps kv_reuse_encdec: a budget of 1500
    // and a prompt of 10 ask for 2048. The context then caps it.
    int64_t cap = 1024;
    while (cap < int64_t(budget) + n_prompt) cap *= 2;
    const int32_t kv_cap = int32_t(std::min<int64_t>(cap, f.context));
    if (auralith_status st = prepare_cache(f, s, n, t_max, kv_cap)) return st;

    const int64_t t_dec0 = ggml_time_us();
    if (const StageMark stage(RunStage::prefill); auralith_status st = fill_cross(f, s, u, t_max)) return st;
    std::vector<int32_t> lengths;
    // An inactive utterance keeps its entry with length 0, as it has no encoder frames to attend
    // to.
    for (const Utterance &x : u) lengths.push_back(x.active ? x.t_enc : 0);
    const std::vector<ggml_fp16_t> mask = encdec_cross_mask(lengths, t_max);
    // The lambdas capture locals by reference, so the builder must not be kept beyond this call.
    const EncDecStepBuilder builder = encdec_batched_step_builder(
        s, *f.backends, [&](int32_t n_kv) { return plan_of(f, 16, n_kv, __LINE__); },
        [&](ggml_context *ctx, int32_t n_kv) {
            // This runs again for every window growth, so enc_out is cleared each time a step
            // graph is built.
            s.enc_out = nullptr;
            return f.step_graph(ctx, n_kv, t_max, n);
        },
        mask);
    std::vector<uint8_t> active(static_cast<size_t>(n)), reasons;
    for (int i = 0; i < n; ++i) active[size_t(i)] = u[size_t(i)].active ? 1 : 0;
    std::vector<std::vector<int32_t>> tokens(static_cast<size_t>(n));
    if (const StageMark stage(RunStage::step);
        auralith_status st =
            encdec_batched_decode(&s, s.run_sched, builder, prompt, n_prompt, lockstep_first_window(kv_cap), budget,
                                  kv_cap, f.eos, n, active, tokens, nullptr, &reasons))
        return st;
    const int64_t decoder_us = ggml_time_us() - t_dec0;

    // The times cover the whole batch, so they go into each result together with the number of
    // utterances that were decoded.
    const BatchTimes times{features_us, encoder_us, decoder_us, std::count(active.begin(), active.end(), uint8_t(1))};
    for (int i = 0; i < n; ++i) {
        const Utterance &x = u[size_t(i)];
        if (!x.active) {
            s.batch_results.push_back(status_only(x.status));
            continue;
        }
        const std::vector<int32_t> &ids = tokens[size_t(i)];
        // The raw text holds every id; when the family gives text_ids, the shown text is decoded
        // again from the ids it keeps.
        std::string raw = tokenizer_decode(*f.tok, ids.data(), int32_t(ids.size()));
        std::string shown = raw;
        if (f.text_ids) {
            const std::vector<int32_t> kept = f.text_ids(ids);
            shown = tokenizer_decode(*f.tok, kept.data(), int32_t(kept.size()));
        }
        const uint8_t why = size_t(i) < reasons.size() ? reasons[size_t(i)] : uint8_t(ENCDEC_STOP_EOS);
        s.batch_results.push_back(encdec_utterance_result(
            s, !ids.empty(), segment_text(shown, SegmentText::drop_leading_space), std::move(raw), why, times));
    }
    encdec_log_batch_perf(f.owner, n, t_max, kv_cap, n_prompt, times);
    return AURALITH_STATUS_OK;
}

}  // namespace auralith
