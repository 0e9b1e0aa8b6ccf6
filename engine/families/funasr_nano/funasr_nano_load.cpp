// Loading a Fun-ASR-Nano file: the keys and their checks, the tokenizer and
// the chat pieces, the encoder, adaptor and decoder tensors, the filterbank.
#include <string>

#include "funasr_nano.h"
#include "ggml-backend.h"
#include "gguf.h"
#include "model/context_budget.h"
#include "model/family_load.h"
#include "model/metadata.h"
#include "model/registry_records.h"
#include "model/tensor_binder.h"
#include "model/token_ids.h"
#include "runtime/log.h"

namespace auralith::funasr_nano {
namespace {

constexpr char kOwner[] = "funasr_nano";
constexpr auralith_status kBad = AURALITH_STATUS_GGUF_LOAD_ERROR;
// The prompt and the output reserve: what the context keeps besides the audio.
constexpr int32_t kAudioHeadroom = kOutputReserve + kPromptOverhead;

FrontendKeys frontend_keys() {
    FrontendKeys k;
    k.fbank_keys = true;
    // Reads the CMVN flag too, so that check_hparams can refuse a file that sets it.
    k.apply_cmvn_key = true;
    return k;
}

// The enumerators index the extents array in funasr_nano_load_tensors: E is the encoder width, P
// the first linear's output, L the language model width and F the blocks' inner width. A new
// symbol needs an entry before kExtents and a value there, or its rows are checked against 0.
enum : int32_t { kE, kP, kL, kF, kExtents };
constexpr Sym E{kE}, P{kP}, L{kL}, F{kF};
// Matrix extents are in ggml order, input width first, as affine() multiplies them: linear1 takes
// E to P and linear2 takes P to L. Each bias has its matrix's output width.
constexpr TensorRow kLinearRows[] = {
    AURALITH_TENSOR_ROW(FunAsrNanoWeights, linear1_w, "adaptor.linear1.weight", matrix, E, P),
    AURALITH_TENSOR_ROW(FunAsrNanoWeights, linear1_b, "adaptor.linear1.bias", f32, P),
    AURALITH_TENSOR_ROW(FunAsrNanoWeights, linear2_w, "adaptor.linear2.weight", matrix, P, L),
    AURALITH_TENSOR_ROW(FunAsrNanoWeights, linear2_b, "adaptor.linear2.bias", f32, L),
};
#define ROW(member, name, kind, ...) AURALITH_TENSOR_ROW(AdaptorBlock, member, name, kind, __VA_ARGS__)
// Names start with a dot because they follow the block's prefix: block 0's query weight is
// "adaptor.blocks.0.attn.q.weight". The four attention matrices are square in L, which fits the
// heads only while heads times head width equals llm_dim.
constexpr TensorRow kBlockRows[] = {
    ROW(norm_attn_w, ".norm_attn.weight", f32, L), ROW(norm_attn_b, ".norm_attn.bias", f32, L),
    ROW(q_w, ".attn.q.weight", matrix, L, L),      ROW(q_b, ".attn.q.bias", f32, L),
    ROW(k_w, ".attn.k.weight", matrix, L, L),      ROW(k_b, ".attn.k.bias", f32, L),
    ROW(v_w, ".attn.v.weight", matrix, L, L),      ROW(v_b, ".attn.v.bias", f32, L),
    ROW(out_w, ".attn.out.weight", matrix, L, L),  ROW(out_b, ".attn.out.bias", f32, L),
    ROW(norm_ffn_w, ".norm_ffn.weight", f32, L),   ROW(norm_ffn_b, ".norm_ffn.bias", f32, L),
    ROW(fc1_w, ".ffn.fc1.weight", matrix, L, F),   ROW(fc1_b, ".ffn.fc1.bias", f32, F),
    ROW(fc2_w, ".ffn.fc2.weight", matrix, F, L),   ROW(fc2_b, ".ffn.fc2.bias", f32, L),
};
#undef ROW

LmDecoderNames make_names() {
    LmDecoderNames n;
    n.owner = kOwner;
    n.key_prefix = "stt.funasr_nano.decoder.";
    n.block = "dec.layers.%d.";
    // A tied head has no tensor of its own, which is why check_hparams turns away files with
    // tie_word_embeddings off.
    n.head = LmHead::tied;
    n.qk_norm = LmQkNorm::required;
    return n;
}

auralith_status check_names(const FunAsrNanoHParams &hp) {
    // Each row pairs a string from the file with the one value the graphs implement. The line is a
    // format string and must hold exactly one %s, filled with the rejected value. The value is a
    // reference into hp, so the table must not outlive this call.
    struct Want {
        const std::string &value;
        const char *wanted;
        const char *line;
    };
    const Want wants[] = {
        {hp.attention_type, "sanm", "funasr_nano: unsupported encoder attention type \"%s\""},
        {hp.ad_activation, "relu", "funasr_nano: unsupported adaptor activation \"%s\" (only \"relu\" is implemented)"},
        {hp.fe_type, "kaldi_fbank_lfr", "funasr_nano: unsupported frontend type \"%s\""},
        {hp.window, "hamming", "funasr_nano: unsupported frontend window \"%s\""},
        {hp.normalize, "none",
         "funasr_nano: unsupported frontend normalize \"%s\" (only \"none\" is implemented; CMVN was dropped at "
         "convert)"},
        {hp.fbank_style, "kaldi_htk", "funasr_nano: unsupported fbank_style \"%s\""},
    };
    for (const Want &w : wants) {
        if (w.value != w.wanted) return log_fail(kBad, w.line, w.value.c_str());
    }
    // Kept out of the table because two spellings are accepted for the same activation.
    if (hp.dec_activation != "silu" && hp.dec_activation != "swish")
        return log_fail(kBad, "funasr_nano: unsupported decoder activation \"%s\"", hp.dec_activation.c_str());
    return AURALITH_STATUS_OK;
}

auralith_status check_hparams(const FunAsrNanoHParams &hp, const LmDecoderHParams &dec) {
    // The first stack needs at least two blocks, while the second may be empty. An odd kernel has
    // a centre frame, so it can be padded equally on both sides and keep the frame count.
    if (hp.n_blocks <= 1 || hp.tp_blocks < 0 || hp.d_model <= 0 || hp.d_input <= 0 || hp.enc_heads <= 0 ||
        hp.d_ff <= 0 || hp.kernel_size <= 0 || hp.kernel_size % 2 == 0) {
        return log_fail(kBad,
                        "funasr_nano: encoder hparams invalid (n_blocks=%d tp_blocks=%d d_model=%d d_input=%d "
                        "n_heads=%d d_ff=%d kernel=%d — kernel must be positive and odd)",
                        hp.n_blocks, hp.tp_blocks, hp.d_model, hp.d_input, hp.enc_heads, hp.d_ff, hp.kernel_size);
    }
    if (hp.d_model % hp.enc_heads != 0) {
        return log_fail(kBad, "funasr_nano: encoder d_model (%d) not divisible by n_heads (%d)", hp.d_model,
                        hp.enc_heads);
    }
    // Hop and stacking must be positive before they size anything.
    if (auralith_status s = check_fbank_dimensions(hp, kOwner)) return s;
    // One encoder input is lfr_m filterbank frames laid side by side: 80 bands with 7 stacked
    // frames need d_input = 560. Both sides are compared in 64 bits so that a huge product cannot
    // wrap into a match.
    if (int64_t(hp.d_input) != int64_t(hp.num_mels) * hp.lfr_m) {
        return log_fail(kBad, "funasr_nano: encoder d_input (%d) must equal num_mels (%d) × lfr_m (%d) = %d",
                        hp.d_input, hp.num_mels, hp.lfr_m, hp.num_mels * hp.lfr_m);
    }
    // adaptor_block splits llm_dim into heads and reshapes the result back, and ggml aborts when
    // the element counts differ; a bad file is refused here instead.
    if (hp.ad_heads <= 0 || hp.ad_head_dim <= 0 || int64_t(hp.llm_dim) != int64_t(hp.ad_heads) * hp.ad_head_dim) {
        return log_fail(kBad, "funasr_nano: adaptor llm_dim (%d) != n_heads (%d) * d_head (%d)", hp.llm_dim,
                        hp.ad_heads, hp.ad_head_dim);
    }
    // Zero adaptor blocks are allowed, leaving just the two linears. The epsilon test is written
    // as a negated range so that NaN fails it as well.
    if (hp.ad_blocks < 0 || hp.pre_ffn <= 0 || hp.block_ffn <= 0 || !(hp.ad_eps > 0.0f && hp.ad_eps < 1.0f)) {
        return log_fail(kBad, "funasr_nano: adaptor hparams invalid (n_blocks=%d pre_ffn=%d block_ffn=%d eps=%g)",
                        hp.ad_blocks, hp.pre_ffn, hp.block_ffn, double(hp.ad_eps));
    }
    // The adaptor reads the encoder's frames as they come.
    if (hp.enc_dim != hp.d_model) {
        return log_fail(kBad, "funasr_nano: adaptor.encoder_dim (%d) != encoder d_model (%d)", hp.enc_dim, hp.d_model);
    }
    if (!hp.tie_word_embeddings) {
        return log_fail(kBad,
                        "funasr_nano: decoder.tie_word_embeddings=false is not supported (graph reuses "
                        "dec.token_embd.weight as the lm_head)");
    }
    // The adaptor's output goes into the decoder as embeddings, so both widths must be the same.
    if (hp.llm_dim != dec.hidden) {
        return log_fail(kBad, "funasr_nano: adaptor.llm_dim (%d) != decoder.hidden_size (%d)", hp.llm_dim, dec.hidden);
    }
    if (auralith_status s = check_names(hp)) return s;
    if (hp.apply_cmvn) {
        return log_fail(kBad, "funasr_nano: stt.frontend.apply_cmvn is set but the file carries no CMVN vectors");
    }
    const int64_t layers = int64_t(hp.n_blocks) + hp.tp_blocks + hp.ad_blocks;
    // The total is summed in 64 bits and clamped before narrowing, so an oversized count reaches
    // the cap check as INT32_MAX and not as a wrapped, possibly negative number.
    if (auralith_status s = check_layer_caps(kOwner, int32_t(std::min<int64_t>(layers, INT32_MAX)), kEncoderGraph,
                                             dec.n_layers, kLmDecoderGraph))
        return s;
    // Adaptor head count and head width need no entry here: both are positive and their product is
    // llm_dim, so neither can exceed it. Likewise enc_dim already equals d_model.
    for (int32_t w : {hp.d_model, hp.d_ff, hp.d_input, hp.kernel_size, hp.pre_ffn, hp.block_ffn, hp.llm_dim}) {
        if (w > kMaxLayerWidth)
            return log_fail(kBad, "funasr_nano: a layer width (%d) exceeds the %d the graphs hold", w, kMaxLayerWidth);
    }
    return AURALITH_STATUS_OK;
}

void set_limits(FunAsrNanoModel &m) {
    const FunAsrNanoHParams &hp = m.hparams;
    const LmDecoderHParams &dec = m.dec.hp;
    // Each audio position covers f stacked frames, and each of those advances lfr_n hops. With
    // lfr_n = 6, a hop of 160 and 16000 Hz, that is 60 ms per position, or 480 ms with the low
    // frame rate on.
    const int32_t f = hp.low_frame_rate ? kLowFrameRate : 1;
    // Both factors are bounded at read time: the product fits.
    (void)set_max_audio_ms(m.caps, dec.max_positions - kAudioHeadroom, f * hp.lfr_n, hp.hop_length, hp.sample_rate,
                           kOwner);
    set_context_budget(m.caps,
                       {dec.max_positions, kPromptOverhead, kOutputReserve,
                        double(hp.lfr_n) * f * hp.hop_length * 1000.0 / hp.sample_rate,
                        2 * int64_t(dec.attn.n_head_kv) * dec.attn.head_dim * dec.n_layers},
                       false);
}

auralith_status chat_pieces(FunAsrNanoModel &m) {
    // All six must exist, although only the two markers are used.
    if (auralith_status s = find_chat_pieces(kOwner, m.tok,
                                             {{"<|im_start|>", &m.im_start_id},
                                              {"<|im_end|>", &m.im_end_id},
                                              {"\xC4\x8A", &m.newline_id},
                                              {"system", &m.system_id},
                                              {"user", &m.user_id},
                                              {"assistant", &m.assistant_id}}))
        return s;
    // Prompts are built from text in each run, so a vocabulary that can only decode is refused at
    // load and not at the first clip.
    if (!tokenizer_can_encode(m.tok))
        return log_fail(kBad, "funasr_nano: tokenizer has no BPE encoder — cannot tokenize the chat prompt");
    return AURALITH_STATUS_OK;
}

// Fills the model in dependency order: tokenizer before the chat pieces, hyperparameters before
// limits and tensor shapes, bound tensors before their data is placed, and placed weights before
// the decoder is prepared. Each step returns on its first error. An early return can leave
// tensor_meta set, and the caller sees that through the reference.
auralith_status load_into(FunAsrNanoModel &m, const ModelFile *file, const auralith_model_params *params,
                          gguf_context *&tensor_meta) {
    const gguf_context *meta = file->gguf;
    m.caps.features |= FEATURE_BASE | FEATURE_ITN | FEATURE_VOCABULARY;
    m.caps.sample_rate = 16000;
    m.caps.timestamp_granularity = AURALITH_TIMESTAMPS_NONE;
    m.caps.translate = false;
    if (auralith_status s = read_tokenized_header(m, file, "fun-asr-nano-2512")) return s;
    if (auralith_status s = kv_string_or(meta, "tokenizer.chat_template", kOwner, "", m.chat_template)) return s;
    if (auralith_status s = chat_pieces(m)) return s;
    FunAsrNanoHParams &hp = m.hparams;
    if (auralith_status s = funasr_nano_read_hparams(meta, hp, m.dec.hp)) return s;
    m.dec.names = funasr_nano_decoder_names();
    set_limits(m);
    // Needs the vocabulary size just read, and runs before tensors are opened so that a mismatch
    // costs no weight loading.
    if (auralith_status s = check_decoder_tokenizer(kOwner, m.tok, m.dec.hp.vocab)) return s;

    if (auralith_status s = open_tensor_meta(file, m.weight_ctx, tensor_meta)) return s;
    // Binding comes before placement: it finds each tensor by name in weight_ctx and checks its
    // shape.
    if (auralith_status s = funasr_nano_load_tensors(m.weight_ctx, hp, m.weights)) return s;
    if (auralith_status s = lm_bind_tensors(m.weight_ctx, m.dec.names, m.dec.hp, m.dec)) return s;
    if (auralith_status s =
            place_family_weights(m, file, tensor_meta, m.weight_ctx, params, kOwner, m.backends, m.storage))
        return s;
    gguf_free(tensor_meta);
    // Cleared because the caller shares this pointer by reference and must not be left holding
    // freed memory.
    tensor_meta = nullptr;
    if (auralith_status s = lm_decoder_prepare(m.backends, &m.storage, m.dec)) return s;

    KaldiFbankConfig fc = fbank_config(hp, hp.d_input);
    m.fbank = kaldi_fbank_init(std::move(fc));
    // A null filterbank does not fail the load; it is reported through has_frontend.
    m.has_frontend = m.fbank != nullptr;
    return AURALITH_STATUS_OK;
}

}  // namespace

const LmDecoderNames &funasr_nano_decoder_names() {
    // Built on the first call and shared afterwards; C++ makes that initialisation happen once
    // even with concurrent loads, and the reference stays good until the program exits.
    static const LmDecoderNames names = make_names();
    return names;
}

// The body runs before members and base classes are destroyed, so the decoder is released while
// the rest of the model still exists.
FunAsrNanoModel::~FunAsrNanoModel() { lm_decoder_free(dec); }

auralith_status funasr_nano_read_hparams(const gguf_context *ctx, FunAsrNanoHParams &hp, LmDecoderHParams &dec) {
    if (!ctx) return AURALITH_STATUS_INVALID_ARGUMENT;
    // The chain stops at the first reader that returns non-zero, and whichever it was, the caller
    // gets kBad. Readers ending in _or supply a default for a missing key: normalize_before, the
    // low frame rate and tied embeddings default to true. On failure hp may be partly filled.
    if (kv_req_sizes(ctx, kOwner,
                     {{"stt.funasr_nano.encoder.n_blocks", &hp.n_blocks},
                      {"stt.funasr_nano.encoder.tp_blocks", &hp.tp_blocks},
                      {"stt.funasr_nano.encoder.d_model", &hp.d_model},
                      {"stt.funasr_nano.encoder.d_input", &hp.d_input},
                      {"stt.funasr_nano.encoder.n_heads", &hp.enc_heads},
                      {"stt.funasr_nano.encoder.d_ff", &hp.d_ff},
                      {"stt.funasr_nano.encoder.kernel_size", &hp.kernel_size},
                      {"stt.funasr_nano.encoder.sanm_shift", &hp.sanm_shift}}) ||
        kv_req_string(ctx, "stt.funasr_nano.encoder.attention_type", kOwner, hp.attention_type) ||
        kv_bool_or(ctx, "stt.funasr_nano.encoder.normalize_before", kOwner, true, hp.normalize_before) ||
        kv_req_sizes(ctx, kOwner,
                     {{"stt.funasr_nano.adaptor.n_blocks", &hp.ad_blocks},
                      {"stt.funasr_nano.adaptor.encoder_dim", &hp.enc_dim},
                      {"stt.funasr_nano.adaptor.llm_dim", &hp.llm_dim},
                      {"stt.funasr_nano.adaptor.pre_ffn_dim", &hp.pre_ffn},
                      {"stt.funasr_nano.adaptor.block_ffn_dim", &hp.block_ffn},
                      {"stt.funasr_nano.adaptor.n_heads", &hp.ad_heads},
                      {"stt.funasr_nano.adaptor.d_head", &hp.ad_head_dim}}) ||
        kv_req_f32(ctx, "stt.funasr_nano.adaptor.layer_norm_eps", kOwner, hp.ad_eps) ||
        kv_req_string(ctx, "stt.funasr_nano.adaptor.activation", kOwner, hp.ad_activation) ||
        kv_req_sizes(ctx, kOwner, {{"stt.funasr_nano.adaptor.downsample_rate", &hp.downsample_rate}}) ||
        kv_bool_or(ctx, "stt.funasr_nano.adaptor.use_low_frame_rate", kOwner, true, hp.low_frame_rate)) {
        return kBad;
    }
    // The decoder's settings must be in place before check_hparams, which compares its hidden size
    // with the adaptor's width and its layer count with the graph cap.
    if (auralith_status s = lm_read_hparams(ctx, funasr_nano_decoder_names(), kLmDecoderGraph, dec)) return s;
    if (kv_bool_or(ctx, "stt.funasr_nano.decoder.tie_word_embeddings", kOwner, true, hp.tie_word_embeddings) ||
        kv_req_string(ctx, "stt.funasr_nano.decoder.activation", kOwner, hp.dec_activation) ||
        read_frontend_settings(ctx, frontend_keys(), kOwner, hp)) {
        return kBad;
    }
    return check_hparams(hp, dec);
}

auralith_status funasr_nano_load_tensors(ggml_context *ctx, const FunAsrNanoHParams &hp, FunAsrNanoWeights &w) {
    if (!ctx) return AURALITH_STATUS_INVALID_ARGUMENT;
    const SanmStackShape shape{hp.n_blocks, hp.tp_blocks, hp.d_input, hp.d_model, hp.d_ff, hp.kernel_size};
    if (auralith_status s = load_sanm_stack(ctx, shape, kOwner, w.encoder)) return s;
    int64_t x[kExtents] = {};
    // These values give the row tables' symbols their sizes; entries are placed by enumerator, so
    // their order here does not matter.
    x[kE] = hp.enc_dim, x[kP] = hp.pre_ffn, x[kL] = hp.llm_dim, x[kF] = hp.block_ffn;
    TensorBinder bind(ctx, kOwner, x, kExtents);
    if (!bind.bind(w, kLinearRows)) return bind.status();
    // The vector gets its full size before binding, so references to its elements stay valid while
    // they are filled. Assigning also clears pointers from an earlier load.
    w.blocks.assign(size_t(hp.ad_blocks), {});
    for (int32_t i = 0; i < hp.ad_blocks; ++i) {
        if (!bind.bind(w.blocks[size_t(i)], kBlockRows, "adaptor.blocks.%d", i)) return bind.status();
    }
    return AURALITH_STATUS_OK;
}

}  // namespace auralith::funasr_nano

namespace auralith {

// The table appears in its own initialiser as a template argument. That is sound because only its
// identity is used there, not its contents. load_into sits in an unnamed namespace, so this
// definition has to stay in the same source file.
const arch_ops funasr_nano_ops = make_family_ops(
    "funasr_nano", {.load = &family_load_hook<funasr_nano::FunAsrNanoModel, funasr_nano_ops, funasr_nano::load_into>,
                    .init_context = &funasr_nano::init_context,
                    .run = &funasr_nano::run,
                    .run_batch = &funasr_nano::run_batch});

}  // namespace auralith
