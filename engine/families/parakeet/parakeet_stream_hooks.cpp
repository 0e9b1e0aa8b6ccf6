// The parakeet stream hooks: the extension records and the geometry they
// select, and begin, feed, finish and reset for both schemes (cache-aware
// chunk by chunk, buffered in windows).
#include "parakeet_stream_hooks.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <string>

#include "ggml.h"
#include "model/records.h"
#include "model/registry_records.h"
#include "parakeet.h"
#include "parakeet_assemble.h"
#include "parakeet_decoder.h"
#include "runtime/debug_dump.h"
#include "runtime/graph_step.h"
#include "runtime/log.h"

namespace auralith::parakeet {

// Decodes audio that arrives in pieces, by one of two schemes chosen by the model's attention
// style. stream_begin settles the context sizes and opens the state; stream_feed appends samples
// to st.pending and then decodes as many whole chunks or windows as the audio allows;
// stream_finish decodes the rest and closes. Tokens collect in s.emitted over the whole stream,
// and the result is rebuilt when a call has added some. Feed and finish need an open stream, and
// their failures leave it open.
void parakeet_stream_ext_init(auralith_parakeet_stream_ext *ext) {
    if (!ext) return;
    std::memset(static_cast<void *>(ext), 0, sizeof *ext);
    ext->struct_size = sizeof *ext;
    ext->tag = kStreamExtTag;
    // -1 asks for the model's default, because 0 is a real request for no look-ahead.
    ext->att_context_right = -1;
}

void parakeet_buffered_ext_init(auralith_parakeet_buffered_ext *ext) {
    if (!ext) return;
    std::memset(static_cast<void *>(ext), 0, sizeof *ext);
    ext->struct_size = sizeof *ext;
    ext->tag = kBufferedExtTag;
    ext->left_ms = ext->chunk_ms = ext->right_ms = -1;
}

// Turns the requested right context into a pair from the model's list; left cannot be chosen on
// its own. No record, or -1 in it, takes the model's default pair without looking at the list.
// left and right are written only on success.
auralith_status resolve_cache_aware_context(const ParakeetHParams &hp, const auralith_parakeet_stream_ext *ext,
                                            int32_t &left, int32_t &right) {
    if (!ext || ext->att_context_right == -1) {
        left = hp.att_context_left;
        right = hp.att_context_right;
        return AURALITH_STATUS_OK;
    }
    const int32_t want = ext->att_context_right;
    if (want < -1) {
        return log_fail(AURALITH_STATUS_INVALID_ARGUMENT,
                        "parakeet: att_context_right=%d is invalid; use -1 for the model default or >=0 to pick an "
                        "entry from the model's training menu",
                        want);
    }
    // If several pairs share the right context, the first one supplies the left.
    for (const auto &[l, r] : hp.att_context_choices) {
        if (r == want) {
            left = l;
            right = r;
            return AURALITH_STATUS_OK;
        }
    }
    std::string menu;
    for (const auto &choice : hp.att_context_choices) menu += std::to_string(choice.second) + " ";
    return log_fail(AURALITH_STATUS_INVALID_ARGUMENT,
                    "parakeet: requested att_context_right=%d not in model's training menu; available: %s", want,
                    menu.c_str());
}

namespace {

bool in_menu(const std::vector<int32_t> &menu, int32_t v) {
    return std::find(menu.begin(), menu.end(), v) != menu.end();
}

// An empty menu gives 0, which in_menu then refuses, so a model without a menu cannot pass on
// defaults.
int32_t largest(const std::vector<int32_t> &menu) {
    return menu.empty() ? 0 : *std::max_element(menu.begin(), menu.end());
}

std::string menu_text(const std::vector<int32_t> &menu) {
    std::string t;
    for (int32_t v : menu) t += std::to_string(v) + ",";
    return t;
}

}  // namespace

// Each field is settled separately, from milliseconds to encoder frames. With subsampling 8, hop
// 160 and 16000 Hz a frame is 80 ms, so 1600 ms becomes 20 frames and 1610 ms is refused. The
// outputs are written only when all three fields pass.
auralith_status resolve_buffered_context(const ParakeetHParams &hp, const auralith_parakeet_buffered_ext *ext,
                                         int32_t &left, int32_t &chunk, int32_t &right) {
    const int64_t rate = hp.fe.sample_rate > 0 ? hp.fe.sample_rate : 1;
    int64_t frame_ms = int64_t(hp.subsampling_factor) * hp.fe.hop_length * 1000 / rate;
    // Integer division can give 0 for very short frames, and the remainder below must not divide
    // by it.
    if (frame_ms <= 0) frame_ms = 1;
    const int32_t asked[3] = {ext ? ext->left_ms : -1, ext ? ext->chunk_ms : -1, ext ? ext->right_ms : -1};
    const std::vector<int32_t> *menus[3] = {&hp.chunk_left_choices, &hp.chunk_chunk_choices, &hp.chunk_right_choices};
    int32_t frames[3];
    for (int i = 0; i < 3; ++i) {
        if (asked[i] == -1) {
            frames[i] = largest(*menus[i]);
            continue;
        }
        if (asked[i] < 0 || asked[i] % frame_ms != 0) {
            return log_fail(AURALITH_STATUS_INVALID_ARGUMENT,
                            "parakeet buffered: requested (L, C, R)_ms = (%d, %d, %d) is invalid. Use -1 on any field "
                            "to select the model default; otherwise the value must be 0 or a positive exact multiple "
                            "of the %d ms encoder frame.",
                            asked[0], asked[1], asked[2], int(frame_ms));
        }
        frames[i] = int32_t(asked[i] / frame_ms);
    }
    // Defaults go through the same test as requests. It looks at one field at a time, so a mix of
    // listed values passes.
    if (!in_menu(*menus[0], frames[0]) || !in_menu(*menus[1], frames[1]) || !in_menu(*menus[2], frames[2])) {
        const std::string allowed =
            "L=" + menu_text(*menus[0]) + " C=" + menu_text(*menus[1]) + " R=" + menu_text(*menus[2]);
        return log_fail(AURALITH_STATUS_INVALID_ARGUMENT,
                        "parakeet buffered: requested (L, C, R) = (%d, %d, %d) encoder frames not in model menu. "
                        "Allowed %s",
                        frames[0], frames[1], frames[2], allowed.c_str());
    }
    // The left and right contexts may be 0 if their menus list it, but a chunk of 0 would never
    // move the stream forward.
    if (frames[1] == 0) return AURALITH_STATUS_INVALID_ARGUMENT;
    left = frames[0];
    chunk = frames[1];
    right = frames[2];
    return AURALITH_STATUS_OK;
}

// Converts a look-ahead in encoder frames to mel frames. With subsampling 8, right 6 and the
// model's own sizes unset: shift 8 x 7 = 56, pre_cache 9, drop (9 - 1) / 8 + 1 = 2 and first 8 +
// 48 = 56. Sizes the model sets above 0 replace the derived ones.
ChunkGeometry cache_aware_chunk_geometry(const ParakeetHParams &hp, int32_t right) {
    const int32_t g = hp.subsampling_factor;
    ChunkGeometry c;
    c.shift = g * (right + 1);
    c.pre_cache = hp.pre_encode_cache_size > 0 ? hp.pre_encode_cache_size : g + 1;
    if (hp.drop_extra_pre_encoded > 0) {
        c.drop = hp.drop_extra_pre_encoded;
    } else if (c.pre_cache > 0) {
        c.drop = (c.pre_cache - 1) / (g > 0 ? g : 1) + 1;
    }
    c.first = (hp.sampling_frames_first > 0 ? hp.sampling_frames_first : g) + g * right;
    return c;
}

namespace {

// Stream audio is counted at 16 kHz whatever the model's rate.
constexpr int64_t kStreamRate = 16000;

int64_t samples_us(int64_t samples) { return samples * 1000000 / kStreamRate; }

struct Target {
    ParakeetSession *s = nullptr;
    const ParakeetModel *m = nullptr;
};

// The session and its model, or 1 when either is missing or has no backend.
auralith_status target_of(auralith_session *session, Target &t) {
    if (!session || !session->model || session->model->arch != &parakeet_ops) return AURALITH_STATUS_INVALID_ARGUMENT;
    t.s = static_cast<ParakeetSession *>(session);
    t.m = static_cast<const ParakeetModel *>(session->model);
    if (t.m->backends.backends.empty()) return AURALITH_STATUS_INVALID_ARGUMENT;
    return AURALITH_STATUS_OK;
}

bool streams(const ParakeetModel &m) { return m.hp.att_style != ATT_REGULAR; }
// Of the styles that stream, just this one is buffered; any other is treated as cache-aware.
bool buffered(const ParakeetModel &m) { return m.hp.att_style == ATT_CHUNKED_LIMITED_WITH_RC; }

auralith_status not_streaming() {
    return log_fail(AURALITH_STATUS_NOT_IMPLEMENTED,
                    "parakeet: streaming needs a chunked_limited or chunked_limited_with_rc model; this one attends "
                    "\"regular\"");
}

// The model's scheme's extension from the stream record, checked and copied.
struct Geometry {
    // In encoder frames; chunk stays 0 for the cache-aware scheme, whose chunk length follows from
    // right.
    int32_t left = 0, chunk = 0, right = 0;
};
auralith_status resolve_geometry(const ParakeetModel &m, const auralith_stream_params *stream, Geometry &g) {
    const void *ext = stream ? stream->ext : nullptr;
    const bool buf = buffered(m);
    const uint32_t tag = buf ? kBufferedExtTag : kStreamExtTag;
    const uint64_t min_size = buf ? kBufferedExtMinSize : kStreamExtMinSize;
    // ext is an untyped pointer, so its tag and size are checked before it is read as the scheme's
    // record; one tagged for the other scheme is refused.
    if (auralith_status st = check_ext_record(ext, tag, min_size)) {
        return log_fail(st, "parakeet: stream extension refused (this model takes \"%s\" of at least %d bytes)",
                        buf ? "PKBS" : "PKST", int(min_size));
    }
    if (buf) {
        auralith_parakeet_buffered_ext e;
        if (ext) std::memcpy(static_cast<void *>(&e), ext, sizeof e);
        return resolve_buffered_context(m.hp, ext ? &e : nullptr, g.left, g.chunk, g.right);
    }
    auralith_parakeet_stream_ext e;
    if (ext) std::memcpy(static_cast<void *>(&e), ext, sizeof e);
    return resolve_cache_aware_context(m.hp, ext ? &e : nullptr, g.left, g.right);
}

void fill_update(const ParakeetSession &s, auralith_stream_update *u, bool changed) {
    if (!u) return;
    u->changed = changed ? 1 : 0;
    u->revision = s.stream_revision;
    u->audio_ms = s.stream_received_us / 1000;
    u->committed_ms = s.stream_committed_us / 1000;
    // Taken from the truncated values, so that committed and pending add up to the audio time
    // exactly: 1999 us received and 1001 us committed read as 1, 1 and 0.
    u->pending_ms = u->audio_ms - u->committed_ms;
}

const char *stream_language(const ParakeetStreamState &st) { return st.has_language ? st.language.c_str() : nullptr; }

// Buffered tokens are clamped to the audio received so far.
void rebuild_result(ParakeetSession &s, const ParakeetModel &m, const ParakeetStreamState &st) {
    assemble_stream_result(s, m, st.run, st.buffered ? samples_us(st.received) / 1000 : -1);
}

// A feed's result and counters after its chunks or windows, whatever ended them.
bool settle_partial(ParakeetSession &s, const ParakeetModel &m, const ParakeetStreamState &st, size_t tokens_before) {
    if (s.emitted.size() == tokens_before) return false;
    rebuild_result(s, m, st);
    ++s.stream_revision;
    // A later token can still extend the last word or segment, so neither is promised as stable;
    // tokens already emitted do not change.
    s.stable_segment_count = 0;
    s.stable_word_count = 0;
    s.stable_token_count = int32_t(s.tokens.size());
    return true;
}

// The chunk buffer, n_mels rows of `repeated` frames before the consumed
// count and `fresh` from it, out of a feature buffer that starts at absolute
// frame `base`; frames outside it are 0.
void build_chunk(ParakeetStreamState &st, int32_t n_mels, int32_t n_frames, int64_t base, int64_t consumed,
                 int32_t repeated, int32_t fresh) {
    const int32_t input = repeated + fresh;
    st.chunk.assign(size_t(n_mels) * size_t(input), 0.0f);
    for (int32_t b = 0; b < n_mels; ++b) {
        const float *row = st.features.data() + size_t(b) * size_t(n_frames);
        float *out = st.chunk.data() + size_t(b) * size_t(input);
        for (int32_t j = 0; j < input; ++j) {
            // Column in the feature buffer: with consumed 56, repeated 9 and base 40, j = 0 is
            // absolute frame 47 and reads column 7.
            const int64_t col = consumed - repeated + j - base;
            if (consumed - repeated + j >= 0 && col >= 0 && col < n_frames) out[j] = row[col];
        }
    }
}

// Features are computed afresh over all pending audio, so column 0 of the buffer is absolute frame
// dropped / hop. No audio, or no whole frame, comes back as INVALID_ARGUMENT, which feed takes as
// a reason to wait and finish as nothing left.
auralith_status compute_pending_features(ParakeetSession &s, const ParakeetModel &m, ParakeetStreamState &st,
                                         int32_t &n_mels, int32_t &n_frames) {
    n_mels = n_frames = 0;
    if (st.pending.empty()) return AURALITH_STATUS_INVALID_ARGUMENT;
    const int64_t t0 = ggml_time_us();
    const int32_t fs =
        m.frontend.compute(st.pending.data(), st.pending.size(), st.features, n_mels, n_frames, s.n_threads, 0);
    s.t_features_us += ggml_time_us() - t0;
    if (fs == 0 && (n_mels != m.hp.fe.num_mels || n_frames < 1)) return AURALITH_STATUS_INVALID_ARGUMENT;
    return auralith_status(fs);
}

// Later chunks repeat the pre-encode cache and drop its pre-encoded frames.
int32_t repeated_frames(const ParakeetSession &s, const ParakeetStreamState &st) {
    return s.stream_first_chunk ? 0 : st.chunks.pre_cache;
}
int32_t dropped_frames(const ParakeetSession &s, const ParakeetStreamState &st) {
    return s.stream_first_chunk ? 0 : st.chunks.drop;
}

// One chunk through the step; a failed chunk leaves the stream where it was.
auralith_status run_chunk(ParakeetSession &s, const ParakeetModel &m, ParakeetStreamState &st, int32_t n_mels,
                          int32_t n_frames, int32_t fresh) {
    const int32_t hop = m.hp.fe.hop_length;
    // Read before the flag is cleared below, because both values depend on it.
    const int32_t repeated = repeated_frames(s, st), drop = dropped_frames(s, st);
    build_chunk(st, n_mels, n_frames, st.dropped / hop, s.mel_consumed, repeated, fresh);
    const bool was_first = s.stream_first_chunk;
    s.stream_first_chunk = false;
    // Only the fresh frames count as consumed; the repeated ones were counted with the chunk
    // before.
    const auralith_status rc = stream_encoder_step(s, m, st.chunk.data(), repeated + fresh, drop, fresh, nullptr,
                                                   nullptr, 0, stream_language(st));
    // A retry must see the first chunk's geometry again.
    if (rc) s.stream_first_chunk = was_first;
    return rc;
}

auralith_status feed_cache_aware(ParakeetSession &s, const ParakeetModel &m, ParakeetStreamState &st,
                                 auralith_stream_update *update) {
    const ParakeetHParams &hp = m.hp;
    const int32_t hop = hp.fe.hop_length;
    // Half an analysis window rounded up to whole frames: hop 160 and n_fft 512 give (159 + 256) /
    // 160 = 2. That many frames at the end are held back, as their windows may still reach audio
    // that has not arrived.
    const int64_t lookahead = (int64_t(hop) - 1 + hp.fe.n_fft / 2) / hop;
    // No front end frames more than two past pending / hop: while even that
    // completes no chunk, the features wait for more audio (small pieces
    // would otherwise recompute them over the whole pending audio each time).
    const int64_t need_now = s.stream_first_chunk ? st.chunks.first : st.chunks.shift;
    const int64_t most_frames = int64_t(st.pending.size()) / std::max(hop, 1) + 2;
    // With hop 160, nothing dropped or consumed, a first chunk of 49 and a look-ahead of 2, 7000
    // samples give at most 43 + 2 = 45 frames, short of 51, so the feed waits.
    if (most_frames + st.dropped / std::max(hop, 1) - s.mel_consumed < need_now + lookahead) {
        fill_update(s, update, false);
        return AURALITH_STATUS_OK;
    }
    int32_t n_mels = 0, n_frames = 0;
    const auralith_status fs = compute_pending_features(s, m, st, n_mels, n_frames);
    if (fs == AURALITH_STATUS_INVALID_ARGUMENT) {
        // Too little audio for one frame yet.
        fill_update(s, update, false);
        return AURALITH_STATUS_OK;
    }
    if (fs) return log_fail(fs, "parakeet stream: MelFrontend::compute failed (%s)", auralith_status_string(fs));
    const size_t tokens_before = s.emitted.size();
    auralith_status rc = AURALITH_STATUS_OK;
    // The features are computed once and serve all chunks of this feed; each chunk moves
    // mel_consumed on, which shrinks what is available until the loop stops.
    for (;;) {
        // An abort between chunks keeps the finished ones, and the audio stays pending for the
        // next feed.
        if (abort_requested(&s)) {
            rc = AURALITH_STATUS_ABORTED;
            break;
        }
        const int32_t need = s.stream_first_chunk ? st.chunks.first : st.chunks.shift;
        const int64_t available = n_frames + st.dropped / hop - s.mel_consumed;
        if (need < 1 || available < need + lookahead) break;
        // Break rather than return: tokens of earlier chunks still have to reach the result below.
        if ((rc = run_chunk(s, m, st, n_mels, n_frames, need))) break;
    }
    settle_partial(s, m, st, tokens_before);
    // Only what the next chunk reads stays: its repeated frames' analysis windows on.
    const int64_t keep_from = (s.mel_consumed - st.chunks.pre_cache) * hop - hp.fe.n_fft / 2;
    if (keep_from > st.dropped) {
        // Cutting whole hops keeps frame numbers aligned with the buffer. With 105 frames
        // consumed, pre_cache 9, hop 160 and n_fft 512, keep_from is 96 x 160 - 256 = 15104 and
        // the first cut takes 94 hops, 15040 samples.
        const int64_t cut = int64_t(hop) * ((keep_from - st.dropped) / hop);
        if (cut >= 1 && cut <= int64_t(st.pending.size())) {
            st.pending.erase(st.pending.begin(), st.pending.begin() + cut);
            st.dropped += cut;
        }
    }
    const int64_t rate = hp.fe.sample_rate > 0 ? hp.fe.sample_rate : kStreamRate;
    s.stream_committed_us = s.mel_consumed * hop * 1000000 / rate;
    fill_update(s, update, s.emitted.size() != tokens_before);
    return rc;
}

auralith_status feed_buffered(ParakeetSession &s, const ParakeetModel &m, ParakeetStreamState &st,
                              auralith_stream_update *update) {
    const size_t tokens_before = s.emitted.size();
    bool ran = false;
    auralith_status rc = AURALITH_STATUS_OK;
    for (;;) {
        if (abort_requested(&s)) {
            rc = AURALITH_STATUS_ABORTED;
            break;
        }
        // The first window must also wait for its right context; later windows reuse the one held
        // back, so each needs just a chunk. With chunk and right of 32000 samples the first waits
        // for 64000 received and the next for 96000.
        const int64_t need = st.samples.chunk + (st.first_window_done ? 0 : st.samples.right);
        if (need < 1 || st.received < st.cursor.consumed + need) break;
        if ((rc = buffered_window_step(s, m, need, false, 0))) break;
        ran = true;
    }
    settle_partial(s, m, st, tokens_before);
    // The right context has been encoded but not decoded as a chunk, so it is not committed: 64000
    // consumed with 32000 pending commit 2 seconds.
    if (ran) s.stream_committed_us = samples_us(st.cursor.consumed - st.cursor.pending_right);
    fill_update(s, update, s.emitted.size() != tokens_before);
    return rc;
}

auralith_status open_afresh(ParakeetSession &s, const ParakeetModel &m, const Geometry &g);
}  // namespace

// Tells by its status whether the extension would be accepted; the resolved geometry is thrown
// away and no stream state changes.
auralith_status stream_info(auralith_session *session, const void *, const auralith_stream_params *stream) {
    Target t;
    if (auralith_status st = target_of(session, t)) return st;
    if (!streams(*t.m)) return not_streaming();
    Geometry g;
    return resolve_geometry(*t.m, stream, g);
}

// Keeps the caller's parameters in the stream state, then opens through open_afresh, which
// stream_reset can call again without the caller's record.
auralith_status stream_begin(auralith_session *session, const auralith_run_params *params,
                             const auralith_stream_params *stream) {
    Target t;
    if (auralith_status st = target_of(session, t)) return st;
    ParakeetSession &s = *t.s;
    const ParakeetModel &m = *t.m;
    debug_dump_enabled();
    if (!streams(m)) return not_streaming();
    if (!s.stream) s.stream = std::make_unique<ParakeetStreamState>();
    ParakeetStreamState &st = *s.stream;
    st.received = 0;
    auralith_run_params run;
    if (!copy_caller_record(params, AURALITH_RUN_PARAMS_MIN_SIZE, &auralith_run_params_init, run)) {
        return log_fail(AURALITH_STATUS_BAD_STRUCT, "parakeet: stream run parameters smaller than their minimum");
    }
    if (run.n_vocabulary > 0) {
        auralith_log(AURALITH_LOG_WARN,
                     "parakeet: vocabulary terms are not applied on the streaming API yet; ignoring %d term(s) (use "
                     "auralith_run)",
                     run.n_vocabulary);
    }
    Geometry g;
    if (auralith_status rc = resolve_geometry(m, stream, g)) return rc;
    if (!m.decoder) return log_fail(AURALITH_STATUS_INVALID_ARGUMENT, "parakeet: stream needs the model's decoder");

    if (!buffered(m) && run.diarize == 2 && m.diarizer) {
        auralith_log(AURALITH_LOG_WARN,
                     "parakeet: diarize=ON is not yet supported on the streaming API; the stream is decoded "
                     "single-speaker (use auralith_run for multitalker)");
    }
    // Pointers of the caller's record are not kept: only its language is read later.
    st.has_language = run.language != nullptr;
    // The text is copied because the caller's string may not outlive this call; has_language keeps
    // a null language apart from an empty one, and stream_language hands the copy out.
    st.language = run.language ? run.language : "";
    st.run = run;
    st.run.language = nullptr;
    st.run.target_language = st.run.prompt = st.run.prefix = nullptr;
    st.run.vocabulary = nullptr;
    st.run.n_vocabulary = 0;
    st.run.ext = nullptr;
    return open_afresh(s, m, g);
}

namespace {

// The stream as stream_begin leaves it for geometry g, with the parameters
// already kept in the stream state: no audio, no result, empty caches.
auralith_status open_afresh(ParakeetSession &s, const ParakeetModel &m, const Geometry &g) {
    ParakeetStreamState &st = *s.stream;
    const bool buf = buffered(m);
    if (!buf) {
        // The caches come first, since this is the one step here that can return a failure: the
        // session's result is then still untouched.
        if (auralith_status rc = ensure_stream_caches(s, m)) return rc;
        ggml_backend_buffer_clear(s.cache_buffer, 0);
    }
    clear_result(&s);
    // An offline run on the session would take the stream's tokens: refused until the finish.
    s.stream_state = 1;
    st.open = true;
    st.buffered = buf;
    st.received = 0;
    st.pending.clear();
    // pending and dropped go together: the first pending sample is sample number dropped of the
    // stream.
    st.dropped = 0;
    s.emitted.clear();
    // The decoder carries its state from chunk to chunk, so a new stream starts from a reset state
    // and no last token.
    reset_predictor_state(s.pred_state, m.hp.pred_layers, m.hp.pred_hidden);
    s.pred_last_token = -1;
    s.frame_offset = 0;
    if (buf) {
        const int64_t spf = int64_t(m.hp.subsampling_factor) * m.hp.fe.hop_length;
        st.frames = {g.left, g.chunk, g.right};
        st.samples = {g.left * spf, g.chunk * spf, g.right * spf};
        st.cursor = {};
        st.first_window_done = false;
        st.windows = 0;
    } else {
        // A count of 0 marks the zeroed cache columns as no history, which the chunk mask then
        // hides.
        s.cache_valid = 0;
        s.mel_consumed = 0;
        s.stream_left = g.left;
        s.stream_right = g.right;
        st.chunks = cache_aware_chunk_geometry(m.hp, g.right);
        s.stream_first_chunk = true;
        s.chunk_index = 0;
    }
    return AURALITH_STATUS_OK;
}

}  // namespace

namespace {

// The checks feed and finish open with: 1 without a model, backend, front
// end or open stream; 2 for a model that does not stream.
auralith_status open_stream(auralith_session *session, Target &t) {
    if (auralith_status st = target_of(session, t)) return st;
    if (!streams(*t.m)) return not_streaming();
    if (!t.m->has_frontend) return AURALITH_STATUS_INVALID_ARGUMENT;
    // A stream closed by stream_finish keeps its state object, so the open flag must be asked as
    // well.
    if (!t.s->stream || !t.s->stream->open)
        return log_fail(AURALITH_STATUS_INVALID_ARGUMENT, "parakeet: no stream is open (stream_begin first)");
    return AURALITH_STATUS_OK;
}

}  // namespace

auralith_status stream_feed(auralith_session *session, const float *samples, int n, auralith_stream_update *update) {
    // No abort question before the samples are taken: 13 always means taken.
    Target t;
    if (auralith_status st = open_stream(session, t)) return st;
    // The record's slot has refused a bad count and samples that are not finite.
    if (n < 0 || (n > 0 && !samples)) return AURALITH_STATUS_INVALID_ARGUMENT;
    ParakeetSession &s = *t.s;
    ParakeetStreamState &st = *s.stream;
    // The samples are taken before decoding, so after a failed chunk or window the caller must not
    // send them again; the next feed tries them with what is pending.
    st.pending.insert(st.pending.end(), samples, samples + n);
    st.received += n;
    s.stream_received_us = samples_us(st.received);
    return st.buffered ? feed_buffered(s, *t.m, st, update) : feed_cache_aware(s, *t.m, st, update);
}

auralith_status stream_finish(auralith_session *session, auralith_stream_update *update) {
    Target t;
    if (auralith_status st = open_stream(session, t)) return st;
    ParakeetSession &s = *t.s;
    const ParakeetModel &m = *t.m;
    ParakeetStreamState &st = *s.stream;
    const size_t tokens_before = s.emitted.size();
    if (st.buffered) {
        // Right context still pending needs a last window even when all samples have been
        // consumed; fresh is then 0.
        if (st.cursor.consumed < st.received || st.cursor.pending_right > 0) {
            if (abort_requested(&s)) return AURALITH_STATUS_ABORTED;
            // The padding stands in for the right context that no audio will fill.
            if (auralith_status rc =
                    buffered_window_step(s, m, st.received - st.cursor.consumed, true, st.samples.right))
                return rc;
        }
    } else if (!st.pending.empty()) {
        int32_t n_mels = 0, n_frames = 0;
        const auralith_status fs = compute_pending_features(s, m, st, n_mels, n_frames);
        // OK and INVALID_ARGUMENT go on, the latter meaning too little audio for a frame; higher
        // statuses are real failures.
        if (fs > AURALITH_STATUS_INVALID_ARGUMENT)
            return log_fail(fs, "parakeet stream: MelFrontend::compute failed (%s)", auralith_status_string(fs));
        // No look-ahead is held back now, since no further audio will change the last frames.
        const int64_t remaining = fs ? 0 : st.dropped / m.hp.fe.hop_length + n_frames - s.mel_consumed;
        if (remaining > 0) {
            if (auralith_status rc = run_chunk(s, m, st, n_mels, n_frames, int32_t(remaining))) return rc;
        }
    }
    if (s.emitted.size() != tokens_before || !s.has_result) rebuild_result(s, m, st);
    st.open = false;
    s.stream_state = 0;
    s.stream_committed_us = s.stream_received_us;
    // The revision follows the result: a stream that decoded nothing has none to raise.
    if (s.has_result) ++s.stream_revision;
    s.stable_segment_count = int32_t(s.segments.size());
    s.stable_word_count = int32_t(s.words.size());
    s.stable_token_count = int32_t(s.tokens.size());
    fill_update(s, update, s.has_result);
    if (update) update->pending_ms = 0;
    return AURALITH_STATUS_OK;
}

void stream_reset(auralith_session *session) {
    Target t;
    if (target_of(session, t) || !t.s->stream) return;
    ParakeetStreamState &st = *t.s->stream;
    if (st.open) {
        // The chunk and window positions count from the stream's start: an
        // open stream starts afresh, so that the next audio is decoded.
        const Geometry g = st.buffered
                               ? Geometry{int32_t(st.frames.left), int32_t(st.frames.chunk), int32_t(st.frames.right)}
                               : Geometry{t.s->stream_left, 0, t.s->stream_right};
        // g was copied out first because open_afresh overwrites the fields it came from.
        if (open_afresh(*t.s, *t.m, g) == AURALITH_STATUS_OK) return;
    }
    st.pending.clear();
    st.received = 0;
}

}  // namespace auralith::parakeet
