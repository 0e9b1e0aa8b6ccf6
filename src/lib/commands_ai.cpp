// AI chat, model list and keychain commands: argument reading and the hand-over to the runtime.
#include "lib/commands_ai.h"

#include "ai/ai_state.h"
#include "ai/models.h"
#include "ai/provider.h"
#include "keychain/keychain.h"
#include "lib/command_error.h"
#include "lib/pools.h"
#include "shell/runtime.h"

namespace vellicor {
namespace {

// Adapts a shell task to the AI module's TaskHandle, so that module can abort a stream through its
// own interface.
class RuntimeTask : public ai::TaskHandle {
public:
    explicit RuntimeTask(shell::Task task) : task_(std::move(task)) {}
    void abort() override { task_.abort(); }

private:
    shell::Task task_;
};

// Reads an argument through the AI module's own reader, turning its complaint into the shell's text.
template <typename F>
auto read_arg(const shell::Invocation &call, const std::string &key, F &&read) {
    // Only ReadError is translated, with the argument's name added; other exceptions pass through
    // unchanged.
    try {
        return read();
    } catch (const ai::ReadError &e) {
        throw shell::argument_error(call, key, e.what());
    }
}

void answer_text_failure(shell::Invocation &call, const keychain::KeychainFailure &f) { call.reply->reject(f.text); }

// Selects the pool by handing on_pool the member function that spawns on it.
void on_stream_pool(shell::Invocation &call, std::function<void(shell::Invocation &)> body) {
    on_pool(&shell::Runtime::spawn_stream, call, std::move(body));
}

}  // namespace

// Chat streams wait on the network for minutes: on the stream pool they hold up neither the runtime's few
// worker threads nor the short calls of the blocking pool.
ai::SpawnTask chat_stream_spawner() {
    // The body is moved into the task, which may run after this call has returned; the handle
    // returned is how the stream can be aborted.
    return [](std::function<void()> body) -> std::unique_ptr<ai::TaskHandle> {
        return std::make_unique<RuntimeTask>(
            shell::Runtime::shared().spawn_stream([body = std::move(body)](const shell::AbortFlag &) { body(); }));
    };
}

// Assigns by name into the caller's map, so an entry already there under the same name is
// replaced.
void register_ai_commands(std::map<std::string, CommandHandler, std::less<>> &m) {
    m["ai_models"] = [](shell::App &, shell::Invocation &call) {
        on_stream_pool(call, [](shell::Invocation &call) {
            // A missing "api" reaches the reader as a null pointer, and one that is present as a
            // pointer to its value, so the reader can tell the two apart.
            const auto api = read_arg(call, "api", [&] {
                if (!call.args.contains("api")) return ai::read_models_api(nullptr);
                // A named copy, as the reader is given its address.
                const nlohmann::json value = call.args["api"];
                return ai::read_models_api(&value);
            });
            const std::string base_url = shell::arg_text(call, "baseUrl");
            const auto api_key = shell::arg_optional_text(call, "apiKey");
            auto result = ai::ai_models(base_url, api_key, api);
            // The result holds either the list of ids or a CommandError, which is rejected as a
            // structured payload rather than a plain text.
            if (auto *ids = std::get_if<std::vector<std::string>>(&result)) {
                call.reply->resolve(*ids);
            } else {
                call.reply->reject(error_payload(std::get<CommandError>(std::move(result))));
            }
        });
    };
    // Reads both arguments on the calling thread before anything starts, so a bad request throws
    // without leaving a stream behind.
    m["ai_chat_start"] = [](shell::App &app, shell::Invocation &call) {
        const std::string id = shell::arg_text(call, "id");
        auto request = read_arg(
            call, "request", [&] { return ai::read_chat_request(nlohmann::json(shell::arg_value(call, "request"))); });
        // Holds the app by reference and is handed on to the chat, so the app must outlive any
        // stream that still emits.
        auto emit = [&app](const std::string &event, const nlohmann::ordered_json &payload) {
            app.emit(event, payload);
        };
        // A value here means the chat did not start. Otherwise the call resolves to null at once,
        // without waiting for the stream, and what follows reaches the page through emit.
        if (auto failure =
                ai::ai_chat_start(app.state<ai::AiState>(), id, std::move(request), emit, chat_stream_spawner())) {
            call.reply->reject(*failure);
        } else {
            call.reply->resolve(nullptr);
        }
    };
    // Resolves to null either way; the answer does not say whether a stream with that id was
    // running.
    m["ai_chat_cancel"] = [](shell::App &app, shell::Invocation &call) {
        ai::ai_chat_cancel(app.state<ai::AiState>(), shell::arg_text(call, "id"));
        call.reply->resolve(nullptr);
    };
    // The keychain calls block on D-Bus, so these commands run their bodies on the blocking pool
    // and read their arguments there.
    m["keychain_available"] = [](shell::App &, shell::Invocation &call) {
        on_blocking_pool(call, [](shell::Invocation &call) { call.reply->resolve(keychain::keychain_available()); });
    };
    m["keychain_get"] = [](shell::App &, shell::Invocation &call) {
        on_blocking_pool(call, [](shell::Invocation &call) {
            auto result = keychain::keychain_get(shell::arg_text(call, "id"));
            // The return matters: it ends the body after the rejection, so the call is not
            // resolved as well.
            if (auto *f = std::get_if<keychain::KeychainFailure>(&result)) return answer_text_failure(call, *f);
            const auto &secret = std::get<std::optional<std::string>>(result);
            // Null stands for an id with nothing stored, which is not a failure.
            call.reply->resolve(secret ? nlohmann::ordered_json(*secret) : nlohmann::ordered_json(nullptr));
        });
    };
    m["keychain_set"] = [](shell::App &, shell::Invocation &call) {
        on_blocking_pool(call, [](shell::Invocation &call) {
            // Both arguments are read before the store is touched, so a missing secret throws with
            // nothing written.
            const std::string id = shell::arg_text(call, "id");
            const std::string secret = shell::arg_text(call, "secret");
            auto result = keychain::keychain_set(id, secret);
            if (auto *f = std::get_if<keychain::KeychainFailure>(&result)) return answer_text_failure(call, *f);
            call.reply->resolve(nullptr);
        });
    };
    m["keychain_delete"] = [](shell::App &, shell::Invocation &call) {
        on_blocking_pool(call, [](shell::Invocation &call) {
            // Resolves to null even if nothing was stored under the id, as keychain_delete counts
            // that as success.
            auto result = keychain::keychain_delete(shell::arg_text(call, "id"));
            if (auto *f = std::get_if<keychain::KeychainFailure>(&result)) return answer_text_failure(call, *f);
            call.reply->resolve(nullptr);
        });
    };
}

}  // namespace vellicor
