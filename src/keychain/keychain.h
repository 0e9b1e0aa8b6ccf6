#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace vellicor::keychain {

// Every secret of the application lives under this service; the secret's id is the user.
inline constexpr std::string_view kService = "vellicor-team";

// A failure answered to the page as a plain text.
struct KeychainFailure {
    std::string text;
    bool operator==(const KeychainFailure&) const = default;
};

using GetResult = std::variant<std::optional<std::string>, KeychainFailure>;
using DoneResult = std::variant<std::monostate, KeychainFailure>;

// 1 to 64 bytes of ASCII letters, digits, "-" and "_".
bool is_valid_secret_id(std::string_view id);
// 1 to 2000 bytes.
bool is_valid_secret(std::string_view secret);

// The command bodies. Each blocks on D-Bus: run them on the blocking pool.
bool keychain_available();
GetResult keychain_get(const std::string& id);
DoneResult keychain_set(const std::string& id, const std::string& secret);
DoneResult keychain_delete(const std::string& id);

}  // namespace vellicor::keychain
