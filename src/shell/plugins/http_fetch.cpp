/*
 * Turns the page's arguments into a request and carries it out over a chain of hops. fetch_request
 * validates the arguments, and fetch then sends one request per pass of its loop, with a new Hop
 * collecting the head and body through the client's callbacks. After the transfer, fetch reads the
 * Hop's flags to tell why it ended, then returns the answer or works out the next address. Method,
 * headers and body live in local copies because a redirect can change them for the hops that
 * follow. The deadline and the scope hold for the whole chain.
 */
#include "shell/plugins/http_fetch.h"

#include <curl/curl.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>

#include "shell/app_config.h"
#include "shell/permissions.h"
#include "shell/plugins/utf8.h"

namespace vellicor::shell {
namespace {

constexpr std::size_t kHeaderCountLimit = 256;
// One day, or 86,400,000 ms. Longer values are cut to this, not refused.
constexpr long long kTimeoutLimitMs = 24LL * 60 * 60 * 1000;

using Clock = std::chrono::steady_clock;

// Headers that describe a request body; they go when a redirect drops the body.
const char *const kBodyHeaders[] = {"content-type", "content-encoding", "content-language", "content-location"};

std::string lower(std::string s) {
    // The unsigned char parameter matters: passing a negative char to tolower is undefined.
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
    return s;
}

// The characters HTTP allows in methods and header names. Empty text, spaces, colons and line
// breaks fail, so an accepted name cannot end its header line early.
bool is_token(const std::string &s) {
    static const std::string extra = "!#$%&'*+-.^_`|~";
    return !s.empty() && std::all_of(s.begin(), s.end(), [](unsigned char c) {
        return std::isalnum(c) || extra.find(static_cast<char>(c)) != std::string::npos;
    });
}

std::optional<std::chrono::milliseconds> milliseconds_arg(const Invocation &call, const std::string &key) {
    const auto it = call.args.find(key);
    if (it == call.args.end() || it->is_null()) return std::nullopt;
    if (!it->is_number()) throw argument_error(call, key, "expected a number of milliseconds");
    const double ms = it->get<double>();
    if (!std::isfinite(ms) || ms < 0) throw argument_error(call, key, "expected a number of milliseconds");
    // The minimum is taken as a double, before the cast, so a huge number such as 1e300 cannot
    // overflow the integer. Fractions are cut: 1.9 becomes 1.
    return std::chrono::milliseconds(static_cast<long long>(std::min<double>(ms, kTimeoutLimitMs)));
}

// Fallback texts for answers that carry no reason phrase, as in HTTP/2.
const std::map<long, const char *> &reason_phrases() {
    static const std::map<long, const char *> table = {{100, "Continue"},
                                                       {101, "Switching Protocols"},
                                                       {200, "OK"},
                                                       {201, "Created"},
                                                       {202, "Accepted"},
                                                       {204, "No Content"},
                                                       {206, "Partial Content"},
                                                       {301, "Moved Permanently"},
                                                       {302, "Found"},
                                                       {303, "See Other"},
                                                       {304, "Not Modified"},
                                                       {307, "Temporary Redirect"},
                                                       {308, "Permanent Redirect"},
                                                       {400, "Bad Request"},
                                                       {401, "Unauthorized"},
                                                       {403, "Forbidden"},
                                                       {404, "Not Found"},
                                                       {405, "Method Not Allowed"},
                                                       {408, "Request Timeout"},
                                                       {409, "Conflict"},
                                                       {410, "Gone"},
                                                       {413, "Payload Too Large"},
                                                       {415, "Unsupported Media Type"},
                                                       {422, "Unprocessable Entity"},
                                                       {429, "Too Many Requests"},
                                                       {500, "Internal Server Error"},
                                                       {501, "Not Implemented"},
                                                       {502, "Bad Gateway"},
                                                       {503, "Service Unavailable"},
                                                       {504, "Gateway Timeout"}};
    return table;
}

bool is_redirect(long status) {
    // Other 3xx answers, such as 304, are returned to the caller as they are.
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// One request of the chain: its answer's head in valid UTF-8 and, unless a sink takes it, its body.
struct Hop {
    const BodySink *sink = nullptr;
    std::size_t body_limit = kFetchBodyLimit;
    long status = 0;
    std::string status_text;
    HeaderList headers;
    std::string body;
    // Set by head and read by piece, so the head has to arrive before the first piece of the body.
    bool redirecting = false;
    bool cancelled = false;
    std::optional<std::string> refused;  // the sink's reason
    // This flag, cancelled and refused record why a callback stopped the transfer; fetch reads
    // them after send returns.
    bool too_large = false;

    // A redirect keeps its (small) body to itself; any other answer's body goes to the sink when there is one.
    bool head(const http::Head &head) {
        status = head.status;
        status_text = to_valid_utf8(head.status_text);
        headers.clear();
        for (const auto &[name, value] : head.headers) headers.emplace_back(to_valid_utf8(name), to_valid_utf8(value));
        // A redirect status without a Location header leads nowhere and counts as a final answer.
        // fetch repeats this test later, and the two must agree, or the sink would get the body of
        // a hop that is then followed.
        redirecting = is_redirect(status) && http::first_header(headers, "location") != nullptr;
        if (redirecting || !sink || !sink->head) return true;
        refused = sink->head(status, headers);
        return !refused;
    }

    bool piece(std::string_view data) {
        if (sink && sink->piece && !redirecting) {
            refused = sink->piece(data);
            return !refused;
        }
        // Checked before the append, so the stored body never exceeds the limit. With a limit of
        // 10 and 8 bytes held, a piece of 2 fits and a piece of 3 stops the transfer. Bodies given
        // to a sink are not counted here.
        if (body.size() + data.size() > body_limit) {
            too_large = true;
            return false;
        }
        body.append(data);
        return true;
    }
};

std::string origin_of(const std::string &url) {
    std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> u(curl_url(), curl_url_cleanup);
    if (!u || curl_url_set(u.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) return {};
    std::string out;
    for (CURLUPart part : {CURLUPART_SCHEME, CURLUPART_HOST, CURLUPART_PORT}) {
        char *value = nullptr;
        if (curl_url_get(u.get(), part, &value, CURLU_DEFAULT_PORT) == CURLUE_OK && value) {
            out += lower(value);
            curl_free(value);
        }
        out += '|';
    }
    return out;
}

}  // namespace

void check_request_header(const std::string &name, const std::string &value) {
    // A rejected name may hold any bytes, so it is made valid UTF-8 before it enters the message.
    if (!is_token(name)) throw std::invalid_argument("the header name \"" + to_valid_utf8(name) + "\" is not valid");
    // The explicit length of 3 keeps the NUL in the search set; without it the text would end
    // after the line feed.
    if (value.find_first_of(std::string("\r\n\0", 3)) != std::string::npos) {
        throw std::invalid_argument("the value of the header " + name + " holds a line break or NUL");
    }
    static const char *const kOwn[] = {
        "host", "content-length", "transfer-encoding", "connection", "keep-alive", "upgrade", "te", "trailer"};
    // Header names ignore case, so "Host" and "HOST" are refused like "host".
    const std::string l = lower(name);
    for (const char *own : kOwn) {
        if (l == own) throw std::invalid_argument("the header " + name + " is set by the HTTP client itself");
    }
}

FetchRequest fetch_request(const Invocation &call) {
    FetchRequest r;
    r.url = arg_text(call, "url");
    if (auto method = arg_optional_text(call, "method")) {
        r.method = *method;
        if (!is_token(r.method) || r.method.size() > 32) throw argument_error(call, "method", "not an HTTP method");
        static const char *const kNormal[] = {"DELETE", "GET", "HEAD", "OPTIONS", "POST", "PUT", "PATCH"};
        // Known methods are put in upper case because the later tests for "GET", "HEAD" and "POST"
        // are exact: "post" becomes "POST". An unknown method such as "Foo" keeps its spelling.
        // The refusals below use the upper-case form, so "connect" is caught too.
        const std::string upper = [&] {
            std::string s = r.method;
            std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::toupper(c); });
            return s;
        }();
        for (const char *m : kNormal) {
            if (upper == m) r.method = upper;
        }
        if (upper == "CONNECT" || upper == "TRACE" || upper == "TRACK") {
            throw argument_error(call, "method", r.method + " requests are not allowed");
        }
    }
    if (const auto it = call.args.find("headers"); it != call.args.end() && !it->is_null()) {
        // Shared by both accepted shapes. It turns the std::invalid_argument of
        // check_request_header into an argument error that names the "headers" key.
        auto add = [&](const nlohmann::json &name, const nlohmann::json &value) {
            if (!name.is_string() || !value.is_string()) throw argument_error(call, "headers", "expected texts");
            try {
                check_request_header(name.get<std::string>(), value.get<std::string>());
            } catch (const std::invalid_argument &e) {
                throw argument_error(call, "headers", e.what());
            }
            r.headers.emplace_back(name.get<std::string>(), value.get<std::string>());
        };
        if (it->size() > kHeaderCountLimit) throw argument_error(call, "headers", "too many headers");
        if (it->is_array()) {
            // The list form keeps order and repeated names, which an object cannot express.
            for (const auto &pair : *it) {
                if (!pair.is_array() || pair.size() != 2)
                    throw argument_error(call, "headers", "expected [name, value] pairs");
                add(pair[0], pair[1]);
            }
        } else if (it->is_object()) {
            for (const auto &[name, value] : it->items()) add(name, value);
        } else {
            throw argument_error(call, "headers", "expected a list of [name, value] pairs or an object");
        }
    }
    r.body = arg_optional_text(call, "body");
    // An empty body is the same as none for these methods and is dropped; only one with content is
    // an error.
    if ((r.method == "GET" || r.method == "HEAD") && r.body) {
        if (!r.body->empty()) throw argument_error(call, "body", "a " + r.method + " request cannot have a body");
        r.body.reset();
    }
    r.connect_timeout = milliseconds_arg(call, "connectTimeout");
    r.timeout = milliseconds_arg(call, "timeout");
    return r;
}

std::string redirect_target(const std::string &from, const std::string &location) {
    std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> u(curl_url(), curl_url_cleanup);
    if (!u || curl_url_set(u.get(), CURLUPART_URL, from.c_str(), 0) != CURLUE_OK) return {};
    if (curl_url_set(u.get(), CURLUPART_URL, location.c_str(), CURLU_NON_SUPPORT_SCHEME | CURLU_URLENCODE) !=
        CURLUE_OK) {
        return {};
    }
    char *full = nullptr;
    if (curl_url_get(u.get(), CURLUPART_URL, &full, 0) != CURLUE_OK || full == nullptr) return {};
    std::string out(full);
    curl_free(full);
    return out;
}

FetchResponse fetch(const FetchRequest &request, const config::UrlScope &scope,
                    const std::function<bool()> &cancelled) {
    // One deadline for the whole chain: with a timeout of 5000 ms and a first hop that took 3000,
    // the second gets at most 2000.
    const auto deadline = request.timeout ? std::optional(Clock::now() + *request.timeout) : std::nullopt;
    std::string url = canonical_url(request.url);
    // The scope is asked about the canonical form, and that same form is sent, so the check and
    // the request cannot differ.
    if (url.empty() || !url_in_scope(scope, url)) {
        throw Failure(FailureKind::OutOfScope,
                      "the address " + to_valid_utf8(request.url) + " is not allowed by the HTTP scope");
    }
    std::string method = request.method;
    HeaderList headers = request.headers;
    std::optional<std::string> body = request.body;

    http::Client client;
    if (!client.ready()) throw std::runtime_error("the HTTP client cannot start");
    // Counts the redirects already followed. With a limit of 5 up to six requests are sent, and a
    // redirect in the sixth answer throws.
    for (int hop_count = 0;; ++hop_count) {
        if (cancelled()) throw Failure(FailureKind::Cancelled, "cancelled");
        http::Request r;
        r.method = method;
        r.url = url;
        r.headers = headers;
        r.body = body;
        r.decode_content = request.decode_content;
        // The cast to seconds cuts fractions: 1500 ms becomes 1 s, and 400 ms would become 0 and
        // is raised to 1.
        if (request.stall_timeout)
            r.low_speed_time = std::max(std::chrono::seconds(1),
                                        std::chrono::duration_cast<std::chrono::seconds>(*request.stall_timeout));
        if (request.connect_timeout) r.connect_timeout = *request.connect_timeout;
        if (deadline) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - Clock::now());
            // Less than a whole millisecond left is cut to 0 and counts as expired. A timeout of 0
            // therefore fails here before anything is sent.
            if (left.count() <= 0) throw Failure(FailureKind::Timeout, "the request to " + url + " timed out");
            r.total_timeout = left;
        }
        r.connect_to = request.connect_to;
        // New for each hop, so no flag, header or body carries over. The handlers refer to it and
        // must not be used after this pass.
        Hop hop;
        hop.sink = request.sink;
        hop.body_limit = request.body_limit;
        http::Handlers handlers;
        handlers.on_head = [&](const http::Head &head) { return hop.head(head); };
        handlers.on_piece = [&](std::string_view piece) { return hop.piece(piece); };
        // Stores the answer as well as returning its opposite, so the reason is still known after
        // send returns.
        handlers.keep_going = [&] { return !(hop.cancelled = cancelled()); };

