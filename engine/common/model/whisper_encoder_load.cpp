/*
 * Reads a Whisper-style encoder's settings from GGUF metadata, refuses values it does not support,
 * and binds the encoder's tensors by name and shape. The tensor tables give their extents as
 * symbols and the binding functions supply the actual sizes, so sizes must be read and checked
 * before tensors are bound. whisper_load_hparams covers only the front-end keys; the encoder sizes
 * come through a separate read and check pair. whisper_load_tensors binds the shared tensors, then
 * hands the repeated blocks to whisper_bind_encoder_blocks, which can also be called alone.
 */
#include "model/whisper_encoder_load.h"

#include <cstdio>
#include <string>

#include "model/metadata.h"
#include "model/tensor_binder.h"
#include "runtime/graph_step.h"
#include "runtime/log.h"

namespace auralith {
namespace {

constexpr char kOwner[] = "whisper";

// The sizes the tables name: width, feed-forward width, mel bands, positions,
// FFT size and bins.
enum : int32_t { kd, kf, km, kP, kN, kBins, kExtents };
// Each symbol holds an index into the extents array given to the binder, not a size, so one table
// serves encoders of any width.
constexpr Sym EncD{kd}, EncF{kf}, Mels{km}, EncPos{kP}, Fft{kN}, Bins{kBins};

#define ROW(Record, member, name, kind, ...) AURALITH_TENSOR_ROW(Record, member, name, kind, __VA_ARGS__)

using ET = WhisperEncoderTensors;
// Bound only when the binding asks for the file's front-end tables.
constexpr TensorRow kFrontendTables[] = {
    ROW(ET, mel_filterbank, "frontend.mel_filterbank", f32, Bins, Mels),
    ROW(ET, window, "frontend.window", f32, Fft),
};
// Shapes list the fastest-varying dimension first, as ggml does: a convolution weight is kernel,
// input channels, output channels, so its bias has the length of the last extent.
constexpr TensorRow kStem[] = {
    ROW(ET, conv0_w, "enc.conv.0.weight", conv, 3, Mels, EncD),    ROW(ET, conv0_b, "enc.conv.0.bias", f32, EncD),
    ROW(ET, conv1_w, "enc.conv.1.weight", conv, 3, EncD, EncD),    ROW(ET, conv1_b, "enc.conv.1.bias", f32, EncD),
    ROW(ET, enc_pos_emb, "enc.pos_emb.weight", f32, EncD, EncPos),
};

using EB = WhisperEncoderBlock;
// The key's bias, when the file has one, binds between the two halves.
constexpr TensorRow kBlockToKey[] = {
    ROW(EB, norm_attn_w, "norm_attn.weight", f32, EncD), ROW(EB, norm_attn_b, "norm_attn.bias", f32, EncD),
    ROW(EB, q_w, "attn.q.weight", matrix, EncD, EncD),   ROW(EB, q_b, "attn.q.bias", f32, EncD),
    ROW(EB, k_w, "attn.k.weight", matrix, EncD, EncD),
};
constexpr TensorRow kKeyBias[] = {ROW(EB, k_b, "attn.k.bias", f32, EncD)};
// Matrices are listed input first: fc1 widens EncD to EncF and fc2 brings it back, which is why
// their biases differ in length.
constexpr TensorRow kBlockFromValue[] = {
    ROW(EB, v_w, "attn.v.weight", matrix, EncD, EncD),     ROW(EB, v_b, "attn.v.bias", f32, EncD),
    ROW(EB, out_w, "attn.out.weight", matrix, EncD, EncD), ROW(EB, out_b, "attn.out.bias", f32, EncD),
    ROW(EB, norm_ffn_w, "norm_ffn.weight", f32, EncD),     ROW(EB, norm_ffn_b, "norm_ffn.bias", f32, EncD),
    ROW(EB, fc1_w, "ffn.fc1.weight", matrix, EncD, EncF),  ROW(EB, fc1_b, "ffn.fc1.bias", f32, EncF),
    ROW(EB, fc2_w, "ffn.fc2.weight", matrix, EncF, EncD),  ROW(EB, fc2_b, "ffn.fc2.bias", f32, EncD),
};

#undef ROW

// Stops at the first rule that fails. The status doubles as the condition because success is zero.
auralith_status check_frontend(const FrontendSettings &fe) {
    // Its windows' frames are held to the encoder's positions, not to a rate.
    if (auralith_status s = check_windowed_frontend_dimensions(fe, kOwner)) return s;
    if (auralith_status s = check_frontend_hop(fe, kOwner)) return s;
    if (fe.win_length != fe.n_fft) {
        return log_fail(AURALITH_STATUS_GGUF_LOAD_ERROR,
                        "whisper: frontend win_length (%d) != n_fft (%d); only full-length window is supported",
                        fe.win_length, fe.n_fft);
    }
    if (fe.fe_type != "mel")
        return log_fail(AURALITH_STATUS_GGUF_LOAD_ERROR, "whisper: unsupported frontend type \"%s\" (only \"mel\")",
                        fe.fe_type.c_str());
    if (fe.window != "hann" && fe.window != "hann_periodic") {
        return log_fail(AURALITH_STATUS_GGUF_LOAD_ERROR,
                        "whisper: unsupported frontend window \"%s\" (only \"hann\"/\"hann_periodic\" is supported)",
                        fe.window.c_str());
    }
    // The values are held by reference, so the table copies no strings and must not outlive the
    // settings. The rule for "normalize" is stricter than the one in whisper_logmel_frontend,
    // which also takes "per_utterance".
    const struct {
        const char *key;
        const std::string &value;
        const char *only;
    } names[] = {{"normalize", fe.normalize, "whisper_logmel"},
                 {"mel_norm", fe.mel_norm, "slaney"},
                 {"pad_mode", fe.pad_mode, "reflect"}};
    for (const auto &n : names) {
        if (n.value != n.only) {
            return log_fail(AURALITH_STATUS_GGUF_LOAD_ERROR,
                            "whisper: unsupported frontend %s \"%s\" (only \"%s\" is supported)", n.key,
                            n.value.c_str(), n.only);
        }
    }
    if (!fe.center) return log_fail(AURALITH_STATUS_GGUF_LOAD_ERROR, "whisper: non-centered STFT is not supported");
    // A NaN compares unequal to zero and is refused too.
    if (!(fe.dither == 0.0f)) {
        return log_fail(AURALITH_STATUS_GGUF_LOAD_ERROR,
                        "whisper: stt.frontend.dither=%g is not supported (frontend is deterministic; expected 0.0)",
                        double(fe.dither));
    }
    return AURALITH_STATUS_OK;
}

}  // namespace

auralith_status whisper_read_encoder_sizes(const gguf_context *ctx, const char *prefix, const char *owner,
                                           WhisperEncoderSizes &out) {
    const std::string p = prefix;
    // The prefix is joined as it stands, so it must bring its own separator: "a." gives
    // "a.n_layers". The strings live in this array because the call below holds only pointers into
    // them.
    const std::string keys[] = {p + "n_layers", p + "d_model",      p + "n_heads",
                                p + "ffn_dim",  p + "num_mel_bins", p + "max_source_positions"};
    return kv_req_sizes(ctx, owner,
                        {{keys[0].c_str(), &out.enc_n_layers},
                         {keys[1].c_str(), &out.enc_d_model},
                         {keys[2].c_str(), &out.enc_n_heads},
                         {keys[3].c_str(), &out.enc_ffn_dim},
                         {keys[4].c_str(), &out.num_mel_bins},
                         {keys[5].c_str(), &out.max_source_positions}},
                        HighSize::wrap);
}

// Relies on the wrapped reading above: a stored 2^31 arrives as a negative number and fails the
// positive test here.
auralith_status whisper_check_encoder_sizes(const WhisperEncoderSizes &s, const char *owner) {
    if (s.enc_n_layers <= 0 || s.enc_d_model <= 0 || s.enc_n_heads <= 0 || s.enc_ffn_dim <= 0 || s.num_mel_bins <= 0 ||
        s.max_source_positions <= 0) {
        return log_fail(AURALITH_STATUS_GGUF_LOAD_ERROR, "%s: encoder hparams must be positive", owner);
    }
    // The positive test has to come first, or zero heads would divide by zero. A width of 1280
    // with 20 heads passes at 64 per head; with 12 heads it leaves 8 and is refused.
    if (s.enc_d_model % s.enc_n_heads != 0) {
        return log_fail(AURALITH_STATUS_GGUF_LOAD_ERROR, "%s: encoder d_model (%d) not divisible by n_heads (%d)",
                        owner, s.enc_d_model, s.enc_n_heads);
    }
    return AURALITH_STATUS_OK;
}

// Leaves the encoder sizes in hp alone; the caller fills those before whisper_load_tensors.
auralith_status whisper_load_hparams(const gguf_context *ctx, WhisperHParams &hp) {
    if (!ctx) return AURALITH_STATUS_INVALID_ARGUMENT;
    // Any failure to read the keys is reported as a load error, whatever status the reader gave.
    if (read_frontend_settings(ctx, FrontendKeys{}, kOwner, hp)) return AURALITH_STATUS_GGUF_LOAD_ERROR;
    return check_frontend(hp);
}

auralith_status whisper_logmel_frontend(const FrontendSettings &fe, std::vector<float> &mel_filterbank,
                                        std::vector<float> &window, MelFrontend &out, bool &has_out) {
    if (fe.normalize != "whisper_logmel" && fe.normalize != "per_utterance") {
        auralith_log(AURALITH_LOG_ERROR, "whisper: unsupported fe_normalize='%s'", fe.normalize.c_str());
        return AURALITH_STATUS_GGUF_LOAD_ERROR;
    }
    // Both accepted names lead to the same "per_utterance" configuration, so the setting's own
    // spelling has no effect past the test above.
    MelConfig mc = mel_config_from(fe, fe.window.c_str(), "per_utterance");
    mc.zero_pad_end = true;
    mc.mel_filterbank = std::move(mel_filterbank);
    mc.window_table = std::move(window);
    // has_out says whether out holds a built front end. Without it, a first call would destroy one
    // that was never initialised.
    if (has_out) destroy_mel_frontend(out);
    mel_frontend_init(out, mc);
    has_out = true;
    return AURALITH_STATUS_OK;
}

auralith_status whisper_load_tensors(ggml_context *ctx, const WhisperHParams &hp, WhisperEncoderTensors &w,
                                     const WhisperEncoderBinding &binding) {
    if (!ctx) return AURALITH_STATUS_INVALID_ARGUMENT;
    int64_t x[kExtents];
    x[kd] = hp.enc_d_model, x[kf] = hp.enc_ffn_dim, x[km] = hp.num_mel_bins, x[kP] = hp.max_source_positions;
    // A real FFT of n samples has n / 2 + 1 distinct bins: 400 samples give 201.
    x[kN] = hp.n_fft, x[kBins] = hp.n_fft / 2 + 1;
    TensorBinder bind(ctx, binding.owner, x, kExtents);
    if (binding.frontend_tables) bind.bind(w, kFrontendTables);
    bind.bind(w, kStem);
    // The final norm's name varies by family, so its two tensors are fetched by a built name and
    // not through a constant table.
    const std::string norm = binding.final_norm;
    w.enc_norm_w = bind.get(norm + ".weight", WeightKind::f32, {x[kd]});
    w.enc_norm_b = bind.get(norm + ".bias", WeightKind::f32, {x[kd]});
    // The blocks are bound by a second binder with its own status, so a failure among the tensors
    // above must be returned here or it would be lost.
    if (bind.failed()) return bind.status();
    return whisper_bind_encoder_blocks(ctx, binding.owner, hp.enc_d_model, hp.enc_ffn_dim, hp.enc_n_layers,
                                       binding.key_bias, w.enc_blocks);
}

auralith_status whisper_bind_encoder_blocks(ggml_context *ctx, const char *owner, int64_t d, int64_t ffn,
                                            int32_t n_layers, bool key_bias, std::vector<WhisperEncoderBlock> &out) {
    // Block rows use only the width and feed-forward width. A row naming another symbol would find
    // an extent of 0 here, so the symbol would have to be filled in first.
    int64_t x[kExtents] = {};
    x[kd] = d, x[kf] = ffn;
    TensorBinder bind(ctx, owner, x, kExtents);
    // Replaces blocks from an earlier call. A depth of zero or less gives an empty list and skips
    // the loop.
    out.assign(size_t(n_layers > 0 ? n_layers : 0), {});
    for (int32_t i = 0; i < n_layers && !bind.failed(); ++i) {
        WhisperEncoderBlock &b = out[size_t(i)];
        // The block prefix and the row's name form the full tensor name: block 0 and
        // "attn.q.weight" give "enc.blocks.0.attn.q.weight".
        bind.bind(b, kBlockToKey, "enc.blocks.%d.", i);
        if (key_bias) bind.bind(b, kKeyBias, "enc.blocks.%d.", i);
        bind.bind(b, kBlockFromValue, "enc.blocks.%d.", i);
    }
    return bind.status();
}

}  // namespace auralith
