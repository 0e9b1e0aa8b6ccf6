// A decoder prompt that carries audio inline: fixed prefix ids, a span of
// placeholder tokens (one per audio frame, optionally interleaved with time
// markers spelled in digit tokens), then the suffix ids. The prefill swaps
// the placeholders' embeddings for the frames, so the positions matter as
// much as the ids.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "auralith.h"
#include "text/prompt_text.h"
#include "text/tokenizer.h"

namespace auralith {

// Whole seconds written after each completed interval of placeholders:
// after every `per` placeholders, the time t = every, 2 every, ... up to
// `covered`, one digit token per decimal character.
struct TimeMarkers {
    std::array<int32_t, 10> digits{};  // the ids of "0" .. "9"
    int32_t every = 0;                 // seconds between markers
    int32_t per = 0;                   // placeholders per interval
    int32_t covered = 0;               // whole seconds the audio covers
};

struct PromptSpan {
    int32_t placeholder = -1;
    int32_t count = 0;                     // audio frames
    const TimeMarkers *markers = nullptr;  // none: placeholders only
};

struct AssembledPrompt {
    std::vector<int32_t> ids;
    std::vector<int32_t> positions;  // each placeholder's index in ids, in order
    int32_t prefix_len = 0, span_len = 0, suffix_len = 0;
    // The span's first token; the placeholders stand contiguously from here
    // when the span has no markers.
    int32_t span_first() const { return prefix_len; }
};

// The span alone (positions within it); markers off, no interval or a span
// shorter than one interval give placeholders only.
void assemble_span(const PromptSpan &span, std::vector<int32_t> &ids, std::vector<int32_t> &positions);

// prefix, span, suffix into out (replacing what it held).
void assemble_prompt(const std::vector<int32_t> &prefix, const PromptSpan &span, const std::vector<int32_t> &suffix,
                     AssembledPrompt &out);

// The room a prompt leaves for caller text: context - fixed - reserve, below
// 0 meaning none.
int32_t prompt_text_budget(int32_t context, int64_t fixed_tokens, int32_t reserve);

// The caller's vocabulary terms and context prompt fitted to the room that
// fixed_tokens leave in the context, always through build_prompt_tokens (its
// refusals and its warning when it drops anything).
auralith_status fit_prompt_text(const Tokenizer &tok, const std::vector<std::string> &terms,
                                const TermListFormat &format, std::string_view prompt, int32_t context,
                                int64_t fixed_tokens, int32_t reserve, const char *label, PromptTokens &out);

}  // namespace auralith
