// SANM encoder layers: pre-norm Transformer layers whose self-attention
// carries an FSMN memory block (a depthwise convolution along time over the
// value projection, added to the attention output), and the sinusoidal
// table their encoders add to the input. Activations are [width, T, B].
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "auralith.h"
#include "ggml.h"

namespace auralith {

struct SanmLayer {
    ggml_tensor *norm_attn_w = nullptr, *norm_attn_b = nullptr;
    ggml_tensor *qkv_w = nullptr, *qkv_b = nullptr;
    ggml_tensor *out_w = nullptr, *out_b = nullptr;
    ggml_tensor *fsmn_w = nullptr;  // [K, 1, d_model]
    ggml_tensor *norm_ffn_w = nullptr, *norm_ffn_b = nullptr;
    ggml_tensor *fc1_w = nullptr, *fc1_b = nullptr;
    ggml_tensor *fc2_w = nullptr, *fc2_b = nullptr;
};

struct SanmParams {
    int32_t n_heads = 0;
    int32_t d_model = 0;
    int32_t kernel_size = 0;             // odd
    ggml_tensor *attn_mask = nullptr;    // [T, 1, 1, B], added to the scores
    ggml_tensor *memory_mask = nullptr;  // [1, T, B], multiplies the memory's input
    bool allow_flash = true;
};

// The nodes of one layer (and its leaves), for a family's GraphSize.
constexpr size_t kSanmLayerNodes = 64;

ggml_tensor *sanm_layer_norm(ggml_context *ctx, ggml_tensor *x, ggml_tensor *weight, ggml_tensor *bias);
// v [C, T, B] -> the same shape: v plus its masked depthwise correlation
// over time, (K - 1) / 2 zero frames each side.
ggml_tensor *fsmn_memory_block(ggml_context *ctx, ggml_tensor *v, ggml_tensor *kernel, int32_t K,
                               ggml_tensor *memory_mask);
ggml_tensor *sanm_attention(ggml_context *ctx, ggml_tensor *x, const SanmLayer &l, const SanmParams &p);
ggml_tensor *sanm_feed_forward(ggml_context *ctx, ggml_tensor *x, const SanmLayer &l);
// x [d_model, T, B] -> [d_model, T, B], residual around both halves.
ggml_tensor *sanm_encoder_layer(ggml_context *ctx, ggml_tensor *x, const SanmLayer &l, const SanmParams &p);
// x [d_in, T, B]: the first layer, whose input width differs, has no
// residual around its attention.
ggml_tensor *sanm_encoder_layer_no_residual(ggml_context *ctx, ggml_tensor *x, const SanmLayer &l, const SanmParams &p);

// n rows of dim: row p - 1 holds sin(p inv_j) and cos(p inv_j) for
// positions p counted from 1; all zero for n < 1 or dim < 4.
void sinusoidal_position_table(std::vector<float> &out, int32_t dim, int32_t n);

// The layer's thirteen tensors named prefix (a pattern whose %d is the
// layer) + suffix, shapes and types checked; 4 with the lookup's line for the
// first that fails.
auralith_status load_sanm_layer(ggml_context *weights, const char *prefix, int32_t layer, int32_t d_in, int32_t d_model,
                                int32_t d_ff, int32_t K, const char *owner, SanmLayer &out);

// A SANM encoder: the first layer (of its own input width), the layers after
// it, the after-norm, the tp layers and the tp-norm.
struct SanmStack {
    SanmLayer first;
    std::vector<SanmLayer> layers;
    ggml_tensor *after_norm_w = nullptr, *after_norm_b = nullptr;
    std::vector<SanmLayer> tp_layers;
    ggml_tensor *tp_norm_w = nullptr, *tp_norm_b = nullptr;
};

struct SanmStackShape {
    int32_t n_blocks = 0;  // the first layer counted
    int32_t tp_blocks = 0;
    int32_t d_input = 0, d_model = 0, d_ff = 0, kernel = 0;
};

// "enc.encoders0.0", "enc.encoders.%d", "enc.after_norm", "enc.tp_encoders.%d"
// and "enc.tp_norm" in that order; 4 at the first misfit.
auralith_status load_sanm_stack(ggml_context *weights, const SanmStackShape &shape, const char *owner, SanmStack &out);

// Gives a named intermediate its name and stage (for the dumps) and returns it.
using SanmMark = std::function<ggml_tensor *(ggml_tensor *t, const char *name, const char *stage)>;

// x [d_input, T, B], positions already added -> [d_model, T, B] after the
// tp-norm. Layer 0, the middle and the last layer of each stack are marked.
ggml_tensor *sanm_stack_graph(ggml_context *ctx, ggml_tensor *x, const SanmStack &w, const SanmParams &p,
                              const SanmMark &mark);

}  // namespace auralith
