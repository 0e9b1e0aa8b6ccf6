// The cache-aware streaming step: the per-layer caches a session keeps
// between chunks, the chunk graph kept while its key holds, the attention
// mask that hides cache columns without history, the copy-back of the new
// caches, the memo of projected positions, and the decode of the chunk.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>

#include "blocks/fastconformer.h"
#include "ggml-backend.h"
#include "ggml.h"
#include "parakeet.h"
#include "parakeet_stream.h"
#include "runtime/backend_set.h"
#include "runtime/debug_dump.h"
#include "runtime/graph_step.h"
#include "runtime/log.h"

namespace auralith::parakeet {

// The number of past encoder frames each attention cache holds. It comes from the model's left
// context, not from the session's stream_left, so the cache size is the same whatever context a
// stream runs with; stream_encoder_step narrows the view through the mask instead.
int32_t stream_cache_frames(const ParakeetHParams &hp) { return hp.att_context_left; }

// Columns of convolution history per layer. An explicit left context, including 0, takes
// precedence; a negative one means the full causal width, so a kernel of 9 gives 8.
int32_t stream_time_cache_width(const ParakeetHParams &hp) {
    return hp.conv_context_left >= 0 ? hp.conv_context_left : hp.conv_kernel - 1;
}

// Loses the stream's history: with caches_ready false the next ensure_stream_caches allocates a
// zeroed set. cache_valid is left alone here and is reset by init_caches.
void free_caches(ParakeetSession &s) {
    release_buffer_and_ctx(s.cache_buffer, s.cache_ctx);
    s.cache_tensors.clear();
    s.caches_ready = false;
}

// The length of -1 is what marks the memo as absent. stream_encoder_step then puts -1 in the graph
// key and lets the graph compute the projections itself.
void release_memo(ParakeetSession &s) {
    release_buffer_and_ctx(s.pos_cache_buffer, s.pos_cache_ctx);
    s.pos_cache_tensors.clear();
    s.pos_cache_len = -1;
}

// Allocates kCacheSlots tensors per layer in one backend buffer and clears them. It also resets
// cache_valid and mel_consumed, but not chunk_index, frame_offset or the decoder's state, which a
// caller starting a new stream has to reset itself.
auralith_status init_caches(ParakeetSession &s, const ParakeetModel &m) {
    const int32_t n_layer = int32_t(m.w.layers.size());
    const int32_t d_model = m.hp.d_model;
    const int32_t t_cache = stream_cache_frames(m.hp);
    const int32_t k = stream_time_cache_width(m.hp);
    // Checked before anything is released, so a refusal here leaves the existing caches and the
    // kept graph in place. A conv_context_left of 0 ends here too, since it gives a time cache
    // without columns.
    if (n_layer <= 0 || d_model <= 0 || t_cache <= 0 || k <= 0) {
        return log_fail(AURALITH_STATUS_INVALID_ARGUMENT,
                        "parakeet stream init_caches: degenerate sizes (n_layer=%d, d_model=%d, T_cache=%d, k-1=%d)",
                        n_layer, d_model, t_cache, k);
    }
    // A kept chunk graph reads the old caches: it goes with them.
    if (s.stream_chunk) s.stream_chunk->clear();
    free_caches(s);
    // The context holds tensor headers only (no_alloc is true); the data goes into cache_buffer
    // below. The 8 extra headers are headroom.
    ggml_init_params ip = {ggml_tensor_overhead() * size_t(kCacheSlots * n_layer + 8), nullptr, true};
    s.cache_ctx = ggml_init(ip);
    if (!s.cache_ctx) return log_fail(AURALITH_STATUS_OUT_OF_MEMORY, "parakeet stream init_caches: ggml_init failed");
    static const char *const names[kCacheSlots] = {"stream.cache.last_channel.%d", "stream.cache.last_time.%d",
                                                   "stream.cache.last_k.%d", "stream.cache.last_v.%d"};
    s.cache_tensors.reserve(size_t(kCacheSlots * n_layer));
    for (int32_t i = 0; i < n_layer; ++i) {
        // The push order is the index rule for the whole step: slot s of layer i sits at i *
        // kCacheSlots + s. The names array follows the same slot order.
        for (int32_t slot = 0; slot < kCacheSlots; ++slot) {
            // The time cache has its time axis first, (k, d_model), while the other slots have it
            // second, (d_model, t_cache). copy_cache compares byte counts only, so a swapped
            // layout would go unnoticed there.
            ggml_tensor *t = slot == kCacheTime ? ggml_new_tensor_2d(s.cache_ctx, GGML_TYPE_F32, k, d_model)
                                                : ggml_new_tensor_2d(s.cache_ctx, GGML_TYPE_F32, d_model, t_cache);
            if (!t) {
                free_caches(s);
                return AURALITH_STATUS_OUT_OF_MEMORY;
            }
            ggml_format_name(t, names[slot], i);
            s.cache_tensors.push_back(t);
        }
    }
    ggml_backend_buffer_type_t buft =
        m.backends.primary ? ggml_backend_get_default_buffer_type(m.backends.primary) : ggml_backend_cpu_buffer_type();
    s.cache_buffer = ggml_backend_alloc_ctx_tensors_from_buft(s.cache_ctx, buft);
    if (!s.cache_buffer) {
        free_caches(s);
        return log_fail(AURALITH_STATUS_OUT_OF_MEMORY, "parakeet stream init_caches: backend buffer alloc failed");
    }
    // A new stream starts without history.
    ggml_backend_buffer_clear(s.cache_buffer, 0);
    s.cache_valid = 0;
    s.mel_consumed = 0;
    s.caches_ready = true;
    return AURALITH_STATUS_OK;
}

// Allocates only when no caches are ready; otherwise the history is kept untouched, which is what
// lets each chunk call this first.
auralith_status ensure_stream_caches(ParakeetSession &s, const ParakeetModel &m) {
    return s.caches_ready ? AURALITH_STATUS_OK : init_caches(s, m);
}

// Writes an additive mask of Tq rows by KT columns: 0 keeps a column, minus infinity removes it in
// the softmax. The queries are the last Tq of the KT positions. Example with cache_frames 8, L 8,
// R 3, KT 12, Tq 4 and valid 4: cf is 4, left_chunks is 2 and invalid is 4. Each query falls in
// chunk 2, whose range is columns 0 to 11, so columns 4 to 11 stay visible.
void fill_stream_chunk_mask(std::vector<float> &out, int32_t KT, int32_t Tq, int32_t L, int32_t R, int32_t cache_frames,
                            int32_t valid) {
    constexpr float kHidden = -std::numeric_limits<float>::infinity();
    out.assign(size_t(std::max(KT, 0)) * size_t(std::max(Tq, 0)), kHidden);
    if (KT <= 0 || Tq <= 0) return;
    // A chunk is the current frame plus its right context. All frames of a chunk see the same
    // columns, up to the chunk's end and not R frames past each query.
    const int32_t cf = std::max(R, 0) + 1;
    const int32_t left_chunks = std::max(L, 0) / cf;
    // History fills the cache from its right end, so the empty columns are the leftmost ones. With
    // valid 0 every cache column is hidden and the first chunk attends only to itself.
    const int32_t invalid = cache_frames - std::clamp(valid, 0, std::max(cache_frames, 0));
    for (int32_t q = 0; q < Tq; ++q) {
        const int32_t i = KT - Tq + q;
        const int32_t c = i / cf;
        const int32_t lo = std::max(c - left_chunks, 0) * cf;
        const int32_t hi = std::min((c + 1) * cf, KT);
        float *row = out.data() + size_t(q) * size_t(KT);
        for (int32_t j = std::max(lo, invalid); j < hi; ++j) row[j] = 0.0f;
    }
}

// The cache and memo tensors that io points to belong to the session's own contexts, so freeing
// ctx does not touch them. The builds counter is kept, so it goes on counting across clears.
void StreamChunkGraph::clear() {
    destroy_conformer_encoder_graph(graph);
    destroy_stream_cache_io(io);
    graph = {};
    io = {};
    if (ctx) ggml_free(ctx);
    ctx = nullptr;
    key = {};
    kept = false;
}

namespace {

constexpr size_t kMiB = size_t(1) << 20;
constexpr size_t kChunkCtxMiB = 16;
constexpr size_t kMemoCtxMiB = 4;
// Each layer adds four nodes to the memo graph (multiply, reshape, permute, copy), so 512 nodes
// cover 128 layers.
constexpr size_t kMemoNodes = 512;

// Each layer's positional projection of P positional rows, (d_head, P,
// n_heads) as the attention reads it, for the chunks after this one.
auralith_status fill_pos_memo(ParakeetSession &s, const ParakeetModel &m, int32_t P) {
    const ParakeetHParams &hp = m.hp;
    const int32_t n = int32_t(m.w.layers.size());
    const int32_t heads = hp.n_heads, d = hp.d_model;
    if (heads < 1 || d % heads != 0) return AURALITH_STATUS_BACKEND_ERROR;
    const int32_t hd = d / heads;
    ggml_init_params ip = {ggml_tensor_overhead() * size_t(n + 8), nullptr, true};
    s.pos_cache_ctx = ggml_init(ip);
    if (!s.pos_cache_ctx) return AURALITH_STATUS_OUT_OF_MEMORY;
    for (int32_t i = 0; i < n; ++i) {
        ggml_tensor *t = ggml_new_tensor_3d(s.pos_cache_ctx, GGML_TYPE_F32, hd, P, heads);
        if (!t) return AURALITH_STATUS_OUT_OF_MEMORY;
        ggml_format_name(t, "stream.pos_proj.%d", i);
        s.pos_cache_tensors.push_back(t);
    }
    ggml_backend_buffer_type_t buft =
        m.backends.primary ? ggml_backend_get_default_buffer_type(m.backends.primary) : ggml_backend_cpu_buffer_type();
    s.pos_cache_buffer = ggml_backend_alloc_ctx_tensors_from_buft(s.pos_cache_ctx, buft);
    if (!s.pos_cache_buffer) return AURALITH_STATUS_OUT_OF_MEMORY;
    ggml_init_params gp = {std::max(kMemoCtxMiB * kMiB, graph_ctx_bytes(kMemoNodes, 0)), nullptr, true};
    ggml_context *ctx = ggml_init(gp);
    if (!ctx) return AURALITH_STATUS_OUT_OF_MEMORY;
    auralith_status st = AURALITH_STATUS_OK;
    ggml_cgraph *graph = new_graph_checked(ctx, kMemoNodes);
    ggml_tensor *pos = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, d, P);
    if (!graph || !pos) st = AURALITH_STATUS_OUT_OF_MEMORY;
    if (!st) {
        ggml_set_name(pos, "pos_proj.pos_emb.in");
        ggml_set_input(pos);
        const bool batch_norm = hp.conv_norm == CONV_BATCH_NORM;
        for (int32_t i = 0; i < n && !st; ++i) {
            const ConformerLayerWeights lw = fastconformer_layer_weights(m.w.layers[size_t(i)], batch_norm);
            if (!lw.attn_pos_w || lw.attn_pos_w->ne[0] != d || lw.attn_pos_w->ne[1] != d) {
                st = AURALITH_STATUS_BACKEND_ERROR;
                break;
            }
            ggml_tensor *p = ggml_mul_mat(ctx, lw.attn_pos_w, pos);
            // With d 512, 8 heads and P 100, the product (512, 100) is reshaped to (64, 8, 100)
            // and permuted to (64, 100, 8), the shape of the memo tensor.
            p = ggml_permute(ctx, ggml_reshape_3d(ctx, p, hd, heads, P), 0, 2, 1, 3);
            // The copy moves the result into the session's own buffer. Without it the projection
            // would live only in the scheduler's memory and go with the reset below.
            ggml_build_forward_expand(graph, ggml_cpy(ctx, p, s.pos_cache_tensors[size_t(i)]));
        }
    }
    if (!st) {
        // Gives up the chunk graph's allocation, and with it the output caches. This function may
        // therefore run only after the new caches have been copied out.
        ggml_backend_sched_reset(s.run_sched);
        if (!ggml_backend_sched_alloc_graph(s.run_sched, graph)) st = AURALITH_STATUS_OUT_OF_MEMORY;
    }
    if (!st) {
        // The table can be written only now, because pos has no memory before the scheduler
        // allocates the graph.
        ggml_backend_tensor_set(pos, s.pos_table.data(), 0, size_t(P) * size_t(d) * sizeof(float));
        const ggml_status rc = compute_on_session(s, graph);
        if (rc != GGML_STATUS_SUCCESS)
            st = stopped_by_abort(s, rc) ? AURALITH_STATUS_ABORTED : AURALITH_STATUS_BACKEND_ERROR;
    }
    // Reset before the context is freed, so that the scheduler keeps no assignment for tensors
    // that are about to vanish.
    ggml_backend_sched_reset(s.run_sched);
    ggml_free(ctx);
    // Set last, and only on success: a positive length is what makes the step use the memo.
    if (!st) s.pos_cache_len = P;
    return st;
}

// The layers whose caches a dump shows: first, middle and last.
std::vector<int32_t> dump_layers(int32_t n) {
    std::vector<int32_t> l;
    // Repeats are dropped by comparing with the last entry, which is enough because the three
    // indexes never decrease. 24 layers give 0, 12, 23; 2 give 0, 1; 1 gives 0; and 0 gives an
    // empty list.
    for (int32_t i : {0, n / 2, n - 1})
        if (i >= 0 && i < n && (l.empty() || l.back() != i)) l.push_back(i);
    return l;
}

// One layer's channel and time caches under "stream.chunk.<c>.cache_<lc|lt>_<dir>_<layer>".
void dump_caches(int32_t chunk, int32_t layer, ggml_tensor *channel, ggml_tensor *time, const char *dir,
                 const char *stage) {
    char name[96];
    if (channel) {
        std::snprintf(name, sizeof name, "stream.chunk.%d.cache_lc_%s_%d", chunk, dir, layer);
        dump_tensor(name, channel, stage);
    }
    if (time) {
        std::snprintf(name, sizeof name, "stream.chunk.%d.cache_lt_%s_%d", chunk, dir, layer);
        dump_tensor(name, time, stage);
    }
}

// Answers false for an output tensor that the scheduler gave no memory or whose size differs, so
// the caller can report it instead of copying from nothing.
bool copy_cache(ggml_tensor *from, ggml_tensor *to) {
    if (!from || !to || !from->buffer || !from->data || ggml_nbytes(from) != ggml_nbytes(to)) return false;
    ggml_backend_tensor_copy(from, to);
    return true;
}

}  // namespace

