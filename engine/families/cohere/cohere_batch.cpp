// Several utterances in one call: one by one through the single run on
// CPU-class backends, otherwise encoded one by one and decoded together.
#include "cohere.h"
#include "decode/encdec_batch.h"
#include "runtime/threads.h"

namespace auralith::cohere {
namespace {

auralith_status run_batched(CohereSession &s, const CohereModel &m, const float *const *samples, const int *lengths,
                            int n, const auralith_run_params *params) {
    std::vector<int32_t> ids;
    if (auralith_status st = cohere_prompt_ids(m, params ? params->language : nullptr, "cohere run_batch", ids))
        return st;
    const CohereHParams &hp = m.hp;
    EncDecBatchFamily f;
    f.owner = "cohere";
    f.backends = &m.backends;
    f.frontend = &m.frontend;
    f.tok = &m.tok;
    f.width = hp.hidden;
    f.n_layers = hp.dec_n_layers;
    f.pos_emb_max_len = hp.pos_emb_max_len;
    f.max_audio_ms = m.caps.max_audio_ms;
    f.ms_per_frame = m.caps.ms_per_audio_token;
    f.context = encdec_decoder_context(hp.max_seq_len, s.n_ctx);
    f.eos = m.eos_id;
    f.graph_nodes = cohere_graph_nodes(hp);
    f.encoder_length = [&](int32_t frames) { return cohere_subsampled_length(frames, hp.subsampling_factor); };
    f.encode = [&](const float *feats, int32_t frames, const char *who, std::vector<float> &host, int64_t &us) {
        return cohere_encode(s, m, feats, frames, false, who, host, us);
    };
    f.cross_graph = [&](ggml_context *ctx, int32_t t_max, int32_t count, ggml_tensor *&input) {
        const CrossKvGraph cg = cohere_batched_cross_kv_graph(ctx, m.w, hp, s.kv, t_max, count);
        input = cg.enc_in;
        return cg.graph;
    };
    f.step_graph = [&](ggml_context *ctx, int32_t n_kv, int32_t t_max, int32_t count) {
        return cohere_batched_step_graph(ctx, m.w, hp, s.kv, n_kv, t_max, count, s.decoder_flash);
    };
    return encdec_run_batched(s, f, samples, lengths, n, ids);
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
    if (!encdec_batch_in_lockstep(s, m.backends, n)) return run_batch_serial(session, samples, lengths, n, params);
    return run_batched(s, m, samples, lengths, n, params);
}

}  // namespace

auralith_status run_batch(auralith_session *session, const float *const *samples, const int *lengths, int n,
                          const auralith_run_params *params) {
    return run_batch_entry(session, samples, lengths, n,
                           [&] { return batch_run(session, samples, lengths, n, params); });
}

}  // namespace auralith::cohere
