// The parakeet encoder against the double-precision FastConformer reference:
// norms, biases, scaling, subsampling variants and every attention geometry,
// and the paths that must agree (windowed and band with dense limits, direct
// and unfolded depthwise, widened and float32 pointwise, one and many
// threads). The VAD head against its reference too.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "auralith.h"
#include "dump_stages.h"
#include "engine_handles.h"
#include "fastconformer_reference.h"
#include "ggml-backend.h"
#include "ggml-cpu.h"
#include "log_capture.h"
#include "parakeet.h"
#include "parakeet_fixture.h"
#include "parakeet_graphs.h"
#include "parakeet_stream.h"
#include "runtime/graph_step.h"
#include "temp_dir.h"
#include "test_threads.h"

namespace pt = parakeet_test;
namespace pk = auralith::parakeet;
namespace ref = reference;

namespace {

using engine_test::ModelPtr;
using engine_test::SessionPtr;

// The file's floats are widened to the reference's doubles one by one, so both sides start from
// exactly the same weights and the comparison measures arithmetic, not rounding of the inputs.
ref::Vec values(pt::ParakeetFile &f, const std::string &name) {
    const std::vector<float> &v = f.values(name);
    return ref::Vec(v.begin(), v.end());
}
// An absent tensor becomes an empty vector, which stands for "no bias" in the reference
// parameters. A model with use_bias = false can thus go through the same loading code as one with
// biases.
ref::Vec maybe(pt::ParakeetFile &f, const std::string &name) { return f.find(name) ? values(f, name) : ref::Vec{}; }
// An empty `b` means the layer has no bias by design and the file is not asked for it; a non-empty
// `b` may still be absent, in which case maybe() leaves l.b empty. The weight is read without such
// a fallback.
ref::Linear linear(pt::ParakeetFile &f, const std::string &w, const std::string &b, int in, int out) {
    ref::Linear l;
    l.w = values(f, w);
    l.b = b.empty() ? ref::Vec{} : maybe(f, b);
    l.in = in;
    l.out = out;
    return l;
}

// The reference encoder of a fixture file, attention limits as the engine's
// geometry sets them for that model.
ref::FastConformerEncoder reference_encoder(pt::ParakeetFile &f, const pt::Dims &d, int left, int right) {
    ref::FastConformerEncoder e;
    const int D = d.d_model, F = d.d_ff, C = d.channels;
    // The attention style alone decides whether the subsampling is causal. The flag also goes into
    // subsampled_mels() below, because the mel count left after subsampling depends on it.
    const bool causal = d.att_style == "chunked_limited";
    ref::SubsamplingParams &s = e.sub;
    s.channels = C;
    s.d = D;
    s.causal = causal;
    const std::string pre = "enc.pre_encode.";
    s.conv0 = values(f, pre + "conv.0.weight"), s.conv0_b = values(f, pre + "conv.0.bias");
    s.conv2 = values(f, pre + "conv.2.weight"), s.conv2_b = values(f, pre + "conv.2.bias");
    s.conv3 = values(f, pre + "conv.3.weight"), s.conv3_b = values(f, pre + "conv.3.bias");
    s.conv5 = values(f, pre + "conv.5.weight"), s.conv5_b = values(f, pre + "conv.5.bias");
    s.conv6 = values(f, pre + "conv.6.weight"), s.conv6_b = values(f, pre + "conv.6.bias");
    // The projection takes all channels of a frame laid side by side, so its input width is the
    // channel count times the mels left after subsampling, and its output is the model width D.
    s.out = linear(f, pre + "out.weight", pre + "out.bias", int(C * pt::subsampled_mels(d.num_mels, causal)), D);
    e.xscaling = d.xscaling;
    // Kernel matrices are read only when the model has them, and the background pair only under
    // its own flag. With e.kernels left empty the reference has no kernel to apply.
    if (d.spk_kernels) {
        ref::SpeakerKernel k;
        k.first = linear(f, "enc.spk_kernel.0.0.weight", "enc.spk_kernel.0.0.bias", D, D);
        k.second = linear(f, "enc.spk_kernel.0.3.weight", "enc.spk_kernel.0.3.bias", D, D);
        k.background = d.bg_kernel;
        if (d.bg_kernel) {
            k.bg_first = linear(f, "enc.bg_spk_kernel.0.0.weight", "enc.bg_spk_kernel.0.0.bias", D, D);
            k.bg_second = linear(f, "enc.bg_spk_kernel.0.3.weight", "enc.bg_spk_kernel.0.3.bias", D, D);
        }
        e.kernels.push_back(k);
    }
    for (int i = 0; i < d.layers; ++i) {
        const std::string b = "enc.blocks." + std::to_string(i) + ".";
        ref::LayerParams l;
        l.d = D;
        l.ff = F;
        l.ff1_norm_w = values(f, b + "norm_ff1.weight"), l.ff1_norm_b = values(f, b + "norm_ff1.bias");
        l.ff2_norm_w = values(f, b + "norm_ff2.weight"), l.ff2_norm_b = values(f, b + "norm_ff2.bias");
        l.attn_norm_w = values(f, b + "norm_attn.weight"), l.attn_norm_b = values(f, b + "norm_attn.bias");
        l.conv_norm_w = values(f, b + "norm_conv.weight"), l.conv_norm_b = values(f, b + "norm_conv.bias");
        l.out_norm_w = values(f, b + "norm_out.weight"), l.out_norm_b = values(f, b + "norm_out.bias");
        l.ff1_1 = linear(f, b + "ff1.linear1.weight", b + "ff1.linear1.bias", D, F);
        l.ff1_2 = linear(f, b + "ff1.linear2.weight", b + "ff1.linear2.bias", F, D);
        l.ff2_1 = linear(f, b + "ff2.linear1.weight", b + "ff2.linear1.bias", D, F);
        l.ff2_2 = linear(f, b + "ff2.linear2.weight", b + "ff2.linear2.bias", F, D);
        ref::AttentionParams &a = l.attn;
        a.d = D;
        a.heads = d.heads;
        a.q = linear(f, b + "attn.linear_q.weight", b + "attn.linear_q.bias", D, D);
        a.k = linear(f, b + "attn.linear_k.weight", b + "attn.linear_k.bias", D, D);
        a.v = linear(f, b + "attn.linear_v.weight", b + "attn.linear_v.bias", D, D);
        a.out = linear(f, b + "attn.linear_out.weight", b + "attn.linear_out.bias", D, D);
        // The positional projection has no bias in these models; the empty name tells linear() not
        // to look for one.
        a.pos = linear(f, b + "attn.linear_pos.weight", "", D, D);
        a.bias_u = values(f, b + "attn.pos_bias_u"), a.bias_v = values(f, b + "attn.pos_bias_v");
        // The limits come from the caller and not from d.att_left and d.att_right. A chunked model
        // with d.att_left = 2 and d.att_right = 1 is passed -1, -1 here, and the caller expresses
        // its limits through score_mask instead.
        a.att_left = left;
        a.att_right = right;
        ref::ConvModuleParams &c = l.conv;
        c.d = D;
        c.kernel = d.conv_kernel;
        c.pw1 = values(f, b + "conv.pointwise1.weight"), c.pw1_b = maybe(f, b + "conv.pointwise1.bias");
        c.dw = values(f, b + "conv.depthwise.weight"), c.dw_b = maybe(f, b + "conv.depthwise.bias");
        c.pw2 = values(f, b + "conv.pointwise2.weight"), c.pw2_b = maybe(f, b + "conv.pointwise2.bias");
        c.layer_norm = d.layer_norm;
        // Both norms live under the conv.bn names, so the tensor names do not tell which one a
        // file holds; d.layer_norm does. Batch norm has its running mean and variance as well, and
        // these are folded with weight and bias into one scale and one shift per channel.
        if (d.layer_norm) {
            c.ln_w = values(f, b + "conv.bn.weight");
            c.ln_b = values(f, b + "conv.bn.bias");
        } else {
            ref::fold_batch_norm(values(f, b + "conv.bn.weight"), values(f, b + "conv.bn.bias"),
                                 values(f, b + "conv.bn.running_mean"), values(f, b + "conv.bn.running_var"),
                                 c.bn_scale, c.bn_shift);
        }
        // `a` and `c` are references into `l`, so nothing may be written through them after this
        // move. They are bound again to a new `l` on the next turn of the loop.
        e.layers.push_back(std::move(l));
    }
    return e;
}

// What one run leaves behind, copied out of its session. The features are kept next to the encoder
// output so that the reference can start from the engine's own mel values; differences in the
// audio front end then stay out of the encoder comparison.
struct Encoded {
    std::vector<float> features;  // [mels][frames]
    int32_t frames = 0;
    std::vector<float> out;  // [T][D]
};

// Each call opens its own session and closes it on return, so two calls on one model share no
// session state and may differ in thread count. The checks are EXPECT and not ASSERT because
// gtest's ASSERT macros return without a value and do not compile in a function that returns one.
Encoded encode(auralith_model *m, const std::vector<float> &audio, int32_t threads = 2) {
    auralith_session_params p;
    auralith_session_params_init(&p);
    p.n_threads = threads;
    p.precision = 1;
    auralith_session *raw = nullptr;
    EXPECT_EQ(auralith_session_init(m, &p, &raw), AURALITH_STATUS_OK);
    SessionPtr s(raw);
    auralith_run_params rp;
    auralith_run_params_init(&rp);
    EXPECT_EQ(auralith_run(s.get(), audio.data(), int(audio.size()), &rp), AURALITH_STATUS_OK);
    auto *ps = static_cast<pk::ParakeetSession *>(s.get());
    Encoded e;
    // features and enc_host are members of the session, which `s` frees when this function
    // returns, so they have to be copied and not referred to.
    e.features = ps->features;
    const auto *pm = static_cast<const pk::ParakeetModel *>(m);
    // The features are one flat [mels][frames] block, so the frame count is recovered by division:
    // 8000 values at 80 mels would be 100 frames.
    e.frames = int32_t(e.features.size() / size_t(pm->hp.fe.num_mels));
    e.out = ps->enc_host;
    return e;
}

// The largest error relative to max(1, |want|); infinite for a size mismatch
// or a value that is not finite.
double max_diff(const std::vector<float> &a, const ref::Vec &b) {
    // Infinity fails each EXPECT_LT in these tests, so a wrong shape is reported as a plain
    // mismatch and no element past the shorter vector is read. Two empty vectors have equal sizes
    // and give 0, which is why callers also check that there was output.
    if (a.size() != b.size()) return INFINITY;
    double m = 0;
    for (size_t i = 0; i < a.size(); ++i) {
        // A NaN has to be caught here: std::max(m, NaN) compares false and returns m, so without
        // this test a NaN in the output would vanish from the result.
        if (!std::isfinite(a[i])) return INFINITY;
        // The divisor is at least 1, so small values are judged by absolute error and large ones
        // by relative error. Want 200 and got 200.02 gives 0.02 / 200 = 1e-4; want 0.001 and got
        // 0.002 gives 0.001 / 1 = 1e-3.
        m = std::max(m, std::abs(double(a[i]) - b[i]) / std::max(1.0, std::abs(b[i])));
    }
    return m;
}
// The second argument supplies the scale, so the run taken as the yardstick belongs there and the
// one under test comes first.
double max_diff(const std::vector<float> &a, const std::vector<float> &b) {
    return max_diff(a, ref::Vec(b.begin(), b.end()));
}

// Float32 against double: the subsampling stage alone already differs by
// about 1e-4 of its own scale, and x sqrt(d) and the layers carry that on.
constexpr double kF32Tolerance = 3e-4;

// gtest builds a new fixture object for each test, so each test gets its own `dir` and the default
// file name can be used again from test to test.
class ParakeetNumeric : public testing::Test {
protected:
    TempDir dir;
    // Writes the fixture file and loads it through the public entry point. The model that `m` held
    // before is freed by the reset, so sessions opened on it must be closed by then. raw starts as
    // null, so a load that sets no model leaves `m` empty.
    auralith_status load(pt::ParakeetFile &f, ModelPtr &m, const std::string &name = "m.gguf") {
        const std::string path = dir.file(name);
        // A failed write returns before `m` is touched and is reported as a missing file, so the
        // caller's check on the status covers it too.
        if (!f.write(path)) return AURALITH_STATUS_FILE_NOT_FOUND;
        auralith_model *raw = nullptr;
        const auralith_status s = auralith_model_load_file(path.c_str(), nullptr, &raw);
        m.reset(raw);
        return s;
    }
    void chunk_against_whole(ggml_type conv, double tolerance);
    // The cache-aware default model, float32 matrices and `conv` kernels; null when it does not load.
    const pk::ParakeetModel *cache_aware_model(ggml_type conv, const std::string &name, pt::Dims &d, ModelPtr &m) {
        // `d` is an output: the caller gets the dimensions the file was filled with, which it
        // needs for sizing its tensors. It is set before the load and so is valid even when null
        // is returned.
        d = pt::cache_aware(pt::Dims{});
        pt::ParakeetFile f;
        pt::fill_model(f, d, GGML_TYPE_F32, conv, 61);
        if (load(f, m, name) != AURALITH_STATUS_OK) return nullptr;
        // The pointer is borrowed from `m` and is good only while `m` holds this model.
        return static_cast<const pk::ParakeetModel *>(m.get());
    }
};

// Variants of norm, bias, scaling, depth and subsampling against the reference.
TEST_F(ParakeetNumeric, EncoderMatchesTheReference) {
    struct Case {
        const char *name;
        pt::Dims d;
        // Audio length in tenths of a second. It is multiplied by 1600 samples below, so 10 gives
        // 16000 samples and 45 gives 72000.
        int seconds_x10;
        int left, right;  // the limits the geometry gives
        // True for the chunked cases. Their limits cannot be written as a fixed left and right
        // distance, since what a frame may see depends on its place in the chunk; the reference
        // gets -1, -1 and an explicit mask.
        bool chunk_mask;
    };
    std::vector<Case> cases;
    {
        pt::Dims d;
        // push_back copies `d`, so the changes made to it afterwards build the second case and
        // leave this one as it is.
        cases.push_back({"batch norm, bias, xscaling, full", d, 10, -1, -1, false});
        d.layer_norm = true;
        d.use_bias = false;
        d.xscaling = false;
        d.layers = 2;
        cases.push_back({"layer norm, no bias, two layers", d, 10, -1, -1, false});
        pt::Dims band;
        band.att_left = 3;
        band.att_right = 5;
        cases.push_back({"band (right past left)", band, 10, 3, 5, false});
        // The same dimensions are used for two cases that differ only in audio length. It is the
        // length that moves the engine from the band path to the windowed one, and the reference
        // limits stay 4 and 4 for both.
        pt::Dims win;
        win.att_left = 4;
        win.att_right = 4;
        cases.push_back({"band, window wider than T", win, 10, 4, 4, false});
        cases.push_back({"windowed", win, 40, 4, 4, false});
        // Left 2 and right 1 give chunks of 2 frames. Again one set of dimensions serves a short
        // and a long input, to reach the dense and the windowed form of the same mask.
        pt::Dims chunked;
        chunked.att_style = "chunked_limited";
        chunked.att_left = 2;
        chunked.att_right = 1;
        cases.push_back({"chunked dense, causal subsampling", chunked, 10, -1, -1, true});
        cases.push_back({"chunked windowed", chunked, 45, -1, -1, true});
    }
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        pt::ParakeetFile f;
        pt::fill_model(f, c.d, GGML_TYPE_F32, GGML_TYPE_F32, 21);
        // Declared inside the loop so that the model is freed before the next case writes its file
        // under the same name.
        ModelPtr m;
        ASSERT_EQ(load(f, m), AURALITH_STATUS_OK);
        const std::vector<float> audio = pt::test_audio(size_t(c.seconds_x10) * 1600);
        const Encoded e = encode(m.get(), audio);
        ref::FastConformerEncoder r = reference_encoder(f, c.d, c.left, c.right);
        int t_out = 0;
        ref::Vec feats(e.features.begin(), e.features.end());
        // The mask is T by T, and T is known only after subsampling, so the reference subsampling
        // runs once here just to obtain it. t_out merely receives that call's last output and is
        // overwritten by the full encoder below.
        if (c.chunk_mask) {
            // chunk R + 1 with floor(L / chunk) chunks of history.
            int tmp = 0;
            ref::subsampling(r.sub, feats, e.frames, c.d.num_mels, 1, tmp, t_out);
            std::vector<float> mask(size_t(tmp) * tmp);
            // With att_right = 1 and att_left = 2 the chunk is 2 frames and the history 2 / 2 = 1
            // chunk. Frames 4 and 5 form one chunk and both see frames 2 to 5: frame 4 looks one
            // frame ahead, frame 5 none.
            const int chunk = c.d.att_right + 1;
            pk::fill_dense_chunk_mask(mask.data(), tmp, chunk, c.d.att_left / chunk);
            r.score_mask.assign(mask.begin(), mask.end());
            const auto *pm = static_cast<const pk::ParakeetModel *>(m.get());
            const pk::AttentionGeometry g = pk::parakeet_attention_geometry(pm->hp, tmp, false);
            // Comparing the two truth values checks both directions: the 1 second case must not be
            // windowed and the 4.5 second case must be. Without it a change in the geometry's
            // threshold could leave one of the two paths untested while the numbers still agreed.
            EXPECT_EQ(g.kind == pk::AttentionKind::windowed, c.seconds_x10 > 40) << tmp;
        }
        const ref::Vec want = reference::fastconformer_encoder(r, feats, e.frames, c.d.num_mels, t_out);
        // An empty output would match an empty reference with a difference of 0, so some frames
        // are required first.
        EXPECT_GT(t_out, 0);
        EXPECT_LT(max_diff(e.out, want), kF32Tolerance);
        // This check is tied to the case's exact name; if the case is renamed, the name here has
        // to follow or the check is skipped. "chunked windowed" does not match and has its
        // geometry checked in the mask branch above.
        if (std::string(c.name) == "windowed") {
            const auto *pm = static_cast<const pk::ParakeetModel *>(m.get());
            EXPECT_EQ(pk::parakeet_attention_geometry(pm->hp, t_out, false).kind, pk::AttentionKind::windowed);
        }
    }
}

