#include "blocks/step_nodes.h"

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

std::atomic<bool> g_on{true};
std::atomic<bool> g_products{true};

// The most heads one pass takes.
constexpr int64_t kMaxGroup = 32;

#ifdef AURALITH_STEP_AVX2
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

// Heads h0 .. h1 - 1 of one query in one pass over the cache rows, so that a
// thread with several heads reads each row's part for them at once: their
// scores (masked keys skipped as ggml skips them), ggml's softmax, and the
// weighted sums of the values in float32. scores holds n_kv per head.
template <class T>
void attend_heads(const ggml_tensor *q, const ggml_tensor *k, const ggml_tensor *v, const ggml_tensor *mask,
                  float scale, int64_t i1, int64_t b, int64_t h0, int64_t h1, float *scores, ggml_tensor *dst) {
    const int64_t hd = q->ne[0], n_kv = k->ne[1], group = q->ne[2] / k->ne[2], nh = h1 - h0;
    const int64_t kh0 = h0 / group, kh1 = (h1 - 1) / group;
    const size_t row_bytes = size_t(hd) * sizeof(T);
    const auto out_of = [&](int64_t h) {
        return reinterpret_cast<float *>(static_cast<char *>(dst->data) + h * dst->nb[1] + i1 * dst->nb[2] +
                                         b * dst->nb[3]);
    };
    const auto ahead = [&](const ggml_tensor *t, int64_t j) {
        if (j + kAhead >= n_kv) return;
        for (int64_t kh = kh0; kh <= kh1; ++kh) prefetch(row_of(t, j + kAhead, kh, b), row_bytes);
    };
    for (int64_t h = h0; h < h1; ++h) {
        float *s = scores + (h - h0) * n_kv;
        if (mask) {
            const auto *m = reinterpret_cast<const ggml_fp16_t *>(row_of(mask, i1, h % mask->ne[2], b % mask->ne[3]));
            ggml_cpu_fp16_to_fp32(m, s, n_kv);
        } else {
            std::fill(s, s + n_kv, 0.0f);
        }
    }
    float max[kMaxGroup];
    std::fill(max, max + nh, -INFINITY);
    for (int64_t j = 0; j < n_kv; ++j) {
        ahead(k, j);
        for (int64_t h = h0; h < h1; ++h) {
            float &s = scores[(h - h0) * n_kv + j];
            if (s == -INFINITY) continue;
            const T *kr = reinterpret_cast<const T *>(row_of(k, j, h / group, b));
            s = dot(reinterpret_cast<const float *>(row_of(q, i1, h, b)), kr, hd) * scale + s;
            max[h - h0] = std::max(max[h - h0], s);
        }
    }
    double sum[kMaxGroup];
    for (int64_t h = h0; h < h1; ++h) {
        std::fill(out_of(h), out_of(h) + hd, 0.0f);
        const float m = max[h - h0];
        sum[h - h0] = m == -INFINITY
                          ? 0.0
                          : ggml_vec_soft_max_f32(int(n_kv), scores + (h - h0) * n_kv, scores + (h - h0) * n_kv, m);
    }
    for (int64_t j = 0; j < n_kv; ++j) {
        ahead(v, j);
        for (int64_t h = h0; h < h1; ++h) {
            const float p = max[h - h0] == -INFINITY ? 0.0f : scores[(h - h0) * n_kv + j];
            if (p == 0.0f) continue;
            mad(out_of(h), reinterpret_cast<const T *>(row_of(v, j, h / group, b)), p, hd);
        }
    }
    for (int64_t h = h0; h < h1; ++h) {
        const float inv = sum[h - h0] == 0.0 ? 0.0f : float(1.0 / sum[h - h0]);
        float *out = out_of(h);
        for (int64_t d = 0; d < hd; ++d) out[d] *= inv;
    }
}

// The queries' heads, flattened, split into one even range per thread; a
// range's heads of one query go through one pass (at most kMaxGroup at once).
void step_attention_op(ggml_tensor *dst, int ith, int nth, void *userdata) {
    const ggml_tensor *q = dst->src[0], *k = dst->src[1], *v = dst->src[2], *mask = dst->src[3];
    float scale = 0.0f;
    const auto bits = uint32_t(reinterpret_cast<uintptr_t>(userdata));
    std::memcpy(&scale, &bits, sizeof scale);
    const int64_t n_q = q->ne[1], heads = q->ne[2], batch = q->ne[3];
    const int64_t units = n_q * heads * batch;
    const int64_t first = units * ith / nth, last = units * (ith + 1) / nth;
    thread_local std::vector<float> scores;
    scores.resize(size_t(k->ne[1] * std::min<int64_t>(kMaxGroup, std::max<int64_t>(1, last - first))));
    for (int64_t u = first; u < last;) {
        const int64_t h = u % heads, i1 = (u / heads) % n_q, b = u / (heads * n_q);
        const int64_t h1 = std::min({heads, h + (last - u), h + kMaxGroup});
        if (k->type == GGML_TYPE_F16) {
            attend_heads<ggml_fp16_t>(q, k, v, mask, scale, i1, b, h, h1, scores.data(), dst);
        } else {
            attend_heads<float>(q, k, v, mask, scale, i1, b, h, h1, scores.data(), dst);
        }
        u += h1 - h;
    }
}

