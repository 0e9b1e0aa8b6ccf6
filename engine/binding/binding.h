// The native core's way into the speech engine: owned handles, typed errors,
// runs serialised per model, results copied out.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "auralith.h"

namespace auralith::binding {

inline constexpr char kBindingVersion[] = "0.5.1";

enum class ErrorKind {
    InvalidArgument,
    NotImplemented,
    FileNotFound,
    ModelLoad,
    OutOfMemory,
    Backend,
    Unsupported,
    AbiMismatch,
    InputTooLong,
    Aborted,
    Truncated,
    Repetition,
    UnsupportedRole,
    InputTooShort,
    VersionMismatch,
    InteriorNul,
    ModelBusy,
    Other,
};

struct Segment {
    int64_t t0_ms = 0;
    int64_t t1_ms = 0;
    int32_t first_word = 0;
    int32_t n_words = 0;
    int32_t first_token = 0;
    int32_t n_tokens = 0;
    std::string text;
    int32_t speaker = 0;
};

struct SpeakerTurn {
    int64_t t0_ms = 0;
    int64_t t1_ms = 0;
    int32_t speaker = 0;
    float score = 0.0f;
};

struct Word {
    int64_t t0_ms = 0;
    int64_t t1_ms = 0;
    int32_t segment = 0;
    int32_t first_token = 0;
    int32_t n_tokens = 0;
    std::string text;
};

struct Token {
    int32_t id = 0;
    float score = 0.0f;
    int64_t t0_ms = 0;
    int64_t t1_ms = 0;
    int32_t segment = 0;
    int32_t word = -1;
    std::string piece;
};

struct Timings {
    float load_ms = 0.0f;
    float frontend_ms = 0.0f;
    float encoder_ms = 0.0f;
    float decoder_ms = 0.0f;
};

struct Transcript {
    std::string text;
    std::string raw_text;
    std::optional<std::string> language;
    int kind = 0;
    std::vector<Segment> segments;
    std::vector<SpeakerTurn> speaker_turns;
    std::vector<Word> words;
    std::vector<Token> tokens;
    Timings timings;
};

class Error {
public:
    Error(ErrorKind kind, std::string message) : kind_(kind), message_(std::move(message)) {}
    static Error from_status(int status, std::string_view context);
    static Error interior_nul(size_t position);

    ErrorKind kind() const { return kind_; }
    const std::string &message() const { return message_; }
    // Aborted, Truncated and Repetition carry what the run produced.
    const std::optional<Transcript> &partial() const { return partial_; }
    void set_partial(Transcript t) { partial_ = std::move(t); }
    // InteriorNul only.
    size_t nul_position() const { return nul_position_; }
    // The display text.
    std::string fmt() const;

private:
    ErrorKind kind_;
    std::string message_;
    std::optional<Transcript> partial_;
    size_t nul_position_ = 0;
};

// A value or an Error.
template <class T>
class Result {
public:
    Result(T value) : v_(std::move(value)) {}
    Result(Error error) : v_(std::move(error)) {}
    bool ok() const { return v_.index() == 0; }
    explicit operator bool() const { return ok(); }
    T &value() { return std::get<0>(v_); }
    const T &value() const { return std::get<0>(v_); }
    const Error &error() const { return std::get<1>(v_); }

private:
    std::variant<T, Error> v_;
};

struct WhisperOptions {
    std::optional<std::string> initial_prompt;
    std::optional<float> temperature;
    std::optional<float> temperature_step;
    std::optional<float> compression_ratio_threshold;
    std::optional<float> logprob_threshold;
    std::optional<float> no_speech_threshold;
    std::optional<int32_t> max_prompt_tokens;
    std::optional<uint32_t> seed;
    std::optional<float> max_initial_timestamp;
    std::optional<bool> condition_on_prev_tokens;
};

struct RunOptions {
    std::vector<std::string> vocabulary;
    std::optional<std::string> language;
    std::optional<std::string> target_language;
    std::optional<std::string> prompt;
    std::optional<std::string> prefix;
    std::optional<WhisperOptions> whisper;
    uint8_t task = 0;
    uint8_t timestamps = 0;
    uint8_t pnc = 0;
    uint8_t itn = 0;
    uint8_t diarize = 0;
    bool keep_special_tokens = false;
    int32_t speculative_tokens = -1;
};

// Shared by reference count; the engine model goes with its last holder.
class Model {
public:
    static Result<std::shared_ptr<Model>> load(const std::string &path);
    ~Model();
    Model(const Model &) = delete;
    Model &operator=(const Model &) = delete;

    auralith_model *handle() const { return handle_; }
#ifdef AURALITH_TEST_SEAMS
    void set_stream_active_for_test(bool active) {
        std::lock_guard<std::mutex> lock(lock_);
        stream_active_ = active;
    }
#endif

private:
    explicit Model(auralith_model *handle) : handle_(handle) {}
    friend class Session;
    auralith_model *handle_;
    std::mutex lock_;  // one run at a time on this model
    bool stream_active_ = false;
};

// One caller at a time, except cancel; holds its model alive.
class Session {
public:
    static Result<Session> create(std::shared_ptr<Model> model);
    ~Session();
    Session(Session &&other) noexcept;
    Session &operator=(Session &&other) noexcept;
    Session(const Session &) = delete;
    Session &operator=(const Session &) = delete;

    Result<Transcript> run(std::span<const float> samples, const RunOptions &options);
    // From any thread: the run in progress, or one waiting for its model,
    // stops at its next check point with ErrorKind::Aborted. A run that
    // begins later is not affected.
    void cancel();
    auralith_session *handle() const { return handle_; }

private:
    Session(std::shared_ptr<Model> model, auralith_session *handle, std::unique_ptr<std::atomic<bool>> cancel)
        : model_(std::move(model)), handle_(handle), cancel_(std::move(cancel)) {}
    std::shared_ptr<Model> model_;
    auralith_session *handle_ = nullptr;
    // The engine's abort callback reads it; apart so that a move keeps its address.
    std::unique_ptr<std::atomic<bool>> cancel_;
};

// Leading digits and dots, trailing dots dropped.
std::string version_numeric_prefix(std::string_view version);
// The comparison behind the check, for any pair of versions.
std::optional<Error> compare_native_version(std::string_view engine, std::string_view binding);
// Once per process, against the linked engine.
std::optional<Error> check_native_version();

}  // namespace auralith::binding
