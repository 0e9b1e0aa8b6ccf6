// The prompt around the audio (time markers between the placeholders, hot
// words in the suffix) and the reading of the model's answer: time markers
// and speaker tags into segments, speaker turns and a clean text.
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>

#include "moss.h"
#include "text/prompt_assembly.h"
#include "text/prompt_text.h"

namespace auralith::moss {
namespace {

// The marker layout of n_audio frames at the model's rate, or none.
bool markers_of(const MossHParams &hp, int32_t n_audio, TimeMarkers &tm) {
    const float rate = hp.audio_tokens_per_second;
    const int32_t every = hp.time_marker_every_seconds;
    // The negated comparison also refuses a NaN rate, which a plain rate <= 0 test would let
    // through.
    if (!hp.enable_time_marker || n_audio <= 0 || every <= 0 || !(rate > 0.0f) || !std::isfinite(rate)) return false;
    const float per = float(every) * rate;
    const float covered = float(n_audio) / rate;
    // Counts beyond int32 would mean no interval ever completes.
    if (!(per >= 1.0f) || per >= 2147483648.0f || !(covered < 2147483648.0f)) return false;
    for (size_t i = 0; i < 10; ++i) tm.digits[i] = hp.digits[i];
    // Both casts drop the fraction: at 12.5 tokens per second, a marker every 5 s and 100 frames,
    // per is 62.5 and becomes 62, and covered is 8. The bounds above keep both values within
    // int32.
    tm.every = every;
    tm.per = int32_t(per);
    tm.covered = int32_t(covered);
    return true;
}

// Any three-byte UTF-8 lead of U+4000..U+9FFF before the last two bytes.
bool chinese_instruction(const std::string &s) {
    // Continuation bytes lie in 0x80..0xBF and cannot match, so a byte-wise scan finds leads
    // without decoding the text.
    for (size_t i = 0; i + 2 < s.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(s[i]);
        if (c >= 0xE4 && c <= 0xE9) return true;
    }
    return false;
}

}  // namespace

// A null suffix selects the model's own prompt_suffix; one built by moss_hotword_suffix can take
// its place. The marker layout is handed on only when markers_of accepted the settings and filled
// it.
MossPrompt moss_build_prompt(const MossHParams &hp, int32_t n_audio, const std::vector<int32_t> *suffix) {
    TimeMarkers tm;
    const bool markers = markers_of(hp, n_audio, tm);
    AssembledPrompt a;
    assemble_prompt(hp.prompt_prefix, {hp.audio_token_id, n_audio, markers ? &tm : nullptr},
                    suffix ? *suffix : hp.prompt_suffix, a);
    return {std::move(a.ids), std::move(a.positions)};
}

// The audio count is taken from the placeholder positions, so it always agrees with the spans
// built from them.
LmPrompt moss_lm_prompt(const MossPrompt &p) {
    LmPrompt lp;
    lp.ids = p.ids;
    lp.n_audio = int32_t(p.positions.size());
    lp.spans = lm_spans_of_positions(p.positions);
    return lp;
}

// The suffix starts as the model's default and is replaced only at the very end, so with no terms,
// no kept terms or a failed call it still holds the default. n_tokens counts the vocabulary and
// context tokens even when no term was kept.
auralith_status moss_hotword_suffix(const MossModel &m, const auralith_run_params *params, int32_t budget,
                                    std::vector<int32_t> &suffix, int32_t &n_tokens) {
    const MossHParams &hp = m.hparams;
    suffix = hp.prompt_suffix;
    n_tokens = 0;
    const std::vector<std::string> terms = collect_vocabulary_terms(params);
    if (terms.empty()) return AURALITH_STATUS_OK;
    const char *label = chinese_instruction(hp.instruction)
                            ? "\xE7\x83\xAD\xE8\xAF\x8D\xE6\x8F\x90\xE7\xA4\xBA\xEF\xBC\x9A"
                            : " Hotwords: ";
    PromptTokens pt;
    if (auralith_status s = build_prompt_tokens(m.tok, terms, {label, ", ", ""}, "", budget, "moss run", pt)) return s;
    n_tokens = int32_t(pt.vocabulary_tokens.size() + pt.context_tokens.size());
    if (pt.terms_kept == 0) return AURALITH_STATUS_OK;
    std::vector<int32_t> ids;
    // Instruction and terms are encoded as one string because tokens can merge across the seam;
    // encoding them apart could give other ids. The head and tail are already ids and are put
    // around the result unchanged.
    if (auralith_status s = tokenizer_encode(m.tok, hp.instruction + pt.vocabulary_text, ids)) return s;
    std::vector<int32_t> rebuilt = hp.instruction_head;
    rebuilt.insert(rebuilt.end(), ids.begin(), ids.end());
    rebuilt.insert(rebuilt.end(), hp.instruction_tail.begin(), hp.instruction_tail.end());
    suffix = std::move(rebuilt);
    return AURALITH_STATUS_OK;
}

// Reads "[12]" or "[12.345]" at p as seconds and gives milliseconds, with end one past the
// bracket. Both outputs are written only on success. A point needs a digit on each side.
bool parse_time_marker(const std::string &text, size_t p, int64_t &ms, size_t &end) {
    constexpr int64_t kMax = std::numeric_limits<int64_t>::max() - 1;  // 2^63 - 2
    const size_t n = text.size();
    const auto digit = [&](size_t i) { return i < n && text[i] >= '0' && text[i] <= '9'; };
    if (p + 1 >= n || text[p] != '[' || !digit(p + 1)) return false;
    size_t i = p + 1;
    int64_t v = 0;
    for (; digit(i); ++i) {
        // The largest v let through is 922337203685477579; ten times that plus 9 still fits in
        // int64.
        if (v > 922337203685477579LL) return false;
        v = v * 10 + (text[i] - '0');
    }
    if (i >= n) return false;
    if (text[i] == ']') {
        if (v > kMax / 1000) return false;
        ms = v * 1000;
        end = i + 1;
        return true;
    }
    if (text[i] != '.' || !digit(i + 1)) return false;
    ++i;
    int64_t frac = 0;
    int k = 0;
    // Three digits are kept, the fourth rounds, and later ones are read but ignored. "[12.3456]"
    // gives 345, then 346, so 12346 ms. "[1.9996]" reaches a frac of 1000, which carries into the
    // seconds as 2000 ms.
    for (; digit(i); ++i, ++k) {
        const int d = text[i] - '0';
        if (k < 3) frac = frac * 10 + d;
        if (k == 3 && d >= 5) frac += 1;
    }
    // Short fractions are scaled up to milliseconds: "[1.5]" has k = 1, and 5 becomes 500.
    for (int j = k; j < 3; ++j) frac *= 10;
    if (i >= n || text[i] != ']') return false;
    if (v > (kMax - frac) / 1000) return false;
    ms = v * 1000 + frac;
    end = i + 1;
    return true;
}

// Reads "[S" digits "]" at p. Leading zeros are accepted, so "[S01]" is speaker 1, while "[S0]" is
// refused because 0 stands for no speaker in the results. The limit is tested after each digit, so
// v cannot overflow however long the number is.
bool parse_speaker_tag(const std::string &text, size_t p, int32_t &speaker, size_t &end) {
    const size_t n = text.size();
    if (p + 2 >= n || text[p] != '[' || text[p + 1] != 'S' || text[p + 2] < '0' || text[p + 2] > '9') return false;
    size_t i = p + 2;
    int64_t v = 0;
    for (; i < n && text[i] >= '0' && text[i] <= '9'; ++i) {
        v = v * 10 + (text[i] - '0');
        if (v > std::numeric_limits<int32_t>::max()) return false;
    }
    if (i >= n || text[i] != ']' || v < 1) return false;
    speaker = int32_t(v);
    end = i + 1;
    return true;
}

std::string moss_trim_text(const std::string &s) {
    const char *ws = " \t\n\r";
    const size_t a = s.find_first_not_of(ws);
    if (a == std::string::npos) return "";
    return s.substr(a, s.find_last_not_of(ws) - a + 1);
}

namespace {

// A time of -1 means the text gave none; parse_speaker_transcript fills it in from the
// neighbouring spans.
struct SpeakerSpan {
    int64_t start = -1, end = -1;
    int32_t speaker = 0;
    std::string text;
};

}  // namespace

// Scans the answer once, sending characters to the open turn, or to the lead before any turn.
// "[0.5][S01] hi [2][S02] yes [3.5]" gives speaker 1 from 500 to 2000 ms, speaker 2 from 2000 to
// 3500 ms and the text "hi yes". Returns false, with the outputs untouched, when no speaker tag is
// found.
bool parse_speaker_transcript(const std::string &text, int64_t duration_ms, std::vector<SegmentItem> &segments,
                              std::vector<SpeakerTurnItem> &turns, std::string &out_text) {
    if (text.empty()) return false;
    std::string lead;
    SpeakerSpan cur;
    bool active = false;
    std::vector<SpeakerSpan> spans;
    const auto close = [&](int64_t end) {
        cur.end = end;
        spans.push_back(std::move(cur));
        // The moved-from span is replaced by a fresh one, so that no text or time of the closed
        // turn leaks into the next.
        cur = SpeakerSpan{};
    };
    const size_t n = text.size();
    size_t p = 0;
    while (p < n) {
        std::string &target = active ? cur.text : lead;
        int64_t t = 0, t2 = 0;
        int32_t who = 0;
        size_t q = 0, r = 0, e = 0;
        if (text[p] != '[') {
            target.push_back(text[p++]);
        } else if (parse_time_marker(text, p, t, q)) {
            if (parse_speaker_tag(text, q, who, r)) {
                if (active) close(t);
                cur.start = t, cur.speaker = who, active = true;
                p = r;
            } else if (parse_time_marker(text, q, t2, r) && parse_speaker_tag(text, r, who, e)) {
                // Two markers before a tag are the end of one turn and the start of the next:
                // "[2][2.4][S02]" closes at 2000 and opens at 2400. With no open turn the first
                // marker is kept as lead text, and the second opens the turn on the next pass.
                if (active) {
                    close(t);
                    cur.start = t2, cur.speaker = who;
                    p = e;
                } else {
                    lead.append(text, p, q - p);
                    p = q;
                }
            } else if (q < n) {
                // A marker followed by anything but a tag is kept as part of the text.
                target.append(text, p, q - p);
                p = q;
            } else {
                // A lone marker ends the open turn only when it is the last thing in the text.
                if (active) {
                    close(t);
                    active = false;
                } else {
                    lead.append(text, p, q - p);
                }
                p = q;
            }
        } else if (parse_speaker_tag(text, p, who, q)) {
            if (active) close(-1);
            cur.start = -1, cur.speaker = who, active = true;
            p = q;
        } else {
            target.push_back('[');
            ++p;
        }
    }
    if (active) close(-1);
    if (spans.empty()) return false;
    // Starts are filled front to back, since a missing one may need the start just filled in for
    // the span before it.
    for (size_t i = 0; i < spans.size(); ++i) {
        SpeakerSpan &sp = spans[i];
        if (sp.start < 0) sp.start = i == 0 ? 0 : spans[i - 1].end >= 0 ? spans[i - 1].end : spans[i - 1].start;
        if (sp.start < 0) sp.start = 0;
    }
    // Missing ends need the starts from the loop above. For "[S01] a [S02] b" over 4000 ms both
    // starts become 0, so the first turn is 0 to 0 and the second 0 to 4000. An end before its own
    // start is raised to it.
    for (size_t i = spans.size(); i-- > 0;) {
        SpeakerSpan &sp = spans[i];
        if (sp.end < 0) sp.end = i + 1 < spans.size() ? spans[i + 1].start : duration_ms;
        if (sp.end < sp.start) sp.end = sp.start;
    }
    segments.clear();
    turns.clear();
    out_text.clear();
    const std::string lead_text = moss_trim_text(lead);
    if (!lead_text.empty()) {
        SegmentItem seg;
        seg.text = lead_text;
        seg.t1_ms = spans.front().start;
        segments.push_back(std::move(seg));
        out_text = lead_text;
    }
    for (const SpeakerSpan &sp : spans) {
        SegmentItem seg;
        seg.text = moss_trim_text(sp.text);
        seg.t0_ms = sp.start;
        seg.t1_ms = sp.end;
        seg.speaker = sp.speaker;
        turns.push_back({sp.start, sp.end, sp.speaker, std::numeric_limits<float>::quiet_NaN()});
        // A turn without text still yields a turn and a segment, but adds no extra blank to the
        // joined text.
        if (!seg.text.empty()) {
            if (!out_text.empty()) out_text += ' ';
            out_text += seg.text;
        }
        segments.push_back(std::move(seg));
    }
    return true;
}

// Only diarize == 2 keeps speakers and turns; any other value, or null parameters, drops the turns
// and resets every speaker to 0. Without timestamps the times are zeroed but the entries stay.
void moss_apply_result_options(const auralith_run_params *params, std::vector<SegmentItem> &segments,
                               std::vector<SpeakerTurnItem> &turns) {
    const bool untimed = !params || params->timestamps == AURALITH_TIMESTAMPS_NONE;
    if (params && params->diarize == 2) {
        if (!untimed) return;
        for (SegmentItem &s : segments) s.t0_ms = s.t1_ms = 0;
        for (SpeakerTurnItem &t : turns) t.t0_ms = t.t1_ms = 0;
        return;
    }
    turns.clear();
    for (SegmentItem &s : segments) {
        s.speaker = 0;
        if (untimed) s.t0_ms = s.t1_ms = 0;
    }
}

int32_t moss_result_kind(const auralith_run_params *params) {
    return params && params->timestamps != AURALITH_TIMESTAMPS_NONE ? 2 : 0;
}

MossResult moss_fill_result(const std::string &decoded, int64_t duration_ms, const auralith_run_params *params) {
    MossResult r;
    if (parse_speaker_transcript(decoded, duration_ms, r.segments, r.turns, r.text)) {
        moss_apply_result_options(params, r.segments, r.turns);
        r.kind = moss_result_kind(params);
        return r;
    }
    // An answer without speaker tags is passed on as it was decoded, untrimmed, in one segment
    // ending at the audio's duration. The result options are not applied on this path.
    r.text = decoded;
    SegmentItem seg;
    seg.text = decoded;
    seg.t1_ms = duration_ms;
    r.segments.push_back(std::move(seg));
    return r;
}

}  // namespace auralith::moss
