// Loading a Sortformer diarizer, as its own file or embedded in a Parakeet
// file: its keys and their checks, the encoder configuration, the encoder and
// head tensors (under a prefix when embedded) and the folded batch norm.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>

#include "audio/frontend_settings.h"
#include "blocks/graph_ops.h"
#include "diarize/sortformer_embedded.h"
#include "model/family_load.h"
#include "model/metadata.h"
#include "model/registry_records.h"
#include "model/tensor_binder.h"
#include "runtime/graph_step.h"
#include "runtime/log.h"

namespace auralith {
namespace {

// Turns a GGUF's keys and weight context into a filled SortformerDiarizer, in an order that
// matters. The keys are read and bounded first, because the encoder configuration, the layer
// counts and the expected tensor extents are all derived from them; the encoder tensors are bound
// next and the head's last. A failure comes back as a status and leaves the diarizer partly
// filled, so it must not be run. The bound tensors are pointers into the weights context, which
// has to outlive them. Folding the batch norm is a separate call that needs the encoder layers
// already bound.
constexpr char kOwner[] = "sortformer";
// Name buffers: encoder names, head names, the layer part of a head name.
constexpr size_t kEncoderName = 192, kHeadName = 160, kLayerPart = 96;
// Sizes beyond these make no sense for a diarizer and would overflow the
// graphs' and buffers' arithmetic.
constexpr int32_t kMaxSpeakers = 64;
// 65,536, an inclusive bound shared by the chunk, speaker-cache, FIFO and update-period lengths.
constexpr int32_t kMaxStreamLen = 1 << 16;
// Every key refusal reads "sortformer: missing KV <key>".
constexpr KeyOwner kKeys{kOwner, KeyLines::missing_kv};
// Required front-end sizes, window, normalisation, dither and pre-emphasis;
// the type, band and padding are optional, as the diarizer's front end fixes
// them (sortformer_mel_config).
constexpr FrontendKeys kFrontendKeys = {true, false, false, false, false};

// "prefix" + name into a buffer of `cap` characters; a name that does not fit
// is refused rather than cut, so that no other tensor is bound in its place.
bool prefixed(char *buf, size_t cap, const char *prefix, const char *name) {
    const int n = std::snprintf(buf, cap, "%s%s", prefix ? prefix : "", name);
    // snprintf returns the length the whole name needs, without its terminator, so n >= cap means
    // it was cut. With cap 160 a name of 159 characters fits and one of 160 is refused.
    if (n < 0 || size_t(n) >= cap) {
        auralith_log(AURALITH_LOG_ERROR, "sortformer: tensor name %s%s is too long", prefix ? prefix : "", name);
        return false;
    }
    return true;
}

// The prefix as a printf pattern for the kit's binder.
std::string as_pattern(const char *prefix) {
    std::string out;
    // A null prefix gives an empty pattern. Each percent sign is doubled so that formatting yields
    // it once again: "a%b." becomes "a%%b.".
    for (const char *p = prefix ? prefix : ""; *p; ++p) {
        out += *p;
        if (*p == '%') out += '%';
    }
    return out;
}

// A head tensor with its extents (-1: not compared).
ggml_tensor *head_tensor(ggml_context *w, const char *name, int64_t ne0, int64_t ne1, bool &ok) {
    // ok is shared by a whole run of lookups. Once one has failed, the later ones return null
    // without a message, so the log names the first bad tensor and not its followers.
    if (!ok) return nullptr;
    ggml_tensor *t = ggml_get_tensor(w, name);
    if (!t) {
        auralith_log(AURALITH_LOG_ERROR, "sortformer: missing tensor %s", name);
        ok = false;
        return nullptr;
    }
    // Passing -1 for ne1 still demands a plain vector, since the element count must equal ne[0].
    // For a wanted (192, -1), a tensor [192] passes and [192, 2] fails with 384 elements. For a
    // matrix the product check rules out further dimensions: [512, 192, 2] holds 196,608 elements,
    // not 98,304.
    if ((ne0 >= 0 && t->ne[0] != ne0) || (ne1 >= 0 && t->ne[1] != ne1) || (ne1 < 0 && ggml_nelements(t) != t->ne[0]) ||
        (ne1 >= 0 && ggml_nelements(t) != t->ne[0] * t->ne[1])) {
        auralith_log(AURALITH_LOG_ERROR, "sortformer: tensor %s shape mismatch: have [%lld,%lld] want [%lld,%lld]",
                     name, static_cast<long long>(t->ne[0]), static_cast<long long>(t->ne[1]),
                     static_cast<long long>(ne0), static_cast<long long>(ne1));
        ok = false;
        return nullptr;
    }
    // Vectors, here the biases and norm weights, are accepted in F32 alone; matrices may have
    // other types and are checked against a list below.
    if (t->type != GGML_TYPE_F32 && ne1 < 0) {
        auralith_log(AURALITH_LOG_ERROR, "sortformer: tensor %s must be F32", name);
        ok = false;
        return nullptr;
    }
    // A matrix of a type the products have no kernel for would end the run.
    size_t n_types = 0;
    const ggml_type *types = weight_types(WeightKind::matrix, n_types);
    // std::find returning the end of the list means the type is not in it. Vectors skip this test
    // because the one above has already settled their type.
    if (ne1 >= 0 && std::find(types, types + n_types, t->type) == types + n_types) {
        auralith_log(AURALITH_LOG_ERROR, "sortformer: tensor %s has type %s, not a matrix type", name,
                     ggml_type_name(t->type));
        ok = false;
        return nullptr;
    }
    return t;
}

}  // namespace

SortformerDiarizer::~SortformerDiarizer() {
    // has_frontend tells whether there is a mel front end to destroy, so whoever builds one must
    // set it. host_ctx and host_buffer are not released here; their owner has to free them.
    if (has_frontend) destroy_mel_frontend(frontend);
    has_frontend = false;
}

// Fills hp in place, so after a refusal it holds whatever was read up to that point. All keys are
// read before the first range check.
auralith_status sortformer_read_hparams(const gguf_context *g, SortformerHParams &hp) {
    if (!g) return AURALITH_STATUS_INVALID_ARGUMENT;
    // Each reader returns non-zero on refusal and the || chain stops there, so no later key is
    // read. Whichever reader refuses, the caller gets the same load error.
    if (kv_req_sizes(g, kKeys,
                     {
                         {"stt.sortformer.max_speakers", &hp.max_speakers},
                         {"stt.sortformer.frame_hop", &hp.frame_hop},
                         {"stt.sortformer.encoder.n_layers", &hp.enc_n_layers},
                         {"stt.sortformer.encoder.d_model", &hp.enc_d_model},
                         {"stt.sortformer.encoder.n_heads", &hp.enc_n_heads},
                         {"stt.sortformer.encoder.d_ff", &hp.enc_d_ff},
                         {"stt.sortformer.encoder.conv_kernel", &hp.enc_conv_kernel},
                         {"stt.sortformer.encoder.subsampling_factor", &hp.subsampling_factor},
                         {"stt.sortformer.encoder.subsampling_channels", &hp.subsampling_channels},
                         {"stt.sortformer.encoder.feat_in", &hp.feat_in},
                         {"stt.sortformer.encoder.pos_emb_max_len", &hp.pos_emb_max_len},
                     }) ||
        kv_req_string(g, "stt.sortformer.encoder.conv_norm_type", kKeys, hp.conv_norm_type) ||
        kv_req_sizes(g, kKeys,
                     {
                         {"stt.sortformer.transformer.n_layers", &hp.tf_n_layers},
                         {"stt.sortformer.transformer.d_model", &hp.tf_d_model},
                         {"stt.sortformer.transformer.n_heads", &hp.tf_n_heads},
                         {"stt.sortformer.transformer.d_ff", &hp.tf_d_ff},
                     }) ||
        kv_req_string(g, "stt.sortformer.transformer.activation", kKeys, hp.tf_activation) ||
        kv_bool_or(g, "stt.sortformer.transformer.pre_ln", kKeys, false, hp.tf_pre_ln) ||
        read_frontend_settings(g, kFrontendKeys, kKeys, hp) ||
        kv_req_sizes(g, kKeys,
                     {
                         {"stt.sortformer.stream.chunk_len", &hp.stream_chunk_len},
                         {"stt.sortformer.stream.spkcache_len", &hp.stream_spkcache_len},
                         {"stt.sortformer.stream.fifo_len", &hp.stream_fifo_len},
                         {"stt.sortformer.stream.spkcache_update_period", &hp.stream_spkcache_update_period},
                     })) {
        return AURALITH_STATUS_GGUF_LOAD_ERROR;
    }
    // The zero test must come first, as the remainder would otherwise divide by zero. A width of
    // 192 with 8 heads passes at 24 values per head; with 7 heads the remainder is 3 and the file
    // is refused.
    if (hp.tf_n_heads == 0 || hp.tf_d_model % hp.tf_n_heads != 0) {
        return log_fail(AURALITH_STATUS_GGUF_LOAD_ERROR, "sortformer: tf_d_model %d not divisible by tf_n_heads %d",
                        hp.tf_d_model, hp.tf_n_heads);
    }
    // The key is read with false as its fallback, and a file that sets it to true is refused here
    // rather than run with its norms in the wrong place.
    if (hp.tf_pre_ln) {
        return log_fail(AURALITH_STATUS_GGUF_LOAD_ERROR,
                        "sortformer: pre_ln=true transformer not supported (post-LN only)");
    }
    // Every size that shapes a graph or a buffer, bounded before anything is
    // made from it.
    if (auralith_status s = check_layer_caps(kOwner, {"encoder", hp.enc_n_layers, kSortformerEncoderGraph},
                                             {"transformer", hp.tf_n_layers, kSortformerTransformerGraph})) {
        return s;
    }
    // The && chain tests enc_n_heads >= 1 before taking the remainder, which keeps a zero head
    // count from dividing. The feed-forward size may reach four times the width cap.
    const bool encoder_ok = hp.enc_d_model >= 1 && hp.enc_d_model <= kMaxLayerWidth && hp.enc_n_heads >= 1 &&
                            hp.enc_d_model % hp.enc_n_heads == 0 && hp.enc_d_ff >= 1 &&
                            hp.enc_d_ff <= 4 * kMaxLayerWidth && hp.enc_conv_kernel >= 1 &&
                            hp.enc_conv_kernel <= 1024 && hp.subsampling_channels >= 1 &&
                            hp.subsampling_channels <= kMaxLayerWidth;
    if (!encoder_ok) return log_fail(AURALITH_STATUS_GGUF_LOAD_ERROR, "sortformer: encoder sizes are not usable");
    // The pre-encode tensor names in sortformer_load_encoder_tensors are a fixed list that does
    // not vary with this factor, so supporting another value takes more than relaxing this test.
    if (hp.subsampling_factor != 8) {
        return log_fail(AURALITH_STATUS_GGUF_LOAD_ERROR, "sortformer: subsampling_factor %d is not supported (8)",
                        hp.subsampling_factor);
    }
    // The head count and divisibility were settled above. What is bounded here are the extents D
    // and F that sortformer_load_head_tensors expects.
    if (hp.tf_d_model > kMaxLayerWidth || hp.tf_d_ff < 1 || hp.tf_d_ff > 4 * kMaxLayerWidth) {
        return log_fail(AURALITH_STATUS_GGUF_LOAD_ERROR, "sortformer: transformer sizes are not usable");
    }
    // This count becomes the output size S of both speaker heads, so it also decides which head
    // tensors are accepted.
    if (hp.max_speakers < 1 || hp.max_speakers > kMaxSpeakers) {
        return log_fail(AURALITH_STATUS_GGUF_LOAD_ERROR, "sortformer: max_speakers %d is out of range [1, %d]",
                        hp.max_speakers, kMaxSpeakers);
    }
    // The mel count must be a multiple of 8: 80 passes that test and 84, with remainder 4, does
    // not. The window may be shorter than the transform but never longer, since it has to fit into
    // n_fft samples.
    if (hp.num_mels < 8 || hp.num_mels > kMaxFrontendMels || hp.num_mels % 8 != 0 || hp.n_fft < 2 ||
        hp.n_fft > kMaxFrontendFft || hp.win_length < 1 || hp.win_length > hp.n_fft || hp.hop_length < 1 ||
        hp.sample_rate < kMinFrontendSampleRate || hp.sample_rate > kMaxFrontendSampleRate) {
        return log_fail(AURALITH_STATUS_GGUF_LOAD_ERROR, "sortformer: front-end settings are not usable");
    }
    // The two shared checks come after the single ranges, so they are given a hop of at least 1
    // and a sample rate within its limits.
    if (auralith_status s = check_frontend_hop(hp, kOwner)) return s;
    if (auralith_status s = check_frame_rate(hp, kOwner)) return s;
    if (hp.stream_chunk_len > kMaxStreamLen || hp.stream_spkcache_len > kMaxStreamLen ||
        hp.stream_fifo_len > kMaxStreamLen || hp.stream_spkcache_update_period > kMaxStreamLen) {
        return log_fail(AURALITH_STATUS_GGUF_LOAD_ERROR, "sortformer: streaming lengths are out of range");
    }
    return AURALITH_STATUS_OK;
}

// Writes just the fields below. Others, such as the max_symbols and prompt_auto_id set by the
// SortformerDiarizer constructor, keep their values.
void sortformer_encoder_config(const SortformerHParams &hp, ParakeetEncoderConfig &cfg) {
    cfg.n_layers = hp.enc_n_layers;
    cfg.d_model = hp.enc_d_model;
    cfg.n_heads = hp.enc_n_heads;
    cfg.d_ff = hp.enc_d_ff;
    cfg.conv_kernel = hp.enc_conv_kernel;
    cfg.subsampling_factor = hp.subsampling_factor;
    cfg.subsampling_channels = hp.subsampling_channels;
    cfg.pos_emb_max_len = uint32_t(hp.pos_emb_max_len);
    // Fixed here rather than read from the file. The bias and the batch norm below must agree with
    // dims.use_bias and dims.batch_norm in sortformer_load_encoder_tensors, or the graph would
    // expect other tensors than those bound.
    cfg.use_bias = 1;
    cfg.xscaling = 1;
    cfg.att_context_left = cfg.att_context_right = -1;
    cfg.att_style = parakeet::ATT_REGULAR;
    cfg.conv_context_left = cfg.conv_context_right = -1;
    cfg.conv_norm = parakeet::CONV_BATCH_NORM;
    // SortformerHParams derives from FrontendSettings, so this takes over its front-end part.
    cfg.fe = hp;
    cfg.pre_encode_cache_size = cfg.drop_extra_pre_encoded = cfg.sampling_frames_first = 0;
}

auralith_status sortformer_load_encoder_tensors(ggml_context *w, const SortformerHParams &hp,
                                                SortformerEncoderTensors &t, const char *prefix) {
    if (!w) return AURALITH_STATUS_INVALID_ARGUMENT;
    char name[kEncoderName];
    // Every name first, in slot order, so that a missing one is named.
    static const char *const kPre[] = {"conv.0.weight", "conv.0.bias", "conv.2.weight", "conv.2.bias",
                                       "conv.3.weight", "conv.3.bias", "conv.5.weight", "conv.5.bias",
                                       "conv.6.weight", "conv.6.bias", "out.weight",    "out.bias"};
    for (const char *n : kPre) {
        if (!prefixed(name, sizeof name, prefix, (std::string("enc.pre_encode.") + n).c_str()))
            return AURALITH_STATUS_GGUF_LOAD_ERROR;
        if (!ggml_get_tensor(w, name))
            return log_fail(AURALITH_STATUS_GGUF_LOAD_ERROR, "sortformer: missing conformer tensor %s", name);
    }
    for (int32_t i = 0; i < hp.enc_n_layers; ++i) {
        for (int32_t s = 0; s < FC_SLOT_COUNT; ++s) {
            // These two slots hold the folded batch norm, which sortformer_fold_batch_norm makes
            // after loading. Looking them up here would refuse a file that rightly lacks them.
            if (s == FC_CONV_BN_SCALE || s == FC_CONV_BN_SHIFT) continue;
            const std::string n = "enc.blocks." + std::to_string(i) + "." + fastconformer_slot_name(s);
            if (!prefixed(name, sizeof name, prefix, n.c_str())) return AURALITH_STATUS_GGUF_LOAD_ERROR;
            if (!ggml_get_tensor(w, name))
                return log_fail(AURALITH_STATUS_GGUF_LOAD_ERROR, "sortformer: missing conformer tensor %s", name);
        }
    }
    // Then the kit's binder checks types and shapes, so that no ill-shaped
    // encoder weight reaches a graph.
    FastConformerDims dims;
    // The expected shapes come from the file's own keys, so a file whose keys and tensors disagree
    // is refused at binding.
    dims.d_model = hp.enc_d_model;
    dims.d_ff = hp.enc_d_ff;
    dims.n_heads = hp.enc_n_heads;
    dims.conv_kernel = hp.enc_conv_kernel;
    dims.use_bias = true;
    dims.batch_norm = true;
    dims.subsampling_channels = hp.subsampling_channels;
    dims.num_mels = hp.num_mels;
    const std::string pre = as_pattern(prefix) + "enc.pre_encode.";
    if (auralith_status s = bind_fastconformer_pre_encode(w, pre.c_str(), dims, kOwner, t.pre_encode)) return s;
    const std::string blocks = std::string(prefix ? prefix : "") + "enc.blocks.";
    return bind_fastconformer_layers(w, blocks.c_str(), hp.enc_n_layers, dims, kOwner, t.layers);
}

auralith_status sortformer_load_head_tensors(ggml_context *w, const SortformerHParams &hp, SortformerHeadTensors &t,
                                             const char *prefix) {
    if (!w) return AURALITH_STATUS_INVALID_ARGUMENT;
    // ggml puts the input width of a weight matrix in ne[0], so (E, D) below is a projection from
    // E inputs to D outputs, with a bias of D.
    const int64_t E = hp.enc_d_model, D = hp.tf_d_model, F = hp.tf_d_ff, S = hp.max_speakers;
    bool ok = true;
    char name[kHeadName];
    // All lookups share the name buffer and the ok flag, so a returned tensor has to be stored
    // before the next call, but the name need not be kept.
    auto get = [&](const char *n, int64_t ne0, int64_t ne1) -> ggml_tensor * {
        if (!ok) return nullptr;
        if (!prefixed(name, sizeof name, prefix, n)) {
            ok = false;
            return nullptr;
        }
        return head_tensor(w, name, ne0, ne1, ok);
    };
    // Clears what an earlier load left, so that after a failure the unbound fields are null rather
    // than stale.
    t = {};
    t.encoder_proj_w = get("diar.encoder_proj.weight", E, D);
    t.encoder_proj_b = get("diar.encoder_proj.bias", D, -1);
    // A negative count would turn into a huge size_t, hence the floor at zero. The list gets its
    // full size before the loop takes references into it.
    t.layers.assign(size_t(std::max(hp.tf_n_layers, 0)), {});
    for (int32_t i = 0; i < hp.tf_n_layers && ok; ++i) {
        SortformerTransformerLayer &l = t.layers[size_t(i)];
        auto layer = [&](const char *suffix, int64_t ne0, int64_t ne1) -> ggml_tensor * {
            char part[kLayerPart];
            const int n = std::snprintf(part, sizeof part, "tf.blocks.%d.%s", i, suffix);
            if (n < 0 || size_t(n) >= sizeof part) {
                ok = false;
                return nullptr;
            }
            return get(part, ne0, ne1);
        };
        l.norm_1_w = layer("norm_1.weight", D, -1);
        l.norm_1_b = layer("norm_1.bias", D, -1);
        // The attention matrices are D x D whatever the head count; the heads only divide D, which
        // sortformer_read_hparams has checked.
        l.q_w = layer("attn.q.weight", D, D);
        l.q_b = layer("attn.q.bias", D, -1);
        l.k_w = layer("attn.k.weight", D, D);
        l.k_b = layer("attn.k.bias", D, -1);
        l.v_w = layer("attn.v.weight", D, D);
        l.v_b = layer("attn.v.bias", D, -1);
        l.out_w = layer("attn.out.weight", D, D);
        l.out_b = layer("attn.out.bias", D, -1);
        l.norm_2_w = layer("norm_2.weight", D, -1);
        l.norm_2_b = layer("norm_2.bias", D, -1);
        // The feed-forward pair widens from D to F and returns to D, so its first bias has F
        // values and its second D.
        l.ff_in_w = layer("ff.in.weight", D, F);
        l.ff_in_b = layer("ff.in.bias", F, -1);
        l.ff_out_w = layer("ff.out.weight", F, D);
        l.ff_out_b = layer("ff.out.bias", D, -1);
    }
    t.fc1_w = get("diar.fc1.weight", D, D);
    t.fc1_b = get("diar.fc1.bias", D, -1);
    t.single_spk_head_w = get("diar.single_spk_head.weight", D, S);
    t.single_spk_head_b = get("diar.single_spk_head.bias", S, -1);
    // This head takes twice the transformer width. With D = 192 and S = 4 it must be [384, 4],
    // while single_spk_head is [192, 4].
    t.spk_head_w = get("diar.spk_head.weight", 2 * D, S);
    t.spk_head_b = get("diar.spk_head.bias", S, -1);
    return ok ? AURALITH_STATUS_OK : AURALITH_STATUS_GGUF_LOAD_ERROR;
}

auralith_status sortformer_fold_batch_norm(std::vector<SortformerEncoderLayer> &layers, int32_t width,
                                           ggml_backend_t backend, ggml_context **ctx, ggml_backend_buffer_t *buffer) {
    // With no layers nothing is written to ctx or buffer, so the caller should set both to null
    // beforehand if it frees them unconditionally.
    if (layers.empty()) return AURALITH_STATUS_OK;
    const auralith_status s = fold_fastconformer_batch_norm(layers, width, backend, ctx, buffer);
    // A statistic that is not on a host-readable buffer cannot be folded.
    return s == AURALITH_STATUS_INVALID_ARGUMENT ? AURALITH_STATUS_OUT_OF_MEMORY : s;
}

auralith_status sortformer_load_embedded(const gguf_context *gguf, ggml_context *weights, const char *prefix,
                                         SortformerDiarizer &d) {
    // prefix is not tested because null is allowed and counts as empty.
    if (!gguf || !weights) return AURALITH_STATUS_INVALID_ARGUMENT;
    if (auralith_status s = sortformer_read_hparams(gguf, d.shp)) return s;
    // hp is the Sortformer record d.shp, not the member d.hp, which is the encoder configuration
    // filled on the next line.
    const SortformerHParams &hp = d.shp;
    sortformer_encoder_config(hp, d.hp);
    // Plain copies of values in d.shp; a later change to shp does not reach them.
    d.num_mels = hp.num_mels;
    d.sample_rate = hp.sample_rate;
    d.n_fft = hp.n_fft;
    d.win_length = hp.win_length;
    d.hop_length = hp.hop_length;
    d.pre_emphasis = hp.pre_emphasis;
    d.normalize = hp.normalize;
    d.max_speakers = hp.max_speakers;
    d.frame_hop = hp.frame_hop;
    d.subsampling_factor = hp.subsampling_factor;
    // The encoder goes first, so the head stays unbound if it fails. Neither step builds the mel
    // front end or sets has_frontend.
    if (auralith_status s = sortformer_load_encoder_tensors(weights, hp, d.enc, prefix)) return s;
    return sortformer_load_head_tensors(weights, hp, d.head, prefix);
}

auralith_status sortformer_prepare_host_weights(SortformerDiarizer &d, ggml_backend_t backend, ggml_context **ctx,
                                                ggml_backend_buffer_t *buffer) {
    if (!backend || !ctx || !buffer) return AURALITH_STATUS_INVALID_ARGUMENT;
    // Call this after sortformer_load_embedded. Before it the layer list is empty, and the call
    // would report success without having folded anything.
    return sortformer_fold_batch_norm(d.enc.layers, d.shp.enc_d_model, backend, ctx, buffer);
}

void destroy_sortformer_stream_state(SortformerStreamState &state) {
    // The buffer holds the data of tensors described in the context, so it is freed before the
    // context.
    if (state.buffer) ggml_backend_buffer_free(state.buffer);
    if (state.ctx) ggml_free(state.ctx);
    // The fresh state also nulls both pointers, so a second call finds nothing to free, and the
    // frame counts restart at zero together with the emptied lists.
    state = SortformerStreamState{};
}

MelConfig sortformer_mel_config(const SortformerHParams &hp) {
    MelConfig mc = mel_config_from(hp, "hann_symmetric", hp.normalize.c_str());
    // The fixed settings below must follow this call, so that they replace whatever it derived
    // from the file.
    mc.f_min = 0.0f;
    // 8,000 Hz is half of a 16,000 Hz sample rate; it is set whatever rate the file gives.
    mc.f_max = 8000.0f;
    mc.pad_mode = "constant";
    mc.ceil_frames = true;
    return mc;
}

}  // namespace auralith
