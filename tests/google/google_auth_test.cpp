/*
 * Runs the sign-in listener on real loopback sockets, with the test acting as the browser.
 * google_auth_start leaves an open listener in a GoogleAuth and gives its port, take_listener
 * moves it out once, and wait_for_redirect serves requests on it until one settles the result or
 * time runs out. The wait has its own thread, because a request blocks until it is answered. The
 * last test checks query_param alone, with no socket.
 */
#include "google/google_auth.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>
#include <string>
#include <vector>

using namespace vellicor::google;
using namespace std::chrono_literals;

namespace {

// Gives an open descriptor that the caller must close, or -1 when the connection fails, which the
// tests read as a closed listener.
int connect_to(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// One browser request; the whole answer up to the listener's close.
std::string get(int port, const std::string &target) {
    const int fd = connect_to(port);
    if (fd < 0) return "<refused>";
    const std::string request = "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    std::string answer;
    char buf[4096];
    for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) answer.append(buf, static_cast<std::size_t>(n));
    ::close(fd);
    return answer;
}

struct Listening {
    GoogleAuth auth;
    int port = 0;
    Listening() {
        auto started = google_auth_start(auth);
        port = std::get<int>(started);
    }
    // Moves the listener out of auth, so it works once per object. The lambda is mutable because
    // it moves the captured socket on. The caller must keep the future: one from std::async blocks
    // in its destructor until the wait ends.
    std::future<WaitResult> wait(const std::string &state, WaitLimits limits = {}) {
        auto socket = take_listener(auth);
        EXPECT_TRUE(socket.has_value());
        return std::async(std::launch::async, [s = std::move(*socket), state, limits]() mutable {
            return wait_for_redirect(std::move(s), state, limits);
        });
    }
};

const std::string kNotFound = "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";

bool is_page(const std::string &answer, const char *words) {
    return answer.rfind("HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\n", 0) == 0 &&
           answer.find(words) != std::string::npos;
}

}  // namespace

TEST(GoogleListener, RedirectsEndTheWaitAsTheirQuerySays) {
    struct Case {
        const char *name;
        std::vector<std::string> before;  // answered with the 404, the wait goes on
        std::string target;
        std::string expected_state;
        bool ok;
        std::string text;
        const char *page;
    };
    // Values are decoded before the state is compared, so S+x matches "S x", while a broken code
    // such as %zz stays as it is. A key ends at its first equals sign, so code=a=b has the value
    // a=b. A key without one does not count: /?code gets the 404 and the wait goes on.
    const Case cases[] = {
        {"slash in code", {}, "/?state=S1&code=4%2F0Ab", "S1", true, "4/0Ab", "Signed in."},
        {"percent blank in state", {}, "/?code=c&state=S%20x", "S x", true, "c", "Signed in."},
        {"plus in state", {}, "/?code=c&state=S+x", "S x", true, "c", "Signed in."},
        {"error wins over code", {}, "/?error=access_denied&code=c&state=S", "S", false, "denied", "not completed"},
        {"code without state", {}, "/?code=c", "S", false, "state", "not completed"},
        {"other state", {}, "/?code=c&state=T", "S", false, "state", "not completed"},
        {"icon first", {"/favicon.ico"}, "/?code=c&state=S", "S", true, "c", "Signed in."},
        {"bare code is no parameter", {"/?code"}, "/?code=c&state=S", "S", true, "c", "Signed in."},
        {"stray percent kept", {}, "/?code=a%zz%4&state=S", "S", true, "a%zz%4", "Signed in."},
        {"value with equals", {}, "/?code=a=b&state=S", "S", true, "a=b", "Signed in."},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Listening l;
        auto result = l.wait(c.expected_state);
        for (const auto &target : c.before) EXPECT_EQ(get(l.port, target), kNotFound);
        EXPECT_TRUE(is_page(get(l.port, c.target), c.page));
        // This returns only after the wait is over, so the refused connection checked below cannot
        // race with a listener that is still open.
        const WaitResult r = result.get();
        EXPECT_EQ(r.ok, c.ok);
        EXPECT_EQ(r.text, c.text);
        EXPECT_EQ(get(l.port, "/?code=c&state=S"), "<refused>") << "closed after the wait";
    }
}

// 24 bytes of status line, 19 for each of the two headers and 2 for the blank line.
TEST(GoogleListener, NotFoundAnswerIsSixtyFourBytes) { EXPECT_EQ(kNotFound.size(), 64u); }

TEST(GoogleListener, SecondStartReplacesTheFirstListener) {
    GoogleAuth auth;
    const int first = std::get<int>(google_auth_start(auth));
    const int second = std::get<int>(google_auth_start(auth));
    EXPECT_NE(first, second);
    EXPECT_EQ(connect_to(first), -1);
    auto socket = take_listener(auth);
    ASSERT_TRUE(socket);
    EXPECT_EQ(take_listener(auth), std::nullopt) << "a second wait finds nothing";
    auto result = std::async(std::launch::async,
                             [s = std::move(*socket)]() mutable { return wait_for_redirect(std::move(s), "S"); });
    EXPECT_TRUE(is_page(get(second, "/?code=x&state=S"), "Signed in."));
    EXPECT_EQ(result.get().text, "x");
}

TEST(GoogleListener, SilentConnectionDoesNotEndTheWait) {
    Listening l;
    auto result = l.wait("S", {180'000ms, 10ms, 200ms});
    // Both idle connections are made before the real request and closed on this side only at the
    // end, so the code "late" arrives only if neither holds the listener up for good.
    const int silent = connect_to(l.port);
    ASSERT_GE(silent, 0);
    // Half-open requests: nothing at all, and a line with one word; neither is answered.
    const int oneword = connect_to(l.port);
    ::send(oneword, "GET\r\n\r\n", 7, MSG_NOSIGNAL);
    EXPECT_TRUE(is_page(get(l.port, "/?code=late&state=S"), "Signed in."));
    EXPECT_EQ(result.get().text, "late");
    char c;
    // recv gives 0 for a close without data; an answer would give 1 and an error -1.
    EXPECT_EQ(::recv(oneword, &c, 1, 0), 0) << "closed without an answer";
    ::close(silent);
    ::close(oneword);
}

TEST(GoogleListener, TimesOutAndClosesTheListener) {
    Listening l;
    const WaitResult r = l.wait("S", {300ms, 10ms, 100ms}).get();
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.text, "timeout");
    EXPECT_EQ(connect_to(l.port), -1);
}

TEST(GoogleListener, QueryParamTakesTheFirstExactKey) {
    struct Case {
        const char *query, *name;
        std::optional<std::string> want;
    };
    // "x=" is present with an empty value, while a bare "code" is absent. The byte from %ff is not
    // valid UTF-8 and becomes U+FFFD, the bytes EF BF BD.
    const Case cases[] = {
        {"a=1&a=2", "a", "1"},   {"A=1", "a", std::nullopt},     {"code", "code", std::nullopt},
        {"x=%41%62", "x", "Ab"}, {"x=%ff", "x", "\xEF\xBF\xBD"}, {"x=", "x", ""},
        {"x=%4", "x", "%4"},     {"", "x", std::nullopt},
    };
    for (const auto &c : cases) EXPECT_EQ(query_param(c.query, c.name), c.want) << c.query;
}
