// Double-precision reference of the moonshine family: the convolution stem
// (tanh, one-group norm, GELU), the encoder layers with partial rotary
// positions, and the decoder with self- and cross-attention and the gated
// feed-forward, recomputed whole for every token. Arrays are flat in ggml's
// order: a weight [in, out] holds w[i + in * o], a kernel [K, C_in, C_out]
// holds w[k + K * (c + C_in * o)], activations [D, T] hold x[d + D * t].
#pragma once

#include <vector>

namespace moonshine_ref {

using Vec = std::vector<double>;

struct EncoderLayer {
    Vec norm_attn, q, k, v, out, norm_ffn, fc1, fc1_b, fc2, fc2_b;
};

struct DecoderLayer {
    Vec norm_self, self_q, self_k, self_v, self_out, norm_cross, cross_q, cross_k, cross_v, cross_out, norm_ffn;
    Vec fc1, fc1_b, fc2, fc2_b;
};

struct Model {
    int d = 0, c1 = 0, enc_heads = 0, dec_heads = 0, enc_ffn = 0, dec_ffn = 0, vocab = 0;
    int kernel[3] = {0, 0, 0}, stride[3] = {0, 0, 0};
    double rotary_factor = 0.9, theta = 10000.0, groupnorm_eps = 1e-5;
    Vec conv0, conv1, conv1_b, conv2, conv2_b, norm_w, norm_b, enc_final;
    std::vector<EncoderLayer> enc;
    Vec token_emb, dec_final;  // [D, V], [D]
    Vec head;                  // [D, V]; empty: the token embedding
    std::vector<DecoderLayer> dec;
};

// The stem's output [D, T] (its frame count into t).
Vec stem(const Model &m, const std::vector<float> &audio, int &t);
// The encoder's output [D, T].
Vec encoder(const Model &m, const std::vector<float> &audio, int &t);
// Raw logits [V, n] of tokens at positions 0 .. n - 1, each seeing the ones
// before it and the whole encoder output enc [D, t_enc].
Vec decoder_logits(const Model &m, const std::vector<int> &tokens, const Vec &enc, int t_enc);

// The streaming family's encoder: frames of frame_len samples normalised,
// compressed by asinh(x e^log_k), projected with SiLU, two causal stride-2
// convolutions, then layers of sliding-window attention (no positions) over
// heads x head_dim; the adapter adds learned positions and projects.
struct StreamingEncoder {
    int e = 0, heads = 0, head_dim = 0, ffn = 0, frame_len = 0, d = 0;
    double cmvn_eps = 1e-6, log_k = 0;
    Vec linear, conv1, conv1_b, conv2, conv2_b, final_norm;
    std::vector<EncoderLayer> layers;
    std::vector<int> windows;  // (left, right) per layer
    Vec pos_emb, proj;         // [E, P], [E, D] or empty
};
Vec streaming_encoder(const StreamingEncoder &m, const std::vector<float> &audio, int &t);
Vec streaming_adapter(const StreamingEncoder &m, const Vec &enc, int t, int offset);

}  // namespace moonshine_ref
