// The non-autoregressive Granite family: the draft and slot rules as
// goldens, the loader's refusals, and runs on rigged models: an all-blank
// draft, a drafted run with flash and plain attention, the context limit.
#include "granite_speech_nar.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "dump_stages.h"
#include "engine_handles.h"
#include "ggml-cpu.h"
#include "granite_nar_reference.h"
#include "granite_reference.h"
#include "granite_speech_nar_fixture.h"
#include "graph_compare.h"
#include "lm_block_ref.h"
#include "log_capture.h"

namespace {

using namespace granite_nar_test;
using auralith::granite_nar::GraniteNarModel;
using auralith::granite_nar::GraniteNarSession;
using engine_test::ModelPtr;
using Ids = std::vector<int32_t>;
using Vec = std::vector<double>;

// These rules are plain functions on vectors, so they are pinned with small literal inputs and
// need no model file.
TEST(GraniteNarRules, DraftsSlotsAndCollapses) {
    using auralith::granite_nar::collapse_bpe_windows;
    Ids draft;
    // 0.5 is far from empty, so in the first two cases the ids alone decide the draft.
    const std::vector<float> mass(6, 0.5f);
    // With blank 0 the repeats merge to 5, 0, 5, 7, the blank drops out, and each class moves down
    // by one because the blank takes up class 0: 4, 4, 6.
    ASSERT_TRUE(collapse_bpe_windows({5, 5, 0, 5, 7, 7}, mass, 0, draft));
    EXPECT_EQ(draft, (Ids{4, 4, 6}));
    // Class 9 does not occur, so nothing counts as blank. The repeats still merge, but a blank
    // other than 0 brings no shift: 0 stays in the draft as an ordinary id and 5 stays 5.
    ASSERT_TRUE(collapse_bpe_windows({5, 5, 0, 5, 7, 7}, mass, 9, draft));
    EXPECT_EQ(draft, (Ids{5, 0, 5, 7}));
    // A near-empty window separates like a blank; a NaN mass is not low.
    ASSERT_TRUE(collapse_bpe_windows({5, 5, 5}, {0.5f, 1e-10f, NAN}, 0, draft));
    EXPECT_EQ(draft, (Ids{4, 4}));
    // One id but no mass: the two lists must have the same length, and the call reports failure
    // instead of reading past the shorter one.
    EXPECT_FALSE(collapse_bpe_windows({5}, {}, 0, draft));

    Ids slots;
    auralith::granite_nar::granite_nar_text_slots({7, 8, 9}, 1, slots);
    // n tokens take 2n + 1 slots, with an end-of-stream slot before, between and after them. Three
    // tokens give 7, which is filled up to the minimum of 8 with one more.
    EXPECT_EQ(slots, (Ids{1, 7, 1, 8, 1, 9, 1, 1}));
    auralith::granite_nar::granite_nar_text_slots({2, 3, 4, 5, 6}, 1, slots);
    EXPECT_EQ(slots.size(), 11u);
    // Token k sits at slot 2k + 1, so the fifth token, k = 4, is at slot 9. Eleven slots are past
    // the minimum, and no filling is added.
    EXPECT_EQ(slots[9], 6);

    Ids tokens;
    auralith::granite_nar::collapse_decoder_ids({7, 1, 7, 8, 8, 1, 1}, 1, tokens);
    // Repeats merge before the end-of-stream ids are dropped. The 1 between the two 7s therefore
    // keeps both, while the 8s become one.
    EXPECT_EQ(tokens, (Ids{7, 7, 8}));
    // Ties take the lowest id; two slots of three logits.
    const float logits[] = {0.5f, 2.0f, 2.0f, 3.0f, 3.0f, 1.0f};
    // The arguments after the logits are 3 classes, 2 slots and the end-of-stream id. The first
    // slot ties classes 1 and 2, the second 0 and 1. No slot picks 9, so nothing is dropped.
    auralith::granite_nar::argmax_collapse_logits(logits, 3, 2, 9, tokens);
    EXPECT_EQ(tokens, (Ids{1, 0}));
}

// A key set this way becomes an unsigned 32-bit value even where the file held another type
// before.
void set_u32(File &f, const std::string &key, uint32_t v) { gguf_set_val_u32(f.keys(), key.c_str(), v); }

// One change to a loadable file per case. The refusals share a status, so each case is told apart
// by its log text, which for some is just the tensor's name.
TEST(GraniteNarLoad, EveryCheckRefusesWithItsLine) {
    struct Refusal {
        const char *name;
        std::function<void(File &)> change;
        std::string line;
    };
    // Some messages print a raw value rather than the limit. Twice num_mels (8) asks for an input
    // of 16, so 8 is too narrow. A BPE head of 8 classes has one blank and 7 tokens, ids 0 to 6,
    // while the vocabulary ends at 5. A window of 2^30 still fits a signed 32-bit integer, so a
    // check of the sign would not catch it.
    const std::vector<Refusal> cases = {
        {"a capture count of another length",
         [](File &f) { set_u32(f, "stt.granite_nar.projector.num_encoder_layers", 1); },
         "granite_nar: prj_num_encoder_layers (1) != len(enc_layer_indices) (2)"},
        {"a projector of another width", [](File &f) { set_u32(f, "stt.granite_nar.projector.llm_dim", 32); },
         "granite_nar: dec_hidden (16) != prj_llm_dim (32)"},
        {"a vocabulary of another size", [](File &f) { set_u32(f, "stt.granite_nar.text.vocab_size", 7); },
         "granite_nar: tokenizer vocab (6) != dec_vocab_size (7)"},
        {"one layer", [](File &f) { set_u32(f, "stt.granite_nar.encoder.n_layers", 1); },
         "granite_nar: 1 encoder layers; the self-conditioning needs at least 2"},
        {"no downsampling", [](File &f) { set_u32(f, "stt.granite_nar.projector.downsample_rate", 0); },
         "granite_nar: encoder and projector sizes must be within"},
        {"a block of odd size", [](File &f) { set_u32(f, "stt.granite_nar.projector.block_size", 5); },
         "granite_nar: projector block_size (5) is not a multiple of downsample_rate (2)"},
        {"a short position table", [](File &f) { set_u32(f, "stt.granite_nar.encoder.context_size", 6); },
         "granite_nar: max_pos_emb (4) < context_size - 1 (5)"},
        {"a capture past the layers",
         [](File &f) {
             // Captured layers count from one here, so 3 is the first past two layers; the 1
             // beside it is legal. The list keeps its length of 2, so the count check is not what
             // refuses.
             const int32_t v[] = {1, 3};
             gguf_set_arr_data(f.keys(), "stt.granite_nar.encoder.layer_indices", GGUF_TYPE_INT32, v, 2);
         },
         "granite_nar: captured layer index 3 is not a layer of 2"},
        {"an input of another width", [](File &f) { set_u32(f, "stt.granite_nar.encoder.input_dim", 8); },
         "granite_nar: encoder input_dim (8) != twice num_mels (8)"},
        {"a projector from another width", [](File &f) { set_u32(f, "stt.granite_nar.projector.encoder_dim", 8); },
         "granite_nar: projector encoder_dim (8) != encoder hidden (16)"},
        {"mistyped characters", [](File &f) { gguf_set_val_u32(f.keys(), "stt.granite_nar.ctc_chars", 1); },
         "granite_nar: ctc_chars wrong type"},
        {"a mistyped capture list",
         [](File &f) { gguf_set_val_u32(f.keys(), "stt.granite_nar.encoder.layer_indices", 1); },
         "granite_nar: encoder.layer_indices wrong type"},
        {"no BPE bias", [](File &f) { f.remove("enc.ctc_bpe.bias"); }, "enc.ctc_bpe.bias"},
        {"a negative norm epsilon",
         [](File &f) { gguf_set_val_f32(f.keys(), "stt.granite_nar.projector.layernorm_eps", -1.0f); },
         "granite_nar: projector layernorm_eps (-1) must be a finite value >= 0"},
        {"an end of stream past the vocabulary",
         [](File &f) { gguf_set_val_u32(f.keys(), "tokenizer.ggml.eos_token_id", 256); },
         "granite_nar: tokenizer eos_token_id 256 is not a token of the 6-token vocabulary"},
        {"a BPE window of 2^30 frames",
         [](File &f) { set_u32(f, "stt.granite_nar.encoder.bpe_pool_window", 1u << 30); },
         "granite_nar: BPE head or projector window out of range (window 1073741824, block 4, at most 1024 frames)"},
        {"a BPE head past the vocabulary", [](File &f) { set_u32(f, "stt.granite_nar.encoder.bpe_output_dim", 8); },
         "granite_nar: BPE head of 8 classes drafts tokens past the 6-token vocabulary"},
        {"a quantized window table",
         [](File &f) {
             // Q8_0 packs 32 values to a block, so rows of 32 can be stored in that type and the
             // file itself stays well formed.
             f.add_zeros("prj.window_positions", {32, 4, 1}, GGML_TYPE_Q8_0);
         },
         "prj.window_positions"},
    };
    // File, directory and log capture are new in each round, so neither damage nor log lines carry
    // over.
    for (const Refusal &c : cases) {
        SCOPED_TRACE(c.name);
        File f;
        fill_model(f, {});
        c.change(f);
        TempDir dir;
        LogCapture log;
        ModelPtr m;
        EXPECT_EQ(engine_test::load_file(f, dir, m, "m.gguf"), AURALITH_STATUS_GGUF_LOAD_ERROR);
        // The status alone would not show a model left behind after a refusal.
        EXPECT_FALSE(m);
        EXPECT_TRUE(log.contains(AURALITH_LOG_ERROR, c.line)) << log.joined();
    }
}

TEST(GraniteNarLoad, AMissingBlankWarnsAndTheLimitsFollowTheDecoder) {
    File f;
    fill_model(f, {});
    // Unlike the removals in the refusal test, this one is not fatal: the loader warns and takes 0
    // as the blank.
    gguf_remove_key(f.keys(), "stt.granite_nar.encoder.bpe_blank_id");
    // A limit large enough that audio remains after 256 positions are set aside; the expected
    // duration below follows from it.
    set_u32(f, "stt.granite_nar.text.max_position_embeddings", 4096);
    TempDir dir;
    LogCapture log;
    ModelPtr m;
    ASSERT_EQ(engine_test::load_file(f, dir, m, "m.gguf"), AURALITH_STATUS_OK);
    EXPECT_TRUE(log.contains(AURALITH_LOG_WARN, "bpe_blank_id")) << log.joined();
    const auto &g = static_cast<const GraniteNarModel &>(*m);
    EXPECT_EQ(g.hp.bpe_blank_id, 0);
    EXPECT_EQ(g.variant, "granite-speech-nar");
    EXPECT_EQ(g.hp.eos_id, kEos);
    // (4096 - 256) / 2 windows of 4 frames, 40 samples a frame and two frames a stack.
    EXPECT_EQ(g.caps.max_audio_ms, (4096 - 256) / 2 * 4 * 40 * 2000 / 16000);
}

// Uniform noise from a seeded generator, so a clip can be made again with the same length and
// seed. The tests that use it compare two computations or check counts; none expects particular
// samples.
std::vector<float> clip(int n, uint32_t seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> u(-0.5f, 0.5f);
    std::vector<float> x(static_cast<size_t>(n));
    for (float &v : x) v = u(rng);
    return x;
}

// The BPE head rigged: a zero matrix and a bias that picks one class.
void rig_bpe(File &f, int winner) {
    // With a zero matrix the scores no longer depend on the audio: they equal the bias in each
    // window. This must run after fill_model, so that the rigged head takes the place of the
    // filled one.
    f.add_zeros("enc.ctc_bpe.weight", {16, bpe_classes()});
    std::vector<float> bias(size_t(bpe_classes()), 0.0f);
    // The others stay at 0, so the winner leads by 10. Winner 0 is the blank; to draft token k the
    // winner must be k + 1.
    bias[size_t(winner)] = 10.0f;
    f.add("enc.ctc_bpe.bias", {bpe_classes()}, GGML_TYPE_F32, bias);
}

// The encoder, its BPE pooling and the projector in double precision from
// the file's own weights.
struct Reference {
    // Held by reference, so the file and the model must outlive this object. The file supplies the
    // raw weights, the model the sizes.
    File &f;
    const GraniteNarModel &m;

