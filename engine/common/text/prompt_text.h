// Prompting text from the caller: control-token refusal and the token budget.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "auralith.h"
#include "text/tokenizer.h"

namespace auralith {

struct TermListFormat {
    std::string head;
    std::string separator;
    std::string tail;
};

struct PromptTokens {
    std::vector<int32_t> vocabulary_tokens;
    std::vector<int32_t> context_tokens;
    uint64_t terms_kept = 0;
    std::string vocabulary_text;
};

// Status 1 with a level-3 line at the first control token spelled in text.
auralith_status tokenizer_check_control_tokens(const Tokenizer &tok, std::string_view text, const char *label);

auralith_status tokenizer_encode_checked(const Tokenizer &tok, std::string_view text, std::vector<int32_t> &out,
                                         const char *label);

// Fits terms and prompt into budget tokens: the prompt's oldest tokens go
// first, then trailing terms.
auralith_status build_prompt_tokens(const Tokenizer &tok, const std::vector<std::string> &terms,
                                    const TermListFormat &format, std::string_view prompt, int32_t budget,
                                    const char *label, PromptTokens &out);

std::vector<std::string> collect_vocabulary_terms(const auralith_run_params *params);

std::string trim_copy(std::string_view text);

}  // namespace auralith
