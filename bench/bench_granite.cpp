// Transcription speed of the Granite families on random-weight models made
// here at run time: Granite Speech at about 2 B (a 16 x 1024 conformer, a
// two-layer Q-Former, a 40 x 2048 decoder, Q4_K matrices) with its decoder
// time per token, Granite 5 CTC at that encoder size (a clip alone and a
// padded batch of eight against the same clips one by one) and the
// non-autoregressive Granite at that encoder size. Each figure is
// printed beside its limit measured in the same run: ggml's matrix product at
// the encoder's shapes and the memory bandwidth over the decoder's weights.
#include <dirent.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "auralith.h"
#include "bench_common.h"
#include "bench_limits.h"
#include "granite_speech.h"
#include "granite_speech5_ctc.h"
#include "granite_speech5_ctc_fixture.h"
#include "granite_speech_fixture.h"
#include "granite_speech_nar_fixture.h"
#include "test_audio.h"

namespace {

using vellicor::fixtures::ModelWriter;

// K-quant rows hold whole blocks of 256: the narrow tensors (input, CTC
// bypass, position tables) stay F16, as quantised releases keep them.
void keep_narrow_rows_f16(ModelWriter &f) {
    // shape[0] is the row length. A Q4_K tensor with rows of 80 leaves 80 % 256 = 80 and turns
    // F16, while rows of 1024 or 2048 stay quantised. The callers run this between fill_model and
    // write, when the tensors exist and the file does not yet hold their types.
    for (vellicor::fixtures::WriterTensor &t : f.tensors())
        if (ggml_is_quantized(t.type) && t.shape[0] % ggml_blck_size(t.type) != 0) t.type = GGML_TYPE_F16;
}

// What time_runs brings back for one thread count. The times are the least and the median over the
// runs, while tokens and prompt are overwritten by each run and so describe the last one.
struct Clock {
    bench::MinMedian ms;
    auralith_status status = AURALITH_STATUS_OK;  // the first run's
    // Granite Speech: decoder time over the steps it ran, min and median.
    double per_token_ms = 0, per_token_median_ms = 0;
    // Cache positions used beyond the prompt; stays 0 for the families timed without the speech
    // flag.
    int tokens = 0;
    int prompt = 0;  // Granite Speech: the prompt's tokens, audio included
    int runs = 0;
    // Each run's status and, for Granite Speech, decoder steps: a random
    // decoder may end on its repetition guard, and that run still counts.
    std::string each;
};

// The defaults go in first and only the thread count is changed. Returns null when the session
// cannot be opened; otherwise the caller owns it and must free it before the model.
auralith_session *open_session(auralith_model *model, int threads) {
    auralith_session_params p;
    auralith_session_params_init(&p);
    p.n_threads = threads;
    auralith_session *s = nullptr;
    return auralith_session_init(model, &p, &s) == AURALITH_STATUS_OK ? s : nullptr;
}

// `repeat` runs of one clip, whatever each one's status; for Granite Speech
// also the decoder's share per step.
Clock time_runs(auralith_model *model, int threads, const std::vector<float> &audio, int repeat, bool speech) {
    Clock out;
    auralith_session *s = open_session(model, threads);
    // With no session nothing is timed: runs stays 0 and the list of statuses stays empty, and the
    // caller still gets an entry for this thread count.
    if (!s) return {{}, AURALITH_STATUS_INVALID_ARGUMENT};
    std::vector<double> ms, per_token;
    for (int r = 0; r < repeat; ++r) {
        // Only auralith_run stands between the two clock readings. The prompt rebuild and the
        // formatting below fall outside the measured time.
        const double t0 = bench::wall_now();
        const auralith_status st = auralith_run(s, audio.data(), int(audio.size()), nullptr);
        ms.push_back(1e3 * (bench::wall_now() - t0));
        if (r == 0) out.status = st;
        char one[48];
        std::snprintf(one, sizeof one, "%s%d", r ? ", " : "", int(st));
        out.each += one;
        // The casts below are unchecked and hold for Granite Speech objects alone, so speech may
        // be true only for a model of that family.
        if (!speech) continue;
        const auto &m = *static_cast<const auralith::granite::GraniteModel *>(model);
        const auto &gs = *static_cast<const auralith::granite::GraniteSession *>(s);
        auralith::granite::GranitePrompt gp;
        // The prompt is built again just to learn its length: text tokens before and after the
        // audio, plus the session's count of audio positions.
        auralith::granite::granite_build_prompt(m, nullptr, 0, gp);
        const int prompt = int(gp.prefix.size() + gp.suffix.size()) + gs.n_audio;
        out.prompt = prompt;
        // With a prompt of 400 and 460 cache positions used, 60 steps were decoded, and a run with
        // status 0 is listed as "0/60".
        out.tokens = gs.kv.used - prompt;
        std::snprintf(one, sizeof one, "/%d", out.tokens);
        out.each += one;
        auralith_timings t;
        auralith_timings_init(&t);
        auralith_session_timings(s, &t);
        // A run without steps has no time per step and is left out, which also avoids dividing by
        // zero. The per-token figures may therefore rest on fewer runs than the clip times.
        if (out.tokens > 0) per_token.push_back(double(t.decoder_ms) / out.tokens);
    }
    out.ms = bench::min_median(ms);
    out.runs = int(ms.size());
    const bench::MinMedian pt = bench::min_median(per_token);
    out.per_token_ms = pt.min;
    out.per_token_median_ms = pt.median;
    // gs and the timings refer to this session, so it is freed only after the last run has been
    // read.
    auralith_session_free(s);
    return out;
}

// The limit of a pass of products: their flops at ggml's best rate here.
double products_limit_ms(const std::vector<bench::MatmulShape> &shapes, ggml_type type, int threads, double *gflops) {
    // A [k, m] by [k, n] product costs a multiply and an add per element, 2 * k * m * n. Weights
    // of 1024 x 1024 over 1500 frames, 16 times, make 50.3 GFLOP, about 101 ms at 500 GFLOP/s. The
    // rate itself goes out through gflops.
    double flops = 0;
    *gflops = 0;
    for (const bench::MatmulShape &s : shapes) {
        // One shape whose rows do not fill whole blocks voids the limit for the entire pass: both
        // the time and the rate come back as 0.
        if (s.k % ggml_blck_size(type) != 0) return 0.0;  // no such rows of this type
        flops += 2.0 * double(s.k * s.m) * double(s.n) * s.count;
    }
    *gflops =
        std::max(bench::matmul_gflops(shapes, type, threads, false), bench::matmul_gflops(shapes, type, threads, true));
    // The better of the plain and the repacking buffer counts. matmul_gflops gives 0 for a buffer
    // it cannot use, so the limit is 0 only when neither ran.
    return *gflops > 0 ? 1e3 * flops / (*gflops * 1e9) : 0.0;
}

// A conformer layer's products over T frames: two feed-forwards, q/kv/out, the pointwise convolutions.
std::vector<bench::MatmulShape> conformer_shapes(int64_t D, int64_t F, int64_t HD, int64_t inner, int64_t T,
                                                 int layers) {
    // Keys and values share one matrix, hence 2 * HD, and the first pointwise convolution puts out
    // 2 * inner. With D 1024, F 4096, HD 1024 and inner 2048 a layer holds 26 * 1024 * 1024
    // weights; 16 layers over 1500 frames cost about 1309 GFLOP. Attention scores and the
    // depthwise convolution are not counted, so the limit leans low.
    return {{D, F, T, 2 * layers}, {F, D, T, 2 * layers},     {D, HD, T, layers},   {D, 2 * HD, T, layers},
            {HD, D, T, layers},    {D, 2 * inner, T, layers}, {inner, D, T, layers}};
}

// A limit of 0 means that none was measured; the ratio is then printed as 0 instead of infinity.
double ratio(double a, double b) { return b > 0 ? a / b : 0.0; }

double file_mib(const std::string &path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0 ? double(st.st_size) / 1048576.0 : 0.0;
}

// Writes the model, times every thread count, reads the peak, and only then measures the limits
// and prints. The return value becomes the child process's exit code: 1 when the model cannot be
// written or loaded, 0 otherwise, whatever status the runs had.
int bench_speech(int argc, char **argv, const std::string &dir, const std::vector<float> &clip, int seconds,
                 const std::vector<int> &threads, int repeat, ggml_type matrix, int probe_mib) {
    granite_speech_test::Dims d;
    d.enc_layers = bench::int_arg(argc, argv, "--enc-layers", 16);
    d.hidden = bench::int_arg(argc, argv, "--hidden", 1024);
    d.heads = bench::int_arg(argc, argv, "--heads", 8);
    // Integer division: 1024 / 8 = 128. The limit below takes the attention width to be the full
    // hidden width, which holds only when heads divides hidden.
    d.head_dim = d.hidden / d.heads;
    d.mels = 80;
    d.ctc = 348;
    d.ff_mult = 4;
    d.kernel = bench::int_arg(argc, argv, "--kernel", 15);
    d.max_pos = 512;
    d.context = 200;
    d.cat = {};
    d.prj_layers = 2;
    d.prj_hidden = d.hidden;
    d.prj_intermediate = 4 * d.hidden;
    d.prj_heads = 16;
    d.window = 15;
    d.downsample = 5;
    d.dec_layers = bench::int_arg(argc, argv, "--dec-layers", 40);
    d.dec_hidden = bench::int_arg(argc, argv, "--dec-hidden", 2048);
    d.intermediate = 4 * d.dec_hidden;
    // Heads are 64 wide, so 2048 gives 32 heads and 8 key/value heads. The lower bound of 1 keeps
    // a small --dec-hidden from ending with no heads.
    d.dec_heads = std::max(1, d.dec_hidden / 64);
    d.kv_heads = std::max(1, d.dec_heads / 4);
    d.dec_head_dim = 64;
    d.max_positions = 4096;
    char name[160];
    std::snprintf(name, sizeof name, "/speech-%d-%d-%d-%d-%d-%s.gguf", d.enc_layers, d.hidden, d.kernel, d.dec_layers,
                  d.dec_hidden, ggml_type_name(matrix));
    const std::string path = dir + name;
    // The writer lives inside the callback, so its tensors are released before the model is
    // loaded. It must write to the path it is handed, not to the final one.
    if (!bench::write_model_first(path, [&](const std::string &to) {
            ModelWriter f;
            f.exact = false;
            granite_speech_test::fill_model(f, d, matrix, GGML_TYPE_F16, 1234);
            keep_narrow_rows_f16(f);
            return f.write(to);
        })) {
        std::fprintf(stderr, "bench_granite: could not write the Granite Speech model\n");
        return 1;
    }
    auralith_model *model = nullptr;
    if (auralith_model_load_file(path.c_str(), nullptr, &model) != AURALITH_STATUS_OK) return 1;
    std::printf("granite_speech: encoder %d x %d, Q-Former %d x %d, decoder %d x %d (%d heads, %d kv), %s matrices\n",
                d.enc_layers, d.hidden, d.prj_layers, d.prj_hidden, d.dec_layers, d.dec_hidden, d.dec_heads, d.kv_heads,
                ggml_type_name(matrix));
    // Per decoder token every weight matrix is read once.
    const int64_t H = d.dec_hidden, I = d.intermediate, KV = int64_t(d.kv_heads) * d.dec_head_dim;
    // Rows of H belong to query and output (2H), key and value (2KV) and the two widening
    // feed-forward matrices (2I); the narrowing one has H rows of I. In Q4_K, 2048 values take
    // 1152 bytes and 8192 take 4608, so 40 layers with KV 512 come to about 1368 MB. Only the
    // layers' matrices are summed, not the vocabulary's.
    const double step_bytes =
        double(d.dec_layers) * (double(ggml_row_size(matrix, H)) * double(2 * H + 2 * KV + 2 * I) +
                                double(ggml_row_size(matrix, I)) * double(H));
    // The limit counts 50 encoder frames per second of audio, so 30 s give T = 1500. The 4 * D
    // passed on must agree with ff_mult above.
    const int64_t T = int64_t(seconds) * 50, D = d.hidden;
    const auto shapes = conformer_shapes(D, 4 * D, D, 2 * D, T, d.enc_layers);
    // The timed runs come first: the limits' own buffers stay out of the peak.
    std::vector<Clock> clocks;
    // clocks[i] belongs to threads[i]; the printing loop pairs them by index alone.
    for (int n : threads) clocks.push_back(time_runs(model, n, clip, repeat, true));
    const double peak = bench::peak_mib();
    for (size_t i = 0; i < threads.size(); ++i) {
        const int n = threads[i];
        const Clock &c = clocks[i];
        double gflops = 0;
        const double enc_limit = products_limit_ms(shapes, matrix, n, &gflops);
        // The probe size is shared by three arrays, so 1024 MiB gives about 341 MiB each, which
        // must stay well above the caches. The best of 3 rounds counts, and only the read rate is
        // used here.
        const bench::Bandwidth bw = bench::memory_bandwidth(n, size_t(probe_mib), 3);
        const double token_limit = 1e3 * step_bytes / (bw.read_gbs * 1e9);
        // The decoder's time per step holds the prompt pass: its products at
        // ggml's rate, shared over the steps, belong in the step's limit.
        const int64_t P = std::max(1, c.prompt), L = d.dec_layers;
        double prefill_gflops = 0;
        // The same matrices as in step_bytes, now applied to P prompt positions at once. P is at
        // least 1, so a run that left no prompt length still gives valid tensor shapes.
        const double prefill_ms =
            products_limit_ms({{H, H, P, int(2 * L)}, {H, KV, P, int(2 * L)}, {H, I, P, int(2 * L)}, {I, H, P, int(L)}},
                              matrix, n, &prefill_gflops);
        // A prompt pass of 300 ms over 60 steps adds 5 ms to each step's limit. Without steps
        // nothing is added.
        const double step_limit = token_limit + (c.tokens > 0 ? prefill_ms / c.tokens : 0.0);
        // The real-time factor is time over audio length: 3000 ms for 30 s is 0.100. The decoder
        // ratios are measured time over limit, so 1 means the limit is reached and larger is
        // slower.
        std::printf(
            "threads %d: %d s clip %.0f ms min, %.0f ms median of %d (RTF %.3f min, %.3f median; status/steps per "
            "run %s); encoder products at ggml %s mul_mat %.0f GFLOP/s: %.0f ms (RTF %.3f); decoder %.1f ms min, "
            "%.1f ms median per step (prefill included), %.0f MB of weights at %.1f GB/s read: %.1f ms, ratio %.2f; "
            "with the %d-token prompt's products (%.0f ms at %.0f GFLOP/s) over the steps: %.1f ms, ratio %.2f\n",
            n, seconds, c.ms.min, c.ms.median, c.runs, c.ms.min / (1e3 * seconds), c.ms.median / (1e3 * seconds),
            c.each.c_str(), ggml_type_name(matrix), gflops, enc_limit, enc_limit / (1e3 * seconds), c.per_token_ms,
            c.per_token_median_ms, step_bytes / 1e6, bw.read_gbs, token_limit, ratio(c.per_token_ms, token_limit),
            c.prompt, prefill_ms, prefill_gflops, step_limit, ratio(c.per_token_ms, step_limit));
    }
    std::printf("granite_speech ");
    bench::print_peak_against_file(peak, path);
    // time_runs has already freed its sessions, which must not outlive the model.
    auralith_model_free(model);
    return 0;
}

// Times the single clip as the other families do, then in one further session per thread count
// alternates a serial pass and a padded batch over the same clips. The limits come last, after the
// peak has been read.
int bench_ctc(int argc, char **argv, const std::string &dir, const std::vector<float> &clip, int seconds,
              const std::vector<int> &threads, int repeat, ggml_type matrix) {
    granite5_ctc_test::Dims d;
    d.layers = bench::int_arg(argc, argv, "--enc-layers", 16);
    d.hidden = bench::int_arg(argc, argv, "--hidden", 1024);
    d.heads = bench::int_arg(argc, argv, "--heads", 8);
    d.head_dim = d.hidden / d.heads;
    d.intermediate = 4 * d.hidden;
    d.kernel = bench::int_arg(argc, argv, "--kernel", 15);
    d.context = 200;
    d.max_pos = 512;
    d.self_cond = d.layers / 2;
    d.subsample = {};
    d.num_mels = 80;
    d.n_fft = 512;
    d.win_length = 400;
    d.hop_length = 160;
    const int batch = bench::int_arg(argc, argv, "--batch", 8);
    const int batch_seconds = bench::int_arg(argc, argv, "--batch-seconds", 10);
    char name[160];
    std::snprintf(name, sizeof name, "/ctc-%d-%d-%d-%s.gguf", d.layers, d.hidden, d.kernel, ggml_type_name(matrix));
    const std::string path = dir + name;
    if (!bench::write_model_first(path, [&](const std::string &to) {
            ModelWriter f;
            f.exact = false;
            granite5_ctc_test::fill_model(f, d, matrix, 1234);
            keep_narrow_rows_f16(f);
            return f.write(to);
        })) {
        std::fprintf(stderr, "bench_granite: could not write the Granite 5 CTC model\n");
        return 1;
    }
    auralith_model *model = nullptr;
    if (auralith_model_load_file(path.c_str(), nullptr, &model) != AURALITH_STATUS_OK) return 1;
    std::printf("granite_speech5_ctc: encoder %d x %d, %s matrices\n", d.layers, d.hidden, ggml_type_name(matrix));
    // Clips of unequal lengths, so that the batch is padded: from half the length to the whole.
    std::vector<std::vector<float>> clips;
    int64_t batch_samples = 0;
    for (int i = 0; i < batch; ++i) {
        // Multiplying before dividing keeps the integer result close. For a batch of 8 at 10 s the
        // first clip has 160000 * 8 / 15 = 85333 samples and the last 160000 * 15 / 15 = 160000. A
        // batch of 1 gets the whole length.
        const size_t n = size_t(batch_seconds) * 16000 * size_t(batch + i) / size_t(2 * batch - 1);
        clips.push_back(vellicor::fixtures::test_audio(n, uint32_t(100 + i)));
        batch_samples += int64_t(n);
    }
    // These pointers look into the buffers of clips, which must not be changed or destroyed while
    // batches run.
    std::vector<const float *> ptrs;
    std::vector<int> counts;
    for (const auto &c : clips) {
        ptrs.push_back(c.data());
        counts.push_back(int(c.size()));
    }
    // Real samples only, without the padding, so the batch and the serial pass are divided by the
    // same length of audio: about 61.3 s at the defaults.
    const double batch_audio_s = double(batch_samples) / 16000.0;
    const int64_t D = d.hidden;
    const auto shapes = conformer_shapes(D, d.intermediate, D, 2 * D, int64_t(seconds) * 50, d.layers);
    // Holds one thread count's measurements until printing, since the limits may be measured only
    // after all the timed runs.
    struct Row {
        Clock c;
        bench::MinMedian one_by_one, padded;
        auralith_status st_serial = AURALITH_STATUS_OK, st_batch = AURALITH_STATUS_OK;
    };
    std::vector<Row> rows;
    for (int n : threads) {
        Row row;
        row.c = time_runs(model, n, clip, repeat, false);
        std::vector<double> serial, batched;
        // References into row, so the failures noted below reach it; row must be copied into rows
        // only after the loop.
        auralith_status &st_serial = row.st_serial, &st_batch = row.st_batch;
        // If no session opens, the timing lists stay empty but the row is still added, keeping
        // rows[i] in step with threads[i].
        if (auralith_session *s = open_session(model, n)) {
            for (int r = 0; r < repeat; ++r) {
                double t0 = bench::wall_now();
                // Any nonzero status is kept and the pass goes on, so st_serial ends as the last
                // failure over all clips and rounds.
                for (const auto &one : clips)
                    if (auralith_status st = auralith_run(s, one.data(), int(one.size()), nullptr)) st_serial = st;
                serial.push_back(1e3 * (bench::wall_now() - t0));
                // Cleared between the two timed spans, so neither pays for it and the batch starts
                // with an empty result list.
                s->batch_results.clear();
                t0 = bench::wall_now();
                if (auralith_status st =
                        auralith::granite5_ctc::run_batch(s, ptrs.data(), counts.data(), batch, nullptr))
                    st_batch = st;
                batched.push_back(1e3 * (bench::wall_now() - t0));
            }
            auralith_session_free(s);
        }
        row.one_by_one = bench::min_median(serial);
        row.padded = bench::min_median(batched);
        rows.push_back(row);
    }
    const double peak = bench::peak_mib();
    for (size_t i = 0; i < threads.size(); ++i) {
        const int n = threads[i];
        const Row &row = rows[i];
        const Clock &c = row.c;
        const bench::MinMedian &one_by_one = row.one_by_one, &padded = row.padded;
        const auralith_status st_serial = row.st_serial, st_batch = row.st_batch;
        double gflops = 0;
        const double limit = products_limit_ms(shapes, matrix, n, &gflops);
        // Batch/serial compares the two fastest passes: 600 ms against 1000 ms prints 0.60, and a
        // value below 1 means that batching pays.
        std::printf(
            "threads %d: %d s clip %.0f ms min, %.0f ms median of %d (RTF %.4f min, %.4f median, status per run %s); "
            "products at ggml %s mul_mat %.0f GFLOP/s: %.0f ms, ratio %.2f; batch of %d (%.0f s of audio, padded to "
            "the longest) %.0f / %.0f ms (RTF %.4f, status %d) against one by one %.0f / %.0f ms (RTF %.4f, status "
            "%d), batch/serial %.2f\n",
            n, seconds, c.ms.min, c.ms.median, c.runs, c.ms.min / (1e3 * seconds), c.ms.median / (1e3 * seconds),
            c.each.c_str(), ggml_type_name(matrix), gflops, limit, ratio(c.ms.min, limit), batch, batch_audio_s,
            padded.min, padded.median, padded.min / (1e3 * batch_audio_s), st_batch, one_by_one.min, one_by_one.median,
            one_by_one.min / (1e3 * batch_audio_s), st_serial, ratio(padded.min, one_by_one.min));
    }
    std::printf("granite_speech5_ctc ");
    bench::print_peak_against_file(peak, path);
    auralith_model_free(model);
    return 0;
}

int bench_nar(int argc, char **argv, const std::string &dir, const std::vector<float> &clip, int seconds,
              const std::vector<int> &threads, int repeat, ggml_type matrix) {
    granite_nar_test::Dims d;
    d.layers = bench::int_arg(argc, argv, "--enc-layers", 16);
    d.hidden = bench::int_arg(argc, argv, "--hidden", 1024);
    d.heads = bench::int_arg(argc, argv, "--heads", 8);
    d.head_dim = d.hidden / d.heads;
    d.ctc_dim = 348;
    d.ff_mult = 4;
    d.kernel = bench::int_arg(argc, argv, "--kernel", 15);
    d.max_pos = 512;
    d.context = 200;
    // For 16 layers this is 4, 8, 12 and -1. The divisions round down, so few layers give repeated
    // entries: 2 layers make 0, 1, 1 and -1.
    d.captures = {d.layers / 4, d.layers / 2, 3 * d.layers / 4, -1};
    d.prj_layers = 2;
    d.prj_hidden = d.hidden;
    d.prj_heads = 16;
    d.block = 15;
    d.downsample = 5;
    // Has its own option because --dec-layers sizes the Granite Speech decoder; when all families
    // run, the two can be set apart. This decoder's width follows --hidden.
    d.dec_layers = bench::int_arg(argc, argv, "--nar-dec-layers", 16);
    d.dec_ff = 4 * d.hidden;
    d.dec_heads = std::max(1, d.hidden / 64);
    d.dec_kv_heads = std::max(1, d.dec_heads / 4);
    d.dec_head_dim = 64;
    d.positions = 4096;
    d.num_mels = 80;
    d.n_fft = 512;
    d.win_length = 400;
    d.hop_length = 160;
    char name[160];
    std::snprintf(name, sizeof name, "/nar-%d-%d-%d-%d-%s.gguf", d.layers, d.hidden, d.kernel, d.dec_layers,
                  ggml_type_name(matrix));
    const std::string path = dir + name;
    if (!bench::write_model_first(path, [&](const std::string &to) {
            ModelWriter f;
            f.exact = false;
            granite_nar_test::fill_model(f, d, matrix, 1234);
            keep_narrow_rows_f16(f);
            return f.write(to);
        })) {
        std::fprintf(stderr, "bench_granite: could not write the non-autoregressive Granite model\n");
        return 1;
    }
    auralith_model *model = nullptr;
    if (auralith_model_load_file(path.c_str(), nullptr, &model) != AURALITH_STATUS_OK) return 1;
    std::printf("granite_speech_nar: encoder %d x %d, decoder %d x %d (one pass), %s matrices\n", d.layers, d.hidden,
                d.dec_layers, d.hidden, ggml_type_name(matrix));
    std::vector<Clock> clocks;
    // The speech flag is off: this decoder makes one pass, so there is no time per step to
    // collect.
    for (int n : threads) clocks.push_back(time_runs(model, n, clip, repeat, false));
    const double peak = bench::peak_mib();
    const int64_t D = d.hidden;
    const auto shapes = conformer_shapes(D, 4 * D, D, 2 * D, int64_t(seconds) * 50, d.layers);
    for (size_t i = 0; i < threads.size(); ++i) {
        const Clock &c = clocks[i];
        double gflops = 0;
        // The limit covers the encoder's products alone, while the time it is compared with is the
        // whole run, decoder included.
        const double limit = products_limit_ms(shapes, matrix, threads[i], &gflops);
        std::printf(
            "threads %d: %d s clip %.0f ms min, %.0f ms median of %d (RTF %.4f min, %.4f median, status per run %s); "
            "encoder products at ggml %s mul_mat %.0f GFLOP/s: %.0f ms, ratio %.2f\n",
            threads[i], seconds, c.ms.min, c.ms.median, c.runs, c.ms.min / (1e3 * seconds),
            c.ms.median / (1e3 * seconds), c.each.c_str(), ggml_type_name(matrix), gflops, limit,
            ratio(c.ms.min, limit));
    }
    std::printf("granite_speech_nar ");
    bench::print_peak_against_file(peak, path);
    auralith_model_free(model);
    return 0;
}

}  // namespace

