#pragma once
// The page's HTTP client: one request, its redirects followed by hand so that every hop is checked
// against the URL scope, and the whole answer read into memory within a bound.
#include <chrono>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "shell/app_config.h"
#include "shell/http/http_client.h"
#include "shell/invoke.h"

namespace vellicor::shell {

inline constexpr std::size_t kFetchBodyLimit = 64u * 1024 * 1024;
inline constexpr int kFetchRedirectLimit = 5;

using HeaderList = http::HeaderList;

// Takes the final answer's body piece by piece instead of keeping it. Each part answers a reason text to
// stop the transfer, which fetch then throws.
struct BodySink {
    std::function<std::optional<std::string>(long status, const HeaderList &headers)> head;
    std::function<std::optional<std::string>(std::string_view piece)> piece;
};

struct FetchRequest {
    std::string method = "GET";
    std::string url;
    HeaderList headers;
    std::optional<std::string> body;
    std::optional<std::chrono::milliseconds> connect_timeout;
    std::optional<std::chrono::milliseconds> timeout;
    // Fails a transfer that receives nothing for this long.
    std::optional<std::chrono::milliseconds> stall_timeout;
    std::size_t body_limit = kFetchBodyLimit;
    // Off: the body arrives as the server sends it (a signed file must keep its bytes).
    bool decode_content = true;
    const BodySink *sink = nullptr;
    // "host:port:address:port": where a host's connections go instead of where its name resolves (the
    // tests' loopback servers); the certificate must still name the host.
    std::vector<std::string> connect_to;
};

struct FetchResponse {
    long status = 0;
    std::string status_text;
    std::string url;
    HeaderList headers;
    std::string body;  // valid UTF-8
};

// The fetch arguments of the page (method, url, headers, body, connectTimeout, timeout); throws
// ArgumentError for a missing or malformed one, including a header that could inject another.
FetchRequest fetch_request(const Invocation &call);
// Throws std::invalid_argument when the name is not an HTTP token, the value holds CR, LF or NUL, or the
// header is one the client sets itself.
void check_request_header(const std::string &name, const std::string &value);
// The absolute address a Location header points to, resolved against the request's address; empty when
// it is unusable.
std::string redirect_target(const std::string &from, const std::string &location);

// Sends the request. Every address, the first and each redirect, must be in the scope. Throws
// std::runtime_error with the text the page receives; "cancelled" once cancelled() turns true.
FetchResponse fetch(const FetchRequest &request, const config::UrlScope &scope, const std::function<bool()> &cancelled);

nlohmann::ordered_json to_json(const FetchResponse &response);

}  // namespace vellicor::shell
