#include "blocks/step_nodes.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <utility>
#include <vector>

#include "blocks/graph_ops.h"
#include "ggml-backend.h"
#include "ggml-cpu.h"

#if defined(__AVX2__) && defined(__FMA__) && defined(__F16C__)
#include <immintrin.h>
#define AURALITH_STEP_AVX2 1
#endif

// ggml's softmax kernel (its CPU library is linked statically): y = exp(x -
// max), the sum returned in double precision, as its soft_max node does.
extern "C" double ggml_vec_soft_max_f32(int n, float *y, const float *x, float max);
// ggml's norm kernel: y = x - mean, the mean square of y returned in double
// precision, as its norm node computes the variance.
extern "C" double ggml_vec_cvar_f32(int n, float *y, const float *x, float mean);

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

// Q8_K as ggml's reference quantiser writes it (the one its x86 kernels
// use), value for value, in vector registers: each thread quantises a
// step's whole column, which the scalar loop makes a tenth of the product.
struct BlockQ8K {
    float d;
    int8_t qs[256];
    int16_t bsums[16];
};
static_assert(sizeof(BlockQ8K) == 4 + 256 + 32, "ggml's block_q8_K");

#ifdef AURALITH_STEP_AVX2
void quantize_q8_k(const float *x, void *out, int64_t k) {
    auto *y = static_cast<BlockQ8K *>(out);
    const __m256 sign = _mm256_set1_ps(-0.0f);
    for (int64_t b = 0; b < k / 256; ++b, x += 256) {
        // The largest magnitude (a NaN passes as ggml's comparison lets it),
        // then its first place, whose signed value sets the scale.
        __m256 m = _mm256_setzero_ps();
        for (int j = 0; j < 256; j += 8) m = _mm256_max_ps(_mm256_andnot_ps(sign, _mm256_loadu_ps(x + j)), m);
        __m128 h = _mm_max_ps(_mm256_castps256_ps128(m), _mm256_extractf128_ps(m, 1));
        h = _mm_max_ps(h, _mm_movehl_ps(h, h));
        h = _mm_max_ss(h, _mm_movehdup_ps(h));
        const float amax = _mm_cvtss_f32(h);
        if (!amax) {
            y[b].d = 0;
            std::memset(y[b].qs, 0, sizeof y[b].qs);
            std::memset(y[b].bsums, 0, sizeof y[b].bsums);
            continue;
        }
        float max = 0.0f;
        for (int j = 0; j < 256; ++j) {
            if (std::fabs(x[j]) == amax) {
                max = x[j];
                break;
            }
        }
        const float iscale = -127.f / max;
        const __m256 vs = _mm256_set1_ps(iscale);
        const __m256i top = _mm256_set1_epi32(127);
        for (int j = 0; j < 256; j += 16) {
            // Rounded half to even, as the default rounding mode and ggml's
            // nearest_int both do.
            const __m256i a = _mm256_min_epi32(_mm256_cvtps_epi32(_mm256_mul_ps(vs, _mm256_loadu_ps(x + j))), top);
            const __m256i c = _mm256_min_epi32(_mm256_cvtps_epi32(_mm256_mul_ps(vs, _mm256_loadu_ps(x + j + 8))), top);
            const __m256i s16 = _mm256_permute4x64_epi64(_mm256_packs_epi32(a, c), 0xd8);
            const __m128i q8 = _mm_packs_epi16(_mm256_castsi256_si128(s16), _mm256_extracti128_si256(s16, 1));
            _mm_storeu_si128(reinterpret_cast<__m128i *>(y[b].qs + j), q8);
            const __m256i sum = _mm256_add_epi32(a, c);
            __m128i t = _mm_add_epi32(_mm256_castsi256_si128(sum), _mm256_extracti128_si256(sum, 1));
            t = _mm_hadd_epi32(t, t);
            t = _mm_hadd_epi32(t, t);
            y[b].bsums[j / 16] = int16_t(_mm_cvtsi128_si32(t));
        }
        y[b].d = 1 / iscale;
    }
}
#endif

// The columns of a step in the weights' dot type: ggml's own converter but
// for Q8_K, which takes the one above where it is built.
ggml_from_float_t column_converter(ggml_type dot_type) {
#ifdef AURALITH_STEP_AVX2
    if (dot_type == GGML_TYPE_Q8_K) return quantize_q8_k;
#endif
    return ggml_get_type_traits_cpu(dot_type)->from_float;
}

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

