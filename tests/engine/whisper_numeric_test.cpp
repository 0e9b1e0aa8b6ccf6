// The Whisper graphs against an independent double-precision reference: the
// encoder output and the decoder's logits, uncached and through the caches
// (prefill, then cached one-token steps), for float, half and 8-bit weights.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <memory>
#include <random>

#include "cohere_fixture.h"
#include "log_capture.h"
#include "runtime/graph_step.h"
#include "whisper.h"
#include "whisper_fixture.h"
#include "whisper_reference.h"

namespace wt = whisper_test;
namespace wh = auralith::whisper;
using cohere_test::CohereFile;

namespace {

// Loads a small random model, takes its internal session and model, and runs the encoder and
// decoder graphs directly to compare them with a reference that works on the same weights. For the
// decoder, the encoder output feeds an uncached pass first; then the cross cache is filled from it
// and the tokens go through the self-attention cache in steps. A second test runs the public call
// just far enough to obtain its features and compares those. Models and sessions are held by
// owners declared in that order, so the session is freed first.
struct ModelDel {
    void operator()(auralith_model *m) const { auralith_model_free(m); }
};
struct SessionDel {
    void operator()(auralith_session *s) const { auralith_session_free(s); }
};

// Largest difference relative to the reference's largest magnitude.
double rel_error(const std::vector<float> &got, const std::vector<double> &want) {
    double diff = 0.0, scale = 0.0;
    for (size_t i = 0; i < want.size(); ++i) {
        diff = std::max(diff, std::abs(double(got[i]) - want[i]));
        scale = std::max(scale, std::abs(want[i]));
    }
    return diff / std::max(scale, 1e-12);
}

// Copies through the backend, so the tensor need not be in host memory. It must hold at least n
// 32-bit floats.
std::vector<float> read(const ggml_tensor *t, size_t n) {
    std::vector<float> v(n);
    ggml_backend_tensor_get(t, v.data(), 0, n * sizeof(float));
    return v;
}

auralith::StepPlan plan(const wh::WhisperModel &m) {
    auralith::StepPlan p;
    p.nodes = wh::whisper_graph_nodes(m.hp);
    p.ctx_bytes = auralith::graph_ctx_bytes(p.nodes, 16u << 20);
    p.owner = "whisper";
    return p;
}

const auralith::StepMessages kMsg{"init", "sched", "build", "alloc", "compute"};

class WhisperNumeric : public testing::TestWithParam<ggml_type> {};

TEST_P(WhisperNumeric, EncoderAndDecoderMatchTheReference) {
    const ggml_type type = GetParam();
    // The reference uses the weights as stored, so their rounding is on both sides. The looser
    // bound is for the rounding that half and 8-bit kernels add while computing.
    const double tol = type == GGML_TYPE_F32 ? 1e-4 : 2e-2;
    CohereFile f;  // values kept as the file holds them
    wt::Dims d;
    // Convolutions cannot be 8-bit, so that case pairs its matrices with f16 ones.
    wt::fill_model(f, d, type, type == GGML_TYPE_Q8_0 ? GGML_TYPE_F16 : type, 11);
    // The process id keeps test processes that run at the same time from sharing a file.
    const std::string path = testing::TempDir() + "/whisper-num-" + std::to_string(::getpid()) + ".gguf";
    ASSERT_TRUE(f.write(path));
    auralith_model *raw = nullptr;
    ASSERT_EQ(auralith_model_load_file(path.c_str(), nullptr, &raw), AURALITH_STATUS_OK);
    std::unique_ptr<auralith_model, ModelDel> model(raw);
    // Removed right after loading, so a later ASSERT that returns early leaves no file behind.
    std::filesystem::remove(path);
    auralith_session_params sp;
    auralith_session_params_init(&sp);
    sp.n_threads = 2;
    auralith_session *rs = nullptr;
    ASSERT_EQ(auralith_session_init(raw, &sp, &rs), AURALITH_STATUS_OK);
    std::unique_ptr<auralith_session, SessionDel> session(rs);
    auto &s = static_cast<wh::WhisperSession &>(*rs);
    const auto &m = static_cast<const wh::WhisperModel &>(*raw);

    // The return type is spelled out because a lambda would otherwise return a copy, and the
    // reference made from it would dangle. The fixture f must outlive this function.
    const whisper_ref::Lookup t = [&](const std::string &n) -> const std::vector<float> & { return f.values(n); };
    const whisper_ref::Sizes sz{d.d_model, d.heads, d.ffn, d.num_mels, d.enc_layers, d.dec_layers, wt::kVocab};
    // The encoder halves the time axis, so 200 mel frames give 100 output positions.
    const int frames = 200, t_enc = frames / 2;
    std::mt19937 rng(5);
    std::normal_distribution<float> nd(0.0f, 1.0f);
    std::vector<float> mel(size_t(frames) * size_t(d.num_mels));
    for (float &v : mel) v = nd(rng);

    // Both attention paths must agree with the same reference. The flags are set before encoding
    // because the encoder reads its choice from the session, while the decoder graphs get it as an
    // argument.
    for (bool flash : {true, false}) {
        SCOPED_TRACE(flash ? "flash" : "plain");
        s.enc_flash = s.dec_flash = flash;
        int32_t got_t = 0;
        ASSERT_EQ(wh::whisper_encode_window(s, m, mel.data(), d.num_mels, frames, false, got_t), AURALITH_STATUS_OK);
        ASSERT_EQ(got_t, t_enc);
        const std::vector<float> enc = read(s.enc_out.tensor, size_t(d.d_model) * size_t(t_enc));
        EXPECT_LT(rel_error(enc, whisper_ref::encoder(t, sz, mel, frames)), tol);

        const std::vector<int32_t> tokens = {wt::kSot,          wt::kFirstLanguage, wt::kTranscribe,
                                             wt::kNoTimestamps, wt::kFirstWord,     wt::kFirstWord + 1};
        const int n = int(tokens.size());
        // The reference decoder is fed the engine's own encoder output, so the error measured here
        // belongs to the decoder alone.
        const whisper_ref::Vec want = whisper_ref::decoder_logits(t, sz, std::vector<int>(tokens.begin(), tokens.end()),
                                                                  whisper_ref::Vec(enc.begin(), enc.end()), t_enc);
        const size_t V = size_t(wt::kVocab);

        // Uncached, as language detection uses it.
        wh::WhisperDecoderGraph g;
        ASSERT_EQ(auralith::graph_step(
                      s, m.backends, plan(m), kMsg,
                      [&](ggml_context *ctx) {
                          g = wh::whisper_decoder_graph(ctx, m.w, m.hp, n, t_enc, flash);
                          return g.graph;
                      },
                      [&] {
                          ggml_backend_tensor_set(g.token_ids, tokens.data(), 0, tokens.size() * 4);
                          ggml_backend_tensor_set(g.encoder_out, enc.data(), 0, enc.size() * 4);
                          // Starts fully closed; row i then opens columns 0 to i. With six tokens,
                          // row 2 sees the first three and gives the later ones no weight.
                          std::vector<float> mask(size_t(n) * size_t(n), -INFINITY);
                          for (int i = 0; i < n; ++i)
                              for (int j = 0; j <= i; ++j) mask[size_t(i) * size_t(n) + size_t(j)] = 0.0f;
                          ggml_backend_tensor_set(g.causal_mask, mask.data(), 0, mask.size() * 4);
                      }),
                  AURALITH_STATUS_OK);
        EXPECT_LT(rel_error(read(g.logits_raw, V * size_t(n)), want), tol);

        // Through the caches: the first four as a prefill, then one token at a time.
        for (int32_t pad : {1, 32}) {
            SCOPED_TRACE(pad);
            ASSERT_TRUE(
                wh::kv_cache_init(s.kv, m.backends.primary, d.target_positions, t_enc, d.d_model, d.dec_layers, 0));
            // Must run before the first decoder step, which reads the encoder's keys and values
            // only from the cache. The input callback is empty because the encoder output is
            // already in a session tensor.
            ASSERT_EQ(auralith::graph_step(
                          s, m.backends, plan(m), kMsg,
                          [&](ggml_context *ctx) {
                              return wh::whisper_cross_kv_graph(ctx, m.w, m.hp, s.kv, s.enc_out.tensor, t_enc).graph;
                          },
                          [] {}),
                      AURALITH_STATUS_OK);
            std::vector<float> got;
            for (int at = 0; at < n;) {
                // Gives three steps of 4, 1 and 1 tokens, starting at 0, 4 and 5.
                const int count = at == 0 ? 4 : 1;
                ASSERT_EQ(auralith::graph_step(
                              s, m.backends, plan(m), kMsg,
                              [&](ggml_context *ctx) {
                                  g = wh::whisper_decoder_kv_graph(ctx, m.w, m.hp, s.kv, count, at, t_enc, pad, true,
                                                                   flash);
                                  return g.graph;
                              },
                              [&] {
                                  ggml_backend_tensor_set(g.token_ids, tokens.data() + at, 0, size_t(count) * 4);
                                  std::vector<int32_t> pos(static_cast<size_t>(count));
                                  // Positions go on from what is already cached: 0 to 3 for the
                                  // prefill, then 4, then 5. Starting again at 0 would pick the
                                  // wrong position embeddings.
                                  for (int i = 0; i < count; ++i) pos[size_t(i)] = at + i;
                                  ggml_backend_tensor_set(ggml_graph_get_tensor(g.graph, "dec.pos_ids"), pos.data(), 0,
                                                          pos.size() * 4);
                                  // A graph may come without this mask, and then there is nothing
                                  // to fill.
                                  if (g.causal_mask) {
                                      const size_t w = size_t(g.causal_mask->ne[0]);
                                      // Row i opens at + i + 1 columns: the cached tokens, those
                                      // before it in this step, and itself. For the step at 4 that
                                      // is five columns; the rest of the cache width stays closed
                                      // because nothing valid is stored there yet.
                                      std::vector<float> mask(w * size_t(count), -1e9f);
                                      for (int i = 0; i < count; ++i)
                                          std::fill_n(mask.begin() + i * w, at + i + 1, 0.0f);
                                      ggml_backend_tensor_set(g.causal_mask, mask.data(), 0, mask.size() * 4);
                                  }
                                  ASSERT_NE(g.cross_mask, nullptr);  // 100 frames in 256 cross rows
                                  // Each row opens the first 100 columns and closes the other 156,
                                  // so cache rows without a frame get no weight.
                                  std::vector<float> cm(size_t(g.cross_mask->ne[0]) * size_t(count), -1e9f);
                                  for (int i = 0; i < count; ++i)
                                      std::fill_n(cm.begin() + i * g.cross_mask->ne[0], t_enc, 0.0f);
                                  ggml_backend_tensor_set(g.cross_mask, cm.data(), 0, cm.size() * 4);
                              }),
                          AURALITH_STATUS_OK);
                const std::vector<float> rows = read(g.output, V * size_t(count));
                // Rows are appended in token order, so the collected logits line up with the
                // reference for all six tokens.
                got.insert(got.end(), rows.begin(), rows.end());
                at += count;
            }
            EXPECT_LT(rel_error(got, want), tol);
            // Released so that the next padding value starts from a new cache.
            wh::kv_cache_release(s.kv);
        }
    }
}

// A run's features against the published definition, which appends silence
// to the audio: the frames that reach past the end see zeros, never the
// audio mirrored. Short audio is one 30-s window of it; longer audio keeps
// its own frames. Tones, whose mirror differs most from silence.
TEST(WhisperFeatures, MatchTheStandardFeaturesUpToTheLastFrame) {
    CohereFile f;
    wt::Dims d;
    wt::fill_model(f, d, GGML_TYPE_F32, GGML_TYPE_F32, 11);
    const std::string path = testing::TempDir() + "/whisper-fe-" + std::to_string(::getpid()) + ".gguf";
    ASSERT_TRUE(f.write(path));
    auralith_model *raw = nullptr;
    ASSERT_EQ(auralith_model_load_file(path.c_str(), nullptr, &raw), AURALITH_STATUS_OK);
    std::unique_ptr<auralith_model, ModelDel> model(raw);
    std::filesystem::remove(path);
    constexpr size_t kWindow = 480000;
    // The window is 30 s at 16 kHz. The lengths cover audio far below it, exactly one window, one
    // sample more, and about five seconds more.
    for (const size_t n : {size_t(12345), kWindow, kWindow + 1, kWindow + 80013}) {
        SCOPED_TRACE(n);
        std::vector<float> audio(n);
        for (size_t i = 0; i < n; ++i) {
            const double t = double(i) / 16000.0;
            audio[i] = float(0.5 * std::sin(2.0 * M_PI * 440.0 * t) + 0.25 * std::sin(2.0 * M_PI * 1234.5 * t));
        }
        // Each length gets a new session, since the abort test below relies on the features being
        // empty at the start.
        auralith_session *rs = nullptr;
        ASSERT_EQ(auralith_session_init(raw, nullptr, &rs), AURALITH_STATUS_OK);
        std::unique_ptr<auralith_session, SessionDel> session(rs);
        auto &s = static_cast<wh::WhisperSession &>(*rs);
        // Stopped at the first question after the features exist.
        s.abort_user_data = &s;
        s.abort_callback = [](void *p) { return !static_cast<wh::WhisperSession *>(p)->features.empty(); };
        // An aborted status is the expected end: the features are ready and no decoding time is
        // spent.
        EXPECT_EQ(auralith_run(rs, audio.data(), int(n), nullptr), AURALITH_STATUS_ABORTED);

        std::vector<float> padded = audio;
        // Only short audio grows here: 12345 samples become 480000, while longer audio keeps its
        // length.
        padded.resize(std::max(n, kWindow), 0.0f);
        int frames = 0;
        const whisper_ref::Vec want =
            whisper_ref::log_mel(f.values("frontend.mel_filterbank"), f.values("frontend.window"), d.num_mels, d.n_fft,
                                 d.hop, padded, kWindow, frames);
        const size_t M = size_t(d.num_mels), kept = padded.size() / size_t(d.hop);
        ASSERT_EQ(s.features.size(), kept * M);
        // The reference may yield more frames than the run keeps; the extra ones are not compared.
        ASSERT_GE(size_t(frames), kept);
        double worst = 0.0, last = 0.0;
        for (size_t i = 0; i < kept * M; ++i) {
            const double e = std::abs(double(s.features[i]) - want[i]);
            worst = std::max(worst, e);
            // Features are stored frame by frame, so the last M values are the final frame. It
            // gets a check of its own because it reaches past the end of the audio, where padding
            // with silence or with a mirror image matters.
            if (i >= (kept - 1) * M) last = std::max(last, e);
        }
        EXPECT_LT(worst, 1e-5);
        EXPECT_LT(last, 1e-5) << "the last frame";
    }
}

// The type names contain only letters, digits and underscores, as test names must, and make each
// case easy to pick out.
INSTANTIATE_TEST_SUITE_P(Types, WhisperNumeric, testing::Values(GGML_TYPE_F32, GGML_TYPE_F16, GGML_TYPE_Q8_0),
                         [](const auto &info) { return std::string(ggml_type_name(info.param)); });

}  // namespace
