// Several utterances in one call: one by one through the single run on
// CPU-class devices, otherwise encoded one by one and decoded together.
#include "canary.h"
#include "decode/encdec_batch.h"
#include "model/registry_records.h"

namespace auralith::canary {
namespace {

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

auralith_status run_batched(CanarySession &s, const CanaryModel &m, const float *const *samples, const int *counts,
                            int n, const auralith_run_params *params, const std::function<auralith_status()> &serial) {
    const CanaryHParams &hp = m.hparams;
    // The lock-step decoder shares one prompt; a transcript prefix belongs to
    // each utterance's own prompt, which the single run builds.
    if (params && params->prefix && *params->prefix && hp.prompt_format == "canary2") return serial();
    std::vector<int32_t> prompt;
    if (auralith_status st = batch_prompt(m, params, prompt)) return st;
    EncDecBatchFamily f = encdec_batch_family("canary", m, hp);
    f.context = canary_decoder_context(hp, s.n_ctx);
    // Each utterance then reports the context failure itself.
    if (int32_t(prompt.size()) > f.context) return serial();
    const bool keep = params && params->keep_special_tokens;
    f.trim_frames = true;
    f.width = hp.dec_d_model;
    f.eos = hp.eos_id;
    f.graph_nodes = canary_graph_nodes(hp);
    f.encoder_length = [&](int32_t frames) { return canary_encoder_length(frames, hp.subsampling_factor); };
    f.encode = [&](const float *feats, int32_t frames, const char *who, std::vector<float> &host, int64_t &us) {
        return canary_encode(s, m, feats, frames, false, who, host, us);
    };
    f.cross_graph = [&](ggml_context *ctx, int32_t t_max, int32_t count, ggml_tensor *&input) {
        const CanaryDecoderGraph cg = canary_cross_kv_graph_batched(ctx, m.tensors, hp, s.kv, t_max, count);
        input = cg.encoder_out;
        return cg.graph;
    };
    f.step_graph = [&](ggml_context *ctx, int32_t n_kv, int32_t t_max, int32_t count) {
        return canary_batched_step_graph(ctx, m.tensors, hp, s.kv, n_kv, t_max, count, s.decoder_flash);
    };
    f.text_ids = [&](const std::vector<int32_t> &ids) { return canary_text_ids(m, ids, keep); };
    return encdec_run_batched(s, f, samples, counts, n, prompt);
}

}  // namespace

auralith_status run_batch(auralith_session *session, const float *const *samples, const int *counts, int n,
                          const auralith_run_params *params) {
    return encdec_run_batch(session, samples, counts, n, params, &run,
                            [&](EncDecSession &s, const std::function<auralith_status()> &serial) {
                                return run_batched(static_cast<CanarySession &>(s),
                                                   static_cast<const CanaryModel &>(*s.model), samples, counts, n,
                                                   params, serial);
                            });
}

}  // namespace auralith::canary