// Prepares the options, the model directory and one clip, then runs each chosen family in turn in
// a child process and joins their exit codes. The parent alone removes the temporary directory,
// after the last child has ended.
int main(int argc, char **argv) {
    bench::quiet_ggml_log();
    const std::string family = bench::str_arg(argc, argv, "--family", "all");
    const int seconds = bench::int_arg(argc, argv, "--seconds", 30);
    const int repeat = std::max(1, bench::int_arg(argc, argv, "--repeat", 5));
    const std::vector<int> threads = bench::int_list(argc, argv, "--threads", {1, 4, 8});
    // Only the exact word f16 selects F16; any other value means Q4_K.
    const ggml_type matrix =
        bench::str_arg(argc, argv, "--matrix", "q4_k") == std::string("f16") ? GGML_TYPE_F16 : GGML_TYPE_Q4_K;
    // --dir keeps the written models there for later runs; else they go with the run.
    std::string dir = bench::str_arg(argc, argv, "--dir", "");
    const bool keep = !dir.empty();
    // mkdtemp replaces the X characters in place, so this has to be a writable array and not a
    // pointer to a literal.
    char dir_template[] = "/tmp/bench-granite-XXXXXX";
    if (!keep) {
        if (!mkdtemp(dir_template)) return 1;
        dir = dir_template;
    } else {
        // The result is not checked because the directory may well exist already. Only the last
        // path component is created.
        mkdir(dir.c_str(), 0755);
    }
    // Made once before the forks, so the families are timed on the same samples.
    const std::vector<float> clip = vellicor::fixtures::test_audio(size_t(seconds) * 16000, 99);
    const int probe_mib = bench::int_arg(argc, argv, "--probe-mib", 1024);
    // Each family in a process of its own, so that its peak is its own.
    const auto in_child = [](auto run) {
        // Text still buffered at the fork would be copied into the child and printed twice.
        std::fflush(stdout);
        const pid_t child = fork();
        if (child < 0) return 1;
        if (child == 0) {
            const int rc = run();
            std::fflush(stdout);
            // _exit skips the exit handlers and destructors inherited from the parent, and also
            // the flushing of stdio, hence the fflush just before.
            _exit(rc);
        }
        int status = 0;
        // A child ended by a signal, for instance when memory runs out, has no exit code and
        // counts as 1. The wait also keeps families from running side by side and disturbing each
        // other's times.
        return waitpid(child, &status, 0) == child && WIFEXITED(status) ? WEXITSTATUS(status) : 1;
    };
    int rc = 0;
    if (family == "all" || family == "granite_speech")
        rc |=
            in_child([&] { return bench_speech(argc, argv, dir, clip, seconds, threads, repeat, matrix, probe_mib); });
    if (family == "all" || family == "granite_speech5_ctc")
        rc |= in_child([&] { return bench_ctc(argc, argv, dir, clip, seconds, threads, repeat, matrix); });
    if (family == "all" || family == "granite_speech_nar")
        rc |= in_child([&] { return bench_nar(argc, argv, dir, clip, seconds, threads, repeat, matrix); });
    // rmdir takes only an empty directory, so the files go first; skipping names that start with a
    // dot passes over the entries for the directory itself and its parent. A directory given with
    // --dir is left alone.
    if (!keep) {
        if (DIR *dd = opendir(dir.c_str())) {
            while (const dirent *e = readdir(dd))
                if (e->d_name[0] != '.') std::remove((dir + "/" + e->d_name).c_str());
            closedir(dd);
        }
        rmdir(dir.c_str());
    }
    return rc;
}
