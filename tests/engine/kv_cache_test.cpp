// Cache sizing, the prefill mask and chunk length, and the cache lifecycle.
#include "decode/kv_cache.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <string>
#include <vector>

#include "ggml-cpu.h"
#include "log_capture.h"

namespace {

using auralith::KvCache;

// The expected sizes rise in large steps: up to 1024 rows give 1024, 1025 gives 2048, 4097 gives
// 8192 and 8193 gives 12288, so past 4096 the size goes up by 4096 instead of doubling. The
// maximum caps the result, as 5000 of 6000 gives 6000, and a zero or negative maximum gives 0.
// Zero and negative needs still get the smallest step.
TEST(KvAllocSize, RoundsToFewLargeSteps) {
    struct Case {
        int needed, maximum, rows;
    };
    for (const Case &c : std::vector<Case>{{1, 8192, 1024},
                                           {0, 8192, 1024},
                                           {-5, 8192, 1024},
                                           {1024, 8192, 1024},
                                           {1025, 8192, 2048},
                                           {4096, 8192, 4096},
                                           {4097, 100000, 8192},
                                           {8193, 100000, 12288},
                                           {5000, 6000, 6000},
                                           {1, 512, 512},
                                           {1, 0, 0},
                                           {5000, 0, 0},
                                           {5000, -1, 0}}) {
        EXPECT_EQ(auralith::kv_alloc_size(c.needed, c.maximum), c.rows) << c.needed << " of " << c.maximum;
    }
}

// The variable is read again on each call, since one process walks through the whole table. An
// empty value counts as unset and stays silent. Leading digits are enough, so "64k" gives 64,
// while zero, negative, too large, non-numeric and overflowing values fall back to 2048 with a
// warning.
TEST(PrefillChunk, EnvironmentValueOrTheDefault) {
    struct Case {
        const char *value;  // null: unset
        int chunk;
        bool warns;
    };
    for (const Case &c : std::vector<Case>{{nullptr, 2048, false},
                                           {"", 2048, false},
                                           {"512", 512, false},
                                           {"32768", 32768, false},
                                           {"1", 1, false},
                                           {"64k", 64, false},
                                           {"0", 2048, true},
                                           {"-3", 2048, true},
                                           {"40000", 2048, true},
                                           {"lots", 2048, true},
                                           {"99999999999999999999", 2048, true}}) {
        if (c.value) {
            setenv("AURALITH_PREFILL_CHUNK", c.value, 1);
        } else {
            unsetenv("AURALITH_PREFILL_CHUNK");
        }
        // The capture is opened anew for each case, after the environment is set, so a warning
        // from an earlier row cannot satisfy or spoil this one.
        LogCapture log;
        EXPECT_EQ(auralith::prefill_chunk_size(), c.chunk) << (c.value ? c.value : "<unset>");
        const std::string warning =
            std::string("AURALITH_PREFILL_CHUNK=") + (c.value ? c.value : "") + " out of range (1..32768) — using 2048";
        EXPECT_EQ(log.contains(AURALITH_LOG_WARN, warning), c.warns) << log.joined();
        // A silent case must log nothing at all, not merely lack the out-of-range text.
        if (!c.warns) EXPECT_TRUE(log.lines().empty()) << log.joined();
    }
    // The environment belongs to the whole process, so the last table value would otherwise still
    // be set for tests that run later in the same binary.
    unsetenv("AURALITH_PREFILL_CHUNK");
}

TEST(PrefillMask, EachTokenSeesTheCacheAndItselfOnly) {
    std::vector<ggml_fp16_t> m(8 * 3);
    // With 8 columns, 3 tokens and 2 rows already cached, row r is open on columns 0 to 2 + r: row
    // 0 sees 0..2, row 1 sees 0..3 and row 2 sees 0..4.
    auralith::fill_prefill_mask(m.data(), 8, 3, 2);
    for (int r = 0; r < 3; ++r) {
        for (int c = 0; c < 8; ++c) {
            const float v = ggml_fp16_to_fp32(m[size_t(r * 8 + c)]);
            // Open cells hold 0 and closed ones negative infinity, because the mask is added to
            // the attention scores before softmax: zero leaves a score as it is, and negative
            // infinity brings its weight to zero.
            if (c <= 2 + r) {
                EXPECT_EQ(v, 0.0f) << r << "," << c;
            } else {
                EXPECT_TRUE(std::isinf(v) && v < 0) << r << "," << c;
            }
        }
    }
}

TEST(PrefillMask, BadGeometryWritesNothing) {
    struct Case {
        int n_kv, T, n_past;
    };
    // In the first case 2 past rows plus 3 new tokens need 5 columns and only 4 exist. The others
    // have no columns, no tokens and a negative past.
    for (const Case &c : std::vector<Case>{{4, 3, 2}, {0, 1, 0}, {8, 0, 0}, {8, 2, -1}}) {
        // The value 7 is one the mask never holds and is exact in half precision, so an
        // overwritten cell shows up. The 64 cells exceed the largest rows-times-columns product in
        // the table, which is 16.
        std::vector<ggml_fp16_t> m(64, ggml_fp32_to_fp16(7.0f));
        LogCapture log;
        auralith::fill_prefill_mask(m.data(), c.n_kv, c.T, c.n_past);
        for (ggml_fp16_t v : m) ASSERT_EQ(ggml_fp16_to_fp32(v), 7.0f);
        const std::string msg = "causal_lm prefill mask: bad geometry (max_n_kv=" + std::to_string(c.n_kv) +
                                " T_chunk=" + std::to_string(c.T) + " n_past=" + std::to_string(c.n_past) + ")";
        EXPECT_TRUE(log.contains(AURALITH_LOG_ERROR, msg)) << log.joined();
    }
    LogCapture log;
    // One token with no past fits 8 columns, so the null pointer is the only reason left for this
    // refusal.
    auralith::fill_prefill_mask(nullptr, 8, 1, 0);
    EXPECT_TRUE(log.contains(AURALITH_LOG_ERROR, "bad geometry"));
}

// Gives each test its own CPU backend and a small shared geometry. The fixture owns the backend
// and frees it in TearDown, so a test has to free its caches before its body ends, while the
// backend they were allocated on still exists.
class KvCacheLife : public ::testing::Test {
protected:
    void SetUp() override { backend = ggml_backend_cpu_init(); }
    void TearDown() override { ggml_backend_free(backend); }
    ggml_backend_t backend = nullptr;
    // 3 layers, 2 kv heads of 4 values: 8 values per row.
    static constexpr int kHeads = 2, kDim = 4, kLayers = 3, kRow = kHeads * kDim;
};

TEST_F(KvCacheLife, InitMakesZeroedNamedTensorsOfTheLayout) {
    KvCache c;
    // The last argument picks the element type: 1 gives F16 and 0 gives F32. Here 16 rows of 8
    // values in 3 layers make 384 elements per tensor.
    ASSERT_TRUE(auralith::kv_init(c, backend, 16, kHeads, kDim, kLayers, 1));
    EXPECT_STREQ(ggml_get_name(c.k), "kv_self_k");
    EXPECT_STREQ(ggml_get_name(c.v), "kv_self_v");
    EXPECT_EQ(c.k->type, GGML_TYPE_F16);
    EXPECT_EQ(ggml_nelements(c.k), 16 * kRow * kLayers);
    EXPECT_EQ(c.n_ctx, 16);
    EXPECT_EQ(c.n_seq, 1);
    EXPECT_EQ(c.used, 0);
    // The host buffer starts as 0xff, so the zeros checked below must have come from the tensor
    // and not from the vector's own initial state.
    std::vector<uint8_t> bytes(ggml_nbytes(c.v), 0xff);
    ggml_backend_tensor_get(c.v, bytes.data(), 0, bytes.size());
    for (uint8_t b : bytes) ASSERT_EQ(b, 0);
    auralith::kv_free(c);

    // The same struct is filled again after kv_free. Three sequences multiply the element count to
    // 3 * 16 * 8 * 3 = 1152, and the tensor names gain a suffix.
    ASSERT_TRUE(auralith::kv_init_batched(c, backend, 16, kHeads, kDim, kLayers, 3, 0));
    EXPECT_STREQ(ggml_get_name(c.k), "kv_self_k_batched");
    EXPECT_EQ(c.k->type, GGML_TYPE_F32);
    EXPECT_EQ(ggml_nelements(c.k), 3 * 16 * kRow * kLayers);
    EXPECT_EQ(c.n_seq, 3);
    auralith::kv_free(c);

    // A sequence count of 0 is taken as 1 and yields the plain single-sequence names, so callers
    // can tell the two layouts apart by name or by n_seq.
    ASSERT_TRUE(auralith::kv_init_batched(c, backend, 16, kHeads, kDim, kLayers, 0, 0));
    EXPECT_STREQ(ggml_get_name(c.k), "kv_self_k");
    EXPECT_EQ(c.n_seq, 1);
    auralith::kv_free(c);
}

// Every case goes through kv_init_batched, yet the message names kv_init when one sequence is
// asked for. A refused call must leave the context and tensor pointers null, so that the caller
// has nothing to free.
TEST_F(KvCacheLife, RefusedGeometryLeavesNoContext) {
    struct Case {
        int n_ctx, heads, type, n_seq;
        const char *message;
    };
    // The last case is about overflow: 2^30 rows * 2^30 heads * 4 values * 3 layers is 3 * 2^62,
    // beyond the int64 maximum of 2^63 - 1, although each factor fits an int by itself.
    for (const Case &c : std::vector<Case>{{16, kHeads, 2, 1, "causal_lm kv_init: unsupported kv_type=2"},
                                           {16, kHeads, -1, 3, "causal_lm kv_init_batched: unsupported kv_type=-1"},
                                           {0, kHeads, 0, 1, "causal_lm kv_init: bad geometry"},
                                           {16, -2, 0, 2, "causal_lm kv_init_batched: bad geometry"},
                                           {1 << 30, 1 << 30, 0, 1, "causal_lm kv_init: bad geometry"}}) {
        KvCache cache;
        LogCapture log;
        EXPECT_FALSE(auralith::kv_init_batched(cache, backend, c.n_ctx, c.heads, kDim, kLayers, c.n_seq, c.type));
        EXPECT_EQ(cache.ctx, nullptr);
        EXPECT_EQ(cache.k, nullptr);
        EXPECT_TRUE(log.contains(AURALITH_LOG_ERROR, c.message)) << log.joined();
    }
}

// Rows of one layer lie together, so layer l starts at l * n_ctx rows and a larger n_ctx moves
// every layer but the first. With F32 a row is 32 bytes, so layer 1 moves from byte 128 to byte
// 320 when 4 rows become 10. One block copy of the old tensor would therefore misplace layers 1
// and 2.
TEST_F(KvCacheLife, GrowKeepsTheUsedRowsOfEveryLayer) {
    for (int type : {0, 1}) {
        KvCache c;
        ASSERT_TRUE(auralith::kv_init(c, backend, 4, kHeads, kDim, kLayers, type));
        const size_t es = ggml_type_size(c.k->type);
        // Distinct bytes everywhere, so misplaced copies show.
        std::vector<uint8_t> k(ggml_nbytes(c.k)), v(ggml_nbytes(c.v));
        // Both multipliers are odd, so each pattern runs through 256 byte values before it
        // repeats, and the different constants make a swap of k and v visible. One loop can fill
        // both because the two tensors have the same size.
        for (size_t i = 0; i < k.size(); ++i) {
            k[i] = uint8_t(i * 7 + 1);
            v[i] = uint8_t(i * 13 + 5);
        }
        ggml_backend_tensor_set(c.k, k.data(), 0, k.size());
        ggml_backend_tensor_set(c.v, v.data(), 0, v.size());
        // Three of the four rows are marked as used. The fourth also holds non-zero bytes, so the
        // zeros expected after the carried rows show that unused rows are left behind.
        c.used = c.n_past = 3;
        ASSERT_TRUE(auralith::kv_grow(c, backend, 10, kHeads, kDim, kLayers));
        EXPECT_EQ(c.n_ctx, 10);
        EXPECT_EQ(c.used, 3);
        EXPECT_EQ(c.n_past, 3);
        EXPECT_EQ(c.k->type, type == 0 ? GGML_TYPE_F32 : GGML_TYPE_F16);
        std::vector<uint8_t> k2(ggml_nbytes(c.k)), v2(ggml_nbytes(c.v));
        ggml_backend_tensor_get(c.k, k2.data(), 0, k2.size());
        ggml_backend_tensor_get(c.v, v2.data(), 0, v2.size());
        const size_t row = kRow * es;
        for (int l = 0; l < kLayers; ++l) {
            for (size_t b = 0; b < 10 * row; ++b) {
                const size_t at = size_t(l) * 10 * row + b;
                // Within each layer the first 3 rows must equal the old layer's bytes and the
                // other 7 must be zero. The source offset uses the old stride of 4 rows, the
                // target offset the new one of 10.
                const bool carried = b < 3 * row;
                ASSERT_EQ(k2[at], carried ? k[size_t(l) * 4 * row + b] : 0) << "layer " << l << " byte " << b;
                ASSERT_EQ(v2[at], carried ? v[size_t(l) * 4 * row + b] : 0) << "layer " << l << " byte " << b;
            }
        }
        auralith::kv_free(c);
    }
}

// A refused grow returns false and leaves the cache usable as it was. Refused are batched caches,
// sizes that are not larger than the current one, a geometry that differs from the cache's, and a
// cache already freed.
TEST_F(KvCacheLife, GrowRefusesWhatItCannotGrow) {
    KvCache batch;
    ASSERT_TRUE(auralith::kv_init_batched(batch, backend, 4, kHeads, kDim, kLayers, 2, 0));
    EXPECT_FALSE(auralith::kv_grow(batch, backend, 8, kHeads, kDim, kLayers));
    EXPECT_EQ(batch.n_ctx, 4);
    auralith::kv_free(batch);

    KvCache c;
    ASSERT_TRUE(auralith::kv_init(c, backend, 8, kHeads, kDim, kLayers, 0));
    // Kept to compare after the refusals: an unchanged pointer shows that the tensors were not
    // reallocated along the way.
    ggml_tensor *k = c.k;
    EXPECT_FALSE(auralith::kv_grow(c, backend, 8, kHeads, kDim, kLayers));
    EXPECT_FALSE(auralith::kv_grow(c, backend, 6, kHeads, kDim, kLayers));
    {  // A geometry that is not the cache's would copy from outside it.
        LogCapture log;
        EXPECT_FALSE(auralith::kv_grow(c, backend, 16, kHeads, kDim, kLayers + 1));
        EXPECT_TRUE(log.contains(AURALITH_LOG_ERROR, "causal_lm kv_grow: geometry does not match the cache"));
    }
    EXPECT_EQ(c.k, k);
    EXPECT_EQ(c.n_ctx, 8);

    c.used = c.n_past = 5;
    auralith::kv_free(c);
    EXPECT_EQ(c.k, nullptr);
    EXPECT_EQ(c.buffer, nullptr);
    EXPECT_EQ(c.ctx, nullptr);
    EXPECT_EQ(c.used, 0);
    EXPECT_EQ(c.n_past, 0);
    // kv_free drops the storage and resets the row counters but keeps n_ctx and n_seq, so a
    // non-zero n_ctx is no sign of a live cache; the pointers are.
    EXPECT_EQ(c.n_ctx, 8);
    EXPECT_EQ(c.n_seq, 1);
    // 16 is larger than the remembered 8 and the geometry matches, so this refusal comes from the
    // missing storage.
    EXPECT_FALSE(auralith::kv_grow(c, backend, 16, kHeads, kDim, kLayers));
    auralith::kv_free(c);  // twice is harmless
}

}  // namespace