// Half-precision pointwise kernels widened in the graph compute what their float32
// values give; the direct and the unfolded depthwise convolution agree; one
// thread and many give the same frames.
TEST_F(ParakeetNumeric, PathsThatMustAgree) {
    pt::Dims d;
    d.layers = 2;
    pt::ParakeetFile f16;
    pt::fill_model(f16, d, GGML_TYPE_F32, GGML_TYPE_F16, 31);
    ModelPtr m;
    ASSERT_EQ(load(f16, m), AURALITH_STATUS_OK);
    const std::vector<float> audio = pt::test_audio(16000);
    const Encoded promoted = encode(m.get(), audio);
    // The reference is built from the half-precision file itself, so the expected output rests on
    // the values this model was given and not on those of the float32 file below.
    ref::FastConformerEncoder r = reference_encoder(f16, d, -1, -1);
    int t_out = 0;
    const ref::Vec want = ref::fastconformer_encoder(r, ref::Vec(promoted.features.begin(), promoted.features.end()),
                                                     promoted.frames, d.num_mels, t_out);
    EXPECT_LT(max_diff(promoted.out, want), kF32Tolerance);

    // Float32 kernels: half-precision ones would take half-precision columns
    // on the unfolded road.
    pt::ParakeetFile f32;
    pt::fill_model(f32, d, GGML_TYPE_F32, GGML_TYPE_F32, 31);
    // A second file name leaves the first file alone while `m` still holds the model loaded from
    // it. After this call that model is gone; `promoted` holds its own copies.
    ASSERT_EQ(load(f32, m, "f32.gguf"), AURALITH_STATUS_OK);
    const Encoded direct = encode(m.get(), audio);
    ::setenv("AURALITH_CONV_NO_DIRECT_DW", "1", 1);
    // The variable belongs to the whole process, so it is set around this one call. Left in place,
    // it would also apply to the thread comparison below and to tests that run later.
    const Encoded unfolded = encode(m.get(), audio);
    ::unsetenv("AURALITH_CONV_NO_DIRECT_DW");
    // Both sides are float32 runs on the same weights, so the bound is 30 times tighter than the
    // one against the double reference.
    EXPECT_LT(max_diff(unfolded.out, direct.out), 1e-5);

    // The audio and the model are the same in both calls and only the thread count differs, so a
    // gap here points at how work is split between threads.
    const Encoded one = encode(m.get(), audio, 1);
    const Encoded many = encode(m.get(), audio, engine_test::many_threads());
    EXPECT_LT(max_diff(one.out, many.out), 1e-5);
}

