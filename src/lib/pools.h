#pragma once
// Hands a command's body to one of the runtime's pools; a bad argument or an unexpected failure still
// answers the call.
#include <functional>

#include "shell/invoke.h"
#include "shell/runtime.h"

namespace vellicor {

using Spawn = shell::Task (shell::Runtime::*)(std::function<void(const shell::AbortFlag &)>);

inline void on_pool(Spawn spawn, shell::Invocation &call, std::function<void(shell::Invocation &)> body) {
    (shell::Runtime::shared().*spawn)([call, body = std::move(body)](const shell::AbortFlag &) mutable {
        try {
            body(call);
        } catch (const std::exception &e) {
            call.reply->reject(e.what());
        }
    });
}

// Short local work: the secret store, file access.
inline void on_blocking_pool(shell::Invocation &call, std::function<void(shell::Invocation &)> body) {
    on_pool(&shell::Runtime::spawn_blocking, call, std::move(body));
}

}  // namespace vellicor
