// Buffered streaming: the window arithmetic, the masks of a window's
// encoder and one window through it.
#include <algorithm>
#include <cstdio>
#include <limits>

#include "ggml-backend.h"
#include "parakeet.h"
#include "parakeet_graphs.h"
#include "parakeet_stream.h"
#include "runtime/debug_dump.h"
#include "runtime/graph_step.h"
#include "runtime/log.h"

namespace auralith::parakeet {

// Splits the audio, in samples, into left context, chunk and right context, and moves the cursor's
// context fields; consumed is left to the caller. With left 6, chunk 4 and right 2, a first feed
// of 6 gives chunk 4, right 2 and the window [0, 6). A feed of 4 then gives left 4 and [0, 10),
// and another 4 gives left 6 and [2, 14).
BufferedWindow plan_buffered_window(BufferedCursor &cur, const BufferedGeometry &g, int64_t fresh, bool final,
                                    int64_t padding) {
    BufferedWindow w;
    // Samples that served as right context last time are decoded now, ahead of the fresh ones.
    w.chunk = std::max<int64_t>(fresh, 0) + cur.pending_right;
    if (!final) {
        // A chunk that is not final is never longer than C: the rest waits as right context.
        w.right = std::max<int64_t>(w.chunk - g.chunk, 0);
        w.chunk = std::min(w.chunk, g.chunk);
    }
    cur.pending_right = w.right;
    // Room left for past audio once chunk and right context are placed. A long final chunk can
    // make it negative, so the clamp below raises its upper bound to zero.
    const int64_t room = g.left + g.chunk + g.right - w.chunk - w.right;
    w.left = std::clamp<int64_t>(cur.prev_left + cur.prev_chunk, 0, std::max<int64_t>(room, 0));
    const int64_t pad = std::max<int64_t>(padding, 0);
    // Padding counts as part of the chunk for decoding and for the next left context, though not
    // for room.
    w.recorded_chunk = pad + w.chunk;
    w.end = cur.consumed + std::max<int64_t>(fresh, 0) + pad;
    w.start = w.end - (w.left + w.chunk + pad + w.right);
    cur.prev_left = w.left;
    cur.prev_chunk = w.recorded_chunk;
    return w;
}

// Maps a window onto encoder output frames: the left context is skipped and the chunk's whole
// frames are decoded. With 100 samples per frame, left 1000 and a recorded chunk of 200, 14 frames
// give skip 10 and n 2; a final window takes the remaining 4. A left context that covers the whole
// output yields the default span.
DecodeSpan buffered_decode_span(const BufferedWindow &w, int64_t samples_per_frame, int32_t frames, bool final) {
    DecodeSpan d;
    if (samples_per_frame < 1 || frames < 1) return d;
    const int64_t skip = w.left / samples_per_frame;
    if (skip >= frames) return d;
    d.skip = int32_t(skip);
    const int64_t remaining = frames - skip;
    int64_t n = w.recorded_chunk / samples_per_frame;
    if (final || n > remaining) n = remaining;
    d.n = int32_t(std::max<int64_t>(n, 0));
    return d;
}

// Fills a T by T mask where 0 is visible and minus infinity hidden. Frame i sees its own block of
// C frames plus L before and R after it. With C 4, L 2 and R 1, frame 5 is in block 1 and sees
// frames 2 to 8, cut to T and valid. Rows at or past valid stay wholly hidden.
void fill_buffered_chunk_mask(std::vector<float> &out, int32_t T, int32_t C, int32_t L, int32_t R, int32_t valid) {
    constexpr float kHidden = -std::numeric_limits<float>::infinity();
    out.assign(size_t(std::max(T, 0)) * size_t(std::max(T, 0)), kHidden);
    if (T <= 0 || C <= 0) return;
    const int32_t v = std::clamp(valid, 0, T);
    for (int32_t i = 0; i < v; ++i) {
        const int32_t c = i / C;
        const int32_t lo = std::max(C * c - std::max(L, 0), 0);
        const int32_t hi = std::min(C * (c + 1) + std::max(R, 0) - 1, T - 1);
        float *row = out.data() + size_t(i) * size_t(T);
        for (int32_t j = lo; j <= hi && j < v; ++j) row[j] = 0.0f;
    }
}

// The convention differs from the chunk mask: 1 marks a valid frame and 0 padding.
void fill_buffered_pad_mask(std::vector<float> &out, int32_t T, int32_t valid) {
    out.assign(size_t(std::max(T, 0)), 0.0f);
    std::fill(out.begin(), out.begin() + std::clamp(valid, 0, std::max(T, 0)), 1.0f);
}

namespace {

constexpr size_t kWindowCtxMiB = 4;

// Pops the window's dump stage on every way out.
struct DumpStage {
    bool on = false;
    ~DumpStage() {
        if (on) debug_pop_stage();
    }
};

// A window that does not complete (an abort inside its computation, a
// failure) leaves the cursor where it was, so that a later feed retries it.
struct CursorKeep {
    BufferedCursor &cursor;
    const BufferedCursor saved;
    bool done = false;
    ~CursorKeep() {
        if (!done) cursor = saved;
    }
};

}  // namespace

// Runs one window from audio to emitted tokens: plan, cut, mel features, encoder graph, then the
// transducer decoder on the chunk's frames. A failed step returns early, and the CursorKeep guard
// then undoes what the plan did to the cursor.
auralith_status buffered_window_step(ParakeetSession &s, const ParakeetModel &m, int64_t fresh, bool final,
                                     int64_t padding) {
    if (abort_requested(&s)) return AURALITH_STATUS_ABORTED;
    if (!m.has_frontend)
        return log_fail(AURALITH_STATUS_INVALID_ARGUMENT, "parakeet buffered: model has no MelFrontend");
    if (!s.stream || !m.decoder) return AURALITH_STATUS_INVALID_ARGUMENT;
    ParakeetStreamState &st = *s.stream;
    const ParakeetHParams &hp = m.hp;
    const int64_t spf = int64_t(hp.subsampling_factor) * int64_t(hp.fe.hop_length);
    if (spf < 1) return AURALITH_STATUS_INVALID_ARGUMENT;

    // Must be set up before the plan, which already changes the cursor: the first member refers to
    // it, the second is the copy to restore.
    CursorKeep keep{st.cursor, st.cursor};
    const BufferedWindow w = plan_buffered_window(st.cursor, st.samples, fresh, final, padding);
    // Everything since stream_begin is kept: the window is cut from it, zeros outside.
    std::vector<float> audio(size_t(std::max<int64_t>(w.length(), 0)), 0.0f);
    const int64_t have = int64_t(st.pending.size());
    // Indexes into pending are absolute sample positions. A start below zero or an end beyond the
    // stored audio leaves the zeros in place, which is how the padding becomes silence.
    for (int64_t i = std::max<int64_t>(w.start, 0); i < std::min(w.end, have); ++i)
        audio[size_t(i - w.start)] = st.pending[size_t(i)];

    const bool dumping = debug_dump_enabled();
    DumpStage stage;
    if (dumping) {
        char name[48];
        // The window number grows on success alone, so a retried window dumps under the same name.
        std::snprintf(name, sizeof name, "stream.chunk.%d.", st.windows);
        debug_push_stage(name);
        stage.on = true;
        const int64_t shape[1] = {int64_t(audio.size())};
        dump_host_f32("audio_in", audio.data(), int64_t(audio.size()), shape, 1, "buffered_streaming.audio_in");
    }

    const int64_t t0 = ggml_time_us();
    int32_t n_mels = 0, frames = 0;
    const int32_t fs = audio.empty()
                           ? AURALITH_STATUS_INVALID_ARGUMENT
                           : m.frontend.compute(audio.data(), audio.size(), st.features, n_mels, frames, 0, 0);
    s.t_features_us += ggml_time_us() - t0;
    if (fs != 0 || frames < 1 || n_mels != hp.fe.num_mels) {
        const auralith_status why = fs != 0 ? auralith_status(fs) : AURALITH_STATUS_INVALID_ARGUMENT;
        return log_fail(why, "parakeet buffered: MelFrontend::compute failed (%s)", auralith_status_string(why));
    }
    if (dumping) {
        const int64_t shape[2] = {n_mels, frames};
        dump_host_f32("enc.mel.in", st.features.data(), int64_t(n_mels) * frames, shape, 2, "encoder.mel");
    }

    // The cache-aware step's kept graph goes: this window builds its own.
    if (s.stream_chunk) s.stream_chunk->clear();
    const int32_t kv = parakeet_kv_type(s.precision);
    ConvPadRecord pad;
    pad.reserved[0] = int32_t(st.frames.left);
    pad.reserved[1] = int32_t(st.frames.chunk);
    pad.reserved[2] = int32_t(st.frames.right);
    // Whole frames covered by the audio. The encoder may give a different T, so both masks limit
    // this count to T.
    pad.valid = int32_t(audio.size() / size_t(spf));
    StepPlan plan = family_step_plan(parakeet_encoder_nodes(hp, m.w.layers.size()), kWindowCtxMiB, "parakeet buffered",
                                     frames, __LINE__);
    int64_t compute_us = 0;
    // Points at a local that is read after graph_step, so the plan must not outlive this call.
    plan.compute_us = &compute_us;
    const StepMessages msg{"parakeet buffered: ggml_init for compute_ctx failed", "", "", "",
                           "parakeet buffered: sched_graph_compute failed"};
    ConformerEncoderGraph g;
    const auto build = [&](ggml_context *ctx) -> ggml_cgraph * {
        parakeet_encoder_graph(g, ctx, m.w, hp, frames, kv, m.backend_name.c_str(), &pad, 1, false, false, 0);
        // A graph without its mel input or its output counts as not built.
        return g.mel_in && g.out && g.graph ? g.graph : nullptr;
    };
    int32_t prompt_id = -1;
    if (hp.prompting) {
        // Resolved before graph_step, so an unknown language returns with no graph to destroy.
        if (auralith_status ps =
                parakeet_prompt_id(m, st.has_language ? st.language.c_str() : nullptr, prompt_id, "parakeet buffered"))
            return ps;
    }
    std::vector<float> scratch;
    // The optional inputs are filled just where the graph has made them. The scratch buffer is
    // shared, so each mask must be uploaded before the next fill overwrites it.
    const auto upload = [&] {
        ggml_backend_tensor_set(g.mel_in, st.features.data(), 0, size_t(frames) * size_t(n_mels) * sizeof(float));
        const int32_t T = g.T;
        if (g.pos_emb_in) {
            parakeet_pos_emb(g.geometry, hp.d_model, s.pos_inv_freq, s.pos_table);
            ggml_backend_tensor_set(g.pos_emb_in, s.pos_table.data(), 0, s.pos_table.size() * sizeof(float));
        }
        if (g.conv_pad_mask_in) {
            fill_buffered_pad_mask(scratch, T, pad.valid);
            ggml_backend_tensor_set(g.conv_pad_mask_in, scratch.data(), 0, scratch.size() * sizeof(float));
        }
        if (g.chunked_mask_in) {
            fill_buffered_chunk_mask(scratch, T, int32_t(st.frames.chunk), int32_t(st.frames.left),
                                     int32_t(st.frames.right), std::min(pad.valid, T));
            ggml_backend_tensor_set(g.chunked_mask_in, scratch.data(), 0, scratch.size() * sizeof(float));
        }
        if (g.prompt_onehot_in) {
            fill_prompt_onehot(scratch, hp.num_prompts, T, 1, prompt_id);
            ggml_backend_tensor_set(g.prompt_onehot_in, scratch.data(), 0, scratch.size() * sizeof(float));
        }
    };
    const auralith_status gs = graph_step(s, m.backends, plan, msg, build, upload);
    // Added before the status check, so the compute time of a failed window is counted as well.
    s.t_encoder_us += compute_us;
    if (gs) {
        destroy_conformer_encoder_graph(g);
        return gs;
    }
    if (dumping) dump_encoder_stages(g, false);
    const int32_t d = hp.d_model;
    // A width other than d_model counts as zero frames, so it ends in the error below instead of a
    // misread buffer.
    const int32_t out_frames = g.out->ne[0] == d ? int32_t(g.out->ne[1]) : 0;
    if (out_frames < 1) {
        destroy_conformer_encoder_graph(g);
        return log_fail(AURALITH_STATUS_GGUF_LOAD_ERROR, "parakeet buffered: encoder produced %d frames", out_frames);
    }
    // The output is copied to host memory before the graph that owns the tensor is destroyed;
    // decoding then works from the copy.
    s.enc_host.resize(size_t(out_frames) * size_t(d));
    ggml_backend_tensor_get(g.out, s.enc_host.data(), 0, s.enc_host.size() * sizeof(float));
    destroy_conformer_encoder_graph(g);

    const DecodeSpan span = buffered_decode_span(w, spf, out_frames, final);
    if (span.n > 0) {
        const float *first = s.enc_host.data() + size_t(span.skip) * size_t(d);
        if (dumping) {
            const int64_t shape[2] = {span.n, d};
            dump_host_f32("enc_out", first, int64_t(span.n) * d, shape, 2, "buffered_streaming.enc_out");
        }
        const int64_t d0 = ggml_time_us();
        // The predictor state and last token live in the session, so a phrase can run across
        // windows. The frame offset places this window's tokens on the stream's time line and
        // moves on by the decoded frames alone, not by context.
        const auralith_status ds = rnnt_stream_decode(*m.decoder, first, span.n, d, s.pred_state, s.pred_last_token,
                                                      int32_t(s.frame_offset), s.n_threads, s.emitted);
        s.t_decoder_us += ggml_time_us() - d0;
        if (ds) return ds;
        s.frame_offset += span.n;
    }
    // Moves after the last step that can fail, because the plan computes the window's end from the
    // old value. Padding is not counted, as it is no real audio.
    st.cursor.consumed += std::max<int64_t>(fresh, 0);
    keep.done = true;
    ++st.windows;
    st.first_window_done = true;
    return AURALITH_STATUS_OK;
}

}  // namespace auralith::parakeet
