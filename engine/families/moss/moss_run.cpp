// One utterance: each window's features, the encoder and the adaptor, the
// prompt with one placeholder per audio frame (markers and hot words as the
// model and the run ask), the shared decoder's prefill (audio laid over the
// placeholders) and greedy steps, then the transcript parsed into segments
// and speaker turns; and the batch, together on the shared batched driver
// or one by one.
#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "blocks/whisper_windows.h"
#include "decode/greedy_loop.h"
#include "decode/lm_audio_batch.h"
#include "decode/lm_decode.h"
#include "decode/single_result.h"
#include "ggml-backend.h"
#include "model/registry_records.h"
#include "moss.h"
#include "runtime/debug_dump.h"
#include "runtime/env.h"
#include "runtime/graph_step.h"
#include "runtime/log.h"
#include "runtime/op_profile.h"
#include "runtime/threads.h"

namespace auralith::moss {
namespace {

// Every window of the samples, frame-major, one after the other.
auralith_status features_of(const MossModel &m, const float *samples, int64_t n, int32_t threads,
                            std::vector<float> &out) {
    // moss_window_features appends, so a buffer left over from an earlier run must be emptied
    // first. On failure out keeps the windows done so far and the caller drops out with the
    // status.
    out.clear();
    for (int32_t w = 0; w < int32_t(whisper_window_count(n, m.hparams.window_samples)); ++w) {
        if (auralith_status st = moss_window_features(m, samples, n, w, threads, out)) return st;
    }
    return AURALITH_STATUS_OK;
}

// Describes moss to the shared audio decoder. run and run_batch both start from it, so a single
// utterance and a batch share the same context, reserve and budget; run_batch then adds its
// feature, encode and prompt callbacks.
LmAudioBatchFamily family_of(const MossSession &s, const MossModel &m, const char *component) {
    LmRunOptions opt = lm_run_options(m, s.decoder_flash, component);
    opt.inject = LmInject::overlay;
    // The most prompt tokens one prefill pass takes. run leaves longer prompts to be split, while
    // batch_prompt_fits turns them away from the batch.
    opt.chunk = prefill_chunk_size();
    LmAudioBatchFamily f = lm_audio_family("moss", s, m, m.dec, m.hparams.sample_rate, opt);
    f.graph_nodes = moss_graph_nodes(m);
    f.reserve = kOutputReserve;
    LmLines &lines = f.decode.lines;
    lines.prefill_compute = "moss run: prefill compute failed";
    lines.chunks = "moss prefill: %d tokens in %d chunks of %d";
    lines.chunk_alloc = "moss prefill: chunk %d/%d graph alloc failed";
    lines.chunk_compute = "moss prefill: chunk %d/%d compute failed";
    lines.step_compute = "moss step: graph compute failed";
    f.decode.truncation_note = "";
    // A batch's utterance too long is refused without a line.
    f.too_long_line = [context = f.context](int32_t u, int32_t, int32_t T) {
        // A negative u stands for the single run, where the refusal is logged. context was copied
        // into the closure because f is returned from this function, and a reference to it would
        // not outlive the call.
        if (u < 0) {
            auralith_log(AURALITH_LOG_ERROR,
                         "moss run: input too long — %d prompt + %d generation exceed the %d-token context.", T,
                         kOutputReserve, context);
        }
    };
    f.cache_line = [](int32_t rows, int32_t count) {
        // One callback serves both paths: a positive count is a batch, otherwise the message
        // reports the rows the single cache was asked for.
        if (count > 0) {
            auralith_log(AURALITH_LOG_ERROR, "moss run_batch: batched KV allocation failed");
        } else {
            auralith_log(AURALITH_LOG_ERROR, "moss run: KV cache allocation failed (n_ctx=%d)", rows);
        }
    };
    // Two for each unit of longest plus 128, but at least 256: 40 would give 208 and is raised to
    // 256, while 1000 gives 2128. The floor stops mattering above 64.
    f.budget = [](int32_t longest) { return std::max(2 * longest + 128, 256); };
    return f;
}

// The prompt of n_audio frames, refused when its placeholders do not match
// the frames.
auralith_status prompt_of(const MossModel &m, int32_t n_audio, const std::vector<int32_t> *suffix, const char *who,
                          LmPrompt &out) {
    const MossPrompt p = moss_build_prompt(m.hparams, n_audio, suffix);
    // The overlay puts one audio row on each placeholder, so a differing count would leave rows
    // without a place or placeholders without audio. out is written only after this check.
    if (int32_t(p.positions.size()) != n_audio) {
        return log_fail(AURALITH_STATUS_GGUF_LOAD_ERROR, "%s: audio_positions(%zu) != T_enc(%d)", who,
                        p.positions.size(), n_audio);
    }
    out = moss_lm_prompt(p);
    return AURALITH_STATUS_OK;
}

// With AURALITH_PERF_DEBUG, where the run's time went and each operation's
// share of the encoding and the decoding.
void log_profile(const MossSession &s, const LmRunTimes &t, int32_t T_prompt, int32_t n_audio,
                 const OpProfileTable &encode_ops, const OpProfileTable &decode_ops) {
    // The timers count microseconds, and the lines are printed in milliseconds.
    const auto ms = [](int64_t us) { return double(us) / 1000.0; };
    auralith_log(AURALITH_LOG_DEBUG,
                 "[profile] === MOSS run: mel=%.1f ms  encode(graph)=%.1f ms  decode=%.1f ms  (decoder_use_flash=%d "
                 "encoder_use_flash=%d)",
                 ms(s.t_features_us), ms(s.t_encoder_us), ms(s.t_decoder_us), s.decoder_flash ? 1 : 0,
                 s.encoder_flash ? 1 : 0);
    auralith_log(AURALITH_LOG_DEBUG, "[profile] decode: prefill=%.1f ms  steps=%d  T_prompt=%d  T_enc=%d",
                 ms(t.prefill_build_us + t.prefill_compute_us + t.prefill_read_us), t.steps, T_prompt, n_audio);
    // Without a step there would be a division by zero and a read from the end of an empty list.
    // The times are copied before sorting, because t is const and the percentiles need them in
    // order.
    if (t.steps > 0) {
        std::vector<int64_t> sorted = t.step_compute_us;
        std::sort(sorted.begin(), sorted.end());
        int64_t total = 0;
        for (int64_t us : sorted) total += us;
        const double n = double(t.steps);
        auralith_log(AURALITH_LOG_DEBUG,
                     "[profile] step compute total=%.1f ms  per-step mean=%.3f p50=%.3f p90=%.3f p99=%.3f max=%.3f ms",
                     ms(total), ms(total) / n, lm_percentile_ms(sorted, 0.5), lm_percentile_ms(sorted, 0.9),
                     lm_percentile_ms(sorted, 0.99), ms(sorted.back()));
        auralith_log(AURALITH_LOG_DEBUG,
                     "[profile] step overhead: input_set total=%.1f ms (%.3f/step)  argmax_get total=%.1f ms "
                     "(%.3f/step)",
                     ms(t.step_set_us), ms(t.step_set_us) / n, ms(t.step_get_us), ms(t.step_get_us) / n);
    }
    print_op_profile("ENCODE", encode_ops);
    print_op_profile("DECODE", decode_ops);
}

// Sets the same four result fields that run_batch fills for each utterance; a field added here is
// needed there too.
void store(auralith_session &s, const MossResult &r) {
    s.text = r.text;
    s.segments = r.segments;
    s.speaker_turns = r.turns;
    s.code = r.kind;
}

}  // namespace

// Transcribes one utterance from samples to stored result, and also serves as the one-by-one path
// of run_batch. Features, audio rows, cache and timings live in the session, so two runs must not
// share a session at the same time.
auralith_status run(auralith_session *session, const float *samples, int n, const auralith_run_params *params) {
    // The arch comparison has to pass before the static_casts below, which check nothing
    // themselves. The tests run from left to right, so the model is not read through a null
    // session.
    if (!samples || n < 1 || !session || !session->model || session->model->arch != &moss_ops)
        return AURALITH_STATUS_INVALID_ARGUMENT;
    auto &s = static_cast<MossSession &>(*session);
    const auto &m = static_cast<const MossModel &>(*session->model);
    if (m.backends.backends.empty() || !m.has_frontend) return AURALITH_STATUS_INVALID_ARGUMENT;
    if (abort_requested(&s)) return AURALITH_STATUS_ABORTED;
    const bool dumping = debug_dump_enabled();
    const MossHParams &hp = m.hparams;
    // Profiling stops the scheduler at every node: one table for the
    // encoding, one for the decoding.
    const bool profiling = env_flag("AURALITH_PERF_DEBUG");
    // Both tables are declared before the scope that points into them. Locals are destroyed in
    // reverse order, so on an early return the scope ends while its table still exists.
    OpProfileTable encode_ops, decode_ops;
    std::optional<OpProfileScope> profile;
    if (profiling) {
        // The scope attaches to the session's scheduler, so that must exist first; a normal run
        // leaves its creation to the graph steps.
        if (!ensure_run_sched(s, m.backends, moss_graph_nodes(m))) return AURALITH_STATUS_BACKEND_ERROR;
        profile.emplace(s.run_sched, &encode_ops);
    }

    const int64_t t0 = ggml_time_us();
    if (auralith_status st = features_of(m, samples, n, session_compute_threads(s), s.features)) return st;
    s.t_features_us = ggml_time_us() - t0;
    if (dumping) {
        const int64_t shape[2] = {hp.num_mel_bins, hp.window_frames};
        // Dumps the first window only: the features hold the windows one after the other, and the
        // shape covers one of them.
        dump_host_f32("enc.mel.in", s.features.data(), shape[0] * shape[1], shape, 2, "frontend.mel.norm");
    }
    // moss_encode adds to this total, so the time of an earlier run on the session must be
    // cleared.
    s.t_encoder_us = 0;
    if (auralith_status st = moss_encode(s, m, s.features.data(), n, dumping, "moss run", s.audio, s.t_encoder_us))
        return st;
    // Each audio frame is one row of the decoder's width: 384000 values at a width of 1024 are 375
    // frames.
    const int32_t n_audio = int32_t(s.audio.size() / size_t(m.dec.hp.hidden));
    if (profiling) {
        // The encoding is over, and from here the node times go into the decoding's table.
        profile.reset();
        profile.emplace(s.run_sched, &decode_ops);
    }

    LmAudioBatchFamily f = family_of(s, m, "moss run");
    LmRunTimes times;
    if (profiling) f.decode.times = &times;
    // Built with the model's own suffix just to measure the prompt before hot words are added.
    MossPrompt plain = moss_build_prompt(hp, n_audio);
    std::vector<int32_t> suffix = hp.prompt_suffix;
    if (params && params->n_vocabulary > 0) {
        int32_t used = 0;
        // What the hot words may take once the plain prompt and the room kept for output are set
        // aside. With a context of 8192, a plain prompt of 1000 and a reserve of 512, that is 6680
        // tokens. Long audio can push it below zero.
        const int32_t budget = f.context - int32_t(plain.ids.size()) - kOutputReserve;
        if (auralith_status st = moss_hotword_suffix(m, params, budget, suffix, used)) return st;
    }
    LmPrompt prompt;
    if (auralith_status st = prompt_of(m, n_audio, &suffix, "moss run", prompt)) return st;
    // The prompt borrows the session's buffer, which must stay unchanged until the decoding
    // returns.
    prompt.audio = s.audio.data();
    const int32_t T = int32_t(prompt.ids.size());
    if (dumping && T > f.decode.chunk) {
        auralith_log(AURALITH_LOG_WARN,
                     "moss run: T_prompt=%d exceeds the %d-token prefill chunk — only dec.logits_raw is dumped "
                     "(per-chunk hidden states have no single-shot counterpart)",
                     T, f.decode.chunk);
    }
    const auralith_status st = lm_audio_run_one(s, s.kv, f, prompt, n);
    // decoded_text picks out the statuses that come with a transcript. One of those need not be a
    // plain success, which is why st itself is returned at the end.
    if (!decoded_text(st)) return st;
    if (profiling) {
        // Ends the profiling scope before its tables are read for the log.
        profile.reset();
        log_profile(s, times, T, n_audio, encode_ops, decode_ops);
    }
    store(s, moss_fill_result(s.raw_text, samples_to_ms(n, hp.sample_rate), params));
    return st;
}

namespace {

// The batch's one suffix, and whether every utterance's prompt leaves it
// room and fits one prefill pass; otherwise the utterances run one by one.
bool batch_prompt_fits(const MossModel &m, const LmAudioBatchFamily &f, const auralith_run_params *params,
                       const int *counts, int n, std::vector<int32_t> &suffix) {
    // Returning false is not an error: the caller falls back to single runs, and each of those
    // works out its own hot word budget.
    const MossHParams &hp = m.hparams;
    const int32_t q = f.context - kOutputReserve;
    int32_t used = 0;
    // A first bound that counts the fixed parts of the prompt and no audio, as one suffix is made
    // for the whole batch. The loop below then tests it against each utterance's audio.
    const int32_t budget = q - int32_t(hp.prompt_prefix.size() + hp.prompt_suffix.size());
    if (moss_hotword_suffix(m, params, budget, suffix, used) != AURALITH_STATUS_OK) return false;
    const int32_t chunk = prefill_chunk_size();
    for (int i = 0; i < n; ++i) {
        // An empty utterance has no prompt to fit, so it does not hold the others back.
        if (counts[i] < 1) continue;
        const int64_t T = int64_t(moss_build_prompt(hp, moss_audio_token_count(counts[i], hp), &suffix).ids.size());
        // Takes the chosen suffix out of T and puts the model's own back, which gives the plain
        // prompt that run would measure. With q = 7680, T = 1100, a suffix of 60 and a stock
        // suffix of 40, the plain prompt is 1080 and the room 6600. An utterance with less room
        // than the hot words used could get a different suffix when run alone, so the batch is not
        // run together.
        const int64_t room = std::max<int64_t>(0, q - (T - int64_t(suffix.size()) + int64_t(hp.prompt_suffix.size())));
        if (room < used) return false;
        if (T > chunk) {
            auralith_log(AURALITH_LOG_DEBUG,
                         "moss run_batch: utterance %d needs %lld prompt tokens (> %d) — running the batch serially so "
                         "prefill can chunk",
                         i, (long long)T, chunk);
            return false;
        }
    }
    return true;
}

}  // namespace

// Hands the shared driver three things: a test for running together, the batched run, and run
// itself for going one by one.
auralith_status run_batch(auralith_session *session, const float *const *samples, const int *counts, int n,
                          const auralith_run_params *params) {
    // Filled while together tests the batch and read later by the prompt callback in batched, so
    // the test must come first. It lives here so that both lambdas can refer to it.
    std::vector<int32_t> suffix;
    const auto together = [&](auralith_session &base) {
        auto &s = static_cast<MossSession &>(base);
        const auto &m = static_cast<const MossModel &>(*base.model);
        // The flash and size test comes first, so the prompts are not built when the batch would
        // be refused anyway.
        return lm_batch_together(s.decoder_flash, n) &&
               batch_prompt_fits(m, family_of(s, m, "moss run_batch"), params, counts, n, suffix);
    };
    const auto batched = [&](auralith_session &base) -> auralith_status {
        auto &s = static_cast<MossSession &>(base);
        const auto &m = static_cast<const MossModel &>(*base.model);
        LmAudioBatchFamily f = family_of(s, m, "moss run_batch");
        f.features = [&](const float *x, int count, std::vector<float> &out) -> int32_t {
            // Zero frames tells the driver that the features failed. Otherwise the count includes
            // the padding: audio that reaches into a third window of 3000 frames gives 9000.
            if (features_of(m, x, count, 1, out) != AURALITH_STATUS_OK) return 0;
            return int32_t(whisper_window_count(count, m.hparams.window_samples)) * m.hparams.window_frames;
        };
        f.encode = [&](int32_t i, const float *feats, int32_t, std::vector<float> &audio, int64_t &us) {
            // The features are padded to whole windows and no longer show where the audio ended,
            // so the original sample count is passed on for moss_encode to cut by.
            return moss_encode(s, m, feats, counts[i], false, "moss run_batch", audio, us);
        };
        f.prompt = [&](int32_t, int32_t n_audio, LmPrompt &p) {
            return prompt_of(m, n_audio, &suffix, "moss run_batch", p);
        };
        // The session may already hold results, so the new ones begin at first. With first = 3,
        // the result at index 5 belongs to counts[2].
        const size_t first = s.batch_results.size();
        if (auralith_status st = lm_audio_run_batched(s, s.kv_batched, f, samples, counts, n)) return st;
        for (size_t i = first; i < s.batch_results.size(); ++i) {
            UtteranceResult &r = s.batch_results[i];
            // An utterance without a result has no text to parse and keeps the entry the driver
            // gave it.
            if (!r.has_result) continue;
            const MossResult mr =
                moss_fill_result(r.raw_text, samples_to_ms(counts[i - first], m.hparams.sample_rate), params);
            r.text = mr.text;
            r.segments = mr.segments;
            r.speaker_turns = mr.turns;
            r.code = mr.kind;
        }
        return AURALITH_STATUS_OK;
    };
    return lm_audio_run_batch(session, samples, counts, n, params, &run, together, batched);
}

}  // namespace auralith::moss
