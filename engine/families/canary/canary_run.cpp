// One utterance: features, encoder, cross caches, the task prompt, then
// greedy decoding until end-of-text, the budget, the cache or a repetition.
#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdio>
#include <string>

#include "audio/frontend_status.h"
#include "blocks/fastconformer_encoder.h"
#include "canary.h"
#include "decode/encdec_run.h"
#include "decode/greedy_loop.h"
#include "decode/single_result.h"
#include "ggml-backend.h"
#include "ggml.h"
#include "model/registry_records.h"
#include "runtime/debug_dump.h"
#include "runtime/graph_step.h"
#include "runtime/log.h"
#include "runtime/threads.h"

namespace auralith::canary {
namespace {

// 17 with its line when `frames` front-end frames give more encoder frames
// than the model's positions.
auralith_status check_length(const CanaryModel &m, int32_t frames) {
    const CanaryHParams &hp = m.hparams;
    const int32_t t = canary_encoder_length(frames, hp.subsampling_factor);
    // A zero or negative position limit or subsampling factor turns the check off, as does an
    // empty clip.
    if (hp.pos_emb_max_len > 0 && frames > 0 && hp.subsampling_factor > 0 && t > hp.pos_emb_max_len) {
        return log_fail(AURALITH_STATUS_AUDIO_TOO_LONG,
                        "canary run: input too long — %d encoder frames exceed the %d the model supports (~%.0f s "
                        "max). See auralith_capabilities.max_audio_ms.",
                        t, hp.pos_emb_max_len, double(m.caps.max_audio_ms) / 1000.0);
    }
    return AURALITH_STATUS_OK;
}

// The length check, then the features; frames comes back.
auralith_status features_of(CanarySession &s, const CanaryModel &m, const float *samples, int n, bool dumping,
                            int32_t &frames) {
    // Set at once, so the caller reads a defined count even after a refusal.
    frames = 0;
    // The padded front end keeps one frame per hop of audio: audio too long is
    // refused before its features are computed.
    const size_t hop = size_t(std::max(m.frontend.config.hop_length, 1));
    // An estimate by whole hops: 160000 samples at hop 160 count as 1000 frames. The hop is at
    // least 1, so the division is defined. The exact count is checked again at the end.
    if (auralith_status st = check_length(m, int32_t(size_t(n) / hop))) return st;
    const int64_t t0 = ggml_time_us();
    int32_t n_mels = 0;
    const int32_t st =
        m.frontend.compute(samples, size_t(n), s.features, n_mels, frames, session_compute_threads(s), 0);
    if (st != 0) return frontend_refusal("canary run", st, size_t(n));
    // Only the front end's own work is timed; the dump and the trim fall outside.
    s.t_features_us = ggml_time_us() - t0;
    // Dumped before the trim, so the dump can hold more frames than the encoder gets.
    if (dumping) {
        const int64_t shape[2] = {n_mels, frames};
        dump_host_f32("enc.mel.in", s.features.data(), int64_t(n_mels) * frames, shape, 2, "encoder.mel");
    }
    // The trim may lower the count, so the returned value must replace the old one before the
    // encoder is sized from it.
    frames = mel_trim_frames(m.frontend, s.features, frames, size_t(n));
    return check_length(m, frames);
}

auralith_status prepare_cache(CanarySession &s, const CanaryModel &m, int32_t context, int32_t t_enc) {
    // Precision 1 selects type 0 and anything else type 1. The same number goes to the reuse test
    // and to the allocation, so a cache of the other type is not taken for a match.
    const int32_t type = s.precision == 1 ? 0 : 1;
    const CanaryHParams &hp = m.hparams;
    CanaryKvCache &kv = s.kv;
    // The cheap comparisons come first, so kv_reuse_encdec is asked only about a cache that exists
    // and has the right sizes. The cross length must match exactly: a clip with 101 encoder frames
    // cannot reuse a cache made for 100.
    if (kv.buffer && kv.n_cross == t_enc && kv.n_seq == 1 && kv.n_ctx == context &&
        kv_reuse_encdec(kv, m.backends.primary, context, t_enc, hp.dec_d_model, hp.dec_n_layers, 1, type, false,
                        "canary")) {
        return AURALITH_STATUS_OK;
    }
    // Releasing the old cache first keeps the two from taking up memory at the same time.
    kv_release(kv);
    if (!canary_kv_init_single(kv, m.backends.primary, context, t_enc, hp.dec_d_model, hp.dec_n_layers, type)) {
        return log_fail(AURALITH_STATUS_OUT_OF_MEMORY,
                        "canary run: KV cache allocation failed (n_ctx=%d, T_enc=%d, %d d_model x %d layers) — out "
                        "of memory. Lower auralith_session_params.n_ctx or shorten the audio.",
                        context, t_enc, hp.dec_d_model, hp.dec_n_layers);
    }
    return AURALITH_STATUS_OK;
}

auralith_status fill_cross(CanarySession &s, const CanaryModel &m, int32_t t_enc) {
    // The messages are positional, one for each way the step can fail: context, scheduler, graph
    // build, allocation, compute.
    const StepMessages msg{"canary run: cross-KV compute context allocation failed — out of memory.",
                           "canary run: ggml_backend_sched_new failed", "canary run: build_cross_kv_graph failed",
                           "canary run: cross-KV graph allocation failed — out of memory.",
                           "canary run: cross_kv compute failed"};
    // Declared outside both lambdas because build stores the graph's tensors here and upload then
    // writes to them.
    CanaryDecoderGraph cg;
    const auto build = [&](ggml_context *ctx) {
        cg = build_cross_kv_graph(ctx, m.tensors, m.hparams, s.kv, t_enc);
        return cg.graph;
    };
    const auto upload = [&] {
        // Uploads the host copy that canary_encode left in s.enc_host, already at the decoder's
        // width: 1024 values by 100 frames of four bytes are 409600 bytes.
        ggml_backend_tensor_set(cg.encoder_out, s.enc_host.data(), 0,
                                size_t(m.hparams.dec_d_model) * size_t(t_enc) * sizeof(float));
    };
    if (auralith_status st = graph_step(s, m.backends, canary_step_plan(m, 4, t_enc, __LINE__), msg, build, upload))
        return st;
    // Set only after the compute succeeded, so a failed fill does not mark the cache as ready.
    s.kv.cross_ready = true;
    return AURALITH_STATUS_OK;
}

void dump_prompt_layers(const CanaryDecoderGraph &dg) {
    for (const auto *list : {&dg.self_attn_out, &dg.cross_attn_out, &dg.ffn_out}) {
        for (const ggml_tensor *t : *list) {
            int layer = 0;
            char what[32] = {}, stage[64];
            // Both fields must parse, so tensors with other names are skipped.
            // "dec.layer.3.cross_attn" gives layer 3 and the stage "decoder.layer3.cross_attn".
            // The width 31 leaves room for the terminator in what.
            if (std::sscanf(ggml_get_name(t), "dec.layer.%d.%31[a-z_]", &layer, what) != 2) continue;
            std::snprintf(stage, sizeof stage, "decoder.layer%d.%s", layer,
                          std::string(what) == "self_attn"    ? "self_attn"
                          : std::string(what) == "cross_attn" ? "cross_attn"
                                                              : "ffn");
            dump_tensor(ggml_get_name(t), t, stage);
        }
    }
}

// The prompt pass; its first greedy token comes back.
auralith_status run_prompt(CanarySession &s, const CanaryModel &m, const std::vector<int32_t> &ids, int32_t t_enc,
                           bool dumping, int32_t &first) {
    const StepMessages msg{"canary run: decoder-prompt compute context allocation failed — out of memory.",
                           "canary run: ggml_backend_sched_new failed",
                           "canary run: build_decoder_graph_kv (prompt) failed",
                           "canary run: decoder-prompt graph allocation failed — out of memory.",
                           "canary run: decoder prompt compute failed"};
    const int32_t n = int32_t(ids.size());
    CanaryDecoderGraph dg;
    const auto build = [&](ggml_context *ctx) {
        // All n tokens go in at once from position 0. In a normal run the graph picks the token
        // itself; when dumping, that is switched off and the logits are used.
        dg = build_decoder_graph_kv(ctx, m.tensors, m.hparams, s.kv, n, 0, t_enc, !dumping, s.decoder_flash);
        // A graph without logits is turned into null, so the step reports a failed build and never
        // computes it.
        return dg.logits ? dg.graph : nullptr;
    };
    const auto upload = [&] { upload_prompt_inputs(dg.token_ids, dg.pos_ids, dg.causal_mask, ids); };
    if (auralith_status st = graph_step(s, m.backends, canary_step_plan(m, 4, n, __LINE__), msg, build, upload))
        return st;
    // The values exist only after the step has computed, so the dump cannot move above it.
    if (dumping) dump_prompt_layers(dg);
    // Covers both graph forms: the argmax node if there is one, else the highest logit of the last
    // row, which belongs to the last prompt token.
    first = dg.argmax ? read_token(dg.argmax) : last_row_argmax(dg.logits);
    return AURALITH_STATUS_OK;
}

// The CPU step: a one-token prompt graph rebuilt at every position, after one
// reservation at the last position so that the scheduler is sized once.
struct RebuiltStep {
    // The references make this a view for one run: session and model must outlive it, and t_enc
    // must be the length the cross cache was filled with.
    CanarySession &s;
    const CanaryModel &m;
    int32_t t_enc;

