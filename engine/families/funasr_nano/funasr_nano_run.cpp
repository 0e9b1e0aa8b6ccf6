// One utterance: stacked filterbank frames, the encoder and adaptor, the chat
// prompt with the first audio rows in place of its placeholders, then the
// shared decoder's prefill and greedy steps; and the batch, together on the
// shared batched driver or one by one.
#include <algorithm>
#include <string>

#include "blocks/graph_ops.h"
#include "decode/lm_audio_batch.h"
#include "decode/lm_decode.h"
#include "decode/single_result.h"
#include "funasr_nano.h"
#include "ggml-backend.h"
#include "model/registry_records.h"
#include "runtime/debug_dump.h"
#include "runtime/graph_step.h"
#include "runtime/log.h"
#include "runtime/threads.h"

namespace auralith::funasr_nano {
namespace {

// Turns a clip's samples into stacked features, runs these through the encoder graph to get rows
// of the decoder's width, builds a prompt with room for the rows and hands both to the shared
// decoder. The single and batched paths use the same helpers for features, encoding, the language
// check and the decoder's setup. Features, position table and audio rows sit in session buffers
// that the next run overwrites, so two runs on one session must not overlap. When the batched path
// cannot build its shared vocabulary prompt, it falls back to single runs, clip by clip.
constexpr char kOwner[] = "funasr_nano";
constexpr size_t kAudioCtxMib = 32;

const StepMessages &messages() {
    static const StepMessages m = {"funasr_nano run: ggml_init for compute_ctx failed",
                                   "funasr_nano run: ggml_backend_sched_new failed", "",
                                   "funasr_nano run: encoder graph allocation failed — out of memory.",
                                   "funasr_nano run: encoder graph compute failed"};
    return m;
}

// The return value is the number of stacked rows, not a status; run takes zero or less to mean
// that the clip is too short.
int32_t features_of(const FunAsrNanoModel &m, const float *samples, int n, std::vector<float> &out) {
    return kaldi_fbank(*m.fbank, samples, uint64_t(n), out);
}

// T_lfr frames of features through the encoder and adaptor; audio gets the
// first T_audio rows the decoder takes.
auralith_status encode(FunAsrNanoSession &s, const FunAsrNanoModel &m, const float *features, int32_t T_lfr,
                       bool dumping, std::vector<float> &audio, int64_t &encoder_us) {
    const FunAsrNanoHParams &hp = m.hparams;
    StepPlan plan = family_step_plan(funasr_nano_graph_nodes(m), kAudioCtxMib, kOwner, T_lfr, __LINE__);
    // The plan only holds a pointer to the caller's counter, which must therefore stay alive until
    // graph_step returns.
    plan.compute_us = &encoder_us;
    // Filled before graph_step, because the upload callback below copies this table into
    // g.positions.
    sinusoidal_position_table(s.position_table, hp.d_input, T_lfr);
    FunAsrAudioGraph g;
    const auralith_status st = graph_step(
        s, m.backends, plan, messages(),
        [&](ggml_context *ctx) {
            funasr_nano_audio_graph(g, ctx, m, T_lfr);
            // Null stands for a failed build: the upload writes to g.input and the read-back uses
            // g.output, so both must exist.
            return g.output && g.input ? g.graph : nullptr;
        },
        [&] {
            // The byte count comes from the tensor, so the caller's features must cover all of
            // g.input: T_lfr rows of d_input floats.
            ggml_backend_tensor_set(g.input, features, 0, ggml_nbytes(g.input));
            ggml_backend_tensor_set(g.positions, s.position_table.data(), 0, ggml_nbytes(g.positions));
        });
    if (st != AURALITH_STATUS_OK) return st;
    if (dumping) dump_points(g.named);
    // Capped at T_lfr, so the read below never asks for more rows than went into the encoder.
    const int32_t T_audio = std::min(funasr_nano_audio_tokens(T_lfr, hp.low_frame_rate), T_lfr);
    audio.resize(size_t(T_audio) * size_t(hp.llm_dim));
    ggml_backend_tensor_get(g.output, audio.data(), 0, audio.size() * sizeof(float));
    return AURALITH_STATUS_OK;
}

// The fewest audio tokens n samples give: whole windows at the hop, stacked
// lfr_n to a row, then the adaptor's rate.
int64_t least_audio_tokens(const FunAsrNanoHParams &hp, int n) {
    // Zero means that no lower bound is known. A clip shorter than one window lands here and is
    // left for the feature step to refuse.
    if (hp.hop_length <= 0 || hp.lfr_n <= 0 || n < hp.win_length) return 0;
    // With a window of 400, a hop of 160 and 16000 samples this is 15600 / 160 + 1 = 98 frames;
    // stacked 6 to a row they make 16 rows, the rest dropped.
    const int64_t frames = int64_t(n - hp.win_length) / hp.hop_length + 1;
    // The cap keeps the narrowing to int32_t on the next line in range for very long clips.
    const int64_t rows = std::min<int64_t>(frames / hp.lfr_n, INT32_MAX);
    return std::min<int64_t>(funasr_nano_audio_tokens(int32_t(rows), hp.low_frame_rate), rows);
}

LmRunOptions decode_options(const FunAsrNanoSession &s, const FunAsrNanoModel &m, const char *component) {
    return lm_run_options(m, s.decoder_flash, component);
}

// The decoder's side of a run: its context, budget and result.
LmAudioBatchFamily family_of(const FunAsrNanoSession &s, const FunAsrNanoModel &m, const char *component) {
    return lm_audio_family(kOwner, s, m, m.dec, m.hparams.sample_rate, decode_options(s, m, component));
}

// The language is pasted into the chat text, where a marker would become a
// real id: control pieces in it are refused.
auralith_status check_language(const FunAsrNanoModel &m, const auralith_run_params *params, const char *label) {
    const char *language = funasr_nano_language(params);
    // Without a language nothing is pasted into the chat text, so null passes.
    return language ? tokenizer_check_control_tokens(m.tok, language, label) : AURALITH_STATUS_OK;
}

}  // namespace

auralith_status run(auralith_session *session, const float *samples, int n, const auralith_run_params *params) {
    // The family is compared before the casts below, since static_cast would accept a session of
    // another family without complaint.
    if (!samples || n < 1 || !session || !session->model || session->model->arch != &funasr_nano_ops)
        return AURALITH_STATUS_INVALID_ARGUMENT;
    auto &s = static_cast<FunAsrNanoSession &>(*session);
    const auto &m = static_cast<const FunAsrNanoModel &>(*session->model);
    if (m.backends.backends.empty() || !m.fbank) return AURALITH_STATUS_INVALID_ARGUMENT;
    if (abort_requested(&s)) return AURALITH_STATUS_ABORTED;
    const bool dumping = debug_dump_enabled();
    // A call turned away above this line leaves the previous result in place; any later failure
    // leaves the session without one.
    clear_result(&s);
    // This form relies on AURALITH_STATUS_OK being zero: any other status counts as true and is
    // returned.
    if (auralith_status st = check_language(m, params, "funasr_nano run")) return st;
    const FunAsrNanoHParams &hp = m.hparams;
    // What the sample count gives at the least, refused before the features
    // when it cannot fit (the prompt's own tokens counted as none).
    if (auralith_status st = lm_audio_check_room(family_of(s, m, "funasr_nano run"), least_audio_tokens(hp, n), 0))
        return st;

    const int64_t t0 = ggml_time_us();
    const int32_t T_lfr = features_of(m, samples, n, s.features);
    s.t_features_us = ggml_time_us() - t0;
    if (T_lfr <= 0) {
        return log_fail(AURALITH_STATUS_INVALID_ARGUMENT, "funasr_nano run: input too short (n_samples=%d -> T_lfr=0)",
                        n);
    }
    if (dumping) {
        const int64_t shape[2] = {T_lfr, hp.d_input};
        dump_host_f32("frontend.fbank.lfr.cmvn.out", s.features.data(), int64_t(T_lfr) * hp.d_input, shape, 2,
                      "frontend.lfr.cmvn");
    }
    if (auralith_status st = encode(s, m, s.features.data(), T_lfr, dumping, s.audio, s.t_encoder_us)) return st;
    // The division is exact, because encode sizes the buffer as rows times llm_dim: 51200 floats
    // at a width of 1024 are 50 rows.
    const int32_t T_audio = int32_t(s.audio.size() / size_t(hp.llm_dim));

    const LmAudioBatchFamily f = family_of(s, m, "funasr_nano run");
    // The vocabulary text gets what the context has left after the audio rows, the output reserve
    // and the prompt overhead, so it has to wait until T_audio is known.
    PromptTokens vocabulary;
    if (auralith_status st = funasr_nano_vocabulary_prompt(
            m.tok, params, f.context - T_audio - kOutputReserve - kPromptOverhead, "funasr_nano run", vocabulary))
        return st;
    LmPrompt prompt;
    if (auralith_status st =
            funasr_nano_build_prompt(m, vocabulary.vocabulary_text, funasr_nano_language(params),
                                     funasr_nano_normalise(m, params), T_audio, prompt.ids, prompt.audio_first))
        return st;
    // The prompt borrows these rows, so s.audio must not be resized before the decoder returns.
    prompt.audio = s.audio.data();
    prompt.n_audio = T_audio;
    return lm_audio_run_one(s, s.kv, f, prompt, n);
}

auralith_status run_batch(auralith_session *session, const float *const *samples, const int *counts, int n,
                          const auralith_run_params *params) {
    const auto together = [n](auralith_session &s) {
        return lm_batch_together(static_cast<FunAsrNanoSession &>(s).decoder_flash, n);
    };
    const auto batched = [&](auralith_session &base) -> auralith_status {
        auto &s = static_cast<FunAsrNanoSession &>(base);
        const auto &m = static_cast<const FunAsrNanoModel &>(*base.model);
        // One check serves the whole batch, as every clip shares the same params.
        if (auralith_status st = check_language(m, params, "funasr_nano run_batch")) return st;
        LmAudioBatchFamily f = family_of(s, m, "funasr_nano run_batch");
        PromptTokens vocabulary;
        // No audio rows are subtracted here, because the text is built once for all clips, before
        // any of them is encoded.
        if (funasr_nano_vocabulary_prompt(m.tok, params, f.context - kOutputReserve - kPromptOverhead,
                                          "funasr_nano run_batch", vocabulary) != AURALITH_STATUS_OK) {
            // Each clip then goes through run, which works out the vocabulary budget again from
            // that clip's own audio length.
            return run_batch_serial_driver(&s, samples, counts, n,
                                           [&](const float *x, int count) { return run(&s, x, count, params); });
        }
        const char *language = funasr_nano_language(params);
        const bool normalise = funasr_nano_normalise(m, params);
        // The hooks capture locals by reference, so f must not be kept beyond this call.
        f.features = [&](const float *x, int count, std::vector<float> &out) { return features_of(m, x, count, out); };
        f.graph_nodes = funasr_nano_graph_nodes(m);
        // The clip index is ignored, as the encoding depends only on the frames; this path never
        // dumps graph points.
        f.encode = [&](int32_t, const float *feats, int32_t frames, std::vector<float> &audio, int64_t &us) {
            return encode(s, m, feats, frames, false, audio, us);
        };
        // Only the ids, the row count and the first audio position are set here; p.audio is not,
        // whereas run sets it itself.
        f.prompt = [&](int32_t, int32_t n_audio, LmPrompt &p) {
            p.n_audio = n_audio;
            return funasr_nano_build_prompt(m, vocabulary.vocabulary_text, language, normalise, n_audio, p.ids,
                                            p.audio_first);
        };
        // Batches use their own cache, so the one that run decodes with keeps its single-clip
        // layout.
        return lm_audio_run_batched(s, s.kv_batched, f, samples, counts, n);
    };
    return lm_audio_run_batch(session, samples, counts, n, params, &run, together, batched);
}

FunAsrNanoSession::~FunAsrNanoSession() {
    kv_free(kv);
    kv_free(kv_batched);
}

auralith_status init_context(auralith_model *model, const auralith_session_params *params, auralith_session **out) {
    return open_family_session<FunAsrNanoSession>(
        funasr_nano_ops, model, params, out, [&](FunAsrNanoSession &s) -> auralith_status {
            const auto &m = *static_cast<const FunAsrNanoModel *>(model);
            // The defaults come first so that the environment can override them; in the other
            // order its choice would be lost.
            s.encoder_flash = s.decoder_flash = true;
            apply_flash_attn_env(s.encoder_flash, s.decoder_flash);
            // Precision 1 selects cache type 0 and every other value type 1. Only the single-run
            // cache is set up here.
            return lm_session_cache(s.kv, m.backends, m.dec, kInitialCache, s.precision == 1 ? 0 : 1, kOwner);
        });
}

}  // namespace auralith::funasr_nano
