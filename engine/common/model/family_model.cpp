/*
 * Frees what a load left on the backends, and reads a tokenized model's variant, capabilities,
 * languages and tokenizer from the file's metadata.
 */
#include "model/family_model.h"

#include "ggml.h"
#include "model/family_load.h"
#include "model/metadata.h"

namespace auralith {

FamilyModel::~FamilyModel() {
    // The batch-norm buffer goes first, while its backend still lives; release_family_model frees
    // the backends.
    release_buffer_and_ctx(bn_buffer, bn_ctx);
    release_family_model(*this, weight_ctx, storage, backends, has_frontend ? &frontend : nullptr);
    has_frontend = false;
}

auralith_status read_tokenized_header(TokenizedModel &m, const ModelFile *file, const char *default_variant) {
    const gguf_context *meta = file->gguf;
    m.variant = file->variant.empty() ? default_variant : file->variant;
    m.backend_name.clear();
    if (auralith_status s = read_capabilities(meta, m.caps)) return s;
    if (auralith_status s = read_language_lists(meta, m)) return s;
    return tokenizer_load(m.tok, meta);
}

auralith_status start_asr_model(TokenizedModel &m, const ModelFile *file, const char *default_variant,
                                uint64_t features) {
    // Set before the header is read: a switch the file states, such as translate, overwrites its
    // preset, an absent one keeps it.
    m.caps.sample_rate = 16000;
    m.caps.features = features;
    m.caps.translate = false;
    m.caps.timestamp_granularity = AURALITH_TIMESTAMPS_TOKEN;
    m.caps.n_languages = 0;
    m.caps.languages = nullptr;
    return read_tokenized_header(m, file, default_variant);
}

}  // namespace auralith
