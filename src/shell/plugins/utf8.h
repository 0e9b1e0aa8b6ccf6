#pragma once
// UTF-8 checks for text that comes from files and from the network.
#include <string>
#include <string_view>

namespace vellicor::shell {

// Strict: no overlong forms, no surrogates, nothing above U+10FFFF.
bool is_valid_utf8(std::string_view text);
// Each byte that does not start a valid sequence becomes U+FFFD, as a web page's text decoder does.
std::string to_valid_utf8(std::string_view text);

}  // namespace vellicor::shell
