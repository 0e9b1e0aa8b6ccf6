// Whole windows for the Whisper-style encoder: the window a file's settings
// give, how many windows a clip fills and how its samples and features are
// laid out in them.
#include "blocks/whisper_windows.h"

#include <gtest/gtest.h>

#include <climits>
#include <vector>

namespace {

using auralith::FrontendSettings;
using auralith::FrontendWindow;

FrontendSettings settings(int32_t rate, int32_t hop, int32_t n_samples, int32_t chunk_length, int32_t nb_max_frames) {
    FrontendSettings fe;
    fe.sample_rate = rate;
    fe.hop_length = hop;
    fe.n_samples = n_samples;
    fe.chunk_length = chunk_length;
    fe.nb_max_frames = nb_max_frames;
    return fe;
}

TEST(WhisperWindows, WindowOfSettings) {
    struct Case {
        FrontendSettings fe;
        bool chunk_key;
        int32_t samples, frames;
    };
    const Case cases[] = {
        {settings(16000, 160, 0, 0, 0), true, 480000, 3000},      // 30 s by default
        {settings(16000, 160, 0, 10, 0), true, 160000, 1000},     // chunk_length
        {settings(16000, 160, 0, 10, 0), false, 480000, 3000},    // a family without the key
        {settings(16000, 160, 32000, 10, 0), true, 32000, 200},   // n_samples wins
        {settings(16000, 160, 32000, 0, 150), true, 32000, 150},  // nb_max_frames as given
        {settings(192000, 160, 0, INT32_MAX, 0), true, INT32_MAX, INT32_MAX / 160},
        {settings(16000, 0, 0, 0, 0), true, 480000, 0},
    };
    for (const Case &c : cases) {
        const FrontendWindow w = auralith::whisper_window_of(c.fe, 1500, c.chunk_key);
        EXPECT_EQ(w.n_samples, c.samples) << c.fe.chunk_length << " " << c.fe.n_samples;
        EXPECT_EQ(w.frames, c.frames) << c.fe.chunk_length << " " << c.fe.n_samples;
        EXPECT_EQ(w.frames_per_position, 2);
        EXPECT_EQ(w.positions, 1500);
    }
}

TEST(WhisperWindows, CountAndFill) {
    struct Case {
        int64_t n, window, windows;
        std::vector<int64_t> fills;  // windows 0 .. windows (one past the last)
    };
    const Case cases[] = {
        {0, 4, 1, {0, 0}},    {1, 4, 1, {1, 0}},        {4, 4, 1, {4, 0}},
        {5, 4, 2, {4, 1, 0}}, {12, 4, 3, {4, 4, 4, 0}}, {480001, 480000, 2, {480000, 1, 0}},
        {5, 0, 0, {0}},       {-1, 4, 0, {0}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.n << " / " << c.window);
        EXPECT_EQ(auralith::whisper_window_count(c.n, c.window), c.windows);
        for (size_t w = 0; w < c.fills.size(); ++w) {
            EXPECT_EQ(auralith::whisper_window_fill(c.n, c.window, int64_t(w)), c.fills[w]) << w;
        }
    }
}

TEST(WhisperWindows, SamplesPaddedToWholeWindows) {
    const std::vector<float> clip = {1, 2, 3, 4, 5};
    std::vector<float> out = {9};
    EXPECT_EQ(auralith::whisper_pad_windows(clip.data(), 5, 4, out), 2);
    EXPECT_EQ(out, (std::vector<float>{1, 2, 3, 4, 5, 0, 0, 0}));
    EXPECT_EQ(auralith::whisper_pad_windows(clip.data(), 4, 4, out), 1);
    EXPECT_EQ(out, (std::vector<float>{1, 2, 3, 4}));
    EXPECT_EQ(auralith::whisper_pad_windows(clip.data(), 5, 0, out), 0);
    EXPECT_TRUE(out.empty());
}

// Mel-major rows become frame-major windows; frames the front end did not
// give are silence, frames beyond the windows are left out.
TEST(WhisperWindows, FeaturesFrameMajorInWindows) {
    // Two mels over three frames: value = 10 * mel + frame.
    const std::vector<float> mel = {0, 1, 2, 10, 11, 12};
    std::vector<float> out;
    ASSERT_TRUE(auralith::whisper_window_features(mel.data(), 2, 3, 2, 2, out));
    EXPECT_EQ(out, (std::vector<float>{0, 10, 1, 11, 2, 12, 0, 0}));
    ASSERT_TRUE(auralith::whisper_window_features(mel.data(), 2, 3, 2, 1, out));
    EXPECT_EQ(out, (std::vector<float>{0, 10, 1, 11}));
    EXPECT_FALSE(auralith::whisper_window_features(mel.data(), 2, 3, 0, 1, out));
    EXPECT_TRUE(out.empty());
    EXPECT_FALSE(auralith::whisper_window_features(nullptr, 2, 3, 2, 1, out));
}

}  // namespace
