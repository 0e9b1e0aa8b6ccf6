// Initialisers, status texts and the extension-record check.
#include "model/records.h"

#include <cstring>

namespace {

// Fills a record with zero bytes, padding included, and then stamps the size this build knows. The
// size has to go in after the memset, which would otherwise wipe it. The initialisers below start
// from this, so a default other than zero must be set after the call.
template <class T>
void clear_record(T *record) {
    std::memset(static_cast<void *>(record), 0, sizeof(T));
    record->struct_size = sizeof(T);
}

// Indexed by the status value itself, so the order here has to follow the numbering of the status
// codes. For example, entry 14 is the bad struct_size text, the status that goes with a record too
// small.
constexpr const char *kStatusTexts[] = {
    "ok",
    "invalid argument",
    "not implemented",
    "file not found",
    "gguf load error",
    "unsupported architecture",
    "unsupported variant",
    "out of memory",
    "backend error",
    "sample rate mismatch",
    "unsupported language",
    "unsupported task",
    "unsupported timestamp granularity",
    "aborted by callback",
    "caller-owned struct missing or has bad struct_size",
    "model does not support runtime PNC control (reserved; not currently returned)",
    "model does not support runtime ITN control (reserved; not currently returned)",
    "input audio too long for model context",
    "output truncated: decode hit the context/generation cap before end-of-stream",
    "output repetition: decode stopped when the output began repeating itself",
    "model does not serve the requested role",
    "input audio too short",
    "session busy: another call is working on it",
};

// Catches a text added or dropped without its counterpart, but not two texts that have changed
// places.
static_assert(sizeof(kStatusTexts) / sizeof(kStatusTexts[0]) == 23);

}  // namespace

extern "C" {

const char *auralith_status_string(int status) {
    // Negative values and values from 23 up get a fixed text, so the result is never null and can
    // go straight into a format string.
    if (status < 0 || status >= static_cast<int>(sizeof(kStatusTexts) / sizeof(kStatusTexts[0]))) {
        return "unknown status";
    }
    return kStatusTexts[status];
}

const char *auralith_version(void) { return "0.5.1"; }

void auralith_model_params_init(auralith_model_params *params) {
    if (params) clear_record(params);
}

void auralith_session_params_init(auralith_session_params *params) {
    if (params) clear_record(params);
}

// Auto timestamps and -1 speculative tokens are set by hand because zeroed memory would give them
// other values.
void auralith_run_params_init(auralith_run_params *params) {
    if (!params) return;
    clear_record(params);
    params->timestamps = AURALITH_TIMESTAMPS_AUTO;
    params->n_speculative_tokens = -1;
}

// The tag is what check_ext_record compares, so a record that skips this initialiser has to set
// both its size and its tag by itself. Passed as init to copy_caller_record, these values also
// stand in for the fields that a shorter caller's record does not reach.
void auralith_whisper_run_ext_init(auralith_whisper_run_ext *ext) {
    if (!ext) return;
    clear_record(ext);
    ext->tag = AURALITH_WHISPER_RUN_EXT_TAG;
    ext->max_prompt_tokens = 223;
    ext->temperature_step = 0.2f;
    ext->compression_ratio_threshold = 2.4f;
    ext->logprob_threshold = -1.0f;
    ext->no_speech_threshold = 0.6f;
    ext->max_initial_timestamp = 1.0f;
}

void auralith_timings_init(auralith_timings *timings) {
    if (timings) clear_record(timings);
}

void auralith_segment_init(auralith_segment *segment) {
    if (segment) clear_record(segment);
}

void auralith_word_init(auralith_word *word) {
    if (word) clear_record(word);
}

void auralith_token_init(auralith_token *token) {
    if (token) clear_record(token);
}

void auralith_speaker_turn_init(auralith_speaker_turn *turn) {
    if (turn) clear_record(turn);
}

}  // extern "C"

namespace auralith {

// The size is read first and must cover the header before the tag at byte 8 is touched, so a tiny
// record is not read past its end. The tag is compared before min_size: a record of another family
// that is also too short is answered as an invalid argument, not as a bad struct. Copying with
// memcpy avoids any demand on the caller's alignment.
auralith_status check_ext_record(const void *record, uint32_t tag, uint64_t min_size) {
    if (!record) return AURALITH_STATUS_OK;
    auralith_ext_header header;
    std::memcpy(&header.struct_size, record, sizeof(header.struct_size));
    if (header.struct_size < AURALITH_EXT_HEADER_SIZE) return AURALITH_STATUS_BAD_STRUCT;
    std::memcpy(&header.tag, static_cast<const unsigned char *>(record) + 8, sizeof(header.tag));
    if (header.tag != tag) return AURALITH_STATUS_INVALID_ARGUMENT;
    if (header.struct_size < min_size) return AURALITH_STATUS_BAD_STRUCT;
    return AURALITH_STATUS_OK;
}

}  // namespace auralith
