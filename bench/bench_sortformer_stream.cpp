// Streaming diarization speed of the Sortformer family: a random-weight
// model of the 120 M geometry (17 x 512 encoder, 18 x 192 transformer) made
// here at run time, one diarize call per thread count and matrix type on a
// synthetic clip. Prints the time per streaming chunk against the chunk's
// length of audio, and beside it ggml's own matrix product at the shapes of
// one chunk's window, and the peak memory against the model file.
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
#include "sortformer.h"
#include "sortformer_fixture.h"

namespace sf = auralith::sortformer;

// For each matrix type, writes and loads a model, diarizes the same clip once per thread count,
// then times ggml's products at the largest count and compares them with the time per chunk.
// Chunk, speaker cache and FIFO lengths drive both sides: they shape the model and give the window
// width from which the limit is computed. Each diarize call is timed once, with no warm-up, so
// first-use costs are part of its figure. Its status is printed and does not stop the run.
// Sessions point at the model and end before it is freed.
int main(int argc, char **argv) {
    bench::quiet_ggml_log();
    sortformer_test::Dims d;
    d.enc_layers = bench::int_arg(argc, argv, "--layers", 17);
    d.enc_d_model = bench::int_arg(argc, argv, "--d-model", 512);
    d.enc_heads = bench::int_arg(argc, argv, "--heads", 8);
    // Read after --d-model because its default follows that width: 512 gives 2048.
    d.enc_d_ff = bench::int_arg(argc, argv, "--ff", 4 * d.enc_d_model);
    d.conv_kernel = bench::int_arg(argc, argv, "--kernel", 9);
    d.channels = bench::int_arg(argc, argv, "--channels", 256);
    d.num_mels = bench::int_arg(argc, argv, "--mels", 128);
    d.tf_layers = bench::int_arg(argc, argv, "--tf-layers", 18);
    d.tf_d_model = bench::int_arg(argc, argv, "--tf-d-model", 192);
    d.tf_heads = bench::int_arg(argc, argv, "--tf-heads", 8);
    d.tf_d_ff = bench::int_arg(argc, argv, "--tf-ff", 768);
    d.chunk_len = bench::int_arg(argc, argv, "--chunk", 188);
    d.spkcache_len = bench::int_arg(argc, argv, "--spkcache", 188);
    d.fifo_len = bench::int_arg(argc, argv, "--fifo", 188);
    d.update_period = bench::int_arg(argc, argv, "--period", 188);
    const int seconds = bench::int_arg(argc, argv, "--seconds", 90);
    const std::vector<int> threads = bench::int_list(argc, argv, "--threads", {1, 4, 8});
    const std::string keep = bench::str_arg(argc, argv, "--models", "");
    char dir_template[] = "/tmp/bench-sortformer-XXXXXX";
    // mkdtemp fills in the template in place, so dir is built from it only afterwards. With
    // --models no temporary directory is made.
    if (keep.empty() && !mkdtemp(dir_template)) return 1;
    const std::string dir = keep.empty() ? std::string(dir_template) : keep;
    const std::vector<float> audio = parakeet_test::test_audio(size_t(seconds) * 16000, 99);
    const int top = *std::max_element(threads.begin(), threads.end());

    const struct {
        const char *name;
        ggml_type type;
    } types[] = {{"F16", GGML_TYPE_F16}, {"Q8_0", GGML_TYPE_Q8_0}};
    for (const auto &ty : types) {
        char name[160];
        // Type, depths and widths go into the name, as in /sortformer-F16-17-512-18-192.gguf, so
        // models that differ in these stay apart in a kept directory. The leading slash joins it
        // to dir.
        std::snprintf(name, sizeof name, "/sortformer-%s-%d-%d-%d-%d.gguf", ty.name, d.enc_layers, d.enc_d_model,
                      d.tf_layers, d.tf_d_model);
        const std::string path = dir + name;
        if (!bench::write_model_first(path, [&](const std::string &to) {
                sortformer_test::File f;
                f.exact = false;
                sortformer_test::fill_model(f, d, 1234, ty.type);
                return f.write(to);
            })) {
            std::fprintf(stderr, "bench_sortformer_stream: could not write the model\n");
            return 1;
        }
        auralith_model *model = nullptr;
        const double t_load = bench::wall_now();
        if (auralith_model_load_file(path.c_str(), nullptr, &model) != AURALITH_STATUS_OK) return 1;
        std::printf(
            "sortformer %s: encoder %d x %d (ff %d, kernel %d), transformer %d x %d, %d speakers; load %.2f s\n",
            ty.name, d.enc_layers, d.enc_d_model, d.enc_d_ff, d.conv_kernel, d.tf_layers, d.tf_d_model, d.speakers,
            bench::wall_now() - t_load);
        const auralith::diarize_ops *ops = model->arch->diarize;
        // Chunks of chunk_len output frames, each 8 mel frames of 10 ms.
        const double chunk_s = d.chunk_len * 8 * 0.01;
        // Rounded up, since a last partial chunk is still a chunk. 90 s is 9000 mel frames and a
        // chunk is 8 * 188 = 1504, so (9000 + 1503) / 1504 = 6 chunks of 15.04 s.
        const int chunks = int((seconds * 100 + 8 * d.chunk_len - 1) / (8 * d.chunk_len));
        double per_chunk_top = 0;
        for (int n : threads) {
            // Owned by one pass of the loop, so it is destroyed before auralith_model_free below.
            std::unique_ptr<auralith_diarize_session> s(ops->new_session());
            s->model = model;
            s->n_threads = n;
            auralith::DiarizeResult r;
            const double t0 = bench::wall_now();
            const auralith_status st = ops->diarize(s.get(), audio.data(), int(audio.size()), nullptr, &r);
            const double wall = bench::wall_now() - t0;
            // The session's own timer, in microseconds, covers the streaming pass; wall covers the
            // whole diarize call. The time per chunk is taken from the former.
            const double stream_s = double(s->t_encoder_us) * 1e-6;
            // Overwritten for each thread count, so the summary after the loop uses the last one
            // listed, 8 by default.
            per_chunk_top = stream_s / chunks;
            std::printf(
                "threads %d: %d s audio in %.2f s (streaming pass %.2f s), %d chunks: %.1f ms per chunk of %.2f s "
                "audio (%.4f of real time), %d frames, status %d, peak RSS %.0f MiB\n",
                n, seconds, wall, stream_s, chunks, 1e3 * per_chunk_top, chunk_s, per_chunk_top / chunk_s, r.n_frames,
                st, bench::peak_mib());
        }
        // ggml's own product at the shapes of a full window (speaker cache,
        // FIFO and chunk) in one encoder layer and one transformer layer.
        const int64_t W = d.spkcache_len + d.fifo_len + d.chunk_len + 2, E = d.enc_d_model, F = d.enc_d_ff,
                      D = d.tf_d_model, G = d.tf_d_ff;
        // Attention takes the four E x E products and the one over the 2 * W - 1 relative offsets.
        // The two feed-forward halves take E x F and F x E twice, and the convolution module the
        // last two. With the defaults W is 3 * 188 + 2 = 566.
        const std::vector<bench::MatmulShape> shapes = {{E, E, W, 4}, {E, E, 2 * W - 1, 1}, {E, F, W, 2},
                                                        {F, E, W, 2}, {E, 2 * E, W, 1},     {E, E, W, 1}};
        // The better of the two weight layouts. This rate, measured at the encoder's shapes, is
        // applied to the transformer's operations as well.
        const double mm = std::max(bench::matmul_gflops(shapes, ty.type, top, false),
                                   bench::matmul_gflops(shapes, ty.type, top, true));
        // Must agree with the shapes above: 4 + 3 products of E x E and 4 of E x F over W rows,
        // plus one over 2 * W - 1. The defaults give about 126 GFLOP for 17 layers.
        const double enc_flops =
            d.enc_layers * (2.0 * W * (4.0 * E * E + 4.0 * E * F + 3.0 * E * E) + 2.0 * (2 * W - 1) * E * E);
        // Four D x D attention products and two D x G feed-forward ones in each layer, about 9
        // GFLOP by default. At 500 GFLOP/s both stacks together would take about 270 ms a chunk.
        const double tf_flops = d.tf_layers * 2.0 * W * (4.0 * D * D + 2.0 * D * G);
        const double limit_s = (enc_flops + tf_flops) / (mm * 1e9);
        std::printf(
            "per chunk at %d threads: %.1f ms; ggml %s mul_mat at the window's shapes %.0f GFLOP/s gives %.1f ms for "
            "the window's weight products; ratio %.2f\n",
            top, 1e3 * per_chunk_top, ty.name, mm, 1e3 * limit_s, limit_s > 0 ? per_chunk_top / limit_s : 0.0);
        struct stat stt {};
        stat(path.c_str(), &stt);
        // The mark covers the process so far, including the products just timed and, for Q8_0, the
        // F16 pass before it.
        const double peak = bench::peak_mib();
        std::printf("peak RSS %.0f MiB (process high-water mark), model file %.0f MiB, ratio %.2f\n", peak,
                    double(stt.st_size) / 1048576.0, stt.st_size > 0 ? peak / (double(stt.st_size) / 1048576.0) : 0.0);
        auralith_model_free(model);
        // Deleted for each type in turn, because the rmdir at the end succeeds only on an empty
        // directory.
        if (keep.empty()) std::remove(path.c_str());
    }
    if (keep.empty()) rmdir(dir_template);
    return 0;
}
