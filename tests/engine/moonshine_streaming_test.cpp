// The moonshine_streaming family: its encoder, adapter and decoder against
// the double-precision reference, the windowed encode and the streamed cross
// rows against the whole, the stream records and the stream against the
// offline run, the load's refusals and the batched run.
#include "moonshine_streaming.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "dump_stages.h"
#include "engine_handles.h"
#include "ggml-backend.h"
#include "graph_compare.h"
#include "log_capture.h"
#include "moonshine_ref.h"
#include "moonshine_streaming_fixture.h"
#include "runtime/stream.h"
#include "runtime/streaming.h"
#include "stream_harness.h"
#include "temp_dir.h"
#include "test_audio.h"

using namespace moonshine_streaming_test;
namespace mss = auralith::moonshine_streaming;
using engine_test::BatchOutcome;
using engine_test::expect_same;
using engine_test::ModelPtr;
using engine_test::open_session;
using engine_test::run_once;
using engine_test::RunOut;
using engine_test::SessionPtr;
using moonshine_ref::Vec;
using vellicor::fixtures::test_audio;

namespace {

// Widening float to double loses nothing, so the reference computes from exactly the numbers it is
// handed.
Vec as_vec(const std::vector<float> &v) { return Vec(v.begin(), v.end()); }

// The braces fill the layer by position, so the names must stay in the order of the struct's
// fields. The prefix b ends in a dot.
moonshine_ref::EncoderLayer encoder_layer(File &f, const std::string &b) {
    const auto v = [&](const std::string &name) { return as_vec(f.values(b + name)); };
    return {v("norm_attn.weight"), v("attn.q.weight"),  v("attn.k.weight"), v("attn.v.weight"),  v("attn.out.weight"),
            v("norm_ffn.weight"),  v("ffn.fc1.weight"), v("ffn.fc1.bias"),  v("ffn.fc2.weight"), v("ffn.fc2.bias")};
}

// Builds the reference from the file's values and not from the loaded model, so a tensor the
// loader puts in the wrong place also shows up as a numeric error.
moonshine_ref::StreamingEncoder reference_encoder(File &f, const Dims &d) {
    moonshine_ref::StreamingEncoder r;
    r.e = d.enc_d, r.heads = d.enc_heads, r.head_dim = d.enc_head_dim, r.ffn = d.enc_ffn;
    r.frame_len = d.frame_len, r.d = d.dec_d;
    r.log_k = f.values("enc.embedder.comp.log_k")[0];
    const auto v = [&](const std::string &name) { return as_vec(f.values(name)); };
    r.linear = v("enc.embedder.linear.weight");
    r.conv1 = v("enc.embedder.conv1.weight"), r.conv1_b = v("enc.embedder.conv1.bias");
    r.conv2 = v("enc.embedder.conv2.weight"), r.conv2_b = v("enc.embedder.conv2.bias");
    r.final_norm = v("enc.final_norm.weight");
    for (int i = 0; i < d.enc_layers; ++i)
        r.layers.push_back(encoder_layer(f, "enc.blocks." + std::to_string(i) + "."));
    // A flat list with two entries for each layer: layer i has its pair at 2i and 2i + 1.
    r.windows.assign(d.windows.begin(), d.windows.end());
    r.pos_emb = v("adapter.pos_emb.weight");
    // Without a projection the tensor is not asked for and r.proj stays empty.
    if (d.proj) r.proj = v("adapter.proj.weight");
    return r;
}

// The decoder's counterpart of reference_encoder. The output head is read from its own tensor and
// not shared with the token embedding.
moonshine_ref::Model reference_decoder(File &f, const Dims &d) {
    moonshine_ref::Model r;
    r.d = d.dec_d, r.dec_heads = d.dec_heads, r.dec_ffn = d.dec_ffn, r.vocab = int(pieces().size());
    r.rotary_factor = d.rotary;
    const auto v = [&](const std::string &name) { return as_vec(f.values(name)); };
    r.token_emb = v("dec.token_embd.weight"), r.dec_final = v("dec.final_norm.weight"),
    r.head = v("dec.lm_head.weight");
    for (int i = 0; i < d.dec_layers; ++i) {
        const std::string b = "dec.blocks." + std::to_string(i) + ".";
        // Filled by position like the encoder layer: self-attention, then cross-attention, then
        // the feed-forward part, each led by its norm.
        r.dec.push_back({v(b + "norm_self.weight"), v(b + "self_attn.q.weight"), v(b + "self_attn.k.weight"),
                         v(b + "self_attn.v.weight"), v(b + "self_attn.out.weight"), v(b + "norm_cross.weight"),
                         v(b + "cross_attn.q.weight"), v(b + "cross_attn.k.weight"), v(b + "cross_attn.v.weight"),
                         v(b + "cross_attn.out.weight"), v(b + "norm_ffn.weight"), v(b + "ffn.fc1.weight"),
                         v(b + "ffn.fc1.bias"), v(b + "ffn.fc2.weight"), v(b + "ffn.fc2.bias")});
    }
    return r;
}

// The cast is unchecked, so this may only be given a model that the moonshine_streaming family
// loaded. The same goes for session_of.
const mss::MoonshineStreamingModel &model_of(const auralith_model *m) {
    return *static_cast<const mss::MoonshineStreamingModel *>(m);
}
mss::MoonshineStreamingSession &session_of(auralith_session *s) {
    return *static_cast<mss::MoonshineStreamingSession *>(s);
}

// Fills a file, lets edit change it, then loads it. The edit runs last, so it can override any key
// or tensor that fill_model wrote. The check is an EXPECT because ASSERT cannot be used in a
// function that returns a value, so a failed load still returns to the caller.
ModelPtr load(const TempDir &dir, const Dims &d, const std::function<void(File &)> &edit = {},
              ggml_type matrix = GGML_TYPE_F32, ggml_type conv = GGML_TYPE_F32) {
    File f;
    fill_model(f, d, matrix, conv, 13);
    if (edit) edit(f);
    ModelPtr m;
    EXPECT_EQ(engine_test::load_file(f, dir, m, "moonshine_streaming.gguf"), AURALITH_STATUS_OK);
    return m;
}

// Copies a tensor to host floats. Whatever is not F32 is read as F16, so other types must not be
// passed in.
std::vector<float> host_values(const ggml_tensor *t) {
    std::vector<float> v(size_t(ggml_nelements(t)));
    if (t->type == GGML_TYPE_F32) {
        ggml_backend_tensor_get(t, v.data(), 0, v.size() * sizeof(float));
    } else {
        std::vector<ggml_fp16_t> h(v.size());
        ggml_backend_tensor_get(t, h.data(), 0, h.size() * sizeof(ggml_fp16_t));
        for (size_t i = 0; i < h.size(); ++i) v[i] = ggml_fp16_to_fp32(h[i]);
    }
    return v;
}

// One precision and shape to test: pad_to of 0 leaves the heads unpadded, and tol bounds the worst
// error for the encoder, the adapter and the decoder steps alike.
struct NumericCase {
    const char *name;
    ggml_type matrix, conv;
    int pad_to;
    bool proj;
    double tol;
};

}  // namespace

