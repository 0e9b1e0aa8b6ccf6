// Sessions, the run entry with its checks, and the result accessors.
#include "runtime/session.h"

#include <cfloat>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <exception>

#include "model/model.h"
#include "model/records.h"
#include "runtime/backend_set.h"
#include "runtime/graph_step.h"
#include "runtime/guard.h"
#include "runtime/threads.h"
#include "text/prompt_text.h"

namespace auralith {
namespace {

constexpr char kRun[] = "auralith_run";

bool has_feature(const auralith_model *model, uint64_t bit) { return model && (model->caps.features & bit) != 0; }

// Gives a printable name even when the model, its arch or the name is null or empty, so the result
// can go straight to a %s.
const char *arch_name(const auralith_model *model) {
    return model && model->arch && model->arch->name && *model->arch->name ? model->arch->name : "(unknown)";
}

// Orders the granularities from none to finest, so that support is compared by rank and not by the
// enum's own numbers. Any other value, AUTO included, gives -1, which is below even NONE.
int timestamp_rank(int32_t value) {
    switch (value) {
        case AURALITH_TIMESTAMPS_NONE:
            return 0;
        case AURALITH_TIMESTAMPS_SEGMENT:
            return 1;
        case AURALITH_TIMESTAMPS_WORD:
            return 2;
        case AURALITH_TIMESTAMPS_TOKEN:
            return 3;
        default:
            return -1;
    }
}

// The match is exact and case-sensitive; null entries in the list are skipped.
bool listed(const char *const *list, int32_t n, const char *text) {
    for (int32_t i = 0; i < n; ++i) {
        if (list[i] && std::strcmp(list[i], text) == 0) return true;
    }
    return false;
}

// Logs the reason and hands the status back, so a check can refuse in one return statement.
auralith_status reject(const char *text, auralith_status status) {
    auralith_log(AURALITH_LOG_ERROR, "auralith_run: %s", text);
    return status;
}

bool given(const char *text) { return text && *text; }

}  // namespace

// end_run leaves the compute pool in place between runs, so it is released here with the session.
// The scheduler and context are released here too, for a session that goes away without end_run
// having done it.
SessionCore::~SessionCore() {
    release_sched_and_ctx(run_sched, run_ctx);
    release_compute_pool(*this);
}

void destroy_utterance_result(UtteranceResult &result) { result = UtteranceResult{}; }

// Pairs are stored as "source>target", so "en" and "de" are looked up as "en>de". A model without
// a pair list allows everything; one with a list refuses a pair that lacks either side.
bool translation_pair_allowed(const auralith_model *model, const char *language, const char *target) {
    if (!model || model->translation_pairs.empty()) return true;
    if (!given(language) || !given(target)) return false;
    const std::string pair = std::string(language) + ">" + target;
    for (const std::string &p : model->translation_pairs) {
        if (p == pair) return true;
    }
    return false;
}

// Returns at the first rule broken and changes neither the session nor the parameters. Expects the
// caller's original wishes: auralith_run calls it before unsupported prompting is dropped, so the
// vocabulary and prompt are judged as they were passed.
auralith_status validate_run_params(const auralith_session *session, const auralith_run_params &p) {
    const auralith_model *model = session ? session->model : nullptr;
    if (!model) return AURALITH_STATUS_NOT_IMPLEMENTED;
    const auralith_capabilities &caps = model->caps;
    // The unsigned cast lets one comparison cover both ends of the range: -1 becomes 4,294,967,295
    // and is refused like any value that is too large.
    if (uint32_t(p.task) > 2 || uint32_t(p.timestamps) > 4 || uint32_t(p.pnc) > 2 || uint32_t(p.itn) > 2 ||
        uint32_t(p.diarize) > 2) {
        return AURALITH_STATUS_INVALID_ARGUMENT;
    }
    // A finer model satisfies a coarser request: with WORD (rank 2), SEGMENT (1) passes and TOKEN
    // (3) is refused. AUTO has no rank of its own and must skip the comparison.
    if (p.timestamps != AURALITH_TIMESTAMPS_AUTO &&
        timestamp_rank(caps.timestamp_granularity) < timestamp_rank(p.timestamps)) {
        return AURALITH_STATUS_UNSUPPORTED_TIMESTAMPS;
    }
    // An empty language asks for none, as an empty prompt does.
    if (given(p.language) && caps.n_languages > 0 && caps.languages &&
        !listed(caps.languages, caps.n_languages, p.language)) {
        return AURALITH_STATUS_UNSUPPORTED_LANGUAGE;
    }
    if (p.task == AURALITH_TASK_TRANSLATE && p.target_language) {
        if (caps.n_target_languages > 0 && caps.target_languages &&
            !listed(caps.target_languages, caps.n_target_languages, p.target_language)) {
            return AURALITH_STATUS_UNSUPPORTED_LANGUAGE;
        }
        // Without a source language there is no pair to look up, so the target list above decides
        // alone, even for a model that restricts its pairs.
        if (given(p.language) && !translation_pair_allowed(model, p.language, p.target_language)) {
            return AURALITH_STATUS_UNSUPPORTED_LANGUAGE;
        }
    }
    // A null array is accepted as long as the count is zero.
    if (p.n_vocabulary < 0 || (p.n_vocabulary > 0 && !p.vocabulary)) {
        return reject("vocabulary is NULL or n_vocabulary is negative", AURALITH_STATUS_INVALID_ARGUMENT);
    }
    // Each entry must be non-null before reject_control_tokens hands it to the tokenizer check.
    for (int32_t i = 0; i < p.n_vocabulary; ++i) {
        if (!p.vocabulary[i]) return reject("vocabulary has a NULL entry", AURALITH_STATUS_INVALID_ARGUMENT);
    }
    // Outside the instruct task a supported prefix is the last thing to check, so this may return
    // early. An instruct run with a prefix falls through and is refused at the end.
    if (given(p.prefix) && p.task != AURALITH_TASK_INSTRUCT) {
        if (has_feature(model, FEATURE_TRANSCRIPT_PREFIX)) return AURALITH_STATUS_OK;
        return reject("this model does not support a transcript prefix (AURALITH_FEATURE_TRANSCRIPT_PREFIX)",
                      AURALITH_STATUS_INVALID_ARGUMENT);
    }
    if (p.task != AURALITH_TASK_INSTRUCT) return AURALITH_STATUS_OK;
    if (!has_feature(model, FEATURE_INSTRUCT)) {
        return reject("this model does not support AURALITH_TASK_INSTRUCT (AURALITH_FEATURE_INSTRUCT)",
                      AURALITH_STATUS_UNSUPPORTED_TASK);
    }
    if (!given(p.prompt)) {
        return reject("AURALITH_TASK_INSTRUCT requires a non-empty prompt", AURALITH_STATUS_INVALID_ARGUMENT);
    }
    // Tested by pointer alone, so an empty target language is refused as well, while an empty
    // prefix below passes.
    if (p.target_language) {
        return reject("AURALITH_TASK_INSTRUCT does not take a target_language", AURALITH_STATUS_INVALID_ARGUMENT);
    }
    // Relies on the enum placing NONE and AUTO below the granularities that are refused here.
    if (p.timestamps > AURALITH_TIMESTAMPS_AUTO) {
        return reject("AURALITH_TASK_INSTRUCT supports timestamps NONE or AUTO only", AURALITH_STATUS_INVALID_ARGUMENT);
    }
    if (given(p.prefix)) {
        return reject("a transcript prefix is not supported with AURALITH_TASK_INSTRUCT",
                      AURALITH_STATUS_INVALID_ARGUMENT);
    }
    return AURALITH_STATUS_OK;
}

// Only warns: the parameters stay as they are and the run goes on. It comes after
// validate_run_params, which has limited the three controls to 0, 1 and 2.
void warn_unsupported_controls(const auralith_model *model, const auralith_run_params &p) {
    if (!model) return;
    struct Control {
        int32_t value;
        uint64_t bit;
        const char *key;
        const char *what;
        const char *feature;
    } controls[] = {
        {p.pnc, FEATURE_PNC, "pnc", "pnc control", "AURALITH_FEATURE_PNC"},
        {p.itn, FEATURE_ITN, "itn", "itn control", "AURALITH_FEATURE_ITN"},
        {p.diarize, FEATURE_DIARIZATION, "diarize", "diarization control", "AURALITH_FEATURE_DIARIZATION"},
    };
    const char *variant = model->variant.empty() ? "(unknown)" : model->variant.c_str();
    for (const Control &c : controls) {
        // Zero means the caller made no request, so there is nothing to warn about; of the other
        // two values, 2 prints as ON and 1 as OFF.
        if (c.value == 0 || has_feature(model, c.bit)) continue;
        char line[512];
        std::snprintf(line, sizeof line,
                      "auralith_run: caller requested %s=%s but model '%s' (variant '%s') does not support %s; "
                      "output will use the model's default behavior. Use auralith_model_supports(model, %s) to "
                      "pre-check.",
                      c.key, c.value == 2 ? "ON" : "OFF", arch_name(model), variant, c.what, c.feature);
        auralith_log(AURALITH_LOG_WARN, "%s", line);
    }
}

// Edits the run's private copy of the parameters, so the caller's record keeps its values. It must
// follow validate_run_params, which needs the original prompt to enforce the instruct rules, and
// precede reject_control_tokens, so that text about to be ignored cannot refuse a run.
void drop_unsupported_prompting(const auralith_model *model, auralith_run_params &p) {
    if (p.n_vocabulary > 0 && !has_feature(model, FEATURE_VOCABULARY)) {
        auralith_log(AURALITH_LOG_WARN,
                     "auralith_run: model '%s' does not support vocabulary; ignoring %d term(s). Use "
                     "auralith_model_supports(model, AURALITH_FEATURE_VOCABULARY) to pre-check.",
                     arch_name(model), p.n_vocabulary);
        p.vocabulary = nullptr;
        p.n_vocabulary = 0;
    }
    // Empty strings become null without a warning, here and for the prefix and language below, so
    // later code can test the pointer alone.
    if (p.prompt && !*p.prompt) {
        p.prompt = nullptr;
    } else if (p.prompt && p.task != AURALITH_TASK_INSTRUCT && !has_feature(model, FEATURE_CONTEXT_PROMPT)) {
        auralith_log(AURALITH_LOG_WARN,
                     "auralith_run: model '%s' has no context-prompt slot; ignoring prompt. Use "
                     "auralith_model_supports(model, AURALITH_FEATURE_CONTEXT_PROMPT) to pre-check, or "
                     "AURALITH_TASK_INSTRUCT on models with AURALITH_FEATURE_INSTRUCT.",
                     arch_name(model));
        p.prompt = nullptr;
    }
    if (p.prefix && !*p.prefix) p.prefix = nullptr;
    if (p.language && !*p.language) p.language = nullptr;
}

// Checks the caller's text that is left after dropping, and stops at the first refusal. A model
// without a tokenizer has nothing to check against and passes.
auralith_status reject_control_tokens(const auralith_model *model, const auralith_run_params &p) {
    const Tokenizer *tok = model ? model->tokenizer() : nullptr;
    if (!tok) return AURALITH_STATUS_OK;
    for (int32_t i = 0; i < p.n_vocabulary; ++i) {
        if (auralith_status s = tokenizer_check_control_tokens(*tok, p.vocabulary[i], "vocabulary")) return s;
    }
    if (p.prompt) {
        if (auralith_status s = tokenizer_check_control_tokens(*tok, p.prompt, "prompt")) return s;
    }
    if (p.prefix) {
        if (auralith_status s = tokenizer_check_control_tokens(*tok, p.prefix, "prefix")) return s;
    }
    return AURALITH_STATUS_OK;
}

// Empties the result and the stream's text and counters. It does not touch batch_results,
// stream_state, the timings or the abort flags, which auralith_run resets itself. Pointers that
// the result accessors gave out earlier are no longer valid after this.
void clear_result(auralith_session *s) {
    if (!s) return;
    s->tokens.clear();
    s->words.clear();
    s->segments.clear();
    s->speaker_turns.clear();
    s->text.clear();
    s->raw_text.clear();
    s->language.clear();
    s->code = 0;
    s->has_result = false;
    s->stream_revision = 0;
    s->stable_token_count = s->stable_segment_count = s->stable_word_count = 0;
    s->stream_received_us = s->stream_committed_us = 0;
    s->stream_agreement = 0;
    s->stream_text.clear();
    s->stream_pending.clear();
    s->stream_finished.clear();
}

bool finite_samples(const float *samples, int64_t n) {
    for (int64_t i = 0; i < n; ++i) {
        // Written as a negated comparison so that NaN is caught too: comparing NaN is false, and
        // the negation turns that into a refusal. Infinity fails because it exceeds FLT_MAX.
        if (!(std::fabs(samples[i]) <= FLT_MAX)) return false;
    }
    return true;
}

// Frees what a single run needed and leaves the result alone, so the caller can still read it
// afterwards.
void end_run(SessionCore *session) {
    if (!session) return;
    release_sched_and_ctx(session->run_sched, session->run_ctx);
    session->run_threads = 0;
    session->reset_run_state();
}

}  // namespace auralith

