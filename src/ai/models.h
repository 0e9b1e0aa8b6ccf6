#pragma once

#include <chrono>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "ai/provider.h"
#include "core/command_error.h"

namespace vellicor::ai {

using ModelsResult = std::variant<std::vector<std::string>, CommandError>;

// False when the id names an embedding, speech, image or other non-chat model (case-sensitive).
bool is_chat_model(std::string_view id);

// The `api` argument of ai_models: absent (nullptr) or null is "openai". Throws ReadError.
ChatApi read_models_api(const nlohmann::json* value);

// The model ids of the provider's list. Blocks the calling thread for at most the limits' models time.
ModelsResult ai_models(const std::string& base_url, const std::optional<std::string>& api_key, ChatApi api,
                       const Limits& limits = {});

// Ids of a parsed list: filtered and sorted for "openai", repeated ids dropped for both.
std::vector<std::string> model_ids(const nlohmann::json& list, ChatApi api);

}  // namespace vellicor::ai
