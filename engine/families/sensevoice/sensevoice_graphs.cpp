// The whole network of one utterance or a padded batch: prefix frames from
// the embedding table, the stacked features behind them, positions, both
// SANM stacks and the CTC head's log-probabilities.
#include <cmath>
#include <cstring>
#include <string>
#include <utility>

#include "blocks/graph_ops.h"
#include "runtime/debug_dump.h"
#include "runtime/log.h"
#include "sensevoice.h"

namespace auralith::sensevoice {
namespace {

// Turns a run's settings into prefix indices and lays out the network as a ggml graph; no values
// are computed here. prefix_rows picks rows of the embedding table, and sensevoice_encoder_graph
// declares input tensors that the caller fills once the graph has memory. Intermediates pass
// through this helper, which records them in g.named so a run can dump them by name. The graph's
// node budget comes from sensevoice_graph_nodes, so it grows with the layer count of both stacks.
ggml_tensor *named(SenseVoiceEncoderGraph &g, ggml_tensor *t, const char *name, const char *stage) {
    return dump_point(g.named, t, name, stage);
}

}  // namespace

int32_t language_prefix_id(const SenseVoiceHParams &hp, const char *language) {
    // Null, empty and unknown codes all end at the auto row and raise no error. The match is exact
    // and case-sensitive, so "EN" also gives lang_auto.
    if (!language || !*language) return hp.lang_auto;
    const std::pair<const char *, int32_t> rows[] = {
        {"auto", hp.lang_auto},        {"zh", hp.lang_zh}, {"en", hp.lang_en},
        {"yue", hp.lang_yue},          {"ja", hp.lang_ja}, {"ko", hp.lang_ko},
        {"nospeech", hp.lang_nospeech}};
    for (const auto &[code, row] : rows)
        if (std::strcmp(language, code) == 0) return row;
    return hp.lang_auto;
}

PrefixRows prefix_rows(const SenseVoiceHParams &hp, const auralith_run_params *params) {
    PrefixRows r;
    r.lid = language_prefix_id(hp, params ? params->language : nullptr);
    r.textnorm = params && params->itn == 1 ? hp.woitn : hp.withitn;
    return r;
}

size_t sensevoice_graph_nodes(const SenseVoiceHParams &hp) {
    // One count is widened before the addition, so the sum of two large int32 values cannot
    // overflow.
    return graph_nodes_for(kEncoderGraph, int64_t(hp.n_blocks) + hp.tp_blocks);
}

void sensevoice_encoder_graph(SenseVoiceEncoderGraph &g, ggml_context *ctx, const SenseVoiceWeights &w,
                              const SenseVoiceHParams &hp, int32_t T, int32_t B, bool padded) {
    // Clearing first means an early return leaves graph and log_probs null, which is how encode
    // notices a failed build.
    g = {};
    if (!ctx || T <= 0 || B <= 0) {
        auralith_log(AURALITH_LOG_ERROR, "sensevoice encoder: invalid arg (ctx=%p, n_lfr_frames=%d, n_batch=%d)",
                     static_cast<void *>(ctx), T, B);
        return;
    }
    // Tp counts the prefix frames too: 100 stacked frames make 104 positions.
    const int64_t Din = hp.d_input, Tp = int64_t(T) + kPrefixFrames;
    SanmParams p;
    p.n_heads = hp.n_heads;
    p.d_model = hp.d_model;
    p.kernel_size = hp.kernel_size;
    g.features = input(ggml_new_tensor_3d(ctx, GGML_TYPE_F32, Din, T, B), "frontend.in");
    ggml_tensor *feat = named(g, g.features, "frontend.fbank.lfr.cmvn.out", "frontend.lfr.cmvn");
    // Masks exist only for a batch of uneven lengths. A batch whose utterances are equally long
    // takes the unmasked path, and the caller must then not fill the masks.
    if (B > 1 && padded) {
        g.attn_mask = input(ggml_new_tensor_4d(ctx, GGML_TYPE_F32, Tp, 1, 1, B), "batch.attn_pad_mask");
        g.memory_mask = input(ggml_new_tensor_3d(ctx, GGML_TYPE_F32, 1, Tp, B), "batch.conv_pad_mask");
        p.attn_mask = g.attn_mask;
        p.memory_mask = g.memory_mask;
        p.allow_flash = false;
    }
    g.lid_idx = input(ggml_new_tensor_1d(ctx, GGML_TYPE_I32, 1), "prefix.lid_idx");
    g.event_emo_idx = input(ggml_new_tensor_1d(ctx, GGML_TYPE_I32, 2), "prefix.event_emo_idx");
    g.textnorm_idx = input(ggml_new_tensor_1d(ctx, GGML_TYPE_I32, 1), "prefix.textnorm_idx");
    // Positions are d_input wide, not d_model, because they are added before the first layer.
    g.positions = input(ggml_new_tensor_2d(ctx, GGML_TYPE_F32, Din, Tp), "pe.in");

    ggml_tensor *lid = named(g, ggml_get_rows(ctx, w.embed, g.lid_idx), "enc.prefix.lid_emb", "encoder.prefix.lid");
    ggml_tensor *emo =
        named(g, ggml_get_rows(ctx, w.embed, g.event_emo_idx), "enc.prefix.event_emo_emb", "encoder.prefix.event_emo");
    ggml_tensor *tn =
        named(g, ggml_get_rows(ctx, w.embed, g.textnorm_idx), "enc.prefix.textnorm_emb", "encoder.prefix.textnorm");
    ggml_tensor *x = nullptr;
    if (B == 1) {
        // Joining along dimension 1 puts 1 + 2 + 1 prefix frames ahead of the T audio frames.
        x = ggml_concat(ctx, ggml_concat(ctx, lid, emo, 1), ggml_concat(ctx, tn, feat, 1), 1);
    } else {
        ggml_tensor *prefix = ggml_concat(ctx, ggml_concat(ctx, lid, emo, 1), tn, 1);  // [Din, 4]
        // Every utterance of a batch gets the same four prefix frames. The new tensor only
        // supplies the target shape.
        prefix = ggml_repeat(ctx, prefix, ggml_new_tensor_3d(ctx, GGML_TYPE_F32, Din, kPrefixFrames, B));
        x = ggml_concat(ctx, prefix, feat, 1);
    }
    x = named(g, x, "enc.input.with_prefix", "encoder.input.with_prefix");
    // The scale applies to prefix and audio frames alike and comes before the addition, so the
    // positions keep their own size. With d_model 512 the factor is about 22.6.
    x = ggml_add(ctx, ggml_scale(ctx, x, std::sqrt(float(hp.d_model))), g.positions);
    x = named(g, x, "enc.embed.out", "encoder.embed.pos_added");
    x = sanm_stack_graph(ctx, x, w.stack, p,
                         [&](ggml_tensor *t, const char *name, const char *stage) { return named(g, t, name, stage); });
    ggml_tensor *logits =
        named(g, ggml_add(ctx, ggml_mul_mat(ctx, w.ctc_w, x), w.ctc_b), "ctc.logits.raw", "ctc.logits.raw");
    // Softmax runs over dimension 0, the vocabulary, so each frame's V values are normalised on
    // their own.
    g.log_probs = named(g, ggml_log(ctx, ggml_soft_max(ctx, logits)), "ctc.log_probs", "ctc.log_probs");
    // Marking the tensor as an output keeps the allocator from reusing its memory, so it can be
    // read after the computation.
    ggml_set_output(g.log_probs);
    g.graph = new_graph_checked(ctx, sensevoice_graph_nodes(hp));
    if (!g.graph) {
        auralith_log(AURALITH_LOG_ERROR, "sensevoice encoder: ggml_new_graph_custom failed");
        return;
    }
    ggml_build_forward_expand(g.graph, g.log_probs);
}

}  // namespace auralith::sensevoice
