// Where a model's weights live: in place in a read-only mapping of the file
// when the device can use host memory, else copied into a backend buffer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "auralith.h"
#include "runtime/backend_set.h"

struct gguf_context;
struct ggml_context;
struct ggml_tensor;

namespace auralith {

struct ModelFile;

namespace load_common {

// Owns the mapping and the buffers; the weight context belongs to the model,
// the contexts of the repacked copies to the storage.
struct WeightStorage {
    void *mapping = nullptr;
    size_t mapping_length = 0;
    ggml_backend_buffer_t mapped_buffer = nullptr;
    ggml_backend_buffer_t own_buffer = nullptr;
    std::vector<ggml_context *> repacked_ctx;
    std::vector<ggml_backend_buffer_t> repacked_buffers;
    // Weights made at load (fused ones) that the repacking step may copy
    // again: a context whose every tensor it replaced is freed there.
    std::vector<std::pair<ggml_context *, ggml_backend_buffer_t>> staged;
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

// Moves weights used only as the left operand of matrix products into the CPU
// backend's repacking buffer types, where one takes the tensor's type and
// shape: ggml reorders their blocks for its wider kernels. Each moved slot
// points at the copy afterwards; the mapped pages of the original are given
// back to the system. A backend without such buffers leaves every slot as it is.
// A null slot ends the weights to move: those after it stay where they are
// (the staged copies they read are kept).
auralith_status repack_matrix_weights(const BackendSet &set, const std::vector<ggml_tensor **> &slots, const char *name,
                                      WeightStorage &storage);

// The mapped pages wholly inside a weight that has been replaced by a copy go
// back to the system; the file stays mapped, so a stray read would only fault
// them in again. Weights outside the mapping are left alone.
void give_back_pages(const WeightStorage &storage, const ggml_tensor *tensor);

#ifdef AURALITH_TEST_SEAMS
// Tests only: keep every weight in the buffer it was loaded into.
void disable_repack_for_test(bool off);
#endif

void release_weight_storage(WeightStorage &storage);
void unmap_weight_file(WeightStorage &storage);
bool map_weight_file(WeightStorage &storage, const ModelFile *file, std::string *reason);
bool weight_in_mapped_buffer(const WeightStorage &storage, const ggml_tensor *tensor);

}  // namespace load_common
}  // namespace auralith