TEST_F(ParakeetNumeric, VadHeadMatchesTheReference) {
    pt::Dims d;
    d.vad = true;
    pt::ParakeetFile f;
    pt::fill_model(f, d, GGML_TYPE_F32, GGML_TYPE_F32, 41);
    ModelPtr m;
    ASSERT_EQ(load(f, m), AURALITH_STATUS_OK);
    const auto *pm = static_cast<const pk::ParakeetModel *>(m.get());
    const std::vector<float> audio = pt::test_audio(16000);
    const Encoded e = encode(m.get(), audio);

    // The third field turns off data allocation: the context holds only tensor descriptions and
    // the graph, for which 64 MiB is the limit. The data gets its memory from the backend buffer
    // below.
    ggml_init_params ip = {64 << 20, nullptr, true};
    ggml_context *ctx = ggml_init(ip);
    pk::ParakeetVadGraph g;
    pk::parakeet_vad_graph(g, ctx, pm->w, pm->hp, e.frames, "CPU");
    ASSERT_NE(g.graph, nullptr);
    ggml_backend_t cpu = ggml_backend_cpu_init();
    // The order is fixed: build the graph, then allocate, then set inputs. This call gives memory
    // to the tensors that exist in the context at that moment, and the inputs cannot be written
    // before they have some.
    ggml_backend_buffer_t buf = ggml_backend_alloc_ctx_tensors(ctx, cpu);
    ASSERT_NE(buf, nullptr);
    // The features go in as encode() returned them. The graph was built for e.frames, so the byte
    // count fits mel_in.
    ggml_backend_tensor_set(g.mel_in, e.features.data(), 0, e.features.size() * sizeof(float));
    ASSERT_EQ(ggml_backend_graph_compute(cpu, g.graph), GGML_STATUS_SUCCESS);
    std::vector<float> prob(size_t(ggml_nelements(g.prob)));
    ggml_backend_tensor_get(g.prob, prob.data(), 0, prob.size() * sizeof(float));

    // Only the subsampling part of this encoder is used. The head reads the subsampled frames
    // directly, so the reference skips the encoder layers.
    ref::FastConformerEncoder r = reference_encoder(f, d, -1, -1);
    int t_out = 0, f_out = 0;
    const ref::Vec x =
        ref::subsampling(r.sub, ref::Vec(e.features.begin(), e.features.end()), e.frames, d.num_mels, 1, t_out, f_out);
    const ref::Vec want = ref::vad_head(x, d.d_model, t_out, values(f, "vad.proj.weight"), values(f, "vad.proj.bias"),
                                        values(f, "vad.ctx.weight"), values(f, "vad.ctx.bias"), d.vad_kernel,
                                        values(f, "vad.out.weight"), f.values("vad.out.bias")[0]);
    EXPECT_LT(max_diff(prob, want), 1e-5);
    // The buffer is freed before the backend it came from. The context holds no tensor data of its
    // own and can go last.
    ggml_backend_buffer_free(buf);
    ggml_backend_free(cpu);
    ggml_free(ctx);
}

