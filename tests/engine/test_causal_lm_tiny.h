// A tiny random causal language model on the CPU backend for the decoder
// tests: weights in ggml tensors and, with the same values, for the reference.
#pragma once

#include <cmath>
#include <cstdint>
#include <functional>
#include <random>
#include <stdexcept>
#include <vector>

#include "blocks/causal_lm.h"
#include "decode/kv_cache.h"
#include "ggml-backend.h"
#include "ggml-cpu.h"
#include "ggml.h"
#include "lm_block_ref.h"

// Builds a small random decoder from a seed and runs its layers on the CPU backend, holding the
// weights twice so that a test can set the engine's blocks against a reference. TinyLm owns the
// backend, the scheduler and the weights, while a TinyGraph lives for one computation. prefill and
// chunk wire the layers into a new graph and hand it to compute, which allocates it, runs their
// upload callback and computes; the result is then copied out. Between calls the caller's KvCache
// carries the state, so init_cache comes first, then a prefill, then chunks.
struct TinyConfig {
    int n_embd = 64;
    int n_head = 4;
    int n_head_kv = 2;
    // Set apart from n_embd: the query matrix has n_head * head_dim rows, 4 * 16 = 64 by default,
    // while key and value have n_head_kv * head_dim, 2 * 16 = 32.
    int head_dim = 16;
    int n_ff = 96;
    int n_layers = 2;
    int vocab = 0;  // 0: no embedding or head
    bool f16 = false;
    bool qk_norm = false;
    uint32_t seed = 7;
};

// One graph's context of tensor headers; its graph is computed on the model's scheduler.
class TinyGraph {
public:
    TinyGraph() {
        // The last field, no_alloc, is true: the context holds headers and the graph, and a tensor
        // has no data until the scheduler allocates it. The graph size of 8192 matches the one
        // TinyLm gives its scheduler.
        ggml_init_params params = {ggml_tensor_overhead() * 8192 + ggml_graph_overhead_custom(8192, false), nullptr,
                                   true};
        ctx = ggml_init(params);
        gf = ggml_new_graph_custom(ctx, 8192, false);
    }
    ~TinyGraph() { ggml_free(ctx); }
    TinyGraph(const TinyGraph &) = delete;
    TinyGraph &operator=(const TinyGraph &) = delete;

    // The input flag keeps the allocator from handing this memory to another tensor before the
    // uploaded values are read. Values can go in only after allocation, which is why compute takes
    // a callback.
    ggml_tensor *input(ggml_type type, int64_t ne0, int64_t ne1 = 1, int64_t ne2 = 1, int64_t ne3 = 1) {
        ggml_tensor *t = ggml_new_tensor_4d(ctx, type, ne0, ne1, ne2, ne3);
        ggml_set_input(t);
        return t;
    }

    ggml_context *ctx = nullptr;
    ggml_cgraph *gf = nullptr;
};

// T rows of n_kv half floats, the layout of an F16 tensor with ne0 = n_kv and ne1 = T.
inline std::vector<ggml_fp16_t> causal_mask(int n_kv, int T, int n_past) {
    std::vector<ggml_fp16_t> m(size_t(n_kv) * size_t(T));
    auralith::fill_prefill_mask(m.data(), n_kv, T, n_past);
    return m;
}

// Cache rows for the I64 index input: rows_from(5, 3) gives 5, 6, 7.
inline std::vector<int64_t> rows_from(int first, int count) {
    std::vector<int64_t> r(static_cast<size_t>(count));
    for (int i = 0; i < count; ++i) r[size_t(i)] = first + i;
    return r;
}

// Counts like rows_from but in int32, because the position inputs are I32 and upload rejects a
// different byte size.
inline std::vector<int32_t> positions_from(int first, int count) {
    std::vector<int32_t> r(static_cast<size_t>(count));
    for (int i = 0; i < count; ++i) r[size_t(i)] = first + i;
    return r;
}

template <class T>
void upload(ggml_tensor *t, const std::vector<T> &v) {
    // Comparing bytes catches a wrong shape or element width before the copy: three int32 values
    // are 12 bytes and fail against an I64 tensor of three, which needs 24.
    if (v.size() * sizeof(T) != ggml_nbytes(t)) throw std::runtime_error("upload size");
    ggml_backend_tensor_set(t, v.data(), 0, ggml_nbytes(t));
}

