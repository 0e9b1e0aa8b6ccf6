// The voxtral_realtime graphs against the double-precision reference: the
// causal stem (whole, and in two chunks with their caches carried over), the
// sliding-window encoder and the projector of a whole clip, and the delay's
// conditioning scales.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine_handles.h"
#include "runtime/graph_step.h"
#include "temp_dir.h"
#include "test_audio.h"
#include "voxtral_realtime.h"
#include "voxtral_realtime_fixture.h"
#include "voxtral_realtime_ref.h"

namespace {

namespace vr = auralith::voxtral_realtime;
namespace ref = voxtral_realtime_ref;
using engine_test::ModelPtr;
using engine_test::SessionPtr;

std::vector<float> values(const ggml_tensor *t) {
    std::vector<float> v(size_t(ggml_nelements(t)));
    ggml_backend_tensor_get(t, v.data(), 0, ggml_nbytes(t));
    return v;
}

ref::Encoder reference_of(const vr::Model &m) {
    ref::Encoder e;
    const vr::HParams &hp = m.hp;
    e.M = hp.enc_num_mel_bins, e.D = hp.enc_d_model, e.heads = hp.enc_n_heads, e.head_dim = hp.enc_head_dim;
    e.F = hp.enc_ffn_dim, e.ds = hp.downsample, e.window = hp.enc_sliding_window, e.E = m.dec.hp.hidden;
    e.eps = hp.enc_rms_eps, e.theta = hp.enc_rope_theta;
    e.conv0_w = values(m.w.conv0_w), e.conv0_b = values(m.w.conv0_b);
    e.conv1_w = values(m.w.conv1_w), e.conv1_b = values(m.w.conv1_b);
    e.final_norm = values(m.w.enc_final_norm), e.proj_1 = values(m.w.proj_1), e.proj_2 = values(m.w.proj_2);
    for (const vr::EncoderBlock &b : m.w.enc) {
        e.blocks.push_back({values(b.norm_attn), values(b.q_w), values(b.q_b), values(b.k_w), values(b.v_w),
                            values(b.v_b), values(b.out_w), values(b.out_b), values(b.norm_ffn), values(b.gate),
                            values(b.up), values(b.down_w), values(b.down_b)});
    }
    return e;
}

struct Fixture {
    Fixture() {
        voxtral_realtime_test::Dims d;
        d.enc_layers = 2;
        voxtral_realtime_test::fill_model(file, d, GGML_TYPE_F32, GGML_TYPE_F32, 13);
        EXPECT_EQ(engine_test::load_file(file, dir, model, "vr.gguf"), AURALITH_STATUS_OK);
        if (model) session = engine_test::open_session(model.get());
    }
    const vr::Model &m() const { return *static_cast<const vr::Model *>(model.get()); }
    vr::Session &s() const { return *static_cast<vr::Session *>(session.get()); }
    voxtral_realtime_test::ModelWriter file;
    TempDir dir;
    ModelPtr model;
    SessionPtr session;
};

template <class T>
void expect_near(const std::vector<float> &got, const std::vector<T> &want, double tol, const char *what) {
    ASSERT_EQ(got.size(), want.size()) << what;
    for (size_t i = 0; i < got.size(); ++i) ASSERT_NEAR(got[i], double(want[i]), tol) << what << " at " << i;
}

TEST(VoxtralRealtimeNumeric, TheWholeClipsAudioTokensMatchTheReference) {
    Fixture f;
    ASSERT_NE(f.session, nullptr);
    const std::vector<float> audio = vellicor::fixtures::test_audio(8000, 5);
    std::string text;
    ASSERT_EQ(vr::run_clip(f.s(), f.m(), audio.data(), int(audio.size()), 30, 0, text), AURALITH_STATUS_OK);
    const int32_t M = f.m().hp.enc_num_mel_bins;
    const int32_t frames = int32_t(f.s().mel.size() / size_t(M));
    std::vector<float> mel(f.s().mel.size());
    for (int32_t t = 0; t < frames; ++t)
        for (int32_t b = 0; b < M; ++b) mel[size_t(t) * M + b] = f.s().mel[size_t(b) * frames + t];
    const ref::Encoder e = reference_of(f.m());
    const std::vector<double> st = ref::stem(e, mel, frames);
    const int T = int(st.size() / size_t(e.D));
    const std::vector<double> tokens = ref::project(e, ref::encode(e, st, T), T);
    expect_near(f.s().audio_embeds, tokens, 1e-4, "audio tokens");

    // The delay's scales, row by row.
    const std::vector<float> scales = values(f.s().ada_scales);
    const std::vector<float> inv = values(f.m().w.inv_freq);
    for (size_t l = 0; l < f.m().w.ada.size(); ++l) {
        const std::vector<double> want = ref::time_scale(inv, values(f.m().w.ada[l].linear_1),
                                                         values(f.m().w.ada[l].linear_2), e.E, f.m().hp.ada_hidden, 30);
        const std::vector<float> row(scales.begin() + long(l) * e.E, scales.begin() + long(l + 1) * e.E);
        expect_near(row, want, 1e-5, "ada scales");
    }
}

TEST(VoxtralRealtimeNumeric, TwoStemChunksEqualTheWholeStem) {
    Fixture f;
    ASSERT_NE(f.session, nullptr);
    const vr::Model &m = f.m();
    const int32_t M = m.hp.enc_num_mel_bins, D = m.hp.enc_d_model;
    const std::vector<float> mel = vellicor::fixtures::test_audio(size_t(16) * M, 8);
    std::vector<float> context(size_t(2) * M, 0.0f), carry(size_t(D), 0.0f), got;
    for (int chunk = 0; chunk < 2; ++chunk) {
        vr::EmbedderChunkGraph g;
        auralith::StepMessages msg;
        const auralith::StepPlan plan = auralith::family_step_plan(vr::graph_nodes(m), 16, "test", -1, __LINE__);
        const float *part = mel.data() + size_t(chunk) * 8 * M;
        ASSERT_EQ(auralith::graph_step(
                      f.s(), m.backends, plan, msg,
                      [&](ggml_context *ctx) {
                          g = vr::embedder_chunk_graph(ctx, m, 8);
                          return g.graph;
                      },
                      [&] {
                          ggml_backend_tensor_set(g.mel_in, part, 0, ggml_nbytes(g.mel_in));
                          ggml_backend_tensor_set(g.conv0_cache, context.data(), 0, ggml_nbytes(g.conv0_cache));
                          ggml_backend_tensor_set(g.conv1_cache, carry.data(), 0, ggml_nbytes(g.conv1_cache));
                      }),
                  AURALITH_STATUS_OK);
        const std::vector<float> out = values(g.output);
        got.insert(got.end(), out.begin(), out.end());
        carry = values(g.next_cache);
        context.assign(part + 6 * M, part + 8 * M);
    }
    expect_near(got, ref::stem(reference_of(m), mel, 16), 1e-4, "stem");
}

}  // namespace