// Speaker kernels: without supervision the speaker term sees every frame and
// the background term is its constant; with multi-talker supervision the
// kept frames are gathered and both masks follow them.
TEST_F(ParakeetNumeric, SpeakerKernelsAndTheMultiTalkerGather) {
    pt::Dims d;
    d.spk_kernels = true;
    d.bg_kernel = true;
    pt::ParakeetFile f;
    pt::fill_model(f, d, GGML_TYPE_F32, GGML_TYPE_F32, 51);
    ModelPtr m;
    ASSERT_EQ(load(f, m), AURALITH_STATUS_OK);
    const auto *pm = static_cast<const pk::ParakeetModel *>(m.get());
    ASSERT_EQ(pm->w.spk_kernels.size(), 1u);
    EXPECT_TRUE(pm->w.spk_kernels[0].background);
    const std::vector<float> audio = pt::test_audio(16000);
    const Encoded plain = encode(m.get(), audio);
    ref::FastConformerEncoder r = reference_encoder(f, d, -1, -1);
    int t_out = 0;
    const ref::Vec feats(plain.features.begin(), plain.features.end());
    // Two more residual products carry the subsampling's error further.
    constexpr double kKernelTolerance = 6e-4;
    EXPECT_LT(max_diff(plain.out, ref::fastconformer_encoder(r, feats, plain.frames, d.num_mels, t_out)),
              kKernelTolerance);

    // encode() has no way to pass supervision, so the session is opened by hand and run through
    // the internal single-utterance entry point.
    auralith_session_params sp;
    auralith_session_params_init(&sp);
    sp.precision = 1;
    auralith_session *raw = nullptr;
    ASSERT_EQ(auralith_session_init(m.get(), &sp, &raw), AURALITH_STATUS_OK);
    SessionPtr s(raw);
    auto *ps = static_cast<pk::ParakeetSession *>(raw);
    pk::SpeakerSupervision sup;
    sup.mode = 1;
    // Fewer activities than frames: right-aligned over ones; one kept index
    // past the frames is dropped.
    sup.speaker = {0.0f, 1.0f, 0.5f, 0.25f};
    sup.background = {1.0f, 0.0f, 0.75f, 0.5f};
    sup.keep = {0, 2, 3, 9, 10, 11, 12, 400};
    ASSERT_EQ(pk::parakeet_run_single(*ps, *pm, audio.data(), int(audio.size()), nullptr, &sup), AURALITH_STATUS_OK);
    const int32_t frames = plain.frames;
    int pre_t = 0, f_out = 0;
    // The masks cover the frames before the gather, so their length pre_t comes from the
    // subsampling alone. f_out is needed for the call and not used further.
    ref::subsampling(r.sub, feats, frames, d.num_mels, 1, pre_t, f_out);
    // Defaults for frames that have no activity given: speaker 1, background 0. The four given
    // values fill the end. If pre_t is 13 they land on frames 9 to 12, so spk ends in 0, 1, 0.5,
    // 0.25 and bg in 1, 0, 0.75, 0.5.
    std::vector<double> spk(size_t(pre_t), 1.0), bg(size_t(pre_t), 0.0);
    for (size_t i = 0; i < 4; ++i) {
        spk[size_t(pre_t) - 4 + i] = sup.speaker[i];
        bg[size_t(pre_t) - 4 + i] = sup.background[i];
    }
    // The same list as sup.keep without 400. The masks are picked in this order, so each entry
    // stays with its frame. With pre_t = 13 the speaker mask becomes 1, 1, 1, 0, 1, 0.5, 0.25 and
    // the background mask 0, 0, 0, 1, 0, 0.75, 0.5.
    r.keep = {0, 2, 3, 9, 10, 11, 12};
    for (int k : r.keep) {
        r.spk_mask.push_back(spk[size_t(k)]);
        r.bg_mask.push_back(bg[size_t(k)]);
    }
    const ref::Vec want = ref::fastconformer_encoder(r, feats, frames, d.num_mels, t_out);
    // Eight indices were asked for and one lies past the end, so seven frames remain.
    EXPECT_EQ(t_out, 7);
    EXPECT_LT(max_diff(ps->enc_host, want), kKernelTolerance);

    // A model without kernels refuses multi-talker supervision.
    pt::ParakeetFile plain_file;
    pt::fill_model(plain_file, {}, GGML_TYPE_F32, GGML_TYPE_F32, 52);
    // A separate model, because `s` is still open on the first one and reusing `m` would free that
    // model under it.
    ModelPtr m2;
    ASSERT_EQ(load(plain_file, m2, "plain.gguf"), AURALITH_STATUS_OK);
    raw = nullptr;
    ASSERT_EQ(auralith_session_init(m2.get(), &sp, &raw), AURALITH_STATUS_OK);
    SessionPtr s2(raw);
    EXPECT_EQ(pk::parakeet_run_single(*static_cast<pk::ParakeetSession *>(raw),
                                      *static_cast<const pk::ParakeetModel *>(m2.get()), audio.data(),
                                      int(audio.size()), nullptr, &sup),
              AURALITH_STATUS_INVALID_ARGUMENT);
}

