// Decoder steps through the step nodes against ggml's attention and
// products, each step fed the same token: the kit's encoder-decoder step
// graph and the LM layer, over float32 and F16 weights and caches.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <vector>

#include "blocks/encdec_decoder.h"
#include "blocks/step_nodes.h"
#include "decode/kv_cache.h"
#include "ggml-alloc.h"
#include "ggml-backend.h"
#include "ggml-cpu.h"
#include "graph_compare.h"
#include "test_causal_lm_tiny.h"

namespace {

// Runs a tiny randomly weighted model twice over the same inputs, once with the step nodes
// switched on and once with ggml's own nodes, and compares the outputs. For the encoder-decoder,
// the weights are declared, filled from a seed and kept, while a fresh graph is built for each
// step and only the key/value cache carries state between steps. The LM test does the same with a
// prompt followed by chunks. The two switches are global and take effect while a graph is built,
// so they are set before any graph and turned back on afterwards.
struct Backend {
    Backend() : cpu(ggml_backend_cpu_init()) {}
    ~Backend() { ggml_backend_free(cpu); }
    ggml_backend_t cpu;
};

// Weights of one context on the CPU backend, filled from one seed.
struct Weights {
    // The context is opened without data, so it holds tensor headers only, at most n of them; the
    // values live in the buffer that fill() allocates. The object owns both, so it must not be
    // copied.
    explicit Weights(size_t n) {
        ggml_init_params ip = {ggml_tensor_overhead() * n + 1024, nullptr, true};
        ctx = ggml_init(ip);
    }
    ~Weights() {
        if (buffer) ggml_backend_buffer_free(buffer);
        ggml_free(ctx);
    }
    // The order of add() calls decides which random numbers each tensor gets, since fill() walks
    // pending in that order.
    ggml_tensor *add(ggml_type type, int64_t a, int64_t b = 1) {
        ggml_tensor *t = b > 1 ? ggml_new_tensor_2d(ctx, type, a, b) : ggml_new_tensor_1d(ctx, type, a);
        pending.push_back(t);
        return t;
    }
    // Call once, after the last add(): a tensor added later would have no storage.
    void fill(ggml_backend_t backend, uint32_t seed) {
        buffer = ggml_backend_alloc_ctx_tensors(ctx, backend);
        std::mt19937 rng(seed);
        std::normal_distribution<float> normal(0.0f, 0.5f);
        for (ggml_tensor *t : pending) {
            std::vector<float> v(size_t(ggml_nelements(t)));
            for (float &x : v) x = normal(rng);
            std::vector<uint8_t> q(ggml_nbytes(t));
            // The same floats are drawn whatever the type, then stored as float32, rounded to F16
            // or quantised here. Models of different types therefore differ only by that
            // conversion.
            ggml_quantize_chunk(t->type, v.data(), q.data(), 0, ggml_nrows(t), t->ne[0], nullptr);
            ggml_backend_tensor_set(t, q.data(), 0, q.size());
        }
    }
    ggml_context *ctx = nullptr;
    ggml_backend_buffer_t buffer = nullptr;
    std::vector<ggml_tensor *> pending;
};

struct Graph {
    Graph() {
        // Room for 4096 tensors and a graph of 4096 nodes, the same limit that is passed to the
        // graph builders below. No tensor data is held here.
        ggml_init_params ip = {ggml_tensor_overhead() * 4096 + ggml_graph_overhead_custom(4096, false), nullptr, true};
        ctx = ggml_init(ip);
    }
    ~Graph() { ggml_free(ctx); }
    ggml_context *ctx;
};

// A two-layer decoder of width 32 (two heads), feed-forward 64, 24 tokens.
struct TinyDecoder {
    // E and F are multiples of 32, the block length of Q8_0, so that each matrix row can be
    // quantised.
    static constexpr int64_t E = 32, F = 64, V = 24;
    // kCtx is the number of self-attention cache rows and must not be less than the tokens stepped
    // through (8 in the test); kCross is the number of encoder rows.
    static constexpr int32_t kLayers = 2, kCtx = 12, kCross = 9;

