// Long-form segmentation: VAD scan in blocks, speech regions, pauses, the
// cut plan, and the join of the segment passes.
#include "parakeet_longform.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "ggml-backend.h"
#include "ggml.h"
#include "parakeet.h"
#include "parakeet_assemble.h"
#include "parakeet_graphs.h"
#include "runtime/debug_dump.h"
#include "runtime/graph_step.h"

namespace auralith::parakeet {
namespace {

// Transcribes audio longer than one pass allows by cutting it at pauses. run_longform hands
// scan_block to plan_long_form_segments as a callback; the planner splits the input into scan
// blocks, collects the speech regions found in them and cuts the growing window into sample spans.
// Each span then goes through parakeet_run_single, which leaves its result in the session, and
// join_pass copies that into a LongFormJoin with shifted times and indices before the next pass
// clears it. Planning works in seconds relative to the window, while spans are absolute sample
// positions.
constexpr size_t kMiB = size_t(1) << 20;

// Tells whether a window holds speech ahead of a cut at t. A region starting exactly at the cut
// belongs to the next segment: for t = 30, speech from 29.9 counts and speech from 30.0 does not.
bool speech_before(const std::vector<TimeSpan> &regions, double t) {
    for (const TimeSpan &r : regions)
        if (r.second > 0.0 && r.first < t) return true;
    return false;
}

// Moves a pass-relative time by a and caps it at the segment end b, rounding once at the end. With
// a = 20000 and b = 21400, a time of 1500 becomes 21400.
int64_t shifted_ms(int64_t t, double a, double b) { return std::llround(std::min(b, double(t) + a)); }

}  // namespace

// Recovers the decimal value a float was meant to hold. 0.1f widened directly is 0.10000000149,
// while printing six digits and parsing them back gives the double 0.1, so products with the
// sample rate land on the expected sample.
double six_digit_double(float v) {
    char text[32];
    std::snprintf(text, sizeof text, "%.6g", double(v));
    return std::strtod(text, nullptr);
}

SegmenterConfig segmenter_config(const ParakeetHParams &hp) {
    SegmenterConfig c;
    c.sample_rate = double(hp.fe.sample_rate);
    // A hop of 160 at 16000 Hz with a factor of 8 gives 0.08 s per encoder frame.
    c.frame_seconds =
        c.sample_rate > 0.0 ? double(hp.fe.hop_length) / c.sample_rate * double(hp.subsampling_factor) : 0.0;
    // Widened directly, unlike the durations, because it is compared with float probabilities
    // widened the same way. A probability of 0.7f equals a 0.7f threshold here, but would fall
    // below the double 0.7.
    c.speech_threshold = double(hp.vad_speech_threshold);
    c.min_speech = six_digit_double(hp.vad_min_speech_seconds);
    c.min_gap = six_digit_double(hp.vad_min_gap_seconds);
    c.max_segment = six_digit_double(hp.max_segment_seconds);
    c.min_segment = six_digit_double(hp.min_segment_seconds);
    c.min_pause = six_digit_double(hp.min_pause_seconds);
    c.scan_block = six_digit_double(hp.scan_block_seconds);
    return c;
}

// The comparison is strict: at 16000 Hz and 30 s, 480000 samples still fit one pass and 480001 do
// not. plan_long_form_segments rounds the same product, so both draw the line at the same sample.
bool needs_long_form(const ParakeetHParams &hp, int n_samples) {
    const double limit = std::round(double(hp.fe.sample_rate) * six_digit_double(hp.max_segment_seconds));
    return double(n_samples) > limit;
}

bool needs_long_form(const ParakeetModel &m, int n_samples) { return needs_long_form(m.hp, n_samples); }

// Cuts full blocks but shortens the one before last when the rest would be under the tail floor.
// With full blocks of 100 and a tail of 10, 105 samples become 95 and 10, not 100 and 5, while 250
// become 100, 100 and 50.
std::vector<int64_t> split_scan_blocks(int64_t n_samples, const SegmenterConfig &c) {
    std::vector<int64_t> blocks;
    const int64_t full = std::llround(c.scan_block * c.sample_rate);
    const int64_t tail = std::max({int64_t(std::llround(c.tail_floor_short * c.sample_rate)),
                                   int64_t(std::llround(c.tail_floor_long * c.sample_rate)), int64_t(4)});
    // A block of no samples would never finish the split.
    if (full < 1) {
        if (n_samples > 0) blocks.push_back(n_samples);
        return blocks;
    }
    int64_t r = n_samples;
    while (r > 0) {
        int64_t take = r;
        if (full < r - tail) {
            take = full;
        } else if (full < r) {
            take = r - tail;
        }
        blocks.push_back(take);
        r -= take;
    }
    return blocks;
}

// Turns runs of frames at or above the threshold into time spans, joins close ones and drops short
// ones.
std::vector<TimeSpan> speech_regions_from_probs(const float *probs, int count, const SegmenterConfig &c) {
    std::vector<TimeSpan> regions;
    if (!probs || count <= 0) return regions;
    const double frame = c.frame_seconds;
    int b = -1;
    // Runs one step past the end, where speech is forced to false without reading probs, so a run
    // that reaches the last frame is closed too.
    for (int i = 0; i <= count; ++i) {
        const bool speech = i < count && double(probs[i]) >= c.speech_threshold;
        if (speech && b < 0) b = i;
        if (!speech && b >= 0) {
            // The end is exclusive: frames 2 to 4 at 0.08 s give 0.16 to 0.40 s.
            const TimeSpan span{b * frame, i * frame};
            if (!regions.empty() && span.first - regions.back().second < c.min_gap) {
                regions.back().second = span.second;
            } else {
                regions.push_back(span);
            }
            b = -1;
        }
    }
    // Filtering comes after joining. Two bursts of 0.2 s with a gap of 0.1 s, a minimum gap of 0.2
    // s and a minimum length of 0.3 s survive as one span of 0.5 s; filtered first, both would be
    // lost.
    regions.erase(std::remove_if(regions.begin(), regions.end(),
                                 [&](const TimeSpan &r) { return r.second - r.first < c.min_speech; }),
                  regions.end());
    return regions;
}

// Returns the stretches without speech, including those before the first region and after the
// last. The regions are taken by value because they get sorted.
std::vector<TimeSpan> pauses_between_regions(std::vector<TimeSpan> regions, const SegmenterConfig &c,
                                             double total_seconds) {
    std::sort(regions.begin(), regions.end());
    // The small allowance keeps a pause of exactly the minimum length from being lost to rounding
    // in the subtraction.
    const double p = c.min_pause - 1e-6;
    double cur = 0.0;
    std::vector<TimeSpan> pauses;
    for (const TimeSpan &r : regions) {
        if (r.first - cur >= p) pauses.emplace_back(cur, r.first);
        // Regions may overlap, so the covered end must not move back: after 0 to 10, a region from
        // 2 to 4 leaves it at 10.
        cur = std::max(cur, r.second);
    }
    if (total_seconds - cur >= p) pauses.emplace_back(cur, total_seconds);
    return pauses;
}

// The window is the uncut stretch of len samples from w on, and its regions are kept in seconds
// from w. Spans go out in order; stretches without speech are left out, so the list can come back
// empty.
auralith_status plan_long_form_segments(int64_t n_samples, const SegmenterConfig &c, const ScanFunction &scan,
                                        std::vector<SampleSpan> &out) {
    out.clear();
    if (n_samples <= 0) return AURALITH_STATUS_OK;
    const double sr = c.sample_rate;
    const int64_t max_samples = std::llround(c.max_segment * sr);
    // Short input becomes a single span without a scan.
    if (n_samples <= max_samples || max_samples < 1) {
        out.emplace_back(0, n_samples);
        return AURALITH_STATUS_OK;
    }
    int64_t w = 0, len = 0, scanned = 0;
    int32_t cuts = 0;
    std::vector<TimeSpan> window, block;
    for (int64_t count : split_scan_blocks(n_samples, c)) {
        block.clear();
        if (auralith_status st = scan(scanned, count, block)) return st;
        // Has to be taken before len grows, since the block's times start where the window ended
        // so far.
        const double offset = double(len) / sr;
        for (TimeSpan &r : block) window.emplace_back(r.first + offset, r.second + offset);
        len += count;
        scanned += count;
        // A loop, because one scan block may exceed the maximum several times over.
        while (len > max_samples) {
            ++cuts;
            const std::vector<TimeSpan> pauses = pauses_between_regions(window, c, double(len) / sr);
            double t = c.max_segment;
            bool chosen = false;
            // Looks from the latest pause back for one lying wholly between the minimum and
            // maximum, which keeps segments long. With limits of 10 and 30 s and pauses 12 to 13,
            // 24 to 25 and 29 to 33, the cut falls at 24.5.
            for (auto it = pauses.rbegin(); it != pauses.rend(); ++it) {
                if (it->first >= c.min_segment && it->second <= c.max_segment) {
                    t = 0.5 * (it->first + it->second);
                    chosen = true;
                    break;
                }
            }
            // Second choice: a pause whose middle lies within the limits, such as 28 to 31 with
            // its middle at 29.5. If there is none, t stays at the maximum and the cut may fall
            // inside speech.
            if (!chosen) {
                for (auto it = pauses.rbegin(); it != pauses.rend(); ++it) {
                    const double mid = 0.5 * (it->first + it->second);
                    if (mid >= c.min_segment && mid <= c.max_segment) {
                        t = mid;
                        break;
                    }
                }
            }
            int64_t k = std::llround(t * sr);
            // A cut of no samples would never shrink the window.
            if (k < 1) k = max_samples;
            // Recomputed from the rounded sample count, so the regions shift by exactly what the
            // window loses.
            const double tk = double(k) / sr;
            if (speech_before(window, tk)) out.emplace_back(w, k);
            w += k;
            len -= k;
            // Rebases the regions on the new window start. A region across the cut keeps its later
            // part: with a cut at 24.5, 20 to 26 becomes 0 to 1.5.
            std::vector<TimeSpan> kept;
            for (const TimeSpan &r : window)
                if (r.second > tk) kept.emplace_back(std::max(0.0, r.first - tk), r.second - tk);
            window.swap(kept);
        }
    }
    // After a cut, the rest of the window becomes a segment if it has at least min_samples samples
    // and contains speech.
    if (cuts == 0) {
        out.emplace_back(w, len);
    } else if (len >= c.min_samples && speech_before(window, double(len) / sr)) {
        out.emplace_back(w, len);
    }
    return AURALITH_STATUS_OK;
}

// Appends one pass to the join. The pass counts from zero, so times move by the segment's start,
// for example 320000 samples at 16000 Hz or 20000 ms, and indices move by the totals joined so
// far.
void join_pass(LongFormJoin &join, const auralith_session &pass, int64_t first, int64_t count, double sample_rate) {
    const double a = double(first) * 1000.0 / sample_rate;
    const double b = double(first + count) * 1000.0 / sample_rate;
    // These totals must be read before anything is appended, or the pass's own items would be
    // counted in the offsets.
    const int32_t segs = int32_t(join.segments.size());
    const int32_t words = int32_t(join.words.size());
    const int32_t tokens = int32_t(join.tokens.size());
    for (TokenItem t : pass.tokens) {
        t.t0_ms = shifted_ms(t.t0_ms, a, b);
        t.t1_ms = shifted_ms(t.t1_ms, a, b);
        t.segment = segs;
        // A negative index marks a token without a word and must stay negative. With 12 words
        // already joined, word 3 becomes 15.
        if (t.word >= 0) t.word += words;
        join.tokens.push_back(std::move(t));
    }
    for (WordItem wd : pass.words) {
        wd.t0_ms = shifted_ms(wd.t0_ms, a, b);
        wd.t1_ms = shifted_ms(wd.t1_ms, a, b);
        wd.segment = segs;
        wd.first_token += tokens;
        join.words.push_back(std::move(wd));
    }
    for (SegmentItem sg : pass.segments) {
        sg.t0_ms = shifted_ms(sg.t0_ms, a, b);
        sg.t1_ms = shifted_ms(sg.t1_ms, a, b);
        sg.first_word += words;
        sg.first_token += tokens;
        join.segments.push_back(std::move(sg));
    }
    auto append = [](std::string &to, const std::string &piece) {
        if (piece.empty()) return;
        if (!to.empty()) to += ' ';
        to += piece;
    };
    append(join.text, pass.text);
    append(join.raw_text, pass.raw_text);
}

namespace {

// One VAD block: the regions of samples[first, first + count) in seconds
// from its first sample; every block's probabilities join `probs`.
auralith_status scan_block(ParakeetSession &s, const ParakeetModel &m, const float *samples, int64_t first,
                           int64_t count, int32_t &blocks, std::vector<float> &probs, const SegmenterConfig &c,
                           std::vector<TimeSpan> &out) {
    out.clear();
    const ParakeetHParams &hp = m.hp;
    // Too short a block for the model counts as speech throughout, so its audio is not lost; it
    // adds no probabilities and no block number.
    if (count < c.min_samples) {
        out.emplace_back(0.0, double(count) / c.sample_rate);
        return AURALITH_STATUS_OK;
    }
    if (abort_requested(&s)) return AURALITH_STATUS_ABORTED;
    const int32_t index = blocks++;
    std::vector<float> feats;
    int32_t n_mels = 0, frames = 0;
    const int32_t fst = m.frontend.compute(samples + first, size_t(count), feats, n_mels, frames, s.n_threads, 0);
    if (fst != 0) return auralith_status(fst);
    if (frames < 1) return AURALITH_STATUS_INVALID_ARGUMENT;

    const bool causal = hp.att_style == ATT_CHUNKED_LIMITED;
    StepPlan plan;
    plan.nodes = parakeet_encoder_nodes(hp, 1);
    plan.ctx_bytes = graph_ctx_bytes(plan.nodes, kMiB);
    plan.owner = "parakeet";
    plan.line = __LINE__;
    plan.extent = frames;
    // Keeps the graph's compute time out of the session's counters; run_longform charges the whole
    // scan by wall clock instead.
    int64_t compute_us = 0;
    plan.compute_us = &compute_us;
    const StepMessages msg{"parakeet vad: ggml_init for compute_ctx failed",
                           "parakeet vad: ggml_backend_sched_new failed", "parakeet vad: graph build failed",
                           "parakeet vad: ggml_backend_sched_alloc_graph failed",
                           "parakeet vad: ggml_backend_sched_graph_compute failed"};
    ParakeetVadGraph g;
    const auto build = [&](ggml_context *ctx) -> ggml_cgraph * {
        parakeet_vad_graph(g, ctx, m.w, hp, frames, m.backend_name.c_str());
        return g.prob && g.graph ? g.graph : nullptr;
    };
    // The front end yields floor(samples / hop) + 1 frames. With length masking the extra one does
    // not count: 16000 samples at a hop of 160 give 101 frames, 100 of them valid.
    const int32_t mel_frames = hp.length_masking ? int32_t(count / std::max(hp.fe.hop_length, 1)) : frames;
    int32_t stages[3];
    parakeet_stage_lengths(mel_frames, causal, stages);
    const auto upload = [&] {
        ggml_backend_tensor_set(g.mel_in, feats.data(), 0, size_t(frames) * size_t(n_mels) * sizeof(float));
        for (int k = 0; k < kSubsamplingMaskSlots; ++k) {
            ggml_tensor *mask = g.sub_masks[k];
            if (!mask) continue;
            std::vector<float> v(size_t(ggml_nelements(mask)), 0.0f);
            // Slots below kMaskExtentS2 get ones up to the valid length and zeros behind it; later
            // slots are all ones. The minimum keeps the fill inside the tensor.
            const int64_t len = k < kMaskExtentS2 ? std::min<int64_t>(stages[k], int64_t(v.size())) : int64_t(v.size());
            std::fill(v.begin(), v.begin() + len, 1.0f);
            ggml_backend_tensor_set(mask, v.data(), 0, v.size() * sizeof(float));
        }
    };
    if (auralith_status st = graph_step(s, m.backends, plan, msg, build, upload)) return st;
    const int64_t T = ggml_nelements(g.prob);
    std::vector<float> p(size_t(std::max<int64_t>(T, 0)));
    ggml_backend_tensor_get(g.prob, p.data(), 0, p.size() * sizeof(float));
    // Drops the output frames past the valid length, so padding cannot turn into speech.
    p.resize(size_t(std::min<int64_t>(T, stages[2])));
    if (debug_dump_active()) {
        const std::string prefix = "vad.b" + std::to_string(index) + ".";
        dump_tensor((prefix + "mel").c_str(), g.mel_in, "vad.mel");
        if (g.pre_encode) dump_tensor((prefix + "pre_encode").c_str(), g.pre_encode, "vad.pre_encode");
        if (g.proj) dump_tensor((prefix + "proj").c_str(), g.proj, "vad.proj");
        if (g.ctx_out) dump_tensor((prefix + "ctx").c_str(), g.ctx_out, "vad.ctx");
        dump_tensor((prefix + "prob").c_str(), g.prob, "vad.prob");
    }
    probs.insert(probs.end(), p.begin(), p.end());
    out = speech_regions_from_probs(p.data(), int(p.size()), c);
    const double duration = double(count) / c.sample_rate;
    // Whole encoder frames can reach past the audio: 13 frames of 0.08 s end at 1.04 s in a block
    // of 1.00 s.
    for (TimeSpan &r : out) r.second = std::min(r.second, duration);
    return AURALITH_STATUS_OK;
}

}  // namespace

auralith_status run_longform(ParakeetSession &s, const ParakeetModel &m, const float *samples, int n,
                             const auralith_run_params *params) {
    const bool dumping = debug_dump_enabled();
    const SegmenterConfig c = segmenter_config(m.hp);
    const int64_t t0 = ggml_time_us();
    int32_t blocks = 0;
    std::vector<float> probs;
    const ScanFunction scan = [&](int64_t first, int64_t count, std::vector<TimeSpan> &out) {
        return scan_block(s, m, samples, first, count, blocks, probs, c, out);
    };
    std::vector<SampleSpan> plan;
    if (auralith_status st = plan_long_form_segments(n, c, scan, plan)) return st;
    // The scan and planning time is charged to the encoder.
    int64_t fe_sum = 0, enc_sum = ggml_time_us() - t0, dec_sum = 0;
    auralith_log(AURALITH_LOG_DEBUG, "parakeet long-form: %d scan blocks, %zu segments", blocks, plan.size());
    if (dumping) {
        const int64_t pshape[1] = {int64_t(probs.size())};
        dump_host_f32("vad.prob", probs.data(), int64_t(probs.size()), pshape, 1, "vad.prob");
        std::vector<float> flat;
        for (const SampleSpan &sp : plan) {
            flat.push_back(float(sp.first));
            flat.push_back(float(sp.second));
        }
        const int64_t shape[2] = {2, int64_t(plan.size())};
        dump_host_f32("longform.segments", flat.data(), int64_t(flat.size()), shape, 2, "longform.segments");
    }
    auralith_run_params pass_params;
    if (params) {
        pass_params = *params;
    } else {
        std::memset(&pass_params, 0, sizeof pass_params);
    }
    // Passes run at token level whatever the caller asked for, because the join needs the full
    // detail; the request is applied to the joined result below.
    pass_params.timestamps = AURALITH_TIMESTAMPS_TOKEN;

    LongFormJoin join;
    for (size_t i = 0; i < plan.size(); ++i) {
        if (abort_requested(&s)) return AURALITH_STATUS_ABORTED;
        // Without this, join_pass could take over items of the previous pass again.
        clear_result(&s);
        const std::string stage = "seg." + std::to_string(i) + ".";
        debug_push_stage(stage.c_str());
        const auralith_status st =
            parakeet_run_single(s, m, samples + plan[i].first, int(plan[i].second), &pass_params, nullptr);
        // Popped before the status is checked, so a failed pass does not leave its stage behind.
        debug_pop_stage();
        if (st != AURALITH_STATUS_OK) return st;
        // Taken after each pass and written back as totals once the loop has ended.
        fe_sum += s.t_features_us;
        enc_sum += s.t_encoder_us;
        dec_sum += s.t_decoder_us;
        join_pass(join, s, plan[i].first, plan[i].second, c.sample_rate);
    }
    s.t_features_us = fe_sum;
    s.t_encoder_us = enc_sum;
    s.t_decoder_us = dec_sum;
    clear_result(&s);
    s.tokens = std::move(join.tokens);
    s.words = std::move(join.words);
    s.segments = std::move(join.segments);
    s.text = std::move(join.text);
    s.raw_text = std::move(join.raw_text);
    // With no segments, as for a long input without speech, the call still succeeds, but
    // has_result is not set here.
    if (!s.segments.empty()) {
        int32_t g = params ? params->timestamps : AURALITH_TIMESTAMPS_AUTO;
        if (g == AURALITH_TIMESTAMPS_AUTO) g = kDefaultGranularity;
        trim_to_granularity(s.tokens, s.words, s.segments, g);
        s.code = g;
        s.has_result = true;
    }
    return AURALITH_STATUS_OK;
}

}  // namespace auralith::parakeet
