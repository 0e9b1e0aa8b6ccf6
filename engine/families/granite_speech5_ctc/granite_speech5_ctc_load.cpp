// Granite Speech 5 CTC's model file: keys and their checks, tensors, the
// folded batch norms, the front end, the load hook and the registry record.
#include <algorithm>

#include "gguf.h"
#include "granite_speech5_ctc.h"
#include "model/family_load.h"
#include "model/granite_layer_load.h"
#include "model/metadata.h"
#include "model/registry_records.h"
#include "model/tensor_binder.h"
#include "runtime/log.h"

namespace auralith {
namespace granite5_ctc {
namespace {

// Turns an opened GGUF file into a ready Granite Speech 5 CTC model. The registry record at the
// end names the load hook, which hands fill to the shared family loader. fill reads and checks the
// keys, binds the tensors by the sizes those keys gave, places the weights, folds the batch norms
// and builds the mel front end. The order matters, because the later steps work on what the
// earlier ones left in the model. A non-zero status from a step ends the load there.
constexpr auralith_status kBad = AURALITH_STATUS_GGUF_LOAD_ERROR;
constexpr char kDefaultVariant[] = "granite-speech-5.0-470m-turboctc";

// Sets only the names that differ from the defaults in GraniteLayerNames; load_tensors passes the
// result to bind_granite_layers.
GraniteLayerNames layer_names() {
    GraniteLayerNames n;
    n.ff1_up = "ff1.linear1";
    n.ff1_down = "ff1.linear2";
    n.ff2_up = "ff2.linear1";
    n.ff2_down = "ff2.linear2";
    n.norm_post = "norm_out";
    return n;
}

// Copies the keys into hp with little judgement: apart from the subsample_layers range, the values
// are checked later by check_keys and check_shapes, so hp must not size anything before both have
// passed.
auralith_status read_keys(const gguf_context *ctx, Granite5CtcHParams &hp) {
    if (kv_string_or(ctx, "stt.variant", kOwner, "", hp.variant)) return kBad;
    if (auralith_status s = kv_req_sizes(ctx, kOwner,
                                         {{"stt.granite5_ctc.encoder.n_layers", &hp.n_layers},
                                          {"stt.granite5_ctc.encoder.hidden", &hp.hidden},
                                          {"stt.granite5_ctc.encoder.n_heads", &hp.n_heads},
                                          {"stt.granite5_ctc.encoder.head_dim", &hp.head_dim},
                                          {"stt.granite5_ctc.encoder.intermediate", &hp.intermediate},
                                          {"stt.granite5_ctc.encoder.input_dim", &hp.input_dim},
                                          {"stt.granite5_ctc.encoder.output_dim", &hp.output_dim},
                                          {"stt.granite5_ctc.encoder.conv_kernel_size", &hp.conv_kernel_size},
                                          {"stt.granite5_ctc.encoder.conv_expansion", &hp.conv_expansion},
                                          {"stt.granite5_ctc.encoder.context_size", &hp.context_size},
                                          {"stt.granite5_ctc.encoder.max_pos_emb", &hp.max_pos_emb},
                                          {"stt.granite5_ctc.encoder.self_cond_layer", &hp.self_cond_layer}},
                                         HighSize::wrap)) {
        return s;
    }
    // The list is optional. An absent key leaves it empty, so no layer halves the frames, while a
    // key of the wrong type fails the load instead of passing for absent.
    switch (kv_opt_i32_array(ctx, "stt.granite5_ctc.encoder.subsample_layers", hp.subsample_layers)) {
        case KV_ABSENT:
            hp.subsample_layers.clear();
            break;
        case KV_READ:
            break;
        default:
            return log_fail(kBad, "%s: stt.granite5_ctc.encoder.subsample_layers has wrong type", kOwner);
    }
    // subsamples() looks layers up by binary search, which needs ascending order. Duplicates may
    // stay, as they do not change the answer.
    std::sort(hp.subsample_layers.begin(), hp.subsample_layers.end());
    // Layers count from 0, so 16 layers accept entries 0 to 15. This relies on n_layers having
    // been read above.
    for (int32_t e : hp.subsample_layers)
        if (e < 0 || e >= hp.n_layers)
            return log_fail(kBad, "%s: subsample_layers entry %d out of range [0, %d)", kOwner, e, hp.n_layers);
    if (auralith_status s = kv_req_size(ctx, "stt.granite5_ctc.blank_id", kOwner, hp.blank_id, HighSize::wrap))
        return s;
    FrontendKeys keys = granite_frontend_keys();
    keys.window_keys = false;
    keys.dither_required = true;
    keys.stack_keys = true;
    // Whatever non-zero status the shared reader gives, the caller sees kBad.
    return read_frontend_settings(ctx, keys, kOwner, hp) ? kBad : AURALITH_STATUS_OK;
}

auralith_status check_keys(const Granite5CtcHParams &hp) {
    if (hp.normalize != "per_utterance")
        return log_fail(kBad, "%s: unsupported frontend normalize \"%s\" (only \"per_utterance\")", kOwner,
                        hp.normalize.c_str());
    if (hp.window != "hann_periodic")
        return log_fail(kBad, "%s: unsupported frontend window \"%s\" (only \"hann_periodic\")", kOwner,
                        hp.window.c_str());
    if (hp.mel_norm != "htk")
        return log_fail(kBad, "%s: unsupported frontend mel_norm \"%s\" (only \"htk\")", kOwner, hp.mel_norm.c_str());
    // The factor is also written as a plain 2 in the feature count below, so supporting another
    // value means changing both places.
    if (hp.stack_factor != 2)
        return log_fail(kBad, "%s: unsupported frontend stack_factor %d (only 2)", kOwner, hp.stack_factor);
    if (hp.delta_win_length != 3)
        return log_fail(kBad,
                        "%s: unsupported frontend delta_win_length %d (only 3; the host delta kernel is the "
                        "win_length=3 special case)",
                        kOwner, hp.delta_win_length);
    // Each mel band counts once, or twice with deltas, and stacking two frames doubles that: 80
    // bands with deltas give 80 * 2 * 2 = 320, which input_dim must equal. The product is taken in
    // 64 bits so that a huge num_mels cannot overflow into a match.
    const int32_t delta = hp.deltas ? 2 : 1;
    const int64_t features = int64_t(hp.num_mels) * delta * 2;
    if (features != hp.input_dim)
        return log_fail(
            kBad, "%s: frontend produces %lld features (%d mel x %d delta x %d stack) but encoder.input_dim is %d",
            kOwner, static_cast<long long>(features), hp.num_mels, delta, 2, hp.input_dim);
    // SAME padding puts (k - 1) / 2 frames on either side, for example 7 and 7 for a kernel of 15.
    // Zero fails here as even; a negative odd size passes and is caught by check_shapes.
    if (hp.conv_kernel_size % 2 == 0)
        return log_fail(kBad, "%s: conv_kernel_size %d is even; SAME padding requires an odd kernel", kOwner,
                        hp.conv_kernel_size);
    if (hp.context_size < 1)
        return log_fail(kBad, "%s: context_size must be positive, got %d", kOwner, hp.context_size);
    // Unlike a subsample_layers entry, this value may equal n_layers, so both 0 and n_layers are
    // accepted.
    if (hp.self_cond_layer < 0 || hp.self_cond_layer > hp.n_layers)
        return log_fail(kBad, "%s: self_cond_layer %d out of range [0, %d]", kOwner, hp.self_cond_layer, hp.n_layers);
    return AURALITH_STATUS_OK;
}

// What the graphs rely on beyond the file's own rules, so that a loaded
// model never reaches a ggml assertion or reads past a table.
auralith_status check_shapes(const Granite5CtcHParams &hp) {
    if (auralith_status s = check_frontend_dimensions(hp, kOwner)) return s;
    if (auralith_status s = check_frontend_hop(hp, kOwner)) return s;
    // Zero layers pass this test; only a negative count is refused.
    if (hp.n_layers < 0) return log_fail(kBad, "%s: n_layers %d is negative", kOwner, hp.n_layers);
    const int32_t sizes[] = {hp.hidden,     hp.n_heads,          hp.head_dim,       hp.intermediate,
                             hp.output_dim, hp.conv_kernel_size, hp.conv_expansion, hp.max_pos_emb};
    for (int32_t v : sizes)
        if (v < 1 || v > kMaxLayerWidth)
            return log_fail(kBad, "%s: encoder sizes must be within 1..%d", kOwner, kMaxLayerWidth);
    // Each factor is already within the limit, but their product may not be. Widening one factor
    // first keeps the multiplication from overflowing 32 bits before the comparison.
    if (int64_t(hp.n_heads) * hp.head_dim > kMaxLayerWidth || int64_t(hp.hidden) * hp.conv_expansion > kMaxLayerWidth)
        return log_fail(kBad, "%s: attention or convolution width exceeds %d", kOwner, kMaxLayerWidth);
    if (hp.context_size > kMaxGraniteContext)
        return log_fail(kBad, "%s: context_size %d exceeds %d", kOwner, hp.context_size, kMaxGraniteContext);
    // Two frames of one block lie at most context_size - 1 apart, so a context of 200 needs
    // max_pos_emb of at least 199.
    if (hp.max_pos_emb < hp.context_size - 1)
        return log_fail(kBad, "%s: max_pos_emb (%d) < context_size - 1 (%d): blocks would read past the position table",
                        kOwner, hp.max_pos_emb, hp.context_size - 1);
    // The blank is an index into one frame's output_dim scores, and the greedy decoder is later
    // given it unchanged.
    if (hp.blank_id < 0 || hp.blank_id >= hp.output_dim)
        return log_fail(kBad, "%s: blank_id %d is not a class of the %d scores", kOwner, hp.blank_id, hp.output_dim);
    return check_layer_caps(kOwner, hp.n_layers, kEncoderGraph, 0, kEncoderGraph);
}

// Runs as the callback of load_family_model. tensor_meta is a reference to the caller's pointer,
// so the caller still holds whatever was opened when a later step returns early.
auralith_status fill(Granite5CtcModel &m, const ModelFile *f, const auralith_model_params *p,
                     gguf_context *&tensor_meta) {
    const gguf_context *meta = f->gguf;
    if (auralith_status s = start_asr_model(m, f, kDefaultVariant, FEATURE_BASE)) return s;
    m.caps.timestamp_granularity = AURALITH_TIMESTAMPS_NONE;
    // The keys come before the tensors because load_tensors computes the expected shapes from hp.
    if (auralith_status s = load_hparams(meta, m.hp)) return s;
    if (auralith_status s = open_tensor_meta(f, m.weight_ctx, tensor_meta)) return s;
    if (auralith_status s = load_tensors(m.weight_ctx, m.hp, m.w)) return s;
    if (auralith_status s = place_family_weights(m, f, tensor_meta, m.weight_ctx, p, kOwner, m.backends, m.storage))
        return s;
    // Folding follows placement because it works on the bound layers and takes the last entry of
    // the backend list, and back() on an empty list is undefined. The context and buffer it yields
    // are kept in the model beside the weights.
    if (auralith_status s = fold_granite_batch_norms(m.w.layers, m.hp.inner(), m.backends.backends.back(), kOwner,
                                                     &m.bn_ctx, &m.bn_buffer))
        return s;
    // The filter range is set on a copy, from 0 to half the sample rate (8000 Hz at 16000 Hz), so
    // m.hp keeps what the file said.
    Granite5CtcHParams fe = m.hp;
    fe.f_min = 0.0f;
    fe.f_max = float(fe.sample_rate) * 0.5f;
    // The two literals match what check_keys demanded of the file. has_frontend must end up true,
    // since the run code refuses a model without it.
    return build_mel_frontend(meta, f, fe, "hann_periodic", "per_utterance", kOwner, m.frontend, m.has_frontend);
}

}  // namespace

// Valid only once read_keys has sorted the list; an empty list answers false for every layer.
bool Granite5CtcHParams::subsamples(int32_t layer) const {
    return std::binary_search(subsample_layers.begin(), subsample_layers.end(), layer);
}

// check_keys runs before check_shapes, so an unsupported setting is reported ahead of a size out
// of range. On failure hp may be partly filled and should be dropped.
auralith_status load_hparams(const gguf_context *ctx, Granite5CtcHParams &hp) {
    if (!ctx) return AURALITH_STATUS_INVALID_ARGUMENT;
    if (auralith_status s = read_keys(ctx, hp)) return s;
    if (auralith_status s = check_keys(hp)) return s;
    return check_shapes(hp);
}

// Binds tensors by name and expected shape; ggml lists the input width first, so {input_dim, d}
// maps features to the hidden width.
auralith_status load_tensors(ggml_context *ctx, const Granite5CtcHParams &hp, Granite5CtcWeights &w) {
    if (!ctx) return AURALITH_STATUS_INVALID_ARGUMENT;
    using K = WeightKind;
    const int64_t d = hp.hidden, V = hp.output_dim;
    TensorBinder b(ctx, kOwner, nullptr, 0);
    w.input_w = b.get("enc.input_linear.weight", K::matrix, {hp.input_dim, d});
    w.input_b = b.get("enc.input_linear.bias", K::f32, {d});
    // The two projections mirror each other: ctc_proj goes from hidden width to V scores, and
    // ctc_bypass from V back to hidden width.
    w.ctc_w = b.get("enc.ctc_proj.weight", K::matrix, {d, V});
    w.ctc_b = b.get("enc.ctc_proj.bias", K::f32, {V});
    w.bypass_w = b.get("enc.ctc_bypass.weight", K::matrix, {V, d});
    w.bypass_b = b.get("enc.ctc_bypass.bias", K::f32, {d});
    // Stops before the layers are bound, so a bad outer tensor is reported first.
    if (b.failed()) return b.status();
    const GraniteLayerSizes sizes{d,          hp.intermediate,    hp.n_heads, hp.head_dim, hp.max_pos_emb,
                                  hp.inner(), hp.conv_kernel_size};
    if (auralith_status s =
            bind_granite_layers(ctx, kOwner, "enc.blocks.", layer_names(), sizes, hp.n_layers, w.layers))
        return s;
    // Neither result is stored in w; the calls are made for the binder's status, which is returned
    // below. The filterbank has one column entry per frequency bin, 257 for an n_fft of 512.
    b.get("frontend.mel_filterbank", K::f32, {hp.n_fft / 2 + 1, hp.num_mels});
    b.get("frontend.window", K::f32, {hp.win_length});
    return b.status();
}

auralith_status granite5_ctc_load(const ModelFile *file, const auralith_model_params *params, auralith_model **out) {
    return load_family_model<Granite5CtcModel>(granite_speech5_ctc_ops, file, params, out, fill);
}

}  // namespace granite5_ctc

const arch_ops granite_speech5_ctc_ops =
    make_family_ops("granite_speech5_ctc", {.load = &granite5_ctc::granite5_ctc_load,
                                            .init_context = &granite5_ctc::init_context,
                                            .run = &granite5_ctc::run,
                                            .run_batch = &granite5_ctc::run_batch});

}  // namespace auralith
