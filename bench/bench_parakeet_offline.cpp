// Offline transcription speed of the parakeet family: a random-weight model
// of the 0.6B TDT geometry made here at run time (never stored), one run per
// thread count and matrix type on a synthetic clip. Prints the front-end,
// encoder and decoder times, the real-time factor, the host decoder's share
// and the peak resident memory; then, beside each, the limit measured in the
// same run: the encoder's matrix-product rate against ggml's own at its
// shapes, the peak memory against the model file.
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "auralith.h"
#include "bench_common.h"
#include "bench_limits.h"
#include "bench_parakeet_model.h"
#include "parakeet.h"

namespace {

struct RunFigures {
    auralith_status status = AURALITH_STATUS_OK;
    double wall = 0;
    auralith_timings t{};
    int tokens = 0;
    int t_enc = 0;
    std::string text;
    double start = 0, end = 0;  // wall_now() around the run
};

RunFigures run_once(auralith_model *model, const std::vector<float> &audio, int threads) {
    RunFigures r;
    auralith_session_params sp;
    auralith_session_params_init(&sp);
    sp.n_threads = threads;
    auralith_session *session = nullptr;
    if (auralith_session_init(model, &sp, &session) != AURALITH_STATUS_OK) {
        r.status = AURALITH_STATUS_BACKEND_ERROR;
        return r;
    }
    r.start = bench::wall_now();
    r.status = auralith_run(session, audio.data(), int(audio.size()), nullptr);
    r.end = bench::wall_now();
    r.wall = r.end - r.start;
    auralith_timings_init(&r.t);
    auralith_session_timings(session, &r.t);
    const auto *ps = static_cast<const auralith::parakeet::ParakeetSession *>(session);
    const auto *pm = static_cast<const auralith::parakeet::ParakeetModel *>(model);
    r.tokens = int(ps->emitted.size());
    r.t_enc = pm->hp.d_model > 0 ? int(ps->enc_host.size() / size_t(pm->hp.d_model)) : 0;
    r.text = auralith_result_raw_text(session);
    auralith_session_free(session);
    return r;
}

}  // namespace

