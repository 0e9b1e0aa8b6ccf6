// One utterance: features, encoder, cross caches, the fixed prompt, then
// greedy decoding until end-of-text, the budget, the cache or a repetition.
#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <string>

#include "audio/frontend_status.h"
#include "cohere.h"
#include "decode/decode_repetition.h"
#include "decode/encdec_run.h"
#include "decode/single_result.h"
#include "ggml-backend.h"
#include "ggml.h"
#include "model/registry_records.h"
#include "runtime/debug_dump.h"
#include "runtime/env.h"
#include "runtime/graph_step.h"
#include "runtime/log.h"
#include "runtime/threads.h"

namespace auralith::cohere {
namespace {

// Transcribes one utterance with the Cohere encoder-decoder by greedy search. run carries it
// through features, encoder, cross-attention cache, prompt pass and token loop, and each stage
// leaves its output in the session for the next. The order is fixed: the cross cache is filled
// from the host copy of the encoder output, and the prompt pass needs that cache before the first
// token can be chosen. From then on a Decode record tracks the tokens and the cache position. A
// decode that is cut short still delivers its text, and the returned status tells why it stopped.
void finish_cohere_result(CohereSession &s, const CohereModel &m, const std::vector<int32_t> &tokens, int64_t t_dec0) {
    s.t_decoder_us = ggml_time_us() - t_dec0;
    if (tokens.empty()) return;
    set_one_segment_result(s, tokenizer_decode(m.tok, tokens.data(), int32_t(tokens.size())),
                           {SegmentText::drop_leading_space, 0, 0, false});
}

}  // namespace

auralith_status cohere_encode(CohereSession &s, const CohereModel &m, const float *feats, int32_t frames, bool dumping,
                              const char *who, std::vector<float> &host, int64_t &encoder_us) {
    // build fills eg and dump reads it later, both by reference, so it must live until
    // encdec_encoder_pass has returned.
    EncoderGraph eg;
    const auto build = [&](ggml_context *ctx, int32_t kv_type) {
        eg = cohere_encoder_graph(ctx, m.w, m.hp, frames, kv_type, s.encoder_flash, m.backend_name.c_str());
        return EncDecEncoderGraph{eg.mel_in, eg.pos_in, eg.out, eg.graph};
    };
    const auto dump = [&] {
        dump_tensor("enc.mel.in", eg.mel_in, "encoder.mel");
        dump_fastconformer_encoder({eg.pos_in, eg.pre_encode, eg.block0, eg.block_mid, eg.block_last},
                                   int32_t(m.w.enc_blocks.size()), kEncoderMid,
                                   {"encoder.block0.out", "encoder.block_mid.out", "encoder.block_last.out"});
        // The final encoder output is optional in the graph and is dumped only when the graph has
        // set it; the projected output is dumped regardless.
        if (eg.final_out) dump_tensor("enc.final", eg.final_out, "encoder.final");
        dump_tensor("enc_dec_proj.out", eg.out, "encoder.enc_dec_proj");
    };
    StepPlan plan = cohere_step_plan(m, 8, frames);
    plan.line = __LINE__;
    return encdec_encoder_pass(s, m.backends, plan, {who, feats, frames, 128, m.hp.d_model, dumping, &encoder_us},
                               build, dump, host);
}

namespace {

// Features and the length check; frames comes back.
auralith_status features_of(CohereSession &s, const CohereModel &m, const float *samples, int n, int32_t &frames) {
    const int64_t t0 = ggml_time_us();
    int32_t n_mels = 0;
    frames = 0;
    // The front end returns its own code, not an auralith_status, so frontend_refusal translates
    // it. The time is stored only on success.
    const int32_t st =
        m.frontend.compute(samples, size_t(n), s.features, n_mels, frames, session_compute_threads(s), 0);
    if (st != 0) return frontend_refusal("cohere run", st, size_t(n));
    s.t_features_us = ggml_time_us() - t0;
    const CohereHParams &hp = m.hp;
    // The limit applies to encoder frames after subsampling, not to mel frames: with a factor of
    // 8, 8000 mel frames become about 1000 positions. A clip exactly at the limit passes. The
    // check runs before the encoder graph is built for the clip.
    if (hp.pos_emb_max_len > 0 && hp.subsampling_factor > 0 && frames > 0) {
        const int32_t t = cohere_subsampled_length(frames, hp.subsampling_factor);
        if (t > hp.pos_emb_max_len) {
            return log_fail(AURALITH_STATUS_AUDIO_TOO_LONG,
                            "cohere run: input too long — %d encoder frames exceed the %d the model supports (~%.0f s "
                            "max). See auralith_capabilities.max_audio_ms.",
                            t, hp.pos_emb_max_len, double(m.caps.max_audio_ms) / 1000.0);
        }
    }
    return AURALITH_STATUS_OK;
}

auralith_status prepare_cache(CohereSession &s, const CohereModel &m, int32_t t_enc) {
    CohereKvCache &kv = s.kv;
    const int32_t cap = encdec_decoder_context(m.hp.max_seq_len, s.n_ctx);
    // Precision 1 selects float32 cache entries; any other value gets half precision at half the
    // memory.
    const int32_t type = s.precision == 1 ? GGML_TYPE_F32 : GGML_TYPE_F16;
    if (!kv_reuse_encdec(kv, m.backends.primary, cap, t_enc, m.hp.hidden, m.hp.dec_n_layers, 1, type, false,
                         "cohere")) {
        return log_fail(AURALITH_STATUS_OUT_OF_MEMORY,
                        "cohere run: KV cache allocation failed — out of memory. Lower auralith_session_params.n_ctx "
                        "or shorten the audio.");
    }
    // The prompt pass writes its positions without checking for room, so the size the cache really
    // has is tested here, after allocation.
    if (kv.n_ctx < kPromptLength) {
        return log_fail(AURALITH_STATUS_INVALID_ARGUMENT,
                        "cohere run: cache of %d positions cannot hold the %d-token prompt", kv.n_ctx, kPromptLength);
    }
    return AURALITH_STATUS_OK;
}

auralith_status fill_cross(CohereSession &s, const CohereModel &m, int32_t t_enc) {
    const StepMessages msg{
        "cohere run: ggml_init for cross_kv failed — out of memory.", "", "cohere run: build_cross_kv_graph failed",
        "cohere run: cross_kv graph allocation failed — out of memory.", "cohere run: cross_kv compute failed"};
    StepPlan plan = cohere_step_plan(m, 4, t_enc);
    plan.line = __LINE__;
    CrossKvGraph cg;
    const auto build = [&](ggml_context *ctx) {
        // The graph writes into the cache tensors of s.kv, so prepare_cache must have run for the
        // same t_enc.
        cg = cohere_cross_kv_graph(ctx, m.w, m.hp, s.kv, t_enc);
        return cg.graph;
    };
    const auto upload = [&] {
        // The rows have the decoder's width, because the encoder output has already been through
        // the projection. For 1024 values and 125 frames that is 1024 × 125 × 4 = 512000 bytes.
        ggml_backend_tensor_set(cg.enc_in, s.enc_host.data(), 0, size_t(m.hp.hidden) * size_t(t_enc) * sizeof(float));
    };
    if (auralith_status st = graph_step(s, m.backends, plan, msg, build, upload)) return st;
    // Set only after the graph has been computed, so a failed run does not mark the cross cache as
    // filled.
    s.kv.cross_ready = true;
    return AURALITH_STATUS_OK;
}

void dump_decoder(const DecoderGraph &dg) {
    encdec_dump_stages({dg.token_emb, dg.pos_emb, dg.embed_norm, "dec.embed_norm", "decoder.embed_norm", &dg.layer_out,
                        dg.before_head, "decoder.out_before_head", dg.logits_raw, dg.logits});
}

// The prompt pass; its first greedy token comes back.
auralith_status run_prompt(CohereSession &s, const CohereModel &m, const std::vector<int32_t> &ids, int32_t t_enc,
                           bool dumping, int32_t &first) {
    const StepMessages msg{"cohere run: ggml_init for decoder prompt failed — out of memory.", "",
                           "cohere run: build_decoder_graph_kv (prompt) failed",
                           "cohere run: decoder prompt graph allocation failed — out of memory.",
                           "cohere run: decoder prompt compute failed"};
    const int32_t n = int32_t(ids.size());
    StepPlan plan = cohere_step_plan(m, 4, n);
    plan.line = __LINE__;
    DecoderGraph dg;
    const auto build = [&](ggml_context *ctx) {
        // While dumping, the graph is asked for full logits in place of the token choice, so that
        // they can be written out.
        dg = cohere_prompt_graph(ctx, m.w, m.hp, s.kv, n, 0, t_enc, !dumping, s.decoder_flash);
        // A null graph tells graph_step that the build failed, which selects the matching message.
        return dg.logits ? dg.graph : nullptr;
    };
    const auto upload = [&] { upload_prompt_inputs(dg.token_ids, dg.pos_ids, dg.causal_mask, ids); };
    if (auralith_status st = graph_step(s, m.backends, plan, msg, build, upload)) return st;
    if (dumping) dump_decoder(dg);
    // Without an argmax node the choice is made on the host from the last row, which belongs to
    // the last prompt token and so predicts the first one of the transcript.
    first = dg.argmax ? read_token(dg.argmax) : last_row_argmax(dg.logits);
    return AURALITH_STATUS_OK;
}

// State between steps. last is the newest token, chosen but not yet in the cache; n_past counts
// the filled positions, and so is also where last goes next. produced counts each chosen token
// including end-of-text, which tokens leaves out. After a ten-token prompt and one ordinary token:
// n_past 10, produced 1, one entry in tokens.
struct Decode {
    std::vector<int32_t> tokens;
    int32_t last = 0;
    int32_t n_past = 0;
    int32_t produced = 0;
};

void warn_truncated(int32_t n) {
    auralith_log(AURALITH_LOG_WARN,
                 "cohere run: output truncated at %d tokens — decode reached the context/budget before end-of-stream; "
                 "transcript may be incomplete.",
                 n);
}

// Appends a greedy token; true when the repetition guard stops the decode.
bool take(CohereSession &s, const CohereModel &m, Decode &d, int32_t token) {
    d.last = token;
    ++d.produced;
    // End-of-text is counted and remembered but kept out of the transcript. The result is false
    // because the caller's loop ends by looking at d.last.
    if (token == m.eos_id) return false;
    d.tokens.push_back(token);
    if (repetition_guard_enabled() && cut_repeats_in_loop(d.tokens, "cohere run") != 0) {
        // Both flags are set, and run lets repetition win: it skips the second cut and returns
        // AURALITH_STATUS_REPETITION.
        s.truncated = s.repetition = true;
        return true;
    }
    return false;
}

// One step graph per attended window, reused for every token while the window
// holds. On CPU-class backends the window starts small and doubles as the
// positions reach it (masked positions cost nothing there); elsewhere one
// window of the whole budget serves every step.
auralith_status greedy_decode(CohereSession &s, const CohereModel &m, Decode &d, int32_t max_new, int32_t t_enc,
                              int32_t n_prompt) {
    CohereKvCache &kv = s.kv;
    // The smallest doubling of 1024 that covers prompt and budget, capped by the cache: 300 new
    // tokens after a prompt of 10 give 1024, and a cache of 448 positions brings that down to 448.
    // The sum is taken in 64 bits so it cannot overflow.
    int64_t w = 1024;
    while (w < int64_t(max_new) + n_prompt) w *= 2;
    const int32_t max_n_kv = int32_t(std::min<int64_t>(kv.n_ctx, w));
    int32_t window = max_n_kv;
    if (encdec_cpu_class(m.backends)) {
        // The window must include the position about to be written, hence n_past + 1. A prompt of
        // 10 needs 11 and stays at 64; with 100 positions filled it would begin at 128.
        window = 64;
        while (window < d.n_past + 1) window *= 2;
        window = std::min(window, max_n_kv);
    }
    // The mask is added to the attention scores: 0 leaves a position visible, minus infinity
    // removes it.
    const ggml_fp16_t open = ggml_fp32_to_fp16(0.0f);
    std::vector<ggml_fp16_t> mask;
    StepGraph sg;
    // A new graph for the window; the positions before n_past stay open.
    const auto build_window = [&]() -> auralith_status {
        const StepMessages msg{"cohere run: new_compute_ctx failed (step) — out of memory.", "",
                               "cohere run: build_step_graph failed",
                               "cohere run: step graph allocation failed — out of memory.", ""};
        StepPlan plan = cohere_step_plan(m, 8, window);
        plan.line = __LINE__;
        ggml_cgraph *graph = nullptr;
        const auto build = [&](ggml_context *ctx) {
            sg = cohere_step_graph(ctx, m.w, m.hp, kv, window, t_enc, s.decoder_flash);
            return sg.argmax ? sg.graph : nullptr;
        };
        // The graph is only built and placed here. encdec_window_step computes it once per token,
        // so sg has to outlive this lambda.
        if (auralith_status st = place_step(s, m.backends, plan, msg, build, graph)) return st;
        // A new window starts fully closed and then opens the positions already filled. The one at
        // n_past is not opened here; the step receives the mask together with n_past.
        mask.assign(size_t(window), ggml_fp32_to_fp16(-INFINITY));
        std::fill_n(mask.begin(), std::min(d.n_past, window), open);
        return AURALITH_STATUS_OK;
    };
    if (auralith_status st = build_window()) return st;
    // produced starts at 1 for the token from the prompt pass, so a budget of 1 runs no step at
    // all.
    while (d.produced < max_new) {
        if (d.last == m.eos_id) break;
        if (abort_requested(&s)) return AURALITH_STATUS_ABORTED;
        // With every position in use there is no slot left for d.last. The flag set here also
        // keeps run from giving the same warning again.
        if (d.n_past >= max_n_kv) {
            s.truncated = true;
            warn_truncated(int32_t(d.tokens.size()));
            break;
        }
        // Growth changes only the graph and its mask; the cached keys and values stay. At n_past
        // 64 a window of 64 becomes 128, or 100 if that is the maximum. The cap still leaves room,
        // since the test above has shown n_past to be below max_n_kv.
        if (d.n_past >= window) {
            while (window <= d.n_past) window *= 2;
            window = std::min(window, max_n_kv);
            if (auralith_status st = build_window()) return st;
        }
        int32_t next = 0;
        if (auralith_status st = encdec_window_step(s, kv, sg, mask, d.last, d.n_past, "cohere run", next)) return st;
        // The step has stored d.last, so the position advances before take replaces it with the
        // new token.
        d.n_past += 1;
        if (take(s, m, d, next)) break;
    }
    return AURALITH_STATUS_OK;
}

}  // namespace

// The node count follows from the hyper-parameters alone, so a longer clip or a wider window
// changes the extent but not the number of nodes.
StepPlan cohere_step_plan(const CohereModel &m, size_t floor_mib, int64_t extent) {
    return family_step_plan(cohere_graph_nodes(m.hp), floor_mib, "cohere", extent, 0);
}

#ifdef AURALITH_TEST_SEAMS
void force_device_paths_for_test(bool on) { encdec_force_device_paths_for_test(on); }
#endif

auralith_status cohere_prompt_ids(const CohereModel &m, const char *language, const char *component,
                                  std::vector<int32_t> &ids) {
    // A null or empty language falls back to English; "de" becomes "<|de|>".
    const std::string lang = std::string("<|") + (language && *language ? language : "en") + "|>";
    // The language token stands twice. The number of entries has to stay equal to kPromptLength,
    // since the load, session and cache checks all use that constant as the prompt's length.
    const std::string pieces[kPromptLength] = {
        "\xE2\x96\x81", "<|startofcontext|>", "<|startoftranscript|>", "<|emo:undefined|>", lang, lang,
        "<|pnc|>",      "<|noitn|>",          "<|notimestamp|>",       "<|nodiarize|>"};
    ids.clear();
    for (const std::string &p : pieces) {
        // A language the tokenizer has no token for ends here as an invalid argument. ids then
        // holds only the pieces found before it.
        const int32_t id = tokenizer_token_id(m.tok, p);
        if (id < 0)
            return log_fail(AURALITH_STATUS_INVALID_ARGUMENT, "%s: unknown prompt token '%s'", component, p.c_str());
        ids.push_back(id);
    }
    return AURALITH_STATUS_OK;
}

auralith_status run(auralith_session *session, const float *samples, int n, const auralith_run_params *params) {
    // This must precede the casts below, which are unchecked and take the session and its model to
    // be of this family.
    if (auralith_status st = encdec_run_checks(session, samples, n, cohere_asr_ops, "cohere run")) return st;
    auto &s = static_cast<CohereSession &>(*session);
    const auto &m = static_cast<const CohereModel &>(*session->model);
    const bool dumping = debug_dump_enabled();
    int32_t frames = 0;
    if (auralith_status st = features_of(s, m, samples, n, frames)) return st;
    if (auralith_status st =
            cohere_encode(s, m, s.features.data(), frames, dumping, "cohere run", s.enc_host, s.t_encoder_us)) {
        return st;
    }
    // The frame count after subsampling sizes the cross cache. The encoder's values are in
    // s.enc_host by now, and fill_cross uploads them from there, so the large scheduler buffer can
    // go.
    const int32_t t_enc = int32_t(s.enc_out->ne[1]);
    // The encoder's buffer is sized by the clip; the decoder's graphs need far less.
    release_run_sched_above(s, size_t(16) << 20);
    std::vector<int32_t> ids;
    if (auralith_status st = cohere_prompt_ids(m, params ? params->language : nullptr, "cohere run", ids)) return st;
    if (auralith_status st = prepare_cache(s, m, t_enc)) return st;
    const int64_t t_dec0 = ggml_time_us();
    if (auralith_status st = fill_cross(s, m, t_enc)) return st;
    int32_t first = 0;
    if (auralith_status st = run_prompt(s, m, ids, t_enc, dumping, first)) return st;
    const int32_t n_prompt = int32_t(ids.size());
    s.kv.used = s.kv.n_past = n_prompt;
    // Stands before greedy_decode, the first place where this run writes its truncated and
    // repetition flags.
    clear_result(&s);

    // The budget includes the token from the prompt pass and never exceeds the free cache: 448
    // positions less a prompt of 10 leave at most 438. The lower bound of 0 covers a cache the
    // prompt has filled.
    const int32_t max_new =
        std::max(0, std::min(encdec_token_budget(m.caps.ms_per_audio_token, t_enc), s.kv.n_ctx - n_prompt));
    Decode d;
    d.n_past = n_prompt;
    d.last = first;
    d.produced = 1;
    // If the very first token is end-of-text, the list stays empty, the loop stops before its
    // first step, and the run succeeds without a segment.
    if (first != m.eos_id) d.tokens.push_back(first);
    const auralith_status st = greedy_decode(s, m, d, max_new, t_enc, n_prompt);
    if (st != AURALITH_STATUS_OK) return st;
    // Catches the loop that ended because the budget ran out. The cache limit and the repetition
    // guard set their flags themselves.
    if (!s.truncated && !s.repetition && d.last != m.eos_id) {
        s.truncated = true;
        warn_truncated(int32_t(d.tokens.size()));
    }
    // A decode that ran to its limit may end in repeats the loop had not yet cut, so they are
    // removed before the text is made.
    if (s.truncated && !s.repetition && repetition_guard_enabled()) cut_repeats_at_budget(d.tokens, "cohere run");
    finish_cohere_result(s, m, d.tokens, t_dec0);
    // Tested first because a repetition stop also sets truncated, and the more specific status
    // would otherwise be lost.
    if (s.repetition) return AURALITH_STATUS_REPETITION;
    return s.truncated ? AURALITH_STATUS_TRUNCATED : AURALITH_STATUS_OK;
}

}  // namespace auralith::cohere
