// Sortformer's streaming pass: the chunk geometry and its presets, the
// network over speaker cache + FIFO + chunk, and the host-side cache rule
// (FIFO update, silence profile, score-based compression).
#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <numeric>

#include "blocks/conformer.h"
#include "blocks/fastconformer_encoder.h"
#include "blocks/graph_ops.h"
#include "diarize/sortformer_embedded.h"
#include "ggml-backend.h"
#include "runtime/backend_set.h"
#include "runtime/debug_dump.h"
#include "runtime/graph_step.h"
#include "runtime/log.h"
#include "runtime/threads.h"

namespace auralith {
namespace {

// Natural logarithm of 2: the unit of the score boosts, and the offset that puts a score's zero
// where the chance of one speaker talking alone is one half.
constexpr float kLn2 = 0.6931472f;
constexpr size_t kChunkCtxBytes = 33554432;
constexpr size_t kStepGraphNodes = 8192;

// Lengths are in encoder frames, not mel frames: the streaming pass multiplies the chunk and its
// contexts by the subsampling factor to get mel frames.
struct Preset {
    const char *name;
    int32_t chunk_len, right_context, fifo_len, spkcache_len, update_period;
};
// The order matters: a preset number from 1 to 3 indexes this table from 0, so the fourth entry
// can be chosen by name alone.
constexpr Preset kPresets[] = {
    {"very_high_latency", 340, 40, 40, 300, 188},
    {"high_latency", 124, 1, 124, 124, 188},
    {"low_latency", 6, 7, 188, 144, 188},
    {"small", 20, 1, 10, 20, 24},
};

void apply(SortformerStreamConfig &c, const Preset &p) {
    c.chunk_len = p.chunk_len;
    c.right_context = p.right_context;
    c.fifo_len = p.fifo_len;
    c.spkcache_len = p.spkcache_len;
    c.spkcache_update_period = p.update_period;
}

// A decimal integer from the start of the variable's text; false when unset,
// empty or not a number.
bool env_int(const char *name, long &out) {
    const char *v = std::getenv(name);
    if (!v || !*v) return false;
    char *end = nullptr;
    // strtol sets errno on overflow but never clears it, so a stale ERANGE would otherwise clamp a
    // good value.
    errno = 0;
    out = std::strtol(v, &end, 10);
    if (end == v) return false;
    // Out-of-range text is clamped by sign, so 3000000000 becomes INT32_MAX and the caller's range
    // check still gets to judge it.
    if (errno == ERANGE || out > INT32_MAX || out < INT32_MIN) out = out < 0 ? INT32_MIN : INT32_MAX;
    return true;
}

// Polls the caller's callback and records a yes in the session. Without a session or a callback
// the pass cannot be aborted.
bool abort_now(SessionCore *s) {
    if (!s || !s->abort_callback) return false;
    if (!s->abort_callback(s->abort_user_data)) return false;
    s->aborted = true;
    return true;
}

// Frames [from, to) of a frame-major list of `width` values each.
void append_frames(std::vector<float> &dst, const float *src, int32_t from, int32_t to, int32_t width) {
    if (to <= from) return;
    // The indexes are widened before the multiplication, so a long list does not overflow 32 bits.
    dst.insert(dst.end(), src + size_t(from) * size_t(width), src + size_t(to) * size_t(width));
}

// At the given thread count (0: the default) where the free processors hold it, in the session's turn on its
// model's backends.
ggml_status compute(ggml_backend_sched_t sched, ggml_cgraph *g, int32_t threads, const SessionCore *session) {
    // The turn is held until the graph has finished, because it lives to the end of the function.
    // Without a session the lock is empty and nothing is waited for.
    const std::unique_lock<std::mutex> turn = session ? compute_turn(*session) : std::unique_lock<std::mutex>();
    const ComputeThreads claim(threads > 0 ? threads : default_compute_threads());
    // The count comes from the claim, not from the request, since the claim may hold a different
    // number of threads.
    set_backend_threads(sched, claim.count());
    return ggml_backend_sched_graph_compute(sched, g);
}

}  // namespace

// Later sources win: the model's own lengths, then the numbered preset, then the preset named in
// the environment, then the single overrides. The result may still hold a negative FIFO length
// from the model, which sortformer_stream_step refuses.
SortformerStreamConfig &sortformer_stream_config(SortformerStreamConfig &c, const SortformerHParams &hp,
                                                 int32_t preset) {
    c = SortformerStreamConfig{};
    c.chunk_len = hp.stream_chunk_len > 0 ? hp.stream_chunk_len : 188;
    // Taken as it is, without a fallback, because zero is a valid FIFO length: every new frame
    // then moves on to the speaker cache at once.
    c.fifo_len = hp.stream_fifo_len;
    c.spkcache_len = hp.stream_spkcache_len > 0 ? hp.stream_spkcache_len : 188;
    c.spkcache_update_period = hp.stream_spkcache_update_period > 0 ? hp.stream_spkcache_update_period : 188;
    if (preset >= 1 && preset <= 3) apply(c, kPresets[preset - 1]);
    if (const char *name = std::getenv("AURALITH_SORTFORMER_STREAM_PRESET"); name && *name) {
        // The name must match exactly. An unknown one changes nothing and is not reported.
        for (const Preset &p : kPresets) {
            if (std::strcmp(name, p.name) == 0) apply(c, p);
        }
    }
    // The lengths must stay positive, the FIFO and the contexts non-negative:
    // any other value would make the pass loop forever or index out of range.
    // Past kMaxOverride frames (87 minutes of 80 ms frames) a value only makes
    // the pass refuse or its buffers overflow.
    constexpr long kMaxOverride = 1 << 16;
    const struct {
        const char *var;
        int32_t *field;
        int32_t min;
    } overrides[] = {
        {"AURALITH_SORTFORMER_STREAM_CHUNK_LEN", &c.chunk_len, 1},
        {"AURALITH_SORTFORMER_STREAM_FIFO_LEN", &c.fifo_len, 0},
        {"AURALITH_SORTFORMER_STREAM_SPKCACHE_LEN", &c.spkcache_len, 1},
        {"AURALITH_SORTFORMER_STREAM_UPDATE_PERIOD", &c.spkcache_update_period, 1},
        {"AURALITH_SORTFORMER_STREAM_RC", &c.right_context, 0},
        {"AURALITH_SORTFORMER_STREAM_LC", &c.left_context, 0},
    };
    // A refused value leaves the field as the earlier sources set it. For example, a chunk length
    // of 0 or of 70000 (the limit is 65536) is logged and skipped, while text that is not a number
    // is skipped without a message.
    for (const auto &o : overrides) {
        long v = 0;
        if (!env_int(o.var, v)) continue;
        if (v < o.min) {
            auralith_log(AURALITH_LOG_WARN, "sortformer: %s=%ld is below %d; ignored", o.var, v, o.min);
            continue;
        }
        if (v > kMaxOverride) {
            auralith_log(AURALITH_LOG_WARN, "sortformer: %s=%ld is above %ld; ignored", o.var, v, kMaxOverride);
            continue;
        }
        *o.field = int32_t(v);
    }
    return c;
}

ConvKernelSwitches sortformer_conv_switches(const char *name) {
    ConvKernelSwitches sw;
    const bool metal = name && (std::strstr(name, "Metal") || std::strstr(name, "metal"));
    sw.direct_pw = direct_pw_conv_enabled(name);
    sw.direct_conv0 = 0;
    sw.direct_dw = env_switch("AURALITH_CONV_DIRECT_DW", "AURALITH_CONV_NO_DIRECT_DW", true);
    // Reads the same two variables as the line above and differs only in the last argument, which
    // is false on Metal.
    sw.direct_dw_sub = env_switch("AURALITH_CONV_DIRECT_DW", "AURALITH_CONV_NO_DIRECT_DW", !metal);
    return sw;
}

// The spec keeps pointers to enc.pre_encode and to the layer list instead of copies, so both must
// outlive it.
FastConformerEncoderSpec sortformer_encoder_spec(const SortformerHParams &hp, const SortformerEncoderTensors &enc,
                                                 const std::vector<ConformerLayerWeights> &layers,
                                                 const char *backend_name) {
    FastConformerEncoderSpec spec;
    spec.pre_encode = &enc.pre_encode;
    spec.layers = &layers;
    spec.num_mels = hp.num_mels;
    spec.owner = "sortformer";
    spec.xscaling = true;
    ConformerBlockOptions &opt = spec.block;
    opt.d_model = hp.enc_d_model;
    opt.n_heads = hp.enc_n_heads;
    opt.conv_kernel = hp.enc_conv_kernel;
    opt.flash_attn = true;
    bool unused = true;
    apply_flash_attn_env(opt.flash_attn, unused);
    opt.switches = sortformer_conv_switches(backend_name);
    opt.att_left = opt.att_right = -1;
    opt.conv_pad_left = opt.conv_pad_right = -1;
    return spec;
}

// Node capacity for one graph: grown by the encoder's layers, then by the transformer's, and never
// below kStepGraphNodes. The streaming pass uses the same figure for both graphs of a chunk.
size_t sortformer_graph_nodes(const SortformerHParams &hp) {
    // The encoder's fixed room holds the head's too.
    const size_t n = graph_nodes_for(graph_nodes_for(kSortformerEncoderGraph, hp.enc_n_layers),
                                     kSortformerTransformerGraph.per_layer, hp.tf_n_layers);
    return std::max(n, kStepGraphNodes);
}

// One post-norm transformer layer: attention, residual sum, norm, then feed-forward, residual sum,
// norm. There is no attention mask, so each frame of the window sees all the others, the cached
// ones included.
ggml_tensor *sortformer_transformer_layer(ggml_context *ctx, const SortformerTransformerLayer &l, ggml_tensor *x,
                                          int32_t D, int32_t heads, int32_t T) {
    const int32_t d = D / heads;
    // Queries and keys each carry the fourth root of the usual attention scale, so their product
    // is divided by sqrt(d). With d = 16 each is multiplied by 0.5 and the scores by 0.25, which
    // is 1/sqrt(16). Values stay unscaled.
    const float qk_scale = 1.0f / std::sqrt(std::sqrt(float(d)));
    auto project = [&](ggml_tensor *w, ggml_tensor *b, bool scaled) {
        ggml_tensor *y = linear(ctx, w, b, x);
        if (scaled) y = ggml_scale(ctx, y, qk_scale);
        y = ggml_reshape_3d(ctx, y, d, heads, T);
        return ggml_permute(ctx, y, 0, 2, 1, 3);  // [d, T, heads]
    };
    ggml_tensor *q = project(l.q_w, l.q_b, true);
    ggml_tensor *k = project(l.k_w, l.k_b, true);
    ggml_tensor *v = project(l.v_w, l.v_b, false);
    ggml_tensor *scores = ggml_mul_mat(ctx, ggml_cont(ctx, k), q);  // [T_k, T_q, heads]
    // Softmax runs over the first dimension, the key frames, so the weights of each query frame
    // add up to 1.
    scores = ggml_soft_max(ctx, scores);
    // ggml_mul_mat sums over the first dimension of both operands, so the values need their frames
    // there to meet the key dimension of the scores.
    ggml_tensor *vt = ggml_cont(ctx, ggml_permute(ctx, v, 1, 0, 2, 3));  // [T_k, d, heads]
    ggml_tensor *att = ggml_mul_mat(ctx, vt, scores);                    // [d, T_q, heads]
    // The permuted tensor is not contiguous, and the reshape that joins the heads needs contiguous
    // data.
    att = ggml_cont(ctx, ggml_permute(ctx, att, 0, 2, 1, 3));            // [d, heads, T]
    att = ggml_reshape_2d(ctx, att, D, T);
    ggml_tensor *a = ggml_add(ctx, linear(ctx, l.out_w, l.out_b, att), x);
    a = layer_norm(ctx, a, l.norm_1_w, l.norm_1_b);
    ggml_tensor *f = linear(ctx, l.ff_in_w, l.ff_in_b, a);
    f = linear(ctx, l.ff_out_w, l.ff_out_b, ggml_relu(ctx, f));
    f = ggml_add(ctx, f, a);
    return layer_norm(ctx, f, l.norm_2_w, l.norm_2_b);
}

// Projects the encoder output to the transformer width, runs the layers and ends in one sigmoid
// per speaker. The speakers' probabilities are independent and need not add up to 1, so
// overlapping speech can be shown. h_out and tf_out may be null; otherwise they receive the
// tensors before and after the transformer layers.
ggml_tensor *sortformer_head_graph(ggml_context *ctx, const SortformerHParams &hp, const SortformerHeadTensors &t,
                                   ggml_tensor *x, ggml_tensor **h_out, ggml_tensor **tf_out) {
    const int32_t T = int32_t(x->ne[1]);
    ggml_tensor *h = linear(ctx, t.encoder_proj_w, t.encoder_proj_b, x);
    if (h_out) *h_out = h;
    for (const SortformerTransformerLayer &l : t.layers) {
        h = sortformer_transformer_layer(ctx, l, h, hp.tf_d_model, hp.tf_n_heads, T);
    }
    if (tf_out) *tf_out = h;
    ggml_tensor *y = ggml_relu(ctx, h);
    y = ggml_relu(ctx, linear(ctx, t.fc1_w, t.fc1_b, y));
    return ggml_sigmoid(ctx, linear(ctx, t.single_spk_head_w, t.single_spk_head_b, y));
}

// Raises the n best scores of each speaker in place, by scale times ln 2. With n = 2 and scale =
// 2, a row of 0.1, 0.9, 0.9 becomes 0.1, 2.286, 2.286. A score of minus infinity stays so even
// when it is among the n, so a ruled-out frame cannot come back this way.
void sortformer_boost_topk(std::vector<float> &scores, int32_t n_frames, int32_t S, int32_t n, float scale) {
    n = std::min(n, n_frames);
    if (n <= 0) return;
    std::vector<int32_t> order(static_cast<size_t>(n_frames));
    for (int32_t s = 0; s < S; ++s) {
        float *row = scores.data() + size_t(s) * size_t(n_frames);
        // The sort shuffles the index list, so it is refilled for each speaker. Ties go to the
        // earlier frame, which keeps the choice deterministic.
        std::iota(order.begin(), order.end(), 0);
        std::partial_sort(order.begin(), order.begin() + n, order.end(),
                          [&](int32_t a, int32_t b) { return row[a] > row[b] || (row[a] == row[b] && a < b); });
        for (int32_t i = 0; i < n; ++i) row[order[size_t(i)]] += scale * kLn2;
    }
}

// Cuts the speaker cache down to exactly K rows. Each pair of speaker and frame gets a score, the
// best K pairs are kept, and the rows are rebuilt in speaker order, then time order. A frame that
// scores well for two speakers can fill two rows. The cache and its predictions must both describe
// the same n frames on entry.
void sortformer_compress_cache(SortformerStreamState &st, const SortformerStreamConfig &sc, int32_t E, int32_t S) {
    const int32_t n = st.spkcache_frames, K = sc.spkcache_len, sil = std::max(sc.silence_frames_per_speaker, 0);
    // Each speaker's share of the cache without its silence rows. With K = 188, four speakers and
    // 3 silence frames it is 47 - 3 = 44, and a share of 0.75 would then boost 33 frames.
    const int32_t per = K / S - sil;
    const int32_t strong = int32_t(std::floor(sc.strong_boost_share * float(per)));
    const int32_t weak = int32_t(std::floor(sc.weak_boost_share * float(per)));
    const int32_t min_pos = int32_t(std::floor(sc.min_positive_share * float(per)));
    const float neg_inf = -std::numeric_limits<float>::infinity();
    st.silence_profile.resize(size_t(E), 0.0f);
    st.spkcache_preds.resize(size_t(n) * size_t(S), 0.0f);
    const float *P = st.spkcache_preds.data();
    // scores[s][f], speaker-major.
    std::vector<float> scores(size_t(S) * size_t(n));
    const float fl = sc.score_floor;
    for (int32_t f = 0; f < n; ++f) {
        const float *p = P + size_t(f) * size_t(S);
        float sum_neg = 0.0f;
        for (int32_t s = 0; s < S; ++s) sum_neg += std::log(std::max(fl, 1.0f - p[s]));
        for (int32_t s = 0; s < S; ++s) {
            // This equals ln(2 * p[s] * product of (1 - p) over the other speakers), as the
            // speaker's own term in sum_neg cancels. Two speakers at 0.9 and 0.1 give the first
            // ln(1.62) = 0.48; at 0.9 and 0.8 it gets ln(0.36) = -1.02. Clear single speech is
            // thus positive and overlap tends to be negative.
            float v = std::log(std::max(fl, p[s])) - std::log(std::max(fl, 1.0f - p[s])) + sum_neg + kLn2;
            // Written as a negation so that a NaN probability is ruled out too.
            if (!(p[s] > 0.5f)) v = neg_inf;
            scores[size_t(s) * size_t(n) + size_t(f)] = v;
        }
    }
    for (int32_t s = 0; s < S; ++s) {
        float *row = scores.data() + size_t(s) * size_t(n);
        int32_t positive = 0;
        for (int32_t f = 0; f < n; ++f) positive += row[f] > 0.0f;
        // A speaker with too few positive frames keeps its overlapped ones, as they may be all
        // there is to remember it by. One with enough loses the active frames whose score is not
        // positive.
        if (positive < min_pos) continue;
        for (int32_t f = 0; f < n; ++f) {
            if (!(row[f] > 0.0f) && P[size_t(f) * size_t(S) + size_t(s)] > 0.5f) row[f] = neg_inf;
        }
    }
    if (sc.latest_boost > 0.0f) {
        for (int32_t s = 0; s < S; ++s) {
            // Between compressions the cache only grows at its end, so rows from K on are the
            // latest arrivals. The boost comes after the count of positive frames and therefore
            // cannot affect it.
            for (int32_t f = K; f < n; ++f) scores[size_t(s) * size_t(n) + size_t(f)] += sc.latest_boost;
        }
    }
    sortformer_boost_topk(scores, n, S, strong, 2.0f);
    // Ranks the already boosted scores, so the boosts add up: a frame picked by both calls gains 3
    // * ln 2, about 2.08.
    sortformer_boost_topk(scores, n, S, weak, 1.0f);
    // Silence frames, always chosen first, then the pairs by score.
    const int32_t W = n + sil;
    // Each speaker's row has n scores followed by sil columns left at infinity, which is what
    // makes the silence frames win a place.
    std::vector<float> flat(size_t(S) * size_t(W), std::numeric_limits<float>::infinity());
    for (int32_t s = 0; s < S; ++s) {
        std::copy_n(scores.data() + size_t(s) * size_t(n), size_t(n), flat.data() + size_t(s) * size_t(W));
    }
    std::vector<int32_t> order(flat.size());
    std::iota(order.begin(), order.end(), 0);
    const size_t keep = std::min(size_t(std::max(K, 0)), order.size());
    std::partial_sort(order.begin(), order.begin() + std::ptrdiff_t(keep), order.end(), [&](int32_t a, int32_t b) {
        return flat[size_t(a)] > flat[size_t(b)] || (flat[size_t(a)] == flat[size_t(b)] && a < b);
    });
    std::vector<int32_t> idx(size_t(K), sc.disabled_index);
    for (size_t i = 0; i < keep; ++i) {
        // With too few usable pairs, the best K include ones at minus infinity. Their slots are
        // marked disabled and filled with the silence profile below.
        idx[i] = flat[size_t(order[i])] == neg_inf ? sc.disabled_index : order[i];
    }
    // A flat index is speaker * W + frame, so sorting by value groups the rows by speaker and
    // keeps time order within each.
    std::sort(idx.begin(), idx.end());
    std::vector<float> emb(size_t(K) * size_t(E)), preds(size_t(K) * size_t(S), 0.0f);
    std::vector<float> frame_idx(static_cast<size_t>(K)), disabled(static_cast<size_t>(K));
    for (int32_t i = 0; i < K; ++i) {
        const int32_t e = idx[size_t(i)];
        // The frame of a flat index counts the silence frames too, so that
        // they map to the silence profile and never past the cache.
        const int32_t f = e == sc.disabled_index ? -1 : e % W;
        frame_idx[size_t(i)] = float(f);
        float *dst = emb.data() + size_t(i) * size_t(E);
        // Silence and disabled slots are treated alike: the mean silence embedding, with
        // predictions left at zero.
        if (f < 0 || f >= n) {
            disabled[size_t(i)] = 1.0f;
            std::copy_n(st.silence_profile.data(), size_t(E), dst);
            continue;
        }
        std::copy_n(st.spkcache.data() + size_t(f) * size_t(E), size_t(E), dst);
        std::copy_n(P + size_t(f) * size_t(S), size_t(S), preds.data() + size_t(i) * size_t(S));
    }
    if (debug_dump_active()) {
        const char *env = std::getenv("AURALITH_SORTFORMER_COMPRESS_DUMP");
        if (env && *env) {
            char name[64];
            const int c = st.compressions;
            const int64_t in_shape[2] = {n, S}, k_shape[1] = {K}, out_shape[2] = {K, S};
            std::snprintf(name, sizeof name, "compress.%03d.input_preds", c);
            dump_host_f32(name, P, int64_t(n) * S, in_shape, 2, "compress");
            std::snprintf(name, sizeof name, "compress.%03d.frame_idx", c);
            dump_host_f32(name, frame_idx.data(), K, k_shape, 1, "compress");
            std::snprintf(name, sizeof name, "compress.%03d.is_disabled", c);
            dump_host_f32(name, disabled.data(), K, k_shape, 1, "compress");
            std::snprintf(name, sizeof name, "compress.%03d.spkcache_preds", c);
            dump_host_f32(name, preds.data(), int64_t(K) * S, out_shape, 2, "compress");
        }
    }
    // The old buffers are replaced only now, because the copies above and P read from them.
    st.spkcache = std::move(emb);
    st.spkcache_preds = std::move(preds);
    st.spkcache_frames = K;
    ++st.compressions;
}

// Takes in one window's predictions p, one row of S values per frame, ordered as speaker cache,
// FIFO, then chunk with its contexts. The chunk's own frames join the FIFO, the oldest FIFO frames
// move to the speaker cache when the FIFO is over its length, and the cache is compressed when it
// is over its own.
void sortformer_update_cache(SortformerStreamState &st, const SortformerStreamConfig &sc, int32_t E, int32_t S,
                             const float *chunk, int32_t G, const float *p, int32_t total, int32_t left,
                             int32_t right) {
    // Sizes as the window was built. They are copied because the counters change below, while the
    // offsets into p must not.
    const int32_t spk = st.spkcache_frames, fifo = st.fifo_frames;
    // A chunk whose contexts cover it adds no frames.
    const int32_t h = std::max(G - left - right, 0);
    (void)total;
    // FIFO predictions are replaced by this window's newer ones, not carried over from earlier
    // windows.
    st.fifo_preds.assign(p + size_t(spk) * size_t(S), p + size_t(spk + fifo) * size_t(S));
    append_frames(st.fifo, chunk, left, left + h, E);
    append_frames(st.fifo_preds, p, spk + fifo + left, spk + fifo + left + h, S);
    st.fifo_frames += h;
    if (st.fifo_frames > sc.fifo_len) {
        // Removes at least one update period and at least the excess, but no more than there is.
        // With a limit and a period of 188, 192 frames lose 188 and keep 4; with a limit of 40,
        // 340 frames lose 300 and keep 40.
        const int32_t pop = std::min(st.fifo_frames, std::max(sc.spkcache_update_period, st.fifo_frames - sc.fifo_len));
        int64_t silent = 0;
        std::vector<double> sum(size_t(E), 0.0);
        for (int32_t f = 0; f < pop; ++f) {
            const float *pf = st.fifo_preds.data() + size_t(f) * size_t(S);
            float total_p = 0.0f;
            for (int32_t s = 0; s < S; ++s) total_p += pf[s];
            if (!(total_p < sc.silence_threshold)) continue;
            ++silent;
            const float *ef = st.fifo.data() + size_t(f) * size_t(E);
            for (int32_t c = 0; c < E; ++c) sum[size_t(c)] += ef[c];
        }
        if (silent > 0) {
            const int64_t count = st.silence_count + silent;
            for (int32_t c = 0; c < E; ++c) {
                // Running mean over all silent frames so far. A stored 1.0 from 3 frames and one
                // new frame of 5.0 give (5 + 3) / 4 = 2.0. It is updated before compression, which
                // fills rows from it.
                const double v = (sum[size_t(c)] + double(st.silence_profile[size_t(c)]) * double(st.silence_count)) /
                                 double(std::max<int64_t>(count, 1));
                st.silence_profile[size_t(c)] = float(v);
            }
            st.silence_count = count;
        }
        // Copied before the erase below, as the speaker cache may still need these rows.
        std::vector<float> popped_preds(st.fifo_preds.begin(), st.fifo_preds.begin() + size_t(pop) * size_t(S));
        st.spkcache.insert(st.spkcache.end(), st.fifo.begin(), st.fifo.begin() + size_t(pop) * size_t(E));
        st.fifo.erase(st.fifo.begin(), st.fifo.begin() + size_t(pop) * size_t(E));
        st.fifo_preds.erase(st.fifo_preds.begin(), st.fifo_preds.begin() + size_t(pop) * size_t(S));
        st.fifo_frames -= pop;
        st.spkcache_frames += pop;
        if (st.keep_cache_preds) {
            st.spkcache_preds.insert(st.spkcache_preds.end(), popped_preds.begin(), popped_preds.end());
            if (st.spkcache_frames > sc.spkcache_len) sortformer_compress_cache(st, sc, E, S);
        } else if (st.spkcache_frames > sc.spkcache_len) {
            // Until the first compression the cache holds plain consecutive frames, so their
            // predictions are not stored but taken from the current window. From then on they
            // travel with the cached rows, and later windows no longer replace them.
            st.spkcache_preds.assign(p, p + size_t(spk) * size_t(S));
            st.spkcache_preds.insert(st.spkcache_preds.end(), popped_preds.begin(), popped_preds.end());
            st.keep_cache_preds = true;
            sortformer_compress_cache(st, sc, E, S);
        }
    }
    // Only the chunk's own frames are reported, once each. Later windows may predict them again
    // from the FIFO but do not revise this output.
    append_frames(st.activity, p, spk + fifo + left, spk + fifo + left + h, S);
    st.activity_frames += h;
}

// Runs the whole feature matrix, not a single chunk, and collects the result in st.activity.
// Features are stored mel band by mel band, n_frames values each. Every chunk takes two graphs:
// one pre-encodes the new audio, the other runs the encoder layers and the head over both caches
// and that chunk.
auralith_status sortformer_stream_step(SortformerStreamState &st, const SortformerHParams &hp,
                                       const ParakeetEncoderConfig &cfg, const SortformerEncoderTensors &enc,
                                       const SortformerHeadTensors &head, const char *backend_name,
                                       ggml_backend_sched_t sched, int32_t n_threads, const SortformerStreamConfig &sc,
                                       const float *features, int32_t num_mels, int32_t n_frames,
                                       SessionCore *abort_source) {
    const int32_t sub = hp.subsampling_factor, E = hp.enc_d_model, S = hp.max_speakers;
    if (sub <= 0 || sc.chunk_len <= 0 || !sched || !features) return AURALITH_STATUS_INVALID_ARGUMENT;
    // A separate first chunk length selects the mode with overlap and dropped frames, which has no
    // place for left and right contexts.
    if (sc.first_chunk_frames >= 1 && (sc.left_context != 0 || sc.right_context != 0))
        return AURALITH_STATUS_INVALID_ARGUMENT;
    // Lengths the cache rule divides by or indexes with.
    if (sc.fifo_len < 0 || sc.spkcache_len < 1 || sc.spkcache_update_period < 1 || sc.left_context < 0 ||
        sc.right_context < 0 || sc.overlap_frames < 0 || sc.drop_frames < 0 || S < 1 || E < 1 ||
        num_mels != cfg.fe.num_mels || sc.chunk_len > (INT32_MAX / 2) / sub) {
        return AURALITH_STATUS_INVALID_ARGUMENT;
    }
    // State from an earlier call is discarded, so two calls never continue one stream.
    if (st.ctx) ggml_free(st.ctx);
    st.ctx = nullptr;
    st.spkcache.clear();
    st.spkcache_preds.clear();
    st.fifo.clear();
    st.fifo_preds.clear();
    st.spkcache_frames = st.fifo_frames = st.compressions = 0;
    st.silence_profile.assign(size_t(E), 0.0f);
    st.silence_count = 0;
    st.activity.clear();
    st.activity_frames = 0;
    st.keep_cache_preds = false;
    if (n_frames < 1) return AURALITH_STATUS_OK;

    const std::vector<ConformerLayerWeights> layers = fastconformer_layer_views(enc.layers, true);
    FastConformerEncoderSpec pre_spec = sortformer_encoder_spec(hp, enc, layers, backend_name);
    pre_spec.mel_name = "chunk.mel.in";
    pre_spec.prefix = "chunk.pre_encode";
    pre_spec.xscaling = false;  // the window is scaled once the caches join it
    pre_spec.num_mels = num_mels;
    const ConformerBlockOptions &opt = pre_spec.block;
    FastConformerDumpRule no_dumps;
    no_dumps.name_blocks = false;

    const size_t nodes = sortformer_graph_nodes(hp);
    const int64_t step = int64_t(sub) * sc.chunk_len;
    int32_t end = 0;
    for (int32_t chunk = 1; end < n_frames; ++chunk) {
        // Asked once per chunk. On an abort, st.activity keeps the frames of the chunks already
        // finished.
        if (abort_now(abort_source)) return AURALITH_STATUS_ABORTED;
        int32_t w0 = 0, w1 = 0, left = 0, right = 0, drop = 0;
        if (sc.first_chunk_frames < 1) {
            const int32_t start = end;
            end = int32_t(std::min<int64_t>(n_frames, start + step));
            const int32_t lc = int32_t(std::min<int64_t>(start, int64_t(sub) * sc.left_context));
            left = (lc + sub / 2) / sub;
            const int32_t rc = int32_t(std::min<int64_t>(n_frames - end, int64_t(sub) * sc.right_context));
            // Rounded up, so a partly filled last context frame is not taken for the chunk's own.
            // With a factor of 8, 20 mel frames left after the chunk give (20 + 7) / 8 = 3 context
            // frames.
            right = (rc + sub - 1) / sub;
            w0 = start - lc;
            w1 = end + rc;
        } else if (chunk == 1) {
            w0 = 0;
            w1 = end = std::min(sc.first_chunk_frames, n_frames);
        } else {
            const int32_t old_end = end;
            end = int32_t(std::min<int64_t>(n_frames, int64_t(end) + step));
            // Later chunks reach back over audio already seen, and the drop below removes encoder
            // frames from their front. With an old end of 105 and an overlap of 9 the window
            // starts at 96.
            w0 = std::max(0, old_end - sc.overlap_frames);
            w1 = end;
            drop = sc.drop_frames;
        }
        const int32_t wlen = w1 - w0;
        // The scheduler must let go of the previous chunk's graph before the context that owns its
        // tensors is freed.
        ggml_backend_sched_reset(sched);
        if (st.ctx) ggml_free(st.ctx);
        st.ctx = nullptr;
        // The last value turns off data allocation: the context holds only tensor and graph
        // records, and the scheduler provides the buffers.
        ggml_init_params ip = {graph_ctx_bytes(nodes, kChunkCtxBytes), nullptr, true};
        st.ctx = ggml_init(ip);
        if (!st.ctx) return AURALITH_STATUS_OUT_OF_MEMORY;
        const DebugStageScope stage("stream.chunk");
        // Pre-encode.
        FastConformerEncoderGraph chunk_graph;
        fastconformer_pre_encode(st.ctx, pre_spec, wlen, chunk_graph);
        ggml_tensor *mel = chunk_graph.mel_in, *pre = chunk_graph.pre_encode;
        ggml_cgraph *g = pre ? new_graph_checked(st.ctx, nodes) : nullptr;
        if (!g) return AURALITH_STATUS_GGUF_LOAD_ERROR;
        // Marked as output so that its buffer is not reused before it is read back.
        ggml_set_output(pre);
        ggml_build_forward_expand(g, pre);
        st.chunk_features.resize(size_t(wlen) * size_t(num_mels));
        for (int32_t m = 0; m < num_mels; ++m) {
            // A window is a range of columns, so it has to be gathered from each mel band's row
            // separately.
            std::copy_n(features + size_t(m) * size_t(n_frames) + size_t(w0), size_t(wlen),
                        st.chunk_features.data() + size_t(m) * size_t(wlen));
        }
        ggml_backend_sched_reset(sched);
        if (!sched_alloc_and_report(sched, g, "sortformer", 832, -1)) return AURALITH_STATUS_OUT_OF_MEMORY;
        ggml_backend_tensor_set(mel, st.chunk_features.data(), 0, st.chunk_features.size() * sizeof(float));
        if (compute(sched, g, n_threads, abort_source) != GGML_STATUS_SUCCESS) {
            return log_fail(AURALITH_STATUS_BACKEND_ERROR, "sortformer streaming: pre_encode compute failed");
        }
        const int32_t n_pre = int32_t(pre->ne[1]);
        st.chunk_pre.resize(size_t(n_pre) * size_t(E));
        ggml_backend_tensor_get(pre, st.chunk_pre.data(), 0, st.chunk_pre.size() * sizeof(float));
        if (drop > 0) {
            // Nothing new is left in this chunk. The end has already moved on, so the loop still
            // advances.
            if (drop >= n_pre) continue;
            st.chunk_pre.erase(st.chunk_pre.begin(), st.chunk_pre.begin() + size_t(drop) * size_t(E));
        }
        const int32_t G = n_pre - std::max(drop, 0);
        // Window: speaker cache, FIFO, chunk.
        const int32_t total = st.spkcache_frames + st.fifo_frames + G;
        st.window_in.clear();
        st.window_in.insert(st.window_in.end(), st.spkcache.begin(), st.spkcache.end());
        st.window_in.insert(st.window_in.end(), st.fifo.begin(), st.fifo.end());
        st.window_in.insert(st.window_in.end(), st.chunk_pre.begin(), st.chunk_pre.end());
        ggml_tensor *x_in = input(ggml_new_tensor_2d(st.ctx, GGML_TYPE_F32, E, total), "stream.concat.in");
        ggml_tensor *pos =
            input(ggml_new_tensor_2d(st.ctx, GGML_TYPE_F32, E, 2 * int64_t(total) - 1), "stream.pos_emb.in");
        // Scaling happens inside the graph, so the embeddings kept in the caches stay unscaled and
        // are not scaled again with each window.
        ggml_tensor *x = ggml_scale(st.ctx, x_in, std::sqrt(float(E)));
        FastConformerLayersOut kept;
        x = fastconformer_layers(st.ctx, x, pos, layers, opt, no_dumps, kept);
        if (!x) return AURALITH_STATUS_GGUF_LOAD_ERROR;
        ggml_tensor *p = sortformer_head_graph(st.ctx, hp, head, x, nullptr, nullptr);
        ggml_cgraph *g2 = new_graph_checked(st.ctx, nodes);
        if (!g2) return AURALITH_STATUS_GGUF_LOAD_ERROR;
        ggml_set_output(p);
        ggml_build_forward_expand(g2, p);
        rel_pos_table(E, 2 * total - 1, total - 1, st.inv_freq, st.pos_emb);
        // This gives up the pre-encode graph's buffers, which is why its output was copied to the
        // host first.
        ggml_backend_sched_reset(sched);
        if (!sched_alloc_and_report(sched, g2, "sortformer", 883, -1)) return AURALITH_STATUS_OUT_OF_MEMORY;
        ggml_backend_tensor_set(x_in, st.window_in.data(), 0, st.window_in.size() * sizeof(float));
        // Without encoder layers nothing reads the positions.
        set_input(pos, st.pos_emb.data(), st.pos_emb.size() * sizeof(float));
        if (compute(sched, g2, n_threads, abort_source) != GGML_STATUS_SUCCESS) {
            return log_fail(AURALITH_STATUS_BACKEND_ERROR, "sortformer streaming: infer compute failed");
        }
        st.window_preds.resize(size_t(total) * size_t(S));
        ggml_backend_tensor_get(p, st.window_preds.data(), 0, st.window_preds.size() * sizeof(float));
        // The only place in the loop where the caches and the activity change, so a chunk that
        // fails earlier leaves them as the previous chunk did.
        sortformer_update_cache(st, sc, E, S, st.chunk_pre.data(), G, st.window_preds.data(), total, left, right);
    }
    return AURALITH_STATUS_OK;
}

}  // namespace auralith
