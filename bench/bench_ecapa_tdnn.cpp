// Language identification speed of the ECAPA-TDNN family: a random-weight
// model of the VoxLingua107 geometry (1024 channels, 60 mels, 107 labels,
// Q8_0 matrices and F16 kernels) made here at run time. Prints the time per
// clip on each thread count beside ggml's own matrix product at the layer
// shapes, the Q8_0 widening of the model's matrices on 1 and on up to 8
// workers beside the memory bandwidth, and the peak memory against the file.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "auralith.h"
#include "bench_common.h"
#include "bench_limits.h"
#include "ecapa_tdnn.h"
#include "ecapa_tdnn_fixture.h"
#include "test_audio.h"

namespace ecapa = auralith::ecapa_tdnn;

namespace {

// The widening of every Q8_0 matrix of the model, as its load does it, with
// the workers capped at `threads`; best of `rounds`, in seconds.
double widen_seconds(const std::vector<int64_t> &sizes, int threads, int rounds) {
    // The quantized inputs are allocated and written before the clock starts. Q8_0 stores 32
    // values in 34 bytes, so a 1024 x 1024 matrix takes 1,114,112 bytes; each size must be a
    // multiple of 32.
    std::vector<std::vector<uint8_t>> q;
    for (int64_t n : sizes) q.emplace_back(ggml_row_size(GGML_TYPE_Q8_0, n), uint8_t(1));
    // Both output buffers live outside the loops, so later matrices and rounds can reuse their
    // storage.
    std::vector<float> f32;
    std::vector<ggml_fp16_t> f16;
    double best = 1e30;
    for (int r = 0; r < rounds; ++r) {
        const double t0 = bench::wall_now();
        // One round covers all matrices in sequence; the workers split the 32-value blocks within
        // a matrix, not the list of matrices.
        for (size_t i = 0; i < sizes.size(); ++i)
            ecapa::widen_q8_0(q[i].data(), sizes[i], f32, f16, ecapa::widen_workers(sizes[i] / 32, threads));
        best = std::min(best, bench::wall_now() - t0);
    }
    return best;
}

}  // namespace

