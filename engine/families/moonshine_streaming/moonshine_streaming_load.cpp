// Loading a moonshine_streaming model file: the hyper-parameters with their
// checks, the tokenizer and the weights.
#include <algorithm>
#include <string>

#include "ggml.h"
#include "gguf.h"
#include "model/family_load.h"
#include "model/metadata.h"
#include "model/registry_records.h"
#include "model/tensor_binder.h"
#include "moonshine_streaming.h"
#include "runtime/log.h"

namespace auralith::moonshine_streaming {
namespace {

// Turns a GGUF file into a loaded model of this family and publishes the family's entry points.
// The load runs in a fixed order: shared start-up, hyper-parameters with their checks, tensor
// metadata, binding by name and shape, a tokenizer check, then placing the weights; the first
// failure ends it with that step's status. Checked hyper-parameters steer the rest: they supply
// the extents the tensor tables refer to by symbol, and they decide whether the adapter projection
// is bound. The ops table at the end ties this load to the run and stream functions defined
// elsewhere in the family.
constexpr char kOwner[] = "moonshine_streaming";

// The enumerators index the extent array x in moonshine_streaming_load_tensors, and a Sym in a
// table row is looked up there by the same number. A new extent goes before kExtents, which sizes
// the array, and needs its own assignment to x, or its rows would be checked against zero.
enum : int32_t { kE, kH, kF, kL, kP, kD, kG, kV, kExtents };
constexpr Sym E{kE}, L{kL}, P{kP}, D{kD}, V{kV};

#define ROW(Record, member, name, kind, ...) AURALITH_TENSOR_ROW(Record, member, name, kind, __VA_ARGS__)

// Shapes are in ggml order, fastest dimension first, so a convolution reads as kernel, input
// channels, output channels. The first convolution widens E to 2 * E and the second brings it back
// to E, which is why each bias has the length of its own convolution's last dimension. With
// frame_len 80, linear.weight is 80 x E: it maps one frame of samples to one vector.
constexpr TensorRow kEmbedder[] = {
    ROW(MoonshineStreamingWeights, log_k, "enc.embedder.comp.log_k", f32, 1),
    ROW(MoonshineStreamingWeights, linear_w, "enc.embedder.linear.weight", matrix, L, E),
    ROW(MoonshineStreamingWeights, conv1_w, "enc.embedder.conv1.weight", conv, 5, E, 2 * E),
    ROW(MoonshineStreamingWeights, conv1_b, "enc.embedder.conv1.bias", f32, 2 * E),
    ROW(MoonshineStreamingWeights, conv2_w, "enc.embedder.conv2.weight", conv, 5, 2 * E, E),
    ROW(MoonshineStreamingWeights, conv2_b, "enc.embedder.conv2.bias", f32, E),
    ROW(MoonshineStreamingWeights, enc_final_norm_w, "enc.final_norm.weight", f32, E),
};

// One row of encoder width E for each of the P positions. Being E wide and not D wide, the table
// belongs to the frames before any projection.
constexpr TensorRow kPositions[] = {ROW(MoonshineStreamingWeights, pos_emb, "adapter.pos_emb.weight", matrix, E, P)};
// Kept apart from the other tables because it is bound only when adapter_has_proj is set.
constexpr TensorRow kProjection[] = {ROW(MoonshineStreamingWeights, proj, "adapter.proj.weight", matrix, E, D)};
// lm_head has its own tensor of the same shape as token_embd; check_hparams refuses files that
// declare the two tied.
constexpr TensorRow kDecoderEnds[] = {
    ROW(MoonshineStreamingWeights, token_embd, "dec.token_embd.weight", matrix, D, V),
    ROW(MoonshineStreamingWeights, dec_final_norm_w, "dec.final_norm.weight", f32, D),
    ROW(MoonshineStreamingWeights, lm_head, "dec.lm_head.weight", matrix, D, V),
};

#undef ROW

bool positive(std::initializer_list<int32_t> v) {
    return std::all_of(v.begin(), v.end(), [](int32_t x) { return x > 0; });
}

// Reports the first rule that is broken, and the order matters: the sizes are known to be positive
// before they are multiplied or cast to size_t, and the length of sliding_windows is settled
// before the loop indexes it.
auralith_status check_hparams(const MoonshineStreamingHParams &hp) {
    constexpr auralith_status bad = AURALITH_STATUS_GGUF_LOAD_ERROR;
    if (!positive({hp.enc_n_layers, hp.enc_d_model, hp.enc_n_heads, hp.enc_head_dim, hp.enc_ffn_dim}))
        return log_fail(bad, "moonshine_streaming: encoder hparams must be positive");
    // The product is taken in 64 bits, because two large 32-bit values could wrap and pass. The
    // encoder's heads may together be narrower than the model: 8 heads of 32 give 256, which fits
    // a d_model of 320.
    if (int64_t(hp.enc_d_model) < int64_t(hp.enc_n_heads) * hp.enc_head_dim)
        return log_fail(bad, "moonshine_streaming: encoder d_model (%d) < n_heads (%d) * head_dim (%d)", hp.enc_d_model,
                        hp.enc_n_heads, hp.enc_head_dim);
    if (!positive({hp.dec_n_layers, hp.dec_d_model, hp.dec_n_heads, hp.dec_head_dim, hp.dec_ffn_dim,
                   hp.max_position_embeddings, hp.vocab_size}))
        return log_fail(bad, "moonshine_streaming: decoder hparams must be positive");
    // Stricter than the encoder's rule: 8 heads of 32 are accepted only with a decoder d_model of
    // exactly 256.
    if (int64_t(hp.dec_d_model) != int64_t(hp.dec_n_heads) * hp.dec_head_dim)
        return log_fail(bad, "moonshine_streaming: decoder d_model (%d) != n_heads (%d) * head_dim (%d)",
                        hp.dec_d_model, hp.dec_n_heads, hp.dec_head_dim);
    if (hp.enc_activation != "gelu")
        return log_fail(bad, "moonshine_streaming: only \"gelu\" encoder activation supported (got \"%s\")",
                        hp.enc_activation.c_str());
    if (hp.dec_activation != "silu")
        return log_fail(bad, "moonshine_streaming: only \"silu\" decoder activation supported (got \"%s\")",
                        hp.dec_activation.c_str());
    if (hp.tie_word_embeddings)
        return log_fail(bad,
                        "moonshine_streaming: tie_word_embeddings=true is not supported (reference always carries a "
                        "separate proj_out.weight)");
    if (hp.attention_bias) return log_fail(bad, "moonshine_streaming: attention_bias=true is not supported");
    // Written as a negated range so that NaN, which fails both comparisons, is refused too.
    if (!(hp.partial_rotary_factor > 0.0f && hp.partial_rotary_factor <= 1.0f))
        return log_fail(bad, "moonshine_streaming: invalid partial_rotary_factor=%g (expected (0, 1])",
                        double(hp.partial_rotary_factor));
    if (hp.frontend_type != "raw")
        return log_fail(bad, "moonshine_streaming: unsupported frontend type \"%s\" (only \"raw\")",
                        hp.frontend_type.c_str());
    // load_into counts on this rate when it turns samples into milliseconds at 16 a millisecond.
    if (hp.sample_rate != 16000)
        return log_fail(bad, "moonshine_streaming: unsupported sample_rate=%d (only 16000 Hz)", hp.sample_rate);
    if (hp.frame_len < 1) return log_fail(bad, "moonshine_streaming: invalid encoder frame_len=%d", hp.frame_len);
    // Four frames of frame_len samples make an encoder frame: at most 1000 a
    // second (real files take 320 samples, 50 a second).
    if (hp.frame_len < 4)
        return log_fail(bad, "moonshine_streaming: encoder frame_len=%d gives more than 1000 encoder frames a second",
                        hp.frame_len);
    // The array is flat, with layer i's left reach at 2 * i and its right reach at 2 * i + 1, so 6
    // layers need 12 entries. Readers of the array, here and in the encoder's mask upload, index
    // it without a further bounds check.
    if (hp.sliding_windows.size() != size_t(2) * size_t(hp.enc_n_layers))
        return log_fail(bad, "moonshine_streaming: encoder.sliding_windows length %zu != 2 * n_layers (%d)",
                        hp.sliding_windows.size(), hp.enc_n_layers);
    // The reader presets encoder_hidden_size to d_model, so this can fail only for a file that
    // states a different value.
    if (hp.encoder_hidden_size != hp.enc_d_model)
        return log_fail(bad, "moonshine_streaming: encoder_hidden_size (%d) disagrees with encoder.d_model (%d)",
                        hp.encoder_hidden_size, hp.enc_d_model);
    // Only the lower bound is tested here; the upper bound against vocab_size follows further
    // down.
    if (hp.bos_token_id < 0 || hp.eos_token_id < 0 || hp.pad_token_id < 0 || hp.decoder_start_token_id < 0)
        return log_fail(bad, "moonshine_streaming: special token IDs must be set");
    // What the graphs rely on beyond the list above: a query that sees no
    // key would give NaN, and unequal widths need the projection.
    for (int32_t i = 0; i < hp.enc_n_layers; ++i) {
        const int32_t left = hp.sliding_windows[size_t(2 * i)], right = hp.sliding_windows[size_t(2 * i + 1)];
        if (left < 1 || right < 0 || left > (1 << 20) || right > (1 << 20))
            return log_fail(bad,
                            "moonshine_streaming: encoder layer %d window (%d, %d) leaves a frame without keys "
                            "(left must be in [1, 2^20], right in [0, 2^20])",
                            i, left, right);
    }
    // Samples per encoder frame (4 x frame_len) and the windows' sample offsets stay within 32 bits.
    if (hp.frame_len > (1 << 20))
        return log_fail(bad, "moonshine_streaming: encoder frame_len=%d above the 2^20 the stream supports",
                        hp.frame_len);
    // Without a projection the encoder's vectors go to the decoder's cross attention at their own
    // width, so the two widths have to be equal.
    if (!hp.adapter_has_proj && hp.enc_d_model != hp.dec_d_model)
        return log_fail(bad, "moonshine_streaming: enc_h (%d) != dec_h (%d) but adapter_has_proj=false", hp.enc_d_model,
                        hp.dec_d_model);
    // Valid ids run from 0 to vocab_size - 1, so an id equal to vocab_size is refused as well.
    for (int32_t id : {hp.bos_token_id, hp.eos_token_id, hp.pad_token_id, hp.decoder_start_token_id}) {
        if (id >= hp.vocab_size)
            return log_fail(bad, "moonshine_streaming: special token id %d is outside the vocabulary (%d)", id,
                            hp.vocab_size);
    }
    if (hp.pad_head_dim_to_multiple_of < 0 || hp.pad_head_dim_to_multiple_of > 1024)
        return log_fail(bad, "moonshine_streaming: pad_head_dim_to_multiple_of=%d out of range [0, 1024]",
                        hp.pad_head_dim_to_multiple_of);
    // The negated comparisons also refuse NaN, which a plain "<= 0" test would let through.
    if (!(hp.rope_theta > 0.0f) || !(hp.cmvn_eps > 0.0f) || !usable_norm_eps(hp.cmvn_eps))
        return log_fail(bad, "moonshine_streaming: rope_theta and cmvn_eps must be positive");
    return check_layer_caps(kOwner, hp.enc_n_layers, kEncoderGraph, hp.dec_n_layers, kDecoderGraph);
}

// Fills m step by step and hands the opened tensor metadata back through tensor_meta. The early
// returns rely on the OK status being zero. After a failure m may be partly filled.
auralith_status load_into(MoonshineStreamingModel &m, const ModelFile *file, const auralith_model_params *params,
                          gguf_context *&tensor_meta) {
    m.caps.streaming = true;
    if (auralith_status s = start_asr_model(m, file, "moonshine-streaming", FEATURE_BASE)) return s;
    // Set after start_asr_model, so it replaces whatever that call left in the field.
    m.caps.timestamp_granularity = AURALITH_TIMESTAMPS_NONE;
    if (auralith_status s = moonshine_streaming_read_hparams(file->gguf, m.hp)) return s;
    const int64_t p = m.hp.max_position_embeddings, l = m.hp.frame_len;
    // An encoder frame is 4 * l samples, or l / 4 ms at 16 kHz, and the position table allows p
    // frames. With l = 80 and p = 4096 that is 4096 * 80 / 4 = 81920 ms. The other term limits a
    // frame's share to 250 ms and takes over once l exceeds 1000. The 64-bit operands keep the
    // products from overflowing.
    m.caps.max_audio_ms = p > 0 && l > 0 ? std::min(p * 250, p * l / 4) : 0;
    if (auralith_status s = open_tensor_meta(file, m.weight_ctx, tensor_meta)) return s;
    if (auralith_status s = moonshine_streaming_load_tensors(m.weight_ctx, m.hp, m.w)) return s;
    // Fewer pieces than vocabulary entries are accepted; more are not, since the surplus pieces
    // would have ids the decoder's output cannot produce.
    if (int64_t(m.tok.pieces.size()) > m.hp.vocab_size) {
        return log_fail(AURALITH_STATUS_GGUF_LOAD_ERROR,
                        "moonshine_streaming: tokenizer has %zu pieces but the vocabulary has %d", m.tok.pieces.size(),
                        m.hp.vocab_size);
    }
    // Comes last so that no weights are placed for a file whose hyper-parameters, tensor shapes or
    // tokenizer were refused.
    return place_family_weights(m, file, tensor_meta, m.weight_ctx, params, kOwner, m.backends, m.storage);
}

// Both the kind and the tag have to match. The model is not consulted, so the answer is the same
// for every model of the family.
bool accepts_ext(const auralith_model *, int kind, uint32_t tag) { return kind == 1 && tag == kStreamTag; }

}  // namespace

// The key readers return nonzero on failure, so each || chain stops at the first bad key and the
// function returns the one load error. Fields after that key are then left as they were, and hp
// should not be used. The chains are split where an optional key takes its default from a value
// that has just been read.
auralith_status moonshine_streaming_read_hparams(const gguf_context *ctx, MoonshineStreamingHParams &hp) {
    if (!ctx) return AURALITH_STATUS_INVALID_ARGUMENT;
    constexpr auralith_status bad = AURALITH_STATUS_GGUF_LOAD_ERROR;
    constexpr HighSize wrap = HighSize::wrap;
    const auto size = [&](const char *key, int32_t &out) { return kv_req_size(ctx, key, kOwner, out, wrap); };
    // Takes its default from out itself: the caller stores the fallback first, and an absent key
    // leaves it in place.
    const auto opt = [&](const char *key, int32_t &out) { return kv_opt_size(ctx, key, kOwner, out); };
    if (size("stt.moonshine_streaming.encoder.n_layers", hp.enc_n_layers) ||
        size("stt.moonshine_streaming.encoder.d_model", hp.enc_d_model) ||
        size("stt.moonshine_streaming.encoder.n_heads", hp.enc_n_heads))
        return bad;
    // Must follow the read of n_heads and precede the optional n_kv_heads: a file without that key
    // gets as many key/value heads as query heads.
    hp.enc_n_kv_heads = hp.enc_n_heads;
    if (opt("stt.moonshine_streaming.encoder.n_kv_heads", hp.enc_n_kv_heads) ||
        size("stt.moonshine_streaming.encoder.head_dim", hp.enc_head_dim) ||
        size("stt.moonshine_streaming.encoder.ffn_dim", hp.enc_ffn_dim) ||
        kv_req_string(ctx, "stt.moonshine_streaming.encoder.activation", kOwner, hp.enc_activation) ||
        kv_req_f32(ctx, "stt.moonshine_streaming.encoder.frame_ms", kOwner, hp.frame_ms) ||
        size("stt.moonshine_streaming.encoder.frame_len", hp.frame_len) ||
        kv_req_i32_array(ctx, "stt.moonshine_streaming.encoder.sliding_windows", kOwner, hp.sliding_windows) ||
        size("stt.moonshine_streaming.decoder.n_layers", hp.dec_n_layers) ||
        size("stt.moonshine_streaming.decoder.d_model", hp.dec_d_model) ||
        size("stt.moonshine_streaming.decoder.n_heads", hp.dec_n_heads))
        return bad;
    // Same default as on the encoder side, again placed between the two reads.
    hp.dec_n_kv_heads = hp.dec_n_heads;
    if (opt("stt.moonshine_streaming.decoder.n_kv_heads", hp.dec_n_kv_heads) ||
        size("stt.moonshine_streaming.decoder.head_dim", hp.dec_head_dim) ||
        size("stt.moonshine_streaming.decoder.ffn_dim", hp.dec_ffn_dim) ||
        kv_req_string(ctx, "stt.moonshine_streaming.decoder.activation", kOwner, hp.dec_activation) ||
        size("stt.moonshine_streaming.decoder.vocab_size", hp.vocab_size) ||
        size("stt.moonshine_streaming.decoder.max_position_embeddings", hp.max_position_embeddings) ||
        kv_bool_or(ctx, "stt.moonshine_streaming.decoder.tie_word_embeddings", kOwner, false, hp.tie_word_embeddings) ||
        size("stt.moonshine_streaming.bos_token_id", hp.bos_token_id) ||
        size("stt.moonshine_streaming.eos_token_id", hp.eos_token_id) ||
        size("stt.moonshine_streaming.pad_token_id", hp.pad_token_id) ||
        size("stt.moonshine_streaming.decoder_start_token_id", hp.decoder_start_token_id) ||
        kv_opt_float(ctx, "stt.moonshine_streaming.partial_rotary_factor", kOwner, hp.partial_rotary_factor) ||
        kv_opt_float(ctx, "stt.moonshine_streaming.rope_theta", kOwner, hp.rope_theta) ||
        kv_bool_or(ctx, "stt.moonshine_streaming.attention_bias", kOwner, false, hp.attention_bias) ||
        opt("stt.moonshine_streaming.pad_head_dim_to_multiple_of", hp.pad_head_dim_to_multiple_of) ||
        kv_opt_float(ctx, "stt.moonshine_streaming.cmvn_eps", kOwner, hp.cmvn_eps))
        return bad;
    // Presetting the encoder's width makes a file without this key pass the equality check in
    // check_hparams.
    hp.encoder_hidden_size = hp.enc_d_model;
    if (opt("stt.moonshine_streaming.encoder_hidden_size", hp.encoder_hidden_size) ||
        kv_bool_or(ctx, "stt.moonshine_streaming.adapter_has_proj", kOwner, false, hp.adapter_has_proj) ||
        kv_req_string(ctx, "stt.frontend.type", kOwner, hp.frontend_type) ||
        size("stt.frontend.sample_rate", hp.sample_rate) ||
        kv_bool_or(ctx, "stt.capability.lang_detect", kOwner, false, hp.cap_lang_detect) ||
        kv_bool_or(ctx, "stt.capability.translate", kOwner, false, hp.cap_translate) ||
        kv_bool_or(ctx, "stt.capability.timestamps", kOwner, false, hp.cap_timestamps) ||
        kv_bool_or(ctx, "stt.capability.streaming", kOwner, true, hp.cap_streaming))
        return bad;
    // Ending with the checks means a caller that gets OK holds values that were both read and
    // validated.
    return check_hparams(hp);
}

// Expects hp to have passed check_hparams: layer counts are cast to size_t here without a test.
// The single bind calls are not checked; their combined outcome is read from bind.status() at the
// end.
auralith_status moonshine_streaming_load_tensors(ggml_context *ctx, const MoonshineStreamingHParams &hp,
                                                 MoonshineStreamingWeights &w) {
    if (!ctx) return AURALITH_STATUS_INVALID_ARGUMENT;
    int64_t x[kExtents] = {};
    // kH is the total width of the attention heads, which may be smaller than kE, so the two need
    // separate extents. With 8 heads of 32 in a 320-wide encoder, kH is 256 and kE is 320.
    x[kE] = hp.enc_d_model, x[kH] = int64_t(hp.enc_n_heads) * hp.enc_head_dim, x[kF] = hp.enc_ffn_dim;
    x[kL] = hp.frame_len, x[kP] = hp.max_position_embeddings, x[kD] = hp.dec_d_model, x[kG] = hp.dec_ffn_dim;
    x[kV] = hp.vocab_size;
    TensorBinder bind(ctx, kOwner, x, kExtents);
    bind.bind(w, kEmbedder);
    bind_encdec_encoder_layers(bind, w.enc_layers, hp.enc_n_layers, "enc.blocks.%d.", kEncDecEncoderLayer<kE, kH, kF>);
    bind.bind(w, kPositions);
    // Skipped when the file declares no projection, so the missing tensor does not count as an
    // error.
    if (hp.adapter_has_proj) bind.bind(w, kProjection);
    bind.bind(w, kDecoderEnds);
    // bind_encdec_blocks is given no layer count, so the vector must have its final size first.
    // assign also clears tensor pointers left from an earlier call.
    w.dec_layers.assign(size_t(hp.dec_n_layers), {});
    bind_encdec_blocks(bind, w.dec_layers, "dec.blocks.%d.", encdec_gated_bias_free_names(), hp.dec_d_model,
                       hp.dec_ffn_dim);
    return bind.status();
}

}  // namespace auralith::moonshine_streaming

namespace auralith {

// The load hook takes this very object as a template argument, which needs only its identity and
// not its finished value. Designated initializers have to stay in the order in which the members
// are declared.
const arch_ops moonshine_streaming_ops = make_family_ops(
    "moonshine_streaming",
    {.load = &family_load_hook<moonshine_streaming::MoonshineStreamingModel, moonshine_streaming_ops,
                               moonshine_streaming::load_into>,
     .init_context = &moonshine_streaming::init_context,
     .run = &moonshine_streaming::run,
     .run_batch = &moonshine_streaming::run_batch,
     .accepts_ext = &moonshine_streaming::accepts_ext,
     .stream = claimed_stream_slots<&moonshine_streaming::stream_info, &moonshine_streaming::stream_begin,
                                    &moonshine_streaming::stream_feed, &moonshine_streaming::stream_finish,
                                    &moonshine_streaming::stream_reset>()});

}  // namespace auralith
