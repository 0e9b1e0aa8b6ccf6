// Whisper sessions: the persistent encoder output and key/value caches, the
// checks of a run's options, prompt and prefix tokens, and a run's close.
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <memory>

#include "blocks/graph_ops.h"
#include "ggml-backend.h"
#include "ggml.h"
#include "model/records.h"
#include "model/registry_records.h"
#include "runtime/env.h"
#include "text/prompt_text.h"
#include "whisper.h"

namespace auralith::whisper {
namespace {

// Step to which whisper_cross_rows rounds the row count of a single sequence.
constexpr int32_t kCrossRound = 256;

// Trims in place. A string of whitespace alone becomes empty, and past that test at least one
// other character exists, so the second search finds a position.
void trim_spaces(std::string &s) {
    const char *ws = " \t\n\r";
    const size_t a = s.find_first_not_of(ws);
    if (a == std::string::npos) {
        s.clear();
        return;
    }
    const size_t b = s.find_last_not_of(ws);
    s = s.substr(a, b - a + 1);
}

// Prompting ids must stay below the first special id; 1 with a line and
// nothing kept otherwise.
auralith_status refuse_special(std::vector<int32_t> &ids, int32_t first_special, const char *what) {
    // The bound itself is refused too: with first_special 100, id 99 passes and id 100 fails. An
    // empty list passes.
    for (int32_t id : ids) {
        if (id >= first_special) {
            auralith_log(AURALITH_LOG_ERROR, "whisper run: %s encodes to special token id %d", what, id);
            ids.clear();
            return AURALITH_STATUS_INVALID_ARGUMENT;
        }
    }
    return AURALITH_STATUS_OK;
}

}  // namespace

// The context holds only the tensor's metadata while the buffer holds its data, so both are freed.
// The reset drops the old pointers, so a repeated release cannot free the context twice.
void enc_out_release(WhisperEncOut &out) {
    guarded_buffer_free(out.buffer);
    if (out.ctx) ggml_free(out.ctx);
    out = WhisperEncOut{};
}

// Allocates one tensor in backend memory that stays until enc_out_release. Whatever out held is
// released first, so a call with other sizes replaces the old tensor. On failure out is left
// empty. n_state is ggml's innermost dimension, so the values of one frame lie side by side.
bool enc_out_init(WhisperEncOut &out, ggml_backend_t backend, int32_t n_state, int32_t n_frames) {
    enc_out_release(out);
    // The last field is no_alloc: the context reserves room for the header of this one tensor, and
    // the data comes from ggml_backend_alloc_ctx_tensors below. Adding a second tensor means
    // enlarging this size.
    ggml_init_params ip = {ggml_tensor_overhead() + 256, nullptr, true};
    out.ctx = ggml_init(ip);
    if (!out.ctx) {
        auralith_log(AURALITH_LOG_ERROR, "whisper enc_out: ggml_init failed");
        return false;
    }
    out.tensor = ggml_new_tensor_2d(out.ctx, GGML_TYPE_F32, n_state, n_frames);
    ggml_set_name(out.tensor, "enc_out");
    out.buffer = ggml_backend_alloc_ctx_tensors(out.ctx, backend);
    if (!out.buffer) {
        auralith_log(AURALITH_LOG_ERROR, "whisper enc_out: buffer alloc failed");
        ggml_free(out.ctx);
        out = WhisperEncOut{};
        return false;
    }
    out.n_state = n_state;
    out.n_frames = n_frames;
    return true;
}

void kv_cache_release(WhisperKvCache &cache) {
    kv_release(cache);
    cache.n_enc = 0;
}

// Rows to reserve for n_enc encoder frames. For one sequence 1500 becomes 1536, 1536 stays and
// 1537 becomes 1792; with two or more sequences 1500 stays 1500. A count below 1 gives 0.
int32_t whisper_cross_rows(int32_t n_enc, int32_t n_seq) {
    if (n_enc < 1) return 0;
    if (n_seq >= 2) return n_enc;
    // One sequence's rows are rounded up, so that windows of nearby lengths share a cache.
    const int64_t cap = (int64_t(n_enc) + kCrossRound - 1) / kCrossRound * kCrossRound;
    // The rounding runs in 64 bits, so its sum cannot overflow. A result beyond int32_t, as for
    // n_enc 2147483647, which rounds to 2147483648, becomes 0 instead of wrapping.
    return cap > INT32_MAX ? 0 : int32_t(cap);
}

// The form for one sequence, so its cross rows are the rounded ones.
bool kv_cache_init(WhisperKvCache &cache, ggml_backend_t backend, int32_t n_ctx, int32_t n_enc, int32_t d_model,
                   int32_t n_layers, int32_t kv_type) {
    return kv_cache_init_batched(cache, backend, n_ctx, n_enc, d_model, n_layers, 1, kv_type);
}

bool kv_cache_init_batched(WhisperKvCache &cache, ggml_backend_t backend, int32_t n_ctx, int32_t n_enc, int32_t d_model,
                           int32_t n_layers, int32_t n_seq, int32_t kv_type) {
    if (!kv_init_encdec(cache, backend, n_ctx, whisper_cross_rows(n_enc, n_seq), d_model, n_layers, n_seq, kv_type,
                        "whisper")) {
        return false;
    }
    // Keeps the exact frame count, whereas the cache was given the rounded one: 300 frames of one
    // sequence reserve 512 rows, yet n_enc is 300.
    cache.n_enc = n_enc;
    return true;
}

// enc_out holds a raw ggml context, which nothing but an explicit release frees. The body runs
// before members and base classes are destroyed, so both structs are still intact here.
WhisperSession::~WhisperSession() {
    kv_cache_release(kv);
    enc_out_release(enc_out);
}

auralith_status init_context(auralith_model *model, const auralith_session_params *params, auralith_session **out) {
    return open_family_session<WhisperSession>(whisper_ops, model, params, out, [](WhisperSession &s) {
        // Both flags need their default before the environment is applied, since
        // apply_flash_attn_env works on them in place; setting them afterwards would undo its
        // choice.
        s.enc_flash = true;
        s.dec_flash = true;
        apply_flash_attn_env(s.enc_flash, s.dec_flash);
        return AURALITH_STATUS_OK;
    });
}

// An id of 0 counts as set; only a negative one brings in the fallback. The prefix check uses the
// result as its first refused id.
int32_t whisper_eot(const WhisperModel &m) { return m.tok.eos_id >= 0 ? m.tok.eos_id : 50257; }

// A missing or blank prefix is no error and gives an empty list. Otherwise the text is trimmed and
// gets exactly one leading space, so "  Hello " is encoded as " Hello", the form a word has in
// running text.
auralith_status whisper_prefix_tokens(const WhisperModel &m, const char *prefix, std::vector<int32_t> &out) {
    out.clear();
    if (!prefix) return AURALITH_STATUS_OK;
    const std::string text = trim_copy(prefix);
    if (text.empty()) return AURALITH_STATUS_OK;
    // The test relies on the OK status being zero: any other status is passed straight on to the
    // caller.
    if (auralith_status s = tokenizer_encode_checked(m.tok, " " + text, out, "prefix")) return s;
    return refuse_special(out, whisper_eot(m), "prefix");
}

auralith_status whisper_prompt_tokens(const WhisperModel &m, const auralith_run_params *params, int32_t budget,
                                      int32_t first_special, std::vector<int32_t> &out) {
    out.clear();
    std::string context;
    if (params && params->prompt) {
        const std::string t = trim_copy(params->prompt);
        if (!t.empty()) context = " " + t;
    }
    const std::vector<std::string> terms = collect_vocabulary_terms(params);
    PromptTokens pt;
    if (auralith_status s = build_prompt_tokens(m.tok, terms, {" ", ", ", ""}, context, budget, "whisper run", pt)) {
        return s;
    }
    // Vocabulary goes first, so the context text stays at the end of the prompt. The check below
    // then covers both parts at once and empties the whole list if either holds a special id.
    out = pt.vocabulary_tokens;
    out.insert(out.end(), pt.context_tokens.begin(), pt.context_tokens.end());
    return refuse_special(out, first_special, "prompting text");
}

// Refuses option combinations before a run. The extension record comes first because the last
// check casts params->ext to the whisper type; without params there is only the absent record to
// check.
auralith_status pre_run(auralith_session *session, const auralith_run_params *params) {
    if (!params) return check_ext_record(nullptr, AURALITH_WHISPER_RUN_EXT_TAG, AURALITH_WHISPER_RUN_EXT_MIN_SIZE);
    if (auralith_status s =
            check_ext_record(params->ext, AURALITH_WHISPER_RUN_EXT_TAG, AURALITH_WHISPER_RUN_EXT_MIN_SIZE)) {
        return s;
    }
    const auto &m = *static_cast<const WhisperModel *>(session->model);
    if (params->prefix && *params->prefix) {
        if (params->timestamps == AURALITH_TIMESTAMPS_SEGMENT) {
            auralith_log(AURALITH_LOG_ERROR,
                         "whisper run: a transcript prefix does not compose with segment timestamps; use NONE or AUTO");
            return AURALITH_STATUS_INVALID_ARGUMENT;
        }
        // The ids serve only to validate and count the prefix; they are dropped at the end of this
        // block.
        std::vector<int32_t> ids;
        if (auralith_status s = whisper_prefix_tokens(m, params->prefix, ids)) return s;
        // The prefix may fill half the target positions less one: with 448 positions, 223 tokens
        // pass and 224 are refused. The size is compared as a signed number, so a limit of -1 (no
        // positions) isn't converted to a huge unsigned one.
        const int32_t limit = m.hp.max_target_positions / 2 - 1;
        if (int64_t(ids.size()) > limit) {
            auralith_log(AURALITH_LOG_ERROR, "whisper run: transcript prefix is %zu tokens; the limit is %d",
                         ids.size(), limit);
            return AURALITH_STATUS_INVALID_ARGUMENT;
        }
    }
    // Vocabulary and prompt are one way to prompt the decoder, the extension's fields another, and
    // only one may be used. An extension that leaves both of its prompt fields empty goes together
    // with either.
    const bool generic = params->n_vocabulary >= 1 || (params->prompt && *params->prompt);
    if (generic && params->ext) {
        const auto *ext = static_cast<const auralith_whisper_run_ext *>(params->ext);
        if ((ext->prompt_tokens && ext->n_prompt_tokens != 0) || (ext->initial_prompt && *ext->initial_prompt)) {
            auralith_log(AURALITH_LOG_ERROR,
                         "whisper run: generic vocabulary/prompt cannot be combined with the whisper extension's "
                         "initial_prompt/prompt_tokens");
            return AURALITH_STATUS_INVALID_ARGUMENT;
        }
    }
    return AURALITH_STATUS_OK;
}

// Rebuilds the transcript with its time marks. With ts_begin 1000, id 1075 becomes "<|1.50|>", as
// each step above ts_begin is 0.02 seconds. Text ids between two marks are decoded as one run,
// because a character of several bytes can be spread over several tokens.
std::string whisper_timestamp_text(const Tokenizer &tok, const std::vector<int32_t> &ids, int32_t ts_begin) {
    std::string out;
    std::vector<int32_t> run;
    auto flush = [&] {
        if (!run.empty()) out += tokenizer_decode(tok, run.data(), int32_t(run.size()));
        run.clear();
    };
    for (int32_t id : ids) {
        if (id < ts_begin) {
            run.push_back(id);
            continue;
        }
        flush();
        // Even the largest int32_t offset prints as "<|42949672.94|>", well within the array.
        char tag[48];
        std::snprintf(tag, sizeof tag, "<|%.2f|>", double(id - ts_begin) * 0.02);
        out += tag;
    }
    // Text after the last mark has no later mark to flush it.
    flush();
    return out;
}

void whisper_perf_report(const WhisperSession &s, const char *mode) {
    auto ms = [&](int t) { return double(s.timers[t].total_us) / 1000.0; };
    // Mean microseconds per call; a timer that never ran gives 0 instead of a division by zero.
    auto avg = [&](int t) {
        return s.timers[t].count > 0 ? double(s.timers[t].total_us) / double(s.timers[t].count) : 0.0;
    };
    const int L = AURALITH_LOG_DEBUG;
    auralith_log(L, "[whisper-perf] chunks=%d  encs=%d  crosses=%d  prompts=%d  steps=%d", s.chunks,
                 s.timers[T_ENC_COMPUTE].count, s.timers[T_CROSS_COMPUTE].count, s.timers[T_PROMPT_COMPUTE].count,
                 s.timers[T_STEP_COMPUTE].count);
    auralith_log(L, "[whisper-perf] enc    total=%7.2f ms  build=%7.2f  alloc=%7.2f  compute=%7.2f  tget=%7.2f",
                 ms(T_ENC_BUILD) + ms(T_ENC_ALLOC) + ms(T_ENC_COMPUTE) + ms(T_ENC_TGET), ms(T_ENC_BUILD),
                 ms(T_ENC_ALLOC), ms(T_ENC_COMPUTE), ms(T_ENC_TGET));
    auralith_log(L, "[whisper-perf] cross  total=%7.2f ms  build=%7.2f  alloc=%7.2f  compute=%7.2f",
                 ms(T_CROSS_BUILD) + ms(T_CROSS_ALLOC) + ms(T_CROSS_COMPUTE), ms(T_CROSS_BUILD), ms(T_CROSS_ALLOC),
                 ms(T_CROSS_COMPUTE));
    auralith_log(L,
                 "[whisper-perf] prompt total=%7.2f ms  build=%7.2f  alloc=%7.2f  compute=%7.2f  tget=%7.2f  cpu=%7.2f",
                 ms(T_PROMPT_BUILD) + ms(T_PROMPT_ALLOC) + ms(T_PROMPT_COMPUTE) + ms(T_PROMPT_TGET) + ms(T_PROMPT_CPU),
                 ms(T_PROMPT_BUILD), ms(T_PROMPT_ALLOC), ms(T_PROMPT_COMPUTE), ms(T_PROMPT_TGET), ms(T_PROMPT_CPU));
    auralith_log(L,
                 "[whisper-perf] step   total=%7.2f ms  build=%7.2f  alloc=%7.2f  compute=%7.2f  tget=%7.2f  cpu=%7.2f",
                 ms(T_STEP_BUILD) + ms(T_STEP_ALLOC) + ms(T_STEP_COMPUTE) + ms(T_STEP_TGET) + ms(T_STEP_CPU),
                 ms(T_STEP_BUILD), ms(T_STEP_ALLOC), ms(T_STEP_COMPUTE), ms(T_STEP_TGET), ms(T_STEP_CPU));
    auralith_log(L, "[whisper-perf] step avg us  build=%6.1f  alloc=%6.1f  compute=%6.1f  tget=%6.1f  cpu=%6.1f",
                 avg(T_STEP_BUILD), avg(T_STEP_ALLOC), avg(T_STEP_COMPUTE), avg(T_STEP_TGET), avg(T_STEP_CPU));
    // The mode is searched for substrings, so "step,cpu" also brings the finer lines; a null mode
    // prints just the lines above.
    if (mode && (std::strstr(mode, "cpu") || std::strstr(mode, "all"))) {
        auralith_log(L, "[whisper-perf] prompt cpu  suppress=%7.2f  ts=%7.2f  sample=%7.2f  logprob=%7.2f  (ms)",
                     ms(T_PROMPT_SUPPRESS), ms(T_PROMPT_TS), ms(T_PROMPT_SAMPLE), ms(T_PROMPT_LOGPROB));
        auralith_log(L, "[whisper-perf] step   cpu  suppress=%7.2f  ts=%7.2f  sample=%7.2f  logprob=%7.2f  (ms)",
                     ms(T_STEP_SUPPRESS), ms(T_STEP_TS), ms(T_STEP_SAMPLE), ms(T_STEP_LOGPROB));
        auralith_log(L, "[whisper-perf] step avg us  suppress=%6.1f  ts=%6.1f  sample=%6.1f  logprob=%6.1f",
                     avg(T_STEP_SUPPRESS), avg(T_STEP_TS), avg(T_STEP_SAMPLE), avg(T_STEP_LOGPROB));
    }
}

// Stores the results of a run in the session. The plain text comes from tokens and is trimmed;
// raw_text comes from the second list and keeps its time marks.
void whisper_finish_run(WhisperSession &s, const std::vector<int32_t> &tokens,
                        const std::vector<int32_t> &tokens_with_ts, int32_t ts_begin, bool segment_timestamps,
                        bool decoder_started, int64_t decoder_t0_us) {
    // Without a started decoder the start time means nothing, so the duration is 0.
    s.t_decoder_us = decoder_started ? ggml_time_us() - decoder_t0_us : 0;
    const auto &m = *static_cast<const WhisperModel *>(s.model);
    std::string text = tokenizer_decode(m.tok, tokens.data(), int32_t(tokens.size()));
    trim_spaces(text);
    // Without segment timestamps the whole text becomes one segment, even when it is empty. With
    // them, the segment list is left as it stands.
    if (!segment_timestamps) {
        SegmentItem seg;
        seg.text = text;
        s.segments.push_back(seg);
    }
    s.raw_text = whisper_timestamp_text(m.tok, tokens_with_ts, ts_begin);
    s.text = text;
    s.has_result = true;
    s.code = segment_timestamps ? 2 : 0;
    // One variable both switches the report on and supplies its mode string.
    if (env_flag("AURALITH_PERF_DEBUG")) whisper_perf_report(s, env_str("AURALITH_PERF_DEBUG"));
}

}  // namespace auralith::whisper
