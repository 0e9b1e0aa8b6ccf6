// Dictation's commands: argument reading and which pool each body runs on. Whatever may wait (opening
// devices, joining the recorder, the engine lock, the network) stays off the GTK thread.
#include "lib/commands_speech.h"

#include <cstdlib>

#include "lib/command_error.h"
#include "shell/runtime.h"
#include "speech/download.h"
#include "speech/model.h"
#include "speech/recording.h"

namespace vellicor {
namespace {

using Spawn = shell::Task (shell::Runtime::*)(std::function<void(const shell::AbortFlag &)>);

// The call is copied into the task because the handler's reference may be gone by the time the
// pool runs it. The copy shares the same reply, and the lambda is mutable so the body can receive
// that copy as a non-const reference. The pool is chosen by a pointer to one of Runtime's member
// functions.
void on_pool(Spawn spawn, shell::Invocation &call, std::function<void(shell::Invocation &)> body) {
    (shell::Runtime::shared().*spawn)([call, body = std::move(body)](const shell::AbortFlag &) mutable {
        try {
            body(call);
        } catch (const std::exception &e) {
            // The handler has already returned by now, so no caller is left to catch this. The
            // exception's text becomes the answer instead.
            call.reply->reject(e.what());
        }
    });
}

void on_blocking_pool(shell::Invocation &call, std::function<void(shell::Invocation &)> body) {
    on_pool(&shell::Runtime::spawn_blocking, call, std::move(body));
}

// For operations whose only result is success or an error: no error resolves with null, otherwise
// the error's payload rejects the call.
void answer(shell::Invocation &call, const std::optional<CommandError> &error) {
    if (error) {
        call.reply->reject(error_payload(*error));
    } else {
        call.reply->resolve(nullptr);
    }
}

std::chrono::milliseconds start_wait() {
#ifdef VELLICOR_TESTING
    // An unset or empty variable keeps the default. "250" gives 250 ms, and text without a leading
    // number gives 0 ms, since strtol then returns 0.
    if (const char *v = std::getenv("VELLICOR_TEST_MIC_START_WAIT_MS"); v && *v)
        return std::chrono::milliseconds(std::strtol(v, nullptr, 10));
#endif
    return std::chrono::milliseconds(10000);
}

}  // namespace

void register_speech_commands(std::map<std::string, CommandHandler, std::less<>> &m) {
    m["speech_status"] = [](shell::App &app, shell::Invocation &call) {
        const auto dir = shell::arg_optional_text(call, "dir");
        call.reply->resolve(speech::speech_status(dir, app.data_dir()));
    };
    m["speech_devices"] = [](shell::App &, shell::Invocation &call) {
        // The inner parameter hides the outer call on purpose: the body must answer through the
        // task's own copy, not through the handler's reference.
        on_blocking_pool(call, [](shell::Invocation &call) {
            auto list = speech::alsa_backend().input_devices();
            // When the backend has no list to give, the page still receives an array, only an
            // empty one.
            call.reply->resolve(list ? nlohmann::ordered_json(*list) : nlohmann::ordered_json::array());
        });
    };
    m["speech_model_remove"] = [](shell::App &app, shell::Invocation &call) {
        // Read before the task is queued, so an argument error arises on the calling thread and
        // the value is captured by copy.
        const auto dir = shell::arg_optional_text(call, "dir");
        // The app is captured by reference, so it must outlive the task. run_app keeps it until
        // the process ends and never destroys it.
        on_blocking_pool(call, [&app, dir](shell::Invocation &call) {
            answer(call, speech::speech_model_remove(app.state<speech::SpeechState>(), dir, app.data_dir()));
        });
    };
    m["speech_record_start"] = [](shell::App &app, shell::Invocation &call) {
        const auto device = shell::arg_optional_text(call, "device");
        on_blocking_pool(call, [&app, device](shell::Invocation &call) {
            speech::RecordingHooks hooks;
            hooks.backend = &speech::alsa_backend();
            // Levels reach the page as events while recording goes on. The command's own answer
            // only tells whether the recording started.
            hooks.emit = [&app](const nlohmann::ordered_json &level) { app.emit("speech://level", level); };
            hooks.start_wait = start_wait();
            answer(call, speech::speech_record_start(app.state<speech::SpeechState>(), hooks, device));
        });
    };
    m["speech_record_cancel"] = [](shell::App &app, shell::Invocation &call) {
        on_blocking_pool(call, [&app](shell::Invocation &call) {
            speech::speech_record_cancel(app.state<speech::SpeechState>());
            call.reply->resolve(nullptr);
        });
    };
    m["speech_record_stop"] = [](shell::App &app, shell::Invocation &call) {
        const std::string language = shell::arg_text(call, "language");
        const auto dir = shell::arg_optional_text(call, "dir");
        on_blocking_pool(call, [&app, language, dir](shell::Invocation &call) {
            // Built from the same parts as the download's target path, so a stop finds the
            // downloaded model only when the page passes the same folder to both commands.
            const auto path = speech::models_dir(dir, app.data_dir()) / speech::model_description().file_name;
            auto result = speech::speech_record_stop(app.state<speech::SpeechState>(), speech::default_engine_hooks(),
                                                     language, path);
            // The result holds either an error or a transcript, never both, so the second branch
            // can fetch the transcript without a further check.
            if (auto *e = std::get_if<CommandError>(&result)) {
                call.reply->reject(error_payload(*e));
            } else {
                call.reply->resolve(speech::to_json(std::get<speech::TranscriptResult>(result)));
            }
        });
    };
    m["speech_model_download"] = [](shell::App &app, shell::Invocation &call) {
        const std::string id = shell::arg_text(call, "id");
        const auto dir = shell::arg_optional_text(call, "dir");
        if (!speech::valid_download_id(id)) return call.reply->reject("ungültige Kennung");
        speech::DownloadJob job;
        job.id = id;
        job.model = speech::model_description();
        job.model_path = speech::models_dir(dir, app.data_dir()) / job.model.file_name;
        // A shared flag, so that the copy of the job captured by the stream task sees the same
        // atomic as the job registered here.
        job.cancel = std::make_shared<std::atomic<bool>>(false);
        auto &state = app.state<speech::SpeechState>();
        auto emit = [&app](const std::string &name, const nlohmann::ordered_json &payload) { app.emit(name, payload); };
        // A refusal is not a rejected call: the page gets null as usual and learns the reason from
        // the event. Registering comes before the spawn, so a refused job never starts a stream
        // task.
        if (auto refused = speech::register_download(state, job)) {
            call.reply->resolve(nullptr);
            // Delivered after the answer, so the page's listener sees it.
            shell::Runtime::shared().spawn(
                [emit, name = "speech://dl/" + id, payload = *refused](const auto &) { emit(name, payload); });
            return;
        }
        shell::Runtime::shared().spawn_stream(
            [&state, job, emit](const shell::AbortFlag &) { speech::download_model(state, job, emit); });
        // This only says the download was accepted. Its progress and its end are reported through
        // the emit function given to download_model.
        call.reply->resolve(nullptr);
    };
    m["speech_model_cancel"] = [](shell::App &app, shell::Invocation &call) {
        const std::string id = shell::arg_text(call, "id");
        auto &state = app.state<speech::SpeechState>();
        {
            // The lock covers both the search and the store, so the entry cannot be removed
            // between them by code that holds the same mutex.
            std::lock_guard lock(state.downloads.mutex);
            // An unknown or finished id is no error. Cancelling only sets the flag, and the answer
            // does not wait for the download to stop.
            if (auto it = state.downloads.cancel_flags.find(id); it != state.downloads.cancel_flags.end())
                it->second->store(true);
        }
        call.reply->resolve(nullptr);
    };
}

}  // namespace vellicor
