#pragma once

#include <chrono>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "ai/cancel_token.h"
#include "ai/chat_request.h"
#include "ai/provider.h"
#include "core/command_error.h"

namespace vellicor::ai {

// Sends one event to the page; the stream ignores whether that worked.
using EventSink = std::function<void(const std::string& event_name, const nlohmann::ordered_json& payload)>;

struct StreamStep {
    enum class Kind { Text, End, Skip, Error };
    Kind kind = Kind::Skip;
    std::string text;
    CommandError error{ErrorKind::Server, ""};
};

StreamStep parse_stream_event(ChatApi api, std::string_view line);

// The "ai://" payloads, keys in the order the page reads them.
nlohmann::ordered_json chunk_event(std::string text);
nlohmann::ordered_json done_event();
nlohmann::ordered_json error_event(const CommandError& error);

std::string chat_event_name(const std::string& chat_id);

// The chat task body: one streaming request, then chunk events and exactly one done or error event, all
// under "ai://{chat_id}". Blocks the calling thread until the answer ends. Once the token is cancelled
// it sends nothing more and returns soon after.
void stream_chat(const ChatRequest& request, const std::string& chat_id, const EventSink& emit,
                 const CancelToken& cancel, const Limits& limits = {});

}  // namespace vellicor::ai
