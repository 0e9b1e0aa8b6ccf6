// The voxtral_realtime graphs against the double-precision reference: the
// causal stem (whole, and in two chunks with their caches carried over), the
// sliding-window encoder and the projector of a whole clip, and the delay's
// conditioning scales.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "engine_handles.h"
#include "lm_block_ref.h"
#include "lm_reference_support.h"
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

// A weight's values as the graphs read them (quantised types dequantised).
std::vector<float> values(const ggml_tensor *t) {
    // The bytes come through the backend, so the tensor need not lie in memory the host can
    // address. ggml_nbytes gives the packed size: a Q8_0 row of 32 values takes 34 bytes, not 128.
    std::vector<uint8_t> raw(ggml_nbytes(t));
    ggml_backend_tensor_get(t, raw.data(), 0, raw.size());
    std::vector<float> v(static_cast<size_t>(ggml_nelements(t)));
    // ggml's traits table has no to_float for F32, so that type is copied as it is; the two
    // buffers have the same byte count there.
    if (t->type == GGML_TYPE_F32) {
        std::memcpy(v.data(), raw.data(), raw.size());
    } else {
        ggml_get_type_traits(t->type)->to_float(raw.data(), v.data(), ggml_nelements(t));
    }
    return v;
}

// Builds the reference from the loaded model's tensors, not from the values the fixture wrote. The
// rounding of F16 or Q8_0 weights is thus in both sides of a comparison, and what the tolerance
// has to cover is the arithmetic on top of it. The projector's output width E is the decoder's
// hidden size, as its rows are added to token embeddings.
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
        // The braces fill the reference block by position, and the entries share one type: two of
        // them swapped would still compile and show up as a numeric mismatch. The key projection
        // has a weight and no bias.
        e.blocks.push_back({values(b.norm_attn), values(b.q_w), values(b.q_b), values(b.k_w), values(b.v_w),
                            values(b.v_b), values(b.out_w), values(b.out_b), values(b.norm_ffn), values(b.gate),
                            values(b.up), values(b.down_w), values(b.down_b)});
    }
    return e;
}

// A tiny model written to a temporary directory, loaded, with one session open on it. Members are
// destroyed in reverse order, so the session goes before the model it was opened from, and the
// model before the directory its file lies in; keep that order when adding members.
struct Fixture {
    // precision 1: F32 caches.
    explicit Fixture(uint32_t seed = 13, int32_t precision = 0, ggml_type matrix = GGML_TYPE_F32,
                     ggml_type conv = GGML_TYPE_F32, bool wide = false) {
        // The sizes have to be final before fill_model, which writes the file from them.
        d.enc_layers = 2;
        if (wide) {  // every row a whole number of 32-value blocks
            d.d_model = d.hidden = d.ada_hidden = 32;
            d.enc_head_dim = d.head_dim = 16;
            d.ffn = d.intermediate = 64;
        }
        voxtral_realtime_test::fill_model(file, d, matrix, conv, seed);
        EXPECT_EQ(engine_test::load_file(file, dir, model, "vr.gguf"), AURALITH_STATUS_OK);
        // A constructor cannot use ASSERT, so a failed load is recorded and leaves the session
        // null. Each test therefore asserts on the session before it calls m() or s(), which
        // dereference without a check.
        if (model) session = engine_test::open_session(model.get(), 0, precision);
    }
    voxtral_realtime_test::Dims d;
    const vr::Model &m() const { return *static_cast<const vr::Model *>(model.get()); }
    vr::Session &s() const { return *static_cast<vr::Session *>(session.get()); }
    voxtral_realtime_test::ModelWriter file;
    TempDir dir;
    ModelPtr model;
    SessionPtr session;
};

template <class T>
void expect_near(const std::vector<float> &got, const std::vector<T> &want, double tol, const char *what) {
    // ASSERT leaves just this helper, not the calling test, so one array reports its first bad
    // element and the test goes on. The size check comes first because the loop indexes want by
    // got's length.
    ASSERT_EQ(got.size(), want.size()) << what;
    for (size_t i = 0; i < got.size(); ++i) ASSERT_NEAR(got[i], double(want[i]), tol) << what << " at " << i;
}

// Each weight type the family takes, with a bound an order below what a
// misplaced layout misses by.
struct WeightCase {
    // The bound is absolute and holds per element. A Q8_0 matrix needs wide set, since its rows
    // must divide into blocks of 32.
    ggml_type matrix, conv;
    double tol;
    bool wide;
};
class VoxtralRealtimeWeights : public testing::TestWithParam<WeightCase> {};

