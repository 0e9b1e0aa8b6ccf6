// Turning a recording into what the engine hears: one channel, 16 kHz, silence trimmed, refusals.
#include <gtest/gtest.h>

#include "speech/transcribe.h"

using namespace vellicor;
using namespace vellicor::speech;

namespace {

// Frames of 320 samples: `loud` frames at full tone from frame `at`, the rest near-silent.
std::vector<float> frames(std::size_t total, std::size_t at, std::size_t loud) {
    // The quiet part is 0.0001 rather than zero, so the trimming is tried on a faint signal
    // instead of digital silence.
    std::vector<float> x(total * 320, 0.0001f);
    // The sign flips with every sample, so a loud frame has amplitude 0.5 and mean zero. The
    // caller keeps at + loud within total, as the index is not checked.
    for (std::size_t f = at; f < at + loud; ++f)
        for (std::size_t i = 0; i < 320; ++i) x[f * 320 + i] = (i % 2 ? 0.5f : -0.5f);
    return x;
}

// Returns the kind of error, or nullopt when the audio was accepted, so one table can hold both
// outcomes.
std::optional<ErrorKind> refusal(const CapturedAudio &a) {
    auto r = prepare_audio(a);
    if (auto *e = std::get_if<CommandError>(&r)) return e->kind;
    return std::nullopt;
}

}  // namespace

TEST(AudioPrep, DownmixDropsTheIncompleteFrame) {
    const std::vector<float> stereo = {1, 3, 2, 4, 0, 0, 5, 7, 9};
    // Nine samples make four pairs: (1+3)/2 = 2, (2+4)/2 = 3, 0 and (5+7)/2 = 6. The trailing 9
    // has no partner and is dropped.
    EXPECT_EQ(downmix(stereo, 2), (std::vector<float>{2, 3, 0, 6}));
    EXPECT_EQ(downmix(stereo, 1), stereo);
    // A channel count of zero passes the samples through like mono.
    EXPECT_EQ(downmix(stereo, 0), stereo);
}

TEST(AudioPrep, ResamplesDownByMeansAndUpByInterpolation) {
    // 48000 / 16000 = 3, so each output is the mean of three inputs: 2 from 1, 2, 3 and 5 from 4,
    // 5, 6. The lone 7 fills no group.
    EXPECT_EQ(resample_16k({1, 2, 3, 4, 5, 6, 7}, 48000), (std::vector<float>{2, 5}));
    // Doubling the rate puts midpoints 1 and 3 between the inputs. Nothing follows the last input,
    // so its value is repeated.
    EXPECT_EQ(resample_16k({0, 2, 4}, 8000), (std::vector<float>{0, 1, 2, 3, 4, 4}));
    EXPECT_EQ(resample_16k({1, 2}, 16000), (std::vector<float>{1, 2}));
}

TEST(AudioPrep, LengthAndVoicedTimeDecideTheRefusals) {
    auto at16k = [](std::vector<float> s) { return CapturedAudio{std::move(s), 16000, 1}; };
    std::vector<float> tone_8000(8000), tone_7999(7999);
    for (std::size_t i = 0; i < 8000; ++i) tone_8000[i] = (i % 2 ? 0.5f : -0.5f);
    std::copy(tone_8000.begin(), tone_8000.begin() + 7999, tone_7999.begin());
    struct Case {
        const char *what;
        CapturedAudio audio;
        std::optional<ErrorKind> want;
    };
    // 8,000 samples are half a second at 16 kHz, the shortest length accepted. The even tone is as
    // loud as the loud frames below and still counts as no speech, so amplitude alone does not
    // decide. Fifteen voiced frames are 4,800 samples or 0.3 s and too few; sixteen are enough.
    const std::vector<Case> cases = {
        {"nothing", at16k({}), ErrorKind::TooShort},
        {"7,999 samples", at16k(tone_7999), ErrorKind::TooShort},
        {"8,000 samples, all one loudness", at16k(tone_8000), ErrorKind::NoSpeech},
        {"one loud frame", at16k(frames(60, 20, 1)), ErrorKind::NoSpeech},
        {"15 loud frames", at16k(frames(60, 20, 15)), ErrorKind::NoSpeech},
        {"16 loud frames", at16k(frames(60, 20, 16)), std::nullopt},
    };
    for (const auto &c : cases) EXPECT_EQ(refusal(c.audio), c.want) << c.what;
}

TEST(AudioPrep, TrimsToTheMarginsAroundTheVoicedFrames) {
    struct Case {
        std::size_t total, at, loud, begin, end;
    };
    // The margin is 15 frames, or 4,800 samples, on both sides: the first row keeps 8000 to 24000.
    // The second has no room before the speech and the third too little after it, so they stop at
    // the recording's ends.
    for (const Case &c : {Case{100, 40, 20, (40 - 15) * 320, 60 * 320 + 4800}, Case{100, 0, 20, 0, 20 * 320 + 4800},
                          Case{60, 40, 20, 25 * 320, 60 * 320}}) {
        const auto x = frames(c.total, c.at, c.loud);
        auto r = prepare_audio({x, 16000, 1});
        ASSERT_TRUE(std::holds_alternative<Prepared>(r));
        const auto &p = std::get<Prepared>(r);
        EXPECT_EQ(p.samples,
                  std::vector<float>(x.begin() + std::ptrdiff_t(c.begin), x.begin() + std::ptrdiff_t(c.end)));
        // The duration counts the whole recording, not the trimmed part: 100 frames give 2 s.
        EXPECT_FLOAT_EQ(p.audio_secs, float(c.total * 320) / 16000.0f);
    }
}
