// The log-mel front end against the double-precision reference, its edge
// cases, and its tables and kernels.
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <random>
#include <string>
#include <vector>

#include "audio/fft.h"
#include "audio/mel_frontend.h"
#include "mel_reference.h"

namespace {

using auralith::MelConfig;
using auralith::MelFrontend;

// The generator is seeded, so equal arguments give equal samples within one build. The standard
// does not fix the algorithm of normal_distribution, so the values may differ between standard
// libraries and should not be hard-coded. The tone's 0.07 radians per sample is about 178 Hz at 16
// kHz.
std::vector<float> noise(size_t n, unsigned seed) {
    std::mt19937 rng(seed);
    std::normal_distribution<float> dist(0.0f, 0.3f);
    std::vector<float> x(n);
    // A tone under the noise keeps the bands apart.
    for (size_t i = 0; i < n; ++i) x[i] = dist(rng) + 0.5f * std::sin(0.07f * static_cast<float>(i));
    return x;
}

// Copies the configuration field by field. A new MelConfig field that affects the output has to be
// added here as well, or the reference will compute with its own default. keep_frames is separate
// because the front end takes it as an argument of compute, not from its configuration.
reference::MelParams to_reference(const MelConfig &c, int keep_frames) {
    reference::MelParams p;
    p.sample_rate = c.sample_rate;
    p.n_mels = c.n_mels;
    p.n_fft = c.n_fft;
    p.win_length = c.win_length;
    p.hop_length = c.hop_length;
    p.pre_emphasis = c.pre_emphasis;
    p.f_min = c.f_min;
    p.f_max = c.f_max;
    p.pad_mode = c.pad_mode;
    p.window = c.window;
    p.normalize = c.normalize;
    p.global_log_mel_max = c.global_log_mel_max;
    // Widening the floats gives the reference the very same rounded weights. An empty table stays
    // empty, which leaves the filters to be computed from the scale and band.
    p.filterbank.assign(c.mel_filterbank.begin(), c.mel_filterbank.end());
    p.log_clamp_min = c.log_clamp_min;
    p.top_db = c.top_db;
    p.window_table.assign(c.window_table.begin(), c.window_table.end());
    p.ceil_frames = c.ceil_frames;
    p.keep_frames = keep_frames;
    p.mel_scale = c.mel_scale == auralith::MelScale::htk ? "htk" : "slaney";
    return p;
}

// Fixes the sizes and a band from 0 to 8000 Hz, half the sample rate. Window, padding,
// normalisation and the rest stay at the defaults of MelConfig, and the callers override them one
// by one.
MelConfig base_config(int n_fft, int win, int hop, int n_mels) {
    MelConfig c;
    c.sample_rate = 16000;
    c.n_mels = n_mels;
    c.n_fft = n_fft;
    c.win_length = win;
    c.hop_length = hop;
    c.f_min = 0.0f;
    c.f_max = 8000.0f;
    return c;
}

// One comparison with the reference. keep_frames goes both to compute and to the reference, so the
// two trim alike.
struct RefCase {
    const char *name;
    MelConfig config;
    size_t n_samples;
    int keep_frames;
};

// The pow2 cases use an n_fft of 512 or 256. In the odd_path names "odd" means not a power of two:
// 400 is even, yet it takes the other transform.
std::vector<RefCase> reference_cases() {
    std::vector<RefCase> cases;
    // The configuration is passed by value, so each case keeps a snapshot. Edits to c carry over
    // into the cases after it until base_config replaces it: the second case still has the
    // periodic window of the first.
    auto add = [&](const char *name, MelConfig c, size_t n = 3200, int keep = 0) {
        cases.push_back({name, c, n, keep});
    };
    MelConfig c = base_config(512, 400, 160, 40);
    c.window = "hann_periodic";
    add("pow2_reflect_per_feature", c);
    c.pre_emphasis = 0.97f;
    c.log_clamp_min = 1e-5f;
    add("pow2_preemphasis_clamp", c);
    c = base_config(400, 400, 160, 32);
    add("odd_path_reflect_per_feature", c);
    c.pad_mode = "constant";
    c.pre_emphasis = 0.97f;
    add("odd_path_constant", c);
    // An odd n_fft: the last frame reaches one sample past the reflected tail.
    c = base_config(401, 400, 160, 16);
    // 1600 samples are ten whole hops. With 200 reflected samples on each side there are 2000,
    // while the last frame starts at 1600 and needs 401, one more than remain.
    add("odd_n_fft_whole_hops", c, 1600);
    c = base_config(400, 320, 160, 32);
    c.pad_mode = "none";
    c.normalize = "none";
    // 3211 is not a multiple of the hop, so without padding some samples at the end belong to no
    // full frame.
    add("odd_path_pad_none", c, 3211);
    c = base_config(256, 200, 80, 24);
    c.pad_mode = "none";
    c.window = "hamming_periodic";
    c.normalize = "none";
    add("pow2_pad_none_hamming", c, 2000);
    c = base_config(512, 400, 160, 40);
    c.normalize = "per_utterance";
    add("per_utterance", c);
    // The same configuration twice: once with the default number of kept frames and once with
    // seven requested explicitly.
    add("per_utterance_keep", c, 3200, 7);
    c.normalize = "global";
    c.ceil_frames = true;
    add("global_ceil", c, 3205);
    c = base_config(400, 400, 160, 32);
    c.normalize = "sentence_mean";
    c.top_db = 30.0f;
    add("sentence_mean_top_db", c);
    c = base_config(512, 400, 160, 16);
    c.normalize = "none";
    // The table is shorter than both the window length and n_fft, and it rises steadily from 0.25
    // to about 0.85, so a shifted or reversed placement would change the result.
    c.window_table.assign(300, 0.0f);
    for (int i = 0; i < 300; ++i) c.window_table[i] = 0.25f + 0.002f * static_cast<float>(i);
    c.mel_filterbank.assign(16 * 257, 0.0f);
    // Filter m covers the 16 bins from 4 + 15m to 19 + 15m, so neighbours share one bin: 4 to 19,
    // then 19 to 34. The last one ends at bin 244, inside the 257 bins of a 512-point transform.
    // The uneven weights make a misplaced row or bin visible.
    for (int m = 0; m < 16; ++m)
        for (int k = 4 + 15 * m; k < 20 + 15 * m && k < 257; ++k) c.mel_filterbank[m * 257 + k] = 0.01f * (k % 7 + 1);
    add("tables_from_file", c);
    c = base_config(512, 400, 160, 40);
    c.mel_scale = auralith::MelScale::htk;
    add("pow2_htk", c);
    c = base_config(400, 400, 160, 32);
    c.mel_scale = auralith::MelScale::htk;
    // This case combines the HTK scale with a narrowed band and constant padding on the path for
    // sizes that are not powers of two.
    c.pad_mode = "constant";
    c.f_min = 20.0f;
    c.f_max = 7600.0f;
    add("odd_path_htk_band", c);
    return cases;
}

TEST(Frontend, MatchesReference) {
    for (const RefCase &rc : reference_cases()) {
        SCOPED_TRACE(rc.name);
        MelFrontend fe;
        mel_frontend_init(fe, rc.config);
        const std::vector<float> x = noise(rc.n_samples, 7);
        std::vector<float> out;
        int32_t mels = 0, frames = 0;
        ASSERT_EQ(fe.compute(x.data(), x.size(), out, mels, frames, 3, rc.keep_frames), 0);
        std::vector<double> want;
        int want_frames = 0;
        // The reference must accept the input too; its frame count and size are then compared
        // before any value is.
        ASSERT_TRUE(reference::log_mel(to_reference(rc.config, rc.keep_frames), x, want, want_frames));
        ASSERT_EQ(mels, rc.config.n_mels);
        ASSERT_EQ(frames, want_frames);
        ASSERT_EQ(out.size(), want.size());
        double worst = 0;
        for (size_t i = 0; i < out.size(); ++i) {
            // This has to come before the maximum below: std::max(worst, NaN) returns worst, so a
            // NaN would otherwise disappear from the comparison.
            ASSERT_TRUE(std::isfinite(out[i])) << i;
            // The error is relative for values beyond 1 in magnitude and absolute below, so that
            // log values near zero do not inflate it.
            worst = std::max(worst, std::fabs(out[i] - want[i]) / std::max(1.0, std::fabs(want[i])));
        }
        EXPECT_LT(worst, 1e-4);
    }
}

TEST(Frontend, ThreadCountDoesNotChangeTheResult) {
    // One size for each transform path.
    for (int n_fft : {512, 400}) {
        SCOPED_TRACE(n_fft);
        MelFrontend fe;
        mel_frontend_init(fe, base_config(n_fft, 400, 160, 40));
        const std::vector<float> x = noise(16000, 3);
        std::vector<float> one, eight;
        int32_t m = 0, f1 = 0, f8 = 0;
        ASSERT_EQ(fe.compute(x.data(), x.size(), one, m, f1, 1, 0), 0);
        ASSERT_EQ(fe.compute(x.data(), x.size(), eight, m, f8, 8, 0), 0);
        EXPECT_EQ(f1, f8);
        // The comparison is exact, not within a tolerance: splitting the 100 hops over eight
        // threads may not change the order of any floating-point sum that reaches the output.
        EXPECT_EQ(one, eight);
    }
}

TEST(Frontend, FrameCountsAndRefusals) {
    // A status of 0 is success and 1 a refusal. For a refusal the frames column is not used.
    struct Case {
        const char *name;
        const char *pad_mode;
        bool ceil;
        const char *normalize;
        size_t n;
        int keep;
        int status;
        int frames;
    };
    // n_fft 512 (h = 256), hop 160.
    const Case cases[] = {
        {"reflect one short of h+1", "reflect", false, "per_feature", 256, 0, 1, 0},
        {"reflect at h+1", "reflect", false, "per_feature", 257, 0, 0, 2},
        {"empty reflect", "reflect", false, "per_feature", 0, 0, 1, 0},
        {"empty constant ceil", "constant", true, "per_feature", 0, 0, 1, 0},
        {"ceil on whole hops", "constant", true, "none", 480, 0, 0, 3},
        {"floor on whole hops", "constant", false, "none", 480, 0, 0, 4},
        {"per_utterance default keep", "reflect", false, "per_utterance", 1600, 0, 0, 10},
        {"per_utterance keep all", "reflect", false, "per_utterance", 1600, 11, 0, 11},
        {"per_utterance keep too many", "reflect", false, "per_utterance", 1600, 12, 1, 0},
        {"none shorter than window", "none", false, "per_feature", 399, 0, 1, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        MelConfig cfg = base_config(512, 400, 160, 8);
        cfg.pad_mode = c.pad_mode;
        cfg.ceil_frames = c.ceil;
        cfg.normalize = c.normalize;
        MelFrontend fe;
        mel_frontend_init(fe, cfg);
        // At least one sample is allocated so that data() is not null for an empty input. The
        // count passed to compute is still c.n, so the refusal comes from the length, and the null
        // pointer is tried separately at the end.
        const std::vector<float> x = noise(std::max<size_t>(c.n, 1), 5);
        // Marker values: a refused call must leave the output vector and the frame count as they
        // were.
        std::vector<float> out = {42.0f};
        int32_t mels = -1, frames = -1;
        EXPECT_EQ(fe.compute(x.data(), c.n, out, mels, frames, 2, c.keep), c.status);
        if (c.status == 0) {
            EXPECT_EQ(frames, c.frames);
            EXPECT_EQ(out.size(), static_cast<size_t>(8 * c.frames));
        } else {
            EXPECT_EQ(out, std::vector<float>{42.0f});
            EXPECT_EQ(frames, -1);
        }
    }
    MelFrontend fe;
    mel_frontend_init(fe, base_config(512, 400, 160, 8));
    std::vector<float> out;
    int32_t m = 0, f = 0;
    // A null pointer with a nonzero count is refused with the same status.
    EXPECT_EQ(fe.compute(nullptr, 1000, out, m, f, 1, 0), 1);
}

// The reflection does not repeat the edge sample: with a one-tap window at
// index 0 and a filter on bin 0, the first frame's energy is y[h]^2.
TEST(Frontend, ReflectionStartsAtTheSampleAfterTheEdge) {
    MelConfig cfg = base_config(512, 512, 160, 1);
    cfg.normalize = "none";
    cfg.window_table.assign(512, 0.0f);
    cfg.window_table[0] = 1.0f;
    cfg.mel_filterbank.assign(257, 0.0f);
    cfg.mel_filterbank[0] = 1.0f;
    MelFrontend fe;
    mel_frontend_init(fe, cfg);
    // 257 samples is the shortest input that reflection accepts. The first frame begins 256
    // samples before the signal, at the mirror image of x[256]; if the edge were repeated, it
    // would begin with x[255].
    const std::vector<float> x = noise(257, 12);
    std::vector<float> out;
    int32_t m = 0, f = 0;
    ASSERT_EQ(fe.compute(x.data(), x.size(), out, m, f, 1, 0), 0);
    ASSERT_EQ(f, 2);
    const double y = x[256];
    // With a single nonzero sample in the frame, each bin has the power y * y, and bin 0 passes it
    // on with weight 1. The 2^-24 is the offset added inside the logarithm.
    EXPECT_NEAR(out[0], std::log(y * y + std::ldexp(1.0, -24)), 1e-5);
}

TEST(Frontend, UnnormalisedPaddingColumnsAreZeroed) {
    for (bool ceil : {false, true}) {
        // Ten whole hops, and ten hops with 50 samples over.
        for (size_t n : {1600u, 1650u}) {
            SCOPED_TRACE(std::to_string(n) + (ceil ? " ceil" : ""));
            MelConfig cfg = base_config(512, 400, 160, 8);
            cfg.normalize = "none";
            cfg.ceil_frames = ceil;
            MelFrontend fe;
            mel_frontend_init(fe, cfg);
            const std::vector<float> x = noise(n, 9);
            std::vector<float> out;
            int32_t m = 0, f = 0;
            ASSERT_EQ(fe.compute(x.data(), n, out, m, f, 1, 0), 0);
            // Both lengths have 10 valid frames. The floor rule makes 11 frames for each, so the
            // last is padding; the ceil rule makes 10 for 1600 samples and 11 for 1650.
            const int valid = static_cast<int>(n / 160);
            const bool last_zeroed = valid < f;
            EXPECT_EQ(last_zeroed, !ceil || n % 160 != 0);
            for (int r = 0; r < m; ++r) {
                // The output is mel-major, one row of f frames for each mel. The last valid column
                // is checked too, so zeroing one column too many is caught.
                EXPECT_NE(out[r * f + valid - 1], 0.0f);
                if (last_zeroed) EXPECT_EQ(out[r * f + f - 1], 0.0f);
            }
        }
    }
}

TEST(Frontend, EmptyBandTakesTheLogFloor) {
    struct Case {
        int n_fft;
        const char *normalize;
        float clamp;
        double floor;
    };
    // The floors are log(2^-24), about -16.64, and log(1e-3), about -6.91. Where the clamp
    // applies, it replaces the 2^-24 offset: adding both would move the logarithm by about 6e-5,
    // more than the tolerance. A clamp of 0 means the offset is used.
    const Case cases[] = {
        {400, "none", 1e-3f, std::log(std::ldexp(1.0, -24))},  // the odd path ignores the clamp
        {512, "none", 1e-3f, std::log(1e-3)},
        {512, "none", 0.0f, std::log(std::ldexp(1.0, -24))},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.n_fft);
        MelConfig cfg = base_config(c.n_fft, 400, 160, 2);
        cfg.normalize = c.normalize;
        cfg.log_clamp_min = c.clamp;
        const int bins = c.n_fft / 2 + 1;
        cfg.mel_filterbank.assign(2 * bins, 0.0f);
        cfg.mel_filterbank[bins + 10] = 1.0f;  // row 0 stays empty
        MelFrontend fe;
        mel_frontend_init(fe, cfg);
        // Bands are half-open, and an all-zero row is stored as 0 to 0. A band may begin before
        // its first weight: the only weight, at bin 10, is expected to give 8 to 11.
        EXPECT_EQ(fe.band_start[0], 0);
        EXPECT_EQ(fe.band_end[0], 0);
        EXPECT_EQ(fe.band_start[1], 8);
        EXPECT_EQ(fe.band_end[1], 11);
        const std::vector<float> x = noise(1600, 1);
        std::vector<float> out;
        int32_t m = 0, f = 0;
        ASSERT_EQ(fe.compute(x.data(), x.size(), out, m, f, 1, 0), 0);
        // Index 0 is the first frame of mel 0, the row without weights, so the signal has no
        // influence on it.
        EXPECT_NEAR(out[0], c.floor, 1e-5);
    }
    MelConfig cfg = base_config(512, 400, 160, 2);
    cfg.normalize = "per_utterance";
    // With no weight in either row, every value lies at the floor of per_utterance: -10, then
    // shifted by 4 and scaled by a quarter, which gives -1.5.
    cfg.mel_filterbank.assign(2 * 257, 0.0f);
    MelFrontend fe;
    mel_frontend_init(fe, cfg);
    const std::vector<float> x = noise(1600, 1);
    std::vector<float> out;
    int32_t m = 0, f = 0;
    ASSERT_EQ(fe.compute(x.data(), x.size(), out, m, f, 1, 0), 0);
    EXPECT_FLOAT_EQ(out[0], (-10.0f + 4.0f) * 0.25f);
}

TEST(Frontend, TopDbBoundsTheRangeBeforeTheMean) {
    MelConfig cfg = base_config(400, 400, 160, 32);
    cfg.normalize = "sentence_mean";
    // Subtracting a row's mean does not change the distance between its smallest and largest
    // value, so the 80 set here can still be measured on the normalised output.
    cfg.top_db = 80.0f;
    MelFrontend fe;
    mel_frontend_init(fe, cfg);
    std::vector<float> x = noise(4000, 2);
    for (size_t i = 2000; i < x.size(); ++i) x[i] = 0.0f;  // silence: far below the speech
    std::vector<float> out;
    int32_t m = 0, f = 0;
    ASSERT_EQ(fe.compute(x.data(), x.size(), out, m, f, 1, 0), 0);
    // Within a row the spread is what the range limit leaves.
    for (int r = 0; r < m; ++r) {
        float lo = INFINITY, hi = -INFINITY;
        for (int t = 0; t < f; ++t) {
            lo = std::min(lo, out[r * f + t]);
            hi = std::max(hi, out[r * f + t]);
        }
        // The small allowance covers float rounding in the subtraction of the mean.
        EXPECT_LE(hi - lo, 80.0f + 1e-3f);
    }
}

// One frame of standardisation has no spread: its value is 0, never NaN.
TEST(Frontend, SingleFrameStandardisationIsZero) {
    struct Case {
        const char *pad_mode;
        size_t n;
        int frames;
    };
    // Without padding, 400 samples fill exactly one window. With constant padding, 200 samples
    // give two frames but only 200 / 160 = 1 valid one, so the statistics again rest on a single
    // frame and the other is padding.
    const Case cases[] = {{"none", 400, 1}, {"constant", 200, 2}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.pad_mode);
        MelConfig cfg = base_config(400, 400, 160, 8);
        cfg.pad_mode = c.pad_mode;
        MelFrontend fe;
        mel_frontend_init(fe, cfg);
        const std::vector<float> x = noise(c.n, 4);
        std::vector<float> out;
        int32_t m = 0, f = 0;
        ASSERT_EQ(fe.compute(x.data(), c.n, out, m, f, 1, 0), 0);
        ASSERT_EQ(f, c.frames);
        // This also rejects NaN, which compares unequal to everything.
        for (float v : out) EXPECT_EQ(v, 0.0f);
    }
}

