// End-of-turn speed of the Smart Turn family: a random-weight model of the
// published geometry (a 4 x 384 Whisper-style encoder, 80 mels, an 8 s window
// of 400 positions, the 256-wide pooling and classifier head) made here at
// run time. Prints the time per clip on each thread count beside ggml's own
// matrix product at the encoder's shapes, and the peak memory against the file.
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
#include "model/model.h"
#include "model/role_tables.h"
#include "runtime/session.h"
#include "smart_turn_fixture.h"
#include "test_audio.h"

int main(int argc, char **argv) {
    bench::quiet_ggml_log();
    smart_turn_test::Dims d;
    d.d_model = bench::int_arg(argc, argv, "--width", 384);
    d.layers = bench::int_arg(argc, argv, "--layers", 4);
    d.heads = bench::int_arg(argc, argv, "--heads", 6);
    d.ffn = 4 * d.d_model;
    d.num_mels = 80;
    d.n_fft = 400;
    d.hop = 160;
    d.positions = 400;
    d.pool = 256;
    d.cls = 256;
    d.cls2 = 64;
    const std::string type_name = bench::str_arg(argc, argv, "--type", "f32");
    const ggml_type type = type_name == "q8_0" ? GGML_TYPE_Q8_0 : type_name == "f16" ? GGML_TYPE_F16 : GGML_TYPE_F32;
    const int repeat = std::max(1, bench::int_arg(argc, argv, "--repeat", 5));
    const std::vector<int> threads = bench::int_list(argc, argv, "--threads", {1, 8});
    char dir_template[] = "/tmp/bench-smart-turn-XXXXXX";
    if (!mkdtemp(dir_template)) return 1;
    const std::string path = std::string(dir_template) + "/smart_turn.gguf";
    if (!bench::write_model_first(path, [&](const std::string &to) {
            smart_turn_test::File f;
            f.exact = false;
            smart_turn_test::fill_model(f, d, type, type == GGML_TYPE_F32 ? GGML_TYPE_F32 : GGML_TYPE_F16, 1234);
            return f.write(to);
        })) {
        std::fprintf(stderr, "bench_smart_turn: could not write the model\n");
        return 1;
    }
    auralith_model *model = nullptr;
    const double t_load = bench::wall_now();
    if (auralith_model_load_file(path.c_str(), nullptr, &model) != AURALITH_STATUS_OK) return 1;
    std::printf("smart_turn: %d x %d encoder, %d mels, %d-sample window, %s matrices; load %.2f s\n", d.layers,
                d.d_model, d.num_mels, d.max_audio_samples(), ggml_type_name(type), bench::wall_now() - t_load);

    const auralith::turn_ops &ops = *model->arch->turn;
    const std::vector<float> audio = vellicor::fixtures::test_audio(size_t(d.max_audio_samples()), 99);
    const int64_t D = d.d_model, F = d.ffn, T = d.positions, L = d.layers, hd = D / d.heads;
    // The encoder's products in the types they run in: the stem's kernels,
    // the blocks' matrices, and the attention's scores and values per head
    // (activations on both sides).
    const ggml_type conv = type == GGML_TYPE_F32 ? GGML_TYPE_F32 : GGML_TYPE_F16;
    const std::vector<std::pair<ggml_type, std::vector<bench::MatmulShape>>> products = {
        {conv, {{3 * int64_t(d.num_mels), D, 2 * T, 1}, {3 * D, D, T, 1}}},
        {type, {{D, D, T, int(4 * L)}, {D, F, T, int(L)}, {F, D, T, int(L)}}},
        {GGML_TYPE_F32, {{hd, T, T, int(2 * d.heads * L)}}}};
    double flops = 0;
    for (const auto &[t, shapes] : products)
        for (const bench::MatmulShape &s : shapes) flops += 2.0 * double(s.k * s.m) * double(s.n) * s.count;
    // Every run first, so that the peak memory is the runs' and not the limits'.
    std::vector<bench::MinMedian> times;
    std::vector<auralith_status> statuses;
    std::vector<std::pair<double, double>> split;  // front end and graph of the last run, ms
    float prob = 0.0f;
    for (int n : threads) {
        std::unique_ptr<auralith_turn_session> s(ops.new_session());
        s->model = model;
        s->n_threads = n;
        std::vector<double> ms;
        auralith_status st = AURALITH_STATUS_OK;
        for (int r = 0; r < repeat + 1 && st == AURALITH_STATUS_OK; ++r) {
            const double t0 = bench::wall_now();
            st = ops.score_clip(s.get(), audio.data(), int64_t(audio.size()), &prob);
            if (r > 0) ms.push_back(1e3 * (bench::wall_now() - t0));  // the first run makes the scheduler
        }
        times.push_back(bench::min_median(ms));
        statuses.push_back(st);
        split.push_back({double(s->t_features_us) / 1e3, double(s->t_encoder_us) / 1e3});
    }
    const double peak = bench::peak_mib();
    for (size_t i = 0; i < threads.size(); ++i) {
        const int n = threads[i];
        // Each group at the better of ggml's two weight layouts.
        double limit_ms = 0;
        for (const auto &[t, shapes] : products) {
            double f = 0;
            for (const bench::MatmulShape &s : shapes) f += 2.0 * double(s.k * s.m) * double(s.n) * s.count;
            const double gflops =
                std::max(bench::matmul_gflops(shapes, t, n, false), bench::matmul_gflops(shapes, t, n, true));
            limit_ms += gflops > 0 ? 1e3 * f / (gflops * 1e9) : 0.0;
        }
        std::printf(
            "threads %d: 8 s clip in %.1f ms min, %.1f ms median of %d (status %d, p %.3f; last run: front end %.1f "
            "ms, encoder and head %.1f ms); ggml's mul_mat at the encoder's shapes and types takes %.1f ms for the "
            "clip's %.2f GFLOP; ratio %.2f\n",
            n, times[i].min, times[i].median, repeat, statuses[i], double(prob), split[i].first, split[i].second,
            limit_ms, flops / 1e9, limit_ms > 0 ? times[i].min / limit_ms : 0.0);
    }
    bench::print_peak_against_file(peak, path);
    auralith_model_free(model);
    std::remove(path.c_str());
    rmdir(dir_template);
    return 0;
}
