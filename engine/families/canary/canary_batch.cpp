// Several utterances in one call: one by one through the single run on
// CPU-class devices, otherwise encoded one by one and decoded together.
#include <algorithm>
#include <cmath>

#include "canary.h"
#include "decode/encdec_run.h"
#include "ggml-backend.h"
#include "ggml.h"
#include "runtime/debug_dump.h"
#include "runtime/env.h"
#include "runtime/graph_step.h"
#include "runtime/log.h"
#include "runtime/threads.h"

namespace auralith::canary {
namespace {

struct Utterance {
    bool active = false;
    auralith_status status = AURALITH_STATUS_INVALID_ARGUMENT;
    std::vector<float> features;
    int32_t frames = 0;
    std::vector<float> encoded;
    int32_t t_enc = 0;
};

// The shared prompt of the batch; empty when the layout cannot build one.
auralith_status batch_prompt(const CanaryModel &m, const auralith_run_params *params, std::vector<int32_t> &prompt) {
    CanaryTask task;
    if (canary_resolve_task(m, params, false, task) != AURALITH_STATUS_OK) return AURALITH_STATUS_UNSUPPORTED_LANGUAGE;
    const CanaryHParams &hp = m.hparams;
    if (hp.prompt_format == "canary2") {
        prompt = canary2_prompt_tokens(m, hp, task.source_id, task.target_id, task.pnc, {});
    } else if (hp.prompt_format == "canary") {
        prompt = canary_prompt_tokens(hp, task.source_id, task.target_id, task.task, task.pnc);
    }
    return prompt.empty() ? AURALITH_STATUS_INVALID_ARGUMENT : AURALITH_STATUS_OK;
}

auralith_status fill_batched_cross(CanarySession &s, const CanaryModel &m, const std::vector<Utterance> &u,
                                   int32_t t_max) {
    const int32_t n = int32_t(u.size());
    const StepMessages msg{"canary run_batch: cross-KV compute context allocation failed — out of memory.", "", "",
                           "canary run_batch: cross-KV graph allocation failed — out of memory.",
                           "canary run_batch: cross-KV compute failed"};
    CanaryDecoderGraph cg;
    // The last encoder's context goes with this graph's.
    s.enc_out = nullptr;
    const auto build = [&](ggml_context *ctx) {
        cg = canary_cross_kv_graph_batched(ctx, m.tensors, m.hparams, s.kv, t_max, n);
        return cg.graph;
    };
    const auto upload = [&] {
        std::vector<const std::vector<float> *> outputs;
        for (const Utterance &x : u) outputs.push_back(x.active ? &x.encoded : nullptr);
        const std::vector<float> in = encdec_pack_encoder_outputs(outputs, size_t(m.hparams.dec_d_model), t_max);
        ggml_backend_tensor_set(cg.encoder_out, in.data(), 0, in.size() * sizeof(float));
    };
    if (auralith_status st = graph_step(s, m.backends, canary_step_plan(m, 8, t_max, __LINE__), msg, build, upload))
        return st;
    s.kv.cross_ready = true;
    return AURALITH_STATUS_OK;
}

auralith_status run_batched(CanarySession &s, const CanaryModel &m, const float *const *samples, const int *counts,
                            int n, const auralith_run_params *params) {
    (void)debug_dump_enabled();
    const CanaryHParams &hp = m.hparams;
    std::vector<int32_t> prompt;
    if (auralith_status st = batch_prompt(m, params, prompt)) return st;
    const int32_t n_prompt = int32_t(prompt.size());
    const int32_t context = canary_decoder_context(hp, s.n_ctx);
    // Each utterance then reports the context failure itself.
    if (n_prompt > context) return run_batch_serial(&s, samples, counts, n, params);

    std::vector<Utterance> u(static_cast<size_t>(n));
    const int64_t t_feat0 = ggml_time_us();
    const int threads = session_compute_threads(s);
    parallel_for_all(n, threads, [&](int i) {
        Utterance &x = u[size_t(i)];
        if (!samples[i] || counts[i] <= 0) return true;
        int32_t n_mels = 0, frames = 0;
        if (m.mel.compute(samples[i], size_t(counts[i]), x.features, n_mels, frames, 1, 0) == 0 && frames > 0) {
            x.frames = mel_trim_frames(m.mel, x.features, frames, size_t(counts[i]));
            x.active = x.frames > 0;
        }
        return true;
    });
    const int64_t features_us = ggml_time_us() - t_feat0;

    int64_t encoder_us = 0;
    int32_t t_max = 0;
    for (int i = 0; i < n; ++i) {
        if (abort_requested(&s)) return AURALITH_STATUS_ABORTED;
        Utterance &x = u[size_t(i)];
        if (!x.active) continue;
        const int32_t t = canary_encoder_length(x.frames, hp.subsampling_factor);
        if (hp.pos_emb_max_len > 0 && t > hp.pos_emb_max_len) {
            auralith_log(AURALITH_LOG_ERROR,
                         "canary run_batch: utterance %d too long — %d encoder frames exceed the %d the model "
                         "supports (~%.0f s max). See auralith_capabilities.max_audio_ms.",
                         i, t, hp.pos_emb_max_len, double(m.caps.max_audio_ms) / 1000.0);
            x.status = AURALITH_STATUS_AUDIO_TOO_LONG;
            x.active = false;
            continue;
        }
        int64_t us = 0;
        if (canary_encode(s, m, x.features.data(), x.frames, false, "canary encode_one_to_host", x.encoded, us)) {
            x.active = false;
            continue;
        }
        encoder_us += us;
        x.t_enc = int32_t(x.encoded.size() / size_t(hp.dec_d_model));
        t_max = std::max(t_max, x.t_enc);
    }
    if (t_max < 1) {
        for (const Utterance &x : u) {
            UtteranceResult r;
            r.status = x.status;
            s.batch_results.push_back(std::move(r));
        }
        return AURALITH_STATUS_OK;
    }

    const int32_t budget = std::max(0, std::min(canary_budget(m, t_max), context - n_prompt));
    int64_t cap = 1024;
    while (cap < int64_t(budget) + n_prompt) cap *= 2;
    const int32_t kv_cap = int32_t(std::min<int64_t>(cap, context));
    const int32_t type = s.precision == 1 ? 0 : 1;
    const bool same = s.kv.buffer && s.kv.n_seq == n && s.kv.n_cross == t_max && s.kv.n_ctx == kv_cap;
    if (!(same && kv_reuse_encdec(s.kv, m.backends.primary, kv_cap, t_max, hp.dec_d_model, hp.dec_n_layers, n, type,
                                  true, "canary"))) {
        kv_release(s.kv);
        if (!canary_kv_init(s.kv, m.backends.primary, kv_cap, t_max, hp.dec_d_model, hp.dec_n_layers, n, type)) {
            return log_fail(AURALITH_STATUS_OUT_OF_MEMORY,
                            "canary run_batch: batched KV cache allocation failed (n_ctx=%d, T_enc=%d, %d d_model x "
                            "%d layers x %d batch) — out of memory.",
                            kv_cap, t_max, hp.dec_d_model, hp.dec_n_layers, n);
        }
    }

    const int64_t t_dec0 = ggml_time_us();
    if (auralith_status st = fill_batched_cross(s, m, u, t_max)) return st;
    std::vector<int32_t> lengths;
    for (const Utterance &x : u) lengths.push_back(x.active ? x.t_enc : 0);
    const std::vector<ggml_fp16_t> mask = encdec_cross_mask(lengths, t_max);

    // canary_batched_step: the step graph for a window of n_kv positions.
    const EncDecStepBuilder builder = encdec_batched_step_builder(
        s, m.backends, [&](int32_t n_kv) { return canary_step_plan(m, 16, n_kv, __LINE__); },
        [&](ggml_context *ctx, int32_t n_kv) {
            s.enc_out = nullptr;
            return canary_batched_step_graph(ctx, m.tensors, hp, s.kv, n_kv, t_max, n, s.dec_flash_attn);
        },
        mask);
    std::vector<uint8_t> active(static_cast<size_t>(n)), reasons;
    for (int i = 0; i < n; ++i) active[size_t(i)] = u[size_t(i)].active ? 1 : 0;
    std::vector<std::vector<int32_t>> tokens(static_cast<size_t>(n));
    if (auralith_status st =
            encdec_batched_decode(&s, s.run_sched, builder, prompt, n_prompt, lockstep_first_window(kv_cap), budget,
                                  kv_cap, hp.eos_id, n, active, tokens, nullptr, &reasons))
        return st;
    const int64_t decoder_us = ggml_time_us() - t_dec0;

    BatchTimes times{features_us, encoder_us, decoder_us, std::count(active.begin(), active.end(), uint8_t(1))};
    const bool keep = params && params->keep_special_tokens;
    for (int i = 0; i < n; ++i) {
        const Utterance &x = u[size_t(i)];
        if (!x.active) {
            UtteranceResult r;
            r.status = x.status;
            s.batch_results.push_back(std::move(r));
            continue;
        }
        const std::vector<int32_t> &ids = tokens[size_t(i)];
        const std::vector<int32_t> shown = canary_text_ids(m, ids, keep);
        std::string text = tokenizer_decode(m.tok, shown.data(), int32_t(shown.size()));
        if (!text.empty() && text[0] == ' ') text.erase(0, 1);
        const uint8_t why = size_t(i) < reasons.size() ? reasons[size_t(i)] : uint8_t(ENCDEC_STOP_EOS);
        s.batch_results.push_back(encdec_utterance_result(
            s, !ids.empty(), std::move(text), tokenizer_decode(m.tok, ids.data(), int32_t(ids.size())), why, times));
    }
    encdec_log_batch_perf("canary", n, t_max, kv_cap, n_prompt, times);
    return AURALITH_STATUS_OK;
}

}  // namespace

auralith_status run_batch_serial(auralith_session *session, const float *const *samples, const int *counts, int n,
                                 const auralith_run_params *params) {
    return run_batch_serial_driver(session, samples, counts, n,
                                   [&](const float *x, int count) { return run(session, x, count, params); });
}

namespace {

auralith_status batch_run(auralith_session *session, const float *const *samples, const int *counts, int n,
                          const auralith_run_params *params) {
    if (!session || !samples || !counts || n < 1 || !session->model) return AURALITH_STATUS_INVALID_ARGUMENT;
    auto &s = static_cast<CanarySession &>(*session);
    const auto &m = static_cast<const CanaryModel &>(*session->model);
    if (m.backends.backends.empty() || !m.has_mel) return AURALITH_STATUS_INVALID_ARGUMENT;
    // The lock-step decoder shares one prompt; a transcript prefix belongs to
    // each utterance's own prompt, which the single run builds.
    const bool prefix = params && params->prefix && *params->prefix && m.hparams.prompt_format == "canary2";
    const bool batched = !cpu_class_path(m) && n != 1 && s.dec_flash_attn && !debug_dump_enabled() && !prefix;
    if (!batched) return run_batch_serial(session, samples, counts, n, params);
    return run_batched(s, m, samples, counts, n, params);
}

}  // namespace

auralith_status run_batch(auralith_session *session, const float *const *samples, const int *counts, int n,
                          const auralith_run_params *params) {
    return run_batch_entry(session, samples, counts, n, [&] { return batch_run(session, samples, counts, n, params); });
}

}  // namespace auralith::canary
