/*
 * Sends a chat request over HTTP and passes the answer on, piece by piece, as events. run_stream
 * cuts the body into lines, has parse_stream_event turn each into a step, and emits the text steps
 * as chunks. What ends the answer comes back to stream_chat as a Closing, which becomes one last
 * done or error event. Events pass through the cancel token, so a cancelled chat ends without a
 * closing event.
 */
#include "ai/chat_stream.h"

#include "ai/http_client.h"
#include "ai/text.h"

namespace vellicor::ai {

using nlohmann::json;
using nlohmann::ordered_json;

namespace {

StreamStep step_text(std::string text) {
    StreamStep s;
    s.kind = StreamStep::Kind::Text;
    s.text = std::move(text);
    return s;
}

StreamStep step_end() {
    StreamStep s;
    s.kind = StreamStep::Kind::End;
    return s;
}

// Relies on Skip being the kind of a default StreamStep.
StreamStep step_skip() { return StreamStep{}; }

StreamStep step_error(ErrorKind kind, std::string message) {
    StreamStep s;
    s.kind = StreamStep::Kind::Error;
    s.error = CommandError{kind, std::move(message)};
    return s;
}

// The pointer refers into value and dies with it. Null covers both a missing path and a value that
// isn't a string, so callers need one test.
const std::string* text_at(const json& value, std::initializer_list<std::string_view> path) {
    const json* at = json_at(value, path);
    return at && at->is_string() ? &at->get_ref<const std::string&>() : nullptr;
}

// Sorts a provider's error by its text, then by its type. The billing test goes first, so a
// rate_limit_error whose text speaks of billing is reported as Billing. An error given as a bare
// string has no type and ends in the last branch.
StreamStep stream_error(const json& v) {
    std::string type;
    std::string text;
    if (v.is_object()) {
        if (const std::string* t = text_at(v, {"type"})) type = *t;
        if (const std::string* m = text_at(v, {"message"})) text = *m;
    } else if (v.is_string()) {
        text = v.get<std::string>();
    }
    // Only the message is clipped; the tests read the full text, so a telling phrase near its end
    // still counts.
    std::string message = clip_text(text);
    if (is_billing_error(text)) return step_error(ErrorKind::Billing, std::move(message));
    ErrorKind kind;
    if (type == "billing_error") {
        kind = ErrorKind::Billing;
    } else if (type == "timeout_error") {
        kind = ErrorKind::Timeout;
    } else if (type == "not_found_error") {
        kind = ErrorKind::ModelMissing;
    } else if (type == "permission_error" || type == "authentication_error") {
        kind = ErrorKind::Unauthorized;
    } else if (type == "rate_limit_error") {
        kind = ErrorKind::RateLimit;
    } else if (type == "overloaded_error") {
        kind = ErrorKind::Overloaded;
    } else {
        kind = is_model_missing(text) ? ErrorKind::ModelMissing : ErrorKind::Server;
    }
    return step_error(kind, std::move(message));
}

}  // namespace

// Judges one line of the event stream. Blank lines and other fields such as "event:" are skipped.
// For the OpenAI form, data: {"choices":[{"delta":{"content":"Hi"}}]} yields the text Hi.
StreamStep parse_stream_event(ChatApi api, std::string_view line) {
    while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.remove_suffix(1);
    if (line.size() < 5 || line.substr(0, 5) != "data:") return step_skip();
    // payload is a view into rest, so rest has to stay alive until parsing is done.
    const std::string rest = utf8_lossy(line.substr(5));
    const std::string_view payload = trim_white_space(rest);
    // The end mark isn't valid JSON, so it must be caught before the parser sees it.
    if (payload == "[DONE]") return step_end();

    // The last argument turns exceptions off: bad input gives a discarded value, which becomes an
    // error step.
    const json value = json::parse(payload, nullptr, false);
    if (value.is_discarded()) return step_error(ErrorKind::BadResponse, "unlesbares Stück der Antwort");

    if (value.is_object()) {
        if (const auto it = value.find("error"); it != value.end()) return stream_error(*it);
    }

    if (api == ChatApi::Anthropic) {
        const std::string* type = text_at(value, {"type"});
        if (!type) return step_skip();
        if (*type == "message_stop") return step_end();
        // Of the stop reasons only refusal and max_tokens are errors here. The others are skipped,
        // since the regular end is message_stop.
        if (*type == "message_delta") {
            const std::string* reason = text_at(value, {"delta", "stop_reason"});
            if (reason && *reason == "refusal") {
                const std::string* why = text_at(value, {"delta", "stop_details", "explanation"});
                return step_error(ErrorKind::Refused, why ? clip_text(*why) : std::string());
            }
            if (reason && *reason == "max_tokens") return step_error(ErrorKind::Truncated, "");
            return step_skip();
        }
        if (*type == "content_block_delta") {
            const json* delta = json_at(value, {"delta"});
            if (delta && delta->is_object()) {
                const std::string* delta_type = text_at(*delta, {"type"});
                const std::string* text = text_at(*delta, {"text"});
                // An empty delta is skipped, so no chunk goes out without text.
                if (delta_type && *delta_type == "text_delta" && text && !text->empty()) return step_text(*text);
            }
        }
        return step_skip();
    }

    // Only "length" is an error; with other reasons, such as "stop", the line is judged by its
    // content and the end is left to [DONE].
    const std::string* finish = text_at(value, {"choices", "0", "finish_reason"});
    if (finish && *finish == "length") return step_error(ErrorKind::Truncated, "");
    const std::string* content = text_at(value, {"choices", "0", "delta", "content"});
    if (content && !content->empty()) return step_text(*content);
    return step_skip();
}

// ordered_json keeps the order of insertion, so "type" comes first in the event.
ordered_json chunk_event(std::string text) {
    ordered_json e = ordered_json::object();
    e["type"] = "chunk";
    e["text"] = std::move(text);
    return e;
}

ordered_json done_event() {
    ordered_json e = ordered_json::object();
    e["type"] = "done";
    return e;
}

ordered_json error_event(const CommandError& error) {
    ordered_json e = ordered_json::object();
    e["type"] = "error";
    e["kind"] = std::string(error_kind_code(error.kind));
    e["message"] = error.message;
    return e;
}

std::string chat_event_name(const std::string& chat_id) { return "ai://" + chat_id; }

namespace {

// Longest line the stream collects before it gives the answer up as unreadable.
constexpr std::size_t kMaxLineBytes = 16u << 20;

// What the body reader concluded; nullopt while the answer goes on.
struct Closing {
    // The defaults stand for success: Closing{} means done, and error counts only when done is
    // false.
    bool done = true;
    CommandError error{ErrorKind::Server, ""};
};

// Runs the whole exchange. Each return of nullopt goes with cancelled set to true; every other
// result is a Closing for the caller to report.
std::optional<Closing> run_stream(const ChatRequest& request, const std::string& event_name, const EventSink& emit,
                                  const CancelToken& cancel, const Limits& limits, bool& cancelled) {
    const auto fail = [](CommandError e) { return Closing{false, std::move(e)}; };

    auto base = normalize_base_url(request.base_url);
    if (auto* e = std::get_if<CommandError>(&base)) return fail(std::move(*e));

    auto built = build_http_client();
    if (auto* e = std::get_if<CommandError>(&built)) return fail(std::move(*e));
    HttpClient& client = std::get<HttpClient>(built);

    HttpRequest http;
    http.method = "POST";
    http.url = std::get<std::string>(base) + std::string(chat_path(request.api));
    http.headers.push_back({"Content-Type", "application/json", false});
    http.body = chat_request_body(request);
    http.connect_limit = limits.connect;
    provider_headers(http, request.api, request.api_key);

    // Answers false once the token is cancelled. The token's lock is held while emit runs and
    // isn't recursive, so the sink must not call cancel() on this token from inside emit.
    const auto send = [&](const ordered_json& payload) {
        return cancel.emit_unless_cancelled([&] { emit(event_name, payload); });
    };

    bool success_status = false;
    std::string buffer;  // the bytes of the line being collected, or the error body
    bool error_body_cut = false;
    std::optional<Closing> closing;

    // Answers whether to read on. Before each false it sets either closing or cancelled, which is
    // how the code after the transfer learns why it stopped.
    const auto handle_line = [&](std::string_view line_bytes) -> bool {
        StreamStep step = parse_stream_event(request.api, line_bytes);
        switch (step.kind) {
            case StreamStep::Kind::Text:
                if (!send(chunk_event(std::move(step.text)))) {
                    cancelled = true;
                    return false;
                }
                return true;
            case StreamStep::Kind::Skip:
                return true;
            case StreamStep::Kind::End:
                closing = Closing{};
                return false;
            case StreamStep::Kind::Error:
                closing = fail(std::move(step.error));
                return false;
        }
        return true;
    };

    ResponseHead head;
    HttpClient::Handlers handlers;
    handlers.on_head = [&](const ResponseHead& h) {
        // Copied because the status and content type are still needed after the transfer.
        head = h;
        success_status = h.status >= 200 && h.status <= 299;
    };
    // Pieces can break anywhere. If "data: [DO" arrives first, its 9 bytes wait in the buffer
    // until "NE]\n" completes the line. With a status outside 200 to 299 the bytes are an error
    // body and are only collected.
    handlers.on_piece = [&](std::string_view piece) -> bool {
        if (!success_status) {
            if (buffer.size() + piece.size() > kMaxBodyBytes) {
                error_body_cut = true;
                return false;
            }
            buffer.append(piece);
            return true;
        }
        buffer.append(piece);
        std::size_t start = 0;
        for (std::size_t lf; (lf = buffer.find('\n', start)) != std::string::npos; start = lf + 1) {
            if (!handle_line(std::string_view(buffer).substr(start, lf + 1 - start))) return false;
        }
        // Handled lines are removed together after the loop, since the offsets and views in it
        // refer to the unchanged buffer. What remains is the unfinished line, the only part the
        // length limit measures.
        buffer.erase(0, start);
        if (buffer.size() > kMaxLineBytes) {
            closing = fail({ErrorKind::BadResponse, "unlesbares Stück der Antwort"});
            return false;
        }
        return true;
    };

    const HttpClient::Outcome outcome = client.send(http, handlers, &cancel, limits.chat_piece);
    // Cancelling comes before everything else, so an interrupted transfer isn't reported as a
    // failure and a closing already reached is dropped.
    if (outcome.end == HttpClient::End::Cancelled || cancelled || cancel.cancelled()) {
        cancelled = true;
        return std::nullopt;
    }

    // Must come before the switch: an error body over its limit also ends as Stopped, but without
    // a closing, and would be taken for a cancelled chat there.
    if (outcome.head_seen && !success_status) {
        // A failed or stalled read of an error body leaves the body empty; a cut one keeps its start.
        const bool read_ok = outcome.end == HttpClient::End::Complete || error_body_cut;
        const std::string body = read_ok ? decode_body(buffer, head.content_type) : std::string();
        return fail(classify_http_error(static_cast<std::uint16_t>(head.status), body));
    }

    switch (outcome.end) {
        case HttpClient::End::Stopped:
            if (closing) return closing;
            cancelled = true;
            return std::nullopt;
        case HttpClient::End::Stalled:
            return fail({ErrorKind::Timeout, ""});
        case HttpClient::End::Failed:
            return fail(send_error_kind(outcome.failure));
        case HttpClient::End::Cancelled:
            cancelled = true;
            return std::nullopt;
        case HttpClient::End::Complete:
            break;
    }
    // The last line may lack its line feed, so on_piece never handled it. Text in it still goes
    // out as a chunk before the done event.
    if (!buffer.empty()) {
        StreamStep step = parse_stream_event(request.api, buffer);
        if (step.kind == StreamStep::Kind::Text) {
            if (!send(chunk_event(std::move(step.text)))) {
                cancelled = true;
                return std::nullopt;
            }
        } else if (step.kind == StreamStep::Kind::Error) {
            return fail(std::move(step.error));
        }
    }
    return Closing{};
}

}  // namespace

void stream_chat(const ChatRequest& request, const std::string& chat_id, const EventSink& emit,
                 const CancelToken& cancel, const Limits& limits) {
    const std::string event_name = chat_event_name(chat_id);
    bool cancelled = false;
    std::optional<Closing> closing;
    try {
        closing = run_stream(request, event_name, emit, cancel, limits, cancelled);
    } catch (const std::exception&) {
        // An exception becomes an error event instead of leaving the function, so the receiver
        // still learns that the chat has ended.
        closing = Closing{false, {ErrorKind::BadResponse, "interner Fehler"}};
    }
    if (cancelled || !closing) return;
    const ordered_json payload = closing->done ? done_event() : error_event(closing->error);
    // Checks the token once more, as a cancel can arrive after run_stream has returned.
    cancel.emit_unless_cancelled([&] { emit(event_name, payload); });
}

}  // namespace vellicor::ai
