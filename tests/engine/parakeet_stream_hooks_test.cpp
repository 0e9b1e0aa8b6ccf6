// The parakeet stream hooks on tiny RNN-T models of both schemes: the
// geometry an extension selects (and the refusals), the update records of
// feed and finish, the buffered windows, and the core equivalence: a stream
// fed in pieces of any size decodes the same tokens, frames and confidences
// as one fed at once.
#include "parakeet_stream_hooks.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "dump_stages.h"
#include "engine_handles.h"
#include "log_capture.h"
#include "model/model.h"
#include "parakeet.h"
#include "parakeet_fixture.h"
#include "parakeet_stream.h"
#include "runtime/streaming.h"
#include "stream_harness.h"
#include "temp_dir.h"

namespace {

namespace pk = auralith::parakeet;
namespace pt = parakeet_test;
using engine_test::ModelPtr;
using engine_test::SessionPtr;

void set_i32s(gguf_context *k, const char *key, const std::vector<int32_t> &v) {
    gguf_set_arr_data(k, key, GGUF_TYPE_INT32, v.data(), v.size());
}

enum class Scheme { cache_aware, buffered, regular };

// A one-layer RNN-T model of the scheme; cache-aware models carry the menu
// (70,13), (70,6), (70,1), (70,0) and causal convolutions; buffered ones the
// chunk lists L 4, 70; C 2, 14; R 1, 7 (frames of 80 ms). Features are not
// normalised, as streaming models' are not. Their random heads emit at
// every step, ten symbols a frame, with confidences that follow the audio.
void fill(pt::ParakeetFile &f, Scheme scheme, pt::Head head = pt::kRnnt, int prompts = 0) {
    pt::Dims d;
    d.head = head;
    d.prompts = prompts;
    if (scheme == Scheme::cache_aware) {
        d = pt::cache_aware(d, 70, 13);
    } else if (scheme == Scheme::buffered) {
        d.att_style = "chunked_limited_with_rc";
        d.att_left = 70;
        d.att_right = 7;
    }
    pt::fill_model(f, d, GGML_TYPE_F32, GGML_TYPE_F32, scheme == Scheme::buffered ? 8 : 7);
    gguf_context *k = f.keys();
    gguf_set_val_str(k, "stt.frontend.normalize", "none");
    // The encoder outweighs the prediction network in the joint, so that the
    // tokens follow the audio.
    for (auto [name, scale] : {std::pair{"joint.enc.weight", 3.0f}, std::pair{"joint.pred.weight", 0.3f}}) {
        if (auto *t = f.find(name))
            for (float &v : t->values) v *= scale;
    }
    if (scheme == Scheme::cache_aware)
        set_i32s(k, "stt.parakeet.encoder.att_context_size_choices", {70, 13, 70, 6, 70, 1, 70, 0});
    if (scheme == Scheme::buffered) {
        set_i32s(k, "stt.parakeet.encoder.att_chunk_left_choices", {4, 70});
        set_i32s(k, "stt.parakeet.encoder.att_chunk_chunk_choices", {2, 14});
        set_i32s(k, "stt.parakeet.encoder.att_chunk_right_choices", {1, 7});
    }
}

struct Reference;

class ParakeetStreamHooks : public testing::Test {
protected:
    ModelPtr load(Scheme scheme, pt::Head head = pt::kRnnt, int prompts = 0) {
        pt::ParakeetFile f;
        fill(f, scheme, head, prompts);
        ModelPtr m;
        EXPECT_EQ(engine_test::load_file(f, dir, m, "m" + std::to_string(files++) + ".gguf"), AURALITH_STATUS_OK);
        return m;
    }
    static pk::ParakeetSession &ps(const SessionPtr &s) { return *static_cast<pk::ParakeetSession *>(s.get()); }
    void reference(Scheme scheme, const std::vector<float> &audio, Reference &r);

