/*
 * Feeds single lines of a streamed chat answer to parse_stream_event and checks the one step each
 * line yields: text, end, skip or error. Each table row names the protocol, the raw line with its
 * line ending, and the expected step written as a string. describe() flattens the real step into
 * the same notation that end(), skip(), text() and err() produce, so one string comparison covers
 * kind, text, error kind and message. No row depends on the one before it. The last test pins the
 * exact JSON and the event name used to pass such steps on.
 */
#include <gtest/gtest.h>

#include "ai/chat_stream.h"

namespace vellicor::ai {
namespace {

using Kind = StreamStep::Kind;

struct LineCase {
    ChatApi api;
    std::string line;
    std::string expected;
};

// Only the fields that belong to the step's kind go into the string, so text left in a Skip or End
// step would go unnoticed here. The text follows the colon unescaped, and a failing row shows real
// line breaks.
std::string describe(const StreamStep& s) {
    switch (s.kind) {
        case Kind::Text:
            return "text:" + s.text;
        case Kind::End:
            return "end";
        case Kind::Skip:
            return "skip";
        case Kind::Error:
            return "error:" + std::string(error_kind_code(s.error.kind)) + ":" + s.error.message;
    }
    // Reached only by a kind outside the four above; no expected string equals it, so such a step
    // fails its row.
    return "?";
}

std::string end() { return "end"; }
std::string skip() { return "skip"; }
std::string text(const std::string& t) { return "text:" + t; }
// Uses error_kind_code just as describe() does, so the table compares error kinds and not the
// spelling of their codes. A renamed code would pass here; only "truncated" is pinned, in the
// payload test below.
std::string err(ErrorKind kind, const std::string& message) {
    return "error:" + std::string(error_kind_code(kind)) + ":" + message;
}

TEST(ParseStreamEvent, Table) {
    constexpr ChatApi O = ChatApi::OpenAI;
    constexpr ChatApi A = ChatApi::Anthropic;
    // The one message expected for every payload that is not exactly one JSON value: nothing after
    // the colon, only spaces, JSON cut short, or two values in a row.
    const std::string unreadable = "unlesbares Stück der Antwort";
    // Some rows fix which rule wins. Content "cut" with finish_reason "length" gives Truncated and
    // its text is not delivered. An "error" key beats "choices" even when it is null. A message
    // about an exceeded quota turns rate_limit_error into Billing. Provider messages lose line
    // breaks and outer spaces, so " no\nway " becomes "noway", while answer text such as " lo\n"
    // stays untouched. Inside the raw strings \n is a JSON escape; in the ordinary strings it is
    // the real line ending.
    const LineCase cases[] = {
        // Framing, both protocols.
        {O, "data: [DONE]\n", end()},
        {A, "data:[DONE]\r\n", end()},
        {O, "data:  [DONE]  \r\r\n", end()},
        {O, "", skip()},
        {O, "\n", skip()},
        {O, ": keep-alive\n", skip()},
        {A, "event: content_block_delta\n", skip()},
        {O, "id: 7\n", skip()},
        {O, "retry: 100\n", skip()},
        {O, " data: [DONE]\n", skip()},
        {O, "Data: [DONE]\n", skip()},
        {O, "data\n", skip()},
        {O, "data:\n", err(ErrorKind::BadResponse, unreadable)},
        {O, "data:   \n", err(ErrorKind::BadResponse, unreadable)},
        {O, "data: {\"choices\":\n", err(ErrorKind::BadResponse, unreadable)},
        {O, "data: {} {}\n", err(ErrorKind::BadResponse, unreadable)},

        // OpenAI-compatible content.
        {O,
         R"(data: {"choices":[{"delta":{"content":"Hal"}}]})"
         "\n",
         text("Hal")},
        {O,
         R"(data:{"choices":[{"delta":{"content":" lo\n"}}]})"
         "\r\n",
         text(" lo\n")},
        {O, R"(data: {"choices":[{"delta":{"content":""}}]})", skip()},
        {O, R"(data: {"choices":[{"delta":{"role":"assistant"}}]})", skip()},
        {O, R"(data: {"choices":[{"delta":{"content":5}}]})", skip()},
        {O, R"(data: {"choices":[]})", skip()},
        {O, R"(data: {"choices":[{"delta":{},"finish_reason":"stop"}]})", skip()},
        {O, R"(data: {"choices":[{"delta":{"content":"cut"},"finish_reason":"length"}]})",
         err(ErrorKind::Truncated, "")},
        {O, R"(data: [1,2])", skip()},
        {O, R"(data: "text")", skip()},
        // An OpenAI line is not read as Anthropic and the other way round.
        {O, R"(data: {"type":"message_stop"})", skip()},
        {A, R"(data: {"choices":[{"delta":{"content":"x"}}]})", skip()},

        // Anthropic.
        {A, R"(data: {"type":"message_stop"})", end()},
        {A, R"(data: {"type":"content_block_delta","delta":{"type":"text_delta","text":"Hi"}})", text("Hi")},
        {A, R"(data: {"type":"content_block_delta","delta":{"type":"text_delta","text":""}})", skip()},
        {A, R"(data: {"type":"content_block_delta","delta":{"type":"input_json_delta","text":"x"}})", skip()},
        {A, R"(data: {"type":"content_block_delta","delta":"text"})", skip()},
        {A, R"(data: {"type":"message_delta","delta":{"stop_reason":"end_turn"}})", skip()},
        {A, R"(data: {"type":"message_delta","delta":{"stop_reason":"max_tokens"}})", err(ErrorKind::Truncated, "")},
        {A,
         R"(data: {"type":"message_delta","delta":{"stop_reason":"refusal","stop_details":{"explanation":" no\nway "}}})",
         err(ErrorKind::Refused, "noway")},
        {A, R"(data: {"type":"message_delta","delta":{"stop_reason":"refusal"}})", err(ErrorKind::Refused, "")},
        {A, R"(data: {"type":"ping"})", skip()},
        {A, R"(data: {"type":7})", skip()},

        // Error objects, both protocols, whatever the value of "error".
        {A, R"(data: {"type":"error","error":{"type":"overloaded_error","message":"Overloaded\n"}})",
         err(ErrorKind::Overloaded, "Overloaded")},
        {A, R"(data: {"error":{"type":"rate_limit_error","message":"slow"}})", err(ErrorKind::RateLimit, "slow")},
        {A, R"(data: {"error":{"type":"authentication_error"}})", err(ErrorKind::Unauthorized, "")},
        {A, R"(data: {"error":{"type":"permission_error"}})", err(ErrorKind::Unauthorized, "")},
        {A, R"(data: {"error":{"type":"not_found_error","message":"gone"}})", err(ErrorKind::ModelMissing, "gone")},
        {A, R"(data: {"error":{"type":"timeout_error","message":"late"}})", err(ErrorKind::Timeout, "late")},
        {A, R"(data: {"error":{"type":"billing_error"}})", err(ErrorKind::Billing, "")},
        {O, R"(data: {"error":{"type":"rate_limit_error","message":"You exceeded your current quota"}})",
         err(ErrorKind::Billing, "You exceeded your current quota")},
        {O, R"(data: {"error":{"message":"model 'x' not found"}})",
         err(ErrorKind::ModelMissing, "model 'x' not found")},
        {O, R"(data: {"error":"Model is not loaded"})", err(ErrorKind::ModelMissing, "Model is not loaded")},
        {O, R"(data: {"error":null,"choices":[{"delta":{"content":"x"}}]})", err(ErrorKind::Server, "")},
        {O, R"(data: {"error":{"type":5,"message":["x"]}})", err(ErrorKind::Server, "")},
    };
    for (const LineCase& c : cases) {
        EXPECT_EQ(describe(parse_stream_event(c.api, c.line)), c.expected) << c.line;
    }
}

// Compares dumped strings and not JSON values, so a changed key order or added whitespace fails
// too. Umlauts stay as UTF-8 while quotes and line breaks are escaped, and an empty message is
// still written out.
TEST(ChatEvents, PayloadsAreCompactWithKeysInOrder) {
    EXPECT_EQ(chunk_event("Grüße \"x\"\n").dump(), R"({"type":"chunk","text":"Grüße \"x\"\n"})");
    EXPECT_EQ(done_event().dump(), R"({"type":"done"})");
    EXPECT_EQ(error_event({ErrorKind::Truncated, ""}).dump(), R"({"type":"error","kind":"truncated","message":""})");
    EXPECT_EQ(chat_event_name("abc"), "ai://abc");
}

}  // namespace
}  // namespace vellicor::ai
