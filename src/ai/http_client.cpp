#include "ai/http_client.h"

#include <curl/curl.h>

#include <cerrno>
#include <cstring>
#include <mutex>

#ifdef VELLICOR_TESTING
#include <openssl/ssl.h>
#include <openssl/x509.h>
#endif

namespace vellicor::ai {

namespace {

using Clock = std::chrono::steady_clock;

#ifdef VELLICOR_TESTING
std::mutex g_test_mutex;
std::string g_extra_ca_file;
std::chrono::milliseconds g_connect_timeout{5000};

CURLcode add_extra_ca(CURL*, void* ssl_ctx, void*) {
    std::string file;
    {
        std::lock_guard lock(g_test_mutex);
        file = g_extra_ca_file;
    }
    if (file.empty()) return CURLE_OK;
    X509_STORE* store = SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(ssl_ctx));
    if (X509_STORE_load_file(store, file.c_str()) != 1) return CURLE_SSL_CACERT_BADFILE;
    return CURLE_OK;
}
#endif

struct Transfer {
    const HttpClient::Handlers* handlers = nullptr;
    const CancelToken* cancel = nullptr;
    std::chrono::milliseconds piece_limit{0};
    CURL* easy = nullptr;

    bool connected = false;
    bool head_done = false;
    bool cancelled = false;
    bool stalled = false;
    bool stopped = false;
    bool threw = false;
    ResponseHead head;
    Clock::time_point last_piece;
};

int on_prereq(void* user, char*, char*, int, int) {
    static_cast<Transfer*>(user)->connected = true;
    return CURL_PREREQFUNC_OK;
}

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    const std::size_t length = size * count;
    std::string_view line(data, length);
    if (line.rfind("HTTP/", 0) == 0) {
        t->head.content_type.clear();
        return length;
    }
    if (line == "\r\n" || line == "\n") {
        long status = 0;
        curl_easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &status);
        if (status >= 200 && !t->head_done) {
            t->head_done = true;
            t->head.status = status;
            t->last_piece = Clock::now();
            try {
                if (t->handlers->on_head) t->handlers->on_head(t->head);
            } catch (...) {
                t->threw = true;
                return 0;
            }
        }
        return length;
    }
    constexpr std::string_view kContentType = "content-type:";
    if (line.size() >= kContentType.size()) {
        std::string name(line.substr(0, kContentType.size()));
        for (char& c : name) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
        if (name == kContentType) {
            std::string_view value = line.substr(kContentType.size());
            while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
            while (!value.empty() && (value.back() == '\r' || value.back() == '\n' || value.back() == ' ')) {
                value.remove_suffix(1);
            }
            t->head.content_type = std::string(value);
        }
    }
    return length;
}

std::size_t on_write(char* data, std::size_t size, std::size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    const std::size_t length = size * count;
    if (t->cancel && t->cancel->cancelled()) {
        t->cancelled = true;
        return 0;
    }
    t->last_piece = Clock::now();
    try {
        if (t->handlers->on_piece && !t->handlers->on_piece(std::string_view(data, length))) {
            t->stopped = true;
            return 0;
        }
    } catch (...) {
        // Exceptions may not unwind through libcurl's C frames.
        t->threw = true;
        return 0;
    }
    return length;
}

int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    auto* t = static_cast<Transfer*>(user);
    if (t->cancel && t->cancel->cancelled()) {
        t->cancelled = true;
        return 1;
    }
    if (t->head_done && t->piece_limit.count() > 0 && Clock::now() - t->last_piece > t->piece_limit) {
        t->stalled = true;
        return 1;
    }
    return 0;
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
        case CURLE_USE_SSL_FAILED: return true;
        default: return false;
    }
}

}  // namespace

HttpClient::HttpClient(CURL* easy) : easy_(easy) {}

HttpClient::HttpClient(HttpClient&& other) noexcept : easy_(other.easy_) { other.easy_ = nullptr; }

HttpClient::~HttpClient() {
    if (easy_) curl_easy_cleanup(easy_);
}

