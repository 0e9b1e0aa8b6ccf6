#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "ai/cancel_token.h"
#include "core/command_error.h"
#include "shell/http/http_client.h"

namespace vellicor::ai {

// How long the AI's requests may take: the connect phase, the wait for each piece of a chat's body, and
// the whole model list. Tests pass shorter ones.
struct Limits {
    std::chrono::milliseconds connect{5000};
    std::chrono::milliseconds chat_piece{60000};
    std::chrono::milliseconds models{10000};
};

struct HttpHeader {
    std::string name;
    std::string value;
    // Kept out of any diagnostic output; the client never turns verbose output on in the first place.
    bool sensitive = false;
};

struct HttpRequest {
    std::string method = "GET";
    std::string url;
    std::vector<HttpHeader> headers;
    std::optional<std::string> body;
    // Limit on the whole exchange, connecting included; zero means none.
    std::chrono::milliseconds total_limit{0};
    std::chrono::milliseconds connect_limit = Limits{}.connect;
    // Set when a header value may not be sent; such a request fails before any connection is made.
    bool unbuildable = false;
};

// What went wrong with a send or a body read, as the client's cause chain shows it.
struct HttpFailure {
    bool connect_failure = false;  // name resolution, TCP connect, TLS handshake, or the connect timeout
    bool timed_out = false;
    std::string description;  // one line; never holds a header or the body
};

struct ResponseHead {
    long status = 0;
    std::string content_type;
};

class HttpClient {
public:
    enum class End {
        Complete,   // the whole body was read
        Failed,     // see failure
        Cancelled,  // the cancel token was set
        Stalled,    // no body piece within the piece limit
        Stopped,    // a handler asked to stop
    };
    struct Outcome {
        End end = End::Complete;
        HttpFailure failure;
        bool head_seen = false;
    };
    struct Handlers {
        std::function<void(const ResponseHead&)> on_head;
        // Answers false to stop the transfer.
        std::function<bool(std::string_view piece)> on_piece;
    };

    explicit HttpClient(http::Client client) : client_(std::move(client)) {}

    // Sends the request and feeds the body to the handlers as it arrives. Blocks the calling thread; the
    // cancel token and the piece limit are checked while waiting, at least about once a second.
    Outcome send(const HttpRequest& request, const Handlers& handlers, const CancelToken* cancel = nullptr,
                 std::chrono::milliseconds piece_limit = std::chrono::milliseconds{0});

private:
    http::Client client_;
};

// A new client per request: TLS verified; the limits are the request's.
std::variant<HttpClient, CommandError> build_http_client();

}  // namespace vellicor::ai
