// The HTTP client against a real server on 127.0.0.1: answers of every status, redirects checked hop by
// hop against the scope, cancel, bounds, and refused headers.
#include <gtest/gtest.h>

#include <future>

#include "loopback_server.h"
#include "shell/plugins/http_fetch.h"

using vellicor::shell::fetch;
using vellicor::shell::FetchRequest;
using vellicor::shell::Invocation;

namespace {

// Answers one request by its target. Paths below /in/ are inside the scope the fixture sets up,
// and paths below /out/ are not.
void route(const SeenRequest &req, LoopbackServer &server, int fd) {
    const std::string &t = req.target;
    const std::string local = "http://localhost:" + std::to_string(server.port());
    auto reply = [&](const std::string &text) { LoopbackServer::send_all(fd, text); };
    auto redirect = [&](int status, const std::string &to) {
        reply(LoopbackServer::answer(status, "Moved", "moved", "Location: " + to + "\r\n"));
    };
    if (t == "/in/ok") return reply(LoopbackServer::answer(200, "OK", "hello", "X-Test: one\r\n"));
    if (t == "/in/missing") return reply(LoopbackServer::answer(404, "Not Found", "no such thing"));
    if (t == "/in/teapot") return reply(LoopbackServer::answer(418, "I'm a teapot", "short and stout"));
    if (t == "/in/to-ok") return redirect(302, "/in/ok");
    if (t == "/in/to-out") return redirect(302, "/out/secret");
    if (t == "/in/to-ftp") return redirect(301, "ftp://127.0.0.1/in/ok");
    if (t == "/in/loop") return redirect(302, "/in/loop");
    if (t == "/in/see-other") return redirect(303, "/in/echo");
    if (t == "/in/to-localhost") return redirect(307, local + "/in/echo");
    // Sends back what arrived, so a test can see how a redirect changed the request. A "-" stands
    // for a missing Authorization header, which keeps it apart from one that was sent.
    if (t == "/in/echo") {
        const auto auth = req.headers.count("authorization") ? req.headers.at("authorization") : "-";
        return reply(LoopbackServer::answer(200, "OK", req.method + " [" + req.body + "] auth=" + auth));
    }
    if (t == "/in/latin") return reply(LoopbackServer::answer(200, "OK", "caf\xE9"));
    // Announces a body one byte over the limit and sends it in pieces of 1 MiB. For a limit of 64
    // MiB that is 64 full pieces and one of a single byte. The client may hang up early, so a
    // failed send ends the loop quietly.
    if (t == "/in/huge") {
        const std::size_t size = vellicor::shell::kFetchBodyLimit + 1;
        if (!LoopbackServer::send_all(
                fd, "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(size) + "\r\nConnection: close\r\n\r\n")) {
            return;
        }
        const std::string chunk(1 << 20, 'x');
        for (std::size_t sent = 0; sent < size && !server.stopping();) {
            const std::size_t n = std::min(chunk.size(), size - sent);
            if (!LoopbackServer::send_all(fd, chunk.substr(0, n))) return;
            sent += n;
        }
        return;
    }
    // Announces 100000 bytes but sends at most 200, one every 25 ms, so the answer stays
    // unfinished for about 5 seconds unless the client leaves or the server stops. The cancel and
    // timeout tests need a fetch that is still running.
    if (t == "/in/slow") {
        if (!LoopbackServer::send_all(fd, "HTTP/1.1 200 OK\r\nContent-Length: 100000\r\nConnection: close\r\n\r\n"))
            return;
        for (int i = 0; i < 200 && !server.stopping(); ++i) {
            if (!LoopbackServer::send_all(fd, "x")) return;
            std::this_thread::sleep_for(std::chrono::milliseconds(25));
        }
        return;
    }
    // An unknown target gets a 500 that names it, so a mistyped path shows up in a test instead of
    // hanging it.
    reply(LoopbackServer::answer(500, "Unexpected", "unexpected " + t));
}

class Fetch : public ::testing::Test {
protected:
    // The scope is filled in here because the port is known only once the server exists. It allows
    // the same server under two host names, which makes two origins out of one server for the
    // credentials test.
    Fetch() : server(route) {
        scope.allow = {server.base() + "/in/*", "http://localhost:" + std::to_string(server.port()) + "/in/*"};
    }
    vellicor::shell::FetchResponse get(
        const std::string &path, std::function<bool()> cancelled = [] { return false; }) {
        FetchRequest r;
        r.url = server.base() + path;
        return fetch(r, scope, cancelled);
    }
    // Answers the text of the error that ended the fetch. The phrase checks in the tests therefore
    // fail when the fetch succeeds.
    std::string error_of(const FetchRequest &r) {
        try {
            fetch(r, scope, [] { return false; });
        } catch (const std::exception &e) {
            return e.what();
        }
        return "";
    }
    std::string error_of(const std::string &path) {
        FetchRequest r;
        r.url = server.base() + path;
        return error_of(r);
    }
    // Lists the requests that really reached the server. This is the evidence that a refused
    // address was not contacted, which the error text alone can't give.
    std::vector<std::string> targets() {
        std::vector<std::string> out;
        for (const auto &r : server.seen()) out.push_back(r.target);
        return out;
    }
    LoopbackServer server;
    vellicor::config::UrlScope scope;
};

}  // namespace

TEST_F(Fetch, EveryStatusIsAnAnswer) {
    struct Case {
        std::string path;
        long status;
        std::string status_text, body;
    };
    for (const auto &c : std::vector<Case>{{"/in/ok", 200, "OK", "hello"},
                                           {"/in/missing", 404, "Not Found", "no such thing"},
                                           {"/in/teapot", 418, "I'm a teapot", "short and stout"}}) {
        SCOPED_TRACE(c.path);
        const auto r = get(c.path);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.status_text, c.status_text);
        EXPECT_EQ(r.body, c.body);
        // The answer carries the address it came from. Without a redirect this is the one asked
        // for.
        EXPECT_EQ(r.url, server.base() + c.path);
    }
    const auto json = vellicor::shell::to_json(get("/in/ok"));
    EXPECT_EQ(json["status"], 200);
    EXPECT_EQ(json["body"], "hello");
    // Headers are a list of [name, value] pairs rather than an object, and the name keeps the
    // letter case the server sent.
    EXPECT_NE(
        std::find(json["headers"].begin(), json["headers"].end(), nlohmann::ordered_json::array({"X-Test", "one"})),
        json["headers"].end());
}

