// Multi-talker transcription: the diarizer's pass on the chunk grid, the
// active speakers, the offline road (one supervised pass per speaker, times
// mapped back through the kept frames), the default road (each speaker's own
// stream state swapped into the session chunk by chunk), the merge by start
// time and the speaker turns.
#include "parakeet_multitalker.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <memory>
#include <numeric>
#include <utility>

#include "ggml-backend.h"
#include "ggml.h"
#include "parakeet.h"
#include "parakeet_assemble.h"
#include "parakeet_decoder.h"
#include "parakeet_stream.h"
#include "runtime/backend_set.h"
#include "runtime/debug_dump.h"
#include "runtime/env.h"
#include "runtime/graph_step.h"
#include "runtime/log.h"

namespace auralith::parakeet {
namespace {

#ifdef AURALITH_TEST_SEAMS
// The slot is a function-local static, so it exists from first use and is shared by the whole
// process; run_multitalker runs its content in place of the real diarizer pass whenever it tests
// true.
ScriptedDiarizer &scripted_diarizer() {
    static ScriptedDiarizer d;
    return d;
}
#endif

// The diarizer's buffers and lengths: its cache rule is tuned for this
// window whatever the file's own streaming keys say.
constexpr int32_t kDiarizerWindow = 188;
// The widest chunk the roads step by, so that chunk arithmetic stays in int32.
constexpr int64_t kMaxChunkFrames = int64_t(1) << 20;

// Owns the diarizer's scheduler for the length of run_multitalker, so that each early return frees
// it. A null scheduler means none was made, and nothing is freed.
struct SchedHolder {
    ggml_backend_sched_t sched = nullptr;
    ~SchedHolder() {
        if (sched) ggml_backend_sched_free(sched);
    }
};

// One speaker's copy of every per-stream part of the session's cache-aware
// state, with what the road keeps of that speaker.
struct SpeakerStreamState {
    // Copying is barred because the destructor releases raw ggml contexts and buffers, and two
    // copies would release the same ones twice.
    SpeakerStreamState() = default;
    SpeakerStreamState(const SpeakerStreamState &) = delete;
    SpeakerStreamState &operator=(const SpeakerStreamState &) = delete;
    // Releases whatever the state holds at that moment, so the speaker's parts must have been
    // swapped back out of the session first; speaker_chunk_step does this on failure too.
    ~SpeakerStreamState() {
        release_buffer_and_ctx(cache_buffer, cache_ctx);
        release_buffer_and_ctx(pos_cache_buffer, pos_cache_ctx);
    }

    // Zero-based column in the diarizer's activity; the results and turns report it as column + 1.
    int32_t column = 0;
    // False until the speaker's first processed chunk has built its caches and reset its
    // predictor.
    bool started = false;
    // One value per diarizer frame of the whole recording, copied out of the activity matrix so
    // that a chunk's supervision is one contiguous slice.
    std::vector<float> activity, background;
    // Entry i is the recording's frame for the i-th frame of this speaker's own stream. The two
    // differ as soon as a chunk is skipped for the speaker, since its stream does not advance
    // then.
    std::vector<int32_t> frame_map;

