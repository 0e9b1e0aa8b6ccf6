/*
 * Binds the named tensors of a FastConformer encoder to layer records and prepares their weights
 * for graph building. One static table drives the layer slots and another the subsampling front;
 * both check types and shapes against extents worked out from FastConformerDims. Layers with batch
 * norm must be folded after binding and before fastconformer_layer_weights reads them, since
 * folding fills the two slots that binding skips. Promotion and folding rewrite slots in place, so
 * a weight record taken earlier keeps the old pointers. The slot-list helpers hand out addresses
 * inside the layers vector, which must not be resized while they are in use.
 */
#include "blocks/fastconformer.h"

#include <algorithm>
#include <cmath>
#include <iterator>
#include <string>

#include "ggml.h"
#include "model/tensor_binder.h"

namespace auralith {
namespace {

// folded marks a slot computed after loading: it has no tensor name and is paired with
// When::never, so the binder does not look it up.
enum class Kind : uint8_t { f32, conv, matrix, folded };
enum class When : uint8_t { always, bias, batch_norm, never };
// Shape factors of a slot: each extent is D, F, H, D/H, 2D, K or 1.
enum Ext : uint8_t { X1, XD, XF, XH, XDH, X2D, XK };

// Only the first `rank` entries of ne count; those a row leaves out become X1, the zero
// enumerator.
struct SlotInfo {
    const char *suffix;
    Kind kind;
    When when;
    uint8_t rank;
    Ext ne[3];
};

// Rows are found by slot number, so their order must match the FC_ slot constants; a swapped pair
// of equal shape would bind without an error. If FC_SLOT_COUNT grows without a new row, this still
// compiles, but the added row is zeroed: a null suffix with When::always, which the binder would
// append to a string. conv.bn.weight and conv.bn.bias are always wanted because they serve as a
// layer norm when there is no batch norm.
constexpr SlotInfo kSlots[FC_SLOT_COUNT] = {
    {"norm_ff1.weight", Kind::f32, When::always, 1, {XD}},
    {"norm_ff1.bias", Kind::f32, When::always, 1, {XD}},
    {"ff1.linear1.weight", Kind::matrix, When::always, 2, {XD, XF}},
    {"ff1.linear2.weight", Kind::matrix, When::always, 2, {XF, XD}},
    {"norm_attn.weight", Kind::f32, When::always, 1, {XD}},
    {"norm_attn.bias", Kind::f32, When::always, 1, {XD}},
    {"attn.linear_q.weight", Kind::matrix, When::always, 2, {XD, XD}},
    {"attn.linear_k.weight", Kind::matrix, When::always, 2, {XD, XD}},
    {"attn.linear_v.weight", Kind::matrix, When::always, 2, {XD, XD}},
    {"attn.linear_out.weight", Kind::matrix, When::always, 2, {XD, XD}},
    {"attn.linear_pos.weight", Kind::matrix, When::always, 2, {XD, XD}},
    {"attn.pos_bias_u", Kind::f32, When::always, 2, {XDH, XH}},
    {"attn.pos_bias_v", Kind::f32, When::always, 2, {XDH, XH}},
    {"norm_conv.weight", Kind::f32, When::always, 1, {XD}},
    {"norm_conv.bias", Kind::f32, When::always, 1, {XD}},
    {"conv.pointwise1.weight", Kind::conv, When::always, 3, {X1, XD, X2D}},
    {"conv.depthwise.weight", Kind::conv, When::always, 3, {XK, X1, XD}},
    {"conv.pointwise2.weight", Kind::conv, When::always, 3, {X1, XD, XD}},
    {"conv.bn.weight", Kind::f32, When::always, 1, {XD}},
    {"conv.bn.bias", Kind::f32, When::always, 1, {XD}},
    {"conv.bn.running_mean", Kind::f32, When::batch_norm, 1, {XD}},
    {"conv.bn.running_var", Kind::f32, When::batch_norm, 1, {XD}},
    {"", Kind::folded, When::never, 1, {XD}},
    {"", Kind::folded, When::never, 1, {XD}},
    {"norm_ff2.weight", Kind::f32, When::always, 1, {XD}},
    {"norm_ff2.bias", Kind::f32, When::always, 1, {XD}},
    {"ff2.linear1.weight", Kind::matrix, When::always, 2, {XD, XF}},
    {"ff2.linear2.weight", Kind::matrix, When::always, 2, {XF, XD}},
    {"norm_out.weight", Kind::f32, When::always, 1, {XD}},
    {"norm_out.bias", Kind::f32, When::always, 1, {XD}},
    {"ff1.linear1.bias", Kind::f32, When::bias, 1, {XF}},
    {"ff1.linear2.bias", Kind::f32, When::bias, 1, {XD}},
    {"attn.linear_q.bias", Kind::f32, When::bias, 1, {XD}},
    {"attn.linear_k.bias", Kind::f32, When::bias, 1, {XD}},
    {"attn.linear_v.bias", Kind::f32, When::bias, 1, {XD}},
    {"attn.linear_out.bias", Kind::f32, When::bias, 1, {XD}},
    {"conv.pointwise1.bias", Kind::f32, When::bias, 1, {X2D}},
    {"conv.depthwise.bias", Kind::f32, When::bias, 1, {XD}},
    {"conv.pointwise2.bias", Kind::f32, When::bias, 1, {XD}},
    {"ff2.linear1.bias", Kind::f32, When::bias, 1, {XF}},
    {"ff2.linear2.bias", Kind::f32, When::bias, 1, {XD}},
};

// The weight types of the one tensor binder.
const ggml_type *allowed_types(Kind kind, size_t &n) {
    return weight_types(kind == Kind::matrix ? WeightKind::matrix
                        : kind == Kind::conv ? WeightKind::conv
                                             : WeightKind::f32,
                        n);
}

// With d_model 512 and 8 heads, XDH gives 64, so the position biases are expected as [64, 8]. The
// head check only avoids a division by zero; the binder has already refused such sizes.
int64_t extent(Ext e, const FastConformerDims &d) {
    switch (e) {
        case XD:
            return d.d_model;
        case XF:
            return d.d_ff;
        case XH:
            return d.n_heads;
        case XDH:
            return d.n_heads > 0 ? d.d_model / d.n_heads : 0;
        case X2D:
            return 2 * d.d_model;
        case XK:
            return d.conv_kernel;
        default:
            return 1;
    }
}

bool wanted(When w, const FastConformerDims &d) {
    return w == When::always || (w == When::bias && d.use_bias) || (w == When::batch_norm && d.batch_norm);
}

// Checks what host_values relies on: exactly d packed floats with a buffer behind them. Only the
// element count is compared, not the shape.
bool host_f32(const ggml_tensor *t, int64_t d) {
    return t && t->type == GGML_TYPE_F32 && ggml_nelements(t) == d && t->buffer && ggml_is_contiguous(t);
}

// Reads through the backend call, so the tensor need not lie in host memory. The byte count
// assumes four bytes per element, hence the F32 check beforehand.
std::vector<float> host_values(const ggml_tensor *t) {
    std::vector<float> v(size_t(ggml_nelements(t)));
    ggml_backend_tensor_get(t, v.data(), 0, v.size() * sizeof(float));
    return v;
}

}  // namespace

// Never null: a slot out of range gives the empty string, and so do the two folded slots.
const char *fastconformer_slot_name(int32_t slot) {
    return slot >= 0 && slot < FC_SLOT_COUNT ? kSlots[slot].suffix : "";
}

// Stops at the first tensor that is missing or refused, leaving layers partly filled, so the
// caller must not use them after an error. Slots that the dims do not ask for are skipped without
// a message.
auralith_status bind_fastconformer_layers(ggml_context *ctx, const char *prefix, int32_t n_layers,
                                          const FastConformerDims &dims, const char *owner,
                                          std::vector<FastConformerLayer> &layers) {
    // The divisibility check matters because extent() truncates: width 10 with 4 heads would
    // otherwise expect position biases of [2, 4], eight values instead of ten. Zero layers is
    // accepted and gives an empty vector.
    if (!ctx || !prefix || n_layers < 0 || dims.d_model < 1 || dims.n_heads < 1 || dims.d_model % dims.n_heads != 0 ||
        dims.d_ff < 1 || dims.conv_kernel < 1) {
        auralith_log(AURALITH_LOG_ERROR, "%s: FastConformer layer sizes are not usable", owner);
        return AURALITH_STATUS_GGUF_LOAD_ERROR;
    }
    layers.assign(size_t(n_layers), {});
    for (int32_t i = 0; i < n_layers; ++i) {
        // The prefix carries its own trailing dot: "enc.blocks." and layer 3 give "enc.blocks.3.",
        // to which the slot's suffix is added.
        const std::string base = std::string(prefix) + std::to_string(i) + ".";
        for (int32_t s = 0; s < FC_SLOT_COUNT; ++s) {
            const SlotInfo &info = kSlots[s];
            if (!wanted(info.when, dims)) continue;
            size_t n_types = 0;
            const ggml_type *types = allowed_types(info.kind, n_types);
            int64_t ne[3] = {};
            // A depthwise kernel of 9 over width 512 gives {9, 1, 512}, innermost extent first.
            // Entries past the rank stay 0 and are not meant to be compared.
            for (uint8_t k = 0; k < info.rank; ++k) ne[k] = extent(info.ne[k], dims);
            ggml_tensor *t =
                get_tensor_checked(ctx, (base + info.suffix).c_str(), types, n_types, ne, info.rank, owner);
            if (!t) return AURALITH_STATUS_GGUF_LOAD_ERROR;
            layers[size_t(i)].slot[s] = t;
        }
    }
    return AURALITH_STATUS_OK;
}

// Mel bins left after three halving stages. The plain form rounds up, the causal one takes x / 2 +
// 1, which is one more for even x and the same for odd x. For 80 bins the plain stages give 40,
// 20, 10 and the causal ones 41, 21, 11.
int64_t fastconformer_subsampled_mels(int64_t num_mels, bool causal) {
    int64_t x = num_mels;
    for (int stage = 0; stage < 3; ++stage) x = causal ? x / 2 + 1 : (x - 1) / 2 + 1;
    return x;
}

namespace {
// These are indexes into the extent array that bind_fastconformer_pre_encode fills, not sizes; the
// binder puts the real extents in their place.
constexpr Sym kC{FC_PRE_CHANNELS}, kOut{FC_PRE_OUT_WIDTH}, kD{FC_PRE_D_MODEL};
}  // namespace

#define ROW(member, name, kind, ...) AURALITH_TENSOR_ROW(SubsamplingWeights, member, name, kind, __VA_ARGS__)
// Extents run innermost first: kernel, kernel, input channels per group, output channels. The 3 x
// 3 kernels therefore see one input channel each, and the 1 x 1 kernels (conv3 and conv6) mix all
// C channels.
const TensorRow kFastConformerPreEncode[12] = {
    ROW(conv0_w, "conv.0.weight", conv, 3, 3, 1, kC),  ROW(conv0_b, "conv.0.bias", f32, kC),
    ROW(conv2_w, "conv.2.weight", conv, 3, 3, 1, kC),  ROW(conv2_b, "conv.2.bias", f32, kC),
    ROW(conv3_w, "conv.3.weight", conv, 1, 1, kC, kC), ROW(conv3_b, "conv.3.bias", f32, kC),
    ROW(conv5_w, "conv.5.weight", conv, 3, 3, 1, kC),  ROW(conv5_b, "conv.5.bias", f32, kC),
    ROW(conv6_w, "conv.6.weight", conv, 1, 1, kC, kC), ROW(conv6_b, "conv.6.bias", f32, kC),
    ROW(out_w, "out.weight", matrix, kOut, kD),        ROW(out_b, "out.bias", f32, kD),
};
#undef ROW

auralith_status bind_fastconformer_pre_encode(ggml_context *ctx, const char *prefix, const FastConformerDims &d,
                                              const char *owner, SubsamplingWeights &w) {
    const int64_t C = d.subsampling_channels, D = d.d_model;
    if (!ctx || !prefix || C < 1 || D < 1 || d.num_mels < 1) {
        auralith_log(AURALITH_LOG_ERROR, "%s: subsampling sizes are not usable", owner);
        return AURALITH_STATUS_GGUF_LOAD_ERROR;
    }
    int64_t x[FC_PRE_EXTENTS] = {};
    x[FC_PRE_CHANNELS] = C;
    // The output projection takes all channels of all remaining bins in one row, so 256 channels
    // and 10 bins need a width of 2560. A given factor divides rounding down and ignores the
    // causal flag; the two ways can differ, as 84 bins give 84 / 8 = 10 but 42, 21, 11 through the
    // stages.
    x[FC_PRE_OUT_WIDTH] =
        C * (d.subsampling_factor > 0 ? d.num_mels / d.subsampling_factor
                                      : fastconformer_subsampled_mels(d.num_mels, d.causal_subsampling));
    x[FC_PRE_D_MODEL] = D;
    // Cleared first so that no pointer of an earlier bind survives a failure.
    w = {};
    TensorBinder bind(ctx, owner, x, FC_PRE_EXTENTS);
    bind.bind(w, kFastConformerPreEncode, prefix);
    return bind.status();
}

// Copies pointers only; the tensors stay with their contexts. Biases that were not bound are
// passed on as the slots hold them.
ConformerLayerWeights fastconformer_layer_weights(const FastConformerLayer &l, bool batch_norm) {
    ggml_tensor *const *s = l.slot;
    ConformerLayerWeights w;
    w.ff1_norm_w = s[FC_NORM_FF1_W], w.ff1_norm_b = s[FC_NORM_FF1_B];
    w.ff1_w1 = s[FC_FF1_W1], w.ff1_b1 = s[FC_FF1_B1], w.ff1_w2 = s[FC_FF1_W2], w.ff1_b2 = s[FC_FF1_B2];
    w.attn_norm_w = s[FC_NORM_ATTN_W], w.attn_norm_b = s[FC_NORM_ATTN_B];
    w.attn_q_w = s[FC_ATTN_Q_W], w.attn_q_b = s[FC_ATTN_Q_B];
    w.attn_k_w = s[FC_ATTN_K_W], w.attn_k_b = s[FC_ATTN_K_B];
    w.attn_v_w = s[FC_ATTN_V_W], w.attn_v_b = s[FC_ATTN_V_B];
    w.attn_out_w = s[FC_ATTN_OUT_W], w.attn_out_b = s[FC_ATTN_OUT_B];
    w.attn_pos_w = s[FC_ATTN_POS_W], w.attn_pos_bias_u = s[FC_ATTN_POS_BIAS_U],
    w.attn_pos_bias_v = s[FC_ATTN_POS_BIAS_V];
    w.conv_norm_w = s[FC_NORM_CONV_W], w.conv_norm_b = s[FC_NORM_CONV_B];
    w.conv_pw1_w = s[FC_CONV_PW1_W], w.conv_pw1_b = s[FC_CONV_PW1_B];
    w.conv_dw_w = s[FC_CONV_DW_W], w.conv_dw_b = s[FC_CONV_DW_B];
    w.conv_pw2_w = s[FC_CONV_PW2_W], w.conv_pw2_b = s[FC_CONV_PW2_B];
    // Batch norm uses the folded scale and shift, so fold_fastconformer_batch_norm has to run
    // first. Otherwise the same conv.bn weight and bias slots act as a layer norm's.
    if (batch_norm) {
        w.conv_bn_scale = s[FC_CONV_BN_SCALE], w.conv_bn_shift = s[FC_CONV_BN_SHIFT];
    } else {
        w.conv_ln_w = s[FC_CONV_BN_W], w.conv_ln_b = s[FC_CONV_BN_B];
    }
    w.ff2_norm_w = s[FC_NORM_FF2_W], w.ff2_norm_b = s[FC_NORM_FF2_B];
    w.ff2_w1 = s[FC_FF2_W1], w.ff2_b1 = s[FC_FF2_B1], w.ff2_w2 = s[FC_FF2_W2], w.ff2_b2 = s[FC_FF2_B2];
    w.out_norm_w = s[FC_NORM_OUT_W], w.out_norm_b = s[FC_NORM_OUT_B];
    return w;
}

// Turns gamma * (x - mean) / sqrt(var + eps) + beta into scale * x + shift, so that inference
// needs one product and one sum. On success the new tensors live in *ctx and *buffer, which the
// caller must keep as long as the slots are used. An empty list succeeds without touching either.
auralith_status fold_batch_norm(const std::vector<BatchNormFold> &folds, int64_t d, ggml_backend_t backend,
                                ggml_context **ctx, ggml_backend_buffer_t *buffer) {
    const size_t n = folds.size();
    if (n == 0) return AURALITH_STATUS_OK;
    if (!backend || !ctx || !buffer || d < 1) return AURALITH_STATUS_INVALID_ARGUMENT;
    // Every entry is checked before anything is allocated or written, so one bad entry leaves all
    // targets as they were.
    for (const BatchNormFold &f : folds) {
        if (!f.scale || !f.shift || !host_f32(f.gamma, d) || !host_f32(f.beta, d) || !host_f32(f.mean, d) ||
            !host_f32(f.var, d)) {
            return AURALITH_STATUS_INVALID_ARGUMENT;
        }
    }
    // Room for the headers of two tensors per fold; with no_alloc set, the values go to the
    // backend buffer instead of this context.
    ggml_init_params ip = {2 * ggml_tensor_overhead() * n + 256, nullptr, true};
    *ctx = ggml_init(ip);
    if (!*ctx) return AURALITH_STATUS_OUT_OF_MEMORY;
    std::vector<std::pair<ggml_tensor *, ggml_tensor *>> fresh(n);
    for (size_t i = 0; i < n; ++i) {
        fresh[i].first = ggml_new_tensor_1d(*ctx, GGML_TYPE_F32, d);
        fresh[i].second = ggml_new_tensor_1d(*ctx, GGML_TYPE_F32, d);
        ggml_format_name(fresh[i].first, "enc.blocks.%zu.conv.bn.scale", i);
        ggml_format_name(fresh[i].second, "enc.blocks.%zu.conv.bn.shift", i);
    }
    *buffer = ggml_backend_alloc_ctx_tensors(*ctx, backend);
    // *ctx is already set here, so after this failure the caller still has a context to free.
    if (!*buffer) return AURALITH_STATUS_OUT_OF_MEMORY;
    std::vector<float> scale(static_cast<size_t>(d)), shift(static_cast<size_t>(d));
    for (size_t i = 0; i < n; ++i) {
        const BatchNormFold &f = folds[i];
        const std::vector<float> gamma = host_values(f.gamma), beta = host_values(f.beta), mean = host_values(f.mean),
                                 var = host_values(f.var);
        // With gamma 2, beta 1, mean 3 and var 4, scale is about 1 and shift about -2: x = 5 gives
        // 3, the same as 2 * (5 - 3) / 2 + 1. The small constant keeps a channel of zero variance
        // finite.
        for (size_t c = 0; c < size_t(d); ++c) {
            scale[c] = gamma[c] / std::sqrt(var[c] + 1e-5f);
            shift[c] = beta[c] - scale[c] * mean[c];
        }
        ggml_backend_tensor_set(fresh[i].first, scale.data(), 0, scale.size() * sizeof(float));
        ggml_backend_tensor_set(fresh[i].second, shift.data(), 0, shift.size() * sizeof(float));
        *f.scale = fresh[i].first;
        *f.shift = fresh[i].second;
    }
    return AURALITH_STATUS_OK;
}

// The folds hold addresses of the layers' own slots, so the results land directly in the layers.
// Layers bound without batch norm have no mean or variance and are refused as an invalid argument.
auralith_status fold_fastconformer_batch_norm(std::vector<FastConformerLayer> &layers, int64_t d,
                                              ggml_backend_t backend, ggml_context **ctx,
                                              ggml_backend_buffer_t *buffer) {
    std::vector<BatchNormFold> folds;
    for (FastConformerLayer &l : layers) {
        folds.push_back({l.slot[FC_CONV_BN_W], l.slot[FC_CONV_BN_B], l.slot[FC_CONV_BN_MEAN], l.slot[FC_CONV_BN_VAR],
                         &l.slot[FC_CONV_BN_SCALE], &l.slot[FC_CONV_BN_SHIFT]});
    }
    return fold_batch_norm(folds, d, backend, ctx, buffer);
}

auralith_status promote_f16_pointwise(const BackendSet &set, const std::vector<ggml_tensor **> &slots,
                                      const load_common::WeightStorage &storage, const char *owner, ggml_context **ctx,
                                      ggml_backend_buffer_t *buffer) {
    // Each slot is kept with its original tensor, because promotion may overwrite the slot and the
    // old pointer is needed afterwards.
    std::vector<std::pair<ggml_tensor **, ggml_tensor *>> f16;
    for (ggml_tensor **slot : slots) {
        if (slot && *slot && (*slot)->type == GGML_TYPE_F16) f16.emplace_back(slot, *slot);
    }
    // With nothing to promote, *ctx and *buffer are left untouched.
    if (f16.empty()) return AURALITH_STATUS_OK;
    if (auralith_status s = load_common::promote_conv_pw_f32(set, f16, owner, ctx, buffer)) return s;
    for (const auto &[slot, original] : f16) {
        // Only a replaced original gives back its pages; where the slot still points to it, the
        // graph will read them.
        if (*slot != original) load_common::give_back_pages(storage, original);
    }
    return AURALITH_STATUS_OK;
}

std::vector<ggml_tensor **> fastconformer_pointwise_slots(std::vector<FastConformerLayer> &layers) {
    std::vector<ggml_tensor **> out;
    for (FastConformerLayer &l : layers) {
        out.push_back(&l.slot[FC_CONV_PW1_W]);
        out.push_back(&l.slot[FC_CONV_PW2_W]);
    }
    return out;
}

// The front is bound first, so if it fails the layers are not touched.
auralith_status bind_encdec_fastconformer(ggml_context *ctx, const EncDecHParams &hp, int64_t d_model, int64_t d_ff,
                                          const char *owner, SubsamplingWeights &pre_encode,
                                          std::vector<FastConformerLayer> &layers) {
    // Filled by position: the order must follow the fields of FastConformerDims, and two
    // neighbouring flags or sizes could be swapped without a compile error.
    const FastConformerDims dims{
        d_model,     d_ff,  hp.enc_n_heads,       hp.conv_kernel, true, true, hp.subsampling_channels,
        hp.num_mels, false, hp.subsampling_factor};
    if (auralith_status s = bind_fastconformer_pre_encode(ctx, "enc.pre_encode.", dims, owner, pre_encode)) return s;
    return bind_fastconformer_layers(ctx, "enc.blocks.", hp.enc_n_layers, dims, owner, layers);
}

// Appends to out without clearing it, so lists from several sources can be joined. The nine slots
// are exactly those of Kind::matrix in the table; a new matrix slot must be added here too.
void fastconformer_matrix_slots(std::vector<FastConformerLayer> &layers, std::vector<ggml_tensor **> &out) {
    for (FastConformerLayer &l : layers) {
        for (int32_t s : {FC_FF1_W1, FC_FF1_W2, FC_FF2_W1, FC_FF2_W2, FC_ATTN_Q_W, FC_ATTN_K_W, FC_ATTN_V_W,
                          FC_ATTN_OUT_W, FC_ATTN_POS_W}) {
            out.push_back(&l.slot[s]);
        }
    }
}

// Sinusoidal table with one row per relative distance, counting down from top: rows 5 and top 2
// give 2, 1, 0, -1, -2. Sines go to even columns and cosines to odd ones, so the row of distance 0
// reads 0, 1, 0, 1. inv_freq is the caller's vector, so its storage can be reused between calls.
void rel_pos_table(int32_t d_model, int32_t rows, int32_t top, std::vector<float> &inv_freq, std::vector<float> &out) {
    const int32_t half = d_model / 2;
    inv_freq.resize(size_t(std::max(half, 0)));
    // For d_model 4 the frequencies are 1 and about 0.01: exp(0) and exp(2 * -9.2103405 / 4).
    for (int32_t i = 0; i < half; ++i) inv_freq[size_t(i)] = std::exp(float(2 * i) * (-9.2103405f / float(d_model)));
    // Negative sizes become an empty table. With an odd d_model the sine and cosine pairs leave
    // the last column unwritten, and it keeps this zero.
    out.assign(size_t(std::max(rows, 0)) * size_t(std::max(d_model, 0)), 0.0f);
    for (int32_t j = 0; j < rows; ++j) {
        const float dist = float(top - j);
        float *row = out.data() + size_t(j) * size_t(d_model);
        for (int32_t i = 0; i < half; ++i) {
            row[2 * i] = std::sin(dist * inv_freq[size_t(i)]);
            row[2 * i + 1] = std::cos(dist * inv_freq[size_t(i)]);
        }
    }
}

}  // namespace auralith