    TempDir dir;
    int files = 0;
};

// The tests that hold for both schemes.
class ParakeetStreamSchemes : public ParakeetStreamHooks, public testing::WithParamInterface<Scheme> {};

std::string scheme_name(const testing::TestParamInfo<Scheme> &info) {
    return info.param == Scheme::buffered ? "buffered" : "cache_aware";
}

struct StreamExt {
    auralith_parakeet_stream_ext cache;
    auralith_parakeet_buffered_ext buf;
    StreamExt() {
        pk::parakeet_stream_ext_init(&cache);
        pk::parakeet_buffered_ext_init(&buf);
    }
    // Short chunks, so that a few seconds make many: R = 1 (16 mel frames a
    // chunk), or windows of L 4, C 2, R 1 frames.
    const void *small(Scheme scheme) {
        cache.att_context_right = 1;
        buf.left_ms = 320;
        buf.chunk_ms = 160;
        buf.right_ms = 80;
        return scheme == Scheme::buffered ? static_cast<const void *>(&buf) : &cache;
    }
};

auralith_stream_params params_with(const void *ext) {
    auralith_stream_params p;
    auralith::stream_params_init(&p);
    p.ext = ext;
    return p;
}

auralith_status begin(auralith_session *s, const void *ext, const auralith_run_params *run = nullptr) {
    auralith_run_params defaults;
    auralith_run_params_init(&defaults);
    const auralith_stream_params p = params_with(ext);
    return s->model->arch->stream_begin(s, run ? run : &defaults, &p);
}

// The geometry an extension selects, and every refusal with its line.
TEST_F(ParakeetStreamHooks, TheExtensionSelectsTheGeometryOrIsRefused) {
    ModelPtr cache = load(Scheme::cache_aware), buf = load(Scheme::buffered);
    struct Case {
        const char *what;
        Scheme scheme;
        std::function<void(StreamExt &)> edit;  // null: no extension
        bool buffered_record;
        auralith_status want;
        std::vector<int32_t> geometry;  // (left, right) or (L, C, R) in frames
        const char *line;
    } cases[] = {
        {"no extension: the model's pair", Scheme::cache_aware, nullptr, false, AURALITH_STATUS_OK, {70, 13}, ""},
        {"right -1: the model's pair",
         Scheme::cache_aware,
         [](StreamExt &) {},
         false,
         AURALITH_STATUS_OK,
         {70, 13},
         ""},
        {"right 13 selects left 70",
         Scheme::cache_aware,
         [](StreamExt &e) { e.cache.att_context_right = 13; },
         false,
         AURALITH_STATUS_OK,
         {70, 13},
         ""},
        {"right 0 is the last menu entry",
         Scheme::cache_aware,
         [](StreamExt &e) { e.cache.att_context_right = 0; },
         false,
         AURALITH_STATUS_OK,
         {70, 0},
         ""},
        {"right 5 is not in the menu",
         Scheme::cache_aware,
         [](StreamExt &e) { e.cache.att_context_right = 5; },
         false,
         AURALITH_STATUS_INVALID_ARGUMENT,
         {},
         "parakeet: requested att_context_right=5 not in model's training menu; available: 13 6 1 0 "},
        {"right -2 is invalid",
         Scheme::cache_aware,
         [](StreamExt &e) { e.cache.att_context_right = -2; },
         false,
         AURALITH_STATUS_INVALID_ARGUMENT,
         {},
         "parakeet: att_context_right=-2 is invalid; use -1 for the model default or >=0 to pick an entry from the "
         "model's training menu"},
        {"PKST of 20 bytes is too small",
         Scheme::cache_aware,
         [](StreamExt &e) { e.cache.struct_size = 20; },
         false,
         AURALITH_STATUS_BAD_STRUCT,
         {},
         ""},
        {"a record below its header is too small",
         Scheme::cache_aware,
         [](StreamExt &e) { e.cache.struct_size = 8; },
         false,
         AURALITH_STATUS_BAD_STRUCT,
         {},
         ""},
        {"a mistagged record",
         Scheme::cache_aware,
         [](StreamExt &e) { e.cache.tag = AURALITH_TAG('Z', 'Z', 'Z', 'Z'); },
         false,
         AURALITH_STATUS_INVALID_ARGUMENT,
         {},
         ""},
        {"the buffered record on a cache-aware model",
         Scheme::cache_aware,
         [](StreamExt &) {},
         true,
         AURALITH_STATUS_INVALID_ARGUMENT,
         {},
         ""},
        {"no extension: the largest entries", Scheme::buffered, nullptr, true, AURALITH_STATUS_OK, {70, 14, 7}, ""},
        {"1120 ms is 14 frames",
         Scheme::buffered,
         [](StreamExt &e) { e.buf.chunk_ms = 1120; },
         true,
         AURALITH_STATUS_OK,
         {70, 14, 7},
         ""},
        {"all three in ms",
         Scheme::buffered,
         [](StreamExt &e) {
             e.buf.left_ms = 320;
             e.buf.chunk_ms = 160;
             e.buf.right_ms = 80;
         },
         true,
         AURALITH_STATUS_OK,
         {4, 2, 1},
         ""},
        {"500 ms is not a whole frame",
         Scheme::buffered,
         [](StreamExt &e) { e.buf.chunk_ms = 500; },
         true,
         AURALITH_STATUS_INVALID_ARGUMENT,
         {},
         "parakeet buffered: requested (L, C, R)_ms = (-1, 500, -1) is invalid. Use -1 on any field to select the "
         "model default; otherwise the value must be 0 or a positive exact multiple of the 80 ms encoder frame."},
        {"a negative value other than -1",
         Scheme::buffered,
         [](StreamExt &e) { e.buf.right_ms = -80; },
         true,
         AURALITH_STATUS_INVALID_ARGUMENT,
         {},
         "requested (L, C, R)_ms = (-1, -1, -80) is invalid"},
        {"240 ms is 3 frames, not in the menu",
         Scheme::buffered,
         [](StreamExt &e) { e.buf.chunk_ms = 240; },
         true,
         AURALITH_STATUS_INVALID_ARGUMENT,
         {},
         "parakeet buffered: requested (L, C, R) = (70, 3, 7) encoder frames not in model menu. Allowed L=4,70, "
         "C=2,14, "
         "R=1,7,"},
        {"PKBS of 24 bytes is too small",
         Scheme::buffered,
         [](StreamExt &e) { e.buf.struct_size = 24; },
         true,
         AURALITH_STATUS_BAD_STRUCT,
         {},
         ""},
        {"the cache-aware record on a buffered model",
         Scheme::buffered,
         [](StreamExt &) {},
         false,
         AURALITH_STATUS_INVALID_ARGUMENT,
         {},
         ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        auralith_model *m = c.scheme == Scheme::buffered ? buf.get() : cache.get();
        SessionPtr s = engine_test::open_session(m);
        StreamExt e;
        const void *ext = nullptr;
        if (c.edit) {
            c.edit(e);
            ext = c.buffered_record ? static_cast<const void *>(&e.buf) : static_cast<const void *>(&e.cache);
        }
        const auralith_stream_params p = params_with(ext);
        LogCapture log;
        EXPECT_EQ(m->arch->stream_info(s.get(), nullptr, &p), c.want);
        if (*c.line) EXPECT_TRUE(log.contains(AURALITH_LOG_ERROR, c.line)) << log.joined();
        // The begin resolves exactly as the info does.
        EXPECT_EQ(begin(s.get(), ext), c.want);
        if (c.want != AURALITH_STATUS_OK) {
            EXPECT_FALSE(ps(s).stream && ps(s).stream->open);
            continue;
        }
        const pk::ParakeetStreamState &st = *ps(s).stream;
        if (c.scheme == Scheme::buffered) {
            EXPECT_EQ(
                (std::vector<int32_t>{int32_t(st.frames.left), int32_t(st.frames.chunk), int32_t(st.frames.right)}),
                c.geometry);
            EXPECT_EQ(st.samples.chunk, st.frames.chunk * 8 * 160);
        } else {
            EXPECT_EQ((std::vector<int32_t>{ps(s).stream_left, ps(s).stream_right}), c.geometry);
        }
    }
}

TEST_F(ParakeetStreamHooks, ChunkGeometryFollowsTheRightContext) {
    struct Case {
        const char *what;
        int32_t right, pre_cache_key, drop_key, first_key;
        pk::ChunkGeometry want;  // shift, pre-encode cache, drop, first
    } cases[] = {
        {"R 13 with the defaults", 13, 0, 0, 0, {112, 9, 2, 112}},
        {"R 0: one frame of 8 mel frames a chunk", 0, 0, 0, 0, {8, 9, 2, 8}},
        {"a pre-encode cache of the file drops (cache - 1) / 8 + 1", 1, 17, 0, 0, {16, 17, 3, 16}},
        {"the file's drop count and first-chunk frames", 1, 0, 5, 9, {16, 9, 5, 17}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        pk::ParakeetHParams hp;
        hp.subsampling_factor = 8;
        hp.pre_encode_cache_size = c.pre_cache_key;
        hp.drop_extra_pre_encoded = c.drop_key;
        hp.sampling_frames_first = c.first_key;
        const pk::ChunkGeometry g = pk::cache_aware_chunk_geometry(hp, c.right);
        EXPECT_EQ(g.shift, c.want.shift);
        EXPECT_EQ(g.pre_cache, c.want.pre_cache);
        EXPECT_EQ(g.drop, c.want.drop);
        EXPECT_EQ(g.first, c.want.first);
    }
}

// Every hook of a "regular" model answers 2; a TDT stream opens and its
// first decoded chunk answers 2 with the decoder's line.
TEST_F(ParakeetStreamHooks, ModelsThatCannotStreamSayWhen) {
    ModelPtr regular = load(Scheme::regular);
    SessionPtr s = engine_test::open_session(regular.get());
    const auralith::arch_ops &ops = *regular->arch;
    const std::vector<float> audio = pt::test_audio(48000);
    auralith_stream_update u;
    auralith::stream_update_init(&u);
    EXPECT_EQ(ops.stream_info(s.get(), nullptr, nullptr), AURALITH_STATUS_NOT_IMPLEMENTED);
    EXPECT_EQ(begin(s.get(), nullptr), AURALITH_STATUS_NOT_IMPLEMENTED);
    EXPECT_EQ(ops.stream_feed(s.get(), audio.data(), int(audio.size()), &u), AURALITH_STATUS_NOT_IMPLEMENTED);
    EXPECT_EQ(ops.stream_finish(s.get(), &u), AURALITH_STATUS_NOT_IMPLEMENTED);
    ops.stream_reset(s.get());

    for (Scheme scheme : {Scheme::cache_aware, Scheme::buffered}) {
        SCOPED_TRACE(scheme == Scheme::buffered ? "buffered" : "cache-aware");
        ModelPtr tdt = load(scheme, pt::kTdt);
        SessionPtr t = engine_test::open_session(tdt.get());
        EXPECT_EQ(begin(t.get(), nullptr), AURALITH_STATUS_OK);
        LogCapture log;
        // Less than a chunk decodes nothing yet.
        EXPECT_EQ(tdt->arch->stream_feed(t.get(), audio.data(), 160, &u), AURALITH_STATUS_OK);
        EXPECT_EQ(tdt->arch->stream_feed(t.get(), audio.data(), int(audio.size()), &u),
                  AURALITH_STATUS_NOT_IMPLEMENTED);
        EXPECT_TRUE(log.contains(AURALITH_LOG_ERROR,
                                 "parakeet decoder (rnnt-stream): streaming decode requires an RNN-T head; this "
                                 "model's head is not RNN-T"))
            << log.joined();
        // The failed chunk moved nothing: a later feed would start from it again.
        const pk::ParakeetSession &p = ps(t);
        EXPECT_EQ(p.frame_offset, 0);
        EXPECT_TRUE(p.emitted.empty());
        if (scheme == Scheme::cache_aware) {
            EXPECT_EQ(p.mel_consumed, 0);
            EXPECT_EQ(p.cache_valid, 0);
            EXPECT_TRUE(p.stream_first_chunk);
        } else {
            EXPECT_EQ(p.stream->cursor.consumed, 0);
            EXPECT_EQ(p.stream->windows, 0);
        }
    }
}

std::string tokens_of(const pk::ParakeetSession &s) {
    std::string out;
    for (const pk::TdtToken &t : s.emitted) {
        char b[64];
        std::snprintf(b, sizeof b, "%d@%d:%.9g ", t.id, t.frame, double(t.score));
        out += b;
    }
    return out;
}

// The run's language picks the prompt of every chunk or window, from the
// stream's own copy of it; one the dictionary lacks fails the first chunk.
TEST_P(ParakeetStreamSchemes, TheRunLanguagePromptsEveryChunk) {
    const Scheme scheme = GetParam();
    ModelPtr m = load(scheme, pt::kRnnt, 4);
    const std::vector<float> audio = pt::test_audio(32000, 5);
    const std::string who = scheme == Scheme::buffered ? "parakeet buffered" : "parakeet stream";
    struct Case {
        const char *language;
        auralith_status want;
    } cases[] = {
        {"en-US", AURALITH_STATUS_OK}, {"de-DE", AURALITH_STATUS_OK}, {"xx-XX", AURALITH_STATUS_UNSUPPORTED_LANGUAGE}};
    std::vector<std::string> decoded;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.language);
        SessionPtr s = engine_test::open_session(m.get());
        std::string language = c.language;
        auralith_run_params run;
        auralith_run_params_init(&run);
        run.language = language.c_str();
        ASSERT_EQ(begin(s.get(), nullptr, &run), AURALITH_STATUS_OK);
        // The caller's text may change once the stream has begun.
        language.assign(language.size(), '?');
        LogCapture log;
        auralith_stream_update u;
        EXPECT_EQ(m->arch->stream_feed(s.get(), audio.data(), int(audio.size()), &u), c.want);
        if (c.want != AURALITH_STATUS_OK) {
            EXPECT_TRUE(
                log.contains(AURALITH_LOG_ERROR, who + ": language \"" + c.language + "\" not in prompt dictionary"))
                << log.joined();
            continue;
        }
        ASSERT_EQ(m->arch->stream_finish(s.get(), &u), AURALITH_STATUS_OK);
        decoded.push_back(tokens_of(ps(s)));
    }
    ASSERT_EQ(decoded.size(), 2u);
    EXPECT_NE(decoded[0], decoded[1]) << "the prompt made no difference";
}

struct Fed {
    std::vector<auralith_stream_update> updates;
    auralith_stream_update final{};
};

// Feeds the pieces (sizes in samples) and finishes; every update kept.
auralith_status feed_all(auralith_session *s, const std::vector<float> &audio, const std::vector<int> &pieces,
                         Fed &out) {
    const auralith::arch_ops &ops = *s->model->arch;
    size_t at = 0;
    for (int n : pieces) {
        auralith_stream_update u;
        auralith::stream_update_init(&u);
        if (auralith_status st = ops.stream_feed(s, audio.data() + at, n, &u)) return st;
        out.updates.push_back(u);
        at += size_t(n);
    }
    auralith::stream_update_init(&out.final);
    return ops.stream_finish(s, &out.final);
}

// A stream of the audio in one feed.
auralith_status stream_once(auralith_session *s, const void *ext, const std::vector<float> &audio) {
    if (auralith_status st = begin(s, ext)) return st;
    Fed fed;
    return feed_all(s, audio, {int(audio.size())}, fed);
}

// A model of the scheme with short chunks, and the audio streamed through it
// in one feed on a session of its own.
struct Reference {
    ModelPtr model;
    StreamExt records;
    const void *ext = nullptr;
    SessionPtr one;
    SessionPtr streamed;  // opened and begun with the same geometry
};

void ParakeetStreamHooks::reference(Scheme scheme, const std::vector<float> &audio, Reference &r) {
    r.model = load(scheme);
    r.ext = r.records.small(scheme);
    r.one = engine_test::open_session(r.model.get());
    ASSERT_EQ(stream_once(r.one.get(), r.ext, audio), AURALITH_STATUS_OK);
    r.streamed = engine_test::open_session(r.model.get());
    ASSERT_EQ(begin(r.streamed.get(), r.ext), AURALITH_STATUS_OK);
}

// A feed that completes no chunk changes nothing and lets the lag grow; the
// finish runs one chunk with everything and leaves no lag.
TEST_P(ParakeetStreamSchemes, UpdatesReportChangesAndLag) {
    const Scheme scheme = GetParam();
    ModelPtr m = load(scheme);
    SessionPtr s = engine_test::open_session(m.get());
    ASSERT_EQ(begin(s.get(), nullptr), AURALITH_STATUS_OK);
    // Shorter than the first chunk (1.12 s) or window (1.68 s).
    const std::vector<float> audio = pt::test_audio(12800);
    Fed fed;
    ASSERT_EQ(feed_all(s.get(), audio, {100, 3100, 3200, 6400}, fed), AURALITH_STATUS_OK);
    const int64_t received[] = {6, 200, 400, 800};
    for (size_t i = 0; i < fed.updates.size(); ++i) {
        SCOPED_TRACE("feed " + std::to_string(i));
        const auralith_stream_update &u = fed.updates[i];
        EXPECT_EQ(u.changed, 0);
        EXPECT_EQ(u.revision, 0);
        EXPECT_EQ(u.audio_ms, received[i]);
        EXPECT_EQ(u.committed_ms, 0);
        EXPECT_EQ(u.pending_ms, received[i]);
    }
    EXPECT_EQ(fed.final.audio_ms, 800);
    EXPECT_EQ(fed.final.committed_ms, 800);
    EXPECT_EQ(fed.final.pending_ms, 0);
    EXPECT_EQ(fed.final.changed, s->has_result ? 1 : 0);
    EXPECT_EQ(fed.final.revision, s->has_result ? 1 : 0);
    // All of it went through the one last chunk or window.
    // (81 mel frames -> 11 encoder frames; the buffered window pads R = 7
    // frames: 137 mel frames -> 18.)
    EXPECT_EQ(ps(s).frame_offset, scheme == Scheme::buffered ? 18 : 11);
    // A finished stream takes no more audio until the next begin.
    auralith_stream_update u;
    EXPECT_EQ(m->arch->stream_feed(s.get(), audio.data(), 10, &u), AURALITH_STATUS_INVALID_ARGUMENT);
}

TEST_F(ParakeetStreamHooks, VocabularyTermsAreIgnoredWithAWarning) {
    ModelPtr m = load(Scheme::cache_aware);
    SessionPtr s = engine_test::open_session(m.get());
    const char *terms[] = {"cat", "mat", "sat"};
    auralith_run_params run;
    auralith_run_params_init(&run);
    run.vocabulary = terms;
    run.n_vocabulary = 3;
    LogCapture log;
    EXPECT_EQ(begin(s.get(), nullptr, &run), AURALITH_STATUS_OK);
    EXPECT_TRUE(log.contains(AURALITH_LOG_WARN,
                             "parakeet: vocabulary terms are not applied on the streaming API yet; ignoring 3 term(s) "
                             "(use auralith_run)"))
        << log.joined();
}

// Steady chunks of one size run on one kept graph: the first chunk and the
// first later chunk need positional inputs of their own sizes, the third
// builds on the memo and keeps its graph, and no later chunk builds one.
TEST_F(ParakeetStreamHooks, SteadyChunksReuseOneGraph) {
    ModelPtr m = load(Scheme::cache_aware);
    SessionPtr s = engine_test::open_session(m.get());
    StreamExt e;
    ASSERT_EQ(begin(s.get(), e.small(Scheme::cache_aware)), AURALITH_STATUS_OK);
    const std::vector<float> audio = pt::test_audio(32000, 2);
    // One chunk of 16 mel frames is 2560 samples.
    int32_t steady = 0;
    for (size_t at = 0; at + 2560 <= audio.size(); at += 2560) {
        auralith_stream_update u;
        ASSERT_EQ(m->arch->stream_feed(s.get(), audio.data() + at, 2560, &u), AURALITH_STATUS_OK);
        if (ps(s).chunk_index < 3) continue;
        ASSERT_TRUE(ps(s).stream_chunk && ps(s).stream_chunk->kept);
        EXPECT_EQ(ps(s).stream_chunk->builds, 3) << "chunk " << ps(s).chunk_index;
        ++steady;
    }
    EXPECT_GE(steady, 5);
}

// Buffered windows of L 4, C 2, R 1 frames (1280 samples each): the first
// decodes its chunk, later ones grow their left context, the final one takes
// the pending right context and decodes every frame after its left context.
TEST_F(ParakeetStreamHooks, BufferedWindowsFirstLaterAndFinal) {
    ModelPtr m = load(Scheme::buffered);
    SessionPtr s = engine_test::open_session(m.get());
    StreamExt e;
    ASSERT_EQ(begin(s.get(), e.small(Scheme::buffered)), AURALITH_STATUS_OK);
    const std::vector<float> audio = pt::test_audio(16000);
    const pk::ParakeetStreamState &st = *ps(s).stream;
    struct Step {
        const char *what;
        int feed;  // samples; -1: finish
        int32_t windows;
        int64_t consumed, pending_right, left, frame_offset, committed_ms;
    } steps[] = {
        {"less than the first window", 3839, 0, 0, 0, 0, 0, 0},
        {"the first window: C + R, no left context", 1, 1, 3840, 1280, 0, 2, 160},
        {"the second: one chunk of history", 2560, 2, 6400, 1280, 2560, 4, 320},
        {"the third: history reaches L", 2560, 3, 8960, 1280, 5120, 6, 480},
        {"the fourth: history stays at L", 2560 + 1000, 4, 11520, 1280, 5120, 8, 640},
        // 1000 new and 1280 pending samples leave room for 6680 of history.
        {"the final: pending R and the rest, padded by R; history shrinks", -1, 5, 12520, 0, 6680, 12, 782},
    };
    size_t at = 0;
    for (const Step &step : steps) {
        SCOPED_TRACE(step.what);
        auralith_stream_update u;
        auralith::stream_update_init(&u);
        if (step.feed >= 0) {
            ASSERT_EQ(m->arch->stream_feed(s.get(), audio.data() + at, step.feed, &u), AURALITH_STATUS_OK);
            at += size_t(step.feed);
        } else {
            ASSERT_EQ(m->arch->stream_finish(s.get(), &u), AURALITH_STATUS_OK);
        }
        EXPECT_EQ(st.windows, step.windows);
        EXPECT_EQ(st.cursor.consumed, step.consumed);
        EXPECT_EQ(st.cursor.pending_right, step.pending_right);
        EXPECT_EQ(st.cursor.prev_left, step.left);
        EXPECT_EQ(ps(s).frame_offset, step.frame_offset);
        EXPECT_EQ(u.committed_ms, step.committed_ms);
    }
    for (const pk::TdtToken &t : ps(s).emitted) EXPECT_LT(t.frame, 12);
}

// With dumps on, every window dumps its audio, the encoder's stages and the
// decoded frames under "stream.chunk.<window>.".
TEST_F(ParakeetStreamHooks, BufferedStreamDumpsEveryStage) {
    const char *out = fresh_dump_dir();
    if (!out) GTEST_SKIP() << "needs AURALITH_DUMP_DIR";
    ModelPtr m = load(Scheme::buffered);
    SessionPtr s = engine_test::open_session(m.get());
    StreamExt e;
    ASSERT_EQ(begin(s.get(), e.small(Scheme::buffered)), AURALITH_STATUS_OK);
    const std::vector<float> audio = pt::test_audio(6400);
    Fed fed;
    ASSERT_EQ(feed_all(s.get(), audio, {3840, 2560}, fed), AURALITH_STATUS_OK);
    ASSERT_EQ(ps(s).stream->windows, 3);
    const std::map<std::string, std::string> stages = dumped_stages(out);
    for (int k = 0; k < 3; ++k) {
        const std::string c = "stream.chunk." + std::to_string(k) + ".";
        const std::map<std::string, std::string> want = {
            {c + "audio_in", "buffered_streaming.audio_in"},
            {c + "enc.mel.in", "encoder.mel"},
            {c + "enc.pre_encode.out", "encoder.pre_encode"},
            {c + "enc.block.0.ff1", "encoder.block0.ff1"},
            {c + "enc.final", "encoder.final"},
            {c + "enc_out", "buffered_streaming.enc_out"},
        };
        for (const auto &[name, stage] : want) {
            const auto it = stages.find(name);
            ASSERT_NE(it, stages.end()) << name;
            EXPECT_EQ(it->second, stage) << name;
        }
    }
}

std::vector<int> random_pieces(size_t total, uint32_t seed, int most) {
    std::mt19937 rng(seed);
    std::uniform_int_distribution<int> size(0, most);
    std::vector<int> p;
    for (size_t at = 0; at < total;) {
        const int n = int(std::min<size_t>(size_t(size(rng)), total - at));
        p.push_back(n);
        at += size_t(n);
    }
    return p;
}

// The stream's result drops the unknown piece and language tags unless the
// run keeps special tokens, as the offline run does; the raw text has all.
TEST_P(ParakeetStreamSchemes, KeepSpecialTokensReachesTheStreamResult) {
    const Scheme scheme = GetParam();
    // The special pieces, <unk> and <en-US>, raised far above the rest: the head emits only them.
    pt::ParakeetFile f;
    fill(f, scheme);
    const auto special = [](int32_t id) {
        return size_t(id) < pt::pieces().size() && pt::pieces()[size_t(id)][0] == '<';
    };
    for (int32_t id = 0; id < pt::blank_id(); ++id)
        if (special(id)) f.find("joint.out.bias")->values[size_t(id)] += 5.0f;
    ModelPtr m;
    ASSERT_EQ(engine_test::load_file(f, dir, m, "special.gguf"), AURALITH_STATUS_OK);
    const std::vector<float> audio = pt::test_audio(32000, 5);
    for (bool keep : {false, true}) {
        SCOPED_TRACE(keep ? "kept" : "filtered");
        SessionPtr s = engine_test::open_session(m.get());
        auralith_run_params run;
        auralith_run_params_init(&run);
        run.keep_special_tokens = keep ? 1 : 0;
        ASSERT_EQ(begin(s.get(), nullptr, &run), AURALITH_STATUS_OK);
        Fed fed;
        ASSERT_EQ(feed_all(s.get(), audio, {int(audio.size())}, fed), AURALITH_STATUS_OK);
        std::vector<int32_t> want, got;
        bool any_special = false;
        for (const pk::TdtToken &t : ps(s).emitted) {
            any_special = any_special || special(t.id);
            if (keep || !special(t.id)) want.push_back(t.id);
        }
        ASSERT_TRUE(any_special) << "the fixture emits no special token: the case shows nothing";
        for (const auralith::TokenItem &t : s->tokens) got.push_back(t.id);
        EXPECT_EQ(got, want);
        EXPECT_EQ(s->text.find('<') != std::string::npos, keep) << s->text;
        EXPECT_NE(s->raw_text.find('<'), std::string::npos) << s->raw_text;
    }
}

// Seeded random feed sizes (empty feeds among them) give the tokens, frames
// and confidences of one feed, and the same text, on both schemes.
TEST_P(ParakeetStreamSchemes, PiecesOfAnySizeDecodeAsOneFeed) {
    const Scheme scheme = GetParam();
    const std::vector<float> audio = pt::test_audio(40000, 11);
    Reference r;
    ASSERT_NO_FATAL_FAILURE(reference(scheme, audio, r));
    const std::string want = tokens_of(ps(r.one));
    ASSERT_FALSE(ps(r.one).emitted.empty()) << "the fixture decodes no token: the comparison would be empty";
    for (uint32_t seed : {1u, 2u}) {
        for (int most : {300, 5000}) {
            SCOPED_TRACE("seed " + std::to_string(seed) + ", pieces up to " + std::to_string(most));
            SessionPtr s = engine_test::open_session(r.model.get());
            ASSERT_EQ(begin(s.get(), r.ext), AURALITH_STATUS_OK);
            Fed fed;
            ASSERT_EQ(feed_all(s.get(), audio, random_pieces(audio.size(), seed, most), fed), AURALITH_STATUS_OK);
            EXPECT_EQ(tokens_of(ps(s)), want);
            EXPECT_EQ(s->text, r.one->text);
            // Updates stay ordered and the revision follows the changes.
            int32_t revision = 0;
            int64_t committed = 0;
            for (const auralith_stream_update &u : fed.updates) {
                EXPECT_EQ(u.revision, revision + u.changed);
                EXPECT_GE(u.committed_ms, committed);
                EXPECT_LE(u.committed_ms, u.audio_ms);
                revision = u.revision;
                committed = u.committed_ms;
            }
            EXPECT_EQ(fed.final.committed_ms, fed.final.audio_ms);
            EXPECT_EQ(fed.final.revision, revision + 1);
        }
    }
}

// An abort between chunks answers 13 and sets the aborted flag; a later
// feed continues where it stopped, and the stream ends as one never stopped.
TEST_P(ParakeetStreamSchemes, AnAbortStopsBetweenChunksAndALaterFeedContinues) {
    const Scheme scheme = GetParam();
    const std::vector<float> audio = pt::test_audio(24000, 11);
    Reference r;
    ASSERT_NO_FATAL_FAILURE(reference(scheme, audio, r));
    SessionPtr &s = r.streamed;
    const auralith::arch_ops &ops = *r.model->arch;
    // Stops at the first question after a chunk or window has decoded.
    s->abort_user_data = &ps(s);
    s->abort_callback = [](void *p) { return static_cast<pk::ParakeetSession *>(p)->frame_offset > 0; };
    auralith_stream_update u;
    auralith::stream_update_init(&u);
    EXPECT_EQ(ops.stream_feed(s.get(), audio.data(), int(audio.size()), &u), AURALITH_STATUS_ABORTED);
    EXPECT_TRUE(s->aborted);
    EXPECT_GT(ps(s).frame_offset, 0);
    EXPECT_LT(ps(s).frame_offset, ps(r.one).frame_offset);
    EXPECT_EQ(u.audio_ms, 1500);
    EXPECT_EQ(u.changed, ps(s).emitted.empty() ? 0 : 1);
    s->abort_callback = nullptr;
    Fed rest;
    ASSERT_EQ(feed_all(s.get(), audio, {0}, rest), AURALITH_STATUS_OK);
    EXPECT_EQ(tokens_of(ps(s)), tokens_of(ps(r.one)));
}

// A feed stopped by the abort callback before any chunk has still taken its
// audio: its update counts it, and the stream ends as one never stopped
// without the audio being fed again.
TEST_P(ParakeetStreamSchemes, AnAbortedFeedHasTakenItsAudio) {
    const Scheme scheme = GetParam();
    const std::vector<float> audio = pt::test_audio(24000, 11);
    Reference r;
    ASSERT_NO_FATAL_FAILURE(reference(scheme, audio, r));
    SessionPtr &s = r.streamed;
    const auralith::arch_ops &ops = *r.model->arch;
    s->abort_callback = [](void *) { return true; };
    auralith_stream_update u;
    auralith::stream_update_init(&u);
    EXPECT_EQ(ops.stream_feed(s.get(), audio.data(), int(audio.size()), &u), AURALITH_STATUS_ABORTED);
    EXPECT_TRUE(s->aborted);
    EXPECT_EQ(u.audio_ms, 1500);
    EXPECT_EQ(ps(s).frame_offset, 0);
    s->abort_callback = nullptr;
    // An empty feed resumes the chunks, then the finish.
    Fed rest;
    ASSERT_EQ(feed_all(s.get(), audio, {0}, rest), AURALITH_STATUS_OK);
    EXPECT_EQ(rest.final.audio_ms, 1500);
    EXPECT_EQ(tokens_of(ps(s)), tokens_of(ps(r.one)));
}

// A batch on a session with an open stream is refused like a run and mixes
// nothing into the stream, which ends as one never interrupted.
TEST_P(ParakeetStreamSchemes, ABatchDuringAStreamIsRefused) {
    const Scheme scheme = GetParam();
    const std::vector<float> audio = pt::test_audio(24000, 11);
    Reference r;
    ASSERT_NO_FATAL_FAILURE(reference(scheme, audio, r));
    SessionPtr &s = r.streamed;
    const auralith::arch_ops &ops = *r.model->arch;
    auralith_stream_update u;
    ASSERT_EQ(ops.stream_feed(s.get(), audio.data(), 12000, &u), AURALITH_STATUS_OK);
    const std::string tokens = tokens_of(ps(s));
    const float *one[] = {audio.data()};
    const int counts[] = {int(audio.size())};
    EXPECT_EQ(ops.run_batch(s.get(), one, counts, 1, nullptr), AURALITH_STATUS_INVALID_ARGUMENT);
    EXPECT_TRUE(s->batch_results.empty());
    EXPECT_EQ(tokens_of(ps(s)), tokens);
    Fed rest;
    ASSERT_EQ(feed_all(s.get(), std::vector<float>(audio.begin() + 12000, audio.end()), {12000}, rest),
              AURALITH_STATUS_OK);
    EXPECT_EQ(tokens_of(ps(s)), tokens_of(ps(r.one)));
}

// Bad samples mid-stream are refused with 1 and take nothing; a begin
// refused for its geometry leaves the last stream's result in the session.
TEST_P(ParakeetStreamSchemes, RefusalsLoseNothing) {
    const Scheme scheme = GetParam();
    const std::vector<float> audio = pt::test_audio(20000, 3);
    Reference r;
    ASSERT_NO_FATAL_FAILURE(reference(scheme, audio, r));
    SessionPtr &s = r.streamed;
    const auralith::arch_ops &ops = *r.model->arch;
    auralith_stream_update u;
    ASSERT_EQ(ops.stream_feed(s.get(), audio.data(), 9000, &u), AURALITH_STATUS_OK);
    const std::vector<float> bad = {0.1f, std::nanf(""), 0.2f};
    EXPECT_EQ(ops.stream_feed(s.get(), bad.data(), 3, &u), AURALITH_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(ops.stream_feed(s.get(), nullptr, 5, &u), AURALITH_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(ops.stream_feed(s.get(), audio.data(), -1, &u), AURALITH_STATUS_INVALID_ARGUMENT);
    Fed rest;
    ASSERT_EQ(feed_all(s.get(), std::vector<float>(audio.begin() + 9000, audio.end()), {11000}, rest),
              AURALITH_STATUS_OK);
    EXPECT_EQ(rest.final.audio_ms, 1250);
    EXPECT_EQ(tokens_of(ps(s)), tokens_of(ps(r.one)));

    const std::string text = s->text, tokens = tokens_of(ps(s));
    r.records.cache.att_context_right = 5;
    r.records.buf.chunk_ms = 500;
    EXPECT_EQ(begin(s.get(), r.ext), AURALITH_STATUS_INVALID_ARGUMENT);
    EXPECT_TRUE(s->has_result);
    EXPECT_EQ(s->text, text);
    EXPECT_EQ(tokens_of(ps(s)), tokens);
}

// A stream opened, fed, reset and opened again on the same session ends as
// one on a fresh session; so does a stream after an offline run.
TEST_P(ParakeetStreamSchemes, StreamsReopenOnOneSession) {
    const Scheme scheme = GetParam();
    ModelPtr m = load(scheme);
    const std::vector<float> audio = pt::test_audio(30000, 5);
    SessionPtr fresh = engine_test::open_session(m.get());
    ASSERT_EQ(begin(fresh.get(), nullptr), AURALITH_STATUS_OK);
    Fed f;
    ASSERT_EQ(feed_all(fresh.get(), audio, {7000, 7000, 16000}, f), AURALITH_STATUS_OK);

    SessionPtr s = engine_test::open_session(m.get());
    const auralith::arch_ops &ops = *m->arch;
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        ASSERT_EQ(begin(s.get(), nullptr), AURALITH_STATUS_OK);
        auralith_stream_update u;
        ASSERT_EQ(ops.stream_feed(s.get(), audio.data(), 20000, &u), AURALITH_STATUS_OK);
        ops.stream_reset(s.get());
        ASSERT_EQ(ops.stream_feed(s.get(), audio.data(), 100, &u), AURALITH_STATUS_OK);
        EXPECT_EQ(u.audio_ms, 6);
        if (round == 1) {
            // No offline run while the stream is open; after its finish, one.
            EXPECT_EQ(auralith_run(s.get(), audio.data(), int(audio.size()), nullptr),
                      AURALITH_STATUS_INVALID_ARGUMENT);
            ASSERT_EQ(ops.stream_finish(s.get(), &u), AURALITH_STATUS_OK);
            EXPECT_EQ(auralith_run(s.get(), audio.data(), int(audio.size()), nullptr), AURALITH_STATUS_OK);
        }
        ASSERT_EQ(begin(s.get(), nullptr), AURALITH_STATUS_OK);
        Fed again;
        ASSERT_EQ(feed_all(s.get(), audio, {7000, 7000, 16000}, again), AURALITH_STATUS_OK);
        EXPECT_EQ(tokens_of(ps(s)), tokens_of(ps(fresh)));
        EXPECT_EQ(s->text, fresh->text);
    }
}

// Audio fed after a reset of an open stream is decoded from its first chunk,
// as on a stream just begun: none of it is lost to the positions of the audio
// before the reset.
TEST_P(ParakeetStreamSchemes, AudioAfterAResetIsDecodedFromItsStart) {
    const Scheme scheme = GetParam();
    const std::vector<float> before = pt::test_audio(20000, 4), after = pt::test_audio(24000, 11);
    Reference r;
    ASSERT_NO_FATAL_FAILURE(reference(scheme, after, r));
    SessionPtr &s = r.streamed;
    const auralith::arch_ops &ops = *r.model->arch;
    auralith_stream_update u;
    ASSERT_EQ(ops.stream_feed(s.get(), before.data(), int(before.size()), &u), AURALITH_STATUS_OK);
    ops.stream_reset(s.get());
    Fed fed;
    ASSERT_EQ(feed_all(s.get(), after, {int(after.size())}, fed), AURALITH_STATUS_OK);
    EXPECT_EQ(fed.final.audio_ms, 1500);
    EXPECT_EQ(fed.final.committed_ms, 1500);
    EXPECT_EQ(tokens_of(ps(s)), tokens_of(ps(r.one)));
    EXPECT_EQ(s->text, r.one->text);
}

// Two sessions of one model streaming at once end as each does alone.
TEST_P(ParakeetStreamSchemes, TwoSessionsStreamAtOnce) {
    const Scheme scheme = GetParam();
    ModelPtr m = load(scheme);
    const std::vector<float> a = pt::test_audio(24000, 5), b = pt::test_audio(20000, 9);
    auto stream = [&](const std::vector<float> &audio, std::string &out) {
        SessionPtr s = engine_test::open_session(m.get());
        Fed fed;
        if (begin(s.get(), nullptr) || feed_all(s.get(), audio, random_pieces(audio.size(), 4, 3000), fed)) {
            out = "failed";
            return;
        }
        out = tokens_of(ps(s)) + "|" + s->text;
    };
    std::string alone_a, alone_b, together_a, together_b;
    stream(a, alone_a);
    stream(b, alone_b);
    std::thread ta([&] { stream(a, together_a); });
    std::thread tb([&] { stream(b, together_b); });
    ta.join();
    tb.join();
    EXPECT_EQ(together_a, alone_a);
    EXPECT_EQ(together_b, alone_b);
    EXPECT_NE(alone_a, "failed");
}

// A feed held on one thread keeps every other call out of the session (22),
// and the stream ends as one never disturbed.
TEST_P(ParakeetStreamSchemes, AStreamIsHeldByOneCallAtATime) {
    ModelPtr m = load(GetParam());
    ASSERT_NE(m, nullptr);
    // Short chunks, so that the first half completes some.
    StreamExt records;
    const auralith_stream_params p = params_with(records.small(GetParam()));
    EXPECT_TRUE(stream_harness::a_held_feed_refuses_every_other_call(m.get(), pt::test_audio(24000, 11), &p));
}

INSTANTIATE_TEST_SUITE_P(Schemes, ParakeetStreamSchemes, testing::Values(Scheme::cache_aware, Scheme::buffered),
                         scheme_name);

}  // namespace
