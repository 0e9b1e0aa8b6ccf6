// UTF-8, code-point classes, the byte table of byte-level BPE and the
// pre-tokenizer rule sets.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace auralith::unicode {

enum : uint16_t {
    CP_UNASSIGNED = 0x01,
    CP_NUMBER = 0x02,
    CP_LETTER = 0x04,
    CP_SEPARATOR = 0x08,
    CP_MARK = 0x10,
    CP_PUNCTUATION = 0x20,
    CP_SYMBOL = 0x40,
    CP_OTHER = 0x80,
    CP_WHITESPACE = 0x100,
};

uint16_t codepoint_flags(uint32_t cp);
bool is_whitespace(uint32_t cp);

// By the high four bits of the first byte; a stray continuation byte counts 1.
size_t utf8_len(uint8_t first);

// Throw std::invalid_argument on malformed input / out-of-range values.
std::vector<uint32_t> utf8_to_codepoints(std::string_view text);
std::string codepoint_to_utf8(uint32_t cp);

// The byte a one-code-point string stands for in the byte table, else -1.
int unicode_char_to_byte(std::string_view text);
// The byte table's code point for a byte, and its UTF-8 text.
uint32_t byte_to_codepoint(uint8_t byte);
const std::string &byte_to_utf8(uint8_t byte);

// Pieces written in byte-level form.
std::vector<std::string> split_gpt2(std::string_view text);
std::vector<std::string> split_qwen2(std::string_view text);
std::vector<std::string> split_granite(std::string_view text);
std::vector<std::string> split_tekken(std::string_view text);
// Pieces by the "gpt2" rules, left as the input's UTF-8 bytes.
std::vector<std::string> split_gpt2_raw(std::string_view text);

}  // namespace auralith::unicode
