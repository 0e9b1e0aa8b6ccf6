// Multi-talker transcription on a model with an embedded diarizer and
// speaker kernels: the diarizer says who talks in which encoder frame, each
// active speaker is transcribed on its own under speaker supervision (chunk
// by chunk through the streaming step, or with one offline pass each), and
// the speakers' segments are merged by start time with speaker turns.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "auralith.h"
#include "diarize/sortformer_embedded.h"
#include "runtime/session.h"

namespace auralith::parakeet {

struct ParakeetModel;
struct ParakeetSession;
struct ParakeetHParams;

// A speaker counts as talking in a frame above this probability.
constexpr float kSpeakerActive = 0.5f;
// What masked features read where the speaker is silent (log of a tiny power).
constexpr float kSilenceFill = -16.6355f;

// frames x speakers probabilities, frame-major.
struct ActivityView {
    const float *probs = nullptr;
    int32_t frames = 0;
    int32_t speakers = 0;
    float at(int32_t f, int32_t s) const { return probs[size_t(f) * size_t(speakers) + size_t(s)]; }
    // The largest probability of column s over frames [from, to) (clipped); -1 when none.
    float peak(int32_t s, int32_t from, int32_t to) const;
};

// Columns whose peak over every frame is above the threshold, ascending.
std::vector<int32_t> active_speakers(const ActivityView &a);

// 1.0 at every frame where one of `active` other than `self` talks.
std::vector<float> background_activity(const ActivityView &a, const std::vector<int32_t> &active, int32_t self);

// The offline road's kept encoder frames of speaker s: the frames of every
// chunk of `chunk` frames where s talks in that chunk or the one before; when
// the last chunk is kept, also the index just past the frames.
std::vector<int32_t> kept_frames(const ActivityView &a, int32_t s, int32_t chunk);

// Times of a pass over the kept frames back on the utterance's timeline, with
// F whole milliseconds per frame.
void remap_kept_times(std::vector<TokenItem> &tokens, std::vector<WordItem> &words, std::vector<SegmentItem> &segments,
                      const std::vector<int32_t> &kept, int64_t F);

// One maximal run of active frames per speaker, speakers ascending; times are
// frame indices times frame_ms, rounded half away from zero.
void turns_from_activity(const ActivityView &a, std::vector<SpeakerTurnItem> &turns, double frame_ms);

// One speaker's transcript, alone.
struct SpeakerResult {
    int32_t column = 0;
    std::vector<TokenItem> tokens;
    std::vector<WordItem> words;
    std::vector<SegmentItem> segments;
    std::string text, raw_text;
};
// Moves the session's result into r.
void take_result(auralith_session &s, SpeakerResult &r);

// Clears the session's result and appends every speaker's segments ordered
// by start time (stable: equal starts keep speaker order), with their tokens
// and words re-indexed, speakers numbered from 1.
void merge_speaker_results(auralith_session &s, std::vector<SpeakerResult> &results);

// The diarizer's geometry lined up with the streaming chunks.
SortformerStreamConfig multitalker_diarizer_config(const SortformerDiarizer &d, const ParakeetHParams &hp);

// One chunk of the default road over n_frames feature frames: columns
// [begin, end), `fresh` new frames, `drop` leading pre-encoded frames left out.
struct MultitalkerChunk {
    int32_t begin = 0, end = 0, fresh = 0, drop = 0;
};
std::vector<MultitalkerChunk> multitalker_chunks(const ParakeetHParams &hp, int32_t n_frames);

// Checks the geometry keys the roads divide or step by; 1 with a line when a
// value cannot chunk.
auralith_status check_multitalker_geometry(const ParakeetHParams &hp);

// Kernel mode (default) or masked mode.
enum class SupervisionMode { kernel, masked };
SupervisionMode multitalker_mode();

// diarize ON on a model with a diarizer: the result is the session's.
auralith_status run_multitalker(ParakeetSession &s, const ParakeetModel &m, const float *samples, int count,
                                const auralith_run_params *params);

// The default road: each active speaker decoded chunk by chunk with a stream
// state of its own. Sums are in microseconds.
auralith_status multitalker_stream_decode(ParakeetSession &s, const ParakeetModel &m, const float *samples, int count,
                                          const auralith_run_params &params, const ActivityView &a,
                                          const std::vector<int32_t> &active, SupervisionMode mode,
                                          std::vector<SpeakerResult> &out, int64_t sums[3]);

#ifdef AURALITH_TEST_SEAMS
// Tests only: in place of the embedded diarizer's pass, fills rows x speakers
// probabilities for the feature frames given; a non-zero status fails the run.
using ScriptedDiarizer =
    std::function<auralith_status(int32_t feature_frames, int32_t speakers, std::vector<float> &probs, int32_t &rows)>;
void set_scripted_diarizer_for_test(ScriptedDiarizer diarizer);
#endif

}  // namespace auralith::parakeet
