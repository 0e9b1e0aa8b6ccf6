/*
 * Checks code point classes, the byte table, UTF-8 conversion and the pre-tokenizer splitters
 * against fixed values. The splitters return byte-level text, in which each input byte is one
 * table character, so plain() turns their pieces back into bytes before they are compared. The raw
 * GPT-2 splitter needs no such step. Malformed text must throw std::invalid_argument, and the
 * message is compared word for word.
 */
#include "text/unicode.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "text/unicode_data.h"

using namespace auralith::unicode;

namespace {

TEST(Unicode, CodepointClasses) {
    struct {
        uint32_t cp;
        uint16_t flags;
    } cases[] = {
        {'A', CP_LETTER},
        {'7', CP_NUMBER},
        {' ', CP_SEPARATOR | CP_WHITESPACE},
        {'\n', CP_OTHER | CP_WHITESPACE},
        {'!', CP_PUNCTUATION},
        {'+', CP_SYMBOL},
        {0x0085, CP_OTHER | CP_WHITESPACE},
        {0x00A0, CP_SEPARATOR | CP_WHITESPACE},
        {0x200B, CP_OTHER},  // zero width space: a format character, not whitespace
        {0x0300, CP_MARK},
        {0x0378, CP_UNASSIGNED},
        {0x3000, CP_SEPARATOR | CP_WHITESPACE},
        {0xD800, CP_OTHER},
        {0xE000, CP_OTHER},
        {0x00E9, CP_LETTER},
        {0x1F600, CP_SYMBOL},
        {0x1D7CE, CP_NUMBER},
        {0x20000, CP_LETTER},
        {0x10FFFF, CP_UNASSIGNED},
        {0x110000, 0},
        {0xFFFFFFFF, 0},
    };
    for (auto c : cases) EXPECT_EQ(codepoint_flags(c.cp), c.flags) << std::hex << c.cp;

    // The range list is sorted, starts at U+0000 and ends with the marker.
    EXPECT_EQ(kCodepointRanges[0].first, 0u);
    // The marker lies one past the last code point, U+10FFFF, and has no flags, which matches the
    // 0 expected above for 0x110000.
    EXPECT_EQ(kCodepointRanges[kCodepointRangeCount - 1].first, 0x110000u);
    EXPECT_EQ(kCodepointRanges[kCodepointRangeCount - 1].flags, 0);
    // Starts must rise strictly, with no duplicates, and neighbours must differ in flags, so no
    // range could be joined to the one before it.
    for (size_t i = 1; i < kCodepointRangeCount; ++i) {
        ASSERT_LT(kCodepointRanges[i - 1].first, kCodepointRanges[i].first);
        ASSERT_NE(kCodepointRanges[i - 1].flags, kCodepointRanges[i].flags);
    }
    // Every code point has exactly one class.
    for (uint32_t cp = 0; cp <= 0x10FFFF; cp += 7) {
        const uint16_t f = codepoint_flags(cp) & 0xFF;
        // f & (f - 1) clears the lowest set bit, so the result is zero just when one bit was set;
        // the first test rules out no bits at all.
        ASSERT_TRUE(f && !(f & (f - 1))) << std::hex << cp;
    }
}

// Printable bytes keep their own value, as 0x41 does. The others are numbered in byte order from
// 0x100: 0x00 to 0x20 take 0x100 to 0x120, 0x7F is next with 0x121, and 0xAD is the last with
// 0x143.
TEST(Unicode, ByteTable) {
    EXPECT_EQ(byte_to_codepoint(0x20), 0x120u);
    EXPECT_EQ(byte_to_codepoint(0xAD), 0x143u);
    EXPECT_EQ(byte_to_codepoint(0x41), 0x41u);
    EXPECT_EQ(byte_to_codepoint(0x00), 0x100u);
    EXPECT_EQ(byte_to_codepoint(0x0A), 0x10Au);
    EXPECT_EQ(byte_to_codepoint(0x7F), 0x121u);
    EXPECT_EQ(byte_to_utf8(0x20), "\xC4\xA0");
    for (int b = 0; b < 256; ++b) EXPECT_EQ(unicode_char_to_byte(byte_to_utf8(uint8_t(b))), b);
    // The reverse lookup needs exactly one whole character from the table; two characters, none, a
    // cut sequence and a character outside the table all give -1.
    EXPECT_EQ(unicode_char_to_byte("AB"), -1);
    EXPECT_EQ(unicode_char_to_byte(""), -1);
    EXPECT_EQ(unicode_char_to_byte("\xC4"), -1);
    EXPECT_EQ(unicode_char_to_byte("\xE4\xB8\x96"), -1);
}

TEST(Unicode, Utf8) {
    EXPECT_EQ(utf8_to_codepoints("a\xC3\xA9\xE4\xB8\x96\xF0\x9F\x98\x80"),
              (std::vector<uint32_t>{'a', 0xE9, 0x4E16, 0x1F600}));
    struct {
        const char *text;
        const char *message;
    } bad[] = {
        {"a\xC3", "auralith::unicode: malformed UTF-8 (2-byte)"},
        {"\xC3"
         "a",
         "auralith::unicode: malformed UTF-8 (2-byte)"},
        {"\xE4\xB8", "auralith::unicode: malformed UTF-8 (3-byte)"},
        {"\xF0\x9F\x98", "auralith::unicode: malformed UTF-8 (4-byte)"},
        {"\x80", "auralith::unicode: malformed UTF-8 lead byte"},
        {"\xFF", "auralith::unicode: malformed UTF-8 lead byte"},
    };
    for (auto c : bad) {
        // Written out because EXPECT_THROW cannot check the message; ADD_FAILURE reports a call
        // that returns normally.
        try {
            utf8_to_codepoints(c.text);
            ADD_FAILURE() << "no throw";
        } catch (const std::invalid_argument &e) {
            EXPECT_STREQ(e.what(), c.message);
        }
        EXPECT_THROW(split_qwen2(c.text), std::invalid_argument);
    }
    // The first and last code points around each change of length: 0x7F takes one byte and 0x80
    // two, 0x7FF two and 0x800 three, 0xFFFF three and 0x10000 four.
    for (uint32_t cp : {0x7Fu, 0x80u, 0x7FFu, 0x800u, 0xFFFFu, 0x10000u, 0x10FFFFu}) {
        EXPECT_EQ(utf8_to_codepoints(codepoint_to_utf8(cp)), std::vector<uint32_t>{cp});
    }
    try {
        split_gpt2("\xF4\x90\x80\x80");
        ADD_FAILURE() << "no throw";
    } catch (const std::invalid_argument &e) {
        EXPECT_STREQ(e.what(), "auralith::unicode: codepoint out of range");
    }
    EXPECT_EQ(utf8_len(0x41), 1u);
    // A continuation byte counts as length 1 and 0xF8 as 4, though neither can start a character:
    // this function gives a step width and does not validate.
    EXPECT_EQ(utf8_len(0x80), 1u);
    EXPECT_EQ(utf8_len(0xC3), 2u);
    EXPECT_EQ(utf8_len(0xE4), 3u);
    EXPECT_EQ(utf8_len(0xF8), 4u);
}

using Splitter = std::vector<std::string> (*)(std::string_view);

// Pieces are compared in plain UTF-8: raw splitting for gpt2, and byte-level
// output mapped back for the others.
std::vector<std::string> plain(Splitter split, const std::string &text) {
    std::vector<std::string> out;
    for (const std::string &piece : split(text)) {
        std::string bytes;
        // Steps by whole characters, since one table character may take two bytes: the space
        // arrives as "\xC4\xA0" and leaves as a single byte. A character outside the table gives
        // -1, which becomes the byte 0xFF and shows up as a mismatch.
        for (size_t i = 0; i < piece.size();) {
            const size_t len = utf8_len(uint8_t(piece[i]));
            bytes += char(unicode_char_to_byte(piece.substr(i, len)));
            i += len;
        }
        out.push_back(bytes);
    }
    return out;
}

TEST(Unicode, SplittingRules) {
    // Before a word, a run of spaces leaves its last one to the word: "a   b" gives two spaces,
    // then " b". A tab cannot join, so it stands alone. The rules differ in digits (gpt2 keeps
    // 12345 whole, granite cuts after three, qwen2 and tekken after each one), in contractions
    // (gpt2 knows lower case only, so "I'M" falls into three pieces), and in whether a "\r" stays
    // with the punctuation before it.
    struct {
        const char *rules;
        Splitter split;
        std::string text;
        std::vector<std::string> pieces;
    } cases[] = {
        {"gpt2", split_gpt2, "a   b", {"a", "  ", " b"}},
        {"gpt2", split_gpt2, "a\n\n\nb", {"a", "\n\n", "\n", "b"}},
        {"gpt2", split_gpt2, "x \t\n\ty", {"x", " \t\n", "\t", "y"}},
        {"gpt2", split_gpt2, "a\t\t b", {"a", "\t\t", " b"}},
        {"gpt2", split_gpt2, "a  b", {"a", " ", " b"}},
        {"gpt2", split_gpt2, "a   ", {"a", "   "}},
        {"gpt2", split_gpt2, "I'M", {"I", "'", "M"}},
        {"gpt2", split_gpt2, "it's we'll", {"it", "'s", " we", "'ll"}},
        {"gpt2", split_gpt2, "12345", {"12345"}},
        {"gpt2", split_gpt2, "x\n\ny", {"x", "\n", "\n", "y"}},
        {"gpt2", split_gpt2, " ?!ab", {" ?!", "ab"}},
        {"qwen2", split_qwen2, "a   b", {"a", "  ", " b"}},
        {"qwen2", split_qwen2, "Hello\n\nworld", {"Hello", "\n\n", "world"}},
        {"qwen2", split_qwen2, "I'M", {"I", "'M"}},
        {"qwen2", split_qwen2, "12345", {"1", "2", "3", "4", "5"}},
        {"qwen2", split_qwen2, "!!\r", {"!!\r"}},
        {"qwen2", split_qwen2, "x \n y", {"x", " \n", " y"}},
        {"qwen2", split_qwen2, "(hi)", {"(hi", ")"}},
        {"granite", split_granite, "12345", {"123", "45"}},
        {"granite", split_granite, "!!\r", {"!!", "\r"}},
        {"tekken", split_tekken, "!!\r", {"!!\r"}},
        {"tekken", split_tekken, "ABCdef", {"ABCdef"}},
        {"tekken", split_tekken, "ABC def", {"ABC", " def"}},
        {"tekken", split_tekken, "HELLO", {"HELLO"}},
        {"tekken", split_tekken, "Hello Hello", {"Hello", " Hello"}},
        {"tekken", split_tekken, "a/b", {"a", "/b"}},
        {"tekken", split_tekken, "a.\n\nb", {"a", ".\n\n", "b"}},
        {"tekken",
         split_tekken,
         "Hello\xC3\x89"
         "cole",
         {"Hello\xC3\x89"
          "cole"}},
        {"tekken", split_tekken, "x 42", {"x", " ", "4", "2"}},
    };
    for (const auto &c : cases) EXPECT_EQ(plain(c.split, c.text), c.pieces) << c.rules << ": " << c.text;

    // The raw form keeps the input's bytes.
    EXPECT_EQ(split_gpt2_raw("a \xC3\xA9"), (std::vector<std::string>{"a", " \xC3\xA9"}));
    // Compared without plain() to show the byte-level form itself, where a space becomes its table
    // character.
    EXPECT_EQ(split_gpt2(" "), std::vector<std::string>{"\xC4\xA0"});
    EXPECT_TRUE(split_tekken("").empty());
    // A mark belongs to both tekken letter classes.
    EXPECT_EQ(plain(split_tekken,
                    "A\xCC\x80"
                    "B"),
              (std::vector<std::string>{"A\xCC\x80", "B"}));
}

}  // namespace