// The cache rows of a step's attention are split into this many chunks at
// most, each thread its chunks for every head, so that the threads stream
// whole rows side by side (split by heads, each would read a short piece of
// every row); a second node joins the chunks' partial sums.
constexpr int64_t kMaxChunks = 16;
constexpr int64_t kRowsPerChunk = 64;

// One chunk's partial of a head: its largest score, the sum of exp(score -
// largest) and the values weighted so, as partial_width(hd) floats.
int64_t partial_width(int64_t hd) { return 2 + hd; }

// Heads h0 .. h1 - 1 of one query over cache rows j0 .. j1 - 1 in one pass,
// so that a thread with several heads reads each row's part for them at
// once: their scores (masked keys skipped as ggml skips them), ggml's softmax
// kernel, and the weighted sums of the values in float32, into the heads'
// partials. scores holds j1 - j0 per head.
template <class T>
void attend_chunk(const ggml_tensor *q, const ggml_tensor *k, const ggml_tensor *v, const ggml_tensor *mask,
                  float scale, int64_t i1, int64_t b, int64_t h0, int64_t h1, int64_t j0, int64_t j1, float *scores,
                  float *partials, size_t partial_stride) {
    const int64_t hd = q->ne[0], n = j1 - j0, group = q->ne[2] / k->ne[2], nh = h1 - h0;
    const int64_t kh0 = h0 / group, kh1 = (h1 - 1) / group;
    const size_t row_bytes = size_t(hd) * sizeof(T);
    const auto partial_of = [&](int64_t h) { return partials + size_t(h - h0) * partial_stride; };
    // Only rows some head reads: a step's self-attention spans the whole
    // window, most of it masked. none is what a skipped row holds in scores.
    const auto ahead = [&](const ggml_tensor *t, int64_t j, float none) {
        if (j + kAhead >= n) return;
        bool read = false;
        for (int64_t h = 0; h < nh && !read; ++h) read = scores[h * n + j + kAhead] != none;
        if (!read) return;
        for (int64_t kh = kh0; kh <= kh1; ++kh) prefetch(row_of(t, j0 + j + kAhead, kh, b), row_bytes);
    };
    for (int64_t h = h0; h < h1; ++h) {
        float *s = scores + (h - h0) * n;
        if (mask) {
            const auto *m = reinterpret_cast<const ggml_fp16_t *>(row_of(mask, i1, h % mask->ne[2], b % mask->ne[3]));
            ggml_cpu_fp16_to_fp32(m + j0, s, n);
        } else {
            std::fill(s, s + n, 0.0f);
        }
    }
    float max[kMaxGroup];
    std::fill(max, max + nh, -INFINITY);
    for (int64_t j = 0; j < n; ++j) {
        ahead(k, j, -INFINITY);
        for (int64_t h = h0; h < h1; ++h) {
            float &s = scores[(h - h0) * n + j];
            if (s == -INFINITY) continue;
            const T *kr = reinterpret_cast<const T *>(row_of(k, j0 + j, h / group, b));
            s = dot(reinterpret_cast<const float *>(row_of(q, i1, h, b)), kr, hd) * scale + s;
            max[h - h0] = std::max(max[h - h0], s);
        }
    }
    for (int64_t h = h0; h < h1; ++h) {
        float *part = partial_of(h);
        const float m = max[h - h0];
        part[0] = m;
        part[1] = m == -INFINITY
                      ? 0.0f
                      : float(ggml_vec_soft_max_f32(int(n), scores + (h - h0) * n, scores + (h - h0) * n, m));
        std::fill(part + 2, part + 2 + hd, 0.0f);
    }
    for (int64_t j = 0; j < n; ++j) {
        ahead(v, j, 0.0f);
        for (int64_t h = h0; h < h1; ++h) {
            const float p = max[h - h0] == -INFINITY ? 0.0f : scores[(h - h0) * n + j];
            if (p == 0.0f) continue;
            mad(partial_of(h) + 2, reinterpret_cast<const T *>(row_of(v, j0 + j, h / group, b)), p, hd);
        }
    }
}

