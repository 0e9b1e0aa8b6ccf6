#include "shell/plugins/http_fetch.h"

#include <curl/curl.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>

#include "app_config.h"
#include "shell/permissions.h"
#include "shell/plugins/utf8.h"

#ifdef VELLICOR_TESTING
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <cstdlib>
#endif

namespace vellicor::shell {
namespace {

constexpr std::size_t kHeaderCountLimit = 256;
constexpr std::size_t kResponseHeaderLimit = 1000;
constexpr std::size_t kResponseHeaderBytes = 1024 * 1024;
constexpr long long kTimeoutLimitMs = 24LL * 60 * 60 * 1000;

using Clock = std::chrono::steady_clock;

// Headers that describe a request body; they go when a redirect drops the body.
const char *const kBodyHeaders[] = {"content-type", "content-encoding", "content-language", "content-location"};

std::string lower(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
    return s;
}

bool is_token(const std::string &s) {
    static const std::string extra = "!#$%&'*+-.^_`|~";
    return !s.empty() && std::all_of(s.begin(), s.end(), [](unsigned char c) {
        return std::isalnum(c) || extra.find(static_cast<char>(c)) != std::string::npos;
    });
}

std::string trim(std::string s) {
    const auto not_space = [](unsigned char c) { return c != ' ' && c != '\t' && c != '\r' && c != '\n'; };
    s.erase(s.begin(), std::find_if(s.begin(), s.end(), not_space));
    s.erase(std::find_if(s.rbegin(), s.rend(), not_space).base(), s.end());
    return s;
}

std::optional<std::chrono::milliseconds> milliseconds_arg(const Invocation &call, const std::string &key) {
    const auto it = call.args.find(key);
    if (it == call.args.end() || it->is_null()) return std::nullopt;
    if (!it->is_number()) throw argument_error(call, key, "expected a number of milliseconds");
    const double ms = it->get<double>();
    if (!std::isfinite(ms) || ms < 0) throw argument_error(call, key, "expected a number of milliseconds");
    return std::chrono::milliseconds(static_cast<long long>(std::min<double>(ms, kTimeoutLimitMs)));
}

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

#ifdef VELLICOR_TESTING
std::mutex g_test_mutex;
std::string g_extra_ca = [] {
    const char *v = std::getenv("VELLICOR_TEST_CA");
    return std::string(v ? v : "");
}();
std::string g_update_server = [] {
    const char *v = std::getenv("VELLICOR_TEST_UPDATE_SERVER");
    return std::string(v ? v : "");
}();

CURLcode add_extra_ca(CURL *, void *ssl_ctx, void *) {
    std::string file;
    {
        std::lock_guard lock(g_test_mutex);
        file = g_extra_ca;
    }
    if (file.empty()) return CURLE_OK;
    X509_STORE *store = SSL_CTX_get_cert_store(static_cast<SSL_CTX *>(ssl_ctx));
    if (X509_STORE_load_file(store, file.c_str()) != 1) return CURLE_SSL_CACERT_BADFILE;
    return CURLE_OK;
}
#endif

bool is_redirect(long status);
const char *header_of(const HeaderList &headers, const std::string &name);

struct Hop {
    const std::function<bool()> *cancelled = nullptr;
    CURL *easy = nullptr;
    const BodySink *sink = nullptr;
    std::size_t body_limit = kFetchBodyLimit;
    std::string status_text;
    HeaderList headers;
    std::size_t header_bytes = 0;
    std::string body;
    bool redirecting = false;
    std::optional<std::string> refused;  // the sink's reason
    bool too_large = false;
    bool too_many_headers = false;
};

// At the end of a final answer's head: a redirect keeps its (small) body to itself, any other answer's
// body goes to the sink when there is one.
bool head_ended(Hop &hop) {
    long status = 0;
    curl_easy_getinfo(hop.easy, CURLINFO_RESPONSE_CODE, &status);
    if (status < 200) return true;
    hop.redirecting = is_redirect(status) && header_of(hop.headers, "location") != nullptr;
    if (hop.redirecting || !hop.sink || !hop.sink->head) return true;
    hop.refused = hop.sink->head(status, hop.headers);
    return !hop.refused;
}

std::size_t on_header(char *data, std::size_t size, std::size_t count, void *user) {
    auto *hop = static_cast<Hop *>(user);
    const std::size_t n = size * count;
    hop->header_bytes += n;
    if (hop->header_bytes > kResponseHeaderBytes) {
        hop->too_many_headers = true;
        return 0;
    }
    std::string line(data, n);
    if (line.empty()) return n;
    if (line == "\r\n" || line == "\n") return head_ended(*hop) ? n : 0;
    if (line.rfind("HTTP/", 0) == 0) {
        // A new response (after an interim 1xx): only the last one's headers count.
        hop->headers.clear();
        std::string status_line = trim(line);
        const auto first = status_line.find(' ');
        const auto second = first == std::string::npos ? std::string::npos : status_line.find(' ', first + 1);
        hop->status_text = second == std::string::npos ? "" : to_valid_utf8(status_line.substr(second + 1));
        return n;
    }
    if ((line.front() == ' ' || line.front() == '\t') && !hop->headers.empty()) {
        hop->headers.back().second += " " + to_valid_utf8(trim(line));
        return n;
    }
    const auto colon = line.find(':');
    if (colon == std::string::npos) return n;
    if (hop->headers.size() >= kResponseHeaderLimit) {
        hop->too_many_headers = true;
        return 0;
    }
    hop->headers.emplace_back(to_valid_utf8(trim(line.substr(0, colon))), to_valid_utf8(trim(line.substr(colon + 1))));
    return n;
}

std::size_t on_body(char *data, std::size_t size, std::size_t count, void *user) {
    auto *hop = static_cast<Hop *>(user);
    const std::size_t n = size * count;
    if (hop->sink && hop->sink->piece && !hop->redirecting) {
        hop->refused = hop->sink->piece(std::string_view(data, n));
        return hop->refused ? 0 : n;
    }
    if (hop->body.size() + n > hop->body_limit) {
        hop->too_large = true;
        return 0;
    }
    hop->body.append(data, n);
    return n;
}

int on_progress(void *user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    auto *hop = static_cast<Hop *>(user);
    return (*hop->cancelled)() ? 1 : 0;
}

void global_init() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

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

bool is_redirect(long status) {
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

const char *header_of(const HeaderList &headers, const std::string &name) {
    for (const auto &[n, v] : headers) {
        if (lower(n) == name) return v.c_str();
    }
    return nullptr;
}

}  // namespace

void check_request_header(const std::string &name, const std::string &value) {
    if (!is_token(name)) throw std::invalid_argument("the header name \"" + to_valid_utf8(name) + "\" is not valid");
    if (value.find_first_of(std::string("\r\n\0", 3)) != std::string::npos) {
        throw std::invalid_argument("the value of the header " + name + " holds a line break or NUL");
    }
    static const char *const kOwn[] = {
        "host", "content-length", "transfer-encoding", "connection", "keep-alive", "upgrade", "te", "trailer"};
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
    global_init();
    const auto deadline = request.timeout ? std::optional(Clock::now() + *request.timeout) : std::nullopt;
    std::string url = canonical_url(request.url);
    if (url.empty() || !url_in_scope(scope, url)) {
        throw std::runtime_error("the address " + to_valid_utf8(request.url) + " is not allowed by the HTTP scope");
    }
    std::string method = request.method;
    HeaderList headers = request.headers;
    std::optional<std::string> body = request.body;

    std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> easy(curl_easy_init(), curl_easy_cleanup);
    if (!easy) throw std::runtime_error("the HTTP client cannot start");
    for (int hop_count = 0;; ++hop_count) {
        if (cancelled()) throw std::runtime_error("cancelled");
        CURL *c = easy.get();
        curl_easy_reset(c);
        Hop hop;
        hop.cancelled = &cancelled;
        hop.easy = c;
        hop.sink = request.sink;
        hop.body_limit = request.body_limit;
        char error[CURL_ERROR_SIZE] = {0};
        curl_easy_setopt(c, CURLOPT_URL, url.c_str());
        curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error);
        curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
        curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
        curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
        curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
        curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(c, CURLOPT_ACCEPT_ENCODING, request.decode_content ? "" : nullptr);
        if (request.stall_timeout) {
            curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L);
            curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME,
                             std::max(1L, static_cast<long>(request.stall_timeout->count() / 1000)));
        }
#ifdef VELLICOR_TESTING
        curl_easy_setopt(c, CURLOPT_SSL_CTX_FUNCTION, add_extra_ca);
        std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> connect_to(nullptr, curl_slist_free_all);
        {
            std::lock_guard lock(g_test_mutex);
            if (!g_update_server.empty()) {
                connect_to.reset(
                    curl_slist_append(nullptr, (config::update_host() + ":443:" + g_update_server).c_str()));
            }
        }
        curl_easy_setopt(c, CURLOPT_CONNECT_TO, connect_to.get());
#endif
        curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, on_header);
        curl_easy_setopt(c, CURLOPT_HEADERDATA, &hop);
        curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_body);
        curl_easy_setopt(c, CURLOPT_WRITEDATA, &hop);
        curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
        curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, on_progress);
        curl_easy_setopt(c, CURLOPT_XFERINFODATA, &hop);
        if (request.connect_timeout)
            curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(request.connect_timeout->count()));
        if (deadline) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - Clock::now()).count();
            if (left <= 0) throw std::runtime_error("the request to " + url + " timed out");
            curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(left));
        }
        if (method == "HEAD") {
            curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
        } else if (method == "GET") {
            curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
        } else {
            curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, method.c_str());
        }
        if (body) {
            curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body->size()));
            curl_easy_setopt(c, CURLOPT_POSTFIELDS, body->data());
        }
        std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> list(nullptr, curl_slist_free_all);
        for (const auto &[name, value] : headers) {
            // "Name:" alone would remove the header; "Name;" sends it empty.
            const std::string line = value.empty() ? name + ";" : name + ": " + value;
            curl_slist *grown = curl_slist_append(list.get(), line.c_str());
            if (!grown) throw std::runtime_error("out of memory");
            list.release();
            list.reset(grown);
        }
        // curl's own "Expect: 100-continue" would add a wait before large bodies.
        if (body) {
            curl_slist *grown = curl_slist_append(list.get(), "Expect:");
            if (grown) {
                list.release();
                list.reset(grown);
            }
        }
        curl_easy_setopt(c, CURLOPT_HTTPHEADER, list.get());

        const CURLcode rc = curl_easy_perform(c);
        if (hop.refused) throw std::runtime_error(*hop.refused);
        if (rc == CURLE_ABORTED_BY_CALLBACK || cancelled()) throw std::runtime_error("cancelled");
        if (hop.too_large) {
            const std::size_t kib = hop.body_limit / 1024;
            throw std::runtime_error(
                "the response of " + url + " is larger than " +
                (kib >= 1024 ? std::to_string(kib / 1024) + " MiB" : std::to_string(kib) + " KiB"));
        }
        if (hop.too_many_headers) throw std::runtime_error("the response of " + url + " has too many headers");
        if (rc != CURLE_OK) {
            const std::string why = error[0] ? trim(error) : curl_easy_strerror(rc);
            if (rc == CURLE_OPERATION_TIMEDOUT)
                throw std::runtime_error("the request to " + url + " timed out: " + why);
            throw std::runtime_error("the request to " + url + " failed: " + why);
        }
        long status = 0;
        curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);

        const char *location = header_of(hop.headers, "location");
        if (is_redirect(status) && location != nullptr) {
            if (hop_count >= kFetchRedirectLimit) {
                throw std::runtime_error("the request to " + request.url + " was redirected more than " +
                                         std::to_string(kFetchRedirectLimit) + " times");
            }
            const std::string next = canonical_url(redirect_target(url, location));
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
        if (out.status_text.empty()) {
            const auto it = reason_phrases().find(status);
            if (it != reason_phrases().end()) out.status_text = it->second;
        }
        char *effective = nullptr;
        curl_easy_getinfo(c, CURLINFO_EFFECTIVE_URL, &effective);
        out.url = effective ? effective : url;
        out.headers = std::move(hop.headers);
        out.body = to_valid_utf8(hop.body);
        return out;
    }
}

#ifdef VELLICOR_TESTING
namespace testing {
void set_extra_ca_file(std::string path) {
    std::lock_guard lock(g_test_mutex);
    g_extra_ca = std::move(path);
}
void set_update_server(std::string address) {
    std::lock_guard lock(g_test_mutex);
    g_update_server = std::move(address);
}
}  // namespace testing
#endif

nlohmann::ordered_json to_json(const FetchResponse &response) {
    nlohmann::ordered_json headers = nlohmann::ordered_json::array();
    for (const auto &[name, value] : response.headers) headers.push_back(nlohmann::ordered_json::array({name, value}));
    return {{"status", response.status},
            {"statusText", response.status_text},
            {"url", response.url},
            {"headers", std::move(headers)},
            {"body", response.body}};
}

}  // namespace vellicor::shell
