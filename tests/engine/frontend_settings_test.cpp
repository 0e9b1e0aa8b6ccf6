// The front-end settings block of a model file: the family's defaults for
// absent keys, and the mel scale a file's mel_norm names.
#include "audio/frontend_settings.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "audio/frame_stack.h"
#include "gguf_fixture.h"
#include "log_capture.h"
#include "mel_reference.h"

namespace fx = vellicor::fixtures;
using namespace auralith;

namespace {

// The seven keys every family requires, with a small filterbank.
fx::GgufFixture frontend_file() {
    fx::GgufFixture f;
    // The type string comes on top of those seven: it can be removed, as the first case below
    // does, when the key set has type_required off.
    f.str("stt.frontend.type", "mel")
        .u32("stt.frontend.num_mels", 24)
        .u32("stt.frontend.sample_rate", 16000)
        .u32("stt.frontend.n_fft", 256)
        .u32("stt.frontend.win_length", 200)
        .u32("stt.frontend.hop_length", 80)
        .str("stt.frontend.window", "hann")
        .str("stt.frontend.normalize", "per_feature");
    return f;
}

// Computes the expected weights from the geometry that was read, but takes the scale from the
// caller. Using fe.mel_norm here instead would let a wrongly chosen scale agree with itself.
std::vector<double> reference_filters(const FrontendSettings &fe, const char *scale) {
    return reference::mel_filters({.sample_rate = fe.sample_rate,
                                   .n_mels = fe.num_mels,
                                   .n_fft = fe.n_fft,
                                   .f_min = fe.f_min,
                                   .f_max = fe.f_max,
                                   .mel_scale = scale});
}

TEST(FrontendSettings, AbsentKeysTakeTheFamilysDefaults) {
    // The file carries none of the keys set from f_min to mel_norm, so the values checked after
    // the read can only come from this key set.
    FrontendKeys keys;
    keys.type_required = false;
    keys.f_min = 20.0f;
    keys.f_max = 7600.0f;
    keys.pad_mode = "constant";
    keys.center = false;
    keys.mel_norm = "htk";
    // With type_required off, a file without a type is accepted and fe_type still comes out as
    // "mel".
    const fx::GgufPtr ctx = frontend_file().remove("stt.frontend.type").read_back();
    ASSERT_TRUE(ctx);
    // The capture starts before the first read and is checked after the second, so neither read
    // may log a line.
    LogCapture log;
    FrontendSettings fe;
    ASSERT_EQ(read_frontend_settings(ctx.get(), keys, "kit", fe), AURALITH_STATUS_OK);
    EXPECT_EQ(fe.fe_type, "mel");
    EXPECT_EQ(fe.f_min, 20.0f);
    EXPECT_EQ(fe.f_max, 7600.0f);
    EXPECT_EQ(fe.pad_mode, "constant");
    EXPECT_FALSE(fe.center);
    EXPECT_EQ(fe.mel_norm, "htk");
    // A family that does not read the STFT keys keeps its defaults whatever the file says.
    keys.stft_keys = false;
    // This file does name a scale, "slaney", but with stft_keys off the family's "htk" must win,
    // without a log line.
    const fx::GgufPtr with_norm = frontend_file().str("stt.frontend.mel_norm", "slaney").read_back();
    ASSERT_EQ(read_frontend_settings(with_norm.get(), keys, "kit", fe), AURALITH_STATUS_OK);
    EXPECT_EQ(fe.mel_norm, "htk");
    EXPECT_TRUE(log.lines().empty()) << log.joined();
}

TEST(FrontendSettings, TheFilterbankAndClampKeysReadWithTheirDefaults) {
    FrontendKeys fbank;
    fbank.fbank_keys = true;
    fbank.apply_cmvn_key = true;
    // Each call builds a new fixture, so a key added or removed for one case does not reach the
    // next.
    auto fbank_file = [] {
        fx::GgufFixture f = frontend_file();
        f.str("stt.frontend.fbank_style", "kaldi_htk")
            .f32("stt.frontend.dither", 1.0f)
            .u32("stt.frontend.lfr_m", 7)
            .u32("stt.frontend.lfr_n", 6);
        return f;
    };
    FrontendSettings fe;
    // The temporary holder returned by read_back lives until the whole call has finished, so the
    // raw pointer stays valid during the read. Storing the result of get() in a variable would
    // leave it dangling.
    ASSERT_EQ(read_frontend_settings(fbank_file().read_back().get(), fbank, "kit", fe), AURALITH_STATUS_OK);
    EXPECT_EQ(fe.fbank_style, "kaldi_htk");
    EXPECT_EQ(fe.dither, 1.0f);
    EXPECT_EQ(fe.lfr_m, 7);
    EXPECT_EQ(fe.lfr_n, 6);
    // The file names none of these three keys: upscale_samples and snip_edges default to true,
    // apply_cmvn to false.
    EXPECT_TRUE(fe.upscale_samples);
    EXPECT_TRUE(fe.snip_edges);
    EXPECT_FALSE(fe.apply_cmvn);
    // Starting from fresh settings keeps values of the previous read out of the checks below. The
    // file then sets both booleans to the opposite of their defaults, which shows that a present
    // key wins.
    fe = {};
    ASSERT_EQ(read_frontend_settings(fbank_file()
                                         .boolean("stt.frontend.upscale_samples", false)
                                         .boolean("stt.frontend.apply_cmvn", true)
                                         .read_back()
                                         .get(),
                                     fbank, "kit", fe),
              AURALITH_STATUS_OK);
    EXPECT_FALSE(fe.upscale_samples);
    EXPECT_TRUE(fe.apply_cmvn);

    // Pairs a file with the key set it is read under, because the same file may be complete for
    // one set and lacking for another.
    struct Refusal {
        fx::GgufFixture file;
        FrontendKeys keys;
        const char *line;
    };
    FrontendKeys clamp;
    clamp.clamp_keys = true;
    // Three ways to fail: an optional key stored as an integer where a boolean is expected is
    // refused and does not fall back to its default; a required filterbank key is missing; and
    // clamp_keys demands both limits, so the minimum alone is not enough.
    const Refusal refusals[] = {
        {fbank_file().u32("stt.frontend.snip_edges", 1), fbank,
         "kit: optional KV \"stt.frontend.snip_edges\" has wrong type"},
        {fbank_file().remove("stt.frontend.lfr_m"), fbank,
         "kit: required KV \"stt.frontend.lfr_m\" missing or wrong type"},
        {frontend_file().f32("stt.frontend.log_clamp_min", 1e-9f), clamp,
         "kit: required KV \"stt.frontend.log_clamp_max\" missing or wrong type"},
    };
    for (const Refusal &r : refusals) {
        SCOPED_TRACE(r.line);
        // A new capture for each case, so that a line logged by an earlier refusal cannot satisfy
        // this one.
        LogCapture log;
        EXPECT_EQ(read_frontend_settings(r.file.read_back().get(), r.keys, "kit", fe), AURALITH_STATUS_GGUF_LOAD_ERROR);
        EXPECT_TRUE(log.contains(AURALITH_LOG_ERROR, r.line)) << log.joined();
    }
    // With both limits present the same key set succeeds. The values are compared exactly, since
    // the file stores the same 32-bit floats as the literals.
    ASSERT_EQ(read_frontend_settings(frontend_file()
                                         .f32("stt.frontend.log_clamp_min", 1e-9f)
                                         .f32("stt.frontend.log_clamp_max", 1e9f)
                                         .read_back()
                                         .get(),
                                     clamp, "kit", fe),
              AURALITH_STATUS_OK);
    EXPECT_EQ(fe.log_clamp_min, 1e-9f);
    EXPECT_EQ(fe.log_clamp_max, 1e9f);

    // 65 is one past the upper limit, while lfr_n is in range, yet the message quotes both. The
    // expected text needs fe.lfr_n to be 6 here, the value the filterbank file gives.
    fe.lfr_m = 65;
    LogCapture log;
    EXPECT_EQ(check_fbank_dimensions(fe, "kit"), AURALITH_STATUS_GGUF_LOAD_ERROR);
    EXPECT_TRUE(log.contains(AURALITH_LOG_ERROR, "kit: frontend lfr_m (65) and lfr_n (6) must be within 1..64"));
}

TEST(FrontendSettings, TheStackingAndBandKeysReadWithTheirDefaults) {
    // The stacking and required-dither switches are set on top of the key set that
    // granite_frontend_keys returns, which is where the "htk" expected below comes from: the file
    // has no mel_norm key.
    FrontendKeys keys = granite_frontend_keys();
    keys.stack_keys = true;
    keys.dither_required = true;
    auto stack_file = [] {
        fx::GgufFixture f = frontend_file();
        // The zero dither still has to be written: dither_required asks for the key to be present,
        // whatever its value, and the refusals below include a file without it.
        f.u32("stt.frontend.delta_win_length", 3)
            .u32("stt.frontend.stack_factor", 2)
            .f32("stt.frontend.dither", 0.0f)
            .f32("stt.frontend.logmel_floor_db", -80.0f);
        return f;
    };
    FrontendSettings fe;
    ASSERT_EQ(read_frontend_settings(stack_file().read_back().get(), keys, "kit", fe), AURALITH_STATUS_OK);
    EXPECT_EQ(fe.mel_norm, "htk");
    EXPECT_EQ(fe.delta_win_length, 3);
    EXPECT_EQ(fe.stack_factor, 2);
    EXPECT_EQ(fe.logmel_floor_db, -80.0f);
    // An absent deltas key means true; the read that follows turns it off from the file.
    EXPECT_TRUE(fe.deltas);
    ASSERT_EQ(
        read_frontend_settings(stack_file().boolean("stt.frontend.deltas", false).read_back().get(), keys, "kit", fe),
        AURALITH_STATUS_OK);
    EXPECT_FALSE(fe.deltas);

    // mel_band_keys fills f_min and f_max from mel_lower_hz and mel_upper_hz. clamp_min_key reads
    // the lower clamp alone: this file has no log_clamp_max and is still accepted, whereas
    // clamp_keys would refuse it.
    FrontendKeys band;
    band.mel_band_keys = true;
    band.clamp_min_key = true;
    ASSERT_EQ(read_frontend_settings(frontend_file()
                                         .f32("stt.frontend.log_clamp_min", 1e-5f)
                                         .f32("stt.frontend.mel_lower_hz", 125.0f)
                                         .f32("stt.frontend.mel_upper_hz", 7500.0f)
                                         .read_back()
                                         .get(),
                                     band, "kit", fe),
              AURALITH_STATUS_OK);
    EXPECT_EQ(fe.log_clamp_min, 1e-5f);
    EXPECT_EQ(fe.f_min, 125.0f);
    EXPECT_EQ(fe.f_max, 7500.0f);

    struct Refusal {
        fx::GgufFixture file;
        FrontendKeys keys;
        const char *line;
    };
    // Besides missing and mistyped keys, this list holds a range error found by the read itself: a
    // stack_factor of 65 is refused without a separate call to a checking function. The last row
    // shows that the two band edges are required together.
    const Refusal refusals[] = {
        {stack_file().remove("stt.frontend.dither"), keys,
         "kit: required KV \"stt.frontend.dither\" missing or wrong type"},
        {stack_file().remove("stt.frontend.logmel_floor_db"), keys,
         "kit: required KV \"stt.frontend.logmel_floor_db\" missing or wrong type"},
        {stack_file().u32("stt.frontend.deltas", 1), keys, "kit: optional KV \"stt.frontend.deltas\" has wrong type"},
        {stack_file().u32("stt.frontend.stack_factor", 65), keys,
         "kit: frontend stack_factor (65) must be within 1..64"},
        {frontend_file().f32("stt.frontend.log_clamp_min", 1e-5f).f32("stt.frontend.mel_lower_hz", 125.0f), band,
         "kit: required KV \"stt.frontend.mel_upper_hz\" missing or wrong type"},
    };
    for (const Refusal &r : refusals) {
        SCOPED_TRACE(r.line);
        LogCapture log;
        // The shared fe may hold values from earlier reads; only the status and the logged line
        // matter here.
        EXPECT_EQ(read_frontend_settings(r.file.read_back().get(), r.keys, "kit", fe), AURALITH_STATUS_GGUF_LOAD_ERROR);
        EXPECT_TRUE(log.contains(AURALITH_LOG_ERROR, r.line)) << log.joined();
    }
}

TEST(FrameStack, PairsMelMajorFramesWithTheirDeltasAndDropAnOddLastFrame) {
    // Two mels over five frames, mel-major: mel 0 is t, mel 1 is 10 t^2.
    const std::vector<float> mel = {0, 1, 2, 3, 4, 0, 10, 40, 90, 160};
    std::vector<float> out;
    // Five frames give two pairs and frame 4 is left out. The output is frame-major: 0, 0, 1, 10
    // is frame 0 (both mels) followed by frame 1.
    ASSERT_EQ(stack_frame_pairs(mel.data(), 5, 2, false, out), 2);
    EXPECT_EQ(out, (std::vector<float>{0, 0, 1, 10, 2, 40, 3, 90}));
    // A delta is half the difference of the neighbouring frames: for mel 1 at frame 1 it is (40 -
    // 0) / 2 = 20. Frame 3 gets (160 - 40) / 2 = 60 from frame 4, so the frame that is dropped
    // from the output still has to feed the deltas.
    ASSERT_EQ(stack_frame_pairs(mel.data(), 5, 2, true, out), 2);
    // [mel(2k), delta(2k), mel(2k + 1), delta(2k + 1)]; the first frame's
    // delta repeats it on the left.
    EXPECT_EQ(out, (std::vector<float>{0, 0, 0.5f, 5, 1, 10, 1, 20, 2, 40, 1, 40, 3, 90, 1, 60}));
    // A single frame makes no pair. The result is 0 and the vector, still full from the call
    // before, must be emptied.
    EXPECT_EQ(stack_frame_pairs(mel.data(), 1, 2, true, out), 0);
    EXPECT_TRUE(out.empty());
}

TEST(FrameStack, AudioIsPaddedToAWholeNumberOfStackedFrames) {
    const int hop = 4;
    std::vector<float> samples(size_t(3 * hop), 1.0f), padded;
    PaddedAudio a;
    // Three hops make three frames, rounded up to four: 3 hops + 1 samples.
    ASSERT_TRUE(pad_audio_to_frames(samples.data(), int64_t(samples.size()), hop, 2, padded, a));
    // Four frames at hop 4 need (4 - 1) * 4 + 1 = 13 samples, so one zero is appended to the
    // twelve.
    EXPECT_EQ(a.frames, 4);
    EXPECT_EQ(a.count, 3 * hop + 1);
    // When padding is needed, the result points into the caller's buffer, which must outlive it
    // and not be resized while it is in use.
    EXPECT_EQ(a.samples, padded.data());
    EXPECT_EQ(padded.back(), 0.0f);
    EXPECT_EQ(padded.front(), 1.0f);
    // Enough samples already: the input as it is.
    samples.resize(size_t(4 * hop));
    ASSERT_TRUE(pad_audio_to_frames(samples.data(), int64_t(samples.size()), hop, 2, padded, a));
    EXPECT_EQ(a.frames, 4);
    // Sixteen samples exceed the thirteen needed, so nothing is copied and the result aliases the
    // input instead of padded.
    EXPECT_EQ(a.samples, samples.data());
    // Three samples are less than one hop, which is refused instead of being padded up to a frame.
    EXPECT_FALSE(pad_audio_to_frames(samples.data(), hop - 1, hop, 2, padded, a));
}

TEST(FrontendSettings, MelNormChoosesTheScaleOfTheFrontEnd) {
    // Covers both family defaults with the key absent, and each of them overridden by the other
    // scale in the file.
    const struct {
        const char *name;
        const char *family_default;
        const char *in_file;  // null: the key is absent
        MelScale scale;
        const char *reference_scale;
    } cases[] = {
        {"absent, Slaney family", "slaney", nullptr, MelScale::slaney, "slaney"},
        {"absent, HTK family", "htk", nullptr, MelScale::htk, "htk"},
        {"htk in a Slaney family's file", "slaney", "htk", MelScale::htk, "htk"},
        {"slaney in an HTK family's file", "htk", "slaney", MelScale::slaney, "slaney"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        fx::GgufFixture file = frontend_file();
        if (c.in_file) file.str("stt.frontend.mel_norm", c.in_file);
        const fx::GgufPtr ctx = file.read_back();
        ASSERT_TRUE(ctx);
        FrontendKeys keys;
        keys.mel_norm = c.family_default;
        LogCapture log;
        FrontendSettings fe;
        ASSERT_EQ(read_frontend_settings(ctx.get(), keys, "kit", fe), AURALITH_STATUS_OK);
        MelFrontend mel;
        // Starts as false, so a true value afterwards must have been set by the build.
        bool built = false;
        ASSERT_EQ(build_mel_frontend(ctx.get(), nullptr, fe, "hann_symmetric", "per_feature", "kit", mel, built),
                  AURALITH_STATUS_OK);
        EXPECT_TRUE(built);
        EXPECT_EQ(mel.config.mel_scale, c.scale);
        // The scale comes from the table of cases, not from what was read, so reading and building
        // are both held to it.
        const std::vector<double> want = reference_filters(fe, c.reference_scale);
        ASSERT_EQ(mel.filterbank.size(), want.size());
        for (size_t i = 0; i < want.size(); ++i) {
            // The tolerance is absolute for weights up to 1 and relative above that.
            ASSERT_NEAR(mel.filterbank[i], want[i], 1e-6 * std::max(1.0, std::fabs(want[i]))) << i;
        }
        EXPECT_TRUE(log.lines().empty()) << log.joined();
    }
}

TEST(FrontendSettings, AnUnknownOrMistypedMelNormIsRefusedWithOneLine) {
    const struct {
        const char *name;
        fx::GgufFixture file;
        const char *line;
    } cases[] = {
        {"unknown scale", frontend_file().str("stt.frontend.mel_norm", "bark"),
         "kit: unsupported frontend mel_norm \"bark\" (only \"slaney\" and \"htk\")"},
        {"empty name", frontend_file().str("stt.frontend.mel_norm", ""),
         "kit: unsupported frontend mel_norm \"\" (only \"slaney\" and \"htk\")"},
        {"not a string", frontend_file().u32("stt.frontend.mel_norm", 1),
         "kit: optional KV \"stt.frontend.mel_norm\" has wrong type"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const fx::GgufPtr ctx = c.file.read_back();
        ASSERT_TRUE(ctx);
        LogCapture log;
        FrontendSettings fe;
        MelFrontend mel;
        bool built = false;
        // The two steps run in the order a loader needs, and the build is skipped once the read
        // has failed. The case passes whichever of them refuses the name, provided that the status
        // and the line are right.
        auralith_status s = read_frontend_settings(ctx.get(), FrontendKeys{}, "kit", fe);
        if (s == AURALITH_STATUS_OK) {
            s = build_mel_frontend(ctx.get(), nullptr, fe, "hann_symmetric", "per_feature", "kit", mel, built);
        }
        EXPECT_EQ(s, AURALITH_STATUS_GGUF_LOAD_ERROR);
        EXPECT_FALSE(built);
        // A refusal must not leave a half-built front end behind.
        EXPECT_TRUE(mel.filterbank.empty());
        const auto lines = log.lines();
        // Asserting the count first guards the index below, and it also catches the same error
        // being reported by both steps.
        ASSERT_EQ(lines.size(), 1u) << log.joined();
        EXPECT_EQ(lines[0].first, AURALITH_LOG_ERROR);
        EXPECT_EQ(lines[0].second, c.line);
    }
}

}  // namespace
