// One utterance: features, the chunked subsampling and the encoder, the
// chat prompt with one placeholder per encoder token, the shared decoder's
// prefill (audio concatenated in place of the placeholders) and greedy
// steps, then the language line split off; and the batch, together on the
// shared batched driver or one by one.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>

#include "audio/frontend_status.h"
#include "decode/greedy_loop.h"
#include "decode/lm_audio_batch.h"
#include "decode/lm_decode.h"
#include "decode/single_result.h"
#include "ggml-backend.h"
#include "model/registry_records.h"
#include "qwen3_asr.h"
#include "runtime/debug_dump.h"
#include "runtime/env.h"
#include "runtime/graph_step.h"
#include "runtime/log.h"
#include "runtime/threads.h"
#include "text/prompt_assembly.h"

namespace auralith::qwen3_asr {
namespace {

// Used twice: as the name of a single token when a hint is built, and as plain text to search for
// in the decoded output. Its sizeof counts the terminating zero, which is why the split subtracts
// one.
constexpr char kAsrText[] = "<asr_text>";

// The session may lower the model's limit but not raise it. With max_positions at 1000, an n_ctx
// of 600 gives 600, while 0, a negative value or 2000 gives 1000.
int32_t context_cap(const QwenAsrSession &s, const QwenAsrModel &m) {
    const int32_t max_pos = m.dec.hp.max_positions;
    return s.n_ctx >= 1 && s.n_ctx < max_pos ? s.n_ctx : max_pos;
}

}  // namespace

// Input and output are flat runs of equal blocks, one per chunk, so chunk k starts at k * in_chunk
// in chunked and at k * out_chunk in out. chunked must hold at least n_chunks such blocks. Zero
// chunks leave out empty and return OK without building a graph.
auralith_status qwen3_asr_subsample_pass(QwenAsrSession &s, const QwenAsrModel &m, const std::vector<float> &chunked,
                                         int32_t n_chunks, int32_t chunk_frames, std::vector<float> &out) {
    const size_t in_chunk = size_t(m.hparams.num_mel_bins) * size_t(chunk_frames);
    const size_t out_chunk = size_t(m.hparams.enc_d_model) * size_t(qwen3_asr_chunk_tokens(chunk_frames));
    // The clamp keeps a negative n_chunks from turning into a huge size_t. Sizing out in full here
    // lets every group write straight to its own offset.
    out.assign(out_chunk * size_t(std::max(n_chunks, 0)), 0.0f);
    const StepMessages msg = family_step_messages("qwen3_asr run", "subsample");
    // One graph for every full group, then one for the rest.
    for (int32_t first = 0; first < n_chunks;) {
        // Graph shapes are fixed at build time, so a smaller last group needs its own graph. If
        // kPassChunks were 4, ten chunks would give size 4 with two groups, then size 2 with one;
        // eight chunks would end after the first round.
        const int32_t size = std::min(kPassChunks, n_chunks - first);
        const int32_t groups = size == kPassChunks ? (n_chunks - first) / kPassChunks : 1;
        QwenAsrSubsampleGraph g;
        ggml_cgraph *graph = nullptr;
        const StepPlan plan = family_step_plan(qwen3_asr_graph_nodes(m), 16, "qwen3_asr", size, __LINE__);
        if (auralith_status st = place_step(
                s, m.backends, plan, msg,
                [&](ggml_context *ctx) {
                    // g is captured by reference because its input and output tensors are needed
                    // after place_step returns, for the uploads and read-backs below.
                    g = qwen3_asr_subsample_graph(ctx, m, size);
                    return g.graph;
                },
                graph))
            return st;
        // The advance of first happens here and not in the outer loop's header, so both loops
        // share one position and the outer test sees every finished group.
        for (int32_t k = 0; k < groups; ++k, first += size) {
            // Polling between groups bounds how long a stop request waits on a long recording.
            if (abort_requested(&s)) return AURALITH_STATUS_ABORTED;
            ggml_backend_tensor_set(g.input, chunked.data() + size_t(first) * in_chunk, 0,
                                    size_t(size) * in_chunk * sizeof(float));
            const ggml_status rc = compute_on_session(s, graph);
            // The abort test comes before the status test, because a compute cut short by an abort
            // would otherwise be reported as a backend error.
            if (stopped_by_abort(s, rc)) return AURALITH_STATUS_ABORTED;
            if (rc != GGML_STATUS_SUCCESS) {
                return log_fail(AURALITH_STATUS_BACKEND_ERROR, "qwen3_asr run: subsample graph compute failed (%d)",
                                int(rc));
            }
            // The groups reuse one output tensor, so its values have to be copied out before the
            // next compute overwrites them.
            ggml_backend_tensor_get(g.output, out.data() + size_t(first) * out_chunk, 0,
                                    size_t(size) * out_chunk * sizeof(float));
        }
    }
    return AURALITH_STATUS_OK;
}

namespace {

// Where an encoding's time went: the encoder graph's compute, its output's
// read-back; the rest is building.
struct EncodeTimes {
    int64_t compute_us = 0, read_us = 0;
};

// One utterance's features [n_mels][frames] into its encoder tokens
// [enc_output_dim, T_enc].
auralith_status encode(QwenAsrSession &s, const QwenAsrModel &m, const float *feats, int32_t frames, bool dumping,
                       const char *who, std::vector<float> &audio, int64_t &encoder_us, EncodeTimes *times = nullptr) {
    // Computed from the same frames and window as the plan in run, so the token count that run
    // budgets and reserves placeholders for is the count encoded here.
    const QwenAsrWindowPlan plan = qwen3_asr_window_plan(frames, m.hparams.n_window);
    if (plan.n_chunks < 1) {
        return log_fail(AURALITH_STATUS_GGUF_LOAD_ERROR, "%s: encoder timing is degenerate (n_mel_frames=%d)", who,
                        frames);
    }
    const int64_t t0 = ggml_time_us();
    // Filled with zeros first, so any part of a chunk the copy does not reach enters the graph as
    // zeros and not as stale memory.
    std::vector<float> chunked(size_t(plan.n_chunks) * size_t(m.hparams.num_mel_bins) * size_t(plan.chunk_frames),
                               0.0f);
    qwen3_asr_chunk_features(feats, m.hparams.num_mel_bins, plan, 0, chunked);
    std::vector<float> sub;
    if (auralith_status st = qwen3_asr_subsample_pass(s, m, chunked, plan.n_chunks, plan.chunk_frames, sub)) return st;
    // The table covers the tokens of one chunk, not of the whole utterance, so it stays the same
    // size however long the audio is.
    const std::vector<float> pos = qwen3_asr_sinusoids(m.hparams.enc_d_model, plan.tokens_per_chunk, 10000.0);

    QwenAsrEncoderGraph eg;
    StepPlan step = family_step_plan(qwen3_asr_graph_nodes(m), 16, "qwen3_asr", plan.n_tokens, __LINE__);
    int64_t compute_us = 0;
    // graph_step reports the compute time through this pointer, so the local has to outlive the
    // call.
    step.compute_us = &compute_us;
    if (auralith_status st = graph_step(
            s, m.backends, step, family_step_messages(who, "encoder"),
            [&](ggml_context *ctx) {
                eg = qwen3_asr_encoder_graph(ctx, m, plan, s.flash_attn);
                // Without a projection output there would be nothing to read back, so a null graph
                // is handed over in place of an unusable one.
                return eg.proj_out ? eg.graph : nullptr;
            },
            [&] {
                // The uploads sit in the second callback because the tensors made while building
                // have no storage until the graph has been allocated.
                ggml_backend_tensor_set(eg.subsample_in, sub.data(), 0, sub.size() * sizeof(float));
                ggml_backend_tensor_set(eg.pos_emb_in, pos.data(), 0, pos.size() * sizeof(float));
            }))
        return st;
    if (dumping) {
        char last[64];
        // Blocks are numbered from zero, so an encoder of 18 layers dumps its last one as
        // enc.block.17.out.
        std::snprintf(last, sizeof last, "enc.block.%d.out", m.hparams.enc_n_layers - 1);
        dump_tensor("enc.subsample.out", eg.subsample_in, "enc.subsample");
        dump_tensor("enc.pos_add.out", eg.pos_add_out, "enc.pos_add");
        dump_tensor("enc.block.0.out", eg.block0_out, "enc.block.0");
        dump_tensor(last, eg.last_block_out, "enc.block.last");
        dump_tensor("enc.ln_post.out", eg.ln_post_out, "enc.ln_post");
        dump_tensor("enc.proj.out", eg.proj_out, "enc.proj");
    }
    const int64_t t_read = ggml_time_us();
    audio.resize(size_t(ggml_nelements(eg.proj_out)));
    ggml_backend_tensor_get(eg.proj_out, audio.data(), 0, audio.size() * sizeof(float));
    // Measured from before the chunking, so the figure includes subsampling, the encoder and the
    // read-back. The next line reads the clock again, which can make the read time slightly longer
    // than the share counted here.
    encoder_us = ggml_time_us() - t0;
    if (times) *times = {compute_us, ggml_time_us() - t_read};
    return AURALITH_STATUS_OK;
}

// With AURALITH_PERF_DEBUG, where a run's time went.
void log_perf(const QwenAsrSession &s, const EncodeTimes &enc, size_t enc_floats, int64_t prefill_build_us,
              const LmRunTimes &t, int32_t T_prompt, int32_t vocab) {
    const auto ms = [](int64_t us) { return double(us) / 1000.0; };
    int64_t compute = 0;
    // Compute time is kept per step, unlike the other step figures, which arrive as totals, so it
    // has to be added up before printing.
    for (int64_t us : t.step_compute_us) compute += us;
    const int32_t steps = t.steps;
    // A run that ended without a step reports 0.0 per step instead of dividing by zero.
    const auto per = [&](int64_t us) { return steps > 0 ? ms(us) / steps : 0.0; };
    // Building is what remains after the two measured parts. They come from separate clock
    // readings, so the difference could dip below zero and is clamped.
    const int64_t enc_build = std::max<int64_t>(0, s.t_encoder_us - enc.compute_us - enc.read_us);
    const int64_t prefill_compute = t.prefill_compute_us;
    const int64_t prefill_read = t.prefill_read_us;
    // The step loop enters once as a whole. Its indented rows, from ctx_reset to tensor_get, are
    // parts of it, and adding them too would count that time twice.
    const int64_t sum = s.t_features_us + enc_build + enc.compute_us + enc.read_us + prefill_build_us +
                        prefill_compute + prefill_read + t.step_loop_us;
    auralith_log(
        AURALITH_LOG_DEBUG,
        "qwen3_asr perf breakdown:\n  mel              %8.2f ms\n  enc_build        %8.2f ms  (graph + sched + "
        "uploads)\n  enc_compute      %8.2f ms\n  enc_d2h          %8.2f ms  (%d floats)\n  prefill_build    "
        "%8.2f ms  (kv_init + prompt + graph + sched + uploads)\n  prefill_compute  %8.2f ms  "
        "(T_prompt=%d)\n  prefill_logits   %8.2f ms  (readback + argmax, vocab=%d)\n  step_loop        %8.2f "
        "ms  (%d steps, %.2f ms/step)\n    ctx_reset    %8.2f ms  (%.3f ms/step)\n    graph_build  %8.2f ms  "
        "(%.3f ms/step)\n    sched_alloc  %8.2f ms  (%.3f ms/step)\n    tensor_set   %8.2f ms  (%.3f "
        "ms/step)\n    compute      %8.2f ms  (%.3f ms/step)\n    tensor_get   %8.2f ms  (%.3f ms/step)\n  "
        "---\n  sum              %8.2f ms",
        ms(s.t_features_us), ms(enc_build), ms(enc.compute_us), ms(enc.read_us), int(enc_floats), ms(prefill_build_us),
        ms(prefill_compute), T_prompt, ms(prefill_read), vocab, ms(t.step_loop_us), steps, per(t.step_loop_us),
        ms(t.step_ctx_us), per(t.step_ctx_us), ms(t.step_build_us), per(t.step_build_us), ms(t.step_alloc_us),
        per(t.step_alloc_us), ms(t.step_set_us), per(t.step_set_us), ms(compute), per(compute), ms(t.step_get_us),
        per(t.step_get_us), ms(sum));
}

}  // namespace

// Encodes the batch in one graph by giving each utterance as many chunks as the longest one has,
// masking the padding and cutting it off again afterwards. A null entry in feats marks an
// utterance without features. frames and audio must already have one entry per utterance, since
// both are indexed and neither is resized.
auralith_status qwen3_asr_encode_batch(QwenAsrSession &s, const QwenAsrModel &m,
                                       const std::vector<const float *> &feats, const std::vector<int32_t> &frames,
                                       std::vector<std::vector<float>> &audio, int64_t &encoder_us) {
    const int64_t t0 = ggml_time_us();
    const int32_t count = int32_t(feats.size()), mels = m.hparams.num_mel_bins;
    std::vector<QwenAsrWindowPlan> plans(feats.size());
    int32_t chunks_max = 0;
    for (size_t i = 0; i < feats.size(); ++i) {
        // A null entry keeps its default plan and is not measured, so its frame count is not read.
        if (feats[i]) plans[i] = qwen3_asr_window_plan(frames[i], m.hparams.n_window);
        chunks_max = std::max(chunks_max, plans[i].n_chunks);
    }
    // Nothing in the batch has a chunk to encode, which is not an error here; audio and encoder_us
    // are left as the caller passed them.
    if (chunks_max < 1) return AURALITH_STATUS_OK;
    // e is the padded token length shared by all utterances. If a chunk gave 13 tokens and the
    // longest utterance had 3 chunks, e would be 39, even for an utterance with only 20 tokens of
    // its own.
    const int32_t cf = 2 * m.hparams.n_window, t = qwen3_asr_chunk_tokens(cf), e = chunks_max * t;
    std::vector<float> chunked(size_t(count) * chunks_max * size_t(mels) * cf, 0.0f);
    for (size_t i = 0; i < feats.size(); ++i) {
        // The fourth argument is the first chunk to write. With chunks_max at 3, utterance 2
        // starts at chunk 6, and the slots a shorter utterance does not fill stay zero.
        if (plans[i].n_chunks > 0) qwen3_asr_chunk_features(feats[i], mels, plans[i], int32_t(i) * chunks_max, chunked);
    }
    std::vector<float> sub;
    // Padding chunks go through the subsampling as well, so sub has the regular layout the batched
    // encoder graph expects.
    if (auralith_status st = qwen3_asr_subsample_pass(s, m, chunked, count * chunks_max, cf, sub)) return st;
    const std::vector<float> pos = qwen3_asr_sinusoids(m.hparams.enc_d_model, t, 10000.0);
    // Every row of utterance b sees only its own tokens.
    std::vector<float> mask(size_t(e) * e * count, -INFINITY);
    for (int32_t b = 0; b < count; ++b) {
        for (int32_t r = 0; r < e; ++r) {
            // The mask is laid out as utterance, then row, then column. With e at 39 and 20
            // tokens, columns 0 to 19 are opened and 20 to 38 stay at -INFINITY. Padding rows get
            // the same open columns, because softmax over a row of nothing but -INFINITY yields
            // NaN.
            float *row = mask.data() + (size_t(b) * e + r) * e;
            std::fill(row, row + plans[size_t(b)].n_tokens, 0.0f);
        }
    }
    QwenAsrEncoderGraph eg;
    const StepPlan step = family_step_plan(qwen3_asr_graph_nodes(m), 16, "qwen3_asr", int64_t(e) * count, __LINE__);
    if (auralith_status st = graph_step(
            s, m.backends, step, family_step_messages("qwen3_asr run_batch", "encoder"),
            [&](ggml_context *ctx) {
                eg = qwen3_asr_encoder_graph_batched(ctx, m, chunks_max, count, s.flash_attn);
                return eg.proj_out ? eg.graph : nullptr;
            },
            [&] {
                ggml_backend_tensor_set(eg.subsample_in, sub.data(), 0, sub.size() * sizeof(float));
                ggml_backend_tensor_set(eg.pos_emb_in, pos.data(), 0, pos.size() * sizeof(float));
                // The graph builder picks the mask's type, so the upload has to follow it: writing
                // floats into a half-precision tensor would give the wrong byte count and values.
                // Zero and minus infinity both convert to half precision exactly.
                if (eg.mask_in->type == GGML_TYPE_F16) {
                    std::vector<ggml_fp16_t> half(mask.size());
                    ggml_fp32_to_fp16_row(mask.data(), half.data(), int64_t(mask.size()));
                    ggml_backend_tensor_set(eg.mask_in, half.data(), 0, half.size() * sizeof(ggml_fp16_t));
                } else {
                    ggml_backend_tensor_set(eg.mask_in, mask.data(), 0, mask.size() * sizeof(float));
                }
            }))
        return st;
    const size_t width = size_t(m.hparams.enc_output_dim);
    std::vector<float> all(size_t(ggml_nelements(eg.proj_out)));
    ggml_backend_tensor_get(eg.proj_out, all.data(), 0, all.size() * sizeof(float));
    for (size_t i = 0; i < feats.size(); ++i) {
        // Each utterance owns e rows of the output, of which just its leading n_tokens are real.
        // With e at 39, utterance 1 with 20 tokens keeps rows 39 to 58, and rows 59 to 77 are
        // dropped as padding.
        const float *first = all.data() + i * size_t(e) * width;
        audio[i].assign(first, first + size_t(plans[i].n_tokens) * width);
    }
    encoder_us = ggml_time_us() - t0;
    return AURALITH_STATUS_OK;
}

namespace {

// The caller's vocabulary and context prompt in the room the prompt leaves.
auralith_status context_tokens(const QwenAsrModel &m, const auralith_run_params *params, int32_t L, int64_t fixed,
                               const char *who, std::vector<int32_t> &out) {
    const std::vector<std::string> terms = collect_vocabulary_terms(params);
    std::string prompt = params && params->prompt ? params->prompt : "";
    // The two token lists are joined without a separator below, so the space goes onto the prompt,
    // and only when terms come before it. Otherwise its first word would run into the last term.
    if (!terms.empty() && !prompt.empty()) prompt.insert(0, " ");
    PromptTokens pt;
    // fixed is the room already taken by audio, chat template and hint. Together with
    // kOutputReserve it tells the fitting how much of L the text may not use.
    if (auralith_status s = fit_prompt_text(m.tok, terms, {"", " ", ""}, prompt, L, fixed, kOutputReserve, who, pt))
        return s;
    out = pt.vocabulary_tokens;
    out.insert(out.end(), pt.context_tokens.begin(), pt.context_tokens.end());
    return AURALITH_STATUS_OK;
}

// The prefix length doubles as the index of the first placeholder. The audio pointer is not set
// here; run fills it in from its encoder output.
LmPrompt lm_prompt_of(const QwenAsrPrompt &p, int32_t n_audio) {
    LmPrompt lp;
    lp.ids = p.ids;
    lp.audio_first = p.prefix_len;
    lp.n_audio = n_audio;
    return lp;
}

LmRunOptions decode_options(const QwenAsrSession &s, const QwenAsrModel &m, const char *component) {
    return lm_run_options(m, s.flash_attn_step, component);
}

// A null params, a null language and an empty string all come back as null, so callers need one
// test to tell a forced language from detection.
const char *language_of(const auralith_run_params *params) {
    return params && params->language && params->language[0] ? params->language : nullptr;
}

}  // namespace

// The order is system turn with the context, user turn with the audio, then the opened assistant
// turn. Nine fixed ids come before the audio and six after: 4 context, 100 audio and 3 hint tokens
// give a prefix of 13, a suffix of 9 and 122 ids in all. Callers count the fixed ids through
// kFixedPromptTokens, so a change to the template must be matched there.
QwenAsrPrompt qwen3_asr_build_prompt(const QwenAsrModel &m, const std::vector<int32_t> &context, int32_t n_audio,
                                     const std::vector<int32_t> &hint) {
    const QwenAsrChatIds &c = m.chat;
    const QwenAsrHParams &hp = m.hparams;
    std::vector<int32_t> prefix = {c.im_start, c.system, c.newline};
    prefix.insert(prefix.end(), context.begin(), context.end());
    for (int32_t id : {c.im_end, c.newline, c.im_start, c.user, c.newline, hp.audio_start_token_id})
        prefix.push_back(id);
    std::vector<int32_t> suffix = {hp.audio_end_token_id, c.im_end, c.newline, c.im_start, c.assistant, c.newline};
    // The hint goes after the assistant's newline, so the decoder carries on from it as if it had
    // written the language line itself.
    suffix.insert(suffix.end(), hint.begin(), hint.end());
    AssembledPrompt a;
    assemble_prompt(prefix, {hp.audio_token_id, n_audio, nullptr}, suffix, a);
    QwenAsrPrompt p;
    p.ids = std::move(a.ids);
    p.prefix_len = a.prefix_len;
    p.suffix_len = a.suffix_len;
    return p;
}

// Spells out the line the model would otherwise write when it detects the language, followed by
// the marker. code must not be null, as it goes straight to strcmp; language_of sees to that.
// After a failure out may hold a partial hint and should not be used.
auralith_status qwen3_asr_language_hint(const QwenAsrModel &m, const char *code, std::vector<int32_t> &out) {
    out.clear();
    const char *name = nullptr;
    for (const QwenAsrLanguage &l : kLanguages) {
        // The comparison is exact, including case, so a code spelled differently from the table is
        // refused below.
        if (std::strcmp(l.code, code) == 0) name = l.name;
    }
    if (!name) {
        return log_fail(AURALITH_STATUS_UNSUPPORTED_LANGUAGE,
                        "qwen3_asr: no canonical publisher name for language=\"%s\"", code);
    }
    // The marker is looked up as one token instead of being encoded as text. It is checked against
    // the decoder's vocabulary too, since an id past the end has no embedding row.
    const int32_t asr_text = tokenizer_token_id(m.tok, kAsrText);
    if (!tokenizer_can_encode(m.tok) || asr_text < 0 || asr_text >= m.dec.hp.vocab) {
        return log_fail(AURALITH_STATUS_GGUF_LOAD_ERROR, "qwen3_asr: tokenizer cannot spell the language hint");
    }
    if (auralith_status s = tokenizer_encode(m.tok, std::string("language ") + name, out)) return s;
    for (int32_t id : out) {
        if (id < 0 || id >= m.dec.hp.vocab) {
            return log_fail(AURALITH_STATUS_GGUF_LOAD_ERROR, "qwen3_asr: language hint token %d outside the vocabulary",
                            id);
        }
    }
    // With the marker last, the first token the decoder produces already belongs to the
    // transcript.
    out.push_back(asr_text);
    return AURALITH_STATUS_OK;
}

// Turns "language English<asr_text>Hi" into the text "Hi" and the code listed for English. text
// must not be the same string as decoded, because decoded is searched again after text has been
// written.
void qwen3_asr_split(const std::string &decoded, bool hinted, std::string &text, std::string &language) {
    language.clear();
    const size_t at = decoded.find(kAsrText);
    // Without a marker the whole output counts as transcript and the language stays empty.
    if (at == std::string::npos) {
        text = decoded;
        return;
    }
    text = decoded.substr(at + sizeof kAsrText - 1);
    // A hinted run had its language line in the prompt, not in the output, so there is nothing to
    // detect and language stays empty.
    if (hinted) return;
    // Searching backwards from the marker picks the closest language line if the word occurs more
    // than once.
    const size_t lang = decoded.rfind("language ", at);
    if (lang == std::string::npos) return;
    // 9 is the length of "language " with its space. In "language English<asr_text>Hi" the marker
    // is at 16, so 16 - 0 - 9 = 7 characters are taken: "English".
    std::string name = decoded.substr(lang + 9, at - lang - 9);
    while (!name.empty() && (name.back() == ' ' || name.back() == '\t' || name.back() == '\n')) name.pop_back();
    // A name that is not in the table leaves language empty and is not passed on as it stands.
    for (const QwenAsrLanguage &l : kLanguages) {
        if (name == l.name) language = l.code;
    }
}

auralith_status run(auralith_session *session, const float *samples, int n, const auralith_run_params *params) {
    // The architecture is compared before the static_casts below, which would be undefined on a
    // session of another family.
    if (!samples || n < 1 || !session || !session->model || session->model->arch != &qwen3_asr_ops)
        return AURALITH_STATUS_INVALID_ARGUMENT;
    auto &s = static_cast<QwenAsrSession &>(*session);
    const auto &m = static_cast<const QwenAsrModel &>(*session->model);
    if (m.backends.backends.empty()) return AURALITH_STATUS_INVALID_ARGUMENT;
    if (abort_requested(&s)) return AURALITH_STATUS_ABORTED;
    std::vector<int32_t> hint;
    const char *language = language_of(params);
    // Resolved ahead of the features, so an unsupported language is refused before any audio work
    // is done.
    if (language) {
        if (auralith_status st = qwen3_asr_language_hint(m, language, hint)) return st;
    }
    const bool dumping = debug_dump_enabled();
    if (!m.has_frontend) {
        return log_fail(AURALITH_STATUS_INVALID_ARGUMENT, "qwen3_asr run: model has no MelFrontend");
    }

    const int64_t t0 = ggml_time_us();
    int32_t n_mels = 0, frames = 0;
    const int32_t fst =
        m.frontend.compute(samples, size_t(n), s.mel_features, n_mels, frames, session_compute_threads(s), 0);
    if (fst != 0) return frontend_refusal("qwen3_asr run", fst, size_t(n));
    s.t_features_us = ggml_time_us() - t0;
    if (dumping) {
        const int64_t shape[2] = {n_mels, frames};
        dump_host_f32("enc.mel.in", s.mel_features.data(), int64_t(n_mels) * frames, shape, 2, "frontend.mel.norm");
    }
    // The plan needs only the frame count, which lets audio that cannot fit be refused before the
    // costly encoder pass.
    const QwenAsrWindowPlan plan = qwen3_asr_window_plan(frames, m.hparams.n_window);
    if (plan.n_chunks < 1) {
        return log_fail(AURALITH_STATUS_GGUF_LOAD_ERROR,
                        "qwen3_asr run: encoder timing is degenerate (n_mel_frames=%d)", frames);
    }
    const int32_t L = context_cap(s, m);
    const int64_t fixed = int64_t(plan.n_tokens) + kFixedPromptTokens + int64_t(hint.size());
    // Refuses when L is below fixed + kOutputReserve. If fixed were 100 and the reserve 8, a
    // context of 107 would fail and 108 would pass, matching the "need" figure in the message.
    if (L <= fixed + kOutputReserve - 1) {
        return log_fail(AURALITH_STATUS_AUDIO_TOO_LONG,
                        "qwen3_asr run: input too long — %d audio + %d prompt tokens leave no room for output within "
                        "the %d-token context (need %lld). Shorten the audio (see auralith_capabilities.max_audio_ms) "
                        "or split it into segments.",
                        plan.n_tokens, int(fixed - plan.n_tokens), L, (long long)(fixed + kOutputReserve));
    }
    EncodeTimes enc_times;
    if (auralith_status st = encode(s, m, s.mel_features.data(), frames, dumping, "qwen3_asr run", s.enc_out,
                                    s.t_encoder_us, &enc_times))
        return st;

    const int64_t t_dec0 = ggml_time_us();
    const int32_t t_audio = plan.n_tokens;
    std::vector<int32_t> context;
    if (auralith_status st = context_tokens(m, params, L, fixed, "qwen3_asr run", context)) return st;
    const QwenAsrPrompt qp = qwen3_asr_build_prompt(m, context, t_audio, hint);
    const int32_t T = int32_t(qp.ids.size());
    // The same limit once more, now on the finished prompt, because the first check could not yet
    // count the context tokens.
    if (int64_t(T) + kOutputReserve - 1 >= L) {
        return log_fail(AURALITH_STATUS_AUDIO_TOO_LONG,
                        "qwen3_asr run: input too long — %d audio + %d prompt tokens leave no room for output within "
                        "the %d-token context (need %d). Shorten the audio (see auralith_capabilities.max_audio_ms) "
                        "or split it into segments.",
                        t_audio, T - t_audio, L, T + kOutputReserve);
    }
    LmPrompt prompt = lm_prompt_of(qp, t_audio);
    // A borrowed pointer: s.enc_out must not be resized or replaced until lm_decode_one has
    // returned.
    prompt.audio = s.enc_out.data();
    LmRunOptions opt = decode_options(s, m, "qwen3_asr run");
    // These lines are printf formats, so rewording one must keep its conversions as they are.
    opt.lines.prefill_alloc =
        "qwen3_asr run: prefill graph allocation failed (T_prompt=%d) — out of memory. Lower "
        "auralith_session_params.n_ctx or shorten the audio.";
    opt.lines.prefill_compute = "qwen3_asr run: prefill graph compute failed (%d)";
    opt.lines.step_alloc =
        "qwen3_asr step: decode graph allocation failed — out of memory. Lower auralith_session_params.n_ctx or "
        "shorten the audio.";
    opt.lines.step_compute = "qwen3_asr step: graph compute failed (%d)";
    // The audio's length sets the budget and the free context caps it: a budget of 300 with L at
    // 1000 and T at 800 gives 200. Prompt and output together therefore stay within L, which is
    // also what the cache below is sized for.
    opt.max_new = std::max(0, std::min(lm_audio_token_budget(m.caps.ms_per_audio_token, t_audio), L - T));
    if (!lm_single_cache(s.kv, m.backends, m.dec, int64_t(T) + opt.max_new, L, s.precision == 1 ? 0 : 1, "qwen3_asr"))
        return AURALITH_STATUS_OUT_OF_MEMORY;
    LmRunTimes times;
    const bool profiling = env_flag("AURALITH_PERF_DEBUG");
    if (profiling) opt.times = &times;
    // Covers fitting the context, building the prompt and preparing the cache; log_perf receives
    // it as part of the prefill's build time.
    const int64_t before_decode_us = ggml_time_us() - t_dec0;
    std::vector<int32_t> tokens;
    const auralith_status st = lm_decode_one(s, s.run_sched, m.dec, s.kv, prompt, opt, tokens);
    // Recorded before the status is looked at, so a failed decode leaves its time behind as well.
    s.t_decoder_us = ggml_time_us() - t_dec0;
    // Some statuses other than OK can still come with text. Those go on to fill in the result, and
    // the final return passes st through so the caller learns of them.
    if (!decoded_text(st)) return st;
    if (profiling) {
        log_perf(s, enc_times, s.enc_out.size(), before_decode_us + times.prefill_build_us, times, T, m.dec.hp.vocab);
    }
    const std::string decoded = tokenizer_decode(m.tok, tokens.data(), int32_t(tokens.size()));
    std::string text, detected;
    qwen3_asr_split(decoded, language != nullptr, text, detected);
    OneSegment how;
    // The single segment ends where the input ends, whatever was recognized: 32000 samples at
    // 16000 Hz put it at 2000 ms.
    how.t1_ms = samples_to_ms(n, m.hparams.sample_rate);
    set_one_segment_result(s, text, how);
    // The raw text keeps the language line and marker that the split removed from text.
    s.raw_text = decoded;
    s.language = detected;
    return st;
}

// Supplies two ways to do the job and leaves the choice to the shared driver: batched runs all
// utterances through common graphs, while run handles them one at a time. together answers whether
// batching suits this session and batch size.
auralith_status run_batch(auralith_session *session, const float *const *samples, const int *counts, int n,
                          const auralith_run_params *params) {
    const auto together = [n](auralith_session &s) {
        return lm_batch_together(static_cast<QwenAsrSession &>(s).flash_attn_step, n);
    };
    const auto batched = [&](auralith_session &base) -> auralith_status {
        auto &s = static_cast<QwenAsrSession &>(base);
        const auto &m = static_cast<const QwenAsrModel &>(*base.model);
        std::vector<int32_t> hint;
        const char *language = language_of(params);
        if (language) {
            if (qwen3_asr_language_hint(m, language, hint)) return AURALITH_STATUS_UNSUPPORTED_LANGUAGE;
        }
        LmAudioBatchFamily f = lm_audio_family("qwen3_asr", s, m, m.dec, m.hparams.sample_rate,
                                               decode_options(s, m, "qwen3_asr run_batch"));
        f.frontend = &m.frontend;
        f.graph_nodes = qwen3_asr_graph_nodes(m);
        f.context = context_cap(s, m);
        f.trim_frames = false;
        f.reserve = kOutputReserve;
        f.too_long_line = [L = f.context](int32_t u, int32_t n_audio, int32_t T) {
            auralith_log(AURALITH_LOG_ERROR,
                         "qwen3_asr run_batch: utterance %d input too long — %d audio + %d prompt tokens exceed the "
                         "%d-token context. See auralith_capabilities.max_audio_ms.",
                         u, n_audio, T - n_audio, L);
        };
        // This callback and the prompt one capture locals by reference, so f must not outlive this
        // call.
        f.encode_all = [&](const std::vector<const float *> &feats, const std::vector<int32_t> &frames,
                           std::vector<std::vector<float>> &audio,
                           int64_t &us) { return qwen3_asr_encode_batch(s, m, feats, frames, audio, us); };
        // Each utterance's context in the room its own audio leaves, as its
        // single run would fit it.
        f.prompt = [&](int32_t, int32_t n_audio, LmPrompt &p) -> auralith_status {
            std::vector<int32_t> context;
            // The same sum as in run, but with this utterance's own audio tokens. A long utterance
            // may therefore have less room for context than a short one beside it.
            const int64_t fixed = int64_t(n_audio) + kFixedPromptTokens + int64_t(hint.size());
            if (auralith_status st = context_tokens(m, params, f.context, fixed, "qwen3_asr run_batch", context))
                return st;
            p = lm_prompt_of(qwen3_asr_build_prompt(m, context, n_audio, hint), n_audio);
            return AURALITH_STATUS_OK;
        };
        LmBatchFigures figures;
        LmRunTimes times;
        const bool profiling = env_flag("AURALITH_PERF_DEBUG");
        if (profiling) {
            f.figures = &figures;
            f.decode.times = &times;
        }
        // Remembers where this batch's results begin, so the loop at the end leaves entries that
        // were already there untouched.
        const size_t first = s.batch_results.size();
        if (auralith_status st = lm_audio_run_batched(s, s.kv_batched, f, samples, counts, n)) return st;
        if (profiling) {
            const auto ms = [](int64_t us) { return double(us) / 1000.0; };
            const int64_t prefill = times.prefill_build_us + times.prefill_compute_us + times.prefill_read_us;
            auralith_log(AURALITH_LOG_DEBUG,
                         "qwen3_asr run_batch: n=%d valid=%d max_n_kv=%d steps=%d (all phases batched x%d)\n  "
                         "enc_pass=%.1fms (mel=%.1f parallel + enc_compute=%.1f, 1 graph)\n  prefill_pass=%.1fms (1 "
                         "batched graph: build/sched/compute/readback)\n  step_loop=%.1fms (%.2fms/step)",
                         n, figures.valid, figures.capacity, times.steps, n,
                         ms(figures.features_us + figures.encoder_us), ms(figures.features_us), ms(figures.encoder_us),
                         ms(prefill), ms(times.step_loop_us),
                         times.steps > 0 ? ms(times.step_loop_us) / times.steps : 0.0);
        }
        for (size_t i = first; i < s.batch_results.size(); ++i) {
            UtteranceResult &r = s.batch_results[i];
            // Utterances that ended without a result have no text to split.
            if (!r.has_result) continue;
            // The driver knows nothing of the language line, so it is split off here, from
            // raw_text, which stays whole. The segments are then given the shortened text so that
            // they agree with the utterance.
            qwen3_asr_split(r.raw_text, language != nullptr, r.text, r.language);
            for (SegmentItem &seg : r.segments) seg.text = r.text;
        }
        return AURALITH_STATUS_OK;
    };
    return lm_audio_run_batch(session, samples, counts, n, params, &run, together, batched);
}

}  // namespace auralith::qwen3_asr
