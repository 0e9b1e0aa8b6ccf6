// Dictation's own costs: preparing the longest recording, checking the model file's digest, and the time
// from stop to text on a full-size random Cohere model (its decoder rigged to a known text), with and without the load.
// Prints min and median.
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "bench_common.h"
#include "cohere_fixture.h"
#include "speech/download.h"
#include "speech/model.h"
#include "speech/transcribe.h"

namespace fs = std::filesystem;
using namespace vellicor::speech;

namespace {

// Measures three costs in turn: the CPU time to prepare a long recording, the throughput of
// hashing a large file, and the time to transcribe five seconds of audio with a freshly loaded and
// with a cached model. The files live in one temporary directory, where the digest file is deleted
// before the model is written. The model is built in a child process, and the parent waits for it
// before touching the file. Each cost is sampled several times and reduced to a minimum and a
// median.
struct Figures {
    double min, median;
};

// Calls once() the given number of times and sorts the results. There must be at least one run.
// With an even number the median is the upper of the middle two: of 4 runs it is the third
// smallest.
Figures measure(int runs, const std::function<double()> &once) {
    std::vector<double> v;
    for (int i = 0; i < runs; ++i) v.push_back(once());
    std::sort(v.begin(), v.end());
    return {v.front(), v[v.size() / 2]};
}

// Speech-like: bursts of a tone between pauses, at the device's rate and channels.
CapturedAudio recording(double secs, uint32_t rate, uint16_t channels) {
    // A fixed seed gives the same samples on every run.
    std::mt19937 rng(5);
    std::uniform_real_distribution<float> noise(-0.002f, 0.002f);
    CapturedAudio a{{}, rate, channels};
    // 390 s at 48 kHz are 18,720,000 frames, or 37,440,000 interleaved samples in stereo.
    const std::size_t frames = std::size_t(secs * rate);
    a.samples.resize(frames * channels);
    for (std::size_t f = 0; f < frames; ++f) {
        const double t = double(f) / rate;
        // Each second holds 0.6 s of tone and 0.4 s of pause. The noise is drawn for each sample,
        // so pauses are not exact zeros and the channels differ slightly.
        const bool voiced = std::fmod(t, 1.0) < 0.6;
        const float v = voiced ? 0.3f * float(std::sin(2 * M_PI * 220 * t)) : 0.0f;
        for (uint16_t c = 0; c < channels; ++c) a.samples[f * channels + c] = v + noise(rng);
    }
    return a;
}

}  // namespace

