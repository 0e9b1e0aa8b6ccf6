// Granite Speech 5 CTC: the loader's refusals with their lines, the stacked
// features, the encoder against the double-precision reference singly and in
// padded batches, greedy CTC into the result, and the batched run's roads.
#include "granite_speech5_ctc.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "audio/frame_stack.h"
#include "dump_stages.h"
#include "engine_handles.h"
#include "granite_reference.h"
#include "granite_speech5_ctc_fixture.h"
#include "graph_compare.h"
#include "log_capture.h"
#include "test_audio.h"

namespace {

using namespace granite5_ctc_test;
using auralith::granite5_ctc::Granite5CtcModel;
using auralith::granite5_ctc::Granite5CtcSession;
using engine_test::ModelPtr;
using Vec = std::vector<double>;

// gtest's ASSERT macros need a function that returns void, so a failed load is only recorded here
// and the pointer goes back as it is; callers check it with ASSERT_TRUE before they cast it. The
// name is m.gguf on each call, so two loads into one directory share it.
ModelPtr load(const File &f, TempDir &dir) {
    ModelPtr m;
    EXPECT_EQ(engine_test::load_file(f, dir, m, "m.gguf"), AURALITH_STATUS_OK);
    return m;
}

// The seed fixes the noise: two calls with the same length and seed give the same samples, so one
// clip can be run by two roads and compared. The samples may differ between standard libraries, so
// no test pins them as numbers.
std::vector<float> clip(int n, uint32_t seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> u(-0.5f, 0.5f);
    std::vector<float> x(static_cast<size_t>(n));
    for (float &v : x) v = u(rng);
    return x;
}

// Setting a key that is already there replaces it, whatever its type was, so a filled file can be
// changed without removing the key first.
void set_u32(File &f, const std::string &key, uint32_t v) { gguf_set_val_u32(f.keys(), key.c_str(), v); }
const std::string kEnc = "stt.granite5_ctc.encoder.";

// Each case starts from a file that loads and spoils one thing. The status is the same for all of
// them, so the logged line is what proves that the intended check refused and not some other one.
TEST(Granite5CtcLoad, EveryCheckRefusesWithItsLine) {
    struct Refusal {
        const char *name;
        std::function<void(File &)> change;
        // Text looked for in the error log. Some entries are a fragment, such as a bare tensor
        // name or a message cut off before its limits.
        std::string line;
    };
    // Several values sit just past a limit. A context of 6 needs offsets up to 5 while the
    // position table reaches 4. With two layers self_cond_layer may be 0 to 2, counted from one
    // with 0 for none, so 3 is the first refused. Blank 7 is one past the classes 0 to 6. Without
    // deltas the features are 8 x 1 x 2 = 16, half of the 32 the encoder takes.
    const std::vector<Refusal> cases = {
        {"no blank", [](File &f) { gguf_remove_key(f.keys(), "stt.granite5_ctc.blank_id"); },
         "granite5_ctc: required KV \"stt.granite5_ctc.blank_id\" missing or wrong type"},
        {"no floor", [](File &f) { gguf_remove_key(f.keys(), "stt.frontend.logmel_floor_db"); },
         "granite5_ctc: required KV \"stt.frontend.logmel_floor_db\" missing or wrong type"},
        {"a mistyped variant", [](File &f) { gguf_set_val_u32(f.keys(), "stt.variant", 1); },
         "stt.variant is not a string"},
        {"a layer list of floats",
         [](File &f) {
             // As an integer 0 would be a legal layer, so the element type alone is at fault.
             const float v[] = {0.0f};
             gguf_set_arr_data(f.keys(), (kEnc + "subsample_layers").c_str(), GGUF_TYPE_FLOAT32, v, 1);
         },
         "granite5_ctc: stt.granite5_ctc.encoder.subsample_layers has wrong type"},
        {"a halving past the layers",
         [](File &f) {
             // Layers count from 0 in this list, so 2 is the first index past the two layers; the
             // 0 beside it is legal.
             const int32_t v[] = {2, 0};
             gguf_set_arr_data(f.keys(), (kEnc + "subsample_layers").c_str(), GGUF_TYPE_INT32, v, 2);
         },
         "granite5_ctc: subsample_layers entry 2 out of range [0, 2)"},
        {"per-feature", [](File &f) { gguf_set_val_str(f.keys(), "stt.frontend.normalize", "per_feature"); },
         "granite5_ctc: unsupported frontend normalize \"per_feature\" (only \"per_utterance\")"},
        {"a Hann window", [](File &f) { gguf_set_val_str(f.keys(), "stt.frontend.window", "hann"); },
         "granite5_ctc: unsupported frontend window \"hann\" (only \"hann_periodic\")"},
        {"Slaney", [](File &f) { gguf_set_val_str(f.keys(), "stt.frontend.mel_norm", "slaney"); },
         "granite5_ctc: unsupported frontend mel_norm \"slaney\" (only \"htk\")"},
        {"stacks of 3", [](File &f) { set_u32(f, "stt.frontend.stack_factor", 3); },
         "granite5_ctc: unsupported frontend stack_factor 3 (only 2)"},
        {"deltas over 5", [](File &f) { set_u32(f, "stt.frontend.delta_win_length", 5); },
         "granite5_ctc: unsupported frontend delta_win_length 5 (only 3;"},
        {"an input without deltas", [](File &f) { gguf_set_val_bool(f.keys(), "stt.frontend.deltas", false); },
         "granite5_ctc: frontend produces 16 features (8 mel x 1 delta x 2 stack) but encoder.input_dim is 32"},
        {"an even kernel", [](File &f) { set_u32(f, kEnc + "conv_kernel_size", 4); },
         "granite5_ctc: conv_kernel_size 4 is even; SAME padding requires an odd kernel"},
        {"no context", [](File &f) { set_u32(f, kEnc + "context_size", 0); },
         "granite5_ctc: context_size must be positive, got 0"},
        {"feedback past the layers", [](File &f) { set_u32(f, kEnc + "self_cond_layer", 3); },
         "granite5_ctc: self_cond_layer 3 out of range [0, 2]"},
        {"a position table short of the blocks", [](File &f) { set_u32(f, kEnc + "context_size", 6); },
         "granite5_ctc: max_pos_emb (4) < context_size - 1 (5)"},
        {"a blank past the scores", [](File &f) { set_u32(f, "stt.granite5_ctc.blank_id", 7); },
         "granite5_ctc: blank_id 7 is not a class of the 7 scores"},
        {"no heads", [](File &f) { set_u32(f, kEnc + "n_heads", 0); }, "granite5_ctc: encoder sizes must be within"},
        {"a window of 101 values", [](File &f) { f.add_zeros("frontend.window", {101}); }, "frontend.window"},
        {"no running variance", [](File &f) { f.remove("enc.blocks.1.conv.bn.running_var"); },
         "enc.blocks.1.conv.bn.running_var"},
        {"a position table of another width",
         [](File &f) {
             f.add_zeros("enc.blocks.0.attn.rel_pos_emb.weight", {8, 8});
         },
         "enc.blocks.0.attn.rel_pos_emb.weight"},
    };
    for (const Refusal &c : cases) {
        SCOPED_TRACE(c.name);
        // A new file per case keeps one case's damage out of the next.
        File f;
        fill_model(f, {});
        c.change(f);
        TempDir dir;
        // The capture lives for one case, so a line logged by an earlier case cannot satisfy this
        // one.
        LogCapture log;
        ModelPtr m;
        EXPECT_EQ(engine_test::load_file(f, dir, m, "m.gguf"), AURALITH_STATUS_GGUF_LOAD_ERROR);
        // A refused file must leave the caller without a model, not with a half-built one.
        EXPECT_FALSE(m);
        EXPECT_TRUE(log.contains(AURALITH_LOG_ERROR, c.line)) << log.joined();
    }
}

TEST(Granite5CtcLoad, DefaultsAndTheLayerListAsTheFileGivesThem) {
    File f;
    Dims d;
    d.layers = 4;
    // Out of order and with a repeat: the loader hands the list back sorted as 1, 3, 3 and keeps
    // the repeat. Entry 3 is legal because of the four layers set above.
    d.subsample = {3, 1, 3};
    // Feedback after the last layer, the top of the allowed range.
    d.self_cond = 4;
    fill_model(f, d);
    TempDir dir;
    ModelPtr m = load(f, dir);
    ASSERT_TRUE(m);
    const auto &g = static_cast<const Granite5CtcModel &>(*m);
    EXPECT_EQ(g.variant, "granite-speech-5.0-470m-turboctc");
    EXPECT_EQ(g.hp.subsample_layers, (std::vector<int32_t>{1, 3, 3}));
    EXPECT_EQ(g.hp.mel_norm, "htk");
    EXPECT_TRUE(g.hp.deltas);
    EXPECT_EQ(g.caps.timestamp_granularity, AURALITH_TIMESTAMPS_NONE);
    // The folded batch norm: gamma / sqrt(var + 1e-5), beta - scale * mean.
    const auto &l = g.w.layers[2];
    // The convolution has 32 inner channels in this model. The reads below copy raw bytes, so the
    // buffers must match the tensors in length and in type.
    std::vector<float> scale(32), shift(32);
    ggml_backend_tensor_get(l.conv_bn_scale, scale.data(), 0, 32 * sizeof(float));
    ggml_backend_tensor_get(l.conv_bn_shift, shift.data(), 0, 32 * sizeof(float));
    const auto &gamma = f.values("enc.blocks.2.conv.bn.weight"), &beta = f.values("enc.blocks.2.conv.bn.bias"),
               &mean = f.values("enc.blocks.2.conv.bn.running_mean"),
               &var = f.values("enc.blocks.2.conv.bn.running_var");
    // Batch norm at inference is gamma * (x - mean) / sqrt(var + eps) + beta. Multiplied out, that
    // is scale * x + shift with the two values checked here, so the four tensors of the file
    // reduce to two.
    for (size_t c = 0; c < 32; ++c) {
        EXPECT_FLOAT_EQ(scale[c], gamma[c] / std::sqrt(var[c] + 1e-5f)) << c;
        // The expected shift is worked out from the scale as loaded, so a rounding of the scale is
        // not counted twice.
        EXPECT_FLOAT_EQ(shift[c], beta[c] - scale[c] * mean[c]) << c;
    }
    // Without the list and without feedback the file loads as well.
    File plain;
    d.subsample.clear();
    d.self_cond = 0;
    fill_model(plain, d);
    EXPECT_TRUE(load(plain, dir));
}

// The expected features are put together by hand from the separate steps: pad, log-mel, then pairs
// with deltas.
TEST(Granite5CtcFeatures, PairsOfFramesWithDeltasFromThePaddedClip) {
    File f;
    fill_model(f, {});
    TempDir dir;
    ModelPtr m = load(f, dir);
    ASSERT_TRUE(m);
    const auto &g = static_cast<const Granite5CtcModel &>(*m);
    const int hop = g.hp.hop_length;
    // Three hops: three frames rounded up to four, from the clip and one zero.
    const std::vector<float> x = clip(3 * hop, 1);
    std::vector<float> feats;
    int32_t T = 0;
    ASSERT_EQ(auralith::granite5_ctc::compute_features(g.frontend, g.hp, x.data(), int64_t(x.size()), 1, feats, T),
              AURALITH_STATUS_OK);
    // T counts stacked frames of two log-mel frames each: 3 rounds up to 4, and 4 / 2 = 2.
    EXPECT_EQ(T, 2);
    std::vector<float> padded(x);
    padded.push_back(0.0f);
    std::vector<float> mel, want;
    int32_t mels = 0, frames = 0;
    ASSERT_EQ(g.frontend.compute(padded.data(), padded.size(), mel, mels, frames, 1, 4), 0);
    ASSERT_EQ(frames, 4);
    ASSERT_EQ(auralith::stack_frame_pairs(mel.data(), 4, mels, true, want), 2);
    // Both sides start from the same clip and are meant to take the same steps in float, so they
    // must be equal and no tolerance is given.
    EXPECT_EQ(feats, want);
    // One sample short of a hop: such a clip is refused, not padded up to a frame.
    EXPECT_EQ(auralith::granite5_ctc::compute_features(g.frontend, g.hp, x.data(), hop - 1, 1, feats, T),
              AURALITH_STATUS_INVALID_ARGUMENT);
}

// The encoder in double precision from the file's own weights.
struct Reference {
    // Both members are references, so the file and the model must outlive this object. The weights
    // come from the file because the loaded model holds its batch norm already folded; the model
    // gives the sizes.
    const File &f;
    const Granite5CtcModel &m;

