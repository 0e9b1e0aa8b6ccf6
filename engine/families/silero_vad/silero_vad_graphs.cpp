// The Silero encoder graph over a batch of windows: the STFT as one product
// with the padded basis, the magnitudes, four dense layers with ReLU and the
// input side of the LSTM gates.
#include <cstdio>

#include "runtime/debug_dump.h"
#include "runtime/graph_step.h"
#include "silero_vad.h"

namespace auralith::silero_vad {

EncoderGraph build_encoder_graph(ggml_context *ctx, const Model &m, int32_t n) {
    const SileroHparams &hp = m.hp;
    const int64_t Bp = hp.n_bins_padded, T0 = hp.steps[0];
    EncoderGraph g;
    g.windows = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, hp.n_fft, int64_t(n) * T0);
    ggml_set_name(g.windows, "fe.windows");
    ggml_set_input(g.windows);
    // Squares of the whole spectrum, then the real half plus the imaginary half.
    ggml_tensor *power = ggml_sqr(ctx, ggml_mul_mat(ctx, m.d.basis, g.windows));
    ggml_tensor *re = ggml_view_2d(ctx, power, Bp, power->ne[1], power->nb[1], 0);
    ggml_tensor *im = ggml_view_2d(ctx, power, Bp, power->ne[1], power->nb[1], size_t(Bp) * sizeof(float));
    ggml_tensor *mag = ggml_sqrt(ctx, ggml_add(ctx, re, im));
    ggml_set_name(mag, "fe.stft_mag");
    debug_mark_output(mag);
    g.magnitude = mag;
    ggml_tensor *x = ggml_reshape_2d(ctx, mag, Bp * T0, n);
    for (int i = 0; i < kEncoderLayers; ++i) {
        x = ggml_relu(ctx, ggml_add(ctx, ggml_mul_mat(ctx, m.d.dense[i], x), m.d.dense_bias[i]));
        char name[32];
        std::snprintf(name, sizeof name, "enc.%d.out", i);
        ggml_set_name(x, name);
        debug_mark_output(x);
        g.encoded[i] = x;
    }
    g.gates_in = ggml_add(ctx, ggml_mul_mat(ctx, m.t.weight_ih, x), m.d.gate_bias);
    ggml_set_name(g.gates_in, "dec.gates_in");
    ggml_set_output(g.gates_in);
    g.graph = new_graph_checked(ctx, kGraphNodes);
    if (g.graph) ggml_build_forward_expand(g.graph, g.gates_in);
    g.windows_per_graph = n;
    return g;
}

}  // namespace auralith::silero_vad
