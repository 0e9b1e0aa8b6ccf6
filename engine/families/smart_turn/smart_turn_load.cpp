// Smart Turn's load hook: its keys and their checks, the Whisper front end
// and encoder binding, the head's tensor table, and its record.
#include <climits>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "blocks/graph_ops.h"
#include "ggml.h"
#include "gguf.h"
#include "model/family_load.h"
#include "model/metadata.h"
#include "model/registry_records.h"
#include "model/tensor_binder.h"
#include "runtime/graph_step.h"
#include "runtime/log.h"
#include "smart_turn.h"

namespace auralith::smart_turn {
namespace {

constexpr char kDefaultVariant[] = "smart-turn-v3.2";
constexpr char kPrefix[] = "stt.smart_turn.";

enum : int32_t { kd, kC, kD, kE, kExtents };
constexpr Sym Width{kd}, PoolC{kC}, ClsD{kD}, ClsE{kE};

#define ROW(member, name, kind, ...) AURALITH_TENSOR_ROW(SmartTurnHead, member, name, kind, __VA_ARGS__)
constexpr TensorRow kHead[] = {
    ROW(pool0_w, "head.pool.0.weight", matrix, Width, PoolC),
    ROW(pool0_b, "head.pool.0.bias", f32, PoolC),
    ROW(pool2_w, "head.pool.2.weight", matrix, PoolC, 1),
    ROW(pool2_b, "head.pool.2.bias", f32, 1),
    ROW(cls0_w, "head.cls.0.weight", matrix, Width, ClsD),
    ROW(cls0_b, "head.cls.0.bias", f32, ClsD),
    ROW(cls1_w, "head.cls.1.weight", f32, ClsD),
    ROW(cls1_b, "head.cls.1.bias", f32, ClsD),
    ROW(cls4_w, "head.cls.4.weight", matrix, ClsD, ClsE),
    ROW(cls4_b, "head.cls.4.bias", f32, ClsE),
    ROW(cls6_w, "head.cls.6.weight", matrix, ClsE, 1),
    ROW(cls6_b, "head.cls.6.bias", f32, 1),
};
#undef ROW

auralith_status read_keys(const gguf_context *meta, Model &m) {
    WhisperHParams &hp = m.hp;
    if (auralith_status s = whisper_read_encoder_sizes(meta, "stt.smart_turn.encoder.", kOwner, hp)) return s;
    if (auralith_status s =
            kv_req_size(meta, "stt.smart_turn.max_audio_samples", kOwner, m.max_audio_samples, HighSize::wrap))
        return s;
    const std::string p = kPrefix;
    if (auralith_status s = kv_string_or(meta, (p + "encoder.activation").c_str(), kOwner, "gelu", hp.enc_activation))
        return s;
    if (auralith_status s = kv_req_f32(meta, (p + "threshold").c_str(), kOwner, m.threshold)) return s;
    if (auralith_status s = kv_bool_or(meta, (p + "waveform_normalize").c_str(), kOwner, true, m.waveform_normalize))
        return s;
    return kv_req_f32(meta, (p + "waveform_normalize_eps").c_str(), kOwner, m.waveform_normalize_eps);
}

auralith_status check_keys(const Model &m) {
    const WhisperHParams &hp = m.hp;
    if (hp.enc_n_layers < 1 || hp.enc_d_model < 1 || hp.enc_n_heads < 1 || hp.enc_ffn_dim < 1 ||
        hp.max_source_positions < 1 || hp.enc_d_model % hp.enc_n_heads != 0)
        return log_fail(AURALITH_STATUS_GGUF_LOAD_ERROR, "%s: invalid encoder hparams", kOwner);
    // Deeper than the graph holds, and the block table would be sized from
    // the key before any tensor is looked at.
    if (auralith_status s = check_layer_caps(kOwner, hp.enc_n_layers, kWhisperEncoderGraph, 0, kWhisperEncoderGraph))
        return s;
    if (hp.enc_activation != "gelu") {
        return log_fail(AURALITH_STATUS_GGUF_LOAD_ERROR, "%s: unsupported encoder activation \"%s\"", kOwner,
                        hp.enc_activation.c_str());
    }
    if (hp.num_mels != hp.num_mel_bins || hp.sample_rate != 16000) {
        return log_fail(AURALITH_STATUS_GGUF_LOAD_ERROR, "%s: front end does not match the encoder (%d mels, %d Hz)",
                        kOwner, hp.num_mels, hp.sample_rate);
    }
    const int64_t n = m.max_audio_samples, frames = 2 * int64_t(hp.max_source_positions);
    if (n < 1 || n % hp.hop_length != 0 || n / hp.hop_length != frames) {
        return log_fail(AURALITH_STATUS_GGUF_LOAD_ERROR, "%s: max_audio_samples %d does not give %lld mel frames",
                        kOwner, m.max_audio_samples, (long long)frames);
    }
    // Past the published checks: every clip fills the window, so a window the
    // front end cannot frame fails every call and a vast one allocates its
    // buffers and attention in full for the shortest clip.
    const int64_t shortest = hp.n_fft / 2 + 1, longest = int64_t(kMaxClipSeconds) * hp.sample_rate;
    if (n < shortest || n > longest || hp.max_source_positions > kMaxEncoderPositions) {
        return log_fail(AURALITH_STATUS_GGUF_LOAD_ERROR,
                        "%s: max_audio_samples %d is outside what a run holds (%lld to %lld samples, at most %d "
                        "encoder positions)",
                        kOwner, m.max_audio_samples, (long long)shortest, (long long)longest, kMaxEncoderPositions);
    }
    if (!(m.threshold >= 0.0f && m.threshold <= 1.0f) || !(m.waveform_normalize_eps > 0.0f) ||
        !usable_norm_eps(m.waveform_normalize_eps))
        return log_fail(AURALITH_STATUS_GGUF_LOAD_ERROR, "%s: invalid threshold or normalisation eps", kOwner);
    return AURALITH_STATUS_OK;
}

auralith_status build_frontend(Model &m, const ModelFile *file) {
    const WhisperHParams &hp = m.hp;
    std::vector<float> bank, window;
    const size_t bank_n = size_t(hp.num_mel_bins) * size_t(hp.n_fft / 2 + 1);
    if (load_common::read_tensor_data(file->gguf, file, "frontend.mel_filterbank", bank_n, kOwner, bank) != 0 ||
        load_common::read_tensor_data(file->gguf, file, "frontend.window", size_t(hp.n_fft), kOwner, window) != 0)
        return log_fail(AURALITH_STATUS_GGUF_LOAD_ERROR,
                        "%s: frontend.mel_filterbank / frontend.window missing or unreadable", kOwner);
    return whisper_logmel_frontend(hp, bank, window, m.frontend, m.has_frontend);
}

auralith_status bind_head(ggml_context *ctx, Model &m) {
    ggml_tensor *sized[3] = {};
    const char *names[3] = {"head.pool.0.weight", "head.cls.0.weight", "head.cls.4.weight"};
    for (int i = 0; i < 3; ++i) {
        sized[i] = ggml_get_tensor(ctx, names[i]);
        if (!sized[i]) {
            // The general line names the tensor, the family's says what it is.
            auralith_log(AURALITH_LOG_ERROR, "%s: missing tensor \"%s\"", kOwner, names[i]);
            return log_fail(AURALITH_STATUS_GGUF_LOAD_ERROR, "%s: missing head tensors", kOwner);
        }
    }
    // A size past int32 cannot match the table's shape, which refuses it.
    const auto width = [](const ggml_tensor *t) { return t->ne[1] > INT32_MAX ? int32_t(-1) : int32_t(t->ne[1]); };
    m.head_c = width(sized[0]);
    m.head_d = width(sized[1]);
    m.head_e = width(sized[2]);
    const int64_t x[kExtents] = {m.hp.enc_d_model, m.head_c, m.head_d, m.head_e};
    TensorBinder bind(ctx, kOwner, x, kExtents);
    bind.bind(m.head, kHead);
    return bind.status();
}

auralith_status fill(Model &m, const ModelFile *f, const auralith_model_params *p, gguf_context *&tensor_meta) {
    m.variant = f->variant.empty() ? kDefaultVariant : f->variant;
    if (auralith_status s = read_keys(f->gguf, m)) return s;
    if (auralith_status s = whisper_load_hparams(f->gguf, m.hp)) {
        auralith_log(AURALITH_LOG_ERROR, "%s: Whisper front-end metadata rejected", kOwner);
        return s;
    }
    if (auralith_status s = check_keys(m)) return s;
    if (auralith_status s = build_frontend(m, f)) return s;
    if (open_tensor_meta(f, m.weight_ctx, tensor_meta)) {
        return log_fail(AURALITH_STATUS_GGUF_LOAD_ERROR, "%s: failed to reopen \"%s\" for tensor data", kOwner,
                        f->path.c_str());
    }
    if (auralith_status s = whisper_load_tensors(m.weight_ctx, m.hp, m.enc)) return s;
    if (auralith_status s = bind_head(m.weight_ctx, m)) return s;
    if (auralith_status s = place_family_weights(m, f, tensor_meta, m.weight_ctx, p, kOwner, m.backends, m.storage))
        return s;
    bool unused = false;
    apply_flash_attn_env(m.flash, unused);
    m.caps.features |= FEATURE_BASE;
    m.roles = ROLE_TURN;
    m.info.max_audio_samples = m.max_audio_samples;
    m.info.threshold = double(m.threshold);
    return AURALITH_STATUS_OK;
}

}  // namespace

auralith_status smart_turn_load(const ModelFile *file, const auralith_model_params *params, auralith_model **out) {
    return load_family_model<Model>(smart_turn_ops, file, params, out, fill);
}

}  // namespace auralith::smart_turn

namespace auralith {

const turn_ops smart_turn_turn_ops = checked_turn_ops<&smart_turn::smart_turn_info, &smart_turn::smart_turn_new_session,
                                                      &smart_turn::smart_turn_score_clip, nullptr, nullptr, nullptr>();

const arch_ops smart_turn_ops =
    make_family_ops("smart_turn", {.load = &smart_turn::smart_turn_load, .turn = &smart_turn_turn_ops});

}  // namespace auralith