    auralith_status reserve() const {
        // Replaces the run context, so tensors of the prompt graph are gone after this call;
        // run_prompt has read its token by then.
        ggml_context *ctx = replace_run_ctx(s, canary_step_plan(m, 4, 0, 0).ctx_bytes);
        if (!ctx) return log_fail(AURALITH_STATUS_OUT_OF_MEMORY, "canary run: decoder step ggml_init failed");
        // Position n_ctx - 1 has the longest past a step can see, so the graphs of earlier
        // positions should fit the reservation.
        const CanaryDecoderGraph dg =
            build_decoder_graph_kv(ctx, m.tensors, m.hparams, s.kv, 1, s.kv.n_ctx - 1, t_enc, true, s.decoder_flash);
        if (!dg.graph || !dg.argmax)
            return log_fail(AURALITH_STATUS_GGUF_LOAD_ERROR, "canary run: decoder step graph build failed");
        // A scheduler still held by the session is kept, and one is made only when there is none.
        if (!s.run_sched && !ensure_run_sched(s, m.backends, canary_graph_nodes(m.hparams)))
            return log_fail(AURALITH_STATUS_BACKEND_ERROR, "canary run: ggml_backend_sched_new failed");
        // Drops the assignments of the previous graph before the new one is measured.
        ggml_backend_sched_reset(s.run_sched);
        if (!ggml_backend_sched_reserve(s.run_sched, dg.graph))
            return log_fail(AURALITH_STATUS_OUT_OF_MEMORY, "canary run: step graph allocation failed — out of memory.");
        return AURALITH_STATUS_OK;
    }

