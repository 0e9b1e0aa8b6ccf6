/*
 * Computes scaled dot-product attention for a few queries over a key/value cache as one custom
 * ggml CPU node. step_attention runs while the graph is built: it checks types, strides and shapes
 * and either returns null or adds a node carrying the scale in its user pointer. When the graph is
 * computed, each thread enters step_attention_op, takes its share of (head, query, batch) units
 * and runs attend_one on each. The kernels below rely on those build-time checks and repeat none
 * of them.
 */
#include "blocks/step_attention.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

#include "ggml-backend.h"
#include "ggml-cpu.h"

#if defined(__AVX2__) && defined(__FMA__) && defined(__F16C__)
#include <immintrin.h>
#define AURALITH_STEP_AVX2 1
#endif

// ggml's softmax kernel (its CPU library is linked statically): y = exp(x -
// max), the sum returned in double precision, as its soft_max node does.
extern "C" double ggml_vec_soft_max_f32(int n, float *y, const float *x, float max);

namespace auralith {

namespace {

// Read only while a graph is being built, so a node already added still runs after the switch is
// turned off.
std::atomic<bool> g_on{true};

#ifdef AURALITH_STEP_AVX2
// Folds the lanes in halves, 8 to 4 to 2 to 1, adding at each step.
float hsum(__m256 a) {
    __m128 s = _mm_add_ps(_mm256_castps256_ps128(a), _mm256_extractf128_ps(a, 1));
    s = _mm_add_ps(s, _mm_movehl_ps(s, s));
    s = _mm_add_ss(s, _mm_movehdup_ps(s));
    return _mm_cvtss_f32(s);
}
__m256 load8(const float *x) { return _mm256_loadu_ps(x); }
__m256 load8(const ggml_fp16_t *x) { return _mm256_cvtph_ps(_mm_loadu_si128(reinterpret_cast<const __m128i *>(x))); }
#endif

float widen(float x) { return x; }
float widen(ggml_fp16_t x) { return ggml_fp16_to_fp32(x); }

// q . k over n values, k widened to float32.
template <class T>
float dot(const float *q, const T *k, int64_t n) {
    // i carries through all the loops: for n = 30 the vector loops take 16 and then 8 values, the
    // scalar loop the last 6. Without AVX2 the scalar loop takes all 30.
    int64_t i = 0;
    float sum = 0.0f;
#ifdef AURALITH_STEP_AVX2
    __m256 a0 = _mm256_setzero_ps(), a1 = _mm256_setzero_ps();
    for (; i + 16 <= n; i += 16) {
        a0 = _mm256_fmadd_ps(_mm256_loadu_ps(q + i), load8(k + i), a0);
        a1 = _mm256_fmadd_ps(_mm256_loadu_ps(q + i + 8), load8(k + i + 8), a1);
    }
    for (; i + 8 <= n; i += 8) a0 = _mm256_fmadd_ps(_mm256_loadu_ps(q + i), load8(k + i), a0);
    sum = hsum(_mm256_add_ps(a0, a1));
#endif
    for (; i < n; ++i) sum += q[i] * widen(k[i]);
    return sum;
}

// acc += p * v over n values, v widened to float32.
template <class T>
void mad(float *acc, const T *v, float p, int64_t n) {
    int64_t i = 0;
#ifdef AURALITH_STEP_AVX2
    const __m256 pp = _mm256_set1_ps(p);
    for (; i + 8 <= n; i += 8) _mm256_storeu_ps(acc + i, _mm256_fmadd_ps(pp, load8(v + i), _mm256_loadu_ps(acc + i)));
#endif
    for (; i < n; ++i) acc[i] += p * widen(v[i]);
}

const char *row_of(const ggml_tensor *t, int64_t i1, int64_t i2, int64_t i3) {
    return static_cast<const char *>(t->data) + i1 * t->nb[1] + i2 * t->nb[2] + i3 * t->nb[3];
}

// A head's part of a cache row is a short piece of a long stride, which the
// hardware does not foresee: asked for this many rows ahead.
constexpr int64_t kAhead = 8;
void prefetch(const char *row, size_t bytes) {
    for (size_t at = 0; at < bytes; at += 64) __builtin_prefetch(row + at);
}

// One query of one head: scores (masked keys skipped as ggml skips them),
// ggml's softmax, the weighted sum of the values in float32.
template <class T>
void attend_one(const ggml_tensor *q, const ggml_tensor *k, const ggml_tensor *v, const ggml_tensor *mask, float scale,
                int64_t i1, int64_t h, int64_t b, float *scores, float *out) {
    const int64_t hd = q->ne[0], n_kv = k->ne[1];
    // Several query heads may share one key/value head: with 8 query heads over 2, the group is 4
    // and h = 5 reads head 1.
    const int64_t kh = h / (q->ne[2] / k->ne[2]);
    const float *qr = reinterpret_cast<const float *>(row_of(q, i1, h, b));
    const size_t row_bytes = size_t(hd) * sizeof(T);
    // scores starts as the mask row, so the mask value is added to each score below and -inf marks
    // a key to skip.
    if (mask) {
        // The modulo repeats a mask of size 1 in a dimension over all heads or batches.
        const auto *m = reinterpret_cast<const ggml_fp16_t *>(row_of(mask, i1, h % mask->ne[2], b % mask->ne[3]));
        ggml_cpu_fp16_to_fp32(m, scores, n_kv);
    } else {
        std::fill(scores, scores + n_kv, 0.0f);
    }
    float max = -INFINITY;
    for (int64_t j = 0; j < n_kv; ++j) {
        if (j + kAhead < n_kv) prefetch(row_of(k, j + kAhead, kh, b), row_bytes);
        if (scores[j] == -INFINITY) continue;
        const T *kr = reinterpret_cast<const T *>(row_of(k, j, kh, b));
        scores[j] = dot(qr, kr, hd) * scale + scores[j];
        max = std::max(max, scores[j]);
    }
    std::fill(out, out + hd, 0.0f);
    // With every key masked the output stays zero; going on would compute -inf - -inf, a NaN, in
    // the softmax.
    if (max == -INFINITY) return;
    // In place: scores now holds exp(score - max), not yet divided by the sum. That division is
    // done once on the hd outputs at the end rather than on n_kv weights.
    const double sum = ggml_vec_soft_max_f32(int(n_kv), scores, scores, max);
    for (int64_t j = 0; j < n_kv; ++j) {
        if (j + kAhead < n_kv) prefetch(row_of(v, j + kAhead, kh, b), row_bytes);
        // Masked keys land here as exp(-inf) = 0, as do scores so far below max that they
        // underflow.
        if (scores[j] == 0.0f) continue;
        mad(out, reinterpret_cast<const T *>(row_of(v, j, kh, b)), scores[j], hd);
    }
    const float inv = sum == 0.0 ? 0.0f : float(1.0 / sum);
    for (int64_t d = 0; d < hd; ++d) out[d] *= inv;
}

void step_attention_op(ggml_tensor *dst, int ith, int nth, void *userdata) {
    const ggml_tensor *q = dst->src[0], *k = dst->src[1], *v = dst->src[2], *mask = dst->src[3];
    float scale = 0.0f;
    const auto bits = uint32_t(reinterpret_cast<uintptr_t>(userdata));
    std::memcpy(&scale, &bits, sizeof scale);
    const int64_t n_q = q->ne[1], heads = q->ne[2], batch = q->ne[3];
    // Kept per thread between calls to save allocations; attend_one overwrites the first n_kv
    // entries before reading them.
    thread_local std::vector<float> scores;
    scores.resize(size_t(k->ne[1]));
    const int64_t units = n_q * heads * batch;
    for (int64_t u = ith; u < units; u += nth) {
        // Heads vary fastest, then queries, then batches: with 4 heads and 2 queries, u = 13 gives
        // h = 1, i1 = 1, b = 1. Each unit writes its own output row, so threads need no locking.
        const int64_t h = u % heads, i1 = (u / heads) % n_q, b = u / (heads * n_q);
        // dst is [hd, heads, n_q, batch] while q is [hd, n_q, heads, batch], hence h steps by
        // nb[1] and i1 by nb[2].
        float *out = reinterpret_cast<float *>(static_cast<char *>(dst->data) + h * dst->nb[1] + i1 * dst->nb[2] +
                                               b * dst->nb[3]);
        if (k->type == GGML_TYPE_F16) {
            attend_one<ggml_fp16_t>(q, k, v, mask, scale, i1, h, b, scores.data(), out);
        } else {
            attend_one<float>(q, k, v, mask, scale, i1, h, b, scores.data(), out);
        }
    }
}

bool host_or_unplaced(const ggml_tensor *t) {
    // A view is judged by the buffer of the tensor it looks into. One with no buffer yet passes,
    // since graphs may be built before allocation.
    const ggml_tensor *base = t->view_src ? t->view_src : t;
    return !base->buffer || ggml_backend_buffer_is_host(base->buffer);
}

}  // namespace

void use_step_attention(bool on) { g_on = on; }
bool step_attention_on() { return g_on; }

ggml_tensor *step_attention(ggml_context *ctx, ggml_tensor *q, ggml_tensor *k, ggml_tensor *v, ggml_tensor *mask,
                            float scale) {
    if (!g_on || !ctx || !q || !k || !v) return nullptr;
    const int64_t hd = q->ne[0], n_q = q->ne[1], heads = q->ne[2], batch = q->ne[3];
    if (q->type != GGML_TYPE_F32 || q->nb[0] != sizeof(float) || n_q < 1 || n_q > kStepAttentionQueries) {
        return nullptr;
    }
    if (k->type != v->type || (k->type != GGML_TYPE_F16 && k->type != GGML_TYPE_F32)) return nullptr;
    const size_t es = ggml_type_size(k->type);
    if (k->nb[0] != es || v->nb[0] != es || k->ne[0] != hd || v->ne[0] != hd) return nullptr;
    if (k->ne[1] < 1 || v->ne[1] != k->ne[1] || v->ne[2] != k->ne[2] || v->ne[3] != k->ne[3]) return nullptr;
    if (heads % k->ne[2] != 0 || k->ne[3] != batch) return nullptr;
    // The softmax kernel takes its length as an int, and the op reads the cache directly through
    // data pointers.
    if (k->ne[1] > INT32_MAX || !host_or_unplaced(k) || !host_or_unplaced(v)) return nullptr;
    if (mask && (mask->type != GGML_TYPE_F16 || !ggml_is_contiguous(mask) || mask->ne[0] < k->ne[1] ||
                 mask->ne[1] < n_q || heads % mask->ne[2] != 0 || batch % mask->ne[3] != 0)) {
        return nullptr;
    }
    // mask comes last so that leaving it out keeps the other indices, and the op finds src[3]
    // null.
    ggml_tensor *args[4] = {q, k, v, mask};
    uint32_t bits = 0;
    // The scale's bits travel inside the pointer value itself, so there is no allocation to
    // outlive the graph or to free.
    std::memcpy(&bits, &scale, sizeof bits);
    return ggml_custom_4d(ctx, GGML_TYPE_F32, hd, heads, n_q, batch, args, mask ? 4 : 3, step_attention_op,
                          GGML_N_TASKS_MAX, reinterpret_cast<void *>(uintptr_t(bits)));
}

}  // namespace auralith