// The embedder, encoder and adapter, and two cached decoder steps over a
// separate head, against the reference, flash and plain; heads padded 8 to
// 12 give the unpadded values.
TEST(MoonshineStreamingNumeric, GraphsMatchTheReference) {
    // The tolerance follows the storage type: 1e-4 for full floats, 3e-2 for halves and 6e-2 for
    // 8-bit blocks.
    const NumericCase cases[] = {
        {"f32", GGML_TYPE_F32, GGML_TYPE_F32, 0, false, 1e-4},
        {"f32 padded heads, projection", GGML_TYPE_F32, GGML_TYPE_F32, 12, true, 1e-4},
        {"f16", GGML_TYPE_F16, GGML_TYPE_F16, 0, false, 3e-2},
        // Rows of 32; the products also quantise the activations.
        {"q8_0", GGML_TYPE_Q8_0, GGML_TYPE_F16, 0, false, 6e-2},
    };
    for (const NumericCase &c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        Dims d;
        d.pad_heads_to = c.pad_to;
        d.proj = c.proj;
        // The projection case gives the decoder a width of its own, 24 in 3 heads of 8, so the
        // adapter really has to change the width of the encoder's frames.
        if (c.proj) d.dec_d = 24, d.dec_heads = 3;
        // Q8_0 packs 32 values to a block, so the widths that form matrix rows are raised to 32.
        // The encoder's two heads then take 16 each to fill that width.
        if (c.matrix == GGML_TYPE_Q8_0) {
            d.enc_d = d.dec_d = d.enc_ffn = d.dec_ffn = d.frame_len = 32;
            d.enc_head_dim = 16;
        }
        File f;
        fill_model(f, d, c.matrix, c.conv, 17);
        ModelPtr model;
        ASSERT_EQ(engine_test::load_file(f, dir, model, "ms.gguf"), AURALITH_STATUS_OK);
        const mss::MoonshineStreamingModel &m = model_of(model.get());
        const moonshine_ref::StreamingEncoder ref = reference_encoder(f, d);
        // 37 embedder frames are not a multiple of the four that make one encoder frame, so the
        // frame count has to deal with a remainder.
        const std::vector<float> audio = test_audio(size_t(d.frame_len) * 37, 5);
        int t = 0;
        const Vec want_enc = moonshine_ref::streaming_encoder(ref, audio, t);
        // This has to stop the test on failure, since t sizes the masks, positions and caches
        // below.
        ASSERT_EQ(mss::moonshine_streaming_encoder_frames(m.hp, int64_t(audio.size())), t);
        // The last field turns allocation off: the context holds only tensor and graph headers for
        // all the graphs of this case, and the data is placed separately.
        ggml_init_params ip = {64u << 20, nullptr, true};
        ggml_context *ctx = ggml_init(ip);
        Vec enc;
        // Both attention paths are held to the same reference. After the loop enc holds the flash
        // result, which feeds the adapter.
        for (bool flash : {false, true}) {
            const mss::MoonshineStreamingEncoderGraph eg =
                mss::moonshine_streaming_encoder_graph(ctx, m.w, m.hp, int32_t(audio.size()), flash);
            ASSERT_TRUE(eg.graph);
            enc = graph_compare::compute(m.backends.primary, eg.graph, eg.out, [&] {
                ggml_backend_tensor_set(eg.audio_in, audio.data(), 0, audio.size() * sizeof(float));
                std::vector<float> mask;
                for (size_t i = 0; i < eg.masks.size(); ++i) {
                    // Each mask is built for all t frames from its own layer's pair, so layers
                    // with different windows do not share one.
                    mss::fill_sliding_window_mask(t, d.windows[2 * i], d.windows[2 * i + 1], mask);
                    ggml_backend_tensor_set(eg.masks[i], mask.data(), 0, mask.size() * sizeof(float));
                }
            });
            EXPECT_LT(graph_compare::worst_error(enc, want_enc), c.tol) << (flash ? "flash" : "plain");
        }
        // The adapter at an offset into the position table.
        const int offset = 5;
        // The reference adapter is given the engine's encoder output, not want_enc, so the
        // encoder's error is not counted a second time here. The decoder reference below takes
        // adapted for the same reason.
        const Vec want_adapted = moonshine_ref::streaming_adapter(ref, enc, t, offset);
        const mss::MoonshineStreamingAdapterGraph ag = mss::moonshine_streaming_adapter_graph(ctx, m.w, m.hp, t);
        ASSERT_TRUE(ag.graph);
        const std::vector<float> enc_f(enc.begin(), enc.end());
        const Vec adapted = graph_compare::compute(m.backends.primary, ag.graph, ag.out, [&] {
            ggml_backend_tensor_set(ag.enc_in, enc_f.data(), 0, enc_f.size() * sizeof(float));
            std::vector<int32_t> pos(static_cast<size_t>(t));
            // Frame i takes position 5 + i, as frames do that are adapted after earlier ones. An
            // engine that ignored the offset would read the wrong rows of the table.
            for (int i = 0; i < t; ++i) pos[size_t(i)] = offset + i;
            ggml_backend_tensor_set(ag.pos_ids, pos.data(), 0, pos.size() * sizeof(int32_t));
        });
        EXPECT_LT(graph_compare::worst_error(adapted, want_adapted), c.tol);

        const moonshine_ref::Model dec = reference_decoder(f, d);
        // Two tokens are the least that test the cache: the second step can only be right if it
        // attends to what the first one stored.
        const std::vector<int> tokens = {kStart, 6};
        const Vec want = moonshine_ref::decoder_logits(dec, tokens, adapted, t);
        // W is the number of self-attention slots a step looks at. It is smaller than the 8 the
        // cache is made with, and the mask must have exactly W entries.
        const int V = int(pieces().size()), W = 4;
        for (bool flash : {false, true}) {
            SCOPED_TRACE(flash ? "flash" : "plain");
            auralith::KvCache kv;
            // Each attention path gets a new cache, so the plain and the flash steps cannot read
            // rows left by each other.
            ASSERT_TRUE(auralith::kv_init_encdec(kv, m.backends.primary, 8, t, d.dec_d, d.dec_layers, 1, 0, "test"));
            ggml_tensor *in = nullptr;
            ggml_cgraph *cg = auralith::encdec_cross_kv_graph(ctx, "test", m.w.dec_layers, kv, d.dec_d, t, 4096, &in);
            ASSERT_TRUE(cg);
            const std::vector<float> a_f(adapted.begin(), adapted.end());
            // The graph is run for what it writes into kv, and the steps read those cross rows, so
            // it must come first. Its input is passed as the tensor to read back only because
            // compute wants one, and the result is dropped.
            graph_compare::compute(m.backends.primary, cg, in,
                                   [&] { ggml_backend_tensor_set(in, a_f.data(), 0, a_f.size() * sizeof(float)); });
            // The mask starts fully closed and each step opens its own slot. Step 0 sees {0, -inf,
            // -inf, -inf} and step 1 sees {0, 0, -inf, -inf}, so slots that no step has written
            // yet stay out of the attention.
            std::vector<ggml_fp16_t> mask(size_t(W), ggml_fp32_to_fp16(-INFINITY));
            for (int p = 0; p < int(tokens.size()); ++p) {
                const auralith::EncDecStep sg = auralith::encdec_step_graph(
                    ctx, mss::moonshine_streaming_decoder_weights(m.w),
                    mss::moonshine_streaming_decoder_shape(m.hp, flash), kv, W, t, false, 4096, false, "test");
                ASSERT_TRUE(sg.graph);
                mask[size_t(p)] = ggml_fp32_to_fp16(0.0f);
                // The byte counts below follow these types: the token and position are 32-bit and
                // the cache row is 64-bit.
                const int32_t token = tokens[size_t(p)], at = p;
                const int64_t row = p;
                const Vec got = graph_compare::compute(m.backends.primary, sg.graph, sg.logits, [&] {
                    ggml_backend_tensor_set(sg.token_id, &token, 0, 4);
                    ggml_backend_tensor_set(sg.pos_id, &at, 0, 4);
                    ggml_backend_tensor_set(sg.kv_idx, &row, 0, 8);
                    ggml_backend_tensor_set(sg.mask, mask.data(), 0, mask.size() * sizeof(ggml_fp16_t));
                });
                // The reference runs both tokens in one pass, so step p is compared with column p
                // of its logits, V values long.
                EXPECT_LT(graph_compare::worst_error(got, graph_compare::columns(want, V, p, p + 1)), c.tol)
                    << "step " << p;
            }
            auralith::kv_release(kv);
        }
        ggml_free(ctx);
    }
}