// One streaming chunk with zero caches that its mask hides computes what the
// whole-utterance encoder computes on the same frames; its cache outputs keep
// the chunk's last frames. Bad cache lists and a drop past the chunk refuse.
// Half-precision kernels too: the chunk takes their product as it is, the
// whole encoder their widened values, equal within half-precision rounding.
void ParakeetNumeric::chunk_against_whole(ggml_type conv, double tolerance) {
    pt::Dims d;
    ModelPtr m;
    // The two kernel types get different file names since both runs happen in one test and share
    // its directory.
    const pk::ParakeetModel *pm = cache_aware_model(conv, conv == GGML_TYPE_F32 ? "model.gguf" : "half.gguf", d, m);
    ASSERT_NE(pm, nullptr);
    // 33 mel frames become 5 encoder frames in this model, as the drop_extra message in the next
    // test states. C is the number of cached frames the streaming graph is given.
    const int32_t mel_frames = 33, C = 4, D = d.d_model;
    std::vector<float> feats(size_t(mel_frames) * size_t(d.num_mels));
    std::mt19937 rng(7);
    std::uniform_real_distribution<float> u(-1.0f, 1.0f);
    for (float &v : feats) v = u(rng);

    ggml_backend_t cpu = ggml_backend_cpu_init();
    // Builds, feeds and runs one of the two graphs on the same features. An ASSERT in here leaves
    // only the lambda; `out` then stays empty, which the checks after the two calls turn into a
    // failure.
    auto compute = [&](bool stream, std::vector<float> &out, std::vector<float> *cache_out) {
        ggml_init_params ip = {64 << 20, nullptr, true};
        ggml_context *ctx = ggml_init(ip);
        pk::ConformerEncoderGraph g;
        pk::ParakeetStreamCacheIO io;
        if (stream) {
            // One tensor per encoder layer, and this model has one. They are created in the same
            // context before the graph so that the graph can read them and the allocation below
            // covers them.
            io.ch_in = {ggml_new_tensor_2d(ctx, GGML_TYPE_F32, D, C)};
            io.tm_in = {ggml_new_tensor_2d(ctx, GGML_TYPE_F32, 2, D)};
            pk::parakeet_stream_encoder_graph(g, ctx, pm->w, pm->hp, mel_frames, 0, io, 0, "CPU", false);
        } else {
            pk::parakeet_encoder_graph(g, ctx, pm->w, pm->hp, mel_frames, 0, "CPU", nullptr, 1, false, false, 0);
        }
        ASSERT_NE(g.graph, nullptr);
        ggml_backend_buffer_t buf = ggml_backend_alloc_ctx_tensors(ctx, cpu);
        ASSERT_NE(buf, nullptr);
        ggml_backend_tensor_set(g.mel_in, feats.data(), 0, feats.size() * sizeof(float));
        const int32_t T = g.T;
        std::vector<float> inv, pos, mask;
        std::vector<float> dense(size_t(T) * T);
        // Chunks of 2 frames with 1 chunk of history. The whole encoder uses this T by T mask as
        // it is; the streaming pass sets the same values into a wider one.
        pk::fill_dense_chunk_mask(dense.data(), T, 2, 1);
        if (stream) {
            // Freshly allocated backend memory has no defined content, so the caches have to be
            // written even though the mask hides them.
            for (ggml_tensor *t : {io.ch_in[0], io.tm_in[0]}) {
                const std::vector<float> zeros(size_t(ggml_nelements(t)), 0.0f);
                ggml_backend_tensor_set(t, zeros.data(), 0, zeros.size() * sizeof(float));
            }
            // The keys are C cached frames followed by T new ones. The last query lies T + C - 1
            // frames after the oldest key and the first query T - 1 before the newest, which makes
            // 2T + C - 1 distances. With T = 5 and C = 4 that is 8 back, 4 ahead and 0 itself: 13
            // rows.
            reference::Vec table = reference::rel_pos_table(D, 2 * T + C - 1, T + C - 1);
            pos.assign(table.begin(), table.end());
            // Rows are queries and columns are keys. Everything starts at minus infinity, which
            // gives zero weight after a softmax, and the first C columns of each row stay so; this
            // is what hides the caches.
            mask.assign(size_t(C + T) * T, -INFINITY);
            // The dense mask moves right by C columns. With T = 5 and C = 4, query 1 and key 2 go
            // from dense[1 * 5 + 2] = 7 to mask[1 * 9 + 4 + 2] = 15.
            for (int32_t q = 0; q < T; ++q)
                for (int32_t k = 0; k < T; ++k) mask[size_t(q) * (C + T) + C + k] = dense[size_t(q) * T + k];
        } else {
            // Without caches the table follows from the geometry the graph itself chose, so it
            // fits the graph's positional input.
            pk::parakeet_pos_emb(g.geometry, D, inv, pos);
            mask = dense;
        }
        ggml_backend_tensor_set(g.pos_emb_in, pos.data(), 0, pos.size() * sizeof(float));
        ggml_backend_tensor_set(g.chunked_mask_in, mask.data(), 0, mask.size() * sizeof(float));
        ASSERT_EQ(ggml_backend_graph_compute(cpu, g.graph), GGML_STATUS_SUCCESS);
        out.resize(size_t(ggml_nelements(g.out)));
        ggml_backend_tensor_get(g.out, out.data(), 0, out.size() * sizeof(float));
        if (cache_out) {
            ASSERT_EQ(io.ch_out.size(), 1u);
            cache_out->resize(size_t(ggml_nelements(io.ch_out[0])));
            ggml_backend_tensor_get(io.ch_out[0], cache_out->data(), 0, cache_out->size() * sizeof(float));
            // The time cache comes out as long as it went in, 2 steps, so that it can serve as the
            // next chunk's input.
            EXPECT_EQ(io.tm_out[0]->ne[0], 2);
        }
        ggml_backend_buffer_free(buf);
        ggml_free(ctx);
    };
    std::vector<float> whole, chunk, cache;
    compute(false, whole, nullptr);
    compute(true, chunk, &cache);
    // Catches a first pass that stopped early. The chunk needs no such line, since an empty one
    // differs in size and max_diff returns infinity.
    ASSERT_FALSE(whole.empty());
    EXPECT_LT(max_diff(chunk, whole), tolerance);
    // C frames of D values, the size of the cache input: T is 5 here, so a single chunk is long
    // enough to fill all 4 places.
    EXPECT_EQ(cache.size(), size_t(D) * C);
    ggml_backend_free(cpu);
}

