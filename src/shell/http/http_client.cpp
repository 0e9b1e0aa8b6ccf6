#include "shell/http/http_client.h"

#include <curl/curl.h>

#include <cerrno>
#include <memory>
#include <mutex>

#ifdef VELLICOR_TESTING
#include <openssl/ssl.h>
#include <openssl/x509.h>
#endif

namespace vellicor::http {
namespace {

using Clock = std::chrono::steady_clock;

#ifdef VELLICOR_TESTING
std::mutex g_test_mutex;
std::string g_extra_ca;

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

char lower_char(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool same_name(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (lower_char(a[i]) != lower_char(b[i])) return false;
    }
    return true;
}

std::string_view trimmed(std::string_view s) {
    const auto space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
    while (!s.empty() && space(s.front())) s.remove_prefix(1);
    while (!s.empty() && space(s.back())) s.remove_suffix(1);
    return s;
}

struct Exchange {
    const Request *request = nullptr;
    const Handlers *handlers = nullptr;
    CURL *easy = nullptr;
    Head head;
    std::size_t head_bytes = 0;
    bool head_seen = false;
    bool connected = false;
    bool stopped = false;
    bool stalled = false;
    bool threw = false;
    bool head_too_long = false;
    Clock::time_point last_piece;

    // Handlers run inside libcurl's C frames: an exception may not unwind through them.
    template <class F>
    bool guarded(F &&f) {
        try {
            if (f()) return true;
            stopped = true;
        } catch (...) {
            threw = true;
        }
        return false;
    }

    bool head_ended() {
        long status = 0;
        // Without its status an answer cannot be judged: the exchange ends as a failure.
        if (curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status) != CURLE_OK) return false;
        head.status = status;
        if (status < 200) return true;
        if (request->follow_redirects > 0 && status >= 300 && status < 400 && first_header(head.headers, "location")) {
            return true;  // libcurl goes on to the next address
        }
        head_seen = true;
        last_piece = Clock::now();
        if (!handlers->on_head) return true;
        return guarded([&] { return handlers->on_head(head); });
    }

    bool header_line(std::string_view line) {
        head_bytes += line.size();
        if (head_bytes > kHeadBytesLimit) {
            head_too_long = true;
            return false;
        }
        if (line.empty()) return true;
        if (line == "\r\n" || line == "\n") return head_ended();
        if (line.rfind("HTTP/", 0) == 0) {
            // A new answer (after an interim 1xx or a redirect): only its own head counts.
            head = Head{};
            const std::string_view status_line = trimmed(line);
            const auto first = status_line.find(' ');
            const auto second = first == std::string_view::npos ? first : status_line.find(' ', first + 1);
            if (second != std::string_view::npos) head.status_text = std::string(status_line.substr(second + 1));
            return true;
        }
        if ((line.front() == ' ' || line.front() == '\t') && !head.headers.empty()) {
            head.headers.back().second += " ";
            head.headers.back().second += trimmed(line);
            return true;
        }
        const auto colon = line.find(':');
        if (colon == std::string_view::npos) return true;
        if (head.headers.size() >= kHeaderCountLimit) {
            head_too_long = true;
            return false;
        }
        head.headers.emplace_back(std::string(trimmed(line.substr(0, colon))),
                                  std::string(trimmed(line.substr(colon + 1))));
        return true;
    }

    bool piece(std::string_view data) {
        last_piece = Clock::now();
        if (!handlers->on_piece) return true;
        return guarded([&] { return handlers->on_piece(data); });
    }

