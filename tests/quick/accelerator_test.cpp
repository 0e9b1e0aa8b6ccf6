// The accelerator grammar: everything the settings' capture can send parses; anything else does not.
#include <gtest/gtest.h>

#include "quick/quick_access.h"
#include "shell/global_shortcut.h"

using namespace vellicor::shell;

TEST(Accelerator, ParsesWhatTheCaptureSendsAndNothingElse) {
    struct Case {
        const char *text;
        std::optional<Accelerator> expected;
    };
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
    EXPECT_EQ(trim_space("\u00a0\u2003Ctrl+P\u3000"), "Ctrl+P");
    EXPECT_EQ(trim_space("   "), "");
    EXPECT_EQ(trim_space("Ctrl + P"), "Ctrl + P");
}