    // From here down each member pairs with a session member of the same name and is exchanged by
    // swap_stream_state. A per-stream part added here but not there would leak from one speaker
    // into the next.
    ggml_context *cache_ctx = nullptr;
    ggml_backend_buffer_t cache_buffer = nullptr;
    std::vector<ggml_tensor *> cache_tensors;
    bool caches_ready = false;
    ggml_context *pos_cache_ctx = nullptr;
    ggml_backend_buffer_t pos_cache_buffer = nullptr;
    std::vector<ggml_tensor *> pos_cache_tensors;
    int32_t pos_cache_len = -1;
    int32_t cache_valid = 0;
    int32_t stream_left = 0, stream_right = 0;
    int32_t chunk_index = 0;
    int64_t mel_consumed = 0;
    int64_t frame_offset = 0;
    PredictorState pred_state;
    int32_t pred_last_token = -1;
    int32_t pred_counter = 0;
    bool pred_fresh = false;
    std::vector<TdtToken> emitted;
};

// Exchanges the speaker's stream parts with the session's; its own inverse.
void swap_stream_state(ParakeetSession &s, SpeakerStreamState &t) {
    using std::swap;
    // Contexts and buffers are exchanged as handles, without copying tensor data. The context, its
    // buffer and its tensor list must change sides together, because the tensors belong to that
    // context.
    swap(s.cache_ctx, t.cache_ctx);
    swap(s.cache_buffer, t.cache_buffer);
    swap(s.cache_tensors, t.cache_tensors);
    swap(s.caches_ready, t.caches_ready);
    swap(s.pos_cache_ctx, t.pos_cache_ctx);
    swap(s.pos_cache_buffer, t.pos_cache_buffer);
    swap(s.pos_cache_tensors, t.pos_cache_tensors);
    swap(s.pos_cache_len, t.pos_cache_len);
    swap(s.cache_valid, t.cache_valid);
    swap(s.stream_left, t.stream_left);
    swap(s.stream_right, t.stream_right);
    swap(s.chunk_index, t.chunk_index);
    swap(s.mel_consumed, t.mel_consumed);
    swap(s.frame_offset, t.frame_offset);
    swap(s.pred_state, t.pred_state);
    swap(s.pred_last_token, t.pred_last_token);
    swap(s.pred_counter, t.pred_counter);
    swap(s.pred_fresh, t.pred_fresh);
    // The tokens travel with the speaker too, so each list grows over the chunks without mixing
    // with another speaker's.
    swap(s.emitted, t.emitted);
}

// The speakers' states of one road. The session's kept chunk graph may read
// a speaker's caches: it goes before they do.
struct SpeakerStates {
    explicit SpeakerStates(ParakeetSession &session) : s(session) {}
    // A destructor's body runs before the members are destroyed, so the chunk graph is cleared
    // here while the caches in the list are still allocated.
    ~SpeakerStates() {
        if (s.stream_chunk) s.stream_chunk->clear();
    }
    SpeakerStates(const SpeakerStates &) = delete;
    SpeakerStates &operator=(const SpeakerStates &) = delete;
    ParakeetSession &s;
    // Held by pointer because a state can be neither copied nor moved, which a growing vector of
    // plain values would need.
    std::vector<std::unique_ptr<SpeakerStreamState>> list;
};

// The variable is read once, at the first call; changing it later has no effect in the same
// process.
bool ref_bg_compat() {
    static const bool on = env_str("AURALITH_MULTITALKER_REF_BG_COMPAT") != nullptr;
    return on;
}

// Each speaker's result is assembled at AUTO whatever the caller asked for, since the merge works
// on segments with their word and token ranges. The caller's own granularity is applied at the end
// of run_multitalker.
auralith_run_params with_auto_timestamps(const auralith_run_params &params) {
    auralith_run_params p = params;
    p.timestamps = AURALITH_TIMESTAMPS_AUTO;
    return p;
}

}  // namespace

#ifdef AURALITH_TEST_SEAMS
void set_scripted_diarizer_for_test(ScriptedDiarizer diarizer) { scripted_diarizer() = std::move(diarizer); }
#endif

// Returns -1 for an unknown column or an empty range, below any probability, so that such a window
// reads as silent. The range is half-open and is clipped to the rows present, so callers may pass
// windows that reach over either end.
float ActivityView::peak(int32_t s, int32_t from, int32_t to) const {
    float best = -1.0f;
    from = std::max(from, 0);
    to = std::min(to, frames);
    if (s < 0 || s >= speakers) return best;
    for (int32_t f = from; f < to; ++f) best = std::max(best, at(f, s));
    return best;
}

// One frame strictly above the threshold is enough. Columns come out in ascending order, which
// also fixes the order of the speaker results and so the winner of ties in the merge.
std::vector<int32_t> active_speakers(const ActivityView &a) {
    std::vector<int32_t> out;
    for (int32_t s = 0; s < a.speakers; ++s)
        if (a.peak(s, 0, a.frames) > kSpeakerActive) out.push_back(s);
    return out;
}

// Gives 1 for each frame in which some active speaker other than self is above the threshold, else
// 0. With active {0, 2} and self 0, a frame where only column 2 talks gives 1, and one where only
// column 0 talks gives 0.
std::vector<float> background_activity(const ActivityView &a, const std::vector<int32_t> &active, int32_t self) {
    std::vector<float> bg(size_t(std::max(a.frames, 0)), 0.0f);
    for (int32_t f = 0; f < a.frames; ++f) {
        for (int32_t o : active) {
            if (o != self && a.at(f, o) > kSpeakerActive) {
                bg[size_t(f)] = 1.0f;
                break;
            }
        }
    }
    return bg;
}

// Keeps a whole chunk when the speaker talks in it or in the chunk before it. With 10 frames,
// chunks of 4 and speech only at frame 5, chunk [0,4) is dropped, [4,8) is kept for its own speech
// and [8,10) for its neighbour's, giving 4 to 9 and then 10.
std::vector<int32_t> kept_frames(const ActivityView &a, int32_t s, int32_t chunk) {
    std::vector<int32_t> kept;
    if (chunk < 1 || a.frames < 1) return kept;
    const int32_t used = a.frames;
    // Rounds up, so that a partial last chunk counts: 10 frames in chunks of 4 make 3. The sum is
    // taken in 64 bits because it can pass the int32 range.
    const int32_t n_chunks = int32_t((int64_t(used) + chunk - 1) / chunk);
    for (int32_t k = 0; k < n_chunks; ++k) {
        const int32_t c = int32_t(int64_t(k) * chunk);
        const int32_t end = int32_t(std::min<int64_t>(used, int64_t(c) + chunk));
        if (a.peak(s, std::max(c - chunk, 0), end) <= kSpeakerActive) continue;
        for (int32_t f = c; f < end; ++f) kept.push_back(f);
        // A kept last chunk also adds the index one past the final activity row, so readers of the
        // list must allow for an entry equal to a.frames.
        if (k == n_chunks - 1) kept.push_back(end);
    }
    return kept;
}

// The times come in on a shortened time line holding only the kept frames, F milliseconds each.
// Dividing by F gives a position in kept, whose entry is the frame in the recording. Results snap
// to frame edges.
void remap_kept_times(std::vector<TokenItem> &tokens, std::vector<WordItem> &words, std::vector<SegmentItem> &segments,
                      const std::vector<int32_t> &kept, int64_t F) {
    // Without a whole millisecond per frame there is no frame to find.
    if (kept.empty() || F < 1) return;
    const int64_t last = int64_t(kept.size()) - 1;
    // With F = 80 and kept {4, 5, 6}, a start of 100 falls in position 1 and becomes 5 * 80 = 400.
    // Times past the kept frames use the last one.
    auto start = [&](int64_t t) {
        const int64_t i = t < 1 ? 0 : std::min(t / F, last);
        return F * kept[size_t(i)];
    };
    // An end is exclusive, so one lying on a frame edge belongs to the frame before it; hence the
    // minus 1. With F = 80 and kept {4, 5, 6}, an end of 160 gives position 1 and becomes (5 + 1)
    // * 80 = 480.
    auto end = [&](int64_t t) {
        const int64_t i = t <= 1 ? 0 : std::min((t - 1) / F, last);
        return F * (int64_t(kept[size_t(i)]) + 1);
    };
    for (TokenItem &t : tokens) {
        t.t0_ms = start(t.t0_ms);
        t.t1_ms = end(t.t1_ms);
    }
    for (WordItem &w : words) {
        w.t0_ms = start(w.t0_ms);
        w.t1_ms = end(w.t1_ms);
    }
    for (SegmentItem &g : segments) {
        g.t0_ms = start(g.t0_ms);
        g.t1_ms = end(g.t1_ms);
    }
}

// Each unbroken run of frames above the threshold becomes one turn, with no smoothing and no least
// length. Turns are appended column by column, so they are in time order within a speaker but not
// across speakers.
void turns_from_activity(const ActivityView &a, std::vector<SpeakerTurnItem> &turns, double frame_ms) {
    for (int32_t s = 0; s < a.speakers; ++s) {
        int32_t f = 0;
        while (f < a.frames) {
            if (a.at(f, s) <= kSpeakerActive) {
                ++f;
                continue;
            }
            const int32_t first = f;
            while (f < a.frames && a.at(f, s) > kSpeakerActive) ++f;
            SpeakerTurnItem t;
            t.t0_ms = round_half_away(double(first) * frame_ms);
            // Here f is one past the run's last frame, which makes the end exclusive: frames 3 to
            // 5 at 80 ms give 240 to 480.
            t.t1_ms = round_half_away(double(f) * frame_ms);
            t.speaker = s + 1;
            // No score is worked out for a run, and NaN cannot be mistaken for a real one.
            t.score = std::numeric_limits<float>::quiet_NaN();
            turns.push_back(t);
        }
    }
}

// Moves one speaker's result out of the session, so that the session can be reused for the next
// speaker.
void take_result(auralith_session &s, SpeakerResult &r) {
    r.tokens = std::move(s.tokens);
    r.words = std::move(s.words);
    r.segments = std::move(s.segments);
    r.text = std::move(s.text);
    r.raw_text = std::move(s.raw_text);
    // A moved-from container is valid but its content is unspecified, so it is emptied explicitly.
    s.tokens.clear();
    s.words.clear();
    s.segments.clear();
    s.text.clear();
    s.raw_text.clear();
}

// Interleaves the segments of all speakers by start time and rebuilds the session's lists in that
// order, renumbering the links between tokens, words and segments. The speakers' results must
// already have been taken out of the session, because its result is cleared first.
void merge_speaker_results(auralith_session &s, std::vector<SpeakerResult> &results) {
    clear_result(&s);
    // Each pair is (index into results, index of a segment in that result), so the sort moves
    // small keys and leaves the segments in place.
    std::vector<std::pair<size_t, size_t>> pairs;
    for (size_t r = 0; r < results.size(); ++r)
        for (size_t i = 0; i < results[r].segments.size(); ++i) pairs.emplace_back(r, i);
    // Stability matters for equal starts: they keep the order of the results, and within one
    // speaker the order of its segments.
    std::stable_sort(pairs.begin(), pairs.end(), [&](const auto &x, const auto &y) {
        return results[x.first].segments[x.second].t0_ms < results[y.first].segments[y.second].t0_ms;
    });
    for (const auto &[r, i] : pairs) {
        const SpeakerResult &sr = results[r];
        const SegmentItem &seg = sr.segments[i];
        // The sizes before this segment is appended are the new indices of its first word, its
        // first token and the segment itself.
        const int32_t W = int32_t(s.words.size()), K = int32_t(s.tokens.size()), S = int32_t(s.segments.size());
        // Ranges are clipped to what the speaker's result holds.
        const size_t t0 = std::min(size_t(std::max(seg.first_token, 0)), sr.tokens.size());
        const size_t t1 = std::min(t0 + size_t(std::max(seg.n_tokens, 0)), sr.tokens.size());
        const size_t w0 = std::min(size_t(std::max(seg.first_word, 0)), sr.words.size());
        const size_t w1 = std::min(w0 + size_t(std::max(seg.n_words, 0)), sr.words.size());
        for (size_t k = t0; k < t1; ++k) {
            TokenItem t = sr.tokens[k];
            t.segment = S;
            // Indices are rebased from the speaker's lists to the merged ones: with W = 10 and a
            // segment whose first word was 4, word 6 becomes 12. A negative index means no word
            // and stays as it is.
            if (t.word >= 0) t.word = W + (t.word - seg.first_word);
            s.tokens.push_back(std::move(t));
        }
        for (size_t k = w0; k < w1; ++k) {
            WordItem w = sr.words[k];
            w.segment = S;
            w.first_token = K + (w.first_token - seg.first_token);
            s.words.push_back(std::move(w));
        }
        SegmentItem out = seg;
        out.first_word = W;
        // The counts come from the clipped ranges, so they match what was really appended.
        out.n_words = int32_t(w1 - w0);
        out.first_token = K;
        out.n_tokens = int32_t(t1 - t0);
        out.speaker = sr.column + 1;
        s.segments.push_back(std::move(out));
        if (!seg.text.empty()) {
            if (!s.text.empty()) s.text += ' ';
            s.text += seg.text;
        }
        // Raw text exists per speaker and not per segment, so it is added once, at the place of
        // the speaker's first segment.
        if (i == 0 && !sr.raw_text.empty()) {
            if (!s.raw_text.empty()) s.raw_text += ' ';
            s.raw_text += sr.raw_text;
        }
    }
}

// Starts from the diarizer's own stream configuration and overrides what must follow the speech
// encoder. Both sides then step by the same chunks, and activity row k * (R + 1) is the first row
// of chunk k, which multitalker_stream_decode relies on.
SortformerStreamConfig multitalker_diarizer_config(const SortformerDiarizer &d, const ParakeetHParams &hp) {
    SortformerStreamConfig c;
    sortformer_stream_config(c, d.shp, 0);
    const int32_t R = hp.att_context_right;
    c.chunk_len = R + 1;
    c.left_context = 0;
    c.right_context = 0;
    c.fifo_len = kDiarizerWindow;
    c.spkcache_len = kDiarizerWindow;
    c.spkcache_update_period = kDiarizerWindow;
    // The same first-chunk length, repeated lead and dropped frames as in multitalker_chunks; a
    // change to one must be made in the other.
    c.first_chunk_frames = R * hp.subsampling_factor + hp.sampling_frames_first;
    c.overlap_frames = hp.pre_encode_cache_size;
    c.drop_frames = hp.drop_extra_pre_encoded;
    return c;
}

// Guards the chunk arithmetic: a chunk must advance by at least one feature frame, and lengths
// stay small enough for int32. Works in 64 bits so that the products cannot overflow while being
// tested.
auralith_status check_multitalker_geometry(const ParakeetHParams &hp) {
    const int64_t R = hp.att_context_right, g = hp.subsampling_factor;
    const int64_t first = R * g + hp.sampling_frames_first;
    const bool ok = R >= 0 && g >= 1 && (R + 1) * g <= kMaxChunkFrames && hp.sampling_frames_first >= 0 && first >= 1 &&
                    first <= kMaxChunkFrames && hp.pre_encode_cache_size >= 0 &&
                    hp.pre_encode_cache_size <= kMaxChunkFrames && hp.drop_extra_pre_encoded >= 0;
    if (ok) return AURALITH_STATUS_OK;
    return log_fail(AURALITH_STATUS_INVALID_ARGUMENT,
                    "parakeet multitalker: streaming geometry cannot chunk (att_context_right=%d, "
                    "subsampling_factor=%d, sampling_frames_first=%d, pre_encode_cache_size=%d, "
                    "drop_extra_pre_encoded=%d)",
                    hp.att_context_right, hp.subsampling_factor, hp.sampling_frames_first, hp.pre_encode_cache_size,
                    hp.drop_extra_pre_encoded);
}

// The first chunk is all new; later ones bring g * (R + 1) new frames behind up to P repeated
// ones. With R = 1, g = 8, a first length of 1, P = 9 and 40 frames, the chunks are [0,9), [0,25)
// and [16,40), with 9, 16 and 15 fresh frames.
std::vector<MultitalkerChunk> multitalker_chunks(const ParakeetHParams &hp, int32_t n_frames) {
    std::vector<MultitalkerChunk> out;
    if (check_multitalker_geometry(hp) != AURALITH_STATUS_OK || n_frames < 1) return out;
    const int32_t R = hp.att_context_right, g = hp.subsampling_factor, P = hp.pre_encode_cache_size;
    MultitalkerChunk c;
    c.end = std::min(hp.sampling_frames_first + R * g, n_frames);
    c.fresh = c.end;
    if (c.fresh < 1) return out;
    out.push_back(c);
    int32_t prev = c.end;
    const int32_t step = g * (R + 1);
    while (prev < n_frames) {
        MultitalkerChunk k;
        // The last chunk is cut at the end of the audio. The sum is 64-bit because prev can lie
        // close to the int32 limit.
        k.end = int32_t(std::min<int64_t>(int64_t(prev) + step, n_frames));
        // Early on there may be fewer than P frames behind, so the repeated lead is then shorter.
        k.begin = std::max(prev - P, 0);
        // Counts only the frames not seen before; end - begin - fresh is the length of the
        // repeated lead.
        k.fresh = k.end - prev;
        k.drop = hp.drop_extra_pre_encoded;
        if (k.fresh < 1 || k.end - k.begin < 1) break;
        out.push_back(k);
        prev = k.end;
    }
    return out;
}

// Unset or unknown values give kernel mode, the latter with a warning. The comparison is exact, so
// case matters.
SupervisionMode multitalker_mode() {
    const char *v = env_str("AURALITH_MULTITALKER_MODE");
    if (!v) return SupervisionMode::kernel;
    if (std::strcmp(v, "masked") == 0) return SupervisionMode::masked;
    // Kernel mode is the default; naming it is no mistake.
    if (std::strcmp(v, "kernel") == 0) return SupervisionMode::kernel;
    auralith_log(AURALITH_LOG_WARN,
                 "parakeet multitalker: AURALITH_MULTITALKER_MODE=\"%s\" is not \"masked\"; kernel mode", v);
    return SupervisionMode::kernel;
}

namespace {

// Masked mode on one chunk's copied features (n_mels rows of `frames`): the
// repeated leading frames read as silence, later frames keep their values only
// where the speaker talks; exact zeros become the fill either way.
void mask_chunk_features(std::vector<float> &x, int32_t n_mels, int32_t frames, int32_t repeated, int32_t base,
                         int32_t g, const std::vector<float> &activity) {
    for (int32_t j = 0; j < frames; ++j) {
        bool talking = false;
        if (j >= repeated) {
            // Each group of g fresh feature frames shares one activity row: with repeated = 9, g =
            // 8 and base = 2, frames 9 to 16 use row 2 and frame 17 uses row 3. Rows past the end
            // of the activity count as silence.
            const int64_t e = int64_t(base) + (j - repeated) / g;
            talking = e < int64_t(activity.size()) && activity[size_t(e)] > kSpeakerActive;
        }
        for (int32_t b = 0; b < n_mels; ++b) {
            float &v = x[size_t(b) * size_t(frames) + size_t(j)];
            // The zero test comes first, and each value is visited once, so a value silenced below
            // stays 0 and does not turn into the fill.
            if (v == 0.0f) {
                v = kSilenceFill;
            } else if (!talking) {
                v = 0.0f;
            }
        }
    }
}

// One speaker's step on one chunk with its state in the session's place.
auralith_status speaker_chunk_step(ParakeetSession &s, const ParakeetModel &m, SpeakerStreamState &st,
                                   const std::vector<float> &feats, const MultitalkerChunk &c, int32_t base,
                                   const float *spk, const float *bg, int32_t n, const char *language) {
    // From here to the second swap, the session's stream fields are this speaker's, so the shared
    // stream functions work on its caches, predictor and token list.
    swap_stream_state(s, st);
    auralith_status rc = AURALITH_STATUS_OK;
    if (!st.started) {
        // Runs after the swap, so the new caches land in the speaker's slots. If it fails, started
        // stays false and the step ends with the error.
        rc = ensure_stream_caches(s, m);
        if (!rc) {
            reset_session_predictor(s, m);
            s.cache_valid = 0;
            s.chunk_index = 0;
            s.stream_left = m.hp.att_context_left;
            s.stream_right = m.hp.att_context_right;
            st.started = true;
        }
    }
    // The offset is the speaker's own count of encoded frames, so its growth over the step is the
    // number of frames this chunk produced.
    const int64_t before = s.frame_offset;
    if (!rc) {
        rc = stream_encoder_step(s, m, feats.data(), c.end - c.begin, c.drop, c.fresh, spk, bg, n, language);
    }
    const int64_t d = s.frame_offset - before;
    // Swapped back before the status is looked at, so that a failed step also returns the caches
    // to their owner and the session gets its own parts back.
    swap_stream_state(s, st);
    if (rc) return rc;
    // Ties the new stream frames to their place in the recording. With chunks of 2 frames, a
    // speaker first stepped at chunk 5 has base 10, so its frames 0 and 1 map to 10 and 11.
    for (int64_t i = 0; i < d; ++i) st.frame_map.push_back(int32_t(base + i));
    return AURALITH_STATUS_OK;
}

}  // namespace

// The recording's features are computed once, then each chunk is run for each speaker near it, one
// state after another through the same session. Results are assembled only after the last chunk.
// The sums gather the time for features, for the chunk loop and for assembly, in that order.
auralith_status multitalker_stream_decode(ParakeetSession &s, const ParakeetModel &m, const float *samples, int count,
                                          const auralith_run_params &params, const ActivityView &a,
                                          const std::vector<int32_t> &active, SupervisionMode mode,
                                          std::vector<SpeakerResult> &out, int64_t sums[3]) {
    const ParakeetHParams &hp = m.hp;
    const int64_t t0 = ggml_time_us();
    std::vector<float> features;
    int32_t n_mels = 0, n_frames = 0;
    if (const int32_t st = m.frontend.compute(samples, size_t(count), features, n_mels, n_frames, s.n_threads, 0)) {
        return log_fail(auralith_status(st), "parakeet multitalker: MelFrontend::compute failed (%s)",
                        auralith_status_string(auralith_status(st)));
    }
    sums[0] += ggml_time_us() - t0;
    if (n_frames < 1 || n_mels != hp.fe.num_mels)
        return log_fail(AURALITH_STATUS_INVALID_ARGUMENT,
                        "parakeet multitalker: audio too short for one feature frame");

    // Lives until the function returns, so an error in the middle also clears the chunk graph and
    // then frees the speakers' caches.
    SpeakerStates states(s);
    for (int32_t col : active) {
        auto st = std::make_unique<SpeakerStreamState>();
        st->column = col;
        st->activity.resize(size_t(a.frames));
        for (int32_t f = 0; f < a.frames; ++f) st->activity[size_t(f)] = a.at(f, col);
        st->background = background_activity(a, active, col);
        states.list.push_back(std::move(st));
    }

    const int64_t t1 = ggml_time_us();
    const int32_t cf = hp.att_context_right + 1, g = hp.subsampling_factor;
    const std::vector<MultitalkerChunk> chunks = multitalker_chunks(hp, n_frames);
    std::vector<float> x, spk, bg;
    for (size_t k = 0; k < chunks.size(); ++k) {
        const MultitalkerChunk &c = chunks[k];
        // The chunk's first frame on the encoder's time line, which is also its first activity
        // row.
        const int32_t base = int32_t(std::min<int64_t>(int64_t(k) * cf, std::numeric_limits<int32_t>::max()));
        // The window spans the previous chunk and this one, the rule kept_frames uses offline:
        // with cf = 2 and k = 3 it covers rows 4 to 7. A speaker is thus still stepped for one
        // chunk after it falls silent.
        const int32_t lo = int32_t(std::max<int64_t>(0, (int64_t(k) - 1) * cf));
        const int32_t hi = int32_t(std::min<int64_t>(a.frames, (int64_t(k) + 1) * cf));
        // The number of activity rows this chunk has. It is 0 when the features run past the
        // activity, and kernel supervision is then left out.
        const int32_t n = std::max(0, std::min(cf, a.frames - base));
        int32_t in_window = 0;
        for (int32_t col : active)
            if (a.peak(col, lo, hi) > kSpeakerActive) ++in_window;
        const int32_t frames = c.end - c.begin;
        for (auto &st : states.list) {
            // A skipped speaker's stream stands still: its caches, offset and frame_map stay as
            // the last processed chunk left them.
            if (a.peak(st->column, lo, hi) <= kSpeakerActive) continue;
            // Copied afresh for each speaker, because masked mode overwrites the values in place
            // and the next speaker needs the original ones.
            x.resize(size_t(n_mels) * size_t(frames));
            for (int32_t b = 0; b < n_mels; ++b) {
                std::copy_n(features.data() + size_t(b) * size_t(n_frames) + size_t(c.begin), size_t(frames),
                            x.data() + size_t(b) * size_t(frames));
            }
            // Both stay null in masked mode, where the features themselves carry the supervision,
            // and the frame count passed on is then 0.
            const float *sp = nullptr, *bp = nullptr;
            if (mode == SupervisionMode::masked) {
                mask_chunk_features(x, n_mels, frames, frames - c.fresh, base, g, st->activity);
            } else if (n > 0) {
                spk.assign(st->activity.begin() + base, st->activity.begin() + base + n);
                // This form scans the first in_window columns, whichever speakers are talking:
                // with two in the window it looks at columns 0 and 1. The other form uses the
                // active list through background_activity.
                if (ref_bg_compat()) {
                    bg.assign(size_t(n), 0.0f);
                    for (int32_t i = 0; i < n; ++i) {
                        for (int32_t o = 0; o < std::min(in_window, a.speakers); ++o) {
                            if (o != st->column && a.at(base + i, o) > kSpeakerActive) {
                                bg[size_t(i)] = 1.0f;
                                break;
                            }
                        }
                    }
                } else {
                    bg.assign(st->background.begin() + base, st->background.begin() + base + n);
                }
                sp = spk.data();
                bp = bg.data();
            }
            if (auralith_status rc = speaker_chunk_step(s, m, *st, x, c, base, sp, bp, sp ? n : 0, params.language))
                return rc;
        }
    }
    sums[1] += ggml_time_us() - t1;

    const int64_t t2 = ggml_time_us();
    const auralith_run_params p = with_auto_timestamps(params);
    for (auto &st : states.list) {
        // Token frames count the speaker's own stream; the map turns them into recording frames
        // before times are made from them. With a map of {10, 11, 14, 15}, frame 2 becomes 14.
        // Frames outside the map take its nearest end.
        if (!st->frame_map.empty()) {
            const std::vector<int32_t> &map = st->frame_map;
            for (TdtToken &t : st->emitted) {
                const size_t i = t.frame < 0 ? 0 : std::min(size_t(t.frame), map.size() - 1);
                t.frame = map[i];
            }
        }
        clear_result(&s);
        // The session's token list is only on loan here: assemble_result is given the speaker's
        // tokens through it, and it is emptied again before the status is checked.
        s.emitted = std::move(st->emitted);
        const auralith_status rc = assemble_result(s, m, p);
        s.emitted.clear();
        if (rc) return rc;
        SpeakerResult r;
        r.column = st->column;
        take_result(s, r);
        out.push_back(std::move(r));
    }
    sums[2] += ggml_time_us() - t2;
    return AURALITH_STATUS_OK;
}

namespace {

// Runs the whole recording once per active speaker. Kernel mode passes only the frames kept for
// that speaker and maps the times back afterwards; masked mode passes no keep list.
auralith_status offline_road(ParakeetSession &s, const ParakeetModel &m, const float *samples, int count,
                             const auralith_run_params &params, const ActivityView &a,
                             const std::vector<int32_t> &active, SupervisionMode mode, double frame_ms,
                             std::vector<SpeakerResult> &out, int64_t sums[3]) {
    const int32_t chunk = m.hp.att_context_right + 1;
    const auralith_run_params p = with_auto_timestamps(params);
    for (int32_t col : active) {
        SpeakerSupervision sup;
        sup.mode = mode == SupervisionMode::kernel ? 1 : 0;
        sup.threshold = kSpeakerActive;
        sup.fill = kSilenceFill;
        sup.speaker.resize(size_t(a.frames));
        for (int32_t f = 0; f < a.frames; ++f) sup.speaker[size_t(f)] = a.at(f, col);
        sup.background = background_activity(a, active, col);
        if (mode == SupervisionMode::kernel) {
            sup.keep = kept_frames(a, col, chunk);
            // With nothing kept there is no audio to transcribe, so the speaker gets no result.
            if (sup.keep.empty()) continue;
        }
        clear_result(&s);
        char stage[32];
        std::snprintf(stage, sizeof stage, "mt.spk%d", col);
        auralith_status rc;
        {
            // Names the dumps after the speaker's column, so that the passes do not share one
            // stage name.
            const DebugStageScope scope(stage);
            rc = parakeet_run_single(s, m, samples, count, &p, &sup);
        }
        if (rc) return rc;
        // Added up over the speakers, so the reported times cover all passes and not just the
        // last.
        sums[0] += s.t_features_us;
        sums[1] += s.t_encoder_us;
        sums[2] += s.t_decoder_us;
        SpeakerResult r;
        r.column = col;
        take_result(s, r);
        // Only kernel mode fills the keep list; without one the times need no mapping.
        if (!sup.keep.empty()) remap_kept_times(r.tokens, r.words, r.segments, sup.keep, int64_t(frame_ms));
        out.push_back(std::move(r));
    }
    return AURALITH_STATUS_OK;
}

}  // namespace

// Finds who speaks when, transcribes each active speaker by one of the two roads, then merges the
// results and adds the turns. The order matters: the geometry is checked before anything is
// derived from it, and trimming comes last because the merge needs the full ranges.
auralith_status run_multitalker(ParakeetSession &s, const ParakeetModel &m, const float *samples, int count,
                                const auralith_run_params *params) {
    if (!m.diarizer || !m.has_diar_frontend || !m.has_frontend) {
        return log_fail(AURALITH_STATUS_INVALID_ARGUMENT,
                        "parakeet multitalker: the model has no embedded diarizer with its feature front end");
    }
    if (abort_requested(&s)) return AURALITH_STATUS_ABORTED;
    const bool dumping = debug_dump_enabled();
    const SupervisionMode mode = multitalker_mode();
    const SortformerDiarizer &d = *m.diarizer;
    if (auralith_status rc = check_multitalker_geometry(m.hp)) return rc;
    auralith_run_params defaults;
    auralith_run_params_init(&defaults);
    const auralith_run_params &run_params = params ? *params : defaults;

    std::vector<float> feats;
    int32_t n_mels = 0, n_frames = 0;
    if (const int32_t st = m.diar_frontend.compute(samples, size_t(count), feats, n_mels, n_frames, 0, 0)) {
        return log_fail(auralith_status(st), "parakeet multitalker: diarizer MelFrontend::compute failed (%s)",
                        auralith_status_string(auralith_status(st)));
    }
    SchedHolder sched;
    if (!m.backends.backends.empty()) {
        sched.sched =
            ggml_backend_sched_new(const_cast<ggml_backend_t *>(m.backends.backends.data()), nullptr,
                                   int(m.backends.backends.size()), sortformer_graph_nodes(d.shp), false, false);
    }
    // Covers both a model without backends and a scheduler that could not be created.
    if (!sched.sched)
        return log_fail(AURALITH_STATUS_BACKEND_ERROR, "parakeet multitalker: ggml_backend_sched_new failed");

    const SortformerStreamConfig sc = multitalker_diarizer_config(d, m.hp);
    const int64_t t0 = ggml_time_us();
    {
        const DebugStageScope scope("mt.diar");
        auralith_status rc = AURALITH_STATUS_OK;
#ifdef AURALITH_TEST_SEAMS
        if (scripted_diarizer()) {
            s.diar_stream.activity.clear();
            s.diar_stream.activity_frames = 0;
            rc = scripted_diarizer()(n_frames, d.max_speakers, s.diar_stream.activity, s.diar_stream.activity_frames);
        } else
#endif
        {
            rc = sortformer_stream_step(s.diar_stream, d.shp, d.hp, d.enc, d.head, m.backend_name.c_str(), sched.sched,
                                        s.n_threads, sc, feats.data(), n_mels, n_frames, &s);
        }
        if (rc) return rc;
    }
    const int64_t diar_us = ggml_time_us() - t0;

    const int32_t S = d.max_speakers;
    const int32_t sub = d.subsampling_factor < 1 ? 8 : d.subsampling_factor;
    // Rows are limited to the feature length divided by the subsampling, rounded up: 1001 frames
    // at 8 allow 126 rows.
    int32_t used = std::min<int32_t>(s.diar_stream.activity_frames, int32_t((int64_t(n_frames) + sub - 1) / sub));
    // Never read past the rows the pass wrote.
    if (S > 0) used = std::min<int64_t>(used, int64_t(s.diar_stream.activity.size() / size_t(S)));
    used = std::max(used, 0);
    // A view and not a copy: the session's activity buffer must not be resized until
    // turns_from_activity has read it. With no speaker columns the view has no frames.
    const ActivityView a{s.diar_stream.activity.data(), S > 0 ? used : 0, std::max(S, 0)};
    if (dumping) {
        const int64_t shape[2] = {a.frames, a.speakers};
        dump_host_f32("mt.diar.probs", a.probs, int64_t(a.frames) * a.speakers, shape, 2, "diarize");
    }

    const std::vector<int32_t> active = active_speakers(a);
    // Silence is a success with an empty result. Only the diarizer's time is reported, as no
    // transcription pass ran.
    if (active.empty()) {
        clear_result(&s);
        s.has_result = true;
        s.code = 0;
        s.t_features_us = 0;
        s.t_decoder_us = 0;
        s.t_encoder_us = diar_us;
        return AURALITH_STATUS_OK;
    }

    // The length of one activity row: a hop of 1280 samples at 16000 Hz gives 80 ms. A rate of
    // zero or less is replaced by 1 to avoid dividing by it.
    const double frame_ms = double(d.frame_hop) * 1000.0 / double(d.sample_rate > 0 ? d.sample_rate : 1);
    std::vector<SpeakerResult> results;
    int64_t sums[3] = {0, 0, 0};
    // Only a cache-aware encoder streams; any other takes the offline road,
    // so that a model that offers diarization delivers it.
    const bool offline = env_str("AURALITH_MULTITALKER_OFFLINE") || m.hp.att_style != ATT_CHUNKED_LIMITED;
    const auralith_status rc =
        offline ? offline_road(s, m, samples, count, run_params, a, active, mode, frame_ms, results, sums)
                : multitalker_stream_decode(s, m, samples, count, run_params, a, active, mode, results, sums);
    if (rc) return rc;

    // Must come before the turns are added, because it begins by clearing the session's result.
    merge_speaker_results(s, results);
    turns_from_activity(a, s.speaker_turns, frame_ms);
    int32_t G = run_params.timestamps;
    // AUTO is resolved to a concrete level first, so that the trim and the code stored in the
    // session agree.
    if (G == AURALITH_TIMESTAMPS_AUTO) G = kDefaultGranularity;
    trim_to_granularity(s.tokens, s.words, s.segments, G);
    s.code = G;
    s.has_result = true;
    s.t_features_us = sums[0];
    // The diarizer's pass is counted as encoder time.
    s.t_encoder_us = diar_us + sums[1];
    s.t_decoder_us = sums[2];
    return AURALITH_STATUS_OK;
}

}  // namespace auralith::parakeet