    // The cast is there because this method is const and the file's accessor is called on a
    // non-const object. Widening float to double is exact, so the reference starts from the very
    // values that were stored.
    Vec values(const std::string &name) const {
        const auto &v = const_cast<File &>(f).values(name);
        return Vec(v.begin(), v.end());
    }
    // Without a bias the vector stays empty; the query and the key-value projections are built
    // that way.
    reference::Linear lin(const std::string &name, int in, int out, bool bias = true) const {
        return {values(name + ".weight"), bias ? values(name + ".bias") : Vec{}, in, out};
    }
    // Runs t stacked frames through the layers and returns V raw scores per output frame, row
    // after row. t is the current frame count and shrinks at each halving layer, so every later
    // step must use it and not the count first passed in.
    Vec scores(const std::vector<float> &features, int t) const {
        const auto &hp = m.hp;
        // q is the width of all heads together. Keys and values share one matrix, which is why
        // that one is 2 * q wide below.
        const int d = hp.hidden, q = hp.n_heads * hp.head_dim, inner = hp.inner(), V = hp.output_dim;
        Vec x =
            reference::linear(lin("enc.input_linear", hp.input_dim, d), Vec(features.begin(), features.end()), t, 1);
        for (int i = 0; i < hp.n_layers; ++i) {
            const std::string p = "enc.blocks." + std::to_string(i) + ".";
            reference::GraniteLayerParams l;
            l.d = d;
            l.inner = inner;
            l.kernel = hp.conv_kernel_size;
            l.ff1_norm_w = values(p + "norm_ff1.weight");
            l.ff1_norm_b = values(p + "norm_ff1.bias");
            l.ff1_up = lin(p + "ff1.linear1", d, hp.intermediate);
            l.ff1_down = lin(p + "ff1.linear2", hp.intermediate, d);
            reference::ShawParams &a = l.attn;
            a.d = d;
            a.heads = hp.n_heads;
            a.head_dim = hp.head_dim;
            a.context = hp.context_size;
            a.max_pos = hp.max_pos_emb;
            a.norm_w = values(p + "norm_attn.weight");
            a.norm_b = values(p + "norm_attn.bias");
            a.q = lin(p + "attn.q", d, q, false);
            a.kv = lin(p + "attn.kv", d, 2 * q, false);
            a.out = lin(p + "attn.out", q, d);
            a.pos_table = values(p + "attn.rel_pos_emb.weight");
            l.conv_norm_w = values(p + "norm_conv.weight");
            l.conv_norm_b = values(p + "norm_conv.bias");
            l.pw1 = lin(p + "conv.pointwise1", d, 2 * inner);
            l.dw = values(p + "conv.depthwise.weight");
            const Vec gamma = values(p + "conv.bn.weight"), beta = values(p + "conv.bn.bias"),
                      mean = values(p + "conv.bn.running_mean"), var = values(p + "conv.bn.running_var");
            // The batch norm is folded again here, in double and from the four raw tensors, so a
            // wrong fold in the loader shows up as a difference in the scores.
            for (int c = 0; c < inner; ++c) {
                l.bn_scale.push_back(gamma[c] / std::sqrt(var[c] + 1e-5));
                l.bn_shift.push_back(beta[c] - l.bn_scale.back() * mean[c]);
            }
            l.pw2 = lin(p + "conv.pointwise2", inner, d);
            l.ff2_norm_w = values(p + "norm_ff2.weight");
            l.ff2_norm_b = values(p + "norm_ff2.bias");
            l.ff2_up = lin(p + "ff2.linear1", d, hp.intermediate);
            l.ff2_down = lin(p + "ff2.linear2", hp.intermediate, d);
            l.post_norm_w = values(p + "norm_out.weight");
            l.post_norm_b = values(p + "norm_out.bias");
            const bool halve = hp.subsamples(i);
            // The layer takes the frame count from before the halving, and t drops afterwards with
            // an odd frame lost: 7 gives 3. The feedback below therefore works at the halved rate.
            x = reference::granite_layer(l, x, t, 1, halve);
            if (halve) t /= 2;
            // self_cond_layer counts from one: 2 means after the layer with i = 1. With 0 no layer
            // matches and there is no feedback.
            if (i + 1 == hp.self_cond_layer) {
                Vec mid = reference::linear(lin("enc.ctc_proj", d, V), x, t, 1);
                for (int r = 0; r < t; ++r) {
                    // A softmax per frame. Taking the largest score off first keeps each
                    // exponential at 1 or below, so large scores cannot overflow.
                    double top = -INFINITY, sum = 0;
                    for (int v = 0; v < V; ++v) top = std::max(top, mid[size_t(r * V + v)]);
                    for (int v = 0; v < V; ++v)
                        sum += (mid[size_t(r * V + v)] = std::exp(mid[size_t(r * V + v)] - top));
                    for (int v = 0; v < V; ++v) mid[size_t(r * V + v)] /= sum;
                }
                const Vec inj = reference::linear(lin("enc.ctc_bypass", V, d), mid, t, 1);
                // The probabilities, projected back to the hidden width, are added to the layer's
                // output, so the next layer reads the sum.
                for (size_t k = 0; k < x.size(); ++k) x[k] += inj[k];
            }
        }
        // The final scores use the same projection as the ones in the middle; the two share their
        // weights.
        return reference::linear(lin("enc.ctc_proj", d, V), x, t, 1);
    }
};

// Each clip is checked alone before the padded batch, so a failure in the batch part alone points
// at padding, masks or lengths rather than at the layers.
TEST(Granite5CtcEncoder, MatchesTheReferenceSinglyAndInAPaddedBatch) {
    File f;
    Dims d;
    d.layers = 3;
    // The halving is in layer 1 and the feedback follows that same layer, which is number 2
    // counted from one. The injection is thus tested at the halved rate.
    d.subsample = {1};
    d.self_cond = 2;
    fill_model(f, d);
    TempDir dir;
    ModelPtr m = load(f, dir);
    ASSERT_TRUE(m);
    const auto &g = static_cast<const Granite5CtcModel &>(*m);
    engine_test::SessionPtr sp = engine_test::open_session(m.get());
    auto &s = static_cast<Granite5CtcSession &>(*sp);
    const Reference ref{f, g};
    // Stacked frames 8 (whole blocks), 7 (an odd halving, a last block of
    // one frame at the halved rate) and 3 (under one block).
    const int hop = g.hp.hop_length;
    std::vector<std::vector<float>> feats;
    std::vector<int32_t> frames;
    for (int stacked : {8, 7, 3}) {
        SCOPED_TRACE(stacked);
        // A stacked frame covers two hops, so 8 stacked frames need 16 hops of samples. The
        // assertion on T below guards this sum.
        const std::vector<float> x = clip(2 * stacked * hop, uint32_t(stacked));
        std::vector<float> one;
        int32_t T = 0;
        ASSERT_EQ(auralith::granite5_ctc::compute_features(g.frontend, g.hp, x.data(), int64_t(x.size()), 1, one, T),
                  AURALITH_STATUS_OK);
        ASSERT_EQ(T, stacked);
        // run_encoder takes no features as an argument; the session's field is its input and must
        // be filled before the call.
        s.features = one;
        auralith::granite5_ctc::Granite5CtcEncoderGraph eg;
        // Empty lengths stand for one utterance without padding.
        ASSERT_EQ(auralith::granite5_ctc::run_encoder(s, g, T, {}, eg), AURALITH_STATUS_OK);
        ASSERT_EQ(eg.t_out, T / 2);
        std::vector<float> got(size_t(ggml_nelements(eg.logits)));
        ggml_backend_tensor_get(eg.logits, got.data(), 0, got.size() * sizeof(float));
        EXPECT_LT(graph_compare::worst_error(Vec(got.begin(), got.end()), ref.scores(one, T)), 1e-4);
        feats.push_back(one);
        frames.push_back(T);
    }
    // All three in one padded graph: each utterance's own frames as alone.
    const int32_t width = g.hp.input_dim, T = 8;
    // Each utterance gets a slot of width * 8 floats. A shorter one fills the front of its slot
    // and leaves zeros behind it.
    s.features.assign(size_t(width) * T * feats.size(), 0.0f);
    for (size_t i = 0; i < feats.size(); ++i)
        std::copy(feats[i].begin(), feats[i].end(), s.features.begin() + std::ptrdiff_t(i * width * T));
    auralith::granite5_ctc::Granite5CtcEncoderGraph eg;
    ASSERT_EQ(auralith::granite5_ctc::run_encoder(s, g, T, frames, eg), AURALITH_STATUS_OK);
    // 8, 7 and 3 frames halve to 4, 3 and 1 by integer division.
    EXPECT_EQ(eg.lengths, (std::vector<int32_t>{4, 3, 1}));
    const int V = g.hp.output_dim;
    std::vector<float> all(size_t(ggml_nelements(eg.logits)));
    ggml_backend_tensor_get(eg.logits, all.data(), 0, all.size() * sizeof(float));
    for (size_t i = 0; i < feats.size(); ++i) {
        SCOPED_TRACE(i);
        const int32_t n = eg.lengths[i];
        // Utterances lie t_out frames apart, here 4, so the third starts at frame 8 and has that
        // one frame compared. The rows past an utterance's length come from padding and are left
        // out.
        const Vec got(all.begin() + std::ptrdiff_t(i * V * eg.t_out),
                      all.begin() + std::ptrdiff_t((i * eg.t_out + n) * V));
        EXPECT_LT(graph_compare::worst_error(got, ref.scores(feats[i], frames[i])), 1e-4);
    }
    // Three stacked frames halved twice do not last: no graph.
    Dims deep = d;
    // 3 frames halve to 1 in block 0, and 1 halves to 0 in block 1, the block that the message
    // names.
    deep.subsample = {0, 1};
    File f2;
    fill_model(f2, deep);
    ModelPtr m2 = load(f2, dir);
    ASSERT_TRUE(m2);
    // The session was opened on the first model. It is pointed at the second for one call and set
    // back below, so that it ends with the model it began with.
    s.model = m2.get();
    s.features = feats[2];
    LogCapture log;
    EXPECT_EQ(auralith::granite5_ctc::run_encoder(s, static_cast<const Granite5CtcModel &>(*m2), 3, {}, eg),
              AURALITH_STATUS_GGUF_LOAD_ERROR);
    EXPECT_TRUE(log.contains(AURALITH_LOG_ERROR, "collapses to 0 frames at subsampling block 1 (T_enc=3)"))
        << log.joined();
    s.model = m.get();
}

TEST(Granite5CtcEncoder, HalfPrecisionWeightsStayNearTheReference) {
    File f;
    Dims d;
    d.subsample = {1};
    // Half precision keeps 11 significant bits, a relative error of up to about 0.05 percent in a
    // weight, and it adds up through the layers. Hence the limit of 2e-2 below, where full
    // precision is held to 1e-4.
    fill_model(f, d, GGML_TYPE_F16);
    TempDir dir;
    ModelPtr m = load(f, dir);
    ASSERT_TRUE(m);
    const auto &g = static_cast<const Granite5CtcModel &>(*m);
    engine_test::SessionPtr sp = engine_test::open_session(m.get());
    auto &s = static_cast<Granite5CtcSession &>(*sp);
    // 14 log-mel frames make 7 stacked ones, so the odd halving is covered here too.
    const std::vector<float> x = clip(2 * 7 * g.hp.hop_length, 7);
    int32_t T = 0;
    ASSERT_EQ(auralith::granite5_ctc::compute_features(g.frontend, g.hp, x.data(), int64_t(x.size()), 1, s.features, T),
              AURALITH_STATUS_OK);
    // Copied before the run, so the reference gets the features as computed, whatever the run does
    // with the session's buffer.
    const std::vector<float> feats = s.features;
    auralith::granite5_ctc::Granite5CtcEncoderGraph eg;
    ASSERT_EQ(auralith::granite5_ctc::run_encoder(s, g, T, {}, eg), AURALITH_STATUS_OK);
    std::vector<float> got(size_t(ggml_nelements(eg.logits)));
    ggml_backend_tensor_get(eg.logits, got.data(), 0, got.size() * sizeof(float));
    // The reference reads the weights before their rounding to half precision.
    EXPECT_LT(graph_compare::worst_error(Vec(got.begin(), got.end()), Reference{f, g}.scores(feats, T)), 2e-2);
}

// Scores made by hand go straight into the decoder, so the merge rules are tested apart from the
// encoder.
TEST(Granite5CtcDecode, RepeatsMergeBlanksSeparateAndWhiteSpaceCollapses) {
    File f;
    fill_model(f, {});
    TempDir dir;
    ModelPtr m = load(f, dir);
    ASSERT_TRUE(m);
    const auto &g = static_cast<const Granite5CtcModel &>(*m);
    engine_test::SessionPtr sp = engine_test::open_session(m.get());
    auto &s = static_cast<Granite5CtcSession &>(*sp);
    const int V = classes(), a = 1, b = 2;
    // Builds one row of V scores per frame, 5 for the wanted class and 0 for the others, so the
    // best class is never a tie.
    auto frames_of = [&](const std::vector<int> &best) {
        std::vector<float> sc(best.size() * size_t(V), 0.0f);
        for (size_t t = 0; t < best.size(); ++t) sc[t * size_t(V) + size_t(best[t])] = 5.0f;
        return sc;
    };
    // The first two a merge, the blank keeps the third a apart, and the two b merge: six frames
    // give a, a, b.
    const std::vector<float> sc = frames_of({a, a, blank(), a, b, b});
    auralith::granite5_ctc::decode_logits(s, g, sc.data(), 6, V, 1500, -1);
    ASSERT_EQ(s.tokens.size(), 3u);
    EXPECT_EQ(s.tokens[0].id, a);
    EXPECT_EQ(s.tokens[1].id, a);
    EXPECT_EQ(s.tokens[2].id, b);
    // The score is a softmax probability: e^5, about 148.4, against V - 1 classes at 1 each, so
    // about 0.961 with 7 classes. Both frames of this token have the same value, so the check does
    // not tell how a run of frames is combined.
    EXPECT_NEAR(s.tokens[0].score, std::exp(5.0) / (std::exp(5.0) + V - 1), 1e-6);
    // The raw text keeps the space the first token brings along; the final text drops it.
    EXPECT_EQ(s.raw_text, " a a b");
    EXPECT_EQ(s.text, "a a b");
    ASSERT_EQ(s.segments.size(), 1u);
    // The segment ends at the 1500 passed in, not at a time worked out from the six frames.
    EXPECT_EQ(s.segments[0].t1_ms, 1500);
    EXPECT_EQ(s.segments[0].n_tokens, 3);
    const std::vector<float> blanks = frames_of({blank(), blank()});
    // The same session decodes again, so the tokens and the segment of the first call must be gone
    // afterwards.
    auralith::granite5_ctc::decode_logits(s, g, blanks.data(), 2, V, 800, -1);
    EXPECT_TRUE(s.tokens.empty());
    EXPECT_TRUE(s.segments.empty());
    // Blanks alone are a finished result with an empty text, not a failed run.
    EXPECT_TRUE(s.has_result);
    EXPECT_EQ(s.text, "");
}

TEST(Granite5CtcRun, BatchesEqualSerialRunsOnEveryRoad) {
    File f;
    fill_model(f, {});
    TempDir dir;
    ModelPtr m = load(f, dir);
    ASSERT_TRUE(m);
    engine_test::SessionPtr s = engine_test::open_session(m.get());
    // The lengths differ and are not sorted, so the batch needs padding and the results must still
    // come back in the order given.
    const std::vector<std::vector<float>> clips = {clip(6400, 1), clip(2400, 2), clip(4000, 3)};
    // The serial runs use the same session as the batches after them, so the comparison also
    // covers state left over from an earlier run.
    const std::vector<auralith::UtteranceResult> serial = engine_test::serial_results(s.get(), clips);
    for (const auto &u : serial) EXPECT_EQ(u.status, AURALITH_STATUS_OK);
    auto batch = [&](const std::vector<std::vector<float>> &c) {
        return engine_test::run_batch_hook(
            auralith::granite5_ctc::run_batch, [](bool) {}, s.get(), c, false);
    };
    const engine_test::BatchOutcome padded = batch(clips);
    EXPECT_EQ(padded.status, AURALITH_STATUS_OK);
    engine_test::expect_same(padded.results, serial);
    // An utterance without samples sends the batch one by one; it alone gets 1.
    std::vector<std::vector<float>> with_gap = clips;
    with_gap[1].clear();
    const engine_test::BatchOutcome gap = batch(with_gap);
    EXPECT_EQ(gap.status, AURALITH_STATUS_OK);
    ASSERT_EQ(gap.results.size(), 3u);
    EXPECT_EQ(gap.results[1].status, AURALITH_STATUS_INVALID_ARGUMENT);
    engine_test::expect_same(gap.results[0], serial[0]);
    engine_test::expect_same(gap.results[2], serial[2]);
    // A stop asked before the first row: 13 and no results.
    engine_test::AbortAfter stop{1};
    // The session holds a pointer to stop, so stop must live through the batch. This case comes
    // last because the callback stays set and could stop later runs too.
    auralith_session_set_abort_callback(s.get(), &engine_test::AbortAfter::ask, &stop);
    const engine_test::BatchOutcome stopped = batch(clips);
    EXPECT_EQ(stopped.status, AURALITH_STATUS_ABORTED);
    EXPECT_TRUE(stopped.results.empty());
}

TEST(Granite5CtcDumps, DumpsEveryStage) {
    const char *dir = fresh_dump_dir();
    // The directory comes from the environment. Without it there is nothing to inspect, so the
    // test is skipped and does not fail.
    if (!dir) GTEST_SKIP() << "AURALITH_DUMP_DIR is not set";
    File f;
    fill_model(f, {});
    TempDir tmp;
    ModelPtr m = load(f, tmp);
    ASSERT_TRUE(m);
    engine_test::SessionPtr s = engine_test::open_session(m.get());
    ASSERT_EQ(engine_test::run_once(s.get(), clip(3200, 1)).status, AURALITH_STATUS_OK);
    // The batched road is dumped as well: two clips, counted from 0, so the stage ending in b1
    // belongs to the second.
    const auto clips = std::vector<std::vector<float>>{clip(3200, 2), clip(1600, 3)};
    ASSERT_EQ(engine_test::run_batch_hook(
                  auralith::granite5_ctc::run_batch, [](bool) {}, s.get(), clips, false)
                  .status,
              AURALITH_STATUS_OK);
    expect_stages(dumped_stages(dir), {{"mel.in", "encoder"},
                                       {"enc.input_linear.out", "encoder"},
                                       {"enc.block.0.post_ff1", "encoder"},
                                       {"enc.block.1.post_ff2", "encoder"},
                                       {"enc.block.1.out", "encoder"},
                                       {"enc.ctc.mid_logits", "encoder"},
                                       {"enc.ctc.mid_injection", "encoder"},
                                       {"enc.out", "encoder"},
                                       {"enc.ctc_logits", "encoder"},
                                       {"dec.ctc_logits", "decoder.ctc_logits"},
                                       {"dec.ctc_logits.b1", "decoder.ctc_logits"}});
}

}  // namespace
