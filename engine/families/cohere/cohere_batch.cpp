// Several utterances in one call: one by one through the single run on
// CPU-class backends, otherwise encoded one by one and decoded together.
#include <algorithm>
#include <cmath>
#include <cstdio>

#include "cohere.h"
#include "decode/encdec_run.h"
#include "ggml-backend.h"
#include "ggml.h"
#include "runtime/debug_dump.h"
#include "runtime/env.h"
#include "runtime/graph_step.h"
#include "runtime/threads.h"

namespace auralith::cohere {
namespace {

struct Utterance {
    bool ok = false;
    std::vector<float> features;
    int32_t frames = 0;
    std::vector<float> encoded;
    int32_t t_enc = 0;
    auralith_status status = AURALITH_STATUS_INVALID_ARGUMENT;
};

auralith_status prepare_batched_cache(CohereSession &s, const CohereModel &m, int32_t n, int32_t t_enc_max,
                                      int32_t kv_cap) {
    const int32_t type = s.precision == 1 ? GGML_TYPE_F32 : GGML_TYPE_F16;
    if (!kv_reuse_encdec(s.kv, m.backends.primary, kv_cap, t_enc_max, m.hp.hidden, m.hp.dec_n_layers, n, type, true,
                         "cohere")) {
        auralith_log(AURALITH_LOG_ERROR, "cohere run_batch: batched KV cache allocation failed — out of memory.");
        return AURALITH_STATUS_OUT_OF_MEMORY;
    }
    return AURALITH_STATUS_OK;
}

auralith_status fill_batched_cross(CohereSession &s, const CohereModel &m, const std::vector<Utterance> &u,
                                   int32_t t_enc_max) {
    const int32_t n = int32_t(u.size());
    const StepMessages msg{"cohere run_batch: ggml_init for cross_kv failed — out of memory.", "", "",
                           "cohere run_batch: cross_kv graph allocation failed — out of memory.",
                           "cohere run_batch: cross_kv compute failed"};
    StepPlan plan = cohere_step_plan(m, 8, t_enc_max);
    plan.line = __LINE__;
    CrossKvGraph cg;
    const auto build = [&](ggml_context *ctx) {
        cg = cohere_batched_cross_kv_graph(ctx, m.w, m.hp, s.kv, t_enc_max, n);
        return cg.graph;
    };
    const auto upload = [&] {
        std::vector<const std::vector<float> *> outputs;
        for (const Utterance &x : u) outputs.push_back(x.ok ? &x.encoded : nullptr);
        const std::vector<float> in = encdec_pack_encoder_outputs(outputs, size_t(m.hp.hidden), t_enc_max);
        ggml_backend_tensor_set(cg.enc_in, in.data(), 0, in.size() * sizeof(float));
    };
    if (auralith_status st = graph_step(s, m.backends, plan, msg, build, upload)) return st;
    s.kv.cross_ready = true;
    return AURALITH_STATUS_OK;
}

auralith_status run_batched(CohereSession &s, const CohereModel &m, const float *const *samples, const int *lengths,
                            int n, const auralith_run_params *params) {
    std::vector<int32_t> ids;
    if (auralith_status st = cohere_prompt_ids(m, params ? params->language : nullptr, "cohere run_batch", ids)) {
        return st;
    }
    const int32_t n_prompt = int32_t(ids.size());
    std::vector<Utterance> u(static_cast<size_t>(n));

    const int64_t t_feat0 = ggml_time_us();
    const int threads = session_compute_threads(s);
    parallel_for_all(n, threads, [&](int i) {
        Utterance &x = u[size_t(i)];
        if (!samples[i] || lengths[i] <= 0) return true;
        int32_t n_mels = 0, frames = 0;
        if (m.frontend.compute(samples[i], size_t(lengths[i]), x.features, n_mels, frames, 1, 0) == 0 && frames >= 1) {
            x.frames = frames;
            x.ok = true;
        }
        return true;
    });
    const int64_t features_us = ggml_time_us() - t_feat0;

    int64_t encoder_us = 0;
    int32_t t_enc_max = 0;
    const CohereHParams &hp = m.hp;
    for (int i = 0; i < n; ++i) {
        if (abort_requested(&s)) return AURALITH_STATUS_ABORTED;
        Utterance &x = u[size_t(i)];
        if (!x.ok) continue;
        if (hp.pos_emb_max_len > 0 && hp.subsampling_factor > 0) {
            const int32_t t = cohere_subsampled_length(x.frames, hp.subsampling_factor);
            if (t > hp.pos_emb_max_len) {
                auralith_log(AURALITH_LOG_ERROR,
                             "cohere run_batch: utterance %d too long — %d encoder frames exceed the %d the model "
                             "supports (~%.0f s max). See auralith_capabilities.max_audio_ms.",
                             i, t, hp.pos_emb_max_len, double(m.caps.max_audio_ms) / 1000.0);
                x.status = AURALITH_STATUS_AUDIO_TOO_LONG;
                x.ok = false;
                continue;
            }
        }
        int64_t us = 0;
        if (cohere_encode(s, m, x.features.data(), x.frames, false, "cohere encode_one_to_host", x.encoded, us) !=
            AURALITH_STATUS_OK) {
            x.ok = false;
            continue;
        }
        encoder_us += us;
        x.t_enc = int32_t(x.encoded.size() / size_t(hp.hidden));
        t_enc_max = std::max(t_enc_max, x.t_enc);
    }
    if (t_enc_max < 1) {
        for (const Utterance &x : u) {
            UtteranceResult r;
            r.status = x.status;
            s.batch_results.push_back(std::move(r));
        }
        return AURALITH_STATUS_OK;
    }

    int32_t limit = hp.max_seq_len >= 1 ? hp.max_seq_len : 1024;
    if (s.n_ctx > 0 && s.n_ctx < limit) limit = s.n_ctx;
    const int32_t max_new = std::max(0, std::min(cohere_token_budget(m, t_enc_max), limit - n_prompt));
    int64_t w = 1024;
    while (w < int64_t(max_new) + n_prompt) w *= 2;
    const int32_t kv_cap = int32_t(std::min<int64_t>(limit, w));
    if (auralith_status st = prepare_batched_cache(s, m, n, t_enc_max, kv_cap)) return st;

    const int64_t t_dec0 = ggml_time_us();
    if (auralith_status st = fill_batched_cross(s, m, u, t_enc_max)) return st;
    std::vector<int32_t> t_encs;
    for (const Utterance &x : u) t_encs.push_back(x.ok ? x.t_enc : 0);
    const std::vector<ggml_fp16_t> mask = encdec_cross_mask(t_encs, t_enc_max);
    int32_t window = 64;
    while (window > kv_cap) window /= 2;
    if (window < 1) window = kv_cap;

    const EncDecStepBuilder builder = encdec_batched_step_builder(
        s, m.backends,
        [&](int32_t n_kv) {
            StepPlan plan = cohere_step_plan(m, 16, n_kv);
            plan.line = __LINE__;
            return plan;
        },
        [&](ggml_context *ctx, int32_t n_kv) {
            return cohere_batched_step_graph(ctx, m.w, hp, s.kv, n_kv, t_enc_max, n, s.decoder_flash);
        },
        mask);
    std::vector<uint8_t> ok(static_cast<size_t>(n)), reasons;
    for (int i = 0; i < n; ++i) ok[size_t(i)] = u[size_t(i)].ok ? 1 : 0;
    std::vector<std::vector<int32_t>> tokens(static_cast<size_t>(n));
    if (auralith_status st = encdec_batched_decode(&s, s.run_sched, builder, ids, n_prompt, window, max_new, kv_cap,
                                                   m.eos_id, n, ok, tokens, nullptr, &reasons)) {
        return st;
    }
    const int64_t decoder_us = ggml_time_us() - t_dec0;

    const BatchTimes times{features_us, encoder_us, decoder_us, std::count(ok.begin(), ok.end(), uint8_t(1))};
    for (int i = 0; i < n; ++i) {
        const Utterance &x = u[size_t(i)];
        if (!x.ok) {
            UtteranceResult r;
            r.status = x.status;
            s.batch_results.push_back(std::move(r));
            continue;
        }
        std::string raw, text;
        std::vector<SegmentItem> segments;
        int32_t code = 0;
        bool has = false;
        fill_text_result(m.tok, tokens[size_t(i)], raw, text, segments, code, has);
        const uint8_t why = size_t(i) < reasons.size() ? reasons[size_t(i)] : uint8_t(ENCDEC_STOP_EOS);
        s.batch_results.push_back(encdec_utterance_result(s, has, std::move(text), std::move(raw), why, times));
    }
    encdec_log_batch_perf("cohere", n, t_enc_max, kv_cap, n_prompt, times);
    return AURALITH_STATUS_OK;
}

}  // namespace

auralith_status run_batch_serial(auralith_session *session, const float *const *samples, const int *lengths, int n,
                                 const auralith_run_params *params) {
    return run_batch_serial_driver(session, samples, lengths, n,
                                   [&](const float *x, int count) { return run(session, x, count, params); });
}

namespace {

auralith_status batch_run(auralith_session *session, const float *const *samples, const int *lengths, int n,
                          const auralith_run_params *params) {
    if (!session || !samples || !lengths || n < 1 || !session->model) return AURALITH_STATUS_INVALID_ARGUMENT;
    auto &s = static_cast<CohereSession &>(*session);
    const auto &m = static_cast<const CohereModel &>(*session->model);
    if (m.backends.backends.empty() || !m.has_frontend) return AURALITH_STATUS_INVALID_ARGUMENT;
    const bool batched = !cpu_class_path(m) && n != 1 && s.decoder_flash && !debug_dump_enabled();
    if (!batched) return run_batch_serial(session, samples, lengths, n, params);
    return run_batched(s, m, samples, lengths, n, params);
}

}  // namespace

auralith_status run_batch(auralith_session *session, const float *const *samples, const int *lengths, int n,
                          const auralith_run_params *params) {
    return run_batch_entry(session, samples, lengths, n,
                           [&] { return batch_run(session, samples, lengths, n, params); });
}

}  // namespace auralith::cohere