    // Feeds token at pos and gives back its successor in next. Calls must go up one position at a
    // time, because each step reads the cache rows that earlier steps wrote.
    auralith_status operator()(int32_t token, int32_t pos, int32_t &next) const {
        const StepMessages msg{"canary run: decoder step ggml_init failed", "canary run: ggml_backend_sched_new failed",
                               "canary run: decoder step graph build failed",
                               "canary run: step graph allocation failed — out of memory.",
                               "canary run: decoder step compute failed"};
        CanaryDecoderGraph dg;
        const auto build = [&](ggml_context *ctx) {
            dg = build_decoder_graph_kv(ctx, m.tensors, m.hparams, s.kv, 1, pos, t_enc, true, s.decoder_flash);
            return dg.argmax ? dg.graph : nullptr;
        };
        const auto upload = [&] {
            ggml_backend_tensor_set(dg.token_ids, &token, 0, sizeof token);
            ggml_backend_tensor_set(dg.pos_ids, &pos, 0, sizeof pos);
        };
        if (auralith_status st = graph_step(s, m.backends, canary_step_plan(m, 4, pos, __LINE__), msg, build, upload))
            return st;
        // Advanced only after a successful compute: a step at position 10 leaves 11 positions in
        // use. A failed step leaves both counts as they were.
        s.kv.used = s.kv.n_past = pos + 1;
        next = read_token(dg.argmax);
        return AURALITH_STATUS_OK;
    }
};

// The device step: one graph over a power-of-two window, driven by the index
// and mask inputs.
struct WindowStep {
    // Unlike the rebuilt step, this one keeps state between calls: the graph in sg and the mask
    // must stay together, both sized by window.
    CanarySession &s;
    const CanaryModel &m;
    int32_t t_enc;
    int32_t window = 0;
    CanaryStepGraph sg;
    std::vector<ggml_fp16_t> mask;