// F16 is widened to float so that callers compare one type whatever the tensor stores; a type
// other than F32 or F16 throws.
inline std::vector<float> download(const ggml_tensor *t) {
    std::vector<float> v(size_t(ggml_nelements(t)));
    if (t->type == GGML_TYPE_F32) {
        ggml_backend_tensor_get(t, v.data(), 0, ggml_nbytes(t));
    } else if (t->type == GGML_TYPE_F16) {
        std::vector<ggml_fp16_t> h(v.size());
        ggml_backend_tensor_get(t, h.data(), 0, ggml_nbytes(t));
        for (size_t i = 0; i < v.size(); ++i) v[i] = ggml_fp16_to_fp32(h[i]);
    } else {
        throw std::runtime_error("download type");
    }
    return v;
}

// Rows [first, first + count) of one layer and sequence of a cache tensor.
inline std::vector<float> cache_rows(const auralith::KvCache &c, const ggml_tensor *t, int layer, int seq, int first,
                                     int count, int row_elems) {
    std::vector<float> all = download(t);
    // Sequences are nested inside layers, and each sequence has n_ctx rows. With n_seq 2, n_ctx 8
    // and row_elems 32, layer 1, sequence 0, row 3 starts at ((1 * 2 + 0) * 8 + 3) * 32 = 608.
    const size_t base =
        ((size_t(layer) * size_t(c.n_seq) + size_t(seq)) * size_t(c.n_ctx) + size_t(first)) * size_t(row_elems);
    return std::vector<float>(all.begin() + base, all.begin() + base + size_t(count) * size_t(row_elems));
}

