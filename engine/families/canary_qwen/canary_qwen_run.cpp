// One utterance: features, encoder and projection, the chat prompt with one
// placeholder per encoder frame, then the shared decoder's prefill (audio
// concatenated in place of the placeholders) and greedy steps; and the
// batch, together on the shared batched driver or one by one.
#include <algorithm>
#include <string>

#include "audio/frontend_status.h"
#include "blocks/fastconformer_encoder.h"
#include "blocks/subsampling.h"
#include "canary_qwen.h"
#include "decode/greedy_loop.h"
#include "decode/lm_audio_batch.h"
#include "decode/lm_decode.h"
#include "decode/single_result.h"
#include "ggml-backend.h"
#include "model/registry_records.h"
#include "runtime/debug_dump.h"
#include "runtime/env.h"
#include "runtime/graph_step.h"
#include "runtime/log.h"
#include "runtime/threads.h"

namespace auralith::canary_qwen {
namespace {

// One utterance's features through the encoder into its frames [output_dim, T].
auralith_status encode(CanaryQwenSession &s, const CanaryQwenModel &m, const float *feats, int32_t frames, bool dumping,
                       const char *who, std::vector<float> &audio, int64_t &encoder_us) {
    // Declared outside both lambdas because build fills it and dump reads the same tensors
    // afterwards. A dump before the build would see null pointers.
    CanaryQwenEncoderGraph eg;
    const auto build = [&](ggml_context *ctx, int32_t kv_type) {
        eg = canary_qwen_encoder_graph(ctx, m, frames, kv_type, s.encoder_flash, m.backend_name.c_str());
        return EncDecEncoderGraph{eg.mel_in, eg.pos_emb_in, eg.proj_out, eg.graph};
    };
    const auto dump = [&] {
        dump_fastconformer_encoder(
            {eg.pos_emb_in, eg.pre_encode_out, eg.block0_out, eg.mid_block_out, eg.last_block_out},
            m.hparams.enc_n_layers, FastConformerMid::Half,
            {"encoder.block0", "encoder.block_mid", "encoder.block_last"});
        dump_tensor("enc.final", eg.final_out, "encoder.final");
        dump_tensor("perception.proj.out", eg.proj_out, "perception.proj.out");
    };
    const StepPlan plan = family_step_plan(canary_qwen_graph_nodes(m), 32, "canary_qwen", frames, __LINE__);
    return encdec_encoder_pass(s, m.backends, plan,
                               {who, feats, frames, 128, m.hparams.enc_d_model, dumping, &encoder_us}, build, dump,
                               audio);
}

// The audio span starts right after the prefix: with a prefix of 20 ids and 50 frames, audio_first
// is 20 and the placeholders fill positions 20 to 69. The audio pointer is not set here; run adds
// it for the single utterance.
LmPrompt prompt_of(const CanaryQwenModel &m, int32_t n_audio) {
    LmPrompt p;
    p.ids = canary_qwen_prompt(m, n_audio);
    p.audio_first = int32_t(m.prompt_prefix.size());
    p.n_audio = n_audio;
    return p;
}

LmRunOptions decode_options(const CanaryQwenSession &s, const CanaryQwenModel &m, const char *component) {
    LmRunOptions opt = lm_run_options(m, s.decoder_flash, component);
    opt.chunk = prefill_chunk_size();
    return opt;
}

// With AURALITH_PERF_DEBUG, the step graph's make-up and where the decode's
// time went.
void log_profile(const LmRunTimes &t, int32_t T_prompt, bool flash) {
    // No step graph was counted when step_nodes is 0, and the op table is then skipped.
    if (t.step_nodes > 0) {
        auralith_log(AURALITH_LOG_DEBUG, "[profile_decode] step graph: n_nodes=%d", t.step_nodes);
        int shown = 0;
        // Ops are listed in ggml's enum order, not by frequency, and the list ends after 12
        // printed lines. Ops with a zero count are passed over and do not use up any of the 12.
        for (int op = 0; op < 100 && op < int(t.step_ops.size()) && shown < 12; ++op) {
            if (t.step_ops[size_t(op)] < 1) continue;
            auralith_log(AURALITH_LOG_DEBUG, "[profile_decode]   op %-22s x %4d", ggml_op_name(ggml_op(op)),
                         t.step_ops[size_t(op)]);
            ++shown;
        }
    }
    const auto ms = [](int64_t us) { return double(us) / 1000.0; };
    int64_t compute = 0;
    for (int64_t us : t.step_compute_us) compute += us;
    auralith_log(AURALITH_LOG_DEBUG, "[profile_decode] T_prompt=%d max_n_kv=%d steps=%d use_flash=%d", T_prompt,
                 t.window, t.steps, flash ? 1 : 0);
    auralith_log(AURALITH_LOG_DEBUG, "[profile_decode] prefill_compute=%.2f ms", ms(t.prefill_compute_us));
    auralith_log(AURALITH_LOG_DEBUG,
                 "[profile_decode] step totals: input_set=%.2f ms compute=%.2f ms argmax_get=%.2f ms",
                 ms(t.step_set_us), ms(compute), ms(t.step_get_us));
    // Everything below needs at least one step: the means divide by the step count, and front()
    // and back() need a non-empty vector.
    if (t.steps < 1) return;
    // The percentiles need ascending order, and the times record is const, so a copy is sorted.
    // Its first and last entries then serve as minimum and maximum.
    std::vector<int64_t> sorted = t.step_compute_us;
    std::sort(sorted.begin(), sorted.end());
    const double n = double(t.steps);
    auralith_log(AURALITH_LOG_DEBUG,
                 "[profile_decode] per-step compute ms: mean=%.2f p50=%.2f p90=%.2f p99=%.2f min=%.2f max=%.2f",
                 ms(compute) / n, lm_percentile_ms(sorted, 0.5), lm_percentile_ms(sorted, 0.9),
                 lm_percentile_ms(sorted, 0.99), ms(sorted.front()), ms(sorted.back()));
    auralith_log(AURALITH_LOG_DEBUG, "[profile_decode] per-step input_set ms: mean=%.3f", ms(t.step_set_us) / n);
    auralith_log(AURALITH_LOG_DEBUG, "[profile_decode] per-step argmax_get ms: mean=%.3f", ms(t.step_get_us) / n);
}

// The decoder's side of a run: its context, budget and result.
LmAudioBatchFamily family_of(const CanaryQwenSession &s, const CanaryQwenModel &m, const char *component) {
    // Both kinds of run start from this record. The single run then adds its error lines and
    // timing sink, the batched run its front end, graph size and the encode and prompt hooks.
    return lm_audio_family("canary_qwen", s, m, m.dec, m.hparams.sample_rate, decode_options(s, m, component));
}

}  // namespace

auralith_status run(auralith_session *session, const float *samples, int n, const auralith_run_params *) {
    // The arch comparison has to pass before the casts below, since static_cast does not check
    // that the session and model really belong to this family.
    if (!samples || n < 1 || !session || !session->model || session->model->arch != &canary_qwen_ops)
        return AURALITH_STATUS_INVALID_ARGUMENT;
    auto &s = static_cast<CanaryQwenSession &>(*session);
    const auto &m = static_cast<const CanaryQwenModel &>(*session->model);
    if (m.backends.backends.empty() || !m.has_frontend) return AURALITH_STATUS_INVALID_ARGUMENT;
    // An abort requested before the call ends the run here, before any features are computed.
    if (abort_requested(&s)) return AURALITH_STATUS_ABORTED;
    const bool dumping = debug_dump_enabled();
    LmAudioBatchFamily f = family_of(s, m, "canary_qwen run");
    // The audio tokens follow from the sample count: a clip too long is
    // refused before its features.
    const int64_t n_audio =
        subsampled_frame_count(mel_trimmed_frame_count(m.frontend.config, n), m.hparams.subsampling_factor);
    // The prompt's fixed text shares the context with the audio, so prefix and suffix lengths are
    // counted along with the audio tokens.
    if (auralith_status st = lm_audio_check_room(f, n_audio, int64_t(m.prompt_prefix.size() + m.prompt_suffix.size())))
        return st;

    const int64_t t0 = ggml_time_us();
    int32_t n_mels = 0, frames = 0;
    const int32_t fst =
        m.frontend.compute(samples, size_t(n), s.features, n_mels, frames, session_compute_threads(s), 0);
    if (fst != 0) return frontend_refusal("canary_qwen run", fst, size_t(n));
    // The dump comes before the trim below, so both the tensor and its shape hold the untrimmed
    // frame count.
    if (dumping) {
        const int64_t shape[2] = {n_mels, frames};
        dump_host_f32("enc.mel.in", s.features.data(), int64_t(n_mels) * frames, shape, 2, "frontend.mel.norm");
    }
    // From here on frames is the trimmed count, which the encoder graph is built for. The early
    // estimate also started from a trimmed count, so a change to one calculation needs the same
    // change to the other.
    frames = mel_trim_frames(m.frontend, s.features, frames, size_t(n));
    // This time covers the trim too and, when dumping is on, the writing of the mel dump.
    s.t_features_us = ggml_time_us() - t0;
    if (auralith_status st =
            encode(s, m, s.features.data(), frames, dumping, "canary_qwen run", s.enc_host, s.t_encoder_us))
        return st;

    // The prompt is sized from what the encoder really returned, not from the estimate above:
    // 102400 floats at a hidden width of 1024 make 100 frames, hence 100 placeholders. The two
    // must agree, as each placeholder stands for one row of audio.
    const int32_t t_audio = int32_t(s.enc_host.size() / size_t(m.dec.hp.hidden));
    // The prompt borrows the encoder output by pointer, so enc_host must not be resized or
    // refilled until the decode below has returned.
    const LmPrompt prompt = [&] {
        LmPrompt p = prompt_of(m, t_audio);
        p.audio = s.enc_host.data();
        return p;
    }();
    // This is a reference into f, so the texts reach the decoder through the family record. They
    // are format strings: a rewording has to keep the one %d in prefill_alloc, prefill_compute and
    // step_compute, and add none to step_alloc.
    LmLines &lines = f.decode.lines;
    lines.prefill_alloc =
        "canary_qwen run: prefill graph allocation failed (T_prompt=%d) — out of memory. Lower "
        "auralith_session_params.n_ctx or shorten the audio.";
    lines.prefill_compute = "canary_qwen run: prefill compute failed (%d)";
    lines.step_alloc =
        "canary_qwen step: decode graph allocation failed — out of memory. Lower auralith_session_params.n_ctx or "
        "shorten the audio.";
    lines.step_compute = "canary_qwen run: step compute failed (%d)";
    // The decoder writes through a pointer to this local, so it has to live until the decode has
    // returned. Without profiling the pointer is not set and the record stays unused.
    LmRunTimes times;
    const bool profiling = env_flag("AURALITH_PERF_DEBUG");
    if (profiling) f.decode.times = &times;
    const auralith_status st = lm_audio_run_one(s, s.kv, f, prompt, n);
    // The profile is logged only when the status counts as decoded text; after other failures the
    // times could be incomplete.
    if (profiling && decoded_text(st)) log_profile(times, int32_t(prompt.ids.size()), s.decoder_flash);
    return st;
}

auralith_status run_batch(auralith_session *session, const float *const *samples, const int *counts, int n,
                          const auralith_run_params *params) {
    // The choice between one joint decode and single runs rests on the session's decoder flash
    // setting and the number of utterances.
    const auto together = [n](auralith_session &s) {
        return lm_batch_together(static_cast<CanaryQwenSession &>(s).decoder_flash, n);
    };
    // The hooks set below capture s and m by reference, and f itself is local, so they are meant
    // for use during the lm_audio_run_batched call and must not be kept beyond it.
    const auto batched = [&](auralith_session &base) {
        auto &s = static_cast<CanaryQwenSession &>(base);
        const auto &m = static_cast<const CanaryQwenModel &>(*base.model);
        LmAudioBatchFamily f = family_of(s, m, "canary_qwen run_batch");
        f.frontend = &m.frontend;
        f.graph_nodes = canary_qwen_graph_nodes(m);
        // Dumping is off whatever the environment says, so a batch writes no encoder dumps. The
        // output goes to the buffer the driver hands in, not to enc_host as in the single run.
        f.encode = [&](int32_t, const float *feats, int32_t frames, std::vector<float> &audio, int64_t &us) {
            return encode(s, m, feats, frames, false, "canary_qwen run_batch", audio, us);
        };
        // The audio pointer is left unset in p, because the encoder output belongs to the driver
        // here. Building the ids has no failure to report, hence the constant status.
        f.prompt = [&](int32_t, int32_t n_audio, LmPrompt &p) {
            p = prompt_of(m, n_audio);
            return AURALITH_STATUS_OK;
        };
        // The batch decodes in its own cache, kv_batched, and leaves the single run's kv out of
        // the call.
        return lm_audio_run_batched(s, s.kv_batched, f, samples, counts, n);
    };
    // The driver gets both ways to run: the single run for one utterance at a time, and the
    // batched closure for when together says yes.
    return lm_audio_run_batch(session, samples, counts, n, params, &run, together, batched);
}

}  // namespace auralith::canary_qwen
