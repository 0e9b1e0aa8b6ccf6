/*
 * Checks where the engine's log lines land: on stderr while no callback is set, and in the
 * callback instead once one is. The callback is shared state, so a test that sets one puts it back
 * to null, directly or through LogCapture, before it ends. Stderr is captured before any callback
 * is set, so a line that leaked past the callback would show up.
 */
#include "runtime/log.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "auralith.h"
#include "log_capture.h"

namespace {

TEST(Log, LongLinesAreCutAt1023CharactersOnStderr) {
    const std::string message(2000, 'x');
    testing::internal::CaptureStderr();
    auralith_log(AURALITH_LOG_INFO, "%s", message.c_str());
    auralith_log(AURALITH_LOG_WARN, "auralith_run: %d", 7);
    const std::string err = testing::internal::GetCapturedStderr();
    // Of the 2000 characters 1023 remain, and the newline comes on top of them. The next line
    // starts fresh, with no level printed in front.
    EXPECT_EQ(err, std::string(1023, 'x') + "\n" + "auralith_run: 7\n");
}

TEST(Log, CallbackReceivesLinesInsteadOfStderr) {
    testing::internal::CaptureStderr();
    {
        LogCapture capture;
        auralith_log(AURALITH_LOG_ERROR, "tokenizer.load: %s", "bad");
        auralith_log(AURALITH_LOG_DEBUG, "%s", std::string(1500, 'y').c_str());
        const auto lines = capture.lines();
        ASSERT_EQ(lines.size(), 2u);
        EXPECT_EQ(lines[0], std::make_pair(3, std::string("tokenizer.load: bad")));
        EXPECT_EQ(lines[1].first, 4);
        // The same limit holds on the callback's path: 1500 characters arrive as 1023.
        EXPECT_EQ(lines[1].second.size(), 1023u);
    }
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

TEST(Log, SilentCallbackDropsEverything) {
    testing::internal::CaptureStderr();
    auralith::set_log_callback(&auralith_log_silent, nullptr);
    auralith_log(AURALITH_LOG_ERROR, "dropped");
    auralith::log_to_callback(AURALITH_LOG_DEBUG, "dropped too");
    auralith::set_log_callback(nullptr, nullptr);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

void throwing_callback(int, const char *, void *) { throw std::runtime_error("boom"); }

TEST(Log, ThrowingCallbackIsContained) {
    testing::internal::CaptureStderr();
    auralith::set_log_callback(&throwing_callback, nullptr);
    EXPECT_NO_THROW(auralith_log(AURALITH_LOG_ERROR, "cohere run: %s", "lost"));
    auralith::set_log_callback(nullptr, nullptr);
    // The callback's message is not lost without a trace: its formatted text goes to stderr behind
    // a notice.
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "auralith: log callback threw; message dropped: cohere run: lost\n");
}

TEST(Log, CallbackOnlyNoticesNeedACallback) {
    testing::internal::CaptureStderr();
    auralith::log_to_callback(AURALITH_LOG_DEBUG, "not printed");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

}  // namespace