using namespace auralith;

namespace {

// The record copies: clear what the caller's size covers of ours, then fill.
template <class T>
auralith_status copy_out(T *out, uint64_t min_size, const T &filled) {
    // The caller's record starts with its 64-bit size, read by memcpy before anything is written.
    // The smaller of that size and sizeof(T) is copied: for a 48-byte T, a caller size of 40
    // receives 40 bytes, and a size of 64 receives 48 with the last 16 untouched. The caller's
    // size is written back unchanged.
    if (!out) return AURALITH_STATUS_INVALID_ARGUMENT;
    uint64_t size = 0;
    std::memcpy(&size, out, sizeof size);
    if (size < min_size) return AURALITH_STATUS_BAD_STRUCT;
    T copy = filled;
    copy.struct_size = size;
    std::memcpy(static_cast<void *>(out), &copy, size < sizeof(T) ? size_t(size) : sizeof(T));
    return AURALITH_STATUS_OK;
}

// Without a finished result no index is valid, whatever the vectors hold.
bool in_range(const auralith_session *s, int index, size_t count) {
    return s && s->has_result && index >= 0 && size_t(index) < count;
}

int count_of(const auralith_session *s, size_t n) { return s && s->has_result ? int(n) : 0; }

}  // namespace

extern "C" {

// On any failure *out ends up null, provided out itself is not. The arguments and the model's role
// are checked before the family's init_context is looked up and called.
auralith_status auralith_session_init(auralith_model *model, const auralith_session_params *params,
                                      auralith_session **out) {
    if (!out) return AURALITH_STATUS_INVALID_ARGUMENT;
    *out = nullptr;
    if (!model) return AURALITH_STATUS_INVALID_ARGUMENT;
    if (!(model->roles & ROLE_ASR)) return AURALITH_STATUS_ROLE_UNSUPPORTED;
    auralith_session_params copy;
    if (!copy_caller_record(params, AURALITH_SESSION_PARAMS_MIN_SIZE, &auralith_session_params_init, copy)) {
        return AURALITH_STATUS_BAD_STRUCT;
    }
    // n_ctx is examined only when the recorded size is at least 20 bytes; a shorter record is not
    // refused on its account.
    if (copy.n_threads < 0 || uint32_t(copy.precision) > 2 || (copy.struct_size >= 20 && copy.n_ctx < 0)) {
        return AURALITH_STATUS_INVALID_ARGUMENT;
    }
    if (!model->arch || !model->arch->init_context) return AURALITH_STATUS_NOT_IMPLEMENTED;
    // Done on the copy before init_context sees it, so the family works with the capped count.
    copy.n_threads = capped_thread_request(copy.n_threads);
    // Families read the private copy, never the caller's memory.
    const auralith_status status =
        guarded("auralith_session_init", [&] { return model->arch->init_context(model, &copy, out); });
    // The family may have stored a session before it failed or threw, so whatever is in *out is
    // freed before the pointer is cleared. auralith_session_free accepts null.
    if (status != AURALITH_STATUS_OK) {
        auralith_session_free(*out);
        *out = nullptr;
    }
    return status;
}

void auralith_session_free(auralith_session *session) {
    if (!session) return;
    // Read before the delete, since the session's fields are gone afterwards. The session is
    // destroyed first, while its model still exists; a model it does not own is left alone.
    auralith_model *owned = session->owns_model ? session->model : nullptr;
    try {
        delete session;
        auralith_model_free(owned);
    } catch (const std::exception &e) {
        auralith_log(AURALITH_LOG_WARN, "%s: caught backend exception during teardown: %s", "auralith_session_free",
                     e.what());
    } catch (...) {
        auralith_log(AURALITH_LOG_WARN, "%s: caught unknown backend exception during teardown",
                     "auralith_session_free");
    }
}

auralith_status auralith_session_set_abort_callback(auralith_session *session, auralith_abort_callback callback,
                                                    void *user_data) {
    if (!session) return AURALITH_STATUS_INVALID_ARGUMENT;
    const SessionClaim claim(session);
    // The callback and its data are changed only while the claim is held, so a session claimed by
    // a run reports busy and keeps its current pair.
    if (!claim.held()) return AURALITH_STATUS_SESSION_BUSY;
    session->abort_callback = callback;
    // Removing the callback also drops its data, so no stale pointer stays in the session.
    session->abort_user_data = callback ? user_data : nullptr;
    return AURALITH_STATUS_OK;
}

// Claims the session, clears old results, copies the parameters, checks and trims the copy, then
// calls the family's run hook. A refusal before the EndRun guard returns without end_run, as
// nothing has been started yet; after it, every way out passes through end_run.
auralith_status auralith_run(auralith_session *session, const float *samples, int n,
                             const auralith_run_params *params) {
    if (!session) return AURALITH_STATUS_INVALID_ARGUMENT;
    const SessionClaim claim(session);
    if (!claim.held()) return AURALITH_STATUS_SESSION_BUSY;
    // A refused run leaves no result, as a failed one does: what a caller
    // reads after any call is that call's.
    session->batch_results.clear();
    // With stream_state 1 the run is refused further down, and the result of the stream in
    // progress must survive that refusal.
    if (session->stream_state != 1) clear_result(session);
    // The sign of n is tested first, so the sample scan is reached only with a non-null buffer and
    // a positive length.
    if (!samples || n <= 0 || !finite_samples(samples, n)) return AURALITH_STATUS_INVALID_ARGUMENT;
    auralith_run_params p;
    if (!copy_caller_record(params, AURALITH_RUN_PARAMS_MIN_SIZE, &auralith_run_params_init, p)) {
        return AURALITH_STATUS_BAD_STRUCT;
    }
    if (session->stream_state == 1) return AURALITH_STATUS_INVALID_ARGUMENT;

    // The parameter checks, the hooks and the run itself sit inside the guard, so an exception
    // from any of them becomes a status. By the time it is caught, unwinding has already run
    // EndRun if the run had begun.
    return guarded(kRun, [&]() -> auralith_status {
        auralith_model *model = session->model;
        bool checks = model != nullptr;
        // The extension is read in two steps: its size at offset 0, then its tag at offset 8 only
        // once the size is known to cover the header. memcpy avoids any alignment demand on the
        // caller's pointer. An arch without accepts_ext refuses every extension.
        if (p.ext && model && model->arch) {
            auralith_ext_header head;
            std::memcpy(&head.struct_size, p.ext, sizeof head.struct_size);
            if (head.struct_size < AURALITH_EXT_HEADER_SIZE) return AURALITH_STATUS_BAD_STRUCT;
            std::memcpy(&head.tag, static_cast<const unsigned char *>(p.ext) + 8, sizeof head.tag);
            if (!model->arch->accepts_ext || !model->arch->accepts_ext(model, 0, head.tag)) {
                return AURALITH_STATUS_INVALID_ARGUMENT;
            }
        }
        // The order matters: validation sees the original request, warnings follow, unsupported
        // prompting is dropped, and only the remaining text is checked for control tokens. pre_run
        // comes last and so receives the trimmed parameters; it can still refuse the run.
        if (checks) {
            if (auralith_status s = validate_run_params(session, p)) return s;
            warn_unsupported_controls(model, p);
            if (p.task == AURALITH_TASK_TRANSLATE && !model->caps.translate) return AURALITH_STATUS_UNSUPPORTED_TASK;
            drop_unsupported_prompting(model, p);
            if (auralith_status s = reject_control_tokens(model, p)) return s;
            if (model->arch && model->arch->pre_run) {
                if (auralith_status s = model->arch->pre_run(session, &p)) return s;
            }
        }
        clear_result(session);
        // Must be false before the run hook starts, because the final status depends on it: a flag
        // left from an earlier run would turn an ordinary failure into ABORTED.
        session->aborted = false;
        session->truncated = false;
        session->repetition = false;
        session->stream_state = 0;
        session->t_features_us = session->t_encoder_us = session->t_decoder_us = 0;
        // Calls end_run on every exit below, exceptions included. The returned status is worked
        // out before the destructor runs, so the aborted flag is read before end_run resets the
        // run state.
        struct EndRun {
            auralith_session *s;
            ~EndRun() { end_run(s); }
        } finish{session};
        if (!model || !model->arch || !model->arch->run) return AURALITH_STATUS_NOT_IMPLEMENTED;
        // An aborted flag replaces a failure status only; a run that still returns OK keeps OK.
        const auralith_status status = model->arch->run(session, samples, n, &p);
        // A stop inside a computation surfaces from the backend as its failure.
        return status != AURALITH_STATUS_OK && session->aborted ? AURALITH_STATUS_ABORTED : status;
    });
}

// Converts the stored microseconds to milliseconds, so 12,500 us becomes 12.5. The load time comes
// from the model and is the same for all its sessions, while the other three are reset by
// auralith_run. Only these four fields are written.
auralith_status auralith_session_timings(const auralith_session *session, auralith_timings *out) {
    if (!session || !out) return AURALITH_STATUS_INVALID_ARGUMENT;
    uint64_t size = 0;
    std::memcpy(&size, out, sizeof size);
    if (size < AURALITH_TIMINGS_MIN_SIZE) return AURALITH_STATUS_BAD_STRUCT;
    out->load_ms = session->model ? float(double(session->model->load_time_us) / 1000.0) : 0.0f;
    out->frontend_ms = float(double(session->t_features_us) / 1000.0);
    out->encoder_ms = float(double(session->t_encoder_us) / 1000.0);
    out->decoder_ms = float(double(session->t_decoder_us) / 1000.0);
    return AURALITH_STATUS_OK;
}

// The text belongs to the session and is valid until the result is cleared or the session is
// freed. Without a result the accessors give an empty string, not null.
const char *auralith_result_text(const auralith_session *s) { return s && s->has_result ? s->text.c_str() : ""; }
const char *auralith_result_raw_text(const auralith_session *s) {
    return s && s->has_result ? s->raw_text.c_str() : "";
}
const char *auralith_result_language(const auralith_session *s) {
    return s && s->has_result ? s->language.c_str() : "";
}
int auralith_result_kind(const auralith_session *s) { return s && s->has_result ? s->code : 0; }
// The size is an argument, evaluated before count_of can test s, so the pointer needs its own null
// test here.
int auralith_result_segment_count(const auralith_session *s) { return count_of(s, s ? s->segments.size() : 0); }
int auralith_result_word_count(const auralith_session *s) { return count_of(s, s ? s->words.size() : 0); }
int auralith_result_token_count(const auralith_session *s) { return count_of(s, s ? s->tokens.size() : 0); }
int auralith_result_speaker_turn_count(const auralith_session *s) {
    return count_of(s, s ? s->speaker_turns.size() : 0);
}

// An index out of range is not an error: the record comes back zeroed, with a null text, and the
// status is OK. Callers must compare the index with the segment count. Failure is reported only
// for a null out or a size that is too small.
auralith_status auralith_result_segment(const auralith_session *s, int index, auralith_segment *out) {
    auralith_segment r;
    std::memset(&r, 0, sizeof r);
    if (in_range(s, index, s ? s->segments.size() : 0)) {
        const SegmentItem &item = s->segments[size_t(index)];
        r.t0_ms = item.t0_ms;
        r.t1_ms = item.t1_ms;
        r.first_word = item.first_word;
        r.n_words = item.n_words;
        r.first_token = item.first_token;
        r.n_tokens = item.n_tokens;
        // Borrowed from the session's item and not copied, so it lasts no longer than the result
        // does.
        r.text = item.text.c_str();
        r.speaker = item.speaker;
    }
    return copy_out(out, AURALITH_SEGMENT_MIN_SIZE, r);
}

// Follows the segment accessor's rules, including the zeroed record for a bad index.
auralith_status auralith_result_word(const auralith_session *s, int index, auralith_word *out) {
    auralith_word r;
    std::memset(&r, 0, sizeof r);
    if (in_range(s, index, s ? s->words.size() : 0)) {
        const WordItem &item = s->words[size_t(index)];
        r.t0_ms = item.t0_ms;
        r.t1_ms = item.t1_ms;
        r.segment = item.segment;
        r.first_token = item.first_token;
        r.n_tokens = item.n_tokens;
        r.text = item.text.c_str();
    }
    return copy_out(out, AURALITH_WORD_MIN_SIZE, r);
}

auralith_status auralith_result_token(const auralith_session *s, int index, auralith_token *out) {
    auralith_token r;
    // Zeroed first so that a bad index yields a null piece and zero times instead of indeterminate
    // values.
    std::memset(&r, 0, sizeof r);
    if (in_range(s, index, s ? s->tokens.size() : 0)) {
        const TokenItem &item = s->tokens[size_t(index)];
        r.id = item.id;
        r.score = item.score;
        r.t0_ms = item.t0_ms;
        r.t1_ms = item.t1_ms;
        r.segment = item.segment;
        r.word = item.word;
        r.piece = item.piece.c_str();
    }
    return copy_out(out, AURALITH_TOKEN_MIN_SIZE, r);
}

// The record holds no pointer into the session's strings, so a filled copy stays usable after the
// result is cleared.
auralith_status auralith_result_speaker_turn(const auralith_session *s, int index, auralith_speaker_turn *out) {
    auralith_speaker_turn r;
    std::memset(&r, 0, sizeof r);
    if (in_range(s, index, s ? s->speaker_turns.size() : 0)) {
        const SpeakerTurnItem &item = s->speaker_turns[size_t(index)];
        r.t0_ms = item.t0_ms;
        r.t1_ms = item.t1_ms;
        r.speaker = item.speaker;
        r.score = item.score;
    }
    return copy_out(out, AURALITH_SPEAKER_TURN_MIN_SIZE, r);
}

}  // extern "C"
