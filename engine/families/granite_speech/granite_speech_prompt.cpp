// The chat prompt around the audio (instruction by request and variant,
// keywords, a transcript prefix), and the tags the model writes for word
// times and speaker turns turned into words, segments and turns.
#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>

#include "decode/single_result.h"
#include "granite_speech.h"
#include "runtime/log.h"
#include "text/prompt_text.h"

namespace auralith::granite {
namespace {

constexpr char kPlainVariant[] = "granite-speech-4.1-2b";
constexpr char kPlusVariant[] = "granite-speech-4.1-2b-plus";

// The texts are tokenized as they stand, so the leading space in the plus variant's text affects
// its tokens and is not a slip to tidy up.
const char *default_instruction(const std::string &variant) {
    if (variant == kPlainVariant) return "transcribe the speech with proper punctuation and capitalization.";
    if (variant == kPlusVariant) return " can you transcribe the speech into a written format?";
    return "can you transcribe the speech into a written format?";
}

// Takes its argument by value to lower it in place, so "DE" finds "German". Only whole codes
// match: "zh-cn" is listed, but "pt-br" is not and returns null, which the caller reports as an
// error.
const char *language_name(std::string code) {
    // The cast is needed because tolower is undefined for negative values, which bytes above 127
    // are where char is signed.
    for (char &c : code) c = char(std::tolower(static_cast<unsigned char>(c)));
    struct Row {
        const char *name;
        std::initializer_list<const char *> codes;
    };
    static const Row rows[] = {
        {"German", {"de", "ger", "deu", "german"}},
        {"French", {"fr", "fra", "fre", "french"}},
        {"Spanish", {"es", "spa", "spanish"}},
        {"Portuguese", {"pt", "por", "portuguese"}},
        {"Japanese", {"ja", "jpn", "japanese"}},
        {"Italian", {"it", "ita", "italian"}},
        {"Mandarin", {"zh", "zh-cn", "cmn", "mandarin", "chinese"}},
        {"English", {"en", "eng", "english"}},
    };
    for (const Row &r : rows) {
        for (const char *c : r.codes) {
            if (code == c) return r.name;
        }
    }
    return nullptr;
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

std::string trimmed(const std::string &s) {
    size_t a = 0, b = s.size();
    while (a < b && is_space(s[a])) ++a;
    while (b > a && is_space(s[b - 1])) --b;
    return s.substr(a, b - a);
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// A "[T:<digits>]" tag at i (blanks allowed around the number): its value
// and the index after "]". A number beyond 64 bits is no tag.
bool time_tag(const std::string &s, size_t i, int64_t &value, size_t &end) {
    // The caller has already seen "[" at i, so only the two characters after it are tested. value
    // and end are written only on success.
    if (i + 2 >= s.size() || s[i + 1] != 'T' || s[i + 2] != ':') return false;
    size_t j = i + 3;
    while (j < s.size() && is_space(s[j])) ++j;
    if (j >= s.size() || !is_digit(s[j])) return false;
    int64_t v = 0;
    for (; j < s.size() && is_digit(s[j]); ++j) {
        const int d = s[j] - '0';
        // Tests before multiplying, since signed overflow is undefined. At v = 922337203685477580
        // a further 7 gives exactly the largest int64 and is accepted, while an 8 is refused.
        if (v > (std::numeric_limits<int64_t>::max() - d) / 10) return false;
        v = v * 10 + d;
    }
    while (j < s.size() && is_space(s[j])) ++j;
    if (j >= s.size() || s[j] != ']') return false;
    value = v;
    end = j + 1;
    return true;
}

// A "[Speaker <n>]" tag at j with n >= 1 below 2^31: n and the index after
// "]" and its ":" and space.
bool speaker_tag(const std::string &s, size_t j, int32_t &speaker, size_t &end) {
    static const std::string head = "[Speaker ";
    // compare() cuts the range at the end of the string, so a tail shorter than the head simply
    // does not match.
    if (s.compare(j, head.size(), head) != 0) return false;
    size_t k = j + head.size();
    if (k >= s.size() || !is_digit(s[k])) return false;
    int64_t v = 0;
    for (; k < s.size() && is_digit(s[k]); ++k) {
        v = v * 10 + (s[k] - '0');
        // Checked after each digit, so v stays below 2^31 before the next multiplication and
        // cannot overflow however many digits follow.
        if (v >= (int64_t(1) << 31)) return false;
    }
    // Zero is refused because parse_speaker_tags uses speaker 0 for text ahead of the first tag.
    if (k >= s.size() || s[k] != ']' || v < 1) return false;
    ++k;
    // Takes an optional colon and at most one space: after "[Speaker 2]: yes" the index points at
    // the "y".
    if (k < s.size() && s[k] == ':') {
        ++k;
        if (k < s.size() && s[k] == ' ') ++k;
    } else if (k < s.size() && s[k] == ' ') {
        ++k;
    }
    speaker = int32_t(v);
    end = k;
    return true;
}

// Encodes into a temporary list and appends it, so the tokens already in out are kept, and a
// failure adds nothing.
auralith_status encode_into(const Tokenizer &tok, const char *text, std::vector<int32_t> &out) {
    std::vector<int32_t> ids;
    if (auralith_status s = tokenizer_encode(tok, text, ids)) return s;
    out.insert(out.end(), ids.begin(), ids.end());
    return AURALITH_STATUS_OK;
}

// The audio goes between the two halves. The prefix holds the system turn and the opened user
// turn; the suffix holds the instruction, the end of the user turn and the opened assistant turn,
// where generation starts.
auralith_status chat_layout(const GraniteModel &m, const auralith_run_params *p, const std::string &instruction,
                            bool plain, GranitePrompt &out) {
    const Tokenizer &tok = m.tok;
    const char *system = m.variant == kPlusVariant
                             ? "Knowledge Cutoff Date: April 2024.\nToday's Date: December 19, 2024.\nYou are "
                               "Granite, developed by IBM. You are a helpful AI assistant"
                             : "You are a helpful assistant. Please ensure responses are professional, accurate, and "
                               "safe.";
    // The role markers are pushed as ids, and only the role name between them passes through the
    // tokenizer.
    auto role = [&](std::vector<int32_t> &ids, const char *name) {
        ids.push_back(m.sor_id);
        const auralith_status s = encode_into(tok, name, ids);
        ids.push_back(m.eor_id);
        return s;
    };
    std::vector<int32_t> &pre = out.prefix, &suf = out.suffix;
    if (auralith_status s = role(pre, "system")) return s;
    if (auralith_status s = encode_into(tok, system, pre)) return s;
    pre.push_back(m.eot_id);
    if (auralith_status s = encode_into(tok, "\n", pre)) return s;
    if (auralith_status s = role(pre, "user")) return s;
    if (auralith_status s = encode_into(tok, instruction.c_str(), suf)) return s;
    suf.push_back(m.eot_id);
    if (auralith_status s = encode_into(tok, "\n", suf)) return s;
    if (auralith_status s = role(suf, "assistant")) return s;
    // Placed after the assistant header, the text reads as the beginning of the model's own
    // answer, which it then continues.
    if (p && p->prefix) {
        if (!plain) {
            return log_fail(AURALITH_STATUS_INVALID_ARGUMENT,
                            "granite: a transcript prefix is supported in plain transcription only (not word "
                            "timestamps or speaker attribution)");
        }
        std::vector<int32_t> ids;
        if (auralith_status s = tokenizer_encode_checked(tok, p->prefix, ids, "prefix")) return s;
        suf.insert(suf.end(), ids.begin(), ids.end());
    }
    return AURALITH_STATUS_OK;
}

}  // namespace

// Needs both the model's feature bit and the request. The prompt and granite_fill_result ask the
// same function, so tags are parsed only when the instruction asked for them.
bool granite_speaker_attribution_requested(const GraniteModel &m, const auralith_run_params *p) {
    return p && (m.caps.features & FEATURE_DIARIZATION) && p->diarize == 2;
}

bool granite_word_timestamps_requested(const GraniteModel &m, const auralith_run_params *p) {
    return p && m.caps.timestamp_granularity == AURALITH_TIMESTAMPS_WORD && p->task == AURALITH_TASK_TRANSCRIBE &&
           p->timestamps == AURALITH_TIMESTAMPS_WORD;
}

auralith_status granite_build_prompt(const GraniteModel &m, const auralith_run_params *p, int32_t budget,
                                     GranitePrompt &out) {
    // Cleared first, so a reused object carries no tokens over from an earlier request.
    out = GranitePrompt{};
    bool plain = true, translate = false;
    std::string instruction = default_instruction(m.variant);
    if (p && p->task == AURALITH_TASK_TRANSLATE) {
        if (!p->target_language || !*p->target_language)
            return log_fail(AURALITH_STATUS_INVALID_ARGUMENT, "granite: translate task requires --target-language");
        const char *name = language_name(p->target_language);
        if (!name)
            return log_fail(AURALITH_STATUS_INVALID_ARGUMENT, "granite: target_language '%s' is not advertised",
                            p->target_language);
        instruction = std::string("translate the speech to ") + name + ".";
        // Translation does not count as plain, so chat_layout refuses a transcript prefix for it.
        plain = false;
        translate = true;
    } else if (granite_word_timestamps_requested(m, p)) {
        if (granite_speaker_attribution_requested(m, p))
            return log_fail(AURALITH_STATUS_INVALID_ARGUMENT,
                            "granite: diarize=ON and timestamps=word are mutually exclusive tasks; request one or the "
                            "other");
        instruction =
            " Timestamps: Transcribe the speech. After each word, add a timestamp tag showing the end time in "
            "centiseconds, e.g. hello [T:45] world [T:82]";
        plain = false;
    } else if (granite_speaker_attribution_requested(m, p)) {
        instruction =
            " Speaker attribution: Transcribe and denote who is speaking by adding [Speaker 1]: and [Speaker 2]: tags "
            "before speaker turns.";
        plain = false;
    }

    // Terms are used for plain transcription on any variant and for translation on the plain
    // variant only. Elsewhere they are dropped with a warning and the request goes on.
    const std::vector<std::string> terms = collect_vocabulary_terms(p);
    if (!terms.empty()) {
        bool take = true;
        if (translate && m.variant != kPlainVariant) {
            auralith_log(AURALITH_LOG_WARN,
                         "granite: vocabulary is not supported with translation on this variant; ignoring %zu term(s)",
                         terms.size());
            take = false;
        } else if (!translate && !plain) {
            auralith_log(AURALITH_LOG_WARN,
                         "granite: vocabulary applies to plain transcription only (not word timestamps or speaker "
                         "attribution); ignoring %zu term(s)",
                         terms.size());
            take = false;
        }
        if (take) {
            PromptTokens pt;
            if (auralith_status s =
                    build_prompt_tokens(m.tok, terms, {" Keywords: ", ", ", ""}, "", budget, "granite", pt))
                return s;
            // If no term is kept the default instruction stays. Otherwise the plus variant first
            // swaps in its capitalised wording, which must happen before the keywords are
            // appended, or the assignment would erase them.
            if (pt.terms_kept > 0) {
                if (m.variant == kPlusVariant && !translate)
                    instruction = " Can you transcribe the speech into a written format?";
                instruction += pt.vocabulary_text;
            }
            out.keyword_tokens = int32_t(pt.vocabulary_tokens.size());
        }
    }
    out.plain = plain;

    // The chat layout needs all three: a template that mentions the role marker and both marker
    // ids in the tokenizer.
    if (m.chat_template.find("<|start_of_role|>") != std::string::npos && m.sor_id >= 0 && m.eor_id >= 0)
        return chat_layout(m, p, instruction, plain, out);
    if (auralith_status s = tokenizer_encode(m.tok, "USER: ", out.prefix))
        return log_fail(s, "granite: tokenize(prefix) failed");
    if (auralith_status s = tokenizer_encode(m.tok, instruction + "\n ASSISTANT:", out.suffix))
        return log_fail(s, "granite: tokenize(suffix) failed");
    return AURALITH_STATUS_OK;
}

// A tag closes the text before it, and a word starts where the previous tag ended: "hello [T:45]
// world [T:82]" gives hello 0-450 ms and world 450-820 ms.
std::string parse_word_timestamps(const std::string &text, int64_t duration_ms, std::vector<WordItem> &words,
                                  std::vector<SegmentItem> &segments) {
    const size_t first = words.size();
    std::string buffer;
    int64_t prev_tag = -1, wraps = 0, t_prev = 0;
    auto word = [&](int64_t t1) {
        std::string w = trimmed(buffer);
        buffer.clear();
        // Blank text or a lone "_" yields no word, yet the caller still advances t_prev: "_
        // [T:100] hi [T:130]" places hi at 1000-1300 ms.
        if (w.empty() || w == "_") return;
        WordItem item;
        item.text = std::move(w);
        item.t0_ms = t_prev;
        item.t1_ms = t1;
        words.push_back(std::move(item));
    };
    for (size_t i = 0; i < text.size();) {
        int64_t v = 0;
        size_t end = 0;
        if (text[i] == '[' && time_tag(text, i, v, end)) {
            // A smaller value than the last tag means the counter restarted: 990 followed by 20
            // gives (20 + 1000) * 10 = 10200 ms. An equal value does not count as a restart.
            if (prev_tag >= 0 && v < prev_tag) ++wraps;
            // The model's counter restarts every ten seconds; saturate rather than wrap.
            const double ms = (double(v) + 1000.0 * double(wraps)) * 10.0;
            const int64_t t = ms >= 9.2e18 ? std::numeric_limits<int64_t>::max() : (v + 1000 * wraps) * 10;
            word(t);
            prev_tag = v;
            t_prev = t;
            i = end;
            continue;
        }
        // A bracket that forms no valid tag ends up here as ordinary text.
        buffer.push_back(text[i++]);
    }
    // Text after the last tag runs to the end of the clip, but never ends before it starts if the
    // tags overshoot the duration.
    word(std::max(duration_ms, t_prev));
    std::string joined;
    for (size_t i = first; i < words.size(); ++i) {
        if (!joined.empty()) joined.push_back(' ');
        joined += words[i].text;
    }
    if (words.size() > first) {
        SegmentItem seg;
        seg.text = joined;
        seg.t0_ms = words[first].t0_ms;
        seg.t1_ms = words.back().t1_ms;
        seg.first_word = 0;
        seg.n_words = int32_t(words.size());
        segments.push_back(std::move(seg));
    }
    return joined;
}

bool parse_speaker_tags(const std::string &text, std::vector<SegmentItem> &segments,
                        std::vector<SpeakerTurnItem> &turns, std::string &out_text) {
    struct Part {
        int32_t speaker = 0;
        std::string text;
    };
    // The first part collects text ahead of any tag and keeps speaker 0.
    std::vector<Part> parts(1);
    bool tagged = false;
    for (size_t j = 0; j < text.size();) {
        int32_t speaker = 0;
        size_t end = 0;
        if (text[j] == '[' && speaker_tag(text, j, speaker, end)) {
            parts.push_back({speaker, {}});
            tagged = true;
            j = end;
            continue;
        }
        parts.back().text.push_back(text[j++]);
    }
    // The outputs are cleared only after this point, so a false return leaves them untouched and
    // the caller can fall back to the whole text.
    if (!tagged) return false;
    segments.clear();
    turns.clear();
    out_text.clear();
    for (const Part &p : parts) {
        const std::string s = trimmed(p.text);
        // Only an empty untagged lead is dropped. A tagged part without text still gives a segment
        // and a turn, and an untagged lead with text gives a segment but no turn.
        if (p.speaker == 0 && s.empty()) continue;
        SegmentItem seg;
        seg.text = s;
        seg.speaker = p.speaker;
        segments.push_back(std::move(seg));
        // Spaces go only between parts with text: "[Speaker 1]: hi [Speaker 2]: yes" joins to "hi
        // yes".
        if (!out_text.empty() && !s.empty()) out_text.push_back(' ');
        out_text += s;
        if (p.speaker > 0) {
            SpeakerTurnItem turn;
            turn.speaker = p.speaker;
            // The tags carry no score. NaN compares unequal even to itself, so readers must test
            // with isnan.
            turn.score = std::numeric_limits<float>::quiet_NaN();
            turns.push_back(turn);
        }
    }
    return true;
}

void granite_fill_result(const GraniteModel &m, const auralith_run_params *p, const std::string &decoded,
                         int64_t duration_ms, bool single, UtteranceResult &r) {
    const bool continued = single && p && p->prefix;
    // For all-space output the search returns npos; min() turns it into the string's length, so
    // substr gives an empty string and does not throw.
    const size_t lead = continued ? std::min(decoded.find_first_not_of(' '), decoded.size()) : 0;
    const std::string text = decoded.substr(lead);
    // The raw text puts the caller's prefix back in front with the original spacing, while r.text
    // holds only what the model added.
    r.raw_text = continued ? std::string(p->prefix) + decoded : decoded;
    r.has_result = true;
    r.code = 0;
    if (granite_word_timestamps_requested(m, p)) {
        r.text = parse_word_timestamps(text, duration_ms, r.words, r.segments);
        // Without any word the parser has added no segment either, so control falls through and
        // the plain result below overwrites the empty text.
        if (!r.words.empty()) {
            r.code = 3;
            return;
        }
    }
    if (granite_speaker_attribution_requested(m, p) && parse_speaker_tags(text, r.segments, r.speaker_turns, r.text))
        return;
    r.text = text;
    SegmentItem seg;
    seg.text = text;
    seg.t1_ms = duration_ms;
    r.segments.push_back(std::move(seg));
}

}  // namespace auralith::granite
