// The Granite conformer layers of a model file: the families name the same
// 32 tensors of a layer in their own spellings; one binder checks them all
// against the layer's sizes, and one fold turns each layer's batch norm into
// its per-channel scale and shift.
#pragma once

#include <cstdint>
#include <vector>

#include "auralith.h"
#include "blocks/granite_block.h"
#include "ggml-backend.h"
#include "ggml.h"

namespace auralith {

// The stems of a layer's tensors after "<prefix><i>."; ".weight", ".bias",
// ".running_mean" and ".running_var" follow them.
struct GraniteLayerNames {
    const char *ff1_up = "ff1.up", *ff1_down = "ff1.down";
    const char *attn_q = "attn.q", *attn_kv = "attn.kv", *attn_out = "attn.out", *rel_pos = "attn.rel_pos_emb";
    const char *pointwise1 = "conv.pointwise1", *depthwise = "conv.depthwise", *batch_norm = "conv.bn";
    const char *pointwise2 = "conv.pointwise2";
    const char *ff2_up = "ff2.up", *ff2_down = "ff2.down";
    const char *norm_post = "norm_post";
    // Pointwise kernels as matrices [in, out], or as convolutions [1, in, out]
    // of float32 or float16.
    bool pointwise_conv = false;
};

struct GraniteLayerSizes {
    int64_t hidden = 0, ff = 0, heads = 0, head_dim = 0, max_pos = 0, inner = 0, kernel = 0;
};

// n layers "<prefix><i>." into layers (replaced); 4 on the first misfit, with
// the shared check's line under owner.
auralith_status bind_granite_layers(ggml_context *ctx, const char *owner, const char *prefix,
                                    const GraniteLayerNames &names, const GraniteLayerSizes &sizes, int32_t n,
                                    std::vector<GraniteConformerLayerWeights> &layers);

// Each layer's folded scale and shift in one context and buffer on backend
// (freed by the caller); 7 with "<owner>: BatchNorm-fusion buffer allocation
// failed — out of memory." when they cannot be made, 4 for statistics of
// another size.
auralith_status fold_granite_batch_norms(std::vector<GraniteConformerLayerWeights> &layers, int64_t inner,
                                         ggml_backend_t backend, const char *owner, ggml_context **ctx,
                                         ggml_backend_buffer_t *buffer);

}  // namespace auralith
