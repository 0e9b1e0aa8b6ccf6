/*
 * Lays out prompt ids as prefix, span and suffix, and records where each placeholder landed. The
 * span is built first with positions counted from its own start, which assemble_prompt then shifts
 * by the prefix length. Separately, the room left in the context becomes a token budget for
 * build_prompt_tokens.
 */
#include "text/prompt_assembly.h"

#include <algorithm>
#include <limits>

namespace auralith {

namespace {

void emit(int32_t placeholder, int32_t n, std::vector<int32_t> &ids, std::vector<int32_t> &positions) {
    for (int32_t i = 0; i < n; ++i) {
        // Taken before the push, so it is the index the placeholder is about to get.
        positions.push_back(int32_t(ids.size()));
        ids.push_back(placeholder);
    }
}

}  // namespace

void assemble_span(const PromptSpan &span, std::vector<int32_t> &ids, std::vector<int32_t> &positions) {
    ids.clear();
    positions.clear();
    const int32_t A = std::max(span.count, 0);
    const TimeMarkers *m = span.markers;
    if (!m || A == 0 || m->every <= 0 || m->per <= 0 || m->covered < m->every) {
        emit(span.placeholder, A, ids, positions);
        return;
    }
    int64_t emitted = 0;
    // With every 2, per 25, covered 5 and 60 frames: 25 placeholders, "2", 25 more, "4", and the
    // last 10 follow the loop. The 64-bit t cannot overflow when covered is near the int32 limit.
    for (int64_t t = m->every; t <= m->covered; t += m->every) {
        // Never more placeholders than frames, whatever the rate claims.
        const int64_t b = std::min<int64_t>((t / m->every) * m->per, A);
        if (b > emitted) {
            emit(span.placeholder, int32_t(b - emitted), ids, positions);
            emitted = b;
        }
        // Digits get no entry in positions, so these ids keep their own embeddings.
        for (char c : std::to_string(t)) ids.push_back(m->digits[size_t(c - '0')]);
    }
    emit(span.placeholder, int32_t(A - emitted), ids, positions);
}

void assemble_prompt(const std::vector<int32_t> &prefix, const PromptSpan &span, const std::vector<int32_t> &suffix,
                     AssembledPrompt &out) {
    std::vector<int32_t> ids, positions;
    assemble_span(span, ids, positions);
    out.prefix_len = int32_t(prefix.size());
    out.span_len = int32_t(ids.size());
    out.suffix_len = int32_t(suffix.size());
    out.ids = prefix;
    out.ids.insert(out.ids.end(), ids.begin(), ids.end());
    out.ids.insert(out.ids.end(), suffix.begin(), suffix.end());
    out.positions.clear();
    for (int32_t p : positions) out.positions.push_back(p + out.prefix_len);
}

int32_t prompt_text_budget(int32_t context, int64_t fixed_tokens, int32_t reserve) {
    // Subtracting in 64 bits keeps a large fixed count from wrapping before the clamp.
    const int64_t room = int64_t(context) - fixed_tokens - reserve;
    return int32_t(std::clamp<int64_t>(room, 0, std::numeric_limits<int32_t>::max()));
}

auralith_status fit_prompt_text(const Tokenizer &tok, const std::vector<std::string> &terms,
                                const TermListFormat &format, std::string_view prompt, int32_t context,
                                int64_t fixed_tokens, int32_t reserve, const char *label, PromptTokens &out) {
    return build_prompt_tokens(tok, terms, format, prompt, prompt_text_budget(context, fixed_tokens, reserve), label,
                               out);
}

}  // namespace auralith