TEST_F(ParakeetNumeric, StreamingChunkWithHiddenCachesIsTheWholeEncoder) {
    // Half precision has 11 significant bits, so one rounding can be off by about 4.9e-4 of the
    // value. The bound for those kernels leaves room for that, while float32 kernels must agree a
    // hundred times closer.
    const struct {
        ggml_type conv;
        double tolerance;
    } kinds[] = {{GGML_TYPE_F32, 1e-5}, {GGML_TYPE_F16, 1e-3}};
    for (const auto &kind : kinds) {
        SCOPED_TRACE(ggml_type_name(kind.conv));
        chunk_against_whole(kind.conv, kind.tolerance);
    }

    pt::Dims d;
    ModelPtr m;
    const pk::ParakeetModel *pm = cache_aware_model(GGML_TYPE_F32, "m.gguf", d, m);
    ASSERT_NE(pm, nullptr);
    const int32_t mel_frames = 33, C = 4, D = d.d_model;

    ggml_init_params ip = {16 << 20, nullptr, true};
    ggml_context *ctx = ggml_init(ip);
    pk::ParakeetStreamCacheIO io;
    pk::ConformerEncoderGraph g;
    {
        // Each refused call has its own capture in its own block, so the second check cannot be
        // met by a message from the first.
        LogCapture log;
        pk::parakeet_stream_encoder_graph(g, ctx, pm->w, pm->hp, mel_frames, 0, io, 0, "CPU", false);
        EXPECT_EQ(g.graph, nullptr);
        EXPECT_TRUE(log.contains(AURALITH_LOG_ERROR,
                                 "cache_io.in vectors must be sized to n_layers=1 (got "
                                 "channel=0, time=0)"));
    }
    // With the lists now sized for the one layer, the next call gets past the list check and
    // reaches the check on drop_extra.
    io.ch_in = {ggml_new_tensor_2d(ctx, GGML_TYPE_F32, D, C)};
    io.tm_in = {ggml_new_tensor_2d(ctx, GGML_TYPE_F32, 2, D)};
    {
        LogCapture log;
        // 5 is the smallest refused value: the chunk has 5 encoder frames, and dropping all of
        // them would leave nothing to encode.
        pk::parakeet_stream_encoder_graph(g, ctx, pm->w, pm->hp, mel_frames, 5, io, 0, "CPU", false);
        EXPECT_EQ(g.graph, nullptr);
        EXPECT_TRUE(log.contains(AURALITH_LOG_ERROR, "parakeet streaming encoder: drop_extra=5 >= T_pre_enc=5"));
    }
    ggml_free(ctx);
}

// Chunk after chunk on the session's caches: the first chunk's graph needs
// the positional input and is not kept, the memo is filled after it, the
// second chunk builds on the memo and keeps its graph, the third reuses it.
// Each chunk's encoder frames and tokens equal those of a session that never
// has a memo (a fresh graph with the positional input every time).
TEST_F(ParakeetNumeric, StreamingStepsKeepTheirGraphAndMemo) {
    // Layers and head are set before cache_aware(), which takes these dimensions and returns the
    // adapted ones. Two layers let the cache check below cover more than one, and the head is
    // there because the step also emits tokens.
    pt::Dims d;
    d.layers = 2;
    d.head = pt::kRnnt;
    d = pt::cache_aware(d);
    pt::ParakeetFile f;
    pt::fill_model(f, d, GGML_TYPE_F32, GGML_TYPE_F32, 83);
    ModelPtr m;
    ASSERT_EQ(load(f, m), AURALITH_STATUS_OK);
    const auto *pm = static_cast<const pk::ParakeetModel *>(m.get());
    auto open = [&](SessionPtr &s) {
        auralith_session_params sp;
        auralith_session_params_init(&sp);
        sp.precision = 1;
        sp.n_threads = 2;
        auralith_session *raw = nullptr;
        ASSERT_EQ(auralith_session_init(m.get(), &sp, &raw), AURALITH_STATUS_OK);
        s.reset(raw);
        auto *ps = static_cast<pk::ParakeetSession *>(raw);
        // The streaming limits are set straight on the session before its first step: chunks of
        // stream_right + 1 = 2 frames.
        ps->stream_left = 2;
        ps->stream_right = 1;
    };
    // `a` streams normally; `b` has its memo cleared before every step and serves as the
    // yardstick. Both get the same features, so they differ only in how their graphs come about.
    SessionPtr a, b;
    open(a);
    open(b);
    auto *sa = static_cast<pk::ParakeetSession *>(a.get());
    auto *sb = static_cast<pk::ParakeetSession *>(b.get());
    const int32_t mel = 17, chunks = 3;
    std::mt19937 rng(12);
    std::uniform_real_distribution<float> u(-1.0f, 1.0f);
    ggml_cgraph *kept = nullptr;
    int32_t t_out = 0;
    for (int32_t k = 0; k < chunks; ++k) {
        SCOPED_TRACE("chunk " + std::to_string(k));
        std::vector<float> feats(size_t(mel) * size_t(d.num_mels));
        for (float &v : feats) v = u(rng);
        ASSERT_EQ(pk::stream_encoder_step(*sa, *pm, feats.data(), mel, 0, mel, nullptr, nullptr, 0),
                  AURALITH_STATUS_OK);
        // Marks the positional memo as not filled. It has to be repeated for each chunk, because a
        // step fills the memo again when it is done.
        sb->pos_cache_len = -1;
        ASSERT_EQ(pk::stream_encoder_step(*sb, *pm, feats.data(), mel, 0, mel, nullptr, nullptr, 0),
                  AURALITH_STATUS_OK);
        EXPECT_LT(max_diff(sa->enc_host, sb->enc_host), 1e-5);
        EXPECT_FALSE(sb->stream_chunk->kept);
        const pk::StreamChunkGraph &c = *sa->stream_chunk;
        if (k == 0) {
            // Frames per chunk, taken from the first one. The totals after the loop rely on the
            // later chunks giving the same number, which holds because all have 17 mel frames.
            t_out = int32_t(sa->enc_host.size()) / d.d_model;
            EXPECT_FALSE(c.kept);
            // The same count of distances as in the chunk test above, with the left limit as the
            // history length. With t_out = 3 and att_left = 4 it would be 2 * 3 + 4 - 1 = 9.
            EXPECT_EQ(sa->pos_cache_len, 2 * t_out + d.att_left - 1);
            // After one chunk the history holds no more frames than were produced and no more than
            // the cache has room for, whichever is smaller.
            EXPECT_EQ(sa->cache_valid, std::min(t_out, d.att_left));
            // The chunk's history went back into the session's caches of every layer.
            for (int32_t layer = 0; layer < d.layers; ++layer) {
                for (int slot : {pk::kCacheTime, pk::kCacheKey, pk::kCacheValue}) {
                    // The tensors of all layers lie in one flat list, kCacheSlots per layer, so
                    // layer 1 begins at index kCacheSlots.
                    ggml_tensor *t = sa->cache_tensors[size_t(layer * pk::kCacheSlots + slot)];
                    std::vector<float> v(size_t(ggml_nelements(t)));
                    ggml_backend_tensor_get(t, v.data(), 0, v.size() * sizeof(float));
                    // Absolute values are summed so that positive and negative entries cannot
                    // cancel out. A sum of 0 means the slot holds nothing but zeros, so no history
                    // reached it.
                    double sum = 0.0;
                    for (float x : v) sum += std::fabs(x);
                    EXPECT_GT(sum, 0.0) << "layer " << layer << " slot " << slot;
                }
            }
        } else {
            EXPECT_TRUE(c.kept);
            EXPECT_EQ(c.graph.pos_emb_in, nullptr);
            // The second chunk's graph is remembered, and on the third chunk the pointer must be
            // the same, which shows reuse and not just an equal graph built again.
            if (k == 1) kept = c.graph.graph;
            EXPECT_EQ(c.graph.graph, kept);
        }
    }
    EXPECT_EQ(sa->chunk_index, chunks);
    EXPECT_EQ(sa->frame_offset, int64_t(chunks) * t_out);
    EXPECT_EQ(sa->mel_consumed, int64_t(chunks) * mel);
    // An ASSERT because the loop below indexes both lists with one counter.
    ASSERT_EQ(sa->emitted.size(), sb->emitted.size());
    for (size_t i = 0; i < sa->emitted.size(); ++i) {
        EXPECT_EQ(sa->emitted[i].id, sb->emitted[i].id);
        EXPECT_EQ(sa->emitted[i].frame, sb->emitted[i].frame);
        // Token frames count from the start of the stream and not of the chunk, so they may exceed
        // t_out but stay below the frames produced so far.
        EXPECT_LT(sa->emitted[i].frame, sa->frame_offset);
    }
    // New caches for a new stream: the kept graph read the old ones and is dropped.
    ASSERT_EQ(pk::init_caches(*sa, *pm), AURALITH_STATUS_OK);
    EXPECT_EQ(sa->stream_chunk->graph.graph, nullptr);
    EXPECT_FALSE(sa->stream_chunk->kept);
}

