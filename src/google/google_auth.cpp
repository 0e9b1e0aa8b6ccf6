/*
 * Runs the local end of a browser sign-in over a loopback socket. google_auth_start opens a
 * listener and leaves it in GoogleAuth under the mutex, take_listener moves it out, and
 * wait_for_redirect then owns it and serves connections until one brings an outcome or the time is
 * up. Each request passes through valid_utf8, request_target and query_param before its parameters
 * are judged. Sockets sit in ListenerSocket from the moment they exist, so each early return
 * closes them.
 */
#include "google/google_auth.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>
#include <vector>

namespace vellicor::google {

// -1 marks an object whose descriptor was moved away, so only the last owner closes it.
ListenerSocket::~ListenerSocket() {
    if (fd_ >= 0) ::close(fd_);
}

// Closes the descriptor held before taking the other's. Without the self check, assigning an
// object to itself would close its own socket and then store -1.
ListenerSocket &ListenerSocket::operator=(ListenerSocket &&other) noexcept {
    if (this != &other) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = other.fd_;
        // Gives up the source's ownership; otherwise its destructor would close a descriptor that
        // now belongs here.
        other.fd_ = -1;
    }
    return *this;
}

namespace {

// The page is joined from pieces that only fit in one order: this one ends inside an open title,
// and kPageStyle closes it and opens the h2 that send_page fills next.
constexpr const char *kPageHead =
    "<!doctype html><html><head><meta charset=\"utf-8\"><meta name=\"viewport\" "
    "content=\"width=device-width,initial-scale=1\"><title>";
constexpr const char *kPageStyle =
    "</title><style>body{font-family:system-ui,sans-serif;background:#1e2127;color:#d7dae0;display:grid;"
    "place-items:center;height:100vh;margin:0}div{max-width:420px;padding:24px;text-align:center;line-height:1.5}"
    "</style></head><body><div><h2>";
constexpr const char *kProduct = "Vellicor";
constexpr const char *kSuccess =
    "Angemeldet. Du kannst dieses Fenster schließen und zu Vellicor zurückkehren.<br>Signed in. You can close this "
    "window and return to Vellicor.";
constexpr const char *kFailure =
    "Die Anmeldung wurde nicht abgeschlossen. Bitte versuche es in Vellicor erneut.<br>Sign-in was not completed. "
    "Please try again in Vellicor.";
constexpr const char *kNotFound = "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";

// Loops because send may take only part of the bytes; done counts what has gone out. MSG_NOSIGNAL
// turns a closed peer into an error return instead of a SIGPIPE, which would end the process by
// default.
void send_all(int fd, const std::string &bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;  // the browser went away: nothing more to tell it
        done += static_cast<std::size_t>(n);
    }
}

// The message goes in as markup, which is what makes the <br> in the constants work. Success and
// failure pages both go out with status 200.
void send_page(int fd, const char *message) {
    const std::string body =
        std::string(kPageHead) + kProduct + kPageStyle + kProduct + "</h2><p>" + message + "</p></div></body></html>";
    // Content-Length counts bytes, and body.size() does too, so the umlauts, two bytes each in
    // UTF-8, are counted correctly.
    send_all(fd, "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: " +
                     std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body);
}

// Bytes as UTF-8, each invalid sequence replaced by U+FFFD.
std::string valid_utf8(std::string_view in) {
    std::string out;
    out.reserve(in.size());
    std::size_t i = 0;
    const auto *s = reinterpret_cast<const unsigned char *>(in.data());
    while (i < in.size()) {
        const unsigned char c = s[i];
        std::size_t len = 0;
        // The range allowed for the second byte. Some lead bytes narrow it below: E0 and F0 to
        // shut out overlong forms, ED to shut out surrogates, F4 to stay within U+10FFFF.
        unsigned lo = 0x80, hi = 0xBF;
        if (c < 0x80) {
            out += static_cast<char>(c);
            ++i;
            continue;
        } else if (c >= 0xC2 && c <= 0xDF) {
            len = 2;
        } else if (c >= 0xE0 && c <= 0xEF) {
            len = 3;
            if (c == 0xE0) lo = 0xA0;
            if (c == 0xED) hi = 0x9F;
        } else if (c >= 0xF0 && c <= 0xF4) {
            len = 4;
            if (c == 0xF0) lo = 0x90;
            if (c == 0xF4) hi = 0x8F;
        }
        // Counts the bytes that form a valid start of a sequence, the lead byte included. For E2
        // 82 41 it stops at 2, as 41 is no continuation byte.
        std::size_t good = 1;
        if (len > 0) {
            while (good < len && i + good < in.size()) {
                const unsigned char d = s[i + good];
                if (d < (good == 1 ? lo : 0x80) || d > (good == 1 ? hi : 0xBF)) break;
                ++good;
            }
        }
        if (len > 0 && good == len) {
            out.append(in.substr(i, len));
            i += len;
        } else {
            out += "\xEF\xBF\xBD";
            // Skips just the valid start, so the byte that broke the sequence is read again: E2 82
            // 41 becomes one U+FFFD and then "A". A byte that can't lead a sequence is replaced
            // alone.
            i += len > 0 ? good : 1;
        }
    }
    return out;
}

