// One Whisper run: features, special tokens, prompts, then 30-s windows, each
// encoded once and decoded at rising temperatures until an attempt passes the
// quality tests; segments, seek and conditioning on the text decoded so far.
#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>

#include "decode/encdec_decode.h"
#include "ggml-backend.h"
#include "ggml.h"
#include "model/records.h"
#include "model/registry_records.h"
#include "runtime/debug_dump.h"
#include "runtime/env.h"
#include "runtime/graph_step.h"
#include "runtime/log.h"
#include "runtime/threads.h"
#include "text/prompt_text.h"
#include "whisper.h"

namespace auralith::whisper {
namespace {

#ifdef AURALITH_TEST_SEAMS
bool g_force_device_paths = false;
#endif

constexpr size_t kMiB = 1024 * 1024;
// The limit is tested after a pick in attempt, so an attempt stores at most 256 tokens; the 257th
// pick is counted in its average but not kept.
constexpr int32_t kMaxGenerated = 256;
constexpr float kNegInf = -INFINITY;

// Node count and context size come from the model's hyperparameters, with floor_mib as the lower
// figure in MiB. compute_us, when given, points at the caller's counter for pure compute time, so
// the variable must live until graph_step returns; callers subtract it from the elapsed time to
// get the allocation share.
StepPlan plan_for(const WhisperModel &m, size_t floor_mib, int64_t extent, int64_t *compute_us = nullptr) {
    StepPlan p;
    p.nodes = whisper_graph_nodes(m.hp);
    p.ctx_bytes = graph_ctx_bytes(p.nodes, floor_mib * kMiB);
    p.owner = "whisper";
    p.extent = extent;
    p.compute_us = compute_us;
    return p;
}

// Decides between two decoding roads: Stepper::begin builds one fixed step graph only when this is
// false, and batch_run takes the lock-step road only when this is false. An unknown backend counts
// as CPU. The test switch forces false, so the device roads can be exercised on a CPU backend.
bool cpu_class(const WhisperModel &m) {
#ifdef AURALITH_TEST_SEAMS
    if (g_force_device_paths) return false;
#endif
    return m.backends.kind == BACKEND_KIND_UNKNOWN || m.backends.kind == BACKEND_KIND_CPU ||
           m.backends.kind == BACKEND_KIND_ACCEL;
}

// What one run derives from the model and its parameters.
struct Run {
    // References, not copies: the session and model must outlive the Run. The session carries
    // state that survives a window, such as caches, encoder output and timers, while the Run holds
    // what is fixed or gathered for one call.
    WhisperSession &s;
    const WhisperModel &m;
    const WhisperHParams &hp;
    // A value of -1 in no_speech or sot_prev means the model has no such token. Readers test for
    // it: no_speech_probability then gives 0, and previous_text gives an empty list.
    int32_t n_vocab = 0, n_text_ctx = 0, eot = 0, ts_begin = 0, no_speech = -1, sot_prev = -1;
    int32_t window_frames = kWindowFrames, n_samples = kWindowSamples;
    bool want_ts = false, multilingual = false, dumping = false;
    int32_t lang_token = -1, task_token = -1;
    auralith_whisper_run_ext ext{};
    // One generator serves all windows and attempts of a single run, so a draw depends on how many
    // were made before it. The lock-step road uses a generator per row instead.
    std::mt19937 rng;
    // Index of the latest timestamp allowed as the first one, counted in 0.02 s steps; read_ext
    // fills it, and -1 is its value when there is no usable setting.
    int32_t max_initial_index = -1;
    int32_t kv_pad = 1;
    // Two versions of the initial prompt: the first window also carries the prefix, so
    // init_prompt_first is cut shorter by the prefix length.
    std::vector<int32_t> init_prompt, init_prompt_first, prefix;
    bool decoder_started = false;
    int64_t decoder_t0 = 0;
    // Grows only when a window has been accepted. An aborted run therefore finishes with the text
    // of complete windows and leaves out the attempt that was under way.
    std::vector<int32_t> all_text, all_tokens;

    Run(WhisperSession &session, const WhisperModel &model) : s(session), m(model), hp(model.hp) {}
};

// The result of one pass over a window at one temperature. tokens holds all kept ids including
// timestamps but not the end token; text holds the subset that is turned into plain text. chosen
// also counts the end token and a pick dropped at the limit, so it matches the terms in
// sum_logprob and can exceed tokens.size().
struct Attempt {
    std::vector<int32_t> tokens, text;
    bool ended_eot = false;
    double sum_logprob = 0.0;
    int32_t chosen = 0;
    float no_speech_prob = 0.0f;
};

void timer(WhisperSession &s, int t, int64_t t0) { s.timers[t].add(ggml_time_us() - t0); }

// Copies one position's logits to host memory as a fresh vector. The copy matters because the
// suppression and timestamp rules overwrite values in place. The tensor must still hold its data,
// so the call has to come after the compute and before another graph reuses the memory.
std::vector<float> row_of(const ggml_tensor *logits, int64_t row) {
    std::vector<float> out(size_t(logits->ne[0]));
    ggml_backend_tensor_get(logits, out.data(), size_t(row) * logits->nb[1], out.size() * sizeof(float));
    return out;
}

// Softmax probability of one id over the finite logits. Subtracting the largest logit first keeps
// exp at or below 1 so it can't overflow. With logits 2, 2 and -inf and id 0, the sum is 1 + 1 and
// the result is 0.5. An id out of range, a row without finite values or a non-finite logit at the
// id gives 0, which reads as speech present.
float no_speech_probability(const std::vector<float> &l, int32_t id) {
    if (id < 0 || id >= int32_t(l.size())) return 0.0f;
    float m = kNegInf;
    for (float v : l)
        if (std::isfinite(v) && v > m) m = v;
    if (!std::isfinite(m)) return 0.0f;
    double sum = 0.0;
    for (float v : l)
        if (std::isfinite(v)) sum += std::exp(double(v) - double(m));
    if (!(sum > 0.0) || !std::isfinite(l[size_t(id)])) return 0.0f;
    return float(std::exp(double(l[size_t(id)]) - double(m)) / sum);
}

// Minus infinity removes an id from both the greedy and the sampled choice. Ids outside the row
// are skipped, so a suppression list may name tokens that a smaller vocabulary lacks.
void suppress(std::vector<float> &l, const std::vector<int32_t> &ids) {
    for (int32_t id : ids)
        if (id >= 0 && id < int32_t(l.size())) l[size_t(id)] = kNegInf;
}

// The chosen token and its log-probability at the attempt's temperature.
int32_t choose(Run &r, std::vector<float> &l, float t, std::mt19937 &rng, double &sum) {
    // At temperature 0 or below the pick is greedy and draws nothing from rng, so such an attempt
    // leaves the generator untouched. Above 0 the token is sampled, and its log-probability is
    // taken at the same temperature. Either way the value is added to sum, which the callers
    // divide by the number of choices to judge the attempt.
    float lp = 0.0f;
    int32_t tok = 0;
    if (t <= 0.0f) {
        tok = greedy_pick(l.data(), int32_t(l.size()), lp);
    } else {
        tok = whisper_sample_token(l.data(), int32_t(l.size()), rng, r.s.sampler_scratch, t);
        lp = token_logprob(l.data(), int32_t(l.size()), tok, t);
    }
    sum += double(lp);
    return tok;
}

void dump_decoder(const WhisperDecoderGraph &g) {
    encdec_dump_stages({g.token_emb, g.pos_emb, g.embed_sum, "dec.embed_sum", "decoder.embed_sum", &g.blocks,
                        g.before_head, "decoder.output_before_head", g.logits_raw, g.logits});
}

// Additive mask for one row of cross attention: 0 keeps a column and -1e9 shuts it out. With width
// 8 and t_enc 5 the result is five zeros and three times -1e9. The minimum stops the fill at the
// row's end when t_enc is larger than the width.
std::vector<float> cross_mask_values(int64_t width, int32_t t_enc) {
    std::vector<float> v(size_t(width), -1e9f);
    std::fill_n(v.begin(), std::min<int64_t>(t_enc, width), 0.0f);
    return v;
}

// The session's caches for n_seq sequences, kept when they already have this
// geometry and type: F32 when asked for or when the decoder's weights are F32.
bool prepare_cache(WhisperSession &s, const WhisperModel &m, int32_t n_ctx, int32_t n_enc, int32_t n_seq, bool clear) {
    // Type 0 is F32 and type 1 the other cache type. Precision 1 forces F32 and precision 2 forces
    // type 1; any other setting follows the self-attention query weight of the first decoder
    // block. When that block or weight is absent, type 1 stands.
    int32_t type = 1;
    if (s.precision == 1) {
        type = 0;
    } else if (s.precision != 2 && !m.w.dec_blocks.empty() && m.w.dec_blocks[0].self_q_w &&
               m.w.dec_blocks[0].self_q_w->type == GGML_TYPE_F32) {
        type = 0;
    }
    if (!kv_reuse_encdec(s.kv, m.backends.primary, n_ctx, whisper_cross_rows(n_enc, n_seq), m.hp.dec_d_model,
                         m.hp.dec_n_layers, n_seq, type, clear, "whisper")) {
        return false;
    }
    // Recorded only after the cache is in place, so a failed allocation does not leave a new
    // encoder length beside an old cache.
    s.kv.n_enc = n_enc;
    return true;
}

// Fills the cross-attention cache from the encoder output once per window. It has to follow
// whisper_encode_window, since the graph reads s.enc_out, and precede the attempts, which all read
// the same cross cache. Only self-attention entries are rewritten between temperatures, so a retry
// costs no second encoding.
auralith_status prepare_window(Run &r, int32_t t_enc) {
    WhisperSession &s = r.s;
    WhisperKvCache &kv = s.kv;
    if (!prepare_cache(s, r.m, r.n_text_ctx, t_enc, 1, false)) {
        return log_fail(AURALITH_STATUS_OUT_OF_MEMORY, "whisper run: KV cache init failed");
    }
    const StepMessages msg{"whisper run: ggml_init for cross_kv failed", "whisper run: ggml_backend_sched_new failed",
                           "", "whisper run: alloc_graph failed (cross_kv)", "whisper run: cross_kv compute failed"};
    int64_t compute_us = 0;
    const int64_t t0 = ggml_time_us();
    WhisperDecoderGraph g;
    // graph_step calls this back to make the graph. g is captured by reference because the upload
    // callbacks in the sibling functions, and the reads after the step, need the tensors that the
    // build created.
    const auto build = [&](ggml_context *ctx) {
        const int64_t b0 = ggml_time_us();
        g = whisper_cross_kv_graph(ctx, r.m.w, r.hp, kv, s.enc_out.tensor, t_enc);
        timer(s, T_CROSS_BUILD, b0);
        return g.graph;
    };
    if (auralith_status st = graph_step(s, r.m.backends, plan_for(r.m, 8, t_enc, &compute_us), msg, build, [] {})) {
        return st;
    }
    s.timers[T_CROSS_COMPUTE].add(compute_us);
    // The allocation figure is the elapsed time minus compute, so it also contains the build time
    // that is counted separately under the build timer. The same holds for the prompt, step and
    // encoder timers.
    s.timers[T_CROSS_ALLOC].add(ggml_time_us() - t0 - compute_us);
    kv.cross_ready = true;
    return AURALITH_STATUS_OK;
}

// The prompt at position 0: logits rows of the start-of-transcript position
// and of the last token.
auralith_status prefill(Run &r, const std::vector<int32_t> &prompt, int32_t sot_pos, int32_t t_enc, bool dump,
                        std::vector<float> &sot_row, std::vector<float> &last_row) {
    // Runs the whole prompt in one graph at past length 0, which restarts the self-attention cache
    // for this attempt. Two rows come back: sot_row for the no-speech probability and last_row for
    // the first generated token. sot_pos must be an index into the prompt; it is above 0 when
    // earlier text comes before the start token.
    WhisperSession &s = r.s;
    const int32_t n = int32_t(prompt.size());
    const StepMessages msg{"", "whisper run: ggml_backend_sched_new failed", "",
                           "whisper run: alloc_graph failed (prompt)", "whisper run: prompt compute failed"};
    int64_t compute_us = 0;
    const int64_t t0 = ggml_time_us();
    WhisperDecoderGraph g;
    const auto build = [&](ggml_context *ctx) {
        const int64_t b0 = ggml_time_us();
        g = whisper_decoder_kv_graph(ctx, r.m.w, r.hp, s.kv, n, 0, t_enc, r.kv_pad, false, s.dec_flash);
        timer(s, T_PROMPT_BUILD, b0);
        return g.output && g.logits_raw ? g.graph : nullptr;
    };
    const auto upload = [&] {
        ggml_backend_tensor_set(g.token_ids, prompt.data(), 0, prompt.size() * sizeof(int32_t));
        std::vector<int32_t> pos(static_cast<size_t>(n));
        // Positions restart at 0 for each attempt, because the prompt is written again from the
        // cache's beginning.
        for (int32_t i = 0; i < n; ++i) pos[size_t(i)] = i;
        ggml_backend_tensor_set(ggml_graph_get_tensor(g.graph, "dec.pos_ids"), pos.data(), 0, pos.size() * 4);
        if (g.causal_mask) {
            const int64_t w = g.causal_mask->ne[0];
            std::vector<float> mask(size_t(w) * size_t(n), -1e9f);
            // Row i may look at columns 0 to i, so i + 1 entries are opened. For n = 3 and width 4
            // the open counts are 1, 2 and 3, and the fourth column stays shut because it holds
            // nothing of this prompt. The width can exceed n when kv_pad widens it.
            for (int32_t i = 0; i < n; ++i) std::fill_n(mask.begin() + size_t(i) * size_t(w), i + 1, 0.0f);
            ggml_backend_tensor_set(g.causal_mask, mask.data(), 0, mask.size() * sizeof(float));
        }
        if (g.cross_mask) {
            const int64_t w = g.cross_mask->ne[0];
            const std::vector<float> one = cross_mask_values(w, t_enc);
            std::vector<float> mask;
            // The cross mask is the same for each prompt position, so one row is repeated n times.
            for (int32_t i = 0; i < n; ++i) mask.insert(mask.end(), one.begin(), one.end());
            ggml_backend_tensor_set(g.cross_mask, mask.data(), 0, mask.size() * sizeof(float));
        }
    };
    if (auralith_status st = graph_step(s, r.m.backends, plan_for(r.m, 16, n, &compute_us), msg, build, upload)) {
        return st;
    }
    s.timers[T_PROMPT_COMPUTE].add(compute_us);
    s.timers[T_PROMPT_ALLOC].add(ggml_time_us() - t0 - compute_us);
    // From here on used is the position the next token will be written to; Stepper::step reads it
    // as n_past. Setting it to n also discards what an earlier temperature generated beyond the
    // prompt.
    s.kv.used = s.kv.used_mirror = n;
    if (dump) dump_decoder(g);
    // Both rows are copied out before another graph runs: sot_row must be the unaltered logits,
    // while last_row is later changed by the picking rules.
    const int64_t tg = ggml_time_us();
    sot_row = row_of(g.logits_raw, sot_pos);
    last_row = row_of(g.logits_raw, n - 1);
    timer(s, T_PROMPT_TGET, tg);
    return AURALITH_STATUS_OK;
}

// The road a step takes: one step graph for the attempt, or a one-token
// prefill graph per step.
struct Stepper {
    // Built after the prefill of each attempt; begin chooses the road, and then step is called
    // once per token. A Stepper must not outlive its attempt, because its mask records which cache
    // positions that attempt has filled.
    Stepper(Run &run, int32_t frames) : r(run), t_enc(frames) {}
    Run &r;
    int32_t t_enc;
    bool fixed = false;
    int32_t max_n_kv = 0;
    WhisperStepGraph sg;
    std::vector<ggml_fp16_t> mask;
    std::vector<float> cross;