HttpClient::Outcome HttpClient::send(const HttpRequest& request, const Handlers& handlers,
                                     const CancelToken* cancel, std::chrono::milliseconds piece_limit) {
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

    Transfer t;
    t.handlers = &handlers;
    t.cancel = cancel;
    t.piece_limit = piece_limit;
    t.easy = easy_;

    char error_buffer[CURL_ERROR_SIZE] = {0};
    curl_easy_setopt(easy_, CURLOPT_ERRORBUFFER, error_buffer);
    curl_easy_setopt(easy_, CURLOPT_URL, request.url.c_str());
    const bool plain_method = request.method == "GET" || request.method == "POST";
    curl_easy_setopt(easy_, CURLOPT_CUSTOMREQUEST, plain_method ? nullptr : request.method.c_str());
    if (request.body) {
        curl_easy_setopt(easy_, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body->size()));
        curl_easy_setopt(easy_, CURLOPT_POSTFIELDS, request.body->data());
    } else {
        curl_easy_setopt(easy_, CURLOPT_HTTPGET, 1L);
    }

    curl_slist* headers = nullptr;
    // Large bodies would otherwise wait for a 100-continue that some servers never send.
    headers = curl_slist_append(headers, "Expect:");
    for (const HttpHeader& h : request.headers) {
        const std::string line = h.name + ": " + h.value;
        curl_slist* grown = curl_slist_append(headers, line.c_str());
        if (!grown) {
            curl_slist_free_all(headers);
            outcome.end = End::Failed;
            outcome.failure.description = "builder error: out of memory";
            return outcome;
        }
        headers = grown;
    }
    curl_easy_setopt(easy_, CURLOPT_HTTPHEADER, headers);

    curl_easy_setopt(easy_, CURLOPT_TIMEOUT_MS, static_cast<long>(request.total_limit.count()));
    curl_easy_setopt(easy_, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(easy_, CURLOPT_HEADERDATA, &t);
    curl_easy_setopt(easy_, CURLOPT_WRITEFUNCTION, on_write);
    curl_easy_setopt(easy_, CURLOPT_WRITEDATA, &t);
    curl_easy_setopt(easy_, CURLOPT_XFERINFOFUNCTION, on_progress);
    curl_easy_setopt(easy_, CURLOPT_XFERINFODATA, &t);
    curl_easy_setopt(easy_, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(easy_, CURLOPT_PREREQFUNCTION, on_prereq);
    curl_easy_setopt(easy_, CURLOPT_PREREQDATA, &t);

    const CURLcode code = curl_easy_perform(easy_);
    curl_easy_setopt(easy_, CURLOPT_HTTPHEADER, nullptr);
    curl_slist_free_all(headers);
    curl_easy_setopt(easy_, CURLOPT_ERRORBUFFER, nullptr);

    outcome.head_seen = t.head_done;
    if (code == CURLE_OK) {
        outcome.end = End::Complete;
        return outcome;
    }
    if (t.cancelled) {
        outcome.end = End::Cancelled;
        return outcome;
    }
    if (t.threw) {
        outcome.end = End::Failed;
        outcome.failure.description = "internal error while reading the answer";
        return outcome;
    }
    if (t.stalled) {
        outcome.end = End::Stalled;
        return outcome;
    }
    if (t.stopped) {
        outcome.end = End::Stopped;
        return outcome;
    }

    outcome.end = End::Failed;
    HttpFailure& f = outcome.failure;
    f.description = error_buffer[0] ? std::string(error_buffer) : std::string(curl_easy_strerror(code));
    while (!f.description.empty() && (f.description.back() == '\n' || f.description.back() == '\r')) {
        f.description.pop_back();
    }
    long os_errno = 0;
    curl_easy_getinfo(easy_, CURLINFO_OS_ERRNO, &os_errno);
    if (is_connect_code(code) || (code == CURLE_OPERATION_TIMEDOUT && !t.connected)) {
        f.connect_failure = true;
    } else if (code == CURLE_OPERATION_TIMEDOUT || os_errno == ETIMEDOUT) {
        f.timed_out = true;
    }
    return outcome;
}

std::chrono::milliseconds connect_timeout() {
#ifdef VELLICOR_TESTING
    std::lock_guard lock(g_test_mutex);
    return g_connect_timeout;
#else
    return std::chrono::milliseconds{5000};
#endif
}

std::variant<HttpClient, CommandError> build_http_client() {
    static std::once_flag init_once;
    static CURLcode init_code = CURLE_OK;
    std::call_once(init_once, [] { init_code = curl_global_init(CURL_GLOBAL_DEFAULT); });
    if (init_code != CURLE_OK) {
        return CommandError{ErrorKind::BadResponse,
                            std::string("client error: ") + curl_easy_strerror(init_code)};
    }
    CURL* easy = curl_easy_init();
    if (!easy) return CommandError{ErrorKind::BadResponse, "client error: could not create the HTTP client"};
    HttpClient client(easy);

    const auto check = [](CURLcode c) { return c == CURLE_OK; };
    bool ok = true;
    ok &= check(
        curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(connect_timeout().count())));
    ok &= check(curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L));
    ok &= check(curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L));
    ok &= check(curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L));
    ok &= check(curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https"));
    ok &= check(curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L));
    // Answers arrive as they are; decoding compressed bodies would need curl to ask for them first.
    ok &= check(curl_easy_setopt(easy, CURLOPT_ACCEPT_ENCODING, nullptr));
#ifdef VELLICOR_TESTING
    ok &= check(curl_easy_setopt(easy, CURLOPT_SSL_CTX_FUNCTION, add_extra_ca));
#endif
    if (!ok) return CommandError{ErrorKind::BadResponse, "client error: could not configure the HTTP client"};
    return client;
}

#ifdef VELLICOR_TESTING
namespace testing {
void set_extra_ca_file(std::string path) {
    std::lock_guard lock(g_test_mutex);
    g_extra_ca_file = std::move(path);
}
void set_connect_timeout(std::chrono::milliseconds limit) {
    std::lock_guard lock(g_test_mutex);
    g_connect_timeout = limit;
}
void reset_http() {
    std::lock_guard lock(g_test_mutex);
    g_extra_ca_file.clear();
    g_connect_timeout = std::chrono::milliseconds{5000};
}
}  // namespace testing
#endif

}  // namespace vellicor::ai
