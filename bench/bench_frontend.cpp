// Log-mel front end throughput: seconds of audio per second of CPU time (and
// of wall time) for the power-of-two and the mixed-radix FFT paths, on 1 and
// 8 threads.
//   bench_frontend [--seconds N] [--repeat R]
#include <cmath>
#include <cstdio>
#include <random>
#include <vector>

#include "audio/mel_frontend.h"
#include "bench_common.h"

// Measures how fast log-mel features are computed from synthetic audio, for two FFT sizes and two
// thread counts. One signal is shared by all settings, and each FFT size sets up its front end
// once, outside the timed part. The fastest rounds are turned into seconds of audio per second of
// CPU and of wall time, and a failed computation ends the program with status 1.
int main(int argc, char **argv) {
    const int seconds = bench::int_arg(argc, argv, "--seconds", 60);
    const int repeat = bench::int_arg(argc, argv, "--repeat", 3);
    const int rate = 16000;
    std::vector<float> audio(static_cast<size_t>(seconds) * rate);
    std::mt19937 rng(1);
    std::normal_distribution<float> noise(0.0f, 0.1f);
    // A sine under seeded noise keeps the input nonzero and identical between runs.
    for (size_t i = 0; i < audio.size(); ++i) audio[i] = noise(rng) + 0.3f * std::sin(0.05f * static_cast<float>(i));

    struct Setup {
        const char *name;
        int n_fft, n_mels;
    };
    // 512 is a power of two, while 400 = 16 x 25 also needs factors of 5.
    const Setup setups[] = {{"n_fft=512 (radix-2, double)", 512, 128}, {"n_fft=400 (mixed radix, float)", 400, 80}};
    std::printf("front end: %d s of 16 kHz audio, win 400, hop 160, best of %d\n", seconds, repeat);
    std::printf("%-32s %7s %9s %9s %14s %14s\n", "path", "threads", "wall s", "cpu s", "audio s/cpu s",
                "audio s/wall s");
    for (const Setup &s : setups) {
        auralith::MelConfig cfg;
        cfg.sample_rate = rate;
        cfg.n_mels = s.n_mels;
        cfg.n_fft = s.n_fft;
        cfg.win_length = 400;
        cfg.hop_length = 160;
        cfg.pre_emphasis = 0.97f;
        cfg.f_min = 0.0f;
        cfg.f_max = 8000.0f;
        auralith::MelFrontend fe;
        auralith::mel_frontend_init(fe, cfg);
        for (int threads : {1, 8}) {
            double best_wall = 1e30, best_cpu = 1e30;
            std::vector<float> out;
            int32_t mels = 0, frames = 0;
            for (int r = 0; r < repeat; ++r) {
                const double w0 = bench::wall_now(), c0 = bench::cpu_now();
                if (fe.compute(audio.data(), audio.size(), out, mels, frames, threads, 0) != 0) {
                    std::fprintf(stderr, "compute failed\n");
                    return 1;
                }
                // The two minima are kept separately and may come from different rounds. A best of
                // 0.05 s for 60 s of audio prints as 1200.
                best_wall = std::min(best_wall, bench::wall_now() - w0);
                best_cpu = std::min(best_cpu, bench::cpu_now() - c0);
            }
            std::printf("%-32s %7d %9.4f %9.4f %14.1f %14.1f\n", s.name, threads, best_wall, best_cpu,
                        seconds / best_cpu, seconds / best_wall);
        }
    }
    return 0;
}
