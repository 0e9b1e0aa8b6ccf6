// Loading a granite_speech model file: capabilities, tokenizer pieces, the
// encoder's, projector's and decoder's keys with their ordered checks, the
// limits they give, the front end, the tensors, the batch-norm fold and the
// decoder's packed feed-forward.
#include <algorithm>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <string>

#include "ggml-backend.h"
#include "gguf.h"
#include "granite_speech.h"
#include "model/context_budget.h"
#include "model/family_load.h"
#include "model/granite_layer_load.h"
#include "model/metadata.h"
#include "model/registry_records.h"
#include "model/tensor_binder.h"
#include "runtime/log.h"

namespace auralith::granite {
namespace {

constexpr char kOwner[] = "granite";
constexpr int32_t kMaxProjectorWindow = 256;
// Every front-end float required, center and mel_norm read ("htk" unless
// the file says otherwise), no fixed window.
constexpr FrontendKeys kFrontendKeys = {.floats_required = true,
                                        .stft_keys = true,
                                        .window_keys = false,
                                        .type_required = true,
                                        .band_required = true,
                                        .mel_norm = "htk"};

// Declared apart from its definition because GCC does not take the attribute on a definition. It
// lets the compiler check the arguments against the format.
auralith_status bad(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
auralith_status bad(const char *fmt, ...) {
    char line[1024];
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(line, sizeof line, fmt, ap);
    va_end(ap);
    // The finished line is passed as an argument, not as the format, because it can contain
    // strings from the model file, and a percent sign in them must not be interpreted. Text beyond
    // 1023 characters is cut.
    return log_fail(AURALITH_STATUS_GGUF_LOAD_ERROR, "%s", line);
}

// A uint32 key into an int32 field; values beyond int32 read as negative so
// that the positivity checks refuse them.
auralith_status req(const gguf_context *ctx, const std::string &key, int32_t &out) {
    return kv_req_size(ctx, key.c_str(), kOwner, out, HighSize::wrap);
}

// Reads the keys in list order and stops at the first failure, so the order of a list decides
// which key is reported. Fields read before the failure keep their new values, which is why
// read_granite_hparams works on a local copy.
auralith_status read_sizes(const gguf_context *ctx, const char *prefix,
                           std::initializer_list<std::pair<const char *, int32_t *>> keys) {
    for (const auto &[name, field] : keys) {
        if (auralith_status s = req(ctx, std::string(prefix) + name, *field)) return s;
    }
    return AURALITH_STATUS_OK;
}

auralith_status read_string(const gguf_context *ctx, const char *key, std::string &out) {
    return kv_req_string(ctx, key, kOwner, out);
}

auralith_status read_float(const gguf_context *ctx, const char *key, float &out) {
    return kv_req_f32(ctx, key, kOwner, out);
}

// Only fetches values; how they relate to one another is left to check(), which must run before
// anything divides by them or sizes a tensor with them.
auralith_status read_keys(const gguf_context *ctx, GraniteHParams &hp) {
    if (auralith_status s = read_sizes(ctx, "stt.granite.encoder.",
                                       {{"n_layers", &hp.enc_layers},
                                        {"hidden", &hp.enc_hidden},
                                        {"n_heads", &hp.enc_heads},
                                        {"head_dim", &hp.enc_head_dim},
                                        {"input_dim", &hp.input_dim},
                                        {"output_dim", &hp.output_dim},
                                        {"feedforward_mult", &hp.ff_mult},
                                        {"conv_kernel_size", &hp.conv_kernel},
                                        {"conv_expansion", &hp.conv_expansion},
                                        {"max_pos_emb", &hp.max_pos_emb},
                                        {"context_size", &hp.context_size}}))
        return s;
    // Only a wrong type is refused here, so the key may be absent. With an empty list the
    // encoder's output is the last layer alone, and check() then wants
    // projector.encoder_hidden_size to equal the encoder's hidden size.
    if (kv_opt_i32_array(ctx, "stt.granite.encoder.cat_hidden_layers", hp.cat_hidden_layers) == KV_WRONG_TYPE)
        return bad("granite: stt.granite.encoder.cat_hidden_layers has wrong type");
    if (auralith_status s = read_sizes(ctx, "stt.granite.projector.",
                                       {{"n_layers", &hp.prj_layers},
                                        {"hidden", &hp.prj_hidden},
                                        {"intermediate", &hp.prj_intermediate},
                                        {"n_heads", &hp.prj_heads},
                                        {"encoder_hidden_size", &hp.prj_encoder_hidden},
                                        {"cross_attn_frequency", &hp.prj_cross_freq}}))
        return s;
    if (auralith_status s = read_string(ctx, "stt.granite.projector.hidden_act", hp.prj_act)) return s;
    if (auralith_status s = read_float(ctx, "stt.granite.projector.layer_norm_eps", hp.prj_eps)) return s;
    if (auralith_status s = req(ctx, "stt.granite.projector.max_pos_emb", hp.prj_max_pos)) return s;
    if (auralith_status s = read_string(ctx, "stt.granite.projector.position_embedding_type", hp.prj_pos_type))
        return s;
    if (auralith_status s = read_sizes(ctx, "stt.granite.decoder.",
                                       {{"n_layers", &hp.dec_layers},
                                        {"hidden_size", &hp.dec_hidden},
                                        {"intermediate_size", &hp.dec_intermediate},
                                        {"n_heads", &hp.dec_heads},
                                        {"n_kv_heads", &hp.dec_kv_heads},
                                        {"head_dim", &hp.dec_head_dim}}))
        return s;
    if (auralith_status s = read_string(ctx, "stt.granite.decoder.hidden_act", hp.dec_act)) return s;
    if (auralith_status s = read_float(ctx, "stt.granite.decoder.rms_norm_eps", hp.dec_eps)) return s;
    if (auralith_status s = read_float(ctx, "stt.granite.decoder.rope_theta", hp.dec_theta)) return s;
    if (auralith_status s = req(ctx, "stt.granite.decoder.max_position_embeddings", hp.dec_positions)) return s;
    // Without the key the embeddings count as untied, and granite_decoder_names then makes the
    // output head a required tensor.
    if (auralith_status s = kv_bool_or(ctx, "stt.granite.decoder.tie_word_embeddings", kOwner, false, hp.tied))
        return s;
    if (auralith_status s = req(ctx, "stt.granite.decoder.vocab_size", hp.dec_vocab)) return s;
    for (auto [name, field] : {std::pair{"stt.granite.decoder.embedding_multiplier", &hp.emb_mult},
                               std::pair{"stt.granite.decoder.logits_scaling", &hp.logits_scaling},
                               std::pair{"stt.granite.decoder.attention_multiplier", &hp.attn_mult},
                               std::pair{"stt.granite.decoder.residual_multiplier", &hp.residual_mult}}) {
        if (auralith_status s = read_float(ctx, name, *field)) return s;
    }
    // window_size and downsample_rate together give the number of queries per window, on which the
    // projector's shape and the audio limit in set_limits depend.
    if (auralith_status s = read_sizes(ctx, "stt.granite.",
                                       {{"audio_token_id", &hp.audio_token_id},
                                        {"downsample_rate", &hp.downsample_rate},
                                        {"window_size", &hp.window_size}}))
        return s;
    return read_frontend_settings(ctx, kFrontendKeys, kOwner, hp);
}

bool positive(std::initializer_list<int32_t> v) {
    return std::all_of(v.begin(), v.end(), [](int32_t x) { return x > 0; });
}

// Returns at the first broken rule, so the order matters: values are proved positive before they
// are used as divisors. A prj_heads of 0, for example, is refused before the remainder by it is
// taken.
auralith_status check(const GraniteHParams &hp) {
    if (!positive({hp.enc_layers, hp.enc_hidden, hp.enc_heads, hp.enc_head_dim, hp.input_dim, hp.output_dim, hp.ff_mult,
                   hp.conv_kernel, hp.conv_expansion, hp.max_pos_emb, hp.context_size}))
        return bad("granite: encoder hparams must be positive");
    // The product is taken in 64 bits: 65536 * 65536 would not fit an int32, and the comparison
    // would be meaningless.
    if (int64_t(hp.enc_heads) * hp.enc_head_dim != hp.enc_hidden)
        return bad("granite: encoder n_heads * head_dim (%d * %d) != hidden (%d)", hp.enc_heads, hp.enc_head_dim,
                   hp.enc_hidden);
    // Distances inside a block reach context_size - 1, and the layers' position tensors are sized
    // from max_pos_emb.
    if (hp.max_pos_emb < hp.context_size)
        return bad("granite: context_size (%d) > max_pos_emb (%d)", hp.context_size, hp.max_pos_emb);
    const int32_t n_cat = int32_t(hp.cat_hidden_layers.size());
    // The encoder graph joins the captured layers and the last one along the feature dimension. A
    // hidden size of 1024 with one captured layer needs a projector input of 2048.
    if (int64_t(hp.prj_encoder_hidden) != int64_t(hp.enc_hidden) * (1 + n_cat))
        return bad(
            "granite: prj.encoder_hidden_size (%d) does not match hidden*(1+|cat_hidden_layers|) = %d * (1 + "
            "%d) = %lld",
            hp.prj_encoder_hidden, hp.enc_hidden, n_cat, (long long)(int64_t(hp.enc_hidden) * (1 + n_cat)));
    // Entries count from 1, so refusing enc_layers itself keeps out the last layer, whose output
    // the graph appends anyway. Zero passes here and is refused further down.
    for (int32_t e : hp.cat_hidden_layers) {
        if (e < 0 || e >= hp.enc_layers)
            return bad("granite: cat_hidden_layers entry %d out of range [0, %d)", e, hp.enc_layers);
    }
    if (!positive({hp.prj_layers, hp.prj_hidden, hp.prj_intermediate, hp.prj_heads, hp.prj_encoder_hidden}))
        return bad("granite: projector hparams must be positive");
    // The Q-Former takes hidden / n_heads as its head width and reshapes the joined heads back to
    // hidden, which works only without a remainder: 1024 with 16 heads gives 64.
    if (hp.prj_hidden % hp.prj_heads != 0)
        return bad("granite: projector hidden (%d) not divisible by n_heads (%d)", hp.prj_hidden, hp.prj_heads);
    if (hp.prj_act != "gelu")
        return bad("granite: unsupported projector hidden_act \"%s\" (only gelu)", hp.prj_act.c_str());
    if (hp.prj_pos_type != "absolute")
        return bad("granite: unsupported projector position_embedding_type \"%s\" (only absolute)",
                   hp.prj_pos_type.c_str());
    if (!positive({hp.dec_layers, hp.dec_hidden, hp.dec_heads, hp.dec_kv_heads, hp.dec_head_dim, hp.dec_intermediate}))
        return bad("granite: decoder hparams must be positive");
    // Each key/value head serves the same number of query heads: 16 heads with 4 key/value heads
    // make groups of 4.
    if (hp.dec_heads % hp.dec_kv_heads != 0)
        return bad("granite: dec n_heads (%d) not divisible by n_kv_heads (%d)", hp.dec_heads, hp.dec_kv_heads);
    if (int64_t(hp.dec_heads) * hp.dec_head_dim != hp.dec_hidden)
        return bad("granite: dec n_heads * head_dim (%d * %d) != hidden (%d)", hp.dec_heads, hp.dec_head_dim,
                   hp.dec_hidden);
    // Two names for the same activation, x * sigmoid(x).
    if (hp.dec_act != "silu" && hp.dec_act != "swish")
        return bad("granite: unsupported decoder hidden_act \"%s\" (only silu/swish)", hp.dec_act.c_str());
    // Written as a negated comparison so that NaN is refused too: NaN > 0 is false, whereas a test
    // for <= 0 would let it through.
    if (!(hp.emb_mult > 0.0f) || !(hp.logits_scaling > 0.0f) || !(hp.attn_mult > 0.0f) || !(hp.residual_mult > 0.0f))
        return bad("granite: decoder multipliers must be > 0 (emb=%g, logits=%g, attn=%g, residual=%g)",
                   double(hp.emb_mult), double(hp.logits_scaling), double(hp.attn_mult), double(hp.residual_mult));
    if (hp.fe_type != "mel") return bad("granite: unsupported frontend type \"%s\"", hp.fe_type.c_str());
    if (hp.normalize != "per_utterance")
        return bad("granite: unsupported frontend normalize \"%s\" (only \"per_utterance\")", hp.normalize.c_str());
    if (hp.mel_norm != "htk")
        return bad("granite: unsupported frontend mel_norm \"%s\" (only \"htk\")", hp.mel_norm.c_str());

    // What the graphs divide by, repeat and index with.
    if (hp.window_size < 1 || hp.downsample_rate < 1)
        return bad("granite: window_size (%d) and downsample_rate (%d) must be positive", hp.window_size,
                   hp.downsample_rate);
    // The test above has to come first, as this one rests on a division by downsample_rate. A
    // window of 15 at a rate of 5 gives 3 queries. The multiple is required because the projector
    // tiles the stored queries to fill a window.
    if (hp.queries() < 1 || hp.queries() % kStoredQueries != 0)
        return bad("granite: window_size / downsample_rate (%d / %d) must be a positive multiple of %d queries",
                   hp.window_size, hp.downsample_rate, kStoredQueries);
    // A clip is projected in whole windows whose queries attend to every frame
    // of theirs: a long window costs its square on the shortest clip (real
    // windows are 15 frames).
    if (hp.window_size > kMaxProjectorWindow)
        return bad("granite: window_size (%d) exceeds the %d frames a projector window holds", hp.window_size,
                   kMaxProjectorWindow);
    // The encoder graph compares entries with i + 1, so a 0 would match no layer. It would still
    // count in the width check above, and the joined frames would come out narrower than the
    // projector's input.
    for (size_t i = 0; i < hp.cat_hidden_layers.size(); ++i) {
        const int32_t e = hp.cat_hidden_layers[i];
        if (e == 0) return bad("granite: cat_hidden_layers entry 0 names no encoder layer (entries count from 1)");
        // A layer is captured once: a repeat would leave the frames narrower than the projector's input.
        if (std::find(hp.cat_hidden_layers.begin(), hp.cat_hidden_layers.begin() + long(i), e) !=
            hp.cat_hidden_layers.begin() + long(i))
            return bad("granite: cat_hidden_layers entry %d is repeated", e);
    }
    // An even kernel would shorten the convolution's output by a frame.
    if (hp.conv_kernel % 2 == 0) return bad("granite: encoder conv_kernel_size (%d) must be odd", hp.conv_kernel);
    // With 80 mel bands a stacked pair has 160 values. One encoder frame therefore covers two
    // hops, which is where the factor 2 in set_limits comes from.
    if (int64_t(hp.input_dim) != 2 * int64_t(hp.num_mels))
        return bad("granite: encoder input_dim (%d) must be twice num_mels (%d): frames are stacked in pairs",
                   hp.input_dim, hp.num_mels);
    // The limit is 4096 squared, so a context of 4096 still passes and 4097 does not. The product
    // is formed in 64 bits because the context itself has no smaller bound yet.
    if (int64_t(hp.context_size) * hp.context_size > int64_t(1) << 24)
        return bad("granite: context_size (%d) too large for its block mask", hp.context_size);
    for (int32_t w : {hp.enc_hidden, hp.input_dim, hp.output_dim, hp.prj_hidden, hp.prj_intermediate,
                      hp.prj_encoder_hidden, hp.window_size}) {
        if (w > kMaxLayerWidth) return bad("granite: a width (%d) exceeds the %d the graphs hold", w, kMaxLayerWidth);
    }
    // The products are the widths inside a layer, which the loop above does not see: a hidden size
    // of 1024 may pass there while ff_mult raises it past the limit.
    if (int64_t(hp.ff_mult) * hp.enc_hidden > kMaxLayerWidth ||
        int64_t(hp.conv_expansion) * hp.enc_hidden > kMaxLayerWidth)
        return bad("granite: encoder feed-forward or convolution width exceeds %d", kMaxLayerWidth);
    // Uses the same kEncoderGraph and kProjectorGraph from which granite_graph_nodes computes the
    // node counts, so the layer caps and the graph sizes belong together. A change to one of the
    // graphs has to be reflected in them.
    if (auralith_status s = check_layer_caps(kOwner, {"encoder", hp.enc_layers, kEncoderGraph},
                                             {"projector", hp.prj_layers, kProjectorGraph}))
        return s;
    if (!usable_norm_eps(hp.prj_eps))
        return bad("granite: projector layer_norm_eps (%g) must be a finite value >= 0", double(hp.prj_eps));
    if (auralith_status s = check_frontend_dimensions(hp, kOwner)) return s;
    return check_frontend_hop(hp, kOwner);
}

// Divides by the query count and the sample rate, so it may run only on hyperparameters that
// read_granite_hparams has accepted.
void set_limits(GraniteModel &m) {
    const GraniteHParams &hp = m.hp;
    const int32_t Q = hp.queries();
    const int64_t positions = hp.dec_positions;
    // Positions left after the prompt reserve are divided into whole windows of Q, and each window
    // is turned into time. With a window of 15, a hop of 160 and 16000 Hz a window lasts 15 * 160
    // * 2000 / 16000 = 300 ms, so 3000 free positions at Q = 3 allow 1000 windows, or 300 seconds.
    // If the reserve takes up all positions the limit is 0. The 64-bit positions value carries the
    // whole product into 64 bits.
    m.caps.max_audio_ms = positions <= kPromptReserve ? 0
                                                      : (positions - kPromptReserve) / Q * hp.window_size *
                                                            hp.hop_length * 2000 / hp.sample_rate;
    // The fourth value is the milliseconds of audio per decoder position: 15 / 3 * 2 * 160 * 1000
    // / 16000 = 100 in the same example. The fifth counts the cached numbers per position, keys
    // and values for all layers: 4 heads of 64 in 40 layers make 2 * 4 * 64 * 40 = 20480.
    set_context_budget(m.caps,
                       {hp.dec_positions, 64, kOutputReserve,
                        double(hp.window_size) / Q * 2.0 * hp.hop_length * 1000.0 / hp.sample_rate,
                        2 * int64_t(hp.dec_kv_heads) * hp.dec_head_dim * hp.dec_layers},
                       false);
}

// The file has the last word on these capabilities: an absent key reads as false and clears what
// load_into set before, so word timestamps need their key even though load_into starts with them
// enabled.
auralith_status read_capability_bits(const gguf_context *meta, GraniteModel &m) {
    struct Bit {
        const char *key;
        uint64_t bit;
    };
    bool on = false;
    if (kv_bool_or(meta, "stt.capability.word_timestamps", kOwner, false, on)) return AURALITH_STATUS_GGUF_LOAD_ERROR;
    m.caps.timestamp_granularity = on ? AURALITH_TIMESTAMPS_WORD : AURALITH_TIMESTAMPS_NONE;
    for (const Bit &b : {Bit{"stt.capability.speaker_diarization", FEATURE_DIARIZATION},
                         Bit{"stt.capability.vocabulary", FEATURE_VOCABULARY},
                         Bit{"stt.capability.transcript_prefix", FEATURE_TRANSCRIPT_PREFIX}}) {
        if (kv_bool_or(meta, b.key, kOwner, false, on)) return AURALITH_STATUS_GGUF_LOAD_ERROR;
        // Sets or clears just this one bit; the others in the mask, FEATURE_BASE among them, stay
        // as they are.
        m.caps.features = on ? m.caps.features | b.bit : m.caps.features & ~b.bit;
    }
    return AURALITH_STATUS_OK;
}

// The three pieces in the loop are required, and a missing one ends the load with its name in the
// message.
auralith_status read_pieces(GraniteModel &m) {
    for (auto [piece, id] : {std::pair{"<|audio|>", &m.audio_id}, std::pair{"<|end_of_text|>", &m.eot_id},
                             std::pair{"<|pad|>", &m.pad_id}}) {
        *id = tokenizer_token_id(m.tok, piece);
        if (*id < 0) return bad("granite: tokenizer missing required piece \"%s\"", piece);
    }
    // These two are optional. If either id is negative, granite_build_prompt uses the plain
    // USER/ASSISTANT layout in place of the chat layout.
    m.sor_id = tokenizer_token_id(m.tok, "<|start_of_role|>");
    m.eor_id = tokenizer_token_id(m.tok, "<|end_of_role|>");
    return AURALITH_STATUS_OK;
}

// Token ids index the decoder's embedding rows, and decoded ids index the tokenizer's pieces, so
// both tables must have the same length.
auralith_status check_vocab(const GraniteModel &m) {
    const int32_t pieces = int32_t(m.tok.pieces.size());
    if (pieces != m.hp.dec_vocab)
        return bad("granite: tokenizer vocab (%d) != decoder vocab_size (%d)", pieces, m.hp.dec_vocab);
    if (m.tok.eos_id < 0) return bad("granite: tokenizer has no eos_token_id");
    return AURALITH_STATUS_OK;
}

// The steps depend on one another: the pieces need the tokenizer, the limits need checked
// hyperparameters, binding needs the tensor context, and the batch-norm fold needs the backends.
// tensor_meta belongs to the caller's variable and stays set if a step fails while it is open.
auralith_status load_into(GraniteModel &m, const ModelFile *file, const auralith_model_params *params,
                          gguf_context *&tensor_meta) {
    const gguf_context *meta = file->gguf;
    // Starting values for the family. The readers below may replace them, so they have to be set
    // first.
    m.caps.features |= FEATURE_BASE;
    m.caps.sample_rate = 16000;
    m.caps.timestamp_granularity = AURALITH_TIMESTAMPS_WORD;
    m.caps.translate = true;
    if (auralith_status s = read_tokenized_header(m, file, "granite-speech")) return s;
    if (auralith_status s = read_capability_bits(meta, m)) return s;
    if (kv_string_or(meta, "tokenizer.chat_template", kOwner, "", m.chat_template))
        return AURALITH_STATUS_GGUF_LOAD_ERROR;
    if (auralith_status s = read_pieces(m)) return s;
    if (auralith_status s = read_granite_hparams(meta, m.hp)) return s;
    set_limits(m);
    if (auralith_status s = check_vocab(m)) return s;

    // The decoder's keys are read a second time, now into the shared decoder's own structure. m.hp
    // keeps the copy that this family's checks, limits and projector output width use, while
    // m.dec.hp drives the decoder.
    const LmDecoderNames names = granite_decoder_names(m.hp.tied);
    if (auralith_status s = lm_read_hparams(meta, names, kLmDecoderGraph, m.dec.hp)) return s;
    if (auralith_status s = build_mel_frontend(meta, file, m.hp, m.hp.window.c_str(), m.hp.normalize.c_str(), kOwner,
                                               m.frontend, m.has_frontend))
        return s;
    if (auralith_status s = open_tensor_meta(file, m.weight_ctx, tensor_meta)) return s;
    if (auralith_status s = load_granite_tensors(m.weight_ctx, m.hp, m.t)) return s;
    // Runs ahead of lm_bind_tensors so that a mismatch is reported under both tensor names. If one
    // of the two is not found the comparison is skipped, so this loop does not report missing
    // tensors.
    for (int32_t l = 0; l < m.dec.hp.n_layers; ++l) {
        const std::string b = "dec.blocks." + std::to_string(l) + ".ffn.";
        const ggml_tensor *gate = ggml_get_tensor(m.weight_ctx, (b + "gate.weight").c_str());
        const ggml_tensor *up = ggml_get_tensor(m.weight_ctx, (b + "up.weight").c_str());
        // Named, so that the line points at the tensors to convert.
        if (gate && up && gate->type != up->type)
            return bad("granite: ffn gate/up dtype mismatch at dec layer %d (\"%s\" is %s, \"%s\" is %s)", l,
                       gate->name, ggml_type_name(gate->type), up->name, ggml_type_name(up->type));
    }
    if (auralith_status s = lm_bind_tensors(m.weight_ctx, names, m.dec.hp, m.dec)) return s;
    if (auralith_status s =
            place_family_weights(m, file, tensor_meta, m.weight_ctx, params, kOwner, m.backends, m.storage))
        return s;
    // The metadata is no longer needed once the weights are placed. Clearing the pointer keeps the
    // caller, who holds the same variable, from freeing it again.
    gguf_free(tensor_meta);
    tensor_meta = nullptr;
    // Has to follow place_family_weights, which is handed m.backends, because the fold takes the
    // last backend of that list. Its results get a context and a buffer of their own in the model,
    // apart from the file's weights.
    if (!m.t.layers.empty()) {
        if (auralith_status s = fold_granite_batch_norms(m.t.layers, m.hp.inner(), m.backends.backends.back(), kOwner,
                                                         &m.bn_ctx, &m.bn_buffer))
            return s;
    }
    return lm_decoder_prepare(m.backends, &m.storage, m.dec);
}

}  // namespace

// Describes this family's decoder to the shared loader. The key prefix must match the one
// read_keys uses, or the two copies of the hyperparameters would come from different keys. A tied
// head needs no output tensor of its own.
LmDecoderNames granite_decoder_names(bool tied) {
    LmDecoderNames n;
    n.owner = kOwner;
    n.key_prefix = "stt.granite.decoder.";
    use_granite_scales(n);
    n.head = tied ? LmHead::tied : LmHead::required;
    n.qk_norm = LmQkNorm::none;
    return n;
}

// The body runs before the members are destroyed, so the decoder is released while the backends
// and the storage it was prepared with still exist.
GraniteModel::~GraniteModel() { lm_decoder_free(dec); }

// Reads and checks a local copy and moves it out only when both succeed, so hp is unchanged after
// a failure.
auralith_status read_granite_hparams(const gguf_context *ctx, GraniteHParams &hp) {
    if (!ctx) return AURALITH_STATUS_INVALID_ARGUMENT;
    GraniteHParams r;
    if (auralith_status s = read_keys(ctx, r)) return s;
    if (auralith_status s = check(r)) return s;
    hp = std::move(r);
    return AURALITH_STATUS_OK;
}

auralith_status load_granite_tensors(ggml_context *ctx, const GraniteHParams &hp, GraniteTensors &t) {
    if (!ctx) return AURALITH_STATUS_INVALID_ARGUMENT;
    // Indices into the size table x. The rows below are static and built once, so they hold these
    // symbols and not the sizes; each call supplies its own x, and models of different sizes can
    // share the rows.
    enum : int32_t { kD, kF, kIn, kOut, kQ, kQi, kQe, kDec, kN };
    int64_t x[kN] = {};
    x[kD] = hp.enc_hidden, x[kF] = int64_t(hp.ff_mult) * hp.enc_hidden, x[kIn] = hp.input_dim;
    x[kOut] = hp.output_dim, x[kQ] = hp.prj_hidden, x[kQi] = hp.prj_intermediate, x[kQe] = hp.prj_encoder_hidden;
    x[kDec] = hp.dec_hidden;
    const Sym D{kD}, In{kIn}, Out{kOut}, Q{kQ}, Qi{kQi}, Qe{kQe}, Dec{kDec};
    using T = GraniteTensors;
    // Shapes are in ggml order, input width first. The CTC projection goes from D to Out and the
    // bypass back from Out to D, so the result can be added to the layer's output.
    static const TensorRow top[] = {
        AURALITH_TENSOR_ROW(T, input_w, "enc.input_linear.weight", matrix, In, D),
        AURALITH_TENSOR_ROW(T, input_b, "enc.input_linear.bias", f32, D),
        AURALITH_TENSOR_ROW(T, ctc_w, "enc.ctc_proj.weight", matrix, D, Out),
        AURALITH_TENSOR_ROW(T, ctc_b, "enc.ctc_proj.bias", f32, Out),
        AURALITH_TENSOR_ROW(T, bypass_w, "enc.ctc_bypass.weight", matrix, Out, D),
        AURALITH_TENSOR_ROW(T, bypass_b, "enc.ctc_bypass.bias", f32, D),
    };
    static const TensorRow projector[] = {
        AURALITH_TENSOR_ROW(T, query, "proj.query", matrix, Q, kStoredQueries, 1),
        AURALITH_TENSOR_ROW(T, linear_w, "proj.linear.weight", matrix, Q, Dec),
        AURALITH_TENSOR_ROW(T, linear_b, "proj.linear.bias", f32, Dec),
        AURALITH_TENSOR_ROW(T, qnorm_w, "proj.qformer.final_norm.weight", f32, Q),
        AURALITH_TENSOR_ROW(T, qnorm_b, "proj.qformer.final_norm.bias", f32, Q),
    };
    using QL = QFormerLayer;
    // Only the cross-attention keys and values take Qe, the joined width of the encoder's output.
    // The other projections read the queries and start from Q, or from Qi on the way down.
    static const TensorRow qlayer[] = {
        AURALITH_TENSOR_ROW(QL, sq_w, "self_attn.q.weight", matrix, Q, Q),
        AURALITH_TENSOR_ROW(QL, sq_b, "self_attn.q.bias", f32, Q),
        AURALITH_TENSOR_ROW(QL, sk_w, "self_attn.k.weight", matrix, Q, Q),
        AURALITH_TENSOR_ROW(QL, sk_b, "self_attn.k.bias", f32, Q),
        AURALITH_TENSOR_ROW(QL, sv_w, "self_attn.v.weight", matrix, Q, Q),
        AURALITH_TENSOR_ROW(QL, sv_b, "self_attn.v.bias", f32, Q),
        AURALITH_TENSOR_ROW(QL, so_w, "self_attn.out.weight", matrix, Q, Q),
        AURALITH_TENSOR_ROW(QL, so_b, "self_attn.out.bias", f32, Q),
        AURALITH_TENSOR_ROW(QL, sn_w, "norm_self_attn.weight", f32, Q),
        AURALITH_TENSOR_ROW(QL, sn_b, "norm_self_attn.bias", f32, Q),
        AURALITH_TENSOR_ROW(QL, cq_w, "cross_attn.q.weight", matrix, Q, Q),
        AURALITH_TENSOR_ROW(QL, cq_b, "cross_attn.q.bias", f32, Q),
        AURALITH_TENSOR_ROW(QL, ck_w, "cross_attn.k.weight", matrix, Qe, Q),
        AURALITH_TENSOR_ROW(QL, ck_b, "cross_attn.k.bias", f32, Q),
        AURALITH_TENSOR_ROW(QL, cv_w, "cross_attn.v.weight", matrix, Qe, Q),
        AURALITH_TENSOR_ROW(QL, cv_b, "cross_attn.v.bias", f32, Q),
        AURALITH_TENSOR_ROW(QL, co_w, "cross_attn.out.weight", matrix, Q, Q),
        AURALITH_TENSOR_ROW(QL, co_b, "cross_attn.out.bias", f32, Q),
        AURALITH_TENSOR_ROW(QL, cn_w, "norm_cross_attn.weight", f32, Q),
        AURALITH_TENSOR_ROW(QL, cn_b, "norm_cross_attn.bias", f32, Q),
        AURALITH_TENSOR_ROW(QL, up_w, "ffn.up.weight", matrix, Q, Qi),
        AURALITH_TENSOR_ROW(QL, up_b, "ffn.up.bias", f32, Qi),
        AURALITH_TENSOR_ROW(QL, down_w, "ffn.down.weight", matrix, Qi, Q),
        AURALITH_TENSOR_ROW(QL, down_b, "ffn.down.bias", f32, Q),
        AURALITH_TENSOR_ROW(QL, fn_w, "norm_ffn.weight", f32, Q),
        AURALITH_TENSOR_ROW(QL, fn_b, "norm_ffn.bias", f32, Q),
    };
    TensorBinder bind(ctx, kOwner, x, kN);
    // Everything is bound into a local that is moved to t at the end, so a failure half-way leaves
    // t as it was.
    GraniteTensors r;
    if (!bind.bind(r, top)) return bind.status();
    GraniteLayerNames names;
    names.pointwise_conv = true;
    // Initialised by position: hidden width, feed-forward width, heads, head width, position
    // range, convolution width and kernel. Several neighbours share a type, so a swap would
    // compile without an error.
    const GraniteLayerSizes sizes{hp.enc_hidden,  x[kF],      hp.enc_heads,  hp.enc_head_dim,
                                  hp.max_pos_emb, hp.inner(), hp.conv_kernel};
    if (auralith_status s = bind_granite_layers(ctx, kOwner, "enc.blocks.", names, sizes, hp.enc_layers, r.layers))
        return s;
    if (!bind.bind(r, projector)) return bind.status();
    // Sized before the loop, so the number of layers the projector graph walks is exactly the
    // number bound here.
    r.qformer.assign(size_t(hp.prj_layers), QFormerLayer{});
    for (int32_t i = 0; i < hp.prj_layers; ++i) {
        // The pattern puts the block number in front of the row names: block 0 looks up
        // "proj.qformer.blocks.0.self_attn.q.weight".
        if (!bind.bind(r.qformer[size_t(i)], qlayer, "proj.qformer.blocks.%d.", i)) return bind.status();
    }
    t = std::move(r);
    return AURALITH_STATUS_OK;
}

}  // namespace auralith::granite

namespace auralith {

// The shared hook is instantiated with the model type, this very table and load_into, so the
// family writes only the loading steps themselves.
const arch_ops granite_speech_ops = make_family_ops(
    "granite_speech", {.load = &family_load_hook<granite::GraniteModel, granite_speech_ops, granite::load_into>,
                       .init_context = &granite::init_context,
                       .run = &granite::run,
                       .run_batch = &granite::run_batch,
                       .pre_run = &granite::pre_run});

}  // namespace auralith
