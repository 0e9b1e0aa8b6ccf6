/*
 * Checks the rules shared by requests to the chat services, without any network: address clean-up,
 * error classification, text clipping, service names and key headers. Most tests are tables whose
 * rows give an input and the exact result. Several rows hold two conditions at once and thereby
 * fix which rule wins, so the order of checks in the tested functions matters.
 */
#include "ai/provider.h"

#include <gtest/gtest.h>

#include <string>
#include <variant>

#include "core/command_error.h"

namespace vellicor::ai {
namespace {

using nlohmann::json;

TEST(CommandErrorJson, KindFirstThenMessageAndNothingElse) {
    // Comparing the dumped text also fixes the order of the keys, and shows that an empty message
    // is still written.
    EXPECT_EQ(error_payload({ErrorKind::TooShort, ""}).dump(), R"({"kind":"too_short","message":""})");
    EXPECT_EQ(error_payload({ErrorKind::Busy, "Es läuft keine Aufnahme"}).dump(),
              R"({"kind":"busy","message":"Es läuft keine Aufnahme"})");
    EXPECT_EQ(error_kind_code(ErrorKind::ModelMissing), "model_missing");
    EXPECT_EQ(error_kind_code(ErrorKind::RateLimit), "rate_limit");
    EXPECT_EQ(error_kind_code(ErrorKind::CpuUnsupported), "cpu_unsupported");
}

struct UrlCase {
    std::string typed;
    std::string normalised;  // empty: rejected
};

TEST(NormalizeBaseUrl, Table) {
    const UrlCase cases[] = {
        {" https://host/api/ ", "https://host/api"},
        {"\t\nhttp://localhost:11434/v1\r\n", "http://localhost:11434/v1"},
        {"http://ab", "http://ab"},
        {"http://ab///", "http://ab"},
        {"https://h/x?q=1#f", "https://h/x?q=1#f"},
        {"\u3000https://host\u00A0", "https://host"},
        {"http://a", ""},
        {"http://", ""},
        {"http:///", ""},
        {"HTTP://host", ""},
        {"ftp://host.example", ""},
        {"http://my host", ""},
        {"http://my\u2003host", ""},
        {"http://my\u0085host", ""},
        {"", ""},
        {"localhost:11434", ""},
    };
    for (const UrlCase& c : cases) {
        const auto result = normalize_base_url(c.typed);
        if (c.normalised.empty()) {
            // ASSERT leaves the test here, because std::get on the other alternative would throw.
            ASSERT_TRUE(std::holds_alternative<CommandError>(result)) << c.typed;
            EXPECT_EQ(std::get<CommandError>(result), (CommandError{ErrorKind::BadUrl, "ungültige Adresse"}));
        } else {
            ASSERT_TRUE(std::holds_alternative<std::string>(result)) << c.typed;
            EXPECT_EQ(std::get<std::string>(result), c.normalised);
        }
    }
}

struct ClassifyCase {
    int status;
    std::string body;
    ErrorKind kind;
    std::string message;
};

TEST(ClassifyHttpError, Table) {
    const std::string not_found = R"({"error":{"message":"The model x was not found","type":"invalid"}})";
    const std::string error_text = R"({"error":"no such model"})";
    // Billing words win over the status, so a 404 with an insufficient-quota code is Billing;
    // likewise a 400 whose body says that a model was not found is ModelMissing. The message is
    // `error.message` if that is a string with visible text, otherwise the raw body. BadResponse
    // alone puts the status in front, so 418 with an empty body gives `HTTP 418 ` with its
    // trailing blank. Line breaks are removed without a replacement, which joins `line one` and
    // `line two`.
    const ClassifyCase cases[] = {
        {402, "pay up", ErrorKind::Billing, "pay up"},
        {429, "You exceeded your current quota", ErrorKind::Billing, "You exceeded your current quota"},
        {404, R"({"error":{"code":"INSUFFICIENT_Quota"}})", ErrorKind::Billing,
         R"({"error":{"code":"INSUFFICIENT_Quota"}})"},
        {400, not_found, ErrorKind::ModelMissing, "The model x was not found"},
        {400, R"({"error":{"message":"bad request"}})", ErrorKind::BadResponse, "HTTP 400 bad request"},
        {401, R"({"error":{"message":"invalid key"}})", ErrorKind::Unauthorized, "invalid key"},
        {403, "forbidden", ErrorKind::Unauthorized, "forbidden"},
        {404, error_text, ErrorKind::ModelMissing, error_text},
        {429, "slow down", ErrorKind::RateLimit, "slow down"},
        {529, "busy", ErrorKind::Overloaded, "busy"},
        {503, "down", ErrorKind::Server, "down"},
        {500, R"({"error":{"message":""}})", ErrorKind::Server, R"({"error":{"message":""}})"},
        {500, R"({"error":{"message":" \n "}})", ErrorKind::Server, R"({"error":{"message":" \n "}})"},
        {418, "", ErrorKind::BadResponse, "HTTP 418 "},
        {451, "blocked", ErrorKind::BadResponse, "HTTP 451 blocked"},
        {301, "moved", ErrorKind::BadResponse, "HTTP 301 moved"},
        {500, "line one\nline two\r\n", ErrorKind::Server, "line oneline two"},
        // The word tests look at the raw body, not at the extracted message.
        {400, R"({"error":{"message":"not found"},"param":"model"})", ErrorKind::ModelMissing, "not found"},
    };
    for (const ClassifyCase& c : cases) {
        EXPECT_EQ(classify_http_error(static_cast<std::uint16_t>(c.status), c.body), (CommandError{c.kind, c.message}))
            << c.status << " " << c.body;
    }
}

TEST(ClassifyHttpError, LongBodyIsClippedTo200Characters) {
    // The cut is made at exactly 200 characters, with no ellipsis added.
    const CommandError e = classify_http_error(500, std::string(500, 'x'));
    EXPECT_EQ(e.kind, ErrorKind::Server);
    EXPECT_EQ(e.message, std::string(200, 'x'));
}

TEST(ClipText, Table) {
    // Control characters are removed before counting: after 199 letters and a line break, `b` is
    // still the 200th character. Trimming also follows the cut: 199 letters, two blanks and `b`
    // are cut after the first blank, which then goes too, leaving 199. An invalid byte becomes
    // U+FFFD.
    const std::pair<std::string, std::string> cases[] = {
        {"  hello  ", "hello"},
        {"a\tb\nc\rd", "abcd"},
        {"x\x7F\u0085\u009Fy", "xy"},
        {" \u00A0 padded \u3000", "padded"},
        {std::string(199, 'a') + "\n" + "bc", std::string(199, 'a') + "b"},
        {std::string(300, 'a'), std::string(200, 'a')},
        // Characters, not bytes, are counted.
        {[] {
             std::string s;
             // Each `ü` takes two bytes in UTF-8, so 250 of them are 500 bytes; the expected 200
             // are 400 bytes, where a byte count would stop at 100 characters.
             for (int i = 0; i < 250; ++i) s += "ü";
             return s;
         }(),
         [] {
             std::string s;
             for (int i = 0; i < 200; ++i) s += "ü";
             return s;
         }()},
        {std::string(199, 'a') + "  b", std::string(199, 'a')},
        {"bad \xFF byte", "bad \uFFFD byte"},
        {"", ""},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(clip_text(in), out) << in;
}

TEST(WordTests, BillingAndModelMissing) {
    EXPECT_TRUE(is_billing_error("Your credit balance is too low to access the API"));
    EXPECT_TRUE(is_billing_error("BILLING_ERROR"));
    EXPECT_TRUE(is_billing_error("monthly Spend Limit reached"));
    // With a blank the phrase does not match, whereas the code with an underscore counts as
    // billing in the table above.
    EXPECT_FALSE(is_billing_error("insufficient quota"));
    EXPECT_TRUE(is_model_missing("Model 'x' NOT FOUND"));
    EXPECT_TRUE(is_model_missing("model does not exist"));
    EXPECT_TRUE(is_model_missing("model not loaded"));
    // U+212A KELVIN SIGN lower-cases to "k".
    EXPECT_TRUE(is_model_missing("model unknown \u212A") && is_model_missing("model un\u212Anown"));
    // Both parts are needed: this text lacks the word model, the next one lacks a phrase for
    // missing.
    EXPECT_FALSE(is_model_missing("the file was not found"));
    EXPECT_FALSE(is_model_missing("model is fine"));
}

TEST(ParseChatApi, Table) {
    // A service is named either by a string or by an object with that name as its single key and
    // null as the value.
    EXPECT_EQ(parse_chat_api(json("openai")), ChatApi::OpenAI);
    EXPECT_EQ(parse_chat_api(json("anthropic")), ChatApi::Anthropic);
    EXPECT_EQ(parse_chat_api(json::parse(R"({"anthropic":null})")), ChatApi::Anthropic);
    // Near misses are refused: other case, no key, two keys, a value other than null, or another
    // JSON type. Plain null is refused here too, although `read_models_api` takes it for OpenAI.
    for (const char* bad : {R"("OpenAI")", R"("gemini")", R"({})", R"({"openai":null,"anthropic":null})",
                            R"({"openai":1})", "1", "null", "[\"openai\"]"}) {
        EXPECT_THROW(parse_chat_api(json::parse(bad)), ReadError) << bad;
    }
    try {
        // The loop above already proves that this input throws; here the text must name both
        // accepted values.
        parse_chat_api(json("gemini"));
    } catch (const ReadError& e) {
        EXPECT_NE(std::string(e.what()).find("`openai`"), std::string::npos);
        EXPECT_NE(std::string(e.what()).find("`anthropic`"), std::string::npos);
    }
}

// Flattens the headers in their order into one string, with `*` after a value marked sensitive, so
// a row can check name, value, order and mark together.
std::string header_list(const HttpRequest& r) {
    std::string out;
    for (const HttpHeader& h : r.headers) out += h.name + "=" + h.value + (h.sensitive ? "*" : "") + ";";
    return out;
}

TEST(ProviderHeaders, Table) {
    struct Case {
        ChatApi api;
        std::optional<std::string> key;
        std::string headers;
        bool unbuildable;
    };
    // The key is used as typed: ` sk-1 ` keeps its blanks, giving two after `Bearer`. A tab is
    // allowed, but CR, LF, NUL and DEL mark the request as unbuildable, even though the header is
    // still listed. The row with NUL passes its length, since the text would otherwise end at that
    // byte.
    const Case cases[] = {
        {ChatApi::OpenAI, std::nullopt, "", false},
        {ChatApi::OpenAI, "", "", false},
        {ChatApi::OpenAI, " sk-1 ", "Authorization=Bearer  sk-1 *;", false},
        {ChatApi::OpenAI, "sk\t1", "Authorization=Bearer sk\t1*;", false},
        {ChatApi::Anthropic, std::nullopt, "anthropic-version=2023-06-01;", false},
        {ChatApi::Anthropic, "", "anthropic-version=2023-06-01;", false},
        {ChatApi::Anthropic, "k", "anthropic-version=2023-06-01;x-api-key=k*;", false},
        {ChatApi::OpenAI, "sk\r\nX-Evil: 1", "Authorization=Bearer sk\r\nX-Evil: 1*;", true},
        {ChatApi::Anthropic, "k\n", "anthropic-version=2023-06-01;x-api-key=k\n*;", true},
        {ChatApi::OpenAI, std::string("a\0b", 3), "Authorization=Bearer " + std::string("a\0b", 3) + "*;", true},
        {ChatApi::OpenAI, "del\x7F", "Authorization=Bearer del\x7F*;", true},
    };
    for (const Case& c : cases) {
        // A new request for each row keeps headers and the flag from carrying over.
        HttpRequest r;
        provider_headers(r, c.api, c.key);
        EXPECT_EQ(header_list(r), c.headers);
        EXPECT_EQ(r.unbuildable, c.unbuildable);
    }
}

TEST(SendErrorKind, ConnectFailureBeforeTimeout) {
    // Both flags are set here, and the failed connection wins over the timeout. A timeout after
    // connecting has an empty message; other failures become BadResponse with the trimmed text.
    EXPECT_EQ(send_error_kind({true, true, "Connection timed out after 5000 ms"}),
              (CommandError{ErrorKind::Unreachable, "Connection timed out after 5000 ms"}));
    EXPECT_EQ(send_error_kind({false, true, "Operation timed out"}), (CommandError{ErrorKind::Timeout, ""}));
    EXPECT_EQ(send_error_kind({false, false, "  Recv failure\n"}),
              (CommandError{ErrorKind::BadResponse, "Recv failure"}));
}

}  // namespace
}  // namespace vellicor::ai
