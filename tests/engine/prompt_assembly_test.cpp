// Prompts that carry audio inline: the placeholders, the time markers
// between them, their positions and the three lengths; and caller text
// fitted to the room the prompt leaves.
#include "text/prompt_assembly.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "log_capture.h"
#include "text/tokenizer.h"
#include "tokenizer_fixtures.h"

namespace {

using auralith::AssembledPrompt;
using auralith::PromptSpan;
using auralith::TimeMarkers;

constexpr int32_t P = 99;  // the placeholder
// Digit d is written as 50 + d.
TimeMarkers markers(int32_t every, int32_t per, int32_t covered) {
    TimeMarkers m;
    for (int d = 0; d < 10; ++d) m.digits[size_t(d)] = 50 + d;
    m.every = every;
    m.per = per;
    m.covered = covered;
    return m;
}

std::vector<int32_t> run_of(int n) { return std::vector<int32_t>(size_t(n), P); }
std::vector<int32_t> cat(std::initializer_list<std::vector<int32_t>> parts) {
    std::vector<int32_t> out;
    for (const auto &p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

struct SpanCase {
    const char *name;
    int32_t count;
    bool with_markers;
    TimeMarkers m;
    std::vector<int32_t> span;
};
void PrintTo(const SpanCase &c, std::ostream *os) { *os << c.name; }

class Spans : public ::testing::TestWithParam<SpanCase> {};

TEST_P(Spans, IdsPositionsAndLengths) {
    const SpanCase &c = GetParam();
    const std::vector<int32_t> prefix = {1, 2, 3}, suffix = {7, 8};
    AssembledPrompt p;
    p.ids = {42};  // replaced, not appended to
    auralith::assemble_prompt(prefix, {P, c.count, c.with_markers ? &c.m : nullptr}, suffix, p);
    EXPECT_EQ(p.ids, cat({prefix, c.span, suffix}));
    EXPECT_EQ(p.prefix_len, 3);
    EXPECT_EQ(p.span_len, int32_t(c.span.size()));
    EXPECT_EQ(p.suffix_len, 2);
    // One position per frame, each on a placeholder, in order.
    ASSERT_EQ(p.positions.size(), size_t(std::max(c.count, 0)));
    for (size_t i = 0; i < p.positions.size(); ++i) {
        EXPECT_EQ(p.ids[size_t(p.positions[i])], P) << i;
        if (i > 0) EXPECT_GT(p.positions[i], p.positions[i - 1]);
    }
}

INSTANTIATE_TEST_SUITE_P(
    PromptAssembly, Spans,
    ::testing::Values(SpanCase{"placeholders only", 4, false, {}, run_of(4)}, SpanCase{"no audio", 0, false, {}, {}},
                      SpanCase{"negative count", -3, false, {}, {}},
                      // 1-s interval at 12 per second, 40 frames covering 3 s.
                      SpanCase{"three markers", 40, true, markers(1, 12, 3),
                               cat({run_of(12), {51}, run_of(12), {52}, run_of(12), {53}, run_of(4)})},
                      SpanCase{"shorter than one interval", 12, true, markers(1, 12, 0), run_of(12)},
                      SpanCase{"two-digit marker", 22, true, markers(10, 10, 20),
                               cat({run_of(10), {51, 50}, run_of(10), {52, 50}, run_of(2)})},
                      SpanCase{"no interval", 5, true, markers(0, 12, 3), run_of(5)},
                      SpanCase{"no placeholders per interval", 5, true, markers(1, 0, 3), run_of(5)},
                      // A rate that claims more than the frames: markers never outrun them.
                      SpanCase{"rate above the frames", 5, true, markers(1, 4, 3),
                               cat({run_of(4), {51}, run_of(1), {52}, {53}})}),
    [](const ::testing::TestParamInfo<SpanCase> &i) {
        std::string n = i.param.name;
        for (char &ch : n)
            if (!isalnum(static_cast<unsigned char>(ch))) ch = '_';
        return n;
    });

TEST(PromptAssembly, CallerTextGetsTheRoomTheFixedPromptLeaves) {
    EXPECT_EQ(auralith::prompt_text_budget(100, 40, 20), 40);
    EXPECT_EQ(auralith::prompt_text_budget(100, 90, 20), 0);
    EXPECT_EQ(auralith::prompt_text_budget(100, int64_t(1) << 40, 20), 0);

    // One token per byte: the line "Hot:hello,world,hello" is 21 tokens.
    const auralith::Tokenizer tok = tokfix::byte_level({"x q"});
    const std::vector<std::string> terms = {"hello", "world", "hello"};
    const auralith::TermListFormat format{"Hot:", ",", ""};
    auralith::PromptTokens wide, narrow;
    ASSERT_EQ(auralith::fit_prompt_text(tok, terms, format, "", 1000, 10, 256, "t", wide), AURALITH_STATUS_OK);
    EXPECT_EQ(wide.terms_kept, 3u);
    EXPECT_EQ(wide.vocabulary_tokens.size(), 21u);
    // 19 tokens of room: build_prompt_tokens keeps "Hot:hello,world" and says so.
    LogCapture log;
    ASSERT_EQ(auralith::fit_prompt_text(tok, terms, format, "", 285, 10, 256, "t", narrow), AURALITH_STATUS_OK);
    EXPECT_EQ(narrow.terms_kept, 2u);
    EXPECT_EQ(narrow.vocabulary_tokens.size(), 15u);
    EXPECT_TRUE(log.contains(AURALITH_LOG_WARN, "t: dropped 1 of 3 vocabulary terms")) << log.lines().size();
}

}  // namespace