namespace {

// The encoder-decoder form: both caches in one buffer, sized per sequence,
// refused whole (nothing left allocated) when a count leaves int64 or the
// cross capacity is empty.
TEST_F(KvCacheLife, EncoderDecoderCachesHoldSelfAndCrossRowsPerSequence) {
    // A null error marks a case that must succeed. The names are only compared in that branch, so
    // refused cases leave them null.
    struct Case {
        int n_ctx, n_cross, width, layers, n_seq, type;
        const char *self_name, *cross_name, *error;
    };
    // In the first oversized case, 2^30 * 2^30 * 3 * 2 is about 6.9e18 elements, which still fits
    // int64, but at four bytes each the size does not. In the last, the self rows alone reach 16 *
    // 2^60 = 2^64 elements.
    for (const Case &c :
         std::vector<Case>{{16, 24, 8, 3, 1, 1, "kv_self_k", "kv_cross_k", nullptr},
                           {16, 24, 8, 3, 0, 0, "kv_self_k", "kv_cross_k", nullptr},
                           {16, 24, 8, 3, 3, 0, "kv_self_k_b", "kv_cross_k_b", nullptr},
                           {16, 24, 8, 3, 2, 2, nullptr, nullptr, "fam kv_cache: unsupported kv_type=2 (only F16/F32)"},
                           {16, 0, 8, 3, 1, 0, nullptr, nullptr, "fam kv_cache: bad geometry"},
                           {1 << 30, 1 << 30, 1 << 30, 3, 2, 0, nullptr, nullptr, "fam kv_cache: bad geometry"},
                           {16, 1 << 30, 1 << 30, 1 << 30, 1, 0, nullptr, nullptr, "fam kv_cache: bad geometry"}}) {
        SCOPED_TRACE(c.n_cross);
        KvCache cache;
        // Starting from a live cache covers both outcomes: on success it is replaced, and on
        // refusal the old context and buffer must be gone too, so a caller cannot go on with the
        // previous cache after a failed init.
        ASSERT_TRUE(auralith::kv_init(cache, backend, 4, kHeads, kDim, kLayers, 0));  // replaced below
        LogCapture log;
        const bool ok =
            auralith::kv_init_encdec(cache, backend, c.n_ctx, c.n_cross, c.width, c.layers, c.n_seq, c.type, "fam");
        ASSERT_EQ(ok, c.error == nullptr);
        if (!ok) {
            EXPECT_TRUE(log.contains(AURALITH_LOG_ERROR, c.error));
            EXPECT_EQ(cache.ctx, nullptr);
            EXPECT_EQ(cache.buffer, nullptr);
            continue;
        }
        const int seqs = c.n_seq < 2 ? 1 : c.n_seq;
        EXPECT_EQ(cache.n_seq, seqs);
        EXPECT_EQ(cache.n_ctx, c.n_ctx);
        EXPECT_EQ(cache.n_cross, c.n_cross);
        EXPECT_FALSE(cache.cross_ready);
        // The cast to int64 comes first so the product is not computed in int. One sequence holds
        // 16 * 8 * 3 = 384 self elements and 24 * 8 * 3 = 576 cross elements; three hold 1152 and
        // 1728.
        EXPECT_EQ(ggml_nelements(cache.v), int64_t(c.n_ctx) * c.width * c.layers * seqs);
        EXPECT_EQ(ggml_nelements(cache.cross_v), int64_t(c.n_cross) * c.width * c.layers * seqs);
        EXPECT_EQ(cache.cross_k->type, c.type == 1 ? GGML_TYPE_F16 : GGML_TYPE_F32);
        EXPECT_STREQ(ggml_get_name(cache.k), c.self_name);
        EXPECT_STREQ(ggml_get_name(cache.cross_k), c.cross_name);
        // Only a single-sequence cache reports its size.
        EXPECT_EQ(log.contains(AURALITH_LOG_INFO, "fam kv_cache: allocated"), seqs == 1);
        std::vector<uint8_t> bytes(ggml_nbytes(cache.cross_v), 1);
        ggml_backend_tensor_get(cache.cross_v, bytes.data(), 0, bytes.size());
        for (uint8_t b : bytes) ASSERT_EQ(b, 0);
        // Growing is for self-only caches: it would drop the cross rows.
        EXPECT_FALSE(auralith::kv_grow(cache, backend, 2 * c.n_ctx, 1, c.width, c.layers));
        auralith::kv_release(cache);
        EXPECT_EQ(cache.cross_k, nullptr);
        EXPECT_EQ(cache.n_cross, 0);
        // Here kv_release differs from kv_free, which leaves n_ctx standing: the capacities are
        // cleared as well.
        EXPECT_EQ(cache.n_ctx, 0);
    }
}

}  // namespace

