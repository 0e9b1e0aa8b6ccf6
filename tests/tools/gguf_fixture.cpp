/*
 * Builds small GGUF files in memory, both well-formed and deliberately broken. GgufFixture keeps
 * keys and tensor headers in a gguf_context and the tensor data beside it; bytes() joins the two,
 * and write() and read_back() both start from its result. RawGguf bypasses ggml's writer and
 * appends fields byte by byte, so its counts, lengths and types may contradict what follows them.
 * broken_file() draws on both: it damages a file from the writer or spells out a bad one by hand.
 */
#include "gguf_fixture.h"

#include <cstdio>
#include <cstring>
#include <stdexcept>

namespace vellicor::fixtures {

// Owns the ggml objects behind one fixture. headers[i] and data[i] describe the same tensor, so
// the two vectors must grow together and in the order of gguf_add_tensor.
struct GgufFixture::Impl {
    // Tensor headers live in contexts of this many, a new one when the last is full.
    static constexpr size_t kPerContext = 256;

    gguf_context *gguf = nullptr;
    std::vector<ggml_context *> contexts;
    std::vector<ggml_tensor *> headers;  // one per tensor, in gguf order
    // Unpadded contents, one buffer per header; bytes() adds the padding between them.
    std::vector<Bytes> data;

    Impl() {
        gguf = gguf_init_empty();
        if (!gguf) throw std::runtime_error("gguf fixture: out of memory");
    }
    ~Impl() {
        gguf_free(gguf);
        for (ggml_context *c : contexts) ggml_free(c);
    }
    // Returns a context with space for one more header. The need for a new one is read off
    // headers.size(): at 0 and at 256 the remainder is 0, so the 1st and the 257th tensor open a
    // context. This holds as long as the caller pushes one header per call.
    ggml_context *room() {
        if (headers.size() % kPerContext == 0) {
            // With no_alloc the tensors carry no data, so the overhead times the count is the
            // exact size needed.
            ggml_init_params params = {/*mem_size =*/kPerContext * ggml_tensor_overhead(), /*mem_buffer =*/nullptr,
                                       /*no_alloc =*/true};
            ggml_context *c = ggml_init(params);
            if (!c) throw std::runtime_error("gguf fixture: out of memory");
            contexts.push_back(c);
        }
        return contexts.back();
    }
};

GgufFixture::GgufFixture() : impl_(std::make_unique<Impl>()) {}
GgufFixture::~GgufFixture() = default;
// Rebuilds the tensors through tensor() instead of sharing headers, because the headers belong to
// the other fixture's contexts and die with them.
GgufFixture::GgufFixture(const GgufFixture &other) : impl_(std::make_unique<Impl>()) {
    gguf_set_kv(impl_->gguf, other.impl_->gguf);
    for (size_t i = 0; i < other.impl_->headers.size(); ++i) {
        const ggml_tensor *t = other.impl_->headers[i];
        // ggml_n_dims drops trailing dimensions of 1: {4, 1} is added again as {4}. The header is
        // the same, since ggml fills unused dimensions with 1.
        tensor(t->name, t->type, std::vector<int64_t>(t->ne, t->ne + ggml_n_dims(t)));
        // tensor() has just appended a zero-filled buffer, which the real contents replace.
        impl_->data.back() = other.impl_->data[i];
    }
}

GgufFixture &GgufFixture::operator=(const GgufFixture &other) {
    // The temporary is an rvalue, so this picks the move assignment and doesn't recurse. If the
    // copy throws, the target still has its old contents.
    if (this != &other) *this = GgufFixture(other);
    return *this;
}

// A moved-from fixture has no Impl; it may be destroyed or assigned to, but its other methods
// would dereference null.
GgufFixture::GgufFixture(GgufFixture &&) noexcept = default;
GgufFixture &GgufFixture::operator=(GgufFixture &&) noexcept = default;

GgufFixture &GgufFixture::str(const std::string &key, const std::string &value) {
    gguf_set_val_str(impl_->gguf, key.c_str(), value.c_str());
    return *this;
}
GgufFixture &GgufFixture::u32(const std::string &key, uint32_t value) {
    gguf_set_val_u32(impl_->gguf, key.c_str(), value);
    return *this;
}
GgufFixture &GgufFixture::i32(const std::string &key, int32_t value) {
    gguf_set_val_i32(impl_->gguf, key.c_str(), value);
    return *this;
}
GgufFixture &GgufFixture::f32(const std::string &key, float value) {
    gguf_set_val_f32(impl_->gguf, key.c_str(), value);
    return *this;
}
GgufFixture &GgufFixture::boolean(const std::string &key, bool value) {
    gguf_set_val_bool(impl_->gguf, key.c_str(), value);
    return *this;
}
GgufFixture &GgufFixture::str_array(const std::string &key, const std::vector<std::string> &values) {
    // The pointers borrow from values, which outlives the call; gguf copies the strings.
    std::vector<const char *> ptrs;
    for (const auto &v : values) ptrs.push_back(v.c_str());
    gguf_set_arr_str(impl_->gguf, key.c_str(), ptrs.data(), ptrs.size());
    return *this;
}
GgufFixture &GgufFixture::i32_array(const std::string &key, const std::vector<int32_t> &values) {
    // The type tag tells gguf how many bytes to read per value, so it must match the vector's
    // element type, here and in the two setters below.
    gguf_set_arr_data(impl_->gguf, key.c_str(), GGUF_TYPE_INT32, values.data(), values.size());
    return *this;
}
GgufFixture &GgufFixture::u32_array(const std::string &key, const std::vector<uint32_t> &values) {
    gguf_set_arr_data(impl_->gguf, key.c_str(), GGUF_TYPE_UINT32, values.data(), values.size());
    return *this;
}
GgufFixture &GgufFixture::f32_array(const std::string &key, const std::vector<float> &values) {
    gguf_set_arr_data(impl_->gguf, key.c_str(), GGUF_TYPE_FLOAT32, values.data(), values.size());
    return *this;
}
GgufFixture &GgufFixture::remove(const std::string &key) {
    // gguf ignores a key that isn't there, so removing twice is no error.
    gguf_remove_key(impl_->gguf, key.c_str());
    return *this;
}

// Adds a header and a zeroed buffer of the size ggml computes for the type and shape. A shape
// needs 1 to GGML_MAX_DIMS dimensions.
GgufFixture &GgufFixture::tensor(const std::string &name, ggml_type type, const std::vector<int64_t> &shape) {
    if (shape.empty() || shape.size() > GGML_MAX_DIMS) throw std::invalid_argument("gguf fixture: bad tensor shape");
    ggml_tensor *t = ggml_new_tensor(impl_->room(), type, int(shape.size()), shape.data());
    if (!t) throw std::runtime_error("gguf fixture: out of memory");
    // The name has to be set before gguf_add_tensor, which copies the header as it stands and
    // aborts on a name already in use.
    ggml_set_name(t, name.c_str());
    gguf_add_tensor(impl_->gguf, t);
    impl_->headers.push_back(t);
    impl_->data.emplace_back(ggml_nbytes(t), 0);
    return *this;
}

GgufFixture &GgufFixture::tensor_f32(const std::string &name, const std::vector<int64_t> &shape,
                                     const std::vector<float> &values) {
    tensor(name, GGML_TYPE_F32, shape);
    Bytes &data = impl_->data.back();
    // Compares byte sizes: shape {2, 3} made a buffer of 24 bytes, so 6 floats are required.
    if (data.size() != values.size() * sizeof(float)) throw std::invalid_argument("gguf fixture: value count");
    std::memcpy(data.data(), values.data(), data.size());
    return *this;
}

// Lays out the metadata, then the tensor data in header order. The metadata size already includes
// padding up to the alignment, so the data section starts on a boundary.
Bytes GgufFixture::bytes() const {
    Bytes out(gguf_get_meta_size(impl_->gguf));
    gguf_get_meta_data(impl_->gguf, out.data());
    const size_t alignment = gguf_get_alignment(impl_->gguf);
    // Padding follows the last tensor too, and matches the offsets gguf recorded when the tensors
    // were added. With an alignment of 32, a 20-byte tensor is followed by 12 zeros.
    for (const Bytes &d : impl_->data) {
        out.insert(out.end(), d.begin(), d.end());
        while (out.size() % alignment) out.push_back(0);
    }
    return out;
}

bool GgufFixture::write(const std::string &path) const { return write_bytes(path, bytes()); }

GgufPtr GgufFixture::read_back() const {
    const Bytes b = bytes();
    // With no_alloc and no ggml context to fill, just the metadata is parsed. The result is null
    // if ggml rejects the bytes.
    gguf_init_params params = {/*no_alloc =*/true, /*ctx =*/nullptr};
    return GgufPtr(gguf_init_from_buffer(b.data(), b.size(), params));
}

GgufFixture model_fixture(const std::string &architecture, const std::string &variant) {
    GgufFixture f;
    f.str("general.architecture", architecture);
    if (!variant.empty()) f.str("stt.variant", variant);
    return f;
}

void add_tokenizer(GgufFixture &f, const TokenizerKeys &k) {
    f.str("tokenizer.ggml.model", k.model);
    if (!k.pre.empty()) f.str("tokenizer.ggml.pre", k.pre);
    if (!k.tokens.empty()) f.str_array("tokenizer.ggml.tokens", k.tokens);
    if (!k.scores.empty()) f.f32_array("tokenizer.ggml.scores", k.scores);
    if (!k.token_types.empty()) f.i32_array("tokenizer.ggml.token_type", k.token_types);
    if (!k.merges.empty()) f.str_array("tokenizer.ggml.merges", k.merges);
    // 0 is a valid token id, which is why a negative number marks an absent one. The test also
    // keeps the cast to unsigned from wrapping.
    if (k.unknown_id >= 0) f.u32("tokenizer.ggml.unknown_token_id", uint32_t(k.unknown_id));
    if (k.bos_id >= 0) f.u32("tokenizer.ggml.bos_token_id", uint32_t(k.bos_id));
    if (k.eos_id >= 0) f.u32("tokenizer.ggml.eos_token_id", uint32_t(k.eos_id));
    if (k.blank_id >= 0) f.u32("tokenizer.ggml.blank_token_id", uint32_t(k.blank_id));
}

RawGguf &RawGguf::bytes(std::string_view raw) {
    data_.insert(data_.end(), raw.begin(), raw.end());
    return *this;
}
// Writes the lowest byte first whatever the host's byte order, as GGUF requires: 3 becomes 03 00
// 00 00.
RawGguf &RawGguf::u32(uint32_t v) {
    for (int i = 0; i < 4; ++i) data_.push_back(uint8_t(v >> (8 * i)));
    return *this;
}
// The cast keeps the two's complement bits, so negative values reach the file unchanged: -1
// becomes four FF bytes.
RawGguf &RawGguf::i32(int32_t v) { return u32(uint32_t(v)); }
RawGguf &RawGguf::u64(uint64_t v) {
    for (int i = 0; i < 8; ++i) data_.push_back(uint8_t(v >> (8 * i)));
    return *this;
}
RawGguf &RawGguf::i64(int64_t v) { return u64(uint64_t(v)); }
// The length is the true one here; a false length is made by calling u64() and bytes() separately.
RawGguf &RawGguf::string(std::string_view s) { return u64(s.size()).bytes(s); }
// Takes 24 bytes: 4 for the magic, 4 for the version and 8 for each count. The counts aren't
// compared with what is appended later.
RawGguf &RawGguf::header(int64_t n_tensors, int64_t n_kv) { return bytes("GGUF").u32(3).i64(n_tensors).i64(n_kv); }
RawGguf &RawGguf::kv_string(std::string_view key, std::string_view value) {
    return string(key).i32(GGUF_TYPE_STRING).string(value);
}
RawGguf &RawGguf::kv_u32(std::string_view key, uint32_t value) { return string(key).i32(GGUF_TYPE_UINT32).u32(value); }
RawGguf &RawGguf::kv_array_head(std::string_view key, int32_t element, uint64_t count) {
    return string(key).i32(GGUF_TYPE_ARRAY).i32(element).u64(count);
}
// The type is a plain integer so that values outside ggml_type can be written. The offset counts
// from the start of the data section, not of the file.
RawGguf &RawGguf::tensor_info(std::string_view name, const std::vector<int64_t> &shape, int32_t type, uint64_t offset) {
    string(name).u32(uint32_t(shape.size()));
    for (int64_t d : shape) i64(d);
    return i32(type).u64(offset);
}
// Pads the total size, so it suits data that starts at offset 0 of the file. The alignment must
// not be 0.
RawGguf &RawGguf::pad_to(size_t alignment) {
    while (data_.size() % alignment) data_.push_back(0);
    return *this;
}

namespace {

// A well-formed file: architecture, variant and one tensor.
Bytes valid_file() { return model_fixture("cohere_asr", "test").tensor("frontend.window", GGML_TYPE_F32, {8}).bytes(); }

Bytes cut(Bytes b, size_t keep) {
    b.resize(std::min(keep, b.size()));
    return b;
}

// A single-tensor file whose tensor record is written by hand.
Bytes with_tensor(const std::vector<int64_t> &shape, int32_t type, uint64_t offset) {
    RawGguf raw;
    raw.header(1, 1).kv_string("general.architecture", "cohere_asr").tensor_info("t", shape, type, offset).pad_to(32);
    Bytes b = raw.data();
    // Gives the tensor data to point at, so that a small tensor such as F32 {4}, 16 bytes, isn't
    // refused for missing data instead of for its record.
    b.resize(b.size() + 64, 0);
    return b;
}

}  // namespace

// The list is built on the first call and lives until exit, so the reference stays valid. A new
// BrokenFile value needs an entry here and a case in broken_file().
const std::vector<BrokenCase> &broken_files() {
    static const std::vector<BrokenCase> cases = {
        {BrokenFile::empty, "empty"},
        {BrokenFile::short_head, "short_head"},
        {BrokenFile::bad_magic, "bad_magic"},
        {BrokenFile::truncated_header, "truncated_header"},
        {BrokenFile::truncated_kv, "truncated_kv"},
        {BrokenFile::truncated_tensor_info, "truncated_tensor_info"},
        {BrokenFile::huge_kv_count, "huge_kv_count"},
        {BrokenFile::negative_kv_count, "negative_kv_count"},
        {BrokenFile::huge_tensor_count, "huge_tensor_count"},
        {BrokenFile::negative_tensor_count, "negative_tensor_count"},
        {BrokenFile::huge_string_length, "huge_string_length"},
        {BrokenFile::huge_array_count, "huge_array_count"},
        {BrokenFile::bad_value_type, "bad_value_type"},
        {BrokenFile::bad_array_element_type, "bad_array_element_type"},
        {BrokenFile::negative_dimension, "negative_dimension"},
        {BrokenFile::overflowing_dimensions, "overflowing_dimensions"},
        {BrokenFile::wrapping_dimensions, "wrapping_dimensions"},
        {BrokenFile::bad_tensor_type, "bad_tensor_type"},
        {BrokenFile::bad_tensor_offset, "bad_tensor_offset"},
        {BrokenFile::truncated_data, "truncated_data"},
        {BrokenFile::missing_architecture, "missing_architecture"},
        {BrokenFile::architecture_wrong_type, "architecture_wrong_type"},
        {BrokenFile::variant_wrong_type, "variant_wrong_type"},
        {BrokenFile::unknown_architecture, "unknown_architecture"},
    };
    return cases;
}

Bytes broken_file(BrokenFile kind) {
    switch (kind) {
        case BrokenFile::empty:
            return {};
        case BrokenFile::short_head:
            return {'G', 'G', 'U'};
        case BrokenFile::bad_magic: {
            Bytes b = valid_file();
            // Turns "GGUF" into "GGUX" and leaves the rest intact, so the magic is the sole
            // defect.
            b[3] = 'X';
            return b;
        }
        case BrokenFile::truncated_header:
            // 12 bytes hold the magic, the version and half of the 8-byte tensor count.
            return cut(valid_file(), 12);
        case BrokenFile::truncated_kv: {
            RawGguf raw;
            raw.header(0, 1).kv_string("general.architecture", "cohere_asr");
            // The value still declares 10 characters, but the file ends after "cohere".
            return cut(raw.data(), raw.data().size() - 4);
        }
        case BrokenFile::truncated_tensor_info: {
            RawGguf raw;
            // Two dimensions are announced and one is written; the second, the type and the offset
            // are absent.
            raw.header(1, 1).kv_string("general.architecture", "cohere_asr").string("t").u32(2).i64(4);
            return raw.data();
        }
        case BrokenFile::huge_kv_count: {
            RawGguf raw;
            raw.header(0, int64_t(1) << 62).kv_string("general.architecture", "cohere_asr");
            return raw.data();
        }
        case BrokenFile::negative_kv_count: {
            RawGguf raw;
            raw.header(0, -1).kv_string("general.architecture", "cohere_asr");
            return raw.data();
        }
        case BrokenFile::huge_tensor_count: {
            RawGguf raw;
            raw.header(int64_t(1) << 61, 1).kv_string("general.architecture", "cohere_asr");
            return raw.data();
        }
        case BrokenFile::negative_tensor_count: {
            RawGguf raw;
            raw.header(-7, 1).kv_string("general.architecture", "cohere_asr");
            return raw.data();
        }
        case BrokenFile::huge_string_length: {
            RawGguf raw;
            // The length is 2^64 - 4. Added to the read position of 32, it wraps around to 28, so
            // a check of position plus length against the file size would pass.
            raw.header(0, 1).u64(UINT64_MAX - 3).bytes("general.architecture");
            return raw.data();
        }
        case BrokenFile::huge_array_count: {
            RawGguf raw;
            raw.header(0, 2).kv_string("general.architecture", "cohere_asr");
            // Declares 2^60 strings and supplies one, so the count can't be used for reserving
            // memory before it is checked.
            raw.kv_array_head("general.languages", GGUF_TYPE_STRING, uint64_t(1) << 60).string("en");
            return raw.data();
        }
        case BrokenFile::bad_value_type: {
            RawGguf raw;
            raw.header(0, 1).string("general.architecture").i32(99).u32(0);
            return raw.data();
        }
        case BrokenFile::bad_array_element_type: {
            RawGguf raw;
            raw.header(0, 2).kv_string("general.architecture", "cohere_asr");
            raw.kv_array_head("general.languages", 77, 1).u32(0);
            return raw.data();
        }
        case BrokenFile::wrapping_dimensions:
            // The first two dimensions multiply to 2^80, past 64 bits, while the zero makes the
            // whole product 0. Looking at the final product alone would miss the overflow.
            return with_tensor({int64_t(1) << 40, int64_t(1) << 40, 0}, GGML_TYPE_F32, 0);
        case BrokenFile::negative_dimension:
            return with_tensor({4, -5}, GGML_TYPE_F32, 0);
        case BrokenFile::overflowing_dimensions:
            return with_tensor({int64_t(1) << 40, int64_t(1) << 40}, GGML_TYPE_F32, 0);
        case BrokenFile::bad_tensor_type:
            return with_tensor({4}, 999, 0);
        case BrokenFile::bad_tensor_offset:
            // 3 isn't a multiple of the default alignment of 32, and the first tensor should be at
            // offset 0.
            return with_tensor({4}, GGML_TYPE_F32, 3);
        case BrokenFile::truncated_data: {
            Bytes b = valid_file();
            // The tensor's 8 floats are the last 32 bytes of the file; half of them go, while the
            // metadata stays whole.
            return cut(b, b.size() - 16);
        }
        case BrokenFile::missing_architecture:
            // From here on the files are sound GGUF, and the defect lies in the model keys.
            return GgufFixture().str("stt.variant", "x").bytes();
        case BrokenFile::architecture_wrong_type:
            return GgufFixture().u32("general.architecture", 7).bytes();
        case BrokenFile::variant_wrong_type:
            return model_fixture("cohere_asr").i32("stt.variant", 2).bytes();
        case BrokenFile::unknown_architecture:
            return model_fixture("no_such_family").bytes();
    }
    // Reached for a value that has no case above; the result is then the same as for
    // BrokenFile::empty.
    return {};
}

Bytes legacy_whisper_file() {
    RawGguf raw;
    // The ggml magic is the 32-bit number 0x67676d6c; stored lowest byte first, it reads "lmgg".
    raw.bytes("lmgg").u32(1).bytes("whisper-ish header");
    return raw.data();
}

Bytes legacy_silero_file(uint8_t version) {
    RawGguf raw;
    // The version is widened to four bytes, and the text has no length in front of it.
    raw.bytes("lmgg").u32(version).bytes("silero-16k").u32(0);
    return raw.data();
}

bool write_bytes(const std::string &path, const Bytes &bytes) {
    std::FILE *f = std::fopen(path.c_str(), "wb");
    if (!f) return false;
    // fwrite is skipped for an empty vector, whose data() may be null; the file is still created,
    // with no content.
    const bool ok = bytes.empty() || std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
    // fclose comes first in the expression so that it runs even after a failed write. It also
    // flushes, so an error such as a full disk may show up just here.
    return std::fclose(f) == 0 && ok;
}

}  // namespace vellicor::fixtures
