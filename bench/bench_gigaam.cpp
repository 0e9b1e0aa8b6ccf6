// Transcription speed of the GigaAM family: random-weight models of the v3
// geometry (16 rotary conformer layers of 768, F16 matrices) with the CTC and
// the RNN-T head, made here at run time. Prints the real-time factor of a
// clip, of a long clip (windowed) and of a batch of clips on each thread
// count beside ggml's own matrix product at the layer shapes, the front
// end's audio seconds per CPU second, and the peak memory of the runs
// (measured before the limits' own arrays) against the file. The RNN-T
// joint's blank bias is raised so that it wins as a trained joint's mostly
// does: a random joint would emit its full symbol budget at every frame.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "auralith.h"
#include "bench_common.h"
#include "bench_limits.h"
#include "gigaam.h"
#include "gigaam_fixture.h"
#include "test_audio.h"

namespace giga = auralith::gigaam;

namespace {

struct Timed {
    bench::MinMedian ms;
    auralith_status status = AURALITH_STATUS_OK;
};

// One utterance (batch null) or a batch of clips, `repeat` times.
Timed time_runs(auralith_model *model, int threads, const std::vector<float> &audio, int repeat,
                const bench::ClipBatch *batch = nullptr) {
    auralith_session_params p;
    auralith_session_params_init(&p);
    p.n_threads = threads;
    auralith_session *s = nullptr;
    Timed out;
    if (auralith_session_init(model, &p, &s) != AURALITH_STATUS_OK) return {{}, AURALITH_STATUS_INVALID_ARGUMENT};
    std::vector<double> ms;
    for (int r = 0; r < repeat && out.status == AURALITH_STATUS_OK; ++r) {
        const double t0 = bench::wall_now();
        if (batch) {
            out.status = giga::run_batch(s, batch->ptrs.data(), batch->counts.data(), batch->size(), nullptr);
        } else {
            out.status = auralith_run(s, audio.data(), int(audio.size()), nullptr);
        }
        ms.push_back(1e3 * (bench::wall_now() - t0));
    }
    out.ms = bench::min_median(ms);
    auralith_session_free(s);
    return out;
}

}  // namespace

