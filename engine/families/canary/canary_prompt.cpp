// The task prompt of special tokens, the transcript prefix it may carry, and
// the checks a run must pass before any audio is processed.
#include <string>

#include "canary.h"
#include "runtime/graph_step.h"
#include "runtime/log.h"
#include "text/prompt_text.h"

namespace auralith::canary {
namespace {

// The id of the first `languages` entry equal to code, or -1.
int32_t language_id(const CanaryHParams &hp, const std::string &code) {
    // The shorter length bounds the search, so vectors of unequal size cannot cause a read past
    // the end.
    const size_t n = std::min(hp.languages.size(), hp.language_ids.size());
    for (size_t i = 0; i < n; ++i) {
        if (hp.languages[i] == code) return hp.language_ids[i];
    }
    return -1;
}

// Null and "" both give the fallback, so text_or("", "en") is "en". The result is one of the two
// pointers and not a copy, so it lives only as long as the caller's text.
const char *text_or(const char *s, const char *fallback) { return s && *s ? s : fallback; }

// The codes a run names; an empty text counts as absent. The target is the
// language of the output, so the transcript prefix is tokenized in it.
const char *source_code(const auralith_run_params *params) {
    return text_or(params ? params->language : nullptr, "en");
}
const char *target_code(const auralith_run_params *params) {
    const char *source = source_code(params);
    // target_language is read for translation alone. A transcription that sets it still gets the
    // source language, and a translation without it also falls back to the source.
    return params && params->task == AURALITH_TASK_TRANSLATE ? text_or(params->target_language, source) : source;
}

}  // namespace

auralith_status canary_resolve_task(const CanaryModel &m, const auralith_run_params *params, bool log,
                                    CanaryTask &out) {
    const CanaryHParams &hp = m.hparams;
    // The task is filled in before the checks, so after a refusal it still holds the codes and ids
    // that were looked up. With log false the same checks run silently.
    out.source = source_code(params);
    const bool translate = params && params->task == AURALITH_TASK_TRANSLATE;
    out.target = target_code(params);
    out.task = translate ? "translate" : "asr";
    out.source_id = language_id(hp, out.source);
    out.target_id = language_id(hp, out.target);
    // Only the value 1 turns punctuation and capitalization off; null params and other values
    // leave it on.
    out.pnc = !(params && params->pnc == 1);
    // The format must hold exactly two %s, since both texts are passed to it.
    const auto refuse = [&](const char *format, const char *a, const char *b) {
        if (log) auralith_log(AURALITH_LOG_ERROR, format, a, b);
        return AURALITH_STATUS_UNSUPPORTED_LANGUAGE;
    };
    if (out.source_id < 0) {
        if (log) {
            auralith_log(AURALITH_LOG_ERROR,
                         "canary run: source language '%s' has no token id (model supports %zu langs)",
                         out.source.c_str(), hp.languages.size());
        }
        return AURALITH_STATUS_UNSUPPORTED_LANGUAGE;
    }
    if (out.target_id < 0) {
        if (log) {
            auralith_log(AURALITH_LOG_ERROR,
                         "canary run: target language '%s' has no token id (model supports %zu langs)",
                         out.target.c_str(), hp.languages.size());
        }
        return AURALITH_STATUS_UNSUPPORTED_LANGUAGE;
    }
    // Transcription skips the pair list. Both ids are known to exist here, so this refusal
    // concerns the combination only.
    if (translate && !canary_pair_advertised(hp, out.source, out.target)) {
        return refuse("canary run: translation pair '%s>%s' is not advertised", out.source.c_str(), out.target.c_str());
    }
    return AURALITH_STATUS_OK;
}

bool canary_pair_advertised(const CanaryHParams &hp, const std::string &source, const std::string &target) {
    if (hp.translation_pairs.empty()) return true;
    if (source.empty() || target.empty()) return false;
    // The match is exact and has a direction: "en>de" does not allow "de>en".
    const std::string pair = source + ">" + target;
    for (const std::string &p : hp.translation_pairs) {
        if (p == pair) return true;
    }
    return false;
}

auralith_status canary_tokenize_prefix(const CanaryModel &m, const char *prefix, const std::string &language,
                                       std::vector<int32_t> &ids) {
    // Cleared first, so an empty prefix succeeds with no ids and not with leftovers from the
    // caller.
    ids.clear();
    if (!prefix || !*prefix) return AURALITH_STATUS_OK;
    // Stands before the branch so that it covers both vocabulary layouts.
    if (auralith_status s = tokenizer_check_control_tokens(m.tok, prefix, "prefix")) return s;
    const CanaryHParams &hp = m.hparams;
    if (hp.single_sp) return sentencepiece_encode(m.tok, prefix, ids, 0, -1, false);
    int64_t found = -1;
    for (size_t i = 0; i < hp.lang_codes.size(); ++i) {
        // There is no break, so the last of several equal codes wins, while language_id takes the
        // first.
        if (hp.lang_codes[i] == language) found = int64_t(i);
    }
    if (found < 0) {
        return log_fail(AURALITH_STATUS_UNSUPPORTED_LANGUAGE, "canary run: no tokenizer for prefix language '%s'",
                        language.c_str());
    }
    // A language at offset 4000 with 1000 pieces is encoded with the bounds 4000 and 5000.
    // check_file_token_ids has kept the sum within the vocabulary.
    const int32_t first = hp.lang_offsets[size_t(found)];
    return sentencepiece_encode(m.tok, prefix, ids, first, first + hp.lang_sizes[size_t(found)], true);
}

std::vector<int32_t> canary_prompt_tokens(const CanaryHParams &hp, int32_t source_id, int32_t target_id,
                                          const char *task, bool pnc) {
    // Differing languages count as translation even when the task text says otherwise.
    const bool translate = std::string(task) == "translate" || source_id != target_id;
    const int32_t task_id = translate && hp.translate_id >= 0 ? hp.translate_id : hp.transcribe_id;
    const int32_t pnc_id = pnc ? hp.pnc_id : hp.nopnc_id;
    // The order of the five ids is the prompt itself, so it must not change.
    std::vector<int32_t> ids = {hp.startoftranscript_id, source_id, task_id, target_id, pnc_id};
    // A missing id empties the whole prompt, which run reports as a failure, so a negative id
    // never reaches the embedding.
    for (int32_t id : ids) {
        if (id < 0) return {};
    }
    return ids;
}

std::vector<int32_t> canary2_prompt_tokens(const CanaryModel &m, const CanaryHParams &hp, int32_t source_id,
                                           int32_t target_id, bool pnc, const std::vector<int32_t> &prefix) {
    std::vector<int32_t> ids;
    ids.reserve(prefix.size() + kCanary2PromptIds + (hp.single_sp ? 1 : 0));
    // Pieces found by text must name a row of the embedding too (an added
    // token may lie past it).
    const auto piece = [&](const char *text) {
        const int32_t id = tokenizer_token_id(m.tok, text);
        // With 5000 rows, a piece found at 5003 becomes -1 and the prompt is refused below.
        return id < hp.vocab_size ? id : -1;
    };
    // The shared vocabulary puts one extra piece in front, and both the reserve above and pre_run
    // count it.
    if (hp.single_sp) ids.push_back(piece("\xE2\x96\x81"));
    // pre_run predicts the prompt length from kCanary2PromptIds without building this list, so a
    // change to the number of entries must be made in that constant too.
    for (int32_t id : {hp.startofcontext_id, hp.startoftranscript_id, piece("<|emo:undefined|>"), source_id, target_id,
                       pnc ? hp.pnc_id : hp.nopnc_id, hp.noitn_id, hp.notimestamp_id, hp.nodiarize_id}) {
        ids.push_back(id);
    }
    for (int32_t id : ids) {
        if (id < 0) return {};
    }
    // The prefix joins after the sign check and stands last, so decoding continues from its text.
    ids.insert(ids.end(), prefix.begin(), prefix.end());
    return ids;
}

int32_t canary_decoder_context(const CanaryHParams &hp, int32_t n_ctx) {
    return encdec_decoder_context(hp.max_position, n_ctx);
}

auralith_status canary_check_prompt_fits(int32_t n, int32_t context) {
    // A prompt that fills the context exactly still passes; run then has a budget of zero.
    if (n <= context) return AURALITH_STATUS_OK;
    return log_fail(AURALITH_STATUS_INVALID_ARGUMENT,
                    "canary run: a %d-token decoder prompt does not fit the %d-token decoder context; shorten the "
                    "transcript prefix or raise auralith_session_params.n_ctx",
                    n, context);
}

auralith_status pre_run(auralith_session *session, const auralith_run_params *params) {
    // A null session or model gives OK here, so this result alone does not show that a run can
    // start.
    if (!session || !session->model) return AURALITH_STATUS_OK;
    const auto &m = static_cast<const CanaryModel &>(*session->model);
    if (!params || !params->prefix || m.hparams.prompt_format != "canary2") return AURALITH_STATUS_OK;
    std::vector<int32_t> ids;
    if (auralith_status s = canary_tokenize_prefix(m, params->prefix, target_code(params), ids)) return s;
    // Must equal the length canary2_prompt_tokens will produce, or this early check and the one in
    // run would disagree.
    const int32_t n = int32_t(ids.size()) + kCanary2PromptIds + (m.hparams.single_sp ? 1 : 0);
    return canary_check_prompt_fits(n, canary_decoder_context(m.hparams, session->n_ctx));
}

}  // namespace auralith::canary
