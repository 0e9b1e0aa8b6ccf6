// Dictation's commands. Whatever may wait (opening devices, joining the recorder, the engine lock, the
// network) stays off the GTK thread.
#include "speech/commands_speech.h"

#include "core/command_error.h"
#include "shell/runtime.h"
#include "speech/download.h"
#include "speech/model.h"
#include "speech/recording.h"

namespace vellicor {
namespace {

using Dir = std::optional<std::string>;

// Sends exactly one reply: an empty optional resolves with null, an error rejects with its payload
// form. It fits the rows registered with F::CommandError.
void answer(shell::Invocation &call, const std::optional<CommandError> &error) {
    if (error) {
        call.reply->reject(error_payload(*error));
    } else {
        call.reply->resolve(nullptr);
    }
}

void download(shell::App &app, shell::Invocation &call, const std::string &id, const Dir &dir) {
    if (!speech::valid_download_id(id)) return call.reply->reject("ungültige Kennung");
    speech::DownloadJob job;
    job.id = id;
    // The spawned task keeps this reference, and emit keeps one to app, so both must outlive the
    // transfer.
    auto &state = app.state<speech::SpeechState>();
    job.model = state.model;
    job.model_path = speech::models_dir(dir, app.data_dir()) / job.model.file_name;
    // One flag shared by the job's copies and both registry maps. speech_model_cancel sets it
    // through the map, and download_model compares the pointer to recognise its own entries.
    job.cancel = std::make_shared<std::atomic<bool>>(false);
    auto emit = [&app](const std::string &name, const nlohmann::ordered_json &payload) { app.emit(name, payload); };
    // Registering before the spawn means a second request for the same path is refused even if the
    // first task has not begun; otherwise two tasks could write the same partial file.
    if (auto refused = speech::register_download(state, job)) {
        call.reply->resolve(nullptr);
        // Delivered after the answer, so the page's listener sees it.
        shell::Runtime::shared().spawn(
            [emit, name = "speech://dl/" + id, payload = *refused](const auto &) { emit(name, payload); });
        return;
    }
    // The job is captured by copy because this function returns while the transfer may still be
    // running.
    shell::Runtime::shared().spawn_stream(
        [&state, job, emit](const shell::AbortFlag &) { speech::download_model(state, job, emit); });
    call.reply->resolve(nullptr);
}

}  // namespace

// Each row gives the name, the arguments, where the handler runs, the form of its failures and the
// handler. The declared arguments and the handler's parameters after call must agree in order and
// type.
CommandRows speech_commands() {
    using R = RunsOn;
    using F = FailureForm;
    return {
        // The first look at a model file placed by hand reads it whole for its digest.
        command("speech_status", args(optional_text("dir")), R::BlockingPool, F::Text,
                [](shell::App &app, shell::Invocation &call, const Dir &dir) {
                    call.reply->resolve(speech::speech_status(app.state<speech::SpeechState>(), dir, app.data_dir()));
                }),
        command("speech_devices", args(), R::BlockingPool, F::Text,
                [](shell::App &, shell::Invocation &call) {
                    auto list = speech::alsa_backend().input_devices();
                    // A failed enumeration answers an empty array, which the page cannot tell from
                    // having no input device.
                    call.reply->resolve(list ? nlohmann::ordered_json(*list) : nlohmann::ordered_json::array());
                }),
        command("speech_model_remove", args(optional_text("dir")), R::BlockingPool, F::CommandError,
                [](shell::App &app, shell::Invocation &call, const Dir &dir) {
                    answer(call, speech::speech_model_remove(app.state<speech::SpeechState>(), dir, app.data_dir()));
                }),
        command("speech_record_start", args(optional_text("device")), R::BlockingPool, F::CommandError,
                [](shell::App &app, shell::Invocation &call, const std::optional<std::string> &device) {
                    speech::RecordingHooks hooks;
                    hooks.backend = &speech::alsa_backend();
                    // The callback holds app by reference, so it must not be called once app is
                    // gone.
                    hooks.emit = [&app](const nlohmann::ordered_json &level) { app.emit("speech://level", level); };
                    auto &state = app.state<speech::SpeechState>();
                    hooks.start_wait = state.start_wait;
                    answer(call, speech::speech_record_start(state, hooks, device));
                }),
        // Joins the recorder thread, which may take a moment.
        command("speech_record_cancel", args(), R::BlockingPool, F::Text,
                [](shell::App &app, shell::Invocation &call) {
                    speech::speech_record_cancel(app.state<speech::SpeechState>());
                    call.reply->resolve(nullptr);
                }),
        command("speech_record_stop", args(text("language"), optional_text("dir")), R::BlockingPool, F::CommandError,
                [](shell::App &app, shell::Invocation &call, const std::string &language, const Dir &dir) {
                    auto &state = app.state<speech::SpeechState>();
                    // Built by the same rule as in download, so the same dir leads to the file a
                    // finished download put there.
                    const auto path = speech::models_dir(dir, app.data_dir()) / state.model.file_name;
                    auto result = speech::speech_record_stop(state, speech::default_engine_hooks(state.on_engine_load),
                                                             language, path);
                    if (auto *e = std::get_if<CommandError>(&result)) {
                        call.reply->reject(error_payload(*e));
                    } else {
                        call.reply->resolve(speech::to_json(std::get<speech::TranscriptResult>(result)));
                    }
                }),
        // Registers the download and hands it to the stream pool; progress follows as events.
        command("speech_model_download", args(text("id"), optional_text("dir")), R::Inline, F::Text, download),
        command("speech_model_cancel", args(text("id")), R::Inline, F::Text,
                [](shell::App &app, shell::Invocation &call, const std::string &id) {
                    auto &state = app.state<speech::SpeechState>();
                    {
                        // download_model erases entries under this mutex, so the iterator stays
                        // valid only while it is held.
                        std::lock_guard lock(state.downloads.mutex);
                        if (auto it = state.downloads.cancel_flags.find(id); it != state.downloads.cancel_flags.end())
                            it->second->store(true);
                    }
                    // An unknown or already finished id is no error. Null means the request was
                    // noted; the transfer reports the cancellation itself when it next reads the
                    // flag.
                    call.reply->resolve(nullptr);
                }),
    };
}

}  // namespace vellicor
