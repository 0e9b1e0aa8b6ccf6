#include "ai/ai_state.h"

#include "core/ids.h"

namespace vellicor::ai {

void AiState::start(const std::string& id, ChatRequest request, EventSink emit, const SpawnTask& spawn) {
    CancelToken token;
    std::uint64_t serial;
    {
        std::lock_guard lock(mutex_);
        serial = ++next_serial_;
        // The entry goes in before the task starts, so a task that ends at once finds its own entry; the
        // token makes it cancellable before its handle arrives.
        tasks_[id] = Entry{serial, token, nullptr};
    }
    auto body = [this, id, serial, token, request = std::move(request), emit = std::move(emit)] {
        stream_chat(request, id, emit, token, limits_);
        if (!token.cancelled()) finish(id, serial);
    };
    std::unique_ptr<TaskHandle> handle;
    try {
        handle = spawn(std::move(body));
    } catch (...) {
        finish(id, serial);
        throw;
    }
    {
        std::lock_guard lock(mutex_);
        const auto it = tasks_.find(id);
        if (it != tasks_.end() && it->second.serial == serial) {
            it->second.handle = std::move(handle);
            return;
        }
    }
    // Cancelled before the handle arrived: the token already silenced the task, the abort stops it sooner.
    if (token.cancelled() && handle) handle->abort();
}

void AiState::cancel(const std::string& id) {
    Entry entry;
    {
        std::lock_guard lock(mutex_);
        const auto it = tasks_.find(id);
        if (it == tasks_.end()) return;
        entry = std::move(it->second);
        tasks_.erase(it);
    }
    entry.token.cancel();
    if (entry.handle) entry.handle->abort();
}

void AiState::finish(const std::string& id, std::uint64_t serial) {
    std::lock_guard lock(mutex_);
    const auto it = tasks_.find(id);
    if (it != tasks_.end() && it->second.serial == serial) tasks_.erase(it);
}

bool AiState::contains(const std::string& id) const {
    std::lock_guard lock(mutex_);
    return tasks_.count(id) != 0;
}

std::size_t AiState::size() const {
    std::lock_guard lock(mutex_);
    return tasks_.size();
}

bool is_valid_chat_id(std::string_view id) { return is_valid_id(id); }

std::optional<std::string> ai_chat_start(AiState& state, const std::string& id, ChatRequest request, EventSink emit,
                                         const SpawnTask& spawn) {
    if (!is_valid_chat_id(id)) return std::string("ungültige Kennung");
    state.start(id, std::move(request), std::move(emit), spawn);
    return std::nullopt;
}

void ai_chat_cancel(AiState& state, const std::string& id) { state.cancel(id); }

}  // namespace vellicor::ai
