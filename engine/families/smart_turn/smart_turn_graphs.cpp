// The encoder over the window and the pooling head after it.
#include "blocks/graph_ops.h"
#include "ggml.h"
#include "runtime/debug_dump.h"
#include "smart_turn.h"

namespace auralith::smart_turn {
namespace {

ggml_tensor *named(ggml_tensor *t, const char *name) {
    ggml_set_name(t, name);
    debug_mark_output(t);
    return t;
}

}  // namespace

size_t turn_graph_nodes(const Model &m) { return whisper_encoder_nodes(m.hp.enc_n_layers) + kHeadNodes; }

TurnGraph build_turn_graph(ggml_context *ctx, const Model &m) {
    TurnGraph g;
    WhisperEncoderStyle style;
    style.graph_nodes = turn_graph_nodes(m);
    g.enc = whisper_encoder_graph(ctx, m.enc, m.hp, m.max_audio_samples / m.hp.hop_length, m.flash, style);
    if (!g.enc.mel_in || !g.enc.out || !g.enc.graph) return g;
    const SmartTurnHead &h = m.head;
    ggml_tensor *x = g.enc.out;  // [d, T/2]
    const int64_t frames = x->ne[1];
    // One attention logit per frame, softmax over the frames, and their
    // weighted sum.
    ggml_tensor *a = linear(ctx, h.pool2_w, h.pool2_b, ggml_tanh(ctx, linear(ctx, h.pool0_w, h.pool0_b, x)));
    g.pool_weights = named(ggml_soft_max(ctx, ggml_reshape_2d(ctx, a, frames, 1)), "head.pool_weights");
    g.pooled = named(ggml_mul_mat(ctx, ggml_cont(ctx, ggml_transpose(ctx, x)), g.pool_weights), "head.pooled");
    ggml_tensor *z = linear(ctx, h.cls0_w, h.cls0_b, g.pooled);
    z = ggml_gelu_erf(ctx, layer_norm(ctx, z, h.cls1_w, h.cls1_b));
    z = ggml_gelu_erf(ctx, linear(ctx, h.cls4_w, h.cls4_b, z));
    g.logit = named(linear(ctx, h.cls6_w, h.cls6_b, z), "head.logit");
    g.prob = named(ggml_sigmoid(ctx, g.logit), "head.prob");
    ggml_set_output(g.prob);
    if (debug_dump_active()) {
        for (ggml_tensor *t : {g.pool_weights, g.pooled, g.logit}) ggml_build_forward_expand(g.enc.graph, t);
    }
    ggml_build_forward_expand(g.enc.graph, g.prob);
    g.graph = g.enc.graph;
    return g;
}

}  // namespace auralith::smart_turn
