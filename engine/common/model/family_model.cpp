#include "model/family_model.h"

#include "ggml.h"
#include "model/family_load.h"

namespace auralith {

FamilyModel::~FamilyModel() {
    release_buffer_and_ctx(bn_buffer, bn_ctx);
    release_family_model(*this, weight_ctx, storage, backends, has_frontend ? &frontend : nullptr);
    has_frontend = false;
}

}  // namespace auralith
