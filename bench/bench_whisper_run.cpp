// Transcription speed of the Whisper family on a base-sized random-weight
// model made here at run time (never stored unless --models says where): for
// each weight type, audio length and thread count, several greedy runs
// without fallback, each window decoding a pinned number of tokens (80 unless
// --pin says). Prints the encoder time per window, the decoder time per
// token, the real-time factor (processing time / audio time) as the minimum
// and median of the runs, and the peak resident memory since the model was
// loaded; then, beside them, the limits measured in the same run: the
// decoder's time per token against the bytes one step reads at the measured
// bandwidth, the encoder's weight products against ggml's own matrix product
// at the same shapes. Every model is written before the first timing. For the
// first audio length, the top thread count and the automatic one also run
// beside a CPU-bound load of the bench's own on the remaining processors
// (--busy N processes, 0: none), against their quiet runs.
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "auralith.h"
#include "bench_common.h"
#include "bench_limits.h"
#include "bench_step_nodes.h"
#include "cohere_fixture.h"
#include "runtime/log.h"
#include "runtime/threads.h"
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

// The encoder positions of a 30-s window, and the task prompt before the
// pinned tokens.
constexpr int kPositions = 1500;
constexpr int kPrompt = 4;

// Bytes one decoder step reads, from the sizes alone: every decoder matrix
// and the output head (the token embedding) in `type`, the float32 vectors,
// the cross caches of the window and the self caches at the mean position of
// `tokens`. The caches hold F16 unless the weights are F32.
double step_bytes(const whisper_test::Dims &d, ggml_type type, int tokens) {
    const double D = d.d_model, F = d.ffn, L = d.dec_layers;
    const double row = double(ggml_row_size(type, d.d_model)), ffn_row = double(ggml_row_size(type, d.ffn));
    const double matrices = L * (6.0 * D * row + F * row + D * ffn_row) + double(d.vocab) * row;
    const double vectors = 4.0 * (L * (12.0 * D + F) + 3.0 * D);
    const double elt = type == GGML_TYPE_F32 ? 4.0 : 2.0;
    const double caches = 2.0 * L * D * elt * (kPositions + kPrompt + tokens / 2.0);
    return matrices + vectors + caches;
}

// Weight-product flops of one encoder window: four D x D and the two
// feed-forward products per layer over the window's positions.
double encoder_flops(const whisper_test::Dims &d) {
    const double D = d.d_model, F = d.ffn, T = kPositions;
    return d.enc_layers * 2.0 * T * (4.0 * D * D + 2.0 * D * F);
}

struct Medians {
    double enc_s = 0, tok_ms = 0;
};

}  // namespace

