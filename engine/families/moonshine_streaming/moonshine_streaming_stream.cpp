// The stream hooks: frames committed as their audio (and the encoder's
// look-ahead) arrives, each encoded once inside a window of its receptive
// field, adapted and projected into host cross rows; the transcript decoded
// again from the start token every interval, with the tokens that several
// decodes agree on counted stable.
#include <algorithm>
#include <cstring>

#include "ggml-backend.h"
#include "model/records.h"
#include "model/registry_records.h"
#include "moonshine_streaming.h"
#include "runtime/debug_dump.h"
#include "runtime/log.h"
#include "runtime/stream.h"

namespace auralith::moonshine_streaming {
namespace {

// Audio goes in through stream_feed, which appends samples to a trimmed buffer and, once enough
// look-ahead has arrived, calls flush to encode a window and append its cross rows to per-layer
// host vectors. When enough new frames have gathered, cross_kv_commit loads all host rows into the
// cache and decodes the transcript anew, and update_hypotheses compares it with earlier decodes.
// stream_begin must come first, since it sets the contexts and frame size the others divide by;
// stream_finish pads and commits the tail without waiting for look-ahead. Frame and sample
// positions count from the start of the stream, with pcm_start giving the position of the buffer's
// first sample.
constexpr char kOwner[] = "moonshine_streaming";
constexpr int32_t kSampleRate = 16000;

// Callers pass the frame count their graph covers and their own __LINE__, so the line in the plan
// is the call site's and not this helper's.
StepPlan plan_of(const MoonshineStreamingModel &m, size_t floor_mib, int64_t extent, int32_t line) {
    return family_step_plan(moonshine_streaming_graph_nodes(m.hp), floor_mib, kOwner, extent, line);
}

// The arch comparison comes before the cast, so a session of another family yields null. The hooks
// rely on this check before they cast the session itself.
const MoonshineStreamingModel *model_of(const auralith_session *s) {
    if (!s || !s->model || s->model->arch != &moonshine_streaming_ops) return nullptr;
    const auto *m = static_cast<const MoonshineStreamingModel *>(s->model);
    return m->backends.backends.empty() ? nullptr : m;
}

// The interval in milliseconds, or a refusal.
auralith_status check_params(const auralith_session *session, const auralith_stream_params *params,
                             int32_t &interval_ms) {
    if (!model_of(session)) return AURALITH_STATUS_INVALID_ARGUMENT;
    const void *ext = params ? params->ext : nullptr;
    if (auralith_status st = check_ext_record(ext, kStreamTag, sizeof(MoonshineStreamingStreamExt))) return st;
    interval_ms = 240;
    if (ext) {
        MoonshineStreamingStreamExt e;
        // The record arrives as an untyped pointer, so it is copied out once its tag and size have
        // passed the check. An interval of -1 keeps the default of 240, 0 is accepted and later
        // becomes one frame, and anything below -1 is refused.
        std::memcpy(&e, ext, sizeof e);
        if (e.decode_interval_ms < -1) return AURALITH_STATUS_INVALID_ARGUMENT;
        if (e.decode_interval_ms >= 0) interval_ms = e.decode_interval_ms;
    }
    return AURALITH_STATUS_OK;
}

// A null update is allowed and skipped. Each millisecond figure is truncated on its own, so
// committed_ms and pending_ms may add up to one less than audio_ms: 1500 us received with 600 us
// committed gives 1, 0 and 0.
void fill_update(const MoonshineStreamingSession &s, auralith_stream_update *u, bool changed) {
    if (!u) return;
    u->changed = changed ? 1 : 0;
    u->revision = s.stream_revision;
    u->audio_ms = s.stream_received_us / 1000;
    u->committed_ms = s.stream_committed_us / 1000;
    u->pending_ms = (s.stream_received_us - s.stream_committed_us) / 1000;
}

// Resets the buffers and frame counts only; the transcript, clocks, revision and stable counts are
// left to the caller. Each layer gets an empty vector because flush refuses to run unless there is
// one per decoder layer.
void clear_stream(MoonshineStreamingSession &s, int32_t layers) {
    s.pcm.clear();
    s.pcm_start = 0;
    s.received = 0;
    s.cross_k_host.assign(size_t(layers), {});
    s.cross_v_host.assign(size_t(layers), {});
    s.committed_frames = s.decoded_frames = 0;
    s.limit_reached = false;
    s.hypotheses.clear();
}

// Once P frames are committed, later audio is ignored.
void check_frame_limit(MoonshineStreamingSession &s, const MoonshineStreamingModel &m) {
    const int32_t p = m.hp.max_position_embeddings;
    if (s.limit_reached || s.committed_frames < p) return;
    s.limit_reached = true;
    s.truncated = true;
    auralith_log(AURALITH_LOG_WARN,
                 "moonshine_streaming stream: input reached the model's %d-frame limit (%.1f s of audio); later audio "
                 "is ignored and the transcript ends there. See auralith_capabilities.max_audio_ms.",
                 p, double(m.caps.max_audio_ms) / 1000.0);
    // pcm_start moves past the dropped samples so that it still marks the end of the stored audio;
    // stream_finish reads a non-zero pcm_start with an empty buffer as a stream that had audio.
    // The swap releases the memory, which clear() would keep.
    s.pcm_start += int64_t(s.pcm.size());
    std::vector<float>().swap(s.pcm);
}

// Encodes frames [a, b) (with the stem's context before a) and commits [c, d).
auralith_status flush(MoonshineStreamingSession &s, const MoonshineStreamingModel &m, int32_t a, int32_t b, int32_t c,
                      int32_t d) {
    // c < d means a call must commit at least one frame, and the committed range has to lie inside
    // the encoded window.
    if (!(0 <= a && a <= c && c < d && d <= b)) return AURALITH_STATUS_INVALID_ARGUMENT;
    const int64_t f = s.samples_per_frame;
    // The extra frames before a are clipped at the start of the stream. With a = 34 and a context
    // of 4 the window starts at frame 30; with a = 2 it starts at 0.
    const int32_t a2 = a - std::min(kConvContext, a);
    const int64_t start = f * a2;
    if (start < s.pcm_start) {
        return log_fail(AURALITH_STATUS_GGUF_LOAD_ERROR,
                        "moonshine_streaming flush: slice underruns trimmed PCM (slice_start_abs=%lld, pcm_start=%lld)",
                        (long long)start, (long long)s.pcm_start);
    }
    const int64_t n = f * (b - a2);
    // The buffer must reach absolute sample f * b, which is why pcm_start is subtracted before
    // comparing with its size.
    if (int64_t(s.pcm.size()) < f * b - s.pcm_start || n <= 0 || n % m.hp.frame_len != 0)
        return AURALITH_STATUS_INVALID_ARGUMENT;
    std::vector<float> frames;
    int32_t t = 0;
    if (auralith_status st = encode_window(s, m, s.pcm.data() + (start - s.pcm_start), n, false, frames, t)) return st;
    if (t != b - a2) {
        return log_fail(AURALITH_STATUS_GGUF_LOAD_ERROR,
                        "moonshine_streaming flush: slice T_enc mismatch (got %d, expected %d)", t, b - a2);
    }
    const size_t e = size_t(m.hp.enc_d_model);
    // Only the committed frames are kept, the rest being context. For a window starting at a2 = 30
    // with c = 50 and d = 56, that is window frames 20 to 25, each enc_d_model floats long.
    const std::vector<float> kept(frames.begin() + ptrdiff_t(size_t(c - a2) * e),
                                  frames.begin() + ptrdiff_t(size_t(d - a2) * e));
    std::vector<float> adapted;
    // The kept rows are numbered from zero again, so c is passed along to give the absolute index
    // of the first one.
    if (auralith_status st = run_adapter(s, m, kept, d - c, c, false, adapted)) return st;
    const size_t dd = size_t(m.hp.dec_d_model);
    if (adapted.size() != dd * size_t(d - c)) return AURALITH_STATUS_GGUF_LOAD_ERROR;
    if (abort_requested(&s)) return AURALITH_STATUS_ABORTED;
    const size_t layers = m.w.dec_layers.size();
    if (s.cross_k_host.size() != layers || s.cross_v_host.size() != layers) {
        return log_fail(
            AURALITH_STATUS_INVALID_ARGUMENT,
            "moonshine_streaming cross_kv_proj: per-layer buffer size mismatch (got K=%zu V=%zu, expected %d)",
            s.cross_k_host.size(), s.cross_v_host.size(), int(layers));
    }
    const StepMessages msg{"moonshine_streaming cross_kv_proj: compute context allocation failed — out of memory.",
                           "moonshine_streaming: ggml_backend_sched_new failed", "",
                           "moonshine_streaming cross_kv_proj: graph allocation failed — out of memory.",
                           "moonshine_streaming cross_kv_proj: compute failed"};
    MoonshineStreamingProjGraph pg;
    const auto build = [&](ggml_context *ctx) {
        s.enc_out = nullptr;
        pg = moonshine_streaming_cross_kv_proj_graph(ctx, m.w, m.hp, d - c);
        return pg.graph;
    };
    const auto upload = [&] { ggml_backend_tensor_set(pg.in, adapted.data(), 0, adapted.size() * sizeof(float)); };
    const int64_t t0 = ggml_time_us();
    if (auralith_status st = graph_step(s, m.backends, plan_of(m, 8, d - c, __LINE__), msg, build, upload)) return st;
    // The rows are appended only after every step that can fail has succeeded, and
    // committed_frames is advanced last. Each layer's K and V vectors therefore hold dec_d_model *
    // committed_frames floats, and a failed flush can be repeated over the same frames without
    // duplicating rows.
    for (size_t l = 0; l < layers; ++l) {
        for (auto [out, host] : {std::pair{pg.k[l], &s.cross_k_host[l]}, std::pair{pg.v[l], &s.cross_v_host[l]}}) {
            const size_t at = host->size();
            host->resize(at + dd * size_t(d - c));
            ggml_backend_tensor_get(out, host->data() + at, 0, dd * size_t(d - c) * sizeof(float));
        }
    }
    s.t_decoder_us += ggml_time_us() - t0;
    s.committed_frames = d;
    return AURALITH_STATUS_OK;
}

// The host cross rows into the cache, then a decode of the whole transcript.
auralith_status cross_kv_commit(MoonshineStreamingSession &s, const MoonshineStreamingModel &m, bool quiet) {
    const int32_t t = s.committed_frames;
    if (t <= 0) return AURALITH_STATUS_INVALID_ARGUMENT;
    s.tokens.clear();
    s.words.clear();
    s.segments.clear();
    s.text.clear();
    s.raw_text.clear();
    s.code = 0;
    s.has_result = false;
    if (auralith_status st = moonshine_streaming_ensure_kv(s, m, t)) return st;
    if (abort_requested(&s)) return AURALITH_STATUS_ABORTED;
    const size_t layers = m.w.dec_layers.size(), want = size_t(m.hp.dec_d_model) * size_t(t);
    if (s.cross_k_host.size() != layers || s.cross_v_host.size() != layers) return AURALITH_STATUS_INVALID_ARGUMENT;
    // Every layer must hold exactly t frames, because the upload below copies that many floats
    // from each vector without looking at its size.
    for (size_t l = 0; l < layers; ++l) {
        if (s.cross_k_host[l].size() != want || s.cross_v_host[l].size() != want) {
            return log_fail(AURALITH_STATUS_INVALID_ARGUMENT,
                            "moonshine_streaming cross_kv_commit: layer %d size mismatch (K=%zu V=%zu, expected %zu)",
                            int(l), s.cross_k_host[l].size(), s.cross_v_host[l].size(), want);
        }
    }
    const StepMessages msg{"moonshine_streaming cross_kv_commit: compute context allocation failed — out of memory.",
                           "moonshine_streaming: ggml_backend_sched_new failed", "",
                           "moonshine_streaming cross_kv_commit: graph allocation failed — out of memory.",
                           "moonshine_streaming cross_kv_commit: compute failed"};
    MoonshineStreamingCommitGraph cg;
    const auto build = [&](ggml_context *ctx) {
        s.enc_out = nullptr;
        cg = moonshine_streaming_cross_kv_commit_graph(ctx, m.hp, s.kv, t);
        return cg.graph;
    };
    const auto upload = [&] {
        for (size_t l = 0; l < layers; ++l) {
            ggml_backend_tensor_set(cg.k_in[l], s.cross_k_host[l].data(), 0, want * sizeof(float));
            ggml_backend_tensor_set(cg.v_in[l], s.cross_v_host[l].data(), 0, want * sizeof(float));
        }
    };
    const int64_t t0 = ggml_time_us();
    if (auralith_status st = graph_step(s, m.backends, plan_of(m, 8, t, __LINE__), msg, build, upload)) return st;
    // Set between the upload and the decode: the cross rows are in the cache from here on, even if
    // the decode then fails.
    s.kv.cross_ready = true;
    s.t_decoder_us += ggml_time_us() - t0;
    if (auralith_status st = moonshine_streaming_decode(s, m, t, quiet)) return st;
    // Reasserted after the decode, so that a stream cut at the frame limit stays marked as
    // truncated whatever the decode reported.
    if (s.limit_reached) s.truncated = true;
    s.decoded_frames = t;
    return AURALITH_STATUS_OK;
}

// The stable prefix over the latest decodes; it never shrinks within a stream.
void update_hypotheses(MoonshineStreamingSession &s) {
    std::vector<int32_t> ids;
    for (const TokenItem &t : s.tokens) ids.push_back(t.id);
    const int32_t stable = moonshine_streaming_stable_prefix(s.hypotheses, std::move(ids), s.stream_agreement);
    s.stable_token_count = std::max(s.stable_token_count, stable);
}

// Multiplying before dividing keeps the fraction of a millisecond: 8000 samples give 500000 us,
// and a single sample gives 62.
int64_t samples_us(int64_t n) { return n * 1000000 / kSampleRate; }

}  // namespace

// Counts the leading tokens shared by the last h decodes, where h is the agreement, or 3 when that
// is zero or negative. Until h decodes exist the answer is 0. For [5, 8, 2], [5, 8, 4] and [5, 8,
// 4, 9] with h = 3, the oldest matches itself for 3 tokens and the others for 2, so the result is
// 2.
int32_t moonshine_streaming_stable_prefix(std::deque<std::vector<int32_t>> &hypotheses, std::vector<int32_t> ids,
                                          int32_t agreement) {
    const size_t h = agreement > 0 ? size_t(agreement) : 3;
    // With an agreement of one, a single decode is enough: all its tokens count and the history is
    // left untouched.
    if (h == 1) return int32_t(ids.size());
    hypotheses.push_back(std::move(ids));
    while (hypotheses.size() > h) hypotheses.pop_front();
    if (hypotheses.size() < h) return 0;
    const std::vector<int32_t> &oldest = hypotheses.front();
    size_t stable = oldest.size();
    for (const std::vector<int32_t> &x : hypotheses) {
        size_t k = 0;
        while (k < x.size() && k < oldest.size() && x[k] == oldest[k]) ++k;
        stable = std::min(stable, k);
    }
    return int32_t(stable);
}

// Validates with the same check as stream_begin and discards the interval, leaving the session
// unchanged.
auralith_status stream_info(auralith_session *session, const void *, const auralith_stream_params *params) {
    int32_t interval = 0;
    return check_params(session, params, interval);
}

auralith_status stream_begin(auralith_session *session, const auralith_run_params *,
                             const auralith_stream_params *params) {
    int32_t interval_ms = 0;
    if (auralith_status st = check_params(session, params, interval_ms)) return st;
    auto &s = static_cast<MoonshineStreamingSession &>(*session);
    const MoonshineStreamingModel &m = *model_of(session);
    debug_dump_enabled();
    // A stream starts afresh: no result, and its clocks, revision and stable counts from zero.
    clear_result(&s);
    clear_stream(s, m.hp.dec_n_layers);
    s.left_context = moonshine_streaming_left_context(m.hp);
    s.right_context = moonshine_streaming_right_context(m.hp);
    // One encoder frame covers four pieces of frame_len samples; with a frame_len of 80 that is
    // 320 samples, or 20 ms. The other hooks use this value to turn frame indices into sample
    // positions.
    s.samples_per_frame = 4 * m.hp.frame_len;
    const int64_t f = s.samples_per_frame > 0 ? s.samples_per_frame : 1;
    const int64_t per = int64_t(interval_ms) * kSampleRate;
    // Rounds the interval up to whole frames, with a minimum of one. At 320 samples per frame, 240
    // ms is 3840000 / 320000 = 12 frames and 250 ms becomes 13, while 0 ms means a decode whenever
    // new frames are committed.
    s.decode_interval_frames = int32_t(std::max<int64_t>(1, (per + f * 1000 - 1) / (f * 1000)));
    s.t_features_us = s.t_encoder_us = s.t_decoder_us = 0;
    s.kv.used = s.kv.n_past = 0;
    // Cross rows left in the cache by an earlier run must not count as this stream's;
    // cross_kv_commit sets the flag again after its own upload.
    s.kv.cross_ready = false;
    s.begun = true;
    return AURALITH_STATUS_OK;
}

auralith_status stream_feed(auralith_session *session, const float *samples, int n, auralith_stream_update *update) {
    const MoonshineStreamingModel *mp = model_of(session);
    if (!mp) return AURALITH_STATUS_INVALID_ARGUMENT;
    auto &s = static_cast<MoonshineStreamingSession &>(*session);
    if (!s.begun || n < 0 || (n > 0 && !samples)) return AURALITH_STATUS_INVALID_ARGUMENT;
    const MoonshineStreamingModel &m = *mp;
    // Checked before the samples are counted or stored, so a feed aborted here has changed nothing
    // and its audio is not part of the stream.
    if (abort_requested(&s)) return AURALITH_STATUS_ABORTED;
    // From the samples counted since the begin: the pieces' rounding does not add up.
    s.received += n;
    s.stream_received_us = samples_us(s.received);
    if (s.limit_reached) {
        // Ignored audio is reported as committed, which keeps pending_ms at zero instead of
        // letting it grow for the rest of the stream.
        s.stream_committed_us = s.stream_received_us;
        fill_update(s, update, false);
        return AURALITH_STATUS_OK;
    }
    s.pcm.insert(s.pcm.end(), samples, samples + n);
    const int64_t f = s.samples_per_frame;
    // A frame can be committed only when its look-ahead is present too. With 320 samples per frame
    // and a right context of 4, 3200 samples make 10 whole frames and a target of 6. Early in a
    // stream the value may be negative, and then nothing is flushed.
    const int64_t whole = (s.pcm_start + int64_t(s.pcm.size())) / f - s.right_context;
    const int32_t target = int32_t(std::min<int64_t>(whole, m.hp.max_position_embeddings));
    bool changed = false;
    if (s.committed_frames < target) {
        if (auralith_status st = flush(s, m, std::max(s.committed_frames - s.left_context, 0), target + s.right_context,
                                       s.committed_frames, target))
            return st;
        check_frame_limit(s, m);
        s.stream_committed_us = samples_us(f * s.committed_frames);
        // This is where the next flush will start reading: its left context plus the stem's
        // context before the first uncommitted frame. Keeping fewer samples would make that flush
        // fail its check against pcm_start.
        const int64_t keep = int64_t(std::max(s.committed_frames - s.left_context - kConvContext, 0)) * f;
        // The second test keeps the erase within the buffer. After the frame limit pcm_start
        // already lies beyond keep, so the first test skips the trim.
        if (s.pcm_start < keep && keep - s.pcm_start < int64_t(s.pcm.size())) {
            s.pcm.erase(s.pcm.begin(), s.pcm.begin() + ptrdiff_t(keep - s.pcm_start));
            s.pcm_start = keep;
        }
        if (s.committed_frames - s.decoded_frames >= s.decode_interval_frames &&
            s.decoded_frames < s.committed_frames) {
            // The text has to be copied first because cross_kv_commit clears it. The revision goes
            // up only when the new decode reads differently.
            const std::string before = s.text;
            if (auralith_status st = cross_kv_commit(s, m, true)) return st;
            update_hypotheses(s);
            if (s.text != before) {
                ++s.stream_revision;
                changed = true;
            }
        }
    }
    fill_update(s, update, changed);
    return AURALITH_STATUS_OK;
}

auralith_status stream_finish(auralith_session *session, auralith_stream_update *update) {
    const MoonshineStreamingModel *mp = model_of(session);
    if (!mp) return AURALITH_STATUS_INVALID_ARGUMENT;
    auto &s = static_cast<MoonshineStreamingSession &>(*session);
    if (!s.begun) return AURALITH_STATUS_INVALID_ARGUMENT;
    const MoonshineStreamingModel &m = *mp;
    const int32_t p = m.hp.max_position_embeddings;
    // A failed finish still fills in the update, with changed telling whether a result exists at
    // that point.
    const auto fail = [&](auralith_status st) {
        fill_update(s, update, s.has_result);
        return st;
    };
    // The buffer is also empty after the frame limit, so pcm_start is tested as well; otherwise
    // such a stream could miss its last decode.
    if (!s.pcm.empty() || s.pcm_start != 0) {
        const int64_t l = m.hp.frame_len;
        // Pads with silence up to a whole number of frame_len pieces, which can complete the last
        // frame. With a frame_len of 80, 1250 samples become 1280, which is 4 frames of 320 where
        // there were 3.
        s.pcm.resize(size_t((int64_t(s.pcm.size()) + l - 1) / l * l), 0.0f);
        const int64_t e64 = (s.pcm_start + int64_t(s.pcm.size())) / s.samples_per_frame;
        const int32_t e = int32_t(std::min<int64_t>(e64, INT32_MAX)), mm = std::min(e, p);
        if (s.committed_frames < mm) {
            if (auralith_status st = flush(s, m, std::max(s.committed_frames - s.left_context, 0),
                                           std::min(e, mm + s.right_context), s.committed_frames, mm))
                return fail(st);
        }
        // Audio of exactly p frames fits and is not reported as cut; only a longer stream is.
        if (e > p) check_frame_limit(s, m);
        if (s.committed_frames > 0) {
            // A feed may already have decoded all committed frames, and its transcript is then
            // reused. That decode ran with quiet set, so its warning is given here; the frame
            // limit has logged its own, so it is left out unless the output also repeated.
            if (s.decoded_frames >= s.committed_frames && s.has_result) {
                if (s.truncated && (s.repetition || !s.limit_reached)) {
                    auralith_log(
                        AURALITH_LOG_WARN,
                        "moonshine_streaming stream: the final transcript %s before end-of-stream; it may be "
                        "incomplete.",
                        s.repetition ? "stopped when the output began repeating" : "reached the generation budget");
                }
            } else if (auralith_status st = cross_kv_commit(s, m, false)) {
                return fail(st);
            }
        }
    }
    // No audio is pending after the end, and the last transcript is final, so all its tokens,
    // segments and words are stable regardless of agreement.
    s.stream_committed_us = s.stream_received_us;
    s.stable_token_count = int32_t(s.tokens.size());
    s.stable_segment_count = int32_t(s.segments.size());
    s.stable_word_count = int32_t(s.words.size());
    s.hypotheses.clear();
    // The revision follows `changed`: a stream that decoded nothing reports no change.
    if (s.has_result) ++s.stream_revision;
    fill_update(s, update, s.has_result);
    return AURALITH_STATUS_OK;
}

// Clearing begun makes feed and finish refuse the session until the next stream_begin. The
// transcript fields are not touched here; stream_begin clears them.
void stream_reset(auralith_session *session) {
    const MoonshineStreamingModel *m = model_of(session);
    if (!m) return;
    auto &s = static_cast<MoonshineStreamingSession &>(*session);
    clear_stream(s, m->hp.dec_n_layers);
    s.begun = false;
    s.stream_state = 0;
}

}  // namespace auralith::moonshine_streaming