// Rows r .. r + 3 of F16 w (row stride ld elements) against x over n values.
void dot4(const ggml_fp16_t *w, size_t ld, const float *x, int64_t n, float *out) {
    int64_t i = 0;
    float s[4] = {0.0f, 0.0f, 0.0f, 0.0f};
#ifdef AURALITH_STEP_AVX2
    __m256 a0 = _mm256_setzero_ps(), a1 = _mm256_setzero_ps(), a2 = _mm256_setzero_ps(), a3 = _mm256_setzero_ps();
    for (; i + 8 <= n; i += 8) {
        const __m256 xv = _mm256_loadu_ps(x + i);
        a0 = _mm256_fmadd_ps(load8(w + i), xv, a0);
        a1 = _mm256_fmadd_ps(load8(w + ld + i), xv, a1);
        a2 = _mm256_fmadd_ps(load8(w + 2 * ld + i), xv, a2);
        a3 = _mm256_fmadd_ps(load8(w + 3 * ld + i), xv, a3);
    }
    s[0] = hsum(a0), s[1] = hsum(a1), s[2] = hsum(a2), s[3] = hsum(a3);
#endif
    for (; i < n; ++i) {
        for (int r = 0; r < 4; ++r) s[r] += widen(w[size_t(r) * ld + size_t(i)]) * x[i];
    }
    for (int r = 0; r < 4; ++r) out[r] = s[r];
}

// Each thread's rows in blocks of four, every column against a block while
// its rows are at hand.
void step_product_op(ggml_tensor *dst, int ith, int nth, void *) {
    const ggml_tensor *w = dst->src[0], *x = dst->src[1], *b = dst->src[2];
    const int64_t k = w->ne[0], rows = w->ne[1], cols = ggml_nelements(x) / k;
    const size_t ld = w->nb[1] / sizeof(ggml_fp16_t);
    const int64_t blocks = (rows + 3) / 4;
    const int64_t r0 = 4 * (blocks * ith / nth), r1 = std::min(rows, 4 * (blocks * (ith + 1) / nth));
    const auto *wd = static_cast<const ggml_fp16_t *>(w->data);
    const float *bias = b ? static_cast<const float *>(b->data) : nullptr;
    for (int64_t r = r0; r < r1; r += 4) {
        const int64_t n = std::min<int64_t>(4, r1 - r);
        for (int64_t c = 0; c < cols; ++c) {
            const float *xc = reinterpret_cast<const float *>(static_cast<const char *>(x->data) + c * x->nb[1]);
            float *out = reinterpret_cast<float *>(static_cast<char *>(dst->data) + c * dst->nb[1]) + r;
            if (n == 4) {
                dot4(wd + size_t(r) * ld, ld, xc, k, out);
            } else {
                for (int64_t i = 0; i < n; ++i) out[i] = dot(xc, wd + size_t(r + i) * ld, k);
            }
            if (bias) {
                for (int64_t i = 0; i < n; ++i) out[i] += bias[r + i];
            }
        }
    }
}

bool host_or_unplaced(const ggml_tensor *t) {
    const ggml_tensor *base = t->view_src ? t->view_src : t;
    return !base->buffer || ggml_backend_buffer_is_host(base->buffer);
}

}  // namespace

void use_step_attention(bool on) { g_on = on; }
void use_step_products(bool on) { g_products = on; }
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
    if (k->ne[1] > INT32_MAX || !host_or_unplaced(k) || !host_or_unplaced(v)) return nullptr;
    if (mask && (mask->type != GGML_TYPE_F16 || !ggml_is_contiguous(mask) || mask->ne[0] < k->ne[1] ||
                 mask->ne[1] < n_q || heads % mask->ne[2] != 0 || batch % mask->ne[3] != 0)) {
        return nullptr;
    }
    ggml_tensor *args[4] = {q, k, v, mask};
    uint32_t bits = 0;
    std::memcpy(&bits, &scale, sizeof bits);
    return ggml_custom_4d(ctx, GGML_TYPE_F32, hd, heads, n_q, batch, args, mask ? 4 : 3, step_attention_op,
                          GGML_N_TASKS_MAX, reinterpret_cast<void *>(uintptr_t(bits)));
}

ggml_tensor *step_product(ggml_context *ctx, ggml_tensor *w, ggml_tensor *x, ggml_tensor *b) {
    if (!g_products || !ctx || !w || !x) return nullptr;
    if (w->type != GGML_TYPE_F16 || ggml_n_dims(w) > 2 || !ggml_is_contiguous(w) || w->extra || !host_or_unplaced(w)) {
        return nullptr;
    }
    const int64_t k = w->ne[0], rows = w->ne[1];
    if (x->type != GGML_TYPE_F32 || x->ne[0] != k || x->nb[0] != sizeof(float) || k < 1 || rows < 1) return nullptr;
    const int64_t cols = x->ne[1] * x->ne[2] * x->ne[3];
    if (cols < 1 || cols > kStepProductColumns) return nullptr;
    if (x->nb[2] != x->nb[1] * size_t(x->ne[1]) || x->nb[3] != x->nb[2] * size_t(x->ne[2])) return nullptr;
    if (b && (b->type != GGML_TYPE_F32 || !ggml_is_contiguous(b) || ggml_nelements(b) != rows)) return nullptr;
    ggml_tensor *args[3] = {w, x, b};
    return ggml_custom_4d(ctx, GGML_TYPE_F32, rows, x->ne[1], x->ne[2], x->ne[3], args, b ? 3 : 2, step_product_op,
                          GGML_N_TASKS_MAX, nullptr);
}

}  // namespace auralith
