/*
 * Fetches a provider's model list and reduces it to the ids worth offering. ai_models normalizes
 * the address, builds a client, sends one GET and gathers the body in memory; the text is then
 * decoded, judged by status, parsed and passed to model_ids. Each failure on that path, exceptions
 * derived from std::exception included, is returned as a CommandError, so callers branch on the
 * variant alone.
 */
#include "ai/models.h"

#include <algorithm>
#include <atomic>
#include <set>

#include "ai/http_client.h"
#include "ai/text.h"

namespace vellicor::ai {

using nlohmann::json;

// Plain substring search: "gpt-4o-audio-preview" is refused because of "audio", wherever the word
// stands in the id.
bool is_chat_model(std::string_view id) {
    for (const char* word : {"embedding", "whisper", "tts", "dall-e", "moderation", "image", "audio", "realtime",
                             "transcribe", "davinci", "babbage", "search"}) {
        if (id.find(word) != std::string_view::npos) return false;
    }
    return true;
}

ChatApi read_models_api(const json* value) {
    if (!value || value->is_null()) return ChatApi::OpenAI;
    return parse_chat_api(*value);
}

// Entries that are not objects or have no string "id" are skipped one by one; a list without a
// "data" array gives an empty result, not an error. For ids b, a, b the OpenAI path returns a, b,
// while the Anthropic path keeps the provider's order and returns b, a.
std::vector<std::string> model_ids(const json& list, ChatApi api) {
    std::vector<std::string> ids;
    const json* data = json_at(list, {"data"});
    if (!list.is_object() || !data || !data->is_array()) return ids;
    for (const json& item : *data) {
        if (!item.is_object()) continue;
        const auto it = item.find("id");
        if (it == item.end() || !it->is_string()) continue;
        std::string id = it->get<std::string>();
        if (api == ChatApi::OpenAI && !is_chat_model(id)) continue;
        ids.push_back(std::move(id));
    }
    // std::string compares as unsigned bytes, which is the order of the UTF-8 text.
    if (api == ChatApi::OpenAI) std::stable_sort(ids.begin(), ids.end());
    std::set<std::string> seen;
    std::vector<std::string> unique;
    for (std::string& id : ids) {
        // The set takes its own copy before the string is moved out, and insert reports false for
        // an id met earlier, so the first occurrence wins.
        if (seen.insert(id).second) unique.push_back(std::move(id));
    }
    return unique;
}

ModelsResult ai_models(const std::string& base_url, const std::optional<std::string>& api_key, ChatApi api,
                       const Limits& limits) {
    try {
        auto base = normalize_base_url(base_url);
        if (auto* e = std::get_if<CommandError>(&base)) return std::move(*e);
        const std::string url =
            std::get<std::string>(base) + (api == ChatApi::Anthropic ? "/models?limit=1000" : "/models");

        auto built = build_http_client();
        if (auto* e = std::get_if<CommandError>(&built)) return std::move(*e);
        HttpClient& client = std::get<HttpClient>(built);

        HttpRequest request;
        request.method = "GET";
        request.url = url;
        request.total_limit = limits.models;
        request.connect_limit = limits.connect;
        provider_headers(request, api, api_key);

        ResponseHead head;
        std::string body;
        bool too_large = false;
        HttpClient::Handlers handlers;
        handlers.on_head = [&](const ResponseHead& h) { head = h; };
        handlers.on_piece = [&](std::string_view piece) {
            // Tested before appending, so the buffer never exceeds 32 MiB (33,554,432 bytes).
            // Returning false ends the transfer as Stopped.
            if (body.size() + piece.size() > kMaxBodyBytes) {
                too_large = true;
                return false;
            }
            body.append(piece);
            return true;
        };
        const HttpClient::Outcome outcome = client.send(request, handlers);
        if (outcome.end == HttpClient::End::Failed) return send_error_kind(outcome.failure);
        // A body cut off for its size goes on from here, because an error status can still be
        // classified from the part that arrived. Only a 2xx answer is turned down for its size,
        // further below.
        if (outcome.end != HttpClient::End::Complete && !too_large) {
            return CommandError{ErrorKind::BadResponse, "unlesbare Modellliste"};
        }

        const std::string text = decode_body(body, head.content_type);
        if (head.status < 200 || head.status > 299) {
            return classify_http_error(static_cast<std::uint16_t>(head.status), text);
        }
        if (too_large) return CommandError{ErrorKind::BadResponse, "unlesbare Modellliste"};
        // With exceptions switched off, invalid JSON yields a discarded value, which the next line
        // tests.
        const json list = json::parse(text, nullptr, false);
        if (list.is_discarded()) return CommandError{ErrorKind::BadResponse, "unlesbare Modellliste"};
        return model_ids(list, api);
    } catch (const std::exception&) {
        return CommandError{ErrorKind::BadResponse, "interner Fehler"};
    }
}

}  // namespace vellicor::ai