TEST(Frontend, TrimDropsFramesPastTheAudio) {
    MelConfig cfg = base_config(512, 400, 160, 3);
    cfg.normalize = "none";
    MelFrontend fe;
    mel_frontend_init(fe, cfg);
    std::vector<float> feats(3 * 5);
    // Each element holds its own index, so the result shows which elements were kept and where
    // they moved.
    for (size_t i = 0; i < feats.size(); ++i) feats[i] = static_cast<float>(i);
    EXPECT_EQ(mel_trim_frames(fe, feats, 5, 800), 5);  // 800/160 = 5: nothing to drop
    EXPECT_EQ(feats.size(), 15u);
    // 650 / 160 rounds down to 4, so column 4 goes, with the values 4, 9 and 14. The rows are
    // closed up in place, which is why every row after the first moves.
    EXPECT_EQ(mel_trim_frames(fe, feats, 5, 650), 4);
    EXPECT_EQ(feats, (std::vector<float>{0, 1, 2, 3, 5, 6, 7, 8, 10, 11, 12, 13}));
}

TEST(FrontendTables, Windows) {
    // A window of 400 in 512 points starts at (512 - 400) / 2 = 56 and peaks at 56 + 200 = 256.
    // Index 56 is zero as well, because the Hann window itself starts from zero.
    auto w = auralith::build_analysis_window(512, 400, "hann_periodic", "reflect", {});
    for (int i = 0; i < 56; ++i) EXPECT_EQ(w[i], 0.0);
    for (int i = 456; i < 512; ++i) EXPECT_EQ(w[i], 0.0);
    EXPECT_EQ(w[56], 0.0);
    EXPECT_GT(w[57], 0.0);
    EXPECT_NEAR(w[256], 1.0, 1e-12);

    // The symmetric form reaches zero at both ends. The periodic one would do so only at index
    // 400, one past its last element, so its element 399 stays above zero.
    auto sym = auralith::build_analysis_window(400, 400, "hann_symmetric", "reflect", {});
    EXPECT_NEAR(sym[0], 0.0, 1e-15);
    EXPECT_NEAR(sym[399], 0.0, 1e-15);
    auto per = auralith::build_analysis_window(400, 400, "hann_periodic", "reflect", {});
    EXPECT_EQ(per[0], 0.0);
    EXPECT_GT(per[399], 0.0);

    // A one-tap symmetric window passes the sample instead of dividing by zero.
    auto one = auralith::build_analysis_window(4, 1, "hann", "reflect", {});
    // The single tap lands at (4 - 1) / 2 = 1, rounded down.
    EXPECT_EQ(one, (std::vector<double>{0.0, 1.0, 0.0, 0.0}));

    // A table takes precedence over the window name. It starts where a window of win_length 4
    // would, at (8 - 4) / 2 = 2, and not where its own two elements would be centred. With
    // pad_mode "none" it starts at index 0 instead.
    const std::vector<float> table = {0.5f, 0.25f};
    auto centred = auralith::build_analysis_window(8, 4, "ignored", "reflect", table);
    EXPECT_EQ(centred, (std::vector<double>{0, 0, 0.5, 0.25, 0, 0, 0, 0}));
    auto left = auralith::build_analysis_window(8, 4, "ignored", "none", table);
    EXPECT_EQ(left, (std::vector<double>{0.5, 0.25, 0, 0, 0, 0, 0, 0}));
    auto computed_none = auralith::build_analysis_window(8, 4, "hann_periodic", "none", {});
    EXPECT_EQ(computed_none[0], 0.0);
    EXPECT_GT(computed_none[3], 0.0);  // a computed window stays centred
}