// With dumps on, every chunk dumps its features, the first, middle and last
// layers' caches before and after, its encoder frames and the valid cache
// count, and no chunk graph is kept.
TEST_F(ParakeetNumeric, StreamingChunkDumpsEveryStage) {
    const char *out = fresh_dump_dir();
    if (!out) GTEST_SKIP() << "needs AURALITH_DUMP_DIR";
    pt::Dims d;
    // Four layers are needed for this check: first, middle and last are then 0, 2 and 3, and layer
    // 1 is left over to show that other layers are not dumped.
    d.layers = 4;
    d.head = pt::kRnnt;
    d = pt::cache_aware(d);
    pt::ParakeetFile f;
    pt::fill_model(f, d, GGML_TYPE_F32, GGML_TYPE_F32, 89);
    ModelPtr m;
    ASSERT_EQ(load(f, m), AURALITH_STATUS_OK);
    const auto *pm = static_cast<const pk::ParakeetModel *>(m.get());
    auralith_session *raw = nullptr;
    ASSERT_EQ(auralith_session_init(m.get(), nullptr, &raw), AURALITH_STATUS_OK);
    SessionPtr s(raw);
    auto *ps = static_cast<pk::ParakeetSession *>(raw);
    ps->stream_left = 2;
    ps->stream_right = 1;
    const int32_t mel = 17;
    const std::vector<float> feats(size_t(mel) * size_t(d.num_mels), 0.25f);
    // Two chunks, because the second is the one whose graph is kept when dumps are off. It also
    // shows that the chunk number in the dump names moves on.
    for (int k = 0; k < 2; ++k) {
        ASSERT_EQ(pk::stream_encoder_step(*ps, *pm, feats.data(), mel, 0, mel, nullptr, nullptr, 0),
                  AURALITH_STATUS_OK);
        EXPECT_FALSE(ps->stream_chunk->kept);
    }
    const std::map<std::string, std::string> stages = dumped_stages(out);
    for (int k = 0; k < 2; ++k) {
        const std::string c = "stream.chunk." + std::to_string(k) + ".";
        // Names carry the chunk number and stages do not: stream.chunk.1.cache_lc_in_2 belongs to
        // stage streaming.cache_in, just as it does for chunk 0.
        std::map<std::string, std::string> want = {
            {c + "mel_in", "streaming.mel_in"},
            {c + "enc_out", "streaming.enc_out"},
            {c + "channel_len", "streaming.channel_len"},
        };
        for (int layer : {0, 2, 3}) {
            for (const char *kind : {"lc", "lt"}) {
                want[c + "cache_" + kind + "_in_" + std::to_string(layer)] = "streaming.cache_in";
                want[c + "cache_" + kind + "_out_" + std::to_string(layer)] = "streaming.cache_out";
            }
        }
        for (const auto &[name, stage] : want) {
            const auto it = stages.find(name);
            // An ASSERT, since the iterator is dereferenced on the next line.
            ASSERT_NE(it, stages.end()) << name;
            EXPECT_EQ(it->second, stage) << name;
        }
        EXPECT_EQ(stages.count(c + "cache_lc_in_1"), 0u);
    }
}