// Returns -1 for anything but a hex digit, which query_param uses as its test before decoding.
int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The request target: the second whitespace-separated word of the first line.
std::optional<std::string> request_target(const std::string &text) {
    // With no newline, find gives npos and the whole text is taken as the line. "GET /?code=a
    // HTTP/1.1" yields "/?code=a".
    std::string line = text.substr(0, text.find('\n'));
    if (!line.empty() && line.back() == '\r' && text.find('\n') != std::string::npos) line.pop_back();
    std::vector<std::string> words;
    std::string word;
    // Unicode whitespace in what is, after the replacement above, valid UTF-8.
    auto blank_at = [&](std::size_t i) -> std::size_t {
        // Returns the byte length of the blank at i, or 0 if there is none, so the loop below
        // steps over a multi-byte blank as a whole.
        const unsigned char c = line[i];
        if (c == ' ' || (c >= 0x09 && c <= 0x0D)) return 1;
        auto is = [&](const char *seq) { return line.compare(i, std::strlen(seq), seq) == 0; };
        if (is("\xC2\x85") || is("\xC2\xA0")) return 2;
        if (is("\xE1\x9A\x80") || is("\xE2\x80\xA8") || is("\xE2\x80\xA9") || is("\xE2\x80\xAF") ||
            is("\xE2\x81\x9F") || is("\xE3\x80\x80"))
            return 3;
        if (line.compare(i, 2, "\xE2\x80") == 0 && i + 2 < line.size()) {
            const unsigned char d = line[i + 2];
            if (d >= 0x80 && d <= 0x8A) return 3;
        }
        return 0;
    };
    for (std::size_t i = 0; i < line.size();) {
        if (const std::size_t n = blank_at(i)) {
            // A run of blanks pushes no empty words. The clear is needed because a moved-from
            // string has no specified content.
            if (!word.empty()) words.push_back(std::move(word)), word.clear();
            i += n;
        } else {
            word += line[i++];
        }
    }
    if (!word.empty()) words.push_back(std::move(word));
    if (words.size() < 2) return std::nullopt;
    return words[1];
}

// Lets recv wait for the request, but no longer than the limit: 1500 ms becomes 1 s and 500000 µs.
// A limit of zero would mean no timeout at all.
void set_blocking_with_timeout(int fd, std::chrono::milliseconds receive) {
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    timeval tv{};
    tv.tv_sec = static_cast<time_t>(receive.count() / 1000);
    tv.tv_usec = static_cast<suseconds_t>((receive.count() % 1000) * 1000);
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
}

}  // namespace

// The first piece with an "=" and a matching name wins; names are compared undecoded. In
// "a=1&code=x%2Fy" the first piece ends at 3, the search resumes at 4, and "code" gives "x/y".
// "code=" gives an empty string, while "code" without "=" counts as absent.
std::optional<std::string> query_param(std::string_view query, std::string_view name) {
    std::size_t start = 0;
    while (start <= query.size()) {
        const std::size_t end = std::min(query.find('&', start), query.size());
        const std::string_view piece = query.substr(start, end - start);
        const std::size_t eq = piece.find('=');
        if (eq != std::string_view::npos && piece.substr(0, eq) == name) {
            const std::string_view raw = piece.substr(eq + 1);
            std::string bytes;
            for (std::size_t i = 0; i < raw.size(); ++i) {
                if (raw[i] == '+') {
                    bytes += ' ';
                } else if (raw[i] == '%' && i + 2 < raw.size() && hex_value(raw[i + 1]) >= 0 &&
                           hex_value(raw[i + 2]) >= 0) {
                    bytes += static_cast<char>(hex_value(raw[i + 1]) * 16 + hex_value(raw[i + 2]));
                    i += 2;
                } else {
                    bytes += raw[i];
                }
            }
            // Percent-decoding can produce arbitrary bytes even from a valid request text, so the
            // result is checked again.
            return valid_utf8(bytes);
        }
        if (end == query.size()) break;
        start = end + 1;
    }
    return std::nullopt;
}