// dst [partial_width(hd), heads, n_q * B, chunks]: thread t takes chunks t,
// t + nth, ..., each for every query and head (at most kMaxGroup heads a
// pass). The chunk count is dst's; its rows are the cache's split evenly.
void attention_chunks_op(ggml_tensor *dst, int ith, int nth, void *userdata) {
    const ggml_tensor *q = dst->src[0], *k = dst->src[1], *v = dst->src[2], *mask = dst->src[3];
    float scale = 0.0f;
    const auto bits = uint32_t(reinterpret_cast<uintptr_t>(userdata));
    std::memcpy(&scale, &bits, sizeof scale);
    const int64_t n_q = q->ne[1], heads = q->ne[2], batch = q->ne[3], n_kv = k->ne[1], chunks = dst->ne[3];
    thread_local std::vector<float> scores;
    scores.resize(size_t((n_kv + chunks - 1) / chunks * std::min(kMaxGroup, heads)));
    for (int64_t c = ith; c < chunks; c += nth) {
        const int64_t j0 = n_kv * c / chunks, j1 = n_kv * (c + 1) / chunks;
        for (int64_t b = 0; b < batch; ++b) {
            for (int64_t i1 = 0; i1 < n_q; ++i1) {
                for (int64_t h = 0; h < heads; h += kMaxGroup) {
                    const int64_t h1 = std::min(heads, h + kMaxGroup);
                    auto *part = reinterpret_cast<float *>(static_cast<char *>(dst->data) + h * dst->nb[1] +
                                                           (i1 + n_q * b) * dst->nb[2] + c * dst->nb[3]);
                    if (k->type == GGML_TYPE_F16) {
                        attend_chunk<ggml_fp16_t>(q, k, v, mask, scale, i1, b, h, h1, j0, j1, scores.data(), part,
                                                  dst->nb[1] / sizeof(float));
                    } else {
                        attend_chunk<float>(q, k, v, mask, scale, i1, b, h, h1, j0, j1, scores.data(), part,
                                            dst->nb[1] / sizeof(float));
                    }
                }
            }
        }
    }
}

// The chunks' partials of each query and head joined: the sums rescaled to
// the largest score of all, divided by their total (zeros where every key
// was masked, as ggml's). Units (query and head) split evenly over threads.
void attention_join_op(ggml_tensor *dst, int ith, int nth, void *) {
    const ggml_tensor *parts = dst->src[0];
    const int64_t hd = dst->ne[0], heads = dst->ne[1], rows = dst->ne[2] * dst->ne[3], chunks = parts->ne[3];
    const int64_t units = heads * rows, first = units * ith / nth, last = units * (ith + 1) / nth;
    for (int64_t u = first; u < last; ++u) {
        const int64_t h = u % heads, r = u / heads;
        const auto part = [&](int64_t c) {
            return reinterpret_cast<const float *>(static_cast<const char *>(parts->data) + h * parts->nb[1] +
                                                   r * parts->nb[2] + c * parts->nb[3]);
        };
        float max = -INFINITY;
        for (int64_t c = 0; c < chunks; ++c) max = std::max(max, part(c)[0]);
        auto *out = reinterpret_cast<float *>(static_cast<char *>(dst->data) + h * dst->nb[1] + r * dst->nb[2]);
        std::fill(out, out + hd, 0.0f);
        if (max == -INFINITY) continue;
        double total = 0.0;
        for (int64_t c = 0; c < chunks; ++c) {
            const float *p = part(c);
            if (p[0] == -INFINITY) continue;
            const float w = std::exp(p[0] - max);
            total += double(p[1]) * w;
            for (int64_t d = 0; d < hd; ++d) out[d] += p[2 + d] * w;
        }
        const float inv = total == 0.0 ? 0.0f : float(1.0 / total);
        for (int64_t d = 0; d < hd; ++d) out[d] *= inv;
    }
}

// Which operands a product node has after w and x, in this order; the
// norm's epsilon rides in the upper half of the same word.
constexpr uint32_t kWithBias = 1, kWithResidual = 2, kWithGain = 4, kWithGainBias = 8, kWithNorm = 16, kRelu = 32,
                   kGeluErf = 64;
static_assert(sizeof(uintptr_t) >= 8, "the product node's word holds its flags and the norm's epsilon");
// ggml's constant of its gelu_erf.
constexpr float kSqrt2Inv = 0.70710678118654752440084436210484f;

