// Session bases, the result storage that families fill, and the run helpers.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "auralith.h"
#include "runtime/kept_pool.h"

struct ggml_backend_sched;
struct ggml_context;

namespace auralith {

struct TokenItem {
    int32_t id = 0;
    std::string piece;
    float score = 0.0f;
    int64_t t0_ms = 0;
    int64_t t1_ms = 0;
    int32_t segment = 0;
    int32_t word = -1;
};

struct WordItem {
    std::string text;
    int64_t t0_ms = 0;
    int64_t t1_ms = 0;
    int32_t segment = 0;
    int32_t first_token = 0;
    int32_t n_tokens = 0;
};

struct SegmentItem {
    std::string text;
    int64_t t0_ms = 0;
    int64_t t1_ms = 0;
    int32_t first_word = 0;
    int32_t n_words = 0;
    int32_t first_token = 0;
    int32_t n_tokens = 0;
    int32_t speaker = 0;
};

struct SpeakerTurnItem {
    int64_t t0_ms = 0;
    int64_t t1_ms = 0;
    int32_t speaker = 0;
    float score = 0.0f;
};

struct UtteranceResult {
    std::vector<TokenItem> tokens;
    std::vector<WordItem> words;
    std::vector<SegmentItem> segments;
    std::vector<SpeakerTurnItem> speaker_turns;
    std::string text;
    std::string raw_text;
    std::string language;
    int32_t code = 0;
    bool has_result = false;
    int32_t status = 0;
    int64_t t_features_us = 0;
    int64_t t_encoder_us = 0;
    int64_t t_decoder_us = 0;
};

// Base of every session.
struct SessionCore {
    SessionCore() = default;
    SessionCore(const SessionCore &) = delete;
    SessionCore &operator=(const SessionCore &) = delete;
    virtual ~SessionCore();
    // Called after every run.
    virtual void reset_run_state() {}

    auralith_model *model = nullptr;
    int32_t n_threads = 0;
    // The default thread count of the current run, once read (0: not yet).
    int32_t run_threads = 0;
    int64_t t_features_us = 0;
    int64_t t_encoder_us = 0;
    int64_t t_decoder_us = 0;
    // Set by auralith_session_set_abort_callback; asked between chunks,
    // windows and decoder steps, and between the graph nodes of the CPU backend.
    bool (*abort_callback)(void *user_data) = nullptr;
    void *abort_user_data = nullptr;
    bool aborted = false;
    ggml_backend_sched *run_sched = nullptr;
    ggml_context *run_ctx = nullptr;
    // CPU compute threads kept for the session's life (graph_step.h).
    KeptPool compute_pool;
    // True while a call of the interface works on the session (SessionClaim).
    std::atomic<bool> in_call{false};
};

// Holds a session for one call. A second call that meanwhile reaches the
// session finds it held and is refused, instead of racing the first one over
// its scheduler, caches and result.
class SessionClaim {
public:
    explicit SessionClaim(SessionCore *s)
        : s_(s && !s->in_call.exchange(true, std::memory_order_acquire) ? s : nullptr) {}
    ~SessionClaim() {
        if (s_) s_->in_call.store(false, std::memory_order_release);
    }
    SessionClaim(const SessionClaim &) = delete;
    SessionClaim &operator=(const SessionClaim &) = delete;
    bool held() const { return s_ != nullptr; }

private:
    SessionCore *s_;
};

void destroy_utterance_result(UtteranceResult &result);

}  // namespace auralith

// Base of every transcription session.
struct auralith_session : auralith::SessionCore {
    bool owns_model = false;
    int32_t n_ctx = 0;
    int32_t precision = 0;

    std::vector<auralith::TokenItem> tokens;
    std::vector<auralith::WordItem> words;
    std::vector<auralith::SegmentItem> segments;
    std::vector<auralith::SpeakerTurnItem> speaker_turns;
    std::string text;
    std::string raw_text;
    std::vector<auralith::UtteranceResult> batch_results;
    std::string language;
    int32_t code = 0;
    bool has_result = false;
    bool truncated = false;
    bool repetition = false;

    // Stream state of the families' stream hooks; no entry point opens a stream.
    int32_t stream_state = 0;  // 1 while a stream is open: auralith_run refuses
    // Counters a stream keeps across feeds; the hooks never reset them, and
    // clear_result zeroes them all.
    int32_t stream_revision = 0;  // raised with every change of the partial result
    int32_t stable_token_count = 0;
    int32_t stable_segment_count = 0;
    int32_t stable_word_count = 0;
    int64_t stream_received_us = 0;
    int64_t stream_committed_us = 0;
    int32_t stream_agreement = 0;  // hypotheses that must agree; 0 means 3
    std::string stream_text;
    std::string stream_pending;
    std::deque<std::string> stream_finished;
};

// Role sessions: created through the role tables, not auralith_session_init.
struct auralith_diarize_session : auralith::SessionCore {
    std::vector<float> buffer;
};
struct auralith_langid_session : auralith::SessionCore {
    std::vector<float> buffer;
};
struct auralith_vad_session : auralith::SessionCore {
    std::vector<float> samples, state, scores;
};
struct auralith_turn_session : auralith::SessionCore {
    std::vector<float> samples, features, scores;
};

namespace auralith {

auralith_status validate_run_params(const auralith_session *session, const auralith_run_params &params);
void warn_unsupported_controls(const auralith_model *model, const auralith_run_params &params);
void drop_unsupported_prompting(const auralith_model *model, auralith_run_params &params);
auralith_status reject_control_tokens(const auralith_model *model, const auralith_run_params &params);
bool translation_pair_allowed(const auralith_model *model, const char *language, const char *target);
void clear_result(auralith_session *session);
void end_run(SessionCore *session);

// Every sample finite: auralith_run refuses the others.
bool finite_samples(const float *samples, int64_t n);

}  // namespace auralith
