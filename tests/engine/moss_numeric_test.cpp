// The moss computations against double-precision references: each window's
// features, the encoder and the adaptor from the run's own samples, for each
// weight type, and the decoder's logits of the prompt with the audio frames
// in place of its placeholders between the time markers.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "decode/lm_decode.h"
#include "engine_handles.h"
#include "graph_compare.h"
#include "lm_block_ref.h"
#include "lm_reference_support.h"
#include "moss.h"
#include "moss_fixture.h"
#include "moss_ref.h"
#include "temp_dir.h"
#include "test_audio.h"

namespace {

namespace mo = auralith::moss;
using moss_test::Dims;
using moss_test::ModelWriter;
using Vec = std::vector<double>;

Vec as_vec(const std::vector<float> &v) { return {v.begin(), v.end()}; }

struct TypeCase {
    const char *name;
    ggml_type matrix, conv;
    double mel_tol, audio_tol, logit_tol;
};

TEST(MossNumeric, FeaturesAudioFramesAndPromptLogitsMatchTheReference) {
    // Half-precision and quantised products also round the activations; a
    // window cut in the wrong place, a frame kept too many or a merge in the
    // wrong order misses by the values' size.
    const TypeCase cases[] = {
        {"f32", GGML_TYPE_F32, GGML_TYPE_F32, 1e-4, 1e-4, 1e-4},
        {"f16", GGML_TYPE_F16, GGML_TYPE_F16, 1e-4, 2e-2, 0.0},
        // Half-precision kernels on float32 inputs: the stem rounds nothing.
        {"f16 convolutions", GGML_TYPE_F32, GGML_TYPE_F16, 1e-4, 1e-5, 1e-5},
        {"q8_0", GGML_TYPE_Q8_0, GGML_TYPE_F32, 1e-4, 5e-2, 0.0},
    };
    for (const TypeCase &c : cases) {
        SCOPED_TRACE(c.name);
        Dims d;
        ModelWriter f;
        moss_test::fill_model(f, d, c.matrix, c.conv, 9);
        TempDir dir;
        engine_test::ModelPtr model;
        ASSERT_EQ(engine_test::load_file(f, dir, model, "moss.gguf"), AURALITH_STATUS_OK);
        const auto &m = *static_cast<const mo::MossModel *>(model.get());
        engine_test::SessionPtr s = engine_test::open_session(model.get(), 0, 1);  // F32 caches
        // 1.4 s: a whole window and a part one padded with zeros.
        const std::vector<float> clip = vellicor::fixtures::test_audio(22400, 8);
        const engine_test::RunOut run = engine_test::run_once(s.get(), clip);
        ASSERT_TRUE(run.status == AURALITH_STATUS_OK || run.status == AURALITH_STATUS_TRUNCATED ||
                    run.status == AURALITH_STATUS_REPETITION)
            << run.status;
        auto &ms = *static_cast<mo::MossSession *>(s.get());
        const whisper_ref::Lookup lookup = [&](const std::string &name) -> const std::vector<float> & {
            return f.values(name);
        };
        moss_ref::Sizes rs;
        rs.enc = {d.d_model, d.enc_heads, d.ffn, d.mels, d.enc_layers, 0, 0};
        rs.n_fft = 400, rs.hop = 160, rs.window = d.window_samples, rs.merge = d.merge, rs.hidden = d.hidden;
        rs.eps = lm_test::tied_qk_norm_decoder(d, "", moss_test::vocab(), c.matrix, 9).rms_eps;
        Vec want_mel;
        for (int w = 0; w < 2; ++w) {
            int frames = 0;
            const Vec one = moss_ref::window_features(lookup, rs, clip, w, frames);
            ASSERT_EQ(frames, 100);
            want_mel.insert(want_mel.end(), one.begin(), one.end());
        }
        ASSERT_EQ(ms.features.size(), want_mel.size());
        EXPECT_LT(graph_compare::worst_error(as_vec(ms.features), want_mel), c.mel_tol);
        int n_audio = 0;
        const Vec want_audio = moss_ref::audio_frames(lookup, rs, clip, n_audio);
        EXPECT_EQ(n_audio, 25 + 10);
        ASSERT_EQ(ms.audio.size(), want_audio.size());
        EXPECT_LT(graph_compare::worst_error(as_vec(ms.audio), want_audio), c.audio_tol);
        if (c.logit_tol <= 0) continue;

        const mo::MossPrompt mp = mo::moss_build_prompt(m.hparams, n_audio);
        auralith::LmPrompt p = mo::moss_lm_prompt(mp);
        ASSERT_EQ(p.spans.size(), 3u);  // markers after 12 and 24 frames
        p.audio = ms.audio.data();
        auralith::LmRunOptions opt;
        opt.flash = ms.decoder_flash;
        opt.inject = auralith::LmInject::overlay;
        int32_t first = -1;
        std::vector<float> logits;
        ASSERT_TRUE(auralith::ensure_run_sched(ms, m.backends, mo::moss_graph_nodes(m)));
        ASSERT_EQ(auralith::lm_prefill(ms, ms.run_sched, m.dec, ms.kv, p, opt, first, &logits), AURALITH_STATUS_OK);

        const lm_test::LmFixture lm =
            lm_test::tied_qk_norm_decoder(d, "stt.moss.decoder.", moss_test::vocab(), c.matrix, 9);
        lmref::BlockParams bp;
        bp.n_head = lm.n_heads;
        bp.n_head_kv = lm.n_kv_heads;
        bp.head_dim = lm.head_dim;
        bp.rms_eps = lm.rms_eps;
        bp.rope_theta = lm.rope_theta;
        const lmref::Matrix table = lm_test::matrix(f, "dec.token_embd.weight");
        std::vector<Vec> x;
        std::vector<int> positions;
        size_t frame = 0;
        for (size_t t = 0; t < mp.ids.size(); ++t) {
            const bool audio = frame < mp.positions.size() && mp.positions[frame] == int32_t(t);
            Vec row(size_t(d.hidden));
            for (int i = 0; i < d.hidden; ++i)
                row[size_t(i)] = audio ? want_audio[frame * size_t(d.hidden) + size_t(i)] : table.at(mp.ids[t], i);
            frame += audio;
            x.push_back(row);
            positions.push_back(int(t));
        }
        const Vec want = lmref::run_decoder(bp, lm_test::decoder(f, lm), x, positions).back();
        EXPECT_LT(graph_compare::worst_error(as_vec(logits), want), c.logit_tol);
    }
}

}  // namespace
