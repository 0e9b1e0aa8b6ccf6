// The qwen3_asr computations against double-precision references: the
// chunked encoder from the run's own features, for each weight type, and the
// decoder's logits of the chat prompt with the encoder's tokens in place of
// its placeholders.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "canary_qwen_ref.h"
#include "decode/lm_decode.h"
#include "engine_handles.h"
#include "graph_compare.h"
#include "lm_block_ref.h"
#include "lm_reference_support.h"
#include "qwen3_asr.h"
#include "qwen3_asr_fixture.h"
#include "qwen3_asr_ref.h"
#include "runtime/graph_step.h"
#include "temp_dir.h"
#include "test_audio.h"

namespace {

namespace qa = auralith::qwen3_asr;
using qwen3_asr_test::Dims;
using qwen3_asr_test::ModelWriter;
using Vec = std::vector<double>;

// Widens engine output to double, the type the references and worst_error work in.
Vec as_vec(const std::vector<float> &v) { return {v.begin(), v.end()}; }

// One choice of weight types with the error it may cause. The matrix type goes to the weight
// matrices and the conv type to the convolution kernels.
struct TypeCase {
    const char *name;
    ggml_type matrix, conv;
    int channels;  // 16 makes the flattening's rows whole 8-bit blocks
    // A dec_tol of 0 means that the decoder is not compared for this case.
    double enc_tol, dec_tol;
};

// Runs the whole engine once per weight type, then feeds what the run left in the session to the
// references: its mel features to the encoder's, its encoder output to the decoder's. An error in
// one stage is therefore not counted again in the next.
TEST(Qwen3AsrNumeric, EncoderAndPromptLogitsMatchTheReference) {
    // Half-precision and quantised products also round the activations; a
    // misplaced chunk, position or frequency row misses by the values' size.
    const TypeCase cases[] = {
        {"f32", GGML_TYPE_F32, GGML_TYPE_F32, 4, 1e-4, 1e-4},
        {"f16", GGML_TYPE_F16, GGML_TYPE_F16, 4, 1e-2, 2e-2},
        // Half-precision kernels on float32 inputs: the stem rounds nothing.
        {"f16 convolutions", GGML_TYPE_F32, GGML_TYPE_F16, 4, 1e-6, 1e-5},
        {"q8_0", GGML_TYPE_Q8_0, GGML_TYPE_F32, 16, 3e-2, 0.0},
    };
    for (const TypeCase &c : cases) {
        SCOPED_TRACE(c.name);
        Dims d;
        d.channels = c.channels;
        ModelWriter f;
        qwen3_asr_test::fill_model(f, d, c.matrix, c.conv, 9);
        TempDir dir;
        engine_test::ModelPtr model;
        ASSERT_EQ(engine_test::load_file(f, dir, model, "qa.gguf"), AURALITH_STATUS_OK);
        const auto &m = *static_cast<const qa::QwenAsrModel *>(model.get());
        engine_test::SessionPtr s = engine_test::open_session(model.get(), 0, 1);  // F32 caches
        // 0.7 s: five chunks of 16 frames, the last one short.
        const engine_test::RunOut run = engine_test::run_once(s.get(), vellicor::fixtures::test_audio(11200, 8));
        // The weights are random, so the decode may end in any of these three ways. What matters
        // is that the run got past the encoder and filled mel_features and enc_out.
        ASSERT_TRUE(run.status == AURALITH_STATUS_OK || run.status == AURALITH_STATUS_TRUNCATED ||
                    run.status == AURALITH_STATUS_REPETITION)
            << run.status;
        auto &qs = *static_cast<qa::QwenAsrSession *>(s.get());

        // The features are one flat array, so the frame count is its size over the mel height.
        const int frames = int(qs.mel_features.size() / size_t(d.mels));
        qwen3_asr_ref::Sizes rs;
        rs.d = d.d_model, rs.heads = d.enc_heads, rs.ffn = d.ffn, rs.mels = d.mels, rs.channels = d.channels;
        rs.layers = d.enc_layers, rs.n_window = d.n_window, rs.out = d.hidden;
        int t = 0;
        // The reference reads its weights from the writer's values by tensor name and sets t to
        // the number of audio tokens, which the prompt below needs.
        const Vec want_audio = qwen3_asr_ref::encoder(
            [&](const std::string &name) -> const std::vector<float> & { return f.values(name); }, rs, qs.mel_features,
            frames, t);
        // More than four whole chunks of 2 * n_window frames, so a fifth, short one is really
        // tested.
        ASSERT_GT(frames, 4 * 2 * d.n_window);
        ASSERT_EQ(qs.enc_out.size(), want_audio.size());
        EXPECT_LT(graph_compare::worst_error(as_vec(qs.enc_out), want_audio), c.enc_tol);
        if (c.dec_tol <= 0) continue;

        // No context and no hint: the ids hold t placeholders starting at prefix_len, between the
        // fixed chat tokens.
        const qa::QwenAsrPrompt qp = qa::qwen3_asr_build_prompt(m, {}, t, {});
        auralith::LmPrompt p;
        p.ids = qp.ids;
        // Points into the session's buffer, which must not be resized before lm_prefill returns.
        p.audio = qs.enc_out.data();
        p.audio_first = qp.prefix_len;
        p.n_audio = t;
        auralith::LmRunOptions opt;
        opt.flash = qs.flash_attn_step;
        int32_t first = -1;
        std::vector<float> logits;
        // The prefill computes on run_sched, so the scheduler has to be there first, with room for
        // this model's graph nodes.
        ASSERT_TRUE(auralith::ensure_run_sched(qs, m.backends, qa::qwen3_asr_graph_nodes(m)));
        ASSERT_EQ(auralith::lm_prefill(qs, qs.run_sched, m.dec, qs.kv, p, opt, first, &logits), AURALITH_STATUS_OK);

        // Must repeat the dims, matrix type and seed 9 given to fill_model above, so that it
        // describes the same decoder.
        const lm_test::LmFixture lm = qwen3_asr_test::decoder_of(d, c.matrix, 9);
        const lmref::BlockParams bp = lm_test::block_params(lm);
        const lmref::Matrix table = lm_test::matrix(f, "dec.token_embd.weight");
        const std::vector<int> ids(qp.ids.begin(), qp.ids.end());
        // Looks up the table row of each id and puts the t audio rows in place of the
        // placeholders, starting at prefix_len.
        const auto x = canary_qwen_ref::prompt_inputs(table, ids, qp.prefix_len, as_vec(qs.enc_out), t);
        std::vector<int> positions;
        for (int i = 0; i < int(ids.size()); ++i) positions.push_back(i);
        // The prefill's logits are those of the last prompt position, hence the last row of the
        // reference.
        const Vec want = lmref::run_decoder(bp, lm_test::decoder(f, lm), x, positions).back();
        EXPECT_LT(graph_compare::worst_error(as_vec(logits), want), c.dec_tol);
    }
}

// The batch's one encoder graph, its utterances padded to the longest and
// masked, gives each utterance the tokens its single run gives.
TEST(Qwen3AsrNumeric, BatchedEncoderMatchesEachUtteranceAlone) {
    const Dims d;
    ModelWriter f;
    qwen3_asr_test::fill_model(f, d, GGML_TYPE_F32, GGML_TYPE_F32, 6);
    TempDir dir;
    engine_test::ModelPtr model;
    ASSERT_EQ(engine_test::load_file(f, dir, model, "qa.gguf"), AURALITH_STATUS_OK);
    const auto &m = *static_cast<const qa::QwenAsrModel *>(model.get());
    engine_test::SessionPtr s = engine_test::open_session(model.get());
    auto &qs = *static_cast<qa::QwenAsrSession *>(s.get());
    // The lengths differ, so the shorter clip has to be padded in the shared graph.
    const std::vector<std::vector<float>> clips = {vellicor::fixtures::test_audio(4000, 1),
                                                   vellicor::fixtures::test_audio(12800, 2)};
    std::vector<std::vector<float>> alone, feats(clips.size());
    std::vector<int32_t> frames;
    for (size_t i = 0; i < clips.size(); ++i) {
        engine_test::run_once(s.get(), clips[i]);
        // The next run overwrites enc_out and mel_features, so both are copied before the loop
        // goes on.
        alone.push_back(qs.enc_out);
        feats[i] = qs.mel_features;
        frames.push_back(int32_t(qs.mel_features.size() / size_t(d.mels)));
    }
    // The empty slot in the middle checks that a missing utterance yields no tokens and does not
    // shift the results of the others.
    const std::vector<const float *> ptrs = {feats[0].data(), nullptr, feats[1].data()};
    const std::vector<int32_t> counts = {frames[0], 0, frames[1]};
    std::vector<std::vector<float>> audio(3);
    int64_t us = 0;
    ASSERT_EQ(qa::qwen3_asr_encode_batch(qs, m, ptrs, counts, audio, us), AURALITH_STATUS_OK);
    EXPECT_TRUE(audio[1].empty());
    for (size_t i : {size_t(0), size_t(2)}) {
        SCOPED_TRACE(i);
        // Slots 0 and 2 of the batch are clips 0 and 1 of the single runs.
        const std::vector<float> &want = alone[i / 2];
        ASSERT_EQ(audio[i].size(), want.size());
        EXPECT_LT(graph_compare::worst_error(as_vec(audio[i]), as_vec(want)), 1e-4);
    }
}

// More than one subsampling graph: 513 chunks give one 512-chunk graph and a
// 1-chunk graph, and each chunk's tokens are those of the chunk alone.
TEST(Qwen3AsrNumeric, ChunkPassesAgreeWithOneChunkAtATime) {
    const Dims d;
    ModelWriter f;
    qwen3_asr_test::fill_model(f, d, GGML_TYPE_F32, GGML_TYPE_F32, 4);
    TempDir dir;
    engine_test::ModelPtr model;
    ASSERT_EQ(engine_test::load_file(f, dir, model, "qa.gguf"), AURALITH_STATUS_OK);
    const auto &m = *static_cast<const qa::QwenAsrModel *>(model.get());
    engine_test::SessionPtr s = engine_test::open_session(model.get());
    auto &qs = *static_cast<qa::QwenAsrSession *>(s.get());
    // One chunk more than a single graph takes, which forces the second graph.
    const int32_t cf = 2 * d.n_window, n = 513;
    const size_t chunk = size_t(d.mels) * size_t(cf);
    std::vector<float> mel(chunk * n);
    std::mt19937 rng(5);
    std::uniform_real_distribution<float> u(-1.0f, 1.0f);
    for (float &v : mel) v = u(rng);
    std::vector<float> all;
    ASSERT_EQ(qa::qwen3_asr_subsample_pass(qs, m, mel, n, cf, all), AURALITH_STATUS_OK);
    // The chunks are all the same length, so the output divides evenly among them.
    const size_t out_chunk = all.size() / size_t(n);
    // The first chunk, one from the middle, the last of the first graph and the lone chunk of the
    // second, where a wrong offset between the graphs would show.
    for (int32_t c : {0, 255, 511, 512}) {
        SCOPED_TRACE(c);
        std::vector<float> one(mel.begin() + c * chunk, mel.begin() + (c + 1) * chunk), got;
        ASSERT_EQ(qa::qwen3_asr_subsample_pass(qs, m, one, 1, cf, got), AURALITH_STATUS_OK);
        ASSERT_EQ(got.size(), out_chunk);
        const Vec a(all.begin() + c * out_chunk, all.begin() + (c + 1) * out_chunk);
        EXPECT_LT(graph_compare::worst_error(as_vec(got), a), 1e-5);
    }
}

}  // namespace