    auralith_status prepare(int32_t budget, int32_t n_prompt) {
        // Doubles from 1024 until the prompt and the budget fit: 10 + 1500 needs 2048. The sum is
        // formed in 64 bits so that it cannot overflow.
        int64_t w = 1024;
        while (w < int64_t(budget) + n_prompt) w *= 2;
        // The cache's size caps the window. run has already cut the budget to the room left after
        // the prompt, so the capped window still holds them both.
        window = int32_t(std::min<int64_t>(w, s.kv.n_ctx));
        // The last message is empty because this step only builds and places the graph; computing
        // happens once per token in the call operator.
        const StepMessages msg{"canary run: step compute context allocation failed — out of memory.",
                               "canary run: ggml_backend_sched_new failed", "canary run: build_step_graph failed",
                               "canary run: step graph allocation failed — out of memory.", ""};
        ggml_cgraph *graph = nullptr;
        const auto build = [&](ggml_context *ctx) {
            sg = build_step_graph(ctx, m.tensors, m.hparams, s.kv, window, t_enc, s.decoder_flash);
            return sg.argmax ? sg.graph : nullptr;
        };
        if (auralith_status st = place_step(s, m.backends, canary_step_plan(m, 8, window, __LINE__), msg, build, graph))
            return st;
        // The mask starts with everything blocked: minus infinity added to an attention score
        // gives it zero weight after the softmax.
        mask.assign(size_t(window), ggml_fp32_to_fp16(-INFINITY));
        // Zero opens the positions the prompt has filled. With 10 prompt tokens, entries 0 to 9
        // are open before the first step.
        std::fill_n(mask.begin(), std::min(n_prompt, window), ggml_fp32_to_fp16(0.0f));
        return AURALITH_STATUS_OK;
    }

