// The cohere graphs against double-precision references: the encoder (front
// end output through subsampling, conformer layers and projection) and the
// decoder's logits over the prompt and one cached step, for each weight type.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>

#include "cohere_decoder_ref.h"
#include "cohere_support.h"
#include "conformer_reference.h"
#include "fastconformer_file_reference.h"
#include "ggml-alloc.h"
#include "ggml-backend.h"
#include "graph_compare.h"

using namespace cohere_test;
namespace co = auralith::cohere;
using reference::Vec;

namespace {

using fastconformer_test::as_vec;
using fastconformer_test::lin;

// Rebuilds the expected encoder output from the weights held in f, so the engine and the reference
// start from the same file. The result is one row of d.hidden values per subsampled frame, and
// t_out tells the caller how many rows there are.
Vec reference_encoder(CohereFile &f, const Dims &d, const Vec &features, int frames, int &t_out) {
    vellicor::fixtures::FastConformerShape enc;
    enc.layers = d.enc_layers, enc.d_model = d.d_model, enc.heads = d.enc_heads, enc.d_ff = d.d_ff;
    // Each subsampling step also shrinks the mel axis, so the reference is told the reduced
    // height, an integer division of num_mels by the factor.
    enc.conv_kernel = d.conv_kernel, enc.channels = d.channels, enc.subsampled_mels = d.num_mels / d.factor;
    const Vec x = fastconformer_test::encoder(f, enc, d.num_mels, features, frames, t_out);
    // The encoder call above must come first, because it sets t_out, which is the row count of
    // this projection from d_model to the decoder width.
    return reference::linear(lin(f, "enc_dec_proj", d.d_model, d.hidden), x, t_out, 1);
}

// Copies the decoder weights of f into the reference structure, layer by layer. The output head
// contributes only a bias here; no separate head matrix is read.
cohere_ref::Decoder reference_decoder(CohereFile &f, const Dims &d) {
    cohere_ref::Decoder r;
    const int E = d.hidden;
    r.hidden = E;
    r.heads = d.dec_heads;
    r.vocab = int(pieces().size());
    // A plain two-way switch: any name other than "relu" selects the reference's other activation,
    // and the tests pass "silu" for that.
    r.relu = d.activation == "relu";
    r.token_emb = as_vec(f.values("dec.embed.token.weight"));
    r.pos_enc = as_vec(f.values("dec.embed.pos_enc"));
    r.emb_norm_w = as_vec(f.values("dec.embed.norm.weight"));
    r.emb_norm_b = as_vec(f.values("dec.embed.norm.bias"));
    r.final_norm_w = as_vec(f.values("dec.final_norm.weight"));
    r.final_norm_b = as_vec(f.values("dec.final_norm.bias"));
    r.head_bias = as_vec(f.values("head.bias"));
    for (int i = 0; i < d.dec_layers; ++i) {
        const std::string b = "dec.blocks." + std::to_string(i) + ".";
        cohere_ref::DecoderLayer l;
        // The tuples hold pointers into l, so the assignments through w and bias fill the layer
        // itself. This has to happen before l is moved into r.layers.
        for (auto [n, w, bias] : {std::tuple{"norm_self", &l.norm_self_w, &l.norm_self_b},
                                  std::tuple{"norm_cross", &l.norm_cross_w, &l.norm_cross_b},
                                  std::tuple{"norm_ff", &l.norm_ff_w, &l.norm_ff_b}}) {
            *w = as_vec(f.values(b + n + ".weight"));
            *bias = as_vec(f.values(b + n + ".bias"));
        }
        l.self_q = lin(f, b + "self_attn.q", E, E);
        l.self_k = lin(f, b + "self_attn.k", E, E);
        l.self_v = lin(f, b + "self_attn.v", E, E);
        l.self_out = lin(f, b + "self_attn.out", E, E);
        l.cross_q = lin(f, b + "cross_attn.q", E, E);
        l.cross_k = lin(f, b + "cross_attn.k", E, E);
        l.cross_v = lin(f, b + "cross_attn.v", E, E);
        l.cross_out = lin(f, b + "cross_attn.out", E, E);
        // The feed-forward pair widens from E to d.inner and back, so these two are the only
        // projections in the layer that are not E by E.
        l.ff_in = lin(f, b + "ff.dense_in", E, d.inner);
        l.ff_out = lin(f, b + "ff.dense_out", d.inner, E);
        r.layers.push_back(std::move(l));
    }
    return r;
}

// One graph on the model's CPU backend with its own allocator.
Vec compute(const co::CohereModel &m, ggml_cgraph *g, ggml_tensor *out, const std::function<void()> &inputs,
            const std::function<void()> &after = {}) {
    // The after callback gives a caller access to a second tensor of the same run, such as the
    // argmax, besides the values of out that are returned.
    return graph_compare::compute(m.backends.primary, g, out, inputs, after);
}

using graph_compare::columns;
using graph_compare::worst_error;

// One weight type to test. Convolution kernels have their own type because the quantised cases
// keep them in floating point, and the two tolerances bound worst_error for the encoder and the
// decoder separately.
struct TypeCase {
    const char *name;
    ggml_type matrix, conv;
    double enc_tol, dec_tol;
    bool wide;  // Q4_K rows are 256 values
};

TEST(CohereNumeric, GraphsMatchTheReference) {
    const TypeCase cases[] = {
        {"f32", GGML_TYPE_F32, GGML_TYPE_F32, 2e-4, 2e-4, false},
        // Half-precision and quantised products also round the activations;
        // a misplaced layout or head would miss by the logits' own size.
        {"f16", GGML_TYPE_F16, GGML_TYPE_F16, 1e-2, 1e-1, false},
        {"q8_0", GGML_TYPE_Q8_0, GGML_TYPE_F16, 3e-2, 1.2e-1, false},
        {"q4_k", GGML_TYPE_Q4_K, GGML_TYPE_F32, 6e-2, 3e-1, true},
    };
    for (const TypeCase &c : cases) {
        // Each weight type is run with both activations, so a fresh file, model, cache and context
        // are built for every pair.
        for (const char *activation : {"relu", "silu"}) {
            SCOPED_TRACE(std::string(c.name) + " " + activation);
            TempDir dir;
            Dims d;
            d.activation = activation;
            d.enc_layers = 2;
            // Every matrix row length must be a multiple of the 256-value block, so all four
            // widths are raised together. With 4 heads each head is then 64 values wide. Dropping
            // to one decoder layer keeps this larger model small.
            if (c.wide) {
                d.d_model = d.d_ff = d.hidden = d.inner = 256;
                d.channels = 16;
                d.enc_heads = d.dec_heads = 4;
                d.dec_layers = 1;
            }
            CohereFile f;
            fill_model(f, d, c.matrix, c.conv, 31);
            ModelPtr model;
            ASSERT_EQ(load_file(f, dir, model), AURALITH_STATUS_OK);
            const co::CohereModel &m = cohere_of(model.get());

            const std::vector<float> audio = test_audio(c.wide ? 8000 : 12000, 17);
            std::vector<float> feats;
            int32_t n_mels = 0, frames = 0;
            // The same front end output feeds the engine and the reference, so an error in the
            // features themselves does not show up in this comparison.
            ASSERT_EQ(m.frontend.compute(audio.data(), audio.size(), feats, n_mels, frames, 1, 0), 0);
            int t_enc = 0;
            // This call also sets t_enc, which the position table, the cross cache and the decoder
            // graphs below all depend on.
            const Vec want_enc = reference_encoder(f, d, as_vec(feats), frames, t_enc);

            // The third field is no_alloc: the context holds only tensor and graph descriptions,
            // and the data lives in backend buffers. All graphs of this case share it, so it is
            // freed after the last one has run.
            ggml_init_params ip = {64u << 20, nullptr, true};
            ggml_context *ctx = ggml_init(ip);
            std::vector<float> inv, table;
            co::cohere_rel_pos_table(m.hp.d_model, t_enc, inv, table);
            Vec enc;
            // Both attention variants must meet the same tolerance. After the loop enc holds the
            // output of the flash run, and that is what the decoder part uses.
            for (bool flash : {false, true}) {
                const co::EncoderGraph eg =
                    co::cohere_encoder_graph(ctx, m.w, m.hp, frames, auralith::kFlashKvKeep, flash, "CPU");
                ASSERT_TRUE(eg.graph);
                // ne[1] counts frames, so the engine's own length arithmetic has to agree with the
                // reference before the values are compared.
                ASSERT_EQ(eg.out->ne[1], t_enc);
                enc = compute(m, eg.graph, eg.out, [&] {
                    ggml_backend_tensor_set(eg.mel_in, feats.data(), 0, feats.size() * sizeof(float));
                    ggml_backend_tensor_set(eg.pos_in, table.data(), 0, table.size() * sizeof(float));
                });
                EXPECT_LT(worst_error(enc, want_enc), c.enc_tol) << (flash ? "flash" : "plain");
            }

            // The decoder sees the engine's encoder output, so its error is its own.
            co::CohereKvCache kv;
            ASSERT_TRUE(co::cohere_kv_init_single(kv, m.backends.primary, 32, t_enc, d.hidden, d.dec_layers, 0));
            const co::CrossKvGraph cg = co::cohere_cross_kv_graph(ctx, m.w, m.hp, kv, t_enc);
            // The tensor copy below takes raw bytes, so the double values are narrowed to float
            // first.
            std::vector<float> enc_f(enc.begin(), enc.end());
            // The returned values are ignored. The run matters for its side effect: it writes the
            // cross-attention keys and values into kv, which the decoder graphs read in place of
            // the encoder output, so it must precede them.
            compute(m, cg.graph, cg.enc_in,
                    [&] { ggml_backend_tensor_set(cg.enc_in, enc_f.data(), 0, enc_f.size() * sizeof(float)); });
            std::vector<int32_t> prompt;
            ASSERT_EQ(co::cohere_prompt_ids(m, nullptr, "test", prompt), AURALITH_STATUS_OK);
            std::vector<int> tokens(prompt.begin(), prompt.end());
            // The extra token sits at position 10, after the prompt, and is the input of the
            // cached step.
            tokens.push_back(kFirstWord + 3);
            const int V = int(pieces().size());
            // The reference handles all 11 tokens in one pass without a cache. Columns 0 to 9
            // check the prompt run and column 10 checks the cached step, so the cache has to
            // reproduce what a full pass gives.
            const Vec want = cohere_ref::decoder_logits(reference_decoder(f, d), tokens, enc, t_enc);

            for (bool flash : {false, true}) {
                SCOPED_TRACE(flash ? "flash" : "plain");
                // The literal sizes from here on rest on a prompt of ten ids: 40 bytes is 10 ids
                // of 4 bytes, and the mask has 10 by 10 cells.
                const co::DecoderGraph pg = co::cohere_prompt_graph(ctx, m.w, m.hp, kv, 10, 0, t_enc, false, flash);
                ASSERT_TRUE(pg.graph);
                EXPECT_EQ(pg.argmax, nullptr);
                std::vector<int32_t> pos(10);
                for (int i = 0; i < 10; ++i) pos[size_t(i)] = i;
                std::vector<float> mask(100, -1e9f);
                // Row i opens its first i + 1 cells, so a token sees itself and what came before.
                // For i = 3, cells 30 to 33 become 0 while 34 to 39 keep -1e9, which softmax turns
                // into a weight of practically zero.
                for (int i = 0; i < 10; ++i) std::fill_n(mask.begin() + i * 10, i + 1, 0.0f);
                const Vec got = compute(m, pg.graph, pg.logits_raw, [&] {
                    ggml_backend_tensor_set(pg.token_ids, prompt.data(), 0, 40);
                    ggml_backend_tensor_set(pg.pos_ids, pos.data(), 0, 40);
                    ggml_backend_tensor_set(pg.causal_mask, mask.data(), 0, mask.size() * sizeof(float));
                });
                EXPECT_LT(worst_error(got, columns(want, V, 0, 10)), c.dec_tol);

                // One cached step: no mask input, the argmax of the reference's column.
                const co::DecoderGraph sg = co::cohere_prompt_graph(ctx, m.w, m.hp, kv, 1, 10, t_enc, true, flash);
                ASSERT_TRUE(sg.argmax);
                EXPECT_EQ(sg.causal_mask, nullptr);
                const int32_t token = tokens.back(), at = 10;
                // No token has index -1, so the check below fails if the argmax is never read
                // back.
                int32_t best = -1;
                const Vec step = compute(
                    m, sg.graph, sg.logits_raw,
                    [&] {
                        ggml_backend_tensor_set(sg.token_ids, &token, 0, 4);
                        ggml_backend_tensor_set(sg.pos_ids, &at, 0, 4);
                    },
                    [&] { ggml_backend_tensor_get(sg.argmax, &best, 0, 4); });
                const Vec want_step = columns(want, V, 10, 11);
                EXPECT_LT(worst_error(step, want_step), c.dec_tol);
                // The argmax is compared with the engine's own logits, not the reference's, since
                // within the tolerance two close logits could swap places.
                EXPECT_EQ(best, int32_t(std::max_element(step.begin(), step.end()) - step.begin()));
            }
            co::cohere_kv_release(kv);
            ggml_free(ctx);
        }
    }
}

// The self-attention projections fused at load into one product give the
// logits the three separate products give, over the prompt (its keys and
// values written by position) and over one cached step, for each weight type;
// only the order of float32 additions may differ.
TEST(CohereNumeric, FusedProjectionsMatchSeparateOnes) {
    const struct {
        const char *name;
        ggml_type matrix, conv;
        bool wide;
    } cases[] = {{"f32", GGML_TYPE_F32, GGML_TYPE_F32, false},
                 {"f16", GGML_TYPE_F16, GGML_TYPE_F16, false},
                 {"q8_0", GGML_TYPE_Q8_0, GGML_TYPE_F16, false},
                 {"q4_k", GGML_TYPE_Q4_K, GGML_TYPE_F32, true}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        Dims d;
        d.enc_layers = 1;
        if (c.wide) {
            d.d_model = d.d_ff = d.hidden = d.inner = 256;
            d.channels = 16;
            d.enc_heads = d.dec_heads = 4;
        }
        CohereFile f;
        fill_model(f, d, c.matrix, c.conv, 37);
        ModelPtr fused, apart;
        ASSERT_EQ(load_file(f, dir, fused), AURALITH_STATUS_OK);
        // The switch affects loads made after it is set. It is turned back before the status is
        // asserted, because a failing ASSERT returns from the test and would leave the setting on
        // for later tests.
        auralith::encdec_keep_qkv_apart(true);
        const auralith_status loaded = load_file(f, dir, apart);
        auralith::encdec_keep_qkv_apart(false);
        ASSERT_EQ(loaded, AURALITH_STATUS_OK);
        const co::CohereModel &mf = cohere_of(fused.get()), &ma = cohere_of(apart.get());
        // These two checks prove that the loads really differ; otherwise the test would compare
        // one path with itself.
        ASSERT_TRUE(mf.w.dec_blocks[0].self_qkv_w);
        ASSERT_FALSE(ma.w.dec_blocks[0].self_qkv_w);

        // Both read the same cross rows, from one random encoder output.
        const int t_enc = 7;
        ggml_init_params ip = {64u << 20, nullptr, true};
        ggml_context *ctx = ggml_init(ip);
        co::CohereKvCache kv;
        ASSERT_TRUE(co::cohere_kv_init_single(kv, mf.backends.primary, 32, t_enc, d.hidden, d.dec_layers, 0));
        const co::CrossKvGraph cg = co::cohere_cross_kv_graph(ctx, mf.w, mf.hp, kv, t_enc);
        std::vector<float> enc(size_t(d.hidden) * t_enc);
        // A fixed sine sequence keeps the input within -1 to 1 and identical on every run.
        for (size_t i = 0; i < enc.size(); ++i) enc[i] = float(std::sin(0.37 * double(i)));
        compute(mf, cg.graph, cg.enc_in,
                [&] { ggml_backend_tensor_set(cg.enc_in, enc.data(), 0, enc.size() * sizeof(float)); });
        std::vector<int32_t> prompt;
        ASSERT_EQ(co::cohere_prompt_ids(mf, nullptr, "test", prompt), AURALITH_STATUS_OK);
        const int n = int(prompt.size());
        for (bool flash : {false, true}) {
            SCOPED_TRACE(flash ? "flash" : "plain");
            Vec logits[2], step[2];
            const co::CohereModel *models[2] = {&mf, &ma};
            // Index 0 is the fused model and 1 the separate one. Both share kv, so each must
            // finish its prompt and its step before the other overwrites the self-attention rows.
            for (int k = 0; k < 2; ++k) {
                const co::CohereModel &m = *models[k];
                const co::DecoderGraph pg = co::cohere_prompt_graph(ctx, m.w, m.hp, kv, n, 0, t_enc, false, flash);
                ASSERT_TRUE(pg.graph);
                std::vector<int32_t> pos(static_cast<size_t>(n));
                for (int i = 0; i < n; ++i) pos[size_t(i)] = i;
                std::vector<float> mask(size_t(n) * size_t(n), -1e9f);
                for (int i = 0; i < n; ++i) std::fill_n(mask.begin() + i * n, i + 1, 0.0f);
                logits[k] = compute(m, pg.graph, pg.logits_raw, [&] {
                    ggml_backend_tensor_set(pg.token_ids, prompt.data(), 0, size_t(n) * sizeof(int32_t));
                    ggml_backend_tensor_set(pg.pos_ids, pos.data(), 0, size_t(n) * sizeof(int32_t));
                    ggml_backend_tensor_set(pg.causal_mask, mask.data(), 0, mask.size() * sizeof(float));
                });
                const co::DecoderGraph sg = co::cohere_prompt_graph(ctx, m.w, m.hp, kv, 1, n, t_enc, true, flash);
                ASSERT_TRUE(sg.graph);
                const int32_t token = kFirstWord + 3;
                step[k] = compute(m, sg.graph, sg.logits_raw, [&] {
                    ggml_backend_tensor_set(sg.token_ids, &token, 0, 4);
                    // The prompt fills positions 0 to n - 1, so n itself is the position of the
                    // new token.
                    ggml_backend_tensor_set(sg.pos_ids, &n, 0, 4);
                });
            }
            // An empty result would leave nothing to compare, so it is ruled out first.
            ASSERT_FALSE(logits[0].empty());
            EXPECT_LT(worst_error(logits[0], logits[1]), 1e-5);
            EXPECT_LT(worst_error(step[0], step[1]), 1e-5);
            // Beyond the small numeric difference, both models must pick the same token.
            EXPECT_EQ(std::max_element(step[0].begin(), step[0].end()) - step[0].begin(),
                      std::max_element(step[1].begin(), step[1].end()) - step[1].begin());
        }
        co::cohere_kv_release(kv);
        ggml_free(ctx);
    }
}

// The relative-position table: row j is distance T-1-j, sine then cosine of
// each frequency 10000^(-2i/D).
TEST(CohereNumeric, RelativePositionTable) {
    std::vector<float> inv, table;
    co::cohere_rel_pos_table(8, 3, inv, table);
    // With T = 3 the distances run from 2 down to -2, which makes 2T - 1 = 5 rows of 8 values.
    ASSERT_EQ(table.size(), 5u * 8u);
    for (int j = 0; j < 5; ++j) {
        const double dist = 2 - j;
        for (int i = 0; i < 4; ++i) {
            // For D = 8 the frequencies are 1, 0.1, 0.01 and 0.001. Row 0 has distance 2, so its
            // entries 2 and 3 are sin(0.2) and cos(0.2), about 0.199 and 0.980.
            const double w = std::pow(10000.0, -2.0 * i / 8);
            EXPECT_NEAR(table[size_t(j * 8 + 2 * i)], std::sin(dist * w), 1e-5);
            EXPECT_NEAR(table[size_t(j * 8 + 2 * i + 1)], std::cos(dist * w), 1e-5);
        }
    }
    // Fewer frames than the factor still give one output frame.
    EXPECT_EQ(co::cohere_subsampled_length(7, 8), 1);
    EXPECT_EQ(co::cohere_subsampled_length(100, 8), 13);
    // 100 / 8 is 12.5 and gives 13, but 100 / 6 is about 16.7 and gives 16, so the length is not a
    // plain rounded-up division for every factor.
    EXPECT_EQ(co::cohere_subsampled_length(100, 6), 16);
}

}  // namespace
