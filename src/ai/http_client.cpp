/*
 * Runs one AI request on the shared HTTP client and reports how it ended. The request's fields are
 * copied into the client's own request type, and three small callbacks, all living on the stack of
 * the blocking call, pass the head and body pieces to the caller's handlers and watch the cancel
 * token. The client's result is then mapped to the ends that callers of the AI module switch on,
 * with a failure description where one exists.
 */
#include "ai/http_client.h"

namespace vellicor::ai {

HttpClient::Outcome HttpClient::send(const HttpRequest& request, const Handlers& handlers, const CancelToken* cancel,
                                     std::chrono::milliseconds piece_limit) {
    Outcome outcome;
    if (request.unbuildable) {
        outcome.end = End::Failed;
        outcome.failure.description = "builder error: invalid header value";
        return outcome;
    }
    if (cancel && cancel->cancelled()) {
        outcome.end = End::Cancelled;
        return outcome;
    }

    http::Request r;
    r.method = request.method;
    r.url = request.url;
    for (const HttpHeader& h : request.headers) r.headers.emplace_back(h.name, h.value);
    r.body = request.body;
    r.connect_timeout = request.connect_limit;
    r.total_timeout = request.total_limit;
    r.piece_limit = piece_limit;

    // Remembers that the token was what ended the transfer. The client's result alone does not say
    // so; the flag is read again once the transfer returns.
    bool cancelled = false;
    const auto still_wanted = [&] {
        if (cancel && cancel->cancelled()) cancelled = true;
        return !cancelled;
    };
    http::Handlers h;
    h.on_head = [&](const http::Head& head) {
        const std::string* type = http::last_header(head.headers, "content-type");
        if (handlers.on_head) handlers.on_head(ResponseHead{head.status, type ? *type : std::string()});
        return true;
    };
    h.on_piece = [&](std::string_view piece) {
        if (!still_wanted()) return false;
        // A missing piece handler counts as "go on", so the body is read through and dropped.
        return !handlers.on_piece || handlers.on_piece(piece);
    };
    h.keep_going = still_wanted;

    const http::Result result = client_.send(r, h);
    outcome.head_seen = result.head_seen;
    // Checked ahead of the flag, so an answer that was read completely stays Complete even if the
    // token was set at the last moment.
    if (result.end == http::End::Complete) return outcome;
    if (cancelled) {
        outcome.end = End::Cancelled;
        return outcome;
    }
    outcome.end = End::Failed;
    HttpFailure& f = outcome.failure;
    switch (result.end) {
        case http::End::Stalled:
            outcome.end = End::Stalled;
            break;
        case http::End::Stopped:
            outcome.end = End::Stopped;
            break;
        case http::End::Threw:
            f.description = "internal error while reading the answer";
            break;
        case http::End::HeadTooLong:
            f.description = "the answer's head is too long";
            break;
        case http::End::SetupFailed:
            f.description = "client error: could not configure the HTTP client";
            break;
        case http::End::Failed:
        case http::End::Complete:
            f.description = result.error;
            f.connect_failure = result.connect_failure;
            // A connect timeout sets only connect_failure, which keeps the two flags exclusive: an
            // unreachable host is not also reported as a slow one.
            f.timed_out = !f.connect_failure && (result.timed_out || result.socket_timed_out);
            break;
    }
    return outcome;
}

// Start-up trouble comes back as a value, with the client's own text when it has one.
std::variant<HttpClient, CommandError> build_http_client() {
    http::Client client;
    if (!client.ready()) {
        if (!client.start_error().empty()) {
            return CommandError{ErrorKind::BadResponse, "client error: " + client.start_error()};
        }
        return CommandError{ErrorKind::BadResponse, "client error: could not create the HTTP client"};
    }
    return HttpClient(std::move(client));
}

}  // namespace vellicor::ai
