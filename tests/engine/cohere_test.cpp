// The cohere_asr family through the C interface and the binding: loading and
// its refusals, sessions, scripted transcripts and their stop statuses, the
// batched run against the serial one.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>

#include "binding.h"
#include "cohere_support.h"
#include "dump_stages.h"
#include "ggml-backend.h"
#include "log_capture.h"
#include "runtime/threads.h"
#include "test_threads.h"

using namespace cohere_test;
namespace co = auralith::cohere;

namespace {

// Each literal is split after the word mark because a hex escape takes in every hex digit that
// follows: joined to "cat", the last escape would read as \x81ca. The pieces spell " hello world
// the cats.", since "s" and "." carry no mark and attach to the word before them.
const std::vector<int32_t> kGolden = {piece_id("\xE2\x96\x81"
                                               "hello"),
                                      piece_id("\xE2\x96\x81"
                                               "world"),
                                      piece_id("\xE2\x96\x81"
                                               "the"),
                                      piece_id("\xE2\x96\x81"
                                               "cat"),
                                      piece_id("s"),
                                      piece_id(".")};

// Both calls must get the same dimensions, as they work on one set of tensors. With end true a run
// stops by itself after the script; with end false the callers expect it to go on until its token
// budget is spent.
void scripted(CohereFile &f, const std::vector<int32_t> &script, bool end = true, Dims d = {}) {
    fill_model(f, d, GGML_TYPE_F32, GGML_TYPE_F32, 11);
    rig_decoder(f, d, script, end);
}

// Three lead-in words, then twenty copies of a four-word block: 3 + 20 x 4 = 83 tokens. With the
// 10-token prompt that is 93 of the default 128 positions, so the length limit can't be what ends
// the run.
std::vector<int32_t> repeating_script() {
    std::vector<int32_t> s = {piece_id("\xE2\x96\x81"
                                       "a"),
                              piece_id("\xE2\x96\x81"
                                       "dog"),
                              piece_id("\xE2\x96\x81"
                                       "ran")};
    const std::vector<int32_t> block = {piece_id("\xE2\x96\x81"
                                                 "the"),
                                        piece_id("\xE2\x96\x81"
                                                 "cat"),
                                        piece_id("\xE2\x96\x81"
                                                 "sat"),
                                        piece_id("\xE2\x96\x81"
                                                 "on")};
    for (int i = 0; i < 20; ++i) s.insert(s.end(), block.begin(), block.end());
    return s;
}

using engine_test::RunOut;

// The parameter record keeps only the language pointer, so the string has to last until the run
// returns. Null leaves the choice of language to the engine.
RunOut run_once(auralith_session *s, const std::vector<float> &audio, const char *language = nullptr) {
    auralith_run_params p;
    auralith_run_params_init(&p);
    p.language = language;
    return engine_test::run_once(s, audio, &p);
}

// GoogleTest builds a new fixture object for each test, so tests don't share a directory even
// though load_file uses one default file name.
class CohereLoad : public testing::Test {
protected:
    TempDir dir;
};

TEST_F(CohereLoad, LoadsHyperParametersFrontEndAndCapabilities) {
    CohereFile f;
    fill_model(f, {}, GGML_TYPE_F32, GGML_TYPE_F32, 1);
    ModelPtr m;
    // This has to be fatal: on failure m stays null and cohere_of would form a reference from it.
    ASSERT_EQ(load_file(f, dir, m), AURALITH_STATUS_OK);
    const co::CohereModel &c = cohere_of(m.get());
    EXPECT_EQ(c.variant, "cohere-asr");
    EXPECT_EQ(c.hp.pad_mode, "reflect");
    EXPECT_EQ(c.frontend.config.window, "hann_symmetric");
    EXPECT_EQ(c.vocab_size, int32_t(pieces().size()));
    EXPECT_EQ(c.eos_id, kEos);
    EXPECT_EQ(c.caps.sample_rate, 16000);
    EXPECT_DOUBLE_EQ(c.caps.ms_per_audio_token, 80.0);
    // The limit is encoder positions times the length of one encoder frame. Feature frames come
    // 100 to the second, 10 ms each, and subsampling by 8 makes 80 ms, so 256 positions give 20480
    // ms.
    EXPECT_EQ(c.caps.max_audio_ms, 256 * 80);
    EXPECT_EQ(c.caps.context_tokens, 128);
    EXPECT_EQ(c.caps.features, auralith::FEATURE_BASE);
    EXPECT_TRUE(c.has_frontend);
    EXPECT_EQ(c.roles, auralith::ROLE_ASR);
}

// The fusions: no block keeps a query bias; the position biases carry it; the
// batch norm folds into a scale and shift with eps 1e-5.
TEST_F(CohereLoad, FusesQueryBiasAndBatchNorm) {
    CohereFile f;
    fill_model(f, {}, GGML_TYPE_F32, GGML_TYPE_F16, 2);
    ModelPtr m;
    ASSERT_EQ(load_file(f, dir, m), AURALITH_STATUS_OK);
    const co::CohereModel &c = cohere_of(m.get());
    // Copies a tensor out through its backend, as its data need not be in host memory. The bytes
    // are taken as float32 without conversion, so this suits F32 tensors only; an F16 one holds
    // half the bytes the read asks for.
    auto host = [](const ggml_tensor *t) {
        std::vector<float> v(size_t(ggml_nelements(t)));
        ggml_backend_tensor_get(t, v.data(), 0, v.size() * sizeof(float));
        return v;
    };
    for (size_t i = 0; i < c.w.enc_blocks.size(); ++i) {
        const auto &l = c.w.enc_blocks[i].layer;
        const std::string b = "enc.blocks." + std::to_string(i) + ".";
        EXPECT_EQ(l.attn_q_b, nullptr);
        // Relative attention scores (q + u) against the keys and (q + v) against the positions. A
        // query bias b adds to q in both products, so moving it into u and v gives the same scores
        // only if both receive it.
        const auto &bq = f.values(b + "attn.linear_q.bias");
        const auto u = host(l.attn_pos_bias_u), v = host(l.attn_pos_bias_v);
        for (size_t k = 0; k < bq.size(); ++k) {
            EXPECT_FLOAT_EQ(u[k], f.values(b + "attn.pos_bias_u")[k] + bq[k]);
            EXPECT_FLOAT_EQ(v[k], f.values(b + "attn.pos_bias_v")[k] + bq[k]);
        }
        const auto scale = host(l.conv_bn_scale), shift = host(l.conv_bn_shift);
        for (size_t k = 0; k < scale.size(); ++k) {
            // Batch norm computes w * (x - mean) / sqrt(var + eps) + b, which is s * x + (b - s *
            // mean). With w = 2, var = 4, mean = 3 and b = 1, s is about 1 and the shift about -2.
            const double s =
                f.values(b + "conv.bn.weight")[k] / std::sqrt(f.values(b + "conv.bn.running_var")[k] + 1e-5);
            EXPECT_NEAR(scale[k], s, 1e-5);
            EXPECT_NEAR(shift[k], f.values(b + "conv.bn.bias")[k] - s * f.values(b + "conv.bn.running_mean")[k], 1e-5);
        }
        // F16 pointwise kernels stay as mapped: the encoder widens them in its graph.
        EXPECT_EQ(l.conv_pw1_w->type, GGML_TYPE_F16);
        EXPECT_EQ(l.conv_pw2_w->type, GGML_TYPE_F16);
        EXPECT_TRUE(auralith::load_common::weight_in_mapped_buffer(c.storage, l.conv_pw1_w));
        EXPECT_TRUE(auralith::load_common::weight_in_mapped_buffer(c.storage, l.conv_pw2_w));
    }
}

// One way to break a valid file. The change runs on a freshly filled model, and the message is
// looked for as a substring of the log, so it may be just the telling part of the full line.
struct Refusal {
    const char *name;
    std::function<void(CohereFile &)> change;
    const char *message;
};

// Each broken file is refused with status 4 and its reason, before any ggml
// assertion could see it.
TEST_F(CohereLoad, RefusesMalformedFilesWithTheirReason) {
    const auto u32 = [](const char *key, uint32_t v) {
        // Captures by copy because the returned function outlives this call. Only the key's
        // pointer is copied, which holds for the string literals passed below. Setting a key that
        // exists replaces its value.
        return [=](CohereFile &f) { gguf_set_val_u32(f.keys(), key, v); };
    };
    const auto str = [](const char *key, const char *v) {
        return [=](CohereFile &f) { gguf_set_val_str(f.keys(), key, v); };
    };
    // Several cases sit just past a limit: a max_seq_len of 9 against a 10-token prompt, 65
    // decoder layers against 64, and eos id 24 where 24 pieces make 23 the last valid id. A change
    // to the fixture's default dimensions or vocabulary means updating the numbers in these
    // messages.
    const Refusal cases[] = {
        {"pad mode", str("stt.frontend.pad_mode", "none"), "unsupported frontend pad_mode \"none\""},
        {"periodic window", str("stt.frontend.window", "hann_periodic"), "unsupported frontend window"},
        {"n_fft not a power of two", u32("stt.frontend.n_fft", 400), "frontend n_fft (400) must be a power of 2"},
        {"activation", str("stt.cohere.decoder.activation", "gelu"), "unsupported decoder activation \"gelu\""},
        {"frontend type", str("stt.frontend.type", "mfcc"), "unsupported frontend type"},
        {"normalize", str("stt.frontend.normalize", "all_features"), "unsupported frontend normalize"},
        {"zero heads", u32("stt.cohere.encoder.n_heads", 0), "encoder hparams must be positive"},
        {"heads do not divide", u32("stt.cohere.decoder.n_heads", 5),
         "decoder hidden (32) not divisible by n_heads (5)"},
        {"band", [](CohereFile &f) { gguf_set_val_f32(f.keys(), "stt.frontend.f_min", 9000.0f); },
         "frontend mel band invalid"},
        {"window longer than fft", u32("stt.frontend.win_length", 600), "win_length (600) > n_fft (512)"},
        {"no eos", [](CohereFile &f) { gguf_remove_key(f.keys(), "tokenizer.ggml.eos_token_id"); }, "no eos_token_id"},
        {"missing key", [](CohereFile &f) { gguf_remove_key(f.keys(), "stt.cohere.decoder.inner_size"); },
         "stt.cohere.decoder.inner_size"},
        {"missing tensor", [](CohereFile &f) { f.remove("dec.blocks.1.ff.dense_out.bias"); },
         "missing tensor \"dec.blocks.1.ff.dense_out.bias\""},
        {"token embedding width",
         [](CohereFile &f) {
             // ggml lists the row width first, so this is 24 rows of 16 values. The row count
             // still matches the vocabulary, which leaves the width as the only thing to refuse.
             f.add("dec.embed.token.weight", {16, 24}, GGML_TYPE_F32, std::vector<float>(16 * 24));
         },
         "dec.embed.token.weight ne[0]=16, expected 32"},
        {"head bias length", [](CohereFile &f) { f.add("head.bias", {23}, GGML_TYPE_F32, std::vector<float>(23)); },
         "tensor \"head.bias\" shape mismatch"},
        {"quantised norm",
         [](CohereFile &f) { f.add("dec.final_norm.weight", {32}, GGML_TYPE_F16, std::vector<float>(32)); },
         "tensor \"dec.final_norm.weight\" type mismatch"},
        // Past the file's stated checks: each of these would reach a ggml
        // assertion or write outside a buffer.
        {"even conv kernel", u32("stt.cohere.encoder.conv_kernel", 4), "encoder conv_kernel (4) must be odd"},
        {"odd model width",
         [](CohereFile &f) {
             // The head count changes too, so that 33 / 3 = 11 divides evenly. With a head count
             // that did not divide 33, the divisibility check could refuse the file before
             // evenness was looked at.
             gguf_set_val_u32(f.keys(), "stt.cohere.encoder.d_model", 33);
             gguf_set_val_u32(f.keys(), "stt.cohere.encoder.n_heads", 3);
         },
         "encoder d_model (33) must be even"},
        {"too deep for the graphs", u32("stt.cohere.decoder.n_layers", 65),
         "2 encoder and 65 decoder layers exceed the 128 and 64 the graphs hold"},
        // Each of these sized a front-end table or overflowed before anything bounded it.
        {"bands past the front end", u32("stt.frontend.num_mels", 0x40000000),
         "frontend num_mels (1073741824) or n_fft (512) exceeds the 512 and 16384"},
        {"transform past the front end", u32("stt.frontend.n_fft", 1u << 30),
         "frontend num_mels (128) or n_fft (1073741824) exceeds"},
        {"a value past int32", u32("stt.cohere.encoder.pos_emb_max_len", 0x80000000u),
         "stt.cohere.encoder.pos_emb_max_len (2147483648) is out of range"},
        {"audio length overflows",
         [](CohereFile &f) {
             // Each value alone fits int32, so the range check on single keys lets both through.
             // Their product with the factor of 8 is about 3.7e19, beyond even a 64-bit integer.
             gguf_set_val_u32(f.keys(), "stt.cohere.encoder.pos_emb_max_len", 0x7FFFFFFF);
             gguf_set_val_u32(f.keys(), "stt.frontend.hop_length", 0x7FFFFFFF);
         },
         "pos_emb_max_len (2147483647) x subsampling_factor (8) x hop_length (2147483647) is out of range"},
        {"sequence shorter than the prompt", u32("stt.cohere.decoder.max_seq_len", 9),
         "decoder max_seq_len (9) is shorter than the 10-token prompt"},
        {"eos beyond the vocabulary", u32("tokenizer.ggml.eos_token_id", 24),
         "eos_token_id 24 is outside the vocabulary"},
        {"more pieces than embedding rows",
         [](CohereFile &f) {
             // The head bias shrinks along with the embedding. Left at 24 it would disagree with
             // the 20 rows, and the shape check could answer in place of the piece count check.
             f.add("dec.embed.token.weight", {32, 20}, GGML_TYPE_F32, std::vector<float>(32 * 20));
             f.add("head.bias", {20}, GGML_TYPE_F32, std::vector<float>(20));
         },
         "tokenizer has 24 pieces but dec.embed.token.weight has only 20 rows"},
    };
    for (const Refusal &c : cases) {
        SCOPED_TRACE(c.name);
        // A new file for each case keeps one case's damage out of the next.
        CohereFile f;
        fill_model(f, {}, GGML_TYPE_F32, GGML_TYPE_F32, 3);
        c.change(f);
        // Capture has to start before the load, since the reason for a refusal is reported only
        // through the log; the status is the same for all cases.
        LogCapture log;
        ModelPtr m;
        EXPECT_EQ(load_file(f, dir, m), AURALITH_STATUS_GGUF_LOAD_ERROR);
        EXPECT_EQ(m, nullptr);
        EXPECT_NE(log.joined().find(c.message), std::string::npos) << log.joined();
    }
}

TEST_F(CohereLoad, AcceptsQuantisedEmbeddingAndUnlimitedLength) {
    CohereFile f;
    fill_model(f, {}, GGML_TYPE_Q8_0, GGML_TYPE_F16, 4);
    // Zero positions come out as a max_audio_ms of 0, which means no limit and not a limit of
    // nothing.
    gguf_set_val_u32(f.keys(), "stt.cohere.encoder.pos_emb_max_len", 0);
    gguf_set_val_str(f.keys(), "stt.frontend.pad_mode", "constant");
    ModelPtr m;
    ASSERT_EQ(load_file(f, dir, m), AURALITH_STATUS_OK);
    EXPECT_EQ(cohere_of(m.get()).w.token_emb->type, GGML_TYPE_Q8_0);
    EXPECT_EQ(m->caps.max_audio_ms, 0);
    EXPECT_EQ(cohere_of(m.get()).frontend.config.pad_mode, "constant");
}

class CohereRun : public testing::Test {
protected:
    TempDir dir;
    std::vector<float> audio = test_audio(16000);

