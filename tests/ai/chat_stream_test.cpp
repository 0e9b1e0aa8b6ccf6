/*
 * Runs stream_chat against local fake servers and compares the events it sends, as exact lines,
 * with what the server was told to answer. A scripted answer travels from FakeProvider through the
 * HTTP client and the stream reader into an EventLog; where the request matters, the test also
 * looks at what the server received. In the scripted cases that run to their end, a chat closes
 * with exactly one done or error event, and a cancelled one sends nothing. kTestLimits has to stay
 * short enough for the time bounds of the silence tests.
 */
#include "ai/chat_stream.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "ai/http_client.h"
#include "event_log.h"
#include "fake_provider.h"

namespace vellicor::ai {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

class ChatStreamTest : public NetworkTest {};

ChatRequest chat(const std::string& base_url, ChatApi api = ChatApi::OpenAI,
                 std::optional<std::string> key = std::nullopt) {
    ChatRequest r;
    r.base_url = base_url;
    r.api_key = std::move(key);
    r.model = "m";
    r.messages = {{"system", "sys"}, {"user", "hi"}};
    r.api = api;
    return r;
}

// Calls stream_chat on the test's own thread and reads the log as soon as it returns, so an event
// sent later would be missed. The token is not cancelled; against a silent server only the limits
// end the call.
std::vector<std::string> run(const ChatRequest& r, const std::string& id = "c1") {
    EventLog log;
    stream_chat(r, id, log.sink(), CancelToken(), kTestLimits);
    return log.lines();
}

// dump() adds the quotes and escapes, so the text may hold quotes or line feeds. It throws on
// invalid UTF-8, which is why the case with the byte FF below spells out its line by hand.
std::string openai_line(const std::string& text) {
    return R"(data: {"choices":[{"delta":{"content":)" + nlohmann::json(text).dump() + "}}]}\n";
}

TEST_F(ChatStreamTest, PiecesSplitInsideLinesAndCharactersAreJoined) {
    fake::FakeProvider server;
    const std::string first = openai_line("Grüße");  // "ü" and "ß" are two bytes each
    // One byte past the start of "ü" lies between its two bytes; two bytes past the start of "東"
    // leaves the last of its three for the next piece. Decoding the pieces one by one would damage
    // both characters.
    const std::size_t inside_u = first.find("ü") + 1;
    const std::string second = openai_line(" aus 東京") + "\r\n";
    const std::size_t inside_kanji = second.find("東") + 2;
    // The cuts fall after the first ten bytes of the line, inside "ü" and inside "東"; the pauses
    // make the pieces arrive apart. The comment line and the empty line ending in CR LF give no
    // event, and the text after [DONE] is dropped although it comes in the same piece.
    server.respond({fake::send(fake::stream_head() + ": comment\n" + first.substr(0, 10)), fake::pause(40),
                    fake::send(first.substr(10, inside_u - 10)), fake::pause(40),
                    fake::send(first.substr(inside_u) + second.substr(0, inside_kanji)), fake::pause(40),
                    fake::send(second.substr(inside_kanji) + "data: [DONE]\n" + openai_line("dropped"))});

    // The base URL ends in a slash, yet the path below has a single one before "chat".
    const ChatRequest r = chat(server.base_url("/v1/"), ChatApi::OpenAI, "sk-test");
    EXPECT_EQ(run(r), (std::vector<std::string>{R"(ai://c1 {"type":"chunk","text":"Grüße"})",
                                                R"(ai://c1 {"type":"chunk","text":" aus 東京"})",
                                                R"(ai://c1 {"type":"done"})"}));

    const std::vector<fake::Received> got = server.received();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].method, "POST");
    EXPECT_EQ(got[0].target, "/v1/chat/completions");
    EXPECT_EQ(got[0].headers.at("content-type"), "application/json");
    // Keys and bodies are compared without printing them.
    EXPECT_TRUE(got[0].headers.at("authorization") == "Bearer sk-test") << "authorization header differs";
    EXPECT_EQ(got[0].headers.count("anthropic-version"), 0u);
    EXPECT_TRUE(got[0].body == chat_request_body(r)) << "request body differs";
}

