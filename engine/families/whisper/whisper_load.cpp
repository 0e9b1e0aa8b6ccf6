// Loading a Whisper model file: hyper-parameters with their checks, the
// log-mel front end, the tensor catalogue, capabilities and language tokens.
#include <cinttypes>
#include <climits>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <iterator>
#include <memory>

#include "blocks/graph_ops.h"
#include "model/context_budget.h"
#include "ggml-backend.h"
#include "ggml.h"
#include "gguf.h"
#include "model/family_load.h"
#include "model/metadata.h"
#include "model/registry_records.h"
#include "runtime/graph_step.h"
#include "whisper.h"

namespace auralith::whisper {
namespace {

constexpr char kOwner[] = "whisper";
// The per-run graphs and their header contexts are sized for depths like
// these; the largest published model has 32 of each.
constexpr int32_t kMaxLayers = 128;
// The front end builds its tables at load from these.
constexpr int32_t kMaxMels = 512;
constexpr int32_t kMaxFft = 16384;

constexpr ggml_type kMatrix[] = {GGML_TYPE_F32,  GGML_TYPE_F16,  GGML_TYPE_BF16, GGML_TYPE_Q4_0,
                                 GGML_TYPE_Q4_1, GGML_TYPE_Q5_0, GGML_TYPE_Q5_1, GGML_TYPE_Q8_0,
                                 GGML_TYPE_Q4_K, GGML_TYPE_Q5_K, GGML_TYPE_Q6_K};
constexpr ggml_type kConv[] = {GGML_TYPE_F32, GGML_TYPE_F16};
constexpr ggml_type kF32[] = {GGML_TYPE_F32};

enum class Kind { matrix, conv, f32 };

const EncDecNames kDecoderNames{"norm_ffn", "ffn.fc1", "ffn.fc2", false};

struct Binder {
    ggml_context *ctx;
    bool failed = false;

