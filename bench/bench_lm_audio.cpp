// Transcription speed of the families whose causal language-model decoder
// reads audio frames in its prompt, one table row per family: random Q4_K
// weights of the real geometry (encoder and decoder layers x width, a
// 151,936-piece vocabulary), made here at run time. For a clip on each
// thread count it prints the real-time factor (min and median), the decode
// rate beside the rate the decoder's bytes allow at the memory bandwidth
// measured in the same run, and a batch of utterances decoded together
// against the same utterances one by one; per family, the encoder's rate
// beside ggml's own product at its layer shapes and the peak resident memory
// of its runs against the model file. Every run goes to its token budget
// (the repetition guard is off). --tiny 1 makes every row small (the smoke).
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "auralith.h"
#include "bench_common.h"
#include "bench_limits.h"
#include "canary_qwen_fixture.h"
#include "funasr_nano_fixture.h"
#include "gguf.h"
#include "model/model.h"
#include "moss_fixture.h"
#include "qwen3_asr_fixture.h"
#include "runtime/log.h"
#include "test_audio.h"
#include "voxtral_fixture.h"

namespace {

struct Sizes {
    int enc_layers, enc_width, dec_layers, dec_width;
    int vocab;
};

// A family's row: its sizes, the writer of its random model, and the
// encoder's frame rate (for the product shapes of its limit).
struct FamilyRow {
    const char *name;
    Sizes full, tiny;
    double enc_ms_per_frame;
    std::function<bool(const std::string &path, const Sizes &s, bool tiny)> write;
};

// The decoder's attention and feed-forward sizes of the Qwen3 decoders these
// families carry: heads of 128 (64 at 1024 and below), half as many KV heads.
template <class Dims>
void set_decoder(Dims &d, const Sizes &s) {
    d.dec_layers = s.dec_layers;
    d.hidden = s.dec_width;
    d.head_dim = s.dec_width > 1024 ? 128 : 64;
    d.dec_heads = s.dec_width / d.head_dim;
    d.kv_heads = std::max(1, d.dec_heads / 2);
    d.intermediate = 3 * s.dec_width;
    d.max_positions = 4096;
}

// A family's random model: its decoder and vocabulary set here, its encoder
// by the caller, then fill(writer, dims) with the quantised values dropped
// as they are made.
template <class Dims, class Fill>
bool write_model(const std::string &path, Dims d, const Sizes &s, int32_t fixture_vocab, Fill fill) {
    set_decoder(d, s);
    d.extra_vocab = s.vocab - fixture_vocab;
    vellicor::fixtures::ModelWriter f;
    f.exact = false;
    f.keep_values = false;
    fill(f, d);
    return f.write(path);
}

bool write_canary_qwen(const std::string &path, const Sizes &s, bool tiny) {
    canary_qwen_test::Dims d;
    d.enc_layers = s.enc_layers, d.d_model = s.enc_width, d.d_ff = 4 * s.enc_width;
    d.enc_heads = tiny ? 2 : 8, d.conv_kernel = 9, d.channels = tiny ? 16 : 256;
    return write_model(path, d, s, canary_qwen_test::vocab(), [](auto &f, const auto &dims) {
        canary_qwen_test::fill_model(f, dims, GGML_TYPE_Q4_K, GGML_TYPE_F16, 1234);
    });
}

bool write_qwen3_asr(const std::string &path, const Sizes &s, bool tiny) {
    qwen3_asr_test::Dims d;
    d.enc_layers = s.enc_layers, d.d_model = s.enc_width, d.ffn = 4 * s.enc_width;
    d.enc_heads = tiny ? 2 : 16, d.mels = 128, d.channels = tiny ? 16 : 480, d.n_window = 50;
    return write_model(path, d, s, qwen3_asr_test::vocab(), [](auto &f, const auto &dims) {
        qwen3_asr_test::fill_model(f, dims, GGML_TYPE_Q4_K, GGML_TYPE_F16, 1234);
    });
}

// Whisper-style encoders over 30-s windows (1,500 positions of 128 mels).
bool write_moss(const std::string &path, const Sizes &s, bool tiny) {
    moss_test::Dims d;
    d.enc_layers = s.enc_layers, d.d_model = s.enc_width, d.ffn = 4 * s.enc_width;
    d.enc_heads = tiny ? 2 : 16, d.mels = tiny ? 16 : 128, d.merge = tiny ? 2 : 4;
    d.window_samples = tiny ? 16000 : 480000;
    return write_model(path, d, s, moss_test::vocab(), [](auto &f, const auto &dims) {
        moss_test::fill_model(f, dims, GGML_TYPE_Q4_K, GGML_TYPE_F16, 1234);
    });
}

bool write_voxtral(const std::string &path, const Sizes &s, bool tiny) {
    voxtral_test::Dims d;
    d.enc_layers = s.enc_layers, d.d_model = s.enc_width, d.ffn = 4 * s.enc_width;
    d.enc_heads = tiny ? 2 : 20, d.mels = tiny ? 16 : 128, d.downsample = tiny ? 5 : 4;
    d.positions = tiny ? 50 : 1500;
    return write_model(path, d, s, voxtral_test::vocab(), [](auto &f, const auto &dims) {
        voxtral_test::fill_model(f, dims, GGML_TYPE_Q4_K, GGML_TYPE_F16, 1234);
    });
}

// The SenseVoice-sized SANM encoder (its 560-wide input rows fit no K
// type) and the adaptor in F16, the decoder in Q4_K.
bool write_funasr_nano(const std::string &path, const Sizes &s, bool tiny) {
    funasr_nano_test::Dims d;
    d.num_mels = 80, d.lfr_m = 7, d.lfr_n = 6, d.kernel = 11;
    d.d_model = s.enc_width, d.enc_heads = 4, d.d_ff = 4 * s.enc_width;
    d.n_blocks = s.enc_layers, d.tp_blocks = tiny ? 1 : 20;
    d.ad_blocks = 2, d.ad_heads = 8, d.pre_ffn = d.block_ffn = 2 * s.dec_width;
    return write_model(path, d, s, funasr_nano_test::vocab(), [](auto &f, const auto &dims) {
        funasr_nano_test::fill_model(f, dims, GGML_TYPE_F16, GGML_TYPE_F32, 1234);
        funasr_nano_test::decoder_of(dims, GGML_TYPE_Q4_K, 1234).write(f);
        funasr_nano_test::set_keys(f, dims);  // the decoder's writer set its own architecture
    });
}

// Bytes of the file's decoder tensors (dec.*): what one decoded token reads,
// its caches aside.
double decoder_bytes(const std::string &path) {
    gguf_init_params p = {true, nullptr};
    gguf_context *g = gguf_init_from_file(path.c_str(), p);
    if (!g) return 0;
    double bytes = 0;
    for (int64_t i = 0; i < gguf_get_n_tensors(g); ++i) {
        if (std::string(gguf_get_tensor_name(g, i)).rfind("dec.", 0) == 0) bytes += double(gguf_get_tensor_size(g, i));
    }
    gguf_free(g);
    return bytes;
}

// The decoded tokens of the last run that reached its budget, from the
// decode's own line ("... output truncated at N tokens ..."); the other
// lines go to stderr as they are.
int g_tokens = 0;
void read_log(int level, const char *text, void *) {
    const char *at = std::strstr(text, "output truncated at ");
    if (at) g_tokens = std::atoi(at + std::strlen("output truncated at "));
    if (level != AURALITH_LOG_DEBUG) std::fprintf(stderr, "%s\n", text);
}

struct ThreadRow {
    int threads = 0;
    bench::MinMedian wall;
    auralith_status status = AURALITH_STATUS_OK;
    double decoder_ms = 0, encoder_ms = 0;  // of the fastest run
    int tokens = 0;                         // of the fastest run
    double batch_s = 0, serial_s = 0;
    auralith_status batch_status = AURALITH_STATUS_OK;
};

}  // namespace