// Windows of 8 frames with the receptive field around them give the whole
// encoder's frames; the stream's projected and committed cross rows equal
// one cross graph over all frames, byte for byte.
TEST(MoonshineStreamingNumeric, WindowsAndCommitsEqualTheWhole) {
    TempDir dir;
    const Dims d;
    ModelPtr model = load(dir, d);
    const mss::MoonshineStreamingModel &m = model_of(model.get());
    SessionPtr s = open_session(model.get());
    mss::MoonshineStreamingSession &ss = session_of(s.get());
    // Whole encoder frames (four embedder frames each): a stream's finish keeps only whole ones, so only
    // such a clip streams as the one cross graph sees it.
    const std::vector<float> audio = test_audio(size_t(4 * d.frame_len) * 46, 8);
    std::vector<float> whole, windowed;
    int32_t t_whole = 0, t_windowed = 0;
    ASSERT_EQ(mss::encode_window(ss, m, audio.data(), int64_t(audio.size()), false, whole, t_whole),
              AURALITH_STATUS_OK);
    // The override is cleared before the status is checked, because a failing ASSERT leaves the
    // test at once and would let the setting leak into later tests of the same process.
    setenv("AURALITH_MOONSHINE_STREAMING_ENC_WINDOW", "8", 1);
    const auralith_status st =
        mss::encode_windowed(ss, m, audio.data(), int64_t(audio.size()), false, windowed, t_windowed);
    unsetenv("AURALITH_MOONSHINE_STREAMING_ENC_WINDOW");
    ASSERT_EQ(st, AURALITH_STATUS_OK);
    // The counts must agree before the values are compared, as the comparison goes frame by frame.
    ASSERT_EQ(t_windowed, t_whole);
    EXPECT_LT(graph_compare::worst_error(as_vec(windowed), as_vec(whole)), 1e-5);

    // The stream's cross rows, from pieces, against one cross graph.
    auralith_stream_params params;
    auralith::stream_params_init(&params);
    ASSERT_EQ(mss::stream_begin(s.get(), nullptr, &params), AURALITH_STATUS_OK);
    // Turns the frame count back into samples, and the next line shows that no tail was dropped.
    const int64_t usable = int64_t(t_whole) * 4 * d.frame_len;
    ASSERT_EQ(usable, int64_t(audio.size()));
    // 700 samples are 21.875 frames, so the pieces of 700, 700 and 72 samples cut inside frames
    // and the stream has to carry the remainder from one feed to the next.
    for (int64_t at = 0; at < usable; at += 700) {
        const int n = int(std::min<int64_t>(700, usable - at));
        ASSERT_EQ(mss::stream_feed(s.get(), audio.data() + at, n, nullptr), AURALITH_STATUS_OK);
    }
    ASSERT_EQ(mss::stream_finish(s.get(), nullptr), AURALITH_STATUS_OK);
    // The finish has to commit the frames that were still held back as look-ahead, or the stream
    // would end short of the whole.
    ASSERT_EQ(ss.committed_frames, t_whole);
    // Copied to the host now, because the single cross graph below writes into the same session's
    // cache and would replace these rows.
    const std::vector<float> stream_k = host_values(ss.kv.cross_k), stream_v = host_values(ss.kv.cross_v);

    std::vector<float> adapted;
    ASSERT_EQ(mss::run_adapter(ss, m, whole, t_whole, 0, false, adapted), AURALITH_STATUS_OK);
    // Makes sure the cache fits t_whole frames before the graph is built over its tensors.
    ASSERT_EQ(mss::moonshine_streaming_ensure_kv(ss, m, t_whole), AURALITH_STATUS_OK);
    ggml_init_params ip = {16u << 20, nullptr, true};
    ggml_context *ctx = ggml_init(ip);
    ggml_tensor *in = nullptr;
    ggml_cgraph *cg = auralith::encdec_cross_kv_graph(ctx, "test", m.w.dec_layers, ss.kv, d.dec_d, t_whole, 4096, &in);
    ASSERT_TRUE(cg);
    graph_compare::compute(m.backends.primary, cg, in,
                           [&] { ggml_backend_tensor_set(in, adapted.data(), 0, adapted.size() * sizeof(float)); });
    ggml_free(ctx);
    const std::vector<float> one_k = host_values(ss.kv.cross_k), one_v = host_values(ss.kv.cross_v);
    ASSERT_EQ(stream_k.size(), one_k.size());
    // The values are compared within 1e-5, after the sizes have been found equal.
    EXPECT_LT(graph_compare::worst_error(as_vec(stream_k), as_vec(one_k)), 1e-5);
    EXPECT_LT(graph_compare::worst_error(as_vec(stream_v), as_vec(one_v)), 1e-5);
}