TEST(FrontendTables, SlaneyFilterbankMatchesReference) {
    reference::MelParams p;
    p.sample_rate = 16000;
    p.n_fft = 512;
    p.n_mels = 80;
    p.f_min = 0;
    p.f_max = 8000;
    const std::vector<double> want = reference::slaney_filters(p);
    const std::vector<float> got = auralith::build_slaney_filterbank(16000, 512, 80, 0.0f, 8000.0f);
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < got.size(); ++i) ASSERT_NEAR(got[i], want[i], 1e-6 * std::max(1.0, std::fabs(want[i]))) << i;
    // Bins are 16000 / 512 = 31.25 Hz apart, so bin 0 sits on the lower edge of the first triangle
    // and has no weight, while bin 1 is already on its slope.
    EXPECT_EQ(got[0], 0.0f);  // f_min = 0: the first band rises from bin 0
    EXPECT_GT(got[1], 0.0f);
}

// Both scales, computed by the tables and by the front end, against the
// formulas; the two scales must not give the same filters.
TEST(FrontendTables, MelFilterbankMatchesReferenceOnBothScales) {
    using auralith::MelScale;
    const struct {
        const char *name;
        MelScale scale;
        int sample_rate, n_fft, n_mels;
        float f_min, f_max;
    } cases[] = {
        {"slaney 80 of 512", MelScale::slaney, 16000, 512, 80, 0.0f, 8000.0f},
        {"htk 80 of 512", MelScale::htk, 16000, 512, 80, 0.0f, 8000.0f},
        {"htk 128 of 400", MelScale::htk, 16000, 400, 128, 0.0f, 8000.0f},
        {"slaney band 20-3800 Hz at 8 kHz", MelScale::slaney, 8000, 256, 23, 20.0f, 3800.0f},
        {"htk band 20-3800 Hz at 8 kHz", MelScale::htk, 8000, 256, 23, 20.0f, 3800.0f},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Window and hop lengths play no part in the filters and only complete the configuration.
        // The rate and band set by base_config must be replaced, as some cases run at 8 kHz.
        MelConfig mc = base_config(c.n_fft, c.n_fft, c.n_fft / 4, c.n_mels);
        mc.sample_rate = c.sample_rate;
        mc.f_min = c.f_min;
        mc.f_max = c.f_max;
        mc.mel_scale = c.scale;
        const std::vector<double> want = reference::mel_filters(to_reference(mc, 0));
        const std::vector<float> got =
            auralith::build_mel_filterbank(c.scale, c.sample_rate, c.n_fft, c.n_mels, c.f_min, c.f_max);
        MelFrontend fe;
        mel_frontend_init(fe, mc);
        ASSERT_EQ(got.size(), want.size());
        // The front end has to hold the very table that the builder returns, so this is an exact
        // comparison; only the double-precision reference gets a tolerance.
        ASSERT_EQ(fe.filterbank, got);
        double peak = 0;
        for (size_t i = 0; i < got.size(); ++i) {
            ASSERT_NEAR(got[i], want[i], 1e-6 * std::max(1.0, std::fabs(want[i]))) << i;
            peak = std::max(peak, want[i]);
        }
        // HTK triangles rise to 1; Slaney's are scaled to unit area, far below.
        if (c.scale == MelScale::htk) {
            EXPECT_GT(peak, 0.5);
            EXPECT_LE(peak, 1.0);
        } else {
            EXPECT_LT(peak, 0.1);
        }
        const MelScale other = c.scale == MelScale::htk ? MelScale::slaney : MelScale::htk;
        // Both tables have the same size, so this inequality comes from the weights and shows that
        // the scale argument takes effect.
        EXPECT_NE(auralith::build_mel_filterbank(other, c.sample_rate, c.n_fft, c.n_mels, c.f_min, c.f_max), got);
    }
}

