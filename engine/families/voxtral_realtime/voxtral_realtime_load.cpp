// Loading a voxtral_realtime model file: the encoder's, projector's,
// decoder's and time-conditioning keys, the tokenizer and its special ids,
// the front end, the tensors, the weights and the decoder's packed
// feed-forward.
#include <cmath>
#include <string>

#include "ggml-backend.h"
#include "gguf.h"
#include "model/context_budget.h"
#include "model/family_load.h"
#include "model/metadata.h"
#include "model/registry_records.h"
#include "model/tensor_binder.h"
#include "model/token_ids.h"
#include "runtime/log.h"
#include "voxtral_realtime.h"

namespace auralith::voxtral_realtime {
namespace {

// The spelling also serves as the first %s of every message that fail() formats, so a format
// passed to fail() must open with "%s:".
constexpr char kOwner[] = "voxtral_realtime";
constexpr char kPrefix[] = "stt.voxtral_realtime.";
// The decoder window's rows a stream keeps and attends over at every step.
constexpr int32_t kMaxDecoderWindow = 1 << 16;
// Type and the four floats required, the STFT keys with their defaults, no window keys.
constexpr FrontendKeys kFrontendKeys = {true, true, false, true};

// Slots of the extents table that load_tensors fills. kExtents comes last and so equals the number
// of slots; a new extent has to go before it.
enum : int32_t { kM, kD, kH, kF, kP, kE, kA, kT2, kExtents };
// Symbolic sizes for the tables below. A row names M or D where it means "whatever x[kM] or x[kD]
// holds", which lets the tables be constexpr while the sizes come from the file.
constexpr Sym M{kM}, D{kD}, H{kH}, F{kF}, P{kP}, E{kE}, A{kA}, T2{kT2};

// ROW is bound to one struct at a time. It is undefined and defined again before the encoder
// block's table, because the member has to be found in EncoderBlock there and in Weights here.
#define ROW(member, name, kind, ...) AURALITH_TENSOR_ROW(Weights, member, name, kind, __VA_ARGS__)
// Shapes run in ggml order, fastest dimension first: conv0 is kernel 3, M channels in, D channels
// out.
constexpr TensorRow kStem[] = {
    ROW(conv0_w, "enc.conv.0.weight", conv, 3, M, D),     ROW(conv0_b, "enc.conv.0.bias", f32, D),
    ROW(conv1_w, "enc.conv.1.weight", conv, 3, D, D),     ROW(conv1_b, "enc.conv.1.bias", f32, D),
    ROW(enc_final_norm, "enc.final_norm.weight", f32, D),
};
// The first layer takes P values, which validate holds to downsample encoder frames laid side by
// side, and gives the decoder's width E.
constexpr TensorRow kProjector[] = {
    ROW(proj_1, "proj.linear_1.weight", matrix, P, E),
    ROW(proj_2, "proj.linear_2.weight", matrix, E, E),
};
// One frequency for each cosine and sine pair, hence half the time embedding's width.
constexpr TensorRow kTime[] = {ROW(inv_freq, "dec.time_embed.inv_freq", f32, T2)};
#undef ROW
#define ROW(member, name, kind, ...) AURALITH_TENSOR_ROW(EncoderBlock, member, name, kind, __VA_ARGS__)
// Names here are relative: load_tensors puts "enc.blocks.<l>." before them. The k projection has
// no bias row, while q, v and out each have one.
constexpr TensorRow kEncoderBlock[] = {
    ROW(norm_attn, "norm_attn.weight", f32, D),
    ROW(q_w, "attn.q.weight", matrix, D, H),
    ROW(q_b, "attn.q.bias", f32, H),
    ROW(k_w, "attn.k.weight", matrix, D, H),
    ROW(v_w, "attn.v.weight", matrix, D, H),
    ROW(v_b, "attn.v.bias", f32, H),
    ROW(out_w, "attn.out.weight", matrix, H, D),
    ROW(out_b, "attn.out.bias", f32, D),
    ROW(norm_ffn, "norm_ffn.weight", f32, D),
    ROW(gate, "ffn.gate.weight", matrix, D, F),
    ROW(up, "ffn.up.weight", matrix, D, F),
    ROW(down_w, "ffn.down.weight", matrix, F, D),
    ROW(down_b, "ffn.down.bias", f32, D),
};
#undef ROW
// A bottleneck from the decoder width E down to A and back, bound once per decoder layer under
// "dec.blocks.<l>.".
constexpr TensorRow kAdaBlock[] = {
    AURALITH_TENSOR_ROW(AdaBlock, linear_1, "ada.linear_1.weight", matrix, E, A),
    AURALITH_TENSOR_ROW(AdaBlock, linear_2, "ada.linear_2.weight", matrix, A, E),
};

// Logs and returns the load error in one expression. kOwner is put in ahead of args, so the
// callers list just the values after the first %s.
auralith_status fail(const char *fmt, auto... args) {
    return log_fail(AURALITH_STATUS_GGUF_LOAD_ERROR, fmt, kOwner, args...);
}

// Returns an owning string. A caller that takes c_str() must keep the string, or use the pointer
// within the same full expression.
std::string key(const char *suffix) { return std::string(kPrefix) + suffix; }

// Runs after the keys are read, since many checks compare values from different groups of keys.
// The positivity checks come first so that the products and comparisons below work on sane
// numbers. The first failed check is the one reported.
auralith_status validate(const HParams &hp, const LmDecoderHParams &dec) {
    for (int32_t v : {hp.enc_n_layers, hp.enc_d_model, hp.enc_n_heads, hp.enc_head_dim, hp.enc_ffn_dim,
                      hp.enc_num_mel_bins, hp.enc_sliding_window}) {
        if (v <= 0) return fail("%s: encoder hparams must be positive");
    }
    if (hp.enc_n_heads != hp.enc_n_kv_heads) return fail("%s: encoder expects full MHA (n_heads==n_kv_heads)");
    // Downsampling, samples per token and positions size every run's buffers.
    if (hp.downsample <= 0 || hp.audio_length_per_tok <= 0 || hp.enc_max_positions <= 0) {
        return fail(
            "%s: downsample_factor (%d), audio_length_per_tok (%d) and encoder max_position_embeddings (%d) "
            "must be positive",
            hp.downsample, hp.audio_length_per_tok, hp.enc_max_positions);
    }
    // The product is taken in 64 bits so that large values from the file cannot wrap into a match.
    // A d_model of 1280 with a downsample of 4 needs an input_dim of 5120.
    if (int64_t(hp.proj_input_dim) != int64_t(hp.enc_d_model) * hp.downsample) {
        return fail("%s: projector input_dim (%d) != enc_d_model*downsample (%lld)", hp.proj_input_dim,
                    (long long)(int64_t(hp.enc_d_model) * hp.downsample));
    }
    if (!hp.tie_word_embeddings) return fail("%s: decoder expects tied lm_head");
    if (hp.dec_hidden_act != "silu" && hp.dec_hidden_act != "swish") {
        return fail("%s: unsupported decoder hidden_act \"%s\"", hp.dec_hidden_act.c_str());
    }
    if (hp.enc_hidden_act != "silu" && hp.enc_hidden_act != "swish") {
        return fail("%s: unsupported encoder hidden_act \"%s\"", hp.enc_hidden_act.c_str());
    }
    if (hp.proj_hidden_act != "gelu")
        return fail("%s: unsupported projector hidden_act \"%s\"", hp.proj_hidden_act.c_str());
    // time_embedding writes its cosines and sines into a vector of the decoder's hidden size, and
    // that vector is the input of each layer's linear_1. A larger time_embed_dim would write past
    // its end.
    if (hp.time_embed_dim != dec.hidden) {
        return fail("%s: time_embed_dim (%d) != dec_hidden (%d)", hp.time_embed_dim, dec.hidden);
    }
    if (hp.fe_type != "mel") return fail("%s: unsupported frontend type \"%s\"", hp.fe_type.c_str());
    if (hp.dec_sliding_window <= 0 || hp.ada_hidden <= 0 || hp.default_delay <= 0) {
        return fail(
            "%s: decoder sliding_window (%d), ada_hidden (%d) and default_num_delay_tokens (%d) must be "
            "positive",
            hp.dec_sliding_window, hp.ada_hidden, hp.default_delay);
    }
    // The stream keeps and attends over a whole window at every step: real
    // windows are a few thousand rows.
    if (hp.dec_sliding_window > kMaxDecoderWindow) {
        return fail("%s: decoder sliding_window (%d) exceeds the %d rows a stream keeps", hp.dec_sliding_window,
                    kMaxDecoderWindow);
    }
    // The stream's chunks of encoder frames must fit the ring beside the window.
    if (int64_t(hp.enc_sliding_window) + hp.downsample > kRingSlots || hp.downsample > kMaxEncoderChunk) {
        return fail("%s: encoder sliding_window (%d) and downsample_factor (%d) leave no chunk room in the %d-row ring",
                    hp.enc_sliding_window, hp.downsample, kRingSlots);
    }
    // Rotary positions turn the head's values in pairs, so an odd width would leave one without a
    // partner.
    if (hp.enc_head_dim % 2 != 0) return fail("%s: encoder head_dim (%d) must be even", hp.enc_head_dim);
    // Written as !(theta > 0) so that NaN is refused along with zero and negatives; infinity
    // passes that test and needs isfinite.
    if (!usable_norm_eps(hp.enc_rms_eps) || !(hp.enc_rope_theta > 0.0f) || !std::isfinite(hp.enc_rope_theta)) {
        return fail("%s: encoder rms_norm_eps (%g) or rope_theta (%g) out of range", double(hp.enc_rms_eps),
                    double(hp.enc_rope_theta));
    }
    // The stream's delay rule holds for the file's default too: it sizes the prompt.
    if (hp.default_delay != kOfflineDelay && hp.default_delay > 15) {
        return fail("%s: default_num_delay_tokens (%d) must be 1..15 or 30", hp.default_delay);
    }
    // The attention width is a product of two file values, so it is formed in 64 bits before it is
    // compared with the limit.
    const int64_t heads = int64_t(hp.enc_n_heads) * hp.enc_head_dim;
    for (int64_t w : {int64_t(hp.enc_d_model), int64_t(hp.enc_ffn_dim), heads, int64_t(hp.proj_input_dim),
                      int64_t(hp.ada_hidden)}) {
        if (w > kMaxLayerWidth)
            return fail("%s: an encoder width (%lld) exceeds the %d the graphs hold", (long long)w, kMaxLayerWidth);
    }
    // The front end's mel rows feed the encoder's first convolution directly, so both must agree
    // on M. mel_of repeats the comparison on each clip's real output.
    if (hp.enc_num_mel_bins != hp.num_mels) {
        return fail("%s: encoder num_mel_bins (%d) != frontend num_mels (%d)", hp.enc_num_mel_bins, hp.num_mels);
    }
    if (hp.default_delay != kOfflineDelay && hp.default_delay > 15) {
        return fail("%s: default_num_delay_tokens (%d) must be 1..15 or 30", hp.default_delay);
    }
    // Both layer counts are checked here, before load_tensors sizes its per-layer vectors by them.
    if (auralith_status s = check_layer_caps(kOwner, hp.enc_n_layers, kEncoderGraph, dec.n_layers, kLmDecoderGraph))
        return s;
    if (auralith_status s = check_frontend_dimensions(hp, kOwner)) return s;
    if (auralith_status s = check_frontend_hop(hp, kOwner)) return s;
    // Every run pads 73 tokens of silence: a token is at most a second long.
    if (hp.samples_per_token() > hp.sample_rate) {
        return fail("%s: audio_length_per_tok (%d) x hop_length (%d) exceeds one second of samples",
                    hp.audio_length_per_tok, hp.hop_length);
    }
    return AURALITH_STATUS_OK;
}

// Called first in load_into, so the header reader and the audio limit later work on a caps record
// that already has its family defaults.
void init_capabilities(Model &m) {
    m.caps.features |= FEATURE_BASE;
    m.caps.sample_rate = 16000;
    m.caps.timestamp_granularity = AURALITH_TIMESTAMPS_NONE;
    m.caps.translate = false;
    m.caps.streaming = true;
}

// Each step relies on the ones before: the vocabulary check needs the tokenizer and the hparams,
// the front end needs hp, and binding needs the tensor descriptions. tensor_meta goes out by
// reference, so the caller sees it even when a later step fails.
auralith_status load_into(Model &m, const ModelFile *file, const auralith_model_params *params,
                          gguf_context *&tensor_meta) {
    init_capabilities(m);
    if (auralith_status s = read_tokenized_header(m, file, "voxtral-mini-4b-realtime-2602")) return s;
    m.dec.names = decoder_names();
    const gguf_context *meta = file->gguf;
    HParams &hp = m.hp;
    if (auralith_status s = read_hparams(meta, hp, m.dec.hp)) return s;
    const int32_t pieces = int32_t(m.tok.pieces.size());
    // Output ids index both the logits row and the tokenizer's pieces, so the two sizes have to be
    // equal.
    if (pieces != m.dec.hp.vocab)
        return fail("%s: tokenizer vocab (%d) != decoder vocab_size (%d)", pieces, m.dec.hp.vocab);
    m.bos_id = m.tok.bos_id;
    m.eos_id = m.tok.eos_id;
    m.streaming_pad_id = hp.streaming_pad_id;
    if (m.bos_id < 0 || m.eos_id < 0) return fail("%s: tokenizer missing bos/eos id");
    // read_hparams stores -1 for a pad id too large for int32_t, and that value is turned away
    // here.
    if (m.streaming_pad_id < 0) return fail("%s: invalid streaming_pad token id");
    const NamedTokenId ids[] = {
        {"bos_id", m.bos_id}, {"eos_id", m.eos_id}, {"streaming_pad_token_id", m.streaming_pad_id}};
    // The 3 is the length of ids and must follow any change to that list.
    if (auralith_status s = check_token_ids(kOwner, ids, 3, m.dec.hp.vocab)) return s;
    // The stream's left pad and trailing silence count in positions too.
    (void)set_max_audio_ms(m.caps, m.dec.hp.max_positions - kLeftPadTokens - kOfflineDelay - kTrailTokens - 2,
                           hp.audio_length_per_tok, hp.hop_length, hp.sample_rate, kOwner);

    MelConfig mc = mel_config_from(hp, hp.window.c_str(), hp.normalize.c_str());
    // Set separately from the mel_config_from mapping, from the file's own key.
    mc.global_log_mel_max = hp.global_log_mel_max;
    // The file's mel_norm, centre and dither are read for their types only:
    // the filterbank is Slaney's.
    mc.mel_scale = MelScale::slaney;
    if (auralith_status s = read_frontend_tables(meta, file, hp, kOwner, mc)) return s;
    // Also given has_frontend, the flag run_clip tests before it computes any features.
    rebuild_mel_frontend(m.frontend, m.has_frontend, mc);

    // Descriptions first, then binding, then placement. A missing or misshapen tensor therefore
    // stops the load before lm_decoder_place runs.
    if (auralith_status s = open_tensor_meta(file, m.weight_ctx, tensor_meta)) return s;
    if (auralith_status s = load_tensors(m.weight_ctx, hp, m.dec.hp, m.w)) return s;
    return lm_decoder_place(m, file, tensor_meta, params, m.dec);
}

}  // namespace

// Built once on first use and shared by read_hparams and load_into; the reference stays valid for
// the life of the program.
const LmDecoderNames &decoder_names() {
    // The head is the token table; the layers carry no q/k norms.
    static const LmDecoderNames names = [] {
        LmDecoderNames n;
        n.owner = kOwner;
        n.key_prefix = "stt.voxtral_realtime.decoder.";
        n.head = LmHead::tied;
        n.qk_norm = LmQkNorm::none;
        return n;
    }();
    return names;
}

// Returns at the first key that fails, so hp and dec may be partly filled after an error and must
// not be used then.
auralith_status read_hparams(const gguf_context *ctx, HParams &hp, LmDecoderHParams &dec) {
    if (!ctx) return AURALITH_STATUS_INVALID_ARGUMENT;
    // The array keeps the key strings alive while the calls below hold c_str() pointers into them.
    // The indices k[0] to k[15] follow this order, so a key inserted in the middle shifts the
    // rest.
    const std::string k[] = {key("encoder.n_layers"),
                             key("encoder.d_model"),
                             key("encoder.n_heads"),
                             key("encoder.n_kv_heads"),
                             key("encoder.head_dim"),
                             key("encoder.ffn_dim"),
                             key("encoder.num_mel_bins"),
                             key("encoder.max_position_embeddings"),
                             key("encoder.sliding_window"),
                             key("encoder.rope_theta"),
                             key("encoder.rms_norm_eps"),
                             key("encoder.hidden_act"),
                             key("projector.downsample_factor"),
                             key("projector.input_dim"),
                             key("projector.hidden_act"),
                             key("projector.audio_length_per_tok")};
    if (auralith_status s = kv_req_sizes(ctx, kOwner,
                                         {{k[0].c_str(), &hp.enc_n_layers},
                                          {k[1].c_str(), &hp.enc_d_model},
                                          {k[2].c_str(), &hp.enc_n_heads},
                                          {k[3].c_str(), &hp.enc_n_kv_heads},
                                          {k[4].c_str(), &hp.enc_head_dim},
                                          {k[5].c_str(), &hp.enc_ffn_dim},
                                          {k[6].c_str(), &hp.enc_num_mel_bins},
                                          {k[7].c_str(), &hp.enc_max_positions},
                                          {k[8].c_str(), &hp.enc_sliding_window}}))
        return s;
    if (auralith_status s = kv_req_f32(ctx, k[9].c_str(), kOwner, hp.enc_rope_theta)) return s;
    if (auralith_status s = kv_req_f32(ctx, k[10].c_str(), kOwner, hp.enc_rms_eps)) return s;
    if (auralith_status s = kv_req_string(ctx, k[11].c_str(), kOwner, hp.enc_hidden_act)) return s;
    if (auralith_status s =
            kv_req_sizes(ctx, kOwner, {{k[12].c_str(), &hp.downsample}, {k[13].c_str(), &hp.proj_input_dim}}))
        return s;
    if (auralith_status s = kv_req_string(ctx, k[14].c_str(), kOwner, hp.proj_hidden_act)) return s;
    if (auralith_status s = kv_req_size(ctx, k[15].c_str(), kOwner, hp.audio_length_per_tok)) return s;
    if (auralith_status s = lm_read_hparams(ctx, decoder_names(), kLmDecoderGraph, dec)) return s;
    if (auralith_status s = kv_req_string(ctx, key("decoder.hidden_act").c_str(), kOwner, hp.dec_hidden_act)) return s;
    if (auralith_status s = kv_req_size(ctx, key("decoder.sliding_window").c_str(), kOwner, hp.dec_sliding_window))
        return s;
    // An absent key counts as tied. A key that says false is read without error here and refused
    // by validate.
    if (kv_bool_or(ctx, key("decoder.tie_word_embeddings").c_str(), kOwner, true, hp.tie_word_embeddings))
        return AURALITH_STATUS_GGUF_LOAD_ERROR;
    if (auralith_status s = kv_req_size(ctx, key("time.default_num_delay_tokens").c_str(), kOwner, hp.default_delay))
        return s;
    if (auralith_status s = kv_req_f32(ctx, key("time.embed_theta").c_str(), kOwner, hp.time_embed_theta)) return s;
    // The temporary strings live until the whole call has returned, so these c_str() pointers stay
    // valid inside it.
    if (auralith_status s = kv_req_sizes(
            ctx, kOwner,
            {{key("time.embed_dim").c_str(), &hp.time_embed_dim}, {key("time.ada_hidden").c_str(), &hp.ada_hidden}}))
        return s;
    // Kept when the file has no such key.
    uint32_t pad = 32;
    if (kv_opt_u32(ctx, key("streaming_pad_token_id").c_str(), pad) == KV_WRONG_TYPE)
        return fail("%s: streaming_pad_token_id wrong type");
    // A uint32_t above INT32_MAX would not fit the signed id. It becomes -1, which load_into
    // rejects with its own message.
    hp.streaming_pad_id = pad > uint32_t(INT32_MAX) ? -1 : int32_t(pad);
    if (read_frontend_settings(ctx, kFrontendKeys, kOwner, hp)) return AURALITH_STATUS_GGUF_LOAD_ERROR;
    if (auralith_status s = kv_req_f32(ctx, "stt.frontend.global_log_mel_max", kOwner, hp.global_log_mel_max)) return s;
    return validate(hp, dec);
}

// Binds by name and expected shape and leaves tensor pointers in w. They point into ctx, so ctx
// must outlive w.
auralith_status load_tensors(ggml_context *ctx, const HParams &hp, const LmDecoderHParams &dec, Weights &w) {
    if (!ctx) return AURALITH_STATUS_INVALID_ARGUMENT;
    int64_t x[kExtents] = {};
    // The head product is widened before multiplying; the extents are 64-bit throughout.
    x[kM] = hp.enc_num_mel_bins, x[kD] = hp.enc_d_model, x[kH] = int64_t(hp.enc_n_heads) * hp.enc_head_dim;
    x[kF] = hp.enc_ffn_dim, x[kP] = hp.proj_input_dim, x[kE] = dec.hidden, x[kA] = hp.ada_hidden;
    x[kT2] = hp.time_embed_dim / 2;
    TensorBinder bind(ctx, kOwner, x, kExtents);
    if (!bind.bind(w, kStem)) return bind.status();
    // assign replaces any earlier contents, giving one empty block per layer before the rows are
    // bound into it.
    w.enc.assign(size_t(hp.enc_n_layers), {});
    for (int32_t l = 0; l < hp.enc_n_layers; ++l) {
        EncoderBlock &b = w.enc[size_t(l)];
        // For layer 0 the row "attn.q.weight" becomes "enc.blocks.0.attn.q.weight".
        if (!bind.bind(b, kEncoderBlock, "enc.blocks.%d.", l)) return bind.status();
        // Binding accepts each matrix on its own; this check adds that the pair shares one dtype,
        // and names both tensors when it does not.
        if (b.gate->type != b.up->type) {
            return fail(
                "%s: enc ffn gate/up dtype mismatch at layer %d (\"enc.blocks.%d.ffn.gate.weight\" is %s, "
                "\"enc.blocks.%d.ffn.up.weight\" is %s)",
                l, l, ggml_type_name(b.gate->type), l, ggml_type_name(b.up->type));
        }
    }
    if (!bind.bind(w, kProjector)) return bind.status();
    // Sized by the decoder's layers, not the encoder's: ada_scale_all reads one entry for each
    // decoder layer.
    w.ada.assign(size_t(dec.n_layers), {});
    for (int32_t l = 0; l < dec.n_layers; ++l) {
        if (!bind.bind(w.ada[size_t(l)], kAdaBlock, "dec.blocks.%d.", l)) return bind.status();
    }
    if (!bind.bind(w, kTime)) return bind.status();
    return AURALITH_STATUS_OK;
}

// The model plays no part in the answer; just kind 1 with the stream's tag is accepted.
bool accepts_ext(const auralith_model *, int kind, uint32_t tag) { return kind == 1 && tag == kStreamTag; }

}  // namespace auralith::voxtral_realtime

namespace auralith {

// The address of this object identifies the family: run compares a model's arch with it before
// casting. The load hook and init_context are given the same object, so there must be a single
// definition.
const arch_ops voxtral_realtime_ops = make_family_ops(
    "voxtral_realtime",
    {.load = &family_load_hook<voxtral_realtime::Model, voxtral_realtime_ops, voxtral_realtime::load_into>,
     .init_context = &voxtral_realtime::init_context,
     .run = &voxtral_realtime::run,
     .run_batch = &voxtral_realtime::run_batch,
     .accepts_ext = &voxtral_realtime::accepts_ext,
     .stream = claimed_stream_slots<&voxtral_realtime::stream_info, &voxtral_realtime::stream_begin,
                                    &voxtral_realtime::stream_feed, &voxtral_realtime::stream_finish,
                                    &voxtral_realtime::stream_reset>()});

}  // namespace auralith