// Column x of d values normalised into y as ggml's norm, mul and add nodes
// compute it, operation for operation (ggml's own variance kernel), so that
// the product after it sees the same vector.
void layer_norm_as_ggml(const float *x, float *y, int64_t d, float eps, const float *gain, const float *bias) {
    double total = 0.0;
    for (int64_t i = 0; i < d; ++i) total += double(x[i]);
    const float mean = float(total) / float(d);
    const float variance = float(ggml_vec_cvar_f32(int(d), y, x, mean));
    const float scale = 1.0f / std::sqrt(variance + eps);
    for (int64_t i = 0; i < d; ++i) y[i] *= scale;
    if (gain) {
        for (int64_t i = 0; i < d; ++i) y[i] *= gain[i];
    }
    if (bias) {
        for (int64_t i = 0; i < d; ++i) y[i] += bias[i];
    }
}

// Each thread's even range of rows, every column against a row while it is
// at hand: the columns (normalised first when the node holds a norm)
// converted to the weights' dot type and each row's dot by ggml's own CPU
// kernels, as its mul_mat takes one column, then the bias and the residual
// added as its add nodes do. Each thread prepares the columns for itself: a
// few thousand values, cheaper than a barrier.
void step_product_op(ggml_tensor *dst, int ith, int nth, void *userdata) {
    const auto word = uint64_t(reinterpret_cast<uintptr_t>(userdata));
    const auto with = uint32_t(word);
    float eps = 0.0f;
    const auto eps_bits = uint32_t(word >> 32);
    std::memcpy(&eps, &eps_bits, sizeof eps);
    const ggml_tensor *w = dst->src[0], *x = dst->src[1];
    int next = 2;
    const auto take = [&](uint32_t flag) { return (with & flag) ? dst->src[next++] : nullptr; };
    const ggml_tensor *b = take(kWithBias), *res = take(kWithResidual);
    const ggml_tensor *gain = take(kWithGain), *gain_bias = take(kWithGainBias);
    const bool normed = (with & kWithNorm) != 0;
    const ggml_type_traits_cpu *traits = ggml_get_type_traits_cpu(w->type);
    const ggml_type dot_type = traits->vec_dot_type;
    const int64_t k = w->ne[0], rows = w->ne[1], cols = ggml_nelements(x) / k;
    const int64_t r0 = rows * ith / nth, r1 = rows * (ith + 1) / nth;
    if (r0 >= r1) return;
    const char *xs = static_cast<const char *>(x->data);
    size_t x_stride = x->nb[1];
    thread_local std::vector<float> norm;
    if (normed) {
        norm.resize(size_t(k * cols));
        for (int64_t c = 0; c < cols; ++c) {
            layer_norm_as_ggml(reinterpret_cast<const float *>(xs + c * x->nb[1]), norm.data() + c * k, k, eps,
                               gain ? static_cast<const float *>(gain->data) : nullptr,
                               gain_bias ? static_cast<const float *>(gain_bias->data) : nullptr);
        }
        xs = reinterpret_cast<const char *>(norm.data());
        x_stride = size_t(k) * sizeof(float);
    }
    thread_local std::vector<char> converted;
    if (dot_type != GGML_TYPE_F32) {
        const ggml_from_float_t from_float = column_converter(dot_type);
        const size_t row = ggml_row_size(dot_type, k);
        converted.resize(row * size_t(cols));
        for (int64_t c = 0; c < cols; ++c) {
            from_float(reinterpret_cast<const float *>(xs + c * x_stride), converted.data() + size_t(c) * row, k);
        }
        xs = converted.data();
        x_stride = row;
    }
    const auto *wd = static_cast<const char *>(w->data);
    const float *bias = b ? static_cast<const float *>(b->data) : nullptr;
    for (int64_t r = r0; r < r1; ++r) {
        for (int64_t c = 0; c < cols; ++c) {
            float s = 0.0f;
            traits->vec_dot(int(k), &s, 0, wd + r * w->nb[1], 0, xs + c * x_stride, 0, 1);
            if (bias) s += bias[r];
            if (with & kRelu) s = s > 0.0f ? s : 0.0f;
            if (with & kGeluErf) s = 0.5f * s * (1.0f + std::erf(s * kSqrt2Inv));
            if (res) s = static_cast<const float *>(res->data)[c * rows + r] + s;
            reinterpret_cast<float *>(static_cast<char *>(dst->data) + c * dst->nb[1])[r] = s;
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
bool step_products_on() { return g_products; }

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
    const int64_t chunks = std::clamp<int64_t>(k->ne[1] / kRowsPerChunk, 1, kMaxChunks);
    ggml_tensor *parts =
        ggml_custom_4d(ctx, GGML_TYPE_F32, partial_width(hd), heads, n_q * batch, chunks, args, mask ? 4 : 3,
                       attention_chunks_op, GGML_N_TASKS_MAX, reinterpret_cast<void *>(uintptr_t(bits)));
    return ggml_custom_4d(ctx, GGML_TYPE_F32, hd, heads, n_q, batch, &parts, 1, attention_join_op, GGML_N_TASKS_MAX,
                          nullptr);
}

namespace {

// The product node of both entries: norm says whether x is normalised first.
ggml_tensor *product_node(ggml_context *ctx, ggml_tensor *x, bool norm, ggml_tensor *gain, ggml_tensor *gain_bias,
                          float eps, ggml_tensor *w, ggml_tensor *b, ggml_tensor *residual, StepActivation act) {
    if (!g_products || !ctx || !w || !x || !(eps >= 0.0f)) return nullptr;
    if (ggml_n_dims(w) > 2 || !ggml_is_contiguous(w) || w->extra || !host_or_unplaced(w)) return nullptr;
    const ggml_type_traits_cpu *traits = ggml_get_type_traits_cpu(w->type);
    if (!traits || !traits->vec_dot || traits->nrows != 1) return nullptr;
    const ggml_type dot_type = traits->vec_dot_type;
    if (dot_type != GGML_TYPE_F32 && !ggml_get_type_traits_cpu(dot_type)->from_float) return nullptr;
    const int64_t k = w->ne[0], rows = w->ne[1];
    if (x->type != GGML_TYPE_F32 || x->ne[0] != k || x->nb[0] != sizeof(float) || k < 1 || rows < 1) return nullptr;
    if (k % ggml_blck_size(dot_type) != 0 || k > INT32_MAX) return nullptr;
    const int64_t cols = x->ne[1] * x->ne[2] * x->ne[3];
    if (cols < 1 || cols > kStepProductColumns) return nullptr;
    if (x->nb[2] != x->nb[1] * size_t(x->ne[1]) || x->nb[3] != x->nb[2] * size_t(x->ne[2])) return nullptr;
    if (b && !f32_vector(b, rows)) return nullptr;
    if (residual && (!f32_vector(residual, rows * cols) || residual->ne[0] != rows)) return nullptr;
    if ((gain && !f32_vector(gain, k)) || (gain_bias && !f32_vector(gain_bias, k))) return nullptr;
    ggml_tensor *args[6] = {w, x};
    int n = 2;
    uint32_t with = (norm ? kWithNorm : 0) | (act == StepActivation::relu ? kRelu : 0) |
                    (act == StepActivation::gelu_erf ? kGeluErf : 0);
    for (auto [t, flag] : {std::pair{b, kWithBias}, std::pair{residual, kWithResidual}, std::pair{gain, kWithGain},
                           std::pair{gain_bias, kWithGainBias}}) {
        if (!t) continue;
        args[n++] = t;
        with |= flag;
    }
    uint32_t eps_bits = 0;
    std::memcpy(&eps_bits, &eps, sizeof eps_bits);
    const uint64_t word = uint64_t(with) | (uint64_t(eps_bits) << 32);
    return ggml_custom_4d(ctx, GGML_TYPE_F32, rows, x->ne[1], x->ne[2], x->ne[3], args, n, step_product_op,
                          GGML_N_TASKS_MAX, reinterpret_cast<void *>(uintptr_t(word)));
}

}  // namespace

ggml_tensor *step_product(ggml_context *ctx, ggml_tensor *w, ggml_tensor *x, ggml_tensor *b, ggml_tensor *residual) {
    return product_node(ctx, x, false, nullptr, nullptr, 0.0f, w, b, residual, StepActivation::none);
}

ggml_tensor *step_norm_product(ggml_context *ctx, ggml_tensor *x, ggml_tensor *gain, ggml_tensor *gain_bias, float eps,
                               ggml_tensor *w, ggml_tensor *b, StepActivation act) {
    return product_node(ctx, x, true, gain, gain_bias, eps, w, b, nullptr, act);
}

}  // namespace auralith
