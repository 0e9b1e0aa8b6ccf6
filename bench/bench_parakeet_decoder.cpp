// The parakeet host decoder on a random-weight head of the 0.6B TDT geometry
// (predictor and joint of 640, two LSTM layers, 1025 tokens and 5 durations,
// encoder width 1024) over a minute of encoder frames: the greedy TDT decode
// per thread count, its predictor and joint step times beside the time the
// weights they read take at this machine's memory bandwidth, and the encoder
// projection beside ggml's own product at its shape.
//
//   bench_parakeet_decoder [--frames 750] [--threads 1,4,8] [--runs 5] [--probe-mib 256]
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "bench_common.h"
#include "bench_limits.h"
#include "parakeet.h"
#include "parakeet_decoder.h"
#include "runtime/log.h"

namespace {

using namespace auralith::parakeet;

constexpr int32_t kP = 640, kLayers = 2, kV = 1025, kD = 1024, kJ = 640;
const std::vector<int32_t> kDurations = {0, 1, 2, 3, 4};

// Sizes follow ggml's order, with the first dimension contiguous: {kP, 4 * kP} is 4 * kP rows of
// kP values. The context must own its data memory, since the values are written at once. All
// tensors draw from one generator, so changing the order of the calls changes the weights.
ggml_tensor *random_tensor(ggml_context *ctx, std::mt19937 &rng, std::vector<int64_t> ne, float scale) {
    ggml_tensor *t = ggml_new_tensor(ctx, GGML_TYPE_F32, int(ne.size()), ne.data());
    std::uniform_real_distribution<float> u(-scale, scale);
    float *v = static_cast<float *>(t->data);
    for (int64_t i = 0; i < ggml_nelements(t); ++i) v[i] = u(rng);
    return t;
}

// The decoder's own timing line of the last decode.
struct Timing {
    std::mutex mutex;
    int iterations = 0;
    double pred_ms = 0, joint_ms = 0, proj_ms = 0;
    // Log callback whose user pointer is the Timing to fill. Only a line that yields all six
    // fields is taken, and other log lines leave the last values in place. The format has to
    // follow the wording of the decoder's log line: if that changes, nothing matches and the
    // figures stay at zero.
    static void receive(int, const char *text, void *self) {
        auto *t = static_cast<Timing *>(self);
        int iters = 0, tokens = 0, frames = 0;
        double proj = 0, pred = 0, joint = 0;
        if (std::sscanf(text, "decoder: %d iters, %d tokens, T_enc=%d  enc_proj=%lf ms  pred=%lf ms  joint=%lf ms",
                        &iters, &tokens, &frames, &proj, &pred, &joint) == 6) {
            std::lock_guard<std::mutex> lock(t->mutex);
            t->iterations = iters;
            t->proj_ms = proj;
            t->pred_ms = pred;
            t->joint_ms = joint;
        }
    }
};

// Sorts its own copy, so the caller's order is kept. An even count gives the upper of the two
// middle values, such as the fourth smallest of six. The vector must not be empty.
double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

}  // namespace

