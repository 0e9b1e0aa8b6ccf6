#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <variant>

#include "ai/http_client.h"
#include "core/command_error.h"

namespace vellicor::ai {

enum class ChatApi { OpenAI, Anthropic };

// A complaint of the argument reader; the dispatcher wraps it into its argument error text.
class ReadError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

std::string_view chat_api_variant(ChatApi api);

// "openai" / "anthropic", or an object with exactly that one key and the value null. Throws ReadError.
ChatApi parse_chat_api(const nlohmann::json& value);

// The trimmed address without trailing slashes, or "bad_url".
std::variant<std::string, CommandError> normalize_base_url(std::string_view typed);

// Adds the protocol's headers; a key that may not appear in a header marks the request unbuildable.
void provider_headers(HttpRequest& request, ChatApi api, const std::optional<std::string>& key);

// True when the value may be sent as a header value (no control character other than tab, no DEL).
bool is_valid_header_value(std::string_view value);

CommandError send_error_kind(const HttpFailure& failure);

CommandError classify_http_error(std::uint16_t status, std::string_view body);

// Control characters dropped, the first 200 characters kept, white space trimmed.
std::string clip_text(std::string_view text);

bool is_billing_error(std::string_view text);
bool is_model_missing(std::string_view text);

// The value at a path of object keys and array indices, or null when any step is missing.
const nlohmann::json* json_at(const nlohmann::json& value, std::initializer_list<std::string_view> path);

// Replies larger than this are not read to the end; nothing a provider sends needs more.
inline constexpr std::size_t kMaxBodyBytes = 32u << 20;

}  // namespace vellicor::ai
