/*
 * Gives a GGUF model's tensors their memory and their data. place_weights maps the file and lets
 * the device wrap the mapping where it can, then allocates one buffer on the primary backend for
 * the tensors left over; read_unmapped_tensors fills those from the file, and load_weights runs
 * the two in that order. On the CPU backend, later steps can swap the tensor pointers in a
 * caller's slots for F32 or repacked copies. WeightStorage records what is mapped, allocated or
 * repacked until release_weight_storage gives it back, while the context and buffer of the F32
 * copies go to the caller.
 */
#include "runtime/weights.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

#include "ggml-backend.h"
#include "ggml.h"
#include "gguf.h"
#include "model/model.h"
#include "runtime/env.h"

namespace auralith::load_common {
namespace {

// Upper bound of the staging buffer for tensors in non-host memory: a 40 MiB tensor goes up in
// pieces of 16, 16 and 8 MiB.
constexpr size_t kStagingMax = 16u * 1024u * 1024u;
constexpr double kMiB = 1048576.0;

// unique_ptr calls its deleter only for a non-null pointer, so a failed fopen never reaches
// fclose.
struct FileCloser {
    void operator()(std::FILE *f) const { std::fclose(f); }
};
using File = std::unique_ptr<std::FILE, FileCloser>;

// Builds "first: detail", or just first when detail is null or empty. A null reason means the
// caller wants no text.
void set_reason(std::string *reason, const char *first, const char *detail) {
    if (!reason) return;
    *reason = first;
    if (detail && *detail) {
        *reason += ": ";
        *reason += detail;
    }
}

// True for a tensor that still needs storage of its own. A view is left out because it lives in
// the memory of its source.
bool considered(const ggml_tensor *t) { return t->data == nullptr && t->buffer == nullptr && t->view_src == nullptr; }

// An offset above INT64_MAX would turn negative in the cast to the signed off_t, so it is refused
// before the seek.
bool seek_to(std::FILE *f, uint64_t offset) {
    return offset <= uint64_t(INT64_MAX) && ::fseeko(f, off_t(offset), SEEK_SET) == 0;
}

// Never returns null, so the result can go straight into a %s or strstr.
const char *dev_name(ggml_backend_dev_t dev) {
    const char *n = dev ? ggml_backend_dev_name(dev) : nullptr;
    return n ? n : "?";
}

}  // namespace

// Clearing both fields makes a second call do nothing. A buffer that wraps the mapping has to be
// freed before this runs, as its tensors point into these pages.
void unmap_weight_file(WeightStorage &storage) {
    if (storage.mapping) ::munmap(storage.mapping, storage.mapping_length);
    storage.mapping = nullptr;
    storage.mapping_length = 0;
}

// Maps the whole file read-only. An earlier mapping is dropped first, even if the new one then
// fails, so after a false return the storage holds no mapping and reason, when given, says why.
bool map_weight_file(WeightStorage &storage, const ModelFile *file, std::string *reason) {
    unmap_weight_file(storage);
    if (!file) {
        set_reason(reason, "open failed", "no file");
        return false;
    }
    const int fd = ::open(file->path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        set_reason(reason, "open failed", std::strerror(errno));
        return false;
    }
    struct stat st;
    if (::fstat(fd, &st) != 0) {
        // errno is turned into text before close, which may overwrite it.
        set_reason(reason, "fstat failed", std::strerror(errno));
        ::close(fd);
        return false;
    }
    // A directory can also be opened read-only, and mmap refuses a length of zero, so both are
    // caught here with a clearer reason.
    if (!S_ISREG(st.st_mode) || st.st_size < 1) {
        set_reason(reason, "not a non-empty regular file", nullptr);
        ::close(fd);
        return false;
    }
    // The mapping stays valid after the descriptor is closed, so no descriptor has to be kept.
    // With PROT_READ alone, writing to a mapped tensor faults.
    void *addr = ::mmap(nullptr, size_t(st.st_size), PROT_READ, MAP_SHARED, fd, 0);
    if (addr == MAP_FAILED) {
        set_reason(reason, "mmap failed", std::strerror(errno));
        ::close(fd);
        return false;
    }
    ::posix_madvise(addr, size_t(st.st_size), POSIX_MADV_SEQUENTIAL);
    ::posix_madvise(addr, size_t(st.st_size), POSIX_MADV_WILLNEED);
    ::close(fd);
    storage.mapping = addr;
    storage.mapping_length = size_t(st.st_size);
    return true;
}

// Compares buffer handles, not addresses. The check of mapped_buffer matters: without it a tensor
// with no buffer would match a storage with no mapping, null against null.
bool weight_in_mapped_buffer(const WeightStorage &storage, const ggml_tensor *tensor) {
    return tensor && storage.mapped_buffer && tensor->buffer == storage.mapped_buffer;
}

// The buffer that wraps the mapping is freed before the pages under it are unmapped. Handles are
// cleared along the way, so a second call finds nothing to free. Tensors of the main weights
// context are not reset here: their data and buffer pointers are stale afterwards and must not be
// used.
void release_weight_storage(WeightStorage &storage) {
    for (auto &[ctx, buffer] : storage.staged) release_buffer_and_ctx(buffer, ctx);
    storage.staged.clear();
    for (ggml_backend_buffer_t b : storage.repacked_buffers) guarded_buffer_free(b);
    storage.repacked_buffers.clear();
    for (ggml_context *c : storage.repacked_ctx) ggml_free(c);
    storage.repacked_ctx.clear();
    guarded_buffer_free(storage.mapped_buffer);
    storage.mapped_buffer = nullptr;
    guarded_buffer_free(storage.own_buffer);
    storage.own_buffer = nullptr;
    unmap_weight_file(storage);
}

// The loop only looks for the first tensor without memory; ggml_backend_alloc_ctx_tensors then
// serves all such tensors of the context in one buffer, hence the return inside the loop. Tensors
// that are to be mapped must therefore be placed before this call. When none needs memory the
// result is OK and own_buffer stays as it was.
auralith_status alloc_unmapped_weights(ggml_context *weights, const BackendSet &set, const char *name,
                                       WeightStorage &storage) {
    if (!weights) return AURALITH_STATUS_INVALID_ARGUMENT;
    for (ggml_tensor *t = ggml_get_first_tensor(weights); t; t = ggml_get_next_tensor(weights, t)) {
        if (t->data || t->view_src) continue;
        // The storage has room for one such buffer; a second would overwrite the handle of the
        // first and leak it.
        if (storage.own_buffer || !set.primary) {
            auralith_log(AURALITH_LOG_ERROR, "%s: weight storage already allocated or no primary backend", name);
            return AURALITH_STATUS_BACKEND_ERROR;
        }
        ggml_backend_buffer_t buffer = ggml_backend_alloc_ctx_tensors(weights, set.primary);
        if (!buffer) {
            auralith_log(AURALITH_LOG_ERROR, "%s: ggml_backend_alloc_ctx_tensors failed", name);
            return AURALITH_STATUS_OUT_OF_MEMORY;
        }
        // ggml's scheduler uses this mark to prefer running an operation on the backend that holds
        // its weights.
        ggml_backend_buffer_set_usage(buffer, GGML_BACKEND_BUFFER_USAGE_WEIGHTS);
        storage.own_buffer = buffer;
        return AURALITH_STATUS_OK;
    }
    return AURALITH_STATUS_OK;
}

// Decides where each tensor lives but reads no data: on return the mapped tensors are readable,
// and the others hold nothing useful until read_unmapped_tensors has run. After an error, whatever
// was mapped or allocated stays in storage for release_weight_storage.
auralith_status place_weights(const ModelFile *file, gguf_context *gguf, ggml_context *weights, const BackendSet &set,
                              const auralith_model_params *params, const char *name, WeightStorage &storage) {
    if (!name) name = "auralith";
    if (!set.primary || !gguf || !weights || !file) return AURALITH_STATUS_INVALID_ARGUMENT;
    ggml_backend_dev_t dev = ggml_backend_get_device(set.primary);
    std::string reason;
    size_t converted = 0, misaligned = 0, mapped_count = 0, mapped_bytes = 0;

    struct Candidate {
        ggml_tensor *tensor;
        char *addr;
    };
    std::vector<Candidate> candidates;
    bool rejected = false;

    // Giving up in here is not an error: it notes a reason, drops the mapping if one was made, and
    // leaves the tensors without memory so that alloc_unmapped_weights takes them. The exception
    // is a tensor the device rejects, which sets rejected and ends the load.
    auto try_mapping = [&]() {
        if ((params && params->no_mmap) || env_flag("AURALITH_NO_MMAP")) {
            reason = "memory mapping disabled";
            return;
        }
        ggml_backend_dev_props props{};
        if (dev) ggml_backend_dev_get_props(dev, &props);
        // Both capabilities are needed: the device must accept a pointer to host memory and must
        // be able to work from a mapped file.
        if (!dev || !props.caps.buffer_from_host_ptr || !props.caps.mmap_support) {
            reason = "device keeps weights in its own memory";
            return;
        }
        // A test hook: "*", or a part of the device's name, sends a Metal device down the copying
        // path although its capabilities allow mapping.
        if (set.kind == BACKEND_KIND_METAL) {
            const char *hook = env_str("AURALITH_TEST_METAL_NO_SIMDGROUP_MM");
            if (hook && (std::strcmp(hook, "*") == 0 || std::strstr(dev_name(dev), hook))) {
                reason = "device keeps weights in its own memory";
                return;
            }
        }
        std::string why;
        if (!map_weight_file(storage, file, &why)) {
            auralith_log(AURALITH_LOG_WARN, "%s: cannot memory-map %s (%s); copying weights instead", name,
                         file->path.c_str(), why.c_str());
            reason = "memory mapping failed";
            return;
        }
        const size_t data_offset = gguf_get_data_offset(gguf);
        // A file cut off before its data section would make the subtraction below wrap round to a
        // huge length.
        if (storage.mapping_length < data_offset) {
            unmap_weight_file(storage);
            reason = "no tensor is stored as-is in the file";
            return;
        }
        const size_t data_len = storage.mapping_length - data_offset;
        char *data = static_cast<char *>(storage.mapping) + data_offset;
        size_t largest = 0;
        for (ggml_tensor *t = ggml_get_first_tensor(weights); t; t = ggml_get_next_tensor(weights, t)) {
            if (!considered(t)) continue;
            const int64_t id = gguf_find_tensor(gguf, ggml_get_name(t));
            if (id < 0) continue;
            const size_t bytes = ggml_nbytes(t);
            // The file's bytes can serve as the tensor only with the same type, the same size and
            // no gaps between rows. For 1000 elements, F16 in the file takes 2000 bytes and an F32
            // tensor 4000, so that tensor is counted and stays unplaced.
            if (gguf_get_tensor_type(gguf, id) != t->type || gguf_get_tensor_size(gguf, id) != bytes ||
                !ggml_is_contiguous(t)) {
                ++converted;
                continue;
            }
            const size_t offset = gguf_get_tensor_offset(gguf, id);
            // Written without offset + bytes, which could overflow. With data_len 1000, offset 900
            // and 200 bytes, 200 > 100 skips the tensor. It then gets memory of its own, and
            // read_unmapped_tensors reports the short read.
            if (offset > data_len || bytes > data_len - offset) continue;
            candidates.push_back({t, data + offset});
            largest = std::max(largest, bytes);
        }
        if (candidates.empty()) {
            unmap_weight_file(storage);
            reason = "no tensor is stored as-is in the file";
            return;
        }
        // The wrapper covers the mapping from the start of the file, not from the data section,
        // because the address mmap returns is page-aligned. The largest tensor's size is passed
        // for devices that have to split a long range into several views.
        ggml_backend_buffer_t wrapper =
            ggml_backend_dev_buffer_from_host_ptr(dev, storage.mapping, storage.mapping_length, largest);
        if (!wrapper) {
            auralith_log(AURALITH_LOG_WARN, "%s: %s cannot wrap the memory-mapped file; copying weights instead", name,
                         dev_name(dev));
            unmap_weight_file(storage);
            reason = "device could not wrap the mapping";
            return;
        }
        const size_t alignment = ggml_backend_buffer_get_alignment(wrapper);
        for (const Candidate &c : candidates) {
            // Depends on where the tensor sits in the file. With an alignment of 32, an address
            // ending in 0x1010 leaves a remainder of 16, so the tensor is copied instead.
            if (alignment > 1 && reinterpret_cast<uintptr_t>(c.addr) % alignment != 0) {
                ++misaligned;
                continue;
            }
            // A different allocation size means the device wants padding or a layout that the file
            // does not hold.
            if (ggml_backend_buffer_get_alloc_size(wrapper, c.tensor) != ggml_nbytes(c.tensor)) {
                ++converted;
                continue;
            }
            if (ggml_backend_tensor_alloc(wrapper, c.tensor, c.addr) != GGML_STATUS_SUCCESS) {
                auralith_log(AURALITH_LOG_ERROR, "%s: %s rejected memory-mapped tensor \"%s\"", name, dev_name(dev),
                             ggml_get_name(c.tensor));
                // Earlier candidates may already point into the wrapper, so it can be neither
                // freed nor given up for copying at this point. It is handed to storage with its
                // mapping, and the load fails.
                storage.mapped_buffer = wrapper;
                rejected = true;
                return;
            }
            ++mapped_count;
            mapped_bytes += ggml_nbytes(c.tensor);
        }
        // No tensor refers to the wrapper yet, so it can go, and it goes before the mapping it
        // rests on.
        if (mapped_count == 0) {
            guarded_buffer_free(wrapper);
            unmap_weight_file(storage);
            reason = misaligned ? "tensors misaligned in the file" : "no tensor is stored as-is in the file";
            return;
        }
        ggml_backend_buffer_set_usage(wrapper, GGML_BACKEND_BUFFER_USAGE_WEIGHTS);
        storage.mapped_buffer = wrapper;
    };
    try_mapping();
    if (rejected) return AURALITH_STATUS_BACKEND_ERROR;

    // Runs after the mapping attempt, so the new buffer covers just the tensors that were not
    // mapped, or all of them when mapping was given up.
    if (const auralith_status s = alloc_unmapped_weights(weights, set, name, storage); s != AURALITH_STATUS_OK) {
        return s;
    }
    size_t copied_count = 0, copied_bytes = 0;
    for (ggml_tensor *t = ggml_get_first_tensor(weights); t; t = ggml_get_next_tensor(weights, t)) {
        if (storage.own_buffer && t->buffer == storage.own_buffer) {
            ++copied_count;
            copied_bytes += ggml_nbytes(t);
        }
    }
    if (mapped_count == 0) {
        // There is no own buffer when no tensor needed memory, for example when all had storage
        // before the call; the log then shows "-".
        const char *own = storage.own_buffer ? ggml_backend_buffer_name(storage.own_buffer) : "-";
        auralith_log(AURALITH_LOG_INFO, "%s: weights copied: %.1f MiB in %s (%s)", name, double(copied_bytes) / kMiB,
                     own ? own : "-", reason.c_str());
    } else if (copied_count == 0) {
        auralith_log(AURALITH_LOG_INFO, "%s: weights memory-mapped: %.1f MiB in %s", name, double(mapped_bytes) / kMiB,
                     ggml_backend_buffer_name(storage.mapped_buffer));
    } else {
        char detail[96];
        if (converted && misaligned) {
            std::snprintf(detail, sizeof detail, "%zu converted at load, %zu misaligned in the file", converted,
                          misaligned);
        } else {
            std::snprintf(detail, sizeof detail, "%s", misaligned ? "misaligned in the file" : "converted at load");
        }
        auralith_log(AURALITH_LOG_INFO, "%s: weights memory-mapped: %.1f MiB in %s; %zu tensors (%.1f MiB) copied (%s)",
                     name, double(mapped_bytes) / kMiB, ggml_backend_buffer_name(storage.mapped_buffer), copied_count,
                     double(copied_bytes) / kMiB, detail);
    }
    return AURALITH_STATUS_OK;
}

// Needs place_weights first: each tensor outside the mapped buffer must have memory and an entry
// of the same name in the GGUF. The first failure ends the load, and tensors read before it keep
// their data.
auralith_status read_unmapped_tensors(const ModelFile *file, gguf_context *gguf, ggml_context *weights,
                                      const char *name, WeightStorage &storage) {
    if (!name) name = "auralith";
    if (!file || !gguf || !weights) return AURALITH_STATUS_INVALID_ARGUMENT;
    File f(std::fopen(file->path.c_str(), "rb"));
    if (!f) {
        auralith_log(AURALITH_LOG_ERROR, "%s: failed to reopen %s for tensor data", name, file->path.c_str());
        return AURALITH_STATUS_GGUF_LOAD_ERROR;
    }
    const uint64_t data_offset = gguf_get_data_offset(gguf);
    std::vector<uint8_t> staging;
    for (ggml_tensor *t = ggml_get_first_tensor(weights); t; t = ggml_get_next_tensor(weights, t)) {
        // Mapped tensors already show the file's bytes, and their pages are read-only, so they
        // must not be read into.
        if (storage.mapped_buffer && t->buffer == storage.mapped_buffer) continue;
        const int64_t id = gguf_find_tensor(gguf, ggml_get_name(t));
        if (id < 0) {
            auralith_log(AURALITH_LOG_ERROR, "%s: tensor \"%s\" not in gguf data", name, ggml_get_name(t));
            return AURALITH_STATUS_GGUF_LOAD_ERROR;
        }
        if (!t->buffer || !t->data) {
            auralith_log(AURALITH_LOG_ERROR, "%s: tensor \"%s\" has no storage", name, ggml_get_name(t));
            return AURALITH_STATUS_GGUF_LOAD_ERROR;
        }
        // Tensor offsets count from the start of the data section: with the section at 4096 and a
        // tensor at 256, the seek goes to 4352. Seeking for each tensor lets the context's order
        // differ from the file's.
        if (!seek_to(f.get(), data_offset + gguf_get_tensor_offset(gguf, id))) {
            auralith_log(AURALITH_LOG_ERROR, "%s: seek failed for tensor \"%s\"", name, ggml_get_name(t));
            return AURALITH_STATUS_GGUF_LOAD_ERROR;
        }
        const size_t bytes = ggml_nbytes(t);
        bool ok = true;
        // Host memory is filled directly, without the detour through staging.
        if (ggml_backend_buffer_is_host(t->buffer)) {
            ok = std::fread(t->data, 1, bytes, f.get()) == bytes;
        } else {
            const size_t want = std::min(bytes, kStagingMax);
            // Staging only grows and is shared by the tensors that follow, so a small tensor after
            // a large one needs no new allocation.
            if (staging.size() < want) staging.resize(want);
            for (size_t done = 0; ok && done < bytes;) {
                // Staging may be larger than this tensor, so the remaining bytes also limit the
                // chunk. A chunk is uploaded only after it was read in full.
                const size_t chunk = std::min(staging.size(), bytes - done);
                ok = std::fread(staging.data(), 1, chunk, f.get()) == chunk;
                if (ok) ggml_backend_tensor_set(t, staging.data(), done, chunk);
                done += chunk;
            }
        }
        if (!ok) {
            auralith_log(AURALITH_LOG_ERROR, "%s: short read for tensor \"%s\" (%zu bytes)", name, ggml_get_name(t),
                         bytes);
            return AURALITH_STATUS_GGUF_LOAD_ERROR;
        }
    }
    return AURALITH_STATUS_OK;
}

// Placement comes first because the read needs each tensor's address and buffer. After an error
// the storage may be partly filled, and it still has to be released.
auralith_status load_weights(const ModelFile *file, gguf_context *gguf, ggml_context *weights, const BackendSet &set,
                             const auralith_model_params *params, const char *name, WeightStorage &storage) {
    if (const auralith_status s = place_weights(file, gguf, weights, set, params, name, storage);
        s != AURALITH_STATUS_OK) {
        return s;
    }
    return read_unmapped_tensors(file, gguf, weights, name, storage);
}

// Reads one F32 tensor into a plain vector, independent of any backend. Returns 0 on success, 1
// for a null argument or an unknown name, 2 for another type, 3 for a wrong size and 4 when the
// file cannot be opened, positioned or read in full. Code 1 logs nothing, unlike the other
// failures. out holds values only after 0.
int read_tensor_data(const gguf_context *gguf, const ModelFile *file, const char *tensor, size_t expected_count,
                     const char *name, std::vector<float> &out) {
    out.clear();
    if (!name) name = "auralith";
    if (!gguf || !file || !tensor) return 1;
    const int64_t id = gguf_find_tensor(gguf, tensor);
    if (id < 0) return 1;
    const ggml_type type = gguf_get_tensor_type(gguf, id);
    if (type != GGML_TYPE_F32) {
        auralith_log(AURALITH_LOG_ERROR, "%s: tensor \"%s\" has type %d, expected F32 (%d)", name, tensor, int(type),
                     int(GGML_TYPE_F32));
        return 2;
    }
    const size_t size = gguf_get_tensor_size(gguf, id);
    if (size == 0 || size % sizeof(float) != 0) {
        auralith_log(AURALITH_LOG_ERROR, "%s: tensor \"%s\" has %zu bytes (not a multiple of %zu)", name, tensor, size,
                     sizeof(float));
        return 3;
    }
    // An expected_count of 0 accepts any length. Otherwise 320 bytes make 80 floats, and a caller
    // that expects 128 gets 3.
    if (expected_count && expected_count != size / sizeof(float)) {
        auralith_log(AURALITH_LOG_ERROR, "%s: tensor \"%s\" has %zu elements, expected %zu", name, tensor,
                     size / sizeof(float), expected_count);
        return 3;
    }
    File f(std::fopen(file->path.c_str(), "rb"));
    if (!f) {
        auralith_log(AURALITH_LOG_ERROR, "%s: failed to open %s for tensor \"%s\"", name, file->path.c_str(), tensor);
        return 4;
    }
    if (!seek_to(f.get(), gguf_get_data_offset(gguf) + gguf_get_tensor_offset(gguf, id))) {
        auralith_log(AURALITH_LOG_ERROR, "%s: seek failed for tensor \"%s\"", name, tensor);
        return 4;
    }
    out.resize(size / sizeof(float));
    const size_t got = std::fread(out.data(), 1, size, f.get());
    if (got != size) {
        auralith_log(AURALITH_LOG_ERROR, "%s: short read for tensor \"%s\" (got %zu of %zu bytes)", name, tensor, got,
                     size);
        // Drops the partly filled vector so that a caller cannot take it for a whole tensor.
        out.clear();
        return 4;
    }
    return 0;
}

// Points each slot at a new F32 copy of its F16 tensor. Slots change only after all of them are
// checked and the memory is allocated, so an error leaves them as they were. The caller owns
// *out_ctx and *out_buffer; both stay unwritten on the OK returns that promote nothing, so they
// should be null beforehand. The F16 originals are not freed.
auralith_status promote_conv_pw_f32(const BackendSet &set,
                                    const std::vector<std::pair<ggml_tensor **, ggml_tensor *>> &slots,
                                    const char *name, ggml_context **out_ctx, ggml_backend_buffer_t *out_buffer) {
    if (!name) name = "auralith";
    if (set.kind != BACKEND_KIND_CPU || !set.primary || slots.empty() || !out_ctx || !out_buffer) {
        return AURALITH_STATUS_OK;
    }
    // The context holds only tensor descriptions (no_alloc is true); the data goes into the
    // backend buffer allocated below.
    ggml_init_params ip = {ggml_tensor_overhead() * slots.size() + 256, nullptr, true};
    ggml_context *ctx = ggml_init(ip);
    if (!ctx) return AURALITH_STATUS_OUT_OF_MEMORY;
    std::vector<ggml_tensor *> fresh;
    for (const auto &[slot, src] : slots) {
        // Only stored F16 weights are promoted; anything else is the caller's mistake.
        if (!slot || !src || src->type != GGML_TYPE_F16 || !src->buffer) {
            ggml_free(ctx);
            return AURALITH_STATUS_INVALID_ARGUMENT;
        }
        ggml_tensor *t = ggml_new_tensor(ctx, GGML_TYPE_F32, ggml_n_dims(src), src->ne);
        if (!t) {
            ggml_free(ctx);
            return AURALITH_STATUS_OUT_OF_MEMORY;
        }
        ggml_set_name(t, ggml_get_name(src));
        fresh.push_back(t);
    }
    ggml_backend_buffer_t buffer = ggml_backend_alloc_ctx_tensors(ctx, set.primary);
    if (!buffer) {
        auralith_log(AURALITH_LOG_ERROR, "%s: conv_pw f32 promotion buffer alloc failed", name);
        ggml_free(ctx);
        return AURALITH_STATUS_OUT_OF_MEMORY;
    }
    ggml_backend_buffer_set_usage(buffer, GGML_BACKEND_BUFFER_USAGE_WEIGHTS);
    const ggml_type_traits *traits = ggml_get_type_traits(GGML_TYPE_F16);
    // Not an error: the slots still point at their F16 weights, which remain usable.
    if (!traits || !traits->to_float) {
        auralith_log(AURALITH_LOG_WARN, "%s: no f16 to_float trait — skipping conv pw promotion", name);
        guarded_buffer_free(buffer);
        ggml_free(ctx);
        return AURALITH_STATUS_OK;
    }
    std::vector<uint8_t> raw;
    std::vector<float> values;
    for (size_t i = 0; i < slots.size(); ++i) {
        ggml_tensor *src = slots[i].second;
        // 1000 elements need 2000 raw bytes and 4000 bytes of floats. Reading through the backend
        // call works for any kind of source buffer.
        raw.resize(ggml_nbytes(src));
        values.resize(size_t(ggml_nelements(src)));
        ggml_backend_tensor_get(src, raw.data(), 0, raw.size());
        traits->to_float(raw.data(), values.data(), ggml_nelements(src));
        ggml_backend_tensor_set(fresh[i], values.data(), 0, values.size() * sizeof(float));
        *slots[i].first = fresh[i];
    }
    *out_ctx = ctx;
    *out_buffer = buffer;
    auralith_log(AURALITH_LOG_INFO, "%s: promoted %zu conv pointwise weights from F16 → F32 for CPU backend", name,
                 slots.size());
    return AURALITH_STATUS_OK;
}

namespace {

#ifdef AURALITH_TEST_SEAMS
bool g_no_repack = false;
#endif

// Whether the device runs a matrix product whose weight sits in buft: asked
// with a stand-in weight in an empty buffer of that type.
bool product_supported(ggml_backend_dev_t dev, ggml_backend_buffer_t probe, const ggml_tensor *w) {
    // Room for descriptions only: the question concerns shapes, types and the buffer type, so no
    // weight data is needed.
    ggml_init_params ip = {4 * ggml_tensor_overhead(), nullptr, true};
    ggml_context *ctx = ggml_init(ip);
    if (!ctx) return false;
    ggml_tensor *stand_in = ggml_new_tensor(ctx, w->type, ggml_n_dims(w), w->ne);
    // The CPU device looks at the weight's buffer type when asked about an operation. The probe is
    // only borrowed; freeing the context leaves it to the caller.
    stand_in->buffer = probe;
    // ggml_mul_mat requires both operands to agree in ne[0].
    ggml_tensor *x = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, w->ne[0], 16);
    ggml_tensor *op = ggml_mul_mat(ctx, stand_in, x);
    const bool ok = ggml_backend_dev_supports_op(dev, op);
    ggml_free(ctx);
    return ok;
}

}  // namespace

