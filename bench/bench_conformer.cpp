// One conformer layer at model sizes with random weights on the CPU backend:
// milliseconds per layer and encoder frames per second, plain and flash
// attention, on 1 and 8 threads.
//   bench_conformer [--d-model D] [--heads H] [--ff F] [--kernel K] [--frames T] [--batch B] [--f16 0|1] [--repeat R]
#include <cmath>
#include <cstdio>
#include <random>
#include <vector>

#include "bench_common.h"
#include "blocks/conformer.h"
#include "ggml-alloc.h"
#include "ggml-backend.h"
#include "ggml-cpu.h"

namespace {

// Times a single conformer layer, built from random weights, under four settings: plain and flash
// attention, each on 1 and 8 threads. The backend and the weights are made once and shared by all
// four, so the settings differ in attention path and thread count but not in data. Each timing
// builds its own graph over those weights and returns the best time, or a negative number if the
// graph could not be run. The weights must therefore be allocated and filled before the first
// timing and outlive the last.
struct Sizes {
    int d, heads, ff, kernel, frames, batch;
    bool f16;
};

// Owns the tensor descriptions (ctx) and the memory behind them (buffer), while w holds plain
// pointers into ctx. The destructor checks each handle, so a set whose allocation failed halfway,
// with ctx made and buffer still null, is released correctly too.
struct WeightSet {
    ggml_context *ctx = nullptr;
    ggml_backend_buffer_t buffer = nullptr;
    auralith::ConformerLayerWeights w;
    ~WeightSet() {
        if (buffer) ggml_backend_buffer_free(buffer);
        if (ctx) ggml_free(ctx);
    }
};

// Fills a tensor with uniform values between offset - scale and offset + scale. The tensor must
// already have backend memory. ggml_backend_tensor_set copies raw bytes, so F16 tensors need the
// conversion first; the other branch writes 4-byte floats and is right for F32 alone.
void fill_random(ggml_tensor *t, std::mt19937 &rng, float scale, float offset) {
    std::uniform_real_distribution<float> dist(-scale, scale);
    std::vector<float> v(static_cast<size_t>(ggml_nelements(t)));
    for (float &x : v) x = offset + dist(rng);
    if (t->type == GGML_TYPE_F16) {
        std::vector<ggml_fp16_t> h(v.size());
        ggml_fp32_to_fp16_row(v.data(), h.data(), static_cast<int64_t>(v.size()));
        ggml_backend_tensor_set(t, h.data(), 0, h.size() * sizeof(ggml_fp16_t));
    } else {
        ggml_backend_tensor_set(t, v.data(), 0, v.size() * sizeof(float));
    }
}

// Declares every tensor first, then allocates them together in one buffer, then fills them. On
// false the context stays in ws, whose destructor frees it.
bool make_weights(const Sizes &s, ggml_backend_t backend, WeightSet &ws) {
    // The last field makes ggml keep descriptions without data. The 37 tensors declared below fit
    // in the 64 slots, so a new weight needs no larger number until those run out.
    ggml_init_params params{64 * ggml_tensor_overhead(), nullptr, true};
    ws.ctx = ggml_init(params);
    const ggml_type mt = s.f16 ? GGML_TYPE_F16 : GGML_TYPE_F32;
    const int d = s.d, hd = s.d / s.heads;
    // Matrices made here follow the --f16 choice, vectors stay F32. The first size is the input
    // width, because ggml_mul_mat matches the first dimensions of its two operands.
    auto mat = [&](int64_t a, int64_t b, int64_t c = 1) { return ggml_new_tensor_3d(ws.ctx, mt, a, b, c); };
    auto vec = [&](int64_t n) { return ggml_new_tensor_1d(ws.ctx, GGML_TYPE_F32, n); };
    auralith::ConformerLayerWeights &w = ws.w;
    w.ff1_norm_w = vec(d), w.ff1_norm_b = vec(d), w.ff1_w1 = mat(d, s.ff), w.ff1_b1 = vec(s.ff);
    w.ff1_w2 = mat(s.ff, d), w.ff1_b2 = vec(d);
    w.attn_norm_w = vec(d), w.attn_norm_b = vec(d);
    w.attn_q_w = mat(d, d), w.attn_q_b = vec(d), w.attn_k_w = mat(d, d), w.attn_k_b = vec(d);
    w.attn_v_w = mat(d, d), w.attn_v_b = vec(d), w.attn_out_w = mat(d, d), w.attn_out_b = vec(d);
    w.attn_pos_w = mat(d, d);
    w.attn_pos_bias_u = ggml_new_tensor_2d(ws.ctx, GGML_TYPE_F32, hd, s.heads);
    w.attn_pos_bias_v = ggml_new_tensor_2d(ws.ctx, GGML_TYPE_F32, hd, s.heads);
    w.conv_norm_w = vec(d), w.conv_norm_b = vec(d);
    w.conv_pw1_w = mat(1, d, 2 * d), w.conv_pw1_b = vec(2 * d);
    // The depthwise kernel stays F32 whatever --f16 says, with one input channel for each of its d
    // filters.
    w.conv_dw_w = ggml_new_tensor_3d(ws.ctx, GGML_TYPE_F32, s.kernel, 1, d), w.conv_dw_b = vec(d);
    w.conv_pw2_w = mat(1, d, d), w.conv_pw2_b = vec(d);
    w.conv_bn_scale = vec(d), w.conv_bn_shift = vec(d);
    w.ff2_norm_w = vec(d), w.ff2_norm_b = vec(d), w.ff2_w1 = mat(d, s.ff), w.ff2_b1 = vec(s.ff);
    w.ff2_w2 = mat(s.ff, d), w.ff2_b2 = vec(d);
    w.out_norm_w = vec(d), w.out_norm_b = vec(d);
    ws.buffer = ggml_backend_alloc_ctx_tensors(ws.ctx, backend);
    if (!ws.buffer) return false;
    std::mt19937 rng(7);
    for (ggml_tensor *t = ggml_get_first_tensor(ws.ctx); t; t = ggml_get_next_tensor(ws.ctx, t)) {
        // Scales of the normalizations are centred on 1 and everything else on 0, so that random
        // normalization does not wipe out the signal.
        const bool gain = t == w.ff1_norm_w || t == w.attn_norm_w || t == w.conv_norm_w || t == w.ff2_norm_w ||
                          t == w.out_norm_w || t == w.conv_bn_scale;
        // Random weights shrink with the square root of the input width, which keeps activations
        // at a similar size through the layer. With d 1024 and ff 4096, ff1_w1 gets 1/32 and
        // ff1_w2 gets 1/64; the pointwise kernels have their input channels in the second
        // dimension, so conv_pw1_w also gets 1/32.
        const float fan_in = static_cast<float>(t->ne[0] * t->ne[1] > 0 && t->ne[2] > 1 ? t->ne[1] : t->ne[0]);
        fill_random(t, rng, ggml_n_dims(t) > 1 ? 1.0f / std::sqrt(fan_in) : 0.1f, gain ? 1.0f : 0.0f);
    }
    return true;
}

// Milliseconds of the best of `repeat` computations of one layer.
double time_layer(const Sizes &s, ggml_backend_t backend, const WeightSet &ws, bool flash, int threads, int repeat) {
    // Holds descriptions and the graph's node list, no tensor data; the graph allocator supplies
    // that memory later.
    ggml_init_params params{4096 * ggml_tensor_overhead() + ggml_graph_overhead_custom(8192, false), nullptr, true};
    ggml_context *ctx = ggml_init(params);
    ggml_tensor *x = ggml_new_tensor_3d(ctx, GGML_TYPE_F32, s.d, s.frames, s.batch);
    // Relative offsets run from -(frames - 1) to frames - 1, so 375 frames need 749 position rows.
    ggml_tensor *pos = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, s.d, 2 * s.frames - 1);
    ggml_set_input(x);
    ggml_set_input(pos);
    auralith::ConformerBlockOptions opt;
    // These sizes must agree with the ones make_weights shaped the tensors by.
    opt.d_model = s.d;
    opt.n_heads = s.heads;
    opt.conv_kernel = s.kernel;
    opt.flash_attn = flash;
    opt.flash_kv_type = auralith::kFlashKvAuto;
    opt.switches.direct_pw = 1;
    opt.switches.direct_dw = s.batch > 1;
    ggml_tensor *y = auralith::conformer_block(ctx, x, pos, ws.w, opt, nullptr);
    // A negative value means no timing was taken, which main reports as a failed graph.
    double best = -1;
    if (y) {
        ggml_cgraph *graph = ggml_new_graph_custom(ctx, 8192, false);
        ggml_build_forward_expand(graph, y);
        ggml_gallocr_t galloc = ggml_gallocr_new(ggml_backend_get_default_buffer_type(backend));
        if (ggml_gallocr_alloc_graph(galloc, graph)) {
            std::mt19937 rng(3);
            // The inputs have no memory until the graph is allocated, so they can't be filled any
            // earlier.
            fill_random(x, rng, 1.0f, 0.0f);
            fill_random(pos, rng, 1.0f, 0.0f);
            // The backend is shared between calls, so the thread count has to be set again in each
            // one.
            ggml_backend_cpu_set_n_threads(backend, threads);
            ggml_backend_graph_compute(backend, graph);  // warm-up
            for (int r = 0; r < repeat; ++r) {
                const double t0 = bench::wall_now();
                ggml_backend_graph_compute(backend, graph);
                const double ms = 1e3 * (bench::wall_now() - t0);
                if (best < 0 || ms < best) best = ms;
            }
        }
        ggml_gallocr_free(galloc);
    }
    ggml_free(ctx);
    return best;
}

}  // namespace

