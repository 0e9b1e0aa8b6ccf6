// Weight placement: in place from the mapping, copied otherwise, and the
// single-tensor reader.
#include "runtime/weights.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "ggml-backend.h"
#include "ggml.h"
#include "gguf.h"
#include "gguf_fixture.h"
#include "log_capture.h"
#include "model/model.h"
#include "placed_weights.h"
#include "runtime/backend_set.h"
#include "temp_dir.h"

namespace fx = vellicor::fixtures;
using namespace auralith;
using namespace auralith::load_common;

namespace {

// The lengths matter as well as the values: the eight floats of kA are the 32 bytes named in the
// short-read message and the 8 elements named in the count mismatch, so resizing it breaks those
// checks too.
const std::vector<float> kA = {1, 2, 3, 4, 5, 6, 7, 8};
const std::vector<float> kB = {-1, -2, -3, -4};

// Tensor b has two dimensions so that a later test can swap its strides and make it
// non-contiguous. Both together hold 32 + 16 = 48 bytes, which is why the log lines print 0.0 MiB.
fx::GgufFixture two_tensors() {
    auto f = fx::model_fixture("test_echo");
    f.tensor_f32("a", {8}, kA);
    f.tensor_f32("b", {2, 2}, kB);
    return f;
}

// Sets a variable for one scope, or removes it when value is null. The destructor removes the
// variable and does not bring back an earlier value. Only the name pointer is kept, so the name
// must outlive the object, as a string literal does.
class ScopedEnv {
public:
    ScopedEnv(const char *name, const char *value) : name_(name) {
        if (value)
            ::setenv(name, value, 1);
        else
            ::unsetenv(name);
    }
    ~ScopedEnv() { ::unsetenv(name_); }

private:
    const char *name_;
};

// Null parameters leave mapping on. With both tensors usable where they lie there is nothing left
// to allocate, so own_buffer has to stay null and the log must not speak of copies.
TEST(Weights, AlignedFileIsUsedInPlace) {
    TempDir dir;
    LogCapture capture;
    const std::string path = dir.file("m.gguf");
    ASSERT_TRUE(two_tensors().write(path));
    Placed p;
    ASSERT_EQ(p.open(path), 0);
    ASSERT_EQ(load_weights(&p.file, p.gguf, p.ctx, p.set, nullptr, "w", p.storage), 0);
    ASSERT_NE(p.storage.mapped_buffer, nullptr);
    EXPECT_EQ(p.storage.own_buffer, nullptr);
    for (const char *name : {"a", "b"}) {
        ggml_tensor *t = ggml_get_tensor(p.ctx, name);
        // Two separate properties are checked: the data address lies inside the mapped file, and
        // the storage itself counts the tensor as belonging to its mapped buffer.
        EXPECT_TRUE(p.inside_mapping(t)) << name;
        EXPECT_TRUE(weight_in_mapped_buffer(p.storage, t)) << name;
    }
    EXPECT_EQ(p.values("a"), kA);
    EXPECT_EQ(p.values("b"), kB);
    EXPECT_TRUE(capture.contains(1, "w: weights memory-mapped: 0.0 MiB in CPU_Mapped")) << capture.joined();
    EXPECT_FALSE(capture.contains(1, "copied"));
}

TEST(Weights, CopyPathGivesTheSameBytes) {
    TempDir dir;
    const std::string path = dir.file("m.gguf");
    ASSERT_TRUE(two_tensors().write(path));
    // A null env means the variable is unset, so the first row tests the parameter alone. The
    // third row shows that the variable being present is not enough to turn mapping off: with 0
    // the weights stay mapped.
    struct Row {
        const char *name;
        bool param_no_mmap;
        const char *env;
        bool mapped;
    } rows[] = {
        {"no_mmap parameter", true, nullptr, false},
        {"AURALITH_NO_MMAP=1", false, "1", false},
        {"AURALITH_NO_MMAP=0", false, "0", true},
        {"AURALITH_NO_MMAP empty", false, "", true},
    };
    for (const Row &r : rows) {
        LogCapture capture;
        // Built anew for each row, so the variable is gone again before the next row sets its own
        // value.
        ScopedEnv env("AURALITH_NO_MMAP", r.env);
        auralith_model_params params;
        auralith_model_params_init(&params);
        params.no_mmap = r.param_no_mmap;
        Placed p;
        ASSERT_EQ(p.open(path), 0);
        ASSERT_EQ(load_weights(&p.file, p.gguf, p.ctx, p.set, &params, "w", p.storage), 0) << r.name;
        EXPECT_EQ(p.storage.mapped_buffer != nullptr, r.mapped) << r.name;
        // Either everything is mapped or everything is copied here, so exactly one of the two
        // buffers exists in each row.
        EXPECT_EQ(p.storage.own_buffer != nullptr, !r.mapped) << r.name;
        EXPECT_EQ(p.values("a"), kA) << r.name;
        EXPECT_EQ(p.values("b"), kB) << r.name;
        if (!r.mapped) {
            // When mapping is disabled the file mapping itself must be absent too, not just the
            // backend buffer that would wrap it.
            EXPECT_EQ(p.storage.mapping, nullptr) << r.name;
            EXPECT_TRUE(capture.contains(1, "w: weights copied: 0.0 MiB in CPU (memory mapping disabled)"))
                << r.name << "\n"
                << capture.joined();
        }
    }
}

// A file of alignment 8 whose data section starts at the given remainder
// modulo 32, with two 12-byte tensors (at data offsets 0 and 16). ggml's
// writer keeps its own alignment, so the bytes are laid out by hand.
fx::Bytes aligned_at(size_t remainder) {
    // Writes each float as the 32-bit pattern it has in memory, because the raw writer is fed
    // integers.
    auto floats = [](fx::RawGguf &g, std::initializer_list<float> values) {
        for (float v : values) {
            uint32_t bits;
            std::memcpy(&bits, &v, 4);
            g.u32(bits);
        }
    };
    // Lengthening the "pad" string shifts the end of the header, and pad_to(8) rounds that end up
    // to a multiple of 8. The reachable remainders modulo 32 are therefore 0, 8, 16 and 24, and 64
    // lengths pass through all of them. A remainder such as 4 would end in the failure below.
    for (int pad = 0; pad < 64; ++pad) {
        fx::RawGguf g;
        // The counts must agree with the calls that follow: two tensors and three key-value pairs.
        g.header(2, 3)
            .kv_string("general.architecture", "test_echo")
            .kv_u32("general.alignment", 8)
            .kv_string("pad", std::string(size_t(pad), 'p'))
            .tensor_info("a", {3}, GGML_TYPE_F32, 0)
            .tensor_info("b", {3}, GGML_TYPE_F32, 16)
            .pad_to(8);
        if (g.data().size() % 32 != remainder) continue;
        // Three floats take 12 bytes and the zero word fills them up to 16, which puts b at the
        // offset declared for it.
        floats(g, {1, 2, 3});
        g.u32(0);
        floats(g, {4, 5, 6});
        g.u32(0);
        return g.data();
    }
    // ADD_FAILURE does not stop the test, so an empty byte vector is returned for the caller to
    // carry on with.
    ADD_FAILURE() << "no padding gives remainder " << remainder;
    return {};
}

TEST(Weights, MisalignedTensorsAreCopied) {
    // With remainder 8 the tensors start at 8 and 8 + 16 = 24 modulo 32, so neither is aligned to
    // 32 bytes and both are copied. With remainder 0 they start at 0 and 16, so a stays mapped and
    // only b is copied.
    struct Row {
        size_t remainder;
        bool any_mapped;
        const char *line;
    } rows[] = {
        {8, false, "w: weights copied: 0.0 MiB in CPU (tensors misaligned in the file)"},
        {0, true, "; 1 tensors (0.0 MiB) copied (misaligned in the file)"},
    };
    for (const Row &r : rows) {
        TempDir dir;
        LogCapture capture;
        const std::string path = dir.file("m.gguf");
        ASSERT_TRUE(fx::write_bytes(path, aligned_at(r.remainder)));
        Placed p;
        ASSERT_EQ(p.open(path), 0);
        ASSERT_EQ(load_weights(&p.file, p.gguf, p.ctx, p.set, nullptr, "w", p.storage), 0);
        EXPECT_EQ(p.storage.mapped_buffer != nullptr, r.any_mapped);
        // When no tensor can use the mapping it is dropped altogether, rather than kept beside the
        // copies.
        EXPECT_EQ(p.storage.mapping != nullptr, r.any_mapped);
        EXPECT_EQ(p.values("a"), (std::vector<float>{1, 2, 3}));
        EXPECT_EQ(p.values("b"), (std::vector<float>{4, 5, 6}));
        EXPECT_TRUE(capture.contains(1, r.line)) << capture.joined();
        if (r.any_mapped) {
            EXPECT_TRUE(p.inside_mapping(ggml_get_tensor(p.ctx, "a")));
            EXPECT_FALSE(weight_in_mapped_buffer(p.storage, ggml_get_tensor(p.ctx, "b")));
        }
    }
}

TEST(Weights, TensorsThatCannotBeUsedInPlace) {
    TempDir dir;
    const std::string path = dir.file("m.gguf");
    ASSERT_TRUE(two_tensors().write(path));
    {
        // A tensor whose layout differs from the stored one is copied, the rest stays mapped.
        LogCapture capture;
        Placed p;
        ASSERT_EQ(p.open(path), 0);
        ggml_tensor *b = ggml_get_tensor(p.ctx, "b");
        // The strides of b go from 4 and 8 bytes to 8 and 4, while the file still holds the plain
        // order. This has to happen before load_weights, which decides the placement of each
        // tensor.
        std::swap(b->nb[0], b->nb[1]);
        ASSERT_FALSE(ggml_is_contiguous(b));
        ASSERT_EQ(load_weights(&p.file, p.gguf, p.ctx, p.set, nullptr, "w", p.storage), 0);
        EXPECT_TRUE(weight_in_mapped_buffer(p.storage, ggml_get_tensor(p.ctx, "a")));
        EXPECT_FALSE(weight_in_mapped_buffer(p.storage, b));
        // Only b needs memory of its own; a is still served from the mapping, so both kinds of
        // buffer are in use at once.
        EXPECT_EQ(b->buffer, p.storage.own_buffer);
        EXPECT_TRUE(capture.contains(1, "; 1 tensors (0.0 MiB) copied (converted at load)")) << capture.joined();
    }
    {
        // A weight the file does not hold fails the load when its data is read.
        LogCapture capture;
        Placed p;
        ASSERT_EQ(p.open(path), 0);
        ggml_context *extra_ctx = nullptr;
        // The last field is no_alloc: the context holds only tensor descriptions, and their data
        // is left for load_weights to place.
        ggml_init_params ip = {ggml_tensor_overhead() * 4, nullptr, true};
        extra_ctx = ggml_init(ip);
        ggml_tensor *ghost = ggml_new_tensor_1d(extra_ctx, GGML_TYPE_F32, 2);
        ggml_set_name(ghost, "ghost");
        ggml_tensor *a = ggml_new_tensor_1d(extra_ctx, GGML_TYPE_F32, 8);
        ggml_set_name(a, "a");
        // The load is given extra_ctx instead of p.ctx, so it meets one name the file has and one
        // it lacks. A single unknown name is enough to fail the whole load.
        EXPECT_EQ(load_weights(&p.file, p.gguf, extra_ctx, p.set, nullptr, "w", p.storage),
                  AURALITH_STATUS_GGUF_LOAD_ERROR);
        EXPECT_TRUE(capture.contains(3, "w: tensor \"ghost\" not in gguf data")) << capture.joined();
        // p lives to the end of the scope, longer than extra_ctx, so the storage placed for these
        // tensors is released by hand before their context is freed.
        release_weight_storage(p.storage);
        ggml_free(extra_ctx);
    }
}

TEST(Weights, ShortFileFailsTheCopy) {
    TempDir dir;
    LogCapture capture;
    const std::string path = dir.file("m.gguf");
    ASSERT_TRUE(two_tensors().write(path));
    Placed p;
    ASSERT_EQ(p.open(path), 0);
    // The file loses its tail after the directory was read.
    ASSERT_EQ(::truncate(path.c_str(), off_t(gguf_get_data_offset(p.gguf) + 8)), 0);
    auralith_model_params params;
    auralith_model_params_init(&params);
    // Copying is forced because that path reads the tensor bytes and can notice a short read.
    params.no_mmap = 1;
    EXPECT_EQ(load_weights(&p.file, p.gguf, p.ctx, p.set, &params, "w", p.storage), AURALITH_STATUS_GGUF_LOAD_ERROR);
    EXPECT_TRUE(capture.contains(3, "w: short read for tensor \"a\" (32 bytes)")) << capture.joined();
}

TEST(Weights, MissingInputsAndDoubleAllocation) {
    TempDir dir;
    LogCapture capture;
    const std::string path = dir.file("m.gguf");
    ASSERT_TRUE(two_tensors().write(path));
    Placed p;
    ASSERT_EQ(p.open(path), 0);
    BackendSet empty;
    // A set without backends and a null gguf both return 1, and both must leave the storage
    // unused, since the allocation below has to succeed with the same p.storage.
    EXPECT_EQ(place_weights(&p.file, p.gguf, p.ctx, empty, nullptr, "w", p.storage), 1);
    EXPECT_EQ(place_weights(&p.file, nullptr, p.ctx, p.set, nullptr, "w", p.storage), 1);
    // No mapping was made before this call, so both tensors of the context are still without data
    // and end up in own_buffer.
    EXPECT_EQ(alloc_unmapped_weights(p.ctx, p.set, "w", p.storage), 0);
    ASSERT_NE(p.storage.own_buffer, nullptr);
    // A second context with tensors still to place finds the storage taken.
    ggml_init_params ip = {ggml_tensor_overhead() * 2, nullptr, true};
    ggml_context *other = ggml_init(ip);
    ggml_new_tensor_1d(other, GGML_TYPE_F32, 4);
    EXPECT_EQ(alloc_unmapped_weights(other, p.set, "w", p.storage), AURALITH_STATUS_BACKEND_ERROR);
    ggml_free(other);
    EXPECT_TRUE(capture.contains(3, "w: weight storage already allocated or no primary backend"));
}

TEST(Weights, ReadTensorData) {
    TempDir dir;
    LogCapture capture;
    auto f = two_tensors();
    f.tensor("half", GGML_TYPE_F16, {4});
    const std::string path = dir.file("m.gguf");
    ASSERT_TRUE(f.write(path));
    Placed p;
    ASSERT_EQ(p.open(path), 0);
    // The old value 42 shows that a failed read empties the output instead of leaving stale data
    // in it.
    std::vector<float> out = {42};
    // Messages from opening the file are dropped first, because an absent tensor must be reported
    // by return code 1 alone, with no log line.
    capture.clear();
    EXPECT_EQ(read_tensor_data(p.gguf, &p.file, "absent", 0, "w", out), 1);
    EXPECT_TRUE(out.empty());
    EXPECT_TRUE(capture.lines().empty());
    EXPECT_EQ(read_tensor_data(p.gguf, &p.file, "half", 0, "w", out), 2);
    EXPECT_TRUE(capture.contains(3, "w: tensor \"half\" has type 1, expected F32 (0)"));
    // A non-zero count must match the tensor exactly. Passing 0 skips that check, as the last call
    // in this test shows by getting past it to the read and returning 4.
    EXPECT_EQ(read_tensor_data(p.gguf, &p.file, "a", 7, "w", out), 3);
    EXPECT_TRUE(capture.contains(3, "w: tensor \"a\" has 8 elements, expected 7"));
    EXPECT_EQ(read_tensor_data(p.gguf, &p.file, "b", 4, "w", out), 0);
    EXPECT_EQ(out, kB);
    // Only 4 of the 32 bytes of a are left. The output still holds kB from the call before, so
    // finding it empty afterwards proves it was cleared.
    ASSERT_EQ(::truncate(path.c_str(), off_t(gguf_get_data_offset(p.gguf) + 4)), 0);
    EXPECT_EQ(read_tensor_data(p.gguf, &p.file, "a", 0, "w", out), 4);
    EXPECT_TRUE(out.empty());
}

TEST(Weights, PromoteHalfPrecisionPointwiseWeights) {
    TempDir dir;
    LogCapture capture;
    auto f = fx::model_fixture("test_echo");
    f.tensor("pw", GGML_TYPE_F16, {4});
    const std::string path = dir.file("m.gguf");
    ASSERT_TRUE(f.write(path));
    Placed p;
    ASSERT_EQ(p.open(path), 0);
    auralith_model_params params;
    auralith_model_params_init(&params);
    // Copying puts pw in a buffer of its own, which the test can then overwrite with
    // ggml_backend_tensor_set.
    params.no_mmap = 1;
    ASSERT_EQ(load_weights(&p.file, p.gguf, p.ctx, p.set, &params, "w", p.storage), 0);
    ggml_tensor *pw = ggml_get_tensor(p.ctx, "pw");
    // All four values are exact in half precision, so the promoted floats can be compared for
    // equality without a tolerance.
    std::vector<ggml_fp16_t> half = {ggml_fp32_to_fp16(0.5f), ggml_fp32_to_fp16(-2.0f), ggml_fp32_to_fp16(3.0f),
                                     ggml_fp32_to_fp16(8.0f)};
    ggml_backend_tensor_set(pw, half.data(), 0, half.size() * sizeof(ggml_fp16_t));

    // The slot stands for a pointer held in a model. Promotion gets its address and redirects it
    // to the new F32 tensor, while pw itself remains F16.
    ggml_tensor *slot = pw;
    ggml_context *ctx = nullptr;
    ggml_backend_buffer_t buffer = nullptr;
    ASSERT_EQ(promote_conv_pw_f32(p.set, {{&slot, pw}}, "w", &ctx, &buffer), 0);
    ASSERT_NE(slot, pw);
    EXPECT_EQ(slot->type, GGML_TYPE_F32);
    EXPECT_STREQ(ggml_get_name(slot), "pw");
    std::vector<float> got(4);
    ggml_backend_tensor_get(slot, got.data(), 0, 16);
    EXPECT_EQ(got, (std::vector<float>{0.5f, -2.0f, 3.0f, 8.0f}));
    EXPECT_TRUE(capture.contains(1, "w: promoted 1 conv pointwise weights from F16 → F32 for CPU backend"));
    // The new tensor lives in a context and buffer handed to the caller, who has to free both. The
    // slot is dangling from here until it is set again below.
    guarded_buffer_free(buffer);
    ggml_free(ctx);

    // Nothing to do off the CPU or with an empty list.
    BackendSet other = p.set;
    other.kind = BACKEND_KIND_METAL;
    slot = pw;
    // Reset so that the null check afterwards shows that no context was created.
    ctx = nullptr;
    EXPECT_EQ(promote_conv_pw_f32(other, {{&slot, pw}}, "w", &ctx, &buffer), 0);
    EXPECT_EQ(slot, pw);
    EXPECT_EQ(ctx, nullptr);
}

}  // namespace
