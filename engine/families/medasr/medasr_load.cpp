// MedASR's model file: keys and their checks, tensors, the batch norms folded
// once per load, the front end from the file's tables, the load hook and the
// registry record.
#include <cstring>

#include "blocks/fastconformer.h"
#include "gguf.h"
#include "medasr.h"
#include "model/context_budget.h"
#include "model/family_load.h"
#include "model/metadata.h"
#include "model/registry_records.h"
#include "model/tensor_binder.h"
#include "runtime/log.h"

namespace auralith {
namespace medasr {
namespace {

constexpr auralith_status kBad = AURALITH_STATUS_GGUF_LOAD_ERROR;
constexpr char kDefaultVariant[] = "medasr";

// The four statistics of one layer's batch norm, wanted only until the fold.
struct RawBatchNorm {
    // These point at tensors of the model's weight context and own nothing. Their data can be read
    // only after the weights are placed.
    ggml_tensor *gamma = nullptr, *beta = nullptr, *mean = nullptr, *var = nullptr;
};

// Indexes the extents array x in bind_tensors, whose order must match: hidden, intermediate, twice
// hidden, conv kernel. Reordering one side alone would check tensors against the wrong sizes.
enum Extent : int32_t { kH, kI, kH2, kK, kExtents };

#define LAYER_ROW(member, name, kind, ...) AURALITH_TENSOR_ROW(ConformerLayerWeights, member, name, kind, __VA_ARGS__)
// Names are suffixes to "enc.blocks.%d.". The layer's rows are split in two tables because the
// batch norm rows, bound between them, go into another struct. conv_pointwise1 puts out twice the
// hidden width, while the depthwise convolution after it takes hidden channels.
constexpr TensorRow kBeforeNorm[] = {
    LAYER_ROW(ff1_norm_w, "norm_ff1.weight", f32, Sym{kH}),
    LAYER_ROW(ff1_w1, "ff1_up.weight", matrix, Sym{kH}, Sym{kI}),
    LAYER_ROW(ff1_w2, "ff1_down.weight", matrix, Sym{kI}, Sym{kH}),
    LAYER_ROW(attn_norm_w, "norm_attn.weight", f32, Sym{kH}),
    LAYER_ROW(attn_q_w, "attn_q.weight", matrix, Sym{kH}, Sym{kH}),
    LAYER_ROW(attn_k_w, "attn_k.weight", matrix, Sym{kH}, Sym{kH}),
    LAYER_ROW(attn_v_w, "attn_v.weight", matrix, Sym{kH}, Sym{kH}),
    LAYER_ROW(attn_out_w, "attn_o.weight", matrix, Sym{kH}, Sym{kH}),
    LAYER_ROW(conv_norm_w, "norm_conv.weight", f32, Sym{kH}),
    LAYER_ROW(conv_pw1_w, "conv_pointwise1.weight", conv, 1, Sym{kH}, Sym{kH2}),
    LAYER_ROW(conv_dw_w, "conv_depthwise.weight", conv, Sym{kK}, 1, Sym{kH}),
    LAYER_ROW(conv_pw2_w, "conv_pointwise2.weight", conv, 1, Sym{kH}, Sym{kH}),
};
// The second half of a layer: the closing feed-forward and the norm applied to the block's output.
constexpr TensorRow kAfterNorm[] = {
    LAYER_ROW(ff2_norm_w, "norm_ff2.weight", f32, Sym{kH}),
    LAYER_ROW(ff2_w1, "ff2_up.weight", matrix, Sym{kH}, Sym{kI}),
    LAYER_ROW(ff2_w2, "ff2_down.weight", matrix, Sym{kI}, Sym{kH}),
    LAYER_ROW(out_norm_w, "norm_post.weight", f32, Sym{kH}),
};
#undef LAYER_ROW
#define BN_ROW(member, name) AURALITH_TENSOR_ROW(RawBatchNorm, member, name, f32, Sym{kH})
// Each statistic holds one value per hidden channel, so the fold yields one scale and one shift
// per channel.
constexpr TensorRow kBatchNorm[] = {
    BN_ROW(gamma, "conv_bn.weight"),
    BN_ROW(beta, "conv_bn.bias"),
    BN_ROW(mean, "conv_bn.running_mean"),
    BN_ROW(var, "conv_bn.running_var"),
};
#undef BN_ROW

// Reads the encoder and CTC keys and stops at the first one that fails, so hp may be partly filled
// on error. Only the limits that the fixed graph structure imposes are checked here; ranges are
// left to check_shapes.
auralith_status read_encoder_keys(const gguf_context *ctx, MedAsrHParams &hp) {
    // Returns a temporary string, so the c_str() taken from it is valid only inside the call that
    // uses it.
    auto key = [](const char *name) { return std::string("stt.medasr.encoder.") + name; };
    if (auralith_status s = kv_req_sizes(ctx, kOwner,
                                         {{"stt.medasr.encoder.n_layers", &hp.n_layers},
                                          {"stt.medasr.encoder.hidden", &hp.hidden},
                                          {"stt.medasr.encoder.n_heads", &hp.n_heads},
                                          {"stt.medasr.encoder.n_kv_heads", &hp.n_kv_heads},
                                          {"stt.medasr.encoder.head_dim", &hp.head_dim},
                                          {"stt.medasr.encoder.intermediate", &hp.intermediate}},
                                         HighSize::wrap))
        return s;
    if (auralith_status s = kv_req_string(ctx, key("hidden_act").c_str(), kOwner, hp.hidden_act)) return s;
    if (auralith_status s = kv_req_size(ctx, key("conv_kernel").c_str(), kOwner, hp.conv_kernel, HighSize::wrap))
        return s;
    const std::pair<const char *, float *> weights[] = {{"conv_residual_w0", &hp.conv_residual_w0},
                                                        {"conv_residual_w1", &hp.conv_residual_w1},
                                                        {"ff_residual_w0", &hp.ff_residual_w0},
                                                        {"ff_residual_w1", &hp.ff_residual_w1},
                                                        {"layer_norm_eps", &hp.layer_norm_eps}};
    for (const auto &[name, field] : weights)
        if (auralith_status s = kv_req_f32(ctx, key(name).c_str(), kOwner, *field)) return s;
    if (auralith_status s = kv_req_size(ctx, key("max_pos_emb").c_str(), kOwner, hp.max_pos_emb, HighSize::wrap))
        return s;
    if (auralith_status s = kv_req_f32(ctx, key("batch_norm_momentum").c_str(), kOwner, hp.batch_norm_momentum))
        return s;
    if (auralith_status s = kv_req_f32(ctx, key("rope_theta").c_str(), kOwner, hp.rope_theta)) return s;
    if (auralith_status s = kv_req_string(ctx, key("rope_type").c_str(), kOwner, hp.rope_type)) return s;
    if (auralith_status s = kv_req_sizes(ctx, kOwner,
                                         {{"stt.medasr.encoder.num_mel_bins", &hp.num_mel_bins},
                                          {"stt.medasr.encoder.sub_kernel", &hp.sub_kernel},
                                          {"stt.medasr.encoder.sub_stride", &hp.sub_stride},
                                          {"stt.medasr.encoder.sub_channels", &hp.sub_channels},
                                          {"stt.medasr.encoder.sub_n_layers", &hp.sub_n_layers}},
                                         HighSize::wrap))
        return s;
    // The head count is tested first, since the remainder by zero is undefined. A hidden size of
    // 512 with 8 heads passes; with 7 it is refused.
    if (hp.n_heads < 1 || hp.hidden % hp.n_heads != 0) {
        return log_fail(kBad, "medasr: invariant hidden %% n_heads != 0 (hidden=%d, n_heads=%d)", hp.hidden,
                        hp.n_heads);
    }
    // The graph has exactly two convolution stages with a built-in stride of 2, and the factor 4
    // in the time calculations rests on that.
    if (hp.sub_n_layers != 2 || hp.sub_stride != 2) {
        return log_fail(kBad,
                        "medasr: unsupported subsampling shape (n_layers=%d, stride=%d) — only 2 stride-2 convs "
                        "implemented",
                        hp.sub_n_layers, hp.sub_stride);
    }
    if (hp.rope_type != "default")
        return log_fail(kBad, "medasr: unsupported rope_type=%s (expected default)", hp.rope_type.c_str());
    // blank_id is only read here; check_shapes later holds it against vocab_size.
    return kv_req_sizes(ctx, kOwner,
                        {{"stt.medasr.ctc.vocab_size", &hp.vocab_size}, {"stt.medasr.ctc.blank_id", &hp.blank_id}},
                        HighSize::wrap);
}

auralith_status read_frontend_keys(const gguf_context *ctx, MedAsrHParams &hp) {
    FrontendKeys keys;
    keys.stft_keys = false;
    keys.window_keys = false;
    keys.pad_mode = "none";
    keys.clamp_min_key = true;
    keys.mel_band_keys = true;
    // Any failure of the shared reader is reported as a load error, whatever status it returned.
    if (read_frontend_settings(ctx, keys, kOwner, hp)) return kBad;
    // Required although the front end is fixed: no centring, no normalisation.
    if (auralith_status s = kv_req_string(ctx, "stt.frontend.pad_mode", kOwner, hp.pad_mode)) return s;
    // The stored pad_mode does not steer the front end: build_frontend sets that field to "none"
    // itself.
    return kv_req_string(ctx, "stt.frontend.mel_norm", kOwner, hp.mel_norm);
}

// What the graphs and the decoder rely on, so that a loaded model never
// reaches a ggml assertion.
auralith_status check_shapes(const MedAsrHParams &hp) {
    // Runs after all keys are read, because the checks below compare front-end values with encoder
    // values.
    if (auralith_status s = check_frontend_dimensions(hp, kOwner)) return s;
    if (auralith_status s = check_frontend_hop(hp, kOwner)) return s;
    // The front end gives num_mels values a frame; the first projection reads num_mel_bins.
    if (hp.num_mel_bins != hp.num_mels) {
        return log_fail(kBad, "medasr: encoder.num_mel_bins (%d) != frontend num_mels (%d)", hp.num_mel_bins,
                        hp.num_mels);
    }
    const int32_t widths[] = {hp.hidden,     hp.intermediate, hp.sub_channels,
                              hp.vocab_size, hp.conv_kernel,  hp.sub_kernel};
    // Both ends of the range are allowed. The message gives the value but not which of the six
    // fields it came from.
    for (int32_t v : widths)
        if (v < 1 || v > kMaxLayerWidth)
            return log_fail(kBad, "medasr: a layer width or kernel of %d is outside 1..%d", v, kMaxLayerWidth);
    // Rotary encoding turns the values of a head in pairs. 512 over 8 heads gives 64 and passes;
    // 36 over 4 gives 9 and is refused. The division relies on read_encoder_keys having rejected a
    // head count below 1.
    if ((hp.hidden / hp.n_heads) % 2 != 0)
        return log_fail(kBad, "medasr: rotary heads need an even size (hidden=%d, n_heads=%d)", hp.hidden, hp.n_heads);
    if (!usable_norm_eps(hp.layer_norm_eps))
        return log_fail(kBad, "medasr: encoder.layer_norm_eps (%g) must be a finite value >= 0",
                        double(hp.layer_norm_eps));
    // The blank is an index into the scores, so with 512 classes it must lie in 0 to 511.
    if (hp.blank_id < 0 || hp.blank_id >= hp.vocab_size)
        return log_fail(kBad, "medasr: ctc.blank_id (%d) outside the %d classes", hp.blank_id, hp.vocab_size);
    // Zero is not refused by this test; fold_batch_norms turns down a model with fewer than one
    // layer.
    if (hp.n_layers < 0) return log_fail(kBad, "medasr: encoder.n_layers (%d) is negative", hp.n_layers);
    return check_layer_caps(kOwner, hp.n_layers, kEncoderGraph, 0, kEncoderGraph);
}

}  // namespace

// Reads both key groups before checking them together, then derives ms_per_frame. On failure hp
// may hold some of the file's values.
auralith_status medasr_read_hparams(const gguf_context *ctx, MedAsrHParams &hp) {
    if (!ctx) return AURALITH_STATUS_INVALID_ARGUMENT;
    if (auralith_status s = read_encoder_keys(ctx, hp)) return s;
    if (auralith_status s = read_frontend_keys(ctx, hp)) return s;
    if (auralith_status s = check_shapes(hp)) return s;
    // The two stride-2 convolutions make one encoder frame out of 4 hops: 160 samples at 16000 Hz
    // give 40 ms. The product is taken in 64 bits, and the division truncates, so a hop of 256 at
    // 22050 Hz gives 46 rather than 46.4.
    hp.ms_per_frame = int32_t(int64_t(hp.hop_length) * 4 * 1000 / hp.sample_rate);
    return AURALITH_STATUS_OK;
}

namespace {

// Looks up every tensor with its expected kind and shape, and collects the batch norm statistics
// apart in catalog. After the first failure the remaining lookups are skipped, and b.status()
// reports the outcome at the end.
auralith_status bind_tensors(ggml_context *ctx, const MedAsrHParams &hp, MedAsrWeights &w,
                             std::vector<RawBatchNorm> &catalog) {
    using K = WeightKind;
    const int64_t H = hp.hidden, S = hp.sub_kernel, C = hp.sub_channels, V = hp.vocab_size;
    // Entries follow the Extent enum, one for each Sym used in the row tables.
    const int64_t x[kExtents] = {H, hp.intermediate, 2 * H, hp.conv_kernel};
    TensorBinder b(ctx, kOwner, x, kExtents);
    // The mel index runs fastest in this table, and an n_fft of 512 has 257 frequency bins.
    // build_frontend computes the same sizes to read it back.
    w.filterbank = b.get("frontend.mel_filterbank", K::f32, {hp.num_mels, hp.n_fft / 2 + 1});
    if (!b.failed()) w.window = b.get("frontend.window", K::f32, {hp.win_length});
    if (!b.failed()) w.dense0_w = b.get("enc.subsampling.dense_0.weight", K::matrix, {hp.num_mel_bins, H});
    if (!b.failed()) w.dense0_b = b.get("enc.subsampling.dense_0.bias", K::f32, {H});
    // The first convolution keeps the hidden width, the second goes from hidden to sub_channels,
    // and dense_1 returns to hidden.
    if (!b.failed()) w.conv0_w = b.get("enc.subsampling.conv_0.weight", K::conv, {S, H, H});
    if (!b.failed()) w.conv0_b = b.get("enc.subsampling.conv_0.bias", K::f32, {H});
    if (!b.failed()) w.conv1_w = b.get("enc.subsampling.conv_1.weight", K::conv, {S, H, C});
    if (!b.failed()) w.conv1_b = b.get("enc.subsampling.conv_1.bias", K::f32, {C});
    if (!b.failed()) w.dense1_w = b.get("enc.subsampling.dense_1.weight", K::matrix, {C, H});
    if (!b.failed()) w.dense1_b = b.get("enc.subsampling.dense_1.bias", K::f32, {H});
    // Both vectors get their final size here. fold_batch_norms pairs them by index and takes
    // addresses inside w.layers, so neither may be resized in between.
    w.layers.assign(size_t(hp.n_layers), {});
    catalog.assign(size_t(hp.n_layers), {});
    for (int32_t i = 0; i < hp.n_layers && !b.failed(); ++i) {
        ConformerLayerWeights &l = w.layers[size_t(i)];
        // The chain stops at the first group that fails. Its result is dropped because the binder
        // keeps the failure, which the loop condition and b.status() look at.
        b.bind(l, kBeforeNorm, "enc.blocks.%d.", i) && b.bind(catalog[size_t(i)], kBatchNorm, "enc.blocks.%d.", i) &&
            b.bind(l, kAfterNorm, "enc.blocks.%d.", i);
    }
    if (!b.failed()) w.out_norm_w = b.get("enc.out_norm.weight", K::f32, {H});
    // Bound with the leading kernel dimension of 1 that the encoder graph later reshapes away.
    if (!b.failed()) w.ctc_w = b.get("ctc.proj.weight", K::conv, {1, H, V});
    if (!b.failed()) w.ctc_b = b.get("ctc.proj.bias", K::f32, {V});
    return b.status();
}

// Each layer's batch norm as one per-channel scale and shift, from this
// load's own catalog (two loads never share one).
auralith_status fold_batch_norms(MedAsrModel &m, const std::vector<RawBatchNorm> &catalog) {
    // Refuses a model without layers or width before anything is allocated for the fold.
    if (m.hp.n_layers < 1 || m.hp.hidden < 1)
        return log_fail(AURALITH_STATUS_INVALID_ARGUMENT, "medasr fuse_batch_norm: n_layers %d, hidden %d",
                        m.hp.n_layers, m.hp.hidden);
    std::vector<BatchNormFold> folds;
    for (size_t i = 0; i < catalog.size(); ++i) {
        const RawBatchNorm &r = catalog[i];
        ConformerLayerWeights &l = m.w.layers[i];
        // The last two entries are where the results go: the fold fills each layer's scale and
        // shift pointers through them.
        folds.push_back({r.gamma, r.beta, r.mean, r.var, &l.conv_bn_scale, &l.conv_bn_shift});
    }
    // At inference a batch norm is gamma * (x - mean) / sqrt(var + eps) + beta, which is linear in
    // x. With gamma 2, beta 1, mean 3 and var 4, leaving eps aside, the scale is 1 and the shift
    // is -2. The new tensors live in the model's bn_ctx and bn_buffer, so they must last as long
    // as the layers that point to them.
    if (auralith_status s = fold_batch_norm(folds, m.hp.hidden, m.backends.primary, &m.bn_ctx, &m.bn_buffer))
        return log_fail(s, "medasr fuse_batch_norm: the folded batch norms could not be made");
    return AURALITH_STATUS_OK;
}

// The file's window and filterbank (num_mels values for each frequency)
// into a front end that never centres nor normalises.
auralith_status build_frontend(MedAsrModel &m) {
    const MedAsrHParams &hp = m.hp;
    MelConfig mc = mel_config_from(hp, "hann_symmetric", "none");
    mc.pre_emphasis = 0.0f;
    mc.pad_mode = "none";
    mc.log_clamp_min = hp.log_clamp_min;
    mc.window_table.resize(size_t(hp.win_length));
    // Reads from the backend, as the filterbank read below does, so the weights must already be
    // placed. The length comes from win_length, which bind_tensors used to check the tensor's
    // shape.
    ggml_backend_tensor_get(m.w.window, mc.window_table.data(), 0, mc.window_table.size() * sizeof(float));
    const size_t bins = size_t(hp.n_fft / 2 + 1), mels = size_t(hp.num_mels);
    std::vector<float> by_freq(bins * mels);
    ggml_backend_tensor_get(m.w.filterbank, by_freq.data(), 0, by_freq.size() * sizeof(float));
    mc.mel_filterbank.resize(by_freq.size());
    for (size_t f = 0; f < bins; ++f)
        for (size_t r = 0; r < mels; ++r) mc.mel_filterbank[r * bins + f] = by_freq[f * mels + r];
    rebuild_mel_frontend(m.frontend, m.has_frontend, mc);
    return AURALITH_STATUS_OK;
}

// The order matters: the hyperparameters give the shapes for binding, binding gives the tensors to
// place, and the fold and the front end read data that exists only after placement. tensor_meta is
// handed back by reference and is not freed here on any path.
auralith_status fill(MedAsrModel &m, const ModelFile *f, const auralith_model_params *p, gguf_context *&tensor_meta) {
    if (auralith_status s = start_asr_model(m, f, kDefaultVariant, FEATURE_BASE)) return s;
    if (auralith_status s = medasr_read_hparams(f->gguf, m.hp)) return s;
    // The 4 is the number of mel frames behind one encoder position, so max_pos_emb positions
    // cover 4 * max_pos_emb hops of audio.
    if (auralith_status s = set_max_audio_ms(m.caps, m.hp.max_pos_emb, 4, m.hp.hop_length, m.hp.sample_rate, kOwner))
        return s;
    if (auralith_status s = open_tensor_meta(f, m.weight_ctx, tensor_meta)) return s;
    std::vector<RawBatchNorm> catalog;
    // catalog is local to this load and is needed only until fold_batch_norms returns.
    if (auralith_status s = bind_tensors(m.weight_ctx, m.hp, m.w, catalog)) return s;
    if (auralith_status s = place_family_weights(m, f, tensor_meta, m.weight_ctx, p, kOwner, m.backends, m.storage))
        return s;
    if (auralith_status s = fold_batch_norms(m, catalog)) return s;
    return build_frontend(m);
}

}  // namespace

// Supplies the model type, the ops record and fill; load_family_model drives the load and hands
// over the result through out.
auralith_status medasr_load(const ModelFile *file, const auralith_model_params *params, auralith_model **out) {
    return load_family_model<MedAsrModel>(medasr_ops, file, params, out, fill);
}

}  // namespace medasr

// medasr_load uses this record above its definition, so it depends on the declaration from an
// included header. That declaration also matters for linkage, since a namespace-scope const is
// otherwise private to its source file.
const arch_ops medasr_ops = make_family_ops("medasr", {.load = &medasr::medasr_load,
                                                       .init_context = &medasr::init_context,
                                                       .run = &medasr::run,
                                                       .run_batch = &medasr::run_batch});

}  // namespace auralith
