/*
 * Turns text into pre-tokenizer pieces and converts between bytes, code points and a printable
 * alphabet that spells each byte as one character. split decodes the whole text strictly, asks a
 * matcher where each piece ends, counted in code points, and writes the pieces back as UTF-8,
 * respelled byte by byte for the byte-level vocabularies. The matchers are regular-expression
 * alternatives written by hand, so the order of their tests is part of the result. They read
 * character classes through codepoint_flags, whose table is built on first use.
 */
#include "text/unicode.h"

#include <algorithm>
#include <array>
#include <stdexcept>
#include <unordered_map>

#include "text/unicode_data.h"

namespace auralith::unicode {
namespace {

// The Unicode White_Space property.
constexpr std::array<uint32_t, 25> kWhitespace = {
    0x0009, 0x000A, 0x000B, 0x000C, 0x000D, 0x0020, 0x0085, 0x00A0, 0x1680, 0x2000, 0x2001, 0x2002, 0x2003,
    0x2004, 0x2005, 0x2006, 0x2007, 0x2008, 0x2009, 0x200A, 0x2028, 0x2029, 0x202F, 0x205F, 0x3000,
};

// A range stores only its start, so the table must be sorted. upper_bound finds the first range
// that begins after cp and the one before it holds cp: with starts 10 and 20, 15 belongs to the
// range at 10. Below the first start there are no flags.
uint16_t range_flags(uint32_t cp) {
    const CodepointRange *begin = kCodepointRanges;
    const CodepointRange *end = kCodepointRanges + kCodepointRangeCount;
    const CodepointRange *it =
        std::upper_bound(begin, end, cp, [](uint32_t v, const CodepointRange &r) { return v < r.first; });
    return it == begin ? 0 : (it - 1)->flags;
}

// One entry for each code point below 0x10000, which spares the matchers a binary search for most
// text.
struct FlagsTable {
    std::vector<uint16_t> dense;
    FlagsTable() : dense(0x10000) {
        for (size_t i = 0; i + 1 < kCodepointRangeCount; ++i) {
            // A range ends where the next begins, so the last entry serves only as an end. Starts
            // at or above 0x10000 leave the inner loop nothing to do.
            const uint32_t last = std::min<uint32_t>(kCodepointRanges[i + 1].first, 0x10000);
            for (uint32_t cp = kCodepointRanges[i].first; cp < last; ++cp) dense[cp] = kCodepointRanges[i].flags;
        }
        // Comes after the ranges are laid down, because their plain assignment would wipe the
        // added bit.
        for (uint32_t cp : kWhitespace) {
            if (cp < 0x10000) dense[cp] |= CP_WHITESPACE;
        }
    }
};

const FlagsTable &flags_table() {
    // Built on the first call and shared from then on; the language makes that initialisation
    // thread-safe.
    static const FlagsTable table;
    return table;
}

struct ByteTable {
    std::array<uint32_t, 256> codepoint{};
    std::array<std::string, 256> utf8;
    std::unordered_map<uint32_t, uint8_t> to_byte;
    ByteTable() {
        uint32_t next = 0x100;
        for (int b = 0; b < 256; ++b) {
            // These bytes stand for themselves. The other 68 take code points from 0x100 upwards
            // in byte order: 0x00 to 0x20 become 0x100 to 0x120, so a space is U+0120, and 0xAD
            // ends the row at 0x143. No two bytes share a code point, which is what lets to_byte
            // reverse the mapping.
            const bool printable = (b >= 0x21 && b <= 0x7E) || (b >= 0xA1 && b <= 0xAC) || (b >= 0xAE);
            codepoint[b] = printable ? uint32_t(b) : next++;
            utf8[b] = codepoint_to_utf8(codepoint[b]);
            to_byte.emplace(codepoint[b], uint8_t(b));
        }
    }
};

const ByteTable &byte_table() {
    static const ByteTable table;
    return table;
}

bool is_cont(uint8_t b) { return (b & 0xC0) == 0x80; }

// Non-throwing decode of one well-formed sequence at the start; 0 on failure.
size_t decode_one(std::string_view s, uint32_t &cp) {
    if (s.empty()) return 0;
    const uint8_t b0 = uint8_t(s[0]);
    size_t len;
    if (b0 < 0x80) {
        cp = b0;
        return 1;
    } else if ((b0 & 0xE0) == 0xC0) {
        len = 2;
        cp = b0 & 0x1F;
    } else if ((b0 & 0xF0) == 0xE0) {
        len = 3;
        cp = b0 & 0x0F;
    } else if ((b0 & 0xF8) == 0xF0) {
        len = 4;
        cp = b0 & 0x07;
    } else {
        return 0;
    }
    // Tested before the later bytes are read. cp may already hold partial bits when 0 comes back,
    // so the caller has to look at the length first.
    if (s.size() < len) return 0;
    for (size_t i = 1; i < len; ++i) {
        if (!is_cont(uint8_t(s[i]))) return 0;
        cp = (cp << 6) | (uint8_t(s[i]) & 0x3F);
    }
    return len;
}

using Cps = std::vector<uint32_t>;
using Matcher = size_t (*)(const Cps &, size_t);

constexpr uint32_t CR = 0x0D, LF = 0x0A, SPACE = 0x20, APOS = 0x27;

bool letter(uint32_t cp) { return codepoint_flags(cp) & CP_LETTER; }
bool number(uint32_t cp) { return codepoint_flags(cp) & CP_NUMBER; }
bool space_like(uint32_t cp) { return codepoint_flags(cp) & CP_WHITESPACE; }
bool crlf(uint32_t cp) { return cp == CR || cp == LF; }
bool non_word(uint32_t cp) {
    const uint16_t f = codepoint_flags(cp);
    // A code point with none of the low eight flag bits fails too. Unless it serves as a word
    // prefix, it ends up as a piece of its own through the matchers' final i + 1.
    return !(f & (CP_WHITESPACE | CP_LETTER | CP_NUMBER)) && (f & 0xFF);
}
// A code point that may stand before a word: neither CR, LF, letter nor number.
bool word_prefix(uint32_t cp) { return !crlf(cp) && !letter(cp) && !number(cp); }

uint32_t ascii_lower(uint32_t cp) { return (cp >= 'A' && cp <= 'Z') ? cp + 32 : cp; }

// 's 't 'm 'd 're 've 'll; returns the end or 0.
size_t contraction(const Cps &c, size_t i, bool any_case) {
    if (c[i] != APOS || i + 1 >= c.size()) return 0;
    // Only ASCII letters are folded. gpt2 matches lower case only, while the qwen2 family also
    // takes 'LL.
    auto at = [&](size_t k) { return any_case ? ascii_lower(c[k]) : c[k]; };
    const uint32_t a = at(i + 1);
    if (a == 's' || a == 't' || a == 'm' || a == 'd') return i + 2;
    if (i + 2 < c.size()) {
        const uint32_t b = at(i + 2);
        if ((a == 'r' && b == 'e') || (a == 'v' && b == 'e') || (a == 'l' && b == 'l')) return i + 3;
    }
    return 0;
}

// An optional space, then a run of code points of one kind; 0 when none.
size_t spaced_run(const Cps &c, size_t i, bool (*kind)(uint32_t)) {
    size_t j = i;
    // The space is taken only if the run follows; on 0 the caller still stands at i and the
    // whitespace rule gets its turn. The step may reach the end of the text, hence the bounds test
    // below.
    if (c[j] == SPACE) ++j;
    if (j >= c.size() || !kind(c[j])) return 0;
    while (j < c.size() && kind(c[j])) ++j;
    return j;
}

size_t whitespace_end(const Cps &c, size_t i) {
    size_t k = i;
    while (k < c.size() && space_like(c[k])) ++k;
    return k;
}

// Returns the end of the piece that starts at i, which has to be inside the text. The first
// alternative that matches wins, even if a later one would reach further.
size_t match_gpt2(const Cps &c, size_t i) {
    if (size_t e = contraction(c, i, false)) return e;
    if (size_t e = spaced_run(c, i, letter)) return e;
    if (size_t e = spaced_run(c, i, number)) return e;
    if (size_t e = spaced_run(c, i, non_word)) return e;
    // \s+(?!\S) then \s+: a run before text leaves its last code point to the
    // next match, where the alternatives above can take it as their space.
    if (space_like(c[i])) {
        const size_t k = whitespace_end(c, i);
        // In "a  b" the run covers 1 to 3, so the piece ends at 2 and " b" follows as one piece. A
        // run of one is returned whole, since k - 1 would be an empty piece.
        if (k == c.size() || k - i == 1) return k;
        return k - 1;
    }
    return i + 1;
}

// Whitespace alternatives shared by qwen2, granite and tekken.
size_t whitespace_qwen2(const Cps &c, size_t i) {
    const size_t k = whitespace_end(c, i);
    // Cuts after the last CR or LF of the run. For two spaces, a newline, two spaces and "x" the
    // piece ends at 3; the next call ends at 4, and " x" follows.
    for (size_t j = k; j > i; --j) {
        if (crlf(c[j - 1])) return j;
    }
    if (k - i >= 2 && k < c.size()) return k - 1;
    return k;
}

size_t prefixed_letters(const Cps &c, size_t i) {
    size_t j = i;
    // One leading code point joins the word, be it a space or a symbol: "(abc" is a single piece.
    // Without a letter right after it, the prefix is not taken.
    if (word_prefix(c[j]) && j + 1 < c.size() && letter(c[j + 1])) ++j;
    if (!letter(c[j])) return 0;
    while (j < c.size() && letter(c[j])) ++j;
    return j;
}

// max_digits limits a run of digits: "2024" gives four pieces with 1 and "202", "4" with 3. The
// word rule comes before the symbol rule, so a symbol directly before a letter goes to the word.
size_t qwen2_like(const Cps &c, size_t i, size_t max_digits, bool crlf_after_symbols) {
    if (size_t e = contraction(c, i, true)) return e;
    if (size_t e = prefixed_letters(c, i)) return e;
    if (number(c[i])) {
        size_t j = i;
        while (j < c.size() && j - i < max_digits && number(c[j])) ++j;
        return j;
    }
    if (size_t e = spaced_run(c, i, non_word)) {
        // With the flag set, ";" and two newlines form one piece; without it the newlines are left
        // to the whitespace rule.
        if (crlf_after_symbols) {
            while (e < c.size() && crlf(c[e])) ++e;
        }
        return e;
    }
    if (space_like(c[i])) return whitespace_qwen2(c, i);
    return i + 1;
}

size_t match_qwen2(const Cps &c, size_t i) { return qwen2_like(c, i, 1, true); }
size_t match_granite(const Cps &c, size_t i) { return qwen2_like(c, i, 3, false); }

// Wider than capitals: it takes letters other than ASCII a to z, and marks. small_class leaves out
// only ASCII A to Z, so a letter such as U+00E9 belongs to both.
bool capital_class(uint32_t cp) {
    const uint16_t f = codepoint_flags(cp);
    return ((f & CP_LETTER) && !(cp >= 'a' && cp <= 'z')) || (f & CP_MARK);
}
bool small_class(uint32_t cp) {
    const uint16_t f = codepoint_flags(cp);
    return ((f & CP_LETTER) && !(cp >= 'A' && cp <= 'Z')) || (f & CP_MARK);
}

// Capitals (any number) then smalls (at least one), from position j.
size_t tekken_word(const Cps &c, size_t j) {
    // "helloWorld" ends at 5, because 'W' is not in the small class; "World" then matches as a
    // capital followed by smalls.
    const size_t start = j;
    while (j < c.size() && capital_class(c[j])) ++j;
    if (j < c.size() && small_class(c[j])) {
        while (j < c.size() && small_class(c[j])) ++j;
        return j;
    }
    // The first loop may have swallowed letters that belong to both classes. Stepping back finds
    // the last one that can stand as the required small: U+00E9 followed by "A" ends after the
    // first letter.
    for (size_t k = j; k > start; --k) {
        if (small_class(c[k - 1])) return k;
    }
    return 0;
}

// Capitals (at least one) then smalls (any number), from position j.
size_t tekken_caps(const Cps &c, size_t j) {
    // Tried after tekken_word, so it serves words with nothing that can count as a small, such as
    // "ABC".
    const size_t start = j;
    while (j < c.size() && capital_class(c[j])) ++j;
    if (j == start) return 0;
    while (j < c.size() && small_class(c[j])) ++j;
    return j;
}

bool not_ws_letter_number(uint32_t cp) { return !space_like(cp) && !letter(cp) && !number(cp); }

size_t match_tekken(const Cps &c, size_t i) {
    const bool prefix = word_prefix(c[i]) && i + 1 < c.size();
    // For each word shape the form with a prefix is tried before the bare one, as an optional
    // prefix in an expression would be. Swapping the loops would change which alternative wins.
    for (auto word : {tekken_word, tekken_caps}) {
        if (prefix) {
            if (size_t e = word(c, i + 1)) return e;
        }
        if (size_t e = word(c, i)) return e;
    }
    // Digits are not grouped: each one is a piece.
    if (number(c[i])) return i + 1;
    // Unlike non_word this class also takes code points without any flags. The run then absorbs
    // CR, LF and '/' in any mix, so ".", a newline and "/" stay together.
    if (size_t e = spaced_run(c, i, not_ws_letter_number)) {
        while (e < c.size() && (crlf(c[e]) || c[e] == '/')) ++e;
        return e;
    }
    if (space_like(c[i])) return whitespace_qwen2(c, i);
    return i + 1;
}

std::vector<std::string> split(std::string_view text, Matcher match, bool byte_level) {
    std::vector<std::string> pieces;
    if (text.empty()) return pieces;
    // Throws std::invalid_argument on malformed text, before any piece exists; split_and_merge
    // turns that into a status.
    const Cps cps = utf8_to_codepoints(text);
    std::vector<size_t> ends;
    for (size_t i = 0; i < cps.size();) {
        // Guarantees at least one code point per piece, so the loop ends whatever a matcher
        // returns.
        const size_t e = std::max(match(cps, i), i + 1);
        ends.push_back(e);
        i = e;
    }
    const ByteTable *bytes = byte_level ? &byte_table() : nullptr;
    size_t start = 0;
    pieces.reserve(ends.size());
    for (size_t e : ends) {
        std::string utf8;
        utf8.reserve(2 * (e - start));
        for (size_t k = start; k < e; ++k) utf8 += codepoint_to_utf8(cps[k]);
        if (bytes) {
            std::string mapped;
            mapped.reserve(2 * utf8.size());
            // The merge table and the vocabulary of byte-level models are written in this
            // alphabet, so " a" has to become U+0120 followed by "a". Each byte grows to at most
            // two, which is what the reserve counts on.
            for (unsigned char b : utf8) mapped += bytes->utf8[b];
            utf8 = std::move(mapped);
        }
        pieces.push_back(std::move(utf8));
        start = e;
    }
    return pieces;
}

}  // namespace

bool is_whitespace(uint32_t cp) { return std::find(kWhitespace.begin(), kWhitespace.end(), cp) != kWhitespace.end(); }

// Three tiers: the dense table, nothing past the Unicode limit, and a binary search in between.
// Whitespace is added by hand in the last, as the constructor does for the table.
uint16_t codepoint_flags(uint32_t cp) {
    if (cp < 0x10000) return flags_table().dense[cp];
    if (cp > 0x10FFFF) return 0;
    return range_flags(cp) | (is_whitespace(cp) ? CP_WHITESPACE : 0);
}

size_t utf8_len(uint8_t first) {
    static constexpr uint8_t kLen[16] = {1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 2, 2, 3, 4};
    // The high four bits are enough: 0xE2 >> 4 = 14 gives 3. A continuation byte counts as 1, so
    // loops that step by this length move on through malformed text too. It says nothing about how
    // many bytes are left, which the callers cap themselves.
    return kLen[first >> 4];
}

std::vector<uint32_t> utf8_to_codepoints(std::string_view s) {
    std::vector<uint32_t> out;
    out.reserve(s.size());
    size_t i = 0;
    auto need = [&](size_t n, const char *what) {
        // Fewer than n + 1 bytes are left: with two remaining and n = 2 the sequence is cut short.
        // This has to precede the loop that reads them.
        if (s.size() - i <= n) throw std::invalid_argument(what);
        for (size_t k = 1; k <= n; ++k) {
            if (!is_cont(uint8_t(s[i + k]))) throw std::invalid_argument(what);
        }
    };
    while (i < s.size()) {
        const uint8_t b = uint8_t(s[i]);
        if (b < 0x80) {
            out.push_back(b);
            i += 1;
        } else if ((b & 0xE0) == 0xC0) {
            need(1, "auralith::unicode: malformed UTF-8 (2-byte)");
            // The lead gives the high 5 bits: C3 A9 becomes 3 << 6 | 0x29 = 0xE9.
            out.push_back(uint32_t(b & 0x1F) << 6 | (uint8_t(s[i + 1]) & 0x3F));
            i += 2;
        } else if ((b & 0xF0) == 0xE0) {
            need(2, "auralith::unicode: malformed UTF-8 (3-byte)");
            out.push_back(uint32_t(b & 0x0F) << 12 | uint32_t(uint8_t(s[i + 1]) & 0x3F) << 6 |
                          (uint8_t(s[i + 2]) & 0x3F));
            i += 3;
        } else if ((b & 0xF8) == 0xF0) {
            need(3, "auralith::unicode: malformed UTF-8 (4-byte)");
            // Four bytes can spell values up to 0x1FFFFF. One past 0x10FFFF goes through here and
            // is refused by codepoint_to_utf8 when split writes the piece.
            out.push_back(uint32_t(b & 0x07) << 18 | uint32_t(uint8_t(s[i + 1]) & 0x3F) << 12 |
                          uint32_t(uint8_t(s[i + 2]) & 0x3F) << 6 | (uint8_t(s[i + 3]) & 0x3F));
            i += 4;
        } else {
            // Reached by a continuation byte where a character should start, and by 0xF8 and
            // above.
            throw std::invalid_argument("auralith::unicode: malformed UTF-8 lead byte");
        }
    }
    return out;
}

std::string codepoint_to_utf8(uint32_t cp) {
    std::string out;
    if (cp < 0x80) {
        out += char(cp);
    } else if (cp < 0x800) {
        out += char(0xC0 | (cp >> 6));
        out += char(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        // U+2581 gives 0xE0 | 2, 0x80 | 0x16 and 0x80 | 1, the bytes E2 96 81.
        out += char(0xE0 | (cp >> 12));
        out += char(0x80 | ((cp >> 6) & 0x3F));
        out += char(0x80 | (cp & 0x3F));
    } else if (cp <= 0x10FFFF) {
        out += char(0xF0 | (cp >> 18));
        out += char(0x80 | ((cp >> 12) & 0x3F));
        out += char(0x80 | ((cp >> 6) & 0x3F));
        out += char(0x80 | (cp & 0x3F));
    } else {
        throw std::invalid_argument("auralith::unicode: codepoint out of range");
    }
    return out;
}

int unicode_char_to_byte(std::string_view text) {
    uint32_t cp = 0;
    const size_t len = decode_one(text, cp);
    // The text must be exactly one character. Trailing bytes, a malformed sequence and a character
    // outside the alphabet all give -1, on which tokenizer_decode copies the text as it stands.
    if (len == 0 || len != text.size()) return -1;
    const auto &map = byte_table().to_byte;
    const auto it = map.find(cp);
    return it == map.end() ? -1 : it->second;
}

uint32_t byte_to_codepoint(uint8_t byte) { return byte_table().codepoint[byte]; }
const std::string &byte_to_utf8(uint8_t byte) { return byte_table().utf8[byte]; }

std::vector<std::string> split_gpt2(std::string_view t) { return split(t, match_gpt2, true); }
std::vector<std::string> split_qwen2(std::string_view t) { return split(t, match_qwen2, true); }
std::vector<std::string> split_granite(std::string_view t) { return split(t, match_granite, true); }
std::vector<std::string> split_tekken(std::string_view t) { return split(t, match_tekken, true); }
// The only splitter that keeps plain UTF-8, because PieceMerger in raw mode works on the original
// bytes.
std::vector<std::string> split_gpt2_raw(std::string_view t) { return split(t, match_gpt2, false); }

}  // namespace auralith::unicode
