#pragma once
// The shell's plugins, one factory each, and the way they answer from the blocking pool.
#include <filesystem>
#include <memory>

#include "shell/runtime.h"
#include "shell/shell.h"

namespace vellicor::shell {

std::unique_ptr<Plugin> make_store_plugin();
std::unique_ptr<Plugin> make_dialog_plugin();
std::unique_ptr<Plugin> make_fs_plugin();
std::unique_ptr<Plugin> make_persisted_scope_plugin();
std::unique_ptr<Plugin> make_opener_plugin();
std::unique_ptr<Plugin> make_http_plugin();
std::unique_ptr<Plugin> make_updater_plugin();
std::unique_ptr<Plugin> make_process_plugin();

// The program's own file as it was when asked (an update later renames a new one over this path).
std::filesystem::path running_program_path();

namespace detail {
template <typename Work>
auto answering(const Invocation &call, Work work) {
    return [reply = call.reply, work = std::move(work)](const AbortFlag &abort) mutable {
        try {
            reply->resolve(work(abort));
        } catch (const std::exception &e) {
            reply->reject(failure_payload(e));
        } catch (...) {
            reply->fail(FailureKind::Failed, "internal error");
        }
    };
}
}  // namespace detail

// Runs work on the blocking pool and answers the call with its result, or with the failure it threw.
template <typename Work>
void answer_from_pool(const Invocation &call, Work work) {
    Runtime::shared().spawn_blocking(detail::answering(call, std::move(work)));
}

// The same on the stream pool, for work that waits on the network.
template <typename Work>
void answer_from_stream_pool(const Invocation &call, Work work) {
    Runtime::shared().spawn_stream(detail::answering(call, std::move(work)));
}

}  // namespace vellicor::shell
