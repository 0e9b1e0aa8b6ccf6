#pragma once
// The program's one HTTP client over libcurl: TLS always verified, redirects refused or followed within the
// schemes the caller names, the answer's head parsed and bounded, stalls and stop requests watched. What a
// caller makes of an answer (limits on the body, its texts) stays with the caller.
#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

typedef void CURL;

namespace vellicor::http {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

inline constexpr std::size_t kHeadBytesLimit = 1024 * 1024;  // all heads of one exchange together
inline constexpr std::size_t kHeaderCountLimit = 1000;       // header lines of one answer

// The value of the first header of that name (compared without case), or none.
const std::string *first_header(const HeaderList &headers, std::string_view name);
// The value of the last one: where a repeated header overrides the one before.
const std::string *last_header(const HeaderList &headers, std::string_view name);

struct Head {
    long status = 0;
    std::string status_text;  // the status line's words after the code, as sent; may be empty
    HeaderList headers;       // as sent, names and values trimmed, a folded line joined to its header
};

struct Request {
    // HEAD asks for no body; GET and POST are sent as such; any other method is sent as it stands.
    std::string method = "GET";
    std::string url;
    HeaderList headers;  // an empty value is sent empty
    std::optional<std::string> body;
    std::string protocols = "http,https";
    // Zero: a redirect is an answer like any other. Otherwise libcurl follows up to this many, each only to one
    // of redirect_protocols, and the handlers see the answer the chain ends with.
    long follow_redirects = 0;
    std::string redirect_protocols = "https";
    std::chrono::milliseconds connect_timeout{0};  // zero: libcurl's own
    std::chrono::milliseconds total_timeout{0};    // the whole exchange, connecting included; zero: none
    // Once the head is in: no body piece for this long ends the exchange as Stalled; zero: no limit.
    std::chrono::milliseconds piece_limit{0};
    // Less than a byte a second for this long fails the exchange as timed out; zero: no limit.
    std::chrono::seconds low_speed_time{0};
    // On: asks for compressed bodies and hands them on decoded. Off: the bytes as the server sends them.
    bool decode_content = false;
    // "HOST:PORT:TO_HOST:TO_PORT" entries that send connections elsewhere; names and certificates stay.
    std::vector<std::string> connect_to;
};

struct Handlers {
    // The head of each answer the exchange ends with (interim 1xx answers and redirects libcurl follows are
    // not shown). False stops the exchange.
    std::function<bool(const Head &)> on_head;
    // Body bytes as they arrive. False stops the exchange.
    std::function<bool(std::string_view piece)> on_piece;
    // Asked while waiting, at least about once a second. False stops the exchange.
    std::function<bool()> keep_going;
};

enum class End {
    Complete,     // the whole answer was read
    Failed,       // see error
    Stopped,      // a handler answered false
    Stalled,      // no body piece within the piece limit
    Threw,        // a handler threw; the exception is not carried through libcurl
    HeadTooLong,  // the head passed kHeadBytesLimit or kHeaderCountLimit
    SetupFailed,  // the request could not be set up; see error
};

struct Result {
    End end = End::Complete;
    std::string error;              // Failed, SetupFailed: libcurl's one-line description
    bool connect_failure = false;   // name resolution, TCP connect, TLS handshake, or a timeout before connecting
    bool timed_out = false;         // libcurl gave up on a time limit (connect, total or low speed)
    bool socket_timed_out = false;  // the operating system reported a time-out
    bool head_seen = false;         // a head reached on_head
    long status = 0;                // of the last answer, zero when none came
    std::string url;                // the address the last answer came from
};

class Client {
public:
    // Starts libcurl once per process and makes a handle, reused by each send of this client.
    Client();
    Client(Client &&other) noexcept;
    Client &operator=(Client &&) = delete;
    Client(const Client &) = delete;
    ~Client();

    bool ready() const { return easy_ != nullptr; }
    // When not ready: libcurl's reason for not starting, or empty when only the handle could not be made.
    const std::string &start_error() const { return start_error_; }

    // One exchange; blocks the calling thread. Every option is checked; a refused one is SetupFailed.
    Result send(const Request &request, const Handlers &handlers);

private:
    CURL *easy_ = nullptr;
    std::string start_error_;
};

#ifdef VELLICOR_TESTING
namespace testing {
// A further trust anchor (a PEM file) for the loopback TLS servers of the tests; verification stays on.
// Empty: none.
void set_extra_ca_file(std::string path);
}  // namespace testing
#endif

}  // namespace vellicor::http