int main(int argc, char **argv) {
    const int32_t frames = bench::int_arg(argc, argv, "--frames", 750);
    const std::vector<int> thread_counts = bench::int_list(argc, argv, "--threads", {1, 4, 8});
    const int runs = std::max(5, bench::int_arg(argc, argv, "--runs", 5));
    const int probe_mib = std::max(16, bench::int_arg(argc, argv, "--probe-mib", 256));

    // The arena must hold every tensor below: about 8.9 million floats, or 34 MiB, fit in the 64
    // MiB. A larger geometry needs a larger arena. The false leaves allocation on, which
    // random_tensor depends on.
    ggml_init_params ip = {size_t(64) << 20, nullptr, false};
    ggml_context *ctx = ggml_init(ip);
    std::mt19937 rng(1);
    ParakeetHParams hp;
    hp.head_kind = HEAD_TDT;
    hp.d_model = kD;
    hp.pred_hidden = kP;
    hp.pred_layers = kLayers;
    hp.pred_vocab = kV;
    hp.joint_hidden = kJ;
    hp.joint_extra_outputs = int32_t(kDurations.size());
    hp.joint_activation = "relu";
    hp.durations = kDurations;
    hp.max_symbols = 10;
    ParakeetWeights w;
    w.pred_embed = random_tensor(ctx, rng, {kP, kV}, 1.0f);
    for (int32_t i = 0; i < kLayers; ++i) {
        LstmTensors l;
        // The output is four times the hidden width because the weights of the LSTM's three gates
        // and its cell candidate are stacked in one matrix.
        l.wx = random_tensor(ctx, rng, {kP, 4 * kP}, 0.05f);
        l.wh = random_tensor(ctx, rng, {kP, 4 * kP}, 0.05f);
        l.bias = random_tensor(ctx, rng, {4 * kP}, 0.1f);
        w.pred_lstm.push_back(l);
    }
    // The joint scores tokens and durations in one output vector: 1025 + 5 = 1030 values.
    const int32_t n_out = kV + int32_t(kDurations.size());
    w.joint_enc_w = random_tensor(ctx, rng, {kD, kJ}, 0.05f);
    w.joint_enc_b = random_tensor(ctx, rng, {kJ}, 0.1f);
    w.joint_pred_w = random_tensor(ctx, rng, {kP, kJ}, 0.05f);
    w.joint_pred_b = random_tensor(ctx, rng, {kJ}, 0.1f);
    w.joint_out_w = random_tensor(ctx, rng, {kJ, n_out}, 0.1f);
    w.joint_out_b = random_tensor(ctx, rng, {n_out}, 0.1f);
    HostDecoderWeights dec;
    if (build_host_decoder(hp, w, dec) != AURALITH_STATUS_OK) {
        std::fprintf(stderr, "bench_parakeet_decoder: the host decoder could not be built\n");
        return 1;
    }
    // The decoder is used long after this, so dec must hold nothing that points into the context.
    // The tensor pointers in w dangle from here on and must not be read.
    ggml_free(ctx);

    // One row of kD values per encoder frame. At 0.08 s a frame, the default 750 frames stand for
    // 60 s of audio.
    std::vector<float> enc(size_t(frames) * kD);
    std::uniform_real_distribution<float> u(-1.0f, 1.0f);
    for (float &x : enc) x = u(rng);

    // What one iteration must read: both LSTM layers' two matrices, then the
    // joint's predictor projection and output layer, all F32.
    const double step_bytes = 4.0 * (double(kLayers) * 2.0 * 4.0 * kP * kP + double(kJ) * kP + double(kJ) * n_out);
    std::printf("parakeet host decoder: P=%d x %d layers, J=%d, V=%d, E=%zu, D=%d, %d frames (%.0f s), %d runs\n", kP,
                kLayers, kJ, kV, kDurations.size(), kD, frames, frames * 0.08, runs);
    std::printf("weights read per iteration: %.1f MiB\n", step_bytes / (1024.0 * 1024.0));

    Timing timing;
    // The callback keeps a pointer to timing, so it is set before the first decode and cleared
    // before timing goes out of scope.
    auralith::set_log_callback(&Timing::receive, &timing);
    for (int threads : thread_counts) {
        const bench::Bandwidth bw = bench::memory_bandwidth(threads, size_t(probe_mib));
        // Microseconds to stream the weights once from memory. At a read rate of 30 GB/s, the
        // 30489600 bytes take about 1016 us.
        const double limit_us = step_bytes / (bw.read_gbs * 1e9) * 1e6;
        const double proj_gflops = bench::matmul_gflops({{kD, kJ, frames, 1}}, GGML_TYPE_F32, threads, false);
        // Time for the projection of all frames at ggml's measured rate: 2 x 1024 x 640 x 750 is
        // 983 million operations, so 100 GFLOP/s would give 9.8 ms.
        const double proj_limit_ms = 2.0 * kD * kJ * double(frames) / (proj_gflops * 1e9) * 1e3;
        std::vector<double> total_ms, per_iter_us, proj_ms;
        int iterations = 0;
        for (int r = 0; r < runs; ++r) {
            // A fresh token list for each run, so no run starts with the tokens of the one before.
            std::vector<TdtToken> out;
            const double t0 = bench::wall_now();
            const auralith_status st = decode_tdt_greedy(dec, enc.data(), frames, kD, threads, out);
            const double dt = (bench::wall_now() - t0) * 1e3;
            if (st != AURALITH_STATUS_OK) {
                std::fprintf(stderr, "bench_parakeet_decoder: decode failed with %d\n", int(st));
                return 1;
            }
            // Taken only after the decode has returned: receive locks the same mutex, so holding
            // it across the decode would block the log callback. The copied figures are those of
            // the latest matching line.
            std::lock_guard<std::mutex> lock(timing.mutex);
            iterations = timing.iterations;
            total_ms.push_back(dt);
            // With 600 ms in the predictor and 150 ms in the joint over 1500 iterations, this
            // records 500 us. The lower bound of 1 avoids a division by zero when no iteration was
            // reported.
            per_iter_us.push_back((timing.pred_ms + timing.joint_ms) * 1e3 / std::max(1, timing.iterations));
            proj_ms.push_back(timing.proj_ms);
        }
        // Both ratios set the median, not the minimum, against the limit, so a value of 1 means
        // that the typical run matches the memory bandwidth or ggml's product.
        std::printf(
            "threads %d: decode min %.1f ms median %.1f ms (%d iterations); predictor+joint per iteration min %.1f us "
            "median %.1f us, bandwidth limit %.1f us (read %.1f GB/s), ratio %.2f; encoder projection min %.2f ms "
            "median %.2f ms, ggml product %.2f ms (%.1f GFLOP/s), ratio %.2f\n",
            threads, *std::min_element(total_ms.begin(), total_ms.end()), median(total_ms), iterations,
            *std::min_element(per_iter_us.begin(), per_iter_us.end()), median(per_iter_us), limit_us, bw.read_gbs,
            median(per_iter_us) / limit_us, *std::min_element(proj_ms.begin(), proj_ms.end()), median(proj_ms),
            proj_limit_ms, proj_gflops, median(proj_ms) / proj_limit_ms);
    }
    auralith::set_log_callback(nullptr, nullptr);
    std::printf("peak memory %.1f MiB\n", bench::peak_mib());
    return 0;
}