namespace {

// Half a minute: the ring fills, is compacted to its window and refilled.
TEST(VoxtralRealtimeNumeric, TheRingEncoderEqualsTheWholeClipEncoder) {
    Fixture f;
    ASSERT_NE(f.session, nullptr);
    const std::vector<float> audio = vellicor::fixtures::test_audio(16000 * 30, 6);
    std::string text;
    ASSERT_EQ(vr::run_clip(f.s(), f.m(), audio.data(), int(audio.size()), 30, 8, text), AURALITH_STATUS_OK);
    const int32_t frames = int32_t(f.s().mel.size() / size_t(f.m().hp.enc_num_mel_bins));
    ASSERT_GT(vr::encoder_frames(frames), vr::kRingSlots);
    std::vector<float> whole(f.s().audio_embeds.begin(),
                             f.s().audio_embeds.end() - 8 * f.m().dec.hp.hidden);  // less the drafts' rows
    std::vector<float> ring;
    int32_t n = 0;
    ASSERT_EQ(vr::ring_encode(f.s(), f.m(), frames, ring, n), AURALITH_STATUS_OK);
    EXPECT_EQ(size_t(n) * f.m().dec.hp.hidden, whole.size());
    expect_near(ring, whole, 1e-4, "ring");
}

}  // namespace