namespace {

// One fault put into an otherwise sound file, and a text that the error log must then contain.
struct Refusal {
    const char *name;
    std::function<void(File &)> edit;
    const char *line;
};

// Setting a key that is already there replaces its value, which lets an edit override what
// fill_model wrote.
void set_u32(File &f, const std::string &key, uint32_t v) { gguf_set_val_u32(f.keys(), key.c_str(), v); }
const std::string kp = "stt.moonshine_streaming.";

}  // namespace

// The load's checks with their lines, the sound ones included.
TEST(MoonshineStreamingLoad, RefusesWhatNoRunCouldUse) {
    // The two head checks differ. The encoder may have heads narrower than its width and is
    // refused only when they exceed it, 2 x 9 = 18 over 16. The decoder must match exactly, so 2 x
    // 4 = 8 against 16 is refused.
    const Refusal cases[] = {
        {"encoder heads", [](File &f) { set_u32(f, kp + "encoder.head_dim", 9); },
         "moonshine_streaming: encoder d_model (16) < n_heads (2) * head_dim (9)"},
        {"decoder heads", [](File &f) { set_u32(f, kp + "decoder.head_dim", 4); },
         "moonshine_streaming: decoder d_model (16) != n_heads (2) * head_dim (4)"},
        {"tied", [](File &f) { gguf_set_val_bool(f.keys(), (kp + "decoder.tie_word_embeddings").c_str(), true); },
         "tie_word_embeddings=true is not supported"},
        {"rotary", [](File &f) { gguf_set_val_f32(f.keys(), (kp + "partial_rotary_factor").c_str(), 1.01f); },
         "moonshine_streaming: invalid partial_rotary_factor=1.01 (expected (0, 1])"},
        {"frame", [](File &f) { set_u32(f, kp + "encoder.frame_len", 0); },
         "moonshine_streaming: invalid encoder frame_len=0"},
        {"window count",
         [](File &f) {
             // Two layers need four values, so three are refused by their count although the
             // element type is accepted.
             const int32_t w[] = {4, 1, 3};
             gguf_set_arr_data(f.keys(), (kp + "encoder.sliding_windows").c_str(), GGUF_TYPE_INT32, w, 3);
         },
         "moonshine_streaming: encoder.sliding_windows length 3 != 2 * n_layers (2)"},
        {"window floats",
         [](File &f) {
             // The count of four is right here, so only the element type can be the reason for the
             // refusal. The 6 in the message is the number of GGUF's 32-bit float type.
             const float w[] = {4, 1, 3, 2};
             gguf_set_arr_data(f.keys(), (kp + "encoder.sliding_windows").c_str(), GGUF_TYPE_FLOAT32, w, 4);
         },
         "array element type is not u32/i32 (got 6)"},
        {"window scalar", [](File &f) { set_u32(f, kp + "encoder.sliding_windows", 4); },
         "moonshine_streaming: KV stt.moonshine_streaming.encoder.sliding_windows is not an array"},
        {"hidden size", [](File &f) { set_u32(f, kp + "encoder_hidden_size", 8); },
         "moonshine_streaming: encoder_hidden_size (8) disagrees with encoder.d_model (16)"},
        {"no keys",
         [](File &f) {
             // Four unsigned values pass both the count and the type check, so it is the pair of
             // layer 0, (0, 2), that is refused.
             const uint32_t w[] = {0, 2, 3, 2};
             gguf_set_arr_data(f.keys(), (kp + "encoder.sliding_windows").c_str(), GGUF_TYPE_UINT32, w, 4);
         },
         "moonshine_streaming: encoder layer 0 window (0, 2) leaves a frame without keys"},
        {"widths",
         [](File &f) {
             // The head width is raised along with the model width, 2 x 12 = 24, so the decoder's
             // own head check passes and the mismatch with the encoder is what gets reported.
             set_u32(f, kp + "decoder.d_model", 24);
             set_u32(f, kp + "decoder.head_dim", 12);
         },
         "moonshine_streaming: enc_h (16) != dec_h (24) but adapter_has_proj=false"},
        {"missing head", [](File &f) { f.remove("dec.lm_head.weight"); }, "dec.lm_head.weight"},
    };
    for (const Refusal &c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        File f;
        // Each case starts from a newly filled file, so no edit carries over into the next case.
        fill_model(f, {}, GGML_TYPE_F32, GGML_TYPE_F32, 3);
        c.edit(f);
        // Opened before the load, so that the lines logged while loading are caught.
        LogCapture log;
        ModelPtr m;
        EXPECT_EQ(engine_test::load_file(f, dir, m, "ms.gguf"), AURALITH_STATUS_GGUF_LOAD_ERROR);
        EXPECT_TRUE(log.contains(AURALITH_LOG_ERROR, c.line)) << log.joined();
    }
    // Defaults and the advertised length: min(P x 250, P x frame_len / 4) ms.
    TempDir dir;
    ModelPtr m = load(dir, {});
    EXPECT_FLOAT_EQ(model_of(m.get()).hp.cmvn_eps, 1e-6f);
    EXPECT_EQ(model_of(m.get()).variant, "moonshine-streaming");
    // With P = 64 and frames of 8 samples the two bounds are 16000 ms and 128 ms, and the smaller
    // one is advertised. It equals 64 encoder frames of 32 samples at 16 kHz.
    EXPECT_EQ(m->caps.max_audio_ms, 64 * 8 / 4);
    // The same tag is accepted with 1 and refused with 0, so the answer depends on that argument
    // as well as on the tag.
    EXPECT_TRUE(m->arch->accepts_ext(m.get(), 1, mss::kStreamTag));
    EXPECT_FALSE(m->arch->accepts_ext(m.get(), 0, mss::kStreamTag));
}

