// The Sortformer family: its load checks in order with their lines, the
// embedded form in a Parakeet file, the stream configuration, the cache
// update and compression rules, the speaker head against the
// double-precision reference, and diarization through the role table.
#include "sortformer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <limits>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "auralith.h"
#include "engine_handles.h"
#include "env_guard.h"
#include "ggml-alloc.h"
#include "ggml-backend.h"
#include "log_capture.h"
#include "model/model.h"
#include "model/registry_records.h"
#include "parakeet.h"
#include "sortformer_fixture.h"
#include "sortformer_reference.h"
#include "temp_dir.h"

namespace st = sortformer_test;
namespace sf = auralith::sortformer;
using auralith::SortformerStreamConfig;
using auralith::SortformerStreamState;

namespace {

using engine_test::ModelPtr;

// A test that keeps one model loaded while it writes another gives each file its own name, so the
// second write does not touch the file of the first.
auralith_status load_file(st::File &f, const TempDir &dir, ModelPtr &out, const std::string &name = "sf.gguf") {
    return engine_test::load_file(f, dir, out, name);
}

// The cast is unchecked and holds for models loaded from a Sortformer file. A Parakeet model that
// carries a diarizer is another type and is cast as such in its own test.
const sf::SortformerModel &sortformer_of(const auralith_model *m) {
    return *static_cast<const sf::SortformerModel *>(m);
}

// A second of the Parakeet fixture's speech-like audio.
std::vector<float> audio(size_t n = 16000) { return parakeet_test::test_audio(n); }

// Owns one backend scheduler for the length of a scope. It borrows the backends, so the model they
// belong to has to outlive it.
struct Sched {
    explicit Sched(const auralith::BackendSet &b) {
        // The ggml call takes a non-const array, hence the cast. The order of the backends
        // matters: ggml expects the CPU backend last. The null argument picks each backend's
        // default buffer type, and 8192 is the graph size the scheduler is made for.
        sched = ggml_backend_sched_new(const_cast<ggml_backend_t *>(b.backends.data()), nullptr, int(b.backends.size()),
                                       8192, false, true);
    }
    ~Sched() { ggml_backend_sched_free(sched); }
    ggml_backend_sched_t sched;
};

// The streaming pass of a net over a clip, through its own front end.
std::vector<float> stream_probs(const auralith::SortformerNet &net, const auralith::MelFrontend &fe,
                                const auralith::BackendSet &backends, const std::vector<float> &clip,
                                int32_t preset = 0) {
    std::vector<float> feats;
    int32_t n_mels = 0, n_frames = 0;
    // The front end reports success as zero and fills in both sizes, which the stream step needs
    // to read feats.
    EXPECT_EQ(fe.compute(clip.data(), clip.size(), feats, n_mels, n_frames, 2, 0), 0);
    SortformerStreamConfig sc;
    // The settings also depend on environment variables, so a variable set by the caller reaches
    // this pass as well.
    auralith::sortformer_stream_config(sc, net.shp, preset);
    Sched s(backends);
    SortformerStreamState state;
    EXPECT_EQ(auralith::sortformer_stream_step(state, net.shp, net.hp, net.enc, net.head, "CPU", s.sched, 2, sc,
                                               feats.data(), n_mels, n_frames, nullptr),
              AURALITH_STATUS_OK);
    // The probabilities are copied out before the state is destroyed, so the caller gets a vector
    // that does not depend on it.
    std::vector<float> out = state.activity;
    auralith::destroy_sortformer_stream_state(state);
    return out;
}

// Every test gets its own temporary directory, so the file names the tests share cannot collide.
class SortformerLoad : public testing::Test {
protected:
    TempDir dir;
};

// One refusal per check, each with its line, in the order they run.
TEST_F(SortformerLoad, EveryCheckRefusesWithItsLine) {
    using F = st::File;
    using K = gguf_context *;
    // Turns a change of the key table into a change of the whole file, so that key cases and
    // tensor cases fit the same field. The inner lambda holds change by value because it outlives
    // this call.
    auto key = [](std::function<void(K)> change) { return [change](F &f) { change(f.keys()); }; };
    // A key that is missing and a key of the wrong type give the same line, so both kinds of case
    // expect "missing KV". Some lines are just a fragment of the message, which is enough because
    // the check below searches for a substring.
    const struct {
        const char *name;
        std::function<void(F &)> change;
        const char *line;
    } cases[] = {
        {"first key missing", key([](K k) { gguf_remove_key(k, "stt.sortformer.max_speakers"); }),
         "sortformer: missing KV stt.sortformer.max_speakers"},
        {"last key missing", key([](K k) { gguf_remove_key(k, "stt.sortformer.stream.spkcache_update_period"); }),
         "sortformer: missing KV stt.sortformer.stream.spkcache_update_period"},
        {"size of the wrong type", key([](K k) { gguf_set_val_str(k, "stt.sortformer.encoder.d_model", "32"); }),
         "sortformer: missing KV stt.sortformer.encoder.d_model"},
        {"float of the wrong type", key([](K k) { gguf_set_val_u32(k, "stt.frontend.dither", 0); }),
         "sortformer: missing KV stt.frontend.dither"},
        {"text of the wrong type", key([](K k) { gguf_set_val_u32(k, "stt.frontend.window", 1); }),
         "sortformer: missing KV stt.frontend.window"},
        {"pre_ln of the wrong type", key([](K k) { gguf_set_val_u32(k, "stt.sortformer.transformer.pre_ln", 0); }),
         "sortformer: missing KV stt.sortformer.transformer.pre_ln"},
        {"indivisible heads", key([](K k) {
             // Both keys are set to fix the numbers in the message: 192 = 5 * 38 + 2, so five
             // heads leave a remainder. The case after this one sets zero heads, which has to be
             // caught before a division by it.
             gguf_set_val_u32(k, "stt.sortformer.transformer.d_model", 192);
             gguf_set_val_u32(k, "stt.sortformer.transformer.n_heads", 5);
         }),
         "sortformer: tf_d_model 192 not divisible by tf_n_heads 5"},
        {"no heads", key([](K k) { gguf_set_val_u32(k, "stt.sortformer.transformer.n_heads", 0); }),
         "sortformer: tf_d_model 16 not divisible by tf_n_heads 0"},
        {"pre-LN", key([](K k) { gguf_set_val_bool(k, "stt.sortformer.transformer.pre_ln", true); }),
         "sortformer: pre_ln=true transformer not supported (post-LN only)"},
        {"negative fifo length", key([](K k) { gguf_set_val_u32(k, "stt.sortformer.stream.fifo_len", 0x80000000u); }),
         "sortformer: stt.sortformer.stream.fifo_len (2147483648) is out of range"},
        {"no speakers", key([](K k) { gguf_set_val_u32(k, "stt.sortformer.max_speakers", 0); }),
         "sortformer: max_speakers 0 is out of range"},
        {"subsampling 4", key([](K k) { gguf_set_val_u32(k, "stt.sortformer.encoder.subsampling_factor", 4); }),
         "sortformer: subsampling_factor 4 is not supported"},
        {"too deep a transformer", key([](K k) { gguf_set_val_u32(k, "stt.sortformer.transformer.n_layers", 129); }),
         "sortformer: 1 encoder and 129 transformer layers exceed the 128 and 128 the graphs hold"},
        {"huge encoder width", key([](K k) { gguf_set_val_u32(k, "stt.sortformer.encoder.d_model", 1u << 30); }),
         "sortformer: encoder sizes are not usable"},
        {"missing pre-encode bias", [](F &f) { f.remove("enc.pre_encode.conv.0.bias"); },
         "sortformer: missing conformer tensor enc.pre_encode.conv.0.bias"},
        {"missing running variance", [](F &f) { f.remove("enc.blocks.0.conv.bn.running_var"); },
         "sortformer: missing conformer tensor enc.blocks.0.conv.bn.running_var"},
        {"encoder weight of the wrong shape",
         [](F &f) {
             // 32 * 32 = 1024 values fill the stated shape, so the file itself is well formed and
             // the refusal comes from comparing the tensor with the shape the model expects.
             f.add("enc.blocks.0.ff1.linear1.weight", {32, 32}, GGML_TYPE_F32, std::vector<float>(1024));
         },
         "enc.blocks.0.ff1.linear1.weight\" shape mismatch"},
        {"missing layer tensor", [](F &f) { f.remove("tf.blocks.1.ff.out.bias"); },
         "sortformer: missing tensor tf.blocks.1.ff.out.bias"},
        {"unused head of the wrong width",
         [](F &f) {
             // This head is checked although the case calls it unused: a tensor that is present
             // must have its proper shape, here [32,4] and not [16,4].
             f.add("diar.spk_head.weight", {16, 4}, GGML_TYPE_F32, std::vector<float>(64));
         },
         "sortformer: tensor diar.spk_head.weight shape mismatch: have [16,4] want [32,4]"},
        {"bias of the wrong length",
         [](F &f) { f.add("diar.single_spk_head.bias", {3}, GGML_TYPE_F32, std::vector<float>(3)); },
         "sortformer: tensor diar.single_spk_head.bias shape mismatch: have [3,1] want [4,-1]"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        F f;
        // Each case starts from a new, complete model and carries no fault but its own. Cases can
        // therefore be added or moved without affecting their neighbours.
        st::fill_model(f, {}, 3);
        c.change(f);
        // The capture starts after the file has been built, so it holds what the load has to say.
        LogCapture log;
        ModelPtr m;
        EXPECT_EQ(load_file(f, dir, m), AURALITH_STATUS_GGUF_LOAD_ERROR);
        EXPECT_EQ(m, nullptr);
        EXPECT_NE(log.joined().find(c.line), std::string::npos) << log.joined();
    }
}

TEST_F(SortformerLoad, ADiarizeOnlyModelWithItsDefaults) {
    st::File f;
    st::fill_model(f, {}, 3);
    ModelPtr m;
    ASSERT_EQ(load_file(f, dir, m), AURALITH_STATUS_OK);
    const sf::SortformerModel &s = sortformer_of(m.get());
    EXPECT_EQ(s.variant, "diar_streaming_sortformer_4spk-v2.1");
    EXPECT_EQ(s.roles, auralith::ROLE_DIARIZE);
    // The loader refuses a pre-LN transformer, so a model that loads has this flag false.
    EXPECT_FALSE(s.net.shp.tf_pre_ln);
    EXPECT_EQ(s.tokenizer(), nullptr);
    // The file says "hann"; the front end always frames with the symmetric window.
    EXPECT_EQ(s.frontend.config.window, "hann_symmetric");
    EXPECT_TRUE(s.frontend.config.ceil_frames);
    ASSERT_EQ(s.net.enc.layers.size(), 1u);
    EXPECT_NE(s.net.enc.layers[0].slot[auralith::FC_CONV_BN_SCALE], nullptr);
    EXPECT_EQ(s.net.head.layers.size(), 2u);
    const auralith::arch_ops &ops = *s.arch;
    // With no run and no init_context the family cannot transcribe; diarization through
    // ops.diarize is the way in. Callers have to test these hooks for null.
    EXPECT_EQ(ops.run, nullptr);
    EXPECT_EQ(ops.init_context, nullptr);
    ASSERT_NE(ops.diarize, nullptr);
    // For this role the info hook returns the number of speakers.
    EXPECT_EQ(ops.diarize->info(m.get()), 4);
    // The extension check: model, role and tag together.
    EXPECT_TRUE(ops.accepts_ext(m.get(), 2, sf::kDiarizeExtTag));
    EXPECT_FALSE(ops.accepts_ext(m.get(), 1, sf::kDiarizeExtTag));
    EXPECT_FALSE(ops.accepts_ext(m.get(), 2, AURALITH_TAG('S', 'F', 'D', 'X')));
    EXPECT_FALSE(ops.accepts_ext(nullptr, 2, sf::kDiarizeExtTag));
}

TEST_F(SortformerLoad, PrefixedNamesAreLookedUpWholeOrRefused) {
    st::File f;
    st::fill_model(f, {}, 3);
    const std::string path = dir.file("sf.gguf");
    ASSERT_TRUE(f.write(path));
    ggml_context *wctx = nullptr;
    // The first field asks for no tensor data: wctx receives names, types and shapes, and that is
    // all the lookups below need. Both contexts belong to this test and are freed at its end.
    gguf_init_params gp = {true, &wctx};
    gguf_context *meta = gguf_init_from_file(path.c_str(), gp);
    ASSERT_NE(meta, nullptr);
    auralith::SortformerDiarizer d;
    // The key table and the tensor context are both required, and a null for either is refused as
    // a bad argument, not as a bad file.
    EXPECT_EQ(auralith::sortformer_load_embedded(nullptr, wctx, "", d), AURALITH_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(auralith::sortformer_load_embedded(meta, nullptr, "", d), AURALITH_STATUS_INVALID_ARGUMENT);
    // The file uses the plain names of a Sortformer model, and a null prefix finds them as they
    // stand.
    EXPECT_EQ(auralith::sortformer_load_embedded(meta, wctx, nullptr, d), AURALITH_STATUS_OK);
    // A prefix that makes a name longer than its buffer is refused, not cut
    // to a name that may exist.
    const std::string longp(170, 'p');
    // Started this late so that messages from the calls above are not searched.
    LogCapture log;
    EXPECT_EQ(auralith::sortformer_load_embedded(meta, wctx, longp.c_str(), d), AURALITH_STATUS_GGUF_LOAD_ERROR);
    EXPECT_NE(log.joined().find("enc.pre_encode.conv.0.weight is too long"), std::string::npos) << log.joined();
    gguf_free(meta);
    ggml_free(wctx);
}

// A Parakeet file that carries the diarizer loads it and diarizes as the
// Sortformer file with the same weights does, under the default prefix and
// one with a printf directive in it.
TEST_F(SortformerLoad, AnEmbeddedDiarizerDiarizesLikeItsOwnFile) {
    st::File own;
    // The same seed, 3, is used for the embedded copy below, which gives both files the same
    // diarizer weights.
    st::fill_model(own, {}, 3);
    ModelPtr alone;
    ASSERT_EQ(load_file(own, dir, alone, "own.gguf"), AURALITH_STATUS_OK);
    const auto &sm = sortformer_of(alone.get());
    const std::vector<float> clip = audio(24000);
    const std::vector<float> want = stream_probs(sm.net, sm.frontend, sm.backends, clip);
    // Without this check two empty results would compare as equal and the test would pass without
    // having diarized anything.
    ASSERT_FALSE(want.empty());
    // If the prefix were ever used as a format string, its %s and %d would be expanded and the
    // tensors not found. The load succeeds as long as the prefix is treated as plain text.
    for (const std::string prefix : {"", "x%s%d."}) {
        SCOPED_TRACE(prefix);
        st::File f;
        st::fill_embedded(f, {}, prefix, 3);
        ModelPtr m;
        ASSERT_EQ(load_file(f, dir, m, "pk.gguf"), AURALITH_STATUS_OK);
        const auto &pm = *static_cast<const auralith::parakeet::ParakeetModel *>(m.get());
        ASSERT_NE(pm.diarizer, nullptr);
        const auralith::SortformerDiarizer &d = *pm.diarizer;
        EXPECT_EQ(d.max_speakers, 4);
        // One output frame covers 8 mel frames of 160 samples each, 1280 samples in all, or 80 ms
        // at 16 kHz.
        EXPECT_EQ(d.frame_hop, 1280);
        EXPECT_EQ(d.subsampling_factor, 8);
        EXPECT_NE(pm.diar_ctx, nullptr);
        EXPECT_TRUE(pm.has_diar_frontend);
        // The embedded net runs with the front end that the Parakeet model keeps for the diarizer.
        // Passing the recogniser's own front end here would feed the net features it was not
        // paired with.
        const std::vector<float> got = stream_probs(d, pm.diar_frontend, pm.backends, clip);
        ASSERT_EQ(got.size(), want.size());
        for (size_t i = 0; i < got.size(); ++i) EXPECT_NEAR(got[i], want[i], 1e-6) << i;
    }
}

TEST(SortformerStreamConfig, PresetsThenNamedPresetThenOverrides) {
    auralith::SortformerHParams hp;
    // Zero stands for a value that is not given, for the chunk, the cache and the update period
    // alike. The FIFO length of 7 is given and shows up unchanged in the cases without a preset.
    hp.stream_chunk_len = 0;  // falls back to 188
    hp.stream_spkcache_len = 0;
    hp.stream_fifo_len = 7;
    hp.stream_spkcache_update_period = 0;
    // The settings are built in layers, and a later layer wins. First come the file's values with
    // their fallbacks, then the numbered preset, then a preset named in the environment, and last
    // the single overrides. In the "small" case the name replaces what preset 2 had set: the chunk
    // goes from 124 to 20 and the FIFO from 124 to 10. A preset number or name that is not known
    // changes nothing.
    const struct {
        const char *name;
        int32_t preset;
        // Values are read as decimal up to the first other character: "0x10" gives 0, which is a
        // valid right context, while "x3" has no digits to start with and is ignored. Zero is
        // accepted for the FIFO but not for the chunk length, and negative values are ignored.
        std::vector<std::pair<const char *, const char *>> env;
        // Expected results in the order chunk, right context, left context, FIFO, cache and update
        // period. The upper bound is inclusive: 65536 is taken as the cache length, while 65537
        // for the right context is ignored and leaves 1.
        int32_t chunk, rc, lc, fifo, cache, period;
    } cases[] = {
        {"file values and fallbacks", 0, {}, 188, 1, 1, 7, 188, 188},
        {"preset 1", 1, {}, 340, 40, 1, 40, 300, 188},
        {"preset 3", 3, {}, 6, 7, 1, 188, 144, 188},
        {"unknown preset number", 9, {}, 188, 1, 1, 7, 188, 188},
        {"named small over preset 2", 2, {{"AURALITH_SORTFORMER_STREAM_PRESET", "small"}}, 20, 1, 1, 10, 20, 24},
        {"unknown name keeps preset 2", 2, {{"AURALITH_SORTFORMER_STREAM_PRESET", "fast"}}, 124, 1, 1, 124, 124, 188},
        {"empty name", 2, {{"AURALITH_SORTFORMER_STREAM_PRESET", ""}}, 124, 1, 1, 124, 124, 188},
        {"overrides",
         0,
         {{"AURALITH_SORTFORMER_STREAM_CHUNK_LEN", "12"},
          {"AURALITH_SORTFORMER_STREAM_FIFO_LEN", "0"},
          {"AURALITH_SORTFORMER_STREAM_SPKCACHE_LEN", "30"},
          {"AURALITH_SORTFORMER_STREAM_UPDATE_PERIOD", "5"},
          {"AURALITH_SORTFORMER_STREAM_LC", "2"}},
         12,
         1,
         2,
         0,
         30,
         5},
        {"rc not a number", 0, {{"AURALITH_SORTFORMER_STREAM_RC", "x3"}}, 188, 1, 1, 7, 188, 188},
        {"rc parsed up to the x", 0, {{"AURALITH_SORTFORMER_STREAM_RC", "0x10"}}, 188, 0, 1, 7, 188, 188},
        {"non-positive lengths ignored",
         0,
         {{"AURALITH_SORTFORMER_STREAM_CHUNK_LEN", "0"},
          {"AURALITH_SORTFORMER_STREAM_SPKCACHE_LEN", "-4"},
          {"AURALITH_SORTFORMER_STREAM_FIFO_LEN", "-1"},
          {"AURALITH_SORTFORMER_STREAM_LC", "-1"}},
         188,
         1,
         1,
         7,
         188,
         188},
        {"lengths past the bound ignored",
         0,
         {{"AURALITH_SORTFORMER_STREAM_CHUNK_LEN", "2147483647"},
          {"AURALITH_SORTFORMER_STREAM_RC", "65537"},
          {"AURALITH_SORTFORMER_STREAM_SPKCACHE_LEN", "65536"}},
         188,
         1,
         1,
         7,
         65536,
         188},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // The guard lives for one case, so its variables are gone before the next one. Otherwise
        // the FIFO length of 0 from "overrides" would still apply where the following cases expect
        // 7.
        EnvGuard env;
        for (const auto &[k, v] : c.env) env.set(k, v);
        LogCapture log;
        SortformerStreamConfig sc;
        auralith::sortformer_stream_config(sc, hp, c.preset);
        EXPECT_EQ(sc.chunk_len, c.chunk);
        EXPECT_EQ(sc.right_context, c.rc);
        EXPECT_EQ(sc.left_context, c.lc);
        EXPECT_EQ(sc.fifo_len, c.fifo);
        EXPECT_EQ(sc.spkcache_len, c.cache);
        EXPECT_EQ(sc.spkcache_update_period, c.period);
        // The name is wrapped in a string because comparing two char pointers would compare
        // addresses and not text. The warning must quote the rejected value, so that a user can
        // see which setting had no effect.
        if (std::string(c.name) == "non-positive lengths ignored") {
            EXPECT_TRUE(log.contains(AURALITH_LOG_WARN, "AURALITH_SORTFORMER_STREAM_SPKCACHE_LEN=-4")) << log.joined();
        }
        if (std::string(c.name) == "lengths past the bound ignored") {
            EXPECT_TRUE(
                log.contains(AURALITH_LOG_WARN,
                             "sortformer: AURALITH_SORTFORMER_STREAM_CHUNK_LEN=2147483647 is above 65536; ignored"))
                << log.joined();
        }
    }
}

// A cache of frames with embedding (f, 10 + f) and the given predictions.
SortformerStreamState cache_of(const std::vector<std::vector<float>> &preds, std::vector<float> profile) {
    // Builds a state with embeddings two values wide, stored frame after frame. Each embedding
    // spells out its frame number, so frame 5 is (5, 15) and a test can read from a cache slot
    // which frame ended up there.
    SortformerStreamState s;
    for (size_t f = 0; f < preds.size(); ++f) {
        s.spkcache.push_back(float(f));
        s.spkcache.push_back(10.0f + float(f));
        s.spkcache_preds.insert(s.spkcache_preds.end(), preds[f].begin(), preds[f].end());
    }
    // The frame count is kept beside the vectors and has to match them: two embedding values and
    // one row of predictions for each frame. The silence profile must be two values wide as well.
    s.spkcache_frames = int32_t(preds.size());
    s.silence_profile = std::move(profile);
    return s;
}

TEST(SortformerCompress, KeepsTheFramesThatBestRepresentEachSpeaker) {
    SortformerStreamConfig sc;
    // Four slots shared by two speakers are two each, and one of those goes to silence. That
    // leaves a single slot per speaker for real speech.
    sc.spkcache_len = 4;
    sc.silence_frames_per_speaker = 1;  // one slot per speaker: weak boost 1, strong 0
    const struct {
        const char *name;
        std::vector<std::vector<float>> preds;
        std::vector<float> frames;  // cache frame kept per slot, -1 for silence
    } cases[] = {
        // Speaker 0 is best shown by frame 0, speaker 1 by frame 5 (boosted as
        // the latest); the overlap frame 4 is dropped, and the silence frames
        // past the cache map to the silence profile.
        {"two speakers",
         {{0.9f, 0.1f}, {0.8f, 0.1f}, {0.1f, 0.9f}, {0.1f, 0.1f}, {0.6f, 0.7f}, {0.1f, 0.95f}},
         {0, -1, 5, -1}},
        {"nobody speaks", {{0.1f, 0.2f}, {0.4f, 0.5f}, {0.0f, 0.0f}, {0.3f, 0.1f}, {0.2f, 0.2f}}, {-1, -1, -1, -1}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // The profile's negative values occur in no cache frame, so a slot filled with silence
        // cannot be mistaken for a kept frame.
        SortformerStreamState s = cache_of(c.preds, {-1.0f, -2.0f});
        // Speakers and embedding width are both two here. When nobody speaks, the highest
        // prediction is exactly 0.5 and that frame is still not kept, so 0.5 does not count as
        // speech.
        auralith::sortformer_compress_cache(s, sc, 2, 2);
        // Compression brings the six or five frames down to the cache length, and it fills all
        // four slots even when there is nothing worth keeping.
        ASSERT_EQ(s.spkcache_frames, 4);
        EXPECT_EQ(s.compressions, 1);
        for (int i = 0; i < 4; ++i) {
            const float f = c.frames[size_t(i)];
            // For a kept frame 5 the slot must hold 5 and 15, for silence the profile's -1 and -2.
            // The comparison is exact because frames are copied whole and not averaged.
            const float e0 = f < 0 ? -1.0f : f, e1 = f < 0 ? -2.0f : 10.0f + f;
            EXPECT_EQ(s.spkcache[size_t(2 * i)], e0) << i;
            EXPECT_EQ(s.spkcache[size_t(2 * i + 1)], e1) << i;
            for (int k = 0; k < 2; ++k) {
                // A silence slot gets zero for each speaker, whatever the frames of the old cache
                // had predicted.
                const float p = f < 0 ? 0.0f : c.preds[size_t(f)][size_t(k)];
                EXPECT_EQ(s.spkcache_preds[size_t(2 * i + k)], p) << i;
            }
        }
    }
}

TEST(SortformerCompress, BoostsTheTopFramesPerSpeaker) {
    // Scores [speaker][frame]; ties go to the lower frame.
    std::vector<float> scores = {1, 3, 3, -INFINITY, 2, 0, 5, 4};
    // Four frames, two speakers, the best two of each, scale 2. Speaker 0 has 1, 3, 3 and minus
    // infinity, so frames 1 and 2 rise; speaker 1 has 2, 0, 5 and 4, so frames 2 and 3 rise.
    auralith::sortformer_boost_topk(scores, 4, 2, 2, 2.0f);
    // The boost is the scale times ln 2, here about 1.386.
    const float b = 2.0f * 0.6931472f;
    const std::vector<float> want = {1, 3 + b, 3 + b, -INFINITY, 2, 0, 5 + b, 4 + b};
    EXPECT_EQ(scores, want);
    // Asking for zero frames must leave the scores as they are.
    auralith::sortformer_boost_topk(scores, 4, 2, 0, 2.0f);
    EXPECT_EQ(scores, want);
    // Nine of four frames means all four, so each finite score rises by ln 2 and scores[0] goes
    // from 1 to about 1.693. A score of minus infinity stays so: a boost cannot bring back a frame
    // that was ruled out.
    auralith::sortformer_boost_topk(scores, 4, 2, 9, 1.0f);  // limited to the frames
    EXPECT_EQ(scores[3], -INFINITY);
    EXPECT_FLOAT_EQ(scores[0], 1 + 0.6931472f);
}

TEST(SortformerUpdate, FifoCacheSilenceAndOutput) {
    SortformerStreamConfig sc;
    // Small enough for the second chunk to overflow the FIFO, while a cache of 10 has room for
    // whatever is popped. This keeps compression out of the test.
    sc.fifo_len = 2;
    sc.spkcache_update_period = 1;
    sc.spkcache_len = 10;
    SortformerStreamState s;
    // One value, because the embeddings here are one wide.
    s.silence_profile = {0.0f};
    // Chunk 1: three frames, one right-context frame.
    const std::vector<float> c1 = {1, 2, 3}, p1 = {0.9f, 0.1f, 0.5f};
    // Three frames with no left and one right context leave two new ones. The last frame and its
    // 0.5 just served as look-ahead, so they reach neither the FIFO nor the output.
    auralith::sortformer_update_cache(s, sc, 1, 1, c1.data(), 3, p1.data(), 3, 0, 1);
    EXPECT_EQ(s.fifo, (std::vector<float>{1, 2}));
    EXPECT_EQ(s.fifo_preds, (std::vector<float>{0.9f, 0.1f}));
    EXPECT_EQ(s.activity, (std::vector<float>{0.9f, 0.1f}));
    EXPECT_EQ(s.spkcache_frames, 0);
    // Chunk 2 over the FIFO: one left-context frame; the FIFO overflows and
    // pops two frames, the silent one into the profile.
    const std::vector<float> c2 = {3, 4, 5}, p2 = {0.8f, 0.05f, 0.3f, 0.7f, 0.6f};
    // The predictions cover the FIFO first and then the chunk: 0.8 and 0.05 are new values for
    // frames 1 and 2, while 0.3 belongs to the left-context frame and is dropped. Frames 4 and 5
    // join with 0.7 and 0.6. The FIFO then holds four frames against a limit of two, so the oldest
    // two move to the cache.
    auralith::sortformer_update_cache(s, sc, 1, 1, c2.data(), 3, p2.data(), 5, 1, 0);
    EXPECT_EQ(s.spkcache, (std::vector<float>{1, 2}));
    EXPECT_EQ(s.spkcache_frames, 2);
    // As long as the cache has not overflowed, its predictions are not stored. The next test shows
    // when that changes.
    EXPECT_TRUE(s.spkcache_preds.empty());
    EXPECT_EQ(s.fifo, (std::vector<float>{4, 5}));
    EXPECT_EQ(s.fifo_preds, (std::vector<float>{0.7f, 0.6f}));
    // Frame 2 has the prediction 0.05 and counts as silence. It is the first such frame, so the
    // profile becomes its embedding, 2, and the starting zero has no weight.
    EXPECT_EQ(s.silence_profile, (std::vector<float>{2.0f}));
    EXPECT_EQ(s.silence_count, 1);
    // Output already given is not revised. Frames 1 and 2 keep 0.9 and 0.1 although the second
    // pass saw them as 0.8 and 0.05.
    EXPECT_EQ(s.activity, (std::vector<float>{0.9f, 0.1f, 0.7f, 0.6f}));
    EXPECT_EQ(s.activity_frames, 4);
    // A chunk its two contexts cover adds nothing.
    const std::vector<float> c3 = {6}, p3 = {0.1f, 0.1f, 0.1f, 0.1f, 0.1f};
    // One frame less two of context is minus one, which has to be taken as no new frames and not
    // as a count to copy.
    auralith::sortformer_update_cache(s, sc, 1, 1, c3.data(), 1, p3.data(), 5, 1, 1);
    EXPECT_EQ(s.activity_frames, 4);
    EXPECT_EQ(s.fifo_frames, 2);
}

TEST(SortformerUpdate, TheFirstOverflowKeepsPredictionsAndCompresses) {
    SortformerStreamConfig sc;
    sc.fifo_len = 2;
    sc.spkcache_update_period = 1;
    // A cache of one frame is less than the two frames the FIFO will pop, so the first overflow of
    // the FIFO is the first overflow of the cache too.
    sc.spkcache_len = 1;
    SortformerStreamState s;
    s.silence_profile = {0.0f};
    const std::vector<float> c1 = {1, 2}, p1 = {0.9f, 0.1f};
    auralith::sortformer_update_cache(s, sc, 1, 1, c1.data(), 2, p1.data(), 2, 0, 0);
    const std::vector<float> c2 = {3, 4}, p2 = {0.8f, 0.05f, 0.7f, 0.6f};
    // 0.8 and 0.05 are the new predictions for the two frames in the FIFO, 0.7 and 0.6 those of
    // this chunk. Frame 2 is silent at 0.05 and sets the silence profile to 2 before the cache is
    // compressed.
    auralith::sortformer_update_cache(s, sc, 1, 1, c2.data(), 2, p2.data(), 4, 0, 0);
    // Two frames popped into a one-frame cache: compressed at once; with
    // more silence slots than the cache holds, the one slot is silence.
    EXPECT_TRUE(s.keep_cache_preds);
    EXPECT_EQ(s.compressions, 1);
    EXPECT_EQ(s.spkcache_frames, 1);
    EXPECT_EQ(s.spkcache, (std::vector<float>{2.0f}));
    // The embedding alone would not settle it, since frame 2 and the profile are both 2.0. The
    // prediction does: silence is stored as 0, while a kept frame 2 would carry 0.05.
    EXPECT_EQ(s.spkcache_preds, (std::vector<float>{0.0f}));
}

// The speaker head's graph against the double-precision reference.
TEST_F(SortformerLoad, TheSpeakerHeadMatchesTheReference) {
    st::Dims d;
    d.tf_d_model = 32;  // rows of 32 for Q8_0
    d.tf_d_ff = 64;
    const struct {
        ggml_type type;
        // The tolerance grows with the weight type although both sides use the same rounded
        // weights. For F16 and Q8_0, ggml's CPU matrix product also rounds the other operand to
        // that type, which the double-precision reference does not do.
        double tol;
    } types[] = {{GGML_TYPE_F32, 1e-4}, {GGML_TYPE_F16, 1e-2}, {GGML_TYPE_Q8_0, 1e-2}};
    for (const auto &ty : types) {
        SCOPED_TRACE(ggml_type_name(ty.type));
        st::File f;
        // The reference reads the weights as the file rounds them.
        st::fill_model(f, d, 11, ty.type);
        ModelPtr m;
        ASSERT_EQ(load_file(f, dir, m), AURALITH_STATUS_OK);
        const auto &sm = sortformer_of(m.get());
        const int T = 7, E = d.enc_d_model;
        // T frames of E values, one frame after the other. This is the memory order of a ggml
        // tensor created with E as its first dimension, so x can be copied in whole.
        std::vector<float> x(size_t(T * E));
        std::mt19937 rng(5);
        std::uniform_real_distribution<float> u(-1.0f, 1.0f);
        for (float &v : x) v = u(rng);

        // The last field turns off data allocation, so the context holds descriptions of tensors
        // and the graph. The allocator below provides the memory for their contents.
        ggml_init_params ip = {64 * 1024 * 1024, nullptr, true};
        ggml_context *ctx = ggml_init(ip);
        ggml_tensor *in = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, E, T);
        // Input and output are marked before allocation. The allocator reuses memory between steps
        // of the graph, and the mark on the output keeps its buffer from being given to another
        // tensor before it is read.
        ggml_set_input(in);
        ggml_tensor *p = auralith::sortformer_head_graph(ctx, sm.net.shp, sm.net.head, in, nullptr, nullptr);
        ggml_set_output(p);
        ggml_cgraph *g = ggml_new_graph_custom(ctx, 4096, false);
        ggml_build_forward_expand(g, p);
        // The last backend of the set is the CPU one, as the scheduler requires, so the comparison
        // does not depend on a GPU being present.
        ggml_backend_t cpu = sm.backends.backends.back();
        ggml_gallocr_t alloc = ggml_gallocr_new(ggml_backend_get_default_buffer_type(cpu));
        // Until this succeeds the tensors have no memory, so the input can be set only after it.
        ASSERT_TRUE(ggml_gallocr_alloc_graph(alloc, g));
        ggml_backend_tensor_set(in, x.data(), 0, x.size() * sizeof(float));
        ASSERT_EQ(ggml_backend_graph_compute(cpu, g), GGML_STATUS_SUCCESS);
        std::vector<float> got(size_t(T * d.speakers));
        // The result is copied out before the allocator is freed, because its buffer goes with it.
        ggml_backend_tensor_get(p, got.data(), 0, got.size() * sizeof(float));
        ggml_gallocr_free(alloc);
        ggml_free(ctx);

        sortformer_ref::Head h;
        // The reference gets its sizes from the same Dims that shaped the file. It computes
        // without ggml, so a mistake in the graph is not repeated on this side.
        h.E = E, h.D = d.tf_d_model, h.F = d.tf_d_ff, h.S = d.speakers, h.heads = d.tf_heads;
        h.proj_w = f.values("diar.encoder_proj.weight"), h.proj_b = f.values("diar.encoder_proj.bias");
        h.fc1_w = f.values("diar.fc1.weight"), h.fc1_b = f.values("diar.fc1.bias");
        h.spk_w = f.values("diar.single_spk_head.weight"), h.spk_b = f.values("diar.single_spk_head.bias");
        for (int i = 0; i < d.tf_layers; ++i) {
            // The reference reads each weight by its name in the file. A tensor that the loader
            // put in the wrong slot would therefore show up as a wrong probability.
            const std::string b = "tf.blocks." + std::to_string(i) + ".";
            sortformer_ref::TransformerLayer l;
            l.norm_1_w = f.values(b + "norm_1.weight"), l.norm_1_b = f.values(b + "norm_1.bias");
            l.q_w = f.values(b + "attn.q.weight"), l.q_b = f.values(b + "attn.q.bias");
            l.k_w = f.values(b + "attn.k.weight"), l.k_b = f.values(b + "attn.k.bias");
            l.v_w = f.values(b + "attn.v.weight"), l.v_b = f.values(b + "attn.v.bias");
            l.out_w = f.values(b + "attn.out.weight"), l.out_b = f.values(b + "attn.out.bias");
            l.norm_2_w = f.values(b + "norm_2.weight"), l.norm_2_b = f.values(b + "norm_2.bias");
            l.ff_in_w = f.values(b + "ff.in.weight"), l.ff_in_b = f.values(b + "ff.in.bias");
            l.ff_out_w = f.values(b + "ff.out.weight"), l.ff_out_b = f.values(b + "ff.out.bias");
            h.layers.push_back(l);
        }
        const std::vector<double> want = sortformer_ref::speaker_probs(h, std::vector<double>(x.begin(), x.end()), T);
        ASSERT_EQ(want.size(), got.size());
        double spread = 0.0;
        for (size_t i = 0; i < got.size(); ++i) {
            EXPECT_NEAR(got[i], want[i], ty.tol) << i;
            // The largest distance from the first probability. A head whose output ignored its
            // input could match the reference within the tolerance if the reference were flat too,
            // and this rules that out.
            spread = std::max(spread, std::abs(want[i] - want[0]));
        }
        EXPECT_GT(spread, 1e-3);  // the probabilities are not all alike
    }
}

// A loaded model with a session on it, new for each test. The session is used through the role
// table's hooks, as a caller would use it.
class SortformerDiarize : public SortformerLoad {
protected:
    void SetUp() override {
        st::File f;
        st::fill_model(f, {}, 3);
        // A fatal failure in SetUp makes gtest skip the test body, so the tests can rely on model
        // and session being there.
        ASSERT_EQ(load_file(f, dir, model), AURALITH_STATUS_OK);
        ops = sortformer_of(model.get()).arch->diarize;
        session.reset(static_cast<sf::SortformerSession *>(ops->new_session()));
        // The session comes from new_session directly, so the test itself supplies the model and
        // the thread count that the hooks work with.
        session->model = model.get();
        session->n_threads = 2;
    }
    // Members are destroyed in reverse order, so the session goes before the model it points to.
    // Keep model declared above session.
    ModelPtr model;
    const auralith::diarize_ops *ops = nullptr;
    std::unique_ptr<sf::SortformerSession> session;
};

TEST_F(SortformerDiarize, ASecondGivesThirteenFramesOfEightyMilliseconds) {
    const std::vector<float> clip = audio();
    auralith::DiarizeResult r;
    ASSERT_EQ(ops->diarize(session.get(), clip.data(), int(clip.size()), nullptr, &r), AURALITH_STATUS_OK);
    // 16000 samples are 100 mel frames of 160 samples. Eight of them make one output frame, and
    // the 12.5 this gives is rounded up to 13.
    EXPECT_EQ(r.n_frames, 13);
    EXPECT_EQ(r.n_speakers, 4);
    EXPECT_DOUBLE_EQ(r.frame_ms, 80.0);
    // One probability per frame and speaker, 13 * 4.
    ASSERT_EQ(r.probs.size(), 52u);
    for (float p : r.probs) {
        EXPECT_GT(p, 0.0f);
        EXPECT_LT(p, 1.0f);
    }
    // The chunk of four frames streams the same as the pass over the whole
    // model's file settings; a second call starts afresh.
    auralith::DiarizeResult again;
    ASSERT_EQ(ops->diarize(session.get(), clip.data(), int(clip.size()), nullptr, &again), AURALITH_STATUS_OK);
    // Exact equality shows that no cache, FIFO or silence profile from the first call reaches the
    // second.
    EXPECT_EQ(again.probs, r.probs);
    // A preset changes the geometry but not the frame count.
    sf::DiarizeExt ext{24, sf::kDiarizeExtTag, 0, 2, 0};
    // The first field of each record is its size in bytes, and the 2 selects the preset. Its chunk
    // of 124 output frames takes in the whole clip at once, where the file's own setting of four
    // needs several chunks. The number of output frames depends on the clip alone.
    auralith_diarize_request req{16, &ext};
    auralith::DiarizeResult high;
    ASSERT_EQ(ops->diarize(session.get(), clip.data(), int(clip.size()), &req, &high), AURALITH_STATUS_OK);
    EXPECT_EQ(high.n_frames, 13);
}

TEST_F(SortformerDiarize, TheExtensionIsChecked) {
    const struct {
        // The size is what the caller claims, not what the compiler knows. With a good tag, 20 and
        // 8 are refused as a bad structure, while a wrong tag in a full-sized record is a bad
        // argument. Presets 0 to 3 are accepted; 0xFFFFFFFF stands for the value that would turn
        // into -1 if it were read as signed.
        uint64_t size;
        uint32_t tag, preset;
        auralith_status want;
    } cases[] = {
        {24, sf::kDiarizeExtTag, 0, AURALITH_STATUS_OK},
        {24, sf::kDiarizeExtTag, 3, AURALITH_STATUS_OK},
        {24, sf::kDiarizeExtTag, 4, AURALITH_STATUS_INVALID_ARGUMENT},
        {24, sf::kDiarizeExtTag, 0xFFFFFFFFu, AURALITH_STATUS_INVALID_ARGUMENT},
        {20, sf::kDiarizeExtTag, 0, AURALITH_STATUS_BAD_STRUCT},
        {8, sf::kDiarizeExtTag, 0, AURALITH_STATUS_BAD_STRUCT},
        {24, AURALITH_TAG('W', 'H', 'R', 'N'), 0, AURALITH_STATUS_INVALID_ARGUMENT},
    };
    for (const auto &c : cases) {
        sf::DiarizeExt ext{c.size, c.tag, 0, c.preset, 0};
        auralith_diarize_request req{16, &ext};
        EXPECT_EQ(ops->check(&req), c.want) << c.size << " " << c.preset;
    }
    // The extension is optional, and so is the request itself; without them the default settings
    // apply.
    auralith_diarize_request plain{16, nullptr};
    EXPECT_EQ(ops->check(&plain), AURALITH_STATUS_OK);
    EXPECT_EQ(ops->check(nullptr), AURALITH_STATUS_OK);
}

// The diarize hook itself refuses what its check hook refuses, and samples
// that are NaN or infinite, before any work.
TEST_F(SortformerDiarize, BadRequestsAndSamplesAreRefusedBeforeAnyWork) {
    const std::vector<float> clip = audio();
    sf::DiarizeExt junk{24, AURALITH_TAG('J', 'U', 'N', 'K'), 0, 0, 0};
    sf::DiarizeExt preset{24, sf::kDiarizeExtTag, 0, 9, 0};
    sf::DiarizeExt short_record{12, sf::kDiarizeExtTag, 0, 0, 0};
    const auralith_diarize_request junk_req{16, &junk}, preset_req{16, &preset}, short_req{16, &short_record};
    std::vector<float> nan_clip = clip, inf_clip = clip;
    // The bad values sit at positions 7 and 70, so looking at the first sample would not be enough
    // to find them.
    nan_clip[7] = std::numeric_limits<float>::quiet_NaN();
    inf_clip[70] = std::numeric_limits<float>::infinity();
    const struct {
        const char *name;
        const std::vector<float> *samples;
        const auralith_diarize_request *request;
        auralith_status want;
    } cases[] = {
        {"a junk extension", &clip, &junk_req, AURALITH_STATUS_INVALID_ARGUMENT},
        {"a preset past the table", &clip, &preset_req, AURALITH_STATUS_INVALID_ARGUMENT},
        {"a short extension", &clip, &short_req, AURALITH_STATUS_BAD_STRUCT},
        {"a NaN sample", &nan_clip, nullptr, AURALITH_STATUS_INVALID_ARGUMENT},
        {"an infinite sample", &inf_clip, nullptr, AURALITH_STATUS_INVALID_ARGUMENT},
    };
    for (const auto &c : cases) {
        auralith::DiarizeResult r;
        // No run can give a negative frame count, so -5 afterwards proves the result was not
        // touched.
        r.n_frames = -5;
        EXPECT_EQ(ops->diarize(session.get(), c.samples->data(), int(c.samples->size()), c.request, &r), c.want)
            << c.name;
        EXPECT_EQ(r.n_frames, -5) << c.name;
        // Empty features mean the front end has not run. As all the cases share one session, this
        // also shows that none of the earlier refusals left anything in it.
        EXPECT_TRUE(session->features.empty()) << c.name;
    }
}

TEST_F(SortformerDiarize, AnAbortStopsBeforeAnyWork) {
    // Says yes at the first question, so the call has to end before it has produced a result.
    session->abort_callback = [](void *) { return true; };
    const std::vector<float> clip = audio();
    auralith::DiarizeResult r;
    r.n_frames = -5;
    EXPECT_EQ(ops->diarize(session.get(), clip.data(), int(clip.size()), nullptr, &r), AURALITH_STATUS_ABORTED);
    EXPECT_TRUE(session->aborted);
    EXPECT_EQ(r.n_frames, -5);
}

// The pass's refusals, its abort check and the dropped frames of the
// first-chunk mode, on the tiny model's own features.
TEST_F(SortformerLoad, TheStreamStepRefusesAbortsAndDrops) {
    st::File f;
    st::fill_model(f, {}, 3);
    ModelPtr m;
    ASSERT_EQ(load_file(f, dir, m), AURALITH_STATUS_OK);
    const auto &sm = sortformer_of(m.get());
    const auralith::SortformerNet &net = sm.net;
    const std::vector<float> clip = audio(8000);
    std::vector<float> feats;
    int32_t n_mels = 0, n_frames = 0;
    ASSERT_EQ(sm.frontend.compute(clip.data(), clip.size(), feats, n_mels, n_frames, 2, 0), 0);
    // 8000 samples at a hop of 160. The chunk arithmetic further down starts from these 50 frames.
    ASSERT_EQ(n_frames, 50);
    Sched sched(sm.backends);
    SortformerStreamConfig base;
    auralith::sortformer_stream_config(base, net.shp, 0);
    // The net, the features and the scheduler stay the same for each call. The settings, the state
    // and the abort source are what varies.
    auto step = [&](const SortformerStreamConfig &sc, SortformerStreamState &state, auralith::SessionCore *abort) {
        return auralith::sortformer_stream_step(state, net.shp, net.hp, net.enc, net.head, "CPU", sched.sched, 2, sc,
                                                feats.data(), n_mels, n_frames, abort);
    };
    const struct {
        const char *name;
        std::function<void(SortformerStreamConfig &)> change;
    } refusals[] = {
        {"no chunk", [](SortformerStreamConfig &c) { c.chunk_len = 0; }},
        {"first chunk with context", [](SortformerStreamConfig &c) { c.first_chunk_frames = 9; }},
        {"negative fifo", [](SortformerStreamConfig &c) { c.fifo_len = -1; }},
        {"empty cache", [](SortformerStreamConfig &c) { c.spkcache_len = 0; }},
    };
    for (const auto &r : refusals) {
        SCOPED_TRACE(r.name);
        // A copy of the base settings, so one change is made at a time and the refusal can be put
        // down to it.
        SortformerStreamConfig sc = base;
        r.change(sc);
        SortformerStreamState state;
        EXPECT_EQ(step(sc, state, nullptr), AURALITH_STATUS_INVALID_ARGUMENT);
        auralith::destroy_sortformer_stream_state(state);
    }
    // Chunks of four output frames (32 mel frames): the abort is asked before each.
    struct Counting : auralith::SessionCore {
        int calls = 0;
    } session;
    // The first question is answered no and the second yes, so one chunk is processed and the pass
    // stops before the next. The pointer stored as user data is that of a Counting, and it is cast
    // back to the same type.
    session.abort_callback = [](void *self) { return ++static_cast<Counting *>(self)->calls > 1; };
    session.abort_user_data = &session;
    SortformerStreamState state;
    EXPECT_EQ(step(base, state, &session), AURALITH_STATUS_ABORTED);
    EXPECT_TRUE(session.aborted);
    EXPECT_EQ(session.calls, 2);
    EXPECT_EQ(state.activity_frames, 4);  // the first chunk's, its right context held back
    // First chunk of 16 mel frames (2 pre-encoded), then windows reaching 8
    // mel frames back whose first pre-encoded frame is dropped: 40 mel frames
    // give 5 - 1, the last 10 give 2 - 1.
    SortformerStreamConfig fc = base;
    // The 50 mel frames are taken as 16, then 32, then the remaining 2. With 8 frames of overlap
    // the later windows are 40 and 10 long, which pre-encode to 5 and, rounded up, 2.
    fc.left_context = fc.right_context = 0;
    fc.first_chunk_frames = 16;
    fc.overlap_frames = 8;
    fc.drop_frames = 1;
    EXPECT_EQ(step(fc, state, nullptr), AURALITH_STATUS_OK);
    // The state still held four frames from the aborted pass. The total is 7 and not 11, so a step
    // starts its output afresh.
    EXPECT_EQ(state.activity_frames, 2 + 4 + 1);
    // Dropping at least what a chunk pre-encodes adds nothing after the first.
    fc.drop_frames = 50;
    EXPECT_EQ(step(fc, state, nullptr), AURALITH_STATUS_OK);
    // Dropping 50 of 5 or of 2 frames must come out as none and not as a negative count. What
    // remains is the first chunk's two frames, from which nothing is dropped.
    EXPECT_EQ(state.activity_frames, 2);
    auralith::destroy_sortformer_stream_state(state);
}

// Found by the fuzzer: without encoder layers nothing reads the positions.
TEST_F(SortformerLoad, AModelWithoutEncoderLayersStillDiarizes) {
    st::Dims d;
    d.enc_layers = 0;
    st::File f;
    st::fill_model(f, d, 3);
    ModelPtr m;
    ASSERT_EQ(load_file(f, dir, m), AURALITH_STATUS_OK);
    const auto &sm = sortformer_of(m.get());
    // 50 mel frames in groups of eight, rounded up, are 7 output frames, each with four speakers.
    // A model without encoder layers keeps the same frame count.
    EXPECT_EQ(stream_probs(sm.net, sm.frontend, sm.backends, audio(8000)).size(), 7u * 4u);
}

// Run apart with AURALITH_DUMP_DIR and AURALITH_SORTFORMER_OFFLINE_DUMP set.
std::vector<float> read_dump(const std::string &path) {
    // A file that cannot be opened gives an empty vector, so the size checks of the caller report
    // it.
    std::ifstream in(path, std::ios::binary);
    // The extra parentheses around the first argument keep this from being parsed as a function
    // declaration.
    std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<float> v(bytes.size() / sizeof(float));
    // An empty vector may have a null data pointer, which memcpy must not be given even for zero
    // bytes.
    if (!v.empty()) std::memcpy(v.data(), bytes.data(), v.size() * sizeof(float));
    return v;
}

TEST_F(SortformerDiarize, DumpsUnderOneChunkTheStreamEqualsTheWholeInputPass) {
    const char *dir_env = std::getenv("AURALITH_DUMP_DIR");
    // Both switches are needed: one names the directory, the other asks for the whole-input pass
    // that the stream is compared with.
    if (!dir_env || !std::getenv("AURALITH_SORTFORMER_OFFLINE_DUMP")) GTEST_SKIP() << "runs with the dump switches";
    std::filesystem::create_directories(dir_env);
    // Files left by an earlier run would be read as this run's output if a dump were no longer
    // written. Removing a file that does not exist is not an error.
    for (const char *stale : {"/diar.probs.f32", "/diar.preds_offline.f32"})
        std::filesystem::remove(std::string(dir_env) + stale);
    EnvGuard env;
    // Has to be set before the diarize call, which is when it takes effect. A chunk of 20 output
    // frames is 160 mel frames, so the 50 of this clip fit into one chunk and the stream sees all
    // of the input, as the offline pass does.
    env.set("AURALITH_SORTFORMER_STREAM_CHUNK_LEN", "20");
    const std::vector<float> clip = audio(8000);  // 50 mel frames, under one chunk of 160
    auralith::DiarizeResult r;
    ASSERT_EQ(ops->diarize(session.get(), clip.data(), int(clip.size()), nullptr, &r), AURALITH_STATUS_OK);
    EXPECT_EQ(r.n_frames, 7);
    const std::vector<float> probs = read_dump(std::string(dir_env) + "/diar.probs.f32");
    const std::vector<float> offline = read_dump(std::string(dir_env) + "/diar.preds_offline.f32");
    ASSERT_EQ(probs.size(), 28u);
    ASSERT_EQ(offline.size(), probs.size());
    // The two passes reach the same values by different graphs, so small rounding differences are
    // allowed. The dumped stream probabilities are the returned ones and must match them exactly.
    for (size_t i = 0; i < probs.size(); ++i) EXPECT_NEAR(probs[i], offline[i], 1e-4) << i;
    EXPECT_EQ(probs, r.probs);
}

}  // namespace
