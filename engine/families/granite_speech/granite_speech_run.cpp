// Sessions, the stacked features, the encoder and projector passes, and the
// runs: one utterance (the chat prompt around its audio embeddings, greedy
// decoding on the shared layer, tags into the result) and the batch,
// together on the shared batched driver or one by one.
#include <algorithm>
#include <climits>
#include <string>

#include "audio/frame_stack.h"
#include "blocks/graph_ops.h"
#include "decode/lm_audio_batch.h"
#include "decode/lm_decode.h"
#include "ggml-backend.h"
#include "granite_speech.h"
#include "model/registry_records.h"
#include "runtime/debug_dump.h"
#include "runtime/env.h"
#include "runtime/graph_step.h"
#include "runtime/log.h"
#include "runtime/threads.h"
#include "text/prompt_assembly.h"

namespace auralith::granite {
namespace {

// Builds the error texts for one graph step. For example, who "granite run" and what "encoder"
// give "granite run: encoder graph compute failed". An empty what drops the stage name together
// with its space, and what must not be null because it goes straight into a std::string.
StepMessages messages(const std::string &who, const char *what) {
    StepMessages msg;
    const std::string graph = std::string(what).empty() ? "" : std::string(what) + " ";
    msg.init = who + ": " + graph + "compute context allocation failed — out of memory.";
    msg.sched = who + ": ggml_backend_sched_new failed";
    msg.alloc = who + ": " + graph + "graph allocation failed — out of memory.";
    msg.compute = who + ": " + graph + "graph compute failed";
    return msg;
}

// The vector is sized by element count but the copy by byte count, so t must be a contiguous F32
// tensor. With a wider type the copy would run past the end of out.
void read_f32(const ggml_tensor *t, std::vector<float> &out) {
    out.resize(size_t(ggml_nelements(t)));
    ggml_backend_tensor_get(t, out.data(), 0, ggml_nbytes(t));
}

void dump_named(const ggml_cgraph *g, std::initializer_list<std::string> names, const char *stage) {
    for (const std::string &n : names) {
        // A name that is not in the graph yields null and is skipped, so callers may list points
        // that some model sizes do not have. A repeated name is looked up and dumped again.
        if (ggml_tensor *t = ggml_graph_get_tensor(const_cast<ggml_cgraph *>(g), n.c_str()))
            dump_tensor(n.c_str(), t, stage);
    }
}

// Twelve tokens a second of audio (tripled for word times), at least 256.
int32_t token_budget(const GraniteModel &m, const auralith_run_params *p, int32_t n_audio) {
    const double ms = m.caps.ms_per_audio_token;
    int64_t b = 256;
    // The negated comparison also catches NaN. Without a usable duration per token, the budget
    // falls back to one text token per audio token.
    if (n_audio >= 1 && !(ms > 0.0)) {
        b = n_audio;
    } else if (n_audio >= 1) {
        const double x = double(n_audio) * ms / 1000.0 * 12.0;
        // The range is checked before the cast because converting an oversized double to an
        // integer is undefined. At 80 ms per token, 1000 audio tokens are 80 s, which gives 960
        // tokens.
        b = x <= 0.0 ? 256 : x >= double(INT32_MAX) ? INT32_MAX : int64_t(x);
    }
    // Tripling comes before the floor of 256. With 8 s of audio the base is 96, so word times give
    // 288, while a plain run is raised to 256. b is 64-bit, so 3 * b cannot overflow before it is
    // capped.
    if (granite_word_timestamps_requested(m, p)) b = std::min<int64_t>(3 * b, INT32_MAX);
    return int32_t(std::max<int64_t>(b, 256));
}

// Puts a span of n_audio positions between the prompt's prefix and suffix and records where the
// span starts. The embeddings are not attached here; the single run sets prompt.audio itself.
LmPrompt prompt_of(const GranitePrompt &gp, int32_t n_audio) {
    AssembledPrompt ap;
    assemble_prompt(gp.prefix, {0, n_audio, nullptr}, gp.suffix, ap);
    LmPrompt p;
    p.ids = std::move(ap.ids);
    p.audio_first = ap.span_first();
    p.n_audio = n_audio;
    return p;
}

// The setup shared by the single run and the batch, which then add their own hooks. The budget
// hook keeps a reference to m and the bare params pointer, so both must outlive the returned
// family.
LmAudioBatchFamily family_of(const GraniteSession &s, const GraniteModel &m, const auralith_run_params *params,
                             const char *component) {
    LmAudioBatchFamily f =
        lm_audio_family("granite", s, m, m.dec, m.hp.sample_rate, lm_run_options(m, s.decoder_flash, component));
    f.reserve = kOutputReserve;
    f.budget = [&m, params](int32_t n_audio) { return token_budget(m, params, n_audio); };
    return f;
}

}  // namespace

// The single run decodes on kv and the batch on kv_batched. The session owns both caches, so both
// are released here.
GraniteSession::~GraniteSession() {
    kv_free(kv);
    kv_free(kv_batched);
}

auralith_status init_context(auralith_model *model, const auralith_session_params *params, auralith_session **out) {
    return open_family_session<GraniteSession>(granite_speech_ops, model, params, out, [](GraniteSession &s) {
        // The defaults have to be set before apply_flash_attn_env, which takes both flags and may
        // change them; in the other order the defaults would overwrite its choice. decoder_flash
        // is read again for the decoder's run options and when deciding whether a batch can run
        // together.
        s.encoder_flash = false;
        s.decoder_flash = true;
        apply_flash_attn_env(s.encoder_flash, s.decoder_flash);
        return AURALITH_STATUS_OK;
    });
}

// Turns one clip into stacked frame pairs, each 2 * n_mels floats wide. frames is zeroed first and
// set only at the end, so every failure leaves it at 0.
auralith_status granite_stack_features(const MelFrontend &fe, const float *samples, int n, int32_t threads,
                                       std::vector<float> &out, int32_t &frames) {
    frames = 0;
    if (!samples || n < 1) return AURALITH_STATUS_INVALID_ARGUMENT;
    std::vector<float> mel;
    int32_t n_mels = 0, n_frames = 0;
    if (const int32_t st = fe.compute(samples, size_t(n), mel, n_mels, n_frames, threads, 0))
        return auralith_status(st);
    // Stacking takes two frames at a time, so an odd last frame is dropped: 101 frames become 100
    // and yield 50 pairs. A clip with a single frame ends at 0 and is refused below.
    n_frames -= n_frames % 2;
    if (n_frames < 2 || n_mels < 1) return AURALITH_STATUS_INVALID_ARGUMENT;
    // The row length is derived from the buffer size because a mel row may hold more values than
    // n_frames. Using n_frames as the stride would then shift every row after the first.
    const int64_t stride = int64_t(mel.size()) / n_mels;
    if (stride < n_frames)
        return log_fail(AURALITH_STATUS_GGUF_LOAD_ERROR, "granite: mel buffer stride (%d) < expected frames (%d)",
                        int(stride), n_frames);
    // Rows hold stride values; the pairs past the frames are cut.
    const int32_t pairs = n_frames / 2;
    // Stacking runs over the full stride and can return more pairs than wanted; only fewer is an
    // error. With 80 mels, a stride of 102 and 100 frames it makes 51 pairs, and the resize keeps
    // 50 * 160 = 8000 floats.
    if (stack_frame_pairs(mel.data(), int32_t(stride), n_mels, false, out) < pairs)
        return AURALITH_STATUS_INVALID_ARGUMENT;
    out.resize(size_t(pairs) * 2 * n_mels);
    frames = pairs;
    return AURALITH_STATUS_OK;
}

// Runs the encoder and then the projector as two separate graph steps, passing the encoder output
// between them through host memory. feats must hold as many floats as the graph's mel input for
// this frame count, since the upload copies that tensor's full size. encoder_us is written only
// when both passes succeed.
auralith_status granite_encode(auralith_session &s, const GraniteModel &m, const float *feats, int32_t frames,
                               const char *who, std::vector<float> &audio, int64_t &encoder_us) {
    const GraniteHParams &hp = m.hp;
    const size_t nodes = granite_graph_nodes(m);
    const bool dumping = debug_dump_active();
    int64_t enc_us = 0, proj_us = 0;

    GraniteEncoderGraph eg;
    StepPlan plan = family_step_plan(nodes, 32, "granite", frames, __LINE__);
    plan.compute_us = &enc_us;
    if (auralith_status st = graph_step(
            s, m.backends, plan, messages(who, "encoder"),
            [&](ggml_context *ctx) {
                // eg lives outside the lambda because the upload step below and the read after the
                // compute both need its tensors. Returning null when the builder gave no output
                // makes the step fail instead of running a partial graph.
                eg = granite_encoder_graph(ctx, m, frames);
                return eg.out ? eg.graph : nullptr;
            },
            [&] {
                ggml_backend_tensor_set(eg.mel_in, feats, 0, ggml_nbytes(eg.mel_in));
                // The position rows depend only on the block size and the largest embedded
                // distance, whereas the block masks below depend on this clip's frame count.
                const std::vector<int32_t> rows = make_shaw_position_rows(hp.context_size, hp.max_pos_emb);
                ggml_backend_tensor_set(eg.pos_rows, rows.data(), 0, ggml_nbytes(eg.pos_rows));
                upload_shaw_block_inputs(eg.blocks, make_block_masks(hp.context_size, frames, 1));
            }))
        return st;
    if (dumping) {
        // With 16 layers this picks block 8, and the next line block 15. With one layer both name
        // block 0, which is then dumped more than once.
        const std::string mid = "enc.block." + std::to_string(m.t.layers.size() / 2) + ".out";
        const std::string last = "enc.block." + std::to_string(int(m.t.layers.size()) - 1) + ".out";
        dump_named(eg.graph, {"enc.input_linear.out", "enc.block.0.out", mid, last, "enc.out"}, "encoder");
    }
    std::vector<float> enc;
    read_f32(eg.out, enc);
    // ne[1] is the encoder's frame count, and the projector graph is built for exactly that many
    // frames.
    const int32_t t_enc = int32_t(eg.out->ne[1]);

    GraniteProjectorGraph pg;
    plan = family_step_plan(nodes, 16, "granite", t_enc, __LINE__);
    plan.compute_us = &proj_us;
    if (auralith_status st = graph_step(
            s, m.backends, plan, messages(who, "projector"),
            [&](ggml_context *ctx) {
                pg = granite_projector_graph(ctx, m, t_enc);
                return pg.out ? pg.graph : nullptr;
            },
            [&] {
                ggml_backend_tensor_set(pg.enc_in, enc.data(), 0, ggml_nbytes(pg.enc_in));
                // Backend memory is not cleared on allocation, so the padding tensor has to be
                // zeroed by hand. The projector graph may have none, hence the check.
                if (pg.enc_pad) ggml_backend_tensor_memset(pg.enc_pad, 0, 0, ggml_nbytes(pg.enc_pad));
            }))
        return st;
    if (dumping) dump_named(pg.graph, {"proj.qformer.out", "proj.out"}, "projector");
    read_f32(pg.out, audio);
    encoder_us = enc_us + proj_us;
    return AURALITH_STATUS_OK;
}

// Refuses option combinations before any audio is processed. Missing arguments return OK here
// because run does its own checks on the session and the model.
auralith_status pre_run(auralith_session *session, const auralith_run_params *params) {
    if (!session || !params || !session->model) return AURALITH_STATUS_OK;
    const auto &m = static_cast<const GraniteModel &>(*session->model);
    const bool speakers = granite_speaker_attribution_requested(m, params);
    if (params->prefix && (params->timestamps == AURALITH_TIMESTAMPS_WORD || speakers)) {
        return log_fail(AURALITH_STATUS_INVALID_ARGUMENT,
                        "granite: a transcript prefix is supported in plain transcription only (not word timestamps "
                        "or speaker attribution)");
    }
    // The remaining limits apply to speaker attribution alone: it needs the transcribe task, and
    // any timestamp mode ordered after AUTO is refused.
    if (!speakers) return AURALITH_STATUS_OK;
    if (params->task != AURALITH_TASK_TRANSCRIBE) return AURALITH_STATUS_INVALID_ARGUMENT;
    if (params->timestamps > AURALITH_TIMESTAMPS_AUTO) return AURALITH_STATUS_UNSUPPORTED_TIMESTAMPS;
    return AURALITH_STATUS_OK;
}

auralith_status run(auralith_session *session, const float *samples, int n, const auralith_run_params *params) {
    // The arch comparison has to come before the downcasts below, which are valid only for a
    // session and model of this family.
    if (!samples || n < 1 || !session || !session->model || session->model->arch != &granite_speech_ops)
        return AURALITH_STATUS_INVALID_ARGUMENT;
    auto &s = static_cast<GraniteSession &>(*session);
    const auto &m = static_cast<const GraniteModel &>(*session->model);
    const bool dumping = debug_dump_enabled();
    if (!m.has_frontend) return log_fail(AURALITH_STATUS_INVALID_ARGUMENT, "granite run: model has no MelFrontend");
    if (m.backends.backends.empty()) return AURALITH_STATUS_INVALID_ARGUMENT;

    const int64_t t0 = ggml_time_us();
    int32_t frames = 0;
    if (auralith_status st =
            granite_stack_features(m.frontend, samples, n, session_compute_threads(s), s.features, frames))
        return log_fail(st, "granite run: mel/stack failed (%s)", auralith_status_string(st));
    s.t_features_us = ggml_time_us() - t0;
    if (dumping) {
        const int64_t shape[2] = {frames, m.hp.input_dim};
        dump_host_f32("enc.mel.in", s.features.data(), int64_t(s.features.size()), shape, 2, "encoder");
    }
    if (auralith_status st = granite_encode(s, m, s.features.data(), frames, "granite run", s.audio, s.t_encoder_us))
        return st;
    // The projector output is a flat buffer of hidden-sized rows, so the division gives the audio
    // token count. With a hidden size of 2048, 204800 floats are 100 tokens.
    s.n_audio = int32_t(s.audio.size() / size_t(m.dec.hp.hidden));

    LmAudioBatchFamily f = family_of(s, m, params, "granite run");
    GranitePrompt gp;
    // The prompt may use only what the context has left after the audio and the reserve, so it can
    // be built only once the audio token count is known. Long audio would make the room negative,
    // so it stops at 0.
    if (auralith_status st = granite_build_prompt(m, params, std::max(0, f.context - s.n_audio - kPromptReserve), gp))
        return st;
    LmPrompt prompt = prompt_of(gp, s.n_audio);
    // The prompt only points at the session's buffer, so s.audio must not be resized or refilled
    // until decoding has finished.
    prompt.audio = s.audio.data();
    f.finish = [&m, params](int32_t, const std::string &text, int64_t ms, UtteranceResult &r) {
        granite_fill_result(m, params, text, ms, true, r);
    };
    return lm_audio_run_one(s, s.kv, f, prompt, n);
}

// Hands the shared driver three pieces: the test for decoding together, the batched path, and run
// for the one by one path.
auralith_status run_batch(auralith_session *session, const float *const *samples, const int *counts, int n,
                          const auralith_run_params *params) {
    const auto together = [n](auralith_session &s) {
        return lm_batch_together(static_cast<GraniteSession &>(s).decoder_flash, n);
    };
    const auto batched = [&](auralith_session &base) -> auralith_status {
        auto &s = static_cast<GraniteSession &>(base);
        const auto &m = static_cast<const GraniteModel &>(*base.model);
        LmAudioBatchFamily f = family_of(s, m, params, "batched decode");
        GranitePrompt shared;
        // Built once for all utterances with no audio subtracted, so it has the largest room any
        // of them could get. Its keyword_tokens is what the prompt hook compares with the room of
        // each utterance.
        if (auralith_status st = granite_build_prompt(m, params, std::max(0, f.context - kPromptReserve), shared))
            return st;
        f.graph_nodes = granite_graph_nodes(m);
        f.features = [&m](const float *x, int count, std::vector<float> &feats) {
            int32_t frames = 0;
            // A failure is reported as 0 frames, since this hook returns a frame count and not a
            // status.
            return granite_stack_features(m.frontend, x, count, 1, feats, frames) == AURALITH_STATUS_OK ? frames : 0;
        };
        f.encode = [&](int32_t, const float *feats, int32_t frames, std::vector<float> &audio, int64_t &us) {
            return granite_encode(s, m, feats, frames, "granite encode_one", audio, us);
        };
        f.prompt = [&](int32_t, int32_t n_audio, LmPrompt &p) -> auralith_status {
            // Keywords that do not fit beside this utterance's audio: the
            // prompt its single run would build.
            const int32_t room = std::max(0, f.context - n_audio - kPromptReserve);
            // If the shared prompt has 40 keyword tokens and an utterance leaves room for 30, that
            // utterance gets a prompt of its own. Without keywords the shared one always fits,
            // because room is never below 0.
            if (room >= shared.keyword_tokens) {
                p = prompt_of(shared, n_audio);
                return AURALITH_STATUS_OK;
            }
            GranitePrompt own;
            if (auralith_status st = granite_build_prompt(m, params, room, own)) return st;
            p = prompt_of(own, n_audio);
            return AURALITH_STATUS_OK;
        };
        f.finish = [&m, params](int32_t, const std::string &text, int64_t ms, UtteranceResult &r) {
            granite_fill_result(m, params, text, ms, false, r);
        };
        return lm_audio_run_batched(s, s.kv_batched, f, samples, counts, n);
    };
    return lm_audio_run_batch(session, samples, counts, n, params, &run, together, batched);
}

}  // namespace auralith::granite
