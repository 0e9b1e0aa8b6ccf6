// The window planner: which frames each window computes and keeps, and the
// stitch of the kept spans into one output.
#include "runtime/window_plan.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

using auralith::WindowRules;
using auralith::WindowSpan;

// 625 frames encoded whole, at most 525 kept per window, 50 of context.
constexpr WindowRules kLong{625, 525, 50};

struct PlanCase {
    int64_t total;
    WindowRules rules;
    std::vector<WindowSpan> want;
};

TEST(WindowPlan, Table) {
    // The rules hold the length still encoded whole, the most kept per window and the context. At
    // 626 frames, 626 / 525 rounds up to two windows keeping 313 each, and the 50 of context
    // reaches only inward: 0 to 363 and 263 to 626. At 1051 three windows keep 350, 350 and 351,
    // so the last takes the odd frame. A keep of zero or a negative context gives an empty plan,
    // as does a length within the limit.
    const PlanCase cases[] = {
        {625, kLong, {}},
        {626, kLong, {{0, 363, 0, 313}, {263, 626, 313, 626}}},
        {1050, kLong, {{0, 575, 0, 525}, {475, 1050, 525, 1050}}},
        {1051, kLong, {{0, 400, 0, 350}, {300, 750, 350, 700}, {650, 1051, 700, 1051}}},
        {10, {0, 4, 1}, {{0, 4, 0, 3}, {2, 7, 3, 6}, {5, 10, 6, 10}}},
        {10, {0, 4, 0}, {{0, 3, 0, 3}, {3, 6, 3, 6}, {6, 10, 6, 10}}},
        {5, {0, 0, 1}, {}},
        {5, {0, 2, -1}, {}},
    };
    for (const PlanCase &c : cases) {
        SCOPED_TRACE(c.total);
        const std::vector<WindowSpan> got = auralith::plan_windows(c.total, c.rules);
        ASSERT_EQ(got.size(), c.want.size());
        for (size_t i = 0; i < got.size(); ++i) {
            EXPECT_EQ(got[i].begin, c.want[i].begin) << i;
            EXPECT_EQ(got[i].end, c.want[i].end) << i;
            EXPECT_EQ(got[i].keep_begin, c.want[i].keep_begin) << i;
            EXPECT_EQ(got[i].keep_end, c.want[i].keep_end) << i;
        }
    }
}

// Windows computed over a frame's own index stitch back to 0 .. total - 1.
TEST(WindowPlan, StitchCoversEveryFrameOnce) {
    const int64_t total = 1051, width = 2;
    // Frames that no window writes stay at -1, which the first column never expects, as its values
    // run from 0 to 1050.
    std::vector<float> out(size_t(total * width), -1.0f);
    for (const WindowSpan &w : auralith::plan_windows(total, kLong)) {
        std::vector<float> frames;
        for (int64_t f = w.begin; f < w.end; ++f) frames.insert(frames.end(), {float(f), float(-f)});
        ASSERT_TRUE(auralith::stitch(w, frames.data(), w.end - w.begin, width, out));
    }
    for (int64_t f = 0; f < total; ++f) {
        EXPECT_EQ(out[size_t(f * width)], float(f));
        EXPECT_EQ(out[size_t(f * width + 1)], float(-f));
    }
}

TEST(WindowPlan, StitchRefusesWhatDoesNotFit) {
    // The span computes 626 - 263 = 363 frames, so 362 rows are one too few, and its kept part
    // ends at 626, past the 600 values of short_out.
    const WindowSpan w{263, 626, 313, 626};
    std::vector<float> rows(363, 0.0f), out(626, 0.0f), short_out(600, 0.0f);
    EXPECT_TRUE(auralith::stitch(w, rows.data(), 363, 1, out));
    EXPECT_FALSE(auralith::stitch(w, rows.data(), 362, 1, out));
    EXPECT_FALSE(auralith::stitch(w, rows.data(), 363, 1, short_out));
    EXPECT_FALSE(auralith::stitch(w, nullptr, 363, 1, out));
}

}  // namespace
