/*
 * Auralith speech engine: the flat C interface.
 *
 * Every caller-owned record begins with its size in bytes (struct_size). Fill a
 * record with its _init function, then change what you need; an entry point
 * rejects a record smaller than its minimum size with
 * AURALITH_STATUS_BAD_STRUCT and reads only the part it knows, so callers built
 * against older or newer versions of this header keep working.
 */
#ifndef AURALITH_H
#define AURALITH_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct auralith_model auralith_model;

/* Status codes: every entry point that can fail returns one. */
typedef int auralith_status;

enum {
    AURALITH_STATUS_OK = 0,
    AURALITH_STATUS_INVALID_ARGUMENT = 1,
    AURALITH_STATUS_NOT_IMPLEMENTED = 2,
    AURALITH_STATUS_FILE_NOT_FOUND = 3,
    AURALITH_STATUS_GGUF_LOAD_ERROR = 4,
    AURALITH_STATUS_UNSUPPORTED_ARCHITECTURE = 5,
    AURALITH_STATUS_UNSUPPORTED_VARIANT = 6,
    AURALITH_STATUS_OUT_OF_MEMORY = 7,
    AURALITH_STATUS_BACKEND_ERROR = 8,
    AURALITH_STATUS_SAMPLE_RATE_MISMATCH = 9,
    AURALITH_STATUS_UNSUPPORTED_LANGUAGE = 10,
    AURALITH_STATUS_UNSUPPORTED_TASK = 11,
    AURALITH_STATUS_UNSUPPORTED_TIMESTAMPS = 12,
    AURALITH_STATUS_ABORTED = 13, /* the abort callback stopped the call; audio it was given (a stream
                                     feed's too) was taken, only the work on it stopped */
    AURALITH_STATUS_BAD_STRUCT = 14,
    AURALITH_STATUS_PNC_UNSUPPORTED = 15, /* reserved, never returned */
    AURALITH_STATUS_ITN_UNSUPPORTED = 16, /* reserved, never returned */
    AURALITH_STATUS_AUDIO_TOO_LONG = 17,
    AURALITH_STATUS_TRUNCATED = 18,
    AURALITH_STATUS_REPETITION = 19,
    AURALITH_STATUS_ROLE_UNSUPPORTED = 20,
    AURALITH_STATUS_AUDIO_TOO_SHORT = 21,
    AURALITH_STATUS_SESSION_BUSY = 22
};

/* Never null; the text is owned by the engine. */
const char *auralith_status_string(int status);
const char *auralith_version(void);

/* Logging: one line per call, at most 1,023 characters, to standard error. */
enum { AURALITH_LOG_INFO = 1, AURALITH_LOG_WARN = 2, AURALITH_LOG_ERROR = 3, AURALITH_LOG_DEBUG = 4 };

typedef void (*auralith_log_callback)(int level, const char *text, void *user_data);

#if defined(__GNUC__) || defined(__clang__)
__attribute__((format(printf, 2, 3)))
#endif
void auralith_log(int level, const char *format, ...);

/* Installed as the log callback, silences the engine completely. */
void auralith_log_silent(int level, const char *text, void *user_data);

/* Four ASCII letters stored in reading order, as extension records carry them. */
#define AURALITH_TAG(a, b, c, d)                                                               \
    ((uint32_t)(uint8_t)(a) | ((uint32_t)(uint8_t)(b) << 8) | ((uint32_t)(uint8_t)(c) << 16) | \
     ((uint32_t)(uint8_t)(d) << 24))

/* Model parameters. backend_request holds an auralith_backend_request. */
enum auralith_backend_request {
    AURALITH_BACKEND_AUTO = 0,
    AURALITH_BACKEND_CPU = 1,
    AURALITH_BACKEND_METAL = 2,
    AURALITH_BACKEND_VULKAN = 3,
    AURALITH_BACKEND_CPU_ACCEL = 4,
    AURALITH_BACKEND_CUDA = 5,
    AURALITH_BACKEND_ROCM = 6
};

#define AURALITH_MODEL_PARAMS_MIN_SIZE 24

typedef struct auralith_model_params {
    uint64_t struct_size;
    int32_t backend_request;
    void *device_handle; /* a ggml device to use as primary, or NULL */
    uint8_t no_mmap;
} auralith_model_params;

