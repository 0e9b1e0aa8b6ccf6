// Sortformer's diarize role: the "SFDR" extension, the session, the diarize
// operation over the streaming pass, the whole-input debug forward, and the
// family's registry record.
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "blocks/graph_ops.h"
#include "model/family_load.h"
#include "model/records.h"
#include "model/registry_records.h"
#include "runtime/debug_dump.h"
#include "runtime/graph_step.h"
#include "runtime/log.h"
#include "runtime/threads.h"
#include "sortformer.h"

namespace auralith::sortformer {
namespace {

constexpr size_t kSchedNodes = 8192;
constexpr size_t kOfflineCtxBytes = 16777216;

const DiarizeExt *ext_of(const auralith_diarize_request *request) {
    return request ? static_cast<const DiarizeExt *>(request->ext) : nullptr;
}

bool ensure_sched(SortformerSession &s, const SortformerModel &m) {
    if (s.run_sched) return true;
    if (m.backends.backends.empty()) return false;
    s.run_sched = ggml_backend_sched_new(const_cast<ggml_backend_t *>(m.backends.backends.data()), nullptr,
                                         int(m.backends.backends.size()),
                                         std::max(kSchedNodes, sortformer_graph_nodes(m.net.shp)), false, true);
    return s.run_sched != nullptr;
}

const char *backend_name_of(const SortformerModel &m) {
    return m.backends.primary ? ggml_backend_name(m.backends.primary) : "";
}

}  // namespace

SortformerSession::~SortformerSession() {
    destroy_sortformer_stream_state(stream);
    features = {};
    spare = {};
}

int32_t sortformer_max_speakers(const auralith_model *model) {
    return model ? static_cast<const SortformerModel *>(model)->net.shp.max_speakers : 0;
}

bool accepts_ext(const auralith_model *model, int role, uint32_t tag) {
    return model && role == int(ROLE_DIARIZE) && tag == kDiarizeExtTag;
}

auralith_diarize_session *new_session() { return new SortformerSession(); }

auralith_status check_request(const auralith_diarize_request *request) {
    const DiarizeExt *ext = ext_of(request);
    if (!ext) return AURALITH_STATUS_OK;
    if (auralith_status s = check_ext_record(ext, kDiarizeExtTag, sizeof(DiarizeExt))) return s;
    return ext->preset > 3 ? AURALITH_STATUS_INVALID_ARGUMENT : AURALITH_STATUS_OK;
}

auralith_status sortformer_offline_forward(SortformerSession &s, const SortformerModel &m, int32_t n_mel_frames) {
    const SortformerNet &net = m.net;
    ggml_context *ctx = replace_run_ctx(s, kOfflineCtxBytes);
    if (!ctx) return AURALITH_STATUS_OUT_OF_MEMORY;
    const std::vector<ConformerLayerWeights> layers = fastconformer_layer_views(net.enc.layers, true);
    FastConformerEncoderSpec spec = sortformer_encoder_spec(net.shp, net.enc, layers, backend_name_of(m));
    spec.block.switches.direct_conv0 = 1;  // the whole-input pass's first convolution
    FastConformerEncoderGraph g;
    ggml_cgraph *graph = nullptr;
    if (fastconformer_encoder_graph(ctx, spec, n_mel_frames, g))
        graph = new_graph_checked(ctx, sortformer_graph_nodes(net.shp));
    if (!graph) return AURALITH_STATUS_GGUF_LOAD_ERROR;
    ggml_tensor *enc = ggml_reshape_2d(ctx, g.out, g.out->ne[0], g.out->ne[1]);
    ggml_tensor *h = nullptr, *tf = nullptr;
    ggml_tensor *p = sortformer_head_graph(ctx, net.shp, net.head, enc, &h, &tf);
    for (ggml_tensor *t : {g.out, h, tf, p}) ggml_set_output(t);
    ggml_build_forward_expand(graph, g.out);
    ggml_build_forward_expand(graph, p);
    if (!ensure_sched(s, m)) return AURALITH_STATUS_BACKEND_ERROR;
    ggml_backend_sched_reset(s.run_sched);
    if (!sched_alloc_and_report(s.run_sched, graph, "sortformer", 703, -1)) return AURALITH_STATUS_OUT_OF_MEMORY;
    ggml_backend_tensor_set(g.mel_in, s.features.data(), 0, size_t(ggml_nbytes(g.mel_in)));
    dump_tensor("enc.mel.in", g.mel_in, "frontend");
    if (g.pos_emb_in) {
        std::vector<float> table, inv;
        const int32_t rows = int32_t(g.pos_emb_in->ne[1]);
        rel_pos_table(net.shp.enc_d_model, rows, (rows - 1) / 2, inv, table);
        ggml_backend_tensor_set(g.pos_emb_in, table.data(), 0, table.size() * sizeof(float));
    }
    const ggml_status rc = compute_on_session(s, s.run_sched, graph);
    if (rc != GGML_STATUS_SUCCESS) {
        if (stopped_by_abort(s, rc)) return AURALITH_STATUS_ABORTED;
        return log_fail(AURALITH_STATUS_BACKEND_ERROR, "sortformer offline forward: graph_compute failed");
    }
    dump_tensor("enc.fastconformer.out", g.out, "encoder");
    dump_tensor("enc.encoder_proj.out", h, "encoder");
    dump_tensor("enc.transformer.out", tf, "encoder");
    dump_tensor("diar.preds_offline", p, "encoder");
    return AURALITH_STATUS_OK;
}

auralith_status diarize(auralith_diarize_session *session, const float *samples, int n,
                        const auralith_diarize_request *request, DiarizeResult *result) {
    if (!session || !result || !session->model || session->model->arch != &sortformer_ops)
        return AURALITH_STATUS_INVALID_ARGUMENT;
    auto &s = *static_cast<SortformerSession *>(session);
    const auto &m = *static_cast<const SortformerModel *>(s.model);
    if (s.abort_callback && s.abort_callback(s.abort_user_data)) {
        s.aborted = true;
        return AURALITH_STATUS_ABORTED;
    }
    // The request and the samples are checked here too: a caller that skips
    // the check hook must not reach the preset table or the front end with them.
    if (auralith_status st = check_request(request)) return st;
    const DiarizeExt *ext = ext_of(request);
    const int32_t preset = ext ? int32_t(ext->preset) : 0;
    const bool dumping = debug_dump_enabled();
    if (!m.has_frontend) return AURALITH_STATUS_INVALID_ARGUMENT;
    // The table's checks have refused negative counts and samples that are not finite.
    if (!samples || n < 0) return AURALITH_STATUS_INVALID_ARGUMENT;
    int32_t n_mels = 0, n_frames = 0;
    if (const int32_t st = m.frontend.compute(samples, size_t(n), s.features, n_mels, n_frames, s.n_threads, 0))
        return auralith_status(st);
    if (dumping && std::getenv("AURALITH_SORTFORMER_OFFLINE_DUMP")) {
        if (auralith_status st = sortformer_offline_forward(s, m, n_frames)) return st;
    }
    SortformerStreamConfig sc;
    sortformer_stream_config(sc, m.net.shp, preset);
    if (!ensure_sched(s, m)) return AURALITH_STATUS_BACKEND_ERROR;
    const int64_t t0 = ggml_time_us();
    if (auralith_status st =
            sortformer_stream_step(s.stream, m.net.shp, m.net.hp, m.net.enc, m.net.head, backend_name_of(m),
                                   s.run_sched, s.n_threads, sc, s.features.data(), n_mels, n_frames, &s)) {
        return st;
    }
    s.t_encoder_us = ggml_time_us() - t0;
    const int32_t sub = m.net.shp.subsampling_factor, S = m.net.shp.max_speakers;
    const int32_t n_out = std::min(s.stream.activity_frames, (n_frames + sub - 1) / sub);
    if (dumping) {
        const int64_t shape[2] = {n_out, S};
        dump_host_f32("diar.probs", s.stream.activity.data(), int64_t(n_out) * S, shape, 2, "diarize");
    }
    result->probs.assign(s.stream.activity.begin(), s.stream.activity.begin() + size_t(n_out) * size_t(S));
    result->n_frames = n_out;
    result->n_speakers = S;
    result->frame_ms = double(m.net.shp.frame_hop) * 1000.0 / double(m.net.shp.sample_rate);
    return AURALITH_STATUS_OK;
}

}  // namespace auralith::sortformer

namespace auralith {

const diarize_ops sortformer_diarize_ops =
    checked_diarize_ops<&sortformer::sortformer_max_speakers, &sortformer::new_session, &sortformer::check_request,
                        &sortformer::diarize>();

const arch_ops sortformer_ops = make_family_ops(
    "sortformer",
    {.load = &sortformer::load, .accepts_ext = &sortformer::accepts_ext, .diarize = &sortformer_diarize_ops});

}  // namespace auralith
