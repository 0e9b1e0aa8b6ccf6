// Streaming speed of the sava family: a random-weight model of a small
// production geometry (20 ms frames, 64 mels, a 256-wide trunk of six Mamba-2
// and two attention layers, F16 matrices) made here at run time, driven
// through its turn table: one session fed a frame a call (a live stream) and
// 64 frames a call, and step_batch over 64 sessions. Prints frames per second
// and beside it what the frames' products cost at ggml's own matrix product
// on the layer shapes, or the weights read at the measured bandwidth when
// that is slower, and the peak memory against the model file.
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
#include "sava_fixture.h"

namespace {

// Fixes the model's size. The turn head gets the same hidden width, feed-forward width and
// attention settings as the VAD head, and shapes() relies on this: it reads the vad_ fields alone
// and doubles the counts. A frame of 320 samples is 20 ms at 16 kHz.
sava_test::Dims geometry() {
    sava_test::Dims d;
    d.n_fft = 400;
    d.hop = 160;
    d.frame = 320;
    d.mels = 64;
    d.hidden = 256;
    d.ffn = 768;
    d.layers = {"mamba", "mamba", "mamba", "attention", "mamba", "mamba", "mamba", "attention"};
    d.expand = 2;
    d.m_head_dim = 64;
    d.state = 64;
    d.groups = 1;
    d.conv_kernel = 4;
    d.attn = {4, 2, 64, 128, true, 1.0f};
    d.vad_hidden = d.turn_hidden = 128;
    d.vad_ffn = d.turn_ffn = 256;
    d.vad_attn = {2, 1, 64, 64, true, 1.0f};
    d.turn_attn = {2, 1, 64, 64, true, 1.0f};
    d.embed = 16;
    d.horizons = {0, 10, 25};
    d.matrix_type = GGML_TYPE_F16;
    return d;
}

// The products of one frame column, the weight [k, m] times n columns.
std::vector<bench::MatmulShape> shapes(const sava_test::Dims &d, int64_t n) {
    const int64_t D = d.hidden, F = d.ffn, di = d.d_inner();
    int mamba = 0, attn = 0;
    // Any layer name other than "mamba" counts as attention; the geometry above gives 6 and 2.
    for (const std::string &k : d.layers) (k == "mamba" ? mamba : attn)++;
    // One query per head, and a key and a value per key/value head, are counted as a single
    // product: (4 + 2 * 2) * 64 = 512 rows.
    const int64_t qkv = int64_t(d.attn.heads + 2 * d.attn.kv_heads) * d.attn.head_dim;
    const int64_t bq = int64_t(d.vad_attn.heads + 2 * d.vad_attn.kv_heads) * d.vad_attn.head_dim;
    const int64_t Dv = d.vad_hidden;
    // Each entry is {k, m, n, count}. Every trunk layer, whichever its kind, has two D to F
    // products and one back, so eight layers give counts of 16 and 8. From the D to Dv entry on,
    // the rows cover both heads together.
    return {{2 * int64_t(d.in_width()), D, n, 1},
            {D, di + d.conv_dim() + d.n_mheads(), n, mamba},
            {di, D, n, mamba},
            {D, qkv, n, attn},
            {int64_t(d.attn.heads) * d.attn.head_dim, D, n, attn},
            {D, F, n, 2 * int(d.layers.size())},
            {F, D, n, int(d.layers.size())},
            {D, Dv, n, 1},
            {D + d.embed, Dv, n, 1},
            {Dv, bq, n, 2},
            {int64_t(d.vad_attn.heads) * d.vad_attn.head_dim, Dv, n, 2},
            {Dv, d.vad_ffn, n, 4},
            {d.vad_ffn, Dv, n, 2}};
}

}  // namespace

