/*
 * Keeps what differs between the two chat providers and how their failures are named. On the way
 * out, the address is normalized and the headers are added; on the way back, a failed send goes
 * through send_error_kind and an HTTP error status through classify_http_error. Both clip the text
 * they show with clip_text. The functions share no state, so they may be called in any order.
 */
#include "ai/provider.h"

#include <charconv>

#include "ai/text.h"

namespace vellicor::ai {

using nlohmann::json;

std::string_view chat_api_variant(ChatApi api) { return api == ChatApi::Anthropic ? "anthropic" : "openai"; }

namespace {

ChatApi chat_api_from_name(const std::string& name) {
    if (name == "openai") return ChatApi::OpenAI;
    if (name == "anthropic") return ChatApi::Anthropic;
    throw ReadError("unknown variant `" + name + "`, expected `openai` or `anthropic`");
}

}  // namespace

ChatApi parse_chat_api(const json& value) {
    if (value.is_string()) return chat_api_from_name(value.get<std::string>());
    if (value.is_object()) {
        if (value.size() != 1) throw ReadError("invalid type: map, expected value of type ChatApi with one key");
        const auto it = value.begin();
        // The name is checked before the value, so an unknown provider is reported as such even
        // when it also carries a value.
        const ChatApi api = chat_api_from_name(it.key());
        if (!it.value().is_null()) throw ReadError("invalid type: unit variant carries a value");
        return api;
    }
    throw ReadError(std::string("invalid type: ") + value.type_name() + ", expected enum ChatApi");
}

std::variant<std::string, CommandError> normalize_base_url(std::string_view typed) {
    const std::string text = utf8_lossy(typed);
    // Only a view into text, which has to stay alive until the copy is returned.
    std::string_view s = trim_white_space(text);
    while (!s.empty() && s.back() == '/') s.remove_suffix(1);
    bool ok = (s.rfind("http://", 0) == 0 || s.rfind("https://", 0) == 0) && s.size() >= 9;
    for (std::size_t pos = 0; ok && pos < s.size();) {
        if (is_white_space(next_code_point(s, pos))) ok = false;
    }
    if (!ok) return CommandError{ErrorKind::BadUrl, "ungültige Adresse"};
    return std::string(s);
}

bool is_valid_header_value(std::string_view value) {
    for (const char ch : value) {
        // Without the cast, bytes from 0x80 up would be negative where char is signed and would be
        // refused as control characters. As it is, UTF-8 text passes.
        const auto c = static_cast<unsigned char>(ch);
        if ((c < 0x20 && c != '\t') || c == 0x7F) return false;
    }
    return true;
}

void provider_headers(HttpRequest& request, ChatApi api, const std::optional<std::string>& key) {
    // An empty key counts as no key: no authentication header is added.
    const bool has_key = key && !key->empty();
    if (api == ChatApi::Anthropic) {
        request.headers.push_back({"anthropic-version", "2023-06-01", false});
        if (has_key) request.headers.push_back({"x-api-key", *key, true});
    } else if (has_key) {
        request.headers.push_back({"Authorization", "Bearer " + *key, true});
    }
    // Runs over the headers already in the request as well, and only ever sets the flag;
    // HttpClient::send then fails the request without connecting.
    for (const HttpHeader& h : request.headers) {
        if (!is_valid_header_value(h.value)) request.unbuildable = true;
    }
}

CommandError send_error_kind(const HttpFailure& failure) {
    // Connect failures go first, so a timeout while connecting is Unreachable and Timeout is left
    // for a server that was reached but too slow.
    if (failure.connect_failure) return {ErrorKind::Unreachable, clip_text(failure.description)};
    if (failure.timed_out) return {ErrorKind::Timeout, ""};
    return {ErrorKind::BadResponse, clip_text(failure.description)};
}

// The result points into value and is valid only as long as that is alive and unchanged. An empty
// path returns value itself.
const json* json_at(const json& value, std::initializer_list<std::string_view> path) {
    const json* at = &value;
    for (const std::string_view step : path) {
        if (at->is_object()) {
            const auto it = at->find(std::string(step));
            if (it == at->end()) return nullptr;
            at = &*it;
        } else if (at->is_array()) {
            std::size_t index = 0;
            const auto [end, ec] = std::from_chars(step.data(), step.data() + step.size(), index);
            // The whole step must be a number within the array: "1x" stops early, "-1" does not
            // parse as unsigned, and an index equal to the size is out of range.
            if (ec != std::errc() || end != step.data() + step.size() || index >= at->size()) return nullptr;
            at = &(*at)[index];
        } else {
            return nullptr;
        }
    }
    return at;
}

// The clipped raw body is the fallback message; a non-empty error.message string in a JSON body
// replaces it. Phrases are searched in the full body, so they count even beyond the clipped part.
CommandError classify_http_error(std::uint16_t status, std::string_view body) {
    std::string message = clip_text(body);
    const json parsed = json::parse(body, nullptr, false);
    if (!parsed.is_discarded()) {
        if (const json* m = json_at(parsed, {"error", "message"}); m && m->is_string()) {
            std::string extracted = clip_text(m->get_ref<const std::string&>());
            if (!extracted.empty()) message = std::move(extracted);
        }
    }
    const auto with_status = [&] { return "HTTP " + std::to_string(status) + " " + message; };

    if (status == 402) return {ErrorKind::Billing, message};
    // Has to precede the status checks: a 429 whose body holds "insufficient_quota" is Billing,
    // not RateLimit, since waiting would not help.
    if (is_billing_error(body)) return {ErrorKind::Billing, message};
    if (status == 400) {
        // Some 400 answers are about the model; the rest carry the status in the message, as in
        // "HTTP 400 bad input".
        if (is_model_missing(body)) return {ErrorKind::ModelMissing, message};
        return {ErrorKind::BadResponse, with_status()};
    }
    if (status == 401 || status == 403) return {ErrorKind::Unauthorized, message};
    if (status == 404) return {ErrorKind::ModelMissing, message};
    if (status == 429) return {ErrorKind::RateLimit, message};
    if (status == 529) return {ErrorKind::Overloaded, message};
    if (status >= 500 && status <= 599) return {ErrorKind::Server, message};
    return {ErrorKind::BadResponse, with_status()};
}

// Counts code points, not bytes, so a multi-byte character is not split. Dropped control
// characters do not count towards the 200, but white space trimmed at the end does, so the result
// may be shorter.
std::string clip_text(std::string_view text) {
    std::string kept;
    std::size_t count = 0;
    std::size_t pos = 0;
    while (pos < text.size() && count < 200) {
        const std::size_t start = pos;
        const char32_t c = next_code_point(text, pos);
        if (c <= 0x1F || (c >= 0x7F && c <= 0x9F)) continue;
        // The decoder also returns U+FFFD for malformed bytes; comparing the source bytes tells
        // these from a real U+FFFD, so that kept is valid UTF-8.
        if (c == 0xFFFD && text.substr(start, pos - start) != "\xEF\xBF\xBD") {
            append_utf8(kept, 0xFFFD);
        } else {
            kept.append(text.substr(start, pos - start));
        }
        ++count;
    }
    return std::string(trim_white_space(kept));
}

bool is_billing_error(std::string_view text) {
    const std::string lower = lower_for_ascii_match(text);
    // The phrases must be lower case, because the text is lowered before the search.
    for (const char* phrase : {"insufficient_quota", "billing_error", "credit balance is too low",
                               "exceeded your current quota", "spend limit"}) {
        if (lower.find(phrase) != std::string::npos) return true;
    }
    return false;
}

bool is_model_missing(std::string_view text) {
    const std::string lower = lower_for_ascii_match(text);
    // The word and the phrase need not be adjacent: "The model x does not exist" matches through
    // "model" and "not exist", while "file not found" does not.
    if (lower.find("model") == std::string::npos) return false;
    for (const char* phrase : {"not found", "not exist", "unknown", "not loaded"}) {
        if (lower.find(phrase) != std::string::npos) return true;
    }
    return false;
}

}  // namespace vellicor::ai
