// The encoder graph of the canary_qwen family: the shared FastConformer
// graph, then the projection to the decoder's width. The decoder's graphs
// are the shared layer's.
#include <algorithm>

#include "blocks/conformer.h"
#include "blocks/fastconformer_encoder.h"
#include "blocks/graph_ops.h"
#include "canary_qwen.h"
#include "runtime/debug_dump.h"
#include "runtime/log.h"
#include "text/prompt_assembly.h"

namespace auralith::canary_qwen {

// Builds the encoder's graph from mel frames to decoder-width audio frames, and the prompt whose
// placeholders those frames replace. The encoder's result feeds two ends, a transposed copy and
// the projection, and a null graph in the returned record marks a failed build. The node count is
// the larger of the encoder's and the decoder's needs, so one size holds either graph.
size_t canary_qwen_graph_nodes(const CanaryQwenModel &m) {
    return std::max(graph_nodes_for(kEncoderGraph, m.hparams.enc_n_layers), lm_graph_nodes(m.dec));
}

CanaryQwenEncoderGraph canary_qwen_encoder_graph(ggml_context *ctx, const CanaryQwenModel &m, int32_t n_mel_frames,
                                                 int32_t kv_cast, bool flash, const char *device_description) {
    CanaryQwenEncoderGraph r;
    const CanaryQwenHParams &hp = m.hparams;
    if (!ctx || n_mel_frames < 1) {
        auralith_log(AURALITH_LOG_ERROR, "canary_qwen encoder: invalid arg (ctx=%p, n_mel_frames=%d)", (void *)ctx,
                     n_mel_frames);
        return r;
    }
    // The same geometry rule as at load; the literal 128 given to the spec below relies on it.
    if (hp.subsampling_factor != 8 || hp.num_mels != 128) {
        auralith_log(AURALITH_LOG_ERROR, "canary_qwen encoder: unsupported geometry subsampling_factor=%d num_mels=%d",
                     hp.subsampling_factor, hp.num_mels);
        return r;
    }
    const std::vector<ConformerLayerWeights> layers = fastconformer_layer_views(m.tensors.enc_layers, true);
    FastConformerEncoderSpec spec =
        fastconformer_run_spec(m.tensors.pre_encode, layers, 128, hp.enc_d_model, hp.enc_n_heads, hp.conv_kernel,
                               "canary_qwen", device_description, kv_cast, flash);
    // The subsampling's pointwise convolutions unfold in float32, so that
    // their input is not rounded to half precision.
    spec.block.switches.pw_im2col_f32 = 1;
    using G = CanaryQwenEncoderGraph;
    ggml_tensor *x = fastconformer_encoder_into<G>(
        ctx, spec, n_mel_frames, r,
        {&G::mel_in, &G::pre_encode_out, &G::pos_emb_in, &G::block0_out, &G::mid_block_out, &G::last_block_out});
    if (!x) return r;
    // ggml_transpose only swaps the strides of a view, so ggml_cont copies it into contiguous [T,
    // D] memory.
    r.final_out = name_tensor(ggml_cont(ctx, ggml_transpose(ctx, x)), "enc.final");
    debug_mark_output(r.final_out);
    r.proj_out = name_tensor(linear(ctx, m.tensors.proj_w, m.tensors.proj_b, x), "perception.proj.out");
    // Marked as an output so that the graph allocator does not reuse its memory before the caller
    // reads it.
    ggml_set_output(r.proj_out);
    ggml_cgraph *g = new_graph_checked(ctx, canary_qwen_graph_nodes(m));
    if (!g) {
        auralith_log(AURALITH_LOG_ERROR, "canary_qwen encoder: ggml_new_graph_custom failed");
        // proj_out was set before the graph existed; clearing it keeps a failed build from
        // offering a projection that nothing computes.
        r.proj_out = nullptr;
        return r;
    }
    // Expanding adds a tensor with everything it depends on and skips nodes already present.
    // final_out is not an ancestor of proj_out, so it needs its own call, which adds little more
    // than the transpose and its copy.
    ggml_build_forward_expand(g, r.proj_out);
    ggml_build_forward_expand(g, r.final_out);
    r.graph = g;
    return r;
}

std::vector<int32_t> canary_qwen_prompt(const CanaryQwenModel &m, int32_t n_audio) {
    AssembledPrompt p;
    assemble_prompt(m.prompt_prefix, {m.hparams.audio_locator_id, n_audio, nullptr}, m.prompt_suffix, p);
    return p.ids;
}

}  // namespace auralith::canary_qwen
