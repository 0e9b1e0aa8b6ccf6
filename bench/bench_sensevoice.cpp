// Transcription speed of the SenseVoice family: a random-weight model of the
// SenseVoice-Small geometry (50 + 20 SANM blocks of 512, 80 mels stacked 7 by
// 6, a 25,055-piece head, F16 matrices) made here at run time. Prints the
// real-time factor of a 30-s clip and of a batch of eight 10-s clips on each
// thread count beside ggml's own matrix product at the layer shapes, the
// filterbank's audio seconds per CPU second, and the peak memory against the
// file.
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "audio/kaldi_fbank.h"
#include "auralith.h"
#include "bench_common.h"
#include "bench_limits.h"
#include "sensevoice.h"
#include "sensevoice_fixture.h"
#include "test_audio.h"

namespace sv = auralith::sensevoice;

// Works in stages whose order matters. For each thread count a fresh session times the single clip
// and the batch into a Row; then the peak memory is read; only after that are ggml's own products
// timed and each Row printed against the time they imply. The helpers positions and shapes_for
// turn seconds of audio into the matrix shapes behind that limit. One loaded model serves all the
// sessions and the filterbank timing, so it is freed last. A failed write, load or session setup
// ends the program with 1, while the status of a transcription run is only printed.
int main(int argc, char **argv) {
    bench::quiet_ggml_log();
    sensevoice_test::Dims d;
    d.num_mels = 80;
    d.lfr_m = 7;
    d.lfr_n = 6;
    d.d_model = bench::int_arg(argc, argv, "--d-model", 512);
    d.n_heads = 4;
    d.d_ff = bench::int_arg(argc, argv, "--d-ff", 2048);
    d.kernel = 11;
    d.n_blocks = bench::int_arg(argc, argv, "--blocks", 50);
    d.tp_blocks = bench::int_arg(argc, argv, "--tp-blocks", 20);
    // --vocab is a total: the fixture's own pieces are subtracted, which leaves the number still
    // to be added.
    d.extra_vocab = bench::int_arg(argc, argv, "--vocab", 25055) - int(sensevoice_test::pieces().size());
    const int seconds = bench::int_arg(argc, argv, "--seconds", 30);
    const int batch = bench::int_arg(argc, argv, "--batch", 8);
    const int batch_seconds = bench::int_arg(argc, argv, "--batch-seconds", 10);
    // At least one timed run, so the lists given to min_median are never empty.
    const int repeat = std::max(1, bench::int_arg(argc, argv, "--repeat", 5));
    const std::vector<int> threads = bench::int_list(argc, argv, "--threads", {1, 4, 8});
    const std::string path = "/tmp/bench-sensevoice-" + std::to_string(d.d_model) + "-" + std::to_string(d.n_blocks) +
                             "-" + std::to_string(d.tp_blocks) + ".gguf";
    // The callback must write to the path it is handed, not to the captured one.
    if (!bench::write_model_first(path, [&](const std::string &to) {
            sensevoice_test::File f;
            f.exact = false;
            sensevoice_test::fill_model(f, d, GGML_TYPE_F16, GGML_TYPE_F32, 1234);
            return f.write(to);
        })) {
        std::fprintf(stderr, "bench_sensevoice: could not write the model\n");
        return 1;
    }
    auralith_model *model = nullptr;
    const double t_load = bench::wall_now();
    if (auralith_model_load_file(path.c_str(), nullptr, &model) != AURALITH_STATUS_OK) return 1;
    std::printf("sensevoice: %d + %d SANM blocks of %d (d_ff %d), %d-wide input, F16 matrices; load %.2f s\n",
                d.n_blocks, d.tp_blocks, d.d_model, d.d_ff, d.d_input(), bench::wall_now() - t_load);

    const std::vector<float> audio = vellicor::fixtures::test_audio(size_t(seconds) * 16000, 99);
    const bench::ClipBatch clips = bench::clip_batch(batch, batch_seconds, 100, vellicor::fixtures::test_audio);

    // The products of one pass over T positions of B utterances.
    auto shapes_for = [&](int64_t T) {
        // The first block maps the input width to 3 * D, and the other L blocks map D to 3 * D.
        // With 50 + 20 blocks L is 69, so the products that all blocks share count L + 1 = 70.
        const int64_t D = d.d_model, L = int64_t(d.n_blocks) + d.tp_blocks - 1;
        return std::vector<bench::MatmulShape>{{d.d_input(), 3 * D, T, 1}, {D, 3 * D, T, int(L)},
                                               {D, D, T, int(L + 1)},      {D, d.d_ff, T, int(L + 1)},
                                               {d.d_ff, D, T, int(L + 1)}, {D, d.extra_vocab + 14, T, 1}};
    };
    // Windows of 400 samples every 160, then groups of lfr_n rounded up, then 4 more positions. 30
    // s: 479600 / 160 + 1 = 2998 frames, (2998 + 5) / 6 = 500, so 504 positions. 10 s gives 998
    // frames and 171 positions.
    auto positions = [&](int s) { return ((int64_t(s) * 16000 - 400) / 160 + 1 + d.lfr_n - 1) / d.lfr_n + 4; };

    struct Row {
        int threads;
        bench::MinMedian one, many;
        auralith_status st1, st2;
    };
    std::vector<Row> rows;
    for (int n : threads) {
        auralith_session_params sp;
        auralith_session_params_init(&sp);
        sp.n_threads = n;
        auralith_session *s = nullptr;
        if (auralith_session_init(model, &sp, &s) != AURALITH_STATUS_OK) return 1;
        Row r{n, {}, {}, AURALITH_STATUS_OK, AURALITH_STATUS_OK};
        std::vector<double> one, many;
        // Pass 0 runs both workloads untimed, so first-use costs of the new session stay out of
        // the figures. The statuses are overwritten on each pass, so the Row reports the last one.
        for (int k = 0; k < repeat + 1; ++k) {
            double t0 = bench::wall_now();
            r.st1 = auralith_run(s, audio.data(), int(audio.size()), nullptr);
            if (k > 0) one.push_back(bench::wall_now() - t0);
            t0 = bench::wall_now();
            r.st2 = sv::run_batch(s, clips.ptrs.data(), clips.counts.data(), clips.size(), nullptr);
            if (k > 0) many.push_back(bench::wall_now() - t0);
        }
        r.one = bench::min_median(one);
        r.many = bench::min_median(many);
        rows.push_back(r);
        auralith_session_free(s);
    }
    // Must stay ahead of the matmul_gflops calls below: a high-water mark would also take in their
    // matrices.
    const double peak = bench::peak_mib();
    auto flops_of = [](const std::vector<bench::MatmulShape> &shapes) {
        double f = 0;
        // A multiply and an add for each k * m * n. The D x D output product over 504 positions in
        // 70 blocks is 2 * 512 * 512 * 504 * 70, about 18.5 GFLOP.
        for (const bench::MatmulShape &s : shapes) f += 2.0 * double(s.k * s.m) * double(s.n) * s.count;
        return f;
    };
    const auto one_shapes = shapes_for(positions(seconds));
    // The batch counts as one long run of positions: 8 clips of 171 make 1368.
    const auto many_shapes = shapes_for(positions(batch_seconds) * batch);
    for (const Row &r : rows) {
        // The faster of ggml's two weight layouts sets the limit, so the ratio is taken against
        // the stricter figure.
        const double gflops = std::max(bench::matmul_gflops(one_shapes, GGML_TYPE_F16, r.threads, false),
                                       bench::matmul_gflops(one_shapes, GGML_TYPE_F16, r.threads, true));
        const double lim1 = gflops > 0 ? flops_of(one_shapes) / (gflops * 1e9) : 0.0;
        // Reuses the rate measured at the single clip's shapes. Only the operation count differs,
        // here by 1368 / 504, about 2.7 times. A rate of zero gives a limit of 0, which the ratios
        // below test before dividing.
        const double lim2 = gflops > 0 ? flops_of(many_shapes) / (gflops * 1e9) : 0.0;
        std::printf(
            "threads %d: %d s clip RTF %.4f min, %.4f median of %d (status %d); batch of %d x %d s RTF %.4f min, %.4f "
            "median (status %d); ggml F16 mul_mat at the layer shapes %.0f GFLOP/s gives RTF %.4f and %.4f; ratios "
            "%.2f and %.2f\n",
            r.threads, seconds, r.one.min / seconds, r.one.median / seconds, repeat, r.st1, batch, batch_seconds,
            r.many.min / (batch * batch_seconds), r.many.median / (batch * batch_seconds), r.st2, gflops,
            lim1 / seconds, lim2 / (batch * batch_seconds), lim1 > 0 ? r.one.min / lim1 : 0.0,
            lim2 > 0 ? r.many.min / lim2 : 0.0);
    }
    // The front end alone, on the caller's thread: audio seconds per CPU second.
    const auto &m = *static_cast<const sv::SenseVoiceModel *>(model);
    std::vector<double> fe;
    std::vector<float> out;
    for (int k = 0; k < repeat; ++k) {
        // CPU time rather than wall time, so waiting for a core does not count against the
        // filterbank.
        const double c0 = bench::cpu_now();
        auralith::kaldi_fbank(*m.fbank, audio.data(), audio.size(), out);
        fe.push_back(bench::cpu_now() - c0);
    }
    const bench::MinMedian f = bench::min_median(fe);
    std::printf("filterbank: %.0f audio s per CPU s (min time), %.0f (median)\n", seconds / f.min, seconds / f.median);
    // Zeroed first: if stat fails, the size stays 0 and the ratio prints as 0 instead of dividing
    // by it.
    struct stat stt {};
    stat(path.c_str(), &stt);
    std::printf("peak RSS %.0f MiB (process high-water mark after the runs), model file %.0f MiB, ratio %.2f\n", peak,
                double(stt.st_size) / 1048576.0, stt.st_size > 0 ? peak / (double(stt.st_size) / 1048576.0) : 0.0);
    auralith_model_free(model);
    return 0;
}
