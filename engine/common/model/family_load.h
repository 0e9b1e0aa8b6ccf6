// The load hook every family shares around its own loader.
#pragma once

#include <memory>

#include "ggml.h"
#include "gguf.h"
#include "model/model.h"

namespace auralith {

// A fresh Model of the family, filled by fill(model, file, params, tensor_meta)
// and timed. The GGUF context that fill hands back is freed on every road; a
// model that fails to fill is destroyed.
template <class Model, class Fill>
auralith_status load_family_model(const arch_ops &ops, const ModelFile *file, const auralith_model_params *params,
                                  auralith_model **out, Fill fill) {
    if (!file || !out) return AURALITH_STATUS_INVALID_ARGUMENT;
    const int64_t t0 = ggml_time_us();
    auto m = std::make_unique<Model>();
    m->arch = &ops;
    gguf_context *tensor_meta = nullptr;
    const auralith_status s = fill(*m, file, params, tensor_meta);
    if (tensor_meta) gguf_free(tensor_meta);
    if (s != AURALITH_STATUS_OK) return s;
    m->load_time_us = ggml_time_us() - t0;
    *out = m.release();
    return AURALITH_STATUS_OK;
}

}  // namespace auralith