    // Uses EXPECT because a fatal GoogleTest assertion can't be used in a function that returns a
    // value. A failed load therefore returns null, and callers check the pointer before using it.
    ModelPtr model(const std::vector<int32_t> &script, bool end = true, Dims d = {}) {
        CohereFile f;
        scripted(f, script, end, d);
        ModelPtr m;
        EXPECT_EQ(load_file(f, dir, m), AURALITH_STATUS_OK);
        return m;
    }
};

TEST_F(CohereRun, SessionsRefuseContextsSmallerThanThePrompt) {
    ModelPtr m = model(kGolden);
    ASSERT_TRUE(m);
    auralith_session_params p;
    auralith_session_params_init(&p);
    // One less than the 10-token prompt, the largest context that has to be refused.
    p.n_ctx = 9;
    auralith_session *s = nullptr;
    EXPECT_EQ(auralith_session_init(m.get(), &p, &s), AURALITH_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(s, nullptr);
    // A record too short for n_ctx means the model's own length.
    p.struct_size = 16;
    // The record still holds n_ctx = 9, refused a moment ago. It passes now because struct_size
    // says the record ends before that field, so the session falls back to 0.
    ASSERT_EQ(auralith_session_init(m.get(), &p, &s), AURALITH_STATUS_OK);
    // Ownership is taken before any further check, so the session is freed however the test ends.
    SessionPtr owned(s);
    auto &cs = *static_cast<co::CohereSession *>(s);
    EXPECT_EQ(cs.n_ctx, 0);
    EXPECT_EQ(cs.kv.buffer, nullptr);  // no cache before the first run
    EXPECT_TRUE(cs.decoder_flash);
    EXPECT_TRUE(cs.encoder_flash);
    co::CohereKvCache kv;
    // A refused request must report false and also leave the cache without a buffer, as the next
    // line checks.
    EXPECT_FALSE(co::cohere_kv_init(kv, cohere_of(m.get()).backends.primary, 16, 4, 32, 1, 1, 2));
    EXPECT_EQ(kv.buffer, nullptr);
}

TEST_F(CohereRun, FlashSwitchesFollowTheEnvironment) {
    ModelPtr m = model(kGolden);
    ASSERT_TRUE(m);
    // The force variable wins when both are set, as the second row shows; the first shows the
    // other one acting alone.
    const struct {
        const char *no, *force;
        bool flash;
    } cases[] = {{"1", nullptr, false}, {"1", "1", true}, {nullptr, "1", true}};
    for (const auto &c : cases) {
        // Both variables are written or cleared for every case, so nothing carries over from the
        // one before. This has to come before open_session, because the switches are settled when
        // the session is made.
        c.no ? setenv("AURALITH_NO_FLASH", c.no, 1) : unsetenv("AURALITH_NO_FLASH");
        c.force ? setenv("AURALITH_FORCE_FLASH", c.force, 1) : unsetenv("AURALITH_FORCE_FLASH");
        SessionPtr s = open_session(m.get());
        auto &cs = *static_cast<co::CohereSession *>(s.get());
        EXPECT_EQ(cs.encoder_flash, c.flash);
        EXPECT_EQ(cs.decoder_flash, c.flash);
    }
    // The environment belongs to the whole process, so values left here would change the sessions
    // of later tests.
    unsetenv("AURALITH_NO_FLASH");
    unsetenv("AURALITH_FORCE_FLASH");
}

TEST_F(CohereRun, ScriptedTranscriptsAndStopStatuses) {
    // An n_ctx of 0 takes the model's own length. The expected text has no leading space, and an
    // empty transcript has no segments.
    struct Case {
        const char *name;
        std::vector<int32_t> script;
        bool end;
        int32_t n_ctx;
        auralith_status status;
        std::string text;
        int segments;
    };
    const std::vector<int32_t> endless = endless_script(200);
    std::vector<int32_t> kept = repeating_script();
    // The guard keeps the text up to the end of the first copy of the block: 3 lead-in tokens plus
    // 4 is 7, cut from a script of 83.
    kept.resize(7);  // the prefix and one copy of the block
    const Case cases[] = {
        {"golden", kGolden, true, 0, AURALITH_STATUS_OK, "hello world the cats.", 1},
        {"end of text first", {}, true, 0, AURALITH_STATUS_OK, "", 0},
        {"context reached", endless, false, 64, AURALITH_STATUS_TRUNCATED,
         words(std::vector<int32_t>(endless.begin(), endless.begin() + 54)).substr(1), 1},
        {"repetition", repeating_script(), true, 0, AURALITH_STATUS_REPETITION, words(kept).substr(1), 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ModelPtr m = model(c.script, c.end);
        ASSERT_TRUE(m);
        SessionPtr s = open_session(m.get(), c.n_ctx);
        LogCapture log;
        const RunOut r = run_once(s.get(), audio);
        EXPECT_EQ(r.status, c.status) << log.joined();
        EXPECT_EQ(r.text, c.text);
        EXPECT_EQ(r.segments, c.segments);
        // The first word's mark decodes to a space, which raw keeps and text drops. This is also
        // why the expected strings are built with substr(1).
        if (c.segments) EXPECT_EQ(r.raw, " " + c.text);
        if (c.status == AURALITH_STATUS_TRUNCATED) {
            // The prompt counts against the context: 64 positions less 10 leave room for 54
            // generated tokens.
            EXPECT_TRUE(log.contains(AURALITH_LOG_WARN, "cohere run: output truncated at 54 tokens")) << log.joined();
        }
        if (c.status == AURALITH_STATUS_REPETITION) {
            EXPECT_TRUE(log.contains(AURALITH_LOG_WARN, "cohere run: output began repeating a 4-token block"))
                << log.joined();
        }
        auralith_timings t;
        auralith_timings_init(&t);
        ASSERT_EQ(auralith_session_timings(s.get(), &t), AURALITH_STATUS_OK);
        EXPECT_GT(t.encoder_ms, 0.0f);
        EXPECT_GT(t.decoder_ms, 0.0f);
        // A second run on the same session reuses its caches and agrees.
        const RunOut again = run_once(s.get(), audio);
        EXPECT_EQ(again.status, c.status);
        EXPECT_EQ(again.text, c.text);
    }
}

TEST_F(CohereRun, LanguagePieceAndLengthLimit) {
    ModelPtr m = model(kGolden);
    ASSERT_TRUE(m);
    SessionPtr s = open_session(m.get());
    // The language becomes a prompt token. "de" has a piece in the test vocabulary and "fr" has
    // none, so the second is refused as a bad argument and not replaced by a default.
    EXPECT_EQ(run_once(s.get(), audio, "de").status, AURALITH_STATUS_OK);
    {
        // The inner scope ends this capture before the one for the short model begins.
        LogCapture log;
        EXPECT_EQ(run_once(s.get(), audio, "fr").status, AURALITH_STATUS_INVALID_ARGUMENT);
        EXPECT_TRUE(log.contains(AURALITH_LOG_ERROR, "cohere run: unknown prompt token '<|fr|>'"));
    }
    Dims d;
    // 100 frames divided by 8 is 12.5, rounded up to 13, one more than the model has positions
    // for.
    d.pos_emb_max_len = 12;  // 100 frames of 1 s give 13 encoder frames
    ModelPtr short_model = model(kGolden, true, d);
    ASSERT_TRUE(short_model);
    EXPECT_EQ(short_model->caps.max_audio_ms, 12 * 80);
    SessionPtr s2 = open_session(short_model.get());
    LogCapture log;
    EXPECT_EQ(run_once(s2.get(), audio).status, AURALITH_STATUS_AUDIO_TOO_LONG);
    EXPECT_TRUE(log.contains(AURALITH_LOG_ERROR, "13 encoder frames exceed the 12")) << log.joined();
    // Half a second is 50 frames, which become 7 encoder frames and fit within 12. It also shows
    // that the session still works after refusing a clip.
    EXPECT_EQ(run_once(s2.get(), std::vector<float>(audio.begin(), audio.begin() + 8000)).status, AURALITH_STATUS_OK);
}

// Clips too short to frame are refused as too short (21); the shortest that
// frame still decode, down to a single encoder frame.
TEST_F(CohereRun, ShortestClips) {
    ModelPtr m = model(kGolden);
    ASSERT_TRUE(m);
    SessionPtr s = open_session(m.get());
    // With 160 samples to a frame, 1120 samples are 7 frames and 1300 are 8, and subsampling by 8
    // turns either into one encoder frame.
    for (size_t n : {1u, 100u, 200u, 1120u, 1300u}) {
        SCOPED_TRACE(n);
        const RunOut r = run_once(s.get(), std::vector<float>(audio.begin(), audio.begin() + std::ptrdiff_t(n)));
        // Either outcome is accepted below 400 samples, but a clip that does decode must give the
        // full transcript. From 400 samples on a refusal fails the test, so 1120 and 1300 have to
        // decode.
        if (r.status == AURALITH_STATUS_OK) {
            EXPECT_EQ(r.text, "hello world the cats.");
        } else {
            EXPECT_EQ(r.status, AURALITH_STATUS_AUDIO_TOO_SHORT);
            EXPECT_LT(n, 400u);
        }
    }
}

TEST_F(CohereRun, UnsupportedGeometryFailsAtTheEncoder) {
    CohereFile f;
    Dims d;
    d.factor = 4;
    scripted(f, kGolden, true, d);
    ModelPtr m;
    // The loader accepts a factor of 4. The refusal comes from the first run, which still answers
    // with the load error status, so a successful load does not prove that the encoder can handle
    // the geometry.
    ASSERT_EQ(load_file(f, dir, m), AURALITH_STATUS_OK);
    SessionPtr s = open_session(m.get());
    LogCapture log;
    EXPECT_EQ(run_once(s.get(), audio).status, AURALITH_STATUS_GGUF_LOAD_ERROR);
    EXPECT_TRUE(log.contains(AURALITH_LOG_ERROR, "unsupported geometry subsampling_factor=4 num_mels=128"));
}

TEST_F(CohereRun, BindingCarriesTranscriptsAndPartialOnes) {
    using auralith::binding::ErrorKind;
    const std::vector<int32_t> endless = endless_script(200);
    std::vector<int32_t> kept = repeating_script();
    // As in the C interface test, the lead-in and one copy of the block remain.
    kept.resize(7);
    const struct {
        const char *name;
        std::vector<int32_t> script;
        bool end;
        std::optional<ErrorKind> error;
        std::string text;
    } cases[] = {
        {"golden", kGolden, true, std::nullopt, "hello world the cats."},
        // 12 tokens a second, at least 512, within the model's 128 positions.
        {"budget", endless, false, ErrorKind::Truncated,
         words(std::vector<int32_t>(endless.begin(), endless.begin() + 118)).substr(1)},
        {"repetition", repeating_script(), true, ErrorKind::Repetition, words(kept).substr(1)},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        CohereFile f;
        scripted(f, c.script, c.end);
        // The binding opens models by path, so the file is written here directly, under a name of
        // its own for each case.
        const std::string path = dir.file(std::string(c.name) + ".gguf");
        ASSERT_TRUE(f.write(path));
        auto model = auralith::binding::Model::load(path);
        ASSERT_TRUE(model.ok());
        auto session = auralith::binding::Session::create(model.value());
        ASSERT_TRUE(session.ok());
        auto result = session.value().run(audio, {});
        // A truncated or repeating run comes back as a failed result in the binding, although a
        // transcript exists. Only the case without an expected error may read value().
        if (!c.error) {
            ASSERT_TRUE(result.ok());
            EXPECT_EQ(result.value().text, c.text);
            EXPECT_EQ(result.value().raw_text, " " + c.text);
            EXPECT_EQ(result.value().segments.size(), 1u);
            continue;
        }
        ASSERT_FALSE(result.ok());
        EXPECT_EQ(result.error().kind(), *c.error);
        // Checked fatally because the next line reads through it. The partial transcript must
        // match the text that the C interface gives along with its status.
        ASSERT_TRUE(result.error().partial());
        EXPECT_EQ(result.error().partial()->text, c.text);
    }
}

using engine_test::BatchOutcome;
using engine_test::expect_same;

// Passes the family's batch function together with its path switch, so the shared helper can run
// the same clips either way. With forced false the results serve as the serial reference.
BatchOutcome run_batch(auralith_session *s, const std::vector<std::vector<float>> &clips, bool forced) {
    return engine_test::run_batch_hook(&co::run_batch, &co::force_device_paths_for_test, s, clips, forced);
}

// The batched path, forced onto the CPU, gives the serial results token for
// token, on rigged and on random decoders.
TEST_F(CohereRun, BatchedRunEqualsSerialRun) {
    // The clips last about 1, 0.56 and 1.25 seconds. Unequal lengths matter here, since a batch
    // has to keep the padding of shorter clips from affecting their tokens.
    const std::vector<std::vector<float>> clips = {audio, test_audio(9000, 5), test_audio(20000, 9)};
    const std::vector<int32_t> endless = endless_script(200);
    struct Case {
        const char *name;
        std::function<void(CohereFile &)> make;
        int32_t n_ctx;
    };
    // The contexts of 48 and 40 leave 38 and 30 tokens after the prompt. The budget case therefore
    // stops every clip on its limit, and the random case ends soon even if its weights never
    // produce an end token.
    const Case cases[] = {
        {"golden", [](CohereFile &f) { scripted(f, kGolden); }, 0},
        {"budget", [&](CohereFile &f) { scripted(f, endless, false); }, 48},
        {"repetition", [](CohereFile &f) { scripted(f, repeating_script()); }, 0},
        {"random", [](CohereFile &f) { fill_model(f, {}, GGML_TYPE_F32, GGML_TYPE_F32, 21); }, 40},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        CohereFile f;
        c.make(f);
        ModelPtr m;
        ASSERT_EQ(load_file(f, dir, m), AURALITH_STATUS_OK);
        SessionPtr s = open_session(m.get(), c.n_ctx, 1);
        // Both runs use one session, so state kept by the serial run would show up as a difference
        // in the batched one.
        const BatchOutcome serial = run_batch(s.get(), clips, false);
        const BatchOutcome batched = run_batch(s.get(), clips, true);
        ASSERT_EQ(serial.status, AURALITH_STATUS_OK);
        ASSERT_EQ(batched.status, AURALITH_STATUS_OK);
        // The sizes are checked fatally because results[1] is indexed below.
        ASSERT_EQ(serial.results.size(), 3u);
        ASSERT_EQ(batched.results.size(), 3u);
        expect_same(serial.results, batched.results);
        // The single run agrees with both, on either decoder path.
        for (bool forced : {false, true}) {
            // The switch takes no session and so affects whatever runs next. It is put back
            // straight after the run, before anything is compared.
            co::force_device_paths_for_test(forced);
            const RunOut r = run_once(s.get(), clips[1]);
            co::force_device_paths_for_test(false);
            EXPECT_EQ(r.status, serial.results[1].status);
            EXPECT_EQ(r.text, serial.results[1].text);
        }
    }
}

// Rows wide enough for Q4_K's blocks of 256.
Dims k_quant_dims(Dims d) {
    // A quantised row must fill whole blocks: 256 is one and 512 is two. Four heads divide 256
    // into 64 each. The struct arrives by value, so fields not set here, such as max_seq_len, keep
    // the caller's values.
    d.d_model = d.hidden = 256;
    d.d_ff = d.inner = 512;
    d.enc_heads = d.dec_heads = 4;
    // 128 mel bands subsampled by 8 leave 16, and 16 x 16 = 256 fills one block. Changing the
    // channels or the mel count alone would break that.
    d.channels = 16;  // the subsampling output row: 16 channels x 16 bands
    return d;
}

// The models the decoder-path equivalences run on: a rigged one decoding past
// three windows, and random F32, Q8_0 and Q4_K weights (seeds from `seed`),
// each with the cache size its sessions get and the cache precision the
// weight-layout comparison uses.
struct DecoderModel {
    const char *name;
    std::function<void(CohereFile &)> make;
    int32_t n_ctx;
    int32_t precision;
    // Set only where the transcript is known in advance. Random models are compared with their own
    // first run instead.
    bool rigged;
};
const std::vector<int32_t> &endless_300() {
    // Built on the first call and kept until the program ends, so the reference stays valid, and
    // the model and its expected text use the same tokens.
    static const std::vector<int32_t> tokens = endless_script(300);
    return tokens;
}
std::vector<DecoderModel> decoder_models(uint32_t seed) {
    Dims wide;
    // 300 positions less the 10-token prompt allow 290 generated tokens, so the 300-token script
    // is never used up.
    wide.max_seq_len = 300;
    const Dims k_quant = k_quant_dims(wide);
    // The functions are called after this one has returned, so they hold the dimensions and the
    // seed by copy. The three random models use seed, seed + 1 and seed + 2.
    return {
        {"rigged past three windows", [=](CohereFile &f) { scripted(f, endless_300(), false, wide); }, 0, 0, true},
        {"random weights", [=](CohereFile &f) { fill_model(f, wide, GGML_TYPE_F32, GGML_TYPE_F32, seed); }, 0, 1,
         false},
        {"random Q8_0", [=](CohereFile &f) { fill_model(f, wide, GGML_TYPE_Q8_0, GGML_TYPE_F16, seed + 1); }, 150, 2,
         false},
        // Float32 keys and values: half-precision ones round the two weight
        // layouts' summation-order differences to half precision, which the
        // random layers amplify to about 1 % by the encoder's end.
        {"random Q4_K", [=](CohereFile &f) { fill_model(f, k_quant, GGML_TYPE_Q4_K, GGML_TYPE_F16, seed + 2); }, 120, 1,
         false},
    };
}

// The rigged model's run goes to its budget: the script's first 290 words.
void expect_rigged_budget(const RunOut &r) {
    EXPECT_EQ(r.status, AURALITH_STATUS_TRUNCATED);
    // Taking begin() from two separate calls forms a valid range only because endless_300 returns
    // the same vector each time.
    EXPECT_EQ(r.raw, words(std::vector<int32_t>(endless_300().begin(), endless_300().begin() + 290)));
}

// The decoder's step graph is kept while its window holds and rebuilt as the
// window doubles on the CPU; a single window of the whole budget, 1 or
// many_threads() compute threads, and weights repacked or left as loaded give the same
// tokens and statuses.
TEST_F(CohereRun, DecoderPathsThreadsAndWeightBuffersAgree) {
    for (const DecoderModel &c : decoder_models(33)) {
        SCOPED_TRACE(c.name);
        CohereFile f;
        c.make(f);
        // The first combination (repacked weights, one thread, path not forced) becomes the
        // reference, and the other seven are compared with it.
        std::optional<RunOut> first;
        std::vector<float> encoded;
        for (bool repack : {true, false}) {
            // Repacking is decided while the model loads, so the switch surrounds just the load.
            // The status is saved and asserted after the reset; asserting earlier could leave the
            // test with repacking still off for later ones.
            auralith::load_common::disable_repack_for_test(!repack);
            ModelPtr m;
            const auralith_status loaded = load_file(f, dir, m);
            auralith::load_common::disable_repack_for_test(false);
            ASSERT_EQ(loaded, AURALITH_STATUS_OK);
            for (int32_t threads : {1, engine_test::many_threads()}) {
                for (bool forced : {false, true}) {
                    SessionPtr s = open_session(m.get(), c.n_ctx, c.precision, threads);
                    co::force_device_paths_for_test(forced);
                    const RunOut r = run_once(s.get(), audio);
                    co::force_device_paths_for_test(false);
                    SCOPED_TRACE(testing::Message()
                                 << threads << " threads, forced " << forced << ", repack " << repack);
                    // The encoder's output agrees within float32 rounding of the summation order.
                    const std::vector<float> &enc = static_cast<const co::CohereSession &>(*s).enc_host;
                    if (encoded.empty()) encoded = enc;
                    // Must be fatal, as the loop below reads both vectors by one index.
                    ASSERT_EQ(enc.size(), encoded.size());
                    // The allowance scales with the largest reference value: a peak of 2.0 permits
                    // a difference of 2e-4. Starting scale at 1e-6 keeps the bound above zero if
                    // the output is all zeros.
                    float scale = 1e-6f, worst = 0.0f;
                    for (size_t i = 0; i < enc.size(); ++i) {
                        scale = std::max(scale, std::fabs(encoded[i]));
                        worst = std::max(worst, std::fabs(enc[i] - encoded[i]));
                    }
                    EXPECT_LE(worst, 1e-4f * scale);
                    if (!first) {
                        first = r;
                        continue;
                    }
                    // Tokens must match exactly even though the encoder outputs may differ
                    // slightly, so raw text is compared without a tolerance.
                    EXPECT_EQ(r.status, first->status);
                    EXPECT_EQ(r.raw, first->raw);
                }
            }
        }
        if (c.rigged) expect_rigged_budget(*first);
    }
}

// The decoder step's faster forms give what the plain ones give: the
// self-attention projections fused at load or left apart, the one-token steps
// on one thread or on the session's count, and the automatic thread count
// (the processors other programs leave free) or a fixed one: the same
// statuses, transcripts and run log lines (the scheduler's buffer report
// aside, as the two graphs' intermediates differ in size).
TEST_F(CohereRun, FusedProjectionsAndReducedThreadsAgree) {
    // Here 0 means the default: step_threads of 0 leaves one-token steps on the session's count,
    // and threads of 0 picks the count automatically.
    struct Form {
        const char *name;
        bool apart;
        int32_t step_threads, threads;
    };
    const Form forms[] = {
        {"fused, 4 threads", false, 0, 4},
        {"apart, 4 threads", true, 0, 4},
        {"fused, steps on one of 4 threads", false, 1, 4},
        {"fused, automatic count", false, 0, 0},
        {"apart, automatic count, steps on 2", true, 2, 0},
    };
    const auto run_lines = [](const LogCapture &log) {
        std::vector<std::pair<int, std::string>> kept;
        // Level and text are kept in order, so a missing, added or reordered line counts as a
        // difference.
        for (const auto &line : log.lines()) {
            if (line.second.find("sched buffer") == std::string::npos) kept.push_back(line);
        }
        return kept;
    };
    for (const DecoderModel &c : decoder_models(41)) {
        SCOPED_TRACE(c.name);
        CohereFile f;
        c.make(f);
        std::optional<RunOut> first;
        std::vector<std::pair<int, std::string>> first_lines;
        for (const Form &form : forms) {
            SCOPED_TRACE(form.name);
            // The projections are fused during the load, so the flag is needed only around it. It
            // is cleared before the assertion, which could otherwise return with it still set.
            auralith::encdec_keep_qkv_apart(form.apart);
            ModelPtr m;
            const auralith_status loaded = load_file(f, dir, m);
            auralith::encdec_keep_qkv_apart(false);
            ASSERT_EQ(loaded, AURALITH_STATUS_OK);
            for (const auralith::EncDecBlockWeights &b : cohere_of(m.get()).w.dec_blocks) {
                // Confirms that the form asked for was really loaded. If the flag had no effect,
                // the comparison would set two identical graphs side by side and pass without
                // proving anything.
                EXPECT_EQ(b.self_qkv_w == nullptr, form.apart);
            }
            SessionPtr s = open_session(m.get(), c.n_ctx, 0, form.threads);
            auralith::set_decode_step_threads(form.step_threads);
            // Opened after the session, so only lines from the run itself are compared. Lines
            // about loading would differ between forms for other reasons.
            LogCapture log;
            const RunOut r = run_once(s.get(), audio);
            // The step count is global and goes back to 0 before the branch below can skip the
            // rest of the loop body.
            auralith::set_decode_step_threads(0);
            if (!first) {
                first = r;
                first_lines = run_lines(log);
                continue;
            }
            EXPECT_EQ(r.status, first->status);
            EXPECT_EQ(r.raw, first->raw);
            EXPECT_EQ(run_lines(log), first_lines);
        }
        if (c.rigged) expect_rigged_budget(*first);
    }
}

// At the deepest the loader accepts, every graph and the scheduler still hold
// the model: the run ends with a transcript, not a ggml assertion.
TEST_F(CohereRun, ModelAtTheLayerCapRuns) {
    Dims d;
    // These are the same 128 and 64 named in the loader's refusal of 65 decoder layers, so the
    // limits and this test have to change together.
    d.enc_layers = 128;
    d.dec_layers = 64;
    ModelPtr m = model(kGolden, true, d);
    ASSERT_TRUE(m);
    SessionPtr s = open_session(m.get());
    const RunOut r = run_once(s.get(), audio);
    EXPECT_EQ(r.status, AURALITH_STATUS_OK);
    EXPECT_EQ(r.text, "hello world the cats.");
    // The batched path builds graphs of its own, so it needs its own run at this depth, with two
    // clips of different length.
    const BatchOutcome batched = run_batch(s.get(), {audio, test_audio(9000, 5)}, true);
    ASSERT_EQ(batched.status, AURALITH_STATUS_OK);
    for (const auto &one : batched.results) EXPECT_EQ(one.text, "hello world the cats.");
}

TEST_F(CohereRun, BatchedRunKeepsGoingPastBadUtterances) {
    ModelPtr m = model(kGolden);
    ASSERT_TRUE(m);
    SessionPtr s = open_session(m.get());
    // The empty clip sits in the middle, so the third result shows both that the batch went on and
    // that results keep their input positions.
    const BatchOutcome out = run_batch(s.get(), {audio, {}, test_audio(4000)}, true);
    ASSERT_EQ(out.status, AURALITH_STATUS_OK);
    ASSERT_EQ(out.results.size(), 3u);
    EXPECT_EQ(out.results[0].text, "hello world the cats.");
    EXPECT_EQ(out.results[1].status, AURALITH_STATUS_INVALID_ARGUMENT);
    EXPECT_FALSE(out.results[1].has_result);
    EXPECT_EQ(out.results[2].text, "hello world the cats.");

    Dims d;
    // A second of audio makes 13 encoder frames, so every clip here exceeds the 4 positions.
    d.pos_emb_max_len = 4;
    ModelPtr short_model = model(kGolden, true, d);
    SessionPtr s2 = open_session(short_model.get());
    for (bool forced : {false, true}) {
        const BatchOutcome too_long = run_batch(s2.get(), {audio, audio, audio}, forced);
        // The batch itself succeeds even when each utterance in it fails. Callers have to read the
        // status of every result, and both paths must report alike.
        ASSERT_EQ(too_long.status, AURALITH_STATUS_OK);
        ASSERT_EQ(too_long.results.size(), 3u);
        for (const auto &r : too_long.results) EXPECT_EQ(r.status, AURALITH_STATUS_AUDIO_TOO_LONG);
    }
    // Null arrays with a count of 2 make the call itself invalid, so the error comes back from the
    // call and not through a result.
    EXPECT_EQ(co::run_batch(s2.get(), nullptr, nullptr, 2, nullptr), AURALITH_STATUS_INVALID_ARGUMENT);
}

}  // namespace

namespace {

// Run apart with AURALITH_NO_REPETITION_GUARD=1: nothing is cut, the budget ends it.
TEST_F(CohereRun, GuardOffRunsToTheBudget) {
    if (!std::getenv("AURALITH_NO_REPETITION_GUARD")) GTEST_SKIP() << "needs AURALITH_NO_REPETITION_GUARD=1";
    std::vector<int32_t> script = repeating_script();
    while (script.size() < 200) script.insert(script.end(), script.begin() + 3, script.begin() + 7);
    // With end false nothing but the budget can stop the run once the guard is off.
    ModelPtr m = model(script, false);
    ASSERT_TRUE(m);
    SessionPtr s = open_session(m.get());
    LogCapture log;
    const RunOut r = run_once(s.get(), audio);
    EXPECT_EQ(r.status, AURALITH_STATUS_TRUNCATED);
    // 128 positions less the 10-token prompt.
    EXPECT_EQ(r.text, words(std::vector<int32_t>(script.begin(), script.begin() + 118)).substr(1));
    // Truncation alone would not show that the guard stayed quiet, so the log is checked for its
    // warning too.
    EXPECT_FALSE(log.contains(AURALITH_LOG_WARN, "repeating")) << log.joined();
}

// Run apart with AURALITH_DUMP_DIR set: one file per stage of the run.
TEST_F(CohereRun, DumpsEveryStage) {
    const char *out = fresh_dump_dir();
    if (!out) GTEST_SKIP() << "needs AURALITH_DUMP_DIR";
    Dims d;
    // Four encoder layers keep the dumped blocks distinct: first 0, middle 1 and last 3. With
    // fewer layers some of these would fall on the same block.
    d.enc_layers = 4;
    d.dec_layers = 1;
    CohereFile f;
    fill_model(f, d, GGML_TYPE_F32, GGML_TYPE_F32, 41);
    ModelPtr m;
    ASSERT_EQ(load_file(f, dir, m), AURALITH_STATUS_OK);
    // 24 positions leave at most 14 tokens after the prompt, which keeps the dump run short.
    SessionPtr s = open_session(m.get(), 24);
    const auralith_status st = run_once(s.get(), audio).status;
    // Random weights give no known transcript, so each of these endings is accepted. All of them
    // mean that the decoder ran and its stages could be written.
    EXPECT_TRUE(st == AURALITH_STATUS_OK || st == AURALITH_STATUS_TRUNCATED || st == AURALITH_STATUS_REPETITION);
    const std::map<std::string, std::string> stages = dumped_stages(out);
    const std::map<std::string, std::string> want = {
        {"enc.mel.in", "encoder.mel"},
        {"enc.pos_emb", "encoder.pos_emb"},
        {"enc.pre_encode.out", "encoder.pre_encode"},
        {"enc.block.0.out", "encoder.block0.out"},
        {"enc.block.1.out", "encoder.block_mid.out"},
        {"enc.block.3.out", "encoder.block_last.out"},
        {"enc.final", "encoder.final"},
        {"enc_dec_proj.out", "encoder.enc_dec_proj"},
        {"dec.token_emb", "decoder.embedding"},
        {"dec.pos_emb", "decoder.position_embedding"},
        {"dec.embed_norm", "decoder.embed_norm"},
        {"dec.block.0.out", "decoder.block0.out"},
        {"dec.out_before_head", "decoder.out_before_head"},
        {"dec.logits_raw", "decoder.logits_raw"},
        {"dec.logits", "decoder.logits"},
    };
    // Compares the whole maps, so an unexpected stage fails the test just as a missing or misnamed
    // one does.
    EXPECT_EQ(stages, want);
}

}  // namespace
