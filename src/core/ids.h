#pragma once
#include <string_view>

namespace vellicor {

// Chat ids and keychain ids follow one rule: 1 to 64 bytes of ASCII letters, digits, "-" and "_".
inline bool is_valid_id(std::string_view id) {
    if (id.empty() || id.size() > 64) return false;
    for (const char c : id) {
        const bool ok =
            (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
        if (!ok) return false;
    }
    return true;
}

}  // namespace vellicor
