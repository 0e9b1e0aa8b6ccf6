/*
 * Wraps the engine's flat C interface in owning C++ objects whose calls hand back either a value
 * or an Error. Model::load checks the engine's version and yields a shared Model; Session::create
 * opens an engine session on it and installs a cancel flag; Session::run turns the options into C
 * records, runs the engine and copies the result out as a Transcript. A Session holds a reference
 * to its Model, so the model outlives every session made from it. The Model also carries a lock,
 * shared by its sessions, that lets one run at a time into the engine. Engine status codes become
 * Errors through from_status, while the binding's own refusals are built directly.
 */
#include "binding.h"

#include <climits>
#include <cstring>

namespace auralith::binding {
namespace {

// Invalid UTF-8 becomes U+FFFD, one per maximal bad subsequence's first byte.
std::string lossy_utf8(const char *text) {
    std::string out;
    if (!text) return out;
    const auto *p = reinterpret_cast<const unsigned char *>(text);
    const size_t n = std::strlen(text);
    for (size_t i = 0; i < n;) {
        const unsigned char c = p[i];
        size_t len = 0;
        // Limits for the second byte only; later bytes take the full 0x80 to 0xBF. The lead bytes
        // below narrow them.
        uint32_t lo = 0x80, hi = 0xBF;
        if (c < 0x80) {
            out += char(c);
            ++i;
            continue;
        } else if (c >= 0xC2 && c <= 0xDF) {
            len = 2;
        } else if (c >= 0xE0 && c <= 0xEF) {
            len = 3;
            // A smaller second byte after 0xE0 would be an overlong form of a shorter sequence;
            // 0xF0 has the same rule below.
            if (c == 0xE0) lo = 0xA0;
            // 0xED followed by 0xA0 or more would encode a UTF-16 surrogate, which is not valid
            // UTF-8.
            if (c == 0xED) hi = 0x9F;
        } else if (c >= 0xF0 && c <= 0xF4) {
            len = 4;
            if (c == 0xF0) lo = 0x90;
            // Anything above 0x8F after 0xF4 would pass U+10FFFF, the last code point.
            if (c == 0xF4) hi = 0x8F;
        }
        // Counts the bytes that fit so far, the lead included; 0 means the lead itself can't start
        // a sequence.
        size_t good = len ? 1 : 0;
        while (good && good < len && i + good < n) {
            const unsigned char b = p[i + good];
            const uint32_t l = good == 1 ? lo : 0x80, h = good == 1 ? hi : 0xBF;
            if (b < l || b > h) break;
            ++good;
        }
        if (len && good == len) {
            out.append(text + i, len);
            i += len;
        } else {
            out += "\xEF\xBF\xBD";
            // Skips only the bytes that fitted, so the byte that broke the sequence is read again
            // as a new start. E2 82 41 gives good = 2, one U+FFFD, then "A". A stray 0x80 has good
            // = 0 and still moves on by one, which keeps the loop from standing still.
            i += good ? good : 1;
        }
    }
    return out;
}

// Each prefix ends in ": " because fmt() puts the message straight after it. Other has no prefix,
// so its message stands alone.
const char *display_of(ErrorKind kind) {
    switch (kind) {
        case ErrorKind::InvalidArgument:
            return "invalid argument: ";
        case ErrorKind::NotImplemented:
            return "not implemented by this model: ";
        case ErrorKind::FileNotFound:
            return "model file not found: ";
        case ErrorKind::ModelLoad:
            return "model load failed: ";
        case ErrorKind::OutOfMemory:
            return "out of memory: ";
        case ErrorKind::Backend:
            return "backend error: ";
        case ErrorKind::Unsupported:
            return "unsupported request: ";
        case ErrorKind::AbiMismatch:
            return "ABI struct-size mismatch: ";
        case ErrorKind::InputTooLong:
            return "input too long: ";
        case ErrorKind::Aborted:
            return "operation aborted: ";
        case ErrorKind::Truncated:
            return "output truncated before end-of-stream: ";
        case ErrorKind::Repetition:
            return "output began repeating before end-of-stream: ";
        case ErrorKind::UnsupportedRole:
            return "unsupported role: ";
        case ErrorKind::InputTooShort:
            return "input too short: ";
        case ErrorKind::VersionMismatch:
            return "native library version mismatch: ";
        case ErrorKind::InteriorNul:
            return "string contains an interior NUL byte: ";
        case ErrorKind::ModelBusy:
            return "model busy: ";
        case ErrorKind::Other:
            return "";
    }
    return "";
}

// The numbers are the AURALITH_STATUS_ values of auralith.h and must change with them. Several
// codes share a kind: a sample-rate mismatch (9) counts as an invalid argument, and 4 to 6 are all
// load failures. Codes without a case, such as 22 for a busy session, become Other; the number
// still reaches the reader through from_status.
ErrorKind kind_of(int status) {
    switch (status) {
        case 1:
        case 9:
            return ErrorKind::InvalidArgument;
        case 2:
            return ErrorKind::NotImplemented;
        case 3:
            return ErrorKind::FileNotFound;
        case 4:
        case 5:
        case 6:
            return ErrorKind::ModelLoad;
        case 7:
            return ErrorKind::OutOfMemory;
        case 8:
            return ErrorKind::Backend;
        case 10:
        case 11:
        case 12:
        case 15:
        case 16:
            return ErrorKind::Unsupported;
        case 13:
            return ErrorKind::Aborted;
        case 14:
            return ErrorKind::AbiMismatch;
        case 17:
            return ErrorKind::InputTooLong;
        case 18:
            return ErrorKind::Truncated;
        case 19:
            return ErrorKind::Repetition;
        case 20:
            return ErrorKind::UnsupportedRole;
        case 21:
            return ErrorKind::InputTooShort;
        default:
            return ErrorKind::Other;
    }
}

// The NUL-terminated copy of s, or the position of its first NUL byte.
std::optional<size_t> nul_in(const std::string &s) {
    const size_t at = s.find('\0');
    if (at == std::string::npos) return std::nullopt;
    return at;
}

// Copies everything out, because the engine's strings last only until the session's next run or
// its end. Also used for runs that stopped early, where the counts cover what was produced by
// then.
Transcript read_transcript(const auralith_session *s) {
    Transcript t;
    const int n_segments = auralith_result_segment_count(s);
    const int n_words = auralith_result_word_count(s);
    const int n_tokens = auralith_result_token_count(s);
    const int n_turns = auralith_result_speaker_turn_count(s);
    t.text = lossy_utf8(auralith_result_text(s));
    t.raw_text = lossy_utf8(auralith_result_raw_text(s));
    std::string language = lossy_utf8(auralith_result_language(s));
    // An empty language is left unset, so callers can tell "not reported" from a real code.
    if (!language.empty()) t.language = std::move(language);
    const int code = auralith_result_kind(s);
    // Kinds outside 0 to 4 fall back to 0, so a value this binding doesn't know never gets
    // through.
    t.kind = code >= 0 && code < 5 ? code : 0;
    for (int i = 0; i < n_segments; ++i) {
        auralith_segment r;
        // The engine answers BAD_STRUCT to a record whose struct_size is too small, so each one
        // goes through its _init before it is filled.
        auralith_segment_init(&r);
        if (auralith_result_segment(s, i, &r) != AURALITH_STATUS_OK) continue;
        t.segments.push_back(
            {r.t0_ms, r.t1_ms, r.first_word, r.n_words, r.first_token, r.n_tokens, lossy_utf8(r.text), r.speaker});
    }
    for (int i = 0; i < n_turns; ++i) {
        auralith_speaker_turn r;
        auralith_speaker_turn_init(&r);
        if (auralith_result_speaker_turn(s, i, &r) != AURALITH_STATUS_OK) continue;
        t.speaker_turns.push_back({r.t0_ms, r.t1_ms, r.speaker, r.score});
    }
    for (int i = 0; i < n_words; ++i) {
        auralith_word r;
        auralith_word_init(&r);
        if (auralith_result_word(s, i, &r) != AURALITH_STATUS_OK) continue;
        t.words.push_back({r.t0_ms, r.t1_ms, r.segment, r.first_token, r.n_tokens, lossy_utf8(r.text)});
    }
    for (int i = 0; i < n_tokens; ++i) {
        auralith_token r;
        auralith_token_init(&r);
        if (auralith_result_token(s, i, &r) != AURALITH_STATUS_OK) continue;
        t.tokens.push_back({r.id, r.score, r.t0_ms, r.t1_ms, r.segment, r.word, lossy_utf8(r.piece)});
    }
    auralith_timings timings;
    auralith_timings_init(&timings);
    if (auralith_session_timings(s, &timings) == AURALITH_STATUS_OK) {
        t.timings = {timings.load_ms, timings.frontend_ms, timings.encoder_ms, timings.decoder_ms};
    }
    return t;
}

}  // namespace

// Builds "context: text (status N)", so a failed load of a.gguf with status 3 starts with "load
// a.gguf: " and ends with " (status 3)". The kind's own prefix is not included; fmt() adds it.
Error Error::from_status(int status, std::string_view context) {
    const char *raw = auralith_status_string(status);
    const std::string text = raw ? lossy_utf8(raw) : "status " + std::to_string(status);
    std::string message;
    if (!context.empty()) {
        message.append(context);
        message += ": ";
    }
    message += text + " (status " + std::to_string(status) + ")";
    return Error(kind_of(status), std::move(message));
}

Error Error::interior_nul(size_t position) {
    Error e(ErrorKind::InteriorNul, "NUL byte at position " + std::to_string(position));
    e.nul_position_ = position;
    return e;
}

std::string Error::fmt() const { return display_of(kind_) + message_; }

// Keeps the leading digits and dots, then drops dots left at the end: "0.3.1-dev" gives "0.3.1"
// and "1.2.-rc" gives "1.2". Text that starts with anything else, such as "v1.2", gives an empty
// string.
std::string version_numeric_prefix(std::string_view version) {
    size_t n = 0;
    while (n < version.size() && ((version[n] >= '0' && version[n] <= '9') || version[n] == '.')) ++n;
    while (n > 0 && version[n - 1] == '.') --n;
    return std::string(version.substr(0, n));
}

// Returns nothing when the versions agree. The prefixes are compared as text, so "0.3.1-a" matches
// "0.3.1+b" but "1.2" does not match "1.2.0".
std::optional<Error> compare_native_version(std::string_view engine, std::string_view binding) {
    if (version_numeric_prefix(engine) == version_numeric_prefix(binding)) return std::nullopt;
    return Error(ErrorKind::VersionMismatch, "loaded auralith library is " + std::string(engine) +
                                                 ", but these bindings were generated for " + std::string(binding) +
                                                 " (base versions must match pre-1.0)");
}

// The static is initialised once, even with several threads calling, and every later call returns
// a copy of that first outcome.
std::optional<Error> check_native_version() {
    static const std::optional<Error> outcome = compare_native_version(lossy_utf8(auralith_version()), kBindingVersion);
    return outcome;
}

Result<std::shared_ptr<Model>> Model::load(const std::string &path) {
    if (auto mismatch = check_native_version()) return *mismatch;
    // c_str() would end at an embedded NUL and the engine would open a shorter path than the
    // caller gave.
    if (auto at = nul_in(path)) return Error::interior_nul(*at);
    auralith_model_params params;
    auralith_model_params_init(&params);
    auralith_model *handle = nullptr;
    const auralith_status status = auralith_model_load_file(path.c_str(), &params, &handle);
    if (status != AURALITH_STATUS_OK) return Error::from_status(status, "load " + path);
    return std::shared_ptr<Model>(new Model(handle));
}

Model::~Model() { auralith_model_free(handle_); }

Result<Session> Session::create(std::shared_ptr<Model> model) {
    if (!model) return Error(ErrorKind::InvalidArgument, "session init: no model");
    auralith_session_params params;
    auralith_session_params_init(&params);
    auralith_session *handle = nullptr;
    const auralith_status status = auralith_session_init(model->handle(), &params, &handle);
    if (status != AURALITH_STATUS_OK) return Error::from_status(status, "session init");
    // The flag lives on the heap because the engine keeps its address: a Session can be moved
    // while the flag stays where it is.
    auto cancel = std::make_unique<std::atomic<bool>>(false);
    const auto asked = [](void *flag) { return static_cast<std::atomic<bool> *>(flag)->load(); };
    if (const auralith_status s = auralith_session_set_abort_callback(handle, asked, cancel.get())) {
        // No Session owns the handle yet, so it has to be freed by hand here.
        auralith_session_free(handle);
        return Error::from_status(s, "session init");
    }
    return Session(std::move(model), handle, std::move(cancel));
}

// Only raises the flag; the engine sees it when it next asks the abort callback, and the run then
// ends as Aborted. A call made before run() starts has no effect, since run() clears the flag
// first. A moved-from session has no flag and ignores the call.
void Session::cancel() {
    if (cancel_) cancel_->store(true);
}

Session::~Session() {
    // The session goes first: it runs on the model the reference keeps alive.
    auralith_session_free(handle_);
    // cancel_ is destroyed after this body, so the flag the abort callback reads outlasts the
    // engine session.
    handle_ = nullptr;
    model_.reset();
}

Session::Session(Session &&other) noexcept
    : model_(std::move(other.model_)),
      handle_(std::exchange(other.handle_, nullptr)),
      cancel_(std::move(other.cancel_)) {}

Session &Session::operator=(Session &&other) noexcept {
    if (this != &other) {
        // The old session must go before the next lines replace the model and the flag it uses, as
        // this may hold the last reference to that model. Without the self check, assigning a
        // session to itself would free the handle it goes on holding.
        auralith_session_free(handle_);
        model_ = std::move(other.model_);
        handle_ = std::exchange(other.handle_, nullptr);
        cancel_ = std::move(other.cancel_);
    }
    return *this;
}

Result<Transcript> Session::run(std::span<const float> samples, const RunOptions &o) {
    // The three members move together, so this test also covers the use of cancel_ below.
    if (!handle_ || !model_) return Error(ErrorKind::InvalidArgument, "run: the session was moved from");
    // Before the model's lock: a cancel while this run waits for it counts.
    cancel_->store(false);
    auralith_run_params params;
    auralith_run_params_init(&params);
    params.task = o.task;
    params.timestamps = o.timestamps;
    params.pnc = o.pnc;
    params.itn = o.itn;
    params.diarize = o.diarize;
    params.keep_special_tokens = o.keep_special_tokens ? 1 : 0;
    params.n_speculative_tokens = o.speculative_tokens;

    // Checked in the order the options are converted; the strings stay owned here.
    const std::optional<std::string> *singles[] = {&o.language, &o.target_language};
    for (const auto *text : singles) {
        if (*text) {
            if (auto at = nul_in(**text)) return Error::interior_nul(*at);
        }
    }
    if (o.whisper && o.whisper->initial_prompt) {
        if (auto at = nul_in(*o.whisper->initial_prompt)) return Error::interior_nul(*at);
    }
    for (const std::string &term : o.vocabulary) {
        if (auto at = nul_in(term)) return Error::interior_nul(*at);
    }
    for (const auto *text : {&o.prompt, &o.prefix}) {
        if (*text) {
            if (auto at = nul_in(**text)) return Error::interior_nul(*at);
        }
    }
    // n_vocabulary is a 32-bit signed count: 2,147,483,648 terms would turn negative in the cast
    // below. The sample count has the same limit.
    if (o.vocabulary.size() > size_t(INT32_MAX)) {
        return Error(ErrorKind::InvalidArgument, "vocabulary has " + std::to_string(o.vocabulary.size()) +
                                                     " terms, which exceeds the largest 32-bit signed integer");
    }
    if (samples.size() > size_t(INT32_MAX)) {
        return Error(ErrorKind::InvalidArgument, "audio has " + std::to_string(samples.size()) +
                                                     " samples, which exceeds the largest 32-bit signed integer");
    }
    // Holds pointers into o.vocabulary, so neither may change until the engine returns. data() is
    // taken only after the last push_back, which could otherwise move the array.
    std::vector<const char *> terms;
    terms.reserve(o.vocabulary.size());
    for (const std::string &term : o.vocabulary) terms.push_back(term.c_str());
    params.language = o.language ? o.language->c_str() : nullptr;
    params.target_language = o.target_language ? o.target_language->c_str() : nullptr;
    params.vocabulary = terms.empty() ? nullptr : terms.data();
    params.n_vocabulary = int32_t(terms.size());
    params.prompt = o.prompt ? o.prompt->c_str() : nullptr;
    params.prefix = o.prefix ? o.prefix->c_str() : nullptr;

    // Declared outside the if because params.ext points to it until auralith_run returns.
    auralith_whisper_run_ext ext;
    if (o.whisper) {
        const WhisperOptions &w = *o.whisper;
        auralith_whisper_run_ext_init(&ext);
        if (w.initial_prompt) ext.initial_prompt = w.initial_prompt->c_str();
        // Tests whether the option is present, not its value: an explicit 0 is passed on, and an
        // unset option keeps the default from _init.
        if (w.temperature) ext.temperature = *w.temperature;
        if (w.temperature_step) ext.temperature_step = *w.temperature_step;
        if (w.compression_ratio_threshold) ext.compression_ratio_threshold = *w.compression_ratio_threshold;
        if (w.logprob_threshold) ext.logprob_threshold = *w.logprob_threshold;
        if (w.no_speech_threshold) ext.no_speech_threshold = *w.no_speech_threshold;
        if (w.max_prompt_tokens) ext.max_prompt_tokens = *w.max_prompt_tokens;
        if (w.seed) ext.seed = *w.seed;
        if (w.max_initial_timestamp) ext.max_initial_timestamp = *w.max_initial_timestamp;
        if (w.condition_on_prev_tokens) ext.condition_on_prev_tokens = *w.condition_on_prev_tokens ? 1 : 0;
        params.ext = &ext;
    }

    auralith_status status;
    {
        // Held for the whole run, so sessions of one model take turns here. The stream flag is
        // read under the same lock, and an active stream refuses the run at once instead of making
        // it wait.
        std::lock_guard<std::mutex> lock(model_->lock_);
        if (model_->stream_active_) {
            return Error(ErrorKind::ModelBusy, "a stream is active on this model; finish or drop it before run()");
        }
        status = auralith_run(handle_, samples.data(), int(samples.size()), &params);
    }
    // Read after the lock is released: the result belongs to this session, not to the model.
    if (status == AURALITH_STATUS_OK) return read_transcript(handle_);
    Error error = Error::from_status(status, "run");
    // These three statuses leave what the run had produced, while other failures leave no result.
    // The call still returns an Error, with the partial transcript attached to it.
    if (status == AURALITH_STATUS_ABORTED || status == AURALITH_STATUS_TRUNCATED ||
        status == AURALITH_STATUS_REPETITION) {
        error.set_partial(read_transcript(handle_));
    }
    return error;
}

}  // namespace auralith::binding
