// Host-side work on a step's logits: the timestamp rules, log-probabilities,
// greedy choice and sampling, the compression ratio of a token sequence, and
// the split of a window's tokens into timed segments.
#include <zlib.h>

#include <cmath>
#include <limits>

#include "whisper.h"

namespace auralith::whisper {
namespace {

constexpr float kNegInf = -std::numeric_limits<float>::infinity();
constexpr int32_t kLastTextId = 50256;

// log sum exp over the finite values of [a, b); -inf when none is finite.
double log_mass(const float *l, int32_t a, int32_t b) {
    float m = kNegInf;
    for (int32_t i = a; i < b; ++i)
        if (std::isfinite(l[i]) && l[i] > m) m = l[i];
    if (!std::isfinite(m)) return -INFINITY;
    // Factoring out the maximum keeps exp in range: two logits of 1000 would overflow directly,
    // but here they sum to 2 and give ln 2 + 1000.
    double sum = 0.0;
    for (int32_t i = a; i < b; ++i)
        if (std::isfinite(l[i])) sum += std::exp(double(l[i]) - double(m));
    if (!(sum > 0.0)) return -INFINITY;
    return std::log(sum) + double(m);
}

std::string trimmed_text(const Tokenizer &tok, const std::vector<int32_t> &ids, size_t a, size_t b, int32_t ts_begin,
                         int32_t ts_end) {
    std::vector<int32_t> text;
    for (size_t i = a; i < b; ++i) {
        const int32_t id = ids[i];
        if (id >= 0 && id <= kLastTextId && !(id >= ts_begin && id < ts_end)) text.push_back(id);
    }
    std::string s = tokenizer_decode(tok, text.data(), int32_t(text.size()));
    const char *ws = " \t\n\r";
    const size_t x = s.find_first_not_of(ws);
    if (x == std::string::npos) return {};
    return s.substr(x, s.find_last_not_of(ws) - x + 1);
}

}  // namespace

// Edits l in place before a token is chosen, so that timestamps come in pairs and do not run
// backwards. Timestamp ids are [ts_begin, n_vocab); an empty sampled means the first token is
// being chosen.
void apply_timestamp_rules(float *l, const std::vector<int32_t> &sampled, bool timestamps, int32_t no_ts_id,
                           int32_t ts_begin, int32_t n_vocab, int32_t eot, int32_t max_initial_index) {
    if (!timestamps || n_vocab <= 0) return;
    if (ts_begin < 0) ts_begin = 0;
    if (ts_begin > n_vocab) ts_begin = n_vocab;
    if (no_ts_id >= 0 && no_ts_id < n_vocab) l[no_ts_id] = kNegInf;
    const auto is_ts = [&](int32_t t) { return t >= ts_begin && t < n_vocab; };
    const size_t n = sampled.size();
    const bool last_ts = n >= 1 && is_ts(sampled[n - 1]);
    // With a single token prev_ts counts as true, so an opening timestamp is treated as a
    // completed pair and another timestamp cannot follow it.
    const bool prev_ts = n < 2 || is_ts(sampled[n - 2]);
    if (last_ts && prev_ts) {
        for (int32_t i = ts_begin; i < n_vocab; ++i) l[i] = kNegInf;
    } else if (last_ts) {
        // A timestamp after text closes a segment. Masking the ids below eot stops text from
        // following directly, while a second timestamp or eot stays possible.
        const int32_t cap = eot < n_vocab ? eot : n_vocab;
        for (int32_t i = 0; i < cap; ++i) l[i] = kNegInf;
    }
    if (n == 0) {
        for (int32_t i = 0; i < ts_begin; ++i) l[i] = kNegInf;
        if (max_initial_index >= 0) {
            // int64_t keeps the sum from overflowing. With ts_begin 50364 and max_initial_index
            // 50, ids from 50415 up are masked, so the first timestamp is at most 50 steps of 20
            // ms, or 1.00 s.
            for (int64_t i = int64_t(ts_begin) + max_initial_index + 1; i < n_vocab; ++i) l[i] = kNegInf;
        }
    } else {
        int32_t last = -1;
        for (size_t i = n; i-- > 0;) {
            if (is_ts(sampled[i])) {
                last = sampled[i];
                break;
            }
        }
        if (last >= 0) {
            // The same timestamp may close one segment and open the next.
            const int32_t end = last_ts && !prev_ts ? last : last + 1;
            // With last = 50400, a timestamp just after text masks up to 50399, so 50400 can
            // repeat; otherwise 50400 is masked too and the next timestamp must be later.
            for (int32_t i = ts_begin; i < end && i < n_vocab; ++i) l[i] = kNegInf;
        }
    }
    if (ts_begin >= 1) {
        // Runs after the masks above, so only timestamps still allowed add to the mass. Both sides
        // lack the same softmax normaliser, so raw logits can be compared: two timestamps at
        // probability 0.2 each outweigh a best text token at 0.3, and a timestamp is forced.
        const double mass = log_mass(l, ts_begin, n_vocab);
        float best_text = kNegInf;
        for (int32_t i = 0; i < ts_begin; ++i)
            if (l[i] > best_text) best_text = l[i];
        if (mass > double(best_text)) {
            for (int32_t i = 0; i < ts_begin; ++i) l[i] = kNegInf;
        }
    }
}

// Log-softmax of one id after multiplying the logits by scale; a non-positive or NaN scale counts
// as 1. An id out of range gives -inf. Logits {0, ln 3} at scale 1 give id 1 ln(3/4), about
// -0.288.
float token_logprob(const float *l, int32_t n, int32_t id, float scale) {
    if (id < 0 || id >= n) return kNegInf;
    if (!(scale > 0.0f)) scale = 1.0f;
    float m = kNegInf;
    for (int32_t i = 0; i < n; ++i) {
        const float v = scale * l[i];
        if (std::isfinite(v) && v > m) m = v;
    }
    if (!std::isfinite(m)) return kNegInf;
    double sum = 0.0;
    for (int32_t i = 0; i < n; ++i) {
        const float v = scale * l[i];
        if (std::isfinite(v)) sum += std::exp(double(v) - double(m));
    }
    if (!(sum > 0.0)) return kNegInf;
    return float(double(scale * l[id]) - (std::log(sum) + double(m)));
}

int32_t greedy_pick(const float *l, int32_t n, float &logprob) {
    int32_t best = 0;
    for (int32_t i = 1; i < n; ++i)
        if (l[i] > l[best]) best = i;
    const double mass = log_mass(l, 0, n);
    logprob = std::isfinite(mass) && n > 0 ? float(double(l[best]) - mass) : kNegInf;
    return best;
}

float token_compression_ratio(const std::vector<int32_t> &ids, int32_t n_vocab) {
    if (ids.empty()) return 0.0f;
    // Each id is packed at one fixed width, low byte first, so repeated ids become repeated byte
    // runs that zlib can shorten. log2(51865) is about 15.7, which gives 2 bytes.
    const int bytes = n_vocab > 1 ? int(std::floor(std::log2(double(n_vocab)) / 8.0)) + 1 : 1;
    std::vector<Bytef> packed;
    packed.reserve(ids.size() * size_t(bytes));
    for (int32_t id : ids) {
        const uint32_t v = uint32_t(id);
        for (int b = 0; b < bytes; ++b) packed.push_back(Bytef((v >> (8 * b)) & 0xFF));
    }
    uLongf out_len = compressBound(uLong(packed.size()));
    std::vector<Bytef> out(out_len);
    if (compress2(out.data(), &out_len, packed.data(), uLong(packed.size()), Z_DEFAULT_COMPRESSION) != Z_OK ||
        out_len == 0) {
        return 0.0f;
    }
    return float(packed.size()) / float(out_len);
}

// Draws an id in proportion to exp(l / t). w is the caller's scratch buffer and is overwritten. A
// temperature not above zero falls back to argmax and takes nothing from rng.
int32_t whisper_sample_token(const float *l, int32_t n, std::mt19937 &rng, std::vector<double> &w, float t) {
    if (n <= 0) return 0;
    const auto argmax = [&] {
        int32_t best = 0;
        for (int32_t i = 1; i < n; ++i)
            if (l[i] > l[best]) best = i;
        return best;
    };
    if (!(t > 0.0f)) return argmax();
    float m = kNegInf;
    for (int32_t i = 0; i < n; ++i)
        if (std::isfinite(l[i]) && l[i] > m) m = l[i];
    if (!std::isfinite(m)) return 0;
    w.assign(size_t(n), 0.0);
    double sum = 0.0;
    for (int32_t i = 0; i < n; ++i) {
        if (!std::isfinite(l[i])) continue;
        const float x = (l[i] - m) / t;
        w[size_t(i)] = std::exp(double(x));
        sum += w[size_t(i)];
    }
    if (!(sum > 0.0)) return argmax();
    // Two draws form one 64-bit value, the first as its low half; changing their number or order
    // changes the tokens a given seed produces.
    const uint64_t a = rng(), b = rng();
    double u = double(a + (b << 32)) * 0x1p-64;
    const double below_one = std::nextafter(1.0, 0.0);
    // A value close to 2^64 rounds up as a double and makes u 1.0. Uncapped, r would equal sum, no
    // running total would exceed it, and the fallback n - 1 might be a masked id.
    if (u > below_one) u = below_one;
    const double r = sum * u;
    double run = 0.0;
    for (int32_t i = 0; i < n; ++i) {
        run += w[size_t(i)];
        if (run > r) return i;
    }
    return n - 1;
}

// Cuts the tokens at adjacent timestamp pairs. Timestamps count 20 ms steps, and advance counts
// frames, two to a step. It stays at the full window unless pairs exist and the tokens do not end
// in a lone timestamp; then it stops at the last closing one.
WhisperWindowSplit split_window(const std::vector<int32_t> &tokens, const Tokenizer &tok, int64_t start_ms,
                                int32_t window_frames, bool timestamps, int32_t ts_begin, int32_t ts_end) {
    WhisperWindowSplit r;
    r.advance = window_frames;
    const size_t n = tokens.size();
    if (n == 0) return r;
    const auto is_ts = [&](int32_t t) { return t >= ts_begin && t < ts_end; };
    const auto at = [&](int32_t t) { return start_ms + int64_t(t - ts_begin) * 20; };
    std::vector<size_t> ends;
    if (n >= 2) {
        for (size_t k = 0; k + 1 < n; ++k)
            if (is_ts(tokens[k]) && is_ts(tokens[k + 1])) ends.push_back(k + 1);
    }
    if (!ends.empty()) {
        const bool single_end = !is_ts(tokens[n - 2]) && is_ts(tokens[n - 1]);
        if (single_end) {
            ends.push_back(n);
        } else {
            // Takes in the second timestamp of the last pair, so the closing one sits at to - 2.
            // For [T0, a, T50, T50, b], ends goes from {3} to {4}, the segment closes at T50, b is
            // left out, and advance is 50 * 2 = 100 frames.
            ends.back() += 1;
        }
        size_t from = 0;
        int32_t closing_last = -1;
        for (size_t e = 0; e < ends.size(); ++e) {
            const size_t to = ends[e];
            const bool last_partial = e + 1 == ends.size() && !single_end;
            const size_t close_at = last_partial ? to - 2 : to - 1;
            const int32_t first = tokens[from], close = tokens[close_at];
            if (e + 1 == ends.size()) closing_last = close;
            if (is_ts(first) && is_ts(close)) {
                if (timestamps) {
                    const std::string text = trimmed_text(tok, tokens, from, to, ts_begin, ts_end);
                    if (!text.empty()) {
                        SegmentItem seg;
                        seg.text = text;
                        seg.t0_ms = at(first);
                        seg.t1_ms = close < first ? seg.t0_ms : at(close);
                        r.segments.push_back(seg);
                    }
                }
                // Tokens are kept even when timestamps is off or the text trims to nothing, so
                // segment_tokens can hold more entries than segments.
                r.segment_tokens.emplace_back(tokens.begin() + std::ptrdiff_t(from),
                                              tokens.begin() + std::ptrdiff_t(to));
            }
            from = to;
        }
        if (!single_end && is_ts(closing_last)) r.advance = (closing_last - ts_begin) * 2;
        return r;
    }
    // Without a pair the output is one segment. It ends at the window's end, 3000 / 2 = 1500 steps
    // or 30 s, unless a timestamp other than ts_begin was produced; the last such one sets the
    // end, but advance stays the full window.
    int32_t steps = window_frames / 2;
    for (size_t i = n; i-- > 0;) {
        if (is_ts(tokens[i]) && tokens[i] != ts_begin) {
            steps = tokens[i] - ts_begin;
            break;
        }
    }
    if (timestamps) {
        const std::string text = trimmed_text(tok, tokens, 0, n, ts_begin, ts_end);
        if (!text.empty()) {
            SegmentItem seg;
            seg.text = text;
            seg.t0_ms = start_ms;
            seg.t1_ms = start_ms + int64_t(steps) * 20;
            r.segments.push_back(seg);
        }
    }
    r.segment_tokens.push_back(tokens);
    return r;
}

}  // namespace auralith::whisper
