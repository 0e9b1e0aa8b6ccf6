// Voice-activity speed of the Silero family: a random-weight model of the
// usual geometry (512-sample frames of 32 ms, 129 bins, LSTM 128) made here
// at run time, driven through its role table one frame a call (a live
// stream) and 256 frames a call (a file). Prints microseconds per frame
// against the frame's 32 ms, and beside it what the frame's work costs at
// ggml's own matrix product on the encoder's shapes plus the recurrent
// weights read at the measured memory bandwidth, and the peak memory against
// the model file.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "auralith.h"
#include "bench_common.h"
#include "bench_limits.h"
#include "model/model.h"
#include "model/role_tables.h"
#include "runtime/session.h"
#include "silero_vad_fixture.h"

int main(int argc, char **argv) {
    bench::quiet_ggml_log();
    const int frames = bench::int_arg(argc, argv, "--frames", 3000);
    const int repeat = std::max(1, bench::int_arg(argc, argv, "--repeat", 5));
    const std::vector<int> threads = bench::int_list(argc, argv, "--threads", {1, 4});
    const int probe_mib = bench::int_arg(argc, argv, "--probe-mib", 256);
    char dir_template[] = "/tmp/bench-silero-XXXXXX";
    if (!mkdtemp(dir_template)) return 1;
    const std::string path = std::string(dir_template) + "/silero.gguf";
    const silero_vad_test::Dims d;
    {
        silero_vad_test::File f;
        f.exact = false;
        silero_vad_test::fill_model(f, d, 77);
        if (!f.write(path)) return 1;
    }
    auralith_model *model = nullptr;
    if (auralith_model_load_file(path.c_str(), nullptr, &model) != AURALITH_STATUS_OK) return 1;
    const auralith::vad_ops *ops = model->arch->vad;
    const int F = ops->info(model);
    std::mt19937 rng(5);
    std::normal_distribution<float> nd(0.0f, 0.2f);
    std::vector<float> audio(size_t(frames) * size_t(F));
    for (float &x : audio) x = nd(rng);
    std::vector<float> probs(static_cast<size_t>(frames));

    const double frame_ms = 1e3 * F / 16000.0;
    struct Row {
        int threads, chunk;
        double min_us, median_us;
    };
    std::vector<Row> rows;
    for (int n : threads) {
        for (int chunk : {1, 256}) {
            std::vector<double> us;
            for (int r = 0; r < repeat; ++r) {
                std::unique_ptr<auralith_vad_session> s(ops->new_session());
                s->model = model;
                s->n_threads = n;
                ops->reset(s.get());
                const double t0 = bench::wall_now();
                for (int at = 0; at < frames; at += chunk) {
                    const int m = std::min(chunk, frames - at);
                    if (ops->process(s.get(), audio.data() + size_t(at) * F, m, probs.data() + at)) return 1;
                }
                us.push_back(1e6 * (bench::wall_now() - t0) / frames);
            }
            std::sort(us.begin(), us.end());
            rows.push_back({n, chunk, us.front(), us[us.size() / 2]});
        }
    }
    // Before the bandwidth probe's arrays raise it.
    const double peak = bench::peak_mib();
    // The graph's products per frame at the shapes of a 256-window batch,
    // and the host recurrence's weights read once per frame.
    const int64_t N = d.n_fft, Bp = 136, T0 = 4, H = d.hidden, n = 256;
    const std::vector<bench::MatmulShape> shapes = {{N, 2 * Bp, n * T0, 1},  {T0 * Bp, 4 * 128, n, 1},
                                                    {4 * 128, 2 * 64, n, 1}, {2 * 64, 64, n, 1},
                                                    {64, 128, n, 1},         {128, 4 * H, n, 1}};
    double flops = 0;
    for (const bench::MatmulShape &s : shapes) flops += 2.0 * double(s.k) * double(s.m) * double(s.n) * s.count;
    const double mm = bench::matmul_gflops(shapes, GGML_TYPE_F32, 1, false);
    const bench::Bandwidth bw = bench::memory_bandwidth(1, size_t(probe_mib));
    const double graph_us = 1e6 * flops / (mm * 1e9) / double(n);
    const double host_us = 1e6 * double(H * 4 * H * 4) / (bw.read_gbs * 1e9);
    std::printf(
        "limit on 1 thread: ggml mul_mat %.1f GFLOP/s gives %.2f us per window for the graph, %.1f GB/s "
        "read gives %.2f us per frame for the recurrent weights\n",
        mm, graph_us, bw.read_gbs, host_us);
    for (const Row &r : rows) {
        // A call of fewer than 4 frames still computes a graph of 4 windows.
        const double limit = graph_us * double(std::max(r.chunk, 4)) / double(r.chunk) + host_us;
        std::printf(
            "threads %d, %3d frames a call: %.1f us per %.0f ms frame (min), %.1f (median) of %d runs; %.5f of real "
            "time; limit %.1f us, ratio %.2f\n",
            r.threads, r.chunk, r.min_us, frame_ms, r.median_us, repeat, r.min_us * 1e-3 / frame_ms, limit,
            r.min_us / limit);
    }
    struct stat st {};
    stat(path.c_str(), &st);
    std::printf("peak RSS %.0f MiB (process high-water mark), model file %.2f MiB\n", peak,
                double(st.st_size) / 1048576.0);
    auralith_model_free(model);
    std::remove(path.c_str());
    rmdir(dir_template);
    return 0;
}
