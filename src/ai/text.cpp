/*
 * Reads, repairs and compares text that may not be valid UTF-8. next_code_point is the one
 * decoder: repairing, trimming and lower-casing all walk the text with it and take the bytes
 * between the old and the new position as one character. decode_body handles other charsets
 * through iconv and ends in the same repair step, so its result is valid UTF-8 whichever way it
 * went.
 */
#include "ai/text.h"

#include <iconv.h>

#include <cerrno>
#include <memory>

namespace vellicor::ai {

// Requires pos < s.size(). Moves pos forward by at least one byte, which is what lets the callers'
// loops end, and answers U+FFFD for a malformed sequence.
char32_t next_code_point(std::string_view s, std::size_t& pos) {
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
    const unsigned char b0 = byte(pos);
    if (b0 < 0x80) {
        ++pos;
        return b0;
    }
    int need = 0;
    char32_t cp = 0;
    // Range of the second byte; later ones use 80 to BF. The narrower limits below shut out
    // overlong forms (E0, F0), surrogates (ED) and values above U+10FFFF (F4).
    unsigned char lo = 0x80, hi = 0xBF;
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        need = 1;
        cp = b0 & 0x1F;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        need = 2;
        cp = b0 & 0x0F;
        if (b0 == 0xE0) lo = 0xA0;
        if (b0 == 0xED) hi = 0x9F;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        need = 3;
        cp = b0 & 0x07;
        if (b0 == 0xF0) lo = 0x90;
        if (b0 == 0xF4) hi = 0x8F;
    } else {
        // A stray continuation byte, or one that cannot start a sequence: skipped alone.
        ++pos;
        return 0xFFFD;
    }
    std::size_t i = pos + 1;
    for (int k = 0; k < need; ++k, ++i) {
        if (i >= s.size()) {
            // Cut off at the end of the text: the whole remainder counts as one bad character.
            pos = i;
            return 0xFFFD;
        }
        const unsigned char b = byte(i);
        const unsigned char min = k == 0 ? lo : 0x80;
        const unsigned char max = k == 0 ? hi : 0xBF;
        if (b < min || b > max) {
            // The offending byte is not consumed, since it may start a character itself: E2 82 41
            // gives U+FFFD and then "A".
            pos = i;
            return 0xFFFD;
        }
        // Each continuation byte adds six bits. E2 82 AC starts with 2, becomes 0x82 and ends as
        // 0x20AC.
        cp = (cp << 6) | (b & 0x3F);
    }
    pos = i;
    return cp;
}

// The reverse of the decoder: 0x20AC is written as E2 82 AC. The value is not checked, so callers
// must pass a valid code point.
void append_utf8(std::string& out, char32_t c) {
    if (c < 0x80) {
        out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (c >> 6)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (c >> 12)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (c >> 18)));
        out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
}

std::string utf8_lossy(std::string_view bytes) {
    std::string out;
    // Only a starting size: one bad byte grows to the three bytes of U+FFFD.
    out.reserve(bytes.size());
    std::size_t pos = 0;
    while (pos < bytes.size()) {
        const std::size_t start = pos;
        const char32_t c = next_code_point(bytes, pos);
        if (c == 0xFFFD && !(pos - start == 3 && bytes.substr(start, 3) == "\xEF\xBF\xBD")) {
            append_utf8(out, 0xFFFD);
        } else {
            out.append(bytes.substr(start, pos - start));
        }
    }
    return out;
}

bool is_white_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

std::string_view trim_white_space(std::string_view text) {
    std::size_t begin = 0;
    while (begin < text.size()) {
        std::size_t next = begin;
        if (!is_white_space(next_code_point(text, next))) break;
        begin = next;
    }
    // The end is also found by walking forward, as characters vary in length: it stays behind the
    // last character that is not white space. For text that is all white space, begin reaches the
    // end and the view is empty. The result shares the caller's buffer.
    std::size_t end = begin;
    std::size_t pos = begin;
    while (pos < text.size()) {
        if (!is_white_space(next_code_point(text, pos))) end = pos;
    }
    return text.substr(begin, end - begin);
}

namespace {

std::string lower_ascii(std::string_view s) {
    std::string out(s);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

// Gives the lower-cased charset, or an empty string if there is none: `text/html;
// charset="ISO-8859-1"` yields iso-8859-1.
std::string charset_of(std::string_view content_type) {
    const std::string lower = lower_ascii(content_type);
    std::size_t at = lower.find("charset=");
    while (at != std::string::npos) {
        // Only a parameter counts, not a "charset=" inside the media type.
        std::size_t before = at;
        while (before > 0 && (lower[before - 1] == ' ' || lower[before - 1] == '\t')) --before;
        if (before > 0 && lower[before - 1] == ';') break;
        at = lower.find("charset=", at + 1);
    }
    if (at == std::string::npos) return {};
    // Skips the eight characters of "charset=".
    std::string value = lower.substr(at + 8);
    value = value.substr(0, value.find(';'));
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.pop_back();
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
    return value;
}

struct IconvCloser {
    void operator()(iconv_t cd) const { iconv_close(cd); }
};

}  // namespace

std::string decode_body(std::string_view bytes, std::string_view content_type) {
    const std::string charset = charset_of(content_type);
    if (charset.empty() || charset == "utf-8" || charset == "utf8") return utf8_lossy(bytes);
    iconv_t cd = iconv_open("UTF-8", charset.c_str());
    // iconv_open signals failure with -1, not null, so this test must come before the guard takes
    // the handle, or the guard would close an invalid one. An unknown charset falls back to
    // reading the bytes as UTF-8.
    if (cd == reinterpret_cast<iconv_t>(-1)) return utf8_lossy(bytes);
    std::unique_ptr<std::remove_pointer_t<iconv_t>, IconvCloser> guard(cd);
    std::string out;
    char buffer[4096];
    char* in = const_cast<char*>(bytes.data());
    std::size_t in_left = bytes.size();
    while (in_left > 0) {
        char* dst = buffer;
        std::size_t dst_left = sizeof buffer;
        const std::size_t rc = iconv(cd, &in, &in_left, &dst, &dst_left);
        // Output is saved before the error check, because iconv may have converted part of the
        // input before it stopped.
        out.append(buffer, static_cast<std::size_t>(dst - buffer));
        if (rc == static_cast<std::size_t>(-1)) {
            // The buffer is merely full; in and in_left already point at the rest.
            if (errno == E2BIG) continue;
            // An undecodable or cut-off sequence: one replacement character, then go on after the byte.
            append_utf8(out, 0xFFFD);
            ++in;
            --in_left;
            // Puts the converter back into its initial state, so that a broken sequence does not
            // affect the bytes after it.
            iconv(cd, nullptr, nullptr, nullptr, nullptr);
        }
    }
    return utf8_lossy(out);
}

// Lowers A to Z plus the two other characters whose lower case contains an ASCII letter, so that a
// search for an ASCII phrase finds them too. Everything else, malformed bytes included, is copied
// unchanged.
std::string lower_for_ascii_match(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    std::size_t pos = 0;
    while (pos < text.size()) {
        const std::size_t start = pos;
        const char32_t c = next_code_point(text, pos);
        if (c >= 'A' && c <= 'Z') {
            out.push_back(static_cast<char>(c - 'A' + 'a'));
        } else if (c == 0x212A) {  // KELVIN SIGN
            out.push_back('k');
        } else if (c == 0x0130) {  // LATIN CAPITAL LETTER I WITH DOT ABOVE
            out.append("i\xCC\x87");
        } else {
            out.append(text.substr(start, pos - start));
        }
    }
    return out;
}

}  // namespace vellicor::ai