int main(int argc, char **argv) {
    bench::quiet_ggml_log();
    ecapa_tdnn_test::Dims d;
    d.channels = bench::int_arg(argc, argv, "--channels", 1024);
    d.num_mels = bench::int_arg(argc, argv, "--mels", 60);
    d.se = bench::int_arg(argc, argv, "--se", 128);
    d.attention = bench::int_arg(argc, argv, "--attention", 128);
    d.embedding = bench::int_arg(argc, argv, "--embedding", 256);
    d.hidden = bench::int_arg(argc, argv, "--hidden", 512);
    const int labels = bench::int_arg(argc, argv, "--labels", 107);
    const int seconds = bench::int_arg(argc, argv, "--seconds", 10);
    // At least one repeat is needed: widen_seconds would otherwise return its 1e30 starting value.
    const int repeat = std::max(1, bench::int_arg(argc, argv, "--repeat", 5));
    const std::vector<int> threads = bench::int_list(argc, argv, "--threads", {1, 8});
    // The fixture's own label lists are emptied first, so the model ends up with exactly the
    // requested number of labels, l0 to l106 by default.
    d.codes.clear();
    d.names.clear();
    d.aliases.clear();
    for (int i = 0; i < labels; ++i) {
        d.codes.push_back("l" + std::to_string(i));
        d.names.push_back("language " + std::to_string(i));
    }
    char dir_template[] = "/tmp/bench-ecapa-XXXXXX";
    if (!mkdtemp(dir_template)) return 1;
    const std::string path = std::string(dir_template) + "/ecapa.gguf";
    if (!bench::write_model_first(path, [&](const std::string &to) {
            ecapa_tdnn_test::File f;
            f.exact = false;
            ecapa_tdnn_test::fill_model(f, d, GGML_TYPE_Q8_0, GGML_TYPE_F16, 1234);
            return f.write(to);
        })) {
        std::fprintf(stderr, "bench_ecapa_tdnn: could not write the model\n");
        return 1;
    }
    auralith_model *model = nullptr;
    const double t_load = bench::wall_now();
    if (auralith_model_load_file(path.c_str(), nullptr, &model) != AURALITH_STATUS_OK) return 1;
    std::printf("ecapa_tdnn: %d channels, %d mels, %d labels, Q8_0 matrices widened to F16; load %.2f s\n", d.channels,
                d.num_mels, labels, bench::wall_now() - t_load);

    // The language identification functions are called directly through the model's operation
    // table, which is why the sessions below are set up by hand.
    const auralith::langid_ops &ops = *model->arch->langid;
    const std::vector<float> audio = vellicor::fixtures::test_audio(size_t(seconds) * 16000, 99);
    // There are 100 frames per second plus one, so 10 s give 1001. With 1024 channels W is 128 and
    // M is 3072.
    const int64_t C = d.channels, W = C / 8, M = 3 * C, A = d.attention, T = int64_t(seconds) * 100 + 1;
    // Rounds the first layer's input width up to a multiple of 32: a product of 300 becomes 320.
    const int64_t R = (int64_t(d.num_mels) * d.kernels[0] + 31) / 32 * 32;
    // The 63 products of width W cost 63/64 of one C by C product, since W is an eighth of C. The
    // three C by M products together cost as much as one M by M product.
    const std::vector<bench::MatmulShape> shapes = {{R, C, T, 1}, {C, C, T, 6}, {W, W, T, 3 * 7 * 3},
                                                    {C, M, T, 3}, {M, A, T, 1}, {A, M, T, 1}};
    double flops = 0;
    // Each multiply-add counts as two operations. With the defaults, the six C by C products alone
    // come to about 12.6 GFLOP.
    for (const bench::MatmulShape &s : shapes) flops += 2.0 * double(s.k * s.m) * double(s.n) * s.count;
    // Every run first, so that the peak memory is the runs' and not the limits'.
    std::vector<bench::MinMedian> times;
    std::vector<auralith_status> statuses;
    for (int n : threads) {
        // Each thread count gets a new session, so no scheduler is carried over from the previous
        // one. The model and thread count must be set before the first run.
        std::unique_ptr<auralith_langid_session> s(ops.new_session());
        s->model = model;
        s->n_threads = n;
        std::vector<float> logits;
        std::vector<double> ms;
        auralith_status st = AURALITH_STATUS_OK;
        // One run more than asked, because the first is not recorded. A failure ends the loop, and
        // its status is printed beside the times.
        for (int r = 0; r < repeat + 1 && st == AURALITH_STATUS_OK; ++r) {
            const double t0 = bench::wall_now();
            st = ops.run(s.get(), audio.data(), int32_t(audio.size()), logits);
            if (r > 0) ms.push_back(1e3 * (bench::wall_now() - t0));  // the first run makes the scheduler
        }
        times.push_back(bench::min_median(ms));
        statuses.push_back(st);
    }
    const double peak = bench::peak_mib();
    for (size_t i = 0; i < threads.size(); ++i) {
        const int n = threads[i];
        // The faster of the two variants sets the limit, so the ratio compares against the best
        // that ggml reached here.
        const double gflops = std::max(bench::matmul_gflops(shapes, GGML_TYPE_F16, n, false),
                                       bench::matmul_gflops(shapes, GGML_TYPE_F16, n, true));
        // 15 GFLOP at 300 GFLOP/s would give 50 ms. Without a measured speed the limit is 0, and
        // the ratio below prints as 0 instead of dividing by it.
        const double limit_ms = gflops > 0 ? 1e3 * flops / (gflops * 1e9) : 0.0;
        std::printf(
            "threads %d: %d s clip in %.1f ms min, %.1f ms median of %d (status %d); ggml F16 mul_mat at the layer "
            "shapes %.0f GFLOP/s gives %.1f ms for the clip's products; ratio %.2f\n",
            n, seconds, times[i].min, times[i].median, repeat, statuses[i], gflops, limit_ms,
            limit_ms > 0 ? times[i].min / limit_ms : 0.0);
    }

    const auto &m = *static_cast<const ecapa::Model *>(model);
    std::vector<int64_t> sizes;
    int64_t values = 0;
    for (ggml_tensor *t = ggml_get_first_tensor(m.weight_ctx); t; t = ggml_get_next_tensor(m.weight_ctx, t)) {
        // After loading, the widened matrices are F16 like the kernels that were F16 in the file,
        // so the type alone can't tell them apart. The first block's weight and, below, the res2
        // weights are therefore left out by pointer.
        if (t->type != GGML_TYPE_F16 || t == m.t.blk0_weight || ggml_n_dims(t) != 2) continue;
        bool conv = false;
        for (const auto &blk : m.t.blocks)
            for (const auto &r : blk.res2) conv = conv || r.weight == t;
        if (conv) continue;
        sizes.push_back(ggml_nelements(t));
        values += ggml_nelements(t);
    }
    // That makes 7.0625 bytes of traffic per value, or about 71 MB for 10 million values.
    const double bytes = double(ggml_row_size(GGML_TYPE_Q8_0, values)) + 6.0 * double(values);  // read, float, half
    // The same number caps the widening workers and sets the threads of the bandwidth test, which
    // keeps the two comparable.
    for (int n : {1, 8}) {
        const double s = widen_seconds(sizes, n, repeat);
        const double gbs = bench::memory_bandwidth(n, 256, 3).triad_gbs;
        const double limit = bytes / (gbs * 1e9);
        std::printf(
            "Q8_0 widening, %zu matrices (%.1f M values) on up to %d workers: %.1f ms; its %.0f MiB of traffic at "
            "the %.1f GB/s triad bandwidth of %d threads take %.1f ms; ratio %.2f\n",
            sizes.size(), double(values) / 1e6, n, 1e3 * s, bytes / 1048576.0, gbs, n, 1e3 * limit,
            limit > 0 ? s / limit : 0.0);
    }
    // Uses the peak read before the matrix and bandwidth tests, whose arrays would have raised it.
    bench::print_peak_against_file(peak, path);
    auralith_model_free(model);
    // The file must go first, because rmdir removes empty directories only.
    std::remove(path.c_str());
    rmdir(dir_template);
    return 0;
}
