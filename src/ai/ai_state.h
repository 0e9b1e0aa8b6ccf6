#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "ai/cancel_token.h"
#include "ai/chat_request.h"
#include "ai/chat_stream.h"

namespace vellicor::ai {

// The runtime's handle of a started task. Dropping it must leave the task running; abort() stops it at
// its next wait.
class TaskHandle {
public:
    virtual ~TaskHandle() = default;
    virtual void abort() = 0;
};

// Starts body on the runtime and answers its handle. The body blocks for the whole chat, so it belongs on
// a thread that may block.
using SpawnTask = std::function<std::unique_ptr<TaskHandle>(std::function<void()> body)>;

// The running chat streams by chat id. Its tasks refer to it, so it must outlive them (it lives as long as
// the process).
class AiState {
public:
    // The chats' limits: the real ones unless a test passes its own.
    explicit AiState(Limits limits = {}) : limits_(limits) {}

    // Starts stream_chat for the id. An entry already under the id is replaced; its task runs on.
    void start(const std::string& id, ChatRequest request, EventSink emit, const SpawnTask& spawn);

    // Removes the id's entry and stops its task; nothing when there is none.
    void cancel(const std::string& id);

    bool contains(const std::string& id) const;
    std::size_t size() const;

private:
    struct Entry {
        std::uint64_t serial = 0;
        CancelToken token;
        std::unique_ptr<TaskHandle> handle;
    };

    // A finished task removes the entry only while it is still its own, so that a newer chat under the
    // same id stays cancellable.
    void finish(const std::string& id, std::uint64_t serial);

    const Limits limits_;
    mutable std::mutex mutex_;
    std::map<std::string, Entry> tasks_;
    std::uint64_t next_serial_ = 0;
};

// 1 to 64 bytes of ASCII letters, digits, "-" and "_".
bool is_valid_chat_id(std::string_view id);

// The command bodies once the dispatcher has read the arguments. ai_chat_start answers the failure text,
// or nullopt for null.
std::optional<std::string> ai_chat_start(AiState& state, const std::string& id, ChatRequest request, EventSink emit,
                                         const SpawnTask& spawn);
void ai_chat_cancel(AiState& state, const std::string& id);

}  // namespace vellicor::ai