    bool waiting() {
        if (handlers->keep_going && !guarded([&] { return handlers->keep_going(); })) return false;
        if (head_seen && request->piece_limit.count() > 0 && Clock::now() - last_piece > request->piece_limit) {
            stalled = true;
            return false;
        }
        return true;
    }
};

std::size_t on_header(char *data, std::size_t size, std::size_t count, void *user) {
    const std::size_t n = size * count;
    return static_cast<Exchange *>(user)->header_line(std::string_view(data, n)) ? n : 0;
}

std::size_t on_write(char *data, std::size_t size, std::size_t count, void *user) {
    const std::size_t n = size * count;
    return static_cast<Exchange *>(user)->piece(std::string_view(data, n)) ? n : 0;
}

int on_progress(void *user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    return static_cast<Exchange *>(user)->waiting() ? 0 : 1;
}

int on_prereq(void *user, char *, char *, int, int) {
    static_cast<Exchange *>(user)->connected = true;
    return CURL_PREREQFUNC_OK;
}

bool is_connect_code(CURLcode code) {
    switch (code) {
        case CURLE_COULDNT_RESOLVE_PROXY:
        case CURLE_COULDNT_RESOLVE_HOST:
        case CURLE_COULDNT_CONNECT:
        case CURLE_SSL_CONNECT_ERROR:
        case CURLE_PEER_FAILED_VERIFICATION:
        case CURLE_SSL_CERTPROBLEM:
        case CURLE_SSL_CIPHER:
        case CURLE_SSL_CACERT_BADFILE:
        case CURLE_SSL_ISSUER_ERROR:
        case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
        case CURLE_SSL_INVALIDCERTSTATUS:
        case CURLE_SSL_ENGINE_NOTFOUND:
        case CURLE_SSL_ENGINE_SETFAILED:
        case CURLE_SSL_ENGINE_INITFAILED:
        case CURLE_USE_SSL_FAILED:
            return true;
        default:
            return false;
    }
}

using SlistPtr = std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)>;

// Appends to the list; false when out of memory (the list stays as it was).
bool append(SlistPtr &list, const std::string &line) {
    curl_slist *grown = curl_slist_append(list.get(), line.c_str());
    if (!grown) return false;
    (void)list.release();
    list.reset(grown);
    return true;
}

}  // namespace

const std::string *first_header(const HeaderList &headers, std::string_view name) {
    for (const auto &[n, v] : headers) {
        if (same_name(n, name)) return &v;
    }
    return nullptr;
}

const std::string *last_header(const HeaderList &headers, std::string_view name) {
    const std::string *found = nullptr;
    for (const auto &[n, v] : headers) {
        if (same_name(n, name)) found = &v;
    }
    return found;
}

Client::Client() {
    static std::once_flag once;
    static CURLcode init = CURLE_OK;
    std::call_once(once, [] { init = curl_global_init(CURL_GLOBAL_DEFAULT); });
    if (init != CURLE_OK) {
        start_error_ = curl_easy_strerror(init);
        return;
    }
    easy_ = curl_easy_init();
}

Client::Client(Client &&other) noexcept : easy_(other.easy_), start_error_(std::move(other.start_error_)) {
    other.easy_ = nullptr;
}

Client::~Client() {
    if (easy_) curl_easy_cleanup(easy_);
}

