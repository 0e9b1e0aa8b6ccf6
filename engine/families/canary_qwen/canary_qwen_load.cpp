// Loading a canary_qwen model file: the encoder's and the decoder's keys,
// the tokenizer and the chat prompt around the audio, the front end, the
// weights, the batch-norm fold and the decoder's packed feed-forward.
#include <algorithm>
#include <climits>
#include <string>

#include "canary_qwen.h"
#include "ggml-backend.h"
#include "gguf.h"
#include "model/context_budget.h"
#include "model/family_load.h"
#include "model/metadata.h"
#include "model/registry_records.h"
#include "model/tensor_binder.h"
#include "model/token_ids.h"
#include "runtime/log.h"
#include "text/prompt_text.h"

namespace auralith::canary_qwen {
namespace {

// Turns a model file into a ready CanaryQwenModel. load_into reads and checks the keys, derives
// the limits and encodes the chat prompt before it touches any weights, so a bad header fails
// early. Tensors are then bound by name and placed on the backends, after which the batch-norm
// fold, the decoder's preparation and the repacking work on the placed weights. The first failing
// status ends the load, and the ops table at the end joins this path to the session and run hooks.
constexpr char kOwner[] = "canary_qwen";
constexpr char kPrefix[] = "stt.canary_qwen.";
constexpr FrontendKeys kFrontendKeys = {true, false, false, false};
// The fixed prompt around the audio, as the budget counts it.
constexpr int32_t kPromptOverhead = 32;
// Prompt positions the context keeps besides the audio when the longest
// clip is published.
constexpr int32_t kAudioHeadroom = 288;

// kD and kO index the extents array that the tensor rows refer to; kExtents is its length, so a
// new extent goes before it.
enum : int32_t { kD, kO, kExtents };
constexpr Sym D{kD}, O{kO};

// The weight's first extent is the encoder width D, which matches the [D, T] frames it multiplies;
// the product, like the bias, has O values per frame.
constexpr TensorRow kProjection[] = {
    AURALITH_TENSOR_ROW(CanaryQwenTensors, proj_w, "enc.proj.weight", matrix, D, O),
    AURALITH_TENSOR_ROW(CanaryQwenTensors, proj_b, "enc.proj.bias", f32, O),
};

void init_capabilities(CanaryQwenModel &m) {
    m.caps.features |= FEATURE_BASE;
    m.caps.sample_rate = 16000;
    m.caps.timestamp_granularity = AURALITH_TIMESTAMPS_NONE;
    m.caps.translate = false;
}

auralith_status validate(const CanaryQwenHParams &hp, const LmDecoderHParams &dec) {
    const LmAttnParams &a = dec.attn;
    // Widened to 64 bits before multiplying, so that large values from the file cannot wrap and
    // match by accident. For example, 16 heads of 128 need a hidden width of 2048.
    if (int64_t(a.n_head) * a.head_dim != dec.hidden) {
        return log_fail(AURALITH_STATUS_GGUF_LOAD_ERROR, "%s: dec.n_heads(%d) * dec.head_dim(%d) != dec.hidden(%d)",
                        kOwner, a.n_head, a.head_dim, dec.hidden);
    }
    // A file without the width passes by construction, because canary_qwen_read_hparams has
    // already put the decoder's width in its place.
    if (hp.output_dim != dec.hidden) {
        return log_fail(AURALITH_STATUS_GGUF_LOAD_ERROR,
                        "%s: perception.output_dim(%d) must equal dec.hidden(%d) for direct concat into LM embedding "
                        "stream",
                        kOwner, hp.output_dim, dec.hidden);
    }
    // The placeholder's row is read from the token table.
    if (hp.audio_locator_id < 0 || hp.audio_locator_id >= dec.vocab) {
        return log_fail(AURALITH_STATUS_GGUF_LOAD_ERROR, "%s: audio_locator_id (%d) is outside the vocabulary of %d",
                        kOwner, hp.audio_locator_id, dec.vocab);
    }
    if (hp.subsampling_factor != 8 || hp.num_mels != 128) {
        return log_fail(AURALITH_STATUS_GGUF_LOAD_ERROR,
                        "%s: only subsampling_factor=8 num_mels=128 supported (got %d, %d)", kOwner,
                        hp.subsampling_factor, hp.num_mels);
    }
    if (auralith_status s = check_encdec_encoder(hp, hp.enc_d_model, hp.enc_d_ff, kOwner)) return s;
    if (auralith_status s = check_layer_caps(kOwner, hp.enc_n_layers, kEncoderGraph, dec.n_layers, kLmDecoderGraph))
        return s;
    for (int32_t w : {hp.enc_d_model, hp.enc_d_ff, hp.subsampling_channels}) {
        if (w > kMaxLayerWidth) {
            return log_fail(AURALITH_STATUS_GGUF_LOAD_ERROR, "%s: an encoder width (%d) exceeds the %d the graphs hold",
                            kOwner, w, kMaxLayerWidth);
        }
    }
    // An odd kernel has a centre, so equal padding on both sides keeps the frame count: a kernel
    // of 9 pads 4 and 4. A kernel of 0 is refused here too, since 0 % 2 is 0.
    if (hp.conv_kernel % 2 == 0) {
        return log_fail(AURALITH_STATUS_GGUF_LOAD_ERROR, "%s: encoder conv_kernel (%d) must be odd", kOwner,
                        hp.conv_kernel);
    }
    if (hp.pad_mode != "reflect" && hp.pad_mode != "constant") {
        return log_fail(AURALITH_STATUS_GGUF_LOAD_ERROR, "%s: unsupported frontend pad_mode \"%s\"", kOwner,
                        hp.pad_mode.c_str());
    }
    if (hp.normalize != "per_feature") {
        return log_fail(AURALITH_STATUS_GGUF_LOAD_ERROR, "%s: unsupported frontend normalize \"%s\"", kOwner,
                        hp.normalize.c_str());
    }
    if (auralith_status s = check_frontend_dimensions(hp, kOwner)) return s;
    return check_frontend_hop(hp, kOwner);
}

void set_limits(CanaryQwenModel &m) {
    const CanaryQwenHParams &hp = m.hparams;
    const LmDecoderHParams &dec = m.dec.hp;
    // Both factors are bounded at read time: the product fits.
    (void)set_max_audio_ms(m.caps, dec.max_positions - kAudioHeadroom, hp.subsampling_factor, hp.hop_length,
                           hp.sample_rate, kOwner);
    // The fourth value is the milliseconds one encoder frame covers: factor 8 with a hop of 160 at
    // 16000 Hz gives 8 * 160 * 1000 / 16000 = 80. It is computed in double, so other rates keep
    // their fraction. The fifth counts the key and value elements per position over all layers: 4
    // key/value heads of 128 in 28 layers give 2 * 4 * 128 * 28 = 28672.
    set_context_budget(m.caps,
                       {dec.max_positions, kPromptOverhead, kOutputReserve,
                        double(hp.subsampling_factor) * hp.hop_length * 1000.0 / hp.sample_rate,
                        2 * int64_t(dec.attn.n_head_kv) * dec.attn.head_dim * dec.n_layers},
                       false);
}

// Builds the token lists on either side of the audio. The markers go in by id and only the plain
// text between them is encoded. It needs the decoder's vocabulary size, so the keys must be read
// first.
auralith_status chat_prompt(CanaryQwenModel &m) {
    const Tokenizer &tok = m.tok;
    if (auralith_status s = find_chat_pieces(kOwner, tok,
                                             {{"<|im_start|>", &m.im_start_id},
                                              {"<|im_end|>", &m.im_end_id},
                                              {"user", &m.user_id},
                                              {"assistant", &m.assistant_id}}))
        return s;
    if (!tokenizer_can_encode(tok)) {
        return log_fail(AURALITH_STATUS_GGUF_LOAD_ERROR,
                        "%s: tokenizer has no BPE encoder — cannot tokenize chat template at load time", kOwner);
    }
    std::vector<int32_t> ids;
    m.prompt_prefix = {m.im_start_id};
    if (auralith_status s = tokenizer_encode(tok, "user\nTranscribe the following: ", ids)) {
        return log_fail(s, "%s: prefix BPE encode failed", kOwner);
    }
    m.prompt_prefix.insert(m.prompt_prefix.end(), ids.begin(), ids.end());
    m.prompt_suffix = {m.im_end_id};
    // Cleared before each further encode, so that no piece can carry the tokens of the one before
    // it.
    ids.clear();
    if (auralith_status s = tokenizer_encode(tok, "\n", ids)) return s;
    m.prompt_suffix.insert(m.prompt_suffix.end(), ids.begin(), ids.end());
    m.prompt_suffix.push_back(m.im_start_id);
    ids.clear();
    // The suffix ends inside an open assistant turn, so the first token decoded after it begins
    // the reply.
    if (auralith_status s = tokenizer_encode(tok, "assistant\n", ids)) return s;
    m.prompt_suffix.insert(m.prompt_suffix.end(), ids.begin(), ids.end());
    // The table the graphs index is the decoder's, which the tokenizer's
    // pieces match by now.
    for (const std::vector<int32_t> *list : {&m.prompt_prefix, &m.prompt_suffix}) {
        for (int32_t id : *list) {
            const NamedTokenId named{"chat prompt token", id};
            if (auralith_status s = check_token_ids(kOwner, &named, 1, m.dec.hp.vocab)) return s;
        }
    }
    return AURALITH_STATUS_OK;
}

// The encoder's matrices that only enter products as their left operand.
std::vector<ggml_tensor **> encoder_product_weights(CanaryQwenTensors &t) {
    // Returns the addresses of the model's tensor pointers, not the tensors, so that repacking can
    // replace them in place. proj_b stays out because it is added, not multiplied.
    std::vector<ggml_tensor **> out = {&t.pre_encode.out_w, &t.proj_w};
    fastconformer_matrix_slots(t.enc_layers, out);
    return out;
}

auralith_status load_into(CanaryQwenModel &m, const ModelFile *file, const auralith_model_params *params,
                          gguf_context *&tensor_meta) {
    const gguf_context *meta = file->gguf;
    init_capabilities(m);
    if (auralith_status s = read_tokenized_header(m, file, "canary-qwen-2.5b")) return s;
    CanaryQwenHParams &hp = m.hparams;
    if (auralith_status s = canary_qwen_read_hparams(meta, hp, m.dec.hp)) return s;
    // Set before lm_bind_tensors, which finds the decoder's tensors through these names.
    m.dec.names = canary_qwen_decoder_names();
    set_limits(m);

    // Must precede chat_prompt, which relies on the tokenizer's pieces matching the decoder's
    // table.
    if (auralith_status s = check_decoder_tokenizer(kOwner, m.tok, m.dec.hp.vocab)) return s;
    if (auralith_status s = chat_prompt(m)) return s;

    if (auralith_status s = build_mel_frontend(meta, file, hp, "hann_symmetric", hp.normalize.c_str(), kOwner,
                                               m.frontend, m.has_frontend))
        return s;
    if (auralith_status s = open_tensor_meta(file, m.weight_ctx, tensor_meta)) return s;
    if (auralith_status s = canary_qwen_load_tensors(m.weight_ctx, hp, m.tensors)) return s;
    if (auralith_status s = lm_bind_tensors(m.weight_ctx, m.dec.names, m.dec.hp, m.dec)) return s;
    if (auralith_status s =
            place_family_weights(m, file, tensor_meta, m.weight_ctx, params, kOwner, m.backends, m.storage))
        return s;
    // The caller's reference is cleared along with the free, so its own cleanup cannot free the
    // metadata twice. A return before this point leaves the pointer set for the caller to release.
    gguf_free(tensor_meta);
    tensor_meta = nullptr;

    // The fold computes from weight values, so it has to wait for placement. Its results live in
    // bn_ctx and bn_buffer, which the model keeps because the layers go on pointing into them.
    if (!m.tensors.enc_layers.empty()) {
        if (auralith_status s = fold_fastconformer_batch_norm(m.tensors.enc_layers, hp.enc_d_model,
                                                              m.backends.backends.back(), &m.bn_ctx, &m.bn_buffer))
            return s;
    }
    if (auralith_status s = lm_decoder_prepare(m.backends, &m.storage, m.dec)) return s;
    // Comes last so that the slots are collected after the fold has filled its own.
    return load_common::repack_matrix_weights(m.backends, encoder_product_weights(m.tensors), kOwner, m.storage);
}

}  // namespace

const LmDecoderNames &canary_qwen_decoder_names() {
    // Built once, on the first call; the language makes that initialization thread-safe, and the
    // returned reference stays valid until the program exits.
    static const LmDecoderNames names = [] {
        LmDecoderNames n = lm_tied_qk_norm_names(kOwner, "stt.canary_qwen.decoder.");
        n.logits = "logits_raw.gen0";
        n.dump = {"decoder.token_emb",   "decoder.audio_injected", "decoder.block0",
                  "decoder.block_mid",   "decoder.block_last",     "decoder.out_before_head",
                  "decoder.logits.gen0", "dec.logits_raw.gen8",    "decoder.logits.gen8"};
        return n;
    }();
    return names;
}

// A destructor's body runs before members and bases are destroyed, so the decoder is freed while
// the backends in the base still exist.
CanaryQwenModel::~CanaryQwenModel() { lm_decoder_free(dec); }

auralith_status canary_qwen_read_hparams(const gguf_context *ctx, CanaryQwenHParams &hp, LmDecoderHParams &dec) {
    if (!ctx) return AURALITH_STATUS_INVALID_ARGUMENT;
    if (auralith_status s = read_encdec_encoder_keys(ctx, kPrefix, kOwner, false, hp, hp.enc_d_model, hp.enc_d_ff))
        return s;
    // A file without the width gets the decoder's after its line; a width
    // too large for int32 stays too large, so that the check below refuses it.
    uint32_t output_dim = 0;
    if (kv_req_u32(ctx, "stt.canary_qwen.perception.output_dim", kOwner, output_dim) != AURALITH_STATUS_OK)
        output_dim = 0;
    // A stored 3000000000 becomes 2147483647 here, where a plain cast would turn it negative.
    hp.output_dim = int32_t(std::min<uint32_t>(output_dim, uint32_t(INT32_MAX)));
    // Unlike the width, the placeholder id has no fallback: a missing key and one of the wrong
    // kind both end the load.
    if (kv_opt_int(ctx, "stt.canary_qwen.perception.audio_locator_id", hp.audio_locator_id) != KV_READ) {
        return log_fail(AURALITH_STATUS_GGUF_LOAD_ERROR,
                        "%s: missing or invalid stt.canary_qwen.perception.audio_locator_id", kOwner);
    }
    if (auralith_status s = lm_read_hparams(ctx, canary_qwen_decoder_names(), kLmDecoderGraph, dec)) return s;
    // Has to follow lm_read_hparams, which fills dec.hidden. A width stored as 0 is treated like a
    // missing one.
    if (hp.output_dim == 0) hp.output_dim = dec.hidden;
    if (kv_bool_or(ctx, "stt.canary_qwen.decoder.tie_word_embeddings", kOwner, true, hp.tie_word_embeddings))
        return AURALITH_STATUS_GGUF_LOAD_ERROR;
    if (read_frontend_settings(ctx, kFrontendKeys, kOwner, hp)) return AURALITH_STATUS_GGUF_LOAD_ERROR;
    return validate(hp, dec);
}

auralith_status canary_qwen_load_tensors(ggml_context *ctx, const CanaryQwenHParams &hp, CanaryQwenTensors &t) {
    if (!ctx) return AURALITH_STATUS_INVALID_ARGUMENT;
    if (auralith_status s =
            bind_encdec_fastconformer(ctx, hp, hp.enc_d_model, hp.enc_d_ff, kOwner, t.pre_encode, t.enc_layers))
        return s;
    // The extents are filled before the binder receives them, with the slots in the order of the
    // enum that kProjection uses.
    int64_t x[kExtents] = {};
    x[kD] = hp.enc_d_model, x[kO] = hp.output_dim;
    TensorBinder bind(ctx, kOwner, x, kExtents);
    if (!bind.bind(t, kProjection)) return bind.status();
    return AURALITH_STATUS_OK;
}

}  // namespace auralith::canary_qwen

namespace auralith {

// load_into has internal linkage, so the table that names it has to stay in the same source file.
const arch_ops canary_qwen_ops = make_family_ops(
    "canary_qwen", {.load = &family_load_hook<canary_qwen::CanaryQwenModel, canary_qwen_ops, canary_qwen::load_into>,
                    .init_context = &canary_qwen::init_context,
                    .run = &canary_qwen::run,
                    .run_batch = &canary_qwen::run_batch});

}  // namespace auralith