// Runs one chunk: build or reuse the graph, allocate, write inputs, compute, decode, copy the
// caches back, refresh the memo, advance the counters. The order is what allows a retry, since
// cache_valid and the counters move only after decode and copies have succeeded. features holds
// frames * num_mels floats. consumed does not shape the graph; it is only added to mel_consumed at
// the end.
auralith_status stream_encoder_step(ParakeetSession &s, const ParakeetModel &m, const float *features, int32_t frames,
                                    int32_t drop, int64_t consumed, const float *spk, const float *bg, int32_t mask_len,
                                    const char *language) {
    if (!features || frames < 1 || drop < 0 || !m.decoder) return AURALITH_STATUS_INVALID_ARGUMENT;
    if (auralith_status st = ensure_stream_caches(s, m)) return st;
    const ParakeetHParams &hp = m.hp;
    const int32_t n = int32_t(m.w.layers.size());
    const int32_t t_cache = stream_cache_frames(hp);
    const int32_t kv = parakeet_kv_type(s.precision);
    // Both masks are needed; one alone is ignored and the graph is built without mask inputs.
    const bool masks = spk && bg;
    if (!s.stream_chunk) s.stream_chunk = std::make_unique<StreamChunkGraph>();
    StreamChunkGraph &c = *s.stream_chunk;

    // The key holds everything that shapes the graph or that it points to. In a stream of equal
    // chunks, the first is built with memo_rows -1, the second is built again because the memo now
    // exists, and from the third on the graph is reused.
    const bool memo = s.pos_cache_len > 0 && s.pos_cache_tensors.size() == size_t(n);
    StreamGraphKey key;
    key.feature_frames = frames;
    key.drop = drop;
    key.memo_rows = memo ? s.pos_cache_len : -1;
    key.kv_type = kv;
    key.masks = masks;
    // The graph holds pointers to the cache tensors, so the first of them stands for the whole
    // set.
    key.cache_set = s.cache_tensors.front();
    const bool dumping = debug_dump_enabled();
    const int32_t chunk = s.chunk_index;
    char name[96];
    if (dumping) {
        const int64_t shape[2] = {hp.fe.num_mels, frames};
        std::snprintf(name, sizeof name, "stream.chunk.%d.mel_in", chunk);
        dump_host_f32(name, features, int64_t(hp.fe.num_mels) * frames, shape, 2, "streaming.mel_in");
        // The input caches have to be dumped before the compute and copy-back, because the
        // copy-back overwrites these same tensors.
        for (int32_t i : dump_layers(n)) {
            ggml_tensor *const *t = &s.cache_tensors[size_t(i * kCacheSlots)];
            dump_caches(chunk, i, t[kCacheChannel], t[kCacheTime], "in", "streaming.cache_in");
        }
    }
    const bool reuse = !dumping && c.kept && c.graph.graph && s.run_sched && c.ctx && c.key == key;
    if (!reuse) {
        c.clear();
        c.ctx = ggml_init({graph_ctx_bytes(parakeet_encoder_nodes(hp, size_t(n)), kChunkCtxMiB * kMiB), nullptr, true});
        if (!c.ctx) return log_fail(AURALITH_STATUS_OUT_OF_MEMORY, "parakeet stream: ggml_init compute_ctx failed");
        for (int32_t i = 0; i < n; ++i) {
            ggml_tensor *const *t = &s.cache_tensors[size_t(i * kCacheSlots)];
            c.io.ch_in.push_back(t[kCacheChannel]);
            c.io.tm_in.push_back(t[kCacheTime]);
            c.io.k_in.push_back(t[kCacheKey]);
            c.io.v_in.push_back(t[kCacheValue]);
        }
        if (memo) {
            c.io.pos_proj = s.pos_cache_tensors;
            c.io.pos_proj_rows = s.pos_cache_len;
        }
        parakeet_stream_encoder_graph(c.graph, c.ctx, m.w, hp, frames, drop, c.io, kv, m.backend_name.c_str(), masks);
        ++c.builds;
        // These are the tensors the step uses without a further null check; the other inputs are
        // optional and tested where they are written.
        if (!c.graph.graph || !c.graph.mel_in || !c.graph.out || !c.graph.chunked_mask_in) {
            c.clear();
            return AURALITH_STATUS_GGUF_LOAD_ERROR;
        }
        c.key = key;
        // The first chunk of a stream is built before the memo exists: never kept.
        c.kept = !dumping && !c.graph.pos_emb_in;
    }
    ConformerEncoderGraph &g = c.graph;
    if (!s.run_sched && !ensure_run_sched(s, m.backends, parakeet_encoder_nodes(hp, size_t(n)))) {
        c.clear();
        return log_fail(AURALITH_STATUS_BACKEND_ERROR, "parakeet stream: sched_new failed");
    }
    // Done for a reused graph too: keeping the graph saves the build, not the allocation. Its
    // inputs may land in different memory each time, so all of them are written again below.
    ggml_backend_sched_reset(s.run_sched);
    if (!sched_alloc_and_report(s.run_sched, g.graph, "parakeet stream", __LINE__, frames)) {
        c.clear();
        return log_fail(AURALITH_STATUS_OUT_OF_MEMORY, "parakeet stream: alloc_graph failed");
    }

    // Inputs.
    ggml_backend_tensor_set(g.mel_in, features, 0, size_t(frames) * size_t(hp.fe.num_mels) * sizeof(float));
    if (masks && g.spk_mask_in) {
        const int64_t len = ggml_nelements(g.spk_mask_in);
        // Frames past mask_len get 1 in the speaker mask and 0 in the background mask. With len 10
        // and mask_len 7 the last three are padded; a mask_len of 12 is cut to 10.
        const size_t copied = size_t(std::clamp<int64_t>(mask_len, 0, len));
        std::vector<float> v(size_t(len), 1.0f);
        std::copy(spk, spk + copied, v.begin());
        ggml_backend_tensor_set(g.spk_mask_in, v.data(), 0, v.size() * sizeof(float));
        if (g.bg_mask_in) {
            std::fill(v.begin(), v.end(), 0.0f);
            std::copy(bg, bg + copied, v.begin());
            ggml_backend_tensor_set(g.bg_mask_in, v.data(), 0, v.size() * sizeof(float));
        }
    }
    const int32_t KT = int32_t(g.chunked_mask_in->ne[0]);
    const int32_t Tq = int32_t(g.chunked_mask_in->ne[1]);
    if (g.pos_emb_in) {
        const int32_t P = int32_t(g.pos_emb_in->ne[1]);
        // The table stays in the session after the upload because fill_pos_memo reads it again at
        // the end of this step.
        rel_pos_table(hp.d_model, P, KT - 1, s.pos_inv_freq, s.pos_table);
        ggml_backend_tensor_set(g.pos_emb_in, s.pos_table.data(), 0, size_t(P) * size_t(hp.d_model) * sizeof(float));
    }
    std::vector<float> scratch;
    fill_stream_chunk_mask(scratch, KT, Tq, s.stream_left, s.stream_right, t_cache, s.cache_valid);
    ggml_backend_tensor_set(g.chunked_mask_in, scratch.data(), 0, scratch.size() * sizeof(float));
    if (g.prompt_onehot_in) {
        int32_t id = -1;
        if (auralith_status st = parakeet_prompt_id(m, language, id, "parakeet stream")) return st;
        fill_prompt_onehot(scratch, hp.num_prompts, g.T, 1, id);
        ggml_backend_tensor_set(g.prompt_onehot_in, scratch.data(), 0, scratch.size() * sizeof(float));
    }

    const int64_t t0 = ggml_time_us();
    const ggml_status rc = compute_on_session(s, g.graph);
    if (rc != GGML_STATUS_SUCCESS) {
        c.clear();
        // The caches are copied out only after the decode: a stopped chunk moved nothing.
        if (stopped_by_abort(s, rc)) return AURALITH_STATUS_ABORTED;
        return log_fail(AURALITH_STATUS_BACKEND_ERROR, "parakeet stream: graph_compute failed (%d)", int(rc));
    }
    s.t_encoder_us += ggml_time_us() - t0;

    // KT counts cache columns plus new frames, so a KT of 74 with a cache of 70 leaves 4 new
    // frames. The output may hold more rows than that; only the first t_out are read.
    const int32_t t_out = KT - t_cache;
    const int32_t d = hp.d_model;
    if (t_out < 1 || g.out->ne[0] != d || g.out->ne[1] < t_out) {
        c.clear();
        return log_fail(AURALITH_STATUS_GGUF_LOAD_ERROR, "parakeet stream: encoder produced %d frames", t_out);
    }
    s.enc_host.resize(size_t(t_out) * size_t(d));
    ggml_backend_tensor_get(g.out, s.enc_host.data(), 0, s.enc_host.size() * sizeof(float));

    if (dumping) {
        const int64_t shape[2] = {t_out, d};
        std::snprintf(name, sizeof name, "stream.chunk.%d.enc_out", chunk);
        dump_host_f32(name, s.enc_host.data(), int64_t(s.enc_host.size()), shape, 2, "streaming.enc_out");
        for (int32_t i : dump_layers(n)) {
            ggml_tensor *ch = i < int32_t(c.io.ch_out.size()) ? c.io.ch_out[size_t(i)] : nullptr;
            ggml_tensor *tm = i < int32_t(c.io.tm_out.size()) ? c.io.tm_out[size_t(i)] : nullptr;
            dump_caches(chunk, i, ch, tm, "out", "streaming.cache_out");
        }
    }
    // Decoded before the caches move on: a chunk whose decode fails leaves
    // the stream where it was, so that a later feed can retry it. The output
    // caches stay in the scheduler's buffers, which the decoder does not use.
    const size_t tokens_before = s.emitted.size();
    // Copies, because the decode advances the predictor state in place and undo_decode needs the
    // earlier values.
    const PredictorState state_before = s.pred_state;
    const int32_t last_before = s.pred_last_token;
    const int64_t d0 = ggml_time_us();
    const auralith_status st = rnnt_stream_decode(*m.decoder, s.enc_host.data(), t_out, d, s.pred_state,
                                                  s.pred_last_token, int32_t(s.frame_offset), s.n_threads, s.emitted);
    s.t_decoder_us += ggml_time_us() - d0;
    if (st) return st;
    // For a failed cache copy after a good decode: cuts off the tokens this chunk appended and
    // puts the predictor back, so a retry does not emit them twice.
    const auto undo_decode = [&] {
        s.emitted.resize(tokens_before);
        s.pred_state = state_before;
        s.pred_last_token = last_before;
    };
    // The new caches become the next chunk's history.
    const bool kv_out = c.io.k_out.size() == size_t(n);
    for (int32_t i = 0; i < n; ++i) {
        ggml_tensor *const *t = &s.cache_tensors[size_t(i * kCacheSlots)];
        const bool ok =
            kv_out
                ? copy_cache(c.io.k_out[size_t(i)], t[kCacheKey]) && copy_cache(c.io.v_out[size_t(i)], t[kCacheValue])
                : i < int32_t(c.io.ch_out.size()) && copy_cache(c.io.ch_out[size_t(i)], t[kCacheChannel]);
        if (!ok || i >= int32_t(c.io.tm_out.size()) || !copy_cache(c.io.tm_out[size_t(i)], t[kCacheTime])) {
            undo_decode();
            c.clear();
            return log_fail(AURALITH_STATUS_BACKEND_ERROR,
                            "parakeet stream: cache_out unallocated at layer %d (att_context_right=%d) — builder bug",
                            i, hp.att_context_right);
        }
    }
    // Grows by each chunk's frames until the cache is full. With t_out 4 and a cache of 70 it
    // reaches 68 after 17 chunks and stays at 70 from the 18th.
    s.cache_valid = std::min(s.cache_valid + t_out, t_cache);

    // Memoise the positional projections for the next chunks of this size.
    if (g.pos_emb_in && int32_t(g.pos_emb_in->ne[1]) != s.pos_cache_len) {
        // Taken into a local because clearing the chunk graph below also empties g; nothing after
        // that point may read g or c.io.
        const int32_t P = int32_t(g.pos_emb_in->ne[1]);
        if (s.pos_table.size() < size_t(P) * size_t(d)) {
            auralith_log(AURALITH_LOG_ERROR, "parakeet stream: pos_proj cache fill without pos_buf (%zu < %d*%d)",
                         s.pos_table.size(), P, d);
        } else {
            // The graph described the memo it replaces.
            c.clear();
            release_memo(s);
            const auralith_status ms = fill_pos_memo(s, m, P);
            // Not an error for the chunk, even when the fill was aborted: its tokens and caches
            // are already in place. Without a memo the next chunk computes its own projections and
            // the fill is tried again.
            if (ms) {
                release_memo(s);
                auralith_log(AURALITH_LOG_WARN,
                             "parakeet stream: pos_proj cache fill failed (%s) — continuing without memoization",
                             auralith_status_string(ms));
            }
        }
    }
    if (dumping) {
        const float valid = float(s.cache_valid);
        const int64_t shape[1] = {1};
        std::snprintf(name, sizeof name, "stream.chunk.%d.channel_len", chunk);
        dump_host_f32(name, &valid, 1, shape, 1, "streaming.channel_len");
    }
    ++s.chunk_index;
    // Passed to the next decode as its starting frame, so token times continue across chunks: with
    // t_out 4 the chunks start at 0, 4, 8. mel_consumed counts mel frames instead and follows the
    // caller's figure, which need not equal frames.
    s.frame_offset += t_out;
    s.mel_consumed += consumed;
    return AURALITH_STATUS_OK;
}

}  // namespace auralith::parakeet
