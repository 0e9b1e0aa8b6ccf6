/*
 * Starts and cancels chats against local fake servers and checks which entries AiState still holds
 * afterwards. A started chat runs on a ThreadRunner thread and writes its events to an EventLog;
 * the tests wait for the thread before they expect its entry to be gone or kept. The runner is
 * declared ahead of the state and the servers, so it is destroyed after them and joins its threads
 * last.
 */
#include "ai/ai_state.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "event_log.h"
#include "fake_provider.h"

namespace vellicor::ai {
namespace {

using namespace std::chrono_literals;

// Runs each task on a thread of its own, as the runtime would, and counts aborts.
class ThreadRunner {
public:
    ~ThreadRunner() {
        for (std::thread& t : threads_) t.join();
    }

    SpawnTask spawn() {
        return [this](std::function<void()> body) -> std::unique_ptr<TaskHandle> {
            threads_.emplace_back([this, body = std::move(body)] {
                body();
                // Counted after body() has returned, so a finished chat has also done whatever
                // follows its last event.
                std::lock_guard lock(mutex_);
                ++finished_;
                changed_.notify_all();
            });
            // abort() on this handle only raises a counter and stops no thread, so a chat that
            // ends after a cancel has ended by itself. The handle points into the runner, which
            // has to outlive it.
            return std::make_unique<Handle>(&aborts_);
        };
    }

    // Bounded, so that a chat that was not stopped fails the test instead of hanging it.
    bool wait_all(std::chrono::milliseconds timeout) {
        std::unique_lock lock(mutex_);
        // Call this from the thread that starts the chats, since threads_ grows outside the mutex.
        // With no chat started it is true at once.
        return changed_.wait_for(lock, timeout, [this] { return finished_ == threads_.size(); });
    }

    bool wait_finished(std::size_t count, std::chrono::milliseconds timeout) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, timeout, [&] { return finished_ >= count; });
    }

    int aborts() const { return aborts_.load(); }

private:
    struct Handle : TaskHandle {
        explicit Handle(std::atomic<int>* aborts) : counter(aborts) {}
        void abort() override { counter->fetch_add(1); }
        std::atomic<int>* counter;
    };
    std::vector<std::thread> threads_;
    std::atomic<int> aborts_{0};
    std::mutex mutex_;
    std::condition_variable changed_;
    std::size_t finished_ = 0;
};

class AiStateTest : public NetworkTest {};

ChatRequest chat(const std::string& base_url) {
    ChatRequest r;
    r.base_url = base_url;
    r.model = "m";
    r.messages = {{"user", "hi"}};
    return r;
}

// The text goes into the JSON unescaped, so it must hold no quote or backslash. No [DONE] follows,
// so the chat ends with the body.
std::string answer(const std::string& text) {
    return fake::stream_head() + R"(data: {"choices":[{"delta":{"content":")" + text + "\"}}]}\n";
}

TEST_F(AiStateTest, SameIdTwiceKeepsTheNewerChatCancellable) {
    // The runner outlives the servers, whose shutdown ends any chat the test failed to stop.
    ThreadRunner runner;
    AiState state{kTestLimits};
    EventLog log;
    fake::FakeProvider quick, silent;
    // The 300 ms pause keeps the first chat running while the second start takes over the id.
    quick.respond({fake::pause(300), fake::send(answer("first"))});
    silent.respond({fake::silent()});

    ASSERT_EQ(ai_chat_start(state, "x", chat(quick.base_url()), log.sink(), runner.spawn()), std::nullopt);
    ASSERT_EQ(ai_chat_start(state, "x", chat(silent.base_url()), log.sink(), runner.spawn()), std::nullopt);
    ASSERT_TRUE(silent.wait_for_requests(1, 2s));

    // The first chat finishes under the same event name and must not take the second one's entry.
    ASSERT_TRUE(log.wait_for(2, 3s));
    // The done event is logged before the thread ends, and the entry could still be removed in
    // between, so the check waits for the thread as well.
    ASSERT_TRUE(runner.wait_finished(1, 3s));
    EXPECT_TRUE(state.contains("x"));

    ai_chat_cancel(state, "x");
    EXPECT_FALSE(state.contains("x"));
    // The one abort is the cancel's: starting the second chat under the same id did not abort the
    // first.
    EXPECT_EQ(runner.aborts(), 1);
    ASSERT_TRUE(runner.wait_all(2s));
    EXPECT_EQ(log.lines(),
              (std::vector<std::string>{R"(ai://x {"type":"chunk","text":"first"})", R"(ai://x {"type":"done"})"}));
    EXPECT_EQ(state.size(), 0u);
}

TEST_F(AiStateTest, AFinishedChatRemovesItsEntry) {
    ThreadRunner runner;
    AiState state{kTestLimits};
    EventLog log;
    fake::FakeProvider server;
    server.respond({fake::send(answer("a") + "data: [DONE]\n")});
    ai_chat_start(state, "done-1", chat(server.base_url()), log.sink(), runner.spawn());
    ASSERT_TRUE(runner.wait_all(2s));
    EXPECT_EQ(log.lines().back(), R"(ai://done-1 {"type":"done"})");
    EXPECT_EQ(state.size(), 0u);
    EXPECT_EQ(runner.aborts(), 0);
}

TEST_F(AiStateTest, CancelOfAnUnknownIdDoesNothing) {
    AiState state{kTestLimits};
    ai_chat_cancel(state, "never-started");
    ai_chat_cancel(state, "");
    EXPECT_EQ(state.size(), 0u);
}

TEST_F(AiStateTest, IdRule) {
    const std::pair<std::string, bool> cases[] = {
        {std::string(64, 'a'), true},
        {"0123456789abcdef0123456789ABCDEF", true},
        {"ai-key_1", true},
        {std::string(65, 'a'), false},
        {"", false},
        {"a.b", false},
        {"a b", false},
        {"gr\xC3\xBC\xC3\x9F", false},
        {"a/b", false},
    };
    // An id has 1 to 64 characters: 64 times "a" passes, 65 times is refused. Letters, digits, "-"
    // and "_" pass; the dot, space, slash and non-ASCII bytes tried here do not.
    for (const auto& [id, ok] : cases) {
        EXPECT_EQ(is_valid_chat_id(id), ok) << id;
        AiState state{kTestLimits};
        ThreadRunner runner;
        EventLog log;
        if (!ok) {
            EXPECT_EQ(ai_chat_start(state, id, chat("http://unused"), log.sink(), runner.spawn()),
                      std::optional<std::string>("ungültige Kennung"));
            EXPECT_EQ(state.size(), 0u);
        }
    }
}

}  // namespace
}  // namespace vellicor::ai