    auralith_status begin(int32_t n_prompt) {
        // The fixed road reuses one graph for all steps and only writes new inputs. Dumping turns
        // it off, as the named dump of a step is made on the other road, where g.output is at
        // hand.
        fixed = !cpu_class(r.m) && !r.dumping;
        if (!fixed) return AURALITH_STATUS_OK;
        // Doubles from 256 until the width exceeds the prompt by at least 256, which leaves room
        // for kMaxGenerated tokens unless the context is smaller. A prompt of 4 gives 259, so p
        // becomes 512; a prompt of 300 gives 555, so p becomes 1024 and a context of 448 cuts it
        // to 448.
        int64_t p = 256;
        while (p <= int64_t(n_prompt) + 255) p *= 2;
        max_n_kv = int32_t(std::min<int64_t>(p, r.n_text_ctx));
        const StepMessages msg{"", "whisper run: ggml_backend_sched_new failed", "whisper run: build_step_graph failed",
                               "whisper run: sched_alloc_graph failed (step)", ""};
        ggml_cgraph *graph = nullptr;
        const auto build = [&](ggml_context *ctx) {
            sg = whisper_step_graph(ctx, r.m.w, r.hp, r.s.kv, max_n_kv, t_enc, r.s.dec_flash);
            return sg.logits ? sg.graph : nullptr;
        };
        if (auralith_status st = place_step(r.s, r.m.backends, plan_for(r.m, 8, max_n_kv), msg, build, graph)) {
            return st;
        }
        // The fixed graph attends over the full width on each step, so columns that are not yet
        // written are closed with minus infinity and only the prompt's are open. step then opens
        // one more column per token.
        mask.assign(size_t(max_n_kv), ggml_fp32_to_fp16(-INFINITY));
        std::fill_n(mask.begin(), std::min(n_prompt, max_n_kv), ggml_fp32_to_fp16(0.0f));
        if (sg.cross_mask) cross = cross_mask_values(sg.cross_mask->ne[0], t_enc);
        return AURALITH_STATUS_OK;
    }

