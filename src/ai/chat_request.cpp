/*
 * Reads a chat request from JSON and writes the JSON body that goes to the provider. Each struct
 * is accepted as an object with named fields or as an array in field order, and the first mismatch
 * ends the reading with a ReadError. The request's api then decides both the path and the shape of
 * the body.
 */
#include "ai/chat_request.h"

namespace vellicor::ai {

using nlohmann::json;

std::string_view msg_expecting(bool array_form) { return array_form ? "struct Msg with 2 elements" : "struct Msg"; }

std::string_view chat_request_expecting(bool array_form) {
    return array_form ? "struct ChatRequest with 5 elements" : "struct ChatRequest";
}

namespace {

// Being noreturn, it lets the readers end without a return value. A number in place of a text
// gives "invalid type: number, expected a string".
[[noreturn]] void wrong_type(const json& value, std::string_view expected) {
    throw ReadError(std::string("invalid type: ") + value.type_name() + ", expected " + std::string(expected));
}

std::string read_text(const json& value) {
    if (!value.is_string()) wrong_type(value, "a string");
    return value.get<std::string>();
}

// Only null counts as absent; an empty string stays a set value.
std::optional<std::string> read_optional_text(const json& value) {
    if (value.is_null()) return std::nullopt;
    return read_text(value);
}

// The reference points into object, so it is valid only as long as that lives. A key holding null
// is found here and fails later, in the typed reader.
const json& required(const json& object, const char* key) {
    const auto it = object.find(key);
    if (it == object.end()) throw ReadError(std::string("missing field `") + key + "`");
    return *it;
}

Msg read_msg(const json& value) {
    if (value.is_object()) return Msg{read_text(required(value, "role")), read_text(required(value, "content"))};
    if (value.is_array()) {
        if (value.size() != 2) {
            throw ReadError("invalid length " + std::to_string(value.size()) + ", expected " +
                            std::string(msg_expecting(true)));
        }
        return Msg{read_text(value[0]), read_text(value[1])};
    }
    wrong_type(value, msg_expecting(false));
}

}  // namespace

std::vector<Msg> parse_messages(const json& value) {
    if (!value.is_array()) wrong_type(value, "a sequence");
    std::vector<Msg> messages;
    messages.reserve(value.size());
    for (const json& m : value) messages.push_back(read_msg(m));
    return messages;
}

ChatRequest read_chat_request(const json& value) {
    ChatRequest request;
    if (value.is_object()) {
        request.base_url = read_text(required(value, "base_url"));
        if (const auto it = value.find("api_key"); it != value.end()) request.api_key = read_optional_text(*it);
        request.model = read_text(required(value, "model"));
        request.messages = parse_messages(required(value, "messages"));
        if (const auto it = value.find("api"); it != value.end()) request.api = parse_chat_api(*it);
        return request;
    }
    if (value.is_array()) {
        // By position, the key's slot must be there, if only as null; just the fifth element, the
        // api, may be left out. By name, both may be missing.
        if (value.size() != 4 && value.size() != 5) {
            throw ReadError("invalid length " + std::to_string(value.size()) + ", expected " +
                            std::string(chat_request_expecting(true)));
        }
        request.base_url = read_text(value[0]);
        request.api_key = read_optional_text(value[1]);
        request.model = read_text(value[2]);
        request.messages = parse_messages(value[3]);
        if (value.size() == 5) request.api = parse_chat_api(value[4]);
        return request;
    }
    wrong_type(value, chat_request_expecting(false));
}

std::string_view chat_path(ChatApi api) { return api == ChatApi::Anthropic ? "/messages" : "/chat/completions"; }

std::string chat_request_body(const ChatRequest& request) {
    // Plain json keeps object keys in ascending byte order, as the providers' bodies are written.
    json body = json::object();
    json messages = json::array();
    std::string system;
    bool has_system = false;
    for (const Msg& m : request.messages) {
        // For Anthropic, system messages leave the list and are joined in order: "A" and "B"
        // become "A\n\nB" in a field of their own. The flag, not the text's length, records that
        // there was one, so an empty system message still counts.
        if (request.api == ChatApi::Anthropic && m.role == "system") {
            if (has_system) system += "\n\n";
            system += m.content;
            has_system = true;
            continue;
        }
        messages.push_back(json{{"content", m.content}, {"role", m.role}});
    }
    body["messages"] = std::move(messages);
    body["model"] = request.model;
    body["stream"] = true;
    if (request.api == ChatApi::Anthropic) {
        body["max_tokens"] = 16000;
        if (has_system) body["system"] = system;
    }
    // With the replace handler, invalid UTF-8 becomes U+FFFD; the default handler would throw.
    return body.dump(-1, ' ', false, json::error_handler_t::replace);
}

}  // namespace vellicor::ai
