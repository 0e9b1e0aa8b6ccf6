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
#include "whisper.h"

namespace auralith::whisper {
namespace {

constexpr char kOwner[] = "whisper";

// The decoder's sizes, as its tables name them: width, feed-forward width,
// vocabulary and positions.
enum : int32_t { kDD, kDF, kV, kT, kExtents };
// A Sym stands for an index into the array extents_of fills, so the constexpr rows can name sizes
// known only once the file is read.
constexpr Sym DecD{kDD}, Vocab{kV}, DecPos{kT};

#define ROW(Record, member, name, kind, ...) AURALITH_TENSOR_ROW(Record, member, name, kind, __VA_ARGS__)

const EncDecNames kDecoderNames{"norm_ffn", "ffn.fc1", "ffn.fc2", false};

// Decoder tensors that occur once; the per-layer ones go through bind_encdec_blocks. Sizes follow
// ggml's order, fastest-varying first, so width 384 and vocabulary 51865 ask for token_embd as
// {384, 51865}. No output projection is listed, which is why check_model insists on tied word
// embeddings.
constexpr TensorRow kDecoder[] = {
    ROW(WhisperDecoderTensors, token_embd, "dec.token_embd.weight", matrix, DecD, Vocab),
    ROW(WhisperDecoderTensors, dec_pos_emb, "dec.pos_emb.weight", f32, DecD, DecPos),
    ROW(WhisperDecoderTensors, dec_norm_w, "dec.final_norm.weight", f32, DecD),
    ROW(WhisperDecoderTensors, dec_norm_b, "dec.final_norm.bias", f32, DecD),
};

#undef ROW

void extents_of(const WhisperHParams &hp, int64_t (&x)[kExtents]) {
    x[kDD] = hp.dec_d_model, x[kDF] = hp.dec_ffn_dim, x[kV] = hp.vocab_size, x[kT] = hp.max_target_positions;
}

// Sizes of 2^31 and above read as negative, which the positivity checks
// refuse.
constexpr HighSize kWrap = HighSize::wrap;

// Only a wrong type is an error. Other results, an absent key included, return OK, so a file may
// leave these lists out.
auralith_status opt_list(const gguf_context *ctx, const char *key, std::vector<int32_t> &out) {
    if (kv_opt_i32_array(ctx, key, out) == KV_WRONG_TYPE) {
        return log_fail(AURALITH_STATUS_GGUF_LOAD_ERROR, "whisper: KV %s has wrong type (expected int32 array)", key);
    }
    return AURALITH_STATUS_OK;
}

auralith_status check_model(const WhisperHParams &hp) {
    if (auralith_status s = whisper_check_encoder_sizes(hp, kOwner)) return s;
    if (hp.dec_n_layers <= 0 || hp.dec_d_model <= 0 || hp.dec_n_heads <= 0 || hp.dec_ffn_dim <= 0 ||
        hp.max_target_positions <= 0 || hp.vocab_size <= 0) {
        return log_fail(AURALITH_STATUS_GGUF_LOAD_ERROR, "whisper: decoder hparams must be positive");
    }
    // The positivity check has to come first, since a zero n_heads would divide by zero here.
    // Heads share the width evenly: 384 with 6 heads gives 64 each, while 384 with 5 leaves 4 over
    // and is refused.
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
    // Past the published checks: a window the encoder cannot take or a
    // decoder context without room for the prompt (every run would fail),
    // sizes the graphs are not built for, and ids that would read outside the
    // token embedding.
    if (auralith_status s = whisper_check_runnable(hp, kOwner)) return s;
    if (auralith_status s = check_layer_caps(kOwner, hp.enc_n_layers, kEncoderGraph, hp.dec_n_layers, kDecoderGraph))
        return s;
    const NamedTokenId ids[] = {{"decoder_start_token_id", hp.decoder_start_token_id},
                                {"no_timestamps_token_id", hp.no_timestamps_token_id},
                                {"sot_token_id", hp.sot_token_id},
                                {"transcribe_token_id", hp.transcribe_token_id},
                                {"translate_token_id", hp.translate_token_id},
                                {"prev_sot_token_id", hp.prev_sot_token_id}};
    return check_token_ids(kOwner, ids, std::size(ids), hp.vocab_size);
}

// The load step behind family_load_hook. It fills m in dependency order: hyper-parameters,
// tokenizer, front end, tensors, weights, then capabilities and languages. An early return leaves
// m partly filled, and leaves in the caller's tensor_meta whatever open_tensor_meta put there.
auralith_status load_into(WhisperModel &m, const ModelFile *file, const auralith_model_params *params,
                          gguf_context *&tensor_meta) {
    const gguf_context *meta = file->gguf;
    m.variant = file->variant.empty() ? "whisper" : file->variant;
    if (auralith_status s = whisper_load_model_hparams(meta, m.hp)) return s;
    if (auralith_status s = tokenizer_load(m.tok, meta)) return s;
    // Prompt and prefix text split as GPT-2 does whatever the file names.
    m.tok.pre_tokenizer = "gpt2";
    // Fewer pieces than vocabulary entries is accepted, since the spare embedding rows merely have
    // no text. More is refused because the extra ids would have no row: with a vocabulary of
    // 51865, 51864 pieces pass and 51866 fail.
    if (int64_t(m.tok.pieces.size()) > m.hp.vocab_size) {
        return log_fail(AURALITH_STATUS_GGUF_LOAD_ERROR,
                        "whisper: tokenizer has %zu pieces but the decoder vocabulary is %d", m.tok.pieces.size(),
                        m.hp.vocab_size);
    }

    const WhisperHParams &hp = m.hp;
    MelConfig tables;
    if (auralith_status s = read_frontend_tables(meta, file, hp, kOwner, tables)) return s;
    if (auralith_status s =
            whisper_logmel_frontend(hp, tables.mel_filterbank, tables.window_table, m.frontend, m.has_frontend)) {
        return s;
    }

    if (auralith_status s = open_tensor_meta(file, m.weight_ctx, tensor_meta)) return s;
    if (auralith_status s = whisper_load_model_tensors(m.weight_ctx, hp, m.w)) return s;

    // The status is kept rather than returned at once so that tensor_meta is freed on success and
    // failure alike. Nulling the reference then keeps the caller from holding, or freeing again, a
    // dead pointer.
    const auralith_status placed =
        place_family_weights(m, file, tensor_meta, m.weight_ctx, params, kOwner, m.backends, m.storage);
    gguf_free(tensor_meta);
    tensor_meta = nullptr;
    if (placed) return placed;
    if (auralith_status s = encdec_fuse_self_qkv(m.backends, m.w.dec_blocks, kOwner, m.storage)) return s;

    // Family defaults go in first, and the file's own capability and language entries are read
    // afterwards. whisper_language_table comes last because it depends on m.languages and
    // m.caps.lang_detect in their final state.
    whisper_set_capabilities(m);
    // The fourth value is the milliseconds spanned by two mel hops: 2 * 160 * 1000 / 16000 = 20.
    // The last counts the numbers in one key and one value vector across the decoder layers: 4
    // layers of width 384 give 3072. The cast widens before multiplying, so large sizes do not
    // overflow int32_t.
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

// -1 matches no token id, so a model has no end token until a tokenizer is loaded.
WhisperModel::WhisperModel() { tok.eos_id = -1; }

// Reads into hp group by group, then validates the result with check_model. The readers return
// non-zero on failure and are chained with ||, so a bad key stops the reads after it; on error hp
// is partly filled and not fit for use.
auralith_status whisper_load_model_hparams(const gguf_context *ctx, WhisperHParams &hp) {
    if (!ctx) return AURALITH_STATUS_INVALID_ARGUMENT;
    if (whisper_read_encoder_sizes(ctx, "stt.whisper.encoder.", kOwner, hp)) return AURALITH_STATUS_GGUF_LOAD_ERROR;
    if (kv_req_string(ctx, "stt.whisper.encoder.activation", kOwner, hp.enc_activation)) {
        return AURALITH_STATUS_GGUF_LOAD_ERROR;
    }
    if (kv_req_sizes(ctx, kOwner,
                     {{"stt.whisper.decoder.n_layers", &hp.dec_n_layers},
                      {"stt.whisper.decoder.d_model", &hp.dec_d_model},
                      {"stt.whisper.decoder.n_heads", &hp.dec_n_heads},
                      {"stt.whisper.decoder.ffn_dim", &hp.dec_ffn_dim},
                      {"stt.whisper.decoder.max_target_positions", &hp.max_target_positions},
                      {"stt.whisper.decoder.vocab_size", &hp.vocab_size}},
                     kWrap)) {
        return AURALITH_STATUS_GGUF_LOAD_ERROR;
    }
    // The fallbacks, tied embeddings and no embedding scale, are the values check_model accepts,
    // so a file that omits both keys can still load.
    if (kv_req_string(ctx, "stt.whisper.decoder.activation", kOwner, hp.dec_activation) ||
        kv_bool_or(ctx, "stt.whisper.decoder.tie_word_embeddings", kOwner, true, hp.tie_word_embeddings) ||
        kv_bool_or(ctx, "stt.whisper.decoder.scale_embedding", kOwner, false, hp.scale_embedding) ||
        kv_req_size(ctx, "stt.whisper.decoder_start_token_id", kOwner, hp.decoder_start_token_id, kWrap) ||
        kv_req_size(ctx, "stt.whisper.no_timestamps_token_id", kOwner, hp.no_timestamps_token_id, kWrap) ||
        kv_opt_size(ctx, "stt.whisper.sot_token_id", kOwner, hp.sot_token_id) ||
        kv_opt_size(ctx, "stt.whisper.transcribe_token_id", kOwner, hp.transcribe_token_id) ||
        kv_opt_size(ctx, "stt.whisper.translate_token_id", kOwner, hp.translate_token_id) ||
        kv_opt_size(ctx, "stt.whisper.prev_sot_token_id", kOwner, hp.prev_sot_token_id)) {
        return AURALITH_STATUS_GGUF_LOAD_ERROR;
    }
    // Has to follow the reads of both ids and precede check_model, which range-checks
    // sot_token_id. With a start id of 50258 and no sot key, sot_token_id becomes 50258.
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

FrontendWindow whisper_window(const WhisperHParams &hp) {
    return frontend_window(hp, kWindowSamples, kWindowFrames, kFramesPerPosition, hp.max_source_positions);
}

auralith_status whisper_check_runnable(const WhisperHParams &hp, const char *owner) {
    if (auralith_status s = check_frontend_window(hp, whisper_window(hp), owner)) return s;
    // A context of exactly kMinTextContext passes; one position less is refused.
    if (hp.max_target_positions < kMinTextContext) {
        return log_fail(AURALITH_STATUS_GGUF_LOAD_ERROR,
                        "%s: decoder max_target_positions (%d) cannot hold the task prompt and one token (%d)", owner,
                        hp.max_target_positions, kMinTextContext);
    }
    return AURALITH_STATUS_OK;
}

// Sets constants, not values from hp. features is or-ed, so bits set earlier survive, while the
// other fields are overwritten. It has to run before read_capabilities, as in load_into, or it
// would discard what the file declared.
void whisper_set_capabilities(WhisperModel &m) {
    m.caps.sample_rate = 16000;
    m.caps.timestamp_granularity = AURALITH_TIMESTAMPS_SEGMENT;
    m.caps.lang_detect = true;
    m.caps.translate = true;
    m.caps.features |= 0x0F | FEATURE_VOCABULARY | FEATURE_CONTEXT_PROMPT | FEATURE_TRANSCRIPT_PREFIX;
}

// Runs whisper_load_tensors first, then binds the decoder's own tensors. Expects an hp that passed
// check_model: a negative dec_n_layers would turn into a huge size_t in the assign below.
auralith_status whisper_load_model_tensors(ggml_context *ctx, const WhisperHParams &hp, WhisperTensors &w) {
    if (!ctx) return AURALITH_STATUS_INVALID_ARGUMENT;
    if (auralith_status s = whisper_load_tensors(ctx, hp, w)) return s;
    int64_t x[kExtents];
    extents_of(hp, x);
    TensorBinder bind(ctx, kOwner, x, kExtents);
    WhisperDecoderTensors &dec = w;
    bind.bind(dec, kDecoder);
    // Sized before binding because the binder is given existing blocks to fill; assign also drops
    // entries left from an earlier call.
    w.dec_blocks.assign(size_t(hp.dec_n_layers), {});
    bind_encdec_blocks(bind, w.dec_blocks, "dec.blocks.%d.", kDecoderNames, x[kDD], x[kDF]);
    return bind.status();
}

// Builds the code list and, when language detection is on, the matching token ids. Code "en" is
// looked up as the piece "<|en|>", and a missing piece fails the load with the lists partly
// filled. With detection off the id list stays empty, so the two may be indexed together only when
// it is on.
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

}  // namespace auralith::whisper

namespace auralith {

// The load hook takes whisper_ops as a template argument while it is still being initialised. That
// works because the argument binds to the object's identity, not to its contents.
const arch_ops whisper_ops =
    make_family_ops("whisper", {.load = &family_load_hook<whisper::WhisperModel, whisper_ops, whisper::load_into>,
                                .init_context = &whisper::init_context,
                                .run = &whisper::run,
                                .run_batch = &whisper::run_batch,
                                .accepts_ext = &whisper::accepts_ext,
                                .pre_run = &whisper::pre_run});

}  // namespace auralith