TEST_F(ChatStreamTest, AnthropicRequestAndStream) {
    fake::FakeProvider server;
    // The "event:" lines have no effect on the result; the type inside the data decides. Of the
    // four data lines only the text_delta gives a chunk: message_start and the stop reason
    // "end_turn" pass without an event, and done comes once.
    server.respond({fake::send(fake::stream_head() +
                               "event: message_start\n"
                               R"(data: {"type":"message_start","message":{}})"
                               "\n\n"
                               "event: content_block_delta\n"
                               R"(data: {"type":"content_block_delta","delta":{"type":"text_delta","text":"Hi"}})"
                               "\n\n"
                               R"(data: {"type":"message_delta","delta":{"stop_reason":"end_turn"}})"
                               "\n"
                               R"(data: {"type":"message_stop"})"
                               "\n")});
    const ChatRequest r = chat(server.base_url(), ChatApi::Anthropic, "ant-key");
    EXPECT_EQ(run(r),
              (std::vector<std::string>{R"(ai://c1 {"type":"chunk","text":"Hi"})", R"(ai://c1 {"type":"done"})"}));
    const fake::Received got = server.received().at(0);
    EXPECT_EQ(got.target, "/v1/messages");
    EXPECT_TRUE(got.headers.at("x-api-key") == "ant-key") << "key header differs";
    EXPECT_EQ(got.headers.at("anthropic-version"), "2023-06-01");
    EXPECT_EQ(got.headers.count("authorization"), 0u);
    EXPECT_TRUE(got.body == chat_request_body(r)) << "request body differs";
}

// A body that simply ends counts as done, with or without [DONE], and a last line without a line
// feed is still read. After an error nothing follows: the empty data line stops the chat before
// "b", and the message_stop after "max_tokens" adds no done.
TEST_F(ChatStreamTest, HowAStreamEnds) {
    struct Case {
        const char* name;
        ChatApi api;
        std::string body;
        std::vector<std::string> events;
    };
    const std::string done = R"({"type":"done"})";
    // A lone CR does not split lines, so "data: [DONE]\r" and the line behind it are read as one,
    // which is not JSON. When a line brings both text and the finish reason "length", the text is
    // not sent: "a" arrives, "b" does not. A body without any data line gives just done, even if
    // it is a complete JSON answer.
    const Case cases[] = {
        {"no [DONE]",
         ChatApi::OpenAI,
         openai_line("a") + openai_line("b"),
         {R"({"type":"chunk","text":"a"})", R"({"type":"chunk","text":"b"})", done}},
        {"last line without line feed",
         ChatApi::OpenAI,
         openai_line("a") + R"(data: {"choices":[{"delta":{"content":"z"}}]})",
         {R"({"type":"chunk","text":"a"})", R"({"type":"chunk","text":"z"})", done}},
        {"plain JSON answer", ChatApi::OpenAI, R"({"choices":[{"message":{"content":"x"}}]})", {done}},
        {"empty body", ChatApi::OpenAI, "", {done}},
        {"line ending in CR alone is no line end",
         ChatApi::OpenAI,
         "data: [DONE]\r" + openai_line("x"),
         {R"({"type":"error","kind":"bad_response","message":"unlesbares Stück der Antwort"})"}},
        {"empty data line",
         ChatApi::OpenAI,
         openai_line("a") + "data:\n" + openai_line("b"),
         {R"({"type":"chunk","text":"a"})",
          R"({"type":"error","kind":"bad_response","message":"unlesbares Stück der Antwort"})"}},
        {"length limit",
         ChatApi::OpenAI,
         openai_line("a") + R"(data: {"choices":[{"delta":{"content":"b"},"finish_reason":"length"}]})"
                            "\n",
         {R"({"type":"chunk","text":"a"})", R"({"type":"error","kind":"truncated","message":""})"}},
        {"other finish reason",
         ChatApi::OpenAI,
         R"(data: {"choices":[{"delta":{},"finish_reason":"stop"}]})"
         "\ndata: [DONE]\n",
         {done}},
        {"error object in the stream",
         ChatApi::Anthropic,
         R"(data: {"type":"error","error":{"type":"overloaded_error","message":"Overloaded"}})"
         "\n",
         {R"({"type":"error","kind":"overloaded","message":"Overloaded"})"}},
        {"max tokens",
         ChatApi::Anthropic,
         R"(data: {"type":"message_delta","delta":{"stop_reason":"max_tokens"}})"
         "\n"
         R"(data: {"type":"message_stop"})",
         {R"({"type":"error","kind":"truncated","message":""})"}},
        {"invalid UTF-8 is replaced",
         ChatApi::OpenAI,
         "data: {\"choices\":[{\"delta\":{\"content\":\"a\xFF\"}}]}\n",
         {R"({"type":"chunk","text":"a�"})", done}},
    };
    for (const Case& c : cases) {
        fake::FakeProvider server;
        server.respond({fake::send(fake::stream_head() + c.body)});
        std::vector<std::string> expected;
        // The table leaves out the event name, which is the same for all cases because run() uses
        // the id "c1".
        for (const std::string& e : c.events) expected.push_back("ai://c1 " + e);
        EXPECT_EQ(run(chat(server.base_url(), c.api)), expected) << c.name;
    }
}