// A prompted model streams in the run's language; one the dictionary lacks
// fails the chunk with 10 and leaves the stream's counters and tokens.
TEST_F(ParakeetNumeric, StreamingStepTakesThePromptLanguage) {
    pt::Dims d;
    d.head = pt::kRnnt;
    d.prompts = 4;
    d = pt::cache_aware(d);
    pt::ParakeetFile f;
    pt::fill_model(f, d, GGML_TYPE_F32, GGML_TYPE_F32, 87);
    ModelPtr m;
    ASSERT_EQ(load(f, m), AURALITH_STATUS_OK);
    const auto *pm = static_cast<const pk::ParakeetModel *>(m.get());
    ASSERT_TRUE(pm->hp.prompting);
    auralith_session_params sp;
    auralith_session_params_init(&sp);
    sp.n_threads = 2;
    auralith_session *raw = nullptr;
    ASSERT_EQ(auralith_session_init(m.get(), &sp, &raw), AURALITH_STATUS_OK);
    SessionPtr s(raw);
    auto *ps = static_cast<pk::ParakeetSession *>(raw);
    ps->stream_left = 2;
    ps->stream_right = 1;
    const int32_t mel = 17;
    const std::vector<float> feats(size_t(mel) * size_t(d.num_mels), 0.25f);
    {
        LogCapture log;
        // The refused call comes first, on a fresh stream, so the counters can be compared with 0.
        // The same session then goes on below, which shows that the failure did not leave it
        // unusable.
        EXPECT_EQ(pk::stream_encoder_step(*ps, *pm, feats.data(), mel, 0, mel, nullptr, nullptr, 0, "xx-XX"),
                  AURALITH_STATUS_UNSUPPORTED_LANGUAGE);
        EXPECT_TRUE(log.contains(AURALITH_LOG_ERROR, "parakeet stream: language \"xx-XX\" not in prompt dictionary"))
            << log.joined();
    }
    EXPECT_EQ(ps->mel_consumed, 0);
    EXPECT_EQ(ps->frame_offset, 0);
    EXPECT_EQ(ps->chunk_index, 0);
    EXPECT_TRUE(ps->emitted.empty());
    // The language is given per step, so one stream may change it between chunks.
    for (const char *language : {"de-DE", "en-US"}) {
        SCOPED_TRACE(language);
        EXPECT_EQ(pk::stream_encoder_step(*ps, *pm, feats.data(), mel, 0, mel, nullptr, nullptr, 0, language),
                  AURALITH_STATUS_OK);
    }
    // Two accepted chunks of 17 frames make 34; the refused one is not counted.
    EXPECT_EQ(ps->mel_consumed, 2 * mel);
    EXPECT_EQ(ps->chunk_index, 2);
}

// A zero-padded batch with its masks gives each utterance what it gives alone
// over its valid frames: the subsampling, attention and convolution masks
// keep the padding out.
TEST_F(ParakeetNumeric, PaddedBatchRowsEqualTheirSingleEncodings) {
    pt::Dims d;
    pt::ParakeetFile f;
    pt::fill_model(f, d, GGML_TYPE_F32, GGML_TYPE_F32, 71);
    ModelPtr m;
    ASSERT_EQ(load(f, m), AURALITH_STATUS_OK);
    const auto *pm = static_cast<const pk::ParakeetModel *>(m.get());
    const int32_t M = d.num_mels, D = d.d_model;
    const std::vector<int32_t> lengths = {40, 29};
    // Must equal the largest entry of `lengths`: it is the row stride of the packed batch and the
    // frame count its graph is built for.
    const int32_t longest = 40;
    std::mt19937 rng(3);
    std::uniform_real_distribution<float> u(-1.0f, 1.0f);
    std::vector<std::vector<float>> feats;
    for (int32_t n : lengths) {
        std::vector<float> x(size_t(M) * n);
        for (float &v : x) v = u(rng);
        feats.push_back(x);
    }
    ggml_backend_t cpu = ggml_backend_cpu_init();
    // Encodes frames (rows of mels, frame-fastest per utterance) and returns [B][T][D].
    auto encode_graph = [&](const std::vector<float> &mel, int32_t frames, int32_t batch,
                            const std::vector<int32_t> &valid_frames, int32_t &T, std::vector<int32_t> &valid) {
        ggml_init_params ip = {64 << 20, nullptr, true};
        ggml_context *ctx = ggml_init(ip);
        pk::ConformerEncoderGraph g;
        // Padding masks are asked for only with more than one utterance. A single one fills its
        // graph completely and has nothing to hide.
        pk::parakeet_encoder_graph(g, ctx, pm->w, pm->hp, frames, 0, "CPU", nullptr, batch, batch > 1, false, 0);
        std::vector<float> out;
        // The lambda returns a vector, so ASSERT cannot be used in it. A failed build is recorded
        // and an empty result returned, which then fails the caller's checks.
        EXPECT_NE(g.graph, nullptr);
        if (!g.graph) return out;
        ggml_backend_buffer_t buf = ggml_backend_alloc_ctx_tensors(ctx, cpu);
        ggml_backend_tensor_set(g.mel_in, mel.data(), 0, mel.size() * sizeof(float));
        T = g.T;
        if (batch > 1) {
            EXPECT_NE(g.attn_pad_mask_in, nullptr);
            EXPECT_NE(g.conv_pad_mask_in, nullptr);
            // Has to follow the allocation, because it writes into the graph's mask inputs. It
            // also reports in `valid` how many encoder frames of each utterance are real; for a
            // single utterance `valid` stays as passed in.
            pk::fill_encoder_masks(g, false, valid_frames, valid_frames, T, valid);
        }
        std::vector<float> inv, pos;
        // The table depends on the graph's own frame count, so the batch and the shorter utterance
        // use tables of different length.
        pk::parakeet_pos_emb(g.geometry, D, inv, pos);
        ggml_backend_tensor_set(g.pos_emb_in, pos.data(), 0, pos.size() * sizeof(float));
        EXPECT_EQ(ggml_backend_graph_compute(cpu, g.graph), GGML_STATUS_SUCCESS);
        out.resize(size_t(ggml_nelements(g.out)));
        ggml_backend_tensor_get(g.out, out.data(), 0, out.size() * sizeof(float));
        ggml_backend_buffer_free(buf);
        ggml_free(ctx);
        return out;
    };
    // The zeros are the padding; the loops below write only the real frames.
    std::vector<float> packed(size_t(M) * longest * lengths.size(), 0.0f);
    // Rows are 40 apart in the batch but 29 apart in the second utterance, so they cannot be
    // copied as one block. For b = 1, r = 2, t = 3 the source index is 2 * 29 + 3 = 61 and the
    // target index (M + 2) * 40 + 3.
    for (size_t b = 0; b < lengths.size(); ++b)
        for (int32_t r = 0; r < M; ++r)
            for (int32_t t = 0; t < lengths[b]; ++t)
                packed[(b * M + size_t(r)) * longest + size_t(t)] = feats[b][size_t(r) * lengths[b] + size_t(t)];
    int32_t T = 0;
    std::vector<int32_t> valid;
    const std::vector<float> batch = encode_graph(packed, longest, 2, lengths, T, valid);
    // Halving three times and rounding up takes 40 to 20, 10, 5 and 29 to 15, 8, 4. An ASSERT
    // because these counts are used as ranges below.
    ASSERT_EQ(valid, (std::vector<int32_t>{5, 4}));
    for (size_t b = 0; b < lengths.size(); ++b) {
        SCOPED_TRACE(b);
        int32_t t_single = 0;
        std::vector<int32_t> unused;
        const std::vector<float> single = encode_graph(feats[b], lengths[b], 1, {}, t_single, unused);
        ASSERT_EQ(t_single, valid[b]);
        // Utterance b starts at b * T * D, with T the batch's frame count and not its own. For b =
        // 1 with T = 5 and 4 valid frames the row runs from 5D to 9D, and the padded last frame is
        // left out of the comparison.
        const std::vector<float> row(batch.begin() + long(b * size_t(T) * D),
                                     batch.begin() + long((b * size_t(T) + size_t(valid[b])) * D));
        EXPECT_LT(max_diff(row, single), 1e-5);
    }
    ggml_backend_free(cpu);
}

}  // namespace
