// ECAPA-TDNN's langid table: the session and the run that scores one clip
// against every label.
#include <algorithm>

#include "ecapa_tdnn.h"
#include "model/registry_records.h"
#include "runtime/debug_dump.h"
#include "runtime/log.h"
#include "runtime/threads.h"

namespace auralith::ecapa_tdnn {
namespace {

constexpr size_t kCtxBytes = 4194304;
constexpr int32_t kAllocLine = 427;

const StepMessages &messages() {
    static const StepMessages msg = {"ecapa_tdnn run: compute context allocation failed",
                                     "ecapa_tdnn run: scheduler allocation failed", "",
                                     "ecapa_tdnn run: graph allocation failed", "ecapa_tdnn run: graph compute failed"};
    return msg;
}

}  // namespace

Session::~Session() {
    for (int32_t b = kBlocks - 1; b >= 0; --b) reflect[b] = {};
    im2col = {};
    features = {};
    raw_features = {};
}

const LabelTable *ecapa_tdnn_info(const auralith_model *model) {
    return model ? &static_cast<const Model *>(model)->labels : nullptr;
}

auralith_langid_session *ecapa_tdnn_new_session() { return new Session(); }

auralith_status ecapa_tdnn_run(auralith_langid_session *session, const float *samples, int32_t n_samples,
                               std::vector<float> &logits) {
    // Comparing arch with this family's ops table is what makes the two static_casts below valid;
    // a session of another family is refused before its memory is read as a Session.
    if (!session || !session->model || session->model->arch != &ecapa_tdnn_ops) return AURALITH_STATUS_INVALID_ARGUMENT;
    // A null pointer passes only with no samples; the clip then goes on and is judged by its frame
    // count.
    if (!samples && n_samples > 0) return AURALITH_STATUS_INVALID_ARGUMENT;
    auto &s = *static_cast<Session *>(session);
    const auto &m = *static_cast<const Model *>(s.model);
    const EcapaHparams &hp = m.hp;
    if (abort_requested(&s)) return AURALITH_STATUS_ABORTED;
    const bool dumping = debug_dump_enabled();
    const int32_t threads = s.n_threads >= 1 ? s.n_threads : thread_count_for(8);

    const int64_t t0 = ggml_time_us();
    int32_t n_mels = 0, T = 0;
    if (const int32_t st =
            m.frontend.compute(samples, size_t(std::max(n_samples, 0)), s.raw_features, n_mels, T, threads, 0)) {
        return auralith_status(st);
    }
    // Raw features hold one row per mel band, and a row may be longer than T, so its length comes
    // from the buffer size: 8080 values over 80 bands give a stride of 101 even when T is 100. The
    // loop turns them into frame-major order. With T at 0 the division is skipped and nothing is
    // copied.
    const size_t stride = T > 0 ? s.raw_features.size() / size_t(n_mels) : 0;
    s.features.resize(size_t(T) * size_t(n_mels));
    for (int32_t t = 0; t < T; ++t)
        for (int32_t f = 0; f < n_mels; ++f)
            s.features[size_t(t) * size_t(n_mels) + size_t(f)] = s.raw_features[size_t(f) * stride + size_t(t)];
    s.t_features_us = ggml_time_us() - t0;
    if (abort_requested(&s)) return AURALITH_STATUS_ABORTED;
    if (dumping) {
        const int64_t shape[2] = {T, hp.num_mels};
        dump_host_f32("fe.mel", s.features.data(), int64_t(s.features.size()), shape, 2, "frontend");
    }
    for (int32_t i = 0; i < 4; ++i) {
        const int64_t P = stage_padding(hp, i);
        // Reflection mirrors around the edge frame without repeating it, so padding P needs at
        // least P + 1 frames: P = 3 works with T = 4, P = 4 does not. The check comes before the
        // index tables are built.
        if (P >= T) {
            return log_fail(AURALITH_STATUS_AUDIO_TOO_SHORT,
                            "ecapa_tdnn run: T=%d is too short for reflect padding %lld", T, (long long)P);
        }
    }
    ecapa_tdnn_im2col(hp, s.features.data(), T, s.im2col);
    // Table b serves stage b + 1; stage 0 gets no table here.
    for (int32_t b = 0; b < kBlocks; ++b) ecapa_tdnn_reflect_indices(stage_padding(hp, b + 1), T, s.reflect[b]);

    StepPlan plan;
    plan.nodes = ecapa_tdnn_graph_nodes(hp);
    plan.ctx_bytes = graph_ctx_bytes(plan.nodes, kCtxBytes);
    plan.owner = "ecapa_tdnn";
    plan.line = kAllocLine;
    plan.extent = -1;
    plan.compute_us = &s.t_encoder_us;
    EcapaGraph g;
    const int32_t ids[kRes2Scale] = {0, 1, 2, 3, 4, 5, 6, 7};
    // The first callback fills g and the second uploads into its tensors, so g must outlive this
    // call. A null graph reports a failed build, and uploads wait until the tensors have memory.
    const auralith_status st = graph_step(
        s, m.backends, plan, messages(),
        [&](ggml_context *ctx) { return ecapa_tdnn_build_graph(g, ctx, m, T) ? g.graph : nullptr; },
        [&] {
            ggml_backend_tensor_set(g.features, s.im2col.data(), 0, ggml_nbytes(g.features));
            for (int32_t b = 0; b < kBlocks; ++b)
                ggml_backend_tensor_set(g.reflect[b], s.reflect[b].data(), 0, ggml_nbytes(g.reflect[b]));
            ggml_backend_tensor_set(g.chunk_ids, ids, 0, sizeof ids);
        });
    // A failed step returns before logits is touched, so the caller's vector keeps its old
    // contents.
    if (st) return st;
    logits.assign(size_t(hp.n_labels), 0.0f);
    ggml_backend_tensor_get(g.logits, logits.data(), 0, logits.size() * sizeof(float));
    if (dumping) {
        for (const auto &[t, stage] : g.named) dump_tensor(ggml_get_name(t), t, stage);
    }
    return AURALITH_STATUS_OK;
}

}  // namespace auralith::ecapa_tdnn
