#pragma once

#include <string>
#include <string_view>

namespace vellicor::ai {

// Decodes UTF-8, putting U+FFFD in place of each maximal invalid subsequence.
std::string utf8_lossy(std::string_view bytes);

// Unicode White_Space.
bool is_white_space(char32_t c);

// Trims Unicode white space from both ends of valid UTF-8.
std::string_view trim_white_space(std::string_view text);

// Decodes a body by the charset its Content-Type names; UTF-8 when none is named or the name is unknown.
std::string decode_body(std::string_view bytes, std::string_view content_type);

// Lower-cases for matching against ASCII phrases. Only ASCII letters, U+0130 and U+212A have lower-case
// forms that contain ASCII, so this equals full Unicode lower-casing for such a search.
std::string lower_for_ascii_match(std::string_view text);

// Appends the UTF-8 form of a scalar value.
void append_utf8(std::string& out, char32_t c);

// Reads one scalar value from valid-or-not UTF-8 at pos; invalid bytes yield U+FFFD and advance by the
// length of the maximal invalid subsequence.
char32_t next_code_point(std::string_view text, std::size_t& pos);

}  // namespace vellicor::ai
