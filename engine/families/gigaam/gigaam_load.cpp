// GigaAM's model file: keys and their checks, tensors, the host copies of the
// head and the front end's tables, the load hook and the registry record.
#include <cstring>

#include "gguf.h"
#include "gigaam.h"
#include "model/family_load.h"
#include "model/metadata.h"
#include "model/registry_records.h"
#include "model/tensor_binder.h"
#include "runtime/log.h"

namespace auralith {
namespace gigaam {
namespace {

// Reads and checks the metadata of a model file, binds its tensors by name and shape, has them
// placed on the backends and copies the head and the front end's tables to host memory. The order
// is fixed: the hyperparameters give the shapes for binding, and the host copies read tensor data,
// which is there only after placement. The head kind is read first, since it decides which further
// keys, tensors and host tables are handled. The first step that fails ends the load with its
// status.
constexpr auralith_status kBad = AURALITH_STATUS_GGUF_LOAD_ERROR;
constexpr char kDefaultVariant[] = "gigaam-v3-e2e-rnnt";
// A predictor deeper than this is no model the family serves.
constexpr GraphSize kPredictorLayers = {0, 0, 16};

// Indices into the extents array in gigaam_load_tensors, which must list its values in this same
// order; kExtents is the length. With d_model 768, kD2 stands for 1536.
enum Extent : int32_t { kD, kF, kD2, kK, kExtents };

#define LAYER_ROW(member, name, kind, ...) AURALITH_TENSOR_ROW(ConformerLayerWeights, member, name, kind, __VA_ARGS__)
// Dimensions are in ggml order, the fastest-varying first, so a matrix of kD, kF takes d inputs to
// F outputs. The first pointwise convolution doubles the channels, and the depthwise one has a
// single input channel per filter. Names are completed with the prefix "enc.blocks.%d." at
// binding.
constexpr TensorRow kLayerRows[] = {
    LAYER_ROW(ff1_norm_w, "norm_ff1.weight", f32, Sym{kD}),
    LAYER_ROW(ff1_norm_b, "norm_ff1.bias", f32, Sym{kD}),
    LAYER_ROW(ff1_w1, "ff1.linear1.weight", matrix, Sym{kD}, Sym{kF}),
    LAYER_ROW(ff1_b1, "ff1.linear1.bias", f32, Sym{kF}),
    LAYER_ROW(ff1_w2, "ff1.linear2.weight", matrix, Sym{kF}, Sym{kD}),
    LAYER_ROW(ff1_b2, "ff1.linear2.bias", f32, Sym{kD}),
    LAYER_ROW(conv_norm_w, "norm_conv.weight", f32, Sym{kD}),
    LAYER_ROW(conv_norm_b, "norm_conv.bias", f32, Sym{kD}),
    LAYER_ROW(conv_pw1_w, "conv.pointwise1.weight", conv, 1, Sym{kD}, Sym{kD2}),
    LAYER_ROW(conv_pw1_b, "conv.pointwise1.bias", f32, Sym{kD2}),
    LAYER_ROW(conv_dw_w, "conv.depthwise.weight", conv, Sym{kK}, 1, Sym{kD}),
    LAYER_ROW(conv_dw_b, "conv.depthwise.bias", f32, Sym{kD}),
    LAYER_ROW(conv_ln_w, "conv.ln.weight", f32, Sym{kD}),
    LAYER_ROW(conv_ln_b, "conv.ln.bias", f32, Sym{kD}),
    LAYER_ROW(conv_pw2_w, "conv.pointwise2.weight", conv, 1, Sym{kD}, Sym{kD}),
    LAYER_ROW(conv_pw2_b, "conv.pointwise2.bias", f32, Sym{kD}),
    LAYER_ROW(attn_norm_w, "norm_attn.weight", f32, Sym{kD}),
    LAYER_ROW(attn_norm_b, "norm_attn.bias", f32, Sym{kD}),
    LAYER_ROW(attn_q_w, "attn.linear_q.weight", matrix, Sym{kD}, Sym{kD}),
    LAYER_ROW(attn_q_b, "attn.linear_q.bias", f32, Sym{kD}),
    LAYER_ROW(attn_k_w, "attn.linear_k.weight", matrix, Sym{kD}, Sym{kD}),
    LAYER_ROW(attn_k_b, "attn.linear_k.bias", f32, Sym{kD}),
    LAYER_ROW(attn_v_w, "attn.linear_v.weight", matrix, Sym{kD}, Sym{kD}),
    LAYER_ROW(attn_v_b, "attn.linear_v.bias", f32, Sym{kD}),
    LAYER_ROW(attn_out_w, "attn.linear_out.weight", matrix, Sym{kD}, Sym{kD}),
    LAYER_ROW(attn_out_b, "attn.linear_out.bias", f32, Sym{kD}),
    LAYER_ROW(ff2_norm_w, "norm_ff2.weight", f32, Sym{kD}),
    LAYER_ROW(ff2_norm_b, "norm_ff2.bias", f32, Sym{kD}),
    LAYER_ROW(ff2_w1, "ff2.linear1.weight", matrix, Sym{kD}, Sym{kF}),
    LAYER_ROW(ff2_b1, "ff2.linear1.bias", f32, Sym{kF}),
    LAYER_ROW(ff2_w2, "ff2.linear2.weight", matrix, Sym{kF}, Sym{kD}),
    LAYER_ROW(ff2_b2, "ff2.linear2.bias", f32, Sym{kD}),
    LAYER_ROW(out_norm_w, "norm_out.weight", f32, Sym{kD}),
    LAYER_ROW(out_norm_b, "norm_out.bias", f32, Sym{kD}),
};
#undef LAYER_ROW

auralith_status read_encoder_keys(const gguf_context *ctx, GigaamHParams &hp) {
    if (auralith_status s = kv_req_string(ctx, "stt.gigaam.head_kind", kOwner, hp.head_kind_name)) return s;
    // The match is exact, and any other spelling is refused. The result must be set before
    // read_head_keys and classes() are used, as both branch on it.
    if (hp.head_kind_name == "ctc") {
        hp.head_kind = HEAD_CTC;
    } else if (hp.head_kind_name == "rnnt") {
        hp.head_kind = HEAD_RNNT;
    } else {
        return log_fail(kBad, "%s: unsupported stt.gigaam.head_kind=%s", kOwner, hp.head_kind_name.c_str());
    }
    if (auralith_status s = kv_req_sizes(ctx, kOwner,
                                         {{"stt.gigaam.encoder.n_layers", &hp.n_layers},
                                          {"stt.gigaam.encoder.d_model", &hp.d_model},
                                          {"stt.gigaam.encoder.n_heads", &hp.n_heads},
                                          {"stt.gigaam.encoder.d_ff", &hp.d_ff},
                                          {"stt.gigaam.encoder.conv_kernel", &hp.conv_kernel},
                                          {"stt.gigaam.encoder.subsampling_factor", &hp.subsampling_factor},
                                          {"stt.gigaam.encoder.subs_kernel_size", &hp.subs_kernel_size},
                                          {"stt.gigaam.encoder.pos_emb_max_len", &hp.pos_emb_max_len},
                                          {"stt.gigaam.encoder.feat_in", &hp.feat_in}},
                                         HighSize::wrap)) {
        return s;
    }
    if (auralith_status s =
            kv_req_string(ctx, "stt.gigaam.encoder.self_attention_model", kOwner, hp.self_attention_model))
        return s;
    if (auralith_status s = kv_req_string(ctx, "stt.gigaam.encoder.conv_norm_type", kOwner, hp.conv_norm_type))
        return s;
    // The test for zero heads comes first so that the remainder never divides by zero;
    // check_shapes later divides by n_heads on the strength of it.
    if (hp.n_heads <= 0 || hp.d_model % hp.n_heads != 0) {
        return log_fail(kBad, "%s: invariant d_model %% n_heads != 0 (d_model=%d, n_heads=%d)", kOwner, hp.d_model,
                        hp.n_heads);
    }
    // The graph always builds rotary attention, so another kind has to be refused here rather than
    // computed wrongly.
    if (hp.self_attention_model != "rotary") {
        return log_fail(kBad, "%s: unsupported self_attention_model=%s (expected rotary)", kOwner,
                        hp.self_attention_model.c_str());
    }
    // Likewise fixed: the layer table binds conv.ln tensors and the graph sets a single norm kind
    // for all blocks.
    if (hp.conv_norm_type != "layer_norm") {
        return log_fail(kBad, "%s: unsupported conv_norm_type=%s (expected layer_norm)", kOwner,
                        hp.conv_norm_type.c_str());
    }
    return AURALITH_STATUS_OK;
}

auralith_status read_head_keys(const gguf_context *ctx, GigaamHParams &hp) {
    // A CTC file needs no predictor or joint keys; those sizes stay 0, which check_shapes has to
    // allow.
    if (hp.head_kind == HEAD_CTC) {
        if (auralith_status s = kv_req_sizes(
                ctx, kOwner,
                {{"stt.gigaam.head.feat_in", &hp.head_feat_in}, {"stt.gigaam.head.num_classes", &hp.head_classes}},
                HighSize::wrap)) {
            return s;
        }
        // The encoder's output goes into the head with no projection between, so the widths must
        // be equal.
        if (hp.head_feat_in != hp.d_model) {
            return log_fail(kBad, "%s: ctc head.feat_in (%d) != encoder.d_model (%d)", kOwner, hp.head_feat_in,
                            hp.d_model);
        }
        return AURALITH_STATUS_OK;
    }
    if (auralith_status s = kv_req_sizes(ctx, kOwner,
                                         {{"stt.gigaam.predictor.hidden", &hp.pred_hidden},
                                          {"stt.gigaam.predictor.n_layers", &hp.pred_layers},
                                          {"stt.gigaam.predictor.vocab", &hp.pred_vocab},
                                          {"stt.gigaam.joint.hidden", &hp.joint_hidden},
                                          {"stt.gigaam.joint.num_classes", &hp.joint_classes}},
                                         HighSize::wrap)) {
        return s;
    }
    if (auralith_status s = kv_req_string(ctx, "stt.gigaam.joint.activation", kOwner, hp.joint_activation)) return s;
    // The predictor embeds the ids that the joint emits, so both must count the same classes.
    if (hp.pred_vocab != hp.joint_classes) {
        return log_fail(kBad, "%s: pred_vocab (%d) != joint_n_classes (%d)", kOwner, hp.pred_vocab, hp.joint_classes);
    }
    return AURALITH_STATUS_OK;
}

auralith_status read_frontend_keys(const gguf_context *ctx, GigaamHParams &hp) {
    FrontendKeys keys;
    keys.floats_required = true;
    // No window keys are asked for: the window itself is bound later as the tensor
    // frontend.window.
    keys.window_keys = false;
    keys.center = false;
    // Whatever the shared reader reports, the caller sees a load error.
    if (read_frontend_settings(ctx, keys, kOwner, hp)) return kBad;
    // Required although never used: the front end clamps at [1e-9, 1e9].
    if (auralith_status s = kv_req_string(ctx, "stt.frontend.mel_norm", kOwner, hp.mel_norm)) return s;
    if (auralith_status s = kv_req_f32(ctx, "stt.frontend.log_clamp_min", kOwner, hp.log_clamp_min)) return s;
    return kv_req_f32(ctx, "stt.frontend.log_clamp_max", kOwner, hp.log_clamp_max);
}

// What the graphs and the decoders rely on, so that a loaded model never
// reaches a ggml assertion.
auralith_status check_shapes(const GigaamHParams &hp) {
    if (auralith_status s = check_frontend_dimensions(hp, kOwner)) return s;
    // The mel input has num_mels channels while the first convolution's weight is bound with
    // feat_in, so a difference would only show up when the graph is built.
    if (hp.feat_in != hp.num_mels)
        return log_fail(kBad, "%s: encoder.feat_in (%d) != frontend num_mels (%d)", kOwner, hp.feat_in, hp.num_mels);
    // An even kernel would break the frame count: with size 4 the padding is 1 and 101 frames give
    // 50, where stage_frames says 51.
    if (hp.subs_kernel_size < 1 || hp.subs_kernel_size % 2 == 0 || hp.conv_kernel < 1 || hp.conv_kernel % 2 == 0) {
        return log_fail(kBad,
                        "%s: subsampling and convolution kernels must be odd (subs_kernel_size=%d, conv_kernel=%d)",
                        kOwner, hp.subs_kernel_size, hp.conv_kernel);
    }
    // Rotation works on pairs of values within a head. A d_model of 768 with 16 heads gives 48 and
    // passes; 240 with 16 gives 15 and is refused.
    if ((hp.d_model / hp.n_heads) % 2 != 0)
        return log_fail(kBad, "%s: rotary heads need an even size (d_model=%d, n_heads=%d)", kOwner, hp.d_model,
                        hp.n_heads);
    // Zero is let through at this point because a CTC model leaves the predictor and joint widths
    // unset; the checks below demand positive values where they are needed.
    const int32_t widths[] = {hp.d_model, hp.d_ff, hp.pred_hidden, hp.joint_hidden, hp.classes()};
    for (int32_t v : widths)
        if (v < 0 || v > kMaxLayerWidth)
            return log_fail(kBad, "%s: a layer width of %d is outside 0..%d", kOwner, v, kMaxLayerWidth);
    // Zero layers are allowed, as the graph then returns the subsampled frames.
    if (hp.d_model < 1 || hp.d_ff < 1 || hp.n_layers < 0 || hp.classes() < 1)
        return log_fail(kBad, "%s: encoder and head sizes must be positive", kOwner);
    if (hp.head_kind == HEAD_RNNT && (hp.pred_layers < 1 || hp.pred_hidden < 1 || hp.joint_hidden < 1))
        return log_fail(kBad, "%s: a transducer needs at least one predictor layer and positive widths", kOwner);
    // A CTC model counts as having no predictor layers, so only its encoder depth is held to a
    // cap.
    return check_layer_caps(kOwner, hp.n_layers, kEncoderGraph, hp.head_kind == HEAD_RNNT ? hp.pred_layers : 0,
                            kPredictorLayers);
}

// The tensor's values as floats (any type with a conversion).
bool to_host(const ggml_tensor *t, std::vector<float> &out) {
    // Cleared first, so a failed copy leaves an empty vector and not the values of an earlier one.
    out.clear();
    if (!t) return false;
    const int64_t n = ggml_nelements(t);
    // Floats are read straight into the result; other types take a detour through a raw buffer and
    // ggml's own conversion.
    if (t->type == GGML_TYPE_F32) {
        out.resize(size_t(n));
        ggml_backend_tensor_get(t, out.data(), 0, size_t(n) * sizeof(float));
        return true;
    }
    const auto *traits = ggml_get_type_traits(t->type);
    if (!traits || !traits->to_float) {
        auralith_log(AURALITH_LOG_ERROR, "gigaam decoder: tensor \"%s\" type %s has no to_float", t->name,
                     ggml_type_name(t->type));
        return false;
    }
    // The raw size has to come from ggml, as it depends on the type: 100 half-precision values
    // take 200 bytes but become 400 bytes of floats.
    std::vector<uint8_t> raw(ggml_nbytes(t));
    ggml_backend_tensor_get(t, raw.data(), 0, raw.size());
    out.resize(size_t(n));
    traits->to_float(raw.data(), out.data(), n);
    return true;
}

}  // namespace

auralith_status gigaam_read_hparams(const gguf_context *ctx, GigaamHParams &hp) {
    if (!ctx) return AURALITH_STATUS_INVALID_ARGUMENT;
    // The encoder keys come first because the head's width is compared with d_model; check_shapes
    // comes last because it needs all three groups.
    if (auralith_status s = read_encoder_keys(ctx, hp)) return s;
    if (auralith_status s = read_head_keys(ctx, hp)) return s;
    if (auralith_status s = read_frontend_keys(ctx, hp)) return s;
    return check_shapes(hp);
}

auralith_status gigaam_load_tensors(ggml_context *ctx, const GigaamHParams &hp, GigaamWeights &w) {
    if (!ctx) return AURALITH_STATUS_INVALID_ARGUMENT;
    using K = WeightKind;
    const int64_t d = hp.d_model, S = hp.subs_kernel_size, C = hp.classes();
    const int64_t x[kExtents] = {d, hp.d_ff, 2 * d, hp.conv_kernel};
    TensorBinder b(ctx, kOwner, x, kExtents);
    // The first dimension is the frequency bin, 161 of them for an n_fft of 320, so each mel
    // filter lies contiguous in memory, which is how the front end walks it.
    w.filterbank = b.get("frontend.mel_filterbank", K::f32, {hp.n_fft / 2 + 1, hp.num_mels});
    // From here on each lookup is skipped once one has failed, so the status returned belongs to
    // the first tensor that did not fit.
    if (!b.failed()) w.window = b.get("frontend.window", K::f32, {hp.win_length});
    if (!b.failed()) w.conv0_w = b.get("enc.pre_encode.conv.0.weight", K::conv, {S, hp.feat_in, d});
    if (!b.failed()) w.conv0_b = b.get("enc.pre_encode.conv.0.bias", K::f32, {d});
    if (!b.failed()) w.conv2_w = b.get("enc.pre_encode.conv.2.weight", K::conv, {S, d, d});
    if (!b.failed()) w.conv2_b = b.get("enc.pre_encode.conv.2.bias", K::f32, {d});
    // Sized before binding, so that each layer has its slot; with zero layers the loop does
    // nothing.
    w.layers.assign(size_t(hp.n_layers), {});
    for (int32_t i = 0; i < hp.n_layers && !b.failed(); ++i)
        b.bind(w.layers[size_t(i)], kLayerRows, "enc.blocks.%d.", i);
    if (b.failed()) return b.status();
    if (hp.head_kind == HEAD_CTC) {
        // The weight is stored as a convolution of width 1. Read flat, it is C rows of d values,
        // the layout the host copy uses.
        w.ctc_w = b.get("head.ctc.weight", K::conv, {1, d, C});
        if (!b.failed()) w.ctc_b = b.get("head.ctc.bias", K::f32, {C});
        return b.status();
    }
    const int64_t H = hp.pred_hidden, J = hp.joint_hidden;
    // One row of H values per id, so the predictor's first layer already gets inputs of its own
    // hidden width.
    w.embed = b.get("pred.embed.weight", K::matrix, {H, hp.pred_vocab});
    w.lstm.assign(size_t(hp.pred_layers), {});
    for (int32_t l = 0; l < hp.pred_layers && !b.failed(); ++l) {
        const std::string p = "pred.lstm." + std::to_string(l);
        GigaamWeights::Lstm &L = w.lstm[size_t(l)];
        // The four gates of an LSTM are stacked in one matrix, hence 4 * H outputs: 1280 for a
        // hidden size of 320. Input and hidden state have the same width, so both matrices share a
        // shape.
        L.wx = b.get(p + ".Wx", K::matrix, {H, 4 * H});
        if (!b.failed()) L.wh = b.get(p + ".Wh", K::matrix, {H, 4 * H});
        if (!b.failed()) L.bias = b.get(p + ".bias", K::f32, {4 * H});
    }
    // Encoder and predictor outputs are each projected to the common width J, from which the
    // output layer gives C scores.
    if (!b.failed()) w.joint_enc_w = b.get("joint.enc.weight", K::matrix, {d, J});
    if (!b.failed()) w.joint_enc_b = b.get("joint.enc.bias", K::f32, {J});
    if (!b.failed()) w.joint_pred_w = b.get("joint.pred.weight", K::matrix, {H, J});
    if (!b.failed()) w.joint_pred_b = b.get("joint.pred.bias", K::f32, {J});
    if (!b.failed()) w.joint_out_w = b.get("joint.out.weight", K::matrix, {J, C});
    if (!b.failed()) w.joint_out_b = b.get("joint.out.bias", K::f32, {C});
    return b.status();
}

auralith_status gigaam_copy_host(const GigaamWeights &w, const GigaamHParams &hp, GigaamDecoderHost &host,
                                 GigaamMelFrontend &fe) {
    fe.num_mels = hp.num_mels;
    fe.n_fft = hp.n_fft;
    fe.win_length = hp.win_length;
    fe.hop_length = hp.hop_length;
    fe.n_freq = hp.n_fft / 2 + 1;
    // The tables belong to this n_fft, which compute passes along with them to the transform.
    build_fft_tables_f64(hp.n_fft, fe.cos_table, fe.sin_table);
    // The && chain stops at the first tensor that cannot be copied, and ok carries that failure
    // past all later copies.
    bool ok = to_host(w.window, fe.window) && to_host(w.filterbank, fe.filterbank);
    // Only one kind of head is filled; for CTC the host predictor and joint stay empty.
    if (hp.head_kind == HEAD_CTC) {
        ok = ok && to_host(w.ctc_w, host.ctc_w) && to_host(w.ctc_b, host.ctc_b);
    } else {
        HostPredictor &p = host.pred;
        p.vocab = hp.pred_vocab;
        ok = ok && to_host(w.embed, p.embed);
        p.layers.assign(w.lstm.size(), {});
        for (size_t l = 0; ok && l < w.lstm.size(); ++l) {
            LstmLayer &L = p.layers[l];
            // Every layer takes H values and gives H values, so the stack can be of any depth
            // without a projection between layers.
            L.n_in = L.n_hidden = hp.pred_hidden;
            ok = to_host(w.lstm[l].wx, L.wx) && to_host(w.lstm[l].wh, L.wh) && to_host(w.lstm[l].bias, L.bias);
        }
        HostJoint &j = host.joint;
        j.enc_dim = hp.d_model;
        j.pred_dim = hp.pred_hidden;
        j.hidden = hp.joint_hidden;
        j.n_out = hp.joint_classes;
        j.activation = "relu";
        ok = ok && to_host(w.joint_enc_w, j.enc_w) && to_host(w.joint_enc_b, j.enc_b) &&
             to_host(w.joint_pred_w, j.pred_w) && to_host(w.joint_pred_b, j.pred_b) &&
             to_host(w.joint_out_w, j.out_w) && to_host(w.joint_out_b, j.out_b);
        // The consistency checks run only on complete copies. They return a non-zero status on
        // failure, which is reported as a load error.
        if (ok && (check_host_predictor(p, kOwner) || check_host_joint(j, kOwner))) return kBad;
    }
    return ok ? AURALITH_STATUS_OK : kBad;
}

namespace {

// tensor_meta is a reference to the caller's pointer, so the caller still holds it when a later
// step fails.
auralith_status fill(GigaamModel &m, const ModelFile *f, const auralith_model_params *p, gguf_context *&tensor_meta) {
    const gguf_context *meta = f->gguf;
    // Feature bit 2 beside the base bit.
    if (auralith_status s = start_asr_model(m, f, kDefaultVariant, (1ull << 2) | FEATURE_BASE)) return s;
    if (auralith_status s = gigaam_read_hparams(meta, m.hp)) return s;
    // Provides the context in which the next step looks up tensors by name; their data is not
    // needed until after placement.
    if (auralith_status s = open_tensor_meta(f, m.weight_ctx, tensor_meta)) return s;
    if (auralith_status s = gigaam_load_tensors(m.weight_ctx, m.hp, m.w)) return s;
    if (auralith_status s = place_family_weights(m, f, tensor_meta, m.weight_ctx, p, kOwner, m.backends, m.storage))
        return s;
    // Has to be the last step: it reads tensor values back from the backends, and they are there
    // only once the weights have been placed.
    return gigaam_copy_host(m.w, m.hp, m.host, m.fe);
}

}  // namespace

auralith_status gigaam_load(const ModelFile *file, const auralith_model_params *params, auralith_model **out) {
    return load_family_model<GigaamModel>(gigaam_ops, file, params, out, fill);
}

}  // namespace gigaam

// Defined in the outer namespace, so the hooks are named with their gigaam:: prefix; gigaam_load
// passes this record on with every model it loads.
const arch_ops gigaam_ops = make_family_ops("gigaam", {.load = &gigaam::gigaam_load,
                                                       .init_context = &gigaam::init_context,
                                                       .run = &gigaam::run,
                                                       .run_batch = &gigaam::run_batch});

}  // namespace auralith
