// The machine's own limits, measured in the same run as the figure they bound:
// memory bandwidth (read and triad, on 1 and N threads) and ggml's matrix
// product at given shapes and weight type, in the default CPU buffer and in
// the CPU backend's repacking buffer where it offers one.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <random>
#include <thread>
#include <vector>

#include "bench_common.h"
#include "ggml-alloc.h"
#include "ggml-backend.h"
#include "ggml-cpu.h"
#include "ggml.h"

namespace bench {

// ggml's own notes (one per repacked tensor) would drown the figures: only its
// warnings and errors are printed.
inline void quiet_ggml_log() {
    ggml_log_set(
        [](ggml_log_level level, const char *text, void *) {
            if (level >= GGML_LOG_LEVEL_WARN) std::fputs(text, stderr);
        },
        nullptr);
}

struct Bandwidth {
    double read_gbs = 0;
    double triad_gbs = 0;
};

// Best of `rounds` passes over arrays far larger than the caches.
inline Bandwidth memory_bandwidth(int threads, size_t mib, int rounds = 5) {
    const size_t n = mib * 1024 * 1024 / sizeof(double) / 3;
    std::vector<double> a(n, 1.0), b(n, 2.0), c(n, 3.0);
    threads = std::max(1, threads);
    auto parallel = [&](auto &&body) {
        std::vector<std::thread> pool;
        const size_t chunk = (n + size_t(threads) - 1) / size_t(threads);
        for (int t = 0; t < threads; ++t) {
            const size_t lo = std::min(n, size_t(t) * chunk), hi = std::min(n, lo + chunk);
            pool.emplace_back([&body, lo, hi] { body(lo, hi); });
        }
        for (auto &th : pool) th.join();
    };
    Bandwidth best;
    std::vector<double> sums(size_t(threads) * 8, 0.0);
    for (int r = 0; r < rounds; ++r) {
        double t0 = wall_now();
        parallel([&](size_t lo, size_t hi) {
            double s0 = 0, s1 = 0, s2 = 0, s3 = 0;
            size_t i = lo;
            for (; i + 4 <= hi; i += 4) {
                s0 += a[i];
                s1 += a[i + 1];
                s2 += a[i + 2];
                s3 += a[i + 3];
            }
            for (; i < hi; ++i) s0 += a[i];
            sums[(lo / std::max<size_t>(1, hi - lo)) % sums.size()] += s0 + s1 + s2 + s3;
        });
        double dt = wall_now() - t0;
        best.read_gbs = std::max(best.read_gbs, double(n * sizeof(double)) / dt / 1e9);
        t0 = wall_now();
        parallel([&](size_t lo, size_t hi) {
            for (size_t i = lo; i < hi; ++i) a[i] = b[i] + 0.5 * c[i];
        });
        dt = wall_now() - t0;
        // Three arrays move; the write allocates its line first, counted once.
        best.triad_gbs = std::max(best.triad_gbs, double(3 * n * sizeof(double)) / dt / 1e9);
    }
    volatile double keep = sums[0] + a[n / 2];
    (void)keep;
    return best;
}

struct MatmulShape {
    int64_t k, m, n;  // weight [k, m] (k contiguous) times activations [k, n]
    int count;        // how many such products one pass holds
};

// The CPU backend's repacking buffer type, when this machine has one.
inline ggml_backend_buffer_type_t repack_buffer_type(ggml_backend_t cpu) {
    ggml_backend_dev_t dev = ggml_backend_get_device(cpu);
    ggml_backend_reg_t reg = dev ? ggml_backend_dev_backend_reg(dev) : nullptr;
    auto get = reg ? reinterpret_cast<ggml_backend_dev_get_extra_bufts_t>(
                         ggml_backend_reg_get_proc_address(reg, "ggml_backend_dev_get_extra_bufts"))
                   : nullptr;
    if (!get) return nullptr;
    for (ggml_backend_buffer_type_t *t = get(dev); t && *t; ++t) {
        if (std::strstr(ggml_backend_buft_name(*t), "REPACK")) return *t;
    }
    return nullptr;
}

// GFLOP/s of the products of one pass, best of `rounds`; 0 when the weights
// cannot go into that buffer type or it has no layout for them.
inline double matmul_gflops(const std::vector<MatmulShape> &shapes, ggml_type type, int threads, bool repacked,
                            int rounds = 3) {
    ggml_backend_t cpu = ggml_backend_init_by_type(GGML_BACKEND_DEVICE_TYPE_CPU, nullptr);
    if (!cpu) return 0;
    ggml_backend_buffer_type_t wbuft = repacked ? repack_buffer_type(cpu) : ggml_backend_get_default_buffer_type(cpu);
    if (!wbuft) {
        ggml_backend_free(cpu);
        return 0;
    }
    size_t n_tensors = 0;
    for (const MatmulShape &s : shapes) n_tensors += size_t(s.count) * 3;
    ggml_init_params wp = {(n_tensors + 8) * ggml_tensor_overhead(), nullptr, true};
    ggml_context *wctx = ggml_init(wp);
    ggml_init_params gp = {(n_tensors + 8) * ggml_tensor_overhead() + ggml_graph_overhead_custom(n_tensors + 8, false),
                           nullptr, true};
    ggml_context *gctx = ggml_init(gp);
    ggml_cgraph *graph = ggml_new_graph_custom(gctx, n_tensors + 8, false);
    std::vector<ggml_tensor *> weights, inputs;
    double flops = 0;
    for (const MatmulShape &s : shapes) {
        for (int i = 0; i < s.count; ++i) {
            ggml_tensor *w = ggml_new_tensor_2d(wctx, type, s.k, s.m);
            ggml_tensor *x = ggml_new_tensor_2d(gctx, GGML_TYPE_F32, s.k, s.n);
            weights.push_back(w);
            inputs.push_back(x);
            ggml_build_forward_expand(graph, ggml_mul_mat(gctx, w, x));
            flops += 2.0 * double(s.k) * double(s.m) * double(s.n);
        }
    }
    ggml_backend_buffer_t wbuf = ggml_backend_alloc_ctx_tensors_from_buft(wctx, wbuft);
    ggml_gallocr_t alloc = ggml_gallocr_new(ggml_backend_get_default_buffer_type(cpu));
    // A repacking buffer takes only the types it has a layout for; a product
    // it cannot run is no figure (and writing its weights would fault).
    bool runs = wbuf != nullptr;
    for (int i = 0; runs && i < ggml_graph_n_nodes(graph); ++i)
        runs = ggml_backend_supports_op(cpu, ggml_graph_node(graph, i));
    double best = 0;
    if (runs && ggml_gallocr_alloc_graph(alloc, graph)) {
        std::mt19937 rng(7);
        std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
        for (ggml_tensor *w : weights) {
            std::vector<float> v(size_t(ggml_nelements(w)));
            for (float &x : v) x = dist(rng);
            std::vector<uint8_t> q(ggml_nbytes(w));
            ggml_quantize_chunk(type, v.data(), q.data(), 0, w->ne[1], w->ne[0], nullptr);
            ggml_backend_tensor_set(w, q.data(), 0, q.size());
        }
        for (ggml_tensor *x : inputs) {
            std::vector<float> v(size_t(ggml_nelements(x)));
            for (float &f : v) f = dist(rng);
            ggml_backend_tensor_set(x, v.data(), 0, v.size() * sizeof(float));
        }
        ggml_backend_cpu_set_n_threads(cpu, threads);
        ggml_backend_graph_compute(cpu, graph);  // warm-up
        for (int r = 0; r < rounds; ++r) {
            const double t0 = wall_now();
            ggml_backend_graph_compute(cpu, graph);
            best = std::max(best, flops / (wall_now() - t0) / 1e9);
        }
    }
    ggml_gallocr_free(alloc);
    if (wbuf) ggml_backend_buffer_free(wbuf);
    ggml_free(gctx);
    ggml_free(wctx);
    ggml_backend_free(cpu);
    return best;
}

}  // namespace bench
