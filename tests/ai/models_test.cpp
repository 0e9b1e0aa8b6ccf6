/*
 * Checks how the model list of a chat service is fetched, filtered and reported when something
 * fails. The first tests feed parsed JSON straight to the helpers; the others send real requests
 * through `ai_models` to a fake server on the loopback interface. That function returns either the
 * ids or a CommandError, so most checks compare the whole result. Time limits are shortened, which
 * lets the stalled cases end within about a second.
 */
#include "ai/models.h"

#include <gtest/gtest.h>

#include "ai/http_client.h"
#include "event_log.h"
#include "fake_provider.h"

namespace vellicor::ai {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using Ids = std::vector<std::string>;

// The fixture registers the fake server's certificate, which the TLS case at the end needs for its
// handshake to succeed.
class ModelsTest : public NetworkTest {};

// Builds a body in the list format and keeps order and duplicates, so sorting and removal are left
// to the code under test.
std::string list_of(const Ids& ids) {
    nlohmann::json data = nlohmann::json::array();
    for (const std::string& id : ids) data.push_back({{"id", id}, {"object", "model"}});
    return nlohmann::json{{"data", data}}.dump();
}

TEST(ModelIds, FilteringAndSortingTable) {
    struct Case {
        ChatApi api;
        std::string body;
        Ids ids;
    };
    // For OpenAI, ids of other model types are dropped, duplicates merged and the rest sorted by
    // bytes: `Z` (0x5A), `_` (0x5F), `a` (0x61), then 0xC3. The filter is case-sensitive, as
    // `Whisper-large` stays while `whisper-1` goes. For Anthropic the ids pass unchanged, with
    // order and duplicates. Entries without a string id are skipped, and a body of the wrong shape
    // gives an empty list, not an error.
    const Case cases[] = {
        {ChatApi::OpenAI, list_of({"gpt-b", "text-embedding-3-small", "gpt-a", "gpt-a"}), {"gpt-a", "gpt-b"}},
        {ChatApi::OpenAI,
         list_of({"tts-1", "gpt-4o-realtime-preview", "omni-moderation-latest", "Whisper-large", "whisper-1",
                  "dall-e-3", "gpt-image-1", "gpt-4o-audio", "gpt-4o-transcribe", "davinci-002", "babbage-002",
                  "gpt-4o-search-preview"}),
         {"Whisper-large"}},
        {ChatApi::OpenAI,
         list_of({"gpt-4o", "gpt-4", "alpha", "Zeta", "\xC3\xA9-model", "_x"}),
         {"Zeta", "_x", "alpha", "gpt-4", "gpt-4o", "\xC3\xA9-model"}},
        {ChatApi::Anthropic,
         list_of({"claude-b", "image-model", "claude-a", "search", "claude-b"}),
         {"claude-b", "image-model", "claude-a", "search"}},
        {ChatApi::OpenAI, R"({"data":[{"id":"a"},"b",{"id":3},{"name":"c"},null,{"id":"d"}]})", {"a", "d"}},
        {ChatApi::OpenAI, "{}", {}},
        {ChatApi::OpenAI, R"({"data":5})", {}},
        {ChatApi::OpenAI, R"({"data":{"id":"a"}})", {}},
        {ChatApi::Anthropic, R"([{"data":[{"id":"a"}]}])", {}},
    };
    for (const Case& c : cases) EXPECT_EQ(model_ids(nlohmann::json::parse(c.body), c.api), c.ids) << c.body;
}

TEST(ReadModelsApi, AbsentAndNullMeanOpenAi) {
    const nlohmann::json null_value = nullptr;
    // A null pointer stands for an absent setting, a JSON null for one that is present but unset;
    // both fall back to OpenAI.
    EXPECT_EQ(read_models_api(nullptr), ChatApi::OpenAI);
    EXPECT_EQ(read_models_api(&null_value), ChatApi::OpenAI);
    const nlohmann::json anthropic = "anthropic";
    EXPECT_EQ(read_models_api(&anthropic), ChatApi::Anthropic);
    // An unknown name is an error and does not fall back, so a typing mistake cannot silently
    // select OpenAI.
    const nlohmann::json bad = "ollama";
    EXPECT_THROW(read_models_api(&bad), ReadError);
}

TEST_F(ModelsTest, RequestPathAndHeaders) {
    struct Case {
        ChatApi api;
        std::string base_path;
        std::optional<std::string> key;
        std::string target;
        std::map<std::string, std::string> present;
        std::vector<std::string> absent;
    };
    // Trailing slashes of the base path vanish, so `/v1//` still gives `/v1/models`. An empty key
    // acts like no key. Anthropic gets its version header even without a key, and the query asks
    // for up to 1000 entries.
    const Case cases[] = {
        {ChatApi::OpenAI, "/v1", std::nullopt, "/v1/models", {}, {"authorization", "anthropic-version"}},
        {ChatApi::OpenAI, "/v1//", "", "/v1/models", {}, {"authorization"}},
        {ChatApi::OpenAI, "/v1/", "sk-1", "/v1/models", {{"authorization", "Bearer sk-1"}}, {"x-api-key"}},
        {ChatApi::Anthropic, "/v1", "", "/v1/models?limit=1000", {{"anthropic-version", "2023-06-01"}}, {"x-api-key"}},
        {ChatApi::Anthropic,
         "/v1",
         "ak",
         "/v1/models?limit=1000",
         {{"anthropic-version", "2023-06-01"}, {"x-api-key", "ak"}},
         {"authorization"}},
    };
    for (const Case& c : cases) {
        // A fresh server for each row, so the first recorded request belongs to that row.
        fake::FakeProvider server;
        server.respond({fake::send(fake::response(200, list_of({"m"})))});
        EXPECT_EQ(ai_models(server.base_url(c.base_path), c.key, c.api, kTestLimits), ModelsResult(Ids{"m"}));
        const fake::Received got = server.received().at(0);
        EXPECT_EQ(got.method, "GET");
        EXPECT_EQ(got.target, c.target);
        // The count is tested first, because `at` would throw for a missing header and end the
        // test without naming it.
        for (const auto& [name, value] : c.present) {
            EXPECT_TRUE(got.headers.count(name) && got.headers.at(name) == value) << name << " differs";
        }
        for (const std::string& name : c.absent) EXPECT_EQ(got.headers.count(name), 0u) << name;
    }
}

TEST_F(ModelsTest, Failures) {
    struct Case {
        std::vector<fake::Step> steps;
        CommandError error;
    };
    // Valid JSON with text behind it is rejected as a whole. The stalled body announces 50 bytes
    // but delivers 9, so the client has a good status and still has to time out.
    const Case cases[] = {
        {{fake::send(fake::response(200, "<html>", "text/html"))}, {ErrorKind::BadResponse, "unlesbare Modellliste"}},
        {{fake::send(fake::response(200, R"({"data":[]} x)"))}, {ErrorKind::BadResponse, "unlesbare Modellliste"}},
        {{fake::send(fake::response(401, R"({"error":{"message":"bad key"}})"))}, {ErrorKind::Unauthorized, "bad key"}},
        {{fake::send(fake::response(404, "no such route", "text/plain"))}, {ErrorKind::ModelMissing, "no such route"}},
        // The limit covers the whole body, not only its start.
        {{fake::send("HTTP/1.1 200 OK\r\nContent-Length: 50\r\n\r\n{\"data\":["), fake::silent()},
         {ErrorKind::Timeout, ""}},
        {{fake::silent()}, {ErrorKind::Timeout, ""}},
    };
    for (const Case& c : cases) {
        fake::FakeProvider server;
        server.respond(c.steps);
        const auto start = Clock::now();
        EXPECT_EQ(ai_models(server.base_url(), std::nullopt, ChatApi::OpenAI, kTestLimits), ModelsResult(c.error))
            << c.error.message;
        // The test limits are at most 1000 ms, so 3 s leaves room for a slow machine and still
        // catches a request that ignores them.
        EXPECT_LT(Clock::now() - start, 3s);
    }
}

TEST_F(ModelsTest, BadAddressOrKeyIsRefusedWithoutRequest) {
    fake::FakeProvider server;
    server.respond({fake::send(fake::response(200, list_of({"m"})))});
    // Blanks at the ends would be trimmed; the one before `x` is inside the address and makes it
    // invalid.
    EXPECT_EQ(ai_models("  " + server.base_url() + "/ x", std::nullopt, ChatApi::OpenAI, kTestLimits),
              ModelsResult(CommandError{ErrorKind::BadUrl, "ungültige Adresse"}));
    // A line break in the key would start a new header line. Both services are tried because they
    // carry the key in different headers, and the error text must not repeat the key.
    for (const ChatApi api : {ChatApi::OpenAI, ChatApi::Anthropic}) {
        const ModelsResult result = ai_models(server.base_url(), "sk-secret\nX-Injected: 1", api, kTestLimits);
        ASSERT_TRUE(std::holds_alternative<CommandError>(result));
        EXPECT_EQ(std::get<CommandError>(result).kind, ErrorKind::BadResponse);
        EXPECT_EQ(std::get<CommandError>(result).message.find("sk-secret"), std::string::npos);
    }
    // Counts accepted connections, not requests, so even a connection that sent nothing would show
    // up.
    EXPECT_EQ(server.connections(), 0);
}

TEST_F(ModelsTest, UnreachableVersusTimeout) {
    const ModelsResult refused = ai_models("http://127.0.0.1:" + std::to_string(fake::refused_port()), std::nullopt,
                                           ChatApi::OpenAI, kTestLimits);
    ASSERT_TRUE(std::holds_alternative<CommandError>(refused));
    EXPECT_EQ(std::get<CommandError>(refused).kind, ErrorKind::Unreachable);
    // The wording comes from the network layer and may vary, so only its presence is checked.
    EXPECT_FALSE(std::get<CommandError>(refused).message.empty());

    // A silent TLS handshake runs into the connect timeout: unreachable, not timeout. The whole-request
    // limit is set well past it, so that only the connect timeout can end the request.
    Limits limits = kTestLimits;
    limits.models = 10s;
    fake::FakeProvider handshake(fake::FakeProvider::Mode::TlsSilentHandshake);
    const ModelsResult stuck = ai_models(handshake.base_url(), std::nullopt, ChatApi::OpenAI, limits);
    ASSERT_TRUE(std::holds_alternative<CommandError>(stuck));
    EXPECT_EQ(std::get<CommandError>(stuck).kind, ErrorKind::Unreachable);

    // A real handshake may take longer than the shortened connect timeout on a loaded machine.
    limits.connect = 10s;
    fake::FakeProvider tls(fake::FakeProvider::Mode::Tls);
    tls.respond({fake::send(fake::response(200, list_of({"b", "a"})))});
    // The ids arrive as b, a and return sorted, which shows that the answer was read through TLS.
    EXPECT_EQ(ai_models(tls.base_url(), "k", ChatApi::OpenAI, limits), ModelsResult(Ids{"a", "b"}));
}

}  // namespace
}  // namespace vellicor::ai