    Vec values(const std::string &name) const {
        const auto &v = f.values(name);
        return Vec(v.begin(), v.end());
    }
    // in and out are the input and the output width. Passing false leaves the bias empty, as the
    // query and key-value projections need.
    reference::Linear lin(const std::string &name, int in, int out, bool bias = true) const {
        return {values(name + ".weight"), bias ? values(name + ".bias") : Vec{}, in, out};
    }
    // The captures joined per frame, the last layer's output and the blank
    // probabilities after the middle layer.
    Vec encoder(const std::vector<float> &features, int t, Vec &last, Vec &blank) const {
        // The frame count t stays the same from input to output, as no layer of this encoder
        // halves it. The sizes come from the loaded model, so a wrong header value would change
        // both sides alike.
        const auto &hp = m.hp;
        const int d = hp.hidden, q = hp.n_heads * hp.head_dim, inner = hp.inner(), V = hp.output_dim;
        // The feedback follows layer number half, counted from one. With two layers that is the
        // first; with a single layer half would be 0 and never match, which fits the loader's
        // demand for at least two.
        const int half = hp.n_layers / 2, F = hp.ff_mult * d;
        Vec x =
            reference::linear(lin("enc.input_linear", hp.input_dim, d), Vec(features.begin(), features.end()), t, 1);
        std::vector<Vec> layer_out;
        for (int i = 0; i < hp.n_layers; ++i) {
            const std::string p = "enc.blocks." + std::to_string(i) + ".";
            reference::GraniteLayerParams l;
            l.d = d;
            l.inner = inner;
            l.kernel = hp.conv_kernel_size;
            l.ff1_norm_w = values(p + "norm_ff1.weight");
            l.ff1_norm_b = values(p + "norm_ff1.bias");
            l.ff1_up = lin(p + "ff1_up", d, F);
            l.ff1_down = lin(p + "ff1_down", F, d);
            reference::ShawParams &a = l.attn;
            a.d = d;
            a.heads = hp.n_heads;
            a.head_dim = hp.head_dim;
            a.context = hp.context_size;
            a.max_pos = hp.max_pos_emb;
            a.norm_w = values(p + "norm_attn.weight");
            a.norm_b = values(p + "norm_attn.bias");
            a.q = lin(p + "attn_q", d, q, false);
            a.kv = lin(p + "attn_kv", d, 2 * q, false);
            a.out = lin(p + "attn_out", q, d);
            a.pos_table = values(p + "attn_rel_pos_emb.weight");
            l.conv_norm_w = values(p + "norm_conv.weight");
            l.conv_norm_b = values(p + "norm_conv.bias");
            l.pw1 = lin(p + "conv_pointwise1", d, 2 * inner);
            l.dw = values(p + "conv_depthwise.weight");
            const Vec g = values(p + "conv_bn.weight"), b = values(p + "conv_bn.bias"),
                      mean = values(p + "conv_bn.running_mean"), var = values(p + "conv_bn.running_var");
            // The batch norm as one scale and one shift per channel, computed in double from the
            // raw tensors and not taken from the loaded model.
            for (int c = 0; c < inner; ++c) {
                l.bn_scale.push_back(g[size_t(c)] / std::sqrt(var[size_t(c)] + 1e-5));
                l.bn_shift.push_back(b[size_t(c)] - l.bn_scale.back() * mean[size_t(c)]);
            }
            l.pw2 = lin(p + "conv_pointwise2", inner, d);
            l.ff2_norm_w = values(p + "norm_ff2.weight");
            l.ff2_norm_b = values(p + "norm_ff2.bias");
            l.ff2_up = lin(p + "ff2_up", d, F);
            l.ff2_down = lin(p + "ff2_down", F, d);
            l.post_norm_w = values(p + "norm_post.weight");
            l.post_norm_b = values(p + "norm_post.bias");
            x = reference::granite_layer(l, x, t, 1, false);
            // The middle scores serve twice: their softmax gives the blank probability of each
            // frame for the BPE pooling, and the same probabilities are projected back and added
            // to the layer's output.
            if (i + 1 == half) {
                Vec probs = reference::linear(lin("enc.ctc_proj", d, V), x, t, 1);
                blank.assign(size_t(t), 0.0);
                for (int r = 0; r < t; ++r) {
                    // The largest score is taken off before the exponential, so no term exceeds 1
                    // and the sum is at least 1.
                    double top = -INFINITY, sum = 0;
                    for (int v = 0; v < V; ++v) top = std::max(top, probs[size_t(r * V + v)]);
                    for (int v = 0; v < V; ++v)
                        sum += (probs[size_t(r * V + v)] = std::exp(probs[size_t(r * V + v)] - top));
                    for (int v = 0; v < V; ++v) probs[size_t(r * V + v)] /= sum;
                    // Class 0 of the middle scores is the blank, so the first value in the row is
                    // kept.
                    blank[size_t(r)] = probs[size_t(r * V)];
                }
                const Vec inj = reference::linear(lin("enc.ctc_bypass", V, d), probs, t, 1);
                for (size_t k = 0; k < x.size(); ++k) x[k] += inj[k];
            }
            // Stored after the injection, so a capture of the middle layer includes the feedback.
            layer_out.push_back(x);
        }
        last = x;
        const int L = int(hp.layer_indices.size());
        Vec cat(size_t(L) * d * t);
        for (int i = 0; i < L; ++i) {
            // A positive index counts layers from one, 0 also gives the first layer, and a
            // negative one counts back from the end: with two layers, 1 reads entry 0 and -1 reads
            // entry 1.
            const int n = hp.layer_indices[size_t(i)];
            const Vec &src = layer_out[size_t(n >= 1 ? n - 1 : n == 0 ? 0 : hp.n_layers + n)];
            // The captures lie side by side within a frame, not one whole capture after another.
            // With L = 2 and d = 16 a frame is 32 wide, so the second capture of frame 1 starts at
            // 32 + 16 = 48.
            for (int r = 0; r < t; ++r)
                for (int c = 0; c < d; ++c) cat[size_t(L * d) * r + size_t(i) * d + c] = src[size_t(d) * r + c];
        }
        return cat;
    }
    // Gathers the projector's weights and sizes for the reference. The GELU is left as it comes,
    // and the graph test replaces it before use.
    reference::QFormerParams projector() const {
        const auto &hp = m.hp;
        reference::QFormerParams q;
        q.captures = hp.prj_num_encoder_layers;
        q.enc_dim = hp.prj_encoder_dim;
        q.hidden = hp.prj_hidden;
        q.heads = hp.prj_heads;
        q.block = hp.prj_block_size;
        q.downsample = hp.prj_downsample;
        q.eps = hp.prj_eps;
        // r is the inner width of the feed-forward part, a multiple of the hidden width p.
        const int p = q.hidden, r = hp.prj_mlp_ratio * p;
        for (int i = 0; i < q.captures; ++i) {
            q.capture_norm_w.push_back(values("prj.layer_norms." + std::to_string(i) + ".weight"));
            q.capture_norm_b.push_back(values("prj.layer_norms." + std::to_string(i) + ".bias"));
        }
        // Its input is the joined row of all captures, hence captures * enc_dim.
        q.layer_projector = lin("prj.layer_projector", q.captures * q.enc_dim, p);
        q.out_linear = lin("prj.out_linear", p, hp.prj_llm_dim);
        q.out_norm_w = values("prj.out_norm.weight");
        q.out_norm_b = values("prj.out_norm.bias");
        q.query = values("prj.query");
        q.window_positions = values("prj.window_positions");
        for (int i = 0; i < hp.prj_layers; ++i) {
            const std::string b = "prj.blocks." + std::to_string(i) + ".";
            reference::QFormerLayer l;
            l.attn_norm_w = values(b + "norm_attn.weight");
            l.attn_norm_b = values(b + "norm_attn.bias");
            l.ffn_norm_w = values(b + "norm_ffn.weight");
            l.ffn_norm_b = values(b + "norm_ffn.bias");
            l.q = lin(b + "cross_attn_q", p, p);
            l.k = lin(b + "cross_attn_k", p, p);
            l.v = lin(b + "cross_attn_v", p, p);
            l.o = lin(b + "cross_attn_o", p, p);
            l.fc1 = lin(b + "ffn_fc1", p, r);
            l.fc2 = lin(b + "ffn_fc2", r, p);
            q.layers.push_back(std::move(l));
        }
        return q;
    }
};

// The byte count comes from the tensor and the buffer from its element count, so this holds for
// 32-bit float tensors. The tensor must still have its memory, so the read belongs inside the
// compute call.
std::vector<float> values_of(const ggml_tensor *t) {
    std::vector<float> v(size_t(ggml_nelements(t)));
    ggml_backend_tensor_get(t, v.data(), 0, ggml_nbytes(t));
    return v;
}

TEST(GraniteNarGraphs, EncoderPoolingAndProjectorMatchTheReference) {
    File f;
    fill_model(f, {});
    TempDir dir;
    ModelPtr mp;
    ASSERT_EQ(engine_test::load_file(f, dir, mp, "m.gguf"), AURALITH_STATUS_OK);
    const auto &m = static_cast<const GraniteNarModel &>(*mp);
    const auto &hp = m.hp;
    const Reference ref{f, m};
    // Graphs this small gain nothing from more threads than one.
    ggml_backend_cpu_set_n_threads(m.backends.primary, 1);
    // 10 stacked frames: a padded last block, five BPE windows, three
    // projector windows of which the last is half padding.
    const std::vector<float> x = clip(800, 4);
    std::vector<float> feats;
    int32_t T = 0;
    ASSERT_EQ(auralith::granite_nar::granite_nar_stack_features(m.frontend, x.data(), int64_t(x.size()), 1, feats, T),
              AURALITH_STATUS_OK);
    // 800 samples at 40 a frame are 20 log-mel frames, which pair into 10.
    ASSERT_EQ(T, 10);
    Vec last, blank;
    const Vec cat = ref.encoder(feats, T, last, blank);
    Vec mass;
    // The pooling weighs the last layer's frames with the blank probabilities from the middle
    // layer, so it needs both outputs of the reference encoder.
    const Vec pooled = reference::bpe_window_pool(last, blank, hp.hidden, T, hp.bpe_pool_window, mass);

    // The last field asks for no data memory: the context holds descriptions of tensors and
    // graphs, and the values get their memory from the backend later.
    ggml_init_params ip{size_t(16) << 20, nullptr, true};
    ggml_context *ctx = ggml_init(ip);
    auralith::granite_nar::GraniteNarEncoderGraph eg;
    auralith::granite_nar::granite_nar_encoder_graph(eg, ctx, m.w, hp, T);
    ASSERT_TRUE(eg.graph);
    ggml_tensor *pooled_t = ggml_get_tensor(ctx, "enc.bpe_pooled");
    ASSERT_TRUE(pooled_t);
    // Without this mark the allocator may reuse the tensor's memory for a later step, and the read
    // after the run would see other values. It must be set before the graph is allocated.
    ggml_set_output(pooled_t);
    std::vector<float> got_mass, got_pooled;
    // The first function fills the inputs once they have memory, and the second reads further
    // tensors after the run, while that memory still holds. The joined captures come back as the
    // return value.
    const Vec got_cat = graph_compare::compute(
        m.backends.primary, eg.graph, eg.cat_out,
        [&] {
            ggml_backend_tensor_set(eg.mel_in, feats.data(), 0, ggml_nbytes(eg.mel_in));
            const Ids rows = auralith::make_shaw_position_rows(hp.context_size, hp.max_pos_emb);
            ggml_backend_tensor_set(eg.pos_rows, rows.data(), 0, ggml_nbytes(eg.pos_rows));
            auralith::upload_shaw_block_inputs(eg.blocks, auralith::make_block_masks(hp.context_size, T, 1));
        },
        [&] {
            got_mass = values_of(eg.window_mass);
            got_pooled = values_of(pooled_t);
        });
    EXPECT_LT(graph_compare::worst_error(got_cat, cat), 1e-4);
    EXPECT_LT(graph_compare::worst_error(Vec(got_mass.begin(), got_mass.end()), mass), 1e-4);
    EXPECT_LT(graph_compare::worst_error(Vec(got_pooled.begin(), got_pooled.end()), pooled), 1e-4);

    auralith::granite_nar::GraniteNarProjectorGraph pg;
    auralith::granite_nar::granite_nar_projector_graph(pg, ctx, m.w, hp, T);
    ASSERT_TRUE(pg.graph);
    // 10 frames do not fill three blocks of 4, so the graph needs two frames of zeros and must
    // have made a tensor for them.
    ASSERT_TRUE(pg.pad_zero);
    const std::vector<float> cat_in(got_cat.begin(), got_cat.end());
    const Vec got_proj = graph_compare::compute(m.backends.primary, pg.graph, pg.out, [&] {
        ggml_backend_tensor_set(pg.enc_in, cat_in.data(), 0, ggml_nbytes(pg.enc_in));
        // Fresh backend memory has no defined content, so the padding has to be zeroed here before
        // the run.
        ggml_backend_tensor_memset(pg.pad_zero, 0, 0, ggml_nbytes(pg.pad_zero));
    });
    // ggml's CPU GELU reads a half-precision table: its input and output are
    // rounded to half precision.
    reference::QFormerParams prj = ref.projector();
    // Both sides must round alike, or the table's error would count against the projector. At -10
    // and below the result is 0, and at 10 and above the input itself, without any rounding.
    prj.gelu = [](double v) {
        if (v <= -10.0) return 0.0;
        if (v >= 10.0) return v;
        const auto half = [](double u) { return double(ggml_fp16_to_fp32(ggml_fp32_to_fp16(float(u)))); };
        return half(reference::gelu_tanh(half(v)));
    };
    // The reference gets the encoder output that the graph computed, not its own, so encoder
    // differences do not add to the projector's.
    EXPECT_LT(graph_compare::worst_error(got_proj, reference::qformer_projector(prj, got_cat, T)), 1e-4);
    // The tensors of both graphs live in this context, so it goes last.
    ggml_free(ctx);
}

TEST(GraniteNarGraphs, TheDecoderPassMatchesTheBidirectionalReference) {
    File f;
    fill_model(f, {});
    TempDir dir;
    ModelPtr mp;
    ASSERT_EQ(engine_test::load_file(f, dir, mp, "m.gguf"), AURALITH_STATUS_OK);
    const auto &m = static_cast<const GraniteNarModel &>(*mp);
    const auto &dh = m.w.dec.hp;
    ggml_backend_cpu_set_n_threads(m.backends.primary, 1);
    const int D = dh.hidden, A = 5;
    // Two tokens with end-of-stream slots around them take 5 slots, filled up to 8, the same
    // pattern the slot rule makes.
    const Ids slots = {kEos, kA, kEos, kDe, kEos, kEos, kEos, kEos};
    const int S = int(slots.size());
    std::mt19937 rng(9);
    std::vector<float> audio = vellicor::fixtures::uniform_values(rng, size_t(A * D), 1.0f);
    // ggml names the input width first, while the reference matrix wants rows, the output width,
    // first. The values keep their order; just the two sizes swap.
    auto matrix = [&](const std::string &name, int64_t in, int64_t out) {
        const auto &v = f.values(name);
        return lmref::Matrix{out, in, std::vector<double>(v.begin(), v.end())};
    };
    auto vec = [&](const std::string &name) {
        const auto &v = f.values(name);
        return std::vector<double>(v.begin(), v.end());
    };
    lmref::BlockParams bp;
    bp.n_head = dh.attn.n_head;
    bp.n_head_kv = dh.attn.n_head_kv;
    bp.head_dim = dh.attn.head_dim;
    bp.rms_eps = dh.attn.rms_eps;
    bp.rope_theta = dh.attn.rope_theta;
    bp.attn_scale = dh.attn.attn_scale;
    bp.residual_scale = dh.attn.residual_scale;
    // Without the causal mask each position also sees the ones after it, which is what lets the
    // slots be filled in one pass.
    bp.causal = false;
    lmref::DecoderWeights dw;
    // Keys and values may have fewer heads than queries, so their matrices have a width of their
    // own.
    const int64_t q = int64_t(bp.n_head) * bp.head_dim, kv = int64_t(bp.n_head_kv) * bp.head_dim, I = dh.intermediate;
    for (int l = 0; l < dh.n_layers; ++l) {
        const std::string p = "dec.blocks." + std::to_string(l) + ".";
        lmref::BlockWeights b;
        b.attn_norm = vec(p + "norm_attn.weight");
        b.ffn_norm = vec(p + "norm_ffn.weight");
        b.wq = matrix(p + "attn.q.weight", D, q);
        b.wk = matrix(p + "attn.k.weight", D, kv);
        b.wv = matrix(p + "attn.v.weight", D, kv);
        b.wo = matrix(p + "attn.o.weight", q, D);
        b.gate = matrix(p + "ffn.gate.weight", D, I);
        b.up = matrix(p + "ffn.up.weight", D, I);
        b.down = matrix(p + "ffn.down.weight", I, D);
        dw.blocks.push_back(std::move(b));
    }
    dw.output_norm = vec("dec.output_norm.weight");
    // The output head is the token embedding table itself, so the same weights serve for looking
    // up and for scoring.
    dw.head = matrix("dec.token_embd.weight", D, vocab());
    dw.logits_scale = dh.logits_scale;
    // The audio as the run hands it over, and the slots' rows, both scaled.
    std::vector<std::vector<double>> x;
    std::vector<int> positions;
    // Row a is the D values from a * D on. They are scaled with the text rows below, while the
    // graph gets them unscaled and has to apply the factor itself.
    for (int a = 0; a < A; ++a) x.emplace_back(audio.begin() + a * D, audio.begin() + (a + 1) * D);
    for (int32_t id : slots) {
        const auto &table = f.values("dec.token_embd.weight");
        x.emplace_back(table.begin() + id * D, table.begin() + (id + 1) * D);
    }
    for (auto &row : x)
        for (double &v : row) v *= dh.embedding_scale;
    // Audio and text share one run of positions, 0 to 12 for 5 audio rows and 8 slots; the text
    // does not start again at 0.
    for (int i = 0; i < A + S; ++i) positions.push_back(i);
    const auto want_rows = lmref::run_decoder(bp, dw, x, positions);
    Vec want;
    // The graph returns logits for the text slots, so the reference rows of the 5 audio positions
    // are left out.
    for (int s = 0; s < S; ++s)
        want.insert(want.end(), want_rows[size_t(A + s)].begin(), want_rows[size_t(A + s)].end());

    // Both attention paths are held to the same reference, each in its own context so that no
    // tensor carries over.
    for (const bool flash : {false, true}) {
        SCOPED_TRACE(flash);
        ggml_init_params ip{size_t(16) << 20, nullptr, true};
        ggml_context *ctx = ggml_init(ip);
        auralith::granite_nar::GraniteNarDecoderGraph dg;
        auralith::granite_nar::granite_nar_decoder_graph(dg, ctx, m.w, A, S, flash, true);
        ASSERT_TRUE(dg.graph && dg.logits);
        const Vec got = graph_compare::compute(m.backends.primary, dg.graph, dg.logits, [&] {
            ggml_backend_tensor_set(dg.audio_in, audio.data(), 0, ggml_nbytes(dg.audio_in));
            ggml_backend_tensor_set(dg.text_ids, slots.data(), 0, ggml_nbytes(dg.text_ids));
            ggml_backend_tensor_set(dg.positions, positions.data(), 0, ggml_nbytes(dg.positions));
        });
        // The flash path gets a limit 20 times wider than the plain one.
        EXPECT_LT(graph_compare::worst_error(got, want), flash ? 2e-3 : 1e-4);
        ggml_free(ctx);
    }
}

TEST(GraniteNarRun, AnAllBlankDraftEndsEmptyWithoutTheProjector) {
    File f;
    fill_model(f, {});
    // Class 0 is the blank, so each window votes blank and the draft is empty.
    rig_bpe(f, 0);
    TempDir dir;
    ModelPtr m;
    ASSERT_EQ(engine_test::load_file(f, dir, m, "m.gguf"), AURALITH_STATUS_OK);
    engine_test::SessionPtr s = engine_test::open_session(m.get());
    const engine_test::RunOut r = engine_test::run_once(s.get(), clip(3200, 1));
    EXPECT_EQ(r.status, AURALITH_STATUS_OK);
    EXPECT_EQ(r.text, "");
    // An empty transcript still comes with one segment, which spans the clip: 3200 samples at 16
    // kHz are 200 ms.
    EXPECT_EQ(r.segments, 1);
    const auto &gs = static_cast<const GraniteNarSession &>(*s);
    // No audio tokens were counted, which shows that the run ended before the projector.
    EXPECT_EQ(gs.n_audio, 0);
    EXPECT_EQ(gs.segments[0].t1_ms, 200);
    // One log-mel frame is not a pair.
    EXPECT_EQ(engine_test::run_once(s.get(), clip(60, 2)).status, AURALITH_STATUS_INVALID_ARGUMENT);
}

TEST(GraniteNarRun, ADraftedRunAgreesWithAndWithoutFlashAndHonoursTheContext) {
    File f;
    fill_model(f, {});
    // The class for token kA wins in each window, and the repeats merge, so the draft is a single
    // token however long the clip is.
    rig_bpe(f, kA + 1);
    TempDir dir;
    ModelPtr m;
    ASSERT_EQ(engine_test::load_file(f, dir, m, "m.gguf"), AURALITH_STATUS_OK);
    const std::vector<float> x = clip(3200, 3);
    engine_test::SessionPtr s = engine_test::open_session(m.get());
    auto &gs = static_cast<GraniteNarSession &>(*s);
    // Set on the session before the run, so one loaded model can be tried with both attention
    // paths.
    gs.flash_dec = true;
    const engine_test::RunOut flash = engine_test::run_once(s.get(), x);
    ASSERT_EQ(flash.status, AURALITH_STATUS_OK);
    // 3200 samples: 80 stacked frames... 40 pairs, 20 audio tokens; one drafted token, 8 slots.
    EXPECT_EQ(gs.frames, 40);
    // 40 frames make 10 windows of 4, and a downsampling by 2 leaves 2 tokens in each. The single
    // drafted token needs 3 slots and gets the minimum of 8.
    EXPECT_EQ(gs.n_audio, 20);
    EXPECT_EQ(flash.segments, 1);
    gs.flash_dec = false;
    const engine_test::RunOut plain = engine_test::run_once(s.get(), x);
    ASSERT_EQ(plain.status, AURALITH_STATUS_OK);
    // The two paths may differ a little in their logits, so the comparison is on the text they
    // lead to.
    EXPECT_EQ(plain.text, flash.text);

    // 20 audio tokens and 8 slots: a context of 28 runs, 27 does not.
    engine_test::SessionPtr at = engine_test::open_session(m.get(), 28);
    EXPECT_EQ(engine_test::run_once(at.get(), x).status, AURALITH_STATUS_OK);
    // One position short of 20 + 8. Together with the session above this pins the limit as
    // inclusive.
    engine_test::SessionPtr below = engine_test::open_session(m.get(), 27);
    LogCapture log;
    EXPECT_EQ(engine_test::run_once(below.get(), x).status, AURALITH_STATUS_AUDIO_TOO_LONG);
    EXPECT_TRUE(log.contains(AURALITH_LOG_ERROR, "20 audio + 8 text tokens exceed the 27-token context"))
        << log.joined();

    // One stacked frame, fewer than the downsample rate of 2: no audio token
    // for the decoder, a clip too short rather than a faulty file.
    LogCapture short_log;
    // 120 samples are 3 log-mel frames, which hold one pair, so one stacked frame is left. The
    // clip gets past the feature step and is refused later, with another status than the clip of
    // 60 samples.
    EXPECT_EQ(engine_test::run_once(s.get(), clip(120, 4)).status, AURALITH_STATUS_AUDIO_TOO_SHORT);
    EXPECT_EQ(gs.frames, 1);
    EXPECT_TRUE(short_log.contains(
        AURALITH_LOG_ERROR,
        "granite_nar run: input too short — 1 frames, fewer than the projector's downsample rate (2)"))
        << short_log.joined();
}

TEST(GraniteNarDumps, DumpsEveryStage) {
    const char *dir = fresh_dump_dir();
    if (!dir) GTEST_SKIP() << "AURALITH_DUMP_DIR is not set";
    File f;
    fill_model(f, {});
    // The draft must hold a token: an all-blank one ends the run before the projector, and the
    // projector and decoder stages expected below would not appear.
    rig_bpe(f, kA + 1);
    TempDir tmp;
    ModelPtr m;
    ASSERT_EQ(engine_test::load_file(f, tmp, m, "m.gguf"), AURALITH_STATUS_OK);
    engine_test::SessionPtr s = engine_test::open_session(m.get());
    // Dumping builds the full logits, whose collapse gives the same run.
    ASSERT_EQ(engine_test::run_once(s.get(), clip(3200, 3)).status, AURALITH_STATUS_OK);
    // Each pair is a dumped tensor and the stage it belongs to. The list reaches from the log-mel
    // input to the text logits, so the run has to pass through all three graphs.
    expect_stages(dumped_stages(dir), {{"enc.mel.in", "encoder"},
                                       {"enc.input_linear.out", "encoder"},
                                       {"enc.block.0.post_ff1", "encoder"},
                                       {"enc.block.0.post_conv", "encoder"},
                                       {"enc.block.1.out", "encoder"},
                                       {"enc.ctc_logits", "encoder"},
                                       {"enc.cat_out", "encoder"},
                                       {"proj.qformer.out", "projector"},
                                       {"proj.out", "projector"},
                                       {"dec.flat_embeds", "decoder"},
                                       {"dec.text_logits", "decoder"}});
}

}  // namespace