// The stream records: the extension's checks, and feeds refused before any
// arithmetic without a begun stream or with impossible samples.
TEST(MoonshineStreamingStream, TheRecordsAndTheGuards) {
    TempDir dir;
    ModelPtr model = load(dir, {});
    SessionPtr s = open_session(model.get());
    struct Case {
        const char *name;
        uint64_t size;
        uint32_t tag;
        int32_t interval;
        auralith_status status;
    };
    // Each refused row differs from the valid one in a single field, so its status can be traced
    // to that field. An interval of -1 is valid while -2 is not.
    const Case cases[] = {
        {"valid", 24, mss::kStreamTag, -1, AURALITH_STATUS_OK},
        {"other family", 24, 0x54535256u /* VRST */, -1, AURALITH_STATUS_INVALID_ARGUMENT},
        {"short", 20, mss::kStreamTag, -1, AURALITH_STATUS_BAD_STRUCT},
        {"interval", 24, mss::kStreamTag, -2, AURALITH_STATUS_INVALID_ARGUMENT},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        mss::MoonshineStreamingStreamExt ext;
        ext.struct_size = c.size;
        ext.tag = c.tag;
        ext.decode_interval_ms = c.interval;
        auralith_stream_params params;
        auralith::stream_params_init(&params);
        params.ext = &ext;
        // The query and the begin must give the same answer, so that a caller can test its
        // parameters without opening a stream.
        EXPECT_EQ(mss::stream_info(s.get(), nullptr, &params), c.status);
        EXPECT_EQ(mss::stream_begin(s.get(), nullptr, &params), c.status);
        // Closes what the valid case opened. The checks after the loop need a session with no
        // stream begun.
        mss::stream_reset(s.get());
    }
    EXPECT_EQ(mss::stream_info(s.get(), nullptr, nullptr), AURALITH_STATUS_OK);
    const std::vector<float> audio = test_audio(640, 3);
    auralith_stream_update u;
    auralith::stream_update_init(&u);
    // The samples and the count are good here, so the refusal can only come from the missing
    // stream.
    EXPECT_EQ(mss::stream_feed(s.get(), audio.data(), 640, &u), AURALITH_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(mss::stream_finish(s.get(), &u), AURALITH_STATUS_INVALID_ARGUMENT);
    // A refused feed must leave the received time alone, or the clocks of a later stream would be
    // off.
    EXPECT_EQ(s->stream_received_us, 0);
    ASSERT_EQ(mss::stream_begin(s.get(), nullptr, nullptr), AURALITH_STATUS_OK);
    // A null pointer is refused when it comes with a positive count, and a negative count is
    // refused even with real samples.
    EXPECT_EQ(mss::stream_feed(s.get(), nullptr, 5, &u), AURALITH_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(mss::stream_feed(s.get(), audio.data(), -1, &u), AURALITH_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(s->stream_received_us, 0);
    // A finish with nothing fed decodes nothing and reports no change.
    ASSERT_EQ(mss::stream_finish(s.get(), &u), AURALITH_STATUS_OK);
    EXPECT_EQ(u.changed, 0);
    // The revision counts changes to the result, so an empty stream leaves it at zero.
    EXPECT_EQ(s->stream_revision, 0);
}

// The stable prefix: the tokens the latest decodes agree on.
TEST(MoonshineStreamingStream, StablePrefixTable) {
    struct Case {
        int32_t agreement;
        std::vector<std::vector<int32_t>> decodes;
        std::vector<int32_t> stable;
    };
    // With agreement 0 nothing is stable until the third decode, where {5,6,7}, {5,6,8} and
    // {5,6,7,9} share two tokens. With 1 each decode is stable in full, giving 3 and then 1. With
    // 2 a lone decode gives 0, then {1,2} and {1,3} share one token, and {1,3} and {1,3,4} share
    // two.
    const Case cases[] = {
        {0, {{5, 6, 7}, {5, 6, 8}, {5, 6, 7, 9}, {4}}, {0, 0, 2, 0}},
        {1, {{5, 6, 7}, {1}}, {3, 1}},
        {2, {{1, 2}, {1, 3}, {1, 3, 4}}, {0, 1, 2}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.agreement);
        // The history is passed to each call and carries the earlier decodes, so it lives for the
        // whole case and the decodes must go in by order.
        std::deque<std::vector<int32_t>> h;
        for (size_t i = 0; i < c.decodes.size(); ++i)
            EXPECT_EQ(mss::moonshine_streaming_stable_prefix(h, c.decodes[i], c.agreement), c.stable[i]) << i;
    }
}

// Decodes come at the interval's frames; a feed without a new frame changes
// nothing; past the positions the audio is ignored, with one warning.
TEST(MoonshineStreamingStream, UpdatesFollowTheIntervalAndTheLimit) {
    TempDir dir;
    Dims d;
    // The clip below has 20 frames, so a limit of 12 is reached in the middle of the second feed.
    d.max_positions = 12;
    ModelPtr model = load(dir, d);
    SessionPtr s = open_session(model.get());
    mss::MoonshineStreamingSession &ss = session_of(s.get());
    const int f = 4 * d.frame_len;  // one encoder frame; the look-ahead is one more
    const std::vector<float> audio = test_audio(size_t(f) * 20, 4);
    // An interval of 0 decodes as soon as there is a new frame. With -1 the default applies, and
    // two frames are too few to reach it.
    for (int32_t interval : {-1, 0}) {
        SCOPED_TRACE(interval);
        mss::MoonshineStreamingStreamExt ext;
        ext.decode_interval_ms = interval;
        auralith_stream_params params;
        auralith::stream_params_init(&params);
        params.ext = &ext;
        ASSERT_EQ(mss::stream_begin(s.get(), nullptr, &params), AURALITH_STATUS_OK);
        auralith_stream_update u;
        auralith::stream_update_init(&u);
        // Three frames go in and two are committed, as the last one serves as look-ahead. That is
        // 64 of 96 samples, or 4 ms committed and 2 ms pending.
        ASSERT_EQ(mss::stream_feed(s.get(), audio.data(), 3 * f, &u), AURALITH_STATUS_OK);
        EXPECT_EQ(ss.committed_frames, 2);
        EXPECT_EQ(ss.decoded_frames, interval == 0 ? 2 : 0);
        EXPECT_EQ(u.committed_ms, int64_t(2) * f * 1000 / 16000);
        EXPECT_EQ(u.pending_ms, u.audio_ms - u.committed_ms);
        const int32_t revision = u.revision;
        // An empty feed is valid and returns the current state, but it must not raise the
        // revision.
        ASSERT_EQ(mss::stream_feed(s.get(), audio.data(), 0, &u), AURALITH_STATUS_OK);
        EXPECT_EQ(u.changed, 0);
        EXPECT_EQ(u.revision, revision);
        // The capture starts here, so it covers the feed that meets the limit, the feed after it
        // and the finish. Each interval gets its own.
        LogCapture log;
        ASSERT_EQ(mss::stream_feed(s.get(), audio.data() + 3 * f, 17 * f, &u), AURALITH_STATUS_OK);
        EXPECT_EQ(ss.committed_frames, d.max_positions);
        EXPECT_TRUE(ss.limit_reached);
        // Audio past the limit still counts as received but is never pending: 21 frames of 32
        // samples are 42 ms of audio with 0 ms waiting.
        ASSERT_EQ(mss::stream_feed(s.get(), audio.data(), f, &u), AURALITH_STATUS_OK);
        EXPECT_EQ(u.pending_ms, 0);
        EXPECT_EQ(u.audio_ms, int64_t(21) * f * 1000 / 16000);
        ASSERT_EQ(mss::stream_finish(s.get(), &u), AURALITH_STATUS_OK);
        // The cut is reported on the session, while the finish itself returns OK and the last
        // decode covers all 12 frames.
        EXPECT_TRUE(s->truncated);
        EXPECT_EQ(ss.decoded_frames, d.max_positions);
        int warnings = 0;
        // Adds one for each warning that names the limit. A total of 1 shows that later calls do
        // not repeat it.
        for (const auto &[level, line] : log.lines())
            warnings += level == AURALITH_LOG_WARN && line.find("12-frame limit") != std::string::npos;
        EXPECT_EQ(warnings, 1);
        // The next interval expects its counts to start from nothing, two committed frames after
        // the first feed.
        mss::stream_reset(s.get());
    }
}

// Pieces then the finish give the offline run's result, with updates that
// keep their clocks in order, on a stream opened where another was left open.
TEST(MoonshineStreamingStream, StreamedEqualsOffline) {
    TempDir dir;
    const Dims d;
    ModelPtr model = load(dir, d);
    const std::vector<float> audio = test_audio(size_t(4 * d.frame_len) * 40, 12);
    // The clip is 1280 samples. Pieces of 100, 317 and 900 samples do not end on the 32-sample
    // frames, while the last list feeds the clip in one piece.
    EXPECT_TRUE(
        stream_harness::stream_matches_offline(model.get(), audio, {{100}, {317, 900}, {int32_t(audio.size())}}));
    // The transcript is not empty: the comparison has something to compare.
    SessionPtr s = open_session(model.get());
    EXPECT_FALSE(run_once(s.get(), audio).text.empty());
}

// Rigged decoders: the end token first, and the two caps with their names.
TEST(MoonshineStreamingRun, RiggedStops) {
    // hellos is both the number of words expected in the text and the number of tokens kept on the
    // session. An empty line means that no warning is looked for.
    struct Case {
        const char *name;
        int positions;
        bool end_first;
        auralith_status status;
        int hellos;
        const char *line;
    };
    // A position limit of 20 lies below the budget of 24, so that case stops at the cap first,
    // while 64 positions leave the budget to decide.
    const Case cases[] = {
        {"end first", 64, true, AURALITH_STATUS_OK, 0, ""},
        // 24 + 13 x 320 / 32000 tokens for 10 frames of 32 samples.
        {"budget", 64, false, AURALITH_STATUS_TRUNCATED, 24, "decode reached the generation budget (24)"},
        {"positions", 20, false, AURALITH_STATUS_TRUNCATED, 20, "decode reached the position cap (20)"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        Dims d;
        d.max_positions = c.positions;
        // The rigging runs after the ordinary weights are filled in and replaces them. Naming the
        // rigged token as the end token makes the first decoded token stop the run, so the text
        // stays empty.
        ModelPtr model = load(dir, d, [&](File &f) {
            rig_decoder(f, d);
            if (c.end_first) set_u32(f, kp + "eos_token_id", uint32_t(kRigged));
        });
        SessionPtr s = open_session(model.get());
        LogCapture log;
        const RunOut r = run_once(s.get(), test_audio(size_t(4 * d.frame_len * 10), 2));
        EXPECT_EQ(r.status, c.status);
        std::string want;
        // Only the first word lacks its space, since the transcript does not begin with one.
        for (int i = 0; i < c.hellos; ++i) want += i ? " hello" : "hello";
        EXPECT_EQ(r.text, want);
        EXPECT_EQ(int(s->tokens.size()), c.hellos);
        if (*c.line) EXPECT_TRUE(log.contains(AURALITH_LOG_WARN, c.line)) << log.joined();
    }
    // Too many frames for the positions: 17 before any graph.
    TempDir dir;
    ModelPtr model = load(dir, {});
    SessionPtr s = open_session(model.get());
    LogCapture log;
    // 4 x 8 x 65 samples are 65 encoder frames, one more than the default model's 64 positions.
    EXPECT_EQ(run_once(s.get(), test_audio(size_t(4 * 8 * 65), 2)).status, AURALITH_STATUS_AUDIO_TOO_LONG);
    EXPECT_TRUE(log.contains(AURALITH_LOG_ERROR, "65 encoder frames exceed the model's 64-frame limit"));
}

// The lock-step batch, forced onto the CPU, gives the serial results. A
// rotary share too small for one pair of dimensions rotates nothing, and no
// step graph reads the positions.
TEST(MoonshineStreamingRun, BatchedRunEqualsSerialRun) {
    // The decoder's heads are 8 wide. A share of 0.8 covers 6.4 dimensions and so rotates some
    // pairs, while 0.05 covers 0.4 and rotates none.
    for (float rotary : {0.8f, 0.05f}) {
        SCOPED_TRACE(rotary);
        TempDir dir;
        Dims d;
        d.rotary = rotary;
        ModelPtr model = load(dir, d);
        SessionPtr s = open_session(model.get());
        // The empty clip must fail alone, with its neighbours still decoded. The other two differ
        // in length, about 31 and 59 encoder frames, so the rows of the batch do not have equally
        // many frames to attend to.
        const std::vector<std::vector<float>> clips = {test_audio(1000, 1), {}, test_audio(1900, 2)};
        const auto batch = [&](bool forced) {
            return engine_test::run_batch_hook(&mss::run_batch, &mss::force_device_paths_for_test, s.get(), clips,
                                               forced);
        };
        // Both runs use one session, serial first, so the batched run also has to cope with the
        // state the serial one left.
        const BatchOutcome serial = batch(false), batched = batch(true);
        ASSERT_EQ(serial.status, AURALITH_STATUS_OK);
        ASSERT_EQ(batched.status, AURALITH_STATUS_OK);
        // Checked before the middle result is read by index.
        ASSERT_EQ(batched.results.size(), 3u);
        EXPECT_EQ(batched.results[1].status, AURALITH_STATUS_INVALID_ARGUMENT);
        expect_same(serial.results, batched.results);
    }
}

// With AURALITH_DUMP_DIR set, every embedder and encoder stage and the adapter are dumped.
TEST(MoonshineStreamingRun, DumpsEveryStage) {
    // The directory is made ready before the model runs, so the stages found afterwards come from
    // this run. Without the variable the test is skipped and does not fail.
    const char *out = fresh_dump_dir();
    if (!out) GTEST_SKIP() << "needs AURALITH_DUMP_DIR";
    TempDir dir;
    ModelPtr model = load(dir, {});
    SessionPtr s = open_session(model.get());
    EXPECT_EQ(run_once(s.get(), test_audio(size_t(32 * 20), 3)).status, AURALITH_STATUS_OK);
    // Each entry pairs two names for one stage. The default model has two encoder layers, so there
    // are two block entries, and a change in the layer count has to be followed here.
    expect_stages(dumped_stages(out), {{"enc.audio.in", "encoder.audio.in"},
                                       {"enc.embedder.cmvn.out", "encoder.embedder.cmvn"},
                                       {"enc.embedder.comp.out", "encoder.embedder.comp"},
                                       {"enc.embedder.linear.out", "encoder.embedder.linear"},
                                       {"enc.embedder.conv1.out", "encoder.embedder.conv1"},
                                       {"enc.embedder.conv2.out", "encoder.embedder.conv2"},
                                       {"enc.block.0.out", "encoder.block0.out"},
                                       {"enc.block.1.out", "encoder.block1.out"},
                                       {"enc.final", "encoder.final"},
                                       {"adapter.out", "adapter.out"}});
}