    ggml_tensor *operator()(const char *name, Kind kind, std::initializer_list<int64_t> shape) {
        if (failed) return nullptr;
        const ggml_type *types = kind == Kind::matrix ? kMatrix : kind == Kind::conv ? kConv : kF32;
        const size_t n_types = kind == Kind::matrix ? std::size(kMatrix) : kind == Kind::conv ? std::size(kConv) : 1;
        ggml_tensor *t = get_tensor_checked(ctx, name, types, n_types, shape.begin(), shape.size(), kOwner, nullptr);
        if (!t) failed = true;
        return t;
    }
    ggml_tensor *block(const char *format, int32_t index, Kind kind, std::initializer_list<int64_t> shape) {
        char name[128];
        std::snprintf(name, sizeof name, format, index);
        return (*this)(name, kind, shape);
    }
};

// A required UINT32 stored as the record's int32: 2^31 and above read as
// negative, which the positivity checks refuse.
auralith_status req_u32(const gguf_context *ctx, const char *key, int32_t &out) {
    uint32_t v = 0;
    if (auralith_status s = kv_req_u32(ctx, key, kOwner, v)) return s;
    out = int32_t(v);
    return AURALITH_STATUS_OK;
}

// An optional UINT32; absent keeps the field. A token id of 2^31 or more
// would otherwise read as "no such token".
auralith_status opt_u32(const gguf_context *ctx, const char *key, int32_t &out) {
    uint32_t v = 0;
    switch (kv_opt_u32(ctx, key, v)) {
        case KV_ABSENT:
            return AURALITH_STATUS_OK;
        case KV_READ:
            if (v > uint32_t(INT32_MAX))
                return log_fail(AURALITH_STATUS_GGUF_LOAD_ERROR, "whisper: %s (%u) is out of range", key, v);
            out = int32_t(v);
            return AURALITH_STATUS_OK;
        default:
            return log_fail(AURALITH_STATUS_GGUF_LOAD_ERROR, "whisper: KV %s has wrong type", key);
    }
}

auralith_status opt_f32(const gguf_context *ctx, const char *key, float def, float &out) {
    float v = 0.0f;
    switch (kv_opt_f32(ctx, key, v)) {
        case KV_ABSENT:
            out = def;
            return AURALITH_STATUS_OK;
        case KV_READ:
            out = v;
            return AURALITH_STATUS_OK;
        default:
            return log_fail(AURALITH_STATUS_GGUF_LOAD_ERROR, "whisper: KV %s has wrong type", key);
    }
}

auralith_status opt_list(const gguf_context *ctx, const char *key, std::vector<int32_t> &out) {
    if (kv_opt_i32_array(ctx, key, out) == KV_WRONG_TYPE) {
        return log_fail(AURALITH_STATUS_GGUF_LOAD_ERROR, "whisper: KV %s has wrong type (expected int32 array)", key);
    }
    return AURALITH_STATUS_OK;
}

auralith_status check_frontend(const WhisperHParams &hp) {
    if (hp.num_mels <= 0 || hp.sample_rate <= 0 || hp.n_fft <= 0 || hp.win_length <= 0 || hp.hop_length <= 0) {
        return log_fail(AURALITH_STATUS_GGUF_LOAD_ERROR, "whisper: frontend dimensions must be positive");
    }
    if (hp.win_length != hp.n_fft) {
        return log_fail(AURALITH_STATUS_GGUF_LOAD_ERROR,
                        "whisper: frontend win_length (%d) != n_fft (%d); only full-length window is supported",
                        hp.win_length, hp.n_fft);
    }
    if (hp.fe_type != "mel")
        return log_fail(AURALITH_STATUS_GGUF_LOAD_ERROR, "whisper: unsupported frontend type \"%s\" (only \"mel\")",
                        hp.fe_type.c_str());
    if (hp.window != "hann" && hp.window != "hann_periodic") {
        return log_fail(AURALITH_STATUS_GGUF_LOAD_ERROR,
                        "whisper: unsupported frontend window \"%s\" (only \"hann\"/\"hann_periodic\" is supported)",
                        hp.window.c_str());
    }
    if (hp.normalize != "whisper_logmel") {
        return log_fail(AURALITH_STATUS_GGUF_LOAD_ERROR,
                        "whisper: unsupported frontend normalize \"%s\" (only \"whisper_logmel\" is supported)",
                        hp.normalize.c_str());
    }
    if (hp.mel_norm != "slaney") {
        return log_fail(AURALITH_STATUS_GGUF_LOAD_ERROR,
                        "whisper: unsupported frontend mel_norm \"%s\" (only \"slaney\" is supported)",
                        hp.mel_norm.c_str());
    }
    if (hp.pad_mode != "reflect") {
        return log_fail(AURALITH_STATUS_GGUF_LOAD_ERROR,
                        "whisper: unsupported frontend pad_mode \"%s\" (only \"reflect\" is supported)",
                        hp.pad_mode.c_str());
    }
    if (!hp.center) return log_fail(AURALITH_STATUS_GGUF_LOAD_ERROR, "whisper: non-centered STFT is not supported");
    if (!(hp.dither == 0.0f)) {
        return log_fail(AURALITH_STATUS_GGUF_LOAD_ERROR,
                        "whisper: stt.frontend.dither=%g is not supported (frontend is deterministic; expected 0.0)",
                        double(hp.dither));
    }
    // The tables the front end builds at load grow with these.
    if (hp.num_mels > kMaxMels || hp.n_fft > kMaxFft) {
        return log_fail(AURALITH_STATUS_GGUF_LOAD_ERROR,
                        "whisper: frontend num_mels (%d) or n_fft (%d) exceeds the %d and %d the front end builds",
                        hp.num_mels, hp.n_fft, kMaxMels, kMaxFft);
    }
    return AURALITH_STATUS_OK;
}

auralith_status check_model(const WhisperHParams &hp) {
    if (hp.enc_n_layers <= 0 || hp.enc_d_model <= 0 || hp.enc_n_heads <= 0 || hp.enc_ffn_dim <= 0 ||
        hp.num_mel_bins <= 0 || hp.max_source_positions <= 0) {
        return log_fail(AURALITH_STATUS_GGUF_LOAD_ERROR, "whisper: encoder hparams must be positive");
    }
    if (hp.enc_d_model % hp.enc_n_heads != 0) {
        return log_fail(AURALITH_STATUS_GGUF_LOAD_ERROR, "whisper: encoder d_model (%d) not divisible by n_heads (%d)",
                        hp.enc_d_model, hp.enc_n_heads);
    }
    if (hp.dec_n_layers <= 0 || hp.dec_d_model <= 0 || hp.dec_n_heads <= 0 || hp.dec_ffn_dim <= 0 ||
        hp.max_target_positions <= 0 || hp.vocab_size <= 0) {
        return log_fail(AURALITH_STATUS_GGUF_LOAD_ERROR, "whisper: decoder hparams must be positive");
    }
    if (hp.dec_d_model % hp.dec_n_heads != 0) {
        return log_fail(AURALITH_STATUS_GGUF_LOAD_ERROR, "whisper: decoder d_model (%d) not divisible by n_heads (%d)",
                        hp.dec_d_model, hp.dec_n_heads);
    }
    if (hp.enc_d_model != hp.dec_d_model) {
        return log_fail(AURALITH_STATUS_GGUF_LOAD_ERROR,
                        "whisper: encoder d_model (%d) != decoder d_model (%d); cross-attention would mismatch",
                        hp.enc_d_model, hp.dec_d_model);
    }
    if (hp.enc_activation != "gelu" || hp.dec_activation != "gelu") {
        return log_fail(AURALITH_STATUS_GGUF_LOAD_ERROR,
                        "whisper: only \"gelu\" activation is supported (enc=\"%s\", dec=\"%s\")",
                        hp.enc_activation.c_str(), hp.dec_activation.c_str());
    }
    if (!hp.tie_word_embeddings) {
        return log_fail(
            AURALITH_STATUS_GGUF_LOAD_ERROR,
            "whisper: stt.whisper.decoder.tie_word_embeddings=false is not supported (no separate lm_head tensor in "
            "the catalog)");
    }
    if (hp.scale_embedding) {
        return log_fail(
            AURALITH_STATUS_GGUF_LOAD_ERROR,
            "whisper: stt.whisper.decoder.scale_embedding=true is not supported (decoder graph does not apply the "
            "sqrt(d_model) embed scale)");
    }
    if (hp.decoder_start_token_id < 0 || hp.no_timestamps_token_id < 0) {
        return log_fail(AURALITH_STATUS_GGUF_LOAD_ERROR,
                        "whisper: decoder_start_token_id / no_timestamps_token_id must be set");
    }
    if (hp.num_mels != hp.num_mel_bins) {
        return log_fail(AURALITH_STATUS_GGUF_LOAD_ERROR, "whisper: frontend num_mels (%d) != encoder num_mel_bins (%d)",
                        hp.num_mels, hp.num_mel_bins);
    }
    // Past the published checks: sizes the graphs are not built for, and ids
    // that would read outside the token embedding.
    if (hp.enc_n_layers > kMaxLayers || hp.dec_n_layers > kMaxLayers) {
        return log_fail(AURALITH_STATUS_GGUF_LOAD_ERROR,
                        "whisper: %d encoder and %d decoder layers exceed the %d the graphs hold", hp.enc_n_layers,
                        hp.dec_n_layers, kMaxLayers);
    }
    const struct {
        const char *what;
        int32_t id;
    } ids[] = {{"decoder_start_token_id", hp.decoder_start_token_id},
               {"no_timestamps_token_id", hp.no_timestamps_token_id},
               {"sot_token_id", hp.sot_token_id},
               {"transcribe_token_id", hp.transcribe_token_id},
               {"translate_token_id", hp.translate_token_id},
               {"prev_sot_token_id", hp.prev_sot_token_id}};
    for (const auto &e : ids) {
        if (e.id >= hp.vocab_size) {
            return log_fail(AURALITH_STATUS_GGUF_LOAD_ERROR, "whisper: %s %d is outside the vocabulary of %d", e.what,
                            e.id, hp.vocab_size);
        }
    }
    return AURALITH_STATUS_OK;
}

auralith_status load_into(WhisperModel &m, const ModelFile *file, const auralith_model_params *params,
                          gguf_context *&tensor_meta) {
    const gguf_context *meta = file->gguf;
    m.variant = file->variant.empty() ? "whisper" : file->variant;
    if (auralith_status s = whisper_load_model_hparams(meta, m.hp)) return s;
    if (auralith_status s = tokenizer_load(m.tok, meta)) return s;
    // Prompt and prefix text split as GPT-2 does whatever the file names.
    m.tok.pre_tokenizer = "gpt2";
    if (int64_t(m.tok.pieces.size()) > m.hp.vocab_size) {
        return log_fail(AURALITH_STATUS_GGUF_LOAD_ERROR,
                        "whisper: tokenizer has %zu pieces but the decoder vocabulary is %d", m.tok.pieces.size(),
                        m.hp.vocab_size);
    }

    const WhisperHParams &hp = m.hp;
    std::vector<float> bank, window;
    const size_t n_bank = size_t(hp.num_mels) * size_t(hp.n_fft / 2 + 1);
    if (load_common::read_tensor_data(meta, file, "frontend.mel_filterbank", n_bank, kOwner, bank) > 1 ||
        load_common::read_tensor_data(meta, file, "frontend.window", size_t(hp.n_fft), kOwner, window) > 1) {
        return AURALITH_STATUS_GGUF_LOAD_ERROR;
    }
    if (auralith_status s = whisper_logmel_frontend(hp, bank, window, m.frontend, m.has_frontend)) return s;

    gguf_init_params gp = {true, &m.weight_ctx};
    tensor_meta = gguf_init_from_file(file->path.c_str(), gp);
    if (!tensor_meta || !m.weight_ctx) return AURALITH_STATUS_GGUF_LOAD_ERROR;
    if (auralith_status s = whisper_load_model_tensors(m.weight_ctx, hp, m.w)) return s;

    ggml_backend_dev_t device = params ? static_cast<ggml_backend_dev_t>(params->device_handle) : nullptr;
    if (auralith_status s = select_backend(params ? params->backend_request : 0, device, kOwner, m.backends)) return s;
    m.primary_backend = m.backends.primary;
    m.backend_name = m.backends.primary ? ggml_backend_name(m.backends.primary) : backend_kind_name(m.backends.kind);
    const auralith_status placed =
        load_common::load_weights(file, tensor_meta, m.weight_ctx, m.backends, params, kOwner, m.storage);
    gguf_free(tensor_meta);
    tensor_meta = nullptr;
    if (placed) return placed;

    whisper_set_capabilities(m);
    set_context_budget(m.caps,
                       {hp.max_target_positions, hp.dec_n_layers, hp.dec_d_model,
                        2.0 * hp.hop_length * 1000.0 / hp.sample_rate, 2 * int64_t(hp.dec_n_layers) * hp.dec_d_model},
                       true);
    model_set_languages(m, {});
    if (auralith_status s = read_capabilities(meta, m.caps)) return s;
    if (auralith_status s = read_language_lists(meta, m)) return s;
    return whisper_language_table(m);
}

}  // namespace

WhisperModel::WhisperModel() { tok.eos_id = -1; }

WhisperModel::~WhisperModel() {
    if (weight_ctx) ggml_free(weight_ctx);
    guarded_buffer_free(storage.mapped_buffer);
    guarded_buffer_free(storage.own_buffer);
    storage.mapped_buffer = storage.own_buffer = nullptr;
    free_backend_set(backends);
    primary_backend = nullptr;
    if (has_frontend) destroy_mel_frontend(frontend);
    load_common::release_weight_storage(storage);
}

auralith_status whisper_load_hparams(const gguf_context *ctx, WhisperHParams &hp) {
    if (!ctx) return AURALITH_STATUS_INVALID_ARGUMENT;
    if (kv_req_string(ctx, "stt.frontend.type", kOwner, hp.fe_type) ||
        req_u32(ctx, "stt.frontend.num_mels", hp.num_mels) ||
        req_u32(ctx, "stt.frontend.sample_rate", hp.sample_rate) || req_u32(ctx, "stt.frontend.n_fft", hp.n_fft) ||
        req_u32(ctx, "stt.frontend.win_length", hp.win_length) ||
        req_u32(ctx, "stt.frontend.hop_length", hp.hop_length) ||
        kv_req_string(ctx, "stt.frontend.window", kOwner, hp.window) ||
        kv_req_string(ctx, "stt.frontend.normalize", kOwner, hp.normalize) ||
        opt_f32(ctx, "stt.frontend.dither", 0.0f, hp.dither) ||
        opt_f32(ctx, "stt.frontend.pre_emphasis", 0.0f, hp.pre_emphasis) ||
        opt_f32(ctx, "stt.frontend.f_min", 0.0f, hp.f_min) || opt_f32(ctx, "stt.frontend.f_max", 8000.0f, hp.f_max) ||
        kv_string_or(ctx, "stt.frontend.pad_mode", kOwner, "reflect", hp.pad_mode) ||
        kv_bool_or(ctx, "stt.frontend.center", kOwner, true, hp.center) ||
        kv_string_or(ctx, "stt.frontend.mel_norm", kOwner, "slaney", hp.mel_norm) ||
        opt_u32(ctx, "stt.frontend.chunk_length", hp.chunk_length) ||
        opt_u32(ctx, "stt.frontend.n_samples", hp.n_samples) ||
        opt_u32(ctx, "stt.frontend.nb_max_frames", hp.nb_max_frames)) {
        return AURALITH_STATUS_GGUF_LOAD_ERROR;
    }
    return check_frontend(hp);
}

auralith_status whisper_load_model_hparams(const gguf_context *ctx, WhisperHParams &hp) {
    if (!ctx) return AURALITH_STATUS_INVALID_ARGUMENT;
    const struct {
        const char *key;
        int32_t &field;
    } encoder[] = {
        {"stt.whisper.encoder.n_layers", hp.enc_n_layers},
        {"stt.whisper.encoder.d_model", hp.enc_d_model},
        {"stt.whisper.encoder.n_heads", hp.enc_n_heads},
        {"stt.whisper.encoder.ffn_dim", hp.enc_ffn_dim},
        {"stt.whisper.encoder.num_mel_bins", hp.num_mel_bins},
        {"stt.whisper.encoder.max_source_positions", hp.max_source_positions},
    };
    for (const auto &k : encoder) {
        if (req_u32(ctx, k.key, k.field)) return AURALITH_STATUS_GGUF_LOAD_ERROR;
    }
    if (kv_req_string(ctx, "stt.whisper.encoder.activation", kOwner, hp.enc_activation)) {
        return AURALITH_STATUS_GGUF_LOAD_ERROR;
    }
    const struct {
        const char *key;
        int32_t &field;
    } decoder[] = {
        {"stt.whisper.decoder.n_layers", hp.dec_n_layers},
        {"stt.whisper.decoder.d_model", hp.dec_d_model},
        {"stt.whisper.decoder.n_heads", hp.dec_n_heads},
        {"stt.whisper.decoder.ffn_dim", hp.dec_ffn_dim},
        {"stt.whisper.decoder.max_target_positions", hp.max_target_positions},
        {"stt.whisper.decoder.vocab_size", hp.vocab_size},
    };
    for (const auto &k : decoder) {
        if (req_u32(ctx, k.key, k.field)) return AURALITH_STATUS_GGUF_LOAD_ERROR;
    }
    if (kv_req_string(ctx, "stt.whisper.decoder.activation", kOwner, hp.dec_activation) ||
        kv_bool_or(ctx, "stt.whisper.decoder.tie_word_embeddings", kOwner, true, hp.tie_word_embeddings) ||
        kv_bool_or(ctx, "stt.whisper.decoder.scale_embedding", kOwner, false, hp.scale_embedding) ||
        req_u32(ctx, "stt.whisper.decoder_start_token_id", hp.decoder_start_token_id) ||
        req_u32(ctx, "stt.whisper.no_timestamps_token_id", hp.no_timestamps_token_id) ||
        opt_u32(ctx, "stt.whisper.sot_token_id", hp.sot_token_id) ||
        opt_u32(ctx, "stt.whisper.transcribe_token_id", hp.transcribe_token_id) ||
        opt_u32(ctx, "stt.whisper.translate_token_id", hp.translate_token_id) ||
        opt_u32(ctx, "stt.whisper.prev_sot_token_id", hp.prev_sot_token_id)) {
        return AURALITH_STATUS_GGUF_LOAD_ERROR;
    }
    if (hp.sot_token_id < 0) hp.sot_token_id = hp.decoder_start_token_id;
    if (opt_list(ctx, "stt.whisper.suppress_tokens", hp.suppress_tokens) ||
        opt_list(ctx, "stt.whisper.begin_suppress_tokens", hp.begin_suppress_tokens)) {
        return AURALITH_STATUS_GGUF_LOAD_ERROR;
    }
    if (auralith_status s = whisper_load_hparams(ctx, hp)) return s;
    if (kv_bool_or(ctx, "stt.capability.lang_detect", kOwner, false, hp.lang_detect) ||
        kv_bool_or(ctx, "stt.capability.translate", kOwner, false, hp.translate) ||
        kv_bool_or(ctx, "stt.capability.timestamps", kOwner, false, hp.timestamps)) {
        return AURALITH_STATUS_GGUF_LOAD_ERROR;
    }
    return check_model(hp);
}

auralith_status whisper_logmel_frontend(const WhisperHParams &hp, std::vector<float> &mel_filterbank,
                                        std::vector<float> &window, MelFrontend &out, bool &has_out) {
    MelConfig mc;
    mc.sample_rate = hp.sample_rate;
    mc.n_mels = hp.num_mels;
    mc.n_fft = hp.n_fft;
    mc.win_length = hp.win_length;
    mc.hop_length = hp.hop_length;
    mc.pre_emphasis = hp.pre_emphasis;
    mc.f_min = hp.f_min;
    mc.f_max = hp.f_max;
    mc.pad_mode = hp.pad_mode;
    mc.window = hp.window;
    if (hp.normalize != "whisper_logmel" && hp.normalize != "per_utterance") {
        auralith_log(AURALITH_LOG_ERROR, "whisper: unsupported fe_normalize='%s'", hp.normalize.c_str());
        return AURALITH_STATUS_GGUF_LOAD_ERROR;
    }
    mc.normalize = "per_utterance";
    mc.mel_filterbank = std::move(mel_filterbank);
    mc.window_table = std::move(window);
    if (has_out) destroy_mel_frontend(out);
    mel_frontend_init(out, mc);
    has_out = true;
    return AURALITH_STATUS_OK;
}

void whisper_set_capabilities(WhisperModel &m) {
    m.caps.sample_rate = 16000;
    m.caps.timestamp_granularity = AURALITH_TIMESTAMPS_SEGMENT;
    m.caps.lang_detect = true;
    m.caps.translate = true;
    m.caps.features |= 0x0F | FEATURE_VOCABULARY | FEATURE_CONTEXT_PROMPT | FEATURE_TRANSCRIPT_PREFIX;
}

auralith_status whisper_load_tensors(ggml_context *ctx, const WhisperHParams &hp, WhisperTensors &w) {
    if (!ctx) return AURALITH_STATUS_INVALID_ARGUMENT;
    Binder get{ctx};
    const int64_t d = hp.enc_d_model, f = hp.enc_ffn_dim, m = hp.num_mel_bins, P = hp.max_source_positions,
                  N = hp.n_fft, K = N / 2 + 1;
    w.mel_filterbank = get("frontend.mel_filterbank", Kind::f32, {K, m});
    w.window = get("frontend.window", Kind::f32, {N});
    w.conv0_w = get("enc.conv.0.weight", Kind::conv, {3, m, d});
    w.conv0_b = get("enc.conv.0.bias", Kind::f32, {d});
    w.conv1_w = get("enc.conv.1.weight", Kind::conv, {3, d, d});
    w.conv1_b = get("enc.conv.1.bias", Kind::f32, {d});
    w.enc_pos_emb = get("enc.pos_emb.weight", Kind::f32, {d, P});
    w.enc_norm_w = get("enc.final_norm.weight", Kind::f32, {d});
    w.enc_norm_b = get("enc.final_norm.bias", Kind::f32, {d});
    w.enc_blocks.assign(size_t(hp.enc_n_layers), {});
    for (int32_t i = 0; i < hp.enc_n_layers && !get.failed; ++i) {
        WhisperEncoderBlock &b = w.enc_blocks[size_t(i)];
        b.norm_attn_w = get.block("enc.blocks.%d.norm_attn.weight", i, Kind::f32, {d});
        b.norm_attn_b = get.block("enc.blocks.%d.norm_attn.bias", i, Kind::f32, {d});
        b.q_w = get.block("enc.blocks.%d.attn.q.weight", i, Kind::matrix, {d, d});
        b.q_b = get.block("enc.blocks.%d.attn.q.bias", i, Kind::f32, {d});
        b.k_w = get.block("enc.blocks.%d.attn.k.weight", i, Kind::matrix, {d, d});
        b.v_w = get.block("enc.blocks.%d.attn.v.weight", i, Kind::matrix, {d, d});
        b.v_b = get.block("enc.blocks.%d.attn.v.bias", i, Kind::f32, {d});
        b.out_w = get.block("enc.blocks.%d.attn.out.weight", i, Kind::matrix, {d, d});
        b.out_b = get.block("enc.blocks.%d.attn.out.bias", i, Kind::f32, {d});
        b.norm_ffn_w = get.block("enc.blocks.%d.norm_ffn.weight", i, Kind::f32, {d});
        b.norm_ffn_b = get.block("enc.blocks.%d.norm_ffn.bias", i, Kind::f32, {d});
        b.fc1_w = get.block("enc.blocks.%d.ffn.fc1.weight", i, Kind::matrix, {d, f});
        b.fc1_b = get.block("enc.blocks.%d.ffn.fc1.bias", i, Kind::f32, {f});
        b.fc2_w = get.block("enc.blocks.%d.ffn.fc2.weight", i, Kind::matrix, {f, d});
        b.fc2_b = get.block("enc.blocks.%d.ffn.fc2.bias", i, Kind::f32, {d});
    }
    return get.failed ? AURALITH_STATUS_GGUF_LOAD_ERROR : AURALITH_STATUS_OK;
}

auralith_status whisper_load_model_tensors(ggml_context *ctx, const WhisperHParams &hp, WhisperTensors &w) {
    if (!ctx) return AURALITH_STATUS_INVALID_ARGUMENT;
    if (auralith_status s = whisper_load_tensors(ctx, hp, w)) return s;
    Binder get{ctx};
    const int64_t D = hp.dec_d_model, F = hp.dec_ffn_dim, V = hp.vocab_size, T = hp.max_target_positions;
    w.token_embd = get("dec.token_embd.weight", Kind::matrix, {D, V});
    w.dec_pos_emb = get("dec.pos_emb.weight", Kind::f32, {D, T});
    w.dec_norm_w = get("dec.final_norm.weight", Kind::f32, {D});
    w.dec_norm_b = get("dec.final_norm.bias", Kind::f32, {D});
    w.dec_blocks.assign(size_t(hp.dec_n_layers), {});
    for (int32_t i = 0; i < hp.dec_n_layers && !get.failed; ++i) {
        WhisperDecoderBlock &b = w.dec_blocks[size_t(i)];
        for (const EncDecTensorSpec &t : encdec_block_tensors("dec.blocks.%d.", i, kDecoderNames, D, F)) {
            b.*t.member = t.rank == 2
                              ? get(t.name.c_str(), t.matrix ? Kind::matrix : Kind::f32, {t.shape[0], t.shape[1]})
                              : get(t.name.c_str(), Kind::f32, {t.shape[0]});
        }
    }
    return get.failed ? AURALITH_STATUS_GGUF_LOAD_ERROR : AURALITH_STATUS_OK;
}

auralith_status whisper_language_table(WhisperModel &m) {
    m.language_codes.clear();
    m.language_token_ids.clear();
    for (const std::string &code : m.languages) {
        if (code.empty()) continue;
        m.language_codes.push_back(code);
        if (!m.caps.lang_detect) continue;
        const std::string piece = "<|" + code + "|>";
        const int32_t id = tokenizer_token_id(m.tok, piece);
        if (id < 0)
            return log_fail(AURALITH_STATUS_GGUF_LOAD_ERROR,
                            "whisper: language '%s' has no '%s' token in tokenizer vocab", code.c_str(), piece.c_str());
        m.language_token_ids.push_back(id);
    }
    return AURALITH_STATUS_OK;
}

bool accepts_ext(const auralith_model *, int kind, uint32_t tag) {
    return kind == 0 && tag == AURALITH_WHISPER_RUN_EXT_TAG;
}

auralith_status load(const ModelFile *file, const auralith_model_params *params, auralith_model **out) {
    return load_family_model<WhisperModel>(whisper_ops, file, params, out, load_into);
}

}  // namespace auralith::whisper

namespace auralith {
namespace {

constexpr arch_ops make_whisper_ops() {
    arch_ops ops{};
    ops.name = "whisper";
    ops.load = &whisper::load;
    ops.init_context = &whisper::init_context;
    ops.run = &whisper::run;
    ops.run_batch = &whisper::run_batch;
    ops.accepts_ext = &whisper::accepts_ext;
    ops.pre_run = &whisper::pre_run;
    return ops;
}

}  // namespace

const arch_ops whisper_ops = make_whisper_ops();

}  // namespace auralith
