// Chat streams that never get an answer fill only their own pool: store saves and secret-store calls on the
// blocking pool still run at once.
#include <gtest/gtest.h>

#include <algorithm>
#include <future>

#include "ai/ai_state.h"
#include "ai/commands_ai.h"
#include "captured_reply.h"
#include "fake_provider.h"
#include "shell/plugins/plugin_set.h"
#include "shell/plugins/store_files.h"
#include "shell/runtime.h"
#include "support/temp_dir.h"

using namespace vellicor;
using namespace std::chrono_literals;

namespace {

ai::ChatRequest chat(const std::string &base_url) {
    ai::ChatRequest r;
    r.base_url = base_url;
    r.model = "m";
    r.messages = {{"user", "hi"}};
    r.api = ai::ChatApi::OpenAI;
    return r;
}

}  // namespace

TEST(Pools, StalledChatStreamsHoldUpNeitherStoreNorSecretStoreCalls) {
    fake::FakeProvider provider;
    provider.respond({fake::silent()});  // reads each request and never answers
    // The streams refer to their state until they end, which may be after the test.
    static auto *state = new ai::AiState;
    const unsigned chats = std::max(shell::kStreamThreads, shell::kBlockingThreads) + 4;
    for (unsigned i = 0; i < chats; ++i) {
        ai::ai_chat_start(
            *state, "c" + std::to_string(i), chat(provider.base_url()), [](auto &, auto &) {}, chat_stream_spawner());
    }
    ASSERT_TRUE(provider.wait_for_requests(shell::kStreamThreads, 30s)) << "every stream thread waits on an answer";
    EXPECT_EQ(provider.connections(), static_cast<int>(shell::kStreamThreads)) << "the other streams queue";

    // A secret-store call is a blocking-pool task of its own.
    std::promise<void> secret_call;
    shell::Runtime::shared().spawn_blocking([&](const shell::AbortFlag &) { secret_call.set_value(); });
    EXPECT_EQ(secret_call.get_future().wait_for(30s), std::future_status::ready);

    // A store save, scheduled as the store plugin does.
    TempDir data;
    auto files = std::make_shared<shell::StoreFiles>(data.path());
    auto reply = std::make_shared<CapturedReply>();
    auto answer = reply->answer();
    files->run("set", shell::Invocation{
                          "plugin:store|set", {{"path", "s.json"}, {"key", "k"}, {"value", 1}}, "main", nullptr});
    const shell::Invocation save{"plugin:store|save", {{"path", "s.json"}}, "main", reply};
    shell::answer_from_pool(save, [files, save](const shell::AbortFlag &) { return files->run("save", save); });
    ASSERT_EQ(answer.wait_for(30s), std::future_status::ready);
    EXPECT_TRUE(answer.get().first);
    EXPECT_EQ(read_text(data / "s.json"), "{\n  \"k\": 1\n}");

    for (unsigned i = 0; i < chats; ++i) ai::ai_chat_cancel(*state, "c" + std::to_string(i));
}
