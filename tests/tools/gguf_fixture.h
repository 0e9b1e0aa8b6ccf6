// Small model files for tests, written with ggml's GGUF writer, and byte-level
// broken variants of them for the loader's checks.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "ggml.h"
#include "gguf.h"

namespace vellicor::fixtures {

using Bytes = std::vector<uint8_t>;

struct GgufDeleter {
    void operator()(gguf_context *ctx) const { gguf_free(ctx); }
};
using GgufPtr = std::unique_ptr<gguf_context, GgufDeleter>;

// A GGUF file under construction: typed keys and tensors with data. Setting a
// key again replaces it.
class GgufFixture {
public:
    GgufFixture();
    ~GgufFixture();
    GgufFixture(const GgufFixture &other);
    GgufFixture &operator=(const GgufFixture &other);
    GgufFixture(GgufFixture &&) noexcept;
    GgufFixture &operator=(GgufFixture &&) noexcept;

    GgufFixture &str(const std::string &key, const std::string &value);
    GgufFixture &u32(const std::string &key, uint32_t value);
    GgufFixture &i32(const std::string &key, int32_t value);
    GgufFixture &f32(const std::string &key, float value);
    GgufFixture &boolean(const std::string &key, bool value);
    GgufFixture &str_array(const std::string &key, const std::vector<std::string> &values);
    GgufFixture &i32_array(const std::string &key, const std::vector<int32_t> &values);
    GgufFixture &u32_array(const std::string &key, const std::vector<uint32_t> &values);
    GgufFixture &f32_array(const std::string &key, const std::vector<float> &values);
    GgufFixture &remove(const std::string &key);

    // A tensor of the given type and shape (innermost first), zero-filled.
    GgufFixture &tensor(const std::string &name, ggml_type type, const std::vector<int64_t> &shape);
    // A float32 tensor with the given values (their count must match the shape).
    GgufFixture &tensor_f32(const std::string &name, const std::vector<int64_t> &shape,
                            const std::vector<float> &values);

    // The whole file.
    Bytes bytes() const;
    // Writes the file; false on an I/O error.
    bool write(const std::string &path) const;
    // The file parsed back by ggml's reader, as a loader would see it.
    GgufPtr read_back() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// A model file skeleton: general.architecture and, when not empty, stt.variant.
GgufFixture model_fixture(const std::string &architecture, const std::string &variant = "");

// The tokenizer.ggml.* keys of a vocabulary; empty lists and negative ids are left out.
struct TokenizerKeys {
    std::string model;  // "gpt2", "unigram", "bpe", "char"
    std::string pre;    // empty: key absent
    std::vector<std::string> tokens;
    std::vector<float> scores;
    std::vector<int32_t> token_types;
    std::vector<std::string> merges;
    int32_t unknown_id = -1;
    int32_t bos_id = -1;
    int32_t eos_id = -1;
    int32_t blank_id = -1;
};
void add_tokenizer(GgufFixture &file, const TokenizerKeys &keys);

// Hand-made GGUF bytes, for headers the writer refuses to produce (huge or
// negative counts, lengths past the end, bad types).
class RawGguf {
public:
    RawGguf &bytes(std::string_view raw);
    RawGguf &u32(uint32_t v);
    RawGguf &i32(int32_t v);
    RawGguf &u64(uint64_t v);
    RawGguf &i64(int64_t v);
    // A GGUF string: its 64-bit length, then the text.
    RawGguf &string(std::string_view s);
    // The header: magic "GGUF", version 3, then the two counts.
    RawGguf &header(int64_t n_tensors, int64_t n_kv);
    RawGguf &kv_string(std::string_view key, std::string_view value);
    RawGguf &kv_u32(std::string_view key, uint32_t value);
    // A key, type ARRAY, the element type and the declared count; elements follow.
    RawGguf &kv_array_head(std::string_view key, int32_t element, uint64_t count);
    RawGguf &tensor_info(std::string_view name, const std::vector<int64_t> &shape, int32_t type, uint64_t offset);
    RawGguf &pad_to(size_t alignment);
    const Bytes &data() const { return data_; }

private:
    Bytes data_;
};

// One broken variant per load check. Each is a complete file's bytes.
enum class BrokenFile {
    empty,
    short_head,  // 3 bytes
    bad_magic,
    truncated_header,       // cut inside the counts
    truncated_kv,           // cut inside a value
    truncated_tensor_info,  // cut inside a tensor's dimensions
    huge_kv_count,
    negative_kv_count,
    huge_tensor_count,
    negative_tensor_count,
    huge_string_length,
    huge_array_count,
    bad_value_type,
    bad_array_element_type,
    negative_dimension,
    overflowing_dimensions,
    wrapping_dimensions,  // a zero dimension after two that overflow together
    bad_tensor_type,
    bad_tensor_offset,
    truncated_data,  // the tensor directory reaches past the end
    missing_architecture,
    architecture_wrong_type,
    variant_wrong_type,
    unknown_architecture,
};

struct BrokenCase {
    BrokenFile kind;
    const char *name;
};
const std::vector<BrokenCase> &broken_files();
Bytes broken_file(BrokenFile kind);

// Files in the legacy ggml layout.
Bytes legacy_whisper_file();
Bytes legacy_silero_file(uint8_t version = 10);

bool write_bytes(const std::string &path, const Bytes &bytes);

}  // namespace vellicor::fixtures