// Lets the kernel drop a mapped tensor's pages once a copy exists. The range is rounded inwards so
// that pages shared with neighbouring tensors stay: with 4096-byte pages, 10000 bytes at address
// 5000 give lo 8192 and hi 12288, so one page goes. The tensor stays readable, as a later access
// brings the page back from the file. A tensor that covers no whole page changes nothing.
void give_back_pages(const WeightStorage &storage, const ggml_tensor *t) {
    if (!weight_in_mapped_buffer(storage, t) || !t->data) return;
    const uintptr_t page = uintptr_t(::sysconf(_SC_PAGESIZE));
    const uintptr_t lo = (reinterpret_cast<uintptr_t>(t->data) + page - 1) / page * page;
    const uintptr_t hi = (reinterpret_cast<uintptr_t>(t->data) + ggml_nbytes(t)) / page * page;
    if (hi > lo) ::madvise(reinterpret_cast<void *>(lo), hi - lo, MADV_DONTNEED);
}

#ifdef AURALITH_TEST_SEAMS
void disable_repack_for_test(bool off) { g_no_repack = off; }
#endif

// Tries the CPU device's extra buffer types in turn and moves each suitable matrix into the first
// one that can multiply with it, then points its slot at the copy. Originals in the mapped or own
// buffer stay allocated; staged ones are freed at the end once no slot uses them. If memory runs
// out part way, the moves already made stand and their copies belong to storage.
auralith_status repack_matrix_weights(const BackendSet &set, const std::vector<ggml_tensor **> &slots, const char *name,
                                      WeightStorage &storage) {
    if (!name) name = "auralith";
#ifdef AURALITH_TEST_SEAMS
    if (g_no_repack) return AURALITH_STATUS_OK;
#endif
    if (set.kind != BACKEND_KIND_CPU || !set.primary || slots.empty()) return AURALITH_STATUS_OK;
    ggml_backend_dev_t dev = ggml_backend_get_device(set.primary);
    ggml_backend_reg_t reg = dev ? ggml_backend_dev_backend_reg(dev) : nullptr;
    // This function is optional in a backend and is looked up by name. Without it bufts stays
    // null, the loop below is skipped, and only the staged weights are dealt with.
    auto extra = reg ? reinterpret_cast<ggml_backend_dev_get_extra_bufts_t>(
                           ggml_backend_reg_get_proc_address(reg, "ggml_backend_dev_get_extra_bufts"))
                     : nullptr;
    ggml_backend_buffer_type_t *bufts = extra ? extra(dev) : nullptr;
    // Slots after a null one are only read.
    const size_t movable = size_t(std::find(slots.begin(), slots.end(), nullptr) - slots.begin());
    // Keeps a weight that one buffer type took from being moved again by a later one.
    std::vector<bool> taken(slots.size(), false);
    size_t moved = 0, moved_bytes = 0;
    std::string where;
    for (; bufts && *bufts; ++bufts) {
        // A size of zero suffices, since the probe only has to carry the buffer type. A type that
        // yields no probe is passed over.
        ggml_backend_buffer_t probe = ggml_backend_buft_alloc_buffer(*bufts, 0);
        if (!probe) continue;
        std::vector<size_t> chosen;
        for (size_t i = 0; i < movable; ++i) {
            const ggml_tensor *w = *slots[i];
            // The copy below reads w->data directly, so the weight must lie in host memory. Only
            // two-dimensional tensors are moved.
            if (taken[i] || !w || !w->buffer || !ggml_backend_buffer_is_host(w->buffer) || ggml_n_dims(w) != 2) {
                continue;
            }
            if (product_supported(dev, probe, w)) chosen.push_back(i);
        }
        guarded_buffer_free(probe);
        if (chosen.empty()) continue;
        ggml_init_params ip = {ggml_tensor_overhead() * chosen.size() + 256, nullptr, true};
        ggml_context *ctx = ggml_init(ip);
        if (!ctx) return AURALITH_STATUS_OUT_OF_MEMORY;
        std::vector<ggml_tensor *> copies;
        for (size_t i : chosen) {
            const ggml_tensor *w = *slots[i];
            ggml_tensor *c = ggml_new_tensor(ctx, w->type, ggml_n_dims(w), w->ne);
            ggml_set_name(c, ggml_get_name(w));
            copies.push_back(c);
        }
        ggml_backend_buffer_t buffer = ggml_backend_alloc_ctx_tensors_from_buft(ctx, *bufts);
        if (!buffer) {
            auralith_log(AURALITH_LOG_ERROR, "%s: %s buffer for repacked weights failed", name,
                         ggml_backend_buft_name(*bufts));
            ggml_free(ctx);
            return AURALITH_STATUS_OUT_OF_MEMORY;
        }
        ggml_backend_buffer_set_usage(buffer, GGML_BACKEND_BUFFER_USAGE_WEIGHTS);
        // Recorded before the data is copied, so from here on release_weight_storage frees them.
        storage.repacked_ctx.push_back(ctx);
        storage.repacked_buffers.push_back(buffer);
        for (size_t k = 0; k < chosen.size(); ++k) {
            ggml_tensor *w = *slots[chosen[k]];
            // Repacking buffer types rearrange the data inside this call, so the tensor is passed
            // whole, from offset 0. Its file pages are given back only after that.
            ggml_backend_tensor_set(copies[k], w->data, 0, ggml_nbytes(w));
            give_back_pages(storage, w);
            *slots[chosen[k]] = copies[k];
            taken[chosen[k]] = true;
            ++moved;
            moved_bytes += ggml_nbytes(w);
        }
        if (!where.empty()) where += ", ";
        where += ggml_backend_buft_name(*bufts);
    }
    if (moved) {
        auralith_log(AURALITH_LOG_INFO, "%s: %zu matrix weights (%.1f MiB) repacked in %s", name, moved,
                     double(moved_bytes) / kMiB, where.c_str());
    }
    // Staged weights that every slot now reads from their copies.
    for (size_t k = 0; k < storage.staged.size();) {
        auto &[ctx, buffer] = storage.staged[k];
        bool used = false;
        // A staged buffer stays while even one slot points into it. The slots must therefore name
        // all tensors that still read staged weights, those not to be moved after the null one: a
        // tensor left out would lose its memory here.
        for (ggml_tensor **slot : slots) used = used || (slot && *slot && (*slot)->buffer == buffer);
        if (used) {
            ++k;
            continue;
        }
        release_buffer_and_ctx(buffer, ctx);
        // k stays put because erasing moves the next pair into its place: after pair 1 of three
        // goes, the former pair 2 is the new pair 1.
        storage.staged.erase(storage.staged.begin() + std::ptrdiff_t(k));
    }
    return AURALITH_STATUS_OK;
}

}  // namespace auralith::load_common
