// The voxtral_realtime family on tiny random models: what a load publishes
// and refuses, the delay's conditioning, greedy against speculative runs,
// streams against the offline run, the stream extension's refusals, and the
// batch against each utterance alone.
#include "voxtral_realtime.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "dump_stages.h"
#include "engine_handles.h"
#include "log_capture.h"
#include "runtime/streaming.h"
#include "temp_dir.h"
#include "test_audio.h"
#include "voxtral_realtime_fixture.h"

namespace {

namespace vr = auralith::voxtral_realtime;
using engine_test::ModelPtr;
using engine_test::SessionPtr;
using vellicor::fixtures::test_audio;
using voxtral_realtime_test::Dims;
using voxtral_realtime_test::ModelWriter;

// Writes a valid model, lets the test spoil or change it, then loads it. The load's status is kept
// rather than asserted, so that tests of refusals can look at it; m() may be used once the status
// is known to be OK.
struct Loaded {
    explicit Loaded(const Dims &d = {}, const std::function<void(ModelWriter &)> &edit = {},
                    ggml_type matrix = GGML_TYPE_F32) {
        voxtral_realtime_test::fill_model(file, d, matrix, GGML_TYPE_F32, 7);
        // The edit comes after the fill, so it changes a complete file and the load sees one
        // deviation from a model that would be accepted.
        if (edit) edit(file);
        status = engine_test::load_file(file, dir, model, "vr.gguf");
    }
    const vr::Model &m() const { return *static_cast<const vr::Model *>(model.get()); }
    ModelWriter file;
    TempDir dir;
    ModelPtr model;
    auralith_status status;
};

vr::Session &session_of(const SessionPtr &s) { return *static_cast<vr::Session *>(s.get()); }

// The stream extension as a caller lays it out: 8 + 4 + 4 + 4 + 4 = 24 bytes, which struct_size
// states. The order and widths of the fields are the interface and must not change here alone. A
// delay or step of -1 is accepted as unset, whereas a delay of 0 or a step of -2 is refused.
struct Ext {
    uint64_t struct_size = 24;
    uint32_t tag = vr::kStreamTag;
    uint32_t reserved = 0;
    int32_t delay_tokens = -1;
    int32_t step_ms = -1;
};

TEST(VoxtralRealtimeLoad, PublishesItsDefaults) {
    // The pad id's key is removed from the file, so the 32 expected below is the value the loader
    // falls back to.
    Loaded l({}, [](ModelWriter &f) { gguf_remove_key(f.keys(), "stt.voxtral_realtime.streaming_pad_token_id"); });
    ASSERT_EQ(l.status, AURALITH_STATUS_OK);
    const vr::Model &m = l.m();
    EXPECT_EQ(m.variant, "voxtral-mini-4b-realtime-2602");
    EXPECT_EQ(m.streaming_pad_id, 32);
    EXPECT_EQ(m.bos_id, voxtral_realtime_test::kBos);
    EXPECT_EQ(m.eos_id, voxtral_realtime_test::kEos);
    EXPECT_TRUE(m.caps.streaming);
    // (4096 - 75) tokens of 4 hops of 10 ms: the prompt, the pads and the tail leave the rest.
    EXPECT_EQ(m.caps.max_audio_ms, (4096 - 75) * 40);
    EXPECT_EQ(m.hp.pad_mode, "reflect");
}

TEST(VoxtralRealtimeLoad, RefusesWhatItsRunsCannotUse) {
    // One broken value and a piece of the error line it must cause. Matching the line shows that
    // the intended check refused the file and not another one that happened to fail earlier.
    struct Case {
        const char *name;
        std::function<void(ModelWriter &)> edit;
        const char *line;
    };
    // The inner lambda captures by copy because it is called long after this one has returned; the
    // key is a string literal, so its pointer stays good.
    const auto u32 = [](const char *key, uint32_t v) {
        return [=](ModelWriter &f) { gguf_set_val_u32(f.keys(), key, v); };
    };
    // Several values sit just past a limit. A token of 101 hops of 10 ms is 1010 ms, over the one
    // second allowed; a delay of 16 falls in the gap between 15 and 30; seven inverse frequencies
    // cannot fill the cosine and sine halves of a 16-wide time embedding, which take eight each.
    const Case cases[] = {
        {"vocab", u32("stt.voxtral_realtime.decoder.vocab_size", uint32_t(voxtral_realtime_test::vocab() - 1)),
         "tokenizer vocab"},
        {"projector", u32("stt.voxtral_realtime.projector.input_dim", 17), "projector input_dim (17)"},
        {"downsample", u32("stt.voxtral_realtime.projector.downsample_factor", 0), "downsample_factor (0)"},
        {"per token", u32("stt.voxtral_realtime.projector.audio_length_per_tok", 0), "audio_length_per_tok (0)"},
        {"dec window", u32("stt.voxtral_realtime.decoder.sliding_window", 0), "decoder sliding_window (0)"},
        {"enc window", u32("stt.voxtral_realtime.encoder.sliding_window", 1535), "leave no chunk room"},
        {"heads", u32("stt.voxtral_realtime.encoder.n_kv_heads", 1), "full MHA"},
        {"delay", u32("stt.voxtral_realtime.time.default_num_delay_tokens", 16), "must be 1..15 or 30"},
        {"token length", u32("stt.voxtral_realtime.projector.audio_length_per_tok", 101), "exceeds one second"},
        {"eps", [](ModelWriter &f) { gguf_set_val_f32(f.keys(), "stt.voxtral_realtime.encoder.rms_norm_eps", -1.0f); },
         "encoder rms_norm_eps (-1)"},
        {"time dim", u32("stt.voxtral_realtime.time.embed_dim", 8), "time_embed_dim (8) != dec_hidden (16)"},
        {"frontend", [](ModelWriter &f) { gguf_set_val_str(f.keys(), "stt.frontend.type", "kaldi_fbank_lfr"); },
         "unsupported frontend type"},
        {"pad id type",
         [](ModelWriter &f) { gguf_set_val_str(f.keys(), "stt.voxtral_realtime.streaming_pad_token_id", "x"); },
         "streaming_pad_token_id wrong type"},
        {"untied",
         [](ModelWriter &f) { gguf_set_val_bool(f.keys(), "stt.voxtral_realtime.decoder.tie_word_embeddings", false); },
         "tied lm_head"},
        {"projector act",
         [](ModelWriter &f) { gguf_set_val_str(f.keys(), "stt.voxtral_realtime.projector.hidden_act", "relu"); },
         "unsupported projector hidden_act"},
        {"gate/up",
         [](ModelWriter &f) {
             std::mt19937 rng(1);
             // The gate stays F32 as the fill wrote it, so an F16 up matrix makes the pair differ.
             // Layer 0 is left alone, and the message has to name layer 1.
             f.add_random("dec.blocks.1.ffn.up.weight", {16, 32}, GGML_TYPE_F16, 0.1f, rng);
         },
         "ffn gate/up dtype mismatch at layer 1"},
        {"inv_freq",
         [](ModelWriter &f) { f.add("dec.time_embed.inv_freq", {7}, GGML_TYPE_F32, std::vector<float>(7, 1.0f)); },
         "dec.time_embed.inv_freq"},
    };
    for (const Case &c : cases) {
        // Must exist before Loaded, whose constructor does the loading. A new capture per case
        // also keeps one case's error from satisfying the next.
        LogCapture log;
        Loaded l({}, c.edit);
        EXPECT_EQ(l.status, AURALITH_STATUS_GGUF_LOAD_ERROR) << c.name;
        EXPECT_TRUE(log.contains(3, c.line)) << c.name << "\n" << log.joined();
    }
}

TEST(VoxtralRealtimeDecoder, ScalesAreComputedOncePerDelay) {
    Loaded l;
    ASSERT_EQ(l.status, AURALITH_STATUS_OK);
    // At delay 0 every angle is 0, so the first half is cos 0 = 1 and the second sin 0 = 0. Both
    // are exact, hence the comparison without a tolerance.
    const std::vector<float> e = vr::time_embedding(l.m(), 0);
    for (size_t i = 0; i < e.size(); ++i) EXPECT_EQ(e[i], i < e.size() / 2 ? 1.0f : 0.0f) << i;
    SessionPtr s = engine_test::open_session(l.model.get());
    vr::Session &vs = session_of(s);
    ASSERT_EQ(vr::ada_scale_all(vs, l.m(), 30), AURALITH_STATUS_OK);
    // The tensor and its buffer are remembered, and the second call for the same delay must leave
    // both in place.
    ggml_tensor *first = vs.ada_scales;
    ggml_backend_buffer_t buffer = vs.ada_buffer;
    ASSERT_EQ(vr::ada_scale_all(vs, l.m(), 30), AURALITH_STATUS_OK);
    EXPECT_EQ(vs.ada_buffer, buffer);
    EXPECT_EQ(vs.ada_scales, first);
    std::vector<float> a30(ggml_nelements(first)), a6(a30.size());
    // Read before the delay changes, because the next call may replace the tensor that first
    // points to. The read after that call goes through vs.ada_scales for the same reason.
    ggml_backend_tensor_get(first, a30.data(), 0, ggml_nbytes(first));
    ASSERT_EQ(vr::ada_scale_all(vs, l.m(), 6), AURALITH_STATUS_OK);
    EXPECT_EQ(vs.ada_delay, 6);
    ggml_backend_tensor_get(vs.ada_scales, a6.data(), 0, ggml_nbytes(vs.ada_scales));
    EXPECT_NE(a30, a6);
}

// A clip whose spectrum jumps every 40 ms (a seeded tone and loudness per
// audio token over seeded noise), so that neighbouring audio tokens differ.
std::vector<float> clip(double seconds, uint32_t seed = 3) {
    std::vector<float> x = test_audio(size_t(seconds * 16000), seed);
    // The tones and the noise take the same seed, so a test that asks twice for the same length
    // and seed gets the same samples.
    std::mt19937 rng(seed);
    std::uniform_real_distribution<double> freq(150.0, 7000.0), loud(0.1, 0.9);
    double phase = 0.0, f = 0.0, a = 0.0;
    for (size_t i = 0; i < x.size(); ++i) {
        // 640 samples at 16 kHz are 40 ms, the length of one audio token.
        if (i % 640 == 0) f = freq(rng), a = loud(rng);
        // The phase is summed up rather than computed from i, so the wave runs on without a click
        // when the frequency jumps.
        phase += 2.0 * M_PI * f / 16000.0;
        x[i] = float(a * (0.3 * x[i] + std::sin(phase)));
    }
    return x;
}

TEST(VoxtralRealtimeRun, SpeculativeDecodingGivesTheGreedyTokens) {
    Loaded l;
    ASSERT_EQ(l.status, AURALITH_STATUS_OK);
    SessionPtr s = engine_test::open_session(l.model.get());
    const std::vector<float> audio = clip(2.0);
    auralith_run_params p;
    auralith_run_params_init(&p);
    // Zero drafts is the plain greedy run that the others are measured against.
    p.n_speculative_tokens = 0;
    const engine_test::RunOut greedy = engine_test::run_once(s.get(), audio, &p);
    ASSERT_EQ(greedy.status, AURALITH_STATUS_OK);
    EXPECT_EQ(greedy.segments, 1);
    EXPECT_FALSE(greedy.raw.empty());
    // The one segment spans the whole clip, 2000 ms.
    EXPECT_EQ(s->segments.at(0).t1_ms, 2000);
    // The number of drafts may change how the tokens are found, not which ones. The runs share one
    // session, so anything an earlier run left in the cache and a later one wrongly used would
    // show here too.
    for (int32_t k : {-1, 1, 3, 20}) {
        p.n_speculative_tokens = k;
        const engine_test::RunOut spec = engine_test::run_once(s.get(), audio, &p);
        EXPECT_EQ(spec.status, AURALITH_STATUS_OK) << k;
        EXPECT_EQ(spec.raw, greedy.raw) << k;
        EXPECT_EQ(spec.text, greedy.text) << k;
    }
}

TEST(VoxtralRealtimeRun, FlashAndPlainAttentionAgree) {
    Loaded l;
    ASSERT_EQ(l.status, AURALITH_STATUS_OK);
    SessionPtr s = engine_test::open_session(l.model.get());
    vr::Session &vs = session_of(s);
    const std::vector<float> audio = clip(0.5);
    std::string text;
    ASSERT_EQ(vr::run_clip(vs, l.m(), audio.data(), int(audio.size()), 30, 0, text), AURALITH_STATUS_OK);
    // Copied, because the second run_clip overwrites the session's embeddings and raw text.
    const std::vector<float> flash = vs.audio_embeds;
    const std::string raw = vs.raw_text;
    vs.flash_encoder = vs.flash_decoder = false;
    ASSERT_EQ(vr::run_clip(vs, l.m(), audio.data(), int(audio.size()), 30, 0, text), AURALITH_STATUS_OK);
    ASSERT_EQ(vs.audio_embeds.size(), flash.size());
    // The two kinds of attention round differently, so the embeddings agree within a bound, while
    // the text decoded from them has to be identical.
    for (size_t i = 0; i < flash.size(); ++i) ASSERT_NEAR(vs.audio_embeds[i], flash[i], 1e-4) << i;
    EXPECT_EQ(vs.raw_text, raw);
}

// A stream of the audio in pieces on a fresh session: its result.
struct Streamed {
    auralith_status status;
    std::string text, raw;
};

Streamed stream(auralith_model *model, const std::vector<float> &audio, const std::vector<int32_t> &pieces,
                const Ext &ext) {
    // A session of its own, so no state of an earlier run or stream can take part in the result.
    SessionPtr s = engine_test::open_session(model);
    auralith_stream_params sp{sizeof(auralith_stream_params), &ext};
    const auralith_status st =
        auralith::drive_stream(s.get(), audio.data(), int64_t(audio.size()), pieces, nullptr, &sp);
    // The texts are copied out here, as the session is destroyed on return.
    return {st, s->text, s->raw_text};
}

TEST(VoxtralRealtimeStream, PiecesEndAsTheOfflineRun) {
    Loaded l;
    ASSERT_EQ(l.status, AURALITH_STATUS_OK);
    const std::vector<float> audio = clip(2.0, 9);
    SessionPtr s = engine_test::open_session(l.model.get());
    const engine_test::RunOut offline = engine_test::run_once(s.get(), audio);
    ASSERT_EQ(offline.status, AURALITH_STATUS_OK);
    // The delay is set to the 30 that this model also takes by default, so the stream and the
    // offline run are conditioned alike.
    Ext ext;
    ext.delay_tokens = 30;
    for (const std::vector<int32_t> &pieces : {std::vector<int32_t>{int32_t(audio.size())}, {4000}}) {
        // Pieces of 4000 samples are 250 ms, and with a step of 250 ms the work is spread over
        // many feeds. The single large piece keeps the default step. Both ways must end in the
        // offline text.
        ext.step_ms = pieces.size() == 1 && pieces[0] == 4000 ? 250 : -1;
        const Streamed got = stream(l.model.get(), audio, pieces, ext);
        EXPECT_EQ(got.status, AURALITH_STATUS_OK);
        EXPECT_EQ(got.raw, offline.raw) << pieces[0];
        EXPECT_EQ(got.text, offline.text) << pieces[0];
    }
}

TEST(VoxtralRealtimeStream, UpdatesFollowTheStepsAndTheFinishFlushesTheDelay) {
    Loaded l;
    ASSERT_EQ(l.status, AURALITH_STATUS_OK);
    SessionPtr s = engine_test::open_session(l.model.get());
    const auralith::arch_ops &ops = *l.model->arch;
    const std::vector<float> audio = clip(2.0, 9);
    // Null parameters give the defaults, a delay of 30 tokens and a step of 1000 ms.
    ASSERT_EQ(ops.stream_begin(s.get(), nullptr, nullptr), AURALITH_STATUS_OK);
    // A reference into the session, so the checks below see the state after each call without
    // fetching it again.
    const vr::StreamState &st = session_of(s).st;
    int32_t revision = 0;
    int64_t committed = 0;
    // Eight feeds of 250 ms. The check at the loop's end covers audio below 31 * 40 = 1240 ms: it
    // applies up to the fourth feed, at 1000 ms, whose step must not yield a token yet, and no
    // longer from the fifth, at 1250 ms.
    for (int i = 0; i * 4000 < int(audio.size()); ++i) {
        auralith_stream_update u{};
        const int n = std::min(4000, int(audio.size()) - i * 4000);
        ASSERT_EQ(ops.stream_feed(s.get(), audio.data() + i * 4000, n, &u), AURALITH_STATUS_OK);
        // 250 ms pieces, a step every second: only every fourth feed works.
        if (i % 4 != 3) EXPECT_EQ(u.changed, 0) << i;
        // The revision goes up by one when a feed changed something and stays put when it did not.
        EXPECT_EQ(u.revision, revision + u.changed) << i;
        // 16 samples are one millisecond: after the third feed, 12000 / 16 = 750.
        EXPECT_EQ(u.audio_ms, int64_t(i * 4000 + n) / 16);
        // Committed time never runs backwards and never passes the audio received; the pending
        // time is the difference of the two.
        EXPECT_GE(u.committed_ms, committed);
        EXPECT_LE(u.committed_ms, u.audio_ms);
        EXPECT_EQ(u.pending_ms, u.audio_ms - u.committed_ms);
        revision = u.revision;
        committed = u.committed_ms;
        // The first token needs 33 + D audio tokens: D + 1 of them received.
        if (u.audio_ms < (30 + 1) * 40) EXPECT_TRUE(st.tokens.empty()) << i;
    }
    auralith_stream_update u{};
    // The finish works through what the delay was still holding back, so the committed time
    // reaches the full 2000 ms.
    ASSERT_EQ(ops.stream_finish(s.get(), &u), AURALITH_STATUS_OK);
    EXPECT_EQ(u.changed, 1);
    EXPECT_EQ(u.committed_ms, 2000);
    EXPECT_EQ(u.audio_ms, 2000);
    EXPECT_EQ(s->segments.at(0).t1_ms, 2000);
    const std::string text = s->raw_text;
    const size_t tokens = st.tokens.size();
    // A second finish succeeds and reports a change again, but must neither decode further tokens
    // nor touch the text.
    ASSERT_EQ(ops.stream_finish(s.get(), &u), AURALITH_STATUS_OK);
    EXPECT_EQ(u.changed, 1);
    EXPECT_EQ(st.tokens.size(), tokens);
    EXPECT_EQ(s->raw_text, text);
    // A finished stream takes no more audio, as one never begun takes none.
    const size_t held = st.pcm.size();
    EXPECT_NE(ops.stream_feed(s.get(), audio.data(), 4000, &u), AURALITH_STATUS_OK);
    // The refused samples were not stored either: the check comes before the copy.
    EXPECT_EQ(st.pcm.size(), held);
    EXPECT_EQ(s->raw_text, text);
    // The offline run of the same audio ends the same.
    EXPECT_EQ(engine_test::run_once(s.get(), audio).raw, text);
}

TEST(VoxtralRealtimeStream, AStreamPastTheDecodersPositionsStopsThereOnce) {
    Dims d;
    // Set low so that a short clip reaches the limit. Counted as in the offline test further down,
    // two seconds are 32 + 50 + 41 = 123 positions, well past 100.
    d.max_positions = 100;
    Loaded l(d);
    ASSERT_EQ(l.status, AURALITH_STATUS_OK);
    LogCapture log;
    SessionPtr s = engine_test::open_session(l.model.get());
    Ext ext;
    ext.step_ms = 0;
    auralith_stream_params sp{sizeof(auralith_stream_params), &ext};
    const std::vector<float> audio = clip(2.0, 3);
    // Pieces of 200 ms, ten for this clip. Reaching the limit is not an error: the stream ends
    // with OK and the session is marked as truncated.
    ASSERT_EQ(auralith::drive_stream(s.get(), audio.data(), int64_t(audio.size()), {3200}, nullptr, &sp),
              AURALITH_STATUS_OK);
    EXPECT_TRUE(s->truncated);
    // The decoder uses every position up to the limit and none beyond it.
    EXPECT_EQ(session_of(s).st.dec_pos, 100);
    int warnings = 0;
    // Counts the matching lines of level 2. Feeds go on arriving after the limit is reached, and
    // each could repeat the warning, so the sum has to be exactly one.
    for (const auto &[level, line] : log.lines())
        warnings += level == 2 && line.find("output truncated at the 100-token context cap") != std::string::npos;
    EXPECT_EQ(warnings, 1) << log.joined();
}

TEST(VoxtralRealtimeStream, TheExtensionAndTheBeginGuardRefuseBeforeAnyWork) {
    Loaded l;
    ASSERT_EQ(l.status, AURALITH_STATUS_OK);
    SessionPtr s = engine_test::open_session(l.model.get());
    const auralith::arch_ops &ops = *l.model->arch;
    // The tag is accepted together with a second argument of 1 and refused with 0, so a caller
    // cannot attach this extension in the other place.
    EXPECT_FALSE(ops.accepts_ext(l.model.get(), 0, vr::kStreamTag));
    EXPECT_TRUE(ops.accepts_ext(l.model.get(), 1, vr::kStreamTag));
    const std::vector<float> audio = clip(0.2);
    auralith_stream_update u{};
    // Feeding or finishing without a begun stream, and after a reset: the
    // calls' order is wrong (1), not the file.
    {
        LogCapture log;
        EXPECT_EQ(ops.stream_feed(s.get(), audio.data(), int(audio.size()), &u), AURALITH_STATUS_INVALID_ARGUMENT);
        EXPECT_EQ(ops.stream_finish(s.get(), &u), AURALITH_STATUS_INVALID_ARGUMENT);
        EXPECT_TRUE(log.contains(AURALITH_LOG_ERROR, "voxtral_realtime: no stream is open (stream_begin first)"));
    }
    // The refused feed left no samples behind that a later stream could pick up.
    EXPECT_TRUE(session_of(s).st.pcm.empty());
    // The size is kept apart from the extension so that a case can state a wrong one, 20 for a
    // struct of 24 bytes.
    struct Case {
        Ext ext;
        uint64_t size;
        auralith_status status;
    };
    const auto with = [](int32_t delay, int32_t step, uint32_t tag = vr::kStreamTag) {
        Ext e;
        e.delay_tokens = delay;
        e.step_ms = step;
        e.tag = tag;
        return e;
    };
    // The delays probe the edges of 1 to 15 and of the single value 30: 0, 16, 29 and 31 fail, 1,
    // 15 and 30 pass. A wrong size has a status of its own, distinct from that of a wrong tag or
    // value.
    const Case cases[] = {
        {with(-1, -1, AURALITH_TAG('M', 'S', 'S', 'T')), 24, AURALITH_STATUS_INVALID_ARGUMENT},
        {with(-1, -1), 20, AURALITH_STATUS_BAD_STRUCT},
        {with(0, -1), 24, AURALITH_STATUS_INVALID_ARGUMENT},
        {with(16, -1), 24, AURALITH_STATUS_INVALID_ARGUMENT},
        {with(29, -1), 24, AURALITH_STATUS_INVALID_ARGUMENT},
        {with(31, -1), 24, AURALITH_STATUS_INVALID_ARGUMENT},
        {with(-1, -2), 24, AURALITH_STATUS_INVALID_ARGUMENT},
        {with(1, 0), 24, AURALITH_STATUS_OK},
        {with(15, -1), 24, AURALITH_STATUS_OK},
        {with(30, 500), 24, AURALITH_STATUS_OK},
    };
    for (const Case &c : cases) {
        // A copy, since the cases are const and the size has to be written in; it outlives both
        // calls that read it through sp.
        Ext e = c.ext;
        e.struct_size = c.size;
        auralith_stream_params sp{sizeof(auralith_stream_params), &e};
        // stream_info must judge the parameters just as stream_begin does, so that a caller can
        // ask without opening a stream.
        EXPECT_EQ(ops.stream_info(s.get(), nullptr, &sp), c.status) << e.delay_tokens << " " << e.step_ms;
        // The last three cases begin one after another with no finish or reset between them, so a
        // begin over an open stream is accepted.
        EXPECT_EQ(ops.stream_begin(s.get(), nullptr, &sp), c.status) << e.delay_tokens << " " << e.step_ms;
    }
    // Replaces the stream of the last case, which had a step of 500 ms. The step of 1000 checked
    // below shows that nothing of it was carried over.
    ASSERT_EQ(ops.stream_begin(s.get(), nullptr, nullptr), AURALITH_STATUS_OK);
    EXPECT_EQ(session_of(s).st.delay, 30);
    std::vector<float> bad = audio;
    // One NaN refuses the whole piece: the samples before it are not stored either, as the empty
    // pcm below shows.
    bad[7] = NAN;
    EXPECT_EQ(ops.stream_feed(s.get(), bad.data(), int(bad.size()), &u), AURALITH_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(ops.stream_feed(s.get(), nullptr, 5, &u), AURALITH_STATUS_INVALID_ARGUMENT);
    EXPECT_TRUE(session_of(s).st.pcm.empty());
    EXPECT_EQ(session_of(s).st.step_ms, 1000);
    // An abort stops the work, not the taking: the finish does what was left.
    engine_test::AbortAfter stop{1};
    s->abort_callback = &engine_test::AbortAfter::ask;
    s->abort_user_data = &stop;
    // The piece is 3200 samples, 200 ms and so less than a step, yet the abort is still reported.
    // The samples are kept all the same, so a caller must not feed the same piece again after this
    // status.
    EXPECT_EQ(ops.stream_feed(s.get(), audio.data(), int(audio.size()), &u), AURALITH_STATUS_ABORTED);
    EXPECT_EQ(session_of(s).st.pcm.size(), audio.size());
    // Removed before the finish, which would otherwise ask it and could be stopped as well.
    s->abort_callback = nullptr;
    EXPECT_EQ(ops.stream_finish(s.get(), &u), AURALITH_STATUS_OK);
    EXPECT_EQ(u.audio_ms, int64_t(audio.size()) / 16);
    // A reset closes the stream, so the next feed is refused like one before any begin.
    ops.stream_reset(s.get());
    EXPECT_EQ(ops.stream_feed(s.get(), audio.data(), int(audio.size()), &u), AURALITH_STATUS_INVALID_ARGUMENT);
    EXPECT_TRUE(session_of(s).st.pcm.empty());
}

// A model whose head always answers the end token: every road stops at
// the prefill's token, which the raw text keeps and the text drops.
TEST(VoxtralRealtimeRun, AnEndTokenFirstStopsEveryRoad) {
    Loaded l({}, [](ModelWriter &f) {
        // A norm weight of zeros makes every final hidden state zero, and the tied head then gives
        // equal logits for all ids. Greedy choice settles on id 0, which the tokenizer keys set
        // here make the end token.
        f.add("dec.output_norm.weight", {16}, GGML_TYPE_F32, std::vector<float>(16, 0.0f));
        vellicor::fixtures::TokenizerKeys t = vellicor::fixtures::sentencepiece(
            voxtral_realtime_test::pieces(), {0, 1, 2}, -1, voxtral_realtime_test::kBos);
        t.bos_id = voxtral_realtime_test::kEos;
        vellicor::fixtures::set_tokenizer(f.keys(), t);
    });
    ASSERT_EQ(l.status, AURALITH_STATUS_OK);
    // The premise of the test: if the end token had another id, the runs below would not stop at
    // once.
    ASSERT_EQ(l.m().eos_id, 0);
    const std::string end = auralith::tokenizer_decode(l.m().tok, &l.m().eos_id, 1);
    SessionPtr s = engine_test::open_session(l.model.get());
    const std::vector<float> audio = clip(1.0, 2);
    auralith_run_params p;
    auralith_run_params_init(&p);
    // Plain greedy, a single draft and several drafts: none may go on past the end token that the
    // prefill already gave.
    for (int32_t k : {0, 1, 8}) {
        p.n_speculative_tokens = k;
        const engine_test::RunOut r = engine_test::run_once(s.get(), audio, &p);
        EXPECT_EQ(r.status, AURALITH_STATUS_OK) << k;
        EXPECT_EQ(r.raw, end) << k;
        EXPECT_EQ(r.text, "") << k;
        // The empty text still comes with a segment, so an end at the first token counts as a
        // result.
        EXPECT_EQ(r.segments, 1) << k;
    }
    const Streamed streamed = stream(l.model.get(), audio, {1600}, Ext{});
    EXPECT_EQ(streamed.status, AURALITH_STATUS_OK);
    EXPECT_EQ(streamed.raw, end);
    // The batch has its own road through the hook; two equal clips check that both rows stop.
    const engine_test::BatchOutcome batch = engine_test::run_batch_hook(
        l.model->arch->run_batch, [](bool) {}, s.get(), {audio, audio}, false);
    ASSERT_EQ(batch.status, AURALITH_STATUS_OK);
    ASSERT_EQ(batch.results.size(), 2u);
    for (const auto &r : batch.results) {
        EXPECT_EQ(r.status, AURALITH_STATUS_OK);
        EXPECT_EQ(r.raw_text, end);
        EXPECT_EQ(r.text, "");
    }
}

TEST(VoxtralRealtimeRun, AClipBeyondTheDecodersPositionsIsRefused) {
    Dims d;
    d.max_positions = 100;
    Loaded l(d);
    ASSERT_EQ(l.status, AURALITH_STATUS_OK);
    SessionPtr s = engine_test::open_session(l.model.get());
    LogCapture log;
    // 32 + 27 + 41 audio tokens reach the 100 positions.
    const std::vector<float> longer = clip(1.05, 2), shorter = clip(0.9, 2);
    // 1.05 s rounds up to 27 tokens of 40 ms and needs 101 positions, one too many. 0.9 s is 23
    // tokens, four fewer, and needs 97.
    EXPECT_EQ(engine_test::run_once(s.get(), longer).status, AURALITH_STATUS_AUDIO_TOO_LONG);
    EXPECT_TRUE(log.contains(3, "clip needs 101 positions > model max 100")) << log.joined();
    // The refusal leaves the session usable for the next clip.
    EXPECT_EQ(engine_test::run_once(s.get(), shorter).status, AURALITH_STATUS_OK);
    // In a batch the long clip fails by itself: the call returns OK, the short clip has its
    // result, and the log names the long one by its index, 1.
    const engine_test::BatchOutcome batch = engine_test::run_batch_hook(
        l.model->arch->run_batch, [](bool) {}, s.get(), {shorter, longer}, false);
    ASSERT_EQ(batch.status, AURALITH_STATUS_OK);
    ASSERT_EQ(batch.results.size(), 2u);
    EXPECT_EQ(batch.results[0].status, AURALITH_STATUS_OK);
    EXPECT_EQ(batch.results[1].status, AURALITH_STATUS_AUDIO_TOO_LONG);
    EXPECT_TRUE(log.contains(3, "utterance 1 input too long")) << log.joined();
}

// Four stem frames a token where the file counts two: half the audio
// tokens, too few for the 63-token prompt.
TEST(VoxtralRealtimeRun, AnEncoderGivingNoMoreTokensThanThePromptIsRefused) {
    Dims d;
    d.downsample = 4;
    Loaded l(d);
    ASSERT_EQ(l.status, AURALITH_STATUS_OK);
    SessionPtr s = engine_test::open_session(l.model.get());
    LogCapture log;
    // 0.1 s rounds up to 3 tokens, and 32 + 3 + 41 makes 76 by the file's count. At four stem
    // frames a token the encoder gives half, the 38 in the message.
    EXPECT_EQ(engine_test::run_once(s.get(), clip(0.1, 2)).status, AURALITH_STATUS_INVALID_ARGUMENT);
    EXPECT_TRUE(log.contains(3, "prompt 63 >= n_audio 38 (clip too short)")) << log.joined();
}

TEST(VoxtralRealtimeBatch, TogetherEqualsEachAlone) {
    Loaded l;
    ASSERT_EQ(l.status, AURALITH_STATUS_OK);
    SessionPtr s = engine_test::open_session(l.model.get());
    // Different lengths, so the rows of the batch end at different times, and an empty clip in the
    // middle, which must fail without shifting the results of those after it.
    const std::vector<std::vector<float>> clips = {clip(1.6, 4), {}, clip(2.1, 5), clip(0.3, 6)};
    auralith_run_params p;
    auralith_run_params_init(&p);
    p.n_speculative_tokens = 0;
    std::vector<auralith::UtteranceResult> alone;
    for (const auto &c : clips) {
        auralith::UtteranceResult u;
        if (c.empty()) {
            // The empty clip is not run alone; its expected status is written down here.
            u.status = AURALITH_STATUS_INVALID_ARGUMENT;
        } else {
            const engine_test::RunOut r = engine_test::run_once(s.get(), c, &p);
            u.status = r.status;
            u.text = r.text;
            u.raw_text = r.raw;
            u.has_result = r.segments > 0;
            // Just the number of segments is taken over from the single run, not their contents.
            u.segments.resize(size_t(r.segments));
        }
        alone.push_back(u);
    }
    const engine_test::BatchOutcome together = engine_test::run_batch_hook(
        l.model->arch->run_batch, [](bool) {}, s.get(), clips, false, &p);
    ASSERT_EQ(together.status, AURALITH_STATUS_OK);
    engine_test::expect_same(together.results, alone);
    if (!session_of(s).flash_decoder) return;  // the serial road keeps no batched cache
    // The batched cache stays for a batch of the same count, and is made anew for another.
    const auto batch = [&](const std::vector<std::vector<float>> &c) {
        return engine_test::run_batch_hook(
                   l.model->arch->run_batch, [](bool) {}, s.get(), c, false, &p)
            .status;
    };
    const ggml_tensor *cache = session_of(s).kv_batched.k;
    ASSERT_NE(cache, nullptr);
    ASSERT_EQ(batch(clips), AURALITH_STATUS_OK);
    // The same tensor as before: four clips again, so the cache was kept.
    EXPECT_EQ(session_of(s).kv_batched.k, cache);
    ASSERT_EQ(batch({clips.begin(), clips.begin() + 3}), AURALITH_STATUS_OK);
    // Three clips, one of them empty, make a cache for three sequences: the empty clip keeps its
    // place in the count.
    EXPECT_EQ(session_of(s).kv_batched.n_seq, 3);
}

// Run apart with AURALITH_DUMP_DIR set: one file per stage of the run.
TEST(VoxtralRealtimeRun, DumpsEveryStage) {
    // Without the environment variable there is no directory to write to, and the test is skipped
    // rather than failed.
    const char *out = fresh_dump_dir();
    if (!out) GTEST_SKIP() << "needs AURALITH_DUMP_DIR";
    Loaded l;
    ASSERT_EQ(l.status, AURALITH_STATUS_OK);
    SessionPtr s = engine_test::open_session(l.model.get());
    // The clip has to be long enough for the run to get as far as its eighth generated step, or
    // the gen8 stage expected below would not be written.
    ASSERT_EQ(engine_test::run_once(s.get(), clip(1.0, 4)).status, AURALITH_STATUS_OK);
    expect_stages(dumped_stages(out), {{"enc.mel.in", "frontend.mel"},
                                       {"enc.block.0.out", "enc.block"},
                                       {"enc.embedder.out", "enc"},
                                       {"enc.out", "enc"},
                                       {"proj.out", "proj"},
                                       {"dec.token_emb", "dec"},
                                       {"dec.audio_injected", "dec"},
                                       {"dec.block.0.out", "dec"},
                                       {"dec.block.1.out", "dec"},
                                       {"dec.out_before_head", "dec"},
                                       {"dec.logits_raw", "dec"},
                                       {"dec.logits_raw.gen8", "dec"}});
    // A stream dumps its audio tokens and the logits of its prefill and eighth step.
    const Streamed streamed = stream(l.model.get(), clip(1.0, 4), {4000}, Ext{});
    ASSERT_EQ(streamed.status, AURALITH_STATUS_OK);
    expect_stages(dumped_stages(out), {{"stream.logits_raw", "stream"}, {"stream.logits_raw.gen8", "stream"}});
}

}  // namespace
