// Long audio on a model with the voice-activity head: scanned in blocks,
// cut into segments at pauses, each segment transcribed by the single pass
// and the passes joined onto the recording's time line.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "auralith.h"
#include "runtime/session.h"

namespace auralith::parakeet {

struct ParakeetHParams;
struct ParakeetModel;
struct ParakeetSession;

struct SegmenterConfig {
    double sample_rate = 16000.0;
    double frame_seconds = 0.08;  // one encoder frame
    double speech_threshold = 0.5;
    double min_speech = 0.0, min_gap = 0.0, max_segment = 0.0, min_segment = 0.0, min_pause = 0.0, scan_block = 0.0;
    double tail_floor_short = 0.1, tail_floor_long = 0.5;
    int64_t min_samples = 320;
};

// (start, end) in seconds.
using TimeSpan = std::pair<double, double>;
// (first sample, sample count).
using SampleSpan = std::pair<int64_t, int64_t>;
// Speech regions of the block at (first sample, count), in seconds from its
// first sample.
using ScanFunction = std::function<auralith_status(int64_t, int64_t, std::vector<TimeSpan> &)>;

// A stored float through its six-significant-digit text, so that 0.1 is the
// double nearest one tenth.
double six_digit_double(float v);
SegmenterConfig segmenter_config(const ParakeetHParams &hp);
bool needs_long_form(const ParakeetHParams &hp, int n_samples);
bool needs_long_form(const ParakeetModel &m, int n_samples);

std::vector<int64_t> split_scan_blocks(int64_t n_samples, const SegmenterConfig &c);
std::vector<TimeSpan> speech_regions_from_probs(const float *probs, int count, const SegmenterConfig &c);
std::vector<TimeSpan> pauses_between_regions(std::vector<TimeSpan> regions, const SegmenterConfig &c,
                                             double total_seconds);
auralith_status plan_long_form_segments(int64_t n_samples, const SegmenterConfig &c, const ScanFunction &scan,
                                        std::vector<SampleSpan> &out);

// The joined result of the passes so far.
struct LongFormJoin {
    std::vector<TokenItem> tokens;
    std::vector<WordItem> words;
    std::vector<SegmentItem> segments;
    std::string text, raw_text;
};
// Appends one pass's result (the session's) for the segment at (first,
// count): times shifted by the segment's start and clamped to its end,
// indices raised past what was joined before.
void join_pass(LongFormJoin &join, const auralith_session &pass, int64_t first, int64_t count, double sample_rate);

auralith_status run_longform(ParakeetSession &s, const ParakeetModel &m, const float *samples, int n,
                             const auralith_run_params *params);

}  // namespace auralith::parakeet
