#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "ai/chat_stream.h"

// Collects the events a chat sends, as "name payload" lines.
class EventLog {
public:
    vellicor::ai::EventSink sink() {
        return [this](const std::string& name, const nlohmann::ordered_json& payload) {
            std::lock_guard lock(mutex_);
            lines_.push_back(name + " " + payload.dump());
            changed_.notify_all();
        };
    }

    std::vector<std::string> lines() const {
        std::lock_guard lock(mutex_);
        return lines_;
    }

    bool wait_for(std::size_t count, std::chrono::milliseconds timeout) const {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, timeout, [&] { return lines_.size() >= count; });
    }

private:
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::vector<std::string> lines_;
};

// Limits short enough that a test of a stall or a silent server ends soon.
inline constexpr vellicor::ai::Limits kTestLimits{std::chrono::milliseconds{1000}, std::chrono::milliseconds{800},
                                                  std::chrono::milliseconds{1000}};

// The test's trust anchor for every test of the fixture.
class NetworkTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;
};