/* Session parameters. */
#define AURALITH_SESSION_PARAMS_MIN_SIZE 16

typedef struct auralith_session_params {
    uint64_t struct_size;
    /* 0: automatic. A count above the processors the process may use is capped
       there, and each run computes on at most those that other work leaves free. */
    int32_t n_threads;
    int32_t precision; /* 0 family default, 1 float32, 2 float16 caches */
    int32_t n_ctx;     /* 0: the model's maximum; read when struct_size >= 20 */
} auralith_session_params;

/* Run parameters. */
enum { AURALITH_TASK_TRANSCRIBE = 0, AURALITH_TASK_TRANSLATE = 1, AURALITH_TASK_INSTRUCT = 2 };

enum {
    AURALITH_TIMESTAMPS_NONE = 0,
    AURALITH_TIMESTAMPS_AUTO = 1,
    AURALITH_TIMESTAMPS_SEGMENT = 2,
    AURALITH_TIMESTAMPS_WORD = 3,
    AURALITH_TIMESTAMPS_TOKEN = 4
};

#define AURALITH_RUN_PARAMS_MIN_SIZE 68

typedef struct auralith_run_params {
    uint64_t struct_size;
    int32_t task;
    int32_t timestamps;
    int32_t pnc;     /* 0 model default, 1 off, 2 on */
    int32_t itn;     /* 0 model default, 1 off, 2 on */
    int32_t diarize; /* 0 model default, 1 off, 2 on */
    const char *language;
    const char *target_language;
    uint8_t keep_special_tokens;
    const void *ext; /* first record of a chain of family extensions */
    int32_t n_speculative_tokens;
    const char *const *vocabulary;
    int32_t n_vocabulary;
    const char *prompt;
    const char *prefix;
} auralith_run_params;

/* Common head of every extension record chained from auralith_run_params.ext. */
#define AURALITH_EXT_HEADER_SIZE 16

typedef struct auralith_ext_header {
    uint64_t struct_size;
    uint32_t tag;
} auralith_ext_header;

#define AURALITH_WHISPER_RUN_EXT_TAG AURALITH_TAG('W', 'H', 'R', 'N')
#define AURALITH_WHISPER_RUN_EXT_MIN_SIZE 80

enum { AURALITH_WHISPER_PROMPT_FIRST_WINDOW = 0, AURALITH_WHISPER_PROMPT_ALL_SEGMENTS = 1 };

typedef struct auralith_whisper_run_ext {
    uint64_t struct_size;
    uint32_t tag;
    const char *initial_prompt;
    const int32_t *prompt_tokens;
    int64_t n_prompt_tokens;
    int32_t prompt_condition;
    uint8_t condition_on_prev_tokens;
    int32_t max_prompt_tokens;
    float temperature;
    float temperature_step;
    float compression_ratio_threshold;
    float logprob_threshold;
    float no_speech_threshold;
    uint32_t seed;
    float max_initial_timestamp;
} auralith_whisper_run_ext;

/* Timings in milliseconds. */
#define AURALITH_TIMINGS_MIN_SIZE 24

typedef struct auralith_timings {
    uint64_t struct_size;
    float load_ms;
    float frontend_ms;
    float encoder_ms;
    float decoder_ms;
} auralith_timings;

/* Result records; times are milliseconds from the start of the audio. */
#define AURALITH_SEGMENT_MIN_SIZE 48

typedef struct auralith_segment {
    uint64_t struct_size;
    int64_t t0_ms;
    int64_t t1_ms;
    int32_t first_word;
    int32_t n_words;
    int32_t first_token;
    int32_t n_tokens;
    const char *text;
    int32_t speaker; /* 1-based, 0: none */
} auralith_segment;

#define AURALITH_WORD_MIN_SIZE 48

typedef struct auralith_word {
    uint64_t struct_size;
    int64_t t0_ms;
    int64_t t1_ms;
    int32_t segment;
    int32_t first_token;
    int32_t n_tokens;
    const char *text;
} auralith_word;

#define AURALITH_TOKEN_MIN_SIZE 48