TEST_F(Fetch, RedirectInsideTheScopeIsFollowed) {
    const auto r = get("/in/to-ok");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "hello");
    // After a redirect the address is that of the last hop, not the one first asked for.
    EXPECT_EQ(r.url, server.base() + "/in/ok");
    EXPECT_EQ(targets(), (std::vector<std::string>{"/in/to-ok", "/in/ok"}));
}

TEST_F(Fetch, RedirectLeavingTheScopeIsRefusedBeforeItIsFollowed) {
    EXPECT_NE(error_of("/in/to-out").find("/out/secret is not allowed by the HTTP scope"), std::string::npos);
    // The host and path of this redirect would fit the scope, but its scheme is ftp.
    EXPECT_NE(error_of("/in/to-ftp").find("not allowed by the HTTP scope"), std::string::npos);
    // Only the two first hops arrived. Had /out/secret been requested before the check, it would
    // be listed between them.
    EXPECT_EQ(targets(), (std::vector<std::string>{"/in/to-out", "/in/to-ftp"}));
}

TEST_F(Fetch, AddressOutsideTheScopeIsNeverRequested) {
    for (const std::string &url :
         std::vector<std::string>{server.base() + "/out/secret", server.base() + "/in", "http://127.0.0.2:1/in/ok",
                                  "http://user@127.0.0.1:" + std::to_string(server.port()) + "/in/ok", "not a url"}) {
        SCOPED_TRACE(url);
        FetchRequest r;
        r.url = url;
        EXPECT_NE(error_of(r).find("is not allowed by the HTTP scope"), std::string::npos);
    }
    EXPECT_TRUE(targets().empty());
}

TEST_F(Fetch, AtMostFiveRedirects) {
    EXPECT_NE(error_of("/in/loop").find("redirected more than 5 times"), std::string::npos);
    // The first request and five followed redirects make 6. The sixth redirect is answered with
    // the error instead of a request.
    EXPECT_EQ(targets().size(), 6u);
}

TEST_F(Fetch, RedirectsChangeMethodAndCredentialsAsABrowserDoes) {
    FetchRequest post;
    post.method = "POST";
    post.body = "payload";
    post.headers = {{"Authorization", "Bearer token"}, {"Content-Type", "text/plain"}};

    post.url = server.base() + "/in/see-other";
    // A 303 turns the POST into a GET and drops the body. The target has the same origin, so the
    // Authorization header goes along.
    EXPECT_EQ(fetch(post, scope, [] { return false; }).body, "GET [] auth=Bearer token");

    // 307 keeps the method and the body; another origin does not get the credentials.
    post.url = server.base() + "/in/to-localhost";
    const auto r = fetch(post, scope, [] { return false; });
    EXPECT_EQ(r.body, "POST [payload] auth=-");
    EXPECT_EQ(r.url, "http://localhost:" + std::to_string(server.port()) + "/in/echo");
}

TEST_F(Fetch, CancelEndsARunningFetch) {
    std::atomic<bool> cancel{false};
    // The fetch runs on its own thread and its outcome comes back as text. "finished" would mean
    // that the cancel had no effect.
    auto running = std::async(std::launch::async, [&] {
        try {
            get("/in/slow", [&] { return cancel.load(); });
        } catch (const std::exception &e) {
            return std::string(e.what());
        }
        return std::string("finished");
    });
    // Waits until the request has arrived, so that the cancel meets a running fetch and not one
    // that has yet to start.
    ASSERT_TRUE(server.wait_for_requests(1, std::chrono::seconds(5)));
    const auto asked = std::chrono::steady_clock::now();
    cancel = true;
    // Checked before get(), which would otherwise block for as long as the fetch goes on.
    ASSERT_EQ(running.wait_for(std::chrono::seconds(3)), std::future_status::ready);
    EXPECT_EQ(running.get(), "cancelled");
    // The slow answer would last about 5 seconds by itself, so ending within 2 shows that the
    // cancel stopped it.
    EXPECT_LT(std::chrono::steady_clock::now() - asked, std::chrono::seconds(2));
}

