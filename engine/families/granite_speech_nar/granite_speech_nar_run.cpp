// A non-autoregressive Granite run: stacked features, the encoder and its
// draft, the projector, the draft spread into slots, one decoder pass over
// audio and slots, and the collapsed tokens as one segment.
#include <algorithm>
#include <string>
#include <vector>

#include "audio/frame_stack.h"
#include "blocks/graph_ops.h"
#include "decode/single_result.h"
#include "ggml-backend.h"
#include "granite_speech_nar.h"
#include "model/registry_records.h"
#include "runtime/debug_dump.h"
#include "runtime/env.h"
#include "runtime/graph_step.h"
#include "runtime/log.h"
#include "runtime/threads.h"
#include "text/tokenizer.h"

namespace auralith::granite_nar {
namespace {

// Builds the four failure texts that one graph_step call is handed. ctx_line fills the init text
// and graph fills the alloc and compute texts, so ("encoder", "compute context") gives
// "granite_nar run: compute context allocation failed" but "encoder graph allocation failed". The
// sched text is the same for all stages.
StepMessages messages(const char *graph, const char *ctx_line) {
    StepMessages m;
    m.init = std::string("granite_nar run: ") + ctx_line + " allocation failed — out of memory.";
    m.sched = "granite_nar run: sched_new failed";
    m.alloc = std::string("granite_nar run: ") + graph + " graph allocation failed — out of memory.";
    m.compute = std::string("granite_nar run: ") + graph + " compute failed";
    return m;
}

// Joins the chunks in vector order. The resize counts elements while the read counts bytes, so the
// tensors must hold 4-byte integers. With chunks of 3 and 2 ids the second is written at offset 3;
// no chunks give an empty list.
std::vector<int32_t> read_ids(const std::vector<ggml_tensor *> &chunks) {
    std::vector<int32_t> ids;
    for (const ggml_tensor *t : chunks) {
        const size_t at = ids.size();
        ids.resize(at + size_t(ggml_nelements(t)));
        ggml_backend_tensor_get(t, ids.data() + at, 0, ggml_nbytes(t));
    }
    return ids;
}

// Shared by the empty-draft exit and the normal end. The one segment runs from 0 to the length of
// the whole input of n samples, whatever the tokens say.
void set_result(GraniteNarSession &s, const GraniteNarModel &m, const std::vector<int32_t> &tokens, int n) {
    const std::string text = tokenizer_decode(m.tok, tokens.data(), int32_t(tokens.size()));
    set_one_segment_result(s, text, {SegmentText::verbatim, 0, samples_to_ms(n, m.hp.sample_rate), false});
}

// Runs the stages strictly in order, each on its own graph, and carries data between them in host
// buffers of the session: features, then captured, then audio. A failing stage returns at once and
// leaves the buffers filled so far as they are.
auralith_status run_one(GraniteNarSession &s, const GraniteNarModel &m, const float *samples, int n) {
    const GraniteNarHParams &hp = m.hp;
    const bool dumping = debug_dump_enabled();
    if (!m.has_frontend) return log_fail(AURALITH_STATUS_INVALID_ARGUMENT, "granite_nar run: model has no MelFrontend");
    int64_t t0 = ggml_time_us();
    const int32_t threads = set_backend_threads(nullptr, s.n_threads);
    int32_t T = 0;
    // The status tests in this form count any nonzero value as failure, so they rely on the OK
    // status being zero.
    if (auralith_status st = granite_nar_stack_features(m.frontend, samples, n, threads, s.features, T))
        return log_fail(st, "granite_nar run: mel/stack failed (%s)", auralith_status_string(st));
    s.frames = T;
    s.t_features_us = ggml_time_us() - t0;
    // The projector keeps one audio token per downsample rate of frames: fewer give the decoder no audio.
    if (T < hp.prj_downsample)
        return log_fail(AURALITH_STATUS_AUDIO_TOO_SHORT,
                        "granite_nar run: input too short — %d frames, fewer than the projector's downsample rate (%d)",
                        T, hp.prj_downsample);
    if (dumping) {
        const int64_t shape[2] = {T, hp.input_dim};
        dump_host_f32("enc.mel.in", s.features.data(), int64_t(s.features.size()), shape, 2, "encoder");
    }

    GraniteNarEncoderGraph eg;
    StepPlan plan = family_step_plan(graph_nodes_for(kEncoderGraph, hp.n_layers), 32, kOwner, -1, 460);
    // Encoder and decoder steps get a session timer here; the projector's plan is used just as
    // family_step_plan returns it.
    plan.compute_us = &s.t_encoder_us;
    if (auralith_status st = graph_step(
            s, m.backends, plan, messages("encoder", "compute context"),
            [&](ggml_context *ctx) {
                granite_nar_encoder_graph(eg, ctx, m.w, hp, T);
                // A builder that could not finish is recognised by its missing output tensor, and
                // graph_step then receives a null graph. The other two stages signal failure the
                // same way.
                return eg.cat_out ? eg.graph : nullptr;
            },
            [&] {
                // Uploads sit in this second callback because a graph's tensors have no storage to
                // write to until the graph is allocated. The byte count comes from the tensor, so
                // s.features must hold at least that many bytes.
                ggml_backend_tensor_set(eg.mel_in, s.features.data(), 0, ggml_nbytes(eg.mel_in));
                const std::vector<int32_t> rows = make_shaw_position_rows(hp.context_size, hp.max_pos_emb);
                ggml_backend_tensor_set(eg.pos_rows, rows.data(), 0, ggml_nbytes(eg.pos_rows));
                upload_shaw_block_inputs(eg.blocks, make_block_masks(hp.context_size, T, 1));
            }))
        return st;
    if (dumping) dump_points(eg.named);
    // The projector is a separate graph, so the encoder output reaches it through this host copy.
    // Sizing by element count and copying by bytes agree only for a 32-bit float tensor.
    s.captured.resize(size_t(ggml_nelements(eg.cat_out)));
    ggml_backend_tensor_get(eg.cat_out, s.captured.data(), 0, ggml_nbytes(eg.cat_out));

    std::vector<int32_t> draft;
    // Without window masses, or with no windows, the draft stays empty and the run takes the early
    // exit below.
    if (eg.window_mass && eg.n_windows > 0) {
        std::vector<float> masses(size_t(eg.n_windows));
        ggml_backend_tensor_get(eg.window_mass, masses.data(), 0, masses.size() * sizeof(float));
        const std::vector<int32_t> ids = read_ids(eg.bpe_ids);
        if (!collapse_bpe_windows(ids, masses, hp.bpe_blank_id, draft))
            return log_fail(AURALITH_STATUS_BACKEND_ERROR,
                            "granite_nar run: BPE head emitted %zu window ids but %zu window masses", ids.size(),
                            masses.size());
    }
    // With no draft the run still succeeds, with empty text, and skips projector and decoder.
    // s.n_audio and s.audio are not updated on this path.
    if (draft.empty()) {
        set_result(s, m, {}, n);
        return AURALITH_STATUS_OK;
    }

    GraniteNarProjectorGraph pg;
    const StepPlan pplan = family_step_plan(graph_nodes_for(kProjectorGraph, hp.prj_layers), 16, kOwner, -1, 581);
    if (auralith_status st = graph_step(
            s, m.backends, pplan, messages("projector", "projector compute context"),
            [&](ggml_context *ctx) {
                granite_nar_projector_graph(pg, ctx, m.w, hp, T);
                return pg.out ? pg.graph : nullptr;
            },
            [&] {
                ggml_backend_tensor_set(pg.enc_in, s.captured.data(), 0, ggml_nbytes(pg.enc_in));
                // Graph memory is not cleared when it is allocated, so the padding tensor, when
                // the graph has one, must be zeroed explicitly.
                if (pg.pad_zero) ggml_backend_tensor_memset(pg.pad_zero, 0, 0, ggml_nbytes(pg.pad_zero));
            }))
        return st;
    if (dumping) dump_points(pg.named);
    const int32_t D = m.w.dec.hp.hidden;
    // Integer division drops an incomplete last group: 103 frames at a rate of 5 give 20 audio
    // tokens, even if the projector puts out 21 rows. The min keeps the read below inside the
    // output tensor, and the earlier length check makes the quotient at least 1.
    const int32_t A = std::min<int32_t>(T / hp.prj_downsample, int32_t(pg.out->ne[1]));
    s.n_audio = A;
    s.audio.resize(size_t(A) * size_t(D));
    ggml_backend_tensor_get(pg.out, s.audio.data(), 0, s.audio.size() * sizeof(float));

    std::vector<int32_t> slots;
    granite_nar_text_slots(draft, hp.eos_id, slots);
    const int32_t S = int32_t(slots.size());
    const int32_t positions = m.w.dec.hp.max_positions;
    // A session limit can only lower the model's own: with 4096 positions, n_ctx 1024 gives 1024,
    // while 0 or 8192 gives 4096.
    const int32_t limit = s.n_ctx > 0 && s.n_ctx < positions ? s.n_ctx : positions;
    // The sum is widened to 64 bits before the comparison. Once it passes, A + S fits an int32_t
    // and the positions written below stay under the limit.
    if (int64_t(A) + S > limit)
        return log_fail(AURALITH_STATUS_AUDIO_TOO_LONG,
                        "granite_nar run: input too long — %d audio + %d text tokens exceed the %d-token context. "
                        "Shorten audio or see auralith_capabilities.max_audio_ms.",
                        A, S, limit);
    // The decoder scales its whole input; the audio arrives unscaled.
    const float unscale = 1.0f / m.w.dec.hp.embedding_scale;
    // Dividing first cancels the decoder's factor: at an embedding_scale of 12 a value of 6
    // becomes 0.5 and is scaled back to 6. This happens in place, so s.audio keeps the divided
    // values after the run.
    for (float &v : s.audio) v *= unscale;

    GraniteNarDecoderGraph dg;
    StepPlan dplan = family_step_plan(graph_nodes_for(kLmDecoderGraph, m.w.dec.hp.n_layers) + 2 * kArgmaxChunk, 128,
                                      kOwner, -1, 685);
    dplan.compute_us = &s.t_decoder_us;
    if (auralith_status st = graph_step(
            s, m.backends, dplan, messages("decoder", "decoder compute context"),
            [&](ggml_context *ctx) {
                granite_nar_decoder_graph(dg, ctx, m.w, A, S, s.flash_dec, dumping);
                return dg.logits || !dg.argmax_chunks.empty() ? dg.graph : nullptr;
            },
            [&] {
                ggml_backend_tensor_set(dg.audio_in, s.audio.data(), 0, ggml_nbytes(dg.audio_in));
                ggml_backend_tensor_set(dg.text_ids, slots.data(), 0, ggml_nbytes(dg.text_ids));
                std::vector<int32_t> pos(size_t(A + S));
                // Audio and slots share one unbroken count: with A = 20 and S = 7 the positions
                // are 0 to 26.
                for (int32_t i = 0; i < A + S; ++i) pos[size_t(i)] = i;
                ggml_backend_tensor_set(dg.positions, pos.data(), 0, ggml_nbytes(dg.positions));
            }))
        return st;
    if (dumping) dump_points(dg.named);
    std::vector<int32_t> tokens;
    // The graph ends either in full scores, reduced here on the host, or in ids already reduced in
    // chunks. Both branches collapse with the same eos_id into tokens.
    if (dg.logits) {
        const int32_t V = int32_t(dg.logits->ne[0]);
        std::vector<float> logits(size_t(ggml_nelements(dg.logits)));
        ggml_backend_tensor_get(dg.logits, logits.data(), 0, ggml_nbytes(dg.logits));
        // S rows are read, so the scores must cover the text slots only, not the audio positions.
        argmax_collapse_logits(logits.data(), V, S, hp.eos_id, tokens);
    } else {
        collapse_decoder_ids(read_ids(dg.argmax_chunks), hp.eos_id, tokens);
    }
    set_result(s, m, tokens, n);
    return AURALITH_STATUS_OK;
}

}  // namespace

// Computes the mel, packs its rows tightly and stacks neighbouring frames in pairs. frames is
// written only by the last step, so after an earlier failure it still holds the caller's value.
auralith_status granite_nar_stack_features(const MelFrontend &fe, const float *samples, int64_t n, int32_t threads,
                                           std::vector<float> &out, int32_t &frames) {
    if (!samples || n < 1) return AURALITH_STATUS_INVALID_ARGUMENT;
    std::vector<float> mel;
    int32_t mels = 0, F = 0;
    if (const int32_t st = fe.compute(samples, size_t(n), mel, mels, F, threads, 0))
        return static_cast<auralith_status>(st);
    // A pair needs two frames, so a single-frame input is refused here as an invalid argument and
    // never reaches the caller's check for audio that is too short.
    if (F < 2 || mels < 1) return AURALITH_STATUS_INVALID_ARGUMENT;
    // The buffer may hold more columns per band than the F valid ones: 8080 floats over 80 bands
    // give a stride of 101 although F is 100.
    const int64_t stride = int64_t(mel.size()) / mels;
    if (stride < F)
        return log_fail(AURALITH_STATUS_GGUF_LOAD_ERROR, "granite_nar: mel buffer stride (%lld) < expected frames (%d)",
                        static_cast<long long>(stride), F);
    // The pairs read the mel-major rows at their own stride.
    std::vector<float> rows(size_t(mels) * size_t(F));
    // Band mm is read at mm * stride and written at mm * F, so with stride 101 and F 100 band 2
    // moves from 202 to 200. stack_frame_pairs is given no stride and needs this packed copy.
    for (int32_t mm = 0; mm < mels; ++mm)
        std::copy_n(mel.begin() + std::ptrdiff_t(mm * stride), F, rows.begin() + std::ptrdiff_t(mm) * F);
    frames = stack_frame_pairs(rows.data(), F, mels, false, out);
    return frames > 0 ? AURALITH_STATUS_OK : AURALITH_STATUS_INVALID_ARGUMENT;
}

auralith_status init_context(auralith_model *model, const auralith_session_params *params, auralith_session **out) {
    return open_family_session<GraniteNarSession>(granite_speech_nar_ops, model, params, out, [](GraniteNarSession &s) {
        // The environment is applied when the session opens, and run_one later reads flash_dec
        // from the session.
        apply_flash_attn_env(s.flash_enc, s.flash_dec);
        return AURALITH_STATUS_OK;
    });
}

// The casts hold only for a session opened by init_context with a model of this family. Run
// parameters are ignored, and an abort already requested is honoured before any work starts.
auralith_status run(auralith_session *session, const float *samples, int n, const auralith_run_params *) {
    if (!session || !samples || n <= 0) return AURALITH_STATUS_INVALID_ARGUMENT;
    auto &s = static_cast<GraniteNarSession &>(*session);
    const auto *m = static_cast<const GraniteNarModel *>(s.model);
    if (!m || m->backends.backends.empty()) return AURALITH_STATUS_INVALID_ARGUMENT;
    if (abort_requested(&s)) return AURALITH_STATUS_ABORTED;
    return run_one(s, *m, samples, n);
}

}  // namespace auralith::granite_nar
