// The canary graphs against double-precision references: the encoder (front
// end output through subsampling, conformer layers and the projection) and the
// decoder's logits over the prompt, for each weight type; then the cached
// forms of the decoder against its prompt form.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>

#include "canary.h"
#include "canary_decoder_ref.h"
#include "canary_fixture.h"
#include "engine_handles.h"
#include "fastconformer_file_reference.h"
#include "ggml-alloc.h"
#include "ggml-backend.h"
#include "graph_compare.h"

using namespace canary_test;
namespace ca = auralith::canary;
using fastconformer_test::as_vec;
using fastconformer_test::lin;
using reference::Vec;

namespace {

// Runs the reference conformer on the weights stored in the file and applies the projection only
// when the model has one; otherwise the frames keep the encoder's own width. t_out is set by the
// encoder call, so it must come before the projection, which uses it as the number of frames.
Vec reference_encoder(CanaryFile &f, const Dims &d, const Vec &features, int frames, int &t_out) {
    vellicor::fixtures::FastConformerShape enc;
    enc.layers = d.enc_layers, enc.d_model = d.d_model, enc.heads = d.enc_heads, enc.d_ff = d.d_ff;
    enc.conv_kernel = d.conv_kernel, enc.channels = d.channels, enc.subsampled_mels = d.num_mels / d.factor;
    const Vec x = fastconformer_test::encoder(f, enc, d.num_mels, features, frames, t_out);
    return d.proj ? reference::linear(lin(f, "enc.proj", d.d_model, d.dec_d_model), x, t_out, 1) : x;
}

// Collects the decoder weights from the file under their tensor names. A renamed tensor has to
// change here too, or the reference no longer reads what the engine loads.
canary_ref::Decoder reference_decoder(CanaryFile &f, const Dims &d) {
    canary_ref::Decoder r;
    const int E = d.dec_d_model, F = d.dec_ff;
    r.d_model = E;
    r.heads = d.dec_heads;
    r.vocab = int(vocab_size(d));
    r.relu = d.activation == "relu";
    r.token_emb = as_vec(f.values("dec.embed.token.weight"));
    r.pos_enc = as_vec(f.values("dec.embed.pos_enc"));
    r.emb_norm_w = as_vec(f.values("dec.embed.norm.weight"));
    r.emb_norm_b = as_vec(f.values("dec.embed.norm.bias"));
    r.norm_w = as_vec(f.values("dec.norm.weight"));
    r.norm_b = as_vec(f.values("dec.norm.bias"));
    r.head = lin(f, "dec.head", E, r.vocab);
    for (int i = 0; i < d.dec_layers; ++i) {
        const std::string b = "dec.layer." + std::to_string(i) + ".";
        canary_ref::Layer l;
        // Each tuple pairs a name with pointers into l, so one body fills all three norms; in
        // layer 0 the first reads "dec.layer.0.norm1.weight" and "dec.layer.0.norm1.bias".
        for (auto [n, w, bias] :
             {std::tuple{"norm1", &l.norm1_w, &l.norm1_b}, std::tuple{"norm2", &l.norm2_w, &l.norm2_b},
              std::tuple{"norm3", &l.norm3_w, &l.norm3_b}}) {
            *w = as_vec(f.values(b + n + ".weight"));
            *bias = as_vec(f.values(b + n + ".bias"));
        }
        l.self_q = lin(f, b + "self_attn.q", E, E);
        l.self_k = lin(f, b + "self_attn.k", E, E);
        l.self_v = lin(f, b + "self_attn.v", E, E);
        l.self_o = lin(f, b + "self_attn.o", E, E);
        l.cross_q = lin(f, b + "cross_attn.q", E, E);
        l.cross_k = lin(f, b + "cross_attn.k", E, E);
        l.cross_v = lin(f, b + "cross_attn.v", E, E);
        l.cross_o = lin(f, b + "cross_attn.o", E, E);
        // The sizes are input then output: the feed-forward block widens from E to F and comes
        // back, so swapping the two would only go unnoticed when E equals F.
        l.up = lin(f, b + "ffn.up", E, F);
        l.down = lin(f, b + "ffn.down", F, E);
        r.layers.push_back(std::move(l));
    }
    return r;
}

// One graph on the model's CPU backend with its own allocator.
Vec compute(const ca::CanaryModel &m, ggml_cgraph *g, ggml_tensor *out, const std::function<void()> &inputs,
            const std::function<void()> &after = {}) {
    return graph_compare::compute(m.backends.primary, g, out, inputs, after);
}

using graph_compare::columns;
using graph_compare::worst_error;

// Row i opens columns 0 to i and closes the rest with a value so low that softmax gives them no
// weight. For n = 3, row 1 is 0, 0, -1e9.
std::vector<float> causal_mask(int n) {
    std::vector<float> mask(size_t(n) * size_t(n), -1e9f);
    for (int i = 0; i < n; ++i) std::fill_n(mask.begin() + size_t(i) * size_t(n), i + 1, 0.0f);
    return mask;
}

// The prompt graph over ids at positions 0.. with its raw logits.
Vec prompt_logits(ggml_context *ctx, const ca::CanaryModel &m, const ca::CanaryKvCache &kv,
                  const std::vector<int32_t> &ids, int t_enc, bool flash, bool argmax = false,
                  int32_t *best = nullptr) {
    // The graph is built with a past of 0, so every call writes the cache from its first row again
    // and does not depend on an earlier prompt.
    const int n = int(ids.size());
    const ca::CanaryDecoderGraph g =
        ca::build_decoder_graph_kv(ctx, m.tensors, m.hparams, kv, n, 0, t_enc, argmax, flash);
    // This is EXPECT with a return because ASSERT works only in functions returning void. The
    // empty result then goes to the caller's comparison.
    EXPECT_TRUE(g.graph);
    if (!g.graph) return {};
    std::vector<int32_t> pos(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i) pos[size_t(i)] = i;
    const std::vector<float> mask = causal_mask(n);
    return compute(
        m, g.graph, g.logits_raw,
        [&] {
            ggml_backend_tensor_set(g.token_ids, ids.data(), 0, ids.size() * 4);
            ggml_backend_tensor_set(g.pos_ids, pos.data(), 0, pos.size() * 4);
            // The mask is set only if the graph has one; a graph for a single token has no later
            // position to hide and leaves it null.
            if (g.causal_mask) ggml_backend_tensor_set(g.causal_mask, mask.data(), 0, mask.size() * sizeof(float));
        },
        [&] {
            // Reads one int32, the chosen token, and only when the caller asked for it and the
            // graph was built with argmax.
            if (best && g.argmax) ggml_backend_tensor_get(g.argmax, best, 0, 4);
        });
}

// enc_tol and dec_tol are upper bounds on worst_error, one for the encoder's frames and one for
// the decoder's logits. matrix is the type of the weight matrices, conv that of the convolution
// kernels, since the two are varied separately.
struct TypeCase {
    const char *name;
    ggml_type matrix, conv;
    double enc_tol, dec_tol;
    bool wide;  // Q4_K rows are 256 values
};

TEST(CanaryNumeric, GraphsMatchTheReference) {
    const TypeCase cases[] = {
        {"f32", GGML_TYPE_F32, GGML_TYPE_F32, 1e-4, 1e-4, false},
        // Half-precision and quantised products also round the activations;
        // a misplaced layout or head would miss by the logits' own size.
        {"f16", GGML_TYPE_F16, GGML_TYPE_F16, 1e-2, 1e-2, false},
        {"q8_0", GGML_TYPE_Q8_0, GGML_TYPE_F16, 3e-2, 3e-2, false},
        {"q4_k", GGML_TYPE_Q4_K, GGML_TYPE_F32, 6e-2, 6e-2, true},
        // Half-precision kernels on float32 inputs: the convolutions round
        // nothing, so the bound is float32's.
        {"f16 convolutions", GGML_TYPE_F32, GGML_TYPE_F16, 1e-6, 1e-4, false},
    };
    for (const TypeCase &c : cases) {
        for (const char *activation : {"relu", "swish"}) {
            SCOPED_TRACE(std::string(c.name) + " " + activation);
            TempDir dir;
            Dims d;
            d.activation = activation;
            // ggml needs each row of a quantised matrix to fill whole blocks, so every width here
            // becomes 256. With 4 heads that leaves 64 values per head. One layer and, below, a
            // shorter clip go with the wider model.
            if (c.wide) {
                d.d_model = d.d_ff = d.dec_d_model = d.dec_ff = 256;
                d.channels = 16;
                d.enc_heads = d.dec_heads = 4;
                d.enc_layers = d.dec_layers = 1;
            }
            CanaryFile f;
            fill_model(f, d, c.matrix, c.conv, 31);
            engine_test::ModelPtr model;
            ASSERT_EQ(engine_test::load_file(f, dir, model, "canary.gguf"), AURALITH_STATUS_OK);
            // The cast is unchecked. It holds because the file was written by fill_model as a
            // canary model and has just loaded with status OK.
            const ca::CanaryModel &m = *static_cast<const ca::CanaryModel *>(model.get());

            const std::vector<float> audio = test_audio(c.wide ? 8000 : 12000, 17);
            std::vector<float> feats;
            int32_t n_mels = 0, frames = 0;
            // Engine and reference both start from these features, so an error in the front end
            // does not show here; the comparison begins at the subsampling.
            ASSERT_EQ(m.mel.compute(audio.data(), audio.size(), feats, n_mels, frames, 1, 0), 0);
            int t_enc = 0;
            // t_enc comes from the reference, so it is an independent check on the engine's output
            // length and then sizes the position table and the caches.
            const Vec want_enc = reference_encoder(f, d, as_vec(feats), frames, t_enc);

            // The last field turns allocation off: the context holds only tensor and graph
            // descriptions, and the data lives in backend buffers.
            ggml_init_params ip = {64u << 20, nullptr, true};
            ggml_context *ctx = ggml_init(ip);
            Vec enc;
            // Both attention paths must meet the same bound. enc keeps the frames of the last
            // pass, the flash one, and those feed the decoder below.
            for (bool flash : {false, true}) {
                const ca::CanaryEncoderGraph eg =
                    ca::canary_encoder_graph(ctx, m.tensors, m.hparams, frames, auralith::kFlashKvKeep, flash, "CPU");
                ASSERT_TRUE(eg.graph);
                ASSERT_EQ(eg.out->ne[1], t_enc);
                std::vector<float> inv, table;
                // Distances between t frames run from -(t - 1) to t - 1, which makes 2t - 1 rows;
                // 4 frames need 7.
                auralith::rel_pos_table(d.d_model, 2 * t_enc - 1, t_enc - 1, inv, table);
                enc = compute(m, eg.graph, eg.out, [&] {
                    ggml_backend_tensor_set(eg.mel_in, feats.data(), 0, feats.size() * sizeof(float));
                    ggml_backend_tensor_set(eg.pos_emb_in, table.data(), 0, table.size() * sizeof(float));
                });
                EXPECT_LT(worst_error(enc, want_enc), c.enc_tol) << (flash ? "flash" : "plain");
            }

            // The decoder sees the engine's encoder output, so its error is its own.
            ca::CanaryKvCache kv;
            // The cache has 32 decoder rows, more than the 10 prompt tokens below, and t_enc rows
            // for the encoder's frames.
            ASSERT_TRUE(ca::canary_kv_init_single(kv, m.backends.primary, 32, t_enc, d.dec_d_model, d.dec_layers, 0));
            const ca::CanaryDecoderGraph cg = ca::build_cross_kv_graph(ctx, m.tensors, m.hparams, kv, t_enc);
            ASSERT_TRUE(cg.graph);
            std::vector<float> enc_f(enc.begin(), enc.end());
            // This graph is run for what it writes into kv, the cross-attention keys and values,
            // so its output is ignored. It must come before any decoder graph, which reads those
            // entries.
            compute(m, cg.graph, cg.encoder_out,
                    [&] { ggml_backend_tensor_set(cg.encoder_out, enc_f.data(), 0, enc_f.size() * sizeof(float)); });
            std::vector<int32_t> ids = {kSoc, kSot,   kEmo,         kEn,        kEn,
                                        kPnc, kNoItn, kNoTimestamp, kNoDiarize, kFirstWord + 3};
            const int V = int(vocab_size(d));
            // The reference gets the same ids and the same encoder frames as the engine, and
            // covers every prompt position, not just the last.
            const Vec want = canary_ref::decoder_logits(reference_decoder(f, d),
                                                        std::vector<int>(ids.begin(), ids.end()), enc, t_enc);
            for (bool flash : {false, true}) {
                SCOPED_TRACE(flash ? "flash" : "plain");
                EXPECT_LT(worst_error(prompt_logits(ctx, m, kv, ids, t_enc, flash), want), c.dec_tol);
            }
            auralith::kv_release(kv);
            ggml_free(ctx);
        }
    }
}

// k prompt tokens and then one cached step give the logits of a prompt of
// k + 1; the fixed-window step graph chooses the same token.
TEST(CanaryNumeric, CachedStepsEqualALongerPrompt) {
    TempDir dir;
    Dims d;
    CanaryFile f;
    fill_model(f, d, GGML_TYPE_F32, GGML_TYPE_F32, 41);
    engine_test::ModelPtr model;
    ASSERT_EQ(engine_test::load_file(f, dir, model, "canary.gguf"), AURALITH_STATUS_OK);
    const ca::CanaryModel &m = *static_cast<const ca::CanaryModel *>(model.get());
    const int t_enc = 7, E = d.dec_d_model, V = int(vocab_size(d));
    // The decoder only needs E values for each of t_enc frames, so generated samples stand in for
    // encoder output and no encoder is run.
    std::vector<float> enc = test_audio(size_t(E * t_enc), 5);
    ggml_init_params ip = {64u << 20, nullptr, true};
    ggml_context *ctx = ggml_init(ip);
    ca::CanaryKvCache kv;
    ASSERT_TRUE(ca::canary_kv_init_single(kv, m.backends.primary, 16, t_enc, E, d.dec_layers, 0));
    const ca::CanaryDecoderGraph cg = ca::build_cross_kv_graph(ctx, m.tensors, m.hparams, kv, t_enc);
    compute(m, cg.graph, cg.encoder_out,
            [&] { ggml_backend_tensor_set(cg.encoder_out, enc.data(), 0, enc.size() * sizeof(float)); });
    const std::vector<int32_t> ids = {kSoc, kSot, kEmo, kDe, kDe, kPnc, kFirstWord, kFirstWord + 5};
    // With 8 ids, k is 7: seven tokens form the prompt and the eighth, at position 7, is the
    // cached step.
    const int k = int(ids.size()) - 1;
    for (bool flash : {false, true}) {
        SCOPED_TRACE(flash ? "flash" : "plain");
        const Vec whole = prompt_logits(ctx, m, kv, ids, t_enc, flash);
        // The first k rows into the cache, then the last token at position k.
        const Vec part = prompt_logits(ctx, m, kv, std::vector<int32_t>(ids.begin(), ids.end() - 1), t_enc, flash);
        // A causal decoder's logits do not depend on later tokens, so the shorter prompt must
        // reproduce the first k columns of the longer one.
        EXPECT_LT(worst_error(part, columns(whole, V, 0, k)), 1e-5);
        // One token with k already cached. This graph has to find rows 0 to k - 1 in kv, so it
        // must follow the prompt run above that wrote them.
        const ca::CanaryDecoderGraph sg =
            ca::build_decoder_graph_kv(ctx, m.tensors, m.hparams, kv, 1, k, t_enc, true, flash);
        ASSERT_TRUE(sg.argmax);
        // A single new token may look at everything before it and itself, so no mask is needed.
        EXPECT_EQ(sg.causal_mask, nullptr);
        int32_t best = -1;
        const int32_t token = ids.back();
        const Vec step = compute(
            m, sg.graph, sg.logits_raw,
            [&] {
                ggml_backend_tensor_set(sg.token_ids, &token, 0, 4);
                ggml_backend_tensor_set(sg.pos_ids, &k, 0, 4);
            },
            [&] { ggml_backend_tensor_get(sg.argmax, &best, 0, 4); });
        // The step yields one column of V logits, to be held against column k, the last of the
        // whole prompt.
        const Vec last = columns(whole, V, k, k + 1);
        EXPECT_LT(worst_error(step, last), 1e-5);
        // The position of the largest reference logit is the token id that both step graphs must
        // choose.
        const int32_t want = int32_t(std::max_element(last.begin(), last.end()) - last.begin());
        EXPECT_EQ(best, want);

        // The window step writes its row by index under a mask of open positions.
        const ca::CanaryStepGraph wg = ca::build_step_graph(ctx, m.tensors, m.hparams, kv, 16, t_enc, flash);
        ASSERT_TRUE(wg.argmax);
        // This mask is half precision, unlike the float32 one of the prompt graph, so its values
        // are converted and its byte count uses ggml_fp16_t.
        std::vector<ggml_fp16_t> mask(16, ggml_fp32_to_fp16(-INFINITY));
        // Opens rows 0 to k, the new token's own row included: with k = 7, 8 of the 16. Left open,
        // the rows after it would let cache contents that belong to no token into the attention.
        std::fill_n(mask.begin(), k + 1, ggml_fp32_to_fp16(0.0f));
        // The row index is a 64-bit tensor, hence the separate int64 and the 8 bytes in the set
        // call; the token and position take 4.
        const int64_t row = k;
        int32_t chosen = -1;
        compute(
            m, wg.graph, wg.argmax,
            [&] {
                ggml_backend_tensor_set(wg.token_id, &token, 0, 4);
                ggml_backend_tensor_set(wg.pos_id, &k, 0, 4);
                ggml_backend_tensor_set(wg.kv_idx, &row, 0, 8);
                ggml_backend_tensor_set(wg.mask, mask.data(), 0, mask.size() * sizeof(ggml_fp16_t));
            },
            [&] { ggml_backend_tensor_get(wg.argmax, &chosen, 0, 4); });
        EXPECT_EQ(chosen, want);
    }
    // The window may span the whole cache, not one row more.
    EXPECT_TRUE(ca::build_step_graph(ctx, m.tensors, m.hparams, kv, 16, t_enc, true).graph);
    EXPECT_FALSE(ca::build_step_graph(ctx, m.tensors, m.hparams, kv, 17, t_enc, true).graph);
    // Without flash attention the batched step is refused.
    EXPECT_FALSE(ca::canary_batched_step_graph(ctx, m.tensors, m.hparams, kv, 8, t_enc, 1, false).graph);
    auralith::kv_release(kv);
    ggml_free(ctx);
}

TEST(CanaryNumeric, EncoderGeometryAndNames) {
    TempDir dir;
    // One layer is the edge case: the first block is then also the last, and both pointers must
    // carry the name "enc.block.0.out".
    for (int layers : {1, 2, 3}) {
        SCOPED_TRACE(layers);
        Dims d;
        d.enc_layers = layers;
        CanaryFile f;
        fill_model(f, d, GGML_TYPE_F32, GGML_TYPE_F32, 3);
        engine_test::ModelPtr model;
        ASSERT_EQ(engine_test::load_file(f, dir, model, "canary.gguf"), AURALITH_STATUS_OK);
        const ca::CanaryModel &m = *static_cast<const ca::CanaryModel *>(model.get());
        ggml_init_params ip = {64u << 20, nullptr, true};
        ggml_context *ctx = ggml_init(ip);
        const ca::CanaryEncoderGraph g =
            ca::canary_encoder_graph(ctx, m.tensors, m.hparams, 100, auralith::kFlashKvAuto, true, "CPU");
        ASSERT_TRUE(g.graph);
        // 100 feature frames with a subsampling factor of 8 give 13 encoder frames, so the length
        // function must agree with the shape the graph really has.
        EXPECT_EQ(g.out->ne[1], ca::canary_encoder_length(100, 8));
        EXPECT_STREQ(ggml_get_name(g.block0_out), "enc.block.0.out");
        EXPECT_STREQ(ggml_get_name(g.native_out), "enc.native");
        EXPECT_STREQ(ggml_get_name(g.out), "enc.final");
        EXPECT_STREQ(ggml_get_name(g.last_block_out), ("enc.block." + std::to_string(layers - 1) + ".out").c_str());
        ggml_free(ctx);
    }
    // Another geometry loads but no encoder is built for it.
    Dims d;
    // Only the number of mel bands changes. Loading succeeds, and it is the graph builder that
    // refuses, by returning a null graph, so callers have to check it before use.
    d.num_mels = 80;
    CanaryFile f;
    fill_model(f, d, GGML_TYPE_F32, GGML_TYPE_F32, 3);
    engine_test::ModelPtr model;
    ASSERT_EQ(engine_test::load_file(f, dir, model, "canary.gguf"), AURALITH_STATUS_OK);
    const ca::CanaryModel &m = *static_cast<const ca::CanaryModel *>(model.get());
    ggml_init_params ip = {16u << 20, nullptr, true};
    ggml_context *ctx = ggml_init(ip);
    EXPECT_FALSE(ca::canary_encoder_graph(ctx, m.tensors, m.hparams, 100, auralith::kFlashKvAuto, true, "CPU").graph);
    ggml_free(ctx);
    // With factor 8 the length is rounded up: 7 frames still give 1, and 100 / 8 = 12.5 gives 13.
    // With factor 6 the expected value is rounded down, 16.67 to 16, so a single rounding rule
    // cannot replace the function.
    EXPECT_EQ(ca::canary_encoder_length(7, 8), 1);
    EXPECT_EQ(ca::canary_encoder_length(100, 8), 13);
    EXPECT_EQ(ca::canary_encoder_length(100, 6), 16);
}

}  // namespace