typedef struct auralith_token {
    uint64_t struct_size;
    int32_t id;
    float score;
    int64_t t0_ms;
    int64_t t1_ms;
    int32_t segment;
    int32_t word; /* -1: none */
    const char *piece;
} auralith_token;

#define AURALITH_SPEAKER_TURN_MIN_SIZE 32

typedef struct auralith_speaker_turn {
    uint64_t struct_size;
    int64_t t0_ms;
    int64_t t1_ms;
    int32_t speaker; /* 1-based */
    float score;     /* NaN when the family gives none */
} auralith_speaker_turn;

/* Initialisers: null-safe; set struct_size, zero everything else but the defaults. */
void auralith_model_params_init(auralith_model_params *params);
void auralith_session_params_init(auralith_session_params *params);
void auralith_run_params_init(auralith_run_params *params);
void auralith_whisper_run_ext_init(auralith_whisper_run_ext *ext);
void auralith_timings_init(auralith_timings *timings);
void auralith_segment_init(auralith_segment *segment);
void auralith_word_init(auralith_word *word);
void auralith_token_init(auralith_token *token);
void auralith_speaker_turn_init(auralith_speaker_turn *turn);

/* Models. params may be NULL (defaults). On failure *out is NULL. */
auralith_status auralith_model_load_file(const char *path, const auralith_model_params *params, auralith_model **out);
void auralith_model_free(auralith_model *model);

/* Sessions and runs. A session runs on a loaded model, which must outlive it.
 *
 * Threads: a session serves one call at a time. A call of auralith_run or
 * auralith_session_set_abort_callback that reaches a session while another
 * of them works on it returns AURALITH_STATUS_SESSION_BUSY and changes
 * nothing; the running call goes on undisturbed. The result accessors, the
 * timings and auralith_session_free must not overlap a run on the same
 * session. Sessions of one model may run on different threads at once (their
 * computations take turns on the model's backends). */
typedef struct auralith_session auralith_session;

auralith_status auralith_session_init(auralith_model *model, const auralith_session_params *params,
                                      auralith_session **out);
void auralith_session_free(auralith_session *session);

/* Asked on the run's thread between the run's pieces of work (audio chunks
 * and windows, decoder steps, the nodes of a computation on the processor),
 * so often that it must be cheap and must not call into the session. true
 * stops the run: it returns AURALITH_STATUS_ABORTED and the result holds what
 * the run had produced by then, if anything. It may read a flag that another
 * thread sets. */
typedef bool (*auralith_abort_callback)(void *user_data);

/* Installs the session's abort callback for its later runs; NULL removes it. */
auralith_status auralith_session_set_abort_callback(auralith_session *session, auralith_abort_callback callback,
                                                    void *user_data);

/* samples: mono float32 at the model's sample rate, every one finite; params
 * may be NULL (defaults). Every call that reaches the session (it is not null
 * and not busy) replaces the last result: a run refused by its checks or
 * failed leaves none, one that answers AURALITH_STATUS_ABORTED, _TRUNCATED or
 * _REPETITION leaves what it had produced. */
auralith_status auralith_run(auralith_session *session, const float *samples, int n, const auralith_run_params *params);

auralith_status auralith_session_timings(const auralith_session *session, auralith_timings *out);

/* The last result. Strings stay valid until the next run or the session's end;
 * without a result they are empty and the counts 0. */
const char *auralith_result_text(const auralith_session *session);
const char *auralith_result_raw_text(const auralith_session *session);
const char *auralith_result_language(const auralith_session *session);
int auralith_result_kind(const auralith_session *session);
int auralith_result_segment_count(const auralith_session *session);
int auralith_result_word_count(const auralith_session *session);
int auralith_result_token_count(const auralith_session *session);
int auralith_result_speaker_turn_count(const auralith_session *session);

/* Copy one item into a caller record; an index out of range leaves it zeroed. */
auralith_status auralith_result_segment(const auralith_session *session, int index, auralith_segment *out);
auralith_status auralith_result_word(const auralith_session *session, int index, auralith_word *out);
auralith_status auralith_result_token(const auralith_session *session, int index, auralith_token *out);
auralith_status auralith_result_speaker_turn(const auralith_session *session, int index, auralith_speaker_turn *out);

#ifdef __cplusplus
}
#endif

#endif /* AURALITH_H */
