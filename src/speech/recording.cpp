/*
 * Runs the life of a single recording: start waits for the recorder's first answer, cancel throws
 * the audio away, and stop passes it on to the transcription. The slot in the shared state,
 * guarded by its mutex, decides whether a recording exists. A recording that ended by itself keeps
 * the slot until stop or cancel empties it.
 */
#include "speech/recording.h"

namespace vellicor::speech {

std::optional<CommandError> speech_record_start(SpeechState &state, const RecordingHooks &hooks,
                                                const std::optional<std::string> &device) {
    // Held through the wait for the device, so a second start, a stop or a cancel waits for the
    // outcome.
    std::lock_guard lock(state.recording.mutex);
    if (state.recording.recording) return CommandError{ErrorKind::Busy, "Es läuft schon eine Aufnahme"};
    auto reply = std::make_shared<std::promise<StartReply>>();
    std::future<StartReply> answer = reply->get_future();
    RecorderInputs in;
    in.backend = hooks.backend;
    in.emit = hooks.emit;
    in.device = device;
    in.stop = std::make_shared<std::atomic<bool>>(false);
    in.start_reply = std::move(reply);
    ActiveRecording rec = start_recorder_thread(std::move(in));

    const auto deadline = std::chrono::steady_clock::now() + hooks.start_wait;
    // Two layers: outer empty means no answer, inner empty means running, inner set holds the
    // error.
    std::optional<StartReply> got;
    // A recorder that ends by exception before replying drops the promise, which wakes this wait
    // early.
    if (answer.wait_until(deadline) == std::future_status::ready) {
        try {
            got = answer.get();
        } catch (const std::future_error &) {
            // the thread ended without a word
        }
    }
    if (got && !*got) {
        state.recording.recording = std::move(rec);
        return std::nullopt;
    }
    if (got && *got) {
        try {
            (void)rec.join();
        } catch (...) {
        }
        return **got;
    }
    // Joining could block on a stuck device. The thread is let go instead, and leaves its loop at
    // the first look at the flag.
    rec.stop->store(true);
    rec.thread.detach();
    return CommandError{ErrorKind::NoDevice, "Das Mikrofon antwortet nicht"};
}

void speech_record_cancel(SpeechState &state) {
    // Held through the join, so the next start can't overlap the old capture.
    std::lock_guard lock(state.recording.mutex);
    if (!state.recording.recording) return;
    ActiveRecording rec = std::move(*state.recording.recording);
    state.recording.recording.reset();
    rec.stop->store(true);
    try {
        (void)rec.join();
    } catch (...) {
    }
}

std::variant<TranscriptResult, CommandError> speech_record_stop(SpeechState &state, const EngineHooks &engine,
                                                                const std::string &language,
                                                                const std::filesystem::path &model_path) {
    std::optional<ActiveRecording> rec;
    {
        // Released before the join, so a new recording may start while this one is transcribed.
        std::lock_guard lock(state.recording.mutex);
        rec = std::move(state.recording.recording);
        // A moved-from optional still holds a value; without the reset the slot would look busy.
        state.recording.recording.reset();
    }
    if (!rec) return CommandError{ErrorKind::Busy, "Es läuft keine Aufnahme"};
    rec->stop->store(true);
    RecorderResult result;
    try {
        result = rec->join();
    } catch (...) {
        return CommandError{ErrorKind::Recording, "Aufnahme abgestürzt"};
    }
    if (auto *e = std::get_if<CommandError>(&result)) return *e;
    try {
        return run_transcription(state, engine, std::get<CapturedAudio>(result), language, model_path);
    } catch (const std::exception &e) {
        return CommandError{ErrorKind::Engine, std::string("Die Erkennung brach ab: ") + e.what()};
    }
}

}  // namespace vellicor::speech
