// Transcription speed of the MedASR family: a random-weight model of about
// 100 M parameters (17 rotary conformer blocks of 512, F16 matrices) made here
// at run time. Prints, per thread count, the real-time factor of one clip and
// of a padded batch of 8 shorter clips of unequal lengths against the same 8
// run one by one, each beside ggml's own matrix product at the layer shapes, and the
// peak memory against the model file.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "auralith.h"
#include "bench_common.h"
#include "bench_limits.h"
#include "medasr.h"
#include "medasr_fixture.h"
#include "test_audio.h"

namespace med = auralith::medasr;

namespace {

double flops_of(const std::vector<bench::MatmulShape> &shapes) {
    double f = 0;
    for (const bench::MatmulShape &s : shapes) f += 2.0 * double(s.k * s.m) * double(s.n) * s.count;
    // Each inner product of length k takes k multiplications and k additions, hence the factor 2.
    // A shape with k 512, m 2048, n 750 and count 34 comes to 2 x 512 x 2048 x 750 x 34, about
    // 53.5 billion operations.
    return f;
}

}  // namespace

int main(int argc, char **argv) {
    bench::quiet_ggml_log();
    medasr_test::Dims d;
    d.layers = bench::int_arg(argc, argv, "--layers", 17);
    d.hidden = bench::int_arg(argc, argv, "--hidden", 512);
    d.heads = bench::int_arg(argc, argv, "--heads", 8);
    d.intermediate = 4 * d.hidden;
    d.conv_kernel = bench::int_arg(argc, argv, "--kernel", 32);
    d.sub_kernel = 5;
    d.sub_channels = d.hidden;
    d.num_mels = 128;
    d.n_fft = 512;
    d.win_length = 400;
    const int seconds = bench::int_arg(argc, argv, "--seconds", 30);
    const int repeat = std::max(1, bench::int_arg(argc, argv, "--repeat", 5));
    const int batch = std::max(1, bench::int_arg(argc, argv, "--batch", 8));
    const int batch_seconds_max = std::max(1, bench::int_arg(argc, argv, "--batch-seconds", 10));
    const std::vector<int> threads = bench::int_list(argc, argv, "--threads", {1, 4, 8});
    // mkdtemp writes the generated name over the X characters, so this must be a writable array,
    // and the same array later names the directory for rmdir.
    char dir_template[] = "/tmp/bench-medasr-XXXXXX";
    if (!mkdtemp(dir_template)) return 1;
    const std::string path = std::string(dir_template) + "/medasr.gguf";
    // The weights are built inside the callback, which write_model_first runs in a child process,
    // so filling them does not raise the peak memory that this process reports at the end.
    if (!bench::write_model_first(path, [&](const std::string &to) {
            medasr_test::File f;
            f.exact = false;
            medasr_test::fill_model(f, d, GGML_TYPE_F16, GGML_TYPE_F16, 1234);
            return f.write(to);
        })) {
        std::fprintf(stderr, "bench_medasr: could not write the model\n");
        return 1;
    }
    auralith_model *model = nullptr;
    if (auralith_model_load_file(path.c_str(), nullptr, &model) != AURALITH_STATUS_OK) return 1;
    std::printf("medasr: %d x %d, kernel %d, F16 matrices\n", d.layers, d.hidden, d.conv_kernel);

    const std::vector<float> clip = vellicor::fixtures::test_audio(size_t(seconds) * 16000, 99);
    // The batch: from batch_seconds_max down to 60 % of it, unequal so that it pads.
    std::vector<std::vector<float>> clips;
    int64_t batch_samples = 0;
    for (int i = 0; i < batch; ++i) {
        // The integer division 40 * i / (batch - 1) comes first. With 8 clips of at most 10 s,
        // clip 1 loses 40 / 7 = 5 % and has 152000 samples, while clip 7 loses 40 % and has 96000.
        // A batch of one divides by 1 and keeps its full length. Clip 0 is the longest, which the
        // padded shapes below rely on.
        const size_t n = size_t(batch_seconds_max) * 16000 * size_t(100 - 40 * i / std::max(1, batch - 1)) / 100;
        clips.push_back(vellicor::fixtures::test_audio(n, uint32_t(100 + i)));
        batch_samples += int64_t(n);
    }
    // Real audio only, without padding: the default batch holds 64.3 s, although padding it to its
    // longest clip makes 80 s of work.
    const double batch_seconds = double(batch_samples) / 16000.0;
    std::vector<const float *> ptrs;
    std::vector<int> counts;
    // The pointers borrow the buffers inside clips, so clips must stay unchanged until the last
    // batch has run.
    for (const auto &c : clips) ptrs.push_back(c.data()), counts.push_back(int(c.size()));

    const int64_t H = d.hidden, I = d.intermediate, L = d.layers;
    auto frames_of = [&](int64_t samples) {
        // Counts whole analysis windows with no padding at the ends, then lets encoder_frames
        // apply the subsampling. The clip must hold at least win_length samples for the count to
        // mean anything.
        return med::encoder_frames((samples - d.win_length) / d.hop_length + 1, d.sub_kernel);
    };
    // The products of one pass over T encoder frames (the subsampling's
    // convolutions run at 2T and T frames).
    auto shapes_for = [&](int64_t T) {
        // The counts grow with the number of blocks: 17 blocks give 34 products into and 34 out of
        // the feed-forward width, 85 square ones and 17 that double the width. The two subsampling
        // products run once per pass.
        return std::vector<bench::MatmulShape>{{int64_t(d.sub_kernel) * H, H, 2 * T, 1},
                                               {int64_t(d.sub_kernel) * H, H, T, 1},
                                               {H, I, T, int(2 * L)},
                                               {I, H, T, int(2 * L)},
                                               {H, H, T, int(5 * L)},
                                               {H, 2 * H, T, int(L)}};
    };
    const auto one_shapes = shapes_for(frames_of(int64_t(clip.size())));
    // Every clip is charged the frames of the longest one, since padding costs the encoder the
    // same products as speech.
    const auto many_shapes = shapes_for(frames_of(int64_t(clips[0].size())) * batch);

    for (int n : threads) {
        auralith_session_params sp;
        auralith_session_params_init(&sp);
        sp.n_threads = n;
        // Each thread count gets a session of its own, while the model is loaded once and shared
        // by them all.
        auralith_session *s = nullptr;
        if (auralith_session_init(model, &sp, &s) != AURALITH_STATUS_OK) return 1;
        std::vector<double> one, many, serial;
        auralith_status st1 = AURALITH_STATUS_OK, st2 = AURALITH_STATUS_OK, st3 = AURALITH_STATUS_OK;
        // Pass 0 runs everything but records no time, so first-use costs stay out of the figures:
        // a repeat of 5 makes 6 passes and 5 timings. The three measurements alternate within a
        // pass, so a slow spell of the machine does not fall on just one of them.
        for (int k = 0; k < repeat + 1; ++k) {
            double t0 = bench::wall_now();
            // A failing run does not stop the loop and its time is still recorded, so the printed
            // figures have to be read together with their status.
            st1 = auralith_run(s, clip.data(), int(clip.size()), nullptr);
            if (k > 0) one.push_back(bench::wall_now() - t0);
            t0 = bench::wall_now();
            st2 = med::run_batch(s, ptrs.data(), counts.data(), batch, nullptr);
            if (k > 0) many.push_back(bench::wall_now() - t0);
            t0 = bench::wall_now();
            // The serial time covers the whole loop over the clips, to compare with one batch
            // call. st3 keeps the latest nonzero status from any clip or pass, whereas st1 and st2
            // hold that of the last pass.
            for (const auto &c : clips)
                if (auralith_status st = auralith_run(s, c.data(), int(c.size()), nullptr)) st3 = st;
            if (k > 0) serial.push_back(bench::wall_now() - t0);
        }
        auralith_session_free(s);
        const bench::MinMedian o = bench::min_median(one), b = bench::min_median(many), r = bench::min_median(serial);
        // The faster of ggml's default and repacking paths sets the limit. Its rate is measured at
        // the single clip's shapes and reused for the batch.
        const double gflops = std::max(bench::matmul_gflops(one_shapes, GGML_TYPE_F16, n, false),
                                       bench::matmul_gflops(one_shapes, GGML_TYPE_F16, n, true));
        // Seconds the weight products alone would take at that rate. Zero means no rate was
        // measured, and the ratios below then print 0 instead of dividing by it.
        const double lim1 = gflops > 0 ? flops_of(one_shapes) / (gflops * 1e9) : 0.0;
        const double lim2 = gflops > 0 ? flops_of(many_shapes) / (gflops * 1e9) : 0.0;
        std::printf(
            "threads %d: %d s clip RTF %.4f min, %.4f median of %d (status %d); ggml F16 mul_mat at the layer shapes "
            "%.0f GFLOP/s gives RTF %.4f, ratio %.2f\n",
            n, seconds, o.min / seconds, o.median / seconds, repeat, st1, gflops, lim1 / seconds,
            lim1 > 0 ? o.min / lim1 : 0.0);
        // The padded limit is divided by the seconds of real audio, so the padding shows up as a
        // higher real-time factor. A batch / serial value below 1 means that batching pays.
        std::printf(
            "threads %d: padded batch of %d (%.0f s of audio) RTF %.4f min, %.4f median (status %d); the same one by "
            "one RTF %.4f min, %.4f median (status %d); batch / serial %.2f; padded limit RTF %.4f, ratio %.2f\n",
            n, batch, batch_seconds, b.min / batch_seconds, b.median / batch_seconds, st2, r.min / batch_seconds,
            r.median / batch_seconds, st3, r.min > 0 ? b.min / r.min : 0.0, lim2 / batch_seconds,
            lim2 > 0 ? b.min / lim2 : 0.0);
    }
    // This comes before the file is removed, because the path is needed for the comparison. The
    // peak covers all thread counts and the ggml products measured between them.
    bench::print_peak_against_file(bench::peak_mib(), path);
    auralith_model_free(model);
    std::remove(path.c_str());
    // rmdir removes only an empty directory, so the model file has to go first.
    rmdir(dir_template);
    return 0;
}