        const http::Result result = client.send(r, handlers);
        // The Hop's own reasons come before the result's, because a transfer stopped by a callback
        // would otherwise be reported as a general failure.
        if (hop.refused) throw std::runtime_error(*hop.refused);
        // Asked once more, so a cancellation wins over a timeout or network error that came at
        // about the same time.
        if (hop.cancelled || cancelled()) throw Failure(FailureKind::Cancelled, "cancelled");
        if (hop.too_large) {
            // Whole units only: 64 MiB is 65536 KiB and prints as "64 MiB", while 512 KiB stays in
            // KiB.
            const std::size_t kib = hop.body_limit / 1024;
            throw std::runtime_error(
                "the response of " + url + " is larger than " +
                (kib >= 1024 ? std::to_string(kib / 1024) + " MiB" : std::to_string(kib) + " KiB"));
        }
        if (result.end == http::End::HeadTooLong) {
            throw std::runtime_error("the response of " + url + " has too many headers");
        }
        if (result.end == http::End::Threw)
            throw std::runtime_error("the request to " + url + " failed: internal error");
        if (result.end != http::End::Complete) {
            if (result.timed_out)
                throw Failure(FailureKind::Timeout, "the request to " + url + " timed out: " + result.error);
            throw std::runtime_error("the request to " + url + " failed: " + result.error);
        }
        const long status = hop.status;