int main(int argc, char **argv) {
    bench::quiet_ggml_log();
    const int frames = bench::int_arg(argc, argv, "--frames", 640);
    const int repeat = std::max(1, bench::int_arg(argc, argv, "--repeat", 5));
    const int threads = bench::int_arg(argc, argv, "--threads", 4);
    const int probe_mib = bench::int_arg(argc, argv, "--probe-mib", 256);
    constexpr int kSessions = 64;
    // mkdtemp fills in the X's in place, so this must be a writable array; rmdir needs the
    // resulting name at the end.
    char dir_template[] = "/tmp/bench-sava-XXXXXX";
    if (!mkdtemp(dir_template)) return 1;
    const std::string path = std::string(dir_template) + "/sava.gguf";
    const sava_test::Dims d = geometry();
    {
        sava_test::File f;
        f.exact = false;
        sava_test::fill_model(f, d, 77);
        if (!f.write(path)) return 1;
    }
    auralith_model *model = nullptr;
    if (auralith_model_load_file(path.c_str(), nullptr, &model) != AURALITH_STATUS_OK) return 1;
    const auralith::turn_ops *ops = model->arch->turn;
    const int F = d.frame;
    std::mt19937 rng(5);
    std::normal_distribution<float> nd(0.0f, 0.2f);
    std::vector<float> audio(size_t(frames) * size_t(F));
    for (float &x : audio) x = nd(rng);
    // Sized for the larger of two uses: the single stream writes at its frame index, the batch
    // writes from the start again at each step. The scores are not read.
    std::vector<float> turn(size_t(frames) * kSessions), vad(turn.size());
    // Gives each repeat a fresh session, so no stream state carries over from the last one. The
    // callers make it before they start the clock.
    auto session = [&] {
        std::unique_ptr<auralith_turn_session> s(ops->new_session());
        s->model = model;
        s->n_threads = threads;
        ops->reset(s.get());
        return s;
    };

    struct Row {
        const char *what;
        int frames_per_call, columns, streams;
        bench::MinMedian seconds;  // per frame
    };
    std::vector<Row> rows;
    for (int chunk : {1, 64}) {
        std::vector<double> fps;  // seconds per frame
        for (int r = 0; r < repeat; ++r) {
            auto s = session();
            const double t0 = bench::wall_now();
            for (int at = 0; at < frames; at += chunk) {
                // The last call may be short: 100 frames in chunks of 64 go as 64 and 36.
                const int m = std::min(chunk, frames - at);
                if (ops->step(s.get(), audio.data() + size_t(at) * F, m, turn.data() + at, vad.data() + at)) return 1;
            }
            fps.push_back((bench::wall_now() - t0) / frames);
        }
        // The limit charges a call at least four columns, even when it brings one frame.
        rows.push_back({chunk == 1 ? "one session, 1 frame a call" : "one session, 64 frames a call", chunk,
                        std::max(chunk, 4), 1, bench::min_median(fps)});
    }
    {
        // With 640 frames this is 10 steps of 64 sessions, so the batch handles as many frames in
        // total as the single stream.
        const int steps = std::max(1, frames / kSessions);
        std::vector<double> fps;  // seconds per frame
        for (int r = 0; r < repeat; ++r) {
            std::vector<std::unique_ptr<auralith_turn_session>> owned;
            // Plain pointers for the call; `owned` keeps the sessions alive.
            std::vector<auralith_turn_session *> ss;
            for (int i = 0; i < kSessions; ++i) {
                owned.push_back(session());
                ss.push_back(owned.back().get());
            }
            std::vector<const float *> ptrs(kSessions);
            const double t0 = bench::wall_now();
            for (int k = 0; k < steps; ++k) {
                // Session i starts at frame i and moves on one frame a step, so the streams
                // differ. The modulo matters for short audio: with 50 frames, session 63 starts at
                // frame 13.
                for (int i = 0; i < kSessions; ++i) ptrs[size_t(i)] = audio.data() + size_t((k + i) % frames) * F;
                if (ops->step_batch(ss.data(), kSessions, threads, ptrs.data(), turn.data(), vad.data())) return 1;
            }
            fps.push_back((bench::wall_now() - t0) / (double(steps) * kSessions));
        }
        rows.push_back({"step_batch over 64 sessions", kSessions, kSessions, kSessions, bench::min_median(fps)});
    }
    // Read before the probes below, whose buffers would raise the high-water mark.
    const double peak = bench::peak_mib();

    // Products per column at 64 columns, and the matrices read once per call.
    const std::vector<bench::MatmulShape> s64 = shapes(d, 64);
    double flops = 0, weight_bytes = 0;
    for (const bench::MatmulShape &s : s64) {
        // A multiply and an add per weight and column. The D to F entry gives 2 * 256 * 768 * 64 *
        // 16, about 403 million.
        flops += 2.0 * double(s.k) * double(s.m) * double(s.n) * s.count;
        // Two bytes per F16 weight, without n, because one read of a matrix serves all columns of
        // a call. Another matrix type needs another factor here.
        weight_bytes += 2.0 * double(s.k) * double(s.m) * s.count;  // F16
    }
    const double mm = bench::matmul_gflops(s64, d.matrix_type, threads, false);
    const bench::Bandwidth bw = bench::memory_bandwidth(threads, size_t(probe_mib));
    const double column_s = flops / 64.0 / (mm * 1e9), read_s = weight_bytes / (bw.read_gbs * 1e9);
    std::printf(
        "limit on %d threads: ggml mul_mat %.1f GFLOP/s gives %.1f us per column, %.1f GB/s read gives %.1f us "
        "per call for the matrices\n",
        threads, mm, 1e6 * column_s, bw.read_gbs, 1e6 * read_s);
    for (const Row &r : rows) {
        // The slower of computing and reading bounds a call. If a column took 10 us and the read
        // 100 us, a one-frame call would be bound by the read (40 against 100), a 64-frame call by
        // the products (640).
        const double call_s = std::max(column_s * r.columns, read_s);
        const double limit_fps = double(r.frames_per_call) / call_s, best = 1.0 / r.seconds.min;
        // A frame lasts 0.02 s, so 1000 frames/s is 20x real time; for the batch this is the sum
        // over its 64 streams. The ratio is limit over measured, so 1 means the limit is reached.
        std::printf(
            "%s: %.0f frames/s (fastest of %d runs), %.0f (median); %.0fx real time; limit %.0f frames/s, "
            "ratio %.2f\n",
            r.what, best, repeat, 1.0 / r.seconds.median, best * double(F) / 16000.0, limit_fps, limit_fps / best);
    }
    struct stat st {};
    // The size must be read before the file is removed below.
    stat(path.c_str(), &st);
    std::printf("peak RSS %.0f MiB (process high-water mark), model file %.2f MiB\n", peak,
                double(st.st_size) / 1048576.0);
    // The sessions point at the model, and all of them ended with their blocks above.
    auralith_model_free(model);
    std::remove(path.c_str());
    rmdir(dir_template);
    return 0;
}