    // Each layer adds 26 tensors and the decoder 4 more, 56 in all for two layers, well within the
    // 144 headers reserved here. Raise the reserve if layers gain many weights.
    explicit TinyDecoder(ggml_backend_t cpu, ggml_type type) : type(type), w(64 * kLayers + 16) {
        blocks.resize(kLayers);
        for (auralith::EncDecBlockWeights &b : blocks) {
            // Norms and biases stay float32 for every row of the test; only the matrices and the
            // token embedding take the type under test.
            for (ggml_tensor **v : {&b.norm_self_w, &b.norm_self_b, &b.norm_cross_w, &b.norm_cross_b, &b.norm_ffn_w,
                                    &b.norm_ffn_b, &b.self_q_b, &b.self_k_b, &b.self_v_b, &b.self_out_b, &b.cross_q_b,
                                    &b.cross_k_b, &b.cross_v_b, &b.cross_out_b, &b.fc2_b}) {
                *v = w.add(GGML_TYPE_F32, E);
            }
            b.fc1_b = w.add(GGML_TYPE_F32, F);
            for (ggml_tensor **m : {&b.self_q_w, &b.self_k_w, &b.self_v_w, &b.self_out_w, &b.cross_q_w, &b.cross_k_w,
                                    &b.cross_v_w, &b.cross_out_w}) {
                *m = w.add(type, E, E);
            }
            // ggml puts the input width first: fc1 maps E to F, so its bias has F entries, and fc2
            // maps F back to E.
            b.fc1_w = w.add(type, E, F);
            b.fc2_w = w.add(type, F, E);
        }
        d.token_emb = w.add(type, E, V);
        d.pos_emb = w.add(GGML_TYPE_F32, E, kCtx);
        d.final_norm_w = w.add(GGML_TYPE_F32, E);
        d.final_norm_b = w.add(GGML_TYPE_F32, E);
        // d refers to this object's own vector, so a TinyDecoder has to stay where it was built
        // and outlive the graphs made from it.
        d.blocks = &blocks;
        w.fill(cpu, 11);
        shape.width = E;
        shape.heads = 2;
        shape.activation = auralith::FfnActivation::gelu_erf;
    }

