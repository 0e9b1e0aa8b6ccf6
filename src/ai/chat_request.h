#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "ai/provider.h"

namespace vellicor::ai {

struct Msg {
    std::string role;
    std::string content;
};

struct ChatRequest {
    std::string base_url;
    std::optional<std::string> api_key;
    std::string model;
    std::vector<Msg> messages;
    ChatApi api = ChatApi::OpenAI;
};

std::string_view msg_expecting(bool array_form);
std::string_view chat_request_expecting(bool array_form);

// Readers of the `request` argument; they throw ReadError with the complaint.
ChatRequest read_chat_request(const nlohmann::json& value);
std::vector<Msg> parse_messages(const nlohmann::json& value);

// Path below the base address and the JSON body of the streaming request, keys in ascending byte order.
std::string_view chat_path(ChatApi api);
std::string chat_request_body(const ChatRequest& request);

}  // namespace vellicor::ai
