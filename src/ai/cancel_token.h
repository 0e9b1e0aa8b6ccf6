#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>

namespace vellicor::ai {

// A cancel flag shared by every copy. Events go out through emit_unless_cancelled, which holds the same
// lock that cancel() takes: once cancel() has returned, no further event of the task can appear.
class CancelToken {
public:
    CancelToken() : state_(std::make_shared<State>()) {}

    void cancel() const {
        std::lock_guard lock(state_->emit_mutex);
        state_->cancelled.store(true, std::memory_order_release);
    }

    bool cancelled() const { return state_->cancelled.load(std::memory_order_acquire); }

    // Runs fn unless the token is cancelled; answers whether it ran.
    bool emit_unless_cancelled(const std::function<void()>& fn) const {
        std::lock_guard lock(state_->emit_mutex);
        if (cancelled()) return false;
        fn();
        return true;
    }

private:
    struct State {
        std::atomic<bool> cancelled{false};
        std::mutex emit_mutex;
    };
    std::shared_ptr<State> state_;
};

}  // namespace vellicor::ai
