// AI chat and model list commands: argument reading and the hand-over to the runtime.
#include "ai/commands_ai.h"

#include "ai/ai_state.h"
#include "ai/models.h"
#include "ai/provider.h"
#include "core/command_error.h"
#include "shell/runtime.h"

namespace vellicor {
namespace {

class RuntimeTask : public ai::TaskHandle {
public:
    explicit RuntimeTask(shell::Task task) : task_(std::move(task)) {}
    void abort() override { task_.abort(); }

private:
    shell::Task task_;
};

// An argument read by the AI module's own reader, its complaint turned into the shell's text.
template <typename T>
Argument<T> ai_argument(std::string key, std::string_view kind, T (*read)(const shell::Invocation &)) {
    return {key, kind, [key, read](const shell::Invocation &call) {
                try {
                    return read(call);
                } catch (const ai::ReadError &e) {
                    throw shell::argument_error(call, key, e.what());
                }
            }};
}

ai::ChatApi read_api(const shell::Invocation &call) {
    if (!call.args.contains("api")) return ai::read_models_api(nullptr);
    const nlohmann::json value = call.args["api"];
    return ai::read_models_api(&value);
}

ai::ChatRequest read_request(const shell::Invocation &call) {
    return ai::read_chat_request(nlohmann::json(shell::arg_value(call, "request")));
}

}  // namespace

// Chat streams wait on the network for minutes: on the stream pool they hold up neither the runtime's few
// worker threads nor the short calls of the blocking pool.
ai::SpawnTask chat_stream_spawner() {
    return [](std::function<void()> body) -> std::unique_ptr<ai::TaskHandle> {
        return std::make_unique<RuntimeTask>(
            shell::Runtime::shared().spawn_stream([body = std::move(body)](const shell::AbortFlag &) { body(); }));
    };
}

CommandRows ai_commands() {
    using R = RunsOn;
    using F = FailureForm;
    return {
        command("ai_models",
                args(ai_argument("api", "optional provider kind", read_api), text("baseUrl"), optional_text("apiKey")),
                R::StreamPool, F::CommandError,
                [](shell::App &, shell::Invocation &call, ai::ChatApi api, const std::string &base_url,
                   const std::optional<std::string> &api_key) {
                    auto result = ai::ai_models(base_url, api_key, api);
                    if (auto *ids = std::get_if<std::vector<std::string>>(&result)) {
                        call.reply->resolve(*ids);
                    } else {
                        call.reply->reject(error_payload(std::get<CommandError>(std::move(result))));
                    }
                }),
        // Registers the chat and hands its stream to the stream pool; the answer follows as events.
        command("ai_chat_start", args(text("id"), ai_argument("request", "ChatRequest", read_request)), R::Inline,
                F::Text,
                [](shell::App &app, shell::Invocation &call, const std::string &id, const ai::ChatRequest &request) {
                    auto emit = [&app](const std::string &event, const nlohmann::ordered_json &payload) {
                        app.emit(event, payload);
                    };
                    if (auto failure =
                            ai::ai_chat_start(app.state<ai::AiState>(), id, request, emit, chat_stream_spawner())) {
                        call.reply->reject(*failure);
                    } else {
                        call.reply->resolve(nullptr);
                    }
                }),
        command("ai_chat_cancel", args(text("id")), R::Inline, F::Text,
                [](shell::App &app, shell::Invocation &call, const std::string &id) {
                    ai::ai_chat_cancel(app.state<ai::AiState>(), id);
                    call.reply->resolve(nullptr);
                }),
    };
}

}  // namespace vellicor