// Engine weights in blocks and reference weights in ref share the layer index. The constructor
// works in a fixed order: declare the tensor headers, allocate them in one buffer, fill in the
// values, then pack gate and up.
class TinyLm {
public:
    explicit TinyLm(const TinyConfig &cfg) : cfg_(cfg), rng_(cfg.seed) {
        backend = ggml_backend_cpu_init();
        ggml_backend_t list[] = {backend};
        sched = ggml_backend_sched_new(list, nullptr, 1, 8192, false, false);
        params.n_head = cfg.n_head;
        params.n_head_kv = cfg.n_head_kv;
        params.head_dim = cfg.head_dim;
        params.n_ctx_orig = 4096;
        params.rms_eps = 1e-6f;
        params.rope_theta = 10000.0f;
        ref_params.n_head = cfg.n_head;
        ref_params.n_head_kv = cfg.n_head_kv;
        ref_params.head_dim = cfg.head_dim;
        // Widened from the float rather than written again as a double, so the reference uses the
        // same rounded epsilon as the engine.
        ref_params.rms_eps = double(params.rms_eps);
        ref_params.rope_theta = double(params.rope_theta);

        // Room for 256 headers. A layer with qk_norm takes eleven, so 23 layers plus embed and
        // head come to 255; more layers need a larger context.
        ggml_init_params ip = {ggml_tensor_overhead() * 256, nullptr, true};
        wctx_ = ggml_init(ip);
        const ggml_type mt = cfg.f16 ? GGML_TYPE_F16 : GGML_TYPE_F32;
        const int q_dim = cfg.n_head * cfg.head_dim, kv_dim = cfg.n_head_kv * cfg.head_dim;
        // A tensor waiting for its values, with the reference vector that gets the same numbers.
        // The pointers stay valid because ref is resized before the first entry is made and not
        // afterwards.
        struct Pending {
            ggml_tensor *t;
            std::vector<double> *values;
            double scale;
            bool gain;
        };
        std::vector<Pending> pending;
        blocks.resize(size_t(cfg.n_layers));
        ref.resize(size_t(cfg.n_layers));
        gates_.resize(size_t(cfg.n_layers));
        ups_.resize(size_t(cfg.n_layers));
        // cols is the input width and becomes ne0, so a row is contiguous in both copies. Entries
        // are drawn within 1.5 / sqrt(cols), or 0.1875 for 64 columns, which keeps outputs from
        // growing with the width.
        auto matrix = [&](lmref::Matrix &m, int64_t cols, int64_t rows) {
            m.cols = cols;
            m.rows = rows;
            ggml_tensor *t = ggml_new_tensor_2d(wctx_, mt, cols, rows);
            pending.push_back({t, &m.data, 1.5 / std::sqrt(double(cols)), false});
            return t;
        };
        // Norm gains stay F32 even when the matrices are F16, and lie around one, between 0.8 and
        // 1.2.
        auto gain = [&](std::vector<double> &v, int64_t n) {
            ggml_tensor *t = ggml_new_tensor_1d(wctx_, GGML_TYPE_F32, n);
            pending.push_back({t, &v, 0.2, true});
            return t;
        };
        for (int l = 0; l < cfg.n_layers; ++l) {
            auralith::LmBlockWeights &b = blocks[size_t(l)];
            lmref::BlockWeights &r = ref[size_t(l)];
            b.attn_norm = gain(r.attn_norm, cfg.n_embd);
            b.ffn_norm = gain(r.ffn_norm, cfg.n_embd);
            b.wq = matrix(r.wq, cfg.n_embd, q_dim);
            b.wk = matrix(r.wk, cfg.n_embd, kv_dim);
            b.wv = matrix(r.wv, cfg.n_embd, kv_dim);
            b.wo = matrix(r.wo, q_dim, cfg.n_embd);
            if (cfg.qk_norm) {
                b.q_norm = gain(r.q_norm, cfg.head_dim);
                b.k_norm = gain(r.k_norm, cfg.head_dim);
            }
            // Gate then up, back to back, as a model file would lay them out.
            gates_[size_t(l)] = matrix(r.gate, cfg.n_embd, cfg.n_ff);
            ups_[size_t(l)] = matrix(r.up, cfg.n_embd, cfg.n_ff);
            b.ffn_down = matrix(r.down, cfg.n_ff, cfg.n_embd);
        }
        if (cfg.vocab > 0) {
            embed = matrix(embed_ref, cfg.n_embd, cfg.vocab);
            // Applies to the entry matrix has just added, so it must directly follow the embed
            // call. It widens the embedding range from 1.5 / sqrt(n_embd) to 1.
            pending.back().scale = 1.0;
            head = matrix(head_ref, cfg.n_embd, cfg.vocab);
        }
        // Gives memory to the tensors declared so far in wctx_, so the declarations must all come
        // before it and the uploads after it.
        wbuf_ = ggml_backend_alloc_ctx_tensors(wctx_, backend);
        std::uniform_real_distribution<double> uni(-1.0, 1.0);
        for (Pending &p : pending) {
            const size_t n = size_t(ggml_nelements(p.t));
            p.values->resize(n);
            std::vector<float> f(n);
            for (size_t i = 0; i < n; ++i) {
                // One draw per element, in declaration order: the same seed and shapes give the
                // same draws for F32 and F16.
                const double v = (p.gain ? 1.0 : 0.0) + p.scale * uni(rng_);
                f[i] = float(v);
            }
            if (p.t->type == GGML_TYPE_F16) {
                std::vector<ggml_fp16_t> h(n);
                for (size_t i = 0; i < n; ++i) {
                    // The reference takes the value after rounding, not the draw: 0.1 is stored in
                    // F16 as about 0.09998. Otherwise the weights' rounding would show up as an
                    // error of the blocks.
                    h[i] = ggml_fp32_to_fp16(f[i]);
                    (*p.values)[i] = ggml_fp16_to_fp32(h[i]);
                }
                ggml_backend_tensor_set(p.t, h.data(), 0, ggml_nbytes(p.t));
            } else {
                for (size_t i = 0; i < n; ++i) (*p.values)[i] = f[i];
                ggml_backend_tensor_set(p.t, f.data(), 0, ggml_nbytes(p.t));
            }
        }
        std::vector<auralith::GateUpPair> pairs;
        for (int l = 0; l < cfg.n_layers; ++l) {
            pairs.push_back({gates_[size_t(l)], ups_[size_t(l)], &blocks[size_t(l)].ffn_gate_up});
        }
        // The status is kept instead of thrown, so a test has to check it before relying on
        // ffn_gate_up.
        pack_status = auralith::pack_gate_up(backend, cfg.n_embd, cfg.n_ff, pairs, packed, "tiny");
    }
    ~TinyLm() {
        // Buffers and the scheduler go before the backend they were created on.
        auralith::free_packed_weights(packed);
        ggml_backend_buffer_free(wbuf_);
        ggml_free(wctx_);
        ggml_backend_sched_free(sched);
        ggml_backend_free(backend);
    }
    TinyLm(const TinyLm &) = delete;
    TinyLm &operator=(const TinyLm &) = delete;

    const TinyConfig &cfg() const { return cfg_; }
    int kv_dim() const { return cfg_.n_head_kv * cfg_.head_dim; }

    // Continues the weight generator, so the values depend on how many draws came before: two
    // calls give different states, and reordering calls changes them.
    std::vector<float> random_hidden(int T) {
        std::uniform_real_distribution<float> uni(-1.0f, 1.0f);
        std::vector<float> x(size_t(T) * size_t(cfg_.n_embd));
        for (float &v : x) v = uni(rng_);
        return x;
    }

    bool init_cache(auralith::KvCache &c, int n_ctx, int n_seq = 1, int kv_type = -1) const {
        // A negative kv_type follows the weights: 1 for an F16 model, 0 otherwise.
        const int type = kv_type >= 0 ? kv_type : (cfg_.f16 ? 1 : 0);
        return auralith::kv_init_batched(c, backend, n_ctx, cfg_.n_head_kv, cfg_.head_dim, cfg_.n_layers, n_seq, type);
    }

