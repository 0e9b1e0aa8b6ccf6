/*
 * Walks a GGUF header field by field, from memory or from an open file, and stops at the first
 * field that cannot be true. Walker asks a Source for bytes strictly in file order: magic,
 * version, counts, the keys with their values, then the tensor records. Lengths and counts are
 * held against the bytes that remain before they drive a skip or a loop. The first failure leaves
 * its message in why, and false travels up through every caller.
 */
#include "model/gguf_check.h"

#include <cstring>
#include <string_view>

#include "ggml.h"

namespace auralith {
namespace {

class Source {
public:
    virtual ~Source() = default;
    // False at the end of the data; nothing beyond it is read.
    virtual bool read(void *out, uint64_t n) = 0;
    // Moves past n bytes without handing them out, under the same end rule as read.
    virtual bool skip(uint64_t n) = 0;
    // Bytes from the position to the end; Walker divides this by a record's least size to bound a
    // count.
    virtual uint64_t remaining() const = 0;
};

class BufferSource final : public Source {
public:
    BufferSource(const uint8_t *data, size_t size) : data_(data), size_(size) {}
    bool read(void *out, uint64_t n) override {
        // This test keeps pos_ at or below size_, so remaining() cannot wrap.
        if (n > remaining()) return false;
        std::memcpy(out, data_ + pos_, size_t(n));
        pos_ += size_t(n);
        return true;
    }
    bool skip(uint64_t n) override {
        if (n > remaining()) return false;
        pos_ += size_t(n);
        return true;
    }
    uint64_t remaining() const override { return size_ - pos_; }

private:
    const uint8_t *data_;
    size_t size_;
    size_t pos_ = 0;
};

class FileSource final : public Source {
public:
    // The stream must stand at the first byte of the header, with size counted from there: the end
    // is found from pos_, never asked of the stream.
    FileSource(std::FILE *file, uint64_t size) : file_(file), size_(size) {}
    bool read(void *out, uint64_t n) override {
        if (n > remaining() || std::fread(out, 1, size_t(n), file_) != n) return false;
        pos_ += n;
        return true;
    }
    bool skip(uint64_t n) override {
        if (n > remaining() || n > uint64_t(INT64_MAX)) return false;
        // A short skip is read through the stream's buffer: a seek drops the
        // buffer and costs a system call, once per string of a vocabulary.
        if (n <= sizeof scratch_) return read(scratch_, n);
        // A seek past the end of a file succeeds, so the test against remaining() above is what
        // stops it.
        if (fseeko(file_, off_t(n), SEEK_CUR) != 0) return false;
        pos_ += n;
        return true;
    }
    uint64_t remaining() const override { return size_ - pos_; }

private:
    std::FILE *file_;
    uint64_t size_;
    uint64_t pos_ = 0;
    char scratch_[4096];
};

// The type codes as the file stores them, kept as plain integers so that an unknown code can be
// compared before it is used.
enum : int32_t {
    T_U8 = 0,
    T_I8,
    T_U16,
    T_I16,
    T_U32,
    T_I32,
    T_F32,
    T_BOOL,
    T_STRING,
    T_ARRAY,
    T_U64,
    T_I64,
    T_F64,
    T_COUNT
};

// Bytes of one value; 0 for strings, arrays and unknown codes, which a caller must rule out before
// dividing by it.
uint64_t scalar_size(int32_t type) {
    switch (type) {
        case T_U8:
        case T_I8:
        case T_BOOL:
            return 1;
        case T_U16:
        case T_I16:
            return 2;
        case T_U32:
        case T_I32:
        case T_F32:
            return 4;
        case T_U64:
        case T_I64:
        case T_F64:
            return 8;
        default:
            return 0;
    }
}

class Walker {
public:
    Walker(Source &src, std::string &why) : src_(src), why_(why) {}

    bool run() {
        char magic[4];
        uint32_t version = 0;
        int64_t n_tensors = 0, n_kv = 0;
        if (!src_.read(magic, 4) || std::memcmp(magic, "GGUF", 4) != 0) return fail("not a GGUF file");
        if (!src_.read(&version, 4) || (version != 2 && version != 3)) return fail("unsupported GGUF version");
        if (!src_.read(&n_tensors, 8) || !src_.read(&n_kv, 8)) return fail("truncated header");
        // Each key takes at least 12 bytes, each tensor record at least 24.
        if (n_kv < 0 || uint64_t(n_kv) > src_.remaining() / 12) return fail("impossible key count");
        // The keys' own bytes still count as remaining here, so this bound is loose; tensor()
        // finds the exact shortage. With 2400 bytes left, 100 tensors pass and 101 are refused.
        if (n_tensors < 0 || uint64_t(n_tensors) > src_.remaining() / 24) return fail("impossible tensor count");
        for (int64_t i = 0; i < n_kv; ++i) {
            if (!string("key") || !value()) return false;
        }
        for (int64_t i = 0; i < n_tensors; ++i) {
            if (!tensor()) return false;
        }
        return true;
    }

private:
    // Returns false so that a check can end in "return fail(...)" or "skip(...) || fail(...)".
    bool fail(const char *what) {
        why_ = what;
        return false;
    }

