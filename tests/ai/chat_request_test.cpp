/*
 * Checks both directions of a chat request: the JSON body written for a provider, compared byte
 * for byte, and the reading of JSON into a ChatRequest, with the forms it accepts and the
 * complaints it gives. No server takes part; the base URLs are only carried along as text.
 */
#include "ai/chat_request.h"

#include <gtest/gtest.h>

namespace vellicor::ai {
namespace {

using nlohmann::json;

ChatRequest request(ChatApi api, std::vector<Msg> messages) {
    ChatRequest r;
    r.base_url = "http://x";
    r.model = "m-1";
    r.messages = std::move(messages);
    r.api = api;
    return r;
}

TEST(ChatRequestBody, ExactBytes) {
    // For Anthropic, messages whose role is exactly "system" leave the list and are joined with a
    // blank line between them, here to "Be brief.\n\nÜnd"; "System" with a capital stays an
    // ordinary message. For OpenAI all five keep their place.
    const std::vector<Msg> mixed = {{"system", "Be brief."},
                                    {"user", "Hallo \"Welt\"\n"},
                                    {"system", "Ünd"},
                                    {"assistant", "ok"},
                                    {"System", "not a system role"}};
    struct Case {
        ChatApi api;
        std::vector<Msg> messages;
        std::string body;
    };
    const Case cases[] = {
        {ChatApi::OpenAI, mixed,
         R"({"messages":[{"content":"Be brief.","role":"system"},{"content":"Hallo \"Welt\"\n","role":"user"},)"
         R"({"content":"Ünd","role":"system"},{"content":"ok","role":"assistant"},)"
         R"({"content":"not a system role","role":"System"}],"model":"m-1","stream":true})"},
        {ChatApi::Anthropic, mixed,
         R"({"max_tokens":16000,"messages":[{"content":"Hallo \"Welt\"\n","role":"user"},)"
         R"({"content":"ok","role":"assistant"},{"content":"not a system role","role":"System"}],)"
         R"("model":"m-1","stream":true,"system":"Be brief.\n\nÜnd"})"},
        {ChatApi::Anthropic,
         {{"system", "S"}, {"user", "U"}},
         R"({"max_tokens":16000,"messages":[{"content":"U","role":"user"}],"model":"m-1","stream":true,"system":"S"})"},
        {ChatApi::Anthropic,
         {{"user", "U\x01"}},
         R"({"max_tokens":16000,"messages":[{"content":"U\u0001","role":"user"}],"model":"m-1","stream":true})"},
        {ChatApi::OpenAI, {}, R"({"messages":[],"model":"m-1","stream":true})"},
    };
    for (const Case& c : cases) EXPECT_EQ(chat_request_body(request(c.api, c.messages)), c.body);
    EXPECT_EQ(chat_path(ChatApi::OpenAI), "/chat/completions");
    EXPECT_EQ(chat_path(ChatApi::Anthropic), "/messages");
}

TEST(ReadChatRequest, AcceptedForms) {
    // An unknown key such as "extra" is ignored, a message may be an object or a [role, content]
    // pair, and a missing api means OpenAI.
    const ChatRequest a = read_chat_request(json::parse(
        R"({"base_url":"http://h","model":"m","messages":[{"role":"user","content":"hi"},["system","s"]],"extra":1})"));
    EXPECT_EQ(a.base_url, "http://h");
    EXPECT_FALSE(a.api_key.has_value());
    EXPECT_EQ(a.api, ChatApi::OpenAI);
    ASSERT_EQ(a.messages.size(), 2u);
    EXPECT_EQ(a.messages[1].role, "system");
    EXPECT_EQ(a.messages[1].content, "s");

    const ChatRequest b = read_chat_request(
        json::parse(R"({"base_url":"http://h","api_key":null,"model":"m","messages":[],"api":"anthropic"})"));
    EXPECT_FALSE(b.api_key.has_value());
    EXPECT_EQ(b.api, ChatApi::Anthropic);

    // In an array the fields go by position: base_url, api_key, model, messages, api. The last may
    // be left off: four elements are read below, while three are refused in the next test.
    const ChatRequest c = read_chat_request(json::parse(R"(["http://h","k","m",[],{"anthropic":null}])"));
    EXPECT_EQ(c.api_key, "k");
    EXPECT_EQ(c.api, ChatApi::Anthropic);
    EXPECT_EQ(read_chat_request(json::parse(R"(["http://h",null,"m",[]])")).api, ChatApi::OpenAI);
}

TEST(ReadChatRequest, ComplaintsNameTheExpectedRecord) {
    // Null and missing differ for api: a missing one falls back to OpenAI, a null one is refused.
    // For api_key both mean that there is no key.
    const std::pair<std::string, std::string> cases[] = {
        {R"("text")", "struct ChatRequest"},
        {R"(["http://h",null,"m"])", "struct ChatRequest with 5 elements"},
        {R"({"base_url":"http://h","model":"m","messages":[5]})", "struct Msg"},
        {R"({"base_url":"http://h","model":"m","messages":[["user"]]})", "struct Msg with 2 elements"},
        {R"({"base_url":"http://h","model":"m","messages":[{"role":"user"}]})", "`content`"},
        {R"({"model":"m","messages":[]})", "`base_url`"},
        {R"({"base_url":"http://h","model":1,"messages":[]})", "string"},
        {R"({"base_url":"http://h","api_key":3,"model":"m","messages":[]})", "string"},
        {R"({"base_url":"http://h","model":"m","messages":{}})", "sequence"},
        {R"({"base_url":"http://h","model":"m","messages":[],"api":"claude"})", "unknown variant `claude`"},
        {R"({"base_url":"http://h","model":"m","messages":[],"api":null})", "ChatApi"},
    };
    for (const auto& [text, expected] : cases) {
        try {
            read_chat_request(json::parse(text));
            ADD_FAILURE() << "accepted " << text;
        } catch (const ReadError& e) {
            // The complaint only has to contain the expected part, so the wording around it may
            // change. An exception of another type is not caught here and fails the test.
            EXPECT_NE(std::string(e.what()).find(expected), std::string::npos) << text << " -> " << e.what();
        }
    }
}

}  // namespace
}  // namespace vellicor::ai
