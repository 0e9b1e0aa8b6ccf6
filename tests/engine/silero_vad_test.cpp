// The Silero voice-activity family: the whole network against its
// double-precision reference over batches of 256 and 44 frames, the paths
// that must agree (frames in one call or several, legacy file or GGUF), the
// geometry and legacy-file refusals, and the sessions' safe forms.
#include "silero_vad.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "auralith.h"
#include "dump_stages.h"
#include "engine_handles.h"
#include "gguf_fixture.h"
#include "log_capture.h"
#include "model/role_tables.h"
#include "silero_vad_fixture.h"
#include "silero_vad_reference.h"
#include "temp_dir.h"

namespace fx = vellicor::fixtures;
namespace st = silero_vad_test;
namespace sv = auralith::silero_vad;

namespace {

using engine_test::ModelPtr;

// Deletes through the base pointer although the tests later cast the same object to sv::Session,
// so the base class needs a virtual destructor for this to stay defined.
struct SessionDeleter {
    void operator()(auralith_vad_session *s) const { delete s; }
};
using VadPtr = std::unique_ptr<auralith_vad_session, SessionDeleter>;

// Sets a session up by hand: the family's ops table makes it, and the model pointer goes in before
// reset() runs. That pointer does not own the model, so the tests declare the ModelPtr ahead of
// the VadPtr, and locals are destroyed in reverse order. With reset false the stream is left as
// new_session() made it.
VadPtr open_vad(auralith_model *m, bool reset = true) {
    VadPtr s(m->arch->vad->new_session());
    s->model = m;
    s->n_threads = 2;
    if (reset) m->arch->vad->reset(s.get());
    return s;
}

// Gaussian noise of deviation 0.3 on a sine of amplitude 0.5 whose period is 2 pi / 0.02, about
// 314 samples. The seed repeats the samples within one build, but std::normal_distribution may
// differ between standard libraries, so the tests compare two runs on the same audio and store no
// expected probabilities.
std::vector<float> noise(size_t n, uint32_t seed) {
    std::mt19937 rng(seed);
    std::normal_distribution<float> nd(0.0f, 0.3f);
    std::vector<float> v(n);
    for (size_t i = 0; i < n; ++i) v[i] = nd(rng) + 0.5f * std::sin(0.02f * float(i));
    return v;
}

// Both from and frames count whole frames, not samples, and audio must hold (from + frames) * F
// samples. The status check is not fatal, so a vector of the requested size comes back even when
// the call was meant to fail.
std::vector<float> process(auralith_vad_session *s, const std::vector<float> &audio, int64_t from, int64_t frames,
                           auralith_status want = AURALITH_STATUS_OK) {
    const auralith_model *m = s->model;
    const int32_t F = m->arch->vad->info(m);
    // -1 lies outside the range of a probability, so a slot the call did not write stands out in a
    // comparison.
    std::vector<float> probs(size_t(frames), -1.0f);
    EXPECT_EQ(m->arch->vad->process(s, audio.data() + from * F, frames, probs.data()), want);
    return probs;
}

// Five channel counts go with four strides because each convolution sits between two counts; the
// first count is the number of spectrum bins, n_fft / 2 + 1.
silero_ref::Geometry geometry(const st::Dims &d) {
    silero_ref::Geometry g;
    g.n_fft = d.n_fft;
    g.hop = d.hop;
    g.frame = d.frame;
    g.context = d.context;
    g.reflect = d.reflect;
    for (int i = 0; i < 5; ++i) g.channels[i] = d.channels[size_t(i)];
    for (int i = 0; i < 4; ++i) g.strides[i] = d.strides[size_t(i)];
    g.hidden = d.hidden;
    return g;
}

// Reads the writer's values as they are at the time of the call, so a test that edits a tensor
// must do so before both load() and this, or the model and the reference would run on different
// weights.
silero_ref::Weights weights(fx::ModelWriter &f) {
    silero_ref::Weights w;
    w.basis = f.values("frontend.stft_basis");
    for (int i = 0; i < 4; ++i) {
        w.conv_w[i] = f.values("enc." + std::to_string(i) + ".conv.weight");
        w.conv_b[i] = f.values("enc." + std::to_string(i) + ".conv.bias");
    }
    w.w_ih = f.values("lstm.weight_ih");
    w.w_hh = f.values("lstm.weight_hh");
    w.b_ih = f.values("lstm.bias_ih");
    w.b_hh = f.values("lstm.bias_hh");
    w.head_w = f.values("head.weight");
    // The head has a single output, so its bias is one value and is kept as a scalar.
    w.head_b = f.values("head.bias")[0];
    return w;
}

// GoogleTest builds a new fixture for each test, so each one works in its own directory and may
// reuse the same file names.
class SileroVad : public testing::Test {
protected:
    // The captured log is printed when the load fails. The check does not end the test, so the
    // returned pointer can be null and callers assert on it before use.
    ModelPtr load(fx::ModelWriter &f, const std::string &name = "m.gguf") {
        ModelPtr m;
        LogCapture log;
        EXPECT_EQ(engine_test::load_file(f, dir, m, name), AURALITH_STATUS_OK) << log.joined();
        return m;
    }
    // Goes through the public loader with a path, and each call overwrites m.bin. The pointer
    // starts out null, so a refusal that leaves it alone comes back as an empty ModelPtr. Without
    // a log the status is still checked, just without the messages.
    ModelPtr load_bytes(const fx::Bytes &bytes, auralith_status want, LogCapture *log = nullptr) {
        const std::string path = dir.file("m.bin");
        EXPECT_TRUE(fx::write_bytes(path, bytes));
        auralith_model *m = nullptr;
        EXPECT_EQ(auralith_model_load_file(path.c_str(), nullptr, &m), want) << (log ? log->joined() : "");
        return ModelPtr(m);
    }
    TempDir dir;
};

// 300 frames: a graph of 256 windows and then one of 44, the state carried
// across; probabilities and the LSTM state against the reference.
TEST_F(SileroVad, TheNetworkOver300FramesFollowsTheReference) {
    const st::Dims d = st::tiny();
    fx::ModelWriter f;
    st::fill_model(f, d, 11);
    // A strong head: probabilities across (0, 1) rather than near one value.
    fx::WriterTensor &head = *f.find("head.weight");
    // Scaled before load() writes the file and before weights() reads the writer, so the model and
    // the reference share the stronger head.
    for (float &v : head.values) v *= 20.0f;
    ModelPtr m = load(f);
    ASSERT_NE(m, nullptr);
    // Equality rather than a bit test: the model must have the VAD role and no other.
    EXPECT_EQ(m->roles, uint32_t(auralith::ROLE_VAD));
    EXPECT_EQ(m->arch->vad->info(m.get()), d.frame);
    // Quiet and loud stretches, so that the probabilities move.
    std::vector<float> audio = noise(size_t(300 * d.frame), 3);
    // The gain changes every 20 frames, starting quiet: frames 0 to 19 are scaled by 0.02, frames
    // 20 to 39 by 4, and so on over 15 blocks. Frame 256, where the second graph takes over, falls
    // inside block 12 (frames 240 to 259), so the gain does not change at the handover.
    for (size_t i = 0; i < audio.size(); ++i) audio[i] *= (i / size_t(20 * d.frame)) % 2 ? 4.0f : 0.02f;
    VadPtr s = open_vad(m.get());
    const std::vector<float> probs = process(s.get(), audio, 0, 300);
    // The cached graph is the last one built. 300 - 256 leaves 44 windows, so this shows that the
    // call really was split and that the comparisons below cover the handover of state.
    EXPECT_EQ(static_cast<sv::Session *>(s.get())->cached.windows_per_graph, 44);

    const silero_ref::Geometry g = geometry(d);
    const silero_ref::Weights w = weights(f);
    silero_ref::State ref;
    silero_ref::reset(g, ref);
    const std::vector<double> want = silero_ref::run(g, w, ref, audio.data(), 300);
    // The bounds start at the opposite ends of the probability range, so the first value replaces
    // both.
    double lo = 1.0, hi = 0.0;
    for (size_t i = 0; i < want.size(); ++i) {
        // The bound is absolute. Each frame's state feeds the next, so rounding carried through
        // the recurrent steps has to fit within it as well.
        EXPECT_NEAR(probs[i], want[i], 2e-5) << i;
        lo = std::min(lo, want[i]);
        hi = std::max(hi, want[i]);
    }
    // The model's answers move with the audio: a saturated head would hide a fault.
    EXPECT_GT(hi - lo, 0.05);
    // The state is compared after the last frame. A wrong h or c could hide behind a head that
    // barely reacts to it, and would then surface only in later frames.
    const sv::Session &ss = *static_cast<sv::Session *>(s.get());
    for (int k = 0; k < d.hidden; ++k) {
        EXPECT_NEAR(ss.h[size_t(k)], ref.h[size_t(k)], 2e-5) << k;
        EXPECT_NEAR(ss.c[size_t(k)], ref.c[size_t(k)], 2e-5) << k;
    }
}

// The usual geometry (129 bins padded to 136, steps 4, 4, 2, 1, 1) against the reference.
TEST_F(SileroVad, TheUsualGeometryFollowsTheReference) {
    const st::Dims d;
    fx::ModelWriter f;
    st::fill_model(f, d, 12);
    ModelPtr m = load(f);
    ASSERT_NE(m, nullptr);
    const std::vector<float> audio = noise(size_t(6 * d.frame), 4);
    VadPtr s = open_vad(m.get());
    const std::vector<float> probs = process(s.get(), audio, 0, 6);
    silero_ref::State ref;
    silero_ref::reset(geometry(d), ref);
    const std::vector<double> want = silero_ref::run(geometry(d), weights(f), ref, audio.data(), 6);
    for (size_t i = 0; i < want.size(); ++i) EXPECT_NEAR(probs[i], want[i], 2e-5) << i;
}

// Two frames in one call or in two: the same context, state and graph of 4 windows.
TEST_F(SileroVad, OneCallOfTwoFramesIsTwoCallsOfOne) {
    const st::Dims d;
    fx::ModelWriter f;
    st::fill_model(f, d, 13);
    ModelPtr m = load(f);
    ASSERT_NE(m, nullptr);
    const std::vector<float> audio = noise(size_t(2 * d.frame), 5);
    VadPtr one = open_vad(m.get()), two = open_vad(m.get());
    const std::vector<float> both = process(one.get(), audio, 0, 2);
    const std::vector<float> first = process(two.get(), audio, 0, 1);
    const std::vector<float> second = process(two.get(), audio, 1, 1);
    // EXPECT_FLOAT_EQ allows four units in the last place between the split and the joined run,
    // while the repeat after the reset below must match exactly.
    EXPECT_FLOAT_EQ(both[0], first[0]);
    EXPECT_FLOAT_EQ(both[1], second[0]);
    // Two frames run on a graph of four windows, so this call also covers a batch smaller than its
    // graph.
    EXPECT_EQ(static_cast<sv::Session *>(one.get())->cached.windows_per_graph, 4);
    // A reset starts the stream over.
    m->arch->vad->reset(one.get());
    EXPECT_EQ(process(one.get(), audio, 0, 2), both);
}

// The legacy file of the same weights (half floats, records in reverse
// order) is the GGUF model.
TEST_F(SileroVad, ALegacyFileIsTheGgufModelOfItsWeights) {
    fx::ModelWriter f;
    st::fill_model(f, {}, 14);
    // Values a half float holds exactly, so that both files hold the same.
    for (fx::WriterTensor &t : f.tensors())
        for (float &v : t.values) v = ggml_fp16_to_fp32(ggml_fp32_to_fp16(v));
    std::vector<st::LegacyRecord> records = st::legacy_records(f);
    // With the order reversed, the load succeeds only if records are matched by name and not by
    // position.
    std::reverse(records.begin(), records.end());
    // Type 1 stores a record as half floats. Changing every second record gives a file that mixes
    // both widths, so the reader has to size each record by its own type.
    for (size_t i = 0; i < records.size(); i += 2) records[i].type = 1;
    LogCapture log;
    ModelPtr legacy = load_bytes(st::legacy_bin(records, {5, 1, 2}), AURALITH_STATUS_OK, &log);
    ASSERT_NE(legacy, nullptr);
    ModelPtr gguf = load(f);
    ASSERT_NE(gguf, nullptr);
    // The variant and version follow the three numbers in the legacy header, while the GGUF model
    // below reports the variant of its own metadata. The names differ though the weights are the
    // same.
    EXPECT_EQ(legacy->variant, "silero-vad-v5.1.2");
    EXPECT_EQ(legacy->metadata["general.version"], "5.1.2");
    EXPECT_EQ(legacy->metadata["stt.variant"], "silero-vad-v5.1.2");
    EXPECT_EQ(legacy->metadata["general.architecture"], "silero_vad");
    EXPECT_EQ(legacy->roles, uint32_t(auralith::ROLE_VAD));
    EXPECT_EQ(gguf->variant, "silero-vad-v6.2");
    const std::vector<float> audio = noise(size_t(20 * 512), 6);
    VadPtr a = open_vad(legacy.get()), b = open_vad(gguf.get());
    // Exact equality, without a tolerance: both models hold identical values, so 20 frames of 512
    // samples must give identical probabilities.
    EXPECT_EQ(process(a.get(), audio, 0, 20), process(b.get(), audio, 0, 20));
}

// Each case starts from a copy of a file that loads and changes one thing in its records, its
// header or the bytes behind them, so a refusal can be traced to that change. The first three
// cases must load, which keeps a reader that refuses everything from passing.
TEST_F(SileroVad, MalformedLegacyFilesAreRefused) {
    fx::ModelWriter f;
    st::fill_model(f, {}, 15);
    const std::vector<st::LegacyRecord> good = st::legacy_records(f);
    using Change = std::function<void(std::vector<st::LegacyRecord> &, st::LegacyHeader &, fx::Bytes &)>;
    struct Case {
        const char *name;
        Change change;
        auralith_status status;
    };
    const Case cases[] = {
        {"as written", [](auto &, auto &, auto &) {}, AURALITH_STATUS_OK},
        {"version 6.2.0 in table order",
         [](auto &, auto &h, auto &) {
             h = {6, 2, 0};
         },
         AURALITH_STATUS_OK},
        {"a one-value head bias of two bytes", [](auto &r, auto &, auto &) { r[13].type = 1; }, AURALITH_STATUS_OK},
        {"version 6.1.0",
         [](auto &, auto &h, auto &) {
             // 6.1.0 lies between 5.1.2 and 6.2.0, which both load, and 5.1.3 in the next case
             // differs from 5.1.2 in the last number alone. Versions are therefore matched
             // exactly, not as a range.
             h = {6, 1, 0};
         },
         AURALITH_STATUS_GGUF_LOAD_ERROR},
        {"version 5.1.3",
         [](auto &, auto &h, auto &) {
             h = {5, 1, 3};
         },
         AURALITH_STATUS_GGUF_LOAD_ERROR},
        {"a record twice", [](auto &r, auto &, auto &) { r.push_back(r[4]); }, AURALITH_STATUS_GGUF_LOAD_ERROR},
        {"a record missing", [](auto &r, auto &, auto &) { r.erase(r.begin() + 9); }, AURALITH_STATUS_GGUF_LOAD_ERROR},
        {"bytes after the records",
         [](auto &, auto &, auto &tail) {
             // Four bytes are enough for one 32-bit integer and the single byte of the next case
             // is not, so leftovers are refused whether or not an integer could be read from them.
             tail = {0, 0, 0, 0};
         },
         AURALITH_STATUS_GGUF_LOAD_ERROR},
        {"one byte after the records", [](auto &, auto &, auto &tail) { tail = {7}; }, AURALITH_STATUS_GGUF_LOAD_ERROR},
        {"a NaN weight", [](auto &r, auto &, auto &) { r[9].values[77] = std::numeric_limits<float>::quiet_NaN(); },
         AURALITH_STATUS_GGUF_LOAD_ERROR},
        {"an infinite half weight",
         [](auto &r, auto &, auto &) {
             r[14].type = 1;
             // The largest finite half float is 65504, so 1e6 turns into infinity once the record
             // is written as type 1. The value is finite here and becomes invalid only in the
             // file.
             r[14].values[5] = 1e6f;
         },
         AURALITH_STATUS_GGUF_LOAD_ERROR},
        {"a bias without dimensions",
         [](auto &r, auto &, auto &) {
             // A shape without dimensions has a product of one, so the values are cut to one to
             // match. The byte count stays consistent and the shape is the only thing left to
             // refuse.
             r[1].dims.clear();
             r[1].values.resize(1);
         },
         AURALITH_STATUS_GGUF_LOAD_ERROR},
        {"a dimension off by one", [](auto &r, auto &, auto &) { r[2].dims[1] = 127; },
         AURALITH_STATUS_GGUF_LOAD_ERROR},
        {"an unknown record", [](auto &r, auto &, auto &) { r[0].name = "_model.encoder.9.reparam_conv.weight"; },
         AURALITH_STATUS_GGUF_LOAD_ERROR},
        {"type 2", [](auto &r, auto &, auto &) { r[3].type = 2; }, AURALITH_STATUS_GGUF_LOAD_ERROR},
        {"a record cut short", [](auto &r, auto &, auto &) { r.back().values.resize(r.back().values.size() - 1); },
         AURALITH_STATUS_GGUF_LOAD_ERROR},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<st::LegacyRecord> records = good;
        st::LegacyHeader header;
        fx::Bytes tail;
        c.change(records, header, tail);
        fx::Bytes bytes = st::legacy_bin(records, header);
        // The tail is added after the records are serialised, so it belongs to none of them.
        bytes.insert(bytes.end(), tail.begin(), tail.end());
        LogCapture log;
        ModelPtr m = load_bytes(bytes, c.status, &log);
        // The pointer must agree with the status: a model on success, null on a refusal.
        EXPECT_EQ(m != nullptr, c.status == AURALITH_STATUS_OK);
        if (c.status != AURALITH_STATUS_OK)
            EXPECT_TRUE(log.contains(AURALITH_LOG_ERROR, "silero_vad: invalid or unsupported Silero .bin"))
                << log.joined();
    }
    // Every prefix of a file is refused: the header and each record are read
    // only while their bytes remain.
    const fx::Bytes whole = st::legacy_bin(good);
    // The last cut drops just the final byte, so a shortage of one byte in the last record's
    // values must be noticed too. The first cuts fall near the start of the file.
    for (size_t cut : {size_t(17), size_t(30), size_t(105), size_t(106), size_t(120), whole.size() - 1}) {
        SCOPED_TRACE(cut);
        LogCapture log;
        load_bytes(fx::Bytes(whole.begin(), whole.begin() + long(cut)), AURALITH_STATUS_GGUF_LOAD_ERROR, &log);
    }
}

// The geometry checks in their order, each with its line.
TEST_F(SileroVad, GeometryTheRunCannotUseIsRefusedAtLoad) {
    struct Case {
        const char *name;
        std::function<void(fx::ModelWriter &)> change;
        const char *line;  // null: loads
    };
    // The returned lambda outlives this call, so key and v are captured by value; the key is a
    // string literal, which makes keeping its pointer valid. Setting a key that exists replaces
    // its value.
    auto u32 = [](const char *key, uint32_t v) {
        return [key, v](fx::ModelWriter &f) { gguf_set_val_u32(f.keys(), key, v); };
    };
    // The array's length comes from the vector, so a case can get the count wrong as well as the
    // values, as the three strides do.
    auto i32s = [](const char *key, std::vector<int32_t> v) {
        return [key, v](fx::ModelWriter &f) { gguf_set_arr_data(f.keys(), key, GGUF_TYPE_INT32, v.data(), v.size()); };
    };
    // The changes apply to a model with n_fft 256, a frame of 512 and a context of 64, and several
    // sit just past a limit: hop 257 against 256, context 513 against 512, padding 576 against 64
    // + 512. The padding of 2^32 - 1 would be -1 as a signed 32-bit number, below the range
    // instead of above it. 100 is not a multiple of 8, since 12 * 8 = 96.
    const Case cases[] = {
        {"sample rate 8000", u32("stt.frontend.sample_rate", 8000), "stt.frontend.sample_rate must be 16000"},
        {"n_fft 255", u32("stt.frontend.n_fft", 255), "n_fft must be even and positive, 0 < hop_length <= n_fft"},
        {"hop above n_fft", u32("stt.frontend.hop_length", 257), "0 < hop_length <= n_fft"},
        {"context above frame", u32("stt.silero_vad.context_samples", 513),
         "0 < frame_samples <= 16000 and 0 <= context_samples <= frame_samples"},
        {"reflect_pad 576", u32("stt.silero_vad.reflect_pad", 576), "reflect_pad must be in [0, context + frame)"},
        {"reflect_pad 2^32-1", u32("stt.silero_vad.reflect_pad", 0xFFFFFFFFu),
         "reflect_pad must be in [0, context + frame)"},
        // 575 passes the padding's check and meets the next.
        {"reflect_pad 575", u32("stt.silero_vad.reflect_pad", 575), "the encoder must end on a single time step"},
        {"the usual model", [](fx::ModelWriter &) {}, nullptr},
        {"lstm_hidden 100", u32("stt.silero_vad.lstm_hidden", 100), "lstm_hidden must be a positive multiple of 8"},
        {"channels[0] 128", i32s("stt.silero_vad.encoder_channels", {128, 128, 64, 64, 128}),
         "encoder_channels[0] must equal n_fft / 2 + 1"},
        {"a zero stride", i32s("stt.silero_vad.encoder_strides", {1, 0, 2, 1}),
         "encoder channels and strides must be positive"},
        {"strides 1, 1, 1, 1", i32s("stt.silero_vad.encoder_strides", {1, 1, 1, 1}),
         "the encoder must end on a single time step"},
        {"three strides", i32s("stt.silero_vad.encoder_strides", {1, 2, 2}),
         "silero_vad: KV \"stt.silero_vad.encoder_strides\" missing or not an int32 array of 4"},
        {"a missing key", [](fx::ModelWriter &f) { gguf_remove_key(f.keys(), "stt.vad.frame_samples"); },
         "silero_vad: required KV \"stt.vad.frame_samples\" missing or wrong type"},
        {"an F16 recurrent weight",
         [](fx::ModelWriter &f) {
             // Added again under its own name with the same shape and values, so the type is all
             // that differs. The copy keeps the arguments apart from the writer's storage, which
             // add() changes.
             fx::WriterTensor t = *f.find("lstm.weight_hh");
             f.add(t.name, t.shape, GGML_TYPE_F16, t.values);
         },
         "tensor \"lstm.weight_hh\" type mismatch"},
        {"a dense layer past its bound",
         [](fx::ModelWriter &f) {
             gguf_set_val_u32(f.keys(), "stt.frontend.hop_length", 1);
             gguf_set_val_u32(f.keys(), "stt.silero_vad.reflect_pad", 575);
             // This case must pass the earlier checks to reach the last one. The first channel
             // count stays at 129, and the first stride of 1000 folds the many time steps of a hop
             // of 1 back into a single one. The 4096 channels then make the layer too large.
             const std::vector<int32_t> channels = {129, 4096, 64, 64, 128}, strides = {1000, 1, 1, 1};
             gguf_set_arr_data(f.keys(), "stt.silero_vad.encoder_channels", GGUF_TYPE_INT32, channels.data(), 5);
             gguf_set_arr_data(f.keys(), "stt.silero_vad.encoder_strides", GGUF_TYPE_INT32, strides.data(), 4);
         },
         "the encoder's dense layers exceed what a run can hold"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        fx::ModelWriter f;
        st::fill_model(f, {}, 16);
        // Runs after fill_model(), which would otherwise write the usual keys over the change.
        c.change(f);
        ModelPtr m;
        LogCapture log;
        // Calls the loader directly because the fixture's load() expects success.
        const auralith_status s = engine_test::load_file(f, dir, m, "m.gguf");
        if (!c.line) {
            EXPECT_EQ(s, AURALITH_STATUS_OK) << log.joined();
            continue;
        }
        EXPECT_EQ(s, AURALITH_STATUS_GGUF_LOAD_ERROR);
        // The line is matched as well as the status, since each refusal shares one status and a
        // case could otherwise pass on the wrong check.
        EXPECT_TRUE(log.contains(AURALITH_LOG_ERROR, c.line)) << log.joined();
    }
}

// A session driven without its first reset starts the stream itself; null
// buffers are refused; a batch that fails leaves the stream where it was.
TEST_F(SileroVad, SessionsTakeTheirSafeForms) {
    const st::Dims d = st::tiny();
    fx::ModelWriter f;
    st::fill_model(f, d, 17);
    ModelPtr m = load(f);
    ASSERT_NE(m, nullptr);
    const auralith::vad_ops &ops = *m->arch->vad;
    const std::vector<float> audio = noise(size_t(8 * d.frame), 7);
    VadPtr fresh = open_vad(m.get());
    const std::vector<float> want = process(fresh.get(), audio, 0, 8);

    VadPtr unreset = open_vad(m.get(), false);
    // Exact equality with the session that was reset: a first call without a reset must begin from
    // the same empty context and state.
    EXPECT_EQ(process(unreset.get(), audio, 0, 8), want);

    VadPtr s = open_vad(m.get());
    // Stays at -1 through the four calls below, which shows that neither a refused call nor one of
    // zero frames writes a probability.
    float p = -1.0f;
    EXPECT_EQ(ops.process(s.get(), nullptr, 1, &p), AURALITH_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(ops.process(s.get(), audio.data(), 1, nullptr), AURALITH_STATUS_INVALID_ARGUMENT);
    // With zero frames null buffers are accepted, since nothing is read or written; the same null
    // is refused once a frame is asked for.
    EXPECT_EQ(ops.process(s.get(), nullptr, 0, nullptr), AURALITH_STATUS_OK);
    EXPECT_EQ(ops.process(s.get(), audio.data(), 0, &p), AURALITH_STATUS_OK);
    EXPECT_EQ(p, -1.0f);
    EXPECT_EQ(ops.process(nullptr, audio.data(), 1, &p), AURALITH_STATUS_INVALID_ARGUMENT);
    // Comes straight from new_session() without a model, unlike the sessions of open_vad(), and
    // must be refused rather than run.
    VadPtr detached(ops.new_session());
    EXPECT_EQ(ops.process(detached.get(), audio.data(), 1, &p), AURALITH_STATUS_INVALID_ARGUMENT);

    // Half the stream, then a batch stopped inside its graph: the next call
    // continues from the half as if the stopped batch never came.
    const std::vector<float> head = process(s.get(), audio, 0, 4);
    EXPECT_EQ(std::vector<float>(want.begin(), want.begin() + 4), head);
    int calls = 0;
    // Lets the first poll pass and stops at the second: the counter goes to 1, and 1 > 1 is false,
    // then to 2, which is true. The first poll comes before the graph, so the stop lands inside
    // it.
    s->abort_callback = [](void *user) { return ++*static_cast<int *>(user) > 1; };
    s->abort_user_data = &calls;
    process(s.get(), audio, 4, 4, AURALITH_STATUS_ABORTED);
    EXPECT_GT(calls, 1) << "the stop came before the graph";
    EXPECT_TRUE(s->aborted);
    // The callback and the flag are both cleared by hand before the session is used again.
    s->abort_callback = nullptr;
    s->aborted = false;
    // Matches frames 4 to 7 of the uninterrupted run exactly, which holds only if the stopped
    // batch left the audio context and the LSTM state as they were.
    EXPECT_EQ(process(s.get(), audio, 4, 4), std::vector<float>(want.begin() + 4, want.end()));

    // A stop before the batch: 13 at once.
    calls = 1;
    s->abort_callback = [](void *user) { return ++*static_cast<int *>(user) > 1; };
    process(s.get(), audio, 0, 1, AURALITH_STATUS_ABORTED);
    EXPECT_EQ(calls, 2);
}

// With dumps on, a reset writes what the frames since the last one computed,
// and a reset right after it writes nothing.
TEST_F(SileroVad, AResetDumpsTheStreamSinceTheLastOne) {
    const char *out = fresh_dump_dir();
    if (!out) GTEST_SKIP() << "AURALITH_DUMP_DIR is not set";
    const st::Dims d = st::tiny();
    fx::ModelWriter f;
    st::fill_model(f, d, 19);
    ModelPtr m = load(f);
    ASSERT_NE(m, nullptr);
    const std::vector<float> audio = noise(size_t(10 * d.frame), 9);
    VadPtr s = open_vad(m.get());
    const std::vector<float> probs = process(s.get(), audio, 0, 10);
    m->arch->vad->reset(s.get());
    // Checked after the reset, because that is when the stream's stages are written; the reset
    // inside open_vad() came before any frame.
    expect_stages(dumped_stages(out), {{"fe.stft_mag", "encoder"},
                                       {"enc.0.out", "encoder"},
                                       {"enc.3.out", "encoder"},
                                       {"dec.lstm_h", "decoder"},
                                       {"dec.lstm_c", "decoder"},
                                       {"vad.probs", "decoder"}});
    std::ifstream sidecar(std::string(out) + "/vad.probs.json");
    const auto j = nlohmann::json::parse(sidecar);
    EXPECT_EQ(j.at("shape"), nlohmann::json::array({10}));
    std::ifstream values(std::string(out) + "/vad.probs.f32", std::ios::binary);
    std::vector<float> dumped(10);
    // Ten floats of four bytes each. A shorter file would leave zeros in the rest of the vector,
    // and the exact comparison with the returned probabilities would fail.
    values.read(reinterpret_cast<char *>(dumped.data()), 40);
    EXPECT_EQ(dumped, probs);
    std::ifstream mag(std::string(out) + "/fe.stft_mag.json");
    // The first dimension counts the frames, so the magnitudes of all ten are joined into one
    // dump.
    EXPECT_EQ(nlohmann::json::parse(mag).at("shape"), nlohmann::json::array({10, 5, 9}));

    // Emptied so that anything found afterwards comes from the second reset. The directory is made
    // again because remove_all() deletes it too, and is_empty() throws on a path that does not
    // exist.
    std::filesystem::remove_all(out);
    std::filesystem::create_directories(out);
    m->arch->vad->reset(s.get());
    EXPECT_TRUE(std::filesystem::is_empty(out));
}

}  // namespace
