// The Silero session and its role operations: windows of the stream with the
// carried context, the encoder graph kept while the batch size holds, and the
// recurrence on the host.
#include <algorithm>
#include <cstdio>
#include <cstring>

#include "model/registry_records.h"
#include "runtime/debug_dump.h"
#include "runtime/graph_step.h"
#include "runtime/log.h"
#include "runtime/threads.h"
#include "silero_vad.h"

namespace auralith::silero_vad {
namespace {

// Runs a stream of fixed-size frames through the model in batches. For each batch, process has
// frame_windows cut the samples into STFT frames, encode_batch run the graph and read back the
// gate inputs, and lstm_head turn them into probabilities. The carried context and the LSTM state
// h and c link one batch, and one call, to the next until reset starts a new stream. A model of
// another family is treated like no model at all.
const Model *model_of(const Session &s) {
    return s.model && s.model->arch == &silero_vad_ops ? static_cast<const Model *>(s.model) : nullptr;
}

// Sizes the buffers that depend only on the geometry and zeroes the state, so a stream begins as
// if silence came before it. The framed and gates buffers depend on the batch and are sized in
// process.
void start_stream(Session &s, const SileroHparams &hp) {
    const size_t H = size_t(hp.lstm_hidden);
    s.h.assign(H, 0.0f);
    s.c.assign(H, 0.0f);
    s.context.assign(size_t(hp.context_samples), 0.0f);
    s.window.assign(size_t(hp.padded_samples), 0.0f);
    s.gate_work.assign(4 * H, 0.0f);
}

// The history of the stream that ends, one file per stage.
void write_dumps(Session &s, const SileroHparams &hp) {
    Session::DumpHistory &d = s.dumps;
    if (debug_dump_active() && d.frames > 0) {
        const int64_t frames = d.frames, H = hp.lstm_hidden;
        // Uses n_bins, not the padded count, because keep_dumps has already cut the padding from
        // each row.
        const int64_t mag_shape[] = {frames, hp.steps[0], hp.n_bins};
        dump_host_f32("fe.stft_mag", d.magnitude.data(), int64_t(d.magnitude.size()), mag_shape, 3, "encoder");
        for (int i = 0; i < kEncoderLayers; ++i) {
            char name[32];
            std::snprintf(name, sizeof name, "enc.%d.out", i);
            const int64_t shape[] = {frames, hp.steps[i + 1], hp.encoder_channels[i + 1]};
            dump_host_f32(name, d.encoded[i].data(), int64_t(d.encoded[i].size()), shape, 3, "encoder");
        }
        const int64_t state_shape[] = {frames, H};
        dump_host_f32("dec.lstm_h", d.h.data(), int64_t(d.h.size()), state_shape, 2, "decoder");
        dump_host_f32("dec.lstm_c", d.c.data(), int64_t(d.c.size()), state_shape, 2, "decoder");
        dump_host_f32("vad.probs", d.probs.data(), int64_t(d.probs.size()), &frames, 1, "decoder");
    }
    // Cleared even when nothing was written, so the next stream's history starts empty.
    d = Session::DumpHistory{};
}

// The real windows' magnitudes (without the padded bins) and encoder outputs.
void keep_dumps(Session &s, const SileroHparams &hp, int32_t real) {
    const size_t B = size_t(hp.n_bins), Bp = size_t(hp.n_bins_padded), rows = size_t(real) * size_t(hp.steps[0]);
    std::vector<float> mag(rows * Bp);
    ggml_backend_tensor_get(s.cached.magnitude, mag.data(), 0, mag.size() * sizeof(float));
    for (size_t r = 0; r < rows; ++r)
        s.dumps.magnitude.insert(s.dumps.magnitude.end(), mag.begin() + long(r * Bp), mag.begin() + long(r * Bp + B));
    for (int i = 0; i < kEncoderLayers; ++i) {
        const ggml_tensor *t = s.cached.encoded[i];
        std::vector<float> &out = s.dumps.encoded[i];
        // Windows are the outer dimension, so the real ones are the first columns in one
        // contiguous run and the filler windows behind them are left out.
        const size_t n = size_t(t->ne[0]) * size_t(real), at = out.size();
        out.resize(at + n);
        ggml_backend_tensor_get(t, out.data() + at, 0, n * sizeof(float));
    }
}

}  // namespace

// Drops only the pointers to the graph; h, c and the context survive, so the stream can go on. The
// next batch finds windows_per_graph at 0 and builds a new graph.
void Session::reset_run_state() { cached = EncoderGraph{}; }

int32_t info(const auralith_model *model) {
    return model && model->arch == &silero_vad_ops ? static_cast<const Model *>(model)->hp.frame_samples : 0;
}

auralith_vad_session *new_session() { return new Session(); }

void reset(auralith_vad_session *session) {
    Session *s = static_cast<Session *>(session);
    const Model *m = s ? model_of(*s) : nullptr;
    if (!m) return;
    // The ending stream's history is written before its state is replaced.
    write_dumps(*s, m->hp);
    start_stream(*s, m->hp);
}

// The caller must have sized framed for at least m windows and started the stream. With the
// defaults a window is 64 context and 512 new samples, followed by 64 mirrored ones: w[576] takes
// w[574] and w[639] takes w[511].
void frame_windows(Session &s, const SileroHparams &hp, const float *samples, int32_t m) {
    const size_t X = size_t(hp.context_samples), F = size_t(hp.frame_samples), W = size_t(hp.window_samples);
    const size_t N = size_t(hp.n_fft), P = size_t(hp.hop_length), T0 = size_t(hp.steps[0]);
    float *w = s.window.data();
    for (int32_t i = 0; i < m; ++i) {
        std::copy_n(s.context.data(), X, w);
        std::copy_n(samples + size_t(i) * F, F, w + X);
        // The mirror image about the window's last sample, which is not repeated.
        for (size_t k = 0; k < size_t(hp.reflect_pad); ++k) w[W + k] = w[W - 2 - k];
        // With the defaults the frames start at 0, 128, 256 and 384, and the last ends exactly at
        // sample 640.
        for (size_t j = 0; j < T0; ++j) std::copy_n(w + j * P, N, s.framed.data() + (size_t(i) * T0 + j) * N);
        // The window's tail before the padding becomes the next window's context. It lies wholly
        // in the new frame, because context_samples may not exceed frame_samples.
        std::copy_n(w + W - X, X, s.context.data());
    }
}

auralith_status encode_batch(Session &s, const Model &m, int32_t n, int32_t real) {
    const size_t H4 = 4 * size_t(m.hp.lstm_hidden);
    // The graph's tensor shapes contain n, so another batch size needs a new graph. Calls of up to
    // four frames all use n = 4 and can share one.
    if (s.cached.windows_per_graph != n || !s.run_ctx || !s.cached.graph) {
        s.cached = EncoderGraph{};
        // The scheduler lives as long as the session; ggml refuses one only short of memory.
        if (auralith_status st =
                place_cached_graph(s, m.backends, kGraphNodes, kOwner, 109, std::to_string(n) + " frames", s.cached,
                                   [&](ggml_context *ctx) { return build_encoder_graph(ctx, m, n); }))
            return st;
    }
    // Uploads the whole buffer, so framed must hold exactly n windows, filler included, to match
    // the graph's input.
    ggml_backend_tensor_set(s.cached.windows, s.framed.data(), 0, s.framed.size() * sizeof(float));
    const ggml_status rc = compute_on_session(s, s.run_sched, s.cached.graph, n > 15 ? 0 : 1);
    // Tested before the general failure, so that a requested stop is reported as an abort and not
    // as a backend error.
    if (stopped_by_abort(s, rc)) return AURALITH_STATUS_ABORTED;
    if (rc != GGML_STATUS_SUCCESS)
        return log_fail(AURALITH_STATUS_BACKEND_ERROR, "%s: graph compute failed (%d)", kOwner, int(rc));
    ggml_backend_tensor_get(s.cached.gates_in, s.gates.data(), 0, size_t(real) * H4 * sizeof(float));
    if (debug_dump_active()) keep_dumps(s, m.hp, real);
    return AURALITH_STATUS_OK;
}

auralith_status process(auralith_vad_session *session, const float *samples, int64_t n_frames, float *probs) {
    Session *s = static_cast<Session *>(session);
    const Model *m = s ? model_of(*s) : nullptr;
    if (!m) return AURALITH_STATUS_INVALID_ARGUMENT;
    debug_dump_enabled();
    if (s->n_threads <= 0) s->n_threads = thread_count_for(8);
    // An empty call succeeds before the pointers are looked at, so null buffers are accepted with
    // it.
    if (n_frames <= 0) return AURALITH_STATUS_OK;
    if (!samples || !probs) return AURALITH_STATUS_INVALID_ARGUMENT;
    const SileroHparams &hp = m->hp;
    // The state is sized by the first reset; a session driven without one
    // (or moved to a model of another geometry) starts its stream here.
    if (s->h.size() != size_t(hp.lstm_hidden) || s->context.size() != size_t(hp.context_samples) ||
        s->window.size() != size_t(hp.padded_samples))
        start_stream(*s, hp);
    const size_t H4 = 4 * size_t(hp.lstm_hidden), T0N = size_t(hp.steps[0]) * size_t(hp.n_fft);
    // 600 frames run as batches of 256, 256 and 88; 258 run as 256 and 2, the last filled up to 4
    // windows. An abort between batches keeps the probabilities and state of those already done.
    for (int64_t done = 0; done < n_frames;) {
        const int32_t real = int32_t(std::min<int64_t>(kMaxBatchFrames, n_frames - done));
        const int32_t n = std::max(real, kMinGraphWindows);
        if (abort_requested(s)) return AURALITH_STATUS_ABORTED;
        const int64_t t0 = ggml_time_us();
        // Zeroing makes the filler windows silent, where old samples from a previous batch would
        // otherwise remain.
        s->framed.assign(size_t(n) * T0N, 0.0f);
        s->gates.resize(size_t(n) * H4);
        // A failed batch leaves the stream where it was.
        const std::vector<float> context = s->context;
        // This advances the context before the graph has run, hence the copy put back on failure.
        // h and c need none, since they change only in lstm_head, after the batch has succeeded.
        frame_windows(*s, hp, samples + size_t(done) * size_t(hp.frame_samples), real);
        if (auralith_status st = encode_batch(*s, *m, n, real)) {
            s->context = context;
            return st;
        }
        const int64_t t1 = ggml_time_us();
        lstm_head(*s, *m, real, probs + done);
        s->t_encoder_us += t1 - t0;
        s->t_decoder_us += ggml_time_us() - t1;
        if (debug_dump_active()) s->dumps.frames += real;
        done += real;
    }
    return AURALITH_STATUS_OK;
}

}  // namespace auralith::silero_vad
