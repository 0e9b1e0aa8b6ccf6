// The records a family's model and session build on: what a load leaves on
// the backends beside the family's own tensors, and the opening of a session.
#pragma once

#include <memory>
#include <type_traits>

#include "audio/mel_frontend.h"
#include "model/model.h"
#include "runtime/backend_set.h"
#include "runtime/session.h"
#include "runtime/weights.h"
#include "text/tokenizer.h"

namespace auralith {

// The hooks' function types, so that a family declares "RunHook run;".
using LoadHook = std::remove_pointer_t<decltype(arch_ops::load)>;
using InitContextHook = std::remove_pointer_t<decltype(arch_ops::init_context)>;
using RunHook = std::remove_pointer_t<decltype(arch_ops::run)>;
using RunBatchHook = std::remove_pointer_t<decltype(arch_ops::run_batch)>;
using PreRunHook = std::remove_pointer_t<decltype(arch_ops::pre_run)>;

// The weight context and its storage, the backends, the batch-norm copies
// folded at load and the front end when the file describes one. A family
// frees its own buffers in its destructor; these go after them, in the
// order release_family_model gives.
struct FamilyModel : auralith_model {
    ~FamilyModel() override;

    ggml_context *weight_ctx = nullptr;
    BackendSet backends;
    load_common::WeightStorage storage;
    ggml_context *bn_ctx = nullptr;
    ggml_backend_buffer_t bn_buffer = nullptr;
    MelFrontend frontend;
    bool has_frontend = false;
};

// A model whose ids become text through the file's tokenizer.
struct TokenizedModel : FamilyModel {
    const Tokenizer *tokenizer() const override { return &tok; }

    Tokenizer tok;
};

// What every tokenized family's load opens with: the file's variant (or
// default_variant), the capabilities and languages the file states, the
// tokenizer.
auralith_status read_tokenized_header(TokenizedModel &m, const ModelFile *file, const char *default_variant);

// The start of a transcription model's load: the file's variant (or the
// family's default), no backend yet, 16 kHz token-timed capabilities with the
// given features and no translation or languages, then the file's capability
// keys, language lists and tokenizer; the first failure's status.
auralith_status start_asr_model(TokenizedModel &m, const ModelFile *file, const char *default_variant,
                                uint64_t features);

// A new Session for a model of the family ops names, holding the caller's
// thread count, precision and decoder context (the context only from a
// record of 20 bytes or more); then ready(session) may finish it or refuse
// with its status. 1 for a model of another family.
template <class Session, class Ready>
auralith_status open_family_session(const arch_ops &ops, auralith_model *model, const auralith_session_params *params,
                                    auralith_session **out, Ready &&ready) {
    if (!model || !out || model->arch != &ops) return AURALITH_STATUS_INVALID_ARGUMENT;
    auto s = std::make_unique<Session>();
    s->model = model;
    if (params) {
        s->n_threads = params->n_threads;
        s->precision = params->precision;
        s->n_ctx = params->struct_size >= 20 ? params->n_ctx : 0;
    }
    if (const auralith_status st = ready(*s)) return st;
    *out = s.release();
    return AURALITH_STATUS_OK;
}

template <class Session>
auralith_status open_family_session(const arch_ops &ops, auralith_model *model, const auralith_session_params *params,
                                    auralith_session **out) {
    return open_family_session<Session>(ops, model, params, out, [](Session &) { return AURALITH_STATUS_OK; });
}

}  // namespace auralith