    auralith_status operator()(int32_t token, int32_t pos, int32_t &next) {
        // Passes the same graph and mask on each call, so prepare must have succeeded first.
        return encdec_window_step(s, s.kv, sg, mask, token, pos, "canary run", next);
    }
};

// The result from the generated ids: the text without special pieces unless
// they are kept, the raw text with the prefix and everything.
void canary_finish_run(CanarySession &s, const CanaryModel &m, const std::vector<int32_t> &prefix,
                       const std::vector<int32_t> &tokens, bool keep_special, int64_t t_dec0) {
    // Recorded before the early return, so a run that produced no tokens still reports its decoder
    // time.
    s.t_decoder_us = ggml_time_us() - t_dec0;
    if (tokens.empty()) return;
    // Filters for the shown text only; the raw text below uses the unfiltered ids.
    const std::vector<int32_t> shown = canary_text_ids(m, tokens, keep_special);
    set_one_segment_result(s, tokenizer_decode(m.tok, shown.data(), int32_t(shown.size())),
                           {SegmentText::drop_leading_space, 0, 0, false});
    // The prefix was part of the prompt and not of the generated ids, so it appears in the raw
    // text but not in the segment.
    std::vector<int32_t> all = prefix;
    all.insert(all.end(), tokens.begin(), tokens.end());
    s.raw_text = tokenizer_decode(m.tok, all.data(), int32_t(all.size()));
}

}  // namespace

StepPlan canary_step_plan(const CanaryModel &m, size_t floor_mib, int64_t extent, int32_t line) {
    return family_step_plan(canary_graph_nodes(m.hparams), floor_mib, "canary", extent, line);
}

std::vector<int32_t> canary_text_ids(const CanaryModel &m, const std::vector<int32_t> &ids, bool keep_special) {
    if (keep_special) return ids;
    std::vector<int32_t> out;
    for (int32_t id : ids) {
        // Drops unknown pieces as well as control tokens.
        if (!tokenizer_is_unk_or_control(m.tok, id)) out.push_back(id);
    }
    return out;
}

#ifdef AURALITH_TEST_SEAMS
void force_device_paths_for_test(bool on) { encdec_force_device_paths_for_test(on); }
#endif

// Encodes frames of feats and leaves the output in host, which outlives the encoder's graph. The
// caller supplies its own label, host buffer and timer, so nothing here depends on a run's
// parameters.
auralith_status canary_encode(CanarySession &s, const CanaryModel &m, const float *feats, int32_t frames, bool dumping,
                              const char *who, std::vector<float> &host, int64_t &encoder_us) {
    CanaryEncoderGraph eg;
    const auto build = [&](ggml_context *ctx, int32_t kv_type) {
        // The cache type is chosen by encdec_encoder_pass and only passed through. eg keeps the
        // tensors so that dump can reach them later.
        eg = canary_encoder_graph(ctx, m.tensors, m.hparams, frames, kv_type, s.encoder_flash, m.backend_name.c_str());
        return EncDecEncoderGraph{eg.mel_in, eg.pos_emb_in, eg.out, eg.graph};
    };
    const auto dump = [&] {
        constexpr FastConformerBlockStages stages{"encoder.block%d.out", "encoder.block%d.out", "encoder.block%d.out"};
        dump_fastconformer_encoder(
            {eg.pos_emb_in, eg.pre_encode_out, eg.block0_out, eg.mid_block_out, eg.last_block_out},
            int32_t(m.tensors.enc_layers.size()), FastConformerMid::Half, stages);
        dump_tensor("enc.native", eg.native_out, "encoder.native_out");
        dump_tensor("enc.final", eg.out, "encoder.final");
    };
    return encdec_encoder_pass(s, m.backends, canary_step_plan(m, 8, frames, __LINE__),
                               {who, feats, frames, 128, m.hparams.enc_d_model, dumping, &encoder_us}, build, dump,
                               host);
}

auralith_status run(auralith_session *session, const float *samples, int n, const auralith_run_params *params) {
    // Goes first because the casts below are valid only for a live session whose model belongs to
    // this family.
    if (auralith_status st = encdec_run_checks(session, samples, n, canary_ops, "canary run")) return st;
    auto &s = static_cast<CanarySession &>(*session);
    const auto &m = static_cast<const CanaryModel &>(*session->model);
    const bool dumping = debug_dump_enabled();
    const CanaryHParams &hp = m.hparams;

    int32_t frames = 0;
    if (auralith_status st = features_of(s, m, samples, n, dumping, frames)) return st;
    if (auralith_status st =
            canary_encode(s, m, s.features.data(), frames, dumping, "canary run", s.enc_host, s.t_encoder_us))
        return st;
    // Read now, while the encoder's context is still alive; the pointer is dropped before the next
    // graph replaces it.
    const int32_t t_enc = int32_t(s.enc_out->ne[1]);
    // The encoder's buffer is sized by the clip; the decoder's graphs need far less.
    release_run_sched_above(s, size_t(16) << 20);

    CanaryTask task;
    if (auralith_status st = canary_resolve_task(m, params, true, task)) return st;
    std::vector<int32_t> prefix, prompt;
    // Only this format carries a transcript prefix; with "canary" the prefix stays empty and is
    // ignored.
    if (hp.prompt_format == "canary2") {
        if (auralith_status st = canary_tokenize_prefix(m, params ? params->prefix : nullptr, task.target, prefix))
            return st;
        prompt = canary2_prompt_tokens(m, hp, task.source_id, task.target_id, task.pnc, prefix);
    } else if (hp.prompt_format == "canary") {
        prompt = canary_prompt_tokens(hp, task.source_id, task.target_id, task.task, task.pnc);
    }
    // Both builders return an empty list when a needed id is missing.
    if (prompt.empty()) {
        return log_fail(AURALITH_STATUS_INVALID_ARGUMENT, "canary run: failed to build prompt for format='%s'",
                        hp.prompt_format.c_str());
    }
    const int32_t context = canary_decoder_context(hp, s.n_ctx);
    const int32_t n_prompt = int32_t(prompt.size());
    // Checked before the cache is prepared, so a prompt that cannot fit costs no allocation.
    if (auralith_status st = canary_check_prompt_fits(n_prompt, context)) return st;
    if (auralith_status st = prepare_cache(s, m, context, t_enc)) return st;

    const int64_t t_dec0 = ggml_time_us();
    // The encoder's context goes with the next graph's.
    s.enc_out = nullptr;
    // The cross cache must be filled before the prompt pass, because the decoder attends to it
    // from its first token.
    if (auralith_status st = fill_cross(s, m, t_enc)) return st;
    int32_t first = 0;
    if (auralith_status st = run_prompt(s, m, prompt, t_enc, dumping, first)) return st;
    // The prompt now occupies positions 0 to n_prompt - 1, so the first step writes at n_prompt.
    s.kv.used = s.kv.n_past = n_prompt;
    clear_result(&s);

    // The smaller of what the clip's length suggests and what the cache has left: with 1024
    // positions and a 10-token prompt, at most 1014. The outer max keeps a negative estimate from
    // getting through.
    const int32_t budget =
        std::max(0, std::min(encdec_token_budget(m.caps.ms_per_audio_token, t_enc), s.kv.n_ctx - n_prompt));
    // The buffer is declared in this scope so that it stays valid until greedy_decode has
    // returned.
    char note[192];
    std::snprintf(note, sizeof note,
                  "decode reached the generation budget / decoder context (%d) before end-of-stream; the transcript "
                  "may be incomplete.",
                  s.kv.n_ctx);
    GreedyLoop loop;
    loop.eos = hp.eos_id;
    loop.max_new = budget;
    loop.n_past = n_prompt;
    loop.n_ctx = s.kv.n_ctx;
    loop.component = "canary run";
    loop.truncation_note = note;
    std::vector<int32_t> tokens;
    auralith_status st = AURALITH_STATUS_OK;
    // The prompt pass has already produced the first token, so a budget below 2, or an immediate
    // end token, needs no step. Skipping the setup then saves a graph.
    const bool steps = first != hp.eos_id && budget >= 2;
    if (encdec_cpu_class(m.backends)) {
        const RebuiltStep step{s, m, t_enc};
        if (steps) st = step.reserve();
        if (st == AURALITH_STATUS_OK) st = greedy_decode(s, loop, first, step, tokens);
    } else {
        WindowStep step{s, m, t_enc, 0, {}, {}};
        if (steps) st = step.prepare(budget, n_prompt);
        // window is still 0 when prepare was skipped, and the cache size serves instead. Otherwise
        // the loop must stop at the window, because the mask has no entries beyond it.
        loop.n_ctx = step.window > 0 ? step.window : s.kv.n_ctx;
        // The lambda captures step by reference, so the mask changed in one call is the one the
        // next call sees.
        if (st == AURALITH_STATUS_OK)
            st = greedy_decode(
                s, loop, first, [&](int32_t token, int32_t pos, int32_t &next) { return step(token, pos, next); },
                tokens);
    }
    // If setup or decoding failed before any token was stored, the token from the prompt pass is
    // kept, so the partial result is not empty. An end token is not text and is left out.
    if (st != AURALITH_STATUS_OK && tokens.empty() && first != hp.eos_id) tokens.push_back(first);
    // Runs after a failure too: the caller gets the error status together with whatever text was
    // decoded.
    canary_finish_run(s, m, prefix, tokens, params && params->keep_special_tokens, t_dec0);
    return st;
}

}  // namespace auralith::canary
