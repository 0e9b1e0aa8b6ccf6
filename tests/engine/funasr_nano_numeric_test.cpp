// The funasr_nano audio graph against double-precision references: the SANM
// stacks over scaled frames with their positions, then the adaptor.
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "blocks/sanm.h"
#include "canary_qwen_ref.h"
#include "decode/lm_decode.h"
#include "engine_handles.h"
#include "funasr_adaptor_reference.h"
#include "funasr_nano.h"
#include "funasr_nano_fixture.h"
#include "graph_compare.h"
#include "lm_reference_support.h"
#include "runtime/graph_step.h"
#include "sanm_reference.h"
#include "temp_dir.h"
#include "test_audio.h"

namespace {

using graph_compare::Vec;
using graph_compare::worst_error;
using reference::Frames;

// Widening a float to a double is exact, so the references start from the same values the model
// file and the graph hold, and the error measured later comes from arithmetic alone.
Vec doubles(const std::vector<float> &v) { return {v.begin(), v.end()}; }

// Reads one layer's tensors back from the writer by name prefix. The braces fill SanmLayerRef by
// position and the entries share one type, so a swapped pair would still compile and only show up
// as a large error. The fsmn entry has a weight and no bias.
reference::SanmLayerRef layer_ref(funasr_nano_test::ModelWriter &f, const std::string &p) {
    auto v = [&](const char *suffix) { return doubles(f.values(p + suffix)); };
    return {v(".norm_attn.weight"), v(".norm_attn.bias"), v(".attn.qkv.weight"),  v(".attn.qkv.bias"),
            v(".attn.out.weight"),  v(".attn.out.bias"),  v(".attn.fsmn.weight"), v(".norm_ffn.weight"),
            v(".norm_ffn.bias"),    v(".ffn.fc1.weight"), v(".ffn.fc1.bias"),     v(".ffn.fc2.weight"),
            v(".ffn.fc2.bias")};
}

// Replays the encoder in double precision: scaled frames plus positions, one entry layer, the
// remaining main layers, a norm, the tp layers, and a last norm. Its result is both compared with
// the graph's encoder output and fed to the adaptor reference.
Frames encoder_ref(funasr_nano_test::ModelWriter &f, const funasr_nano_test::Dims &d, const Frames &feats) {
    const reference::SanmDims dims{d.d_model, d.enc_heads, d.d_ff, d.kernel};
    // The table is as wide as the input frames, not as the model, because positions are added
    // before the first layer.
    const Frames pos = reference::sinusoid_table(d.d_input(), int(feats.size()));
    Frames x = feats;
    // Only the frame is scaled, not its position. At a d_model of 16 the factor is 4, so a value
    // of 0.5 with a position of 0.1 becomes 2.1.
    for (size_t t = 0; t < x.size(); ++t)
        for (size_t i = 0; i < x[t].size(); ++i) x[t][i] = x[t][i] * std::sqrt(double(float(d.d_model))) + pos[t][i];
    // The one layer called with false: it is fed the d_input-wide frames, while the later layers
    // take the output of a layer before them.
    x = reference::sanm_layer(x, layer_ref(f, "enc.encoders0.0"), dims, false);
    // The entry layer counts towards n_blocks, and numbering restarts after it: n_blocks = 3 runs
    // encoders0.0, then encoders.0 and encoders.1.
    for (int i = 0; i + 1 < d.n_blocks; ++i)
        x = reference::sanm_layer(x, layer_ref(f, "enc.encoders." + std::to_string(i)), dims, true);
    x = reference::sanm_layer_norm(x, doubles(f.values("enc.after_norm.weight")),
                                   doubles(f.values("enc.after_norm.bias")));
    // With tp_blocks at 0 no layer runs here, but the closing tp_norm is still applied.
    for (int i = 0; i < d.tp_blocks; ++i)
        x = reference::sanm_layer(x, layer_ref(f, "enc.tp_encoders." + std::to_string(i)), dims, true);
    return reference::sanm_layer_norm(x, doubles(f.values("enc.tp_norm.weight")),
                                      doubles(f.values("enc.tp_norm.bias")));
}

reference::AdaptorRef adaptor_ref(funasr_nano_test::ModelWriter &f, const funasr_nano_test::Dims &d) {
    reference::AdaptorRef m;
    m.enc_dim = d.d_model, m.pre_ffn = d.pre_ffn, m.llm_dim = d.hidden, m.block_ffn = d.block_ffn;
    // Widened from the float literal, so the reference carries the single-precision rounding of
    // 1e-5 and not the nearest double.
    m.heads = d.ad_heads, m.eps = double(1e-5f);
    auto v = [&](const std::string &name) { return doubles(f.values(name)); };
    m.linear1_w = v("adaptor.linear1.weight"), m.linear1_b = v("adaptor.linear1.bias");
    m.linear2_w = v("adaptor.linear2.weight"), m.linear2_b = v("adaptor.linear2.bias");
    // Here q, k and v are separate tensors, unlike the joint qkv of the encoder layers. With
    // ad_blocks at 0 the list stays empty and only the two linear maps are set.
    for (int i = 0; i < d.ad_blocks; ++i) {
        const std::string p = "adaptor.blocks." + std::to_string(i);
        m.blocks.push_back(
            {v(p + ".norm_attn.weight"), v(p + ".norm_attn.bias"), v(p + ".attn.q.weight"), v(p + ".attn.q.bias"),
             v(p + ".attn.k.weight"), v(p + ".attn.k.bias"), v(p + ".attn.v.weight"), v(p + ".attn.v.bias"),
             v(p + ".attn.out.weight"), v(p + ".attn.out.bias"), v(p + ".norm_ffn.weight"), v(p + ".norm_ffn.bias"),
             v(p + ".ffn.fc1.weight"), v(p + ".ffn.fc1.bias"), v(p + ".ffn.fc2.weight"), v(p + ".ffn.fc2.bias")});
    }
    return m;
}

TEST(FunAsrNanoAudio, EncoderAndAdaptorMatchTheReference) {
    // The middle case has neither tp layers nor adaptor blocks, so it covers both empty loops; the
    // last has two of each. The trace prints main plus tp layers, such as 3+1 for the first case.
    struct Case {
        int ad_blocks, tp_blocks, n_blocks;
    } const cases[] = {{1, 1, 3}, {0, 0, 2}, {2, 2, 4}};
    const int T = 9;
    for (const Case &c : cases) {
        SCOPED_TRACE(::testing::Message() << c.ad_blocks << " adaptor blocks, " << c.n_blocks << "+" << c.tp_blocks);
        funasr_nano_test::Dims d;
        d.ad_blocks = c.ad_blocks, d.tp_blocks = c.tp_blocks, d.n_blocks = c.n_blocks;
        funasr_nano_test::ModelWriter f;
        funasr_nano_test::fill_model(f, d, GGML_TYPE_F32, GGML_TYPE_F32, 13);
        TempDir dir;
        engine_test::ModelPtr model;
        ASSERT_EQ(engine_test::load_file(f, dir, model, "m.gguf"), AURALITH_STATUS_OK);
        const auto &m = *static_cast<const auralith::funasr_nano::FunAsrNanoModel *>(model.get());
        // The last field is no_alloc: these 16 MiB hold tensor and graph descriptions only, and
        // the tensors' data needs backend memory before the inputs can be set.
        ggml_init_params ip = {size_t(16) << 20, nullptr, true};
        ggml_context *gctx = ggml_init(ip);
        auralith::funasr_nano::FunAsrAudioGraph g;
        auralith::funasr_nano::funasr_nano_audio_graph(g, gctx, m, T);
        ASSERT_TRUE(g.graph);
        ggml_set_output(g.encoder_out);  // kept for the read after the computation
        // Reseeded for each case, so all three see the same frames; only the layer counts differ
        // between them.
        std::mt19937 rng(3);
        std::uniform_real_distribution<float> u(-1.0f, 1.0f);
        std::vector<float> feats(size_t(d.d_input()) * T);
        for (float &x : feats) x = u(rng);
        std::vector<float> pos;
        // The graph gets the engine's own float table while encoder_ref builds its own, so a
        // disagreement between the two tables also shows up in the error.
        auralith::sinusoidal_position_table(pos, d.d_input(), T);
        Vec enc;
        // The first callback fills the inputs and the second copies the encoder's output into enc,
        // so enc is empty until this call has run.
        const Vec got = graph_compare::compute(
            m.backends.primary, g.graph, g.output,
            [&] {
                ggml_backend_tensor_set(g.input, feats.data(), 0, feats.size() * sizeof(float));
                ggml_backend_tensor_set(g.positions, pos.data(), 0, pos.size() * sizeof(float));
            },
            [&] {
                std::vector<float> e(size_t(ggml_nelements(g.encoder_out)));
                ggml_backend_tensor_get(g.encoder_out, e.data(), 0, e.size() * sizeof(float));
                enc = doubles(e);
            });
        Frames in;
        for (int t = 0; t < T; ++t)
            in.emplace_back(feats.begin() + t * d.d_input(), feats.begin() + (t + 1) * d.d_input());
        const Frames want_enc = encoder_ref(f, d, in);
        // Fed with the reference's encoder output, not the graph's, so the second bound below
        // covers the whole path while the first isolates the encoder.
        const Frames want = reference::funasr_adaptor(adaptor_ref(f, d), want_enc);
        Vec flat_enc, flat;
        for (const auto &r : want_enc) flat_enc.insert(flat_enc.end(), r.begin(), r.end());
        for (const auto &r : want) flat.insert(flat.end(), r.begin(), r.end());
        EXPECT_LT(worst_error(enc, flat_enc), 1e-4);
        EXPECT_LT(worst_error(got, flat), 1e-4);
        // The tensors g points to live in this context, so it is freed only after their last use.
        ggml_free(gctx);
    }
}

// The prompt's logits with the run's audio rows in place of its
// placeholders, against the decoder reference over the same rows, then
// against the same prompt stepped and in chunks.
TEST(FunAsrNanoDecoder, PromptLogitsMatchTheReference) {
    namespace fn = auralith::funasr_nano;
    const funasr_nano_test::Dims d;
    funasr_nano_test::ModelWriter f;
    funasr_nano_test::fill_model(f, d, GGML_TYPE_F32, GGML_TYPE_F32, 17);
    TempDir dir;
    engine_test::ModelPtr model;
    ASSERT_EQ(engine_test::load_file(f, dir, model, "m.gguf"), AURALITH_STATUS_OK);
    const auto &m = *static_cast<const fn::FunAsrNanoModel *>(model.get());
    engine_test::SessionPtr s = engine_test::open_session(model.get(), 0, 1);  // F32 caches
    // This run leaves the adaptor's rows in the session's audio buffer, and both the prefill and
    // the reference below read them from there.
    const engine_test::RunOut run = engine_test::run_once(s.get(), vellicor::fixtures::test_audio(16000, 8));
    // Random weights may never produce an end token, so a truncated or repeating run is accepted
    // too.
    ASSERT_TRUE(run.status == AURALITH_STATUS_OK || run.status == AURALITH_STATUS_TRUNCATED ||
                run.status == AURALITH_STATUS_REPETITION)
        << run.status;
    auto &fs = *static_cast<fn::FunAsrNanoSession *>(s.get());
    const int32_t t_audio = int32_t(fs.audio.size() / size_t(d.hidden));
    // 16000 samples: 98 filterbank frames, 49 stacked, 7 audio positions.
    EXPECT_EQ(t_audio, 7);

    auralith::LmPrompt p;
    ASSERT_EQ(fn::funasr_nano_build_prompt(m, "", nullptr, false, t_audio, p.ids, p.audio_first), AURALITH_STATUS_OK);
    // Points into the session's buffer without copying, so that buffer must not be resized while
    // the prompt is in use.
    p.audio = fs.audio.data();
    p.n_audio = t_audio;
    auralith::LmRunOptions opt;
    opt.flash = fs.decoder_flash;
    int32_t first = -1;
    std::vector<float> logits;
    // Must come before the prefill, which takes the session's scheduler as an argument.
    ASSERT_TRUE(auralith::ensure_run_sched(fs, m.backends, fn::funasr_nano_graph_nodes(m)));
    ASSERT_EQ(auralith::lm_prefill(fs, fs.run_sched, m.dec, fs.kv, p, opt, first, &logits), AURALITH_STATUS_OK);

    // Takes the same dimensions, type and number as fill_model above, so that the description fits
    // the weights in the file.
    const lm_test::LmFixture lm = funasr_nano_test::decoder_of(d, GGML_TYPE_F32, 17);
    const lmref::BlockParams bp = lm_test::block_params(lm);
    const std::vector<int> ids(p.ids.begin(), p.ids.end());
    const auto x = canary_qwen_ref::prompt_inputs(lm_test::matrix(f, "dec.token_embd.weight"), ids, p.audio_first,
                                                  Vec(fs.audio.begin(), fs.audio.end()), t_audio);
    std::vector<int> positions;
    for (int i = 0; i < int(ids.size()); ++i) positions.push_back(i);
    // Only the last position's logits are compared, since they decide the first output token.
    const Vec want = lmref::run_decoder(bp, lm_test::decoder(f, lm), x, positions).back();
    EXPECT_LT(worst_error(Vec(logits.begin(), logits.end()), want), 1e-4);

    // The prompt through one-token steps, and in chunks that split the
    // prefix, the audio rows and the suffix: their sums run in another
    // order, so they agree with the one pass to rounding.
    for (int32_t chunk : {1, 5}) {
        // A chunk of 5 is shorter than the 7 audio rows, so at least one boundary falls among
        // them.
        opt.chunk = chunk;
        int32_t stepped_first = -1;
        std::vector<float> stepped;
        ASSERT_EQ(auralith::lm_prefill(fs, fs.run_sched, m.dec, fs.kv, p, opt, stepped_first, &stepped),
                  AURALITH_STATUS_OK);
        EXPECT_LT(worst_error(Vec(stepped.begin(), stepped.end()), Vec(logits.begin(), logits.end())), 2e-5)
            << "chunk " << chunk;
        EXPECT_EQ(stepped_first, first) << "chunk " << chunk;
    }
}

}  // namespace