std::variant<int, std::string> google_auth_start(GoogleAuth &auth) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return std::string("io");
    // Owns the descriptor from here on, so the failure returns below need no close of their own.
    ListenerSocket socket(fd);
    const int one = 1;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    // Port 0 lets the kernel choose a free port, which getsockname reads back after the bind.
    addr.sin_port = 0;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0 ||
        ::bind(fd, reinterpret_cast<const sockaddr *>(&addr), sizeof addr) != 0 || ::listen(fd, 128) != 0) {
        return std::string("io");
    }
    sockaddr_in bound{};
    socklen_t len = sizeof bound;
    if (::getsockname(fd, reinterpret_cast<sockaddr *>(&bound), &len) != 0) return std::string("io");
    const int port = ntohs(bound.sin_port);
    // Locked only once the new listener works: a failure above leaves the one already pending
    // untouched. As the socket is already listening, a browser that connects before
    // wait_for_redirect runs is queued.
    std::lock_guard lock(auth.mutex);
    auth.pending.reset();
    auth.pending.emplace(std::move(socket));
    return port;
}

std::optional<ListenerSocket> take_listener(GoogleAuth &auth) {
    std::lock_guard lock(auth.mutex);
    std::optional<ListenerSocket> taken = std::move(auth.pending);
    // Moving from an optional leaves it engaged, holding a socket with descriptor -1. The reset
    // makes a second call answer none.
    auth.pending.reset();
    return taken;
}

WaitResult wait_for_redirect(ListenerSocket listener, const std::string &expected_state, const WaitLimits &limits) {
    const int lfd = listener.fd();
    const int flags = ::fcntl(lfd, F_GETFL);
    // accept must not block, or the overall limit would go unchecked while no browser connects.
    // With no connection waiting, the loop sleeps for limits.poll and looks again.
    if (flags < 0 || ::fcntl(lfd, F_SETFL, flags | O_NONBLOCK) != 0) return {false, "io"};
    const auto start = std::chrono::steady_clock::now();
    for (;;) {
        if (std::chrono::steady_clock::now() - start > limits.overall) return {false, "timeout"};
        const int cfd = ::accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
        if (cfd < 0) {
            if (errno == EINTR) continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) {
                std::this_thread::sleep_for(limits.poll);
                continue;
            }
            return {false, "io"};
        }
        // Closes the connection at the end of the round, so each continue below drops it while the
        // listener stays open.
        ListenerSocket conn(cfd);
        set_blocking_with_timeout(cfd, limits.receive);
        std::vector<char> buffer(8192, 0);
        const ssize_t got = ::recv(cfd, buffer.data(), buffer.size(), 0);
        if (got <= 0) continue;  // nothing within the receive limit, or the peer closed
        const std::string text = valid_utf8(std::string_view(buffer.data(), static_cast<std::size_t>(got)));
        const auto target = request_target(text);
        if (!target) continue;
        const std::size_t q = target->find('?');
        const std::string_view query =
            q == std::string::npos ? std::string_view() : std::string_view(*target).substr(q + 1);
        if (query_param(query, "error")) {
            send_page(cfd, kFailure);
            return {false, "denied"};
        }
        const auto code = query_param(query, "code");
        // A request with neither error nor code, such as a browser's for /favicon.ico, gets a 404
        // and the wait goes on.
        if (!code) {
            send_all(cfd, kNotFound);
            continue;
        }
        // The code counts only with the expected state beside it. A missing state ends the wait
        // just as a different one does, and the caller then needs a new listener.
        if (const auto state = query_param(query, "state"); state && *state == expected_state) {
            send_page(cfd, kSuccess);
            return {true, *code};
        }
        send_page(cfd, kFailure);
        return {false, "state"};
    }
}

}  // namespace vellicor::google
