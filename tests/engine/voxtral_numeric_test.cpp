// The voxtral computations against double-precision references: each whole
// window through the encoder and the projector from the run's own features,
// for each weight type, the decoder's logits of the prompt with the audio in
// place of its placeholders and the run's greedy transcript, and the encoder
// over all windows in one graph against one window at a time.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "canary_qwen_ref.h"
#include "decode/lm_decode.h"
#include "engine_handles.h"
#include "graph_compare.h"
#include "lm_reference_support.h"
#include "runtime/graph_step.h"
#include "temp_dir.h"
#include "test_audio.h"
#include "voxtral.h"
#include "voxtral_fixture.h"
#include "whisper_reference.h"

namespace {

namespace vx = auralith::voxtral;
using voxtral_test::Dims;
using voxtral_test::ModelWriter;
using Vec = std::vector<double>;

Vec as_vec(const std::vector<float> &v) { return {v.begin(), v.end()}; }

// One window's frame-major features [mels, frames] into its audio tokens:
// the encoder, then each group of frames side by side through the projector.
Vec window_tokens(ModelWriter &f, const Dims &d, const std::vector<float> &mel) {
    const whisper_ref::Lookup t = [&](const std::string &name) -> const std::vector<float> & {
        const std::string prefix = "enc.final_norm";
        return f.values(name.rfind(prefix, 0) == 0 ? "enc.ln_post" + name.substr(prefix.size()) : name);
    };
    whisper_ref::Sizes s;
    s.d = d.d_model, s.heads = d.enc_heads, s.ffn = d.ffn, s.mels = d.mels, s.enc_layers = d.enc_layers;
    const Vec enc = whisper_ref::encoder(t, s, mel, 2 * d.positions);
    const int in = d.d_model * d.downsample, n = d.tokens_per_window();
    Vec h = whisper_ref::linear(t, "proj.linear_1.weight", "", enc, in, d.hidden);
    for (double &v : h) v = whisper_ref::gelu(v);
    const Vec out = whisper_ref::linear(t, "proj.linear_2.weight", "", h, d.hidden, d.hidden);
    EXPECT_EQ(out.size(), size_t(n) * size_t(d.hidden));
    return out;
}

struct TypeCase {
    const char *name;
    ggml_type matrix, conv;
    double enc_tol, dec_tol;
};

TEST(VoxtralNumeric, WindowsAndPromptLogitsMatchTheReference) {
    // Half-precision and quantised products also round the activations; a
    // window, group or placeholder out of place misses by the values' size.
    const TypeCase cases[] = {
        {"f32", GGML_TYPE_F32, GGML_TYPE_F32, 1e-4, 1e-4},
        {"f16", GGML_TYPE_F16, GGML_TYPE_F16, 2e-2, 3e-2},
        // Half-precision kernels on float32 inputs: the stem rounds nothing.
        {"f16 convolutions", GGML_TYPE_F32, GGML_TYPE_F16, 1e-5, 1e-5},
        {"q8_0", GGML_TYPE_Q8_0, GGML_TYPE_F32, 5e-2, 0.0},
    };
    for (const TypeCase &c : cases) {
        SCOPED_TRACE(c.name);
        Dims d;
        if (c.matrix == GGML_TYPE_Q8_0) {  // whole 32-value blocks in every row
            d.ffn = d.d_model = 32;
            d.intermediate = 64;
        }
        ModelWriter f;
        voxtral_test::fill_model(f, d, c.matrix, c.conv, 9);
        TempDir dir;
        engine_test::ModelPtr model;
        ASSERT_EQ(engine_test::load_file(f, dir, model, "vx.gguf"), AURALITH_STATUS_OK);
        const auto &m = *static_cast<const vx::VoxtralModel *>(model.get());
        engine_test::SessionPtr s = engine_test::open_session(model.get(), 0, 1);  // F32 caches
        // 1.5 s: two windows, the second mostly silence.
        const engine_test::RunOut run = engine_test::run_once(s.get(), vellicor::fixtures::test_audio(24000, 8));
        ASSERT_TRUE(run.status == AURALITH_STATUS_OK || run.status == AURALITH_STATUS_TRUNCATED ||
                    run.status == AURALITH_STATUS_REPETITION)
            << run.status;
        auto &vs = *static_cast<vx::VoxtralSession *>(s.get());
        const size_t window = size_t(2 * d.positions) * size_t(d.mels);
        const size_t tokens = size_t(d.tokens_per_window()) * size_t(d.hidden);
        ASSERT_EQ(vs.mel.size(), 2 * window);
        ASSERT_EQ(vs.audio.size(), 2 * tokens);
        for (size_t w = 0; w < 2; ++w) {
            SCOPED_TRACE(w);
            const std::vector<float> mel(vs.mel.begin() + w * window, vs.mel.begin() + (w + 1) * window);
            const Vec got(vs.audio.begin() + w * tokens, vs.audio.begin() + (w + 1) * tokens);
            EXPECT_LT(graph_compare::worst_error(got, window_tokens(f, d, mel)), c.enc_tol);
        }
        if (c.dec_tol <= 0) continue;
        const lm_test::LmFixture lm = voxtral_test::decoder_of(d, c.matrix, 9);
        const int32_t n_audio = 2 * d.tokens_per_window();
        if (c.matrix == GGML_TYPE_F32) {
            // The run's transcript token for token: the reference's first
            // eight ids (the run's repetition guard may keep fewer), or all of
            // them when the reference ends sooner.
            vx::VoxtralPrompt rp;
            ASSERT_EQ(vx::voxtral_prompt(m, nullptr, n_audio, rp), AURALITH_STATUS_OK);
            const lmref::Matrix table = lm_test::matrix(f, "dec.token_embd.weight");
            const std::vector<int> ids(rp.ids.begin(), rp.ids.end());
            const std::vector<int> ref = canary_qwen_ref::greedy(
                lm_test::block_params(lm), lm_test::decoder(f, lm), table,
                canary_qwen_ref::prompt_inputs(table, ids, rp.prefix_len, as_vec(vs.audio), n_audio),
                voxtral_test::eos_id(), 8);
            const std::vector<int32_t> ref32(ref.begin(), ref.end());
            const std::string want = auralith::tokenizer_decode(m.tok, ref32.data(), int32_t(ref32.size()));
            const size_t n = std::min(run.raw.size(), want.size());
            EXPECT_EQ(run.raw.substr(0, n), want.substr(0, n));
            if (ref.size() < 8) EXPECT_EQ(run.raw, want);
            EXPECT_GE(ref.size(), 4u);  // a transcript long enough to tell
        }

        vx::VoxtralPrompt vp;
        ASSERT_EQ(vx::voxtral_transcription_prompt(m, "fr", n_audio, vp), AURALITH_STATUS_OK);
        const auralith::LmPrompt p = auralith::lm_prompt_of(vp, vs.audio.data());
        ASSERT_EQ(p.n_audio, n_audio);
        auralith::LmRunOptions opt;
        opt.flash = vs.flash_dec;
        int32_t first = -1;
        std::vector<float> logits;
        ASSERT_TRUE(auralith::ensure_run_sched(vs, m.backends, vx::voxtral_graph_nodes(m)));
        ASSERT_EQ(auralith::lm_prefill(vs, vs.run_sched, m.dec, vs.kv, p, opt, first, &logits), AURALITH_STATUS_OK);

        const Vec want = lm_test::prompt_logits(f, lm, vp.ids, vp.prefix_len, vs.audio, n_audio);
        EXPECT_LT(graph_compare::worst_error(as_vec(logits), want), c.dec_tol);
    }
}

// The batch's one encoder graph over every window gives each window the
// tokens a graph of its own gives.
TEST(VoxtralNumeric, OneGraphOverAllWindowsAsOneAtATime) {
    const Dims d;
    ModelWriter f;
    voxtral_test::fill_model(f, d, GGML_TYPE_F32, GGML_TYPE_F32, 6);
    TempDir dir;
    engine_test::ModelPtr model;
    ASSERT_EQ(engine_test::load_file(f, dir, model, "vx.gguf"), AURALITH_STATUS_OK);
    const auto &m = *static_cast<const vx::VoxtralModel *>(model.get());
    engine_test::SessionPtr s = engine_test::open_session(model.get());
    auto &vs = *static_cast<vx::VoxtralSession *>(s.get());
    engine_test::run_once(s.get(), vellicor::fixtures::test_audio(40000, 3));  // three windows
    ASSERT_EQ(vs.audio.size(), 3u * size_t(d.tokens_per_window()) * size_t(d.hidden));
    const std::vector<float> alone = vs.audio;
    std::vector<float> together;
    int64_t us = 0;
    ASSERT_EQ(vx::voxtral_encode(vs, m, vs.mel, 3, 3, false, "test", together, us), AURALITH_STATUS_OK);
    ASSERT_EQ(together.size(), alone.size());
    EXPECT_LT(graph_compare::worst_error(as_vec(together), as_vec(alone)), 1e-5);
}

}  // namespace
