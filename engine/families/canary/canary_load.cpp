// Loading a canary model file: hyper-parameters, special and language token
// ids, tokenizer, front end, weights, and the batch-norm fold done once so
// that runs need not repeat it.
#include <cinttypes>
#include <iterator>
#include <string>
#include <unordered_set>

#include "canary.h"
#include "ggml-backend.h"
#include "ggml.h"
#include "gguf.h"
#include "model/context_budget.h"
#include "model/family_load.h"
#include "model/metadata.h"
#include "model/registry_records.h"
#include "model/tensor_binder.h"
#include "model/token_ids.h"
#include "runtime/graph_step.h"
#include "runtime/log.h"

namespace auralith::canary {
namespace {

// Turns a GGUF file's metadata and tensors into a CanaryModel that the run hooks can use.
// load_into sets the order: capabilities, language lists and tokenizer, then canary_read_hparams,
// which ends in validate, then the derived limits and token-id checks, then the mel front end, and
// last the tensors. Later steps share the one CanaryHParams, so a size is bounded before a binder,
// a graph or the front end relies on it. Weights are placed on the backends before they are
// folded, fused and repacked. A step that fails hands back its status, which ends the load.
constexpr char kOwner[] = "canary";
// The four float settings are required; the file gives no fixed window.
constexpr FrontendKeys kFrontendKeys = {true, false, false};

// The family's sizes, as the tensor tables name them.
enum : int32_t { kD, kDd, kV, kP, kExtents };
// Indexes into the extents array that canary_load_tensors fills: D stands for the encoder width,
// Dd for the decoder width and V for the rows of the token embedding. kP gets no symbol because no
// row below names it; it travels as a template argument. kExtents sizes the array, so it must stay
// last.
constexpr Sym D{kD}, Dd{kDd}, V{kV};

#define ROW(Record, member, name, kind, ...) AURALITH_TENSOR_ROW(Record, member, name, kind, __VA_ARGS__)

// Bound only when encoder_decoder_proj is set; it takes encoder frames of width D to the decoder's
// width Dd.
constexpr TensorRow kProjection[] = {
    ROW(CanaryTensors, proj_w, "enc.proj.weight", matrix, D, Dd),
    ROW(CanaryTensors, proj_b, "enc.proj.bias", f32, Dd),
};

// These rows name V, so they can be bound only after canary_load_tensors has set that extent from
// the token embedding.
constexpr TensorRow kHead[] = {
    ROW(CanaryTensors, norm_w, "dec.norm.weight", f32, Dd),
    ROW(CanaryTensors, norm_b, "dec.norm.bias", f32, Dd),
    ROW(CanaryTensors, head_w, "dec.head.weight", matrix, Dd, V),
    ROW(CanaryTensors, head_b, "dec.head.bias", f32, V),
};

#undef ROW

const EncDecNames kDecoderNames{"norm3", "ffn.up", "ffn.down", true, "norm1", "self_attn.o", "norm2", "cross_attn.o"};

// The member pointer lets one table drive both the reading in canary_read_hparams and the range
// check in check_file_token_ids, so a new id needs one row here and a field in CanaryHParams.
struct SpecialKey {
    const char *key;
    int32_t CanaryHParams::*field;
    bool required;
};
// A required id must be present and non-negative. An optional one may be negative, which the
// prompt builders take as absent: a prompt that needs it comes out empty, except that a negative
// translate_id falls back to transcribe_id.
constexpr SpecialKey kSpecialKeys[] = {
    {"stt.canary.special.startoftranscript_id", &CanaryHParams::startoftranscript_id, true},
    {"stt.canary.special.endoftext_id", &CanaryHParams::endoftext_id, true},
    {"stt.canary.special.pad_id", &CanaryHParams::pad_id, true},
    {"stt.canary.special.startofcontext_id", &CanaryHParams::startofcontext_id, false},
    {"stt.canary.special.nospeech_id", &CanaryHParams::nospeech_id, false},
    {"stt.canary.special.pnc_id", &CanaryHParams::pnc_id, false},
    {"stt.canary.special.nopnc_id", &CanaryHParams::nopnc_id, false},
    {"stt.canary.special.itn_id", &CanaryHParams::itn_id, false},
    {"stt.canary.special.noitn_id", &CanaryHParams::noitn_id, false},
    {"stt.canary.special.timestamp_id", &CanaryHParams::timestamp_id, false},
    {"stt.canary.special.notimestamp_id", &CanaryHParams::notimestamp_id, false},
    {"stt.canary.special.diarize_id", &CanaryHParams::diarize_id, false},
    {"stt.canary.special.nodiarize_id", &CanaryHParams::nodiarize_id, false},
    {"stt.canary.special.spkchange_id", &CanaryHParams::spkchange_id, false},
    {"stt.canary.special.audioseparator_id", &CanaryHParams::audioseparator_id, false},
    {"stt.canary.special.transcribe_id", &CanaryHParams::transcribe_id, false},
    {"stt.canary.special.translate_id", &CanaryHParams::translate_id, false},
};

// Far more languages than any model names (Whisper's list has about a hundred).
constexpr size_t kMaxLanguages = 1024;

// v & (v - 1) clears the lowest set bit, so only a single-bit value gives zero: 512 & 511 is 0,
// while 400 & 399 is 384. The caller must have ruled out zero and negative values first, because
// zero passes and v - 1 overflows for the smallest int32.
bool power_of_two(int32_t v) { return (v & (v - 1)) == 0; }

// Builds the parallel vectors hp.languages and hp.language_ids. The two lists only propose codes;
// a code becomes a language of the model when the file also holds an id key for it.
auralith_status read_languages(const gguf_context *ctx, const std::vector<std::string> &general, CanaryHParams &hp) {
    std::vector<std::string> codes;
    std::unordered_set<std::string> seen;
    // The tokenizer's codes come first, which fixes the order of hp.languages. With {en, de} here
    // and {de, fr} in general, the candidates are en, de, fr.
    const std::vector<std::string> *lists[] = {&hp.lang_codes, &general};
    for (const std::vector<std::string> *list : lists) {
        for (const std::string &c : *list) {
            // insert reports false for a code already seen, so a duplicate neither counts towards
            // the cap nor gets a second entry.
            if (!seen.insert(c).second) continue;
            // Each language is looked up among the keys: the count stays small.
            if (codes.size() == kMaxLanguages) {
                // The size is tested before the push, so 1024 distinct codes pass and the next new
                // one fails.
                return log_fail(AURALITH_STATUS_GGUF_LOAD_ERROR, "%s: more than %zu distinct languages", kOwner,
                                kMaxLanguages);
            }
            codes.push_back(c);
        }
    }
    for (const std::string &code : codes) {
        const std::string key = "stt.canary.special.lang." + code + "_id";
        int32_t id = -1;
        // An absent key matches neither test below, so a listed language without an id is dropped
        // without an error, and a run that names it is refused as unsupported.
        const int r = kv_opt_int(ctx, key.c_str(), id);
        if (r == KV_WRONG_TYPE)
            return log_fail(AURALITH_STATUS_GGUF_LOAD_ERROR, "%s: %s wrong type", kOwner, key.c_str());
        if (r == KV_READ) {
            // Both pushes belong together: entry i of one vector describes entry i of the other,
            // and language_id and check_file_token_ids rely on that.
            hp.languages.push_back(code);
            hp.language_ids.push_back(id);
        }
    }
    return AURALITH_STATUS_OK;
}

// The first broken rule ends the load. The order matters: signs are checked before any division or
// remainder, and depths and widths are bounded before anything is sized from them.
auralith_status validate(const CanaryHParams &hp) {
    if (auralith_status s = check_encdec_encoder(hp, hp.enc_d_model, hp.enc_d_ff, kOwner)) return s;
    if (hp.dec_n_layers < 1 || hp.dec_d_model < 1 || hp.dec_n_heads < 1 || hp.dec_d_ff < 1 || hp.max_position < 1 ||
        hp.vocab_size < 1) {
        return log_fail(AURALITH_STATUS_GGUF_LOAD_ERROR, "canary: decoder hparams must be positive");
    }
    // dec_n_heads is at least 1 by now, so the remainder is defined. Each head takes an equal
    // share of the width: 1024 over 8 heads gives 128, while 6 heads would leave 4 over and are
    // refused.
    if (hp.dec_d_model % hp.dec_n_heads != 0) {
        return log_fail(AURALITH_STATUS_GGUF_LOAD_ERROR, "canary: decoder d_model (%d) not divisible by n_heads (%d)",
                        hp.dec_d_model, hp.dec_n_heads);
    }
    // The per-run graphs and their header contexts are sized for these depths,
    // and products of the widths must stay within int32.
    if (auralith_status s = check_layer_caps(kOwner, hp.enc_n_layers, kEncoderGraph, hp.dec_n_layers, kDecoderGraph))
        return s;
    for (int32_t w : {hp.enc_d_model, hp.enc_d_ff, hp.dec_d_model, hp.dec_d_ff, hp.subsampling_channels}) {
        if (w > kMaxLayerWidth) {
            return log_fail(AURALITH_STATUS_GGUF_LOAD_ERROR,
                            "canary: a layer width (%d) exceeds the %d the graphs hold", w, kMaxLayerWidth);
        }
    }
    // An even kernel cannot pad symmetrically: the convolution would lose a frame.
    if (hp.conv_kernel % 2 == 0)
        return log_fail(AURALITH_STATUS_GGUF_LOAD_ERROR, "canary: encoder conv_kernel (%d) must be odd",
                        hp.conv_kernel);
    if (auralith_status s = check_encdec_activation(hp, kOwner)) return s;
    if (hp.fe_type != "mel")
        return log_fail(AURALITH_STATUS_GGUF_LOAD_ERROR, "canary: unsupported frontend type \"%s\" (only \"mel\")",
                        hp.fe_type.c_str());
    // load_into builds the front end with fixed window and normalization names, so these two tests
    // are what ties the file's settings to what is really computed.
    if (hp.window != "hann")
        return log_fail(AURALITH_STATUS_GGUF_LOAD_ERROR, "canary: unsupported frontend window \"%s\" (only \"hann\")",
                        hp.window.c_str());
    if (hp.normalize != "per_feature")
        return log_fail(AURALITH_STATUS_GGUF_LOAD_ERROR, "canary: unsupported frontend normalize \"%s\"",
                        hp.normalize.c_str());
    // n_fft 0 passes the power-of-two test, and the front end divides by the
    // mel count, rate, window and hop: all must be positive and bounded.
    if (auralith_status s = check_frontend_dimensions(hp, kOwner)) return s;
    if (auralith_status s = check_frontend_hop(hp, kOwner)) return s;
    if (!power_of_two(hp.n_fft))
        return log_fail(AURALITH_STATUS_GGUF_LOAD_ERROR, "canary: frontend n_fft (%d) must be a power of 2", hp.n_fft);
    if (hp.pad_mode != "reflect" && hp.pad_mode != "constant")
        return log_fail(AURALITH_STATUS_GGUF_LOAD_ERROR, "canary: unsupported frontend pad_mode \"%s\"",
                        hp.pad_mode.c_str());
    // run chooses its prompt builder by these same two strings. A third format needs a branch
    // there as well, or its prompt stays empty and each run fails.
    if (hp.prompt_format != "canary" && hp.prompt_format != "canary2") {
        return log_fail(AURALITH_STATUS_GGUF_LOAD_ERROR,
                        "canary: unsupported prompt_format \"%s\" (only \"canary\" and \"canary2\")",
                        hp.prompt_format.c_str());
    }
    return AURALITH_STATUS_OK;
}

// Every id the file supplies is fed to the token embedding by some prompt:
// each must name one of its rows.
auralith_status check_file_token_ids(const CanaryModel &m) {
    const CanaryHParams &hp = m.hparams;
    // Held in 64 bits so that the sum of an offset and a size below cannot overflow before it is
    // compared.
    const int64_t vocab = hp.vocab_size;
    for (const SpecialKey &k : kSpecialKeys) {
        const int32_t id = hp.*k.field;
        // With a vocabulary of 5000, an optional id of -1 passes, a required id of -1 fails, and
        // 5000 fails either way because the last row is 4999.
        if ((k.required && id < 0) || id >= vocab) {
            return log_fail(AURALITH_STATUS_GGUF_LOAD_ERROR, "canary: %s (%d) is outside the vocabulary of %d", k.key,
                            id, hp.vocab_size);
        }
    }
    for (size_t i = 0; i < hp.language_ids.size(); ++i) {
        // Only the upper bound is tested here. A negative language id gets through the load and is
        // turned down later by canary_resolve_task, which reads it as a language without a token.
        if (hp.language_ids[i] >= vocab) {
            return log_fail(AURALITH_STATUS_GGUF_LOAD_ERROR,
                            "canary: stt.canary.special.lang.%s_id (%d) is outside the vocabulary of %d",
                            hp.languages[i].c_str(), hp.language_ids[i], hp.vocab_size);
        }
    }
    // canary_read_hparams keeps the three arrays only when their lengths agree, so one index
    // serves them all.
    for (size_t i = 0; i < hp.lang_codes.size(); ++i) {
        const int64_t first = hp.lang_offsets[i], count = hp.lang_sizes[i];
        // The end may equal the vocabulary: offset 4000 with size 1000 fits 5000 rows exactly.
        // canary_tokenize_prefix later adds the same two numbers in int32 and relies on this
        // bound.
        if (first < 0 || count < 0 || first + count > vocab) {
            return log_fail(AURALITH_STATUS_GGUF_LOAD_ERROR,
                            "canary: the sub-vocabulary of '%s' (%" PRId64 " + %" PRId64
                            ") is outside the vocabulary of %d",
                            hp.lang_codes[i].c_str(), first, count, hp.vocab_size);
        }
    }
    return check_tokenizer_ids(kOwner, m.tok, m.tok.eos_id, m.tok.bos_id, vocab);
}

// Needs placed weights and a filled backend list, since back() is undefined on an empty one. The
// folded tensors live in m.bn_ctx and m.bn_buffer, apart from the storage of the file's weights.
auralith_status fold_batch_norm(CanaryModel &m) {
    if (m.tensors.enc_layers.empty()) return AURALITH_STATUS_OK;
    return fold_fastconformer_batch_norm(m.tensors.enc_layers, m.hparams.enc_d_model, m.backends.backends.back(),
                                         &m.bn_ctx, &m.bn_buffer);
}

// The weights that only ever enter matrix products as their left operand (the
// token embedding is also read by row, so it stays).
std::vector<ggml_tensor **> product_weights(CanaryTensors &t) {
    // The list holds addresses of the pointer fields inside t, not the tensors, so whoever
    // receives it can swap a tensor in place. The addresses go stale if t moves or its layer
    // vectors are resized.
    std::vector<ggml_tensor **> out = {&t.pre_encode.out_w, &t.head_w};
    // A model without the projection has no such tensor to offer.
    if (t.proj_w) out.push_back(&t.proj_w);
    for (FastConformerLayer &l : t.enc_layers) {
        for (int32_t s : {FC_FF1_W1, FC_FF1_W2, FC_FF2_W1, FC_FF2_W2, FC_ATTN_Q_W, FC_ATTN_K_W, FC_ATTN_V_W,
                          FC_ATTN_OUT_W, FC_ATTN_POS_W}) {
            out.push_back(&l.slot[s]);
        }
    }
    encdec_product_slots(t.dec_layers, out);
    return out;
}

// tensor_meta belongs to the caller and comes by reference, so after an early return the caller
// still sees whatever handle was opened here.
auralith_status load_into(CanaryModel &m, const ModelFile *file, const auralith_model_params *params,
                          gguf_context *&tensor_meta) {
    const gguf_context *meta = file->gguf;
    m.variant = file->variant.empty() ? "canary" : file->variant;
    m.backend_name.clear();
    // The family's defaults go in before the file's capabilities are read into the same struct. In
    // the reverse order they would overwrite what the file says about sample rate, translation and
    // timestamps.
    canary_init_capabilities(m);
    if (auralith_status s = read_capabilities(meta, m.caps)) return s;
    if (auralith_status s = read_language_lists(meta, m)) return s;
    if (auralith_status s = tokenizer_load(m.tok, meta)) return s;
    CanaryHParams &hp = m.hparams;
    if (auralith_status s = canary_read_hparams(meta, hp)) return s;

    // A transcript prefix needs the canary2 prompt and a way to tokenize it: one shared
    // vocabulary, or the per-language ranges. This mirrors the two branches of
    // canary_tokenize_prefix.
    const bool prefix = hp.prompt_format == "canary2" && (hp.single_sp || !hp.lang_codes.empty());
    // The bit is set or cleared outright, so a value already in the capabilities cannot contradict
    // the prompt format. The cast makes the mask 64 bits wide before it is inverted.
    m.caps.features =
        prefix ? m.caps.features | FEATURE_TRANSCRIPT_PREFIX : m.caps.features & ~uint64_t(FEATURE_TRANSCRIPT_PREFIX);
    if (auralith_status s =
            set_max_audio_ms(m.caps, hp.pos_emb_max_len, hp.subsampling_factor, hp.hop_length, hp.sample_rate, kOwner))
        return s;
    // The fourth entry is the audio time of one encoder frame in milliseconds: subsampling 8 and
    // hop 160 at 16000 Hz give 80. It starts as a double and the fifth as int64_t, so neither
    // product is formed in 32 bits. validate has already made the sample rate positive.
    set_context_budget(
        m.caps,
        {hp.max_position, 0, 512, double(hp.subsampling_factor) * hp.hop_length * 1000.0 / hp.sample_rate,
         2 * int64_t(hp.dec_d_model) * hp.dec_n_layers},
        true);

    // A tokenizer without pieces skips this test. Otherwise the counts must match, because token
    // ids index both the pieces and the rows of the embedding.
    if (!m.tok.pieces.empty() && int64_t(m.tok.pieces.size()) != hp.vocab_size) {
        return log_fail(AURALITH_STATUS_GGUF_LOAD_ERROR,
                        "canary: tokenizer vocab (%d) != stt.canary.decoder.vocab_size (%d)", int(m.tok.pieces.size()),
                        hp.vocab_size);
    }
    hp.bos_id = m.tok.bos_id;
    // The tokenizer's own end token wins. If it has none, say -1, and endoftext_id is 3, decoding
    // stops at 3.
    hp.eos_id = m.tok.eos_id >= 0 ? m.tok.eos_id : hp.endoftext_id;
    // The read demanded that endoftext_id be present but did not test its sign, so a negative
    // value can still arrive here.
    if (hp.eos_id < 0) {
        return log_fail(AURALITH_STATUS_GGUF_LOAD_ERROR,
                        "canary: GGUF tokenizer has no eos_token_id and no stt.canary.special.endoftext_id — "
                        "regenerate GGUF");
    }
    // Waits for both the tokenizer and the hyper-parameters, and comes before the weights so that
    // a bad id is found before the costly part of the load.
    if (auralith_status s = check_file_token_ids(m)) return s;

    // The file's "hann" is the symmetric window; dither is not applied.
    if (auralith_status s =
            build_mel_frontend(meta, file, hp, "hann_symmetric", "per_feature", kOwner, m.frontend, m.has_frontend))
        return s;

    // Names and shapes are bound before place_family_weights runs, so a file with a missing or
    // misshapen tensor fails before its weights are placed.
    if (auralith_status s = open_tensor_meta(file, m.weight_ctx, tensor_meta)) return s;
    if (auralith_status s = canary_load_tensors(m.weight_ctx, hp, m.tensors)) return s;
    if (auralith_status s =
            place_family_weights(m, file, tensor_meta, m.weight_ctx, params, kOwner, m.backends, m.storage))
        return s;
    // The metadata is no longer needed once the weights are placed. Clearing the caller's handle
    // keeps it from being freed a second time.
    gguf_free(tensor_meta);
    tensor_meta = nullptr;

    // These three steps work on weight values, so they follow the placement. product_weights is
    // called last, so it collects the tensor pointers as the fold and the fusion left them.
    if (auralith_status s = fold_batch_norm(m)) return s;
    if (auralith_status s = encdec_fuse_self_qkv(m.backends, m.tensors.dec_layers, kOwner, m.storage)) return s;
    return load_common::repack_matrix_weights(m.backends, product_weights(m.tensors), kOwner, m.storage);
}

}  // namespace

// The features are OR-ed in, so bits already set survive. load_into settles the transcript-prefix
// bit later, when the prompt format is known.
void canary_init_capabilities(CanaryModel &m) {
    m.caps.sample_rate = 16000;
    m.caps.translate = true;
    m.caps.timestamp_granularity = AURALITH_TIMESTAMPS_NONE;
    m.caps.features |= FEATURE_BASE | FEATURE_PNC;
}

// Tells a missing key from one of the wrong type, so the log names the real cause. The value is
// not judged here; its range is checked once the vocabulary size is known.
auralith_status canary_read_required_special_id(const gguf_context *ctx, const char *key, int32_t &out) {
    const int r = kv_opt_int(ctx, key, out);
    if (r == KV_ABSENT)
        return log_fail(AURALITH_STATUS_GGUF_LOAD_ERROR, "%s: required special-token KV missing: %s", kOwner, key);
    if (r == KV_WRONG_TYPE)
        return log_fail(AURALITH_STATUS_GGUF_LOAD_ERROR, "%s: special-token KV %s has wrong type", kOwner, key);
    return AURALITH_STATUS_OK;
}

// An absent key counts as success; only a key of the wrong type is an error.
auralith_status canary_read_optional_special_id(const gguf_context *ctx, const char *key, int32_t &out) {
    if (kv_opt_int(ctx, key, out) == KV_WRONG_TYPE)
        return log_fail(AURALITH_STATUS_GGUF_LOAD_ERROR, "%s: optional special-token KV %s has wrong type", kOwner,
                        key);
    return AURALITH_STATUS_OK;
}

auralith_status canary_read_hparams(const gguf_context *ctx, CanaryHParams &hp) {
    if (!ctx) return AURALITH_STATUS_INVALID_ARGUMENT;
    constexpr auralith_status kBad = AURALITH_STATUS_GGUF_LOAD_ERROR;
    // Each reader yields a true value on failure and || stops at the first one. Fields behind it
    // stay unread, so hp must not be used after an error.
    if (read_encdec_encoder_keys(ctx, "stt.canary.", kOwner, false, hp, hp.enc_d_model, hp.enc_d_ff) ||
        kv_req_sizes(ctx, kOwner,
                     {{"stt.canary.decoder.n_layers", &hp.dec_n_layers},
                      {"stt.canary.decoder.d_model", &hp.dec_d_model},
                      {"stt.canary.decoder.n_heads", &hp.dec_n_heads},
                      {"stt.canary.decoder.d_ff", &hp.dec_d_ff},
                      {"stt.canary.decoder.max_position", &hp.max_position},
                      {"stt.canary.decoder.vocab_size", &hp.vocab_size}}) ||
        kv_req_string(ctx, "stt.canary.decoder.activation", kOwner, hp.activation) ||
        kv_bool_or(ctx, "stt.canary.decoder.pre_ln", kOwner, true, hp.pre_ln) ||
        kv_bool_or(ctx, "stt.canary.decoder.learn_positional_encodings", kOwner, false,
                   hp.learn_positional_encodings) ||
        kv_bool_or(ctx, "stt.canary.decoder.encoder_decoder_proj", kOwner, false, hp.encoder_decoder_proj) ||
        kv_req_string(ctx, "stt.canary.tokenizer.prompt_format", kOwner, hp.prompt_format) ||
        kv_bool_or(ctx, "stt.canary.tokenizer.single_sp", kOwner, false, hp.single_sp)) {
        return kBad;
    }
    // Per-language ranges matter only when the languages do not share one vocabulary, so single_sp
    // skips them.
    if (!hp.single_sp && kv_opt_string_array(ctx, "stt.canary.tokenizer.lang_codes", hp.lang_codes) == KV_READ) {
        // The arrays count only as a set of equal lengths. Three codes with two offsets drop all
        // three arrays, and the load goes on without the transcript-prefix feature.
        const bool ok = kv_opt_i32_array(ctx, "stt.canary.tokenizer.lang_offsets", hp.lang_offsets) == KV_READ &&
                        kv_opt_i32_array(ctx, "stt.canary.tokenizer.lang_sizes", hp.lang_sizes) == KV_READ &&
                        hp.lang_offsets.size() == hp.lang_codes.size() && hp.lang_sizes.size() == hp.lang_codes.size();
        if (!ok) hp.lang_codes.clear(), hp.lang_offsets.clear(), hp.lang_sizes.clear();
    }
    for (const SpecialKey &k : kSpecialKeys) {
        const auralith_status s = k.required ? canary_read_required_special_id(ctx, k.key, hp.*k.field)
                                             : canary_read_optional_special_id(ctx, k.key, hp.*k.field);
        if (s) return s;
    }
    std::vector<std::string> general;
    (void)kv_opt_string_array(ctx, "general.languages", general);  // its type is the load's first check
    // Follows the array reads above because hp.lang_codes is one of the two sources of candidate
    // languages.
    if (auralith_status s = read_languages(ctx, general, hp)) return s;
    // An absent list is accepted and stays empty, which canary_pair_advertised takes as no
    // restriction on pairs.
    if (kv_opt_string_array(ctx, "stt.translation.pairs", hp.translation_pairs) == KV_WRONG_TYPE)
        return log_fail(kBad, "%s: stt.translation.pairs wrong type", kOwner);
    if (read_frontend_settings(ctx, kFrontendKeys, kOwner, hp)) return kBad;
    // Comes last because it compares fields from all the reads above, the front-end settings
    // included.
    return validate(hp);
}

// Fills t with tensors found by name in ctx and checked against the sizes in hp. The encoder parts
// go first, then the optional projection, the embedding and the decoder.
auralith_status canary_load_tensors(ggml_context *ctx, const CanaryHParams &hp, CanaryTensors &t) {
    if (!ctx) return AURALITH_STATUS_INVALID_ARGUMENT;
    // Every bias is required whatever use_bias says, and the norm is a batch norm.
    const FastConformerDims dims{hp.enc_d_model,          hp.enc_d_ff, hp.enc_n_heads, hp.conv_kernel,       true, true,
                                 hp.subsampling_channels, hp.num_mels, false,          hp.subsampling_factor};
    if (auralith_status s = bind_fastconformer_pre_encode(ctx, "enc.pre_encode.", dims, kOwner, t.pre_encode)) return s;
    if (auralith_status s = bind_fastconformer_layers(ctx, "enc.blocks.", hp.enc_n_layers, dims, kOwner, t.enc_layers))
        return s;
    // The extents start at zero, and V stays there until the embedding has been bound; no row that
    // names V may be bound before that.
    int64_t x[kExtents] = {};
    x[kD] = hp.enc_d_model, x[kDd] = hp.dec_d_model, x[kP] = hp.max_position;
    TensorBinder bind(ctx, kOwner, x, kExtents);
    // The projection rows use only D and Dd, which are known already.
    if (hp.encoder_decoder_proj && !bind.bind(t, kProjection)) return bind.status();

    if (auralith_status s = bind_token_embedding(ctx, hp.dec_d_model, hp.vocab_size, kOwner, t.token_emb)) return s;
    // ne[1] is the embedding's row count, so the output head is held to the embedding that was
    // really found.
    x[kV] = t.token_emb->ne[1];
    return bind_encdec_decoder<kDd, kV, kP>(bind, t, t.dec_layers, hp.dec_n_layers, "dec.layer.%d.", kDecoderNames,
                                            x[kDd], hp.dec_d_ff, kHead);
}

}  // namespace auralith::canary

namespace auralith {

// The entry table for the name "canary". It passes itself to the load hook as a template argument,
// and run hands it to encdec_run_checks. Designated initializers must follow the declaration order
// of the fields, so a new hook goes in at its place in the struct.
const arch_ops canary_ops =
    make_family_ops("canary", {.load = &family_load_hook<canary::CanaryModel, canary_ops, canary::load_into>,
                               .init_context = &canary::init_context,
                               .run = &canary::run,
                               .run_batch = &canary::run_batch,
                               .pre_run = &canary::pre_run});

}  // namespace auralith
