// The load hook and the registry record every family shares around its own
// loader and hooks.
#pragma once

#include <memory>

#include "audio/mel_frontend.h"
#include "ggml-backend.h"
#include "ggml.h"
#include "gguf.h"
#include "model/model.h"
#include "runtime/backend_set.h"
#include "runtime/streaming.h"
#include "runtime/weights.h"

namespace auralith {

// What a family's model frees after its own buffers, in this order: the
// weight context, the weight buffers, the backends, the front end (when
// one was built), the mapping.
inline void release_family_model(auralith_model &m, ggml_context *&weight_ctx, load_common::WeightStorage &storage,
                                 BackendSet &backends, MelFrontend *frontend) {
    if (weight_ctx) ggml_free(weight_ctx);
    weight_ctx = nullptr;
    guarded_buffer_free(storage.mapped_buffer);
    guarded_buffer_free(storage.own_buffer);
    storage.mapped_buffer = storage.own_buffer = nullptr;
    free_backend_set(backends);
    m.primary_backend = nullptr;
    if (frontend) destroy_mel_frontend(*frontend);
    load_common::release_weight_storage(storage);
}

// The file's tensor metadata without data, into weight_ctx; 4 when the file
// cannot be read again.
inline auralith_status open_tensor_meta(const ModelFile *file, ggml_context *&weight_ctx, gguf_context *&tensor_meta) {
    gguf_init_params gp = {true, &weight_ctx};
    tensor_meta = gguf_init_from_file(file->path.c_str(), gp);
    return tensor_meta && weight_ctx ? AURALITH_STATUS_OK : AURALITH_STATUS_GGUF_LOAD_ERROR;
}

// The backends the parameters ask for (refusals name owner), the primary one
// and its name in the model, then the file's weights placed on them.
inline auralith_status place_family_weights(auralith_model &m, const ModelFile *file, gguf_context *tensor_meta,
                                            ggml_context *weight_ctx, const auralith_model_params *params,
                                            const char *owner, BackendSet &backends,
                                            load_common::WeightStorage &storage) {
    ggml_backend_dev_t device = params ? static_cast<ggml_backend_dev_t>(params->device_handle) : nullptr;
    if (auralith_status s = select_backend(params ? params->backend_request : 0, device, owner, backends)) return s;
    m.primary_backend = backends.primary;
    m.backend_name = backends.primary ? ggml_backend_name(backends.primary) : backend_kind_name(backends.kind);
    return load_common::load_weights(file, tensor_meta, weight_ctx, backends, params, owner, storage);
}

// A fresh Model of the family, filled by fill(model) and timed from the
// start; a model that fails to fill is destroyed and nothing is stored.
template <class Model, class Fill>
auralith_status build_family_model(const arch_ops &ops, auralith_model **out, Fill &&fill) {
    if (!out) return AURALITH_STATUS_INVALID_ARGUMENT;
    const int64_t t0 = ggml_time_us();
    auto m = std::make_unique<Model>();
    m->arch = &ops;
    if (const auralith_status s = fill(*m)) return s;
    m->load_time_us = ggml_time_us() - t0;
    *out = m.release();
    return AURALITH_STATUS_OK;
}

// The GGUF load hook: fill(model, file, params, tensor_meta); the GGUF
// context that fill hands back is freed on every road.
template <class Model, class Fill>
auralith_status load_family_model(const arch_ops &ops, const ModelFile *file, const auralith_model_params *params,
                                  auralith_model **out, Fill fill) {
    if (!file || !out) return AURALITH_STATUS_INVALID_ARGUMENT;
    return build_family_model<Model>(ops, out, [&](Model &m) {
        gguf_context *tensor_meta = nullptr;
        const auralith_status s = fill(m, file, params, tensor_meta);
        if (tensor_meta) gguf_free(tensor_meta);
        return s;
    });
}

// The load hook of a family whose fill(model, file, params, tensor_meta)
// is Fill, for the registry record Ops.
template <class Model, const arch_ops &Ops, auto Fill>
auralith_status family_load_hook(const ModelFile *file, const auralith_model_params *params, auralith_model **out) {
    return load_family_model<Model>(Ops, file, params, out, Fill);
}

// The hooks a built family fills; every other slot of its record stays empty.
struct FamilyHooks {
    decltype(arch_ops::load) load = nullptr;
    decltype(arch_ops::init_context) init_context = nullptr;
    decltype(arch_ops::run) run = nullptr;
    decltype(arch_ops::run_batch) run_batch = nullptr;
    decltype(arch_ops::accepts_ext) accepts_ext = nullptr;
    decltype(arch_ops::pre_run) pre_run = nullptr;
    // The stream slots: all five or none, from claimed_stream_slots.
    StreamSlots stream = {};
    // The role tables of a model that serves more than transcription.
    const diarize_ops *diarize = nullptr;
    const langid_ops *langid = nullptr;
    const vad_ops *vad = nullptr;
    const turn_ops *turn = nullptr;
};

constexpr arch_ops make_family_ops(const char *name, const FamilyHooks &hooks) {
    arch_ops ops{};
    ops.name = name;
    ops.load = hooks.load;
    ops.init_context = hooks.init_context;
    ops.run = hooks.run;
    ops.run_batch = hooks.run_batch;
    ops.accepts_ext = hooks.accepts_ext;
    ops.pre_run = hooks.pre_run;
    ops.stream_info = hooks.stream.info;
    ops.stream_begin = hooks.stream.begin;
    ops.stream_feed = hooks.stream.feed;
    ops.stream_finish = hooks.stream.finish;
    ops.stream_reset = hooks.stream.reset;
    ops.diarize = hooks.diarize;
    ops.langid = hooks.langid;
    ops.vad = hooks.vad;
    ops.turn = hooks.turn;
    return ops;
}

}  // namespace auralith
