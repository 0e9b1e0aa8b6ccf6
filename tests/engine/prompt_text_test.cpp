/*
 * Checks how prompting text becomes tokens: control tokens are refused, and the vocabulary terms
 * and the context share one token budget. The tokenizers come from with_specials, whose byte
 * pieces come first, so a plain byte encodes to its own value and budgets can be worked out by
 * counting characters. Log lines are compared as well as statuses, because dropped terms and a
 * shortened context still return OK and show up in the counts and the log.
 */
#include "text/prompt_text.h"

#include <gtest/gtest.h>

#include "log_capture.h"
#include "tokenizer_fixtures.h"

namespace fx = vellicor::fixtures;
using namespace auralith;

namespace {

// Byte pieces (ids 0..255) and then the special pieces named here.
Tokenizer with_specials(const std::vector<std::pair<std::string, int32_t>> &specials, int32_t bos = -1,
                        int32_t eos = -1) {
    // Pieces and types are parallel lists, so the loop below must push to both. The first special
    // piece gets id 256, the next 257, and so on in the order given.
    fx::TokenizerKeys keys{"gpt2", "gpt2", tokfix::byte_pieces(), {}, std::vector<int32_t>(256, 1), {"a b"}};
    for (const auto &[piece, type] : specials) {
        keys.tokens.push_back(piece);
        keys.token_types.push_back(type);
    }
    keys.bos_id = bos;
    keys.eos_id = eos;
    return tokfix::load(keys);
}

TEST(PromptText, ControlTokenCheck) {
    // The special ids run from 256 to 260, so bos 259 is "<s>". That piece has type 1, like "<x>"
    // and "[INST]" which pass, so it is refused for its id. "[CTRL]" is refused for type 3, and
    // "<|endoftext|>" although its type is 1.
    const Tokenizer tok = with_specials({{"<|endoftext|>", 1}, {"[INST]", 1}, {"[CTRL]", 3}, {"<s>", 1}, {"<x>", 1}},
                                        /*bos=*/259, /*eos=*/-1);
    const std::string long_span = "<" + std::string(47, 'a') + ">";  // 49 bytes
    struct {
        std::string text;
        auralith_status expected;
        const char *reported;
    } cases[] = {
        {"say <|endoftext|> now", 1, "<|endoftext|>"},
        {"[INST] hi", 0, nullptr},
        {"x [CTRL]", 1, "[CTRL]"},
        {"<s> by bos id", 1, "<s>"},
        {"plain <x> piece", 0, nullptr},
        {"<<|endoftext|>", 1, "<|endoftext|>"},  // spans inside spans are checked too
        {"<|endoftext|", 0, nullptr},
        {long_span, 0, nullptr},
        {"", 0, nullptr},
    };
    LogCapture capture;
    for (const auto &c : cases) {
        // Without this, the line logged for an earlier case would fail the check below that
        // accepted text logs nothing.
        capture.clear();
        EXPECT_EQ(tokenizer_check_control_tokens(tok, c.text, "prompt"), c.expected) << c.text;
        if (c.reported) {
            const int32_t id = tokenizer_token_id(tok, c.reported);
            EXPECT_TRUE(capture.contains(3, std::string("prompt contains the control token \"") + c.reported +
                                                "\" (id " + std::to_string(id) +
                                                "); control tokens are not accepted in prompting text"))
                << capture.joined();
        } else {
            EXPECT_TRUE(capture.lines().empty()) << c.text;
        }
    }
    // Without the piece in the vocabulary the same spelling passes.
    const Tokenizer plain = with_specials({});
    EXPECT_EQ(tokenizer_check_control_tokens(plain, "<|endoftext|>", "prompt"), AURALITH_STATUS_OK);

    // Starts non-empty to show that a successful encode replaces the old ids: the empty text must
    // leave no ids at all, not the 1.
    std::vector<int32_t> ids = {1};
    EXPECT_EQ(tokenizer_encode_checked(tok, "<|endoftext|>", ids, "prefix"), AURALITH_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(tokenizer_encode_checked(tok, "", ids, "prefix"), AURALITH_STATUS_OK);
    EXPECT_TRUE(ids.empty());
    EXPECT_EQ(tokenizer_encode_checked(tok, "ab", ids, "prefix"), AURALITH_STATUS_OK);
    // The ids are the byte values 97 and 98: the pair stays two tokens although the tokenizer was
    // given the entry "a b".
    EXPECT_EQ(ids, (std::vector<int32_t>{'a', 'b'}));
}

// Every byte is one token (no merges apply to these texts), so token counts
// are byte counts.
const Tokenizer &counting_tokenizer() {
    // Built on the first call and then shared by the tests that count tokens.
    static const Tokenizer tok = with_specials({{"<|endoftext|>", 3}});
    return tok;
}

TEST(PromptText, BudgetShortensThePromptFirst) {
    LogCapture capture;
    PromptTokens out;
    const TermListFormat format{"", "", ""};
    // V = 4, C = 9, budget 10: the last 6 context tokens stay.
    ASSERT_EQ(build_prompt_tokens(counting_tokenizer(), {"wxyz"}, format, "123456789", 10, "whisper run", out),
              AURALITH_STATUS_OK);
    // The vocabulary keeps its 4 tokens and the context gets the remaining 10 - 4 = 6, cut from
    // its front so that the most recent text survives.
    EXPECT_EQ(out.vocabulary_tokens.size(), 4u);
    EXPECT_EQ(tokenizer_decode(counting_tokenizer(), out.context_tokens.data(), int32_t(out.context_tokens.size())),
              "456789");
    EXPECT_EQ(out.terms_kept, 1u);
    EXPECT_EQ(out.vocabulary_text, "wxyz");
    EXPECT_TRUE(capture.contains(2, "whisper run: kept the last 6 of 9 context tokens (prompt budget: 10 tokens)"))
        << capture.joined();
}

TEST(PromptText, BudgetDropsTrailingTerms) {
    LogCapture capture;
    PromptTokens out;
    // Term text is "(" + terms joined by "," + ")": 2 terms encode to 6 tokens,
    // 3 to 9, 4 to 12, all five to 14.
    const TermListFormat format{"(", ",", ")"};
    const std::vector<std::string> terms = {"aa", "b", "cc", "d", "e"};
    ASSERT_EQ(build_prompt_tokens(counting_tokenizer(), terms, format, "ctx", 10, "cohere run", out),
              AURALITH_STATUS_OK);
    // "(aa,b,cc)" takes 9 tokens and fits in 10; adding ",d" would make 11, so the fourth and
    // fifth terms go.
    EXPECT_EQ(out.terms_kept, 3u);
    EXPECT_EQ(out.vocabulary_text, "(aa,b,cc)");
    EXPECT_EQ(out.vocabulary_tokens.size(), 9u);
    // One position of the budget is still free here, but it is not handed back to the context once
    // terms have to be dropped.
    EXPECT_TRUE(out.context_tokens.empty());
    EXPECT_TRUE(capture.contains(
        2,
        "cohere run: dropped 2 of 5 vocabulary terms; kept the last 0 of 3 context tokens (prompt budget: 10 tokens)"))
        << capture.joined();

    capture.clear();
    // With no context to shorten, the message leaves out its context part.
    ASSERT_EQ(build_prompt_tokens(counting_tokenizer(), terms, format, "", 10, "cohere run", out), AURALITH_STATUS_OK);
    EXPECT_TRUE(capture.contains(2, "cohere run: dropped 2 of 5 vocabulary terms (prompt budget: 10 tokens)"))
        << capture.joined();

    // One term over budget is simply dropped; a negative budget counts as 0.
    ASSERT_EQ(build_prompt_tokens(counting_tokenizer(), {"long term"}, format, "p", -5, "x", out), AURALITH_STATUS_OK);
    EXPECT_EQ(out.terms_kept, 0u);
    EXPECT_TRUE(out.vocabulary_tokens.empty());
    EXPECT_TRUE(out.context_tokens.empty());
    // With no term left the opening and closing marks go too: the text is empty, not "()".
    EXPECT_EQ(out.vocabulary_text, "");
}

TEST(PromptText, WithinBudgetAndEmptyInputs) {
    LogCapture capture;
    PromptTokens out;
    const TermListFormat format{"<", "|", ">"};
    ASSERT_EQ(build_prompt_tokens(counting_tokenizer(), {"a", "b"}, format, "ctx", 100, "x", out), AURALITH_STATUS_OK);
    EXPECT_EQ(out.terms_kept, 2u);
    EXPECT_EQ(out.vocabulary_text, "<a|b>");
    EXPECT_EQ(out.context_tokens.size(), 3u);
    // A budget of 0 is no error when there is nothing to fit, and nothing is logged.
    ASSERT_EQ(build_prompt_tokens(counting_tokenizer(), {}, format, "", 0, "x", out), AURALITH_STATUS_OK);
    EXPECT_TRUE(out.vocabulary_tokens.empty());
    EXPECT_TRUE(out.context_tokens.empty());
    EXPECT_EQ(out.terms_kept, 0u);
    EXPECT_TRUE(capture.lines().empty());

    // Control tokens in either part refuse the whole call.
    EXPECT_EQ(build_prompt_tokens(counting_tokenizer(), {"<|endoftext|>"}, format, "", 10, "x", out),
              AURALITH_STATUS_INVALID_ARGUMENT);
    // The term is longer than the budget of 10, yet the call is refused instead of the term being
    // dropped, so trimming cannot hide a control token.
    EXPECT_TRUE(capture.contains(3, "vocabulary contains the control token"));
    EXPECT_EQ(build_prompt_tokens(counting_tokenizer(), {"a"}, format, "<|endoftext|>", 10, "x", out),
              AURALITH_STATUS_INVALID_ARGUMENT);
    EXPECT_TRUE(capture.contains(3, "prompt contains the control token"));
}

TEST(PromptText, VocabularyTermsAndTrim) {
    // The count of 4 stops before "gamma"; the null and the empty entry inside the range are
    // skipped.
    const char *terms[] = {"alpha", nullptr, "", "beta", "gamma"};
    auralith_run_params params;
    auralith_run_params_init(&params);
    params.vocabulary = terms;
    params.n_vocabulary = 4;
    EXPECT_EQ(collect_vocabulary_terms(&params), (std::vector<std::string>{"alpha", "beta"}));
    params.n_vocabulary = -1;
    EXPECT_TRUE(collect_vocabulary_terms(&params).empty());
    // A null array gives no terms even when the count is positive.
    params.vocabulary = nullptr;
    params.n_vocabulary = 2;
    EXPECT_TRUE(collect_vocabulary_terms(&params).empty());
    EXPECT_TRUE(collect_vocabulary_terms(nullptr).empty());

    // Only the ends are trimmed; the two spaces between the words stay.
    EXPECT_EQ(trim_copy(" \t\n\v\f\rword  two \r\n"), "word  two");
    EXPECT_EQ(trim_copy(" \t "), "");
    EXPECT_EQ(trim_copy("x"), "x");
}

}  // namespace
