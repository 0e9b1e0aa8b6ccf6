// Transcription speed of the cohere family: a random-weight model made here
// at run time (never stored), one run per thread count on a synthetic clip.
// Prints the real-time factor (processing time / audio time), the stage
// times, the tokens decoded and the process's peak resident memory.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "auralith.h"
#include "bench_common.h"
#include "cohere.h"
#include "cohere_fixture.h"

namespace {

std::vector<int> int_list(int argc, char **argv, const char *name, std::vector<int> fallback) {
    for (int i = 1; i + 1 < argc; ++i) {
        if (std::strcmp(argv[i], name) != 0) continue;
        std::vector<int> out;
        for (const char *p = argv[i + 1]; *p;) {
            out.push_back(std::atoi(p));
            while (*p && *p != ',') ++p;
            if (*p == ',') ++p;
        }
        return out;
    }
    return fallback;
}

double peak_mib() {
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    return double(ru.ru_maxrss) / 1024.0;
}

}  // namespace

int main(int argc, char **argv) {
    cohere_test::Dims d;
    d.enc_layers = bench::int_arg(argc, argv, "--enc-layers", 24);
    d.d_model = bench::int_arg(argc, argv, "--d-model", 1024);
    d.enc_heads = bench::int_arg(argc, argv, "--heads", 8);
    d.d_ff = bench::int_arg(argc, argv, "--ff", 4 * d.d_model);
    d.conv_kernel = bench::int_arg(argc, argv, "--kernel", 9);
    d.channels = bench::int_arg(argc, argv, "--channels", 256);
    d.pos_emb_max_len = 5000;
    d.dec_layers = bench::int_arg(argc, argv, "--dec-layers", 8);
    d.hidden = bench::int_arg(argc, argv, "--hidden", d.d_model);
    d.dec_heads = bench::int_arg(argc, argv, "--dec-heads", d.enc_heads);
    d.inner = bench::int_arg(argc, argv, "--inner", 4 * d.hidden);
    d.max_seq_len = 1024;
    d.extra_vocab = bench::int_arg(argc, argv, "--vocab", 16384) - int(cohere_test::pieces().size());
    const int seconds = bench::int_arg(argc, argv, "--seconds", 30);
    const std::vector<int> threads = int_list(argc, argv, "--threads", {1, 4, 8});

    char dir_template[] = "/tmp/bench-cohere-XXXXXX";
    if (!mkdtemp(dir_template)) return 1;
    const std::string path = std::string(dir_template) + "/model.gguf";
    // Made in a child process so that its staging memory stays out of the peak.
    const pid_t child = fork();
    if (child == 0) {
        cohere_test::CohereFile f;
        f.exact = false;
        cohere_test::fill_model(f, d, GGML_TYPE_Q4_K, GGML_TYPE_F16, 1234);
        _exit(f.write(path) ? 0 : 1);
    }
    int wstatus = 0;
    waitpid(child, &wstatus, 0);
    if (!WIFEXITED(wstatus) || WEXITSTATUS(wstatus) != 0) {
        std::fprintf(stderr, "bench_cohere: could not write the model\n");
        return 1;
    }

    auralith_model *model = nullptr;
    const double t_load = bench::wall_now();
    if (auralith_model_load_file(path.c_str(), nullptr, &model) != AURALITH_STATUS_OK) return 1;
    std::printf("cohere Q4_K: encoder %d x %d (ff %d, kernel %d), decoder %d x %d (inner %d), vocab %d; "
                "load %.2f s\n",
                d.enc_layers, d.d_model, d.d_ff, d.conv_kernel, d.dec_layers, d.hidden, d.inner,
                int(cohere_test::pieces().size()) + d.extra_vocab, bench::wall_now() - t_load);
    const std::vector<float> audio = cohere_test::test_audio(size_t(seconds) * 16000, 99);
    for (int n : threads) {
        auralith_session_params sp;
        auralith_session_params_init(&sp);
        sp.n_threads = n;
        auralith_session *session = nullptr;
        if (auralith_session_init(model, &sp, &session) != AURALITH_STATUS_OK) return 1;
        const double t0 = bench::wall_now();
        const auralith_status st = auralith_run(session, audio.data(), int(audio.size()), nullptr);
        const double wall = bench::wall_now() - t0;
        auralith_timings t;
        auralith_timings_init(&t);
        auralith_session_timings(session, &t);
        const auto *cs = static_cast<const auralith::cohere::CohereSession *>(session);
        const int tokens = cs->kv.used - auralith::cohere::kPromptLength + 1;
        std::printf("threads %d: %d s audio in %.2f s, RTF %.3f (front end %.0f ms, encoder %.0f ms, decoder %.0f ms, "
                    "%d tokens, %.1f ms/token), status %d, peak RSS %.0f MiB\n",
                    n, seconds, wall, wall / seconds, double(t.frontend_ms), double(t.encoder_ms),
                    double(t.decoder_ms), tokens, tokens > 0 ? double(t.decoder_ms) / tokens : 0.0, st, peak_mib());
        auralith_session_free(session);
    }
    auralith_model_free(model);
    std::remove(path.c_str());
    rmdir(dir_template);
    return 0;
}
