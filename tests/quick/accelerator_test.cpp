// The accelerator grammar: everything the settings' capture can send parses; anything else does not. And
// the telling of a held key's repeats from new presses.
#include <gtest/gtest.h>

#include <vector>

#include "quick/quick_access.h"
#include "shell/global_shortcut.h"

using namespace vellicor::shell;

// Runs tables of cases through three pieces of the shortcut code: parse_accelerator, which turns
// text into a modifier mask and an X keysym or refuses it; trim_space; and PressTracker, which
// tells a new press from a repeat by its time and a repeat window. The loops put the case's text
// or name into the failure message. The press times are written into the steps, so no real
// keyboard or clock is involved.
TEST(Accelerator, ParsesWhatTheCaptureSendsAndNothingElse) {
    struct Case {
        const char *text;
        std::optional<Accelerator> expected;
    };
    // Function key n is 0xffbe + n - 1, so F13 adds 12 and F24 adds 23, while F0 and F25 fall
    // outside the accepted range. A capital letter in the text comes out as the lowercase keysym.
    const Case cases[] = {
        {"Ctrl+Alt+Shift+P", Accelerator{kCtrl | kAlt | kShift, 'p'}},
        {"Ctrl+Alt+Shift+K", Accelerator{kCtrl | kAlt | kShift, 'k'}},
        {"control+meta+space", Accelerator{kCtrl | kSuper, 0x20}},
        {"Super+F13", Accelerator{kSuper, 0xffbe + 12}},
        {"Alt+F24", Accelerator{kAlt, 0xffbe + 23}},
        {"Ctrl+7", Accelerator{kCtrl, '7'}},
        {"Ctrl+Shift+Up", Accelerator{kCtrl | kShift, 0xff52}},
        {"Alt+Left", Accelerator{kAlt, 0xff51}},
        {"Ctrl+Frobnicate", std::nullopt},
        {"Ctrl+Alt+", std::nullopt},
        {"P", std::nullopt},  // no modifier: it would take the key from every program
        {"Ctrl+Ctrl+P", std::nullopt},
        {"Ctrl+P+Alt", std::nullopt},
        {"Ctrl+F25", std::nullopt},
        {"Ctrl+F0", std::nullopt},
        {"Ctrl+Enter", std::nullopt},
        {"Hyper+P", std::nullopt},
        {"", std::nullopt},
        {"+", std::nullopt},
    };
    for (const auto &c : cases) EXPECT_EQ(parse_accelerator(c.text), c.expected) << c.text;
}

TEST(Accelerator, TrimsUnicodeSpaceAtBothEnds) {
    using vellicor::quick::trim_space;
    EXPECT_EQ(trim_space("  Ctrl+P\t\n"), "Ctrl+P");
    // The no-break, em and ideographic spaces take several bytes each in UTF-8, so trimming byte
    // by byte with isspace would leave them in place.
    EXPECT_EQ(trim_space("\u00a0\u2003Ctrl+P\u3000"), "Ctrl+P");
    EXPECT_EQ(trim_space("   "), "");
    EXPECT_EQ(trim_space("Ctrl + P"), "Ctrl + P");
}

TEST(PressTracker, RepeatsOnlyWithinTheServersRepeatTimingAndNeverAfterALostRelease) {
    using Kind = PressTracker::Kind;
    struct Step {
        enum { Press, Release } what;
        std::uint32_t time;
        std::uint32_t window;
        Kind expected;  // presses only
    };
    struct Case {
        const char *what;
        std::vector<Step> steps;
    };
    // wrap lies 256 below 2^32, so wrap + 700 is stored as 444; the gap is still 700, inside the
    // window of 800. The press after it comes 1300 later and counts as new.
    const std::uint32_t w = 800, wrap = 0xffffff00u;
    const Case cases[] = {
        {"held: a press, then repeats at the delay and the interval",
         {{Step::Press, 0, w, Kind::Press}, {Step::Press, 660, w, Kind::Repeat}, {Step::Press, 700, w, Kind::Repeat}}},
        {"pressed again after a release",
         {{Step::Press, 0, w, Kind::Press}, {Step::Release, 50, w, {}}, {Step::Press, 100, w, Kind::Press}}},
        {"the release went unseen: every later real press still counts",
         {{Step::Press, 0, w, Kind::Press},
          {Step::Press, 1500, w, Kind::Press},
          {Step::Press, 3000, w, Kind::Press},
          {Step::Press, 3660, w, Kind::Repeat}}},
        {"a key that does not repeat", {{Step::Press, 0, 0, Kind::Press}, {Step::Press, 10, 0, Kind::Press}}},
        {"across the server clock's wrap",
         {{Step::Press, wrap, w, Kind::Press},
          {Step::Press, wrap + 700, w, Kind::Repeat},
          {Step::Press, wrap + 2000, w, Kind::Press}}},
    };
    for (const auto &c : cases) {
        // A fresh tracker for each case, since it carries state from press to press.
        PressTracker keys;
        for (std::size_t i = 0; i < c.steps.size(); ++i) {
            const Step &s = c.steps[i];
            if (s.what == Step::Release) {
                EXPECT_TRUE(keys.release()) << c.what << " step " << i;
                EXPECT_FALSE(keys.release()) << c.what << ": a second release ends nothing";
            } else {
                EXPECT_EQ(keys.press(s.time, s.window), s.expected) << c.what << " step " << i;
            }
        }
    }
}