    // Allocates g's graph (ending in out, with extra tensors kept readable),
    // lets set upload the inputs, and computes with the given thread count.
    void compute(TinyGraph &g, ggml_tensor *out, int threads, const std::function<void()> &set,
                 const std::vector<ggml_tensor *> &keep = {}) {
        // Output flags must be set before allocation, or the allocator may reuse the memory of out
        // and the kept tensors for later nodes.
        ggml_set_output(out);
        for (ggml_tensor *t : keep) ggml_set_output(t);
        ggml_build_forward_expand(g.gf, out);
        // Drops the previous graph's allocation; without it the scheduler can't take a new graph.
        ggml_backend_sched_reset(sched);
        if (!ggml_backend_sched_alloc_graph(sched, g.gf)) throw std::runtime_error("sched alloc");
        set();
        ggml_backend_cpu_set_n_threads(backend, threads);
        if (ggml_backend_sched_graph_compute(sched, g.gf) != GGML_STATUS_SUCCESS) throw std::runtime_error("compute");
    }

    // The stack over a whole prompt of T hidden states into sequence seq.
    std::vector<float> prefill(auralith::KvCache &c, const std::vector<float> &x, int T, bool flash, int threads = 2,
                               int seq = 0, bool last_only = false, int first_pos = 0) {
        TinyGraph g;
        ggml_tensor *in = g.input(GGML_TYPE_F32, cfg_.n_embd, T);
        ggml_tensor *mask = g.input(GGML_TYPE_F16, T, T);
        ggml_tensor *pos = g.input(GGML_TYPE_I32, T);
        ggml_tensor *h = in;
        for (int l = 0; l < cfg_.n_layers; ++l) {
            auralith::LmPrefillOptions o;
            o.flash = flash;
            // Only the final layer may drop rows, since each earlier one must pass all T states on
            // to the next.
            o.last_only = last_only && l == cfg_.n_layers - 1;
            o.seq = seq;
            h = auralith::block_prefill(g.ctx, g.gf, h, blocks[size_t(l)], params, c, l, T, mask, pos, o, c.n_seq);
            if (!h) throw std::runtime_error("block_prefill refused");
        }
        compute(g, h, threads, [&] {
            upload(in, x);
            upload(mask, causal_mask(T, T, 0));
            upload(pos, positions_from(first_pos, T));
        });
        return download(h);
    }

    // T tokens after n_past cached ones; one token goes through block_step.
    std::vector<float> chunk(auralith::KvCache &c, const std::vector<float> &x, int T, int n_past, int n_kv, bool flash,
                             int threads = 2) {
        TinyGraph g;
        ggml_tensor *in = g.input(GGML_TYPE_F32, cfg_.n_embd, T);
        ggml_tensor *mask = g.input(GGML_TYPE_F16, n_kv, T);
        ggml_tensor *pos = g.input(GGML_TYPE_I32, T);
        // Names the cache rows the new tokens use. With n_past 5 and T 3, rows and positions are
        // both 5, 6, 7, and the mask has three rows of n_kv.
        ggml_tensor *idx = g.input(GGML_TYPE_I64, T);
        ggml_tensor *h = in;
        for (int l = 0; l < cfg_.n_layers; ++l) {
            h = T == 1
                    ? auralith::block_step(g.ctx, g.gf, h, blocks[size_t(l)], params, c, l, n_kv, mask, pos, idx, flash)
                    : auralith::block_prefill_chunk(g.ctx, g.gf, h, blocks[size_t(l)], params, c, l, T, n_kv, mask, pos,
                                                    idx, flash);
            if (!h) throw std::runtime_error("chunk refused");
        }
        compute(g, h, threads, [&] {
            upload(in, x);
            upload(mask, causal_mask(n_kv, T, n_past));
            upload(pos, positions_from(n_past, T));
            upload(idx, rows_from(n_past, T));
        });
        return download(h);
    }

    TinyConfig cfg_;
    std::mt19937 rng_;
    ggml_backend_t backend = nullptr;
    ggml_backend_sched_t sched = nullptr;
    auralith::LmAttnParams params;
    lmref::BlockParams ref_params;
    std::vector<auralith::LmBlockWeights> blocks;
    std::vector<lmref::BlockWeights> ref;
    // Both stay null when vocab is 0.
    ggml_tensor *embed = nullptr;
    ggml_tensor *head = nullptr;
    lmref::Matrix embed_ref, head_ref;
    auralith::PackedWeights packed;
    auralith_status pack_status = AURALITH_STATUS_OK;

private:
    ggml_context *wctx_ = nullptr;
    ggml_backend_buffer_t wbuf_ = nullptr;
    std::vector<ggml_tensor *> gates_, ups_;
};