int main(int argc, char **argv) {
    Sizes s;
    s.d = bench::int_arg(argc, argv, "--d-model", 1024);
    s.heads = bench::int_arg(argc, argv, "--heads", 8);
    s.ff = bench::int_arg(argc, argv, "--ff", 4096);
    s.kernel = bench::int_arg(argc, argv, "--kernel", 9);
    s.frames = bench::int_arg(argc, argv, "--frames", 375);  // 30 s at 80 ms per encoder frame
    s.batch = bench::int_arg(argc, argv, "--batch", 1);
    s.f16 = bench::int_arg(argc, argv, "--f16", 1) != 0;
    const int repeat = bench::int_arg(argc, argv, "--repeat", 3);
    // The test for heads below 1 comes before the remainder, which would otherwise divide by zero.
    // A width of 1024 with 8 heads passes with 128 per head.
    if (s.d < 1 || s.heads < 1 || s.d % s.heads != 0 || s.frames < 1 || s.batch < 1 || s.kernel < 1) {
        std::fprintf(stderr, "bench_conformer: sizes do not fit (d-model must split into heads)\n");
        return 2;
    }
    ggml_backend_t backend = ggml_backend_cpu_init();
    if (!backend) return 1;
    WeightSet ws;
    if (!make_weights(s, backend, ws)) {
        std::fprintf(stderr, "bench_conformer: weight allocation failed\n");
        ggml_backend_free(backend);
        return 1;
    }
    std::printf("conformer layer: d_model %d, heads %d, ff %d, kernel %d, %d frames x %d, %s weights, best of %d\n",
                s.d, s.heads, s.ff, s.kernel, s.frames, s.batch, s.f16 ? "f16" : "f32", repeat);
    std::printf("%-10s %7s %12s %14s\n", "attention", "threads", "ms/layer", "frames/s");
    int status = 0;
    for (bool flash : {false, true}) {
        for (int threads : {1, 8}) {
            const double ms = time_layer(s, backend, ws, flash, threads, repeat);
            // A failed setting is reported and skipped so the others still run, but the exit
            // status stays 1.
            if (ms < 0) {
                std::fprintf(stderr, "bench_conformer: graph failed\n");
                status = 1;
                continue;
            }
            // Frames of all clips in the batch count: 375 frames x 1 in 50 ms are 7500 frames/s.
            std::printf("%-10s %7d %12.2f %14.0f\n", flash ? "flash" : "plain", threads, ms,
                        1e3 * s.frames * s.batch / ms);
        }
    }
    ggml_backend_free(backend);
    return status;
}
