/*
 * Encodes short texts with small hand-made vocabularies and compares the pieces or ids, statuses
 * and log lines with fixed expectations. Tokenizers come from tokfix, which writes the keys to a
 * GGUF fixture and loads it back, or from tokenizer_set_pieces on an empty Tokenizer. Byte-level
 * and raw-byte texts go through encode() and then pieces_of(); SentencePiece texts go through
 * sp(), which also sets the squeeze flag and the id range. Both encoding helpers expect success,
 * so refusals call the engine directly. A LogCapture must exist before the call whose lines are
 * checked.
 */
#include <gtest/gtest.h>

#include <stdexcept>

#include "log_capture.h"
#include "tokenizer_fixtures.h"

namespace fx = vellicor::fixtures;
using namespace auralith;

namespace {

std::vector<int32_t> encode(const Tokenizer &tok, const std::string &text) {
    std::vector<int32_t> ids;
    EXPECT_EQ(tokenizer_encode(tok, text, ids), AURALITH_STATUS_OK) << text;
    return ids;
}

// Comparing pieces instead of ids keeps the expectations independent of where a merged piece lands
// in the vocabulary.
std::vector<std::string> pieces_of(const Tokenizer &tok, const std::vector<int32_t> &ids) {
    std::vector<std::string> out;
    for (int32_t id : ids) out.push_back(tokenizer_piece(tok, id));
    return out;
}

// Ranks are positions in the merge list. " the" starts as the four characters of its bytes; rank 0
// joins "t" and "h", rank 1 adds "e", and rank 2 joins the space's character to "the", leaving one
// piece. In "the the" just the second word has a space to join.
TEST(TokenizerEncode, ByteLevelMergesByRank) {
    const Tokenizer tok = tokfix::byte_level({"t h", "th e", "\xC4\xA0 the", "a a"});
    EXPECT_EQ(pieces_of(tok, encode(tok, " the")), std::vector<std::string>{"\xC4\xA0the"});
    // Equal ranks: the leftmost pair first.
    EXPECT_EQ(pieces_of(tok, encode(tok, "aaa")), (std::vector<std::string>{"aa", "a"}));
    EXPECT_EQ(pieces_of(tok, encode(tok, "the the")), (std::vector<std::string>{"the", "\xC4\xA0the"}));
    // Spelled control tokens are just text.
    const Tokenizer with_eot = [] {
        // The byte pieces take ids 0 to 255, so the control token pushed after them is id 256, the
        // id that must not appear below.
        auto pieces = tokfix::byte_pieces();
        pieces.push_back("<|endoftext|>");
        return tokfix::load({"gpt2", "gpt2", pieces, {}, {}, {"a a"}});
    }();
    const auto ids = encode(with_eot, "<|endoftext|>");
    EXPECT_GT(ids.size(), 1u);
    for (int32_t id : ids) EXPECT_NE(id, 256);
}

// "gpt2" cuts a whitespace run before text as GPT-2's pattern does
// (\s+(?!\S) then \s+): one piece of all but the last, which goes on alone
// or as a word's space; so the run's pairs merge.
TEST(TokenizerEncode, Gpt2WhitespaceRunsMergeAsGpt2Does) {
    const std::string nl = "\xC4\x8A", sp = "\xC4\xA0";  // the byte forms of LF and space
    const Tokenizer tok = tokfix::byte_level({nl + " " + nl, sp + " " + sp});
    // Each case lists the pieces after merging. In "a\n\n\nb" the splitter gives "\n\n" and "\n",
    // so the first two merge. In "a\n\nb" it gives "\n" twice, and the merge cannot cross from one
    // split piece to the next. Five line feeds split as four and one: two merged pairs, then a
    // single.
    const struct {
        std::string text;
        std::vector<std::string> pieces;
    } cases[] = {
        {"a\n\n\nb", {"a", nl + nl, nl, "b"}},
        {"a\n\nb", {"a", nl, nl, "b"}},
        {"a\n\n", {"a", nl + nl}},
        {"a   b", {"a", sp + sp, sp, "b"}},
        {"a\n\n\n\n\nb", {"a", nl + nl, nl + nl, nl, "b"}},
    };
    for (const auto &c : cases) EXPECT_EQ(pieces_of(tok, encode(tok, c.text)), c.pieces) << c.text;
}

TEST(TokenizerEncode, RoundTrips) {
    const Tokenizer bpe = tokfix::byte_level({"t h", "th e", "\xC4\xA0 the", "e r"}, "qwen2");
    Tokenizer raw;
    std::vector<std::string> raw_pieces;
    // One piece for each byte value, with the id equal to the byte. "th" and "the" follow as 256
    // and 257, so "th" joins first and then grows into "the".
    for (int b = 0; b < 256; ++b) raw_pieces.push_back(std::string(1, char(b)));
    raw_pieces.push_back("th");
    raw_pieces.push_back("the");
    ASSERT_EQ(tokenizer_set_pieces(raw, raw_pieces, -1, -1, -1, -1), AURALITH_STATUS_OK);

    const std::string texts[] = {
        "the weather there",
        "Grüße, 世界!\n\n\tend  ",
        "I'M 12345 ok?\r\n",
        "\xF0\x9F\x98\x80 emoji",
    };
    for (const std::string &text : texts) {
        // The cast gives both list elements the type const Tokenizer *; without it the loop's
        // initializer list has no single type to deduce.
        for (const Tokenizer *tok : {&bpe, static_cast<const Tokenizer *>(&raw)}) {
            const auto ids = encode(*tok, text);
            EXPECT_EQ(tokenizer_decode(*tok, ids.data(), int32_t(ids.size())), text);
        }
    }
    // Raw-byte vocabularies merge by piece id.
    EXPECT_EQ(pieces_of(raw, encode(raw, "the")), std::vector<std::string>{"the"});
}

TEST(TokenizerEncode, PreTokenizerChoice) {
    LogCapture capture;
    const Tokenizer unknown = tokfix::byte_level({"a b"}, "llama-bpe");
    const auto ids = encode(unknown, "12");
    EXPECT_EQ(ids.size(), 2u);  // qwen2 rules: one digit per piece
    encode(unknown, "x");
    int warnings = 0;
    for (const auto &[level, text] : capture.lines()) {
        if (level == 2 && text == "tokenizer.encode: unknown tokenizer.ggml.pre \"llama-bpe\"; falling back to qwen2")
            ++warnings;
    }
    // One warning for each of the two encode calls: the fallback is reported on every call here,
    // not just the first.
    EXPECT_EQ(warnings, 2);

    capture.clear();
    Tokenizer empty_pre = tokfix::byte_level({"a b"});
    // Cleared after loading, because a file without this key loads as "qwen2" and would not leave
    // the field empty. An empty name must log nothing.
    empty_pre.pre_tokenizer.clear();
    encode(empty_pre, "12");
    EXPECT_TRUE(capture.lines().empty());
}

TEST(TokenizerEncode, Refusals) {
    LogCapture capture;
    // The leftover value shows that a refused call empties the output instead of leaving old ids
    // in it.
    std::vector<int32_t> ids = {42};
    const Tokenizer no_merges = tokfix::load({"gpt2", "", tokfix::byte_pieces(), {}, {}, {}});
    EXPECT_EQ(tokenizer_encode(no_merges, "x", ids), AURALITH_STATUS_GGUF_LOAD_ERROR);
    EXPECT_TRUE(ids.empty());
    EXPECT_TRUE(capture.contains(
        3, "tokenizer.encode: \"gpt2\" tokenizer loaded without tokenizer.ggml.merges; encode unavailable"));

    const Tokenizer unigram = tokfix::load({"unigram", "", {"<unk>", "a"}, {}, {2, 1}, {}});
    EXPECT_EQ(tokenizer_encode(unigram, "a", ids), AURALITH_STATUS_NOT_IMPLEMENTED);
    const Tokenizer bpe = tokfix::byte_level({"a b"});
    EXPECT_EQ(sentencepiece_encode(bpe, "a", ids, 0, -1, false), AURALITH_STATUS_NOT_IMPLEMENTED);

    // A byte-level vocabulary that lacks a byte's piece.
    const Tokenizer partial = tokfix::load({"gpt2", "gpt2", {"a", "b"}, {}, {}, {"a b"}});
    EXPECT_EQ(tokenizer_encode(partial, "ac", ids), AURALITH_STATUS_GGUF_LOAD_ERROR);
    EXPECT_TRUE(capture.contains(3, "tokenizer.encode: byte-fallback piece not in vocab (\"c\")"));

    Tokenizer raw;
    ASSERT_EQ(tokenizer_set_pieces(raw, {"a"}, -1, -1, -1, -1), AURALITH_STATUS_OK);
    EXPECT_EQ(tokenizer_encode(raw, "ab", ids), AURALITH_STATUS_GGUF_LOAD_ERROR);
    EXPECT_TRUE(capture.contains(3, "tokenizer.encode: byte 0x62 not in vocab"));
    raw.pre_tokenizer = "qwen2";
    EXPECT_EQ(tokenizer_encode(raw, "a", ids), AURALITH_STATUS_INVALID_ARGUMENT);
    EXPECT_TRUE(capture.contains(3, "tokenizer.encode: pretokenizer \"qwen2\" not supported with raw-bytes vocab"));
    // Empty text succeeds even on this tokenizer, which refused "a" just above, so it is accepted
    // before the pre-tokenizer is checked.
    EXPECT_EQ(tokenizer_encode(raw, "", ids), AURALITH_STATUS_OK);

    // Text that is not UTF-8 is the caller's error, on either kind of vocabulary.
    Tokenizer bytes;
    std::vector<std::string> all_bytes;
    for (int b = 0; b < 256; ++b) all_bytes.push_back(std::string(1, char(b)));
    ASSERT_EQ(tokenizer_set_pieces(bytes, all_bytes, -1, -1, -1, -1), AURALITH_STATUS_OK);
    // The last case is well formed as a 4-byte sequence but gives U+110000, one past the last code
    // point, so it gets the range message and not a malformed one.
    const struct {
        const char *text, *line;
    } bad[] = {
        {"a\xFF", "malformed UTF-8 lead byte"},         {"\x80", "malformed UTF-8 lead byte"},
        {"ok \xC3", "malformed UTF-8 (2-byte)"},        {"\xE2\x82", "malformed UTF-8 (3-byte)"},
        {"\xF4\x90\x80\x80", "codepoint out of range"},
    };
    for (const Tokenizer *tok : {&bpe, static_cast<const Tokenizer *>(&bytes)}) {
        for (const auto &c : bad) {
            SCOPED_TRACE(c.line);
            // Clearing for each case matters because two of them expect the same line; an earlier
            // one could otherwise satisfy the check.
            capture.clear();
            ids = {42};
            EXPECT_EQ(tokenizer_encode(*tok, c.text, ids), AURALITH_STATUS_INVALID_ARGUMENT);
            EXPECT_TRUE(ids.empty());
            EXPECT_TRUE(
                capture.contains(3, std::string("tokenizer.encode: text refused: auralith::unicode: ") + c.line))
                << capture.joined();
        }
    }
}

// Unigram vocabulary: "▁" 0, letters, a few merged pieces; "<unk>" of type 2.
Tokenizer unigram_vocab() {
    // The expectations below depend on these positions: "bc" is 13 and "ab" 14, "</s>" is 16 with
    // the control type 3, and "a" comes last as 17. Moving a piece changes both the expected ids
    // and the merge order.
    return tokfix::load({"unigram",
                         "",
                         {"\xE2\x96\x81", "h", "e", "l", "o", "<unk>", "A", "B", "f", "i", ".", "b", "c", "bc", "ab",
                          "\xE2\x96\x81hello", "</s>", "a"},
                         {},
                         {1, 1, 1, 1, 1, 2, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 3, 1},
                         {}});
}

// The id range runs from first up to but not including end, and -1 reaches to the end of the
// vocabulary. Returned ids are those of the full vocabulary, not offsets from first.
std::vector<int32_t> sp(const Tokenizer &tok, const std::string &text, bool squeeze = false, int32_t first = 0,
                        int32_t end = -1) {
    std::vector<int32_t> ids;
    EXPECT_EQ(sentencepiece_encode(tok, text, ids, first, end, squeeze), AURALITH_STATUS_OK) << text;
    return ids;
}

TEST(SentencePieceEncode, SymbolsNormalisationAndMerging) {
    const Tokenizer tok = unigram_vocab();
    // A "▁" is put before any text that is not empty, so two leading spaces give three 0s unless
    // squeezed away. "hello" stays in single letters although "▁hello" is a piece, because no
    // adjacent pair in it is a piece to start from. "abc" gives "a" and "bc"; had "ab" gone first,
    // it would be 14 and 12. "\the" is a tab followed by "he".
    struct {
        const char *text;
        bool squeeze;
        std::vector<int32_t> ids;
    } cases[] = {
        {"hello", false, {0, 1, 2, 3, 3, 4}},
        {"  hello ", true, {0, 1, 2, 3, 3, 4}},
        {"  hello", false, {0, 0, 0, 1, 2, 3, 3, 4}},
        {"helo", false, {0, 1, 2, 3, 4}},
        {"\xEF\xBC\xA1\xEF\xBC\xA2", false, {0, 6, 7}},  // fullwidth A B
        {"\xEF\xAC\x81", false, {0, 8, 9}},              // the fi ligature
        {"\xE2\x80\xA6", false, {0, 10, 10, 10}},        // horizontal ellipsis
        {"\xC2\xA0he", false, {0, 0, 1, 2}},             // no-break space
        {"\the", false, {0, 0, 1, 2}},
        {"abc", false, {0, 17, 13}},  // bc (id 13) merges before ab (id 14)
        {"xyz", false, {0, 5}},       // a run of unknowns gives one unknown
        {"xhx", false, {0, 5, 1, 5}},
        {"</s>", false, {0, 5}},  // control pieces are not entered
        {"", false, {}},
        {"   ", true, {}},
    };
    for (const auto &c : cases) EXPECT_EQ(sp(tok, c.text, c.squeeze), c.ids) << c.text;

    // A sub-vocabulary of ids 1..5: "▁" is outside it, so unknown.
    EXPECT_EQ(sp(tok, "he", false, 1, 6), (std::vector<int32_t>{5, 1, 2}));
}

TEST(SentencePieceEncode, NeedsAnUnknownId) {
    Tokenizer tok = tokfix::load({"bpe", "", {"\xE2\x96\x81", "a"}, {}, {}, {}});
    std::vector<int32_t> ids = {1};
    // Refused although "a" is in the vocabulary: the unknown id is needed before any symbol is
    // looked up, but not for empty text.
    EXPECT_EQ(sentencepiece_encode(tok, "a", ids, 0, -1, false), AURALITH_STATUS_GGUF_LOAD_ERROR);
    EXPECT_TRUE(ids.empty());
    EXPECT_EQ(sentencepiece_encode(tok, "", ids, 0, -1, false), AURALITH_STATUS_OK);
    tok.unknown_id = 1;
    EXPECT_EQ(sentencepiece_encode(tok, "ab", ids, 0, -1, false), AURALITH_STATUS_OK);
    // "▁" is 0 and "a" is 1; "b" is unknown and also becomes 1. The repeated unknown id is
    // dropped, so a real piece with that id absorbs the unknown after it.
    EXPECT_EQ(ids, (std::vector<int32_t>{0, 1}));
}

TEST(SentencePieceEncode, RoundTripWithBytePieces) {
    const Tokenizer tok = unigram_vocab();
    const auto ids = sp(tok, "hello hello", false);
    // The space at the front is the "▁" that encoding added; decoding does not strip it.
    EXPECT_EQ(tokenizer_decode(tok, ids.data(), int32_t(ids.size())), " hello hello");
}

}  // namespace
