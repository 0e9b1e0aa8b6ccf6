// The Sortformer family's load hook: a diarizer file of its own.
#include "gguf.h"
#include "model/family_load.h"
#include "model/registry_records.h"
#include "sortformer.h"

namespace auralith {
namespace {

// Turns a standalone diarizer file into a SortformerModel through one lambda handed to
// load_family_model. Each step feeds later ones: the hyper-parameters give the encoder
// configuration, the mel front end and the tensor binding, the bound tensors then receive their
// weights, and the batch-norm fold runs last because it works on loaded layers. The first step
// that fails ends the load with its status.
constexpr char kOwner[] = "sortformer";
constexpr char kDefaultVariant[] = "diar_streaming_sortformer_4spk-v2.1";

}  // namespace

namespace sortformer {

auralith_status load(const ModelFile *file, const auralith_model_params *params, auralith_model **out) {
    return load_family_model<SortformerModel>(
        sortformer_ops, file, params, out,
        [](SortformerModel &m, const ModelFile *f, const auralith_model_params *p,
           gguf_context *&tensor_meta) -> auralith_status {
            m.variant = f->variant.empty() ? kDefaultVariant : f->variant;
            if (auralith_status s = sortformer_read_hparams(f->gguf, m.net.shp)) return s;
            const SortformerHParams &hp = m.net.shp;
            sortformer_encoder_config(hp, m.net.hp);
            m.net.max_speakers = hp.max_speakers;
            m.net.frame_hop = hp.frame_hop;
            m.net.subsampling_factor = hp.subsampling_factor;
            rebuild_mel_frontend(m.frontend, m.has_frontend, sortformer_mel_config(hp));
            // The true is no_alloc: gguf creates the tensor records in weight_ctx without reading
            // their data, which load_weights brings in below.
            gguf_init_params gp = {true, &m.weight_ctx};
            tensor_meta = gguf_init_from_file(f->path.c_str(), gp);
            if (!tensor_meta || !m.weight_ctx) return AURALITH_STATUS_GGUF_LOAD_ERROR;
            if (auralith_status s = sortformer_load_encoder_tensors(m.weight_ctx, hp, m.net.enc, nullptr)) return s;
            if (auralith_status s = sortformer_load_head_tensors(m.weight_ctx, hp, m.net.head, nullptr)) return s;
            // Without params there is no device handle, and the backend request falls back to 0.
            ggml_backend_dev_t device = p ? static_cast<ggml_backend_dev_t>(p->device_handle) : nullptr;
            if (auralith_status s = select_backend(p ? p->backend_request : 0, device, kOwner, m.backends)) return s;
            m.primary_backend = m.backends.primary;
            m.backend_name =
                m.backends.primary ? ggml_backend_name(m.backends.primary) : backend_kind_name(m.backends.kind);
            const auralith_status ws =
                load_common::load_weights(f, tensor_meta, m.weight_ctx, m.backends, p, kOwner, m.storage);
            // The metadata is freed before ws is looked at, so a failed weight load releases it
            // too; the null keeps the caller's reference from dangling.
            gguf_free(tensor_meta);
            tensor_meta = nullptr;
            if (ws) return ws;
            if (auralith_status s = sortformer_fold_batch_norm(m.net.enc.layers, hp.enc_d_model,
                                                               m.backends.backends.back(), &m.bn_ctx, &m.bn_buffer)) {
                return s;
            }
            m.caps.features |= FEATURE_BASE;
            m.roles = ROLE_DIARIZE;
            return AURALITH_STATUS_OK;
        });
}

}  // namespace sortformer
}  // namespace auralith