int main(int argc, char **argv) {
    bench::quiet_ggml_log();
    gigaam_test::Dims d;
    d.layers = bench::int_arg(argc, argv, "--layers", 16);
    d.d_model = bench::int_arg(argc, argv, "--d-model", 768);
    d.heads = bench::int_arg(argc, argv, "--heads", 16);
    d.d_ff = 4 * d.d_model;
    d.conv_kernel = 5;
    d.subs_kernel = 5;
    d.num_mels = 64;
    d.pred_hidden = d.joint_hidden = 320;
    d.pred_layers = 1;
    const int seconds = bench::int_arg(argc, argv, "--seconds", 30);
    const int long_seconds = bench::int_arg(argc, argv, "--long-seconds", 300);
    const int repeat = std::max(1, bench::int_arg(argc, argv, "--repeat", 5));
    const std::vector<int> threads = bench::int_list(argc, argv, "--threads", {1, 4, 8});
    const bool with_rnnt = bench::int_arg(argc, argv, "--rnnt", 1) != 0;
    const bool with_ctc = bench::int_arg(argc, argv, "--ctc", 1) != 0;
    const int batch = bench::int_arg(argc, argv, "--batch", 8);
    const int batch_seconds = bench::int_arg(argc, argv, "--batch-seconds", 10);
    char dir_template[] = "/tmp/bench-gigaam-XXXXXX";
    if (!mkdtemp(dir_template)) return 1;
    const std::vector<float> clip = vellicor::fixtures::test_audio(size_t(seconds) * 16000, 99);
    const std::vector<float> long_clip = vellicor::fixtures::test_audio(size_t(long_seconds) * 16000, 7);
    const bench::ClipBatch clips = bench::clip_batch(batch, batch_seconds, 100, vellicor::fixtures::test_audio);
    const int64_t D = d.d_model, F = d.d_ff;
    for (bool ctc : {true, false}) {
        if (!ctc && !with_rnnt) break;
        if (ctc && !with_ctc) continue;
        d.ctc = ctc;
        const std::string path = std::string(dir_template) + (ctc ? "/ctc.gguf" : "/rnnt.gguf");
        if (!bench::write_model_first(path, [&](const std::string &to) {
                gigaam_test::File f;
                f.exact = false;
                gigaam_test::fill_model(f, d, GGML_TYPE_F16, GGML_TYPE_F16, 1234);
                if (!ctc) f.find("joint.out.bias")->values.back() = 1e3f;  // the blank, last
                return f.write(to);
            })) {
            std::fprintf(stderr, "bench_gigaam: could not write the model\n");
            return 1;
        }
        auralith_model *model = nullptr;
        if (auralith_model_load_file(path.c_str(), nullptr, &model) != AURALITH_STATUS_OK) return 1;
        std::printf("gigaam %s: %d x %d, F16 matrices\n", ctc ? "ctc" : "rnnt", d.layers, d.d_model);
        const auto &m = *static_cast<const giga::GigaamModel *>(model);
        struct Row {
            int threads;
            Timed clip, windows, clips;
        };
        std::vector<Row> rows;
        for (int n : threads) {
            rows.push_back({n, time_runs(model, n, clip, repeat), time_runs(model, n, long_clip, std::min(repeat, 2)),
                            time_runs(model, n, clip, repeat, &clips)});
        }
        // The runs' peak, before the limits below allocate their own arrays.
        const double peak = bench::peak_mib();
        const int64_t T = giga::encoder_frames((int64_t(clip.size()) - d.win_length) / d.hop_length + 1);
        const int64_t L = d.layers;
        const std::vector<bench::MatmulShape> shapes = {
            {D, F, T, int(2 * L)}, {F, D, T, int(2 * L)}, {D, D, T, int(5 * L)}, {D, 2 * D, T, int(L)}};
        double flops = 0;
        for (const bench::MatmulShape &s : shapes) flops += 2.0 * double(s.k * s.m) * double(s.n) * s.count;
        for (const Row &r : rows) {
            const Timed &t = r.clip, &l = r.windows, &b = r.clips;
            const double gflops = std::max(bench::matmul_gflops(shapes, GGML_TYPE_F16, r.threads, false),
                                           bench::matmul_gflops(shapes, GGML_TYPE_F16, r.threads, true));
            const double limit_ms = gflops > 0 ? 1e3 * flops / (gflops * 1e9) : 0.0;
            const double batch_limit_ms = limit_ms * batch * batch_seconds / seconds;
            std::printf(
                "threads %d: %d s clip %.0f ms min, %.0f ms median of %d (RTF %.3f, status %d); ggml F16 mul_mat at "
                "the layer shapes %.0f GFLOP/s gives %.0f ms; ratio %.2f; %d s clip (windows) %.0f ms min (RTF "
                "%.3f, status %d); batch of %d x %d s %.0f ms min, %.0f ms median (RTF %.3f, status %d; limit "
                "%.0f ms, ratio %.2f)\n",
                r.threads, seconds, t.ms.min, t.ms.median, repeat, t.ms.min / (1e3 * seconds), t.status, gflops,
                limit_ms, limit_ms > 0 ? t.ms.min / limit_ms : 0.0, long_seconds, l.ms.min,
                l.ms.min / (1e3 * long_seconds), l.status, batch, batch_seconds, b.ms.min, b.ms.median,
                b.ms.min / (1e3 * batch * batch_seconds), b.status, batch_limit_ms,
                batch_limit_ms > 0 ? b.ms.min / batch_limit_ms : 0.0);
        }
        if (ctc) {
            for (int n : {1, 8}) {
                std::vector<float> mel;
                int32_t frames = 0;
                const double c0 = bench::cpu_now(), w0 = bench::wall_now();
                m.fe.compute(long_clip.data(), int64_t(long_clip.size()), mel, frames, n);
                const double cpu = bench::cpu_now() - c0, wall = bench::wall_now() - w0;
                std::printf("front end, %d threads: %d s of audio in %.0f ms wall, %.0f audio s per CPU s\n", n,
                            long_seconds, 1e3 * wall, cpu > 0 ? long_seconds / cpu : 0.0);
            }
        }
        struct stat st {};
        stat(path.c_str(), &st);
        std::printf("peak RSS %.0f MiB (high-water mark of the runs so far), model file %.0f MiB, ratio %.2f\n", peak,
                    double(st.st_size) / 1048576.0, st.st_size > 0 ? peak / (double(st.st_size) / 1048576.0) : 0.0);
        auralith_model_free(model);
        std::remove(path.c_str());
    }
    rmdir(dir_template);
    return 0;
}