TEST_F(Fetch, BoundsAndDecoding) {
    FetchRequest slow;
    slow.url = server.base() + "/in/slow";
    // A byte arrives every 25 ms, so the connection is never idle for 300 ms. The timeout has to
    // cover the whole transfer and not just the gaps between bytes.
    slow.timeout = std::chrono::milliseconds(300);
    EXPECT_NE(error_of(slow).find("timed out"), std::string::npos);
    EXPECT_NE(error_of("/in/huge").find("larger than 64 MiB"), std::string::npos);
    // The lone byte E9 is not valid UTF-8 and is replaced by U+FFFD, whose bytes are EF BF BD. A
    // body is repaired like this, whereas a file with the same byte is refused.
    EXPECT_EQ(get("/in/latin").body, "caf\xEF\xBF\xBD");
}

TEST(FetchArguments, HeadersThatCouldInjectAreRefused) {
    // Headers may come as a list of pairs or as an object. A line break in a value would end the
    // header and let the rest count as a new one: "a\r\nHost: evil" would add a Host line. The
    // explicit length 3 keeps the NUL byte in the string. Host and content-length are well formed
    // but refused by name, here in different letter cases.
    const std::vector<std::pair<nlohmann::json, bool>> cases = {
        {nlohmann::json::array({{"Accept", "text/plain"}, {"X-Empty", ""}}), true},
        {{{"Cache-Control", "no-cache"}}, true},
        {nlohmann::json::array({{"X-A", "a\r\nHost: evil"}}), false},
        {nlohmann::json::array({{"X-A", "a\nb"}}), false},
        {nlohmann::json::array({{"X-A", std::string("a\0b", 3)}}), false},
        {nlohmann::json::array({{"X-A\r\nX-B", "v"}}), false},
        {nlohmann::json::array({{"X A", "v"}}), false},
        {nlohmann::json::array({{"X-A:", "v"}}), false},
        {nlohmann::json::array({{"", "v"}}), false},
        {nlohmann::json::array({{"Host", "other.example"}}), false},
        {nlohmann::json::array({{"content-length", "0"}}), false},
        {nlohmann::json::array({{"X-A", 5}}), false},
        {nlohmann::json::array({nlohmann::json::array({"only-name"})}), false},
        {"Accept: */*", false},
    };
    for (const auto &[headers, ok] : cases) {
        SCOPED_TRACE(headers.dump());
        Invocation call{"plugin:http|fetch", {{"url", "https://example.org/"}, {"headers", headers}}, "main", nullptr};
        if (ok) {
            EXPECT_NO_THROW(vellicor::shell::fetch_request(call));
        } else {
            // The refusal comes while the arguments are read, so no request has been made by then.
            EXPECT_THROW(vellicor::shell::fetch_request(call), vellicor::shell::ArgumentError);
        }
    }
}

TEST(FetchArguments, MethodBodyAndTimeouts) {
    // Adds the address to the arguments of each case. A null value becomes an object on this first
    // assignment, so request({}) works too.
    auto request = [](nlohmann::json args) {
        args["url"] = "https://example.org/";
        return vellicor::shell::fetch_request(Invocation{"plugin:http|fetch", args, "main", nullptr});
    };
    EXPECT_EQ(request({}).method, "GET");
    // The method is turned into upper case, and an uncommon one such as PROPFIND is let through.
    EXPECT_EQ(request({{"method", "post"}, {"body", "x"}}).method, "POST");
    EXPECT_EQ(request({{"method", "PROPFIND"}}).method, "PROPFIND");
    EXPECT_FALSE(request({{"method", "GET"}, {"body", ""}}).body.has_value());
    // Timeouts are given as a number of milliseconds.
    EXPECT_EQ(request({{"connectTimeout", 15000}}).connect_timeout, std::chrono::milliseconds(15000));
    // The space in "GET /x" would put a second part into the request line. CONNECT is refused by
    // name, a GET may not carry the body "x", and a timeout must be a number that is not negative.
    for (const nlohmann::json bad : {nlohmann::json{{"method", "GET /x"}},
                                     {{"method", "CONNECT"}},
                                     {{"method", "GET"}, {"body", "x"}},
                                     {{"timeout", -1}},
                                     {{"timeout", "5"}},
                                     {{"body", 5}}}) {
        SCOPED_TRACE(bad.dump());
        EXPECT_THROW(request(bad), vellicor::shell::ArgumentError);
    }
}