TEST_F(ChatStreamTest, ErrorStatusesAreClassified) {
    struct Case {
        std::string answer;
        std::string event;
    };
    // The kind depends on the text as well as the status: a 429 that speaks of the quota becomes
    // "billing", and a 400 that says the model was not found becomes "model_missing". The message
    // is error.message from a JSON body or else the plain body. With an empty body, 418 gives
    // "HTTP 418 ", while the 500 cut short gives an empty message.
    const Case cases[] = {
        {fake::response(401, R"({"error":{"message":"Incorrect API key"}})"),
         R"({"type":"error","kind":"unauthorized","message":"Incorrect API key"})"},
        {fake::response(429, R"({"error":{"message":"You exceeded your current quota"}})"),
         R"({"type":"error","kind":"billing","message":"You exceeded your current quota"})"},
        {fake::response(400, R"({"error":{"message":"model 'm' not found"}})"),
         R"({"type":"error","kind":"model_missing","message":"model 'm' not found"})"},
        {fake::response(529, "busy", "text/plain"), R"({"type":"error","kind":"overloaded","message":"busy"})"},
        {fake::response(418, "", "text/plain"), R"({"type":"error","kind":"bad_response","message":"HTTP 418 "})"},
        // The body is decoded by its charset.
        {fake::response(503,
                        "\xDC"
                        "berlastet",
                        "text/plain; charset=ISO-8859-1"),
         R"({"type":"error","kind":"server","message":"Überlastet"})"},
        // A body that runs until the connection closes is whole; one cut short of its length is no body.
        {fake::stream_head(500, "text/plain") + "partial", R"({"type":"error","kind":"server","message":"partial"})"},
        {"HTTP/1.1 500 Status\r\nContent-Length: 100\r\nConnection: close\r\n\r\npartial",
         R"({"type":"error","kind":"server","message":""})"},
    };
    for (const Case& c : cases) {
        fake::FakeProvider server;
        server.respond({fake::send(c.answer)});
        // The expected list has a single element, so a done event after the error would fail the
        // case.
        EXPECT_EQ(run(chat(server.base_url())), std::vector<std::string>{"ai://c1 " + c.event}) << c.answer;
    }
}

TEST_F(ChatStreamTest, SilenceAfterTheHeadTimesOutButSlowPiecesDoNot) {
    {
        fake::FakeProvider server;
        server.respond({fake::send(fake::stream_head() + openai_line("a")), fake::silent()});
        const auto start = Clock::now();
        EXPECT_EQ(run(chat(server.base_url())),
                  (std::vector<std::string>{R"(ai://c1 {"type":"chunk","text":"a"})",
                                            R"(ai://c1 {"type":"error","kind":"timeout","message":""})"}));
        // Bounds the wait from above: the limit on silence in kTestLimits must end the chat well
        // within 3 s.
        EXPECT_LT(Clock::now() - start, 3s);
    }
    {
        fake::FakeProvider server;
        // Four gaps of 500 ms make the answer last about 2 s in all. The limits must let such gaps
        // pass, and the time already spent on earlier pieces must not end the chat.
        std::vector<fake::Step> steps = {fake::send(fake::stream_head())};
        for (const char* piece : {"a", "b", "c", "d"}) {
            steps.push_back(fake::pause(500));
            steps.push_back(fake::send(openai_line(piece)));
        }
        server.respond(steps);
        EXPECT_EQ(run(chat(server.base_url())).back(), R"(ai://c1 {"type":"done"})");
    }
}