    // dump_gen20: the step gives the raw logits the twentieth generated token is chosen from.
    auralith_status step(int32_t token, std::vector<float> &logits, bool dump_gen20 = false) {
        WhisperSession &s = r.s;
        // The token goes in at the first unused position. Callers must make sure that it is below
        // the context length, and on the fixed road below max_n_kv; attempt tests both before each
        // call.
        const int32_t n_past = s.kv.used;
        if (fixed) {
            const int64_t row = n_past;
            // Opened before the upload because a token attends to itself as well as to the past.
            // With 4 prompt tokens the first step opens index 4, and indexes 0 to 4 are then
            // visible. The vector keeps this between steps, so nothing is closed again.
            mask[size_t(n_past)] = ggml_fp32_to_fp16(0.0f);
            ggml_backend_tensor_set(sg.token_id, &token, 0, sizeof token);
            ggml_backend_tensor_set(sg.pos_id, &n_past, 0, sizeof n_past);
            ggml_backend_tensor_set(sg.kv_idx, &row, 0, sizeof row);
            ggml_backend_tensor_set(sg.mask, mask.data(), 0, mask.size() * sizeof(ggml_fp16_t));
            // Inputs may share memory with later nodes, so every one is written anew.
            if (sg.cross_mask) ggml_backend_tensor_set(sg.cross_mask, cross.data(), 0, cross.size() * sizeof(float));
            const int64_t c0 = ggml_time_us();
            const ggml_status rc = compute_decode_step(s, sg.graph);
            timer(s, T_STEP_COMPUTE, c0);
            // An abort in mid-compute must be told apart from a backend failure: attempt turns it
            // into a finished partial result, while other errors go straight up. Hence the test
            // comes before the general status check.
            if (stopped_by_abort(s, rc)) return AURALITH_STATUS_ABORTED;
            if (rc != GGML_STATUS_SUCCESS) {
                return log_fail(AURALITH_STATUS_BACKEND_ERROR, "whisper run: step compute failed (%d)", int(rc));
            }
            const int64_t tg = ggml_time_us();
            logits = row_of(sg.logits, 0);
            timer(s, T_STEP_TGET, tg);
        } else {
            const StepMessages msg{"", "whisper run: ggml_backend_sched_new failed", "", "",
                                   "whisper run: step compute failed"};
            WhisperDecoderGraph g;
            int64_t compute_us = 0;
            const int64_t t0 = ggml_time_us();
            // This road builds a graph for one token at n_past on each step, so its width can grow
            // with the cache and the causal mask is made anew with n_past + 1 open columns.
            const auto build = [&](ggml_context *ctx) {
                const int64_t b0 = ggml_time_us();
                g = whisper_decoder_kv_graph(ctx, r.m.w, r.hp, s.kv, 1, n_past, t_enc, r.kv_pad, true, s.dec_flash);
                timer(s, T_STEP_BUILD, b0);
                return g.output ? g.graph : nullptr;
            };
            const auto upload = [&] {
                ggml_backend_tensor_set(g.token_ids, &token, 0, sizeof token);
                ggml_backend_tensor_set(ggml_graph_get_tensor(g.graph, "dec.pos_ids"), &n_past, 0, sizeof n_past);
                if (g.causal_mask) {
                    std::vector<float> m(size_t(g.causal_mask->ne[0]), -1e9f);
                    std::fill_n(m.begin(), n_past + 1, 0.0f);
                    ggml_backend_tensor_set(g.causal_mask, m.data(), 0, m.size() * sizeof(float));
                }
                if (g.cross_mask) {
                    const std::vector<float> cm = cross_mask_values(g.cross_mask->ne[0], t_enc);
                    ggml_backend_tensor_set(g.cross_mask, cm.data(), 0, cm.size() * sizeof(float));
                }
            };
            if (auralith_status st =
                    graph_step(s, r.m.backends, plan_for(r.m, 4, n_past + 1, &compute_us), msg, build, upload)) {
                return st;
            }
            if (dump_gen20) dump_tensor("dec.logits_raw.gen20", g.output, "decoder.logits_raw.gen20");
            s.timers[T_STEP_COMPUTE].add(compute_us);
            s.timers[T_STEP_ALLOC].add(ggml_time_us() - t0 - compute_us);
            const int64_t tg = ggml_time_us();
            logits = row_of(g.output, 0);
            timer(s, T_STEP_TGET, tg);
        }
        // Advanced only after a successful compute, so after a failure the cache still counts just
        // the positions that were completed.
        s.kv.used = s.kv.used_mirror = n_past + 1;
        return AURALITH_STATUS_OK;
    }
};

// Closes an aborted run in the same way as a complete one, so that the segments and text of the
// windows already accepted are available to the caller along with the aborted status.
auralith_status finish_aborted(Run &r) {
    r.s.aborted = true;
    whisper_finish_run(r.s, r.all_text, r.all_tokens, r.ts_begin, r.want_ts, r.decoder_started, r.decoder_t0);
    return AURALITH_STATUS_ABORTED;
}

// The rules on one position's logits, then the choice, each timed under its
// phase; the begin list applies to the first position only.
struct PickPhase {
    bool first;
    WhisperTimer suppress, ts, sample;
};
constexpr PickPhase kPromptPick{true, T_PROMPT_SUPPRESS, T_PROMPT_TS, T_PROMPT_SAMPLE};
constexpr PickPhase kStepPick{false, T_STEP_SUPPRESS, T_STEP_TS, T_STEP_SAMPLE};

// Applies the rules to l in place, then chooses. a.tokens must already hold all tokens chosen
// before this position, since the timestamp rules look at them, and the choice adds its
// log-probability to a.sum_logprob. The caller raises a.chosen itself, so the two have to be kept
// in step.
int32_t pick(Run &r, std::vector<float> &l, float t, Attempt &a, const PickPhase &phase) {
    WhisperSession &s = r.s;
    int64_t c0 = ggml_time_us();
    suppress(l, r.hp.suppress_tokens);
    if (phase.first) suppress(l, r.hp.begin_suppress_tokens);
    timer(s, phase.suppress, c0);
    c0 = ggml_time_us();
    apply_timestamp_rules(l.data(), a.tokens, r.want_ts, r.hp.no_timestamps_token_id, r.ts_begin, r.n_vocab, r.eot,
                          r.max_initial_index);
    timer(s, phase.ts, c0);
    // With a pinned token count the end token is masked last, after the timestamp rules. The
    // attempt then can't end on it and runs until the count in attempt is reached.
    if (s.pinned_tokens > 0) l[size_t(r.eot)] = kNegInf;
    c0 = ggml_time_us();
    const int32_t tok = choose(r, l, t, r.rng, a.sum_logprob);
    timer(s, phase.sample, c0);
    return tok;
}

// One decoding attempt at temperature t over the prepared caches.
auralith_status attempt(Run &r, const std::vector<int32_t> &prompt, int32_t sot_pos, int32_t t_enc, float t,
                        bool first_attempt, bool dump, Attempt &a) {
    // Prefill comes first, as it resets the cache position and yields the logits for the first
    // pick. In the loop tok is a token that has been chosen but not stored yet: it is tested for
    // the end, stored, fed to the decoder, and the new logits give the next one. Any limit reached
    // ends the attempt normally, with ended_eot left false.
    WhisperSession &s = r.s;
    std::vector<float> sot_row, l;
    if (auralith_status st = prefill(r, prompt, sot_pos, t_enc, dump, sot_row, l)) return st;
    // Measured on the first attempt only. The prompt is the same at each temperature, so the start
    // token's raw logits do not need a second reading.
    if (first_attempt) a.no_speech_prob = no_speech_probability(sot_row, r.no_speech);
    int32_t tok = pick(r, l, t, a, kPromptPick);
    a.chosen = 1;

    Stepper step(r, t_enc);
    if (auralith_status st = step.begin(int32_t(prompt.size()))) return st;
    while (true) {
        if (tok == r.eot) {
            a.ended_eot = true;
            break;
        }
        // Checked between tokens so that a long window can be left early; the compute itself can
        // also report an abort, which is handled after the step.
        if (abort_requested(&s)) return finish_aborted(r);
        a.tokens.push_back(tok);
        // Timestamps fall out through the first bound. The second bound is a fixed id limit, so a
        // higher id stays in tokens but does not reach the text.
        if (tok < r.ts_begin && tok <= 50256) a.text.push_back(tok);
        // The three stops come after the token is stored and before it is fed. Without the first,
        // the next write would land beyond the decoder context; without the last, it would land
        // beyond the fixed graph's mask. The pinned stop compares the count of choices, so a pin
        // of 5 leaves exactly five tokens.
        if (s.kv.used >= r.n_text_ctx) break;
        if (s.pinned_tokens > 0 && a.chosen >= s.pinned_tokens) break;
        if (step.fixed && s.kv.used >= step.max_n_kv) {
            auralith_log(AURALITH_LOG_INFO, "whisper run: hit max_n_kv=%d at n_past=%d", step.max_n_kv, s.kv.used);
            break;
        }
        // With 19 tokens stored, this step's logits are those that the twentieth is chosen from.
        if (auralith_status st = step.step(tok, l, dump && a.tokens.size() == 19)) {
            return st == AURALITH_STATUS_ABORTED ? finish_aborted(r) : st;
        }
        const int64_t cpu0 = ggml_time_us();
        const int32_t next = pick(r, l, t, a, kStepPick);
        timer(s, T_STEP_CPU, cpu0);
        // Choice 257 ends the attempt before it becomes tok, leaving 256 stored tokens while its
        // log-probability stays in the sum and the count.
        if (++a.chosen > kMaxGenerated) break;
        tok = next;
    }
    return AURALITH_STATUS_OK;
}

// start_of_prev, then text of earlier windows or the initial prompt.
std::vector<int32_t> previous_text(const Run &r, bool cond_now, bool first,
                                   const std::vector<std::vector<int32_t>> &history) {
    // Builds the part of the prompt that stands before the start token, or nothing. History wins
    // when conditioning is on and there is some; otherwise the initial prompt is used in the first
    // window, or in each window in the all-segments mode. The start-of-prev token is added only
    // when something follows it.
    std::vector<int32_t> out;
    if (r.sot_prev < 0) return out;
    const bool all_segments = r.ext.prompt_condition == AURALITH_WHISPER_PROMPT_ALL_SEGMENTS;
    const std::vector<int32_t> &init = first ? r.init_prompt_first : r.init_prompt;
    if (cond_now && !history.empty()) {
        out.push_back(r.sot_prev);
        if (all_segments) out.insert(out.end(), init.begin(), init.end());
        std::vector<int32_t> joined;
        for (const std::vector<int32_t> &h : history) {
            // When the token before the last is a timestamp, the last one is left out. A segment
            // such as start, word, end, end thus adds one closing timestamp, not two. Segments of
            // two tokens or fewer are taken whole.
            const bool drop_last = h.size() > 2 && h[h.size() - 2] >= r.ts_begin && h[h.size() - 2] < r.n_vocab;
            joined.insert(joined.end(), h.begin(), drop_last ? h.end() - 1 : h.end());
        }
        // Default is half the context less one: 448 / 2 - 1 = 223. The newest tokens are kept,
        // since they are nearest to the audio to come. The cap covers the joined history only; the
        // start-of-prev token and an initial prompt repeated in all-segments mode come on top.
        const int32_t cap = r.ext.max_prompt_tokens > 0 ? r.ext.max_prompt_tokens : r.n_text_ctx / 2 - 1;
        const size_t keep = std::min(joined.size(), size_t(std::max(cap, 0)));
        out.insert(out.end(), joined.end() - std::ptrdiff_t(keep), joined.end());
    } else if (!init.empty() && (first || all_segments)) {
        out.push_back(r.sot_prev);
        out.insert(out.end(), init.begin(), init.end());
    }
    return out;
}

std::vector<float> temperatures(const auralith_whisper_run_ext &e) {
    std::vector<float> out = {e.temperature};
    if (e.temperature_step > 0.0f) {
        for (float t = e.temperature + e.temperature_step; t <= 1.0001f; t += e.temperature_step) {
            out.push_back(t);
        }
    }
    return out;
}

// The highest raw logit among the language tokens for the start token.
auralith_status detect_language(Run &r, int32_t t_enc) {
    // Runs the start token alone through the decoder graph that has no cache, so it does not
    // disturb the session's self or cross cache. It needs the encoder output of the current window
    // and takes it by way of host memory.
    WhisperSession &s = r.s;
    const WhisperModel &m = r.m;
    if (m.language_token_ids.empty()) {
        return log_fail(AURALITH_STATUS_GGUF_LOAD_ERROR, "whisper run: could not resolve a decoder language token");
    }
    s.enc_host.resize(size_t(s.enc_out.n_state) * size_t(s.enc_out.n_frames));
    ggml_backend_tensor_get(s.enc_out.tensor, s.enc_host.data(), 0, s.enc_host.size() * sizeof(float));
    const StepMessages msg{"", "whisper run: ggml_backend_sched_new failed", "", "", ""};
    WhisperDecoderGraph g;
    const int32_t sot = r.hp.decoder_start_token_id;
    const auto build = [&](ggml_context *ctx) {
        g = whisper_decoder_graph(ctx, m.w, r.hp, 1, t_enc, s.dec_flash);
        return g.logits_raw ? g.graph : nullptr;
    };
    const auto upload = [&] {
        ggml_backend_tensor_set(g.token_ids, &sot, 0, sizeof sot);
        ggml_backend_tensor_set(g.encoder_out, s.enc_host.data(), 0,
                                size_t(r.hp.dec_d_model) * size_t(t_enc) * sizeof(float));
    };
    if (auralith_status st = graph_step(s, m.backends, plan_for(m, 16, t_enc), msg, build, upload)) return st;
    const std::vector<float> l = row_of(g.logits_raw, 0);
    int32_t best = -1;
    // best is an index into the language table, not a token id, because the code string is read at
    // the same index. Ids outside the vocabulary are passed over, and on equal logits the earlier
    // entry stays.
    for (size_t i = 0; i < m.language_token_ids.size(); ++i) {
        const int32_t id = m.language_token_ids[i];
        if (id < 0 || id >= r.n_vocab) continue;
        if (best < 0 || l[size_t(id)] > l[size_t(m.language_token_ids[size_t(best)])]) best = int32_t(i);
    }
    if (best < 0) {
        return log_fail(AURALITH_STATUS_GGUF_LOAD_ERROR, "whisper run: could not resolve a decoder language token");
    }
    // Stored in the Run, so detection happens once and later windows use the same language.
    r.lang_token = m.language_token_ids[size_t(best)];
    s.language = m.language_codes[size_t(best)];
    return AURALITH_STATUS_OK;
}

auralith_status windows(Run &r, int32_t total) {
    // Per window the order is fixed: encode, detect the language if still unknown, build the
    // prompt, fill the cross cache, try the temperatures, then split the tokens into segments and
    // move seek. Each stage reads what the one before left in the session. seek and total count
    // feature frames of 10 ms.
    WhisperSession &s = r.s;
    const WhisperModel &m = r.m;
    const int32_t n_mels = r.hp.num_mel_bins;
    const std::vector<float> temps = temperatures(r.ext);
    std::vector<std::vector<int32_t>> history;
    // In this mode the initial prompt becomes the oldest history entry. It is then subject to the
    // history cap and drops out as newer segments fill the space.
    if (r.ext.prompt_condition == AURALITH_WHISPER_PROMPT_FIRST_WINDOW && !r.init_prompt.empty()) {
        history.push_back(r.init_prompt);
    }
    bool cond_now = r.ext.condition_on_prev_tokens != 0;
    std::vector<float> window(size_t(r.window_frames) * size_t(n_mels));
    int32_t seek = 0;
    bool first = true;
    while (seek < total) {
        if (abort_requested(&s)) return finish_aborted(r);
        ++s.chunks;
        const int32_t frames = std::min(r.window_frames, total - seek);
        // The last window is usually shorter than the buffer; clearing it first keeps features of
        // the previous window from showing up behind the new frames.
        std::fill(window.begin(), window.end(), 0.0f);
        // Features are stored frame by frame, so a window is one contiguous block that starts at
        // seek * n_mels. With 80 bins and seek 3000 the copy starts at value 240000.
        std::copy_n(s.features.begin() + std::ptrdiff_t(size_t(seek) * size_t(n_mels)), size_t(frames) * size_t(n_mels),
                    window.begin());
        int32_t t_enc = 0;
        const int64_t e0 = ggml_time_us();
        if (auralith_status st =
                whisper_encode_window(s, m, window.data(), n_mels, r.window_frames, r.dumping && first, t_enc)) {
            return st;
        }
        if (first) {
            // Only the first window's encoding is timed here. The decoder clock starts after it,
            // and so runs on through the encoding of later windows.
            s.t_encoder_us = ggml_time_us() - e0;
            r.decoder_started = true;
            r.decoder_t0 = ggml_time_us();
            if (r.multilingual && r.lang_token < 0) {
                if (auralith_status st = detect_language(r, t_enc)) return st;
            }
        }
        std::vector<int32_t> prompt = previous_text(r, cond_now, first, history);
        // Taken before the start token is added, so it is that token's index: 0 without earlier
        // text, 11 after a block of 11 tokens.
        const int32_t sot_pos = int32_t(prompt.size());
        prompt.push_back(r.hp.decoder_start_token_id);
        if (r.multilingual) {
            prompt.push_back(r.lang_token);
            prompt.push_back(r.task_token);
        }
        if (!r.want_ts) prompt.push_back(r.hp.no_timestamps_token_id);
        // The prefix stands last, so decoding goes on from it; it belongs to the beginning of the
        // audio and is not repeated in later windows.
        if (first) prompt.insert(prompt.end(), r.prefix.begin(), r.prefix.end());
        // A prompt that filled the whole context would leave no position for a generated token, so
        // equality is refused as well.
        if (int64_t(prompt.size()) >= r.n_text_ctx) {
            return log_fail(AURALITH_STATUS_INVALID_ARGUMENT,
                            "whisper run: prefix length %d exceeds decoder context %lld", int32_t(prompt.size()),
                            (long long)r.n_text_ctx);
        }
        if (auralith_status st = prepare_window(r, t_enc)) return st;

        Attempt accepted;
        WhisperWindowRecord rec;
        rec.start_ms = int64_t(seek) * 10;
        rec.end_ms = int64_t(seek + frames) * 10;
        float no_speech = 0.0f;
        // Each pass overwrites rec and accepted. If no attempt meets the thresholds, the loop runs
        // out and the result at the last temperature stands.
        for (size_t ti = 0; ti < temps.size(); ++ti) {
            Attempt a;
            if (auralith_status st =
                    attempt(r, prompt, sot_pos, t_enc, temps[ti], ti == 0, r.dumping && first && ti == 0, a)) {
                return st;
            }
            if (ti == 0) no_speech = a.no_speech_prob;
            std::vector<int32_t> seq = a.tokens;
            // The compression ratio is taken over the sequence with its end token, which the
            // attempt reports only as a flag.
            if (a.ended_eot) seq.push_back(r.eot);
            const float cr = token_compression_ratio(seq, r.n_vocab);
            // Mean log-probability per choice: a sum of -12 over 20 choices gives -0.6, which
            // passes a threshold of -1. The end token's choice is counted in both numbers.
            const float avg = a.chosen > 0 ? float(a.sum_logprob / double(a.chosen)) : 0.0f;
            rec.temperature = temps[ti];
            rec.temperature_index = int32_t(ti);
            rec.compression_ratio = cr;
            rec.avg_logprob = avg;
            accepted = std::move(a);
            // Silence needs both signs: a likely no-speech token and poor confidence. A confident
            // transcript is kept even when no_speech is high. The test comes before the quality
            // test and stops the retries, as a higher temperature would not add speech.
            if (no_speech > r.ext.no_speech_threshold && avg < r.ext.logprob_threshold) {
                rec.skipped = 1;
                break;
            }
            if (cr <= r.ext.compression_ratio_threshold && avg >= r.ext.logprob_threshold) break;
        }
        rec.no_speech_prob = no_speech;
        s.windows.push_back(rec);
        // A skipped window still leaves its record in s.windows, but its tokens are dropped before
        // the split, so it gives no text and no history.
        if (rec.skipped) {
            accepted.tokens.clear();
            accepted.text.clear();
        }
        // A result that needed a high temperature is a poor guide for the next window. With steps
        // of 0.2 conditioning stays on up to 0.4 and is off for the next window from 0.6. History
        // goes on growing meanwhile and is used again once a window succeeds at a low temperature.
        cond_now = r.ext.condition_on_prev_tokens != 0 && rec.temperature < 0.5f;
        WhisperWindowSplit split =
            split_window(accepted.tokens, m.tok, int64_t(seek) * 10, frames, r.want_ts, r.ts_begin, r.n_vocab);
        for (SegmentItem &seg : split.segments) s.segments.push_back(std::move(seg));
        if (!rec.skipped) {
            for (std::vector<int32_t> &h : split.segment_tokens) history.push_back(std::move(h));
        }
        r.all_text.insert(r.all_text.end(), accepted.text.begin(), accepted.text.end());
        r.all_tokens.insert(r.all_tokens.end(), accepted.tokens.begin(), accepted.tokens.end());
        // The split may end at the last complete segment, so that the rest is decoded again in the
        // next window. For a skipped window or an advance below 1 the full frame count is used; as
        // frames is at least 1 inside the loop, seek moves forward each time.
        seek += rec.skipped || split.advance < 1 ? frames : split.advance;
        first = false;
    }
    return AURALITH_STATUS_OK;
}

// Frame-major features of the whole run; short audio padded to one window.
auralith_status features_of(Run &r, const float *samples, int n, int32_t &total) {
    // Audio of up to one window is padded with silence to the full window and must then give
    // exactly window_frames frames. Longer audio is passed as it is, and total becomes whatever
    // frame count the front end gives; windows pads the tail later.
    WhisperSession &s = r.s;
    const int64_t t0 = ggml_time_us();
    std::vector<float> padded;
    const float *x = samples;
    size_t count = size_t(n);
    const bool short_form = n <= r.n_samples;
    // The window's frame count is known before the front end runs; a model
    // whose settings cannot give it is refused without computing one.
    const int64_t expected = int64_t(r.n_samples) / r.hp.hop_length;
    if (short_form && expected != r.window_frames) {
        return log_fail(AURALITH_STATUS_GGUF_LOAD_ERROR, "whisper run: short-form mel has %lld frames, expected %d",
                        (long long)expected, r.window_frames);
    }
    if (short_form) {
        padded.assign(size_t(r.n_samples), 0.0f);
        std::copy_n(samples, n, padded.begin());
        // x now points into padded, which therefore has to stay alive until the front end has run.
        x = padded.data();
        count = padded.size();
    }
    std::vector<float> mel;
    int32_t rows = 0, frames = 0;
    const int32_t st = r.m.frontend.compute(x, count, mel, rows, frames, session_compute_threads(s), 0);
    if (st != 0) return log_fail(st, "whisper run: MelFrontend::compute failed (%d)", st);
    if (rows != r.hp.num_mel_bins) {
        return log_fail(AURALITH_STATUS_GGUF_LOAD_ERROR, "whisper run: mel n_mels %d != expected %d", rows,
                        r.hp.num_mel_bins);
    }
    if (short_form && frames != r.window_frames) {
        return log_fail(AURALITH_STATUS_GGUF_LOAD_ERROR, "whisper run: short-form mel has %d frames, expected %d",
                        frames, r.window_frames);
    }
    if (frames < 1) return AURALITH_STATUS_GGUF_LOAD_ERROR;
    s.features.resize(size_t(frames) * size_t(rows));
    // The front end gives all frames of one bin together; the loops turn this into all bins of one
    // frame together, so that windows can cut with a single copy. With 2 bins and 3 frames, bin 1
    // of frame 0 moves from index 3 to index 1.
    for (int32_t m = 0; m < rows; ++m) {
        for (int32_t f = 0; f < frames; ++f) {
            s.features[size_t(f) * size_t(rows) + size_t(m)] = mel[size_t(m) * size_t(frames) + size_t(f)];
        }
    }
    s.t_features_us = ggml_time_us() - t0;
    total = frames;
    return AURALITH_STATUS_OK;
}

// Spans "<|...|>" of the text that name a special piece.
auralith_status special_spans(const Run &r, const std::string &text) {
    // A span whose id is the end token or higher is refused before encoding. The search resumes
    // just behind the opening mark and not behind the closing one, so in "<|a <|b|>" both the long
    // span and the inner "<|b|>" are looked up. An opening without a closing mark ends the scan.
    for (size_t a = text.find("<|"); a != std::string::npos; a = text.find("<|", a + 2)) {
        const size_t b = text.find("|>", a + 2);
        if (b == std::string::npos) break;
        const std::string piece = text.substr(a, b + 2 - a);
        const int32_t id = tokenizer_token_id(r.m.tok, piece);
        if (id >= r.eot) {
            return log_fail(AURALITH_STATUS_INVALID_ARGUMENT,
                            "whisper run: initial_prompt contains disallowed special token \"%s\" (id %d)",
                            piece.c_str(), id);
        }
    }
    return AURALITH_STATUS_OK;
}

// Keeps the tail of the list. A cap of 0 or below gives an empty list, which happens when a prefix
// uses up the whole prompt allowance.
std::vector<int32_t> newest(const std::vector<int32_t> &v, int32_t cap) {
    const size_t keep = std::min(v.size(), size_t(std::max(cap, 0)));
    return {v.end() - std::ptrdiff_t(keep), v.end()};
}

// Settles the prompt sources in order: token ids from the extension, otherwise its text, and over
// both the generic prompt or vocabulary of params. The extension's values are checked even if the
// generic ones then replace them. derive and read_ext must have run, as the token ids, the context
// length and r.ext are used here.
auralith_status prompts(Run &r, const auralith_run_params *params) {
    const auralith_whisper_run_ext &e = r.ext;
    const char *no_prev =
        "whisper run: model has no <|startofprev|> token; initial_prompt / condition_on_prev_tokens unavailable";
    if (e.prompt_condition == AURALITH_WHISPER_PROMPT_ALL_SEGMENTS && !e.condition_on_prev_tokens) {
        return log_fail(
            AURALITH_STATUS_INVALID_ARGUMENT,
            "whisper run: prompt_condition=ALL_SEGMENTS requires condition_on_prev_tokens=true (HF parity)");
    }
    const int32_t cap = e.max_prompt_tokens > 0 ? e.max_prompt_tokens : r.n_text_ctx / 2 - 1;
    std::vector<int32_t> init;
    if (e.prompt_tokens && e.n_prompt_tokens != 0) {
        if (r.sot_prev < 0) return log_fail(AURALITH_STATUS_GGUF_LOAD_ERROR, "%s", no_prev);
        // Sound form: the count is the caller's; ids outside the vocabulary
        // would read outside the token embedding.
        if (e.n_prompt_tokens < 0 || e.n_prompt_tokens > r.n_text_ctx * 64) {
            return log_fail(AURALITH_STATUS_INVALID_ARGUMENT, "whisper run: n_prompt_tokens %lld is out of range",
                            (long long)e.n_prompt_tokens);
        }
        if (e.prompt_tokens[0] == r.sot_prev) {
            return log_fail(
                AURALITH_STATUS_INVALID_ARGUMENT,
                "whisper run: prompt_tokens must not include <|startofprev|> (id %d) at index 0; the library "
                "prepends it. See auralith_whisper_run_ext docs.",
                r.sot_prev);
        }
        // Copied first, so the caller's array is not needed after this call.
        init.assign(e.prompt_tokens, e.prompt_tokens + e.n_prompt_tokens);
        for (int32_t id : init) {
            if (id < 0 || id >= r.n_vocab) {
                return log_fail(AURALITH_STATUS_INVALID_ARGUMENT,
                                "whisper run: prompt token %d is outside the vocabulary", id);
            }
        }
    } else if (e.initial_prompt && *e.initial_prompt) {
        if (r.sot_prev < 0) return log_fail(AURALITH_STATUS_GGUF_LOAD_ERROR, "%s", no_prev);
        std::string text = e.initial_prompt;
        const char *ws = " \t\n\r";
        const size_t a = text.find_first_not_of(ws);
        text = a == std::string::npos ? std::string() : text.substr(a, text.find_last_not_of(ws) - a + 1);
        if (!text.empty()) {
            // The text is trimmed and given exactly one leading space, so "  hello " is encoded as
            // " hello". Text of blanks alone leaves init empty and counts as no prompt.
            text = " " + text;
            if (auralith_status st = special_spans(r, text)) return st;
            if (auralith_status st = tokenizer_encode(r.m.tok, text, init)) {
                // Text the tokenizer refuses is the caller's; anything else is the model's.
                if (st == AURALITH_STATUS_INVALID_ARGUMENT) return st;
                return log_fail(AURALITH_STATUS_GGUF_LOAD_ERROR,
                                "whisper run: tokenizer.encode failed on initial_prompt");
            }
            // A second test on the encoded ids, which also catches a special token that the search
            // for marked spans did not find.
            for (int32_t id : init) {
                if (id >= r.eot) {
                    return log_fail(AURALITH_STATUS_INVALID_ARGUMENT,
                                    "whisper run: initial_prompt contains disallowed special token id %d", id);
                }
            }
        }
    } else if (r.sot_prev < 0 && e.condition_on_prev_tokens) {
        return log_fail(AURALITH_STATUS_GGUF_LOAD_ERROR, "%s", no_prev);
    }
    if (auralith_status st = whisper_prefix_tokens(r.m, params ? params->prefix : nullptr, r.prefix)) return st;
    const bool generic = params && (params->n_vocabulary >= 1 || (params->prompt && *params->prompt));
    // In the first window the prefix shares the allowance with the prompt: with a cap of 223 and a
    // prefix of 20 tokens, 203 are left for the prompt. The value can be negative, so it is
    // clamped where it is used.
    const int32_t first_cap = cap - int32_t(r.prefix.size());
    if (generic) {
        if (r.sot_prev < 0) {
            return log_fail(AURALITH_STATUS_GGUF_LOAD_ERROR,
                            "whisper run: model has no <|startofprev|> token; prompting unavailable");
        }
        if (auralith_status st = whisper_prompt_tokens(r.m, params, cap, r.eot, r.init_prompt)) return st;
        r.init_prompt_first = r.init_prompt;
        if (!r.prefix.empty()) {
            if (auralith_status st =
                    whisper_prompt_tokens(r.m, params, std::max(first_cap, 0), r.eot, r.init_prompt_first)) {
                return st;
            }
        }
    } else {
        r.init_prompt = newest(init, cap);
        r.init_prompt_first = r.prefix.empty() ? r.init_prompt : newest(init, first_cap);
    }
    return AURALITH_STATUS_OK;
}

// Defaults are set first, so a caller without an extension record gets a complete r.ext.
auralith_status read_ext(Run &r, const auralith_run_params *params) {
    auralith_whisper_run_ext_init(&r.ext);
    if (params && params->ext) {
        if (auralith_status st =
                check_ext_record(params->ext, AURALITH_WHISPER_RUN_EXT_TAG, AURALITH_WHISPER_RUN_EXT_MIN_SIZE)) {
            return st;
        }
        std::memcpy(&r.ext, params->ext, sizeof r.ext);
    }
    const double mit = double(r.ext.max_initial_timestamp);
    // Converts seconds to 0.02 s steps: 1.0 gives 50. The minimum with 1e9 is taken before the
    // cast, because a larger double would not fit in int32_t. A negative or non-finite setting
    // gives -1.
    r.max_initial_index = std::isfinite(mit) && mit >= 0.0 ? int32_t(std::min(std::floor(mit / 0.02), 1e9)) : -1;
    return AURALITH_STATUS_OK;
}

// Copies and computes the ids and sizes that the later steps rely on, so it has to run before the
// features, the task tokens and the prompts. The session's dec_flash must be settled by then,
// since kv_pad depends on it.
void derive(Run &r) {
    const WhisperHParams &hp = r.hp;
    r.n_vocab = hp.vocab_size;
    r.n_text_ctx = hp.max_target_positions;
    r.eot = whisper_eot(r.m);
    // Timestamp tokens start directly after the no-timestamps token and the no-speech token lies
    // directly before it, so both are derived from that one id.
    r.ts_begin = hp.no_timestamps_token_id + 1;
    r.no_speech = hp.no_timestamps_token_id - 1 < r.n_vocab ? hp.no_timestamps_token_id - 1 : -1;
    // The model's own setting has priority; otherwise the token is looked up by its text. A
    // negative result means that prompting is not available.
    r.sot_prev = hp.prev_sot_token_id >= 0 ? hp.prev_sot_token_id : tokenizer_token_id(r.m.tok, "<|startofprev|>");
    const FrontendWindow window = whisper_window(hp);
    r.n_samples = window.n_samples;
    r.window_frames = window.frames;
    r.multilingual = r.m.caps.lang_detect;
    r.kv_pad = r.m.backends.kind == BACKEND_KIND_METAL && r.s.dec_flash ? 32 : 1;
}

// The language and task tokens of the prompt; a given language is looked up.
auralith_status task_tokens(Run &r, const auralith_run_params *params) {
    // For a multilingual model both ids are needed in the prompt. Without a given language
    // lang_token stays -1, which is the sign for detection after the first encoding. Other models
    // take neither token, so only transcription and no language or "en" are accepted.
    const WhisperHParams &hp = r.hp;
    const int32_t task = params ? params->task : 0;
    const char *language = params ? params->language : nullptr;
    if (r.multilingual) {
        r.task_token = task == 1 ? hp.translate_token_id : hp.transcribe_token_id;
        if (r.task_token < 0) return AURALITH_STATUS_GGUF_LOAD_ERROR;
        if (language && *language) {
            for (size_t i = 0; i < r.m.language_codes.size(); ++i) {
                // The index must exist in both tables, as they are matched by position. The loop
                // runs to the end, so for a repeated code the last entry counts.
                if (r.m.language_codes[i] == language && i < r.m.language_token_ids.size()) {
                    r.lang_token = r.m.language_token_ids[i];
                }
            }
            if (r.lang_token < 0) {
                return log_fail(
                    AURALITH_STATUS_INVALID_ARGUMENT,
                    "whisper run: language '%s' not in model's language table — cannot build decoder prompt", language);
            }
        }
        return AURALITH_STATUS_OK;
    }
    if (task == 1) {
        return log_fail(AURALITH_STATUS_INVALID_ARGUMENT,
                        "whisper run: this model does not support translate (non-multilingual variant)");
    }
    if (language && *language && std::strcmp(language, "en") != 0) {
        return log_fail(AURALITH_STATUS_INVALID_ARGUMENT,
                        "whisper run: language '%s' is not supported by this non-multilingual model (only 'en')",
                        language);
    }
    return AURALITH_STATUS_OK;
}

}  // namespace

auralith_status whisper_encode_window(WhisperSession &s, const WhisperModel &m, const float *mel, int32_t n_mels,
                                      int32_t frames, bool dumping, int32_t &t_enc) {
    // The encoder output is half as long as its input: 3000 frames give 1500 states. The tensor is
    // kept while width and length match, so windows of equal size share one allocation, and each
    // call overwrites the result of the last.
    const int32_t d = m.hp.enc_d_model, t = frames / 2;
    if (!s.enc_out.tensor || s.enc_out.n_state != d || s.enc_out.n_frames != t) {
        if (!enc_out_init(s.enc_out, m.backends.primary, d, t)) {
            return log_fail(AURALITH_STATUS_OUT_OF_MEMORY, "whisper run: enc_out_init failed");
        }
    }
    const StepMessages msg{
        "whisper run: ensure_compute_ctx (encoder) failed", "whisper run: ggml_backend_sched_new failed", "",
        "whisper run: ggml_backend_sched_alloc_graph failed (encoder)", "whisper run: encoder graph compute failed"};
    WhisperEncoderGraph g;
    int64_t compute_us = 0;
    const int64_t t0 = ggml_time_us();
    const auto build = [&](ggml_context *ctx) -> ggml_cgraph * {
        const int64_t b0 = ggml_time_us();
        WhisperEncoderStyle style;
        style.graph_nodes = whisper_graph_nodes(m.hp);
        g = whisper_encoder_graph(ctx, m.w, m.hp, frames, s.enc_flash, style);
        if (!g.graph || !g.mel_in || !g.out) return nullptr;
        // Copies the result into the session's own tensor as part of the graph. The graph's memory
        // may be reused by the next step, while enc_out is needed for language detection and the
        // cross cache.
        ggml_build_forward_expand(g.graph, ggml_cpy(ctx, g.out, s.enc_out.tensor));
        timer(s, T_ENC_BUILD, b0);
        return g.graph;
    };
    const auto upload = [&] {
        ggml_backend_tensor_set(g.mel_in, mel, 0, size_t(frames) * size_t(n_mels) * sizeof(float));
    };
    if (auralith_status st = graph_step(s, m.backends, plan_for(m, 8, frames, &compute_us), msg, build, upload)) {
        return st;
    }
    s.timers[T_ENC_COMPUTE].add(compute_us);
    s.timers[T_ENC_ALLOC].add(ggml_time_us() - t0 - compute_us);
    // Dumps read graph tensors and so have to come before another graph takes over their memory.
    if (dumping) {
        dump_tensor("enc.mel.in", g.mel_in, "encoder.mel");
        dump_tensor("enc.conv1.out", g.conv1, "encoder.conv1");
        dump_tensor("enc.conv2.out", g.conv2, "encoder.conv2");
        dump_tensor("enc.pos_emb", g.pos_emb, "encoder.pos_emb");
        dump_tensor("enc.embed.out", g.embed, "encoder.embed");
        dump_block_outputs(g.blocks, "enc", "encoder");
        dump_tensor("enc.final", g.out, "encoder.final");
    }
    t_enc = int32_t(g.out->ne[1]);
    s.enc_frames = uint32_t(t_enc);
    return AURALITH_STATUS_OK;
}

// Checks the arguments, derives the ids, computes the features, settles timestamps and task, and
// only then clears the session's previous result; a refusal before that point does not reach
// clear_result. The extension and prompts are read after it, and windows does the decoding.
auralith_status run(auralith_session *session, const float *samples, int n, const auralith_run_params *params) {
    if (!samples || n <= 0 || !session || !session->model) return AURALITH_STATUS_INVALID_ARGUMENT;
    auto &s = static_cast<WhisperSession &>(*session);
    const auto &m = static_cast<const WhisperModel &>(*session->model);
    if (m.backends.backends.empty()) return AURALITH_STATUS_INVALID_ARGUMENT;
    if (abort_requested(&s)) return AURALITH_STATUS_ABORTED;
    Run r(s, m);
    r.dumping = debug_dump_enabled();
    for (WhisperTimerSlot &t : s.timers) t = WhisperTimerSlot{};
    s.chunks = 0;
    if (!m.has_frontend) {
        return log_fail(AURALITH_STATUS_GGUF_LOAD_ERROR, "whisper run: model has no MelFrontend (load skipped?)");
    }
    derive(r);

    int32_t total = 0;
    if (auralith_status st = features_of(r, samples, n, total)) return st;

    const int32_t ts_mode = params ? params->timestamps : AURALITH_TIMESTAMPS_NONE;
    const bool has_prefix = params && params->prefix && *params->prefix;
    if (ts_mode == AURALITH_TIMESTAMPS_WORD) return AURALITH_STATUS_UNSUPPORTED_TIMESTAMPS;
    // Automatic mode gives segment timestamps unless a transcript prefix is present; an explicit
    // request for segments holds in both cases.
    r.want_ts = ts_mode == AURALITH_TIMESTAMPS_SEGMENT || (ts_mode == AURALITH_TIMESTAMPS_AUTO && !has_prefix);
    if (auralith_status st = task_tokens(r, params)) return st;
    clear_result(&s);
    s.windows.clear();

    if (auralith_status st = read_ext(r, params)) return st;
    // Seed 0 takes a new random seed, so sampled attempts can differ between runs. Any other value
    // makes the draws repeatable.
    r.rng.seed(r.ext.seed != 0 ? r.ext.seed : std::random_device("default")());

    if (auralith_status st = prompts(r, params)) return st;
    if (auralith_status st = windows(r, total)) return st;
    whisper_finish_run(s, r.all_text, r.all_tokens, r.ts_begin, r.want_ts, r.decoder_started, r.decoder_t0);
    return AURALITH_STATUS_OK;
}

namespace {

// One utterance through the single run, its result taken out of the batch list.
UtteranceResult serial_one(WhisperSession &s, const float *x, int count, const auralith_run_params *params,
                           auralith_status &status) {
    // The driver appends its result to s.batch_results. It is taken off again so that lockstep can
    // put all results in input order at the end; the size test makes sure that the entry removed
    // is the one just added.
    const size_t before = s.batch_results.size();
    status = run_batch_serial_driver(&s, &x, &count, 1, [&](const float *p, int c) { return run(&s, p, c, params); });
    if (status != AURALITH_STATUS_OK || s.batch_results.size() != before + 1) return {};
    UtteranceResult r = std::move(s.batch_results.back());
    s.batch_results.pop_back();
    return r;
}

// State of one utterance on the lock-step road. Work starts as batched and may change to serial at
// each stage that can't handle it; done means that result is final. The encoder output is held
// here in host memory because the session has only one encoder tensor. ended and a belong to the
// current temperature and are reset for the next.
struct Row {
    bool done = false, serial = false, batched = false;
    std::vector<float> features;
    std::vector<float> enc;
    int32_t t_enc = 0;
    int32_t lang_token = -1;
    std::string language;
    std::vector<int32_t> prompt;
    Attempt a;
    bool ended = false;
    int32_t last = 0;
    float no_speech = 0.0f;
    std::mt19937 rng;
    UtteranceResult result;
};

// Chooses a row's next token from its logits row; false when it ended.
bool advance_row(Run &r, Row &row, std::vector<float> l, float t, bool first) {
    // l is a copy, as the rules overwrite it. The steps follow those of pick, but the history and
    // the random generator are the row's own, so rows do not influence each other's choices. last
    // is set even for the end token, because it is what the row feeds next.
    suppress(l, r.hp.suppress_tokens);
    if (first) suppress(l, r.hp.begin_suppress_tokens);
    apply_timestamp_rules(l.data(), row.a.tokens, r.want_ts, r.hp.no_timestamps_token_id, r.ts_begin, r.n_vocab, r.eot,
                          r.max_initial_index);
    const int32_t tok = choose(r, l, t, row.rng, row.a.sum_logprob);
    ++row.a.chosen;
    row.last = tok;
    if (tok == r.eot) {
        row.a.ended_eot = true;
        return false;
    }
    row.a.tokens.push_back(tok);
    if ((tok < r.ts_begin || tok >= r.n_vocab) && tok <= 50256) row.a.text.push_back(tok);
    return true;
}

// A decoded row's result; false when speech runs past its last complete
// segment, so that the single run decodes the rest.
bool finish_row(Run &r, Row &row, bool silent) {
    // Silence is applied before the split, so a silent row gives an empty text and no decoded
    // tokens.
    if (silent) row.a.tokens.clear(), row.a.text.clear();
    WhisperWindowSplit split =
        split_window(row.a.tokens, r.m.tok, 0, r.window_frames, r.want_ts, r.ts_begin, r.n_vocab);
    // An advance of 2400 in a window of 3000 means that 600 frames need another window. The
    // lock-step road decodes one window only, so the row is left unfinished and the single run
    // repeats it from the start. An advance of 0 or of the whole window is complete.
    if (split.advance > 0 && split.advance < r.window_frames) return false;
    UtteranceResult &u = row.result;
    std::string text = tokenizer_decode(r.m.tok, row.a.text.data(), int32_t(row.a.text.size()));
    const size_t a = text.find_first_not_of(" \t\n\r");
    text = a == std::string::npos ? std::string() : text.substr(a, text.find_last_not_of(" \t\n\r") - a + 1);
    u.text = text;
    u.raw_text = whisper_timestamp_text(r.m.tok, row.a.tokens, r.ts_begin);
    if (r.want_ts) {
        u.segments = std::move(split.segments);
        u.code = 2;
    } else {
        // Without timestamps the whole text forms one segment, so callers find an entry in
        // segments in both modes.
        SegmentItem seg;
        seg.text = text;
        u.segments = {seg};
        u.code = 0;
    }
    u.language = row.language;
    u.has_result = true;
    u.status = AURALITH_STATUS_OK;
    row.done = true;
    return true;
}

auralith_status lockstep(WhisperSession &s, const WhisperModel &m, const float *const *samples, const int *lengths,
                         int n, const auralith_run_params *params, bool &handed_over) {
    // Decodes many single-window utterances with one shared step graph. Features are computed in
    // parallel, encoding runs row by row, and then all rows decode together at each temperature.
    // Rows that do not fit go through the single run afterwards. handed_over set to true with an
    // OK status tells batch_run to send the whole batch down the serial road.
    handed_over = false;
    Run r(s, m);
    derive(r);
    const int32_t ts_mode = params ? params->timestamps : AURALITH_TIMESTAMPS_NONE;
    r.want_ts = ts_mode == AURALITH_TIMESTAMPS_AUTO || ts_mode == AURALITH_TIMESTAMPS_SEGMENT;
    if (read_ext(r, params) != AURALITH_STATUS_OK) return handed_over = true, AURALITH_STATUS_OK;
    // A refusal here is the serial road's to report, once per utterance.
    if (task_tokens(r, params) != AURALITH_STATUS_OK || prompts(r, params) != AURALITH_STATUS_OK) {
        handed_over = true;
        return AURALITH_STATUS_OK;
    }
    // The text before the start token is the same for all rows, and the tokens after it are equal
    // in number. Batched prompts therefore have one common length, which the common prompt steps
    // depend on.
    std::vector<int32_t> shared;
    if (!r.init_prompt.empty() && r.sot_prev >= 0) {
        shared.push_back(r.sot_prev);
        shared.insert(shared.end(), r.init_prompt.begin(), r.init_prompt.end());
    }
    const std::vector<float> temps = temperatures(r.ext);
    const uint32_t seed = r.ext.seed != 0 ? r.ext.seed : 1463005566u;
    std::vector<Row> rows(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i) {
        Row &row = rows[size_t(i)];
        // Seeding by index gives each row its own repeatable sequence, whatever the other rows
        // draw. Seed 0 falls back to a fixed number here, whereas the single run takes a random
        // one.
        row.rng.seed(seed + uint32_t(i));
        // An empty utterance gets its own error status and does not fail the batch. Audio longer
        // than one window needs seeking, which only the single run does.
        if (!samples[i] || lengths[i] <= 0) {
            row.done = true;
            row.result.status = AURALITH_STATUS_INVALID_ARGUMENT;
        } else if (lengths[i] > r.n_samples) {
            row.serial = true;
        } else {
            row.batched = true;
        }
    }
    const int32_t n_mels = r.hp.num_mel_bins;
    int64_t t0 = ggml_time_us();
    const int threads = session_compute_threads(s);
    // Each job writes to its own row only, so no lock is needed. The front end gets one thread per
    // call because the parallel work is already spread over the rows.
    parallel_for_all(n, threads, [&](int i) {
        Row &row = rows[size_t(i)];
        if (!row.batched) return true;
        std::vector<float> padded(size_t(r.n_samples), 0.0f);
        std::copy_n(samples[i], std::min(lengths[i], r.n_samples), padded.begin());
        std::vector<float> mel;
        int32_t mels = 0, frames = 0;
        // Features other than exactly one window go to the single run, which
        // refuses them; this road never reads past them.
        if (m.frontend.compute(padded.data(), padded.size(), mel, mels, frames, 1, 0) != 0 || mels != n_mels ||
            frames != r.window_frames) {
            row.batched = false;
            row.serial = true;
            return true;
        }
        row.features.resize(size_t(frames) * size_t(mels));
        for (int32_t b = 0; b < mels; ++b)
            for (int32_t f = 0; f < frames; ++f)
                row.features[size_t(f) * size_t(mels) + size_t(b)] = mel[size_t(b) * size_t(frames) + size_t(f)];
        return true;
    });
    const int64_t features_us = ggml_time_us() - t0;
    t0 = ggml_time_us();
    int32_t t_enc_max = 0, n_batched = 0;
    for (Row &row : rows) {
        if (!row.batched) continue;
        if (abort_requested(&s)) return AURALITH_STATUS_ABORTED;
        int32_t t_enc = 0;
        if (whisper_encode_window(s, m, row.features.data(), n_mels, r.window_frames, false, t_enc) !=
                AURALITH_STATUS_OK ||
            t_enc < 1) {
            row.batched = false;
            row.serial = true;
            continue;
        }
        row.t_enc = t_enc;
        row.enc.resize(size_t(s.enc_out.n_state) * size_t(t_enc));
        // The next row's encoding overwrites s.enc_out, so the values are brought to host memory
        // at once.
        ggml_backend_tensor_get(s.enc_out.tensor, row.enc.data(), 0, row.enc.size() * sizeof(float));
        row.lang_token = r.lang_token;
        if (r.multilingual && r.lang_token < 0) {
            // A separate Run takes the detected language, so r.lang_token stays -1 and the next
            // row is detected on its own audio. The code is moved from the session to the row and
            // cleared for the same reason.
            Run detect(s, m);
            derive(detect);
            const auralith_status st = detect_language(detect, t_enc);
            // A row without a usable language token goes to the single run, which reports the
            // error; any other failure ends the batch.
            if (st == AURALITH_STATUS_GGUF_LOAD_ERROR) {
                row.batched = false;
                row.serial = true;
                continue;
            }
            if (st) return st;
            row.lang_token = detect.lang_token;
            row.language = s.language;
            s.language.clear();
        }
        row.prompt = shared;
        row.prompt.push_back(r.hp.decoder_start_token_id);
        if (r.multilingual) {
            row.prompt.push_back(row.lang_token);
            row.prompt.push_back(r.task_token);
        }
        if (!r.want_ts) row.prompt.push_back(r.hp.no_timestamps_token_id);
        t_enc_max = std::max(t_enc_max, t_enc);
        ++n_batched;
    }
    const int64_t encoder_us = ggml_time_us() - t0;
    t0 = ggml_time_us();

    if (n_batched > 0 && t_enc_max > 0) {
        const int32_t prompt_len = [&] {
            for (const Row &row : rows)
                if (row.batched) return int32_t(row.prompt.size());
            return 0;
        }();
        // Same sizing as in Stepper::begin: at least 256 positions beyond the prompt, cut to the
        // decoder context.
        int64_t p = 256;
        while (p <= int64_t(prompt_len) + 255) p *= 2;
        const int32_t kv_window = int32_t(std::min<int64_t>(r.n_text_ctx, p));
        WhisperKvCache &kv = s.kv;
        // The cache has n sequences, one for each utterance including those not batched, so that
        // row i and sequence i are the same index throughout.
        if (!prepare_cache(s, m, kv_window, t_enc_max, n, true)) {
            return log_fail(AURALITH_STATUS_OUT_OF_MEMORY, "whisper run_batch: kv_cache_init_batched failed");
        }
        const size_t D = size_t(r.hp.dec_d_model), slot = D * size_t(t_enc_max);
        WhisperDecoderGraph cg;
        const StepMessages msg{"", "whisper run: ggml_backend_sched_new failed", "", "",
                               "whisper run_batch: cross_kv compute failed"};
        if (auralith_status st = graph_step(
                s, m.backends, plan_for(m, 16, t_enc_max), msg,
                [&](ggml_context *ctx) {
                    cg = whisper_cross_kv_graph_batched(ctx, m.w, r.hp, kv, t_enc_max, n);
                    return cg.graph;
                },
                [&] {
                    // Each row has a slot of D * t_enc_max values. Shorter outputs and rows that
                    // are not batched leave zeros, which the cross mask below shuts out.
                    std::vector<float> packed(slot * size_t(n), 0.0f);
                    for (size_t i = 0; i < rows.size(); ++i)
                        if (rows[i].batched)
                            std::copy(rows[i].enc.begin(), rows[i].enc.end(),
                                      packed.begin() + std::ptrdiff_t(i * slot));
                    ggml_backend_tensor_set(cg.encoder_out, packed.data(), 0, packed.size() * sizeof(float));
                })) {
            return st;
        }
        kv.cross_ready = true;
        std::vector<ggml_fp16_t> cross(size_t(n) * size_t(t_enc_max), ggml_fp32_to_fp16(-INFINITY));
        for (size_t i = 0; i < rows.size(); ++i) {
            // A row that is not batched still opens one column: a softmax over nothing but minus
            // infinity would give NaN. Its output is not used.
            const int32_t open = rows[i].batched ? std::min(rows[i].t_enc, t_enc_max) : 1;
            std::fill_n(cross.begin() + std::ptrdiff_t(i * size_t(t_enc_max)), open, ggml_fp32_to_fp16(0.0f));
        }
        // Makes a step graph for a given cache width when the decoding loop asks for one. r, cross
        // and t_enc_max are captured by reference and have to live as long as the loop.
        const EncDecStepBuilder builder = [&](int32_t width, EncDecStepIO &io) -> auralith_status {
            const StepMessages step_msg{"", "whisper run: ggml_backend_sched_new failed", "", "", ""};
            WhisperBatchedStepGraph g;
            const auto build = [&](ggml_context *ctx) {
                g = whisper_step_graph_batched(ctx, r.m.w, r.hp, r.s.kv, width, t_enc_max, n, r.s.dec_flash);
                return g.logits ? g.graph : nullptr;
            };
            ggml_cgraph *graph = nullptr;
            if (auralith_status st = place_step(r.s, r.m.backends, plan_for(r.m, 32, width), step_msg, build, graph)) {
                return st;
            }
            io = EncDecStepIO{g.token_ids, g.pos_ids, g.kv_idx, g.self_mask, nullptr, g.logits, graph};
            // The cross mask does not change during decoding, so it is written here, where the
            // graph is made. It must follow place_step, since the tensor has no memory before
            // that.
            ggml_backend_tensor_set(g.cross_mask, cross.data(), 0, cross.size() * sizeof(ggml_fp16_t));
            return AURALITH_STATUS_OK;
        };

        auto row_logits = [](const LockstepOut &out, size_t i) {
            const size_t V = size_t(out.n_vocab);
            return std::vector<float>(out.logits + i * V, out.logits + (i + 1) * V);
        };
        for (size_t ti = 0; ti < temps.size(); ++ti) {
            // Only batched rows without an accepted result take part in this temperature. The
            // others start as ended and keep their place in the batch, and when none is left the
            // loop stops. Clearing the attempt of a finished row loses nothing, as its result has
            // already been taken out.
            std::vector<uint8_t> done(rows.size(), 1);
            for (size_t i = 0; i < rows.size(); ++i) {
                const bool pending = rows[i].batched && !rows[i].done;
                rows[i].a = Attempt{};
                rows[i].ended = !pending;
                done[i] = pending ? 0 : 1;
            }
            if (std::all_of(done.begin(), done.end(), [](uint8_t d) { return d != 0; })) break;
            const float t = temps[ti];
            LockstepRules rules;
            rules.label = "whisper run_batch";
            // Rows that do not take part are fed the end token, so their prompt, which may be
            // empty, is not indexed.
            rules.prompt_token = [&](size_t i, int32_t at) {
                return rows[i].ended ? r.eot : rows[i].prompt[size_t(at)];
            };
            rules.after_prompt_step = [&](int32_t at, const LockstepOut &out) {
                // shared.size() is the index of the start token: with 11 shared tokens it is fed
                // at step 11, and the logits after that step give the no-speech probability. The
                // first temperature's value is kept for all retries.
                if (ti != 0 || at != int32_t(shared.size())) return;
                for (size_t i = 0; i < rows.size(); ++i) {
                    if (!rows[i].ended) rows[i].no_speech = no_speech_probability(row_logits(out, i), r.no_speech);
                }
            };
            // first tells the row that this is its first generated token, where the begin list
            // applies. The return value says whether the row goes on; next is set in either case.
            rules.choose = [&](size_t i, const LockstepOut &out, bool first, int32_t &next) {
                rows[i].ended = !advance_row(r, rows[i], row_logits(out, i), t, first);
                next = rows[i].last;
                return !rows[i].ended;
            };
            if (auralith_status st =
                    lockstep_decode(&s, s.run_sched, builder, rules, prompt_len, lockstep_first_window(kv_window),
                                    kMaxGenerated, kv_window, r.eot, n, done, nullptr)) {
                return st;
            }
            const bool last = ti + 1 == temps.size();
            // The same tests as in the single run, but for each row by itself. A row that fails
            // them stays pending for the next temperature, and at the last one it is taken as it
            // is.
            for (Row &row : rows) {
                if (!row.batched || row.done) continue;
                std::vector<int32_t> seq = row.a.tokens;
                if (row.a.ended_eot) seq.push_back(r.eot);
                const float cr = token_compression_ratio(seq, r.n_vocab);
                const float avg = row.a.chosen > 0 ? float(row.a.sum_logprob / double(row.a.chosen)) : -INFINITY;
                const bool silent = row.no_speech > r.ext.no_speech_threshold && avg < r.ext.logprob_threshold;
                const bool good = cr <= r.ext.compression_ratio_threshold && avg >= r.ext.logprob_threshold;
                if (silent || good || last) {
                    // An unfinished row loses its batched flag, so it is left out of later
                    // temperatures and out of the shared timings, and the serial loop below picks
                    // it up.
                    if (!finish_row(r, row, silent)) {
                        row.batched = false;
                        row.serial = true;
                    }
                }
            }
        }
    }
    const int64_t decoder_us = ggml_time_us() - t0;
    for (Row &row : rows) {
        // Work done together can't be measured per row, so each finished row gets an equal share:
        // 80 ms for 4 rows is reported as 20 ms each.
        if (!row.done || !row.batched) continue;
        row.result.t_features_us = features_us / std::max(n_batched, 1);
        row.result.t_encoder_us = encoder_us / std::max(n_batched, 1);
        row.result.t_decoder_us = decoder_us / std::max(n_batched, 1);
    }
    int n_serial = 0;
    for (int i = 0; i < n; ++i) {
        Row &row = rows[size_t(i)];
        // Runs after the batch decoding because the single run uses the same session caches and
        // encoder tensor. An error here ends the call before any result has been added to the
        // list.
        if (!row.serial || row.done) continue;
        ++n_serial;
        auralith_status st = AURALITH_STATUS_OK;
        row.result = serial_one(s, samples[i], lengths[i], params, st);
        if (st) return st;
    }
    if (env_flag("AURALITH_PERF_DEBUG")) {
        auralith_log(AURALITH_LOG_DEBUG,
                     "whisper run_batch: n=%d batched=%d serial=%d tiers=%zu want_ts=%d T_enc_max=%d prompt=%zu\n"
                     "  mel=%.1fms (parallel)  enc=%.1fms (serial x%d)  decode=%.1fms (batched)",
                     n, n_batched, n_serial, temps.size(), int(r.want_ts), t_enc_max, shared.size(),
                     double(features_us) / 1000.0, double(encoder_us) / 1000.0, n_batched, double(decoder_us) / 1000.0);
    }
    // Results are added only now and in row order, so entry i belongs to utterance i whichever
    // road it took.
    for (Row &row : rows) s.batch_results.push_back(std::move(row.result));
    return AURALITH_STATUS_OK;
}

}  // namespace

namespace {

auralith_status batch_run(auralith_session *session, const float *const *samples, const int *lengths, int n,
                          const auralith_run_params *params) {
    if (!session || !samples || !lengths || n <= 0 || !session->model) return AURALITH_STATUS_INVALID_ARGUMENT;
    auto &s = static_cast<WhisperSession &>(*session);
    const auto &m = static_cast<const WhisperModel &>(*session->model);
    if (m.backends.backends.empty() || !m.has_frontend) return AURALITH_STATUS_INVALID_ARGUMENT;
    if (params) {
        if (auralith_status st =
                check_ext_record(params->ext, AURALITH_WHISPER_RUN_EXT_TAG, AURALITH_WHISPER_RUN_EXT_MIN_SIZE)) {
            return st;
        }
    }
    const auto *ext = params ? static_cast<const auralith_whisper_run_ext *>(params->ext) : nullptr;
    // A transcript prefix only composes with the single run: the lock-step
    // road would drop it.
    const bool serial =
        n == 1 || cpu_class(m) || !s.dec_flash || (params && params->timestamps == AURALITH_TIMESTAMPS_WORD) ||
        debug_dump_active() ||
        (ext && ext->prompt_condition == AURALITH_WHISPER_PROMPT_ALL_SEGMENTS && !ext->condition_on_prev_tokens) ||
        (params && params->prefix && *params->prefix);
    const auto single = [&](const float *x, int count) { return run(session, x, count, params); };
    // The serial road is taken for one utterance, a CPU-class backend, a decoder without flash
    // attention, word timestamps, active dumps, a prefix, or the all-segments mode without
    // conditioning. The last is refused by prompts, so this way each utterance gets that error
    // from the single run.
    if (serial) return run_batch_serial_driver(session, samples, lengths, n, single);
    bool handed_over = false;
    const size_t before = s.batch_results.size();
    const auralith_status st = lockstep(s, m, samples, lengths, n, params, handed_over);
    if (handed_over) return run_batch_serial_driver(session, samples, lengths, n, single);
    if (st != AURALITH_STATUS_OK) {
        // Drops whatever the failed call added and leaves the results that were there before it.
        s.batch_results.resize(before);
        if (st == AURALITH_STATUS_ABORTED) s.aborted = true;
    }
    return st;
}

}  // namespace

auralith_status run_batch(auralith_session *session, const float *const *samples, const int *lengths, int n,
                          const auralith_run_params *params) {
    return run_batch_entry(session, samples, lengths, n,
                           [&] { return batch_run(session, samples, lengths, n, params); });
}

#ifdef AURALITH_TEST_SEAMS
void force_device_paths_for_test(bool on) { g_force_device_paths = on; }
#endif

}  // namespace auralith::whisper
