// The sava load hook: the keys with their checks, the two front-end tables,
// the tensor table, and the record with both role tables.
#include <cmath>
#include <string>

#include "audio/fft.h"
#include "gguf.h"
#include "model/family_load.h"
#include "model/metadata.h"
#include "model/registry_records.h"
#include "model/tensor_binder.h"
#include "runtime/log.h"
#include "sava.h"

namespace auralith::sava {
namespace {

// Turns a model file into a ready Model. fill() drives the steps, and their order matters: the
// hyperparameters are read and checked first, because they give the sizes that the host tables and
// the tensor shapes are held against, and weights are placed on a backend only after every tensor
// is bound. A failing step logs its reason and returns its status, which ends the load. The query
// functions and operation tables at the end connect the loaded record to the VAD and turn roles.
auralith_status invalid(const char *reason) {
    return log_fail(AURALITH_STATUS_GGUF_LOAD_ERROR, "%s: invalid hparams: %s", kOwner, reason);
}

// Values above the int32 range turn negative in the cast and are left to the checks in
// read_hparams(). For example 4294967295 becomes -1, which in_range() maps to 4294967294, above
// any limit used here.
auralith_status read_u32(const gguf_context *meta, const std::string &key, int32_t &out) {
    uint32_t v = 0;
    if (auralith_status s = kv_req_u32(meta, key.c_str(), kOwner, v)) return s;
    out = int32_t(v);
    return AURALITH_STATUS_OK;
}

auralith_status read_f32(const gguf_context *meta, const std::string &key, float &out) {
    return kv_req_f32(meta, key.c_str(), kOwner, out);
}

// All six keys are required. The xsa flag goes through the optional reader, so its absence or
// wrong type has to be turned into an error here.
auralith_status read_attention(const gguf_context *meta, const std::string &prefix, AttnParams &p) {
    if (auralith_status s = read_u32(meta, prefix + ".num_heads", p.num_heads)) return s;
    if (auralith_status s = read_u32(meta, prefix + ".num_kv_heads", p.num_kv_heads)) return s;
    if (auralith_status s = read_u32(meta, prefix + ".head_dim", p.head_dim)) return s;
    if (auralith_status s = read_u32(meta, prefix + ".sliding_window", p.sliding_window)) return s;
    if (auralith_status s = read_f32(meta, prefix + ".rope_theta", p.rope_theta)) return s;
    const std::string xsa = prefix + ".xsa";
    if (kv_opt_bool(meta, xsa.c_str(), p.xsa) != KV_READ)
        return log_fail(AURALITH_STATUS_GGUF_LOAD_ERROR, "%s: KV \"%s\" missing or not a bool", kOwner, xsa.c_str());
    return read_f32(meta, prefix + ".xsa_alpha", p.xsa_alpha);
}

// Ranges of the form 1..hi, with zero and negative values failing.
bool in_range(int32_t v, uint32_t hi) { return uint32_t(v) - 1u < hi; }

// The test for at least one key head stands before the remainder, which would otherwise divide by
// zero. An even head_dim is needed for the rotation by halves, and whole multiples of key heads
// for sharing them among query heads. The last line limits the width of the joint projection, in
// 64 bits since the factors may reach 65536: head_dim 64 with 8 heads and 2 key heads gives 64 *
// 12 = 768.
bool attention_valid(const AttnParams &p) {
    return p.num_heads >= 1 && p.num_kv_heads >= 1 && p.num_heads % p.num_kv_heads == 0 &&
           in_range(p.head_dim, 65536) && p.head_dim % 2 == 0 && p.num_heads <= 65536 &&
           in_range(p.sliding_window, 65536) && std::isfinite(std::fabs(p.xsa_alpha)) &&
           int64_t(p.head_dim) * (int64_t(p.num_heads) + 2 * int64_t(p.num_kv_heads)) <= 65536;
}

// Only presence, type and list contents are checked here; numeric ranges are left to
// read_hparams(). On an error hp stays partly filled and must not be used.
auralith_status read_keys(const gguf_context *meta, Hparams &hp) {
    // Exactly one of i and f is set per entry; it points into hp and also selects the reader.
    struct Key {
        const char *key;
        int32_t *i;
        float *f;
    };
    const Key head[] = {
        {"stt.frontend.sample_rate", &hp.sample_rate, nullptr},
        {"stt.frontend.n_fft", &hp.n_fft, nullptr},
        {"stt.frontend.hop_length", &hp.hop_length, nullptr},
        {"stt.frontend.num_mels", &hp.num_mels, nullptr},
        {"stt.sava.frame_samples", &hp.frame_samples, nullptr},
        {"stt.sava.context_samples", &hp.context_samples, nullptr},
        {"stt.sava.mel_floor", nullptr, &hp.mel_floor},
        {"stt.sava.log_energy_floor", nullptr, &hp.log_energy_floor},
        {"stt.sava.hidden_size", &hp.hidden_size, nullptr},
        {"stt.sava.ffn_size", &hp.ffn_size, nullptr},
        {"stt.sava.rms_eps", nullptr, &hp.rms_eps},
        {"stt.sava.mixer_context_frames", &hp.mixer_context_frames, nullptr},
    };
    for (const Key &k : head) {
        if (auralith_status s = k.i ? read_u32(meta, k.key, *k.i) : read_f32(meta, k.key, *k.f)) return s;
    }
    std::vector<std::string> layers;
    // The list sets both the number and the order of the trunk layers.
    if (kv_opt_string_array(meta, "stt.sava.layers", layers) != KV_READ || layers.empty() ||
        layers.size() > size_t(kMaxLayers))
        return log_fail(AURALITH_STATUS_GGUF_LOAD_ERROR, "%s: KV \"stt.sava.layers\" missing or invalid", kOwner);
    // Without this, reading into an Hparams that was used before would append to its old layers.
    hp.mamba_layer.clear();
    for (const std::string &kind : layers) {
        if (kind != "mamba" && kind != "attention")
            return log_fail(AURALITH_STATUS_GGUF_LOAD_ERROR, "%s: unknown trunk layer kind \"%s\"", kOwner,
                            kind.c_str());
        hp.mamba_layer.push_back(kind == "mamba" ? 1 : 0);
    }
    const Key mamba[] = {
        {"stt.sava.mamba.expand", &hp.expand, nullptr},
        {"stt.sava.mamba.head_dim", &hp.mamba_head_dim, nullptr},
        {"stt.sava.mamba.state_size", &hp.state_size, nullptr},
        {"stt.sava.mamba.num_groups", &hp.num_groups, nullptr},
        {"stt.sava.mamba.conv_kernel", &hp.conv_kernel, nullptr},
    };
    for (const Key &k : mamba) {
        if (auralith_status s = read_u32(meta, k.key, *k.i)) return s;
    }
    if (auralith_status s = read_attention(meta, "stt.sava.attention", hp.attn)) return s;
    if (auralith_status s = read_u32(meta, "stt.sava.vad_branch.hidden_size", hp.vad_hidden)) return s;
    if (auralith_status s = read_u32(meta, "stt.sava.vad_branch.ffn_size", hp.vad_ffn)) return s;
    if (auralith_status s = read_attention(meta, "stt.sava.vad_branch.attention", hp.vad_attn)) return s;
    if (auralith_status s = read_u32(meta, "stt.sava.turn_branch.hidden_size", hp.turn_hidden)) return s;
    if (auralith_status s = read_u32(meta, "stt.sava.turn_branch.ffn_size", hp.turn_ffn)) return s;
    if (auralith_status s = read_attention(meta, "stt.sava.turn_branch.attention", hp.turn_attn)) return s;
    std::vector<int32_t> horizons;
    // The first horizon has to be 0. Of the whole list only its length is kept, which sizes the
    // turn readout.
    if (kv_opt_i32_array(meta, "stt.sava.turn_horizons", horizons) != KV_READ || horizons.empty() ||
        horizons.size() > 64 || horizons[0] != 0)
        return log_fail(AURALITH_STATUS_GGUF_LOAD_ERROR, "%s: KV \"stt.sava.turn_horizons\" missing or invalid",
                        kOwner);
    hp.n_turn_horizons = int32_t(horizons.size());
    if (auralith_status s = read_u32(meta, "stt.sava.vad_embed_size", hp.vad_embed_size)) return s;
    if (auralith_status s = read_u32(meta, "stt.sava.lookahead_frames", hp.lookahead_frames)) return s;
    if (auralith_status s = read_f32(meta, "stt.sava.no_speech_logit", hp.no_speech_logit)) return s;
    const char *threshold = "stt.sava.threshold";
    const int64_t id = gguf_find_key(meta, threshold);
    // The key must be stored as a 64-bit float; a 32-bit one is refused, since the typed getter
    // below does not convert. The index is tested first because a missing key has no type to ask
    // for.
    if (id < 0 || gguf_get_kv_type(meta, id) != GGUF_TYPE_FLOAT64)
        return log_fail(AURALITH_STATUS_GGUF_LOAD_ERROR, "%s: KV \"%s\" missing or not float64", kOwner, threshold);
    hp.threshold = gguf_get_val_f64(meta, id);
    return AURALITH_STATUS_OK;
}

}  // namespace

// The checks are ordered so that each divisor is known to be positive before a remainder is taken
// with it. Derived fields are set only after every check has passed, so they are meaningful only
// when the status is OK.
auralith_status read_hparams(const gguf_context *meta, Hparams &hp) {
    if (auralith_status s = read_keys(meta, hp)) return s;
    if (hp.sample_rate != 16000) return invalid("stt.frontend.sample_rate must be 16000");
    if (!in_range(hp.n_fft, 4096) || hp.hop_length < 1 || hp.n_fft < hp.hop_length || !in_range(hp.num_mels, 1024))
        return invalid("front end sizes");
    // A frame must hold a whole number of hops, and the context is the part of a window that
    // reaches back beyond one hop: n_fft 400 with hop_length 160 needs context_samples 240.
    if (!in_range(hp.frame_samples, 16000) || hp.frame_samples % hp.hop_length != 0 ||
        hp.context_samples != hp.n_fft - hp.hop_length)
        return invalid("frame_samples must be a multiple of hop_length; context_samples = n_fft - hop_length");
    // Written as a negated comparison so that NaN fails too, which a plain test for values at or
    // below zero would let through.
    if (!(hp.mel_floor > 0.0f) || !(hp.log_energy_floor > 0.0f) || !(hp.rms_eps > 0.0f) || !usable_norm_eps(hp.rms_eps))
        return invalid("floors and rms_eps must be positive");
    if (!in_range(hp.hidden_size, 65536) || !in_range(hp.ffn_size, 65536)) return invalid("hidden_size / ffn_size");
    // The graph joins exactly one stored column to the current one, so no other context length can
    // be served.
    if (hp.mixer_context_frames != 2) return invalid("mixer_context_frames must be 2");
    if (!in_range(hp.expand, 64) || !in_range(hp.mamba_head_dim, 65536) || !in_range(hp.state_size, 65536) ||
        !in_range(hp.num_groups, 65536) || hp.conv_kernel < 2 || hp.conv_kernel > 64)
        return invalid("mamba sizes");
    // The widths are computed in 64 bits: with num_groups and state_size both at 65536, the second
    // term alone is 8589934592. The bounds also make the int32 arithmetic for conv_dim below fit.
    const int64_t d_inner = int64_t(hp.hidden_size) * hp.expand;
    if (d_inner > 65536 || d_inner + 2 * int64_t(hp.num_groups) * hp.state_size > 262144)
        return invalid("mamba inner / conv widths");
    if (d_inner % hp.mamba_head_dim != 0) return invalid("expand * hidden must divide by mamba head_dim");
    const int64_t n_mheads = d_inner / hp.mamba_head_dim;
    // Each group must cover whole heads and an equal share of the channels. A hidden size of 256
    // with expand 2 gives 512 channels; with head_dim 64 that is 8 heads, and 4 groups get 2 heads
    // or 128 channels each.
    if (n_mheads % hp.num_groups != 0 || d_inner % hp.num_groups != 0)
        return invalid("mamba heads must divide by num_groups");
    if (!attention_valid(hp.attn) || !attention_valid(hp.vad_attn) || !attention_valid(hp.turn_attn))
        return invalid("attention sizes");
    // The graph has a single pair of rotation inputs for all attention blocks, and one frequency
    // table is loaded for them. A NaN theta equals nothing and therefore fails.
    if (hp.attn.head_dim != hp.vad_attn.head_dim || hp.attn.head_dim != hp.turn_attn.head_dim ||
        !(hp.attn.rope_theta == hp.vad_attn.rope_theta) || !(hp.attn.rope_theta == hp.turn_attn.rope_theta))
        return invalid("every attention layer must share head_dim and rope_theta");
    if (!in_range(hp.vad_hidden, 65536) || !in_range(hp.turn_hidden, 65536) || !in_range(hp.vad_ffn, 65536) ||
        !in_range(hp.turn_ffn, 65536) || !in_range(hp.vad_embed_size, 65536))
        return invalid("branch sizes");
    // The unsigned comparison also refuses negative values, while 0 is allowed.
    if (uint32_t(hp.lookahead_frames) > 64u) return invalid("lookahead_frames");
    if (!(hp.threshold >= 0.0 && hp.threshold <= 1.0)) return invalid("stt.sava.threshold must be 0 to 1");
    // With frame_samples 1280, hop_length 160, n_fft 400 and 80 mel bands this gives t = 8, n_bins
    // = 201 and in_width = 641, the extra 1 being the log energy.
    hp.t = hp.frame_samples / hp.hop_length;
    hp.n_bins = hp.n_fft / 2 + 1;
    hp.in_width = hp.num_mels * hp.t + 1;
    hp.d_inner = int32_t(d_inner);
    hp.n_mheads = int32_t(n_mheads);
    hp.conv_dim = hp.d_inner + 2 * hp.num_groups * hp.state_size;
    return AURALITH_STATUS_OK;
}

namespace {

// X is the width of the branch the block sits in. Queries, keys and values share one matrix, in
// the order in which attention() slices its result. The two norms have one weight per position
// within a head and serve all heads.
void bind_attention(TensorBinder &b, const std::string &p, int64_t X, const AttnParams &a, AttnWeights &w) {
    const int64_t h = a.head_dim;
    w.norm = b.get(p + ".norm_attn.weight", WeightKind::f32, {X});
    w.qkv = b.get(p + ".attn.qkv.weight", WeightKind::matrix, {X, (a.num_heads + 2 * int64_t(a.num_kv_heads)) * h});
    w.q_norm = b.get(p + ".attn.q_norm.weight", WeightKind::f32, {h});
    w.k_norm = b.get(p + ".attn.k_norm.weight", WeightKind::f32, {h});
    w.out = b.get(p + ".attn.out.weight", WeightKind::matrix, {a.num_heads * h, X});
}

// X is the outer and Y the inner width; down maps back, so its sizes are swapped.
void bind_ffn(TensorBinder &b, const std::string &p, int64_t X, int64_t Y, FfnWeights &w) {
    w.norm = b.get(p + ".norm_mlp.weight", WeightKind::f32, {X});
    w.gate = b.get(p + ".mlp.gate.weight", WeightKind::matrix, {X, Y});
    w.up = b.get(p + ".mlp.up.weight", WeightKind::matrix, {X, Y});
    w.down = b.get(p + ".mlp.down.weight", WeightKind::matrix, {Y, X});
}

// Single lookups are not checked on the spot; the binder's status at the end decides for the whole
// table. Shapes are in ggml order, input width first for matrices, and must agree with what the
// graph multiplies.
auralith_status bind_tensors(ggml_context *ctx, const Hparams &hp, Tensors &t) {
    TensorBinder b(ctx, kOwner, nullptr, 0);
    const int64_t D = hp.hidden_size, F = hp.ffn_size, E = hp.vad_embed_size;
    t.mixer_proj = b.get("mixer.proj.weight", WeightKind::matrix, {2 * int64_t(hp.in_width), D});
    t.mixer_norm = b.get("mixer.norm_out.weight", WeightKind::f32, {D});
    // Each layer binds either its mamba or its attention part, and the pointers of the other part
    // stay null, so readers must consult mamba_layer first.
    t.layers.assign(size_t(hp.n_layers()), LayerWeights{});
    for (int32_t i = 0; i < hp.n_layers(); ++i) {
        const std::string p = "trunk." + std::to_string(i);
        LayerWeights &l = t.layers[size_t(i)];
        if (hp.mamba_layer[size_t(i)]) {
            MambaWeights &m = l.mamba;
            m.norm = b.get(p + ".norm_mix.weight", WeightKind::f32, {D});
            // The output width is the sum of the three parts that the graph cuts from this
            // projection: gate, convolution input and time steps.
            m.in =
                b.get(p + ".ssm.in.weight", WeightKind::matrix, {D, int64_t(hp.d_inner) + hp.conv_dim + hp.n_mheads});
            m.conv = b.get(p + ".ssm.conv1d.weight", WeightKind::f32, {hp.conv_kernel, hp.conv_dim});
            m.conv_bias = b.get(p + ".ssm.conv1d.bias", WeightKind::f32, {hp.conv_dim});
            m.dt_bias = b.get(p + ".ssm.dt.bias", WeightKind::f32, {hp.n_mheads});
            m.a = b.get(p + ".ssm.a", WeightKind::f32, {1, hp.n_mheads});
            m.d = b.get(p + ".ssm.d", WeightKind::f32, {hp.n_mheads});
            m.norm_gated = b.get(p + ".ssm.norm_gated.weight", WeightKind::f32, {hp.d_inner});
            m.out = b.get(p + ".ssm.out.weight", WeightKind::matrix, {hp.d_inner, D});
        } else {
            bind_attention(b, p, D, hp.attn, l.attn);
        }
        bind_ffn(b, p, D, F, l.ffn);
    }
    t.trunk_norm = b.get("trunk.norm_out.weight", WeightKind::f32, {D});
    const int64_t Dv = hp.vad_hidden, Dt = hp.turn_hidden;
    t.vad_norm_in = b.get("head.vad.norm_in.weight", WeightKind::f32, {D});
    t.vad_down = b.get("head.vad.down.weight", WeightKind::matrix, {D, Dv});
    bind_attention(b, "head.vad.blk", Dv, hp.vad_attn, t.vad_attn);
    bind_ffn(b, "head.vad.blk", Dv, hp.vad_ffn, t.vad_ffn);
    t.vad_norm_out = b.get("head.vad.norm_out.weight", WeightKind::f32, {Dv});
    // Both VAD readouts give one logit per column, while the turn readout gives one per horizon.
    t.vad_readout = b.get("head.vad.readout.weight", WeightKind::matrix, {Dv, 1});
    t.vad_readout_b = b.get("head.vad.readout.bias", WeightKind::f32, {1});
    t.vad_la = b.get("head.vad.readout_la.weight", WeightKind::matrix, {Dv, 1});
    t.vad_la_b = b.get("head.vad.readout_la.bias", WeightKind::f32, {1});
    t.turn_norm_in = b.get("head.turn.norm_in.weight", WeightKind::f32, {D});
    t.turn_embed_w = b.get("head.turn.speech_embed.weight", WeightKind::f32, {E});
    t.turn_embed_b = b.get("head.turn.speech_embed.bias", WeightKind::f32, {E});
    // The input is the normed trunk output with the speech embedding appended, hence D + E.
    t.turn_down = b.get("head.turn.down.weight", WeightKind::matrix, {D + E, Dt});
    bind_attention(b, "head.turn.blk", Dt, hp.turn_attn, t.turn_attn);
    bind_ffn(b, "head.turn.blk", Dt, hp.turn_ffn, t.turn_ffn);
    t.turn_norm_out = b.get("head.turn.norm_out.weight", WeightKind::f32, {Dt});
    t.turn_readout = b.get("head.turn.readout.weight", WeightKind::matrix, {Dt, hp.n_turn_horizons});
    t.turn_readout_b = b.get("head.turn.readout.bias", WeightKind::f32, {hp.n_turn_horizons});
    return b.status();
}

// These tables stay in host memory in the Model and are not bound as graph weights. Their expected
// sizes come from the hyperparameters, so read_hparams() must have succeeded before.
auralith_status read_tables(const ModelFile *f, Model &m) {
    const Hparams &hp = m.hp;
    // One frequency per pair of head positions. The trunk's head_dim can stand for all blocks
    // because read_hparams() requires it to be the same everywhere.
    const size_t n_freqs = size_t(hp.attn.head_dim / 2);
    if (load_common::read_tensor_data(f->gguf, f, "rope.freqs", n_freqs, kOwner, m.rope_freqs) != 0)
        return log_fail(AURALITH_STATUS_GGUF_LOAD_ERROR, "%s: rope.freqs missing or not [%zu] F32", kOwner, n_freqs);
    std::vector<float> fb;
    if (load_common::read_tensor_data(f->gguf, f, "frontend.mel_filterbank", size_t(hp.num_mels) * size_t(hp.n_bins),
                                      kOwner, fb) != 0)
        return log_fail(AURALITH_STATUS_GGUF_LOAD_ERROR, "%s: frontend.mel_filterbank missing or not [%d, %d] F32",
                        kOwner, hp.num_mels, hp.n_bins);
    // Widened to double, like the window and the transform tables beside it.
    m.mel_fb.assign(fb.begin(), fb.end());
    build_fft_tables_f64(hp.n_fft, m.cos_table, m.sin_table);
    m.window.resize(size_t(hp.n_fft));
    // The window is derived from the cosine table, so that table has to be built first and must
    // hold at least n_fft entries.
    for (size_t i = 0; i < m.window.size(); ++i) m.window[i] = 0.5 - 0.5 * m.cos_table[i];
    return AURALITH_STATUS_OK;
}

// Fills a Model that the caller supplies. tensor_meta is passed by reference, so what is opened
// here remains in the caller's hands on success and on failure.
auralith_status fill(Model &m, const ModelFile *f, const auralith_model_params *p, gguf_context *&tensor_meta) {
    m.variant = f->variant.empty() ? kOwner : f->variant;
    if (auralith_status s = read_hparams(f->gguf, m.hp)) return s;
    if (auralith_status s = read_tables(f, m)) return s;
    if (open_tensor_meta(f, m.weight_ctx, tensor_meta))
        return log_fail(AURALITH_STATUS_GGUF_LOAD_ERROR, "%s: failed to reopen \"%s\" for tensor data", kOwner,
                        f->path.c_str());
    // Binding comes before placement: it checks names and shapes against the reopened context, so
    // a file that does not fit fails before any weight is placed.
    if (auralith_status s = bind_tensors(m.weight_ctx, m.hp, m.t)) return s;
    // Works on a copy, because the backend choice may be overridden below and the caller's
    // parameters are const.
    auralith_model_params params{};
    if (p) params = *p;
    // No parameters, or an automatic choice without a device: the CPU.
    if (!p || (params.backend_request == AURALITH_BACKEND_AUTO && !params.device_handle))
        params.backend_request = AURALITH_BACKEND_CPU;
    if (auralith_status s =
            place_family_weights(m, f, tensor_meta, m.weight_ctx, &params, kOwner, m.backends, m.storage))
        return s;
    m.caps.features |= FEATURE_BASE;
    m.roles = ROLE_VAD | ROLE_TURN;
    // The values are given by position, so they must follow the field order of auralith_turn_info.
    // The record lives inside the model because turn_info() hands out its address.
    m.turn_info = auralith_turn_info{0, m.hp.frame_samples, 1, m.hp.lookahead_frames, m.hp.threshold};
    return AURALITH_STATUS_OK;
}

}  // namespace

// The destructor body runs before the members are destroyed, so the storage and backends it passes
// on are still intact.
Model::~Model() { release_family_model(*this, weight_ctx, storage, backends, nullptr); }

// Fixes the block numbering that the caches, write indices and masks share. A trunk of mamba,
// attention, mamba, attention gives block 0 for layer 1, block 1 for layer 3, then 2 for VAD and 3
// for turn. The entries point into m, so they are valid only while the model lives and its layer
// list is not resized.
std::vector<AttnBlock> attention_blocks(const Model &m) {
    std::vector<AttnBlock> out;
    for (int32_t i = 0; i < m.hp.n_layers(); ++i)
        if (!m.hp.mamba_layer[size_t(i)]) out.push_back({&m.t.layers[size_t(i)].attn, &m.hp.attn});
    out.push_back({&m.t.vad_attn, &m.hp.vad_attn});
    out.push_back({&m.t.turn_attn, &m.hp.turn_attn});
    return out;
}

// The arch comparison has to come before the cast, since the model may belong to another family;
// such a model, or null, yields 0.
int32_t vad_info(const auralith_model *model) {
    return model && model->arch == &sava_ops ? static_cast<const Model *>(model)->hp.frame_samples : 0;
}

// A result of 0 is ambiguous: it stands for a null or foreign model, but also for a model without
// lookahead.
int32_t vad_lookahead(const auralith_model *model) {
    return model && model->arch == &sava_ops ? static_cast<const Model *>(model)->hp.lookahead_frames : 0;
}

// The returned pointer refers to a member of the model and is valid only as long as the model is.
const auralith_turn_info *turn_info(const auralith_model *model) {
    return model && model->arch == &sava_ops ? &static_cast<const Model *>(model)->turn_info : nullptr;
}

// The shared loader receives fill() as a callback that does the family's own part.
auralith_status load(const ModelFile *file, const auralith_model_params *params, auralith_model **out) {
    return load_family_model<Model>(sava_ops, file, params, out, fill);
}

}  // namespace auralith::sava

namespace auralith {

const vad_ops sava_vad_ops = checked_vad_ops<&sava::vad_info, &sava::new_vad_session, &sava::vad_reset,
                                             &sava::vad_process, &sava::vad_lookahead>();
// A streaming turn model: no clip scoring.
const turn_ops sava_turn_ops = checked_turn_ops<&sava::turn_info, &sava::new_turn_session, nullptr, &sava::turn_reset,
                                                &sava::turn_step, &sava::turn_step_batch>();

// The address of this record identifies the family: the query functions above compare a model's
// arch with it before they cast.
const arch_ops sava_ops = make_family_ops("sava", {.load = &sava::load, .vad = &sava_vad_ops, .turn = &sava_turn_ops});

}  // namespace auralith
