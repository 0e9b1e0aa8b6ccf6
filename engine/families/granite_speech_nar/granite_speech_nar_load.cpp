// The non-autoregressive Granite model file: keys and their checks, the
// encoder, projector and decoder tensors, the folded batch norms, the
// capabilities, the front end, the load hook and the registry record.
#include <algorithm>
#include <cmath>

#include "blocks/graph_ops.h"
#include "gguf.h"
#include "granite_speech_nar.h"
#include "model/context_budget.h"
#include "model/family_load.h"
#include "model/granite_layer_load.h"
#include "model/metadata.h"
#include "model/registry_records.h"
#include "model/tensor_binder.h"
#include "runtime/log.h"

namespace auralith {
namespace granite_nar {
namespace {

// Turns one GGUF model file into a ready model. The key readers fill the hyperparameters, the
// check function tests them against each other, and only then are tensors looked up by name with
// shapes computed from those numbers. The fill function drives this order: keys, checks, audio
// limits, mel front end, tensor binding, weight placement, batch norm folding, decoder
// preparation. Each step reads what earlier ones stored in the model, and the first failing status
// ends the load. The registry record at the end exposes the load hook beside the context and run
// hooks.
constexpr auralith_status kBad = AURALITH_STATUS_GGUF_LOAD_ERROR;
constexpr char kDefaultVariant[] = "granite-speech-nar";
// The longest BPE or projector window: frames a window pads for a short clip.
constexpr int32_t kMaxWindowFrames = 1024;
// Decoder positions the prompt keeps beside the audio.
constexpr int32_t kTextReserve = 256;

// Positions in the extent array that load_tensors builds, which the projector rows refer to
// through Sym. The array there is filled in this same order, so a new extent needs its value at
// the matching place, before kExtents.
enum Extent : int32_t { kP, kPR, kExtents };

// Tensor name parts for one encoder block. bind_granite_layers receives them together with the
// "enc.blocks." prefix, so each string has to match the names stored in the file.
GraniteLayerNames layer_names() {
    GraniteLayerNames n;
    n.ff1_up = "ff1_up";
    n.ff1_down = "ff1_down";
    n.attn_q = "attn_q";
    n.attn_kv = "attn_kv";
    n.attn_out = "attn_out";
    n.rel_pos = "attn_rel_pos_emb";
    n.pointwise1 = "conv_pointwise1";
    n.depthwise = "conv_depthwise";
    n.batch_norm = "conv_bn";
    n.pointwise2 = "conv_pointwise2";
    n.ff2_up = "ff2_up";
    n.ff2_down = "ff2_down";
    n.pointwise_conv = true;
    return n;
}

#define PRJ_ROW(member, name, kind, ...) AURALITH_TENSOR_ROW(GraniteNarProjectorLayer, member, name, kind, __VA_ARGS__)
// Shapes are symbolic and become numbers when load_tensors binds a block. In a matrix the input
// width comes first, as ggml stores it: fc1 goes from kP to kPR and fc2 comes back, so with hidden
// 1024 and ratio 2 they are 1024 x 2048 and 2048 x 1024. The attention matrices are all square.
constexpr TensorRow kProjectorRows[] = {
    PRJ_ROW(attn_norm_w, "norm_attn.weight", f32, Sym{kP}),        PRJ_ROW(attn_norm_b, "norm_attn.bias", f32, Sym{kP}),
    PRJ_ROW(q_w, "cross_attn_q.weight", matrix, Sym{kP}, Sym{kP}), PRJ_ROW(q_b, "cross_attn_q.bias", f32, Sym{kP}),
    PRJ_ROW(k_w, "cross_attn_k.weight", matrix, Sym{kP}, Sym{kP}), PRJ_ROW(k_b, "cross_attn_k.bias", f32, Sym{kP}),
    PRJ_ROW(v_w, "cross_attn_v.weight", matrix, Sym{kP}, Sym{kP}), PRJ_ROW(v_b, "cross_attn_v.bias", f32, Sym{kP}),
    PRJ_ROW(o_w, "cross_attn_o.weight", matrix, Sym{kP}, Sym{kP}), PRJ_ROW(o_b, "cross_attn_o.bias", f32, Sym{kP}),
    PRJ_ROW(ffn_norm_w, "norm_ffn.weight", f32, Sym{kP}),          PRJ_ROW(ffn_norm_b, "norm_ffn.bias", f32, Sym{kP}),
    PRJ_ROW(fc1_w, "ffn_fc1.weight", matrix, Sym{kP}, Sym{kPR}),   PRJ_ROW(fc1_b, "ffn_fc1.bias", f32, Sym{kPR}),
    PRJ_ROW(fc2_w, "ffn_fc2.weight", matrix, Sym{kPR}, Sym{kP}),   PRJ_ROW(fc2_b, "ffn_fc2.bias", f32, Sym{kP}),
};
#undef PRJ_ROW

// Used for reading the decoder keys, for binding its tensors and for the copy kept in the decoder
// weights. All three take it from here so that keys, tensors and later preparation agree on one
// layout.
LmDecoderNames decoder_names() {
    LmDecoderNames n;
    n.owner = kOwner;
    n.key_prefix = "stt.granite_nar.text.";
    n.hidden = "hidden";
    n.intermediate = "intermediate";
    use_granite_scales(n);
    n.head = LmHead::tied;
    n.qk_norm = LmQkNorm::none;
    return n;
}

auralith_status read_encoder_keys(const gguf_context *ctx, GraniteNarHParams &hp) {
    const std::string e = "stt.granite_nar.encoder.";
    auto k = [&](const char *s) { return e + s; };
    // The request table below holds bare character pointers, so this array keeps the strings alive
    // for the call. Table rows pick their key by position; inserting a key in the middle shifts
    // the index of each row after it.
    const std::string keys1[] = {k("n_layers"),  k("hidden"),     k("n_heads"),        k("head_dim"),
                                 k("input_dim"), k("output_dim"), k("bpe_output_dim"), k("bpe_pool_window")};
    if (auralith_status s = kv_req_sizes(ctx, kOwner,
                                         {{keys1[0].c_str(), &hp.n_layers},
                                          {keys1[1].c_str(), &hp.hidden},
                                          {keys1[2].c_str(), &hp.n_heads},
                                          {keys1[3].c_str(), &hp.head_dim},
                                          {keys1[4].c_str(), &hp.input_dim},
                                          {keys1[5].c_str(), &hp.output_dim},
                                          {keys1[6].c_str(), &hp.bpe_output_dim},
                                          {keys1[7].c_str(), &hp.bpe_pool_window}},
                                         HighSize::wrap)) {
        return s;
    }
    uint32_t blank = 0;
    // A missing key, a wrong type and a value above INT32_MAX all end in the warning and blank 0,
    // and the load goes on. The range test comes before the cast, so the stored id is never
    // negative. The choice matters later: check allows one more BPE class when the blank is 0.
    if (kv_opt_u32(ctx, k("bpe_blank_id").c_str(), blank) == KV_READ && blank <= uint32_t(INT32_MAX)) {
        hp.bpe_blank_id = int32_t(blank);
    } else {
        auralith_log(AURALITH_LOG_WARN,
                     "%s: required KV \"stt.granite_nar.encoder.bpe_blank_id\" missing or wrong type; the BPE blank "
                     "is id 0",
                     kOwner);
        hp.bpe_blank_id = 0;
    }
    const std::string keys2[] = {k("self_cond_layer"), k("feedforward_mult"), k("conv_kernel_size"),
                                 k("conv_expansion"),  k("max_pos_emb"),      k("context_size")};
    if (auralith_status s = kv_req_sizes(ctx, kOwner,
                                         {{keys2[0].c_str(), &hp.self_cond_layer},
                                          {keys2[1].c_str(), &hp.ff_mult},
                                          {keys2[2].c_str(), &hp.conv_kernel_size},
                                          {keys2[3].c_str(), &hp.conv_expansion},
                                          {keys2[4].c_str(), &hp.max_pos_emb},
                                          {keys2[5].c_str(), &hp.context_size}},
                                         HighSize::wrap)) {
        return s;
    }
    // Without the key a single entry, -1, is used. The length check then demands
    // num_encoder_layers of 1, so a file that declares 4 captured layers must also list them.
    switch (kv_opt_i32_array(ctx, k("layer_indices").c_str(), hp.layer_indices)) {
        case KV_ABSENT:
            hp.layer_indices = {-1};
            return AURALITH_STATUS_OK;
        case KV_READ:
            return AURALITH_STATUS_OK;
        default:
            return log_fail(kBad, "%s: encoder.layer_indices wrong type", kOwner);
    }
}

auralith_status read_projector_keys(const gguf_context *ctx, GraniteNarHParams &hp) {
    const std::string p = "stt.granite_nar.projector.";
    auto k = [&](const char *s) { return p + s; };
    const std::string keys[] = {k("n_layers"),   k("hidden"),          k("mlp_ratio"),
                                k("n_heads"),    k("encoder_dim"),     k("num_encoder_layers"),
                                k("block_size"), k("downsample_rate"), k("llm_dim")};
    if (auralith_status s = kv_req_sizes(ctx, kOwner,
                                         {{keys[0].c_str(), &hp.prj_layers},
                                          {keys[1].c_str(), &hp.prj_hidden},
                                          {keys[2].c_str(), &hp.prj_mlp_ratio},
                                          {keys[3].c_str(), &hp.prj_heads},
                                          {keys[4].c_str(), &hp.prj_encoder_dim},
                                          {keys[5].c_str(), &hp.prj_num_encoder_layers},
                                          {keys[6].c_str(), &hp.prj_block_size},
                                          {keys[7].c_str(), &hp.prj_downsample},
                                          {keys[8].c_str(), &hp.prj_llm_dim}},
                                         HighSize::wrap)) {
        return s;
    }
    // Each reader returns nonzero on failure, so the chain stops at the first bad key and whatever
    // code it gave is reported as a load error. The three flags have true as their fallback.
    if (kv_req_f32(ctx, k("layernorm_eps").c_str(), kOwner, hp.prj_eps) ||
        kv_bool_or(ctx, k("attn_bias").c_str(), kOwner, true, hp.prj_attn_bias) ||
        kv_bool_or(ctx, k("mlp_bias").c_str(), kOwner, true, hp.prj_mlp_bias) ||
        kv_bool_or(ctx, "stt.granite_nar.scale_projected_embeddings", kOwner, true, hp.scale_projected)) {
        return kBad;
    }
    return AURALITH_STATUS_OK;
}

// Fills two structures: the shared decoder sizes go to dec, the remaining text settings to hp. The
// bos and eos ids must be present here, yet fill replaces both with the tokenizer's ids; pad_id is
// the one that stays.
auralith_status read_text_keys(const gguf_context *ctx, GraniteNarHParams &hp, LmDecoderHParams &dec) {
    if (auralith_status s = lm_read_hparams(ctx, decoder_names(), kLmDecoderGraph, dec)) return s;
    if (kv_req_string(ctx, "stt.granite_nar.text.hidden_act", kOwner, hp.hidden_act) ||
        kv_bool_or(ctx, "stt.granite_nar.text.tie_word_embeddings", kOwner, true, hp.tie_embeddings)) {
        return kBad;
    }
    return kv_req_sizes(ctx, kOwner,
                        {{"stt.granite_nar.text.bos_id", &hp.bos_id},
                         {"stt.granite_nar.text.eos_id", &hp.eos_id},
                         {"stt.granite_nar.text.pad_id", &hp.pad_id}},
                        HighSize::wrap);
}

// The file's own rules, then what the graphs rely on so that a loaded model
// always runs.
auralith_status check(const GraniteNarHParams &hp, const LmDecoderHParams &dec) {
    // The clamp keeps a negative count from turning into a huge size_t. It also makes -1 look
    // equal to an empty list, 0 against 0, which is why the sign is tested again on its own.
    if (size_t(std::max(hp.prj_num_encoder_layers, 0)) != hp.layer_indices.size() || hp.prj_num_encoder_layers < 0)
        return log_fail(kBad, "%s: prj_num_encoder_layers (%d) != len(enc_layer_indices) (%zu)", kOwner,
                        hp.prj_num_encoder_layers, hp.layer_indices.size());
    // The projector's output layer ends at prj_llm_dim and its vectors enter the decoder as
    // embeddings, so the two widths have to be the same.
    if (dec.hidden != hp.prj_llm_dim)
        return log_fail(kBad, "%s: dec_hidden (%d) != prj_llm_dim (%d)", kOwner, dec.hidden, hp.prj_llm_dim);
    if (auralith_status s = check_frontend_dimensions(hp, kOwner)) return s;
    if (auralith_status s = check_frontend_hop(hp, kOwner)) return s;
    const int32_t sizes[] = {hp.hidden,           hp.n_heads,        hp.head_dim,       hp.output_dim,    hp.ff_mult,
                             hp.conv_kernel_size, hp.conv_expansion, hp.max_pos_emb,    hp.context_size,  hp.prj_hidden,
                             hp.prj_mlp_ratio,    hp.prj_heads,      hp.prj_block_size, hp.prj_downsample};
    // This loop has to stay ahead of the remainder tests below: a lower bound of 1 is what keeps
    // prj_downsample and prj_heads from being zero divisors there. The upper bound keeps the later
    // 64-bit products far from overflow.
    for (int32_t v : sizes)
        if (v < 1 || v > kMaxLayerWidth)
            return log_fail(kBad, "%s: encoder and projector sizes must be within 1..%d", kOwner, kMaxLayerWidth);
    if (hp.prj_layers < 0) return log_fail(kBad, "%s: projector n_layers %d is negative", kOwner, hp.prj_layers);
    // Zero is allowed for bpe_output_dim and means the file has no BPE head; load_tensors then
    // skips its two tensors.
    if (hp.bpe_output_dim < 0 || hp.bpe_output_dim > kMaxLayerWidth || hp.bpe_pool_window < 0 ||
        hp.bpe_pool_window > kMaxWindowFrames || hp.prj_block_size > kMaxWindowFrames)
        return log_fail(kBad, "%s: BPE head or projector window out of range (window %d, block %d, at most %d frames)",
                        kOwner, hp.bpe_pool_window, hp.prj_block_size, kMaxWindowFrames);
    // Every drafted token must be a row of the decoder's table (the head's
    // ids are one up when its blank is 0).
    if (hp.bpe_output_dim - (hp.bpe_blank_id == 0 ? 1 : 0) > dec.vocab)
        return log_fail(kBad, "%s: BPE head of %d classes drafts tokens past the %d-token vocabulary", kOwner,
                        hp.bpe_output_dim, dec.vocab);
    if (hp.context_size > kMaxGraniteContext)
        return log_fail(kBad, "%s: context_size %d exceeds %d", kOwner, hp.context_size, kMaxGraniteContext);
    if (!usable_norm_eps(hp.prj_eps))
        return log_fail(kBad, "%s: projector layernorm_eps (%g) must be a finite value >= 0", kOwner,
                        double(hp.prj_eps));
    // The product is taken in 64 bits because each factor alone may be as large as the width
    // limit. With 8 heads of 128 the hidden width must be 1024.
    if (int64_t(hp.n_heads) * hp.head_dim != hp.hidden)
        return log_fail(kBad, "%s: encoder n_heads * head_dim (%d * %d) != hidden (%d)", kOwner, hp.n_heads,
                        hp.head_dim, hp.hidden);
    // Both multipliers widen the same hidden size, so testing the larger one covers the
    // feed-forward and the convolution at once.
    if (int64_t(hp.hidden) * std::max(hp.ff_mult, hp.conv_expansion) > kMaxLayerWidth ||
        int64_t(hp.prj_hidden) * hp.prj_mlp_ratio > kMaxLayerWidth)
        return log_fail(kBad, "%s: feed-forward or convolution width exceeds %d", kOwner, kMaxLayerWidth);
    // An odd kernel can be centred on a frame with equal padding on both sides, for example 15 and
    // 15 for a kernel of 31, which keeps the sequence length unchanged.
    if (hp.conv_kernel_size % 2 == 0)
        return log_fail(kBad, "%s: conv_kernel_size %d is even", kOwner, hp.conv_kernel_size);
    if (hp.n_layers < 2)
        return log_fail(kBad, "%s: %d encoder layers; the self-conditioning needs at least 2", kOwner, hp.n_layers);
    // Two frames in one context of 200 lie at most 199 apart, so a relative position table that
    // reaches 199 is enough and 198 is refused.
    if (hp.max_pos_emb < hp.context_size - 1)
        return log_fail(kBad, "%s: max_pos_emb (%d) < context_size - 1 (%d)", kOwner, hp.max_pos_emb,
                        hp.context_size - 1);
    if (hp.layer_indices.empty()) return log_fail(kBad, "%s: no encoder layer is captured", kOwner);
    // Both signs are accepted up to the layer count. With 16 layers, -16 to 16 pass while 17 and
    // -17 fail, and the default of -1 always passes.
    for (int32_t n : hp.layer_indices)
        if (n > hp.n_layers || n < -hp.n_layers)
            return log_fail(kBad, "%s: captured layer index %d is not a layer of %d", kOwner, n, hp.n_layers);
    if (hp.prj_encoder_dim != hp.hidden)
        return log_fail(kBad, "%s: projector encoder_dim (%d) != encoder hidden (%d)", kOwner, hp.prj_encoder_dim,
                        hp.hidden);
    // Each encoder frame is two mel frames side by side, so 80 mel bands need an input width of
    // 160. The same pairing is the factor 2 in the time sums of set_limits.
    if (hp.input_dim != 2 * hp.num_mels)
        return log_fail(kBad, "%s: encoder input_dim (%d) != twice num_mels (%d)", kOwner, hp.input_dim, hp.num_mels);
    // A window must shrink to a whole number of outputs: 15 frames at a rate of 5 give 3, while 16
    // frames would leave a remainder.
    if (hp.prj_block_size % hp.prj_downsample != 0)
        return log_fail(kBad, "%s: projector block_size (%d) is not a multiple of downsample_rate (%d)", kOwner,
                        hp.prj_block_size, hp.prj_downsample);
    if (hp.prj_hidden % hp.prj_heads != 0)
        return log_fail(kBad, "%s: prj_hidden (%d) %% n_heads (%d) != 0", kOwner, hp.prj_hidden, hp.prj_heads);
    // Until here the layer counts have only had lower bounds; this sets them against the limits
    // for each graph.
    return check_layer_caps(kOwner, LayerStack{"encoder", hp.n_layers, kEncoderGraph},
                            LayerStack{"projector", hp.prj_layers, kProjectorGraph});
}

// Looks up tensors and checks type and shape only; fill places their data afterwards. The sizes
// come straight from hp, so check must have passed before this runs, and w.dec.hp must already be
// filled.
auralith_status load_tensors(ggml_context *ctx, const GraniteNarHParams &hp, GraniteNarWeights &w) {
    using K = WeightKind;
    const int64_t d = hp.hidden, p = hp.prj_hidden;
    // Must follow the order of Extent: x[kP] is the projector width and x[kPR] its feed-forward
    // width.
    const int64_t x[kExtents] = {p, p * hp.prj_mlp_ratio};
    // The binder remembers a failure, so lookups run in groups with one failed() test after each
    // group instead of a test per tensor.
    TensorBinder b(ctx, kOwner, x, kExtents);
    w.input_w = b.get("enc.input_linear.weight", K::matrix, {hp.input_dim, d});
    w.input_b = b.get("enc.input_linear.bias", K::f32, {d});
    w.ctc_w = b.get("enc.ctc_proj.weight", K::matrix, {d, hp.output_dim});
    w.ctc_b = b.get("enc.ctc_proj.bias", K::f32, {hp.output_dim});
    // Shaped as the reverse of the CTC projection: it brings the class outputs back to the hidden
    // width so they can be added to the encoder's state.
    w.bypass_w = b.get("enc.ctc_bypass.weight", K::matrix, {hp.output_dim, d});
    w.bypass_b = b.get("enc.ctc_bypass.bias", K::f32, {d});
    if (hp.bpe_output_dim > 0) {
        w.bpe_w = b.get("enc.ctc_bpe.weight", K::matrix, {d, hp.bpe_output_dim});
        w.bpe_b = b.get("enc.ctc_bpe.bias", K::f32, {hp.bpe_output_dim});
    }
    // The encoder blocks are bound by a separate function that does not see this binder, so an
    // earlier failure has to be returned before going on.
    if (b.failed()) return b.status();
    const GraniteLayerSizes sizes{d,          int64_t(hp.ff_mult) * d, hp.n_heads, hp.head_dim, hp.max_pos_emb,
                                  hp.inner(), hp.conv_kernel_size};
    if (auralith_status s =
            bind_granite_layers(ctx, kOwner, "enc.blocks.", layer_names(), sizes, hp.n_layers, w.layers))
        return s;
    const int64_t L = hp.prj_num_encoder_layers, E = hp.prj_encoder_dim;
    // The captured layers are joined along their width before this projection, so its input is
    // count times encoder width: 4 layers of 1024 give 4096.
    w.layer_projector_w = b.get("prj.layer_projector.weight", K::matrix, {L * E, p});
    w.layer_projector_b = b.get("prj.layer_projector.bias", K::f32, {p});
    w.out_norm_w = b.get("prj.out_norm.weight", K::f32, {p});
    w.out_norm_b = b.get("prj.out_norm.bias", K::f32, {p});
    w.out_linear_w = b.get("prj.out_linear.weight", K::matrix, {p, hp.prj_llm_dim});
    w.out_linear_b = b.get("prj.out_linear.bias", K::f32, {hp.prj_llm_dim});
    if (b.failed()) return b.status();
    // The query and window position tables are accepted in these three float types only, so a
    // quantized copy is refused. Their lookups bypass the binder and report a failure as null,
    // hence the separate tests.
    static const ggml_type kTable[] = {GGML_TYPE_F32, GGML_TYPE_BF16, GGML_TYPE_F16};
    const int64_t query_ne[] = {p, hp.queries(), 1}, window_ne[] = {p, hp.prj_block_size, 1};
    w.query = get_tensor_checked(ctx, "prj.query", kTable, 3, query_ne, 3, kOwner);
    if (!w.query) return kBad;
    w.window_positions = get_tensor_checked(ctx, "prj.window_positions", kTable, 3, window_ne, 3, kOwner);
    if (!w.window_positions) return kBad;
    // One norm per captured layer, each at the encoder width, because they apply before the layers
    // are joined. The lists get their full length first so the loop can write by index.
    w.capture_norm_w.assign(size_t(L), nullptr);
    w.capture_norm_b.assign(size_t(L), nullptr);
    for (int64_t i = 0; i < L && !b.failed(); ++i) {
        const std::string n = "prj.layer_norms." + std::to_string(i);
        w.capture_norm_w[size_t(i)] = b.get(n + ".weight", K::f32, {E});
        w.capture_norm_b[size_t(i)] = b.get(n + ".bias", K::f32, {E});
    }
    // A projector with zero blocks passes the checks; the list is then empty and the loop does not
    // run.
    w.prj_layers.assign(size_t(hp.prj_layers), {});
    for (int32_t i = 0; i < hp.prj_layers && !b.failed(); ++i)
        b.bind(w.prj_layers[size_t(i)], kProjectorRows, "prj.blocks.%d.", i);
    if (b.failed()) return b.status();
    return lm_bind_tensors(ctx, decoder_names(), w.dec.hp, w.dec);
}

// Capabilities and the longest audio the decoder's context holds beside the text.
void set_limits(GraniteNarModel &m) {
    const GraniteNarHParams &hp = m.hp;
    const int32_t tpb = hp.queries(), positions = m.w.dec.hp.max_positions;
    // Several of these are divisors below. If one is not positive the function leaves the
    // capabilities as they were.
    if (hp.prj_block_size <= 0 || tpb <= 0 || hp.hop_length <= 0 || hp.sample_rate <= 0 || positions <= 0) return;
    // Only whole windows count, and a context no larger than the reserve gives zero rather than a
    // negative number. With 4096 positions and 3 tokens per window, 3840 / 3 is 1280 windows.
    const int64_t windows = positions > kTextReserve ? (positions - kTextReserve) / tpb : 0;
    // The 2000 is two mel frames per encoder frame times 1000 ms. For 1280 windows of 15 frames,
    // hop 160 and 16000 Hz the result is 384000 ms. The product on the way is about 6.1 billion,
    // so it needs the 64-bit type that windows brings in, and the division has to come last.
    m.caps.max_audio_ms = windows * hp.prj_block_size * hp.hop_length * 2000 / hp.sample_rate;
    ContextBudget budget;
    budget.context_tokens = positions;
    // The text reserve is already counted in full as output reserve; a second amount here would
    // take it off the context twice.
    budget.prompt_overhead_tokens = 0;
    budget.output_reserve_tokens = kTextReserve;
    // The cast comes first so that an uneven ratio keeps its fraction. With 15 frames, 3 tokens,
    // hop 160 and 16000 Hz one token stands for 100 ms.
    budget.ms_per_audio_token = double(hp.prj_block_size) / tpb * 2.0 * hp.hop_length * 1000.0 / hp.sample_rate;
    // The 2 counts a key and a value for each layer, head and dimension: 40 layers with 4 heads of
    // 128 store 40960 values per token.
    budget.kv_values_per_token =
        2 * int64_t(m.w.dec.hp.n_layers) * m.w.dec.hp.attn.n_head_kv * m.w.dec.hp.attn.head_dim;
    set_context_budget(m.caps, budget, false);
}

auralith_status fill(GraniteNarModel &m, const ModelFile *f, const auralith_model_params *p,
                     gguf_context *&tensor_meta) {
    const gguf_context *meta = f->gguf;
    if (auralith_status s = start_asr_model(m, f, kDefaultVariant, FEATURE_BASE)) return s;
    m.caps.timestamp_granularity = AURALITH_TIMESTAMPS_NONE;
    // Both readers must finish before check, which compares the encoder and projector sizes with
    // the decoder's.
    if (auralith_status s = read_granite_nar_hparams(meta, m.hp)) return s;
    if (auralith_status s = read_text_keys(meta, m.hp, m.w.dec.hp)) return s;
    if (auralith_status s = check(m.hp, m.w.dec.hp)) return s;
    // From here on the tokenizer's ids replace the ones read from the text keys, so the tests
    // below and later users of hp see the tokenizer's choice.
    m.hp.bos_id = m.tok.bos_id;
    m.hp.eos_id = m.tok.eos_id;
    if (m.hp.eos_id < 0) return log_fail(kBad, "%s: tokenizer has no eos_token_id", kOwner);
    // The slots hold it, so it must be a row of the token table.
    if (m.hp.eos_id >= m.w.dec.hp.vocab)
        return log_fail(kBad, "%s: tokenizer eos_token_id %d is not a token of the %d-token vocabulary", kOwner,
                        m.hp.eos_id, m.w.dec.hp.vocab);
    // Equal sizes mean every id the decoder's table can hold has a text piece, and no piece lies
    // beyond the table.
    if (int64_t(m.tok.pieces.size()) != m.w.dec.hp.vocab)
        return log_fail(kBad, "%s: tokenizer vocab (%zu) != dec_vocab_size (%d)", kOwner, m.tok.pieces.size(),
                        m.w.dec.hp.vocab);
    set_limits(m);
    // The front end works from a copy, so these overrides do not reach m.hp. Pre-emphasis is off
    // and the mel range runs from 0 to half the sample rate, 8000 Hz for 16000 Hz audio.
    GraniteNarHParams fe = m.hp;
    fe.pre_emphasis = 0.0f;
    fe.f_min = 0.0f;
    fe.f_max = float(fe.sample_rate) * 0.5f;
    if (auralith_status s = build_mel_frontend(meta, f, fe, fe.window.c_str(), fe.normalize.c_str(), kOwner, m.frontend,
                                               m.has_frontend))
        return s;
    // Tensors are opened only after all key checks have passed, so a file with bad settings fails
    // before any weight is touched.
    if (auralith_status s = open_tensor_meta(f, m.weight_ctx, tensor_meta)) return s;
    // lm_decoder_prepare receives only the decoder weights, so the names have to be stored in them
    // beforehand.
    m.w.dec.names = decoder_names();
    if (auralith_status s = load_tensors(m.weight_ctx, m.hp, m.w)) return s;
    // Needs the bound tensors from load_tensors, and it sets up m.backends, which both remaining
    // steps use.
    if (auralith_status s = place_family_weights(m, f, tensor_meta, m.weight_ctx, p, kOwner, m.backends, m.storage))
        return s;
    // Folding reads the batch norm values, so it must follow placement, and back() needs a
    // non-empty backend list. The folded tensors live in a context and buffer of their own, held
    // by the model. The width is the same inner() the encoder blocks were bound with.
    if (auralith_status s = fold_granite_batch_norms(m.w.layers, m.hp.inner(), m.backends.backends.back(), kOwner,
                                                     &m.bn_ctx, &m.bn_buffer))
        return s;
    return lm_decoder_prepare(m.backends, &m.storage, m.w.dec);
}

}  // namespace

// The body runs before any member is destroyed, so the backends and storage the decoder was
// prepared with still exist while it is freed.
GraniteNarModel::~GraniteNarModel() { lm_decoder_free(w.dec); }

// Reads the encoder, projector and front end keys but neither the text keys nor the cross checks;
// fill adds those. A null context is reported as an invalid argument, not as a bad file.
auralith_status read_granite_nar_hparams(const gguf_context *ctx, GraniteNarHParams &hp) {
    if (!ctx) return AURALITH_STATUS_INVALID_ARGUMENT;
    if (kv_string_or(ctx, "stt.variant", kOwner, "", hp.variant)) return kBad;
    if (auralith_status s = read_encoder_keys(ctx, hp)) return s;
    if (auralith_status s = read_projector_keys(ctx, hp)) return s;
    FrontendKeys keys = granite_frontend_keys();
    keys.window_keys = false;
    if (read_frontend_settings(ctx, keys, kOwner, hp)) return kBad;
    // The character list is optional: an absent key leaves it untouched and still succeeds, while
    // a key of another type fails the load.
    switch (kv_opt_string_array(ctx, "stt.granite_nar.ctc_chars", hp.ctc_chars)) {
        case KV_ABSENT:
        case KV_READ:
            return AURALITH_STATUS_OK;
        default:
            return log_fail(kBad, "%s: ctc_chars wrong type", kOwner);
    }
}

auralith_status granite_nar_load(const ModelFile *file, const auralith_model_params *params, auralith_model **out) {
    // The shared loader takes fill as the family's own step. The ops record is used here ahead of
    // its definition below, relying on its earlier declaration.
    return load_family_model<GraniteNarModel>(granite_speech_nar_ops, file, params, out, fill);
}

}  // namespace granite_nar

const arch_ops granite_speech_nar_ops = make_family_ops(
    "granite_speech_nar",
    {.load = &granite_nar::granite_nar_load, .init_context = &granite_nar::init_context, .run = &granite_nar::run});

}  // namespace auralith
