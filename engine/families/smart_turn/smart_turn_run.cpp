// Smart Turn's turn table: the session and the scoring of one clip.
#include <algorithm>
#include <cmath>
#include <cstdio>

#include "model/registry_records.h"
#include "runtime/debug_dump.h"
#include "runtime/graph_step.h"
#include "runtime/log.h"
#include "runtime/threads.h"
#include "smart_turn.h"

namespace auralith::smart_turn {
namespace {

constexpr size_t kCtxFloorMib = 8;
constexpr int32_t kAllocLine = 411;

const StepMessages &messages() {
    static const StepMessages msg = {"smart_turn run: compute context allocation failed",
                                     "smart_turn run: scheduler allocation failed",
                                     "smart_turn run: graph build failed", "smart_turn run: graph allocation failed",
                                     "smart_turn run: graph compute failed"};
    return msg;
}

const Model *model_of(const Session &s) {
    return s.model && s.model->arch == &smart_turn_ops ? static_cast<const Model *>(s.model) : nullptr;
}

void write_dumps(const Session &s, const Model &m, const TurnGraph &g) {
    const int64_t n = m.max_audio_samples;
    dump_host_f32("fe.window", s.clip.data(), n, &n, 1, "frontend");
    dump_tensor("enc.mel.in", g.enc.mel_in, "encoder.mel");
    dump_tensor("enc.conv1.out", g.enc.conv1, "encoder.conv1");
    dump_tensor("enc.conv2.out", g.enc.conv2, "encoder.conv2");
    dump_tensor("enc.embed.out", g.enc.embed, "encoder.embed");
    for (size_t i = 0; i < g.enc.blocks.size(); ++i) {
        char name[32];
        std::snprintf(name, sizeof name, "enc.block.%zu.out", i);
        dump_tensor(name, g.enc.blocks[i], "encoder.block");
    }
    dump_tensor("enc.final", g.enc.out, "encoder.final");
    for (const ggml_tensor *t : {g.pool_weights, g.pooled, g.logit, g.prob}) dump_tensor(ggml_get_name(t), t, "head");
}

}  // namespace

void fill_clip(const Model &m, const float *samples, int64_t n, std::vector<float> &clip) {
    const size_t N = size_t(m.max_audio_samples);
    clip.assign(N, 0.0f);
    std::copy_n(samples, size_t(n), clip.end() - n);
    if (!m.waveform_normalize) return;
    double sum = 0.0;
    for (float x : clip) sum += x;
    const double mean = sum / double(N);
    double var = 0.0;
    for (float x : clip) var += (x - mean) * (x - mean);
    var /= double(N);
    const double scale = 1.0 / std::sqrt(var + double(m.waveform_normalize_eps));
    for (float &x : clip) x = float((x - mean) * scale);
}

const auralith_turn_info *smart_turn_info(const auralith_model *model) {
    return model && model->arch == &smart_turn_ops ? &static_cast<const Model *>(model)->info : nullptr;
}

auralith_turn_session *smart_turn_new_session() { return new Session(); }

auralith_status smart_turn_score_clip(auralith_turn_session *session, const float *samples, int64_t n, float *prob) {
    Session *s = static_cast<Session *>(session);
    const Model *m = s ? model_of(*s) : nullptr;
    if (!m || !prob) return AURALITH_STATUS_INVALID_ARGUMENT;
    const bool dumping = debug_dump_enabled();
    const int32_t threads = s->n_threads >= 1 ? s->n_threads : thread_count_for(8);
    if (n < 1 || n > m->max_audio_samples) {
        return log_fail(AURALITH_STATUS_INVALID_ARGUMENT, "%s: clip of %lld samples outside 1..%d", kOwner,
                        (long long)n, m->max_audio_samples);
    }
    if (!samples) return AURALITH_STATUS_INVALID_ARGUMENT;
    const WhisperHParams &hp = m->hp;

    const int64_t t0 = ggml_time_us();
    fill_clip(*m, samples, n, s->clip);
    int32_t rows = 0, frames = 0;
    if (const int32_t st = m->frontend.compute(s->clip.data(), s->clip.size(), s->mel, rows, frames, threads, 0))
        return auralith_status(st);
    const int32_t want = m->max_audio_samples / hp.hop_length;
    if (rows != hp.num_mel_bins || frames != want) {
        return log_fail(AURALITH_STATUS_BACKEND_ERROR, "%s run: front end gave [%d, %d], expected [%d, %d]", kOwner,
                        rows, frames, hp.num_mel_bins, want);
    }
    const size_t M = size_t(rows), T = size_t(frames), stride = s->mel.size() / M;
    s->enc_in.resize(T * M);
    for (size_t t = 0; t < T; ++t)
        for (size_t k = 0; k < M; ++k) s->enc_in[t * M + k] = s->mel[k * stride + t];
    s->t_features_us = ggml_time_us() - t0;
    if (abort_requested(s)) return AURALITH_STATUS_ABORTED;

    StepPlan plan = family_step_plan(turn_graph_nodes(*m), kCtxFloorMib, kOwner, -1, kAllocLine);
    plan.compute_us = &s->t_encoder_us;
    // Made here so that a refusal reads as memory, as the context's does.
    if (!s->run_sched && !ensure_run_sched(*s, m->backends, plan.nodes))
        return log_fail(AURALITH_STATUS_OUT_OF_MEMORY, "%s", messages().sched.c_str());
    TurnGraph g;
    if (auralith_status st = graph_step(
            *s, m->backends, plan, messages(),
            [&](ggml_context *ctx) {
                g = build_turn_graph(ctx, *m);
                return g.graph;
            },
            [&] { ggml_backend_tensor_set(g.enc.mel_in, s->enc_in.data(), 0, s->enc_in.size() * sizeof(float)); }))
        return st;
    ggml_backend_tensor_get(g.prob, prob, 0, sizeof(float));
    if (dumping) write_dumps(*s, *m, g);
    return AURALITH_STATUS_OK;
}

}  // namespace auralith::smart_turn