int main(int argc, char **argv) {
    bench::quiet_ggml_log();
    // Every decode goes to its budget; read once, before the first run.
    setenv("AURALITH_NO_REPETITION_GUARD", "1", 1);
    auralith::set_log_callback(&read_log, nullptr);
    const bool tiny = bench::int_arg(argc, argv, "--tiny", 0) != 0;
    const int seconds = bench::int_arg(argc, argv, "--seconds", tiny ? 2 : 30);
    const int batch = bench::int_arg(argc, argv, "--batch", 4);
    const int batch_seconds = bench::int_arg(argc, argv, "--batch-seconds", tiny ? 1 : 10);
    const int repeat = std::max(1, bench::int_arg(argc, argv, "--repeat", tiny ? 1 : 5));
    const std::vector<int> threads =
        bench::int_list(argc, argv, "--threads", tiny ? std::vector<int>{2} : std::vector<int>{1, 4, 8});
    const int probe_mib = bench::int_arg(argc, argv, "--probe-mib", tiny ? 64 : 1536);
    const std::string only = bench::str_arg(argc, argv, "--family", "");
    const std::string keep = bench::str_arg(argc, argv, "--models", "");
    // With --models: make the files there and stop (one family's file made
    // while another runs).
    const bool write_only = bench::int_arg(argc, argv, "--write-only", 0) != 0 && !keep.empty();
    const int top = *std::max_element(threads.begin(), threads.end());

    const int vocab = 151936;
    const std::vector<FamilyRow> rows = {
        {"funasr_nano", {50, 512, 28, 1024, vocab}, {2, 256, 1, 256, 2048}, 60.0, write_funasr_nano},
        {"qwen3_asr", {24, 1024, 28, 2048, vocab}, {1, 256, 1, 256, 2048}, 1000.0 / 13.0, write_qwen3_asr},
        {"canary_qwen", {32, 1024, 28, 2048, vocab}, {1, 256, 1, 256, 2048}, 80.0, write_canary_qwen},
        // MOSS merges encoder frames into a decoder-wide adaptor input, so both stand at one width.
        {"moss", {24, 1536, 28, 1536, vocab}, {1, 256, 1, 256, 2048}, 20.0, write_moss},
        {"voxtral", {32, 1280, 30, 3072, 131072}, {1, 256, 1, 256, 2048}, 20.0, write_voxtral},
    };

    char dir_template[] = "/tmp/bench-lm-audio-XXXXXX";
    if (keep.empty() && !mkdtemp(dir_template)) return 1;
    const std::string dir = keep.empty() ? std::string(dir_template) : keep;
    const std::vector<float> clip = vellicor::fixtures::test_audio(size_t(seconds) * 16000, 99);
    const bench::ClipBatch clips = bench::clip_batch(batch, batch_seconds, 100, vellicor::fixtures::test_audio);

    struct FamilyFigures {
        const FamilyRow *row;
        Sizes s;
        std::vector<ThreadRow> runs;
        double peak = 0, file_mib = 0, dec_bytes = 0;
    };
    std::vector<FamilyFigures> figures;
    bench::ResidentSampler sampler;
    for (const FamilyRow &row : rows) {
        if (!only.empty() && only != row.name) continue;
        const Sizes s = tiny ? row.tiny : row.full;
        const std::string path = dir + "/" + row.name + (tiny ? "-tiny" : "") + ".gguf";
        if (!bench::write_model_first(path, [&](const std::string &to) { return row.write(to, s, tiny); })) {
            std::fprintf(stderr, "bench_lm_audio: could not write the %s model\n", row.name);
            return 1;
        }
        if (write_only) continue;
        FamilyFigures ff{&row, s, {}, 0, 0, decoder_bytes(path)};
        struct stat st {};
        stat(path.c_str(), &st);
        ff.file_mib = double(st.st_size) / 1048576.0;
        const double from = bench::wall_now();
        auralith_model *model = nullptr;
        if (auralith_model_load_file(path.c_str(), nullptr, &model) != AURALITH_STATUS_OK) {
            std::fprintf(stderr, "bench_lm_audio: %s did not load\n", row.name);
            return 1;
        }
        for (int n : threads) {
            auralith_session_params sp;
            auralith_session_params_init(&sp);
            sp.n_threads = n;
            auralith_session *session = nullptr;
            if (auralith_session_init(model, &sp, &session) != AURALITH_STATUS_OK) return 1;
            ThreadRow r;
            r.threads = n;
            std::vector<double> walls;
            double best = 1e30;
            for (int k = 0; k < repeat; ++k) {
                const double t0 = bench::wall_now();
                g_tokens = 0;
                r.status = auralith_run(session, clip.data(), int(clip.size()), nullptr);
                const double wall = bench::wall_now() - t0;
                walls.push_back(wall);
                if (wall < best) {
                    best = wall;
                    auralith_timings t;
                    auralith_timings_init(&t);
                    auralith_session_timings(session, &t);
                    r.decoder_ms = t.decoder_ms;
                    r.tokens = g_tokens;
                    r.encoder_ms = t.encoder_ms;
                }
            }
            r.wall = bench::min_median(walls);
            double t0 = bench::wall_now();
            r.batch_status =
                model->arch->run_batch(session, clips.ptrs.data(), clips.counts.data(), clips.size(), nullptr);
            r.batch_s = bench::wall_now() - t0;
            t0 = bench::wall_now();
            for (int i = 0; i < clips.size(); ++i)
                auralith_run(session, clips.ptrs[size_t(i)], clips.counts[size_t(i)], nullptr);
            r.serial_s = bench::wall_now() - t0;
            ff.runs.push_back(r);
            auralith_session_free(session);
        }
        auralith_model_free(model);
        ff.peak = sampler.peak_mib(from, bench::wall_now());
        figures.push_back(ff);
        if (keep.empty()) std::remove(path.c_str());
    }
    if (keep.empty()) rmdir(dir_template);
    if (write_only) return 0;

    // The limits, measured after every run so that their arrays stay out of the peaks.
    const bench::Bandwidth bw1 = bench::memory_bandwidth(1, size_t(probe_mib));
    const bench::Bandwidth bwn = bench::memory_bandwidth(top, size_t(probe_mib));
    std::printf("memory bandwidth: read %.1f GB/s (1 thread), %.1f GB/s (%d threads)\n", bw1.read_gbs, bwn.read_gbs,
                top);
    std::printf(
        "%d s clip, min / median of %d; decode rate over the decoder's time (its prompt pass included); "
        "limit: the dec.* bytes per token at the read bandwidth; batch of %d x %d s together and one by one\n",
        seconds, repeat, batch, batch_seconds);
    std::printf("%-12s %-15s %3s | %-15s | %6s %7s | %8s %8s %5s | %8s %8s %5s\n", "family", "enc / dec", "thr",
                "RTF min / med", "tokens", "status", "tok/s", "limit", "ratio", "batch s", "serial s", "gain");
    for (const FamilyFigures &ff : figures) {
        char geometry[64];
        std::snprintf(geometry, sizeof geometry, "%dx%d / %dx%d", ff.s.enc_layers, ff.s.enc_width, ff.s.dec_layers,
                      ff.s.dec_width);
        for (const ThreadRow &r : ff.runs) {
            const double tok_s = r.decoder_ms > 0 ? r.tokens / (r.decoder_ms / 1e3) : 0.0;
            const double gbs = r.threads == 1 ? bw1.read_gbs : bwn.read_gbs;
            const double limit = ff.dec_bytes > 0 ? gbs * 1e9 / ff.dec_bytes : 0.0;
            std::printf("%-12s %-15s %3d | %6.3f / %6.3f | %6d %7d | %8.1f %8.1f %5.2f | %8.2f %8.2f %5.2f%s\n",
                        ff.row->name, geometry, r.threads, r.wall.min / seconds, r.wall.median / seconds, r.tokens,
                        int(r.status), tok_s, limit, tok_s > 0 ? limit / tok_s : 0.0, r.batch_s, r.serial_s,
                        r.batch_s > 0 ? r.serial_s / r.batch_s : 0.0,
                        r.batch_status == AURALITH_STATUS_OK ? "" : " (batch failed)");
        }
        // The encoder's weight products over its frames, against ggml's own.
        const int64_t W = ff.s.enc_width,
                      T = std::max<int64_t>(1, int64_t(seconds * 1000.0 / ff.row->enc_ms_per_frame));
        const std::vector<bench::MatmulShape> shapes = {
            {W, W, T, 4 * ff.s.enc_layers}, {W, 4 * W, T, ff.s.enc_layers}, {4 * W, W, T, ff.s.enc_layers}};
        double flops = 0;
        for (const bench::MatmulShape &sh : shapes) flops += 2.0 * double(sh.k * sh.m) * double(sh.n) * sh.count;
        const ggml_type enc_type = std::string(ff.row->name) == "funasr_nano" ? GGML_TYPE_F16 : GGML_TYPE_Q4_K;
        const double mm = std::max(bench::matmul_gflops(shapes, enc_type, top, false),
                                   bench::matmul_gflops(shapes, enc_type, top, true));
        const double enc_ms = ff.runs.empty() ? 0.0 : ff.runs.back().encoder_ms;
        const double enc_gflops = enc_ms > 0 ? flops / (enc_ms * 1e-3) / 1e9 : 0.0;
        std::printf(
            "%-12s encoder, %d threads: %.0f ms, %.0f GFLOP/s in its layer products against ggml's %.0f "
            "(ratio %.2f); peak RSS %.0f MiB over its runs, model file %.0f MiB (ratio %.2f)\n",
            ff.row->name, top, enc_ms, enc_gflops, mm, enc_gflops > 0 ? mm / enc_gflops : 0.0, ff.peak, ff.file_mib,
            ff.file_mib > 0 ? ff.peak / ff.file_mib : 0.0);
    }
    return 0;
}
