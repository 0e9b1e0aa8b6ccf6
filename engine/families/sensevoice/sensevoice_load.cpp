// Loading a SenseVoice file: keys, tokenizer, the two SANM stacks and the
// CTC head, and the filterbank front end built with the file's CMVN vectors.
#include <algorithm>
#include <climits>
#include <cstdint>
#include <string>

#include "ggml-backend.h"
#include "gguf.h"
#include "model/family_load.h"
#include "model/metadata.h"
#include "model/registry_records.h"
#include "model/tensor_binder.h"
#include "runtime/graph_step.h"
#include "runtime/log.h"
#include "sensevoice.h"

namespace auralith::sensevoice {
namespace {

// Builds a ready SenseVoiceModel from a GGUF file, with load_into driving the steps and the first
// nonzero status ending the load. The order matters: the tokenizer's piece count sizes the CTC
// head, so it is read before any tensor is bound. sensevoice_read_hparams checks the sizes before
// they shape tensors. The filterbank comes last because its CMVN vectors are read back out of the
// placed weights.
constexpr char kOwner[] = "sensevoice";
constexpr auralith_status kBad = AURALITH_STATUS_GGUF_LOAD_ERROR;

FrontendKeys frontend_keys() {
    FrontendKeys k;
    k.fbank_keys = true;
    return k;
}

// These are slots in the extents array that build_sensevoice_weights fills, and kExtents is its
// length. A new symbol goes before kExtents and needs its value set there, or it stays zero.
enum : int32_t { kDin, kD, kV, kExtents };
constexpr Sym Din{kDin}, D{kD}, V{kV};
#define ROW(member, name, kind, ...) AURALITH_TENSOR_ROW(SenseVoiceWeights, member, name, kind, __VA_ARGS__)
constexpr TensorRow kInputRows[] = {
    ROW(cmvn_shift, "frontend.cmvn.shift", f32, Din),
    ROW(cmvn_scale, "frontend.cmvn.scale", f32, Din),
    ROW(embed, "enc.embed.weight", f32, Din, kPrefixRows),
};
// The weight is d_model by vocabulary, so ggml_mul_mat turns each encoder frame into one score per
// token. The bias adds one value per token.
constexpr TensorRow kHeadRows[] = {
    ROW(ctc_w, "ctc.head.weight", matrix, D, V),
    ROW(ctc_b, "ctc.head.bias", f32, V),
};
#undef ROW

// Pairs a metadata key with the field it fills. The same table drives both the reading and the
// range check, so a new entry gets both. The two event/emotion rows are not listed because
// PrefixRows fixes them at 1 and 2.
struct PrefixKey {
    const char *key;
    int32_t SenseVoiceHParams::*field;
};
constexpr PrefixKey kPrefixKeys[] = {
    {"stt.sensevoice.special.lang_auto", &SenseVoiceHParams::lang_auto},
    {"stt.sensevoice.special.lang_zh", &SenseVoiceHParams::lang_zh},
    {"stt.sensevoice.special.lang_en", &SenseVoiceHParams::lang_en},
    {"stt.sensevoice.special.lang_yue", &SenseVoiceHParams::lang_yue},
    {"stt.sensevoice.special.lang_ja", &SenseVoiceHParams::lang_ja},
    {"stt.sensevoice.special.lang_ko", &SenseVoiceHParams::lang_ko},
    {"stt.sensevoice.special.lang_nospeech", &SenseVoiceHParams::lang_nospeech},
    {"stt.sensevoice.special.withitn", &SenseVoiceHParams::withitn},
    {"stt.sensevoice.special.woitn", &SenseVoiceHParams::woitn},
};

auralith_status check_hparams(const SenseVoiceHParams &hp) {
    // n_blocks must be at least 2, while tp_blocks may be 0 for a model without the second stack's
    // layers.
    if (hp.n_blocks <= 1 || hp.tp_blocks < 0 || hp.d_model <= 0 || hp.d_input <= 0 || hp.n_heads <= 0 || hp.d_ff <= 0 ||
        hp.kernel_size <= 0 || hp.kernel_size % 2 == 0) {
        return log_fail(kBad,
                        "sensevoice: encoder hparams invalid (n_blocks=%d tp_blocks=%d d_model=%d d_input=%d "
                        "n_heads=%d d_ff=%d kernel=%d — kernel must be positive and odd)",
                        hp.n_blocks, hp.tp_blocks, hp.d_model, hp.d_input, hp.n_heads, hp.d_ff, hp.kernel_size);
    }
    // Attention splits d_model evenly among the heads: 512 over 4 heads gives 128 each, while 512
    // over 6 is refused.
    if (hp.d_model % hp.n_heads != 0) {
        return log_fail(kBad, "sensevoice: encoder d_model (%d) not divisible by n_heads (%d)", hp.d_model, hp.n_heads);
    }
    // Both stacks share one graph; widths stay within what its products hold.
    // Summed wide: a file may give either count as large as int32 holds.
    const int32_t layers = int32_t(std::min<int64_t>(int64_t(hp.n_blocks) + hp.tp_blocks, INT32_MAX));
    if (auralith_status s = check_layer_caps(kOwner, layers, kEncoderGraph, 0, GraphSize{0, 0, 0})) return s;
    for (int32_t w : {hp.d_model, hp.d_ff, hp.d_input, hp.kernel_size}) {
        if (w > kMaxLayerWidth) {
            return log_fail(kBad, "sensevoice: a layer width (%d) exceeds the %d the graphs hold", w, kMaxLayerWidth);
        }
    }
    if (auralith_status s = check_fbank_dimensions(hp, kOwner)) return s;
    // One stacked frame joins lfr_m mel frames, so 80 mels with lfr_m 7 need d_input 560. The
    // features tensor is d_input wide, and any other value would misalign every frame after the
    // first. The comparison multiplies in 64 bits so that a large product cannot wrap into a
    // match.
    if (int64_t(hp.d_input) != int64_t(hp.num_mels) * hp.lfr_m) {
        return log_fail(kBad, "sensevoice: encoder d_input (%d) must equal num_mels (%d) × lfr_m (%d) = %d", hp.d_input,
                        hp.num_mels, hp.lfr_m, hp.num_mels * hp.lfr_m);
    }
    const std::pair<const std::string &, const char *> names[] = {
        {hp.attention_type, "sensevoice: unsupported attention type \"%s\" (only \"sanm\" is implemented)"},
        {hp.fe_type, "sensevoice: unsupported frontend type \"%s\" (only \"kaldi_fbank_lfr\" is implemented)"},
        {hp.window, "sensevoice: unsupported frontend window \"%s\" (only \"hamming\" is implemented)"},
        {hp.normalize, "sensevoice: unsupported frontend normalize \"%s\" (only \"per_feature\" is implemented)"},
        {hp.fbank_style, "sensevoice: unsupported fbank_style \"%s\" (only \"kaldi_htk\" is implemented)"},
    };
    // Entries pair with names by index, so both arrays must keep the same order and length.
    const char *wanted[] = {"sanm", "kaldi_fbank_lfr", "hamming", "per_feature", "kaldi_htk"};
    for (size_t i = 0; i < std::size(names); ++i) {
        if (names[i].first != wanted[i]) return log_fail(kBad, names[i].second, names[i].first.c_str());
    }
    // The prefix indices are rows of a 16-row table that the graph gathers from.
    for (const PrefixKey &k : kPrefixKeys) {
        const int32_t row = hp.*k.field;
        // Rows 0 to 15 pass; 16 and negative values fail here, before the graph could gather
        // outside the table.
        if (row < 0 || row >= kPrefixRows) {
            return log_fail(kBad, "sensevoice: %s (%d) is not a row of the %d-row prefix table", k.key, row,
                            kPrefixRows);
        }
    }
    return AURALITH_STATUS_OK;
}

// Copies a weight from backend memory into a host vector. The weights must already be placed, and
// the tensor must hold at least n floats, since the size read comes from n and not from the
// tensor.
auralith_status read_cmvn(const ggml_tensor *t, int32_t n, std::vector<float> &out) {
    out.assign(size_t(n), 0.0f);
    ggml_backend_tensor_get(t, out.data(), 0, out.size() * sizeof(float));
    return AURALITH_STATUS_OK;
}

auralith_status load_into(SenseVoiceModel &m, const ModelFile *file, const auralith_model_params *params,
                          gguf_context *&tensor_meta) {
    const gguf_context *meta = file->gguf;
    // A file that names no variant is given a default one.
    m.variant = file->variant.empty() ? "sensevoice-small" : file->variant;
    m.backend_name.clear();
    m.caps.features |= FEATURE_ITN | FEATURE_BASE;
    m.caps.sample_rate = 16000;
    m.caps.translate = false;
    m.caps.timestamp_granularity = AURALITH_TIMESTAMPS_NONE;
    if (auralith_status s = read_capabilities(meta, m.caps)) return s;
    if (auralith_status s = read_language_lists(meta, m)) return s;
    if (auralith_status s = tokenizer_load(m.tok, meta)) return s;
    SenseVoiceHParams &hp = m.hparams;
    if (auralith_status s = sensevoice_read_hparams(meta, hp)) return s;
    // Set after read_capabilities, so the trained window replaces whatever limit that call may
    // have stored.
    m.caps.max_audio_ms = kTrainedMs;
    // The vocabulary size is the number of tokenizer pieces, not a metadata key. It must be set
    // before build_sensevoice_weights, which refuses a value below 1.
    hp.vocab_size = int32_t(m.tok.pieces.size());

    if (auralith_status s = open_tensor_meta(file, m.weight_ctx, tensor_meta)) return s;
    if (auralith_status s = build_sensevoice_weights(m.weight_ctx, hp, m.weights)) return s;
    if (auralith_status s =
            place_family_weights(m, file, tensor_meta, m.weight_ctx, params, kOwner, m.backends, m.storage))
        return s;
    // The tensor metadata is needed only until the weights are placed. tensor_meta refers to the
    // caller's pointer, so clearing it after the free keeps the caller from using or freeing it
    // again.
    gguf_free(tensor_meta);
    tensor_meta = nullptr;

    // Both CMVN vectors hold d_input values, one for each value of a stacked frame and not one per
    // mel band. They must be filled before the config is moved into the filterbank.
    KaldiFbankConfig fc = fbank_config(hp, hp.d_input);
    fc.apply_cmvn = true;
    read_cmvn(m.weights.cmvn_shift, hp.d_input, fc.cmvn_shift);
    read_cmvn(m.weights.cmvn_scale, hp.d_input, fc.cmvn_scale);
    m.fbank = kaldi_fbank_init(std::move(fc));
    return AURALITH_STATUS_OK;
}

}  // namespace

auralith_status sensevoice_read_hparams(const gguf_context *ctx, SenseVoiceHParams &hp) {
    if (!ctx) return AURALITH_STATUS_INVALID_ARGUMENT;
    // The readers return nonzero on failure, so the chain stops at the first bad key and every
    // such failure becomes the same load error. Only normalize_before is given a fallback, true.
    if (kv_req_sizes(ctx, kOwner,
                     {{"stt.sensevoice.encoder.n_blocks", &hp.n_blocks},
                      {"stt.sensevoice.encoder.tp_blocks", &hp.tp_blocks},
                      {"stt.sensevoice.encoder.d_model", &hp.d_model},
                      {"stt.sensevoice.encoder.d_input", &hp.d_input},
                      {"stt.sensevoice.encoder.n_heads", &hp.n_heads},
                      {"stt.sensevoice.encoder.d_ff", &hp.d_ff},
                      {"stt.sensevoice.encoder.kernel_size", &hp.kernel_size},
                      {"stt.sensevoice.encoder.sanm_shift", &hp.sanm_shift}}) ||
        kv_req_string(ctx, "stt.sensevoice.encoder.attention_type", kOwner, hp.attention_type) ||
        kv_bool_or(ctx, "stt.sensevoice.encoder.normalize_before", kOwner, true, hp.normalize_before)) {
        return kBad;
    }
    for (const PrefixKey &k : kPrefixKeys) {
        if (kv_req_size(ctx, k.key, kOwner, hp.*k.field, HighSize::wrap)) return kBad;
    }
    if (read_frontend_settings(ctx, frontend_keys(), kOwner, hp)) return kBad;
    // The check runs last because it compares encoder sizes with front-end settings, such as
    // d_input with num_mels and lfr_m.
    return check_hparams(hp);
}

auralith_status build_sensevoice_weights(ggml_context *weights, const SenseVoiceHParams &hp, SenseVoiceWeights &w) {
    if (!weights) return AURALITH_STATUS_INVALID_ARGUMENT;
    if (hp.vocab_size < 1) {
        return log_fail(kBad, "sensevoice: build_sensevoice_weights called before tokenizer load (vocab_size=%d)",
                        hp.vocab_size);
    }
    int64_t x[kExtents] = {};
    x[kDin] = hp.d_input, x[kD] = hp.d_model, x[kV] = hp.vocab_size;
    TensorBinder bind(weights, kOwner, x, kExtents);
    if (!bind.bind(w, kInputRows)) return bind.status();
    const SanmStackShape shape{hp.n_blocks, hp.tp_blocks, hp.d_input, hp.d_model, hp.d_ff, hp.kernel_size};
    if (auralith_status s = load_sanm_stack(weights, shape, kOwner, w.stack)) return s;
    // The return value can be dropped here because the next line returns the binder's own status.
    bind.bind(w, kHeadRows);
    return bind.status();
}

}  // namespace auralith::sensevoice

namespace auralith {

// The record names itself as a template argument of its load hook. That uses the object's identity
// and not its value, so it is fine while the initialiser is still running.
const arch_ops sensevoice_ops = make_family_ops(
    "sensevoice", {.load = &family_load_hook<sensevoice::SenseVoiceModel, sensevoice_ops, sensevoice::load_into>,
                   .init_context = &sensevoice::init_context,
                   .run = &sensevoice::run,
                   .run_batch = &sensevoice::run_batch});

}  // namespace auralith