int main(int argc, char **argv) {
    const int runs = bench::int_arg(argc, argv, "--runs", 5);
    const int prep_secs = bench::int_arg(argc, argv, "--prep-seconds", 390);
    const int digest_mb = bench::int_arg(argc, argv, "--digest-mb", 0);
    // Zero selects the real model's size. The LL suffix makes the product 64-bit: 4096 MiB would
    // already overflow an int.
    const long long digest_bytes = digest_mb > 0 ? digest_mb * 1048576LL : static_cast<long long>(kModelBytes);
    const int d_model = bench::int_arg(argc, argv, "--d-model", 1024);
    const int enc_layers = bench::int_arg(argc, argv, "--enc-layers", 24);
    const int dec_layers = bench::int_arg(argc, argv, "--dec-layers", 8);

    const CapturedAudio longest = recording(prep_secs, 48000, 2);
    const Figures prep = measure(runs, [&] {
        const double t = bench::cpu_now();
        auto r = prepare_audio(longest);
        if (!std::holds_alternative<Prepared>(r)) std::abort();
        // The elapsed time is taken before r is destroyed, so freeing the prepared audio is not
        // counted.
        return (bench::cpu_now() - t) * 1e3;
    });
    std::printf("prepare %d s at 48 kHz stereo: min %.1f ms, median %.1f ms (target <= 150 ms, one core)\n", prep_secs,
                prep.min, prep.median);

    // mkdtemp writes the final name over the X characters, so this must be a writable array.
    char dir_template[] = "/tmp/bench-dictation-XXXXXX";
    if (!mkdtemp(dir_template)) return 1;
    const fs::path dir = dir_template;
    // Random bytes, written once; the reads then come from the page cache, so this is the hash's own rate.
    {
        std::FILE *f = std::fopen((dir / "digest.bin").c_str(), "wb");
        std::vector<unsigned char> block(1 << 20);
        std::mt19937 rng(9);
        for (auto &b : block) b = static_cast<unsigned char>(rng());
        // The same 1 MiB block is written again and again, and the last write is cut to what
        // remains, so the file has exactly digest_bytes bytes.
        for (long long done = 0; done < digest_bytes; done += static_cast<long long>(block.size()))
            std::fwrite(block.data(), 1,
                        std::size_t(std::min<long long>(static_cast<long long>(block.size()), digest_bytes - done)), f);
        std::fclose(f);
    }
    const Figures digest = measure(runs, [&] {
        std::string error;
        const double t = bench::wall_now();
        sha256_file_hex(dir / "digest.bin", error);
        // This is a rate in units of 10^6 bytes per second, so the minimum is the slowest run
        // here, unlike in the timings.
        return double(digest_bytes) / 1e6 / (bench::wall_now() - t);
    });
    fs::remove(dir / "digest.bin");
    std::printf("SHA-256 of %.2f GB: min %.0f MB/s, median %.0f MB/s (target >= 400 MB/s)\n",
                double(digest_bytes) / 1e9, digest.min, digest.median);

    if (!cpu_supported()) {
        std::printf("stop to text: skipped, the processor lacks AVX2, FMA or F16C\n");
        return 0;
    }
    cohere_test::Dims d;
    d.enc_layers = enc_layers;
    d.d_model = d_model;
    d.enc_heads = 8;
    d.d_ff = 4 * d_model;
    d.conv_kernel = 9;
    d.channels = 256;
    d.pos_emb_max_len = 5000;
    d.dec_layers = dec_layers;
    d.hidden = d_model;
    d.dec_heads = 8;
    d.inner = 4 * d_model;
    d.max_seq_len = 1024;
    // A rigged decoder answers a known text: random weights would stop at their first repetition.
    d.extra_vocab = 0;
    const fs::path model = dir / kModelFileName;
    // Memory used to build the full-size model goes away with the child and does not burden the
    // process being timed.
    const pid_t child = fork();
    if (child == 0) {
        cohere_test::CohereFile f;
        f.exact = false;
        cohere_test::fill_model(f, d, GGML_TYPE_Q4_K, GGML_TYPE_F16, 1234);
        cohere_test::rig_decoder(f, d, cohere_test::endless_script(30));
        // _exit skips the stdio flush; a plain exit could print the parent's still buffered lines
        // a second time.
        _exit(f.write(model.string()) ? 0 : 1);
    }
    int wstatus = 0;
    waitpid(child, &wstatus, 0);
    // A child killed by a signal, for instance when memory runs out, counts as a failure just like
    // a nonzero exit.
    if (!WIFEXITED(wstatus) || WEXITSTATUS(wstatus) != 0) return 1;
    // The installed check wants the model's exact size: pad a smaller file, which the loader ignores.
    if (fs::file_size(model) < built_in_model().bytes) fs::resize_file(model, built_in_model().bytes);

    const CapturedAudio five = recording(5, 48000, 2);
    auto hooks = default_engine_hooks();
    // Idle checks are replaced by a no-op, so none is scheduled between the first and the second
    // transcription.
    hooks.schedule_idle_check = [](std::function<void()>) {};
    std::vector<double> cold, warm;
    for (int i = 0; i < runs; ++i) {
        // A new state in each round makes the first call load the model; the second call reuses
        // the state and finds it cached.
        SpeechState state;
        auto first = run_transcription(state, hooks, five, "en", model);
        if (!std::holds_alternative<TranscriptResult>(first)) {
            std::printf("stop to text: %s\n", std::get<vellicor::CommandError>(first).message.c_str());
            return 1;
        }
        cold.push_back(double(std::get<TranscriptResult>(first).ms));
        auto again = run_transcription(state, hooks, five, "en", model);
        warm.push_back(double(std::get<TranscriptResult>(again).ms));
    }
    std::sort(cold.begin(), cold.end());
    std::sort(warm.begin(), warm.end());
    std::printf(
        "stop to text, 5 s of speech, 30 tokens, %d x %d encoder: with the load min %.0f ms, median %.0f ms; "
        "cached min %.0f ms, median %.0f ms\n",
        enc_layers, d_model, cold.front(), cold[cold.size() / 2], warm.front(), warm[warm.size() / 2]);
    fs::remove_all(dir);
    return 0;
}
