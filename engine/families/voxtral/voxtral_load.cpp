// Loading a voxtral model file: the encoder's, projector's and decoder's
// keys, the window the encoder runs on, the prompt's control pieces, the
// front end, the tensors, the weights and the decoder's packed feed-forward.
#include <cstdint>
#include <string>

#include "blocks/whisper_windows.h"
#include "decode/lm_audio_batch.h"
#include "gguf.h"
#include "model/context_budget.h"
#include "model/family_load.h"
#include "model/metadata.h"
#include "model/registry_records.h"
#include "model/tensor_binder.h"
#include "model/token_ids.h"
#include "model/whisper_encoder_load.h"
#include "runtime/log.h"
#include "voxtral.h"

namespace auralith::voxtral {
namespace {

// Reads a model file into a VoxtralModel in stages that build on each other. load_into first has
// read_keys fill the hyper-parameters, the window, the published limits and the special token ids,
// then builds the mel front end, opens the tensor metadata, binds encoder and projector tensors
// against the sizes just read, and leaves the decoder and the weights to lm_decoder_place. Sizes
// are validated as soon as they are read, so the later stages divide and index without checking
// again. A failing stage returns its status at once.
constexpr char kOwner[] = "voxtral";
constexpr FrontendKeys kFrontendKeys = {true, true, true, true};

// kOwner is passed as the first argument, so a format must open with %s and callers list only the
// values after it.
auralith_status fail(const char *fmt, auto... args) {
    return log_fail(AURALITH_STATUS_GGUF_LOAD_ERROR, fmt, kOwner, args...);
}

// The file's order: sizes, activation and projector, then after the
// decoder's checks the activations and the front end; what the graphs index
// or size last.
auralith_status validate(const VoxtralHParams &hp, const LmDecoderHParams &dec) {
    if (auralith_status s = whisper_check_encoder_sizes(hp, kOwner)) return s;
    if (hp.enc_head_dim != hp.enc_d_model / hp.enc_n_heads) {
        return fail("%s: encoder head_dim (%d) != d_model/n_heads (%d)", hp.enc_head_dim,
                    hp.enc_d_model / hp.enc_n_heads);
    }
    // Must precede the modulo below and the division in read_keys, which would otherwise divide by
    // zero.
    if (hp.downsample_factor <= 0 || hp.proj_input_dim <= 0) return fail("%s: projector hparams must be positive");
    // The projector input is downsample_factor encoder frames laid end to end: with d_model 1280
    // and factor 4 it must be 5120. The product is taken in 64 bits so that large file values
    // cannot overflow it.
    if (int64_t(hp.proj_input_dim) != int64_t(hp.enc_d_model) * hp.downsample_factor) {
        return fail("%s: projector input_dim (%d) != enc_d_model*downsample (%lld)", hp.proj_input_dim,
                    (long long)(int64_t(hp.enc_d_model) * hp.downsample_factor));
    }
    // Groups must come out even, or the encoder graph could not reshape a window into whole
    // projector columns: 1500 positions at factor 4 give 375 tokens, while 1501 would leave one
    // frame over.
    if (hp.max_source_positions % hp.downsample_factor != 0) {
        return fail("%s: max_source_positions (%d) not divisible by downsample (%d)", hp.max_source_positions,
                    hp.downsample_factor);
    }
    if (hp.hidden_act != "silu" && hp.hidden_act != "swish") {
        return fail("%s: unsupported decoder hidden_act \"%s\" (only silu/swish)", hp.hidden_act.c_str());
    }
    if (hp.enc_activation != "gelu") {
        return fail("%s: unsupported encoder activation \"%s\" (only gelu)", hp.enc_activation.c_str());
    }
    if (hp.proj_hidden_act != "gelu") {
        return fail("%s: unsupported projector hidden_act \"%s\" (only gelu)", hp.proj_hidden_act.c_str());
    }
    if (hp.fe_type != "mel") return fail("%s: unsupported frontend type \"%s\"", hp.fe_type.c_str());
    for (int32_t w : {hp.enc_d_model, hp.enc_ffn_dim, hp.proj_input_dim}) {
        if (w > kMaxLayerWidth)
            return fail("%s: an encoder width (%d) exceeds the %d the graphs hold", w, kMaxLayerWidth);
    }
    if (auralith_status s =
            check_layer_caps(kOwner, hp.enc_n_layers, kWhisperEncoderGraph, dec.n_layers, kLmDecoderGraph))
        return s;
    // The front end's rows are the encoder's input channels.
    if (hp.num_mel_bins != hp.num_mels) {
        return fail("%s: encoder num_mel_bins (%d) != frontend num_mels (%d)", hp.num_mel_bins, hp.num_mels);
    }
    // The placeholder id has to lie inside the decoder's vocabulary, since prompts carry it as an
    // ordinary token.
    const NamedTokenId audio[] = {{"audio_token_id", hp.audio_token_id}};
    if (auralith_status s = check_token_ids(kOwner, audio, 1, dec.vocab)) return s;
    if (auralith_status s = check_frontend_dimensions(hp, kOwner)) return s;
    // The encoder was trained on whole windows: one fills its positions.
    const FrontendWindow w = whisper_window_of(hp, hp.max_source_positions, true);
    if (auralith_status s = check_frontend_window(hp, w, kOwner)) return s;
    // With 3000 frames and 2 frames per position a window fills 1500 positions. Any other count
    // than max_source_positions is refused, because tokens_per_window is derived from the
    // positions and not from the frames.
    if (w.frames / w.frames_per_position != hp.max_source_positions) {
        return fail("%s: a window of %d frames fills %d of the encoder's %d positions", w.frames,
                    w.frames / w.frames_per_position, hp.max_source_positions);
    }
    return AURALITH_STATUS_OK;
}

// max_audio_ms and the context budget, from the file's window frames.
void set_limits(VoxtralModel &m) {
    const VoxtralHParams &hp = m.hparams;
    const LmDecoderHParams &dec = m.dec.hp;
    const int64_t tokens = m.tokens_per_window;
    if (tokens <= 0 || hp.nb_max_frames <= 0 || dec.max_positions < 1) return;
    const int64_t window_ms = int64_t(hp.nb_max_frames) * hp.hop_length * 1000 / hp.sample_rate;
    // kAudioHeadroom equals kOutputReserve plus kPromptOverhead, 448 + 16 = 464. A 30000 ms window
    // of 375 tokens in a context of 131072 gives 30000 * 130608 / 375 = 10448640 ms. Multiplying
    // before dividing keeps the fraction of a millisecond per token from being lost, and a context
    // no larger than the headroom gives 0.
    m.caps.max_audio_ms =
        dec.max_positions <= kAudioHeadroom ? 0 : window_ms * (dec.max_positions - kAudioHeadroom) / tokens;
    // The fourth value is milliseconds per audio token, 80.0 for the window above, kept as a
    // double. The last counts cache values per position, the 2 standing for keys and values: 8
    // heads of 128 over 30 layers make 61440.
    set_context_budget(m.caps,
                       {dec.max_positions, kPromptOverhead, kOutputReserve,
                        double(hp.nb_max_frames) * hp.hop_length * 1000.0 / hp.sample_rate / double(tokens),
                        2 * int64_t(dec.attn.n_head_kv) * dec.attn.head_dim * dec.n_layers},
                       false);
}

auralith_status special_ids(VoxtralModel &m) {
    VoxtralSpecialIds &ids = m.ids;
    const struct {
        const char *text;
        int32_t *id;
    } pieces[] = {{"[INST]", &ids.inst},
                  {"[BEGIN_AUDIO]", &ids.begin_audio},
                  {"[/INST]", &ids.inst_end},
                  {"[TRANSCRIBE]", &ids.transcribe}};
    // A negative id means the tokenizer lacks the piece. Loading stops there, so the prompt
    // builders can use the ids unchecked.
    for (const auto &p : pieces) {
        *p.id = tokenizer_token_id(m.tok, p.text);
        if (*p.id < 0) return fail("%s: control token \"%s\" not in tokenizer", p.text);
    }
    ids.bos = m.tok.bos_id;
    ids.eos = m.tok.eos_id;
    if (ids.bos < 0 || ids.eos < 0) return fail("%s: tokenizer missing bos/eos id");
    return AURALITH_STATUS_OK;
}

// The keys, the window and the limits they give, the tokenizer and its
// control pieces; the file's capability keys apply over the family's defaults.
auralith_status read_keys(VoxtralModel &m, const ModelFile *file) {
    m.caps.features |= FEATURE_BASE | FEATURE_INSTRUCT;
    m.caps.translate = true;
    m.caps.timestamp_granularity = AURALITH_TIMESTAMPS_NONE;
    if (auralith_status s = read_tokenized_header(m, file, "voxtral-mini-3b-2507")) return s;
    VoxtralHParams &hp = m.hparams;
    if (auralith_status s = voxtral_read_hparams(file->gguf, hp, m.dec.hp)) return s;
    m.dec.names = voxtral_decoder_names();
    // validate computed this same window but kept it local; here it is stored for the runs.
    m.window = whisper_window_of(hp, hp.max_source_positions, true);
    // Exact, because validate has refused a remainder.
    m.tokens_per_window = hp.max_source_positions / hp.downsample_factor;
    m.caps.sample_rate = hp.sample_rate;  // the front end's, which the runs' segments count in
    set_limits(m);
    // Comes after both sides are known: the header has read the tokenizer, and the
    // hyper-parameters hold the decoder's vocabulary size.
    if (auralith_status s = check_decoder_tokenizer(kOwner, m.tok, m.dec.hp.vocab)) return s;
    return special_ids(m);
}

auralith_status load_into(VoxtralModel &m, const ModelFile *file, const auralith_model_params *params,
                          gguf_context *&tensor_meta) {
    if (auralith_status s = read_keys(m, file)) return s;
    const VoxtralHParams &hp = m.hparams;
    const gguf_context *meta = file->gguf;
    if (auralith_status s = build_mel_frontend(meta, file, hp, hp.window.c_str(), hp.normalize.c_str(), kOwner,
                                               m.frontend, m.has_frontend))
        return s;
    if (auralith_status s = open_tensor_meta(file, m.weight_ctx, tensor_meta)) return s;
    // The decoder's hidden size from read_keys fixes the projector's output width, so the keys
    // must be read before the tensors are bound.
    if (auralith_status s = voxtral_load_tensors(m.weight_ctx, hp, m.dec.hp.hidden, m.tensors)) return s;
    return lm_decoder_place(m, file, tensor_meta, params, m.dec);
}

}  // namespace

// The decoder keys under the family's prefix; the head is always the file's
// own and no block has q/k norms.
const LmDecoderNames &voxtral_decoder_names() {
    // Built once, on the first call, and alive until the program ends, so callers may keep the
    // reference. Key reading and the model's own copy both come from this record and therefore
    // agree on the prefix.
    static const LmDecoderNames names = [] {
        LmDecoderNames n;
        n.owner = kOwner;
        n.key_prefix = "stt.voxtral.decoder.";
        n.head = LmHead::required;
        n.qk_norm = LmQkNorm::none;
        n.logits = "logits_raw";
        n.dump.first_block = "dec.block.0";
        n.dump.mid_block = "dec.block.mid";
        n.dump.last_block = "dec.block.last";
        n.dump.step_logits = "dec.logits_raw.gen8";
        n.dump.step_logits_stage = "dec.step";
        return n;
    }();
    return names;
}

// Reads group by group and stops at the first failure, so hp and dec may be left partly filled.
// The checks that compare one group with another wait for validate at the end.
auralith_status voxtral_read_hparams(const gguf_context *ctx, VoxtralHParams &hp, LmDecoderHParams &dec) {
    if (!ctx) return AURALITH_STATUS_INVALID_ARGUMENT;
    if (auralith_status s = whisper_read_encoder_sizes(ctx, "stt.voxtral.encoder.", kOwner, hp)) return s;
    if (auralith_status s = kv_req_sizes(ctx, kOwner, {{"stt.voxtral.encoder.head_dim", &hp.enc_head_dim}})) return s;
    if (auralith_status s = kv_req_string(ctx, "stt.voxtral.encoder.activation", kOwner, hp.enc_activation)) return s;
    if (auralith_status s = kv_req_sizes(ctx, kOwner,
                                         {{"stt.voxtral.projector.downsample_factor", &hp.downsample_factor},
                                          {"stt.voxtral.projector.input_dim", &hp.proj_input_dim}}))
        return s;
    if (auralith_status s = kv_req_string(ctx, "stt.voxtral.projector.hidden_act", kOwner, hp.proj_hidden_act))
        return s;
    if (auralith_status s = lm_read_hparams(ctx, voxtral_decoder_names(), kLmDecoderGraph, dec)) return s;
    if (auralith_status s = kv_req_string(ctx, "stt.voxtral.decoder.hidden_act", kOwner, hp.hidden_act)) return s;
    // A missing key is no error and gives false; a nonzero result means the key could not be read.
    if (kv_bool_or(ctx, "stt.voxtral.decoder.tie_word_embeddings", kOwner, false, hp.tie_word_embeddings))
        return AURALITH_STATUS_GGUF_LOAD_ERROR;
    if (auralith_status s = kv_req_sizes(ctx, kOwner, {{"stt.voxtral.audio_token_id", &hp.audio_token_id}})) return s;
    if (read_frontend_settings(ctx, kFrontendKeys, kOwner, hp)) return AURALITH_STATUS_GGUF_LOAD_ERROR;
    return validate(hp, dec);
}

auralith_status voxtral_load_tensors(ggml_context *ctx, const VoxtralHParams &hp, int32_t hidden, VoxtralTensors &t) {
    if (!ctx) return AURALITH_STATUS_INVALID_ARGUMENT;
    // The shared loader takes a WhisperHParams, so the two base parts are copied across; its other
    // fields keep their defaults.
    WhisperHParams sizes;
    static_cast<FrontendSettings &>(sizes) = hp;
    static_cast<WhisperEncoderSizes &>(sizes) = hp;
    WhisperEncoderBinding binding;
    binding.owner = kOwner;
    binding.frontend_tables = false;
    binding.final_norm = "enc.ln_post";
    if (auralith_status s = whisper_load_tensors(ctx, sizes, t.enc, binding)) return s;
    TensorBinder bind(ctx, kOwner, nullptr, 0);
    // Shapes are in ggml order, input width first: {5120, 3072} maps a 5120-value group to a
    // 3072-value decoder embedding. The second matrix is looked up only if the first was bound, so
    // the status stays that of the first problem.
    t.proj1_w = bind.get("proj.linear_1.weight", WeightKind::matrix, {hp.proj_input_dim, hidden});
    if (!bind.failed()) t.proj2_w = bind.get("proj.linear_2.weight", WeightKind::matrix, {hidden, hidden});
    return bind.status();
}

VoxtralModel::~VoxtralModel() { lm_decoder_free(dec); }

}  // namespace auralith::voxtral

namespace auralith {

// The record is passed to its own load hook as a template argument. Its address also identifies
// the family: run compares a model's arch with it before casting.
const arch_ops voxtral_ops =
    make_family_ops("voxtral", {.load = &family_load_hook<voxtral::VoxtralModel, voxtral_ops, voxtral::load_into>,
                                .init_context = &voxtral::init_context,
                                .run = &voxtral::run,
                                .run_batch = &voxtral::run_batch});

}  // namespace auralith