    ggml_type type;
    Weights w;
    std::vector<auralith::EncDecBlockWeights> blocks;
    auralith::EncDecDecoderWeights d;
    auralith::EncDecShape shape;
};

// Each step's logits for the tokens given, over a random encoder output.
std::vector<graph_compare::Vec> encdec_steps(ggml_backend_t cpu, const TinyDecoder &m, int32_t kv_type, bool attention,
                                             bool products, const std::vector<int32_t> &tokens) {
    // Set before any graph is built, because the choice between step nodes and ggml's nodes is
    // made during building, not at compute time.
    auralith::use_step_attention(attention);
    auralith::use_step_products(products);
    std::vector<graph_compare::Vec> out;
    auralith::KvCache kv;
    EXPECT_TRUE(auralith::kv_init_encdec(kv, cpu, TinyDecoder::kCtx, TinyDecoder::kCross, TinyDecoder::E,
                                         TinyDecoder::kLayers, 1, kv_type, "test"));
    {
        // This graph lives only for the block. Its results stay in kv, where every later step
        // reads the cross keys and values.
        Graph gr;
        ggml_tensor *in = nullptr;
        ggml_cgraph *cg = auralith::encdec_cross_kv_graph(gr.ctx, "test", m.blocks, kv, TinyDecoder::E,
                                                          TinyDecoder::kCross, 4096, &in);
        EXPECT_TRUE(cg);
        // A fixed seed gives both runs of a comparison the same encoder output.
        std::mt19937 rng(5);
        std::normal_distribution<float> normal(0.0f, 1.0f);
        std::vector<float> enc(size_t(TinyDecoder::E * TinyDecoder::kCross));
        for (float &v : enc) v = normal(rng);
        graph_compare::compute(cpu, cg, in, [&] { ggml_backend_tensor_set(in, enc.data(), 0, ggml_nbytes(in)); });
    }
    for (size_t p = 0; p < tokens.size(); ++p) {
        // Each step gets a new graph, so whatever an earlier token contributes must come through
        // the cache.
        Graph gr;
        const auralith::EncDecStep sg = auralith::encdec_step_graph(gr.ctx, m.d, m.shape, kv, TinyDecoder::kCtx,
                                                                    TinyDecoder::kCross, true, 4096, false, "test");
        // ASSERT macros cannot be used in a function that returns a value. A failed build is
        // recorded and ends the loop, and the caller's size check then stops the comparison.
        EXPECT_TRUE(sg.graph);
        if (!sg.graph) break;
        // custom counts the step nodes, apart the ggml nodes they replace. With two layers, both
        // switches on give 8 + 17 = 25 custom nodes, products alone 17, and both off none.
        int custom = 0, apart = 0;
        for (int i = 0; i < ggml_graph_n_nodes(sg.graph); ++i) {
            const ggml_op op = ggml_graph_node(sg.graph, i)->op;
            custom += op == GGML_OP_CUSTOM;
            apart += op == GGML_OP_NORM || op == GGML_OP_MUL_MAT || op == GGML_OP_FLASH_ATTN_EXT || op == GGML_OP_UNARY;
        }
        // Per layer the two attentions (two nodes each) and its eight products
        // (the norms, biases, activations and residuals inside), and the head.
        EXPECT_EQ(custom, (attention ? 4 * TinyDecoder::kLayers : 0) + (products ? 8 * TinyDecoder::kLayers + 1 : 0));
        // With products alone, ggml's attention nodes are still expected, so this holds only when
        // both are on.
        if (attention && products) EXPECT_EQ(apart, 0);
        // Everything starts closed, then rows 0 to p open: at step 2, rows 0, 1 and 2 are visible
        // and 3 to 11 are not. Row p has to be open because this step writes its own key there.
        std::vector<ggml_fp16_t> mask(size_t(TinyDecoder::kCtx), ggml_fp32_to_fp16(-INFINITY));
        for (size_t i = 0; i <= p; ++i) mask[i] = ggml_fp32_to_fp16(0.0f);
        // The last cross row closed: the cross mask reaches the node as well.
        std::vector<float> cross(size_t(TinyDecoder::kCross), 0.0f);
        cross.back() = -INFINITY;
        // The position and the cache row are both p, but are copied as 4 and 8 bytes, so each
        // variable's width must match its input tensor.
        out.push_back(graph_compare::compute(cpu, sg.graph, sg.logits, [&] {
            const int32_t pos = int32_t(p);
            const int64_t row = int64_t(p);
            ggml_backend_tensor_set(sg.token_id, &tokens[p], 0, sizeof(int32_t));
            ggml_backend_tensor_set(sg.pos_id, &pos, 0, sizeof pos);
            ggml_backend_tensor_set(sg.kv_idx, &row, 0, sizeof row);
            ggml_backend_tensor_set(sg.mask, mask.data(), 0, mask.size() * sizeof(ggml_fp16_t));
            ggml_backend_tensor_set(sg.cross_mask, cross.data(), 0, cross.size() * sizeof(float));
        }));
    }
    auralith::kv_free(kv);
    // Both switches go back on, also after a failed build, so that later tests start with the
    // nodes enabled.
    auralith::use_step_attention(true);
    auralith::use_step_products(true);
    return out;
}

// On a tie the lowest index wins.
size_t argmax(const graph_compare::Vec &v) { return size_t(std::max_element(v.begin(), v.end()) - v.begin()); }

// Largest absolute difference; b must be at least as long as a.
double max_diff(const graph_compare::Vec &a, const graph_compare::Vec &b) {
    double d = 0;
    for (size_t i = 0; i < a.size(); ++i) d = std::max(d, std::fabs(a[i] - b[i]));
    return d;
}

TEST(StepNodesDecoder, EncDecStepsMatchGgmlForEveryWeightAndCacheType) {
    struct Row {
        ggml_type type;
        int32_t kv_type;  // 0: float32 caches, 1: F16
        bool attention, products;
        // 0: bit for bit; otherwise the largest difference over the logits'
        // range (F16 caches, where ggml rounds the query and sums the values
        // in F16, and the quantised products' rounding of their input after).
        double tolerance;
    };
    const Row rows[] = {
        {GGML_TYPE_F32, 0, true, true, 1e-5},
        {GGML_TYPE_F32, 1, true, true, 2e-3},
        {GGML_TYPE_F16, 0, true, true, 2e-3},
        {GGML_TYPE_F16, 1, true, true, 2e-3},
        {GGML_TYPE_Q8_0, 0, true, true, 5e-2},
        {GGML_TYPE_Q8_0, 1, true, true, 5e-2},
        // The products alone are ggml's own kernels: one column bit for bit.
        {GGML_TYPE_F32, 1, false, true, 0.0},
        {GGML_TYPE_F16, 1, false, true, 0.0},
        {GGML_TYPE_Q8_0, 1, false, true, 0.0},
    };
    Backend be;
    // Every id is below the vocabulary of 24, and the eight tokens fit the 12 cache rows.
    const std::vector<int32_t> tokens = {1, 7, 3, 22, 5, 11, 0, 9};
    for (const Row &r : rows) {
        SCOPED_TRACE(testing::Message() << ggml_type_name(r.type) << " weights, cache type " << r.kv_type
                                        << (r.attention ? ", attention node" : "")
                                        << (r.products ? ", product node" : ""));
        const TinyDecoder m(be.cpu, r.type);
        // Both runs share one model and differ only in the switches; the second turns both off to
        // give ggml's result.
        const auto ours = encdec_steps(be.cpu, m, r.kv_type, r.attention, r.products, tokens);
        const auto ggml = encdec_steps(be.cpu, m, r.kv_type, false, false, tokens);
        ASSERT_EQ(ours.size(), tokens.size());
        ASSERT_EQ(ggml.size(), tokens.size());
        for (size_t s = 0; s < ours.size(); ++s) {
            // Checked at every tolerance: rounding may move the logits, but not the token a greedy
            // choice would take.
            EXPECT_EQ(argmax(ours[s]), argmax(ggml[s])) << "step " << s;
            if (r.tolerance == 0.0) {
                EXPECT_EQ(ours[s], ggml[s]) << "step " << s;
            } else if (r.type == GGML_TYPE_F32 && r.kv_type == 0) {
                // Pure float32 is held to an absolute difference; the rounded types below are
                // measured against the range of the logits.
                EXPECT_LT(max_diff(ours[s], ggml[s]), r.tolerance) << "step " << s;
            } else {
                EXPECT_LT(graph_compare::range_error(ours[s], ggml[s]), r.tolerance) << "step " << s;
            }
        }
    }
}

// The LM layer (grouped heads): a prompt, single steps and a short chunk.
TEST(StepNodesDecoder, LmLayerStepsMatchGgml) {
    for (bool f16 : {false, true}) {
        SCOPED_TRACE(f16 ? "F16 weights and cache" : "F32 weights and cache");
        TinyConfig cfg;
        cfg.n_embd = 32;
        cfg.head_dim = 8;
        cfg.n_ff = 48;
        cfg.f16 = f16;
        TinyLm lm(cfg);
        // Seven rows of hidden state go into a cache of eight, so one cache row is never filled.
        const int T = 7, n_kv = 8, W = cfg.n_embd;
        const std::vector<float> x = lm.random_hidden(T);
        std::vector<float> outs[2];
        for (bool node : {true, false}) {
            auralith::use_step_attention(node);
            auralith::use_step_products(node);
            auralith::KvCache c;
            ASSERT_TRUE(lm.init_cache(c, n_kv));
            std::vector<float> &out = outs[node ? 0 : 1];
            // The first three rows, 3 * 32 = 96 floats, form the prompt; its outputs open the
            // sequence being compared.
            out = lm.prefill(c, std::vector<float>(x.begin(), x.begin() + 3 * W), 3, true);
            // Each pair is a first row and a length, and must start where the last one ended: 3,
            // 4, then 5 and 6, which completes the seven rows. The final pair covers a chunk with
            // more than one query.
            for (auto [first, len] : {std::pair{3, 1}, std::pair{4, 1}, std::pair{5, 2}}) {
                const std::vector<float> piece(x.begin() + first * W, x.begin() + (first + len) * W);
                const std::vector<float> o = lm.chunk(c, piece, len, first, n_kv, true);
                out.insert(out.end(), o.begin(), o.end());
            }
            auralith::kv_free(c);
        }
        auralith::use_step_attention(true);
        auralith::use_step_products(true);
        // The loop below indexes both vectors by the first one's size, so they must match.
        ASSERT_EQ(outs[0].size(), outs[1].size());
        double d = 0;
        for (size_t i = 0; i < outs[0].size(); ++i) d = std::max(d, double(std::fabs(outs[0][i] - outs[1][i])));
        EXPECT_LT(d, f16 ? 2e-3 : 1e-5);
    }
}

}  // namespace
