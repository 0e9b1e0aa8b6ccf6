// A model file's tensors placed by the weight loader on the CPU, as a
// family's load would place them, for tests that read them back.
#pragma once

#include <string>
#include <vector>

#include "ggml-backend.h"
#include "ggml.h"
#include "gguf.h"
#include "model/model.h"
#include "runtime/backend_set.h"
#include "runtime/weights.h"

namespace auralith::load_common {

struct Placed {
    ModelFile file;
    gguf_context *gguf = nullptr;
    ggml_context *ctx = nullptr;
    BackendSet set;
    WeightStorage storage;
    ~Placed() {
        release_weight_storage(storage);
        if (ctx) ggml_free(ctx);
        if (gguf) gguf_free(gguf);
        free_backend_set(set);
    }
    auralith_status open(const std::string &path) {
        file.path = path;
        gguf_init_params gp = {true, &ctx};
        gguf = gguf_init_from_file(path.c_str(), gp);
        if (!gguf) return AURALITH_STATUS_GGUF_LOAD_ERROR;
        return select_backend(AURALITH_BACKEND_CPU, nullptr, "w", set);
    }
    // open, then the weights placed as a family's load places them.
    auralith_status place(const std::string &path) {
        if (auralith_status s = open(path)) return s;
        return load_weights(&file, gguf, ctx, set, nullptr, "t", storage);
    }
    std::vector<float> values(const char *name) const {
        ggml_tensor *t = ggml_get_tensor(ctx, name);
        std::vector<float> v(size_t(ggml_nelements(t)));
        ggml_backend_tensor_get(t, v.data(), 0, ggml_nbytes(t));
        return v;
    }
    bool inside_mapping(const ggml_tensor *t) const {
        const char *base = static_cast<const char *>(storage.mapping);
        const char *data = static_cast<const char *>(t->data);
        return base && data >= base && data + ggml_nbytes(t) <= base + storage.mapping_length;
    }
};

}  // namespace auralith::load_common