    bool string(const char *what) {
        uint64_t len = 0;
        if (!src_.read(&len, 8)) return fail("truncated string length");
        if (len > src_.remaining()) {
            why_ = std::string(what) + " longer than the file";
            return false;
        }
        return src_.skip(len) || fail("truncated string");
    }

    bool value() {
        int32_t type = -1;
        if (!src_.read(&type, 4)) return fail("truncated value type");
        if (type < 0 || type >= T_COUNT) return fail("invalid value type");
        if (type != T_ARRAY) return one(type);
        int32_t element = -1;
        uint64_t count = 0;
        if (!src_.read(&element, 4) || !src_.read(&count, 8)) return fail("truncated array header");
        // With nested arrays refused, value() needs no recursion, and once strings are handled
        // below, scalar_size cannot give 0 to the division.
        if (element < 0 || element >= T_COUNT || element == T_ARRAY) return fail("invalid array element type");
        if (element == T_STRING) {
            // Each string takes at least its 8-byte length: 80 bytes left hold no more than 10.
            if (count > src_.remaining() / 8) return fail("array longer than the file");
            for (uint64_t i = 0; i < count; ++i) {
                if (!string("array string")) return false;
            }
            return true;
        }
        const uint64_t size = scalar_size(element);
        // Divides instead of multiplying, since the product may wrap: 2^61 elements of 8 bytes
        // would come to 0 and pass.
        if (count > src_.remaining() / size) return fail("array longer than the file");
        return src_.skip(count * size) || fail("truncated array");
    }

    bool one(int32_t type) {
        if (type == T_STRING) return string("string value");
        return src_.skip(scalar_size(type)) || fail("truncated value");
    }

    bool tensor() {
        uint64_t name_len = 0;
        if (!src_.read(&name_len, 8)) return fail("truncated tensor name");
        // ggml keeps a name in GGML_MAX_NAME bytes with its closing zero, so a name of exactly
        // that length is refused too.
        if (name_len >= GGML_MAX_NAME) return fail("tensor name too long");
        if (!src_.skip(name_len)) return fail("truncated tensor name");
        uint32_t n_dims = 0;
        if (!src_.read(&n_dims, 4)) return fail("truncated tensor record");
        if (n_dims > GGML_MAX_DIMS) return fail("too many tensor dimensions");
        // ggml multiplies the dimensions in signed 64 bits from the left, so
        // even with a zero dimension every partial product must fit.
        int64_t elements = 1;
        for (uint32_t d = 0; d < n_dims; ++d) {
            int64_t ne = 0;
            if (!src_.read(&ne, 8)) return fail("truncated tensor record");
            // A zero dimension counts as 1, so it cannot hide an overflow: 2^40, 0, 2^40 is
            // refused. With no dimensions at all, elements stays 1.
            if (ne < 0 || __builtin_mul_overflow(elements, ne > 0 ? ne : 1, &elements)) {
                return fail("impossible tensor shape");
            }
        }
        int32_t type = -1;
        uint64_t offset = 0;
        if (!src_.read(&type, 4) || !src_.read(&offset, 8)) return fail("truncated tensor record");
        // The range test must come first, as ggml looks the code up in a table; a block size of 0
        // would break the division below.
        if (type < 0 || type >= GGML_TYPE_COUNT || ggml_blck_size(ggml_type(type)) <= 0 ||
            ggml_type_size(ggml_type(type)) == 0) {
            return fail("invalid tensor type");
        }
        int64_t bytes = 0;
        uint64_t end = 0;
        // Whole blocks times bytes per block: a float32 tensor of 3 by 4 has 12 blocks of 4 bytes,
        // 48 in all, and at offset 64 ends at 112.
        if (__builtin_mul_overflow(elements / ggml_blck_size(ggml_type(type)), int64_t(ggml_type_size(ggml_type(type))),
                                   &bytes) ||
            __builtin_add_overflow(offset, uint64_t(bytes), &end) || end > uint64_t(INT64_MAX)) {
            return fail("impossible tensor size");
        }
        return true;
    }

    Source &src_;
    std::string &why_;
};

}  // namespace

bool gguf_buffer_sound(const uint8_t *data, size_t size, std::string &why) {
    // Null data counts as an empty buffer and fails at the magic.
    if (!data) size = 0;
    BufferSource src(data, size);
    return Walker(src, why).run();
}

// The file stays open and belongs to the caller; its position is left where the walk stopped.
bool gguf_file_sound(std::FILE *file, uint64_t size, std::string &why) {
    if (!file) {
        why = "cannot open";
        return false;
    }
    FileSource src(file, size);
    return Walker(src, why).run();
}

}  // namespace auralith
