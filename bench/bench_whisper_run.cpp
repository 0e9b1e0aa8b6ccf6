// Transcription speed of the Whisper family on a base-sized random-weight
// model made here at run time (never stored): for each weight type, audio
// length and thread count, several greedy runs without fallback, each window
// decoding a pinned number of tokens (80 unless --pin says). Prints the
// encoder time per window, the decoder time per token, the real-time factor
// (processing time / audio time) as the minimum and median of the runs, and
// the peak resident memory since the model was loaded.
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "auralith.h"
#include "bench_common.h"
#include "cohere_fixture.h"
#include "runtime/log.h"
#include "whisper.h"
#include "whisper_fixture.h"

namespace {

// Starts the high-water mark afresh, so writing the model file is not counted.
void reset_peak() {
    if (FILE *f = std::fopen("/proc/self/clear_refs", "w")) {
        std::fputs("5", f);
        std::fclose(f);
    }
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0.0 : v[v.size() / 2];
}

}  // namespace

int main(int argc, char **argv) {
    ggml_log_set(
        [](ggml_log_level level, const char *text, void *) {
            if (level >= GGML_LOG_LEVEL_WARN) std::fputs(text, stderr);
        },
        nullptr);
    auralith::set_log_callback(&auralith_log_silent, nullptr);
    whisper_test::Dims d;
    d.d_model = bench::int_arg(argc, argv, "--d-model", 512);
    d.heads = bench::int_arg(argc, argv, "--heads", 8);
    d.ffn = 4 * d.d_model;
    d.enc_layers = d.dec_layers = bench::int_arg(argc, argv, "--layers", 6);
    const std::vector<int> seconds = bench::int_list(argc, argv, "--seconds", {30, 90});
    const std::vector<int> threads = bench::int_list(argc, argv, "--threads", {1, 4, 8});
    const int repeat = bench::int_arg(argc, argv, "--repeat", 5);
    const int pin = bench::int_arg(argc, argv, "--pin", 80);
    const bool only_q8 = bench::int_arg(argc, argv, "--q8-only", 0) != 0;
    const bool only_f16 = bench::int_arg(argc, argv, "--f16-only", 0) != 0;

    char dir_template[] = "/tmp/bench-whisper-XXXXXX";
    if (!mkdtemp(dir_template)) return 1;
    std::printf("model: width %d, %d + %d layers, 80 mels, vocabulary %d; %d tokens per window\n", d.d_model,
                d.enc_layers, d.dec_layers, whisper_test::kVocab, pin);
    std::printf("%-5s %4s %3s  %16s  %16s  %14s  %8s\n", "type", "sec", "thr", "enc/window s", "dec/token ms", "rtf",
                "peak MiB");
    for (ggml_type type : {GGML_TYPE_F16, GGML_TYPE_Q8_0}) {
        if ((only_q8 && type != GGML_TYPE_Q8_0) || (only_f16 && type != GGML_TYPE_F16)) continue;
        const std::string path = std::string(dir_template) + "/model-" + ggml_type_name(type) + ".gguf";
        {
            cohere_test::CohereFile f;
            f.exact = false;
            whisper_test::fill_model(f, d, type, GGML_TYPE_F16, 1);
            if (!f.write(path)) return 1;
        }
        auralith_model *model = nullptr;
        if (auralith_model_load_file(path.c_str(), nullptr, &model) != AURALITH_STATUS_OK) return 1;
        unlink(path.c_str());
        reset_peak();
        for (int sec : seconds) {
            const std::vector<float> audio = cohere_test::test_audio(size_t(sec) * 16000);
            for (int t : threads) {
                auralith_session_params sp;
                auralith_session_params_init(&sp);
                sp.n_threads = t;
                auralith_session *s = nullptr;
                if (auralith_session_init(model, &sp, &s) != AURALITH_STATUS_OK) return 1;
                static_cast<auralith::whisper::WhisperSession &>(*s).pinned_tokens = pin;
                auralith_run_params p;
                auralith_run_params_init(&p);
                auralith_whisper_run_ext ext;
                auralith_whisper_run_ext_init(&ext);
                ext.temperature_step = 0.0f;  // fallback off
                p.ext = &ext;
                p.language = "en";
                p.timestamps = AURALITH_TIMESTAMPS_NONE;
                std::vector<double> enc, tok, rtf;
                for (int r = 0; r < repeat; ++r) {
                    const double t0 = bench::wall_now();
                    if (auralith_run(s, audio.data(), int(audio.size()), &p) != AURALITH_STATUS_OK) return 1;
                    const double wall = bench::wall_now() - t0;
                    const auto &ws = static_cast<const auralith::whisper::WhisperSession &>(*s);
                    using namespace auralith::whisper;
                    const auto &tm = ws.timers;
                    const double enc_us =
                        double(tm[T_ENC_BUILD].total_us + tm[T_ENC_ALLOC].total_us + tm[T_ENC_COMPUTE].total_us);
                    const double dec_us = double(tm[T_PROMPT_COMPUTE].total_us + tm[T_PROMPT_ALLOC].total_us +
                                                 tm[T_STEP_COMPUTE].total_us + tm[T_STEP_ALLOC].total_us +
                                                 tm[T_STEP_BUILD].total_us + tm[T_STEP_CPU].total_us);
                    const int steps = std::max(1, tm[T_STEP_COMPUTE].count + tm[T_PROMPT_COMPUTE].count);
                    enc.push_back(enc_us / 1e6 / std::max(1, tm[T_ENC_COMPUTE].count));
                    tok.push_back(dec_us / 1e3 / steps);
                    rtf.push_back(wall / double(sec));
                }
                std::printf("%-5s %4d %3d  %7.3f / %6.3f  %7.2f / %6.2f  %6.3f / %5.3f  %8.0f\n", ggml_type_name(type),
                            sec, t, *std::min_element(enc.begin(), enc.end()), median(enc),
                            *std::min_element(tok.begin(), tok.end()), median(tok),
                            *std::min_element(rtf.begin(), rtf.end()), median(rtf), bench::peak_mib());
                std::fflush(stdout);
                auralith_session_free(s);
            }
        }
        auralith_model_free(model);
    }
    rmdir(dir_template);
    return 0;
}