TEST(FrontendTables, KernelsMatchThePlainTransform) {
    // 512 runs through the radix-2 kernel; 400 and 48 are not powers of two and go through the
    // table-driven one.
    for (int n : {512, 400, 48}) {
        SCOPED_TRACE(n);
        std::mt19937 rng(n);
        std::uniform_real_distribution<double> dist(-1, 1);
        std::vector<double> x(n);
        for (double &v : x) v = dist(rng);
        const std::vector<double> want = reference::power_spectrum(x);
        std::vector<double> got(n / 2 + 1);
        if (auralith::is_power_of_two(n)) {
            // This transform works in place, so the real samples are first copied into complex
            // values.
            std::vector<std::complex<double>> z(x.begin(), x.end());
            auralith::fft_radix2(z.data(), n);
            for (int k = 0; k <= n / 2; ++k) got[k] = std::norm(z[k]);
        } else {
            std::vector<float> c, s;
            auralith::build_fft_tables(n, c, s);
            ASSERT_EQ(c.size(), static_cast<size_t>(n));
            // Only the first n inputs are filled and only n / 2 + 1 outputs are read, but the
            // buffers hold 2n and 4n elements. The 400-point call below keeps the same proportions
            // with 800 and 1600.
            std::vector<float> in(2 * n);
            for (int i = 0; i < n; ++i) in[i] = static_cast<float>(x[i]);
            std::vector<std::complex<float>> out(4 * n);
            auralith::mel_fft_f32(in.data(), n, out.data(), c.data(), s.data(), n);
            for (int k = 0; k <= n / 2; ++k) got[k] = std::norm(std::complex<double>(out[k]));
        }
        // For real input the upper half of the spectrum mirrors the lower, so comparing bins 0 to
        // n / 2 covers it all.
        for (int k = 0; k <= n / 2; ++k) EXPECT_NEAR(got[k], want[k], 1e-4 * std::max(1.0, want[k])) << k;
    }
    // A constant frame of ones puts n^2 into bin 0 and nothing elsewhere.
    std::vector<float> c, s;
    auralith::build_fft_tables(400, c, s);
    std::vector<float> in(800, 0.0f);
    std::fill(in.begin(), in.begin() + 400, 1.0f);
    std::vector<std::complex<float>> out(1600);
    auralith::mel_fft_f32(in.data(), 400, out.data(), c.data(), s.data(), 400);
    // 400 ones sum to 400, and 400 squared is 160000. The wide tolerance allows for
    // single-precision rounding at that size.
    EXPECT_NEAR(std::norm(out[0]), 160000.0, 1.0);
    for (int k = 1; k <= 200; ++k) EXPECT_NEAR(std::norm(out[k]), 0.0, 1e-6);
    std::vector<float> none_c, none_s;
    // For a power of two no tables are built, since fft_radix2 takes none.
    auralith::build_fft_tables(512, none_c, none_s);
    EXPECT_TRUE(none_c.empty());
}

}  // namespace
