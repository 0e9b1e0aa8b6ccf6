/*
 * Turns caller text, a list of vocabulary terms and a free prompt, into tokens that fit a budget.
 * Text is searched for control tokens before it is encoded, and a hit refuses the request instead
 * of being stripped. build_prompt_tokens encodes both parts in full first and cuts only when their
 * sum is over budget: vocabulary has first claim on the room, and context gets what remains.
 */
#include "text/prompt_text.h"

#include <algorithm>
#include <cstdio>

namespace auralith {
namespace {

// In bytes, with both brackets counted.
constexpr size_t kMaxSpan = 48;

// No terms means no head or tail either, so an empty list costs no tokens.
std::string term_list_text(const std::vector<std::string> &terms, size_t count, const TermListFormat &f) {
    if (count == 0) return {};
    std::string text = f.head;
    for (size_t i = 0; i < count; ++i) {
        if (i) text += f.separator;
        text += terms[i];
    }
    text += f.tail;
    return text;
}

// The check sees the joined text, so a control token formed across a head, separator or term
// boundary is caught too.
auralith_status encode_terms(const Tokenizer &tok, const std::vector<std::string> &terms, size_t count,
                             const TermListFormat &f, std::vector<int32_t> &out) {
    out.clear();
    const std::string text = term_list_text(terms, count, f);
    if (const auralith_status s = tokenizer_check_control_tokens(tok, text, "vocabulary"); s) return s;
    if (text.empty()) return AURALITH_STATUS_OK;
    return tokenizer_encode(tok, text, out);
}

}  // namespace

auralith_status tokenizer_check_control_tokens(const Tokenizer &tok, std::string_view text, const char *label) {
    for (size_t i = 0; i < text.size(); ++i) {
        char close;
        if (text[i] == '<')
            close = '>';
        else if (text[i] == '[')
            close = ']';
        else
            continue;
        // A span longer than kMaxSpan is never a token, so the search stops there.
        const size_t limit = std::min(text.size(), i + kMaxSpan);
        size_t j = i + 1;
        while (j < limit && text[j] != close) ++j;
        // Scanning resumes at the next byte, not after the span, so an opening bracket nested
        // inside this one still gets its own lookup.
        if (j >= limit) continue;
        const std::string_view span = text.substr(i, j - i + 1);
        const int32_t id = tokenizer_token_id(tok, span);
        if (id < 0) continue;
        // Known tokens shaped like <|x|> are refused even if the tokenizer does not flag them as
        // control. The size test keeps the single bar of "<|>" from counting as both bars.
        const bool barred = span.size() > 3 && span[1] == '|' && span[span.size() - 2] == '|';
        if (barred || tokenizer_is_control(tok, id) || id == tok.bos_id || id == tok.eos_id) {
            // A string_view has no terminating null, which %s needs.
            const std::string spelled(span);
            auralith_log(
                AURALITH_LOG_ERROR,
                "%s contains the control token \"%s\" (id %d); control tokens are not accepted in prompting text",
                label ? label : "text", spelled.c_str(), id);
            return AURALITH_STATUS_INVALID_ARGUMENT;
        }
    }
    return AURALITH_STATUS_OK;
}

auralith_status tokenizer_encode_checked(const Tokenizer &tok, std::string_view text, std::vector<int32_t> &out,
                                         const char *label) {
    // Checked before out is cleared, so a refusal leaves the caller's tokens as they were.
    if (const auralith_status s = tokenizer_check_control_tokens(tok, text, label); s) return s;
    out.clear();
    if (text.empty()) return AURALITH_STATUS_OK;
    return tokenizer_encode(tok, text, out);
}

// Both texts are checked whole before anything is cut, so a control token is refused even in a
// part that would have been dropped. On an error out may be partly filled.
auralith_status build_prompt_tokens(const Tokenizer &tok, const std::vector<std::string> &terms,
                                    const TermListFormat &format, std::string_view prompt, int32_t budget_in,
                                    const char *label, PromptTokens &out) {
    out = PromptTokens{};
    const size_t n_terms = terms.size();
    if (n_terms > 0) {
        if (const auralith_status s = encode_terms(tok, terms, n_terms, format, out.vocabulary_tokens); s) return s;
    }
    if (const auralith_status s = tokenizer_check_control_tokens(tok, prompt, "prompt"); s) return s;
    out.context_tokens.clear();
    if (!prompt.empty()) {
        if (const auralith_status s = tokenizer_encode(tok, prompt, out.context_tokens); s) return s;
    }

    const size_t budget = budget_in < 0 ? 0 : static_cast<size_t>(budget_in);
    const size_t v = out.vocabulary_tokens.size();
    const size_t c = out.context_tokens.size();
    size_t kept_terms = n_terms;
    if (v + c > budget) {
        bool context_cut = false;
        if (v < budget) {
            const size_t keep = std::min(c, budget - v);
            if (keep < c) {
                // Drops the oldest tokens and keeps the end of the prompt: budget 100 with 30
                // vocabulary and 90 context tokens keeps the last 70.
                out.context_tokens.erase(out.context_tokens.begin(),
                                         out.context_tokens.end() - static_cast<std::ptrdiff_t>(keep));
                context_cut = true;
            }
        } else {
            context_cut = c > 0;
            out.context_tokens.clear();
        }

        if (v > budget) {
            size_t fit = 0;
            std::vector<int32_t> fit_tokens;
            // A single term cannot be shortened, so it is dropped whole: fit stays 0 and the token
            // list empty.
            if (n_terms >= 2) {
                size_t too_many = n_terms;
                std::vector<int32_t> trial;
                // Binary search for how many leading terms fit: fit is a count that does, too_many
                // one that does not. Each trial encodes the joined list again, as its length need
                // not be the sum of its terms' lengths. With 8 terms of which 5 fit, it tries 4,
                // 6, 5 and stops at 5.
                while (too_many - fit > 1) {
                    const size_t mid = fit + (too_many - fit) / 2;
                    if (const auralith_status s = encode_terms(tok, terms, mid, format, trial); s) return s;
                    if (trial.size() <= budget) {
                        fit = mid;
                        fit_tokens = trial;
                    } else {
                        too_many = mid;
                    }
                }
            }
            out.vocabulary_tokens = std::move(fit_tokens);
            kept_terms = fit;
        }

        char terms_part[96] = "";
        char context_part[96] = "";
        if (kept_terms < n_terms) {
            std::snprintf(terms_part, sizeof terms_part, "dropped %zu of %zu vocabulary terms", n_terms - kept_terms,
                          n_terms);
        }
        if (context_cut) {
            std::snprintf(context_part, sizeof context_part, "kept the last %zu of %zu context tokens",
                          out.context_tokens.size(), c);
        }
        // At least one part is filled here, because going over budget always cuts context or drops
        // a term.
        auralith_log(AURALITH_LOG_WARN, "%s: %s%s%s (prompt budget: %zu tokens)", label ? label : "prompt", terms_part,
                     (terms_part[0] && context_part[0]) ? "; " : "", context_part, budget);
    }
    out.terms_kept = kept_terms;
    // Rebuilt from the kept terms so that the text matches vocabulary_tokens after a cut.
    out.vocabulary_text = term_list_text(terms, kept_terms, format);
    return AURALITH_STATUS_OK;
}

std::vector<std::string> collect_vocabulary_terms(const auralith_run_params *params) {
    std::vector<std::string> terms;
    if (!params || !params->vocabulary || params->n_vocabulary < 1) return terms;
    for (int32_t i = 0; i < params->n_vocabulary; ++i) {
        const char *term = params->vocabulary[i];
        // Null and empty entries are skipped, so the result can be shorter than n_vocabulary.
        if (term && *term) terms.emplace_back(term);
    }
    return terms;
}

// Only these six ASCII characters are trimmed, whatever the locale, so the bytes of multibyte
// UTF-8 characters stay intact. Text made only of them gives an empty string.
std::string trim_copy(std::string_view text) {
    constexpr std::string_view kSpace = " \t\n\v\f\r";
    const size_t first = text.find_first_not_of(kSpace);
    if (first == std::string_view::npos) return {};
    const size_t last = text.find_last_not_of(kSpace);
    return std::string(text.substr(first, last - first + 1));
}

}  // namespace auralith