// The reference starts from the mel the run left in the session, so a difference in the frontend
// cannot show here; what is compared is stem, encoder and projector. The clip is half a second,
// 8000 samples.
TEST_P(VoxtralRealtimeWeights, TheWholeClipsAudioTokensMatchTheReference) {
    Fixture f(13, 0, GetParam().matrix, GetParam().conv, GetParam().wide);
    ASSERT_NE(f.session, nullptr);
    const std::vector<float> audio = vellicor::fixtures::test_audio(8000, 5);
    std::string text;
    // Delay 30 and no draft tokens. With drafts the run puts further rows at the end of
    // audio_embeds, as the ring test below has to allow for, and the sizes would no longer agree.
    ASSERT_EQ(vr::run_clip(f.s(), f.m(), audio.data(), int(audio.size()), 30, 0, text), AURALITH_STATUS_OK);
    const int32_t M = f.m().hp.enc_num_mel_bins;
    const int32_t frames = int32_t(f.s().mel.size() / size_t(M));
    std::vector<float> mel(f.s().mel.size());
    // The session keeps the mel bin by bin, the reference wants it frame by frame. With 100
    // frames, bin 2 of frame 5 is read at 2 * 100 + 5 = 205 and written at 5 * M + 2.
    for (int32_t t = 0; t < frames; ++t)
        for (int32_t b = 0; b < M; ++b) mel[size_t(t) * M + b] = f.s().mel[size_t(b) * frames + t];
    const ref::Encoder e = reference_of(f.m());
    const std::vector<double> st = ref::stem(e, mel, frames);
    // The number of frames after the stem is taken from its output's size, so the test does not
    // repeat the stride arithmetic.
    const int T = int(st.size() / size_t(e.D));
    const std::vector<double> tokens = ref::project(e, ref::encode(e, st, T), T);
    expect_near(f.s().audio_embeds, tokens, GetParam().tol, "audio tokens");

    // The delay's scales, row by row.
    const std::vector<float> scales = values(f.s().ada_scales);
    const std::vector<float> inv = values(f.m().w.inv_freq);
    for (size_t l = 0; l < f.m().w.ada.size(); ++l) {
        // The 30 repeats the delay given to run_clip: the scales depend on it, and another number
        // here would compare two different conditionings.
        const std::vector<double> want = ref::time_scale(inv, values(f.m().w.ada[l].linear_1),
                                                         values(f.m().w.ada[l].linear_2), e.E, f.m().hp.ada_hidden, 30);
        // One row of E values per decoder layer, back to back: with a hidden size of 32, layer 1
        // has values 32 to 63.
        const std::vector<float> row(scales.begin() + long(l) * e.E, scales.begin() + long(l + 1) * e.E);
        expect_near(row, want, GetParam().tol, "ada scales");
    }
}

// Q8_0 quantises the products' activations too, and the fixture's audio
// tokens are eight times the unit scale: a misplaced row misses by whole units.
INSTANTIATE_TEST_SUITE_P(Types, VoxtralRealtimeWeights,
                         testing::Values(WeightCase{GGML_TYPE_F32, GGML_TYPE_F32, 1e-4, false},
                                         WeightCase{GGML_TYPE_F16, GGML_TYPE_F16, 1e-2, false},
                                         WeightCase{GGML_TYPE_Q8_0, GGML_TYPE_F16, 0.15, true}));

