// The canary_qwen computations against double-precision references: the
// encoder's frames projected to the decoder's width (from the front end's
// features), and the logits of the chat prompt with those frames in place of
// its placeholders, for each weight type.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "canary_qwen.h"
#include "canary_qwen_fixture.h"
#include "canary_qwen_ref.h"
#include "decode/lm_decode.h"
#include "engine_handles.h"
#include "fastconformer_file_reference.h"
#include "graph_compare.h"
#include "lm_block_ref.h"
#include "lm_reference_support.h"
#include "runtime/graph_step.h"
#include "temp_dir.h"
#include "test_audio.h"

namespace {

namespace cq = auralith::canary_qwen;
using canary_qwen_test::Dims;
using canary_qwen_test::ModelWriter;
using reference::Vec;

using lm_test::decoder;
using lm_test::matrix;
using lm_test::vec;

struct TypeCase {
    const char *name;
    ggml_type matrix;
    double enc_tol, dec_tol;
    bool dec_over_range;  // dec_tol bounds range_error, else worst_error
    ggml_type conv = GGML_TYPE_F32;
};

TEST(CanaryQwenNumeric, EncoderProjectionPromptAndTranscriptMatchTheReference) {
    // Half-precision and quantised products also round the activations; a
    // misplaced frame, placeholder or head misses by the values' own size.
    const TypeCase cases[] = {
        {"f32", GGML_TYPE_F32, 1e-4, 1e-4, false},
        {"f16", GGML_TYPE_F16, 1e-2, 1e-2, false},
        // 8-bit activations round by a share of each block's range: the
        // tied head's logits reach about 19 here (the layer's own fixture,
        // with a head of small weights, about 2.3), so the same 1-2 % of the
        // range is a larger step in each logit. Held to the range.
        {"q8_0", GGML_TYPE_Q8_0, 3e-2, 2e-2, true},
        // Half-precision kernels on float32 inputs: the convolutions round
        // nothing, so the bound is float32's.
        {"f16 convolutions", GGML_TYPE_F32, 1e-6, 1e-4, false, GGML_TYPE_F16},
    };
    for (const TypeCase &c : cases) {
        SCOPED_TRACE(c.name);
        const Dims d;
        ModelWriter f;
        canary_qwen_test::fill_model(f, d, c.matrix, c.conv, 9);
        TempDir dir;
        engine_test::ModelPtr model;
        ASSERT_EQ(engine_test::load_file(f, dir, model, "cq.gguf"), AURALITH_STATUS_OK);
        const auto &m = *static_cast<const cq::CanaryQwenModel *>(model.get());
        engine_test::SessionPtr s = engine_test::open_session(model.get(), 0, 1);  // F32 caches
        const std::vector<float> clip = vellicor::fixtures::test_audio(16000, 8);
        const engine_test::RunOut run = engine_test::run_once(s.get(), clip);
        ASSERT_TRUE(run.status == AURALITH_STATUS_OK || run.status == AURALITH_STATUS_TRUNCATED ||
                    run.status == AURALITH_STATUS_REPETITION)
            << run.status;
        auto &cs = *static_cast<cq::CanaryQwenSession *>(s.get());

        // Encoder and projection from the features the run computed.
        const int frames = int(cs.features.size() / 128);
        int t = 0;
        const Vec enc = fastconformer_test::encoder(f, canary_qwen_test::encoder_of(d), 128,
                                                    fastconformer_test::as_vec(cs.features), frames, t);
        const Vec want_audio = canary_qwen_ref::project(enc, t, matrix(f, "enc.proj.weight"), vec(f, "enc.proj.bias"));
        ASSERT_EQ(cs.enc_host.size(), want_audio.size());
        EXPECT_LT(graph_compare::worst_error(fastconformer_test::as_vec(cs.enc_host), want_audio), c.enc_tol);

        // The chat prompt around t placeholders, the frames laid in.
        const std::vector<int32_t> ids = cq::canary_qwen_prompt(m, t);
        auralith::LmPrompt p;
        p.ids = ids;
        p.audio = cs.enc_host.data();
        p.audio_first = int32_t(m.prompt_prefix.size());
        p.n_audio = t;
        auralith::LmRunOptions opt;
        opt.flash = cs.decoder_flash;
        int32_t first = -1;
        std::vector<float> logits;
        ASSERT_TRUE(auralith::ensure_run_sched(cs, m.backends, cq::canary_qwen_graph_nodes(m)));
        ASSERT_EQ(auralith::lm_prefill(cs, cs.run_sched, m.dec, cs.kv, p, opt, first, &logits), AURALITH_STATUS_OK);

        const lm_test::LmFixture lm = canary_qwen_test::decoder_of(d, c.matrix, 9);
        const lmref::BlockParams bp = lm_test::block_params(lm);
        const lmref::Matrix table = matrix(f, "dec.token_embd.weight");
        const std::vector<int> ref_ids(ids.begin(), ids.end());
        const auto x =
            canary_qwen_ref::prompt_inputs(table, ref_ids, p.audio_first, fastconformer_test::as_vec(cs.enc_host), t);
        std::vector<int> positions;
        for (int i = 0; i < int(ids.size()); ++i) positions.push_back(i);
        const Vec want = lmref::run_decoder(bp, decoder(f, lm), x, positions).back();
        if (c.matrix == GGML_TYPE_F32) {
            // The run's transcript token for token: its first eight ids (the
            // run's repetition guard may keep fewer), or all of them when the
            // reference ends sooner.
            const std::vector<int> ref =
                canary_qwen_ref::greedy(bp, decoder(f, lm), table, x, canary_qwen_test::eos_id(), 8);
            const std::vector<int32_t> ids32(ref.begin(), ref.end());
            const std::string want_text = auralith::tokenizer_decode(m.tok, ids32.data(), int32_t(ids32.size()));
            const std::string got = auralith_result_raw_text(s.get());
            ASSERT_FALSE(got.empty());
            const size_t n = std::min(got.size(), want_text.size());
            EXPECT_EQ(got.substr(0, n), want_text.substr(0, n));
            if (ref.size() < 8) EXPECT_EQ(got, want_text);
        }
        const Vec got(logits.begin(), logits.end());
        EXPECT_LT(c.dec_over_range ? graph_compare::range_error(got, want) : graph_compare::worst_error(got, want),
                  c.dec_tol);
    }
}

}  // namespace