int main(int argc, char **argv) {
    bench::quiet_ggml_log();
    parakeet_test::Dims d;
    d.layers = bench::int_arg(argc, argv, "--layers", 24);
    d.d_model = bench::int_arg(argc, argv, "--d-model", 1024);
    d.heads = bench::int_arg(argc, argv, "--heads", 8);
    d.d_ff = bench::int_arg(argc, argv, "--ff", 4 * d.d_model);
    d.conv_kernel = bench::int_arg(argc, argv, "--kernel", 9);
    d.channels = bench::int_arg(argc, argv, "--channels", 256);
    d.num_mels = bench::int_arg(argc, argv, "--mels", 128);
    d.pred_hidden = bench::int_arg(argc, argv, "--pred", 640);
    d.pred_layers = bench::int_arg(argc, argv, "--pred-layers", 2);
    d.joint_hidden = bench::int_arg(argc, argv, "--joint", 640);
    d.extra_vocab = bench::int_arg(argc, argv, "--vocab", 1024) - int(parakeet_test::pieces().size());
    const int seconds = bench::int_arg(argc, argv, "--seconds", 60);
    const std::vector<int> threads = bench::int_list(argc, argv, "--threads", {1, 4, 8});
    const int probe_mib = bench::int_arg(argc, argv, "--probe-mib", 1536);
    const std::string keep = bench::str_arg(argc, argv, "--models", "");
    // Random weights emit the symbol maximum at every frame; a raised blank
    // logit brings the emission rate near a real model's, so that the
    // decoder's share means something (1.25 gives about 0.8 tokens a frame at
    // the default geometry; 0 leaves the weights as drawn).
    const float blank_bias = float(std::atof(bench::str_arg(argc, argv, "--blank-bias", "1.25").c_str()));
    char dir_template[] = "/tmp/bench-parakeet-XXXXXX";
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
        std::snprintf(name, sizeof name, "/parakeet-%s-%d-%d-%d-%d-%d-%d-b%g.gguf", ty.name, d.layers, d.d_model,
                      d.d_ff, d.conv_kernel, d.pred_hidden, d.extra_vocab, blank_bias);
        const std::string path = dir + name;
        if (!bench::write_parakeet_model(path, d, ty.type, blank_bias)) {
            std::fprintf(stderr, "bench_parakeet_offline: could not write the model\n");
            return 1;
        }
        bench::ResidentSampler resident;
        auralith_model *model = nullptr;
        const double t_load = bench::wall_now();
        if (auralith_model_load_file(path.c_str(), nullptr, &model) != AURALITH_STATUS_OK) return 1;
        const double t_loaded = bench::wall_now();
        std::printf(
            "parakeet TDT %s: encoder %d x %d (ff %d, kernel %d), predictor %d x %d, joint %d, vocab %d; "
            "load %.2f s\n",
            ty.name, d.layers, d.d_model, d.d_ff, d.conv_kernel, d.pred_layers, d.pred_hidden, d.joint_hidden,
            int(parakeet_test::pieces().size()) + d.extra_vocab, t_loaded - t_load);
        std::vector<RunFigures> runs;
        for (int n : threads) {
            const RunFigures r = run_once(model, audio, n);
            runs.push_back(r);
            const double total = double(r.t.frontend_ms + r.t.encoder_ms + r.t.decoder_ms);
            std::printf(
                "threads %d: %d s audio in %.2f s, RTF %.4f (front end %.0f ms, encoder %.0f ms, decoder %.0f "
                "ms = %.1f %% of the run, %d tokens over %d frames), status %d, peak RSS %.0f MiB\n",
                n, seconds, r.wall, r.wall / seconds, double(r.t.frontend_ms), double(r.t.encoder_ms),
                double(r.t.decoder_ms), total > 0 ? 100.0 * double(r.t.decoder_ms) / total : 0.0, r.tokens, r.t_enc,
                r.status, bench::peak_mib());
            // The process's high-water mark holds the earlier models' runs too.
            resident.print_run_phases("", n, t_load, t_loaded, r.start, r.end, double(r.t.frontend_ms),
                                      double(r.t.decoder_ms));
        }
        bool same = true;
        for (const RunFigures &r : runs) same = same && r.status == runs.front().status && r.text == runs.front().text;
        std::printf("transcripts at every thread count: %s\n", same ? "identical" : "DIFFERENT");

        // ggml's own product at one layer's shapes (the attention's and the
        // feed-forward's projections, the positional projection over the
        // window's rows).
        const int64_t t_enc = std::max(1, runs.back().t_enc), D = d.d_model, F = d.d_ff;
        const int64_t pos_rows = std::min<int64_t>(2 * t_enc - 1, 767);
        const std::vector<bench::MatmulShape> layer = bench::parakeet_layer_shapes(t_enc, pos_rows, D, F);
        const double mm_plain = bench::matmul_gflops(layer, ty.type, top, false);
        const double mm_repack = bench::matmul_gflops(layer, ty.type, top, true);
        const double mm_best = std::max(mm_plain, mm_repack);
        const double per_layer = bench::parakeet_layer_flops(t_enc, pos_rows, D, F);
        const double enc_flops = per_layer * d.layers;
        const double enc_ms = double(runs.back().t.encoder_ms);
        const double enc_gflops = enc_ms > 0 ? enc_flops / (enc_ms * 1e-3) / 1e9 : 0.0;
        std::printf(
            "encoder, %d threads: %.0f GFLOP/s in its weight products; ggml %s mul_mat at its shapes %.0f "
            "(default) / %.0f (repacking) GFLOP/s; ratio %.2f (target <= 1.5)\n",
            top, enc_gflops, ty.name, mm_plain, mm_repack, enc_gflops > 0 ? mm_best / enc_gflops : 0.0);
        const double peak = bench::peak_mib(), file = bench::file_mib(path);
        const double own = resident.peak_mib(t_load, bench::wall_now());
        std::printf(
            "peak RSS %.0f MiB (process high-water mark), model file %.0f MiB, ratio %.2f; this model's own peak "
            "%.0f MiB, ratio %.2f\n",
            peak, file, file > 0 ? peak / file : 0.0, own, file > 0 ? own / file : 0.0);
        auralith_model_free(model);
        if (keep.empty()) std::remove(path.c_str());
    }
    const bench::Bandwidth bw = bench::memory_bandwidth(top, size_t(probe_mib));
    std::printf(
        "memory bandwidth: read %.1f GB/s (%d threads); targets at 8 threads: RTF <= 0.05, encoder within "
        "1.5x of ggml's product, decoder under 10 %% of the run\n",
        bw.read_gbs, top);
    if (keep.empty()) rmdir(dir_template);
    return 0;
}
