/*
 * Binds the tensors of Granite conformer layers by name, kind and shape, then folds each layer's
 * batch-norm statistics into a scale and a shift. One table of rows, built from the family's name
 * stems, serves every layer: the pattern carries the layer number, and each row the offset of the
 * field to fill. The fold takes the batch-norm tensors that binding put into the layers, so
 * binding must come first.
 */
#include "model/granite_layer_load.h"

#include <cstddef>
#include <deque>
#include <string>

#include "blocks/fastconformer.h"
#include "model/tensor_binder.h"
#include "runtime/log.h"

namespace auralith {

namespace {

// Indexes into the size table x below; a new entry needs its value at the same place there, and
// kExtents stays last as the count.
enum Extent : int32_t { kD, kF, kQ, kKV, kDh, kPos, kIn2, kIn, kK, kExtents };
using L = GraniteConformerLayerWeights;

}  // namespace

auralith_status bind_granite_layers(ggml_context *ctx, const char *owner, const char *prefix,
                                    const GraniteLayerNames &n, const GraniteLayerSizes &s, int32_t count,
                                    std::vector<GraniteConformerLayerWeights> &layers) {
    const int64_t q = s.heads * s.head_dim;
    // Listed in the order of Extent. With 8 heads of 128, kQ is 1024 and kKV 2048, as one matrix
    // yields keys and values together; a max_pos of 512 gives 1025 positions, from -512 to 512.
    const int64_t x[kExtents] = {s.hidden,          s.ff,        q,       2 * q,   s.head_dim,
                                 2 * s.max_pos + 1, 2 * s.inner, s.inner, s.kernel};
    TensorBinder b(ctx, owner, x, kExtents);
    // The names live here while the rows point at them.
    std::deque<std::string> names;
    // Returns a pointer that stays good while names grows: a deque does not move its elements at
    // emplace_back, whereas a vector would move the strings and, with short ones, their
    // characters.
    auto name = [&](const char *stem, const char *suffix) {
        return names.emplace_back(std::string(stem) + suffix).c_str();
    };
    // Changes only the kind and shape of the two pointwise kernels; the depthwise kernel is a
    // convolution either way.
    const bool conv = n.pointwise_conv;
    // Matrices are given as input width, then output width: with hidden 1024 and ff 4096, ff1_up
    // must be [1024, 4096] and ff1_down the reverse. The query, key-value, position and depthwise
    // tensors have no bias row.
    const TensorRow rows[] = {
        tensor_row(name("norm_ff1", ".weight"), offsetof(L, norm_ff1_w), WeightKind::f32, {Sym{kD}}),
        tensor_row(name("norm_ff1", ".bias"), offsetof(L, norm_ff1_b), WeightKind::f32, {Sym{kD}}),
        tensor_row(name(n.ff1_up, ".weight"), offsetof(L, ff1_up_w), WeightKind::matrix, {Sym{kD}, Sym{kF}}),
        tensor_row(name(n.ff1_up, ".bias"), offsetof(L, ff1_up_b), WeightKind::f32, {Sym{kF}}),
        tensor_row(name(n.ff1_down, ".weight"), offsetof(L, ff1_down_w), WeightKind::matrix, {Sym{kF}, Sym{kD}}),
        tensor_row(name(n.ff1_down, ".bias"), offsetof(L, ff1_down_b), WeightKind::f32, {Sym{kD}}),
        tensor_row(name("norm_attn", ".weight"), offsetof(L, norm_attn_w), WeightKind::f32, {Sym{kD}}),
        tensor_row(name("norm_attn", ".bias"), offsetof(L, norm_attn_b), WeightKind::f32, {Sym{kD}}),
        tensor_row(name(n.attn_q, ".weight"), offsetof(L, attn_q_w), WeightKind::matrix, {Sym{kD}, Sym{kQ}}),
        tensor_row(name(n.attn_kv, ".weight"), offsetof(L, attn_kv_w), WeightKind::matrix, {Sym{kD}, Sym{kKV}}),
        tensor_row(name(n.attn_out, ".weight"), offsetof(L, attn_out_w), WeightKind::matrix, {Sym{kQ}, Sym{kD}}),
        tensor_row(name(n.attn_out, ".bias"), offsetof(L, attn_out_b), WeightKind::f32, {Sym{kD}}),
        tensor_row(name(n.rel_pos, ".weight"), offsetof(L, attn_rel_pos), WeightKind::matrix, {Sym{kDh}, Sym{kPos}}),
        tensor_row(name("norm_conv", ".weight"), offsetof(L, norm_conv_w), WeightKind::f32, {Sym{kD}}),
        tensor_row(name("norm_conv", ".bias"), offsetof(L, norm_conv_b), WeightKind::f32, {Sym{kD}}),
        conv ? tensor_row(name(n.pointwise1, ".weight"), offsetof(L, conv_pw1_w), WeightKind::conv,
                          {1, Sym{kD}, Sym{kIn2}})
             : tensor_row(name(n.pointwise1, ".weight"), offsetof(L, conv_pw1_w), WeightKind::matrix,
                          {Sym{kD}, Sym{kIn2}}),
        tensor_row(name(n.pointwise1, ".bias"), offsetof(L, conv_pw1_b), WeightKind::f32, {Sym{kIn2}}),
        tensor_row(name(n.depthwise, ".weight"), offsetof(L, conv_dw_w), WeightKind::conv, {Sym{kK}, 1, Sym{kIn}}),
        tensor_row(name(n.batch_norm, ".weight"), offsetof(L, conv_bn_w), WeightKind::f32, {Sym{kIn}}),
        tensor_row(name(n.batch_norm, ".bias"), offsetof(L, conv_bn_b), WeightKind::f32, {Sym{kIn}}),
        tensor_row(name(n.batch_norm, ".running_mean"), offsetof(L, conv_bn_mean), WeightKind::f32, {Sym{kIn}}),
        tensor_row(name(n.batch_norm, ".running_var"), offsetof(L, conv_bn_var), WeightKind::f32, {Sym{kIn}}),
        conv ? tensor_row(name(n.pointwise2, ".weight"), offsetof(L, conv_pw2_w), WeightKind::conv,
                          {1, Sym{kIn}, Sym{kD}})
             : tensor_row(name(n.pointwise2, ".weight"), offsetof(L, conv_pw2_w), WeightKind::matrix,
                          {Sym{kIn}, Sym{kD}}),
        tensor_row(name(n.pointwise2, ".bias"), offsetof(L, conv_pw2_b), WeightKind::f32, {Sym{kD}}),
        tensor_row(name("norm_ff2", ".weight"), offsetof(L, norm_ff2_w), WeightKind::f32, {Sym{kD}}),
        tensor_row(name("norm_ff2", ".bias"), offsetof(L, norm_ff2_b), WeightKind::f32, {Sym{kD}}),
        tensor_row(name(n.ff2_up, ".weight"), offsetof(L, ff2_up_w), WeightKind::matrix, {Sym{kD}, Sym{kF}}),
        tensor_row(name(n.ff2_up, ".bias"), offsetof(L, ff2_up_b), WeightKind::f32, {Sym{kF}}),
        tensor_row(name(n.ff2_down, ".weight"), offsetof(L, ff2_down_w), WeightKind::matrix, {Sym{kF}, Sym{kD}}),
        tensor_row(name(n.ff2_down, ".bias"), offsetof(L, ff2_down_b), WeightKind::f32, {Sym{kD}}),
        tensor_row(name(n.norm_post, ".weight"), offsetof(L, norm_post_w), WeightKind::f32, {Sym{kD}}),
        tensor_row(name(n.norm_post, ".bias"), offsetof(L, norm_post_b), WeightKind::f32, {Sym{kD}}),
    };
    // With the prefix "enc." layer 3 gives "enc.3.norm_ff1.weight". The prefix becomes part of a
    // format, so it must hold no percent sign.
    const std::string pattern = std::string(prefix) + "%d.";
    // A negative count would turn into a huge size_t, so it is taken as 0. All layers are made
    // empty before the first is bound, so nothing of an earlier load remains.
    layers.assign(size_t(count > 0 ? count : 0), {});
    // Stops after the first layer that fails; the ones behind it stay empty.
    for (int32_t i = 0; i < count && !b.failed(); ++i) b.bind(layers[size_t(i)], rows, pattern.c_str(), i);
    return b.status();
}

auralith_status fold_granite_batch_norms(std::vector<GraniteConformerLayerWeights> &layers, int64_t inner,
                                         ggml_backend_t backend, const char *owner, ggml_context **ctx,
                                         ggml_backend_buffer_t *buffer) {
    std::vector<BatchNormFold> folds;
    // Must go by reference: each entry carries the addresses of the layer's own scale and shift
    // for the results, so layers may not be resized until the fold returns.
    for (GraniteConformerLayerWeights &l : layers)
        folds.push_back({l.conv_bn_w, l.conv_bn_b, l.conv_bn_mean, l.conv_bn_var, &l.conv_bn_scale, &l.conv_bn_shift});
    const auralith_status s = fold_batch_norm(folds, inner, backend, ctx, buffer);
    // Out of memory keeps its status and gets its line here; any other failure becomes a load
    // error with no line added.
    if (s == AURALITH_STATUS_OUT_OF_MEMORY)
        return log_fail(s, "%s: BatchNorm-fusion buffer allocation failed — out of memory.", owner);
    return s ? AURALITH_STATUS_GGUF_LOAD_ERROR : AURALITH_STATUS_OK;
}

}  // namespace auralith
