// Where a model's weights live: in place in a read-only mapping of the file
// when the device can use host memory, else copied into a backend buffer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "auralith.h"
#include "backend_set.h"

struct gguf_context;
struct ggml_context;
struct ggml_tensor;

namespace auralith {

struct ModelFile;

namespace load_common {

// Owns the mapping and both buffers; the contexts belong to the model.
struct WeightStorage {
    void *mapping = nullptr;
    size_t mapping_length = 0;
    ggml_backend_buffer_t mapped_buffer = nullptr;
    ggml_backend_buffer_t own_buffer = nullptr;
};

auralith_status load_weights(const ModelFile *file, gguf_context *gguf, ggml_context *weights, const BackendSet &set,
                             const auralith_model_params *params, const char *name, WeightStorage &storage);
auralith_status place_weights(const ModelFile *file, gguf_context *gguf, ggml_context *weights, const BackendSet &set,
                              const auralith_model_params *params, const char *name, WeightStorage &storage);
auralith_status alloc_unmapped_weights(ggml_context *weights, const BackendSet &set, const char *name,
                                       WeightStorage &storage);
auralith_status read_unmapped_tensors(const ModelFile *file, gguf_context *gguf, ggml_context *weights,
                                      const char *name, WeightStorage &storage);

// 0 read, 1 absent, 2 wrong type, 3 wrong size, 4 read error.
int read_tensor_data(const gguf_context *gguf, const ModelFile *file, const char *tensor, size_t expected_count,
                     const char *name, std::vector<float> &out);

// Replaces F16 pointwise-convolution weights by float32 copies on the CPU.
auralith_status promote_conv_pw_f32(const BackendSet &set,
                                    const std::vector<std::pair<ggml_tensor **, ggml_tensor *>> &slots,
                                    const char *name, ggml_context **out_ctx, ggml_backend_buffer_t *out_buffer);

void release_weight_storage(WeightStorage &storage);
void unmap_weight_file(WeightStorage &storage);
bool map_weight_file(WeightStorage &storage, const ModelFile *file, std::string *reason);
bool weight_in_mapped_buffer(const WeightStorage &storage, const ggml_tensor *tensor);

}  // namespace load_common
}  // namespace auralith