Result Client::send(const Request &request, const Handlers &handlers) {
    Result result;
    const auto setup_failed = [&](CURLcode code) {
        result.end = End::SetupFailed;
        result.error = curl_easy_strerror(code);
        return result;
    };
    if (!easy_) return setup_failed(CURLE_FAILED_INIT);
    CURL *c = easy_;
    // A reused handle keeps its connections, not the options of the exchange before.
    curl_easy_reset(c);

    Exchange x;
    x.request = &request;
    x.handlers = &handlers;
    x.easy = c;
    char error[CURL_ERROR_SIZE] = {0};

    SlistPtr headers(nullptr, curl_slist_free_all);
    for (const auto &[name, value] : request.headers) {
        // "Name:" alone would remove the header; "Name;" sends it empty.
        if (!append(headers, value.empty() ? name + ";" : name + ": " + value))
            return setup_failed(CURLE_OUT_OF_MEMORY);
    }
    // libcurl's own "Expect: 100-continue" would wait before large bodies for an answer some servers never send.
    if (request.body && !append(headers, "Expect:")) return setup_failed(CURLE_OUT_OF_MEMORY);
    SlistPtr connect_to(nullptr, curl_slist_free_all);
    for (const std::string &entry : request.connect_to) {
        if (!append(connect_to, entry)) return setup_failed(CURLE_OUT_OF_MEMORY);
    }

    CURLcode setup = CURLE_OK;
    const auto set = [&](CURLoption option, auto value) {
        if (setup == CURLE_OK) setup = curl_easy_setopt(c, option, value);
    };
    set(CURLOPT_ERRORBUFFER, error);
    set(CURLOPT_URL, request.url.c_str());
    set(CURLOPT_PROTOCOLS_STR, request.protocols.c_str());
    if (request.follow_redirects > 0) {
        set(CURLOPT_FOLLOWLOCATION, 1L);
        set(CURLOPT_MAXREDIRS, request.follow_redirects);
        set(CURLOPT_REDIR_PROTOCOLS_STR, request.redirect_protocols.c_str());
    } else {
        set(CURLOPT_FOLLOWLOCATION, 0L);
    }
    set(CURLOPT_SSL_VERIFYPEER, 1L);
    set(CURLOPT_SSL_VERIFYHOST, 2L);
#ifdef VELLICOR_TESTING
    set(CURLOPT_SSL_CTX_FUNCTION, add_extra_ca);
#endif
    set(CURLOPT_NOSIGNAL, 1L);
    set(CURLOPT_ACCEPT_ENCODING, request.decode_content ? "" : nullptr);
    if (request.connect_timeout.count() > 0) {
        set(CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(request.connect_timeout.count()));
    }
    if (request.total_timeout.count() > 0) set(CURLOPT_TIMEOUT_MS, static_cast<long>(request.total_timeout.count()));
    if (request.low_speed_time.count() > 0) {
        set(CURLOPT_LOW_SPEED_LIMIT, 1L);
        set(CURLOPT_LOW_SPEED_TIME, static_cast<long>(request.low_speed_time.count()));
    }
    if (connect_to) set(CURLOPT_CONNECT_TO, connect_to.get());
    if (request.method == "HEAD") {
        set(CURLOPT_NOBODY, 1L);
    } else if (!request.body && request.method == "GET") {
        set(CURLOPT_HTTPGET, 1L);
    } else if (!(request.body && request.method == "POST")) {
        set(CURLOPT_CUSTOMREQUEST, request.method.c_str());
    }
    if (request.body) {
        set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body->size()));
        set(CURLOPT_POSTFIELDS, request.body->data());
    }
    set(CURLOPT_HTTPHEADER, headers.get());
    set(CURLOPT_HEADERFUNCTION, on_header);
    set(CURLOPT_HEADERDATA, &x);
    set(CURLOPT_WRITEFUNCTION, on_write);
    set(CURLOPT_WRITEDATA, &x);
    set(CURLOPT_NOPROGRESS, 0L);
    set(CURLOPT_XFERINFOFUNCTION, on_progress);
    set(CURLOPT_XFERINFODATA, &x);
    set(CURLOPT_PREREQFUNCTION, on_prereq);
    set(CURLOPT_PREREQDATA, &x);
    if (setup != CURLE_OK) {
        curl_easy_reset(c);
        return setup_failed(setup);
    }

    const CURLcode code = curl_easy_perform(c);
    // Facts libcurl cannot give keep their defaults: no status, the address asked for, no errno.
    if (curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &result.status) != CURLE_OK) result.status = 0;
    char *effective = nullptr;
    const bool have_url = curl_easy_getinfo(c, CURLINFO_EFFECTIVE_URL, &effective) == CURLE_OK && effective;
    result.url = have_url ? effective : request.url;
    long os_errno = 0;
    if (curl_easy_getinfo(c, CURLINFO_OS_ERRNO, &os_errno) != CURLE_OK) os_errno = 0;
    // The lists and the error buffer go with this call; the handle may not point at them after it.
    curl_easy_reset(c);

    result.head_seen = x.head_seen;
    if (code == CURLE_OK) return result;
    if (x.threw) {
        result.end = End::Threw;
    } else if (x.stopped) {
        result.end = End::Stopped;
    } else if (x.stalled) {
        result.end = End::Stalled;
    } else if (x.head_too_long) {
        result.end = End::HeadTooLong;
    } else {
        result.end = End::Failed;
        result.error = std::string(trimmed(error[0] ? std::string_view(error) : curl_easy_strerror(code)));
        result.timed_out = code == CURLE_OPERATION_TIMEDOUT;
        result.socket_timed_out = os_errno == ETIMEDOUT;
        result.connect_failure = is_connect_code(code) || (result.timed_out && !x.connected);
    }
    return result;
}

#ifdef VELLICOR_TESTING
namespace testing {
void set_extra_ca_file(std::string path) {
    std::lock_guard lock(g_test_mutex);
    g_extra_ca = std::move(path);
}
}  // namespace testing
#endif

}  // namespace vellicor::http
