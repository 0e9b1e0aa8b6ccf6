// The granite_speech audio path on tiny random models against the
// double-precision reference: stacked features through the encoder (its
// captures and self-conditioning) and the Q-Former to the audio embeddings,
// for block-aligned, short and ragged clips.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "engine_handles.h"
#include "granite_speech.h"
#include "granite_speech_fixture.h"
#include "granite_speech_ref.h"
#include "log_capture.h"
#include "temp_dir.h"

namespace {

namespace gs = auralith::granite;
using granite_speech_test::Dims;
using granite_speech_test::ModelWriter;
using reference::Linear;
using reference::Vec;

// Widens the writer's floats to double, so the reference computes in double precision on the very
// weights the engine loads.
Vec values(ModelWriter &f, const std::string &name) {
    const std::vector<float> &v = f.values(name);
    return {v.begin(), v.end()};
}

// With bias false, b stays empty, as for the attention's q and kv below. The widths come from the
// caller and are not checked against the tensor's size, so a wrong pair would misread the matrix.
Linear lin(ModelWriter &f, const std::string &name, int in, int out, bool bias = true) {
    Linear l;
    l.w = values(f, name + ".weight");
    if (bias) l.b = values(f, name + ".bias");
    l.in = in;
    l.out = out;
    return l;
}

// Reads the weights back by tensor name from the writer that fill_model filled. Pass the same Dims
// as went into fill_model, since the shapes here are derived from them again and not read from the
// tensors.
reference::GraniteSpeechParams params_of(ModelWriter &f, const Dims &d) {
    reference::GraniteSpeechParams p;
    const int D = d.hidden, F = d.ff_mult * D, C = d.expansion * D, HD = d.heads * d.head_dim;
    // The cross attention reads the encoder's width once for its output and once more per capture:
    // hidden 32 with one capture gives Qe = 32 * (1 + 1) = 64.
    const int Q = d.prj_hidden, Qe = D * (1 + int(d.cat.size()));
    p.input = lin(f, "enc.input_linear", 2 * d.mels, D);
    // These two form the self-conditioning round trip, from the hidden width to the CTC vocabulary
    // and back. They sit outside the layer loop because the encoder has one pair, not one per
    // block.
    p.ctc = lin(f, "enc.ctc_proj", D, d.ctc);
    p.bypass = lin(f, "enc.ctc_bypass", d.ctc, D);
    for (int i = 0; i < d.enc_layers; ++i) {
        const std::string b = "enc.blocks." + std::to_string(i) + ".";
        reference::GraniteLayerParams l;
        l.d = D;
        l.inner = C;
        l.kernel = d.kernel;
        l.ff1_norm_w = values(f, b + "norm_ff1.weight");
        l.ff1_norm_b = values(f, b + "norm_ff1.bias");
        l.ff1_up = lin(f, b + "ff1.up", D, F);
        l.ff1_down = lin(f, b + "ff1.down", F, D);
        reference::ShawParams &a = l.attn;
        a.d = D;
        a.heads = d.heads;
        a.head_dim = d.head_dim;
        a.context = d.context;
        a.max_pos = d.max_pos;
        a.norm_w = values(f, b + "norm_attn.weight");
        a.norm_b = values(f, b + "norm_attn.bias");
        a.q = lin(f, b + "attn.q", D, HD, false);
        // Keys and values share one matrix, hence the output of 2 * HD. Splitting them in the
        // wrong order would swap their roles without any size error.
        a.kv = lin(f, b + "attn.kv", D, 2 * HD, false);
        a.out = lin(f, b + "attn.out", HD, D);
        a.pos_table = values(f, b + "attn.rel_pos_emb.weight");
        l.conv_norm_w = values(f, b + "norm_conv.weight");
        l.conv_norm_b = values(f, b + "norm_conv.bias");
        // The first pointwise step comes out at 2 * C, while the batch norm and the second
        // pointwise step work on C channels.
        l.pw1 = lin(f, b + "conv.pointwise1", D, 2 * C);
        l.dw = values(f, b + "conv.depthwise.weight");
        const Vec g = values(f, b + "conv.bn.weight"), beta = values(f, b + "conv.bn.bias");
        const Vec mean = values(f, b + "conv.bn.running_mean"), var = values(f, b + "conv.bn.running_var");
        for (int c = 0; c < C; ++c) {
            // Batch norm at inference is a fixed scale and shift per channel, so it is folded into
            // s * x + shift. With weight 2, variance 4, mean 3 and bias 1, s is about 1 and the
            // shift about -2: an input of 5 gives 3, the same as (5 - 3) / 2 * 2 + 1.
            const double s = g[size_t(c)] / std::sqrt(var[size_t(c)] + 1e-5);
            l.bn_scale.push_back(s);
            l.bn_shift.push_back(beta[size_t(c)] - s * mean[size_t(c)]);
        }
        l.pw2 = lin(f, b + "conv.pointwise2", C, D);
        l.ff2_norm_w = values(f, b + "norm_ff2.weight");
        l.ff2_norm_b = values(f, b + "norm_ff2.bias");
        l.ff2_up = lin(f, b + "ff2.up", D, F);
        l.ff2_down = lin(f, b + "ff2.down", F, D);
        l.post_norm_w = values(f, b + "norm_post.weight");
        l.post_norm_b = values(f, b + "norm_post.bias");
        p.layers.push_back(std::move(l));
    }
    // The order is kept as given, not sorted, since the columns of the cross attention's k and v
    // belong to particular captures.
    p.captures.assign(d.cat.begin(), d.cat.end());
    p.width = Q;
    p.heads = d.prj_heads;
    p.window = d.window;
    // Window 6 with downsample 2 gives 3 queries, the number of audio embeddings each window turns
    // into.
    p.queries = d.window / d.downsample;
    p.eps = 1e-12;
    p.query = values(f, "proj.query");
    p.query_norm_w = values(f, "proj.qformer.final_norm.weight");
    p.query_norm_b = values(f, "proj.qformer.final_norm.bias");
    for (int i = 0; i < d.prj_layers; ++i) {
        const std::string b = "proj.qformer.blocks." + std::to_string(i) + ".";
        reference::QFormerLayerParams l;
        l.self_q = lin(f, b + "self_attn.q", Q, Q);
        l.self_k = lin(f, b + "self_attn.k", Q, Q);
        l.self_v = lin(f, b + "self_attn.v", Q, Q);
        l.self_out = lin(f, b + "self_attn.out", Q, Q);
        l.self_norm_w = values(f, b + "norm_self_attn.weight");
        l.self_norm_b = values(f, b + "norm_self_attn.bias");
        l.cross_q = lin(f, b + "cross_attn.q", Q, Q);
        l.cross_k = lin(f, b + "cross_attn.k", Qe, Q);
        l.cross_v = lin(f, b + "cross_attn.v", Qe, Q);
        l.cross_out = lin(f, b + "cross_attn.out", Q, Q);
        l.cross_norm_w = values(f, b + "norm_cross_attn.weight");
        l.cross_norm_b = values(f, b + "norm_cross_attn.bias");
        l.up = lin(f, b + "ffn.up", Q, d.prj_intermediate);
        l.down = lin(f, b + "ffn.down", d.prj_intermediate, Q);
        l.ffn_norm_w = values(f, b + "norm_ffn.weight");
        l.ffn_norm_b = values(f, b + "norm_ffn.bias");
        p.qformer.push_back(std::move(l));
    }
    p.out = lin(f, "proj.linear", Q, d.dec_hidden);
    return p;
}

// Largest absolute error over the largest reference value, so entries near zero do not blow up the
// ratio: got {1, 2.002} against {1, 2} gives 0.002 / 2 = 0.001. A size mismatch returns infinity,
// which fails any tolerance; the floor of 1e-30 keeps an all-zero reference from dividing by zero.
double rel_error(const std::vector<float> &got, const Vec &want) {
    if (got.size() != want.size()) return INFINITY;
    double worst = 0, scale = 0;
    for (size_t i = 0; i < got.size(); ++i) {
        worst = std::max(worst, std::fabs(double(got[i]) - want[i]));
        scale = std::max(scale, std::fabs(want[i]));
    }
    return worst / std::max(scale, 1e-30);
}

struct Case {
    const char *name;
    int enc_layers;
    std::vector<int32_t> cat;
    int frames;
    // Matrices and convolutions have separate types because the q8_0 case quantizes the matrices
    // while its convolutions stay F16.
    ggml_type matrix = GGML_TYPE_F32, conv = GGML_TYPE_F32;
    double tol = 1e-4;
};

// GoogleTest finds this overload by argument-dependent lookup and prints the case's name instead
// of the struct's raw bytes.
void PrintTo(const Case &c, std::ostream *os) { *os << c.name; }

class GraniteAudioPath : public ::testing::TestWithParam<Case> {};

TEST_P(GraniteAudioPath, MatchesTheReference) {
    const Case &c = GetParam();
    Dims d;
    d.enc_layers = c.enc_layers;
    d.cat = c.cat;
    if (ggml_is_quantized(c.matrix)) {
        // Every matrix row a whole number of 32-value blocks.
        d.hidden = d.ctc = d.prj_hidden = d.dec_hidden = 32;
        // Heads times head size must still equal the hidden width or the load refuses the model: 1
        // * 32 here, 2 * 16 for the decoder below.
        d.heads = 1;
        d.head_dim = 32;
        // Two stacked frames of 16 bands make an input row of 32.
        d.mels = 16;
        d.prj_intermediate = d.intermediate = 64;
        d.dec_heads = 2;
        d.kv_heads = 1;
        d.dec_head_dim = 16;
    }
    ModelWriter file;
    granite_speech_test::fill_model(file, d, c.matrix, c.conv, 9);
    TempDir dir;
    engine_test::ModelPtr model;
    LogCapture log;
    ASSERT_EQ(engine_test::load_file(file, dir, model, "gs.gguf"), AURALITH_STATUS_OK) << log.joined();
    const auto &m = *static_cast<const gs::GraniteModel *>(model.get());
    engine_test::SessionPtr s = engine_test::open_session(model.get());

    std::mt19937 rng(5);
    std::normal_distribution<float> n01;
    // The case's frames are already stacked pairs, so each holds 2 * mels values and the front end
    // takes no part in this test.
    std::vector<float> feats(size_t(2 * d.mels) * c.frames);
    for (float &v : feats) v = n01(rng);
    std::vector<float> audio;
    int64_t us = 0;
    ASSERT_EQ(gs::granite_encode(*s, m, feats.data(), c.frames, "test", audio, us), AURALITH_STATUS_OK) << log.joined();

    // This must come after the quantized overrides of d, or the reference would be built with
    // other shapes than the file has.
    const reference::GraniteSpeechParams p = params_of(file, d);
    const Vec enc = reference::granite_speech_encoder(p, Vec(feats.begin(), feats.end()), c.frames);
    int n_audio = 0;
    const Vec want = reference::granite_speech_projector(p, enc, c.frames, n_audio);
    // Windows are rounded up and give 3 embeddings each: 10 frames make (10 + 5) / 6 = 2 windows
    // and 6 embeddings, and a single frame still makes 3.
    EXPECT_EQ(n_audio, (c.frames + d.window - 1) / d.window * 3);
    EXPECT_LT(rel_error(audio, want), c.tol);
}

// Context 4 and window 6: whole blocks and windows, a clip shorter than one
// block, ragged ones; captures in any order, one at the self-conditioned layer.
INSTANTIATE_TEST_SUITE_P(Shapes, GraniteAudioPath,
                         ::testing::Values(Case{"blocks_and_windows_whole", 2, {1}, 12},
                                           Case{"shorter_than_a_block", 2, {1}, 3}, Case{"ragged", 2, {1}, 10},
                                           Case{"no_captures", 2, {}, 7},
                                           Case{"four_layers_captures_3_1", 4, {3, 1}, 9},
                                           Case{"capture_at_the_middle", 4, {2}, 5}, Case{"one_frame", 1, {}, 1},
                                           // The reference reads the rounded weights; the products round the
                                           // activations too.
                                           Case{"f16", 2, {1}, 10, GGML_TYPE_F16, GGML_TYPE_F16, 2e-3},
                                           Case{"q8_0", 2, {1}, 10, GGML_TYPE_Q8_0, GGML_TYPE_F16, 3e-2}),
                         [](const auto &info) { return std::string(info.param.name); });

}  // namespace
