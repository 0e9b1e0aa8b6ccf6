// Sessions and offline runs: an utterance padded to whole embedder frames,
// encoded in windows, adapted, projected into the cross cache and decoded
// greedily; a batch one by one on CPU-class backends, else in lock step.
#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <string>

#include "blocks/graph_ops.h"
#include "decode/encdec_batch.h"
#include "decode/greedy_loop.h"
#include "decode/single_result.h"
#include "ggml-backend.h"
#include "ggml.h"
#include "model/registry_records.h"
#include "moonshine_streaming.h"
#include "runtime/debug_dump.h"
#include "runtime/log.h"
#include "runtime/window_plan.h"

namespace auralith::moonshine_streaming {
namespace {

// Runs speech through the model offline and supplies the encoder, adapter, cache and decoder steps
// as separate functions. Samples are padded and encoded, in overlapping windows if they are long,
// then given positions and brought to decoder width, written into the cross-attention cache and
// decoded token by token. The session carries the state between steps: the KV cache must be sized
// before the cross part is filled, and decoding refuses to start until that part is marked ready.
// Each computation builds a graph, uploads its inputs and runs through graph_step, and host
// vectors carry the results from one graph to the next.
constexpr char kOwner[] = "moonshine_streaming";

// Callers pass their own __LINE__, which keeps the plans of two call sites distinct even when
// floor and extent agree, as they do for the adapter and the cross cache of one utterance. Moving
// such a call into a shared helper would lose that distinction.
StepPlan plan_of(const MoonshineStreamingModel &m, size_t floor_mib, int64_t extent, int32_t line) {
    return family_step_plan(moonshine_streaming_graph_nodes(m.hp), floor_mib, kOwner, extent, line);
}

// Used for single runs and for batches alike, so both ask for the same cache element type. Any
// precision other than 2 gives F32.
int32_t kv_type_of(const auralith_session &s) { return s.precision == 2 ? GGML_TYPE_F16 : GGML_TYPE_F32; }

// AURALITH_MOONSHINE_STREAMING_ENC_WINDOW, read at every call: 1 .. 2^20 frames, else 1024.
int64_t encoder_window() {
    const char *v = std::getenv("AURALITH_MOONSHINE_STREAMING_ENC_WINDOW");
    if (!v || !*v) return 1024;
    char *end = nullptr;
    // strtoll sets errno on overflow but does not clear it on success, so a stale value would
    // otherwise reject a good number.
    errno = 0;
    const long long w = std::strtoll(v, &end, 10);
    // end == v means no digits were found. Values such as 0, -5 or 1048577 fall back to 1024
    // instead of being clamped.
    return end != v && errno == 0 && w >= 1 && w <= (1 << 20) ? w : 1024;
}

double max_audio_seconds(const MoonshineStreamingModel &m) { return double(m.caps.max_audio_ms) / 1000.0; }

// Computes the decoder layers' cross-attention keys and values once per utterance and stores them
// in s.kv. The cache must already be sized for t_enc by moonshine_streaming_ensure_kv, and adapted
// must hold dec_d_model * t_enc floats.
auralith_status fill_cross(MoonshineStreamingSession &s, const MoonshineStreamingModel &m,
                           const std::vector<float> &adapted, int32_t t_enc) {
    const StepMessages msg{"moonshine_streaming decode: compute context allocation failed (cross_kv) — out of memory.",
                           "moonshine_streaming: ggml_backend_sched_new failed", "",
                           "moonshine_streaming decode: cross_kv graph allocation failed — out of memory.",
                           "moonshine_streaming decode: cross_kv compute failed"};
    // Assigned while the graph is built and read by the upload, so both closures capture it by
    // reference.
    ggml_tensor *in = nullptr;
    const auto build = [&](ggml_context *ctx) {
        return encdec_cross_kv_graph(ctx, kOwner, m.w.dec_layers, s.kv, m.hp.dec_d_model, t_enc,
                                     moonshine_streaming_graph_nodes(m.hp), &in);
    };
    const auto upload = [&] { ggml_backend_tensor_set(in, adapted.data(), 0, adapted.size() * sizeof(float)); };
    const int64_t t0 = ggml_time_us();
    if (auralith_status st = graph_step(s, m.backends, plan_of(m, 4, t_enc, __LINE__), msg, build, upload)) return st;
    // Set only after the graph has succeeded; moonshine_streaming_decode tests it, so a failed
    // fill is not marked as ready.
    s.kv.cross_ready = true;
    s.t_decoder_us += ggml_time_us() - t0;
    return AURALITH_STATUS_OK;
}

// Encoded and adapted frames of one utterance (D x T).
auralith_status encode_and_adapt(MoonshineStreamingSession &s, const MoonshineStreamingModel &m, const float *samples,
                                 int n, bool dump, const char *who, std::vector<float> &adapted, int32_t &t_enc) {
    // encode_window accepts only whole multiples of frame_len. With frame_len 80, 16050 samples
    // grow to 16080.
    const std::vector<float> padded = pad_to_frame_multiple(samples, n, m.hp.frame_len);
    const int32_t c = moonshine_streaming_encoder_frames(m.hp, int64_t(padded.size()));
    // run_adapter enforces the same limit, but testing here refuses an overlong input before the
    // encoder has spent any time on it.
    if (c > m.hp.max_position_embeddings) {
        return log_fail(AURALITH_STATUS_AUDIO_TOO_LONG,
                        "%s: input too long - %d encoder frames exceed the model's %d-frame limit (%.1f s). Shorten "
                        "the audio or stream it. See auralith_capabilities.max_audio_ms.",
                        who, c, m.hp.max_position_embeddings, max_audio_seconds(m));
    }
    std::vector<float> frames;
    if (auralith_status st = encode_windowed(s, m, padded.data(), int64_t(padded.size()), dump, frames, t_enc))
        return st;
    if (t_enc <= 0) return AURALITH_STATUS_INVALID_ARGUMENT;
    // An offline utterance starts at position 0; the offset lets other callers continue from a
    // later position.
    return run_adapter(s, m, frames, t_enc, 0, dump, adapted);
}

}  // namespace

auralith_status init_context(auralith_model *model, const auralith_session_params *params, auralith_session **out) {
    return open_family_session<MoonshineStreamingSession>(
        moonshine_streaming_ops, model, params, out, [&](MoonshineStreamingSession &s) {
            init_encdec_session(s, static_cast<const MoonshineStreamingModel *>(model)->backends);
            // The defaults go in first because apply_flash_attn_env receives both flags and may
            // change them.
            s.encoder_flash = s.decoder_flash = true;
            apply_flash_attn_env(s.encoder_flash, s.decoder_flash);
            return AURALITH_STATUS_OK;
        });
}

#ifdef AURALITH_TEST_SEAMS
void force_device_paths_for_test(bool on) { encdec_force_device_paths_for_test(on); }
#endif

// Encodes one stretch of samples in a single graph and copies enc_d_model floats per frame to the
// host. It treats the samples as a complete input, so a caller that cuts a longer signal has to
// add context and discard the edges itself, as encode_windowed does.
auralith_status encode_window(MoonshineStreamingSession &s, const MoonshineStreamingModel &m, const float *samples,
                              int64_t n, bool dump, std::vector<float> &frames, int32_t &t_enc) {
    const int32_t l = m.hp.frame_len;
    // The graph builder takes a 32-bit sample count, so larger values are refused before the cast.
    // frame_len is tested before it is used as a divisor.
    if (n <= 0 || l <= 0 || n % l != 0 || n > INT32_MAX) {
        return log_fail(AURALITH_STATUS_INVALID_ARGUMENT,
                        "moonshine_streaming encode_window: invalid n_samples=%lld (frame_len=%d)", (long long)n, l);
    }
    const StepMessages msg{"moonshine_streaming encode_window: compute context allocation failed — out of memory.",
                           "moonshine_streaming: ggml_backend_sched_new failed", "",
                           "moonshine_streaming encode_window: encoder graph allocation failed — out of memory.",
                           "moonshine_streaming encode_window: encoder compute failed"};
    // Declared outside the closures because the build fills it, the upload writes through it, and
    // the dumps and the final copy read it after the graph has run.
    MoonshineStreamingEncoderGraph eg;
    const auto build = [&](ggml_context *ctx) {
        // Drops the session's pointer to an earlier encoder output before a new graph takes over.
        s.enc_out = nullptr;
        eg = moonshine_streaming_encoder_graph(ctx, m.w, m.hp, int32_t(n), s.encoder_flash);
        return eg.audio_in && eg.out ? eg.graph : nullptr;
    };
    const auto upload = [&] {
        ggml_backend_tensor_set(eg.audio_in, samples, 0, size_t(n) * sizeof(float));
        std::vector<float> mask;
        for (size_t i = 0; i < eg.masks.size(); ++i) {
            // Mask i takes the window pair of layer i, so the graph has to list its masks in layer
            // order. The host buffer is reused from one mask to the next.
            fill_sliding_window_mask(eg.t_enc, m.hp.sliding_windows[2 * i], m.hp.sliding_windows[2 * i + 1], mask);
            ggml_backend_tensor_set(eg.masks[i], mask.data(), 0, mask.size() * sizeof(float));
        }
    };
    const int64_t t0 = ggml_time_us();
    if (auralith_status st = graph_step(s, m.backends, plan_of(m, 16, n, __LINE__), msg, build, upload)) return st;
    if (dump) {
        dump_tensor("enc.audio.in", eg.audio_in, "encoder.audio.in");
        dump_tensor("enc.embedder.cmvn.out", eg.cmvn, "encoder.embedder.cmvn");
        dump_tensor("enc.embedder.comp.out", eg.comp, "encoder.embedder.comp");
        dump_tensor("enc.embedder.linear.out", eg.linear, "encoder.embedder.linear");
        dump_tensor("enc.embedder.conv1.out", eg.conv1, "encoder.embedder.conv1");
        dump_tensor("enc.embedder.conv2.out", eg.conv2, "encoder.embedder.conv2");
        dump_block_outputs(eg.layer_out, "enc", "encoder");
        dump_tensor("enc.final", eg.out, "encoder.final");
    }
    // Copied out at once, because the next graph_step on this session builds another graph.
    if (auralith_status st = copy_encoder_output(eg.out, "moonshine_streaming encode_window", frames)) return st;
    t_enc = eg.t_enc;
    // Added and not assigned, so the windows of a long input sum up; run sets the counters to zero
    // beforehand.
    s.t_encoder_us += ggml_time_us() - t0;
    return AURALITH_STATUS_OK;
}

// Gives the frames of a long input without one huge graph. Each window is encoded with extra
// frames around it, and stitch keeps the part that belongs to the window. Needs n to be a multiple
// of frame_len, as encode_window does.
auralith_status encode_windowed(MoonshineStreamingSession &s, const MoonshineStreamingModel &m, const float *samples,
                                int64_t n, bool dump, std::vector<float> &frames, int32_t &t_enc) {
    const int32_t b = moonshine_streaming_encoder_frames(m.hp, n);
    const int64_t spf = int64_t(4) * m.hp.frame_len;
    // Every frame's receptive field lies inside its window's context.
    const int64_t context = std::max<int64_t>(moonshine_streaming_left_context(m.hp) + kConvContext,
                                              moonshine_streaming_right_context(m.hp));
    const int64_t w = encoder_window();
    // The three numbers are the full window, the frames it contributes and the context on a side.
    // With w = 1024 and a context of 100, up to 1224 frames are encoded to keep 1024.
    const std::vector<WindowSpan> plan = plan_windows(b, {w + 2 * context, w, context});
    // An empty plan sends the whole input through one graph, the only path on which the encoder
    // dumps are written.
    if (plan.empty()) return encode_window(s, m, samples, n, dump, frames, t_enc);
    if (dump) {
        auralith_log(AURALITH_LOG_DEBUG,
                     "moonshine_streaming: windowed encode (%d frames in windows of %lld), encoder dumps skipped", b,
                     (long long)w);
    }
    const int64_t width = m.hp.enc_d_model;
    // Sized for the whole input up front, since stitch writes each window's frames to their place
    // in it.
    frames.assign(size_t(width) * size_t(b), 0.0f);
    std::vector<float> part;
    for (const WindowSpan &span : plan) {
        // Tested before each window, so an abort takes effect between graphs and not only after
        // the whole input.
        if (abort_requested(&s)) return AURALITH_STATUS_ABORTED;
        // The last window takes the samples to the end, its partial frame included.
        const int64_t from = span.begin * spf, to = span.end == b ? n : span.end * spf;
        if (from >= to || to > n) return AURALITH_STATUS_INVALID_ARGUMENT;
        int32_t got = 0;
        if (auralith_status st = encode_window(s, m, samples + from, to - from, false, part, got)) return st;
        // stitch places frames by their index in the span, so a window that is one frame short or
        // long would shift its contents against the rest.
        if (got != span.end - span.begin) {
            return log_fail(AURALITH_STATUS_GGUF_LOAD_ERROR,
                            "moonshine_streaming: encoder window [%lld, %lld) produced %d frames, expected %lld",
                            (long long)span.begin, (long long)span.end, got, (long long)(span.end - span.begin));
        }
        if (!stitch(span, part.data(), got, width, frames)) return AURALITH_STATUS_GGUF_LOAD_ERROR;
    }
    t_enc = b;
    return AURALITH_STATUS_OK;
}

// Adds positions to t encoder frames and brings them to decoder width. offset is the position of
// the first frame, so an input that arrives in pieces can be adapted piece by piece with
// continuing positions.
auralith_status run_adapter(MoonshineStreamingSession &s, const MoonshineStreamingModel &m,
                            const std::vector<float> &frames, int32_t t, int32_t offset, bool dump,
                            std::vector<float> &out) {
    if (abort_requested(&s)) return AURALITH_STATUS_ABORTED;
    if (t < 1 || offset < 0) return AURALITH_STATUS_INVALID_ARGUMENT;
    const int32_t p = m.hp.max_position_embeddings;
    // Added in 64 bits so that a large offset cannot wrap past the test. The last position used is
    // offset + t - 1, so a sum equal to p still fits.
    if (int64_t(offset) + t > p) {
        return log_fail(AURALITH_STATUS_AUDIO_TOO_LONG,
                        "moonshine_streaming adapter: frames [%d, %d) exceed the %d-entry position table", offset,
                        offset + t, p);
    }
    // A longer vector is accepted; the upload reads only its first t frames.
    if (frames.size() < size_t(m.hp.enc_d_model) * size_t(t)) return AURALITH_STATUS_INVALID_ARGUMENT;
    const StepMessages msg{"moonshine_streaming adapter: compute context allocation failed — out of memory.",
                           "moonshine_streaming: ggml_backend_sched_new failed", "",
                           "moonshine_streaming adapter: graph allocation failed — out of memory.",
                           "moonshine_streaming adapter: compute failed"};
    MoonshineStreamingAdapterGraph ag;
    const auto build = [&](ggml_context *ctx) {
        s.enc_out = nullptr;
        ag = moonshine_streaming_adapter_graph(ctx, m.w, m.hp, t);
        return ag.out ? ag.graph : nullptr;
    };
    const auto upload = [&] {
        ggml_backend_tensor_set(ag.enc_in, frames.data(), 0, size_t(m.hp.enc_d_model) * size_t(t) * sizeof(float));
        std::vector<int32_t> pos(static_cast<size_t>(t));
        // With offset 50 and t = 3 the ids are 50, 51 and 52.
        for (int32_t i = 0; i < t; ++i) pos[size_t(i)] = offset + i;
        ggml_backend_tensor_set(ag.pos_ids, pos.data(), 0, pos.size() * sizeof(int32_t));
    };
    const int64_t t0 = ggml_time_us();
    if (auralith_status st = graph_step(s, m.backends, plan_of(m, 4, t, __LINE__), msg, build, upload)) return st;
    if (dump) dump_tensor("adapter.out", ag.out, "adapter.out");
    // The output is dec_d_model wide, which may differ from the input's width when the model has a
    // projection.
    out.resize(size_t(m.hp.dec_d_model) * size_t(t));
    ggml_backend_tensor_get(ag.out, out.data(), 0, out.size() * sizeof(float));
    // Adapter time is booked under the decoder, as is the filling of the cross cache.
    s.t_decoder_us += ggml_time_us() - t0;
    return AURALITH_STATUS_OK;
}

// Prepares the cache for one sequence: self attention gets the full max_position_embeddings and
// cross attention t_enc frames. Call it before filling the cross part, since the cache's size
// depends on t_enc.
auralith_status moonshine_streaming_ensure_kv(MoonshineStreamingSession &s, const MoonshineStreamingModel &m,
                                              int32_t t_enc) {
    if (t_enc < 1) return AURALITH_STATUS_INVALID_ARGUMENT;
    if (kv_reuse_encdec(s.kv, m.backends.primary, m.hp.max_position_embeddings, t_enc, m.hp.dec_d_model,
                        m.hp.dec_n_layers, 1, kv_type_of(s), false, kOwner))
        return AURALITH_STATUS_OK;
    return log_fail(AURALITH_STATUS_OUT_OF_MEMORY, "moonshine_streaming: KV cache allocation failed — out of memory.");
}

// Decodes greedily from a filled cross cache and stores one segment and its tokens in the session.
// Truncation and repetition are reported through the session's flags, not the returned status, so
// callers must look at both.
auralith_status moonshine_streaming_decode(MoonshineStreamingSession &s, const MoonshineStreamingModel &m,
                                           int32_t t_enc, bool quiet) {
    if (abort_requested(&s)) return AURALITH_STATUS_ABORTED;
    if (t_enc <= 0 || !s.kv.cross_ready) return AURALITH_STATUS_INVALID_ARGUMENT;
    const MoonshineStreamingHParams &hp = m.hp;
    const int64_t t0 = ggml_time_us();
    s.truncated = s.repetition = false;
    const int32_t cap = moonshine_streaming_token_cap(hp, t_enc);
    // Picks the wording of the note: with 4096 positions, a cap of 200 is called a generation
    // budget, and a cap of 4096 the position cap.
    const bool budget = hp.max_position_embeddings < 1 || cap < hp.max_position_embeddings;
    // loop keeps only a pointer to this text, so the string has to live until greedy_decode
    // returns.
    const std::string note = std::string("decode reached the ") + (budget ? "generation budget" : "position cap") +
                             " (" + std::to_string(cap) +
                             ") before end-of-stream; the transcript may be incomplete. See "
                             "auralith_capabilities.max_audio_ms.";
    EncDecWindowSteps steps(
        s, m.backends, s.kv.n_ctx, plan_of(m, 4, 0, __LINE__),
        [&](ggml_context *ctx, int32_t window) {
            return encdec_step_graph(ctx, moonshine_streaming_decoder_weights(m.w),
                                     moonshine_streaming_decoder_shape(hp, s.decoder_flash), s.kv, window, t_enc, false,
                                     moonshine_streaming_graph_nodes(hp), true, kOwner);
        },
        "moonshine_streaming decode");
    int32_t first = 0;
    // The start token occupies position 0 and its step yields the first real token, which is why
    // the loop begins with n_past = 1.
    if (auralith_status st = steps.step(hp.decoder_start_token_id, 0, first)) return st;
    GreedyLoop loop;
    loop.eos = hp.eos_token_id;
    // The cap follows from the audio length, but the cache's own length limits it as well.
    loop.max_new = std::min(cap, s.kv.n_ctx);
    loop.n_past = 1;
    loop.n_ctx = s.kv.n_ctx;
    loop.component = "moonshine_streaming run";
    loop.truncation_note = note.c_str();
    loop.message_level = quiet ? AURALITH_LOG_DEBUG : AURALITH_LOG_WARN;
    std::vector<int32_t> tokens;
    const auralith_status st = greedy_decode(
        s, loop, first, [&](int32_t token, int32_t pos, int32_t &next) { return steps.step(token, pos, next); },
        tokens);
    s.t_decoder_us += ggml_time_us() - t0;
    // Statuses that still leave usable text go on to store it; others are returned at once.
    if (!decoded_text(st)) return st;
    // With no tokens the function returns before it touches the session's segments or tokens.
    if (tokens.empty()) return AURALITH_STATUS_OK;
    set_one_segment_result(s, tokenizer_decode(m.tok, tokens.data(), int32_t(tokens.size())),
                           {SegmentText::drop_leading_space, 0, 0, false});
    // Relies on the call above having stored a segment, and comes after it so that the count lands
    // on the new one.
    s.segments.back().n_tokens = int32_t(tokens.size());
    s.tokens.clear();
    for (int32_t id : tokens) {
        TokenItem t;
        t.id = id;
        // Each id is decoded alone, while the segment's text comes from the whole sequence and
        // loses its leading space, so joined pieces can differ from that text.
        t.piece = tokenizer_decode(m.tok, &id, 1);
        s.tokens.push_back(std::move(t));
    }
    return AURALITH_STATUS_OK;
}

// Offline entry point for one utterance; the run parameters are ignored. The session is checked
// before the casts that depend on it.
auralith_status run(auralith_session *session, const float *samples, int n, const auralith_run_params *) {
    if (auralith_status st =
            encdec_run_checks(session, samples, n, moonshine_streaming_ops, "moonshine_streaming run", true))
        return st;
    auto &s = static_cast<MoonshineStreamingSession &>(*session);
    const auto &m = static_cast<const MoonshineStreamingModel &>(*session->model);
    const bool dumping = debug_dump_enabled();
    s.t_features_us = s.t_encoder_us = s.t_decoder_us = 0;
    std::vector<float> adapted;
    int32_t t_enc = 0;
    if (auralith_status st = encode_and_adapt(s, m, samples, n, dumping, "moonshine_streaming run", adapted, t_enc))
        return st;
    // The cross length is known only after encoding, so the cache is sized here and not when the
    // session opens.
    if (auralith_status st = moonshine_streaming_ensure_kv(s, m, t_enc)) return st;
    if (abort_requested(&s)) return AURALITH_STATUS_ABORTED;
    if (auralith_status st = fill_cross(s, m, adapted, t_enc)) return st;
    if (auralith_status st = moonshine_streaming_decode(s, m, t_enc, false)) return st;
    // When both flags are set, repetition wins over truncation. The text stays in the session in
    // either case.
    if (s.repetition) return AURALITH_STATUS_REPETITION;
    return s.truncated ? AURALITH_STATUS_TRUNCATED : AURALITH_STATUS_OK;
}

namespace {

// Describes this family to the shared batch driver through closures. They refer to locals of this
// function, so f must not outlive the call.
auralith_status run_batched(MoonshineStreamingSession &s, const MoonshineStreamingModel &m, const float *const *samples,
                            const int *counts, int n) {
    const MoonshineStreamingHParams &hp = m.hp;
    EncDecBatchFamily f = encdec_raw_batch_family(kOwner, m, hp.dec_d_model, hp.dec_n_layers, kv_type_of(s),
                                                  moonshine_streaming_graph_nodes(hp));
    // The start token takes a position of its own beside the cap.
    f.context = std::min(hp.max_position_embeddings, 2048) + 1;
    // With 4096 positions the budget is 2048 tokens and the context 2049; with 448 they are 448
    // and 449.
    f.budget = std::min(hp.max_position_embeddings, 2048);
    f.eos = hp.eos_token_id;
    f.pos_emb_max_len = hp.max_position_embeddings;
    // Has to round up just as encode_and_adapt pads, or the announced length would not match the
    // frames delivered. For 16050 samples and frame_len 80, (16050 + 79) / 80 * 80 gives 16080.
    f.encoder_length = [&](int32_t count) {
        const int64_t l = hp.frame_len, padded = (int64_t(count) + l - 1) / l * l;
        return moonshine_streaming_encoder_frames(hp, padded);
    };
    // Delivers adapted frames of decoder width, not raw encoder output. The frame count stays
    // local, as the driver learns lengths through encoder_length, and the time is reported even
    // when encoding fails.
    f.encode = [&](const float *x, int32_t count, const char *, std::vector<float> &host, int64_t &us) {
        const int64_t t0 = ggml_time_us();
        int32_t t = 0;
        const auralith_status st = encode_and_adapt(s, m, x, count, false, "moonshine_streaming run_batch", host, t);
        us = ggml_time_us() - t0;
        return st;
    };
    // t_max is the cross length shared by the whole batch and count the number of sequences, so
    // shorter utterances take up t_max frames as well.
    f.cross_graph = [&](ggml_context *ctx, int32_t t_max, int32_t count, ggml_tensor *&in) {
        return encdec_batched_cross_kv_graph(ctx, m.w.dec_layers, s.kv, hp.dec_d_model, t_max, count,
                                             moonshine_streaming_graph_nodes(hp), &in);
    };
    f.step_graph = [&](ggml_context *ctx, int32_t n_kv, int32_t t_max, int32_t count) {
        return encdec_batched_step_graph(ctx, moonshine_streaming_decoder_weights(m.w),
                                         moonshine_streaming_decoder_shape(hp, s.decoder_flash), s.kv, n_kv, t_max,
                                         count, moonshine_streaming_graph_nodes(hp), true, kOwner);
    };
    // The prompt is the single start token, the same one a single run feeds at position 0.
    return encdec_run_batched(s, f, samples, counts, n, {hp.decoder_start_token_id});
}

}  // namespace

// Hands over both ways of running: run for one utterance at a time and run_batched for all
// together. Both go through encode_and_adapt, so padding and the length limit are the same.
auralith_status run_batch(auralith_session *session, const float *const *samples, const int *counts, int n,
                          const auralith_run_params *params) {
    return encdec_raw_run_batch(session, samples, counts, n, params, &run, &run_batched);
}

}  // namespace auralith::moonshine_streaming