namespace {

// A run keeps the session's cache only when every size and the type match;
// a kept one starts the run with no rows used and its cross rows stale.
TEST_F(KvCacheLife, EncoderDecoderCacheIsKeptOnlyForTheSameGeometryAndType) {
    KvCache c;
    // The first call finds an empty struct and has to allocate. Its k pointer then serves as the
    // evidence of whether later calls kept the storage.
    ASSERT_TRUE(auralith::kv_reuse_encdec(c, backend, 16, 24, 8, 3, 2, 0, true, "fam"));
    ggml_tensor *k = c.k;
    const std::vector<float> ones(size_t(ggml_nelements(c.v)), 1.0f);
    ggml_backend_tensor_set(c.v, ones.data(), 0, ggml_nbytes(c.v));
    // The order matters: the pass without clearing must still find the ones written above, and
    // only then may the clearing pass turn them into zeros. Both passes reset the row counters and
    // cross_ready.
    for (bool clear : {false, true}) {
        c.used = c.n_past = 5;
        c.cross_ready = true;
        ASSERT_TRUE(auralith::kv_reuse_encdec(c, backend, 16, 24, 8, 3, 2, 0, clear, "fam"));
        EXPECT_EQ(c.k, k);
        EXPECT_EQ(c.used, 0);
        EXPECT_EQ(c.n_past, 0);
        EXPECT_FALSE(c.cross_ready);
        float first = -1.0f;
        ggml_backend_tensor_get(c.v, &first, 0, sizeof first);
        EXPECT_EQ(first, clear ? 0.0f : 1.0f);
    }
    struct Case {
        int n_ctx, n_cross, width, layers, n_seq, type;
    };
    // Each case changes exactly one value of the first geometry. Changing n_cross from 24 to 25
    // leaves the size of k alone, so that case is caught by the n_cross check below, and the type
    // change by the tensor type.
    for (const Case &g : std::vector<Case>{{32, 24, 8, 3, 2, 0},
                                           {16, 25, 8, 3, 2, 0},
                                           {16, 24, 4, 3, 2, 0},
                                           {16, 24, 8, 2, 2, 0},
                                           {16, 24, 8, 3, 1, 0},
                                           {16, 24, 8, 3, 2, 1}}) {
        ASSERT_TRUE(auralith::kv_reuse_encdec(c, backend, g.n_ctx, g.n_cross, g.width, g.layers, g.n_seq, g.type, false,
                                              "fam"));
        EXPECT_EQ(ggml_nelements(c.k), int64_t(g.n_ctx) * g.width * g.layers * g.n_seq);
        EXPECT_EQ(c.k->type, g.type == 1 ? GGML_TYPE_F16 : GGML_TYPE_F32);
        EXPECT_EQ(c.n_cross, g.n_cross);
        // Back to the first geometry for the next case.
        ASSERT_TRUE(auralith::kv_reuse_encdec(c, backend, 16, 24, 8, 3, 2, 0, false, "fam"));
    }
    LogCapture log;
    EXPECT_FALSE(auralith::kv_reuse_encdec(c, backend, 16, 24, 8, 3, 2, 2, false, "fam"));
    EXPECT_TRUE(log.contains(AURALITH_LOG_ERROR, "fam kv_cache: unsupported kv_type=2"));
    // Asking for an unsupported type does not fall back to the cache already held: the call fails
    // and the old buffer is released.
    EXPECT_EQ(c.buffer, nullptr);
    auralith::kv_release(c);
}

}  // namespace
