// The end of a load of a family whose decoder is the kit's causal LM layer:
// the file's tensor descriptions, the family's own tensors and the decoder's
// bound with their checks, the weights placed on the backends, the GGUF
// context released, and the decoder's packed feed-forward made.
#pragma once

#include "blocks/lm_decoder.h"
#include "model/family_load.h"
#include "model/family_model.h"

namespace auralith {

// bind_own(weight_ctx) binds the family's tensors (status 0 or 4).
template <class BindOwn>
auralith_status lm_family_weights(FamilyModel &m, LmDecoder &dec, const ModelFile *file,
                                  const auralith_model_params *params, const char *owner, gguf_context *&tensor_meta,
                                  BindOwn &&bind_own) {
    if (auralith_status s = open_tensor_meta(file, m.weight_ctx, tensor_meta)) return s;
    if (auralith_status s = bind_own(m.weight_ctx)) return s;
    if (auralith_status s = lm_bind_tensors(m.weight_ctx, dec.names, dec.hp, dec)) return s;
    if (auralith_status s =
            place_family_weights(m, file, tensor_meta, m.weight_ctx, params, owner, m.backends, m.storage))
        return s;
    gguf_free(tensor_meta);
    tensor_meta = nullptr;
    return lm_decoder_prepare(m.backends, &m.storage, dec);
}

}  // namespace auralith
