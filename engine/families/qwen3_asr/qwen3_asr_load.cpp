// Loading a qwen3_asr model file: the encoder's and the decoder's keys, the
// chat pieces of the prompt, the front end, the tensors, the weights and the
// decoder's packed feed-forward.
#include <cstdint>
#include <string>

#include "gguf.h"
#include "model/context_budget.h"
#include "model/family_load.h"
#include "model/metadata.h"
#include "model/registry_records.h"
#include "model/tensor_binder.h"
#include "model/token_ids.h"
#include "model/whisper_encoder_load.h"
#include "qwen3_asr.h"
#include "runtime/log.h"

namespace auralith::qwen3_asr {
namespace {

constexpr char kOwner[] = "qwen3_asr";
constexpr FrontendKeys kFrontendKeys = {true, true, true, true};
// The fixed prompt around the audio, as the budget counts it.
constexpr int32_t kPromptOverhead = 48;
// Context positions held back from the audio when the longest clip is published.
constexpr int32_t kAudioHeadroom = 304;
// Mel frames one encoder token covers (three stride-2 convolutions).
constexpr int32_t kFramesPerToken = 8;

// Indices into the extents array that qwen3_asr_load_tensors fills. The rows below name a size by
// its symbol, and kExtents, being last, is the array's length.
enum : int32_t { kC, kCF, kD, kO, kExtents };
constexpr Sym C{kC}, CF{kCF}, D{kD}, O{kO};

#define ROW(member, name, kind, ...) AURALITH_TENSOR_ROW(QwenAsrTensors, member, name, kind, __VA_ARGS__)
// Shapes are in ggml order, fastest axis first: kernel width and height, input channels, output
// channels. The first kernel has one input channel because a mel chunk is a single-plane image.
// conv_out takes the flattened channels x frequency row.
constexpr TensorRow kStem[] = {
    ROW(conv_w[0], "enc.conv.0.weight", conv, 3, 3, 1, C), ROW(conv_b[0], "enc.conv.0.bias", f32, C),
    ROW(conv_w[1], "enc.conv.1.weight", conv, 3, 3, C, C), ROW(conv_b[1], "enc.conv.1.bias", f32, C),
    ROW(conv_w[2], "enc.conv.2.weight", conv, 3, 3, C, C), ROW(conv_b[2], "enc.conv.2.bias", f32, C),
    ROW(conv_out_w, "enc.conv_out.weight", matrix, CF, D),
};
// The first projection keeps the encoder width and the second changes it to O, which validate
// requires to equal the decoder's hidden width.
constexpr TensorRow kHead[] = {
    ROW(ln_post_w, "enc.ln_post.weight", f32, D),   ROW(ln_post_b, "enc.ln_post.bias", f32, D),
    ROW(proj1_w, "enc.proj1.weight", matrix, D, D), ROW(proj1_b, "enc.proj1.bias", f32, D),
    ROW(proj2_w, "enc.proj2.weight", matrix, D, O), ROW(proj2_b, "enc.proj2.bias", f32, O),
};
#undef ROW

void init_capabilities(QwenAsrModel &m) {
    m.caps.features |= FEATURE_BASE | FEATURE_VOCABULARY | FEATURE_CONTEXT_PROMPT;
    m.caps.sample_rate = 16000;
    m.caps.timestamp_granularity = AURALITH_TIMESTAMPS_NONE;
    m.caps.translate = false;
}

// kOwner is inserted as the first argument, so every format passed here must begin with a "%s" for
// it, and the caller's own arguments follow.
auralith_status fail(const char *fmt, auto... args) {
    return log_fail(AURALITH_STATUS_GGUF_LOAD_ERROR, fmt, kOwner, args...);
}

// Rejects any combination of settings the graphs cannot represent, before a tensor is bound. The
// order matters where a later test relies on an earlier one.
auralith_status validate(const QwenAsrHParams &hp, const LmDecoderHParams &dec) {
    // Runs first because the next test takes a remainder by enc_n_heads, which must not be 0.
    for (int32_t v : {hp.enc_n_layers, hp.enc_d_model, hp.enc_n_heads, hp.enc_ffn_dim, hp.downsample_hidden,
                      hp.enc_output_dim, hp.num_mel_bins}) {
        if (v <= 0) return fail("%s: encoder hparams must be positive");
    }
    if (hp.enc_d_model % hp.enc_n_heads != 0) {
        return fail("%s: encoder d_model (%d) not divisible by n_heads (%d)", hp.enc_d_model, hp.enc_n_heads);
    }
    // The position table divides by half its width less one.
    if (hp.enc_d_model < 4 || hp.enc_d_model % 2 != 0) {
        return fail("%s: encoder d_model (%d) must be even and at least 4", hp.enc_d_model);
    }
    // Both names stand for the same function, x * sigmoid(x).
    if (hp.hidden_act != "silu" && hp.hidden_act != "swish") {
        return fail("%s: unsupported decoder hidden_act \"%s\" (only silu/swish)", hp.hidden_act.c_str());
    }
    if (hp.enc_activation != "gelu") {
        return fail("%s: unsupported encoder activation \"%s\" (only gelu)", hp.enc_activation.c_str());
    }
    if (hp.fe_type != "mel") return fail("%s: unsupported frontend type \"%s\"", hp.fe_type.c_str());
    if (!hp.tie_word_embeddings) {
        return fail("%s: decoder.tie_word_embeddings=false is not supported in this port (graph assumes tied lm_head)");
    }
    // Summed in 64 bits so that three large values from the file cannot overflow. When a token has
    // the same position on all three axes, sections that together cover all head_dim / 2 frequency
    // pairs act as plain rotary embedding. With head_dim 128, for example, 24 + 20 + 20 = 64
    // passes.
    const int64_t sections = int64_t(hp.mrope_section_t) + hp.mrope_section_h + hp.mrope_section_w;
    if (sections != dec.attn.head_dim / 2) {
        return fail("%s: mrope_section t+h+w (%lld) != head_dim/2 (%d); single-modality RoPE reduction no longer valid",
                    (long long)sections, dec.attn.head_dim / 2);
    }
    if (!hp.mrope_interleaved) {
        return fail(
            "%s: dec_rope_mrope_interleaved=false is not supported; the decoder graph assumes the interleaved MRoPE "
            "layout");
    }
    // Encoder frames take the place of token embeddings in the decoder's input, so one frame must
    // be exactly as wide as one embedding.
    if (hp.enc_output_dim != dec.hidden) {
        return fail("%s: enc_output_dim (%d) != dec_hidden (%d); audio injection requires matching dims",
                    hp.enc_output_dim, dec.hidden);
    }
    // The chunks copied into the encoder's input are num_mels rows high.
    if (hp.num_mel_bins != hp.num_mels) {
        return fail("%s: encoder num_mel_bins (%d) != frontend num_mels (%d)", hp.num_mel_bins, hp.num_mels);
    }
    // Bounding n_window at 4096 keeps 2 * n_window within kMaxChunkFrames, so the chunk arithmetic
    // of the window plan stays small. A value of 0 would leave the plan without chunks.
    if (hp.n_window < 1 || hp.n_window > kMaxChunkFrames / 2) {
        return fail("%s: encoder n_window (%d) must be within 1..%d", hp.n_window, kMaxChunkFrames / 2);
    }
    for (int32_t w : {hp.enc_d_model, hp.enc_ffn_dim, hp.downsample_hidden}) {
        if (w > kMaxLayerWidth)
            return fail("%s: an encoder width (%d) exceeds the %d the graphs hold", w, kMaxLayerWidth);
    }
    // Both layer counts are held against the sizes the encoder and decoder graphs are laid out
    // for, so an oversized model fails at load and not while a graph is being built.
    if (auralith_status s = check_layer_caps(kOwner, hp.enc_n_layers, kEncoderGraph, dec.n_layers, kLmDecoderGraph))
        return s;
    // These ids come from the file and end up among the prompt's tokens, so each is checked
    // against the decoder's vocabulary.
    const NamedTokenId ids[] = {{"audio_token_id", hp.audio_token_id},
                                {"audio_start_token_id", hp.audio_start_token_id},
                                {"audio_end_token_id", hp.audio_end_token_id}};
    if (auralith_status s = check_token_ids(kOwner, ids, 3, dec.vocab)) return s;
    if (auralith_status s = check_frontend_dimensions(hp, kOwner)) return s;
    return check_frontend_hop(hp, kOwner);
}

// Needs the hyperparameters of encoder, front end and decoder already read. The headroom of 304
// positions equals the prompt overhead of 48 plus the output reserve of 256, so a change to either
// of those calls for a look at the headroom too.
void set_limits(QwenAsrModel &m) {
    const QwenAsrHParams &hp = m.hparams;
    const LmDecoderHParams &dec = m.dec.hp;
    (void)set_max_audio_ms(m.caps, dec.max_positions - kAudioHeadroom, kFramesPerToken, hp.hop_length, hp.sample_rate,
                           kOwner);
    // The fourth value is the milliseconds of audio per encoder token: a hop of 160 at 16000 Hz
    // gives 160 * 8 * 1000 / 16000 = 80. The fifth is the number of cache elements per position,
    // keys and values over all layers: 8 key/value heads of 128 in 28 layers make 2 * 8 * 128 * 28
    // = 57344.
    set_context_budget(m.caps,
                       {dec.max_positions, kPromptOverhead, kOutputReserve,
                        double(hp.hop_length) * kFramesPerToken * 1000.0 / hp.sample_rate,
                        2 * int64_t(dec.attn.n_head_kv) * dec.attn.head_dim * dec.n_layers},
                       false);
}

// Looks up each prompt piece once at load, so building a prompt needs no text lookup for them. The
// table pairs each piece with the address of its field, and the loop stores through that pointer.
auralith_status chat_pieces(QwenAsrModel &m) {
    struct Piece {
        const char *text;
        int32_t *id;
    };
    const Piece pieces[] = {
        {"<|im_start|>", &m.chat.im_start}, {"<|im_end|>", &m.chat.im_end}, {"\xC4\x8A", &m.chat.newline},
        {"system", &m.chat.system},         {"user", &m.chat.user},         {"assistant", &m.chat.assistant}};
    for (const Piece &p : pieces) {
        *p.id = tokenizer_token_id(m.tok, p.text);
        // One absent piece fails the whole load, since the prompt cannot be built without it.
        if (*p.id < 0) return fail("%s: chat-template piece \"%s\" not in tokenizer", p.text);
    }
    return AURALITH_STATUS_OK;
}

// The steps depend on each other: the tokenizer must exist before chat_pieces, the hyperparameters
// before set_limits and the front end, and the tensor descriptions before binding. tensor_meta
// belongs to the caller, is set by open_tensor_meta and is then read by lm_decoder_place. Each
// failure returns at once and leaves m partly filled.
auralith_status load_into(QwenAsrModel &m, const ModelFile *file, const auralith_model_params *params,
                          gguf_context *&tensor_meta) {
    const gguf_context *meta = file->gguf;
    init_capabilities(m);
    if (auralith_status s = read_tokenized_header(m, file, "qwen3-asr")) return s;
    if (kv_string_or(meta, "tokenizer.chat_template", kOwner, "", m.chat_template))
        return AURALITH_STATUS_GGUF_LOAD_ERROR;
    if (auralith_status s = chat_pieces(m)) return s;
    QwenAsrHParams &hp = m.hparams;
    if (auralith_status s = qwen3_asr_read_hparams(meta, hp, m.dec.hp)) return s;
    // The same names that read the decoder's keys are stored with the decoder, ahead of
    // lm_decoder_place, which receives m.dec.
    m.dec.names = qwen3_asr_decoder_names();
    set_limits(m);

    // Token ids index the embedding table and the logits, so the two sizes must agree exactly.
    // With fewer pieces than logits the decoder could pick an id that has no text.
    if (int64_t(m.tok.pieces.size()) != m.dec.hp.vocab) {
        return fail("%s: tokenizer vocab (%d) != decoder vocab_size (%d)", int(m.tok.pieces.size()), m.dec.hp.vocab);
    }
    if (m.tok.eos_id < 0) return fail("%s: GGUF tokenizer has no eos_token_id");
    if (auralith_status s = check_tokenizer_ids(kOwner, m.tok, m.tok.eos_id, m.tok.bos_id, m.dec.hp.vocab)) return s;

    if (auralith_status s = build_mel_frontend(meta, file, hp, hp.window.c_str(), hp.normalize.c_str(), kOwner,
                                               m.frontend, m.has_frontend))
        return s;
    // Opens the tensor descriptions in weight_ctx, which the binding on the next line searches by
    // name.
    if (auralith_status s = open_tensor_meta(file, m.weight_ctx, tensor_meta)) return s;
    if (auralith_status s = qwen3_asr_load_tensors(m.weight_ctx, hp, m.tensors)) return s;
    // Comes last because it works on the opened tensor descriptions, and its status becomes that
    // of the whole load.
    return lm_decoder_place(m, file, tensor_meta, params, m.dec);
}

}  // namespace

// The length is repeated in the header's declaration, so a new language means changing both. If
// the number grows without a new row, the spare entry holds null pointers for code and name. Codes
// may have two or three letters, as with "yue" and "fil".
const QwenAsrLanguage kLanguages[30] = {
    {"zh", "Chinese"}, {"en", "English"}, {"yue", "Cantonese"}, {"ar", "Arabic"},     {"de", "German"},
    {"fr", "French"},  {"es", "Spanish"}, {"pt", "Portuguese"}, {"id", "Indonesian"}, {"it", "Italian"},
    {"ko", "Korean"},  {"ru", "Russian"}, {"th", "Thai"},       {"vi", "Vietnamese"}, {"ja", "Japanese"},
    {"tr", "Turkish"}, {"hi", "Hindi"},   {"ms", "Malay"},      {"nl", "Dutch"},      {"sv", "Swedish"},
    {"da", "Danish"},  {"fi", "Finnish"}, {"pl", "Polish"},     {"cs", "Czech"},      {"fil", "Filipino"},
    {"fa", "Persian"}, {"el", "Greek"},   {"ro", "Romanian"},   {"hu", "Hungarian"},  {"mk", "Macedonian"},
};

const LmDecoderNames &qwen3_asr_decoder_names() {
    // Built once on the first call and kept for the life of the program, so the returned reference
    // stays valid. Initialisation of a local static is thread-safe, so models may load in
    // parallel.
    static const LmDecoderNames names = [] {
        LmDecoderNames n = lm_tied_qk_norm_names(kOwner, "stt.qwen3_asr.decoder.");
        n.token_embd_any_type = true;
        n.logits = "logits_raw";
        n.dump.first_block = "dec.block.0";
        n.dump.last_block = "dec.block.last";
        return n;
    }();
    return names;
}

// The body runs before the members and the TokenizedModel base are destroyed, so the decoder is
// released while the rest of the model still exists.
QwenAsrModel::~QwenAsrModel() { lm_decoder_free(dec); }

// Fills hp and dec key by key and stops at the first failure, so after an error both may be half
// written and must not be used.
auralith_status qwen3_asr_read_hparams(const gguf_context *ctx, QwenAsrHParams &hp, LmDecoderHParams &dec) {
    if (!ctx) return AURALITH_STATUS_INVALID_ARGUMENT;
    if (auralith_status s = kv_req_sizes(ctx, kOwner,
                                         {{"stt.qwen3_asr.encoder.n_layers", &hp.enc_n_layers},
                                          {"stt.qwen3_asr.encoder.d_model", &hp.enc_d_model},
                                          {"stt.qwen3_asr.encoder.n_heads", &hp.enc_n_heads},
                                          {"stt.qwen3_asr.encoder.ffn_dim", &hp.enc_ffn_dim},
                                          {"stt.qwen3_asr.encoder.num_mel_bins", &hp.num_mel_bins},
                                          {"stt.qwen3_asr.encoder.downsample_hidden", &hp.downsample_hidden},
                                          {"stt.qwen3_asr.encoder.output_dim", &hp.enc_output_dim},
                                          {"stt.qwen3_asr.encoder.max_source_positions", &hp.max_source_positions},
                                          {"stt.qwen3_asr.encoder.n_window", &hp.n_window},
                                          {"stt.qwen3_asr.encoder.n_window_infer", &hp.n_window_infer},
                                          {"stt.qwen3_asr.encoder.conv_chunksize", &hp.conv_chunksize}}))
        return s;
    if (auralith_status s = kv_req_string(ctx, "stt.qwen3_asr.encoder.activation", kOwner, hp.enc_activation)) return s;
    // Must come before validate, which compares the encoder's output width and the rotary sections
    // with the decoder's values.
    if (auralith_status s = lm_read_hparams(ctx, qwen3_asr_decoder_names(), kLmDecoderGraph, dec)) return s;
    if (auralith_status s = kv_req_string(ctx, "stt.qwen3_asr.decoder.hidden_act", kOwner, hp.hidden_act)) return s;
    if (auralith_status s = kv_req_sizes(ctx, kOwner,
                                         {{"stt.qwen3_asr.decoder.rope_mrope_section_t", &hp.mrope_section_t},
                                          {"stt.qwen3_asr.decoder.rope_mrope_section_h", &hp.mrope_section_h},
                                          {"stt.qwen3_asr.decoder.rope_mrope_section_w", &hp.mrope_section_w}}))
        return s;
    // Both default to true, the only value validate accepts, so a file without these keys still
    // loads while an explicit false is refused there. A true result from the reader signals an
    // error, not the value read.
    if (kv_bool_or(ctx, "stt.qwen3_asr.decoder.rope_mrope_interleaved", kOwner, true, hp.mrope_interleaved) ||
        kv_bool_or(ctx, "stt.qwen3_asr.decoder.tie_word_embeddings", kOwner, true, hp.tie_word_embeddings))
        return AURALITH_STATUS_GGUF_LOAD_ERROR;
    if (auralith_status s = kv_req_sizes(ctx, kOwner,
                                         {{"stt.qwen3_asr.audio_token_id", &hp.audio_token_id},
                                          {"stt.qwen3_asr.audio_start_token_id", &hp.audio_start_token_id},
                                          {"stt.qwen3_asr.audio_end_token_id", &hp.audio_end_token_id}}))
        return s;
    // Fills the FrontendSettings base of hp, where validate finds fe_type and num_mels and
    // load_into later finds the window and normalisation names.
    if (read_frontend_settings(ctx, kFrontendKeys, kOwner, hp)) return AURALITH_STATUS_GGUF_LOAD_ERROR;
    return validate(hp, dec);
}

// Leaves t holding plain pointers to tensors that live in ctx, so ctx must outlive t. The sizes in
// hp must have passed validate, because every expected shape is derived from them.
auralith_status qwen3_asr_load_tensors(ggml_context *ctx, const QwenAsrHParams &hp, QwenAsrTensors &t) {
    if (!ctx) return AURALITH_STATUS_INVALID_ARGUMENT;
    int64_t x[kExtents] = {};
    x[kC] = hp.downsample_hidden, x[kD] = hp.enc_d_model, x[kO] = hp.enc_output_dim;
    // The convolutions shrink the mel axis just as they shrink time, so the flattened row is
    // channels x reduced bins. With 128 bins, 128 -> 64 -> 32 -> 16, and 480 channels give 7680.
    // The cast comes first so that the product is formed in 64 bits.
    x[kCF] = int64_t(hp.downsample_hidden) * qwen3_asr_chunk_tokens(hp.num_mel_bins);
    TensorBinder bind(ctx, kOwner, x, kExtents);
    if (!bind.bind(t, kStem)) return bind.status();
    if (auralith_status s = whisper_bind_encoder_blocks(ctx, kOwner, hp.enc_d_model, hp.enc_ffn_dim, hp.enc_n_layers,
                                                        true, t.enc_blocks))
        return s;
    if (!bind.bind(t, kHead)) return bind.status();
    return AURALITH_STATUS_OK;
}

}  // namespace auralith::qwen3_asr

namespace auralith {

// The load hook takes this very table as a template argument. That works because a name is in
// scope from its declarator on, before its initialiser is complete.
const arch_ops qwen3_asr_ops = make_family_ops(
    "qwen3_asr", {.load = &family_load_hook<qwen3_asr::QwenAsrModel, qwen3_asr_ops, qwen3_asr::load_into>,
                  .init_context = &qwen3_asr::init_context,
                  .run = &qwen3_asr::run,
                  .run_batch = &qwen3_asr::run_batch});

}  // namespace auralith
