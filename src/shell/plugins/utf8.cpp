/*
 * Decides byte by byte whether text is UTF-8 and repairs it where it is not. Both public functions
 * walk the text with sequence_length, which judges one sequence at a time; the repair first runs
 * the check and copies valid text unchanged.
 */
#include "shell/plugins/utf8.h"

namespace vellicor::shell {
namespace {

// Length of the valid sequence at i, or 0.
std::size_t sequence_length(std::string_view s, std::size_t i) {
    // The cast matters: where char is signed, a byte such as 0xC3 would be negative and pass the c
    // < 0x80 test as ASCII.
    const auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[i + k]); };
    const std::size_t left = s.size() - i;
    const unsigned char c = b(0);
    if (c < 0x80) return 1;
    // k < left is tested first, so a sequence cut off by the end of the text returns 0 instead of
    // reading past it.
    auto cont = [&](std::size_t k) { return k < left && (b(k) & 0xC0) == 0x80; };
    if (c >= 0xC2 && c <= 0xDF) return cont(1) ? 2 : 0;
    if (c >= 0xE0 && c <= 0xEF) {
        if (!cont(1) || !cont(2)) return 0;
        if (c == 0xE0 && b(1) < 0xA0) return 0;   // overlong
        if (c == 0xED && b(1) >= 0xA0) return 0;  // surrogate
        return 3;
    }
    if (c >= 0xF0 && c <= 0xF4) {
        if (!cont(1) || !cont(2) || !cont(3)) return 0;
        if (c == 0xF0 && b(1) < 0x90) return 0;   // overlong
        if (c == 0xF4 && b(1) >= 0x90) return 0;  // above U+10FFFF
        return 4;
    }
    return 0;
}

}  // namespace

bool is_valid_utf8(std::string_view text) {
    for (std::size_t i = 0; i < text.size();) {
        const std::size_t n = sequence_length(text, i);
        if (n == 0) return false;
        i += n;
    }
    return true;
}

std::string to_valid_utf8(std::string_view text) {
    if (is_valid_utf8(text)) return std::string(text);
    std::string out;
    // A replacement turns one byte into three, a net gain of two, so the spare 16 bytes cover
    // eight of them before the string must grow.
    out.reserve(text.size() + 16);
    for (std::size_t i = 0; i < text.size();) {
        const std::size_t n = sequence_length(text, i);
        if (n == 0) {
            out += "\xEF\xBF\xBD";
            // Only one byte is skipped, so a valid character right behind a bad byte is kept: FF
            // 41 becomes U+FFFD and then "A".
            ++i;
        } else {
            out.append(text.substr(i, n));
            i += n;
        }
    }
    return out;
}

}  // namespace vellicor::shell
