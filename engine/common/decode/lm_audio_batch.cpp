/*
 * Runs audio through an encoder and a language-model decoder, either as one clip or as a batch
 * decoded together. In a batch each clip keeps its own record, which passes from features to
 * encoder output to prompt; a clip that drops out keeps a status while the others go on. The
 * surviving prompts share one token budget, one cache and one decode, and the results are then put
 * back in input order. The single run takes a ready prompt through the same room check, budget and
 * text steps. Both paths size the cache from the prompt plus the budget, so the budget has to be
 * known first.
 */
#include "decode/lm_audio_batch.h"

#include <algorithm>
#include <limits>
#include <string>

#include "decode/greedy_loop.h"
#include "ggml-backend.h"
#include "gguf.h"
#include "model/family_load.h"
#include "model/family_model.h"
#include "runtime/debug_dump.h"
#include "runtime/graph_step.h"
#include "runtime/log.h"
#include "runtime/run_stage.h"
#include "runtime/threads.h"

namespace auralith {
namespace {

// One clip's state across the stages. The status starts as INVALID_ARGUMENT and is what a clip
// reports if it drops out without a failure of its own, for example with null samples or no
// frames. Only prompts_of sets valid, and only valid clips are decoded.
struct Utterance {
    auralith_status status = AURALITH_STATUS_INVALID_ARGUMENT;
    std::vector<float> features;
    int32_t frames = 0;
    std::vector<float> audio;
    LmPrompt prompt;
    bool valid = false;
};

// Fills features and frames of each clip. A worker writes only to its own element of u, so no lock
// is needed here. A null pointer or a count below 1 leaves frames at 0, which later stages read as
// nothing to encode.
void features_of(const LmAudioBatchFamily &f, SessionCore &s, const float *const *samples, const int *counts,
                 std::vector<Utterance> &u) {
    // One thread per utterance: the front end itself stays on its worker.
    parallel_for_all(int(u.size()), session_compute_threads(s), [&](int i) {
        Utterance &x = u[size_t(i)];
        if (!samples[i] || counts[i] < 1) return true;
        if (f.features) {
            // A family may report no features with a negative count; clamping it lets the later
            // tests treat it as 0.
            x.frames = std::max(0, f.features(samples[i], counts[i], x.features));
            return true;
        }
        int32_t n_mels = 0, frames = 0;
        if (f.frontend->compute(samples[i], size_t(counts[i]), x.features, n_mels, frames, 1, 0) == 0 && frames > 0) {
            x.frames = f.trim_frames ? mel_trim_frames(*f.frontend, x.features, frames, size_t(counts[i])) : frames;
        }
        return true;
    });
}

// Turns features into decoder-width frames, by one shared pass or clip by clip. A returned failure
// ends the batch; a failure of one clip is stored in its status instead. Abort is polled before
// the shared pass, or before each clip in the loop.
auralith_status encode_all(const LmAudioBatchFamily &f, auralith_session &s, std::vector<Utterance> &u,
                           int64_t &encoder_us) {
    const int64_t H = f.dec->hp.hidden;
    const StageMark stage(RunStage::encoder);
    if (f.encode_all) {
        if (abort_requested(&s)) return AURALITH_STATUS_ABORTED;
        std::vector<const float *> feats;
        std::vector<int32_t> frames;
        for (const Utterance &x : u) {
            // Clips without frames still get an entry, so that position i means the same clip in
            // feats, frames and audio.
            feats.push_back(x.frames > 0 ? x.features.data() : nullptr);
            frames.push_back(x.frames);
        }
        std::vector<std::vector<float>> audio(u.size());
        // One pass for all: its failure is every utterance's.
        if (auralith_status st = f.encode_all(feats, frames, audio, encoder_us)) return st;
        // Indexes audio by clip, so the family's pass must leave the vector with one entry per
        // clip, empty for a failed one.
        for (size_t i = 0; i < u.size(); ++i) u[i].audio = std::move(audio[i]);
    } else {
        for (size_t i = 0; i < u.size(); ++i) {
            if (abort_requested(&s)) return AURALITH_STATUS_ABORTED;
            Utterance &x = u[i];
            if (x.frames < 1) continue;
            int64_t us = 0;
            const auralith_status st = f.encode(int32_t(i), x.features.data(), x.frames, x.audio, us);
            // Added before the status is looked at, so the time of a failed clip counts too.
            encoder_us += us;
            if (stops_the_batch(st)) return st;
            if (st != AURALITH_STATUS_OK) {
                // Drops partial output, because prompts_of takes any non-empty audio as encoded.
                x.audio.clear();
                x.status = st;
            }
        }
    }
    // Audio must be a whole number of rows of H values. With H = 1024, 2048 values are two frames,
    // while 2500 leave 452 over and are dropped. A clip dropped here keeps the status it already
    // had, INVALID_ARGUMENT unless its encoder failed.
    for (Utterance &x : u) {
        if (x.audio.size() < size_t(H) || x.audio.size() % size_t(H) != 0) x.audio.clear();
    }
    return AURALITH_STATUS_OK;
}

// Each encoded utterance's prompt; one that leaves less than the reserve is
// refused with 17, one whose prompt fails keeps that failure.
auralith_status prompts_of(const LmAudioBatchFamily &f, std::vector<Utterance> &u) {
    const int64_t H = f.dec->hp.hidden;
    for (size_t i = 0; i < u.size(); ++i) {
        Utterance &x = u[i];
        if (x.audio.empty()) continue;
        const int32_t n_audio = int32_t(x.audio.size() / size_t(H));
        if (auralith_status st = f.prompt(int32_t(i), n_audio, x.prompt)) {
            if (stops_the_batch(st)) return st;
            x.status = st;
            continue;
        }
        // The prompt points into this clip's own audio vector, also after the prompt is copied for
        // the batch, so u and its audio must stay unchanged until the decode is over.
        x.prompt.audio = x.audio.data();
        // T counts the audio positions as well as the text ones. With a context of 4096 and a
        // reserve of 256, T = 3840 still fits and 3841 is refused. The sum is made in 64 bits so
        // that it cannot wrap.
        const int64_t T = int64_t(x.prompt.ids.size());
        if (T + f.reserve > f.context && f.too_long_line) {
            f.too_long_line(int32_t(i), n_audio, int32_t(T));
            x.status = AURALITH_STATUS_AUDIO_TOO_LONG;
            continue;
        }
        if (T + f.reserve > f.context) {
            auralith_log(AURALITH_LOG_ERROR,
                         "%s run_batch: utterance %d input too long — %d audio + %lld prompt tokens leave no room for "
                         "output within the %d-token context (need %lld). Shorten the audio (see "
                         "auralith_capabilities.max_audio_ms) or split it.",
                         f.owner, int(i), n_audio, (long long)(T - n_audio), f.context, (long long)(T + f.reserve));
            x.status = AURALITH_STATUS_AUDIO_TOO_LONG;
            continue;
        }
        x.valid = true;
        x.status = AURALITH_STATUS_OK;
    }
    return AURALITH_STATUS_OK;
}

UtteranceResult status_only(auralith_status status) {
    UtteranceResult r;
    r.status = status;
    return r;
}

}  // namespace

// Seconds of audio times twelve, then the floor. At 80 ms per frame, 1000 frames are 80 s and give
// 960 tokens; 250 frames are 20 s and give 240, raised to 256.
int32_t lm_audio_token_budget(double ms_per_frame, int32_t frames) {
    constexpr int32_t kFloor = 256;
    // Written as a negated test so that a NaN duration takes this branch too.
    if (!(ms_per_frame > 0.0)) return std::max(frames, kFloor);
    const double v = double(std::max(frames, 1)) * ms_per_frame / 1000.0 * 12.0;
    if (v <= 0.0) return kFloor;
    // Tested before the cast, since converting a double beyond the int32_t range is undefined.
    if (v >= double(std::numeric_limits<int32_t>::max())) return std::numeric_limits<int32_t>::max();
    return std::max(kFloor, int32_t(v));
}

// The test n != 1 lets zero and negative counts through; lm_audio_run_batch refuses those before
// it asks together.
bool lm_batch_together(bool decoder_flash, int n, bool family_ok) {
    return decoder_flash && n != 1 && !debug_dump_enabled() && family_ok;
}

auralith_status lm_audio_run_batch(auralith_session *session, const float *const *samples, const int *counts, int n,
                                   const auralith_run_params *params,
                                   auralith_status (*run)(auralith_session *, const float *, int,
                                                          const auralith_run_params *),
                                   const std::function<bool(auralith_session &)> &together,
                                   const std::function<auralith_status(auralith_session &)> &batched) {
    return run_batch_entry(session, samples, counts, n, [&]() -> auralith_status {
        if (!session || !samples || !counts || n < 1 || !session->model) return AURALITH_STATUS_INVALID_ARGUMENT;
        // An unchecked cast: the session's model must be a FamilyModel. The tests come before
        // together and batched are called, so both may count on a model with backends and a front
        // end.
        const auto &m = static_cast<const FamilyModel &>(*session->model);
        if (m.backends.backends.empty() || !m.has_frontend) return AURALITH_STATUS_INVALID_ARGUMENT;
        if (!together(*session)) {
            return run_batch_serial_driver(session, samples, counts, n,
                                           [&](const float *x, int count) { return run(session, x, count, params); });
        }
        return batched(*session);
    });
}

bool lm_single_cache(KvCache &cache, const BackendSet &backends, const LmDecoder &dec, int64_t need, int32_t cap,
                     int32_t kv_type, const char *owner, const std::function<void(int32_t rows)> &line) {
    // Doubles from 1024 until need fits, then caps: a need of 3000 gives 4096 rows, or 3500 under
    // a cap of 3500. The cap wins even over need, so the caller must keep need within it, as
    // lm_audio_run_one does by limiting max_new.
    int64_t rows = 1024;
    while (rows < need) rows *= 2;
    const int32_t kv_n = int32_t(std::min<int64_t>(rows, cap));
    // The tensors are tested as well as the size, because kv_free leaves n_ctx in place and a
    // freed cache would otherwise look large enough. A cache with more rows than asked for is
    // kept.
    if (cache.k && cache.buffer && cache.n_ctx >= kv_n) {
        ggml_backend_buffer_clear(cache.buffer, 0);
        cache.used = cache.n_past = 0;
        return true;
    }
    // The old cache goes before the new one is made, so the two never take memory together. If the
    // allocation then fails, the session is left without a cache and the next call tries again.
    kv_free(cache);
    const LmAttnParams &a = dec.hp.attn;
    if (kv_init(cache, backends.primary, kv_n, a.n_head_kv, a.head_dim, dec.hp.n_layers, kv_type)) return true;
    if (line) {
        line(kv_n);
        return false;
    }
    auralith_log(AURALITH_LOG_ERROR,
                 "%s run: KV cache allocation failed (n_ctx=%d, %d kv-heads x %d head-dim x %d layers) — out of "
                 "memory. Lower auralith_session_params.n_ctx or shorten the audio.",
                 owner, kv_n, a.n_head_kv, a.head_dim, dec.hp.n_layers);
    return false;
}

LmRunOptions lm_run_options(const TokenizedModel &m, bool flash, const char *component) {
    LmRunOptions opt;
    opt.eos = m.tok.eos_id;
    opt.inject = LmInject::concat;
    opt.flash = flash;
    opt.component = component;
    return opt;
}

// The result borrows the backends, tokenizer and decoder by pointer, so m and dec must outlive it.
// The front end, encoder and prompt hooks and the graph size are left for the family to set.
LmAudioBatchFamily lm_audio_family(const char *owner, const auralith_session &s, const TokenizedModel &m,
                                   const LmDecoder &dec, int32_t sample_rate, const LmRunOptions &decode) {
    LmAudioBatchFamily f;
    f.owner = owner;
    f.backends = &m.backends;
    f.tok = &m.tok;
    f.dec = &dec;
    const int32_t max_pos = dec.hp.max_positions;
    // A session limit counts only from 1 up to below the decoder's positions. With 32768
    // positions, a limit of 8192 gives 8192, while 0 or 40000 gives 32768.
    f.context = s.n_ctx >= 1 && s.n_ctx < max_pos ? s.n_ctx : max_pos;
    f.sample_rate = sample_rate;
    f.decode = decode;
    // Copied into a local so that the budget function holds the value itself and no reference to
    // the model.
    const double ms = m.caps.ms_per_audio_token;
    f.budget = [ms](int32_t longest) { return lm_audio_token_budget(ms, longest); };
    return f;
}

auralith_status lm_audio_check_room(const LmAudioBatchFamily &f, int64_t n_audio, int64_t n_prompt) {
    const int64_t need = n_audio + n_prompt + f.reserve;
    if (need <= f.context) return AURALITH_STATUS_OK;
    if (f.too_long_line) {
        // The hook takes 32-bit counts, so larger ones are clamped to INT32_MAX instead of
        // wrapping.
        f.too_long_line(-1, int32_t(std::min<int64_t>(n_audio, INT32_MAX)),
                        int32_t(std::min<int64_t>(n_audio + n_prompt, INT32_MAX)));
        return AURALITH_STATUS_AUDIO_TOO_LONG;
    }
    return log_fail(AURALITH_STATUS_AUDIO_TOO_LONG,
                    "%s run: input too long — %lld audio + %lld prompt tokens leave no room for output within the "
                    "%d-token context (need %lld). Shorten the audio (see auralith_capabilities.max_audio_ms) or "
                    "split it into segments.",
                    f.owner, (long long)n_audio, (long long)n_prompt, f.context, (long long)need);
}

auralith_status lm_audio_run_one(auralith_session &s, KvCache &kv, const LmAudioBatchFamily &f, const LmPrompt &prompt,
                                 int n_samples) {
    const int32_t T = int32_t(prompt.ids.size()), t_audio = prompt.n_audio, cap = f.context;
    if (auralith_status st = lm_audio_check_room(f, t_audio, T - t_audio)) return st;
    LmRunOptions opt = f.decode;
    // The budget, cut to the positions left after the prompt. With a context of 4096, a prompt of
    // 3500 and a budget of 960, 596 tokens remain.
    opt.max_new = std::max(0, std::min(f.budget(t_audio), cap - T));
    const std::function<void(int32_t)> cache_line = [&](int32_t rows) { f.cache_line(rows, 0); };
    // An empty function is passed on when the family has no cache_line. The wrapper itself is
    // never empty, so passing it would skip the standard message and call a missing hook.
    if (!lm_single_cache(kv, *f.backends, *f.dec, int64_t(T) + opt.max_new, cap, s.precision == 1 ? 0 : 1, f.owner,
                         f.cache_line ? cache_line : std::function<void(int32_t)>()))
        return AURALITH_STATUS_OUT_OF_MEMORY;
    // Set after the cache has been sized, so the allocation follows the budget while the decode
    // may run to the context's end, growing the cache on the way.
    if (f.to_context_end) {
        opt.max_new = cap - T;
        opt.grow_to = cap;
        opt.backend = f.backends->primary;
    }
    const int64_t t0 = ggml_time_us();
    std::vector<int32_t> tokens;
    const auralith_status st = lm_decode_one(s, s.run_sched, *f.dec, kv, prompt, opt, tokens);
    s.t_decoder_us = ggml_time_us() - t0;
    // A status that carries no text returns here, before any result field of the session is
    // written; the decoder time is already stored.
    if (!decoded_text(st)) return st;
    std::string text = tokenizer_decode(*f.tok, tokens.data(), int32_t(tokens.size()));
    // The result starts empty, so raw_text and has_result reach the session only if finish sets
    // them. The returned status is the decoder's, not the one in r.
    if (f.finish) {
        UtteranceResult r;
        f.finish(-1, text, samples_to_ms(n_samples, f.sample_rate), r);
        s.words = std::move(r.words);
        s.segments = std::move(r.segments);
        s.speaker_turns = std::move(r.speaker_turns);
        s.text = std::move(r.text);
        s.raw_text = std::move(r.raw_text);
        s.code = r.code;
        s.has_result = r.has_result;
        return st;
    }
    OneSegment how;
    how.form = f.form;
    how.t1_ms = samples_to_ms(n_samples, f.sample_rate);
    set_one_segment_result(s, std::move(text), how);
    return st;
}

// Makes no test for a cache already held, unlike lm_single_cache and lm_batch_cache.
auralith_status lm_session_cache(KvCache &kv, const BackendSet &backends, const LmDecoder &dec, int32_t rows,
                                 int32_t kv_type, const char *owner) {
    const LmAttnParams &a = dec.hp.attn;
    if (kv_init(kv, backends.primary, rows, a.n_head_kv, a.head_dim, dec.hp.n_layers, kv_type))
        return AURALITH_STATUS_OK;
    return log_fail(AURALITH_STATUS_OUT_OF_MEMORY,
                    "%s init_context: KV cache allocation failed (n_ctx=%d, %d kv-heads x %d head-dim x %d layers) — "
                    "out of memory.",
                    owner, rows, a.n_head_kv, a.head_dim, dec.hp.n_layers);
}

bool lm_batch_cache(KvCache &cache, const BackendSet &backends, const LmDecoder &dec, int32_t count, int32_t capacity,
                    int32_t kv_type) {
    // Both numbers must match exactly, where lm_single_cache also takes a larger cache: n_seq and
    // n_ctx both enter the offset of an element.
    if (cache.k && cache.buffer && cache.n_seq == count && cache.n_ctx == capacity) {
        ggml_backend_buffer_clear(cache.buffer, 0);
        cache.used = cache.n_past = 0;
        return true;
    }
    kv_free(cache);
    return kv_init_batched(cache, backends.primary, capacity, dec.hp.attn.n_head_kv, dec.hp.attn.head_dim,
                           dec.hp.n_layers, count, kv_type);
}

// Runs the stages in order and adds results only once no failure can stop the batch any more. Each
// early return with a failure therefore leaves batch_results as it was.
auralith_status lm_audio_run_batched(auralith_session &s, KvCache &cache, const LmAudioBatchFamily &f,
                                     const float *const *samples, const int *counts, int n) {
    std::vector<Utterance> u(size_t(std::max(n, 0)));
    const int64_t t_feat0 = ggml_time_us();
    features_of(f, s, samples, counts, u);
    const int64_t features_us = ggml_time_us() - t_feat0;
    int64_t encoder_us = 0;
    if (auralith_status st = encode_all(f, s, u, encoder_us)) return st;
    if (auralith_status st = prompts_of(f, u)) return st;

    std::vector<LmPrompt> prompts;
    // T and A may come from different clips. Sizing by both maxima gives one budget and one row
    // count that hold for every prompt in the batch.
    int32_t T = 0, A = 0;
    for (const Utterance &x : u) {
        if (!x.valid) continue;
        prompts.push_back(x.prompt);
        T = std::max(T, int32_t(x.prompt.ids.size()));
        A = std::max(A, x.prompt.n_audio);
    }
    // With nothing to decode the batch still succeeds: each clip reports its own status, and no
    // cache or scheduler is touched.
    if (prompts.empty()) {
        for (const Utterance &x : u) s.batch_results.push_back(status_only(x.status));
        return AURALITH_STATUS_OK;
    }

    LmRunOptions opt = f.decode;
    opt.max_new = std::max(0, std::min(f.budget(A), f.context - T));
    // A longest prompt of 900 with 300 new tokens needs 1200 rows and gets 2048. The coarse steps
    // let batches of similar length and equal count meet the exact match in lm_batch_cache.
    int64_t rows = 1024;
    while (rows < int64_t(T) + opt.max_new) rows *= 2;
    const int32_t capacity = int32_t(std::min<int64_t>(rows, f.context));
    const int32_t count = int32_t(prompts.size());
    // Filled by position, so the order must follow the fields of LmBatchFigures.
    if (f.figures) *f.figures = {features_us, encoder_us, count, capacity};
    if (!lm_batch_cache(cache, *f.backends, *f.dec, count, capacity, s.precision == 1 ? 0 : 1)) {
        if (f.cache_line) {
            f.cache_line(capacity, count);
        } else {
            auralith_log(AURALITH_LOG_ERROR,
                         "%s run_batch: batched KV cache allocation failed (n_ctx=%d x %d utterances) — out of memory. "
                         "Lower auralith_session_params.n_ctx or the batch size.",
                         f.owner, capacity, count);
        }
        return AURALITH_STATUS_OUT_OF_MEMORY;
    }
    if (!ensure_run_sched(s, *f.backends, f.graph_nodes)) {
        return log_fail(AURALITH_STATUS_BACKEND_ERROR, "%s run_batch: ggml_backend_sched_new failed", f.owner);
    }

    const int64_t t_dec0 = ggml_time_us();
    std::vector<std::vector<int32_t>> tokens;
    std::vector<uint8_t> reasons;
    if (auralith_status st = lm_decode_batch(s, s.run_sched, *f.dec, cache, prompts, opt, tokens, reasons)) return st;
    const int64_t decoder_us = ggml_time_us() - t_dec0;

    // Counts decoded sequences, not clips. If the second of three clips dropped out, clip 0 reads
    // tokens[0] and clip 2 reads tokens[1].
    size_t k = 0;
    for (size_t i = 0; i < u.size(); ++i) {
        if (!u[i].valid) {
            s.batch_results.push_back(status_only(u[i].status));
            continue;
        }
        const std::vector<int32_t> &ids = tokens[k];
        const uint8_t why = reasons[k++];
        UtteranceResult r;
        r.raw_text = tokenizer_decode(*f.tok, ids.data(), int32_t(ids.size()));
        // Here raw_text is set beforehand and is also the text argument, so a finish that rewrites
        // r.raw_text changes its own input.
        if (f.finish) {
            f.finish(int32_t(i), r.raw_text, samples_to_ms(counts[i], f.sample_rate), r);
        } else {
            r.text = segment_text(r.raw_text, f.form);
            SegmentItem seg;
            seg.text = r.text;
            seg.t1_ms = samples_to_ms(counts[i], f.sample_rate);
            r.segments.push_back(std::move(seg));
        }
        // Set after finish, so these values replace whatever it put in has_result and status. A
        // transcript cut by repetition or by the budget still counts as a result.
        r.has_result = true;
        r.status = why == LM_STOP_REPEAT   ? AURALITH_STATUS_REPETITION
                   : why == LM_STOP_BUDGET ? AURALITH_STATUS_TRUNCATED
                                           : AURALITH_STATUS_OK;
        if (r.status != AURALITH_STATUS_OK) s.truncated = true;
        // The stages are timed for the whole batch, so each decoded clip gets an equal share:
        // 900000 us over three clips is 300000 each. The count is at least 1 here because an empty
        // prompt list returned earlier.
        r.t_features_us = features_us / count;
        r.t_encoder_us = encoder_us / count;
        r.t_decoder_us = decoder_us / count;
        s.batch_results.push_back(std::move(r));
    }
    return AURALITH_STATUS_OK;
}

}  // namespace auralith
