// Loading a moonshine model file: the hyper-parameters with their checks,
// the tokenizer and the weights.
#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <string>

#include "ggml.h"
#include "gguf.h"
#include "model/family_load.h"
#include "model/metadata.h"
#include "model/registry_records.h"
#include "model/tensor_binder.h"
#include "moonshine.h"
#include "runtime/log.h"

namespace auralith::moonshine {
namespace {

// Reads a model file's metadata into hyper-parameters, refuses those the graphs cannot run, then
// binds named tensors to weight fields and places their data. The checks come before the binding,
// because tensor shapes are derived from the hyper-parameters and the stem arrays are indexed
// without further tests. Tensor tables describe shapes by symbols, which are resolved against one
// array of extents per load. The ops table at the end exposes loading together with the session
// and run hooks.
constexpr char kOwner[] = "moonshine";
// Samples per encoder frame at the least: 1000 frames a second (real stems
// take 384 samples a frame, 41.7 a second).
constexpr int32_t kMinStemDownsampling = 16;

// Indices into the extents array that moonshine_load_tensors fills. A new entry goes before
// kExtents, which sizes that array, and needs its value set there. kFe has no symbol below because
// it is used only as a template argument for the encoder layers.
enum : int32_t { kD, kFe, kV, kK0, kK1, kK2, kC1, kExtents };
constexpr Sym D{kD}, V{kV}, K0{kK0}, K1{kK1}, K2{kK2}, C1{kC1};

#define ROW(Record, member, name, kind, ...) AURALITH_TENSOR_ROW(Record, member, name, kind, __VA_ARGS__)

// Shapes are in ggml order, innermost first: kernel size, input channels, output channels. The
// first convolution takes the single audio channel and has no bias row, which matches the null
// bias in the encoder graph. The middle width C1 is free, while the stem must start and end at D.
constexpr TensorRow kStem[] = {
    ROW(MoonshineWeights, conv0_w, "enc.conv.0.weight", conv, K0, 1, D),
    ROW(MoonshineWeights, conv1_w, "enc.conv.1.weight", conv, K1, D, C1),
    ROW(MoonshineWeights, conv1_b, "enc.conv.1.bias", f32, C1),
    ROW(MoonshineWeights, conv2_w, "enc.conv.2.weight", conv, K2, C1, D),
    ROW(MoonshineWeights, conv2_b, "enc.conv.2.bias", f32, D),
    ROW(MoonshineWeights, conv_norm_w, "enc.conv.norm.weight", f32, D),
    ROW(MoonshineWeights, conv_norm_b, "enc.conv.norm.bias", f32, D),
    ROW(MoonshineWeights, enc_final_norm_w, "enc.final_norm.weight", f32, D),
};

// The embedding is both the token lookup and the output head, so no head tensor is listed.
constexpr TensorRow kDecoderEnds[] = {
    ROW(MoonshineWeights, token_embd, "dec.token_embd.weight", matrix, D, V),
    ROW(MoonshineWeights, dec_final_norm_w, "dec.final_norm.weight", f32, D),
};

#undef ROW

bool positive(std::initializer_list<int32_t> v) {
    for (int32_t x : v)
        if (x <= 0) return false;
    return true;
}

// The order matters: head counts are proved positive before they divide, and the three stem arrays
// are proved to have three entries before they are indexed. The first failed check logs its line
// and ends the load.
auralith_status check_hparams(const MoonshineHParams &hp) {
    constexpr auralith_status bad = AURALITH_STATUS_GGUF_LOAD_ERROR;
    if (!positive({hp.enc_n_layers, hp.enc_d_model, hp.enc_n_heads, hp.enc_ffn_dim}))
        return log_fail(bad, "moonshine: encoder hparams must be positive");
    if (hp.enc_d_model % hp.enc_n_heads != 0)
        return log_fail(bad, "moonshine: enc d_model (%d) not divisible by n_heads (%d)", hp.enc_d_model,
                        hp.enc_n_heads);
    if (!positive({hp.dec_n_layers, hp.dec_d_model, hp.dec_n_heads, hp.dec_ffn_dim, hp.max_position_embeddings,
                   hp.vocab_size}))
        return log_fail(bad, "moonshine: decoder hparams must be positive");
    if (hp.dec_d_model % hp.dec_n_heads != 0)
        return log_fail(bad, "moonshine: dec d_model (%d) not divisible by n_heads (%d)", hp.dec_d_model,
                        hp.dec_n_heads);
    // moonshine_attention_shape takes the encoder's width for both stacks, so unequal widths would
    // give the decoder a wrong head size as well.
    if (hp.enc_d_model != hp.dec_d_model)
        return log_fail(bad, "moonshine: encoder d_model (%d) != decoder d_model (%d); cross-attn would mismatch",
                        hp.enc_d_model, hp.dec_d_model);
    if (hp.enc_activation != "gelu")
        return log_fail(bad, "moonshine: only \"gelu\" encoder activation is supported (got \"%s\")",
                        hp.enc_activation.c_str());
    if (hp.dec_activation != "silu")
        return log_fail(bad, "moonshine: only \"silu\" decoder activation is supported (got \"%s\")",
                        hp.dec_activation.c_str());
    if (!hp.tie_word_embeddings)
        return log_fail(bad,
                        "moonshine: stt.moonshine.decoder.tie_word_embeddings=false is not supported (no separate "
                        "lm_head tensor)");
    if (hp.attention_bias)
        return log_fail(
            bad, "moonshine: stt.moonshine.attention_bias=true is not supported (catalog has no attn bias slots)");
    // Written as a negated range so that NaN, which fails both comparisons, is refused too.
    if (!(hp.partial_rotary_factor > 0.0f && hp.partial_rotary_factor <= 1.0f))
        return log_fail(bad, "moonshine: invalid partial_rotary_factor=%g (expected (0, 1])",
                        double(hp.partial_rotary_factor));
    if (hp.frontend_type != "raw")
        return log_fail(bad, "moonshine: unsupported frontend type \"%s\" (only \"raw\")", hp.frontend_type.c_str());
    if (hp.sample_rate != 16000)
        return log_fail(bad, "moonshine: unsupported sample_rate=%d (only 16000 Hz)", hp.sample_rate);
    if (hp.conv_channels.size() != 3 || hp.conv_kernel_sizes.size() != 3 || hp.conv_strides.size() != 3)
        return log_fail(bad,
                        "moonshine: conv stem expected 3 entries each (channels=%zu, kernel_sizes=%zu, strides=%zu)",
                        hp.conv_channels.size(), hp.conv_kernel_sizes.size(), hp.conv_strides.size());
    const std::vector<int32_t> &c = hp.conv_channels;
    // The first stage must give the width that the norm's weights have, and the last the width the
    // encoder takes in.
    if (c[0] != hp.enc_d_model || c[2] != c[0])
        return log_fail(bad, "moonshine: conv stem channels [%d, %d, %d] disagree with enc_d_model=%d", c[0], c[1],
                        c[2], hp.enc_d_model);
    if (hp.groupnorm_num_groups != 1)
        return log_fail(bad, "moonshine: only num_groups=1 GroupNorm is supported (got %d)", hp.groupnorm_num_groups);
    if (hp.bos_token_id < 0 || hp.eos_token_id < 0 || hp.pad_token_id < 0 || hp.decoder_start_token_id < 0)
        return log_fail(bad, "moonshine: special token IDs must be set");
    // What the graphs and the token lookups rely on beyond the list above.
    if (c[1] < 1) return log_fail(bad, "moonshine: conv stem middle channel count must be positive (got %d)", c[1]);
    for (size_t i = 0; i < 3; ++i) {
        if (hp.conv_kernel_sizes[i] < 1 || hp.conv_strides[i] < 1)
            return log_fail(bad, "moonshine: conv stem stage %zu needs kernel and stride >= 1 (got %d, %d)", i,
                            hp.conv_kernel_sizes[i], hp.conv_strides[i]);
    }
    // The stem's downsampling sets the encoder's frame rate, and its
    // attention costs the square of it.
    int64_t stem = 1;
    // Capping at 2^31 after each factor keeps the next product below 2^62, so large strides cannot
    // overflow. Strides 64, 3, 2 give 384 and pass; 2, 2, 2 give 8 and are refused below.
    for (int32_t st : hp.conv_strides) stem = std::min<int64_t>(stem * st, int64_t(1) << 31);
    if (stem < kMinStemDownsampling)
        return log_fail(bad, "moonshine: conv stem strides [%d, %d, %d] downsample by %lld, below the %d a run allows",
                        hp.conv_strides[0], hp.conv_strides[1], hp.conv_strides[2], (long long)stem,
                        kMinStemDownsampling);
    const int32_t ids[] = {hp.bos_token_id, hp.eos_token_id, hp.pad_token_id, hp.decoder_start_token_id};
    // Negative ids were refused above, so this leaves 0 to vocab_size - 1; an id equal to the size
    // is already outside.
    for (int32_t id : ids) {
        if (id >= hp.vocab_size)
            return log_fail(bad, "moonshine: special token id %d is outside the vocabulary (%d)", id, hp.vocab_size);
    }
    if (hp.pad_head_dim_to_multiple_of < 0 || hp.pad_head_dim_to_multiple_of > 1024)
        return log_fail(bad, "moonshine: pad_head_dim_to_multiple_of=%d out of range [0, 1024]",
                        hp.pad_head_dim_to_multiple_of);
    if (!(hp.rope_theta > 0.0f) || !(hp.groupnorm_eps > 0.0f) || !usable_norm_eps(hp.groupnorm_eps))
        return log_fail(bad, "moonshine: rope_theta and groupnorm_eps must be positive");
    // Runs last, when both layer counts are known to be positive.
    return check_layer_caps(kOwner, hp.enc_n_layers, kEncoderGraph, hp.dec_n_layers, kDecoderGraph);
}

// The hyper-parameters must be read before the tensors are bound, since they give the shapes, and
// the tensors must be bound before their data is placed on the backends. The first failing step
// returns its status at once, leaving m partly filled.
auralith_status load_into(MoonshineModel &m, const ModelFile *file, const auralith_model_params *params,
                          gguf_context *&tensor_meta) {
    if (auralith_status s = start_asr_model(m, file, kOwner, FEATURE_BASE)) return s;
    m.caps.timestamp_granularity = AURALITH_TIMESTAMPS_NONE;
    if (auralith_status s = moonshine_read_hparams(file->gguf, m.hp)) return s;
    // Four positions a second make 250 ms each: 194 positions advertise 48500 ms, the same limit
    // as the 776000 samples at 16 kHz that moonshine_check_length enforces. Change both together.
    m.caps.max_audio_ms = int64_t(m.hp.max_position_embeddings) * 250;
    if (auralith_status s = open_tensor_meta(file, m.weight_ctx, tensor_meta)) return s;
    if (auralith_status s = moonshine_load_tensors(m.weight_ctx, m.hp, m.w)) return s;
    // A vocabulary larger than the tokenizer is accepted; the reverse is not, as pieces past the
    // vocabulary would have no row in the embedding.
    if (int64_t(m.tok.pieces.size()) > m.hp.vocab_size) {
        return log_fail(AURALITH_STATUS_GGUF_LOAD_ERROR,
                        "moonshine: tokenizer has %zu pieces but the vocabulary has %d", m.tok.pieces.size(),
                        m.hp.vocab_size);
    }
    return place_family_weights(m, file, tensor_meta, m.weight_ctx, params, kOwner, m.backends, m.storage);
}

}  // namespace

// Each reader returns nonzero on failure, and the || chains stop at the first one, so hp may be
// half filled when an error comes back. Only a zero return means that the values were also
// checked.
auralith_status moonshine_read_hparams(const gguf_context *ctx, MoonshineHParams &hp) {
    if (!ctx) return AURALITH_STATUS_INVALID_ARGUMENT;
    constexpr auralith_status bad = AURALITH_STATUS_GGUF_LOAD_ERROR;
    constexpr HighSize wrap = HighSize::wrap;
    if (kv_req_sizes(ctx, kOwner,
                     {{"stt.moonshine.encoder.n_layers", &hp.enc_n_layers},
                      {"stt.moonshine.encoder.d_model", &hp.enc_d_model},
                      {"stt.moonshine.encoder.n_heads", &hp.enc_n_heads}},
                     wrap))
        return bad;
    // Set before the optional key is read, so that a file without it gets as many key-value heads
    // as heads.
    hp.enc_n_kv_heads = hp.enc_n_heads;
    if (kv_opt_size(ctx, "stt.moonshine.encoder.n_kv_heads", kOwner, hp.enc_n_kv_heads) ||
        kv_req_size(ctx, "stt.moonshine.encoder.ffn_dim", kOwner, hp.enc_ffn_dim, wrap) ||
        kv_req_string(ctx, "stt.moonshine.encoder.activation", kOwner, hp.enc_activation) ||
        kv_req_sizes(ctx, kOwner,
                     {{"stt.moonshine.decoder.n_layers", &hp.dec_n_layers},
                      {"stt.moonshine.decoder.d_model", &hp.dec_d_model},
                      {"stt.moonshine.decoder.n_heads", &hp.dec_n_heads}},
                     wrap))
        return bad;
    hp.dec_n_kv_heads = hp.dec_n_heads;
    // Required and optional keys share this chain. Optional floats and sizes start from the
    // defaults in MoonshineHParams, such as 0.9 for the rotary share, while the flags carry their
    // default in the call. A missing tie_word_embeddings counts as true and a missing
    // attention_bias as false, the two values check_hparams accepts.
    if (kv_opt_size(ctx, "stt.moonshine.decoder.n_kv_heads", kOwner, hp.dec_n_kv_heads) ||
        kv_req_size(ctx, "stt.moonshine.decoder.ffn_dim", kOwner, hp.dec_ffn_dim, wrap) ||
        kv_req_string(ctx, "stt.moonshine.decoder.activation", kOwner, hp.dec_activation) ||
        kv_req_sizes(ctx, kOwner,
                     {{"stt.moonshine.decoder.vocab_size", &hp.vocab_size},
                      {"stt.moonshine.decoder.max_position_embeddings", &hp.max_position_embeddings}},
                     wrap) ||
        kv_bool_or(ctx, "stt.moonshine.decoder.tie_word_embeddings", kOwner, true, hp.tie_word_embeddings) ||
        kv_req_sizes(ctx, kOwner,
                     {{"stt.moonshine.bos_token_id", &hp.bos_token_id},
                      {"stt.moonshine.eos_token_id", &hp.eos_token_id},
                      {"stt.moonshine.pad_token_id", &hp.pad_token_id},
                      {"stt.moonshine.decoder_start_token_id", &hp.decoder_start_token_id}},
                     wrap) ||
        kv_opt_float(ctx, "stt.moonshine.partial_rotary_factor", kOwner, hp.partial_rotary_factor) ||
        kv_opt_float(ctx, "stt.moonshine.rope_theta", kOwner, hp.rope_theta) ||
        kv_bool_or(ctx, "stt.moonshine.attention_bias", kOwner, false, hp.attention_bias) ||
        kv_opt_size(ctx, "stt.moonshine.pad_head_dim_to_multiple_of", kOwner, hp.pad_head_dim_to_multiple_of) ||
        kv_req_i32_array(ctx, "stt.moonshine.conv_stem.channels", kOwner, hp.conv_channels) ||
        kv_req_i32_array(ctx, "stt.moonshine.conv_stem.kernel_sizes", kOwner, hp.conv_kernel_sizes) ||
        kv_req_i32_array(ctx, "stt.moonshine.conv_stem.strides", kOwner, hp.conv_strides) ||
        kv_opt_size(ctx, "stt.moonshine.conv_stem.groupnorm_num_groups", kOwner, hp.groupnorm_num_groups) ||
        kv_opt_float(ctx, "stt.moonshine.conv_stem.groupnorm_eps", kOwner, hp.groupnorm_eps) ||
        kv_req_string(ctx, "stt.frontend.type", kOwner, hp.frontend_type) ||
        kv_req_size(ctx, "stt.frontend.sample_rate", kOwner, hp.sample_rate, wrap) ||
        kv_bool_or(ctx, "stt.capability.lang_detect", kOwner, false, hp.cap_lang_detect) ||
        kv_bool_or(ctx, "stt.capability.translate", kOwner, false, hp.cap_translate) ||
        kv_bool_or(ctx, "stt.capability.timestamps", kOwner, false, hp.cap_timestamps))
        return bad;
    return check_hparams(hp);
}

// Needs hyper-parameters that passed check_hparams: the kernel and channel arrays are indexed here
// without a size test.
auralith_status moonshine_load_tensors(ggml_context *ctx, const MoonshineHParams &hp, MoonshineWeights &w) {
    if (!ctx) return AURALITH_STATUS_INVALID_ARGUMENT;
    int64_t x[kExtents] = {};
    x[kD] = hp.enc_d_model, x[kFe] = hp.enc_ffn_dim, x[kV] = hp.vocab_size;
    x[kK0] = hp.conv_kernel_sizes[0], x[kK1] = hp.conv_kernel_sizes[1], x[kK2] = hp.conv_kernel_sizes[2];
    x[kC1] = hp.conv_channels[1];
    TensorBinder bind(ctx, kOwner, x, kExtents);
    bind.bind(w, kStem);
    bind_encdec_encoder_layers(bind, w.enc_layers, hp.enc_n_layers, "enc.blocks.%d.", kEncDecEncoderLayer<kD, kD, kFe>);
    bind.bind(w, kDecoderEnds);
    // Sized before the binding, which gets no layer count of its own for the decoder. The
    // assignment also clears tensor pointers left from an earlier call.
    w.dec_layers.assign(size_t(hp.dec_n_layers), {});
    bind_encdec_blocks(bind, w.dec_layers, "dec.blocks.%d.", encdec_gated_bias_free_names(), hp.dec_d_model,
                       hp.dec_ffn_dim);
    // The binds above are not tested one by one; the binder is asked once, at the end, whether
    // they succeeded.
    return bind.status();
}

}  // namespace auralith::moonshine

namespace auralith {

// The table passes itself to its load hook as a template argument, along with the model type and
// load_into, so the generic hook needs no family code of its own.
const arch_ops moonshine_ops = make_family_ops(
    "moonshine", {.load = &family_load_hook<moonshine::MoonshineModel, moonshine_ops, moonshine::load_into>,
                  .init_context = &moonshine::init_context,
                  .run = &moonshine::run,
                  .run_batch = &moonshine::run_batch});

}  // namespace auralith