TEST_F(ChatStreamTest, CancelWhileWaitingForTheHeadSendsNothingMore) {
    // Locals are destroyed in reverse order: first the server, then the task, which joins its
    // thread, and only then the promise, token and log that the thread uses by reference. Moving
    // the task below the server would undo this.
    EventLog log;
    CancelToken token;
    std::promise<void> finished;
    std::jthread task;  // joined after the server has shut down, so a stuck chat cannot hang the test
    fake::FakeProvider server;
    server.respond({fake::pause(1500), fake::send(fake::stream_head() + openai_line("late") + "data: [DONE]\n")});
    task = std::jthread([&] {
        stream_chat(chat(server.base_url()), "c1", log.sink(), token, kTestLimits);
        finished.set_value();
    });
    // Cancelling only after the request has arrived makes sure that the chat is waiting for the
    // head, not still connecting.
    ASSERT_TRUE(server.wait_for_requests(1, 2s));
    const auto cancelled_at = Clock::now();
    token.cancel();
    // The chat has to return because of the cancel; waiting for the late answer is not enough.
    ASSERT_EQ(finished.get_future().wait_for(1500ms), std::future_status::ready);
    std::this_thread::sleep_until(cancelled_at + 1700ms);  // the answer has come by now
    // Checked only now because an answer that was still being read would have logged "late" by
    // this time. A cancelled chat sends no done event either.
    EXPECT_TRUE(log.lines().empty());
}

TEST_F(ChatStreamTest, KeyWithControlCharactersIsRefusedBeforeAnyConnection) {
    fake::FakeProvider server;
    // An answer is ready, so a chat that did connect would show up in the connection count and not
    // merely fail.
    server.respond({fake::send(fake::response(200, "{}"))});
    for (const ChatApi api : {ChatApi::OpenAI, ChatApi::Anthropic}) {
        // Put into a header as it stands, the CR LF would end the key's line and begin a second
        // header. Both APIs are tried because they send the key in different headers.
        const std::string key = "sk-secret\r\nX-Injected: 1";
        const std::vector<std::string> events = run(chat(server.base_url(), api, key));
        ASSERT_EQ(events.size(), 1u);
        // rfind with position 0 matches only at the very start, so this fixes the kind and leaves
        // the message open. The message must not repeat the key, as the next check shows.
        EXPECT_EQ(events[0].rfind(R"(ai://c1 {"type":"error","kind":"bad_response","message":")", 0), 0u);
        EXPECT_EQ(events[0].find("sk-secret"), std::string::npos);
    }
    EXPECT_EQ(server.connections(), 0);
}

TEST_F(ChatStreamTest, BadAddressMakesNoRequest) {
    EXPECT_EQ(run(chat("localhost:1234")),
              std::vector<std::string>{R"(ai://c1 {"type":"error","kind":"bad_url","message":"ungültige Adresse"})"});
}

TEST_F(ChatStreamTest, TlsIsVerified) {
    fake::FakeProvider server(fake::FakeProvider::Mode::Tls);
    server.respond({fake::send(fake::stream_head() + openai_line("sicher") + "data: [DONE]\n")});
    EXPECT_EQ(run(chat(server.base_url())),
              (std::vector<std::string>{R"(ai://c1 {"type":"chunk","text":"sicher"})", R"(ai://c1 {"type":"done"})"}));

    // Without the test's trust anchor the same server is refused.
    http::testing::set_extra_ca_file("");
    const std::vector<std::string> events = run(chat(server.base_url()));
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].rfind(R"(ai://c1 {"type":"error","kind":"unreachable","message":")", 0), 0u) << events[0];
    // Still the one request of the first chat: the second failed while connecting, so its request,
    // which would carry the key and messages, was not sent.
    EXPECT_EQ(server.received().size(), 1u);
}

TEST_F(ChatStreamTest, RefusedAndSilentServersAreUnreachable) {
    const std::vector<std::string> refused = run(chat("http://127.0.0.1:" + std::to_string(fake::refused_port())));
    ASSERT_EQ(refused.size(), 1u);
    EXPECT_EQ(refused[0].rfind(R"(ai://c1 {"type":"error","kind":"unreachable","message":")", 0), 0u);
    // The wording comes from below and is not compared, but it must not be empty.
    EXPECT_EQ(refused[0].find(R"("message":"")"), std::string::npos);

    // Silence during the TLS handshake counts as "unreachable", unlike silence after the head,
    // which is "timeout". The 3 s bound shows that the limits cover the handshake too, not just
    // the opening of the connection.
    fake::FakeProvider silent(fake::FakeProvider::Mode::TlsSilentHandshake);
    const auto start = Clock::now();
    const std::vector<std::string> events = run(chat(silent.base_url()));
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].rfind(R"(ai://c1 {"type":"error","kind":"unreachable","message":")", 0), 0u) << events[0];
    EXPECT_LT(Clock::now() - start, 3s);
}

}  // namespace
}  // namespace vellicor::ai
