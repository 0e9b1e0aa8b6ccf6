// The encoder graph of the voxtral family: whole windows through the
// Whisper-style encoder, then the projector over groups of its frames. The
// decoder's graphs are the shared layer's.
#include <algorithm>
#include <cstdio>

#include "blocks/graph_ops.h"
#include "runtime/debug_dump.h"
#include "runtime/log.h"
#include "voxtral.h"

namespace auralith::voxtral {

size_t voxtral_graph_nodes(const VoxtralModel &m) {
    return std::max(whisper_encoder_nodes(m.hparams.enc_n_layers), lm_graph_nodes(m.dec));
}

VoxtralEncoderGraph voxtral_encoder_graph(ggml_context *ctx, const VoxtralModel &m, int32_t n_windows, bool flash) {
    VoxtralEncoderGraph r;
    if (n_windows < 1) {
        auralith_log(AURALITH_LOG_ERROR, "voxtral encoder: invalid arg (n_windows=%d)", n_windows);
        return r;
    }
    const VoxtralHParams &hp = m.hparams;
    WhisperEncoderStyle style;
    style.owner = "voxtral";
    style.stem_names = false;
    style.final_name = "enc.out";
    style.whole_window = true;
    style.f32_conv_input = true;
    style.windows = n_windows;
    style.input_name = n_windows > 1 ? "enc.mel.in.batched" : "enc.mel.in";
    const WhisperEncoderGraph g = whisper_encoder_graph(ctx, m.tensors.enc, hp, m.window.frames, flash, style);
    if (!g.graph) return r;
    // Each group of downsample_factor frames side by side is one projector
    // input column.
    const int64_t tokens = int64_t(m.tokens_per_window) * n_windows;
    ggml_tensor *p = ggml_reshape_2d(ctx, ggml_cont(ctx, g.out), hp.proj_input_dim, tokens);
    ggml_tensor *h = ggml_gelu_erf(ctx, linear(ctx, m.tensors.proj1_w, nullptr, p));
    r.proj_out = linear(ctx, m.tensors.proj2_w, nullptr, h);
    ggml_set_name(r.proj_out, n_windows > 1 ? "proj.out.batched" : "proj.out");
    ggml_set_output(r.proj_out);
    ggml_build_forward_expand(g.graph, r.proj_out);
    r.mel_in = g.mel_in;
    r.enc_out = g.out;
    r.blocks = g.blocks;
    r.graph = g.graph;
    return r;
}

}  // namespace auralith::voxtral