        const std::string *location = http::first_header(hop.headers, "location");
        if (is_redirect(status) && location != nullptr) {
            if (hop_count >= kFetchRedirectLimit) {
                throw std::runtime_error("the request to " + request.url + " was redirected more than " +
                                         std::to_string(kFetchRedirectLimit) + " times");
            }
            // Each target takes the same path as the first address: made canonical, then checked
            // against the scope before anything is sent to it.
            const std::string next = canonical_url(redirect_target(url, *location));
            if (next.empty()) throw std::runtime_error("the redirect from " + url + " has an unusable address");
            if (!url_in_scope(scope, next)) {
                throw std::runtime_error("the redirect from " + url + " to " + next +
                                         " is not allowed by the HTTP scope");
            }
            // As a browser does: 303, and 301/302 after POST, continue as GET without the body.
            if ((status == 303 && method != "HEAD") || ((status == 301 || status == 302) && method == "POST")) {
                method = "GET";
                body.reset();
                std::erase_if(headers, [](const auto &h) {
                    return std::any_of(std::begin(kBodyHeaders), std::end(kBodyHeaders),
                                       [&](const char *b) { return lower(h.first) == b; });
                });
            }
            // Credentials stay with the origin they were meant for.
            if (origin_of(next) != origin_of(url)) {
                std::erase_if(headers, [](const auto &h) {
                    const std::string l = lower(h.first);
                    return l == "authorization" || l == "proxy-authorization" || l == "cookie";
                });
            }
            url = next;
            continue;
        }

        FetchResponse out;
        out.status = status;
        out.status_text = hop.status_text;
        // A status without an entry in the table keeps an empty text.
        if (out.status_text.empty()) {
            const auto it = reason_phrases().find(status);
            if (it != reason_phrases().end()) out.status_text = it->second;
        }
        out.url = result.url;
        out.headers = std::move(hop.headers);
        // JSON texts must be valid UTF-8, so other bytes cannot be passed on as they are. When a
        // sink took the body, this is empty.
        out.body = to_valid_utf8(hop.body);
        return out;
    }
}

nlohmann::ordered_json to_json(const FetchResponse &response) {
    nlohmann::ordered_json headers = nlohmann::ordered_json::array();
    // Written as a list of pairs, not an object, so repeated headers such as Set-Cookie all
    // survive.
    for (const auto &[name, value] : response.headers) headers.push_back(nlohmann::ordered_json::array({name, value}));
    return {{"status", response.status},
            {"statusText", response.status_text},
            {"url", response.url},
            {"headers", std::move(headers)},
            {"body", response.body}};
}

}  // namespace vellicor::shell