int main(int argc, char **argv) {
    bench::quiet_ggml_log();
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
    bench::step_nodes_arg(argc, argv);

    const int probe_mib = bench::int_arg(argc, argv, "--probe-mib", 1536);
    const std::string keep = bench::str_arg(argc, argv, "--models", "");
    std::vector<ggml_type> types;
    for (ggml_type type : {GGML_TYPE_F16, GGML_TYPE_Q8_0}) {
        if ((only_q8 && type != GGML_TYPE_Q8_0) || (only_f16 && type != GGML_TYPE_F16)) continue;
        types.push_back(type);
    }

    // Every model first, in a child process: the quantisation is no part of
    // a timing, the peak or a profile.
    char dir_template[] = "/tmp/bench-whisper-XXXXXX";
    if (keep.empty() && !mkdtemp(dir_template)) return 1;
    const std::string dir = keep.empty() ? std::string(dir_template) : keep;
    std::map<ggml_type, std::string> paths;
    for (ggml_type type : types) {
        char name[128];
        std::snprintf(name, sizeof name, "/whisper-%d-%d-%d-%s.gguf", d.d_model, d.heads, d.enc_layers,
                      ggml_type_name(type));
        paths[type] = dir + name;
        if (!bench::write_model_first(paths[type], [&](const std::string &to) {
                cohere_test::CohereFile f;
                f.exact = false;
                whisper_test::fill_model(f, d, type, GGML_TYPE_F16, 1);
                return f.write(to);
            })) {
            std::fprintf(stderr, "bench_whisper_run: could not write the %s model\n", ggml_type_name(type));
            return 1;
        }
    }

    std::printf("model: width %d, %d + %d layers, 80 mels, vocabulary %d; %d tokens per window\n", d.d_model,
                d.enc_layers, d.dec_layers, whisper_test::kVocab, pin);
    std::printf("%-5s %4s %3s  %16s  %16s  %14s  %8s\n", "type", "sec", "thr", "enc/window s", "dec/token ms", "rtf",
                "peak MiB");
    // Medians of the first audio length, by type and thread count.
    std::map<std::pair<ggml_type, int>, Medians> figures;
    for (ggml_type type : types) {
        const std::string &path = paths[type];
        auralith_model *model = nullptr;
        if (auralith_model_load_file(path.c_str(), nullptr, &model) != AURALITH_STATUS_OK) return 1;
        if (keep.empty()) unlink(path.c_str());
        reset_peak();
        for (int sec : seconds) {
            const std::vector<float> audio = cohere_test::test_audio(size_t(sec) * 16000);
            // Runs of a session at `t` threads (0: the automatic count), the
            // encoder time per window, decoder time per token and RTF of each.
            const auto timed = [&](int t, std::vector<double> &enc, std::vector<double> &tok,
                                   std::vector<double> &rtf) {
                auralith_session_params sp;
                auralith_session_params_init(&sp);
                sp.n_threads = t;
                auralith_session *s = nullptr;
                if (auralith_session_init(model, &sp, &s) != AURALITH_STATUS_OK) return false;
                static_cast<auralith::whisper::WhisperSession &>(*s).pinned_tokens = pin;
                auralith_run_params p;
                auralith_run_params_init(&p);
                auralith_whisper_run_ext ext;
                auralith_whisper_run_ext_init(&ext);
                ext.temperature_step = 0.0f;  // fallback off
                p.ext = &ext;
                p.language = "en";
                p.timestamps = AURALITH_TIMESTAMPS_NONE;
                bool ok = true;
                for (int r = 0; r < repeat && ok; ++r) {
                    const double t0 = bench::wall_now();
                    ok = auralith_run(s, audio.data(), int(audio.size()), &p) == AURALITH_STATUS_OK;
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
                auralith_session_free(s);
                return ok;
            };
            for (int t : threads) {
                std::vector<double> enc, tok, rtf;
                if (!timed(t, enc, tok, rtf)) return 1;
                std::printf("%-5s %4d %3d  %7.3f / %6.3f  %7.2f / %6.2f  %6.3f / %5.3f  %8.0f\n", ggml_type_name(type),
                            sec, t, *std::min_element(enc.begin(), enc.end()), median(enc),
                            *std::min_element(tok.begin(), tok.end()), median(tok),
                            *std::min_element(rtf.begin(), rtf.end()), median(rtf), bench::peak_mib());
                std::fflush(stdout);
                if (sec == seconds.front()) figures[{type, t}] = {median(enc), median(tok)};
            }
            // The busy machine: the top count and the automatic one beside a
            // CPU-bound load of the bench's own on the remaining processors.
            const int top = *std::max_element(threads.begin(), threads.end());
            const int busy = bench::int_arg(argc, argv, "--busy", std::max(0, auralith::processor_count() - top));
            if (sec != seconds.front() || busy <= 0) continue;
            std::vector<double> e0, k0, quiet, e1, k1, quiet_auto, e2, k2, loaded, e3, k3, loaded_auto;
            if (!timed(top, e0, k0, quiet) || !timed(0, e1, k1, quiet_auto)) return 1;
            int load = 0;
            {
                bench::BusyLoad l(busy);
                load = l.size();
                if (!timed(top, e2, k2, loaded) || !timed(0, e3, k3, loaded_auto)) return 1;
            }
            std::printf(
                "%-5s busy machine, %d s beside %d spinning processes: %d threads RTF %.3f / %.3f (quiet median "
                "%.3f, ratio %.2f); automatic RTF %.3f / %.3f (quiet median %.3f, ratio %.2f)\n",
                ggml_type_name(type), sec, load, top, *std::min_element(loaded.begin(), loaded.end()), median(loaded),
                median(quiet), median(quiet) > 0 ? median(loaded) / median(quiet) : 0.0,
                *std::min_element(loaded_auto.begin(), loaded_auto.end()), median(loaded_auto), median(quiet_auto),
                median(quiet_auto) > 0 ? median(loaded_auto) / median(quiet_auto) : 0.0);
            std::fflush(stdout);
        }
        auralith_model_free(model);
    }
    if (keep.empty()) rmdir(dir_template);

    // The limits, measured now on the same machine state.
    const int top = *std::max_element(threads.begin(), threads.end());
    std::map<int, bench::Bandwidth> bandwidth;
    for (int t : threads) {
        if (t != 1 && t != top) continue;
        bandwidth[t] = bench::memory_bandwidth(t, size_t(probe_mib));
        std::printf("memory bandwidth, %d threads: read %.1f GB/s, triad %.1f GB/s\n", t, bandwidth[t].read_gbs,
                    bandwidth[t].triad_gbs);
    }
    const int64_t D = d.d_model, F = d.ffn, T = kPositions;
    const std::vector<bench::MatmulShape> layer = {{D, D, T, 4}, {D, F, T, 1}, {F, D, T, 1}};
    for (ggml_type type : types) {
        const double mm_plain = bench::matmul_gflops(layer, type, top, false);
        const double mm_repack = bench::matmul_gflops(layer, type, top, true);
        const double mm_best = std::max(mm_plain, mm_repack);
        std::printf(
            "ggml %s mul_mat at one encoder layer's shapes (T %d, %d threads): default buffer %.0f GFLOP/s, "
            "repacking buffer %.0f GFLOP/s\n",
            ggml_type_name(type), kPositions, top, mm_plain, mm_repack);
        const double bytes = step_bytes(d, type, pin);
        for (const auto &[t, bw] : bandwidth) {
            const Medians &m = figures[{type, t}];
            const double limit = bytes / (bw.read_gbs * 1e9) * 1e3;
            std::printf(
                "decoder %s, %d threads: %.2f ms per token, %.1f MB read per token, limit %.2f ms at "
                "%.1f GB/s, ratio %.2f\n",
                ggml_type_name(type), t, m.tok_ms, bytes / 1e6, limit, bw.read_gbs, limit > 0 ? m.tok_ms / limit : 0.0);
        }
        const Medians &m = figures[{type, top}];
        const double enc_gflops = m.enc_s > 0 ? encoder_flops(d) / m.enc_s / 1e9 : 0.0;
        std::printf("encoder %s, %d threads: %.0f GFLOP/s in its weight products, ratio %.2f to ggml's best (%.0f)\n",
                    ggml_type_name(type), top, enc_gflops, enc_gflops > 0 ? mm_best / enc_gflops : 0.0, mm_best);
    }
    return 0;
}