// Runs 16 frames through the chunk graph eight at a time and joins the outputs. They equal the
// stem over all 16 frames only if both caches carry exactly what the convolutions look back on.
TEST(VoxtralRealtimeNumeric, TwoStemChunksEqualTheWholeStem) {
    Fixture f;
    ASSERT_NE(f.session, nullptr);
    const vr::Model &m = f.m();
    const int32_t M = m.hp.enc_num_mel_bins, D = m.hp.enc_d_model;
    const std::vector<float> mel = vellicor::fixtures::test_audio(size_t(16) * M, 8);
    // The first convolution looks back on two mel frames, the second on one frame of D channels.
    // Zeros before the first chunk are the left padding of the clip's start.
    std::vector<float> context(size_t(2) * M, 0.0f), carry(size_t(D), 0.0f), got;
    for (int chunk = 0; chunk < 2; ++chunk) {
        vr::EmbedderChunkGraph g;
        auralith::StepMessages msg;
        const auralith::StepPlan plan = auralith::family_step_plan(vr::graph_nodes(m), 16, "test", -1, __LINE__);
        const float *part = mel.data() + size_t(chunk) * 8 * M;
        ASSERT_EQ(auralith::graph_step(
                      f.s(), m.backends, plan, msg,
                      [&](ggml_context *ctx) {
                          // The handles are kept in g, outside the lambda, because the upload
                          // below writes to its input tensors and the code after the step reads
                          // its outputs.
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
        // The second convolution's cache is an output of the graph, since it holds values computed
        // inside the stem; it is read back here and uploaded for the next chunk.
        carry = values(g.next_cache);
        // The first convolution's context is plain input, so the chunk's last two frames are
        // copied from the mel: after chunk 0 these are frames 6 and 7, the ones just before frame
        // 8.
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
    // Guards the test's purpose: with no more encoder frames than the ring has slots, nothing
    // would be compacted and the comparison would prove little.
    ASSERT_GT(vr::encoder_frames(frames), vr::kRingSlots);
    // The run was asked for 8 draft tokens and its embeddings end with 8 rows for them. The ring
    // encoder makes no such rows, so they are cut off before comparing.
    std::vector<float> whole(f.s().audio_embeds.begin(),
                             f.s().audio_embeds.end() - 8 * f.m().dec.hp.hidden);  // less the drafts' rows
    std::vector<float> ring;
    int32_t n = 0;
    // Reads the mel that run_clip left in the session, so the run has to come first.
    ASSERT_EQ(vr::ring_encode(f.s(), f.m(), frames, ring, n), AURALITH_STATUS_OK);
    EXPECT_EQ(size_t(n) * f.m().dec.hp.hidden, whole.size());
    expect_near(ring, whole, 1e-4, "ring");
}

}  // namespace

namespace {

// One decoder pass on the session's cache: every row's logits [rows][V].
std::vector<float> pass(Fixture &f, vr::Pass kind, const std::vector<int32_t> &ids, const std::vector<float> &audio,
                        int32_t first, int32_t n_kv, bool all_logits) {
    const vr::Model &m = f.m();
    vr::Session &s = f.s();
    const int32_t T = int32_t(ids.size());
    vr::DecoderGraph g;
    auralith::StepMessages msg;
    const auralith::StepPlan plan = auralith::family_step_plan(vr::graph_nodes(m), 16, "test", -1, __LINE__);
    const auralith_status st = auralith::graph_step(
        s, m.backends, plan, msg,
        [&](ggml_context *ctx) {
            // The upload below sizes its mask by g.n_kv, which is known once the graph is built.
            g = vr::decoder_graph(ctx, m, s.kv, s.ada_scales, kind, T, n_kv, true, all_logits);
            return g.graph;
        },
        [&] {
            std::vector<int32_t> pos(ids.size());
            std::vector<int64_t> rows(ids.size());
            // Every cell starts closed, then row i opens cells 0 to first + i. With first 9 and
            // three ids the rows open 10, 11 and 12 cells. The cache is not cleared between
            // passes, so cells beyond a row's own position can hold an earlier pass's values, and
            // the mask is what keeps them out.
            std::vector<ggml_fp16_t> mask(size_t(g.n_kv) * T, vr::mask_value(false));
            for (int32_t i = 0; i < T; ++i) {
                pos[size_t(i)] = first + i;
                rows[size_t(i)] = first + i;
                for (int32_t c = 0; c <= first + i && c < g.n_kv; ++c)
                    mask[size_t(i) * g.n_kv + c] = vr::mask_value(true);
            }
            ggml_backend_tensor_set(g.ids, ids.data(), 0, ggml_nbytes(g.ids));
            // The audio covers the whole prompt while the graph takes T rows, so the upload starts
            // at the row of position first: with a hidden size of 16 and first 9, at value 144.
            ggml_backend_tensor_set(g.audio, audio.data() + size_t(first) * m.dec.hp.hidden, 0, ggml_nbytes(g.audio));
            ggml_backend_tensor_set(g.positions, pos.data(), 0, ggml_nbytes(g.positions));
            if (g.kv_idx) ggml_backend_tensor_set(g.kv_idx, rows.data(), 0, ggml_nbytes(g.kv_idx));
            ggml_backend_tensor_set(g.mask, mask.data(), 0, ggml_nbytes(g.mask));
        });
    EXPECT_EQ(st, AURALITH_STATUS_OK);
    // Any status but OK is nonzero. The empty result keeps a failed step's logits from being read,
    // and the caller's size check then fails.
    return st ? std::vector<float>{} : values(g.logits);
}

std::vector<float> rows_of(const std::vector<float> &logits, int32_t V, int32_t first, int32_t n) {
    return {logits.begin() + long(first) * V, logits.begin() + long(first + n) * V};
}

// The decoder with the delay's scales against the reference, and its passes
// against each other: a prompt and a step equal the longer prompt, a verify
// pass equals the steps it stands for.
TEST(VoxtralRealtimeNumeric, TheDecodersPassesMatchTheReferenceAndEachOther) {
    // Seed 17 is used again for decoder_of below, and the F32 caches keep cache rounding out of
    // the 1e-4 bounds.
    Fixture f(17, 1);
    ASSERT_NE(f.session, nullptr);
    voxtral_realtime_test::ModelWriter &file = f.file;
    const voxtral_realtime_test::Dims &d = f.d;
    const vr::Model &m = f.m();
    // No clip is run in this test, so the scales that pass() hands to the decoder graph must be
    // computed here first.
    ASSERT_EQ(vr::ada_scale_all(f.s(), m, 30), AURALITH_STATUS_OK);
    const int32_t E = m.dec.hp.hidden, V = m.dec.hp.vocab, T = 12;
    std::vector<int32_t> ids;
    // Ids 3, 10, 17 and so on, wrapped so that each is a valid row of the embedding table.
    for (int32_t i = 0; i < T; ++i) ids.push_back((i * 7 + 3) % V);
    const std::vector<float> audio = vellicor::fixtures::test_audio(size_t(T) * E, 12);

    const std::vector<float> whole = pass(f, vr::Pass::prefill, ids, audio, 0, T, true);
    ASSERT_EQ(whole.size(), size_t(T) * V);
    lm_test::LmFixture lm = voxtral_realtime_test::decoder_of(d, GGML_TYPE_F32, 17);
    // The layers without q/k norms, each feed-forward norm times the delay's scale.
    lmref::DecoderWeights w;
    const std::vector<float> inv = values(m.w.inv_freq);
    for (int l = 0; l < d.dec_layers; ++l) {
        lmref::BlockWeights b;
        b.attn_norm = lm_test::vec(file, lm.block(l, "norm_attn.weight"));
        b.ffn_norm = lm_test::vec(file, lm.block(l, "norm_ffn.weight"));
        for (auto [slot, name] : {std::pair{&b.wq, "attn.q.weight"},
                                  {&b.wk, "attn.k.weight"},
                                  {&b.wv, "attn.v.weight"},
                                  {&b.wo, "attn.o.weight"},
                                  {&b.gate, "ffn.gate.weight"},
                                  {&b.up, "ffn.up.weight"},
                                  {&b.down, "ffn.down.weight"}})
            *slot = lm_test::matrix(file, lm.block(l, name));
        const std::vector<double> scale =
            ref::time_scale(inv, file.values(lm.block(l, "ada.linear_1.weight")),
                            file.values(lm.block(l, "ada.linear_2.weight")), E, d.ada_hidden, 30);
        // The reference decoder knows nothing of a delay. Its feed-forward norm ends in an
        // elementwise product with this weight, so multiplying the weight by the scale gives the
        // same result as scaling the norm's output.
        for (int i = 0; i < E; ++i) b.ffn_norm[size_t(i)] *= scale[size_t(i)];
        w.blocks.push_back(b);
    }
    w.output_norm = lm_test::vec(file, "dec.output_norm.weight");
    // The head is tied: the same table embeds the ids below and turns the last hidden states into
    // logits.
    w.head = lm_test::matrix(file, "dec.token_embd.weight");
    lmref::BlockParams p;
    p.n_head = d.dec_heads, p.n_head_kv = d.kv_heads, p.head_dim = d.head_dim;
    p.rms_eps = m.dec.hp.attn.rms_eps, p.rope_theta = m.dec.hp.attn.rope_theta;
    const std::vector<float> &table = file.values("dec.token_embd.weight");
    std::vector<std::vector<double>> x(static_cast<size_t>(T), std::vector<double>(static_cast<size_t>(E)));
    std::vector<int> positions;
    for (int32_t t = 0; t < T; ++t) {
        positions.push_back(t);
        for (int32_t i = 0; i < E; ++i)
            x[size_t(t)][size_t(i)] = double(table[size_t(ids[size_t(t)]) * E + i]) + audio[size_t(t) * E + i];
    }
    const std::vector<std::vector<double>> want = lmref::run_decoder(p, w, x, positions);
    std::vector<double> flat;
    for (const auto &row : want) flat.insert(flat.end(), row.begin(), row.end());
    expect_near(whole, flat, 1e-4, "prefill logits");

    // The prompt of T - 3, then one step: the whole prompt's row T - 3.
    const std::vector<int32_t> head(ids.begin(), ids.end() - 3);
    // Writes cache rows 0 to 8 again; the logits are dropped, as the filled cache is what the next
    // pass needs.
    pass(f, vr::Pass::prefill, head, audio, 0, T - 3, false);
    const std::vector<float> step = pass(f, vr::Pass::step, {ids[size_t(T - 3)]}, audio, T - 3, T, false);
    expect_near(step, rows_of(whole, V, T - 3, 1), 1e-4, "step");
    // The three last tokens in one verify pass: the whole prompt's last rows.
    pass(f, vr::Pass::prefill, head, audio, 0, T - 3, false);
    // Positions 9, 10 and 11 go in together after the prefill has been repeated, so the verify
    // pass does not depend on what the step wrote at row 9.
    const std::vector<float> verify =
        pass(f, vr::Pass::verify, std::vector<int32_t>(ids.end() - 3, ids.end()), audio, T - 3, T, true);
    expect_near(verify, rows_of(whole, V, T - 3, 3), 1e-4, "verify");
}

}  // namespace
