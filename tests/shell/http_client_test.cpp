// The shared client's own rules, against loopback servers: which redirects are followed to which schemes,
// which heads the caller sees, and how an exchange ends when a handler stops or throws.
#include "shell/http/http_client.h"

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "fake_provider.h"

namespace {

using namespace vellicor;

// Connection: close makes the client open a new connection for the next hop, so a server's
// connection count is also its count of requests. The empty body lets the exchange end right after
// the head.
std::string redirect_to(const std::string &location, int status = 302) {
    return "HTTP/1.1 " + std::to_string(status) + " Moved\r\nLocation: " + location +
           "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
}

// What the handlers of one exchange gathered: the status of each head in order of arrival, and the
// pieces of the body joined.
struct Seen {
    std::vector<long> heads;
    std::string body;
};

// Sends one request with handlers that record into seen and answer true, which lets the exchange
// go on. They hold seen by reference, so a caller passes a fresh one for each exchange or the
// records of two would run together.
http::Result exchange(http::Request request, Seen &seen) {
    http::Client client;
    EXPECT_TRUE(client.ready());
    http::Handlers handlers;
    handlers.on_head = [&](const http::Head &head) {
        seen.heads.push_back(head.status);
        return true;
    };
    handlers.on_piece = [&](std::string_view piece) {
        seen.body.append(piece);
        return true;
    };
    return client.send(request, handlers);
}

// The extra CA file lets the client accept the certificate of the loopback TLS servers. It is set
// through a free function and not on a Client, so it outlives the clients of a test and TearDown
// has to replace it.
class HttpClient : public ::testing::Test {
protected:
    void SetUp() override { http::testing::set_extra_ca_file(fake::test_certificate().ca_file); }
    void TearDown() override { http::testing::set_extra_ca_file(""); }
};

TEST_F(HttpClient, RedirectsGoOnlyWhereTheCallerAllows) {
    // The end points are made before the servers that redirect to them, since a Location needs the
    // address of a server that already exists.
    fake::FakeProvider https_end(fake::FakeProvider::Mode::Tls);
    https_end.respond({fake::send(fake::response(200, "model", "application/octet-stream"))});
    fake::FakeProvider plain_end;
    plain_end.respond({fake::send(fake::response(200, "plain", "text/plain"))});
    fake::FakeProvider to_https(fake::FakeProvider::Mode::Tls);
    to_https.respond({fake::send(redirect_to(https_end.base_url("/file")))});
    fake::FakeProvider to_plain(fake::FakeProvider::Mode::Tls);
    to_plain.respond({fake::send(redirect_to(plain_end.base_url("/file")))});
    fake::FakeProvider no_location(fake::FakeProvider::Mode::Tls);
    no_location.respond({fake::send(fake::response(302, "", "text/plain"))});
    fake::FakeProvider endless(fake::FakeProvider::Mode::Tls);
    // Redirects to itself, so the chain has no end of its own and only the client's limit can stop
    // it.
    endless.respond({fake::send(redirect_to(endless.base_url("/again"), 307))});

    struct Case {
        const char *name;
        std::string url;
        std::string protocols;
        // The number of redirects the client may follow; with 0 the redirect itself is the answer.
        long follow;
        http::End end;
        std::vector<long> heads;  // what the caller's on_head saw
        std::string body;
    };
    // A redirect that is being followed is not shown to on_head, even if the next hop then fails.
    // So to_https yields {302} with a limit of 0 but {200} with a limit of 10, and to_plain yields
    // no head at all.
    const std::vector<Case> cases = {
        {"not followed: the caller sees the redirect",
         to_https.base_url(),
         "http,https",
         0,
         http::End::Complete,
         {302},
         ""},
        {"followed from https to https", to_https.base_url(), "https", 10, http::End::Complete, {200}, "model"},
        {"never followed to http, even where the first request may use it",
         to_plain.base_url(),
         "http,https",
         10,
         http::End::Failed,
         {},
         ""},
        {"a redirect with no address is an answer",
         no_location.base_url(),
         "https",
         10,
         http::End::Complete,
         {302},
         ""},
        {"a chain past the limit fails", endless.base_url(), "https", 3, http::End::Failed, {}, ""},
        {"an https-only request refuses http", plain_end.base_url(), "https", 10, http::End::Failed, {}, ""},
        {"a plain request where http is allowed",
         plain_end.base_url(),
         "http,https",
         0,
         http::End::Complete,
         {200},
         "plain"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        http::Request request;
        request.url = c.url;
        request.protocols = c.protocols;
        request.follow_redirects = c.follow;
        // Fixed for all cases while protocols varies, which shows that the two lists are separate:
        // "http,https" for the first request does not open http to a redirect.
        request.redirect_protocols = "https";
        Seen seen;
        const http::Result result = exchange(request, seen);
        EXPECT_EQ(result.end, c.end) << result.error;
        EXPECT_EQ(seen.heads, c.heads);
        EXPECT_EQ(seen.body, c.body);
        if (c.end == http::End::Failed) EXPECT_FALSE(result.error.empty());
    }
    // Two more cases aim at this server, one by redirect and one directly. They must be refused
    // before a connection is made, not after.
    EXPECT_EQ(plain_end.connections(), 1) << "only the request allowed to use http reached the plain server";
    // With a limit of 3 the fourth answer asks for one redirect too many, and the exchange fails
    // there.
    EXPECT_EQ(endless.connections(), 4) << "the first request and three redirects";
}

// The interim 100 head must neither reach on_head nor leave its X-Early among the final headers.
// The folded value "first", line break, tab, "second" and two blanks becomes "first second": the
// fold shrinks to one blank and the end is trimmed.
TEST_F(HttpClient, TheCallerSeesOnlyTheFinalHeadFoldedLinesJoined) {
    fake::FakeProvider server;
    server.respond(
        {fake::send("HTTP/1.1 100 Continue\r\nX-Early: 1\r\n\r\n"
                    "HTTP/1.1 200 All Fine\r\nX-Long: first\r\n\t second  \r\nContent-Length: 2\r\n"
                    "Connection: close\r\n\r\nok")});
    http::Client client;
    http::Head seen;
    int heads = 0;
    http::Handlers handlers;
    handlers.on_head = [&](const http::Head &head) {
        // Keeps a copy, as the headers are looked at after send has returned.
        seen = head;
        ++heads;
        return true;
    };
    const http::Result result = client.send({.url = server.base_url()}, handlers);
    ASSERT_EQ(result.end, http::End::Complete) << result.error;
    EXPECT_EQ(heads, 1);
    EXPECT_EQ(seen.status, 200);
    EXPECT_EQ(seen.status_text, "All Fine");
    EXPECT_EQ(http::first_header(seen.headers, "x-early"), nullptr);
    // The two lookups differ in case from each other and from the X-Long that was sent, so names
    // are compared without regard to case.
    ASSERT_NE(http::first_header(seen.headers, "X-LONG"), nullptr);
    EXPECT_EQ(*http::first_header(seen.headers, "x-long"), "first second");
}

TEST_F(HttpClient, AHeadPastItsBoundEndsTheExchange) {
    std::string head = "HTTP/1.1 200 OK\r\n";
    // The <= matters: it writes one header more than the limit, before Content-Length is even
    // added.
    for (std::size_t i = 0; i <= http::kHeaderCountLimit; ++i) head += "X-" + std::to_string(i) + ": v\r\n";
    fake::FakeProvider server;
    server.respond({fake::send(head + "Content-Length: 0\r\n\r\n")});
    Seen seen;
    const http::Result result = exchange({.url = server.base_url()}, seen);
    EXPECT_EQ(result.end, http::End::HeadTooLong);
    EXPECT_TRUE(seen.heads.empty());
}

// An exception must not unwind through libcurl's C code, so the client has to catch it in its
// callback and report Threw, apart from the Stopped of a handler that answers false.
TEST_F(HttpClient, HandlersStopOrThrowWithoutCrossingLibcurl) {
    fake::FakeProvider server;
    server.respond({fake::send(fake::stream_head()), fake::send("piece"), fake::silent()});
    struct Case {
        const char *name;
        std::function<bool(std::string_view)> on_piece;
        http::End end;
    };
    const std::vector<Case> cases = {
        {"a handler answers false", [](std::string_view) { return false; }, http::End::Stopped},
        {"a handler throws", [](std::string_view) -> bool { throw std::runtime_error("no"); }, http::End::Threw},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        http::Client client;
        http::Handlers handlers;
        handlers.on_piece = c.on_piece;
        EXPECT_EQ(client.send({.url = server.base_url()}, handlers).end, c.end);
    }
    http::Client client;
    bool asked = false;
    http::Handlers handlers;
    // No other handler is set, so the stop can come only from keep_going; asked proves that it was
    // called.
    handlers.keep_going = [&] {
        asked = true;
        return false;
    };
    EXPECT_EQ(client.send({.url = server.base_url()}, handlers).end, http::End::Stopped);
    EXPECT_TRUE(asked);
}

}  // namespace
