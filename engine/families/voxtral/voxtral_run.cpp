// One utterance: whole zero-padded windows through the front end, the
// encoder and projector window by window, the instruction prompt with one
// placeholder per audio token, then the shared decoder's prefill (in chunks
// when long, split where text and audio meet) and greedy steps over a cache
// that grows as they need; and the batch, together on the shared batched
// driver (every window of every utterance in one encoder graph) or one by one.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>

#include "audio/frontend_status.h"
#include "blocks/whisper_windows.h"
#include "decode/lm_audio_batch.h"
#include "decode/lm_decode.h"
#include "decode/single_result.h"
#include "ggml-backend.h"
#include "model/registry_records.h"
#include "runtime/debug_dump.h"
#include "runtime/graph_step.h"
#include "runtime/log.h"
#include "runtime/threads.h"
#include "text/prompt_assembly.h"
#include "text/prompt_text.h"
#include "voxtral.h"

namespace auralith::voxtral {

// Takes samples to text along two routes that share their parts. run pads and transforms one clip,
// encodes it window by window, builds the prompt and hands both to the shared decoder. run_batch
// gives the batch driver callbacks made from the same window_features, voxtral_encode and
// voxtral_prompt, or falls back to calling run per utterance when the batch cannot go together.
// The number of windows ties the stages: it sets the audio tokens, and the prompt must hold
// exactly that many placeholders. Features and audio tokens of a single run live in the session.
const VoxtralLanguage kLanguages[8] = {{"en", "English"}, {"fr", "French"},     {"de", "German"}, {"es", "Spanish"},
                                       {"it", "Italian"}, {"pt", "Portuguese"}, {"nl", "Dutch"},  {"hi", "Hindi"}};

// Returns false when the run is a plain transcription, with out left empty. A translation ignores
// the caller's prompt, and an instruct task without a prompt counts as transcription, whereas an
// empty but non-null prompt still counts as an instruction.
bool voxtral_instruction_text(const auralith_run_params *params, std::string &out) {
    out.clear();
    if (!params) return false;
    if (params->task == AURALITH_TASK_TRANSLATE) {
        const char *code = params->target_language;
        // The code itself is the fallback name: "de" becomes "Translate this to German.", an
        // unlisted "ja" becomes "Translate this to ja.", and null or empty gives English. The
        // comparison is case-sensitive.
        std::string name = code && code[0] ? code : "English";
        for (const VoxtralLanguage &l : kLanguages) {
            if (code && std::strcmp(code, l.code) == 0) name = l.name;
        }
        out = "Translate this to " + name + ".";
        return true;
    }
    if (params->task == AURALITH_TASK_INSTRUCT && params->prompt) {
        out = params->prompt;
        return true;
    }
    return false;
}

namespace {

// bos "[INST]" "[BEGIN_AUDIO]", the placeholders, then the suffix.
void assemble(const VoxtralModel &m, int32_t n_audio, const std::vector<int32_t> &suffix, VoxtralPrompt &out) {
    assemble_prompt({m.ids.bos, m.ids.inst, m.ids.begin_audio}, {m.hparams.audio_token_id, n_audio, nullptr}, suffix,
                    out);
}

}  // namespace

// The language is not checked against kLanguages; whatever the caller gives is encoded after
// "lang:". out is written only once the encoding has succeeded.
auralith_status voxtral_transcription_prompt(const VoxtralModel &m, const char *language, int32_t n_audio,
                                             VoxtralPrompt &out) {
    std::vector<int32_t> suffix = {m.ids.inst_end};
    if (language && language[0]) {
        const std::string text = std::string("lang:") + language;
        std::vector<int32_t> ids;
        if (auralith_status s = tokenizer_encode(m.tok, text, ids)) {
            return log_fail(s, "voxtral: failed to encode \"%s\"", text.c_str());
        }
        suffix.insert(suffix.end(), ids.begin(), ids.end());
    }
    suffix.push_back(m.ids.transcribe);
    assemble(m, n_audio, suffix, out);
    return AURALITH_STATUS_OK;
}

auralith_status voxtral_instruction_prompt(const VoxtralModel &m, const std::string &instruction, int32_t n_audio,
                                           VoxtralPrompt &out) {
    std::vector<int32_t> suffix;
    // The text comes from the caller, so the checked encoder is used: a control piece inside it
    // could otherwise close the instruction early or change the prompt's layout.
    if (auralith_status s = tokenizer_encode_checked(m.tok, instruction, suffix, "prompt")) {
        return log_fail(s, "voxtral: failed to encode instruction text");
    }
    suffix.push_back(m.ids.inst_end);
    assemble(m, n_audio, suffix, out);
    return AURALITH_STATUS_OK;
}

auralith_status voxtral_prompt(const VoxtralModel &m, const auralith_run_params *params, int32_t n_audio,
                               VoxtralPrompt &out) {
    std::string instruction;
    if (voxtral_instruction_text(params, instruction)) return voxtral_instruction_prompt(m, instruction, n_audio, out);
    return voxtral_transcription_prompt(m, params ? params->language : nullptr, n_audio, out);
}

namespace {

StepMessages encoder_messages(const char *who) {
    StepMessages msg;
    msg.init = std::string(who) + ": ggml_init (encoder) failed — out of memory.";
    msg.sched = std::string(who) + ": ggml_backend_sched_new failed";
    msg.alloc = std::string(who) + ": encoder graph allocation failed — out of memory.";
    msg.compute = std::string(who) + ": encoder compute failed";
    return msg;
}

// A clip in whole windows through the front end (threads workers) into
// frame-major windows side by side; the window count, or 0 with a line.
int32_t window_features(const VoxtralModel &m, const float *samples, int n, int32_t threads, const char *who,
                        std::vector<float> &mel, int32_t &n_mels, int32_t &frames, std::vector<float> &out,
                        auralith_status &status) {
    std::vector<float> padded;
    const int64_t windows = whisper_pad_windows(samples, n, m.window.n_samples, padded);
    // Set to a failure in advance, so that the returns below which do not choose a status still
    // report one.
    status = AURALITH_STATUS_GGUF_LOAD_ERROR;
    // The upper bound keeps windows * frames within int32_t, which run_batch relies on when it
    // multiplies them: at 3000 frames at most 715827 windows pass.
    if (windows < 1 || windows > INT32_MAX / m.window.frames) return 0;
    const int32_t st = m.frontend.compute(padded.data(), padded.size(), mel, n_mels, frames, threads, 0);
    if (st != 0) {
        // The refusal is given the caller's sample count, not the padded one.
        status = frontend_refusal(who, st, size_t(n));
        return 0;
    }
    if (n_mels != m.hparams.num_mel_bins) {
        log_fail(status, "%s: mel bins %d != %d", who, n_mels, m.hparams.num_mel_bins);
        return 0;
    }
    // Only a shortfall is refused. Two windows of 3000 need 6000 frames, so 6001 pass and 5999 do
    // not.
    if (int64_t(frames) < windows * m.window.frames) {
        log_fail(status, "%s: mel frames %d < %lld*%d", who, frames, (long long)windows, m.window.frames);
        return 0;
    }
    if (!whisper_window_features(mel.data(), n_mels, frames, m.window.frames, windows, out)) return 0;
    status = AURALITH_STATUS_OK;
    return int32_t(windows);
}

void dump_encoder(const VoxtralEncoderGraph &g) {
    char name[64];
    for (size_t i = 0; i < g.blocks.size(); ++i) {
        std::snprintf(name, sizeof name, "enc.block.%zu.out", i);
        dump_tensor(name, g.blocks[i], "enc.block");
    }
    dump_tensor("enc.out", g.enc_out, "enc");
    dump_tensor("proj.out", g.proj_out, "proj");
}

}  // namespace

// Runs the windows in graphs of up to per_graph and writes their tokens back in window order. run
// passes 1, so one small graph serves a clip of any length; the batch passes its total, so there
// is a single graph. encoder_us is set only on success and includes the time spent building
// graphs.
auralith_status voxtral_encode(VoxtralSession &s, const VoxtralModel &m, const std::vector<float> &feats,
                               int32_t n_windows, int32_t per_graph, bool dumping, const char *who,
                               std::vector<float> &audio, int64_t &encoder_us) {
    // Both strides count floats: 3000 frames of 128 bins are 384000 values in, and 375 tokens of
    // 3072 values are 1152000 out.
    const size_t window_values = size_t(m.window.frames) * size_t(m.hparams.num_mel_bins);
    const size_t window_tokens = size_t(m.tokens_per_window) * size_t(m.dec.hp.hidden);
    if (n_windows < 1 || per_graph < 1 || feats.size() < window_values * size_t(n_windows)) {
        return log_fail(AURALITH_STATUS_INVALID_ARGUMENT, "%s: %d windows of features expected", who, n_windows);
    }
    // Sized before the loop because the results are copied straight into it at each graph's
    // offset.
    audio.assign(window_tokens * size_t(n_windows), 0.0f);
    const int64_t t0 = ggml_time_us();
    const StepMessages msg = encoder_messages(who);
    VoxtralEncoderGraph g;
    ggml_cgraph *graph = nullptr;
    int32_t built = 0;
    for (int32_t first = 0; first < n_windows;) {
        if (abort_requested(&s)) return AURALITH_STATUS_ABORTED;
        const int32_t size = std::min(per_graph, n_windows - first);
        // A graph is built only when the window count changes. Five windows at two per graph run
        // as 2, 2 and 1, so two graphs are built and the second pass reuses the first. g and graph
        // must change together, since g's tensors are the inputs and outputs of the placed graph.
        if (size != built) {
            const StepPlan plan = family_step_plan(voxtral_graph_nodes(m), 32, "voxtral", size, __LINE__);
            if (auralith_status st = place_step(
                    s, m.backends, plan, msg,
                    [&](ggml_context *ctx) {
                        g = voxtral_encoder_graph(ctx, m, size, s.flash_enc);
                        // proj_out is set only in a fully built graph; null tells place_step that
                        // the build failed.
                        return g.proj_out ? g.graph : nullptr;
                    },
                    graph))
                return st;
            built = size;
        }
        ggml_backend_tensor_set(g.mel_in, feats.data() + size_t(first) * window_values, 0,
                                size_t(size) * window_values * sizeof(float));
        const ggml_status rc = compute_on_session(s, graph);
        // Tested before the general status check, because a stopped computation also ends without
        // success and would be reported as a backend error.
        if (stopped_by_abort(s, rc)) return AURALITH_STATUS_ABORTED;
        if (rc != GGML_STATUS_SUCCESS)
            return step_fail(AURALITH_STATUS_BACKEND_ERROR, msg.compute + " (" + std::to_string(int(rc)) + ")");
        // Only the first graph is dumped, as later ones would repeat the same tensor names.
        if (dumping && first == 0) dump_encoder(g);
        ggml_backend_tensor_get(g.proj_out, audio.data() + size_t(first) * window_tokens, 0,
                                size_t(size) * window_tokens * sizeof(float));
        first += size;
    }
    encoder_us = ggml_time_us() - t0;
    return AURALITH_STATUS_OK;
}

namespace {

// Settings shared by the single run and the batch, so both decode under the same limits and text
// form; the callers add what differs.
LmAudioBatchFamily family_of(const VoxtralSession &s, const VoxtralModel &m, const char *component) {
    LmRunOptions opt = lm_run_options(m, s.flash_dec, component);
    opt.chunk = prefill_chunk_size();
    LmAudioBatchFamily f = lm_audio_family("voxtral", s, m, m.dec, m.hparams.sample_rate, opt);
    f.reserve = kOutputReserve;
    f.form = SegmentText::trim;
    f.graph_nodes = voxtral_graph_nodes(m);
    // The budget never falls below the reserve: a longest of 100 gives 448, and 1000 stays 1000.
    f.budget = [](int32_t longest) { return std::max(longest, kOutputReserve); };
    LmLines &lines = f.decode.lines;
    // The placeholders in these lines are filled in by the shared decoder, so their number, order
    // and types must stay as they are.
    lines.prefill_alloc =
        "voxtral run: prefill graph allocation failed — out of memory. Lower auralith_session_params.n_ctx or "
        "shorten the audio.";
    lines.prefill_compute = "voxtral run: prefill compute failed (%d)";
    lines.chunks = "voxtral prefill: %d tokens in %d chunks of %d";
    lines.chunk_alloc = "voxtral prefill: chunk %d/%d graph alloc failed — out of memory.";
    lines.chunk_compute = "voxtral prefill: chunk %d/%d compute failed (%d)";
    lines.step_alloc =
        "voxtral run: step graph allocation failed — out of memory. Lower auralith_session_params.n_ctx or shorten "
        "the audio.";
    lines.step_compute = "voxtral run: step compute failed (%d)";
    // context is copied into the lambda because f is a local that is returned. A negative u marks
    // the single run. T counts the whole prompt: with 750 audio tokens and T = 760, the line
    // reports 10 prompt tokens and a need of 760 + 448 = 1208.
    f.too_long_line = [context = f.context](int32_t u, int32_t n_audio, int32_t T) {
        if (u < 0) {
            auralith_log(AURALITH_LOG_ERROR,
                         "voxtral run: input too long — %d audio tokens + %d prompt exceed the %d-token context (need "
                         "%d incl. generation reserve). Shorten the audio (see auralith_capabilities.max_audio_ms) or "
                         "split it into segments.",
                         n_audio, T - n_audio, context, T + kOutputReserve);
        } else {
            auralith_log(AURALITH_LOG_ERROR,
                         "voxtral run_batch: utterance %d input too long — %d audio tokens + %d prompt exceed the "
                         "%d-token context (need %d incl. generation reserve). Shorten the audio (see "
                         "auralith_capabilities.max_audio_ms) or split it into segments.",
                         u, n_audio, T - n_audio, context, T + kOutputReserve);
        }
    };
    // A positive count marks the batched cache; the single run has a size to grow to and reports
    // it as rows.
    f.cache_line = [](int32_t rows, int32_t count) {
        if (count > 0) {
            auralith_log(AURALITH_LOG_ERROR,
                         "voxtral run_batch: batched KV cache allocation failed — out of memory. Lower "
                         "auralith_session_params.n_ctx or shorten the audio.");
        } else {
            auralith_log(AURALITH_LOG_ERROR,
                         "voxtral run: KV cache allocation failed (grow to n_ctx=%d) — out of memory. Lower "
                         "auralith_session_params.n_ctx or shorten the audio.",
                         rows);
        }
    };
    return f;
}

bool instructed(const auralith_run_params *params) { return params && params->task == AURALITH_TASK_INSTRUCT; }

}  // namespace

auralith_status run(auralith_session *session, const float *samples, int n, const auralith_run_params *params) {
    // The arch comparison must come before the casts below, which are valid only for this family's
    // own session and model.
    if (!samples || n < 1 || !session || !session->model || session->model->arch != &voxtral_ops)
        return AURALITH_STATUS_INVALID_ARGUMENT;
    auto &s = static_cast<VoxtralSession &>(*session);
    const auto &m = static_cast<const VoxtralModel &>(*session->model);
    if (m.backends.backends.empty()) return AURALITH_STATUS_INVALID_ARGUMENT;
    if (abort_requested(&s)) return AURALITH_STATUS_ABORTED;
    const bool dumping = debug_dump_enabled();
    if (!m.has_frontend) return log_fail(AURALITH_STATUS_INVALID_ARGUMENT, "voxtral run: model has no MelFrontend");

    const int64_t t0 = ggml_time_us();
    std::vector<float> mel;
    int32_t n_mels = 0, frames = 0;
    auralith_status st = AURALITH_STATUS_OK;
    // mel keeps the front end's own layout for the dump, while s.mel receives the rearranged
    // windows that the encoder reads.
    const int32_t windows =
        window_features(m, samples, n, session_compute_threads(s), "voxtral run", mel, n_mels, frames, s.mel, st);
    if (windows < 1) return st;
    s.t_features_us = ggml_time_us() - t0;
    if (dumping) {
        const int64_t shape[2] = {n_mels, frames};
        dump_host_f32("enc.mel.in", mel.data(), int64_t(n_mels) * frames, shape, 2, "frontend.mel.norm");
    }
    if (auralith_status e = voxtral_encode(s, m, s.mel, windows, 1, dumping, "voxtral run", s.audio, s.t_encoder_us))
        return e;

    // Counts the padding too: a clip that needs two windows gets 2 * 375 = 750 placeholders
    // however short its last part is.
    const int32_t n_audio = windows * m.tokens_per_window;
    VoxtralPrompt vp;
    if (auralith_status e = voxtral_prompt(m, params, n_audio, vp)) return e;
    // The prompt refers to the audio tokens in s.audio, so that vector must not change until
    // decoding has finished.
    const LmPrompt prompt = lm_prompt_of(vp, s.audio.data());
    LmAudioBatchFamily f = family_of(s, m, "voxtral run");
    // An instruction may be answered at any length the context holds.
    f.to_context_end = instructed(params);
    return lm_audio_run_one(s, s.kv, f, prompt, n);
}

auralith_status run_batch(auralith_session *session, const float *const *samples, const int *counts, int n,
                          const auralith_run_params *params) {
    // Decides whether the batch may share one graph; false sends the utterances through run one at
    // a time. Instruct runs go that way because only run lets the output reach the context's end.
    // Translations may still be batched.
    const auto together = [&](auralith_session &base) {
        const auto &s = static_cast<const VoxtralSession &>(base);
        const auto &m = static_cast<const VoxtralModel &>(*base.model);
        if (!s.flash_enc || instructed(params)) return false;
        // A prompt longer than one prefill chunk is prefilled in chunks by the single run only.
        const int32_t chunk = prefill_chunk_size();
        for (int i = 0; i < n; ++i) {
            // Unusable utterances are skipped here, so they do not force the others into serial
            // runs.
            if (!samples[i] || counts[i] < 1) continue;
            // A lower bound that leaves out the text tokens: six windows of 375 are 2250, which
            // already exceeds a chunk of 2048.
            const int64_t tokens = whisper_window_count(counts[i], m.window.n_samples) * m.tokens_per_window;
            if (tokens > chunk) {
                auralith_log(AURALITH_LOG_DEBUG,
                             "voxtral run_batch: utterance %d needs >= %lld prompt tokens (> %d) — running the batch "
                             "serially so prefill can chunk",
                             i, (long long)tokens, chunk);
                return false;
            }
        }
        return lm_batch_together(s.flash_dec, n);
    };
    const auto batched = [&](auralith_session &base) {
        auto &s = static_cast<VoxtralSession &>(base);
        const auto &m = static_cast<const VoxtralModel &>(*base.model);
        LmAudioBatchFamily f = family_of(s, m, "voxtral run_batch");
        f.features = [&](const float *x, int count, std::vector<float> &feats) -> int32_t {
            std::vector<float> mel;
            int32_t n_mels = 0, frames = 0;
            auralith_status st = AURALITH_STATUS_OK;
            // A failure appears to the driver as zero frames, since window_features returns 0
            // windows. The mel scratch buffer is local to the call and so is not shared between
            // utterances.
            return window_features(m, x, count, 1, "voxtral run_batch", mel, n_mels, frames, feats, st) *
                   m.window.frames;
        };
        // Joins the features of the utterances into one encoder run and cuts the tokens apart
        // again. A null entry marks an utterance without features. audio must already have an
        // entry for each element of feats.
        f.encode_all = [&](const std::vector<const float *> &feats, const std::vector<int32_t> &frames,
                           std::vector<std::vector<float>> &audio, int64_t &us) -> auralith_status {
            std::vector<float> all;
            int32_t total = 0;
            for (size_t i = 0; i < feats.size(); ++i) {
                if (!feats[i]) continue;
                all.insert(all.end(), feats[i], feats[i] + size_t(frames[i]) * size_t(m.hparams.num_mel_bins));
                total += frames[i] / m.window.frames;
            }
            if (total < 1) return AURALITH_STATUS_OK;
            std::vector<float> tokens;
            if (auralith_status st = voxtral_encode(s, m, all, total, total, false, "voxtral run_batch", tokens, us))
                return st;
            const size_t per_window = size_t(m.tokens_per_window) * size_t(m.dec.hp.hidden);
            size_t at = 0;
            // Skips the same null entries as the first loop, or at would drift. With frames 3000,
            // null and 6000, utterance 0 takes tokens 0 to 374 and utterance 2 takes 375 to 1124.
            for (size_t i = 0; i < feats.size(); ++i) {
                if (!feats[i]) continue;
                const size_t len = size_t(frames[i] / m.window.frames) * per_window;
                audio[i].assign(tokens.begin() + at, tokens.begin() + at + len);
                at += len;
            }
            return AURALITH_STATUS_OK;
        };
        // The utterance index is unused: the parameters are common to the batch, and only the
        // number of placeholders differs. The audio is not attached here, as encode_all delivers
        // it separately.
        f.prompt = [&](int32_t, int32_t n_audio, LmPrompt &p) -> auralith_status {
            VoxtralPrompt vp;
            if (auralith_status st = voxtral_prompt(m, params, n_audio, vp)) return st;
            p = lm_prompt_of(vp);
            return AURALITH_STATUS_OK;
        };
        return lm_audio_run_batched(s, s.kv_batched, f, samples, counts, n);
    };
    // The lambdas capture locals by reference, which holds because they are used only during this
    // call.
    return lm_audio_run_batch(session, samples, counts, n, params, &run, together, batched);
}

}  // namespace auralith::voxtral
