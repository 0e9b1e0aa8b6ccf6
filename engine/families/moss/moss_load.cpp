// Loading a moss model file: the encoder's, the adaptor's and the decoder's
// keys, the prompt's token lists, the front end, the tensors, the weights
// and the decoder's packed feed-forward.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>

#include "blocks/whisper_windows.h"
#include "gguf.h"
#include "model/context_budget.h"
#include "model/family_load.h"
#include "model/metadata.h"
#include "model/registry_records.h"
#include "model/tensor_binder.h"
#include "model/token_ids.h"
#include "model/whisper_encoder_load.h"
#include "moss.h"
#include "runtime/log.h"

namespace auralith::moss {
namespace {

// Goes into the first %s of the messages built by fail, and names this family to the shared
// readers and checks.
constexpr char kOwner[] = "moss";
constexpr FrontendKeys kFrontendKeys = {true, true, true, true};

// Indices into the extents array that moss_load_tensors fills: kA is the adaptor's input width, kH
// the decoder's width, and kExtents the array's length. A new symbol goes before kExtents.
enum : int32_t { kA, kH, kExtents };
constexpr Sym A{kA}, Hd{kH};

#define ROW(member, name, kind, ...) AURALITH_TENSOR_ROW(MossTensors, member, name, kind, __VA_ARGS__)
// Ties each adaptor member of MossTensors to its name in the file and its expected shape. Shapes
// are written in symbols and resolved at binding, with the input width first as ggml orders
// dimensions: fc1 takes A values and gives Hd.
constexpr TensorRow kAdaptor[] = {
    ROW(fc1_w, "adaptor.fc1.weight", matrix, A, Hd),  ROW(fc1_b, "adaptor.fc1.bias", f32, Hd),
    ROW(fc2_w, "adaptor.fc2.weight", matrix, Hd, Hd), ROW(fc2_b, "adaptor.fc2.bias", f32, Hd),
    ROW(norm_w, "adaptor.norm_out.weight", f32, Hd),  ROW(norm_b, "adaptor.norm_out.bias", f32, Hd),
};
#undef ROW

// Puts kOwner in front of the arguments, so a format string must begin with a %s for it; without
// one the remaining arguments would shift by one place.
auralith_status fail(const char *fmt, auto... args) {
    return log_fail(AURALITH_STATUS_GGUF_LOAD_ERROR, fmt, kOwner, args...);
}

// A required, non-empty int32 array.
auralith_status read_token_array(const gguf_context *ctx, const char *key, std::vector<int32_t> &out) {
    // Separates an absent key from a mistyped one so that the log says which it was. An array that
    // was read but is empty is refused too, after the switch.
    switch (kv_opt_i32_array(ctx, key, out)) {
        case KV_ABSENT:
            return fail("%s: missing required KV %s", key);
        case KV_WRONG_TYPE:
            return fail("%s: KV %s has wrong type (want i32 array)", key);
        default:
            break;
    }
    if (out.empty()) return fail("%s: KV %s is an empty array", key);
    return AURALITH_STATUS_OK;
}

// Checks the settings against each other before any tensor is bound. moss_read_hparams calls it
// last, because the window checks at the end need window_samples and window_frames, which are
// derived only after the front end's settings are read.
auralith_status validate(const MossHParams &hp, const LmDecoderHParams &dec) {
    if (auralith_status s = whisper_check_encoder_sizes(hp, kOwner)) return s;
    if (hp.enc_activation != "gelu") {
        return fail("%s: unsupported encoder activation \"%s\" (only gelu)", hp.enc_activation.c_str());
    }
    // The merged frames are merge x the encoder's width wide, and the
    // adaptor's first matrix takes exactly that.
    if (hp.merge < 1 || int64_t(hp.adaptor_input_dim) != int64_t(dec.hidden) * hp.merge) {
        return fail("%s: adaptor_input_dim (%d) != dec_hidden (%d) * merge (%d)", hp.adaptor_input_dim, dec.hidden,
                    hp.merge);
    }
    // Together with the check above, this forces the encoder's and the decoder's widths to be
    // equal: with merge = 4 and adaptor_input_dim = 4096, both must be 1024. The products are
    // taken in 64 bits so that a huge value in the file cannot wrap round to a match.
    if (int64_t(hp.adaptor_input_dim) != int64_t(hp.enc_d_model) * hp.merge) {
        return fail("%s: adaptor_input_dim (%d) != encoder d_model (%d) * merge (%d)", hp.adaptor_input_dim,
                    hp.enc_d_model, hp.merge);
    }
    if (hp.hidden_act != "silu" && hp.hidden_act != "swish") {
        return fail("%s: unsupported decoder hidden_act \"%s\" (only silu/swish)", hp.hidden_act.c_str());
    }
    if (hp.fe_type != "mel") return fail("%s: unsupported frontend type \"%s\"", hp.fe_type.c_str());
    if (!hp.tie_word_embeddings) {
        return fail("%s: decoder.tie_word_embeddings=false is not supported (graph assumes tied lm_head)");
    }
    if (hp.digits.size() != 10)
        return fail("%s: stt.moss.digit_tokens must have 10 entries, got %zu", hp.digits.size());
    for (int32_t w : {hp.enc_d_model, hp.enc_ffn_dim, hp.adaptor_input_dim}) {
        if (w > kMaxLayerWidth) return fail("%s: a width (%d) exceeds the %d the graphs hold", w, kMaxLayerWidth);
    }
    // The layer counts are held to what the encoder's and the decoder's graphs allow, before
    // either graph is built from them.
    if (auralith_status s =
            check_layer_caps(kOwner, hp.enc_n_layers, kWhisperEncoderGraph, dec.n_layers, kLmDecoderGraph))
        return s;
    const NamedTokenId ids[] = {{"audio_token_id", hp.audio_token_id}};
    if (auralith_status s = check_token_ids(kOwner, ids, 1, dec.vocab)) return s;
    const std::pair<const char *, const std::vector<int32_t> *> lists[] = {
        {"prompt_prefix_tokens", &hp.prompt_prefix},
        {"prompt_suffix_tokens", &hp.prompt_suffix},
        {"digit_tokens", &hp.digits},
        {"prompt_instruction_head_tokens", &hp.instruction_head},
        {"prompt_instruction_tail_tokens", &hp.instruction_tail}};
    // Goes through each id of the five prompt lists, so a bad one is refused at load rather than
    // met during a prefill. The instruction's head and tail may be empty, and then the inner loop
    // has nothing to check.
    for (const auto &[what, list] : lists) {
        for (int32_t id : *list) {
            const NamedTokenId one[] = {{what, id}};
            // A negative id would name no row either.
            if (id < 0) return fail("%s: %s holds the id %d, outside the vocabulary of %d", what, id, dec.vocab);
            if (auralith_status s = check_token_ids(kOwner, one, 1, dec.vocab)) return s;
        }
    }
    if (auralith_status s = check_frontend_dimensions(hp, kOwner)) return s;
    // The encoder's first convolution reads the front end's rows.
    if (hp.num_mel_bins != hp.num_mels) {
        return fail("%s: encoder num_mel_bins (%d) != frontend num_mels (%d)", hp.num_mel_bins, hp.num_mels);
    }
    if (auralith_status s = check_frontend_hop(hp, kOwner)) return s;
    // Every window fills the encoder's positions it is given, and a full
    // window's merged frames fit within them.
    const FrontendWindow w = whisper_window_of(hp, hp.max_source_positions, false);
    if (auralith_status s = check_frontend_window(hp, w, kOwner)) return s;
    // Rounding up can overshoot when merge does not divide the window's encoder frames. With
    // 480000 samples, a hop of 160 and 3000 mel frames, merge = 4 keeps 375 x 4 = 1500 of 1500
    // frames and passes; merge = 7 would keep 215 x 7 = 1505 and is refused. moss_encode relies on
    // this bound when it copies the kept frames.
    const int64_t keep = int64_t(moss_audio_token_count(hp.window_samples, hp)) * hp.merge;
    if (keep > w.frames / 2) {
        return fail("%s: a full window keeps %lld frames, the encoder gives %d", (long long)keep, w.frames / 2);
    }
    return AURALITH_STATUS_OK;
}

// Sets what holds for any moss model. load_into calls it first and settles the vocabulary feature
// later, once the tokenizer and the prompt lists are there to test.
void init_capabilities(MossModel &m) {
    m.caps.features |= FEATURE_BASE | FEATURE_DIARIZATION;
    m.caps.sample_rate = 16000;
    m.caps.timestamp_granularity = 2;
    m.caps.translate = false;
}

// Hot words go into the suffix only when head, instruction and tail spell it.
bool suffix_rebuilds(const MossModel &m) {
    const MossHParams &hp = m.hparams;
    // An empty instruction is also how moss_read_hparams marks a missing head or tail list, so
    // this one test covers those cases as well.
    if (hp.instruction.empty() || !tokenizer_can_encode(m.tok)) return false;
    std::vector<int32_t> ids;
    if (tokenizer_encode(m.tok, hp.instruction, ids) != AURALITH_STATUS_OK) return false;
    std::vector<int32_t> whole = hp.instruction_head;
    whole.insert(whole.end(), ids.begin(), ids.end());
    whole.insert(whole.end(), hp.instruction_tail.begin(), hp.instruction_tail.end());
    // The comparison is on ids, not text. With a head of {1}, an instruction that encodes to {7,
    // 8} and a tail of {2}, the stored suffix must be exactly {1, 7, 8, 2}; any other split means
    // that a suffix put together at run time would differ from the model's own.
    return whole == hp.prompt_suffix;
}

void set_limits(MossModel &m) {
    const MossHParams &hp = m.hparams;
    const LmDecoderHParams &dec = m.dec.hp;
    // Without a known number of positions there is no budget to work out, and the capabilities are
    // left as they are.
    if (dec.max_positions < 1) return;
    // The fourth value is the milliseconds of audio behind one audio frame: 2 x 160 x 4 x 1000 /
    // 16000 = 80. The fifth counts the key and value numbers the cache holds for one position: 28
    // layers, 8 key/value heads and a head size of 128 make 2 x 28 x 8 x 128 = 57344. The cast
    // widens that product before it can overflow.
    set_context_budget(m.caps,
                       {dec.max_positions, int32_t(hp.prompt_prefix.size() + hp.prompt_suffix.size()), kOutputReserve,
                        2.0 * hp.hop_length * hp.merge * 1000.0 / hp.sample_rate,
                        2 * int64_t(dec.n_layers) * dec.attn.n_head_kv * dec.attn.head_dim},
                       false);
}

// Whisper's log-mel front end (both ends reflected, as each window is padded
// with zeros before its analysis) with the file's tables when it has them.
auralith_status build_frontend(MossModel &m, const ModelFile *file) {
    const MossHParams &hp = m.hparams;
    return build_mel_frontend(file->gguf, file, hp, hp.window.c_str(), "per_utterance", kOwner, m.frontend,
                              m.has_frontend);
}

// The order matters: the header brings the tokenizer, the settings bring the sizes, and the
// tensors are bound against those sizes before the decoder is placed. The first failure ends the
// load. tensor_meta is handed back through the reference and is not freed here, whichever way the
// function returns.
auralith_status load_into(MossModel &m, const ModelFile *file, const auralith_model_params *params,
                          gguf_context *&tensor_meta) {
    const gguf_context *meta = file->gguf;
    init_capabilities(m);
    if (auralith_status s = read_tokenized_header(m, file, "moss-transcribe-diarize")) return s;
    // A mistyped template is logged by the reader and otherwise ignored.
    (void)kv_string_or(meta, "tokenizer.chat_template", kOwner, "", m.chat_template);
    MossHParams &hp = m.hparams;
    if (auralith_status s = moss_read_hparams(meta, hp, m.dec.hp)) return s;
    // The decoder takes the same names that moss_read_hparams read its keys with.
    m.dec.names = moss_decoder_names();
    // Needs both the tokenizer from the header and the prompt lists from the settings, so it
    // cannot move above either.
    if (suffix_rebuilds(m)) {
        m.caps.features |= FEATURE_VOCABULARY;
    } else {
        // The cast comes before the complement so that the mask is 64 bits wide; inverting a
        // narrower unsigned value would clear the upper feature bits as well.
        m.caps.features &= ~uint64_t(FEATURE_VOCABULARY);
    }
    // Has to wait for the settings, since the tokenizer is compared with the decoder's vocabulary
    // size read there.
    if (auralith_status s = check_decoder_tokenizer(kOwner, m.tok, m.dec.hp.vocab)) return s;
    set_limits(m);
    if (auralith_status s = build_frontend(m, file)) return s;
    if (auralith_status s = open_tensor_meta(file, m.weight_ctx, tensor_meta)) return s;
    if (auralith_status s = moss_load_tensors(m.weight_ctx, hp, m.dec.hp, m.tensors)) return s;
    return lm_decoder_place(m, file, tensor_meta, params, m.dec);
}

}  // namespace

// Built once, on the first call, and shared by reference from then on; C++ makes that
// initialisation thread-safe. It starts from the shared set of names for the key prefix and
// replaces the logits and dump names that differ here.
const LmDecoderNames &moss_decoder_names() {
    static const LmDecoderNames names = [] {
        LmDecoderNames n = lm_tied_qk_norm_names(kOwner, "stt.moss.decoder.");
        n.logits = "logits_raw";
        n.dump.first_block = "dec.block.0";
        n.dump.last_block = "dec.block.last";
        n.dump.step_logits = "dec.logits_raw.gen8";
        n.dump.step_logits_stage = "dec.logits_raw.gen";
        return n;
    }();
    return names;
}

// The decoder is released through its own function, so the model's destructor has to call it.
MossModel::~MossModel() { lm_decoder_free(dec); }

// Samples to audio frames, rounded up so that a partial frame at the end still counts. One frame
// spans two mel hops, for the encoder's halving, times merge: with a hop of 160 and merge = 4 that
// is 1280 samples, so 16000 samples give 13 frames and a single sample gives 1. Empty input or a
// zero hop or merge gives 0 and avoids the division.
int32_t moss_audio_token_count(int64_t n, const MossHParams &hp) {
    const int64_t per = 2 * int64_t(hp.hop_length) * hp.merge;
    if (n < 1 || per < 1) return 0;
    return int32_t((n + per - 1) / per);
}

// Reads the settings into hp and dec, then derives the window and validates the whole. It needs
// the metadata alone, no tensors. On failure the two structs may be partly filled and should not
// be used.
auralith_status moss_read_hparams(const gguf_context *ctx, MossHParams &hp, LmDecoderHParams &dec) {
    if (!ctx) return AURALITH_STATUS_INVALID_ARGUMENT;
    if (auralith_status s = whisper_read_encoder_sizes(ctx, "stt.moss.encoder.", kOwner, hp)) return s;
    if (auralith_status s = kv_req_string(ctx, "stt.moss.encoder.activation", kOwner, hp.enc_activation)) return s;
    if (auralith_status s = kv_req_sizes(
            ctx, kOwner,
            {{"stt.moss.adaptor.input_dim", &hp.adaptor_input_dim}, {"stt.moss.audio_merge_size", &hp.merge}}))
        return s;
    if (auralith_status s = lm_read_hparams(ctx, moss_decoder_names(), kLmDecoderGraph, dec)) return s;
    if (auralith_status s = kv_req_string(ctx, "stt.moss.decoder.hidden_act", kOwner, hp.hidden_act)) return s;
    // An absent key counts as tied, while a failed read ends the load. validate then refuses an
    // explicit false.
    if (kv_bool_or(ctx, "stt.moss.decoder.tie_word_embeddings", kOwner, true, hp.tie_word_embeddings))
        return AURALITH_STATUS_GGUF_LOAD_ERROR;
    if (auralith_status s = kv_req_size(ctx, "stt.moss.audio_token_id", kOwner, hp.audio_token_id)) return s;
    if (auralith_status s = kv_req_f32(ctx, "stt.moss.audio_tokens_per_second", kOwner, hp.audio_tokens_per_second))
        return s;
    if (auralith_status s =
            kv_req_size(ctx, "stt.moss.time_marker_every_seconds", kOwner, hp.time_marker_every_seconds))
        return s;
    if (kv_bool_or(ctx, "stt.moss.enable_time_marker", kOwner, true, hp.enable_time_marker))
        return AURALITH_STATUS_GGUF_LOAD_ERROR;
    if (auralith_status s = read_token_array(ctx, "stt.moss.prompt_prefix_tokens", hp.prompt_prefix)) return s;
    if (auralith_status s = read_token_array(ctx, "stt.moss.prompt_suffix_tokens", hp.prompt_suffix)) return s;
    if (auralith_status s = read_token_array(ctx, "stt.moss.digit_tokens", hp.digits)) return s;
    // The instruction is optional: left empty, it makes suffix_rebuilds return false, and the
    // model loads without hot words.
    if (kv_string_or(ctx, "stt.moss.prompt_instruction", kOwner, "", hp.instruction))
        return AURALITH_STATUS_GGUF_LOAD_ERROR;
    // The instruction counts only together with both of its token lists.
    const bool head = kv_opt_i32_array(ctx, "stt.moss.prompt_instruction_head_tokens", hp.instruction_head) == KV_READ;
    const bool tail = kv_opt_i32_array(ctx, "stt.moss.prompt_instruction_tail_tokens", hp.instruction_tail) == KV_READ;
    // Clearing all three keeps a half-described instruction from being used. A list that was
    // absent or mistyped therefore turns the feature off instead of failing the load.
    if (!head || !tail) {
        hp.instruction.clear();
        hp.instruction_head.clear();
        hp.instruction_tail.clear();
    }
    if (read_frontend_settings(ctx, kFrontendKeys, kOwner, hp)) return AURALITH_STATUS_GGUF_LOAD_ERROR;
    // Derived here once from the front end's settings and the encoder's positions, so both must
    // have been read by now. Feature extraction, the encoder's graph and the copy sizes in
    // moss_encode all use these two numbers, and validate reads them next.
    const FrontendWindow w = whisper_window_of(hp, hp.max_source_positions, false);
    hp.window_samples = w.n_samples;
    hp.window_frames = w.frames;
    return validate(hp, dec);
}

auralith_status moss_load_tensors(ggml_context *ctx, const MossHParams &hp, const LmDecoderHParams &dec,
                                  MossTensors &t) {
    if (!ctx) return AURALITH_STATUS_INVALID_ARGUMENT;
    // The shared Whisper loader takes its own settings type. Assigning through the base-class
    // casts copies just the two parts that moss has in common with it; the other fields keep their
    // defaults.
    WhisperHParams enc;
    static_cast<WhisperEncoderSizes &>(enc) = hp;
    static_cast<FrontendSettings &>(enc) = hp;
    WhisperEncoderBinding binding;
    binding.owner = kOwner;
    // The front end's tables are not bound with the encoder's tensors, as build_frontend is given
    // the file to find them in.
    binding.frontend_tables = false;
    if (auralith_status s = whisper_load_tensors(ctx, enc, t.enc, binding)) return s;
    int64_t x[kExtents] = {};
    // The widths that the symbols A and Hd in kAdaptor stand for. They must be set before the
    // binder is used, or the rows would be held against zeros.
    x[kA] = hp.adaptor_input_dim, x[kH] = dec.hidden;
    TensorBinder bind(ctx, kOwner, x, kExtents);
    if (!bind.bind(t, kAdaptor)) return bind.status();
    return AURALITH_STATUS_OK;
}

}  // namespace auralith::moss

namespace auralith {

// The address of this object is the family's identity: run compares a model's arch with it before
// casting. The load hook takes the object as a template argument inside its own initialiser, which
// works because a static object's address is fixed before its value is set.
const arch_ops moss_ops =
    make_family_ops("moss", {.load = &family_load_hook<moss::MossModel, moss_ops, moss::load_into>,
                             .init_context = &moss::init_context,
                             .run = &moss::run,
                             .run_batch = &moss::run_batch});

}  // namespace auralith
