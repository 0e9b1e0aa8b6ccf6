// Several utterances in one call: one by one through the single run on
// CPU-class backends, otherwise encoded one by one and decoded together.
#include "cohere.h"
#include "decode/encdec_batch.h"

namespace auralith::cohere {
namespace {

auralith_status run_batched(CohereSession &s, const CohereModel &m, const float *const *samples, const int *lengths,
                            int n, const auralith_run_params *params) {
    // The prompt is resolved once, before any encoding, and shared by the whole batch. A missing
    // piece therefore fails the call early, and null params fall back to the default language.
    std::vector<int32_t> ids;
    if (auralith_status st = cohere_prompt_ids(m, params ? params->language : nullptr, "cohere run_batch", ids))
        return st;
    const CohereHParams &hp = m.hp;
    EncDecBatchFamily f = encdec_batch_family("cohere", m, hp);
    f.width = hp.hidden;
    f.context = encdec_decoder_context(hp.max_seq_len, s.n_ctx);
    f.eos = m.eos_id;
    f.graph_nodes = cohere_graph_nodes(hp);
    // The driver learns the encoder's output length from this without running it: 100 mel frames
    // at factor 8 give 13.
    f.encoder_length = [&](int32_t frames) { return cohere_subsampled_length(frames, hp.subsampling_factor); };
    f.encode = [&](const float *feats, int32_t frames, const char *who, std::vector<float> &host, int64_t &us) {
        return cohere_encode(s, m, feats, frames, false, who, host, us);
    };
    // The cache is captured through the session, so the graph is built on its state at the time of
    // the call. A failed build shows as a null graph.
    f.cross_graph = [&](ggml_context *ctx, int32_t t_max, int32_t count, ggml_tensor *&input) {
        const CrossKvGraph cg = cohere_batched_cross_kv_graph(ctx, m.w, hp, s.kv, t_max, count);
        input = cg.enc_in;
        return cg.graph;
    };
    // t_max has to equal the cache's cross capacity, or the builder returns an empty step.
    f.step_graph = [&](ggml_context *ctx, int32_t n_kv, int32_t t_max, int32_t count) {
        return cohere_batched_step_graph(ctx, m.w, hp, s.kv, n_kv, t_max, count, s.decoder_flash);
    };
    return encdec_run_batched(s, f, samples, lengths, n, ids);
}

}  // namespace

auralith_status run_batch(auralith_session *session, const float *const *samples, const int *lengths, int n,
                          const auralith_run_params *params) {
    // The driver receives the single run as well as the batched closure, which ignores the
    // callback passed as its second argument.
    return encdec_run_batch(
        session, samples, lengths, n, params, &run, [&](EncDecSession &s, const std::function<auralith_status()> &) {
            return run_batched(static_cast<CohereSession &>(s), static_cast<const CohereModel &>(*s.model), samples,
                               lengths, n, params);
        });
}

}  // namespace auralith::cohere
