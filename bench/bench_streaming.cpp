// Speed of the streaming families on random-weight models made at run time
// (kept only in a --models directory): Moonshine and streaming Moonshine at
// the tiny and base geometries (6 x 288, 8 x 416), Voxtral realtime at about
// 4 B in Q4_K.
// Per thread count: the real-time factor of one run on the whole clip, and
// for the two streams the time per feed of each piece size and the lag
// between received and committed audio. Beside each figure, its limit
// measured in the same run: ggml's matrix product at the encoder's layer
// shapes, the bytes a decoded token must read at the measured memory
// bandwidth; and the peak memory against the model file. Every figure is the
// min and median over --repeat runs.
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "auralith.h"
#include "bench_common.h"
#include "bench_limits.h"
#include "model/model.h"
#include "moonshine_fixture.h"
#include "moonshine_streaming_fixture.h"
#include "runtime/log.h"
#include "runtime/streaming.h"
#include "test_audio.h"
#include "voxtral_realtime_fixture.h"

namespace {

// One model's geometry as the limits need it: the encoder's layer products
// per frame, the decoder's weight bytes per token.
struct Geometry {
    std::string family, label;
    double frames_per_second = 0;         // encoder frames
    std::vector<bench::MatmulShape> enc;  // one layer's products, n = 1 frame
    int enc_layers = 0;
    double token_bytes = 0;  // weights one decoded token reads
    ggml_type matrix = GGML_TYPE_F16;
    // Decoder steps a second of audio takes where they are fixed by the
    // audio (one a token of it); 0: the result's tokens count.
    double steps_per_second = 0;
};

double bytes_of(ggml_type t, double values) { return values * double(ggml_type_size(t)) / double(ggml_blck_size(t)); }

double shape_flops(const std::vector<bench::MatmulShape> &shapes, int64_t frames) {
    double f = 0;
    for (const bench::MatmulShape &s : shapes) f += 2.0 * double(s.k) * double(s.m) * double(frames) * s.count;
    return f;
}

std::vector<bench::MatmulShape> at_frames(std::vector<bench::MatmulShape> shapes, int64_t frames) {
    for (bench::MatmulShape &s : shapes) s.n = std::max<int64_t>(1, frames);
    return shapes;
}

// Moonshine's decoder layer: self q, k, v, out; cross q and out (the cross
// keys and values are the audio's, made once); the gated feed-forward.
double moonshine_token_bytes(ggml_type t, int layers, int64_t D, int64_t F, int64_t V) {
    return bytes_of(t, double(layers) * (6.0 * D * D + 3.0 * D * F) + double(D) * V);
}

struct Options {
    int seconds, repeat, probe_mib;
    bool keep_models = false;
    std::vector<int> threads, pieces_ms;
};

auralith_session *open_session(auralith_model *model, int threads) {
    auralith_session_params sp;
    auralith_session_params_init(&sp);
    sp.n_threads = threads;
    auralith_session *session = nullptr;
    return auralith_session_init(model, &sp, &session) == AURALITH_STATUS_OK ? session : nullptr;
}

struct Offline {
    double wall = 0, encoder_s = 0, decoder_s = 0;
    int tokens = 0;
    auralith_status status = AURALITH_STATUS_OK;
};

Offline run_offline(auralith_model *model, const std::vector<float> &audio, int threads) {
    Offline r;
    auralith_session *session = open_session(model, threads);
    if (!session) return {0, 0, 0, 0, AURALITH_STATUS_BACKEND_ERROR};
    auralith_run_params p;
    auralith_run_params_init(&p);
    const double t0 = bench::wall_now();
    r.status = auralith_run(session, audio.data(), int(audio.size()), &p);
    r.wall = bench::wall_now() - t0;
    auralith_timings t;
    auralith_timings_init(&t);
    auralith_session_timings(session, &t);
    r.encoder_s = double(t.encoder_ms) * 1e-3;
    r.decoder_s = double(t.decoder_ms) * 1e-3;
    r.tokens = auralith_result_token_count(session);
    auralith_session_free(session);
    return r;
}

struct Streamed {
    std::vector<double> feeds;  // seconds of each feed
    double finish = 0, total = 0;
    double lag_mean_ms = 0;
    int64_t lag_max_ms = 0, lag_final_ms = -1;
    int tokens = 0;
    auralith_status status = AURALITH_STATUS_OK;
};

// The clip in pieces of `piece` samples through the family's stream hooks,
// with its default stream settings. Each update comes right after its feed
// returns, so the time between two updates is one feed's.
Streamed run_stream(auralith_model *model, const std::vector<float> &audio, int threads, int32_t piece) {
    Streamed r;
    auralith_session *session = open_session(model, threads);
    if (!session) {
        r.status = AURALITH_STATUS_BACKEND_ERROR;
        return r;
    }
    double last = bench::wall_now();
    const double start = last;
    double lag_sum = 0;
    r.status = auralith::drive_stream(session, audio.data(), int64_t(audio.size()), {piece}, nullptr, nullptr,
                                      [&](const auralith_stream_update &u, bool final) {
                                          const double now = bench::wall_now();
                                          if (final) {
                                              r.finish = now - last;
                                              r.lag_final_ms = u.pending_ms;
                                          } else {
                                              r.feeds.push_back(now - last);
                                              lag_sum += double(u.pending_ms);
                                              r.lag_max_ms = std::max(r.lag_max_ms, u.pending_ms);
                                          }
                                          last = now;
                                      });
    r.total = bench::wall_now() - start;
    if (!r.feeds.empty()) r.lag_mean_ms = lag_sum / double(r.feeds.size());
    r.tokens = auralith_result_token_count(session);
    auralith_session_free(session);
    return r;
}

double mean_of(const std::vector<double> &v) {
    double s = 0;
    for (double x : v) s += x;
    return v.empty() ? 0.0 : s / double(v.size());
}

double ggml_rate(const std::vector<bench::MatmulShape> &shapes, ggml_type type, int threads, int rounds) {
    return std::max(bench::matmul_gflops(shapes, type, threads, false, rounds),
                    bench::matmul_gflops(shapes, type, threads, true, rounds));
}

// Writes, loads and measures one model; prints its figures.
template <class Write>
bool bench_model(const Geometry &g, const Options &o, bool streams, const std::string &path, Write write) {
    // A model in a kept directory (--models) stays there for the next run.
    const auto drop = [&] {
        if (!o.keep_models) std::remove(path.c_str());
    };
    if (!bench::write_model_first(path, write)) {
        std::fprintf(stderr, "bench_streaming: could not write %s\n", path.c_str());
        return false;
    }
    // Each model's own peak: the kernel's high-water mark starts again here
    // (the earlier models' runs and probes stay out of it).
    if (FILE *f = std::fopen("/proc/self/clear_refs", "w")) {
        std::fputs("5", f);
        std::fclose(f);
    }
    auralith_model *model = nullptr;
    const double t_load = bench::wall_now();
    if (auralith_model_load_file(path.c_str(), nullptr, &model) != AURALITH_STATUS_OK) {
        std::fprintf(stderr, "bench_streaming: could not load %s\n", path.c_str());
        drop();
        return false;
    }
    std::printf("%s %s: load %.2f s\n", g.family.c_str(), g.label.c_str(), bench::wall_now() - t_load);
    const std::vector<float> audio = vellicor::fixtures::test_audio(size_t(o.seconds) * 16000, 99);

    // Every run first, then the peak, then the limits: the probes' memory
    // stays out of the high-water mark.
    struct PerThread {
        int n;
        std::vector<Offline> off;
        std::vector<std::vector<Streamed>> st;  // per piece size, per repeat
    };
    std::vector<PerThread> runs;
    for (int n : o.threads) {
        PerThread pt{n, {}, {}};
        for (int r = 0; r < o.repeat; ++r) pt.off.push_back(run_offline(model, audio, n));
        if (streams) {
            for (int ms : o.pieces_ms) {
                std::vector<Streamed> v;
                for (int r = 0; r < o.repeat; ++r) v.push_back(run_stream(model, audio, n, int32_t(ms) * 16));
                pt.st.push_back(std::move(v));
            }
        }
        runs.push_back(std::move(pt));
    }
    const double peak = bench::peak_mib();
    auralith_model_free(model);

    const int64_t clip_frames = std::max<int64_t>(1, int64_t(std::lround(g.frames_per_second * o.seconds)));
    const double clip_flops = shape_flops(g.enc, clip_frames) * g.enc_layers;
    for (const PerThread &pt : runs) {
        const int n = pt.n;
        const bench::Bandwidth bw = bench::memory_bandwidth(n, size_t(o.probe_mib));
        const double rate = ggml_rate(at_frames(g.enc, clip_frames), g.matrix, n, 3);
        const double token_s = bw.read_gbs > 0 ? g.token_bytes / (bw.read_gbs * 1e9) : 0.0;
        std::vector<double> walls, encs;
        for (const Offline &r : pt.off) {
            walls.push_back(r.wall);
            encs.push_back(r.encoder_s);
        }
        const Offline &first = pt.off.front();
        const bench::MinMedian w = bench::min_median(walls), e = bench::min_median(encs);
        const double enc_limit = rate > 0 ? clip_flops / (rate * 1e9) : 0.0;
        const double steps = g.steps_per_second > 0 ? g.steps_per_second * o.seconds : double(first.tokens);
        const double limit = enc_limit + token_s * steps;
        std::printf(
            "  threads %d, whole clip: %d s, RTF min %.4f median %.4f (%d tokens, status %d); limit RTF %.4f "
            "(encoder products %.3f s at ggml's %.0f GFLOP/s at its shapes, %.0f decoder steps x %.2f ms: %.1f MiB a "
            "token at "
            "%.1f GB/s), ratio %.2f; encoder min %.3f s against %.3f s, ratio %.2f\n",
            n, o.seconds, w.min / o.seconds, w.median / o.seconds, first.tokens, first.status, limit / o.seconds,
            enc_limit, rate, steps, token_s * 1e3, g.token_bytes / 1048576.0, bw.read_gbs,
            limit > 0 ? w.min / limit : 0.0, e.min, enc_limit, enc_limit > 0 ? e.min / enc_limit : 0.0);
        for (size_t i = 0; i < pt.st.size(); ++i) {
            const int ms = o.pieces_ms[i];
            std::vector<double> means, p_max, totals, lags, finals;
            for (const Streamed &s : pt.st[i]) {
                means.push_back(mean_of(s.feeds));
                p_max.push_back(s.feeds.empty() ? 0.0 : *std::max_element(s.feeds.begin(), s.feeds.end()));
                totals.push_back(s.total);
                lags.push_back(s.lag_mean_ms);
                finals.push_back(s.finish);
            }
            const Streamed &s0 = pt.st[i].front();
            // One feed's limit: the encoder's products on the piece's frames,
            // and the decoder's weights read once.
            const int64_t piece_frames = std::max<int64_t>(1, int64_t(std::lround(g.frames_per_second * ms / 1e3)));
            const double piece_rate = ggml_rate(at_frames(g.enc, piece_frames), g.matrix, n, 20);
            const double piece_enc =
                piece_rate > 0 ? shape_flops(g.enc, piece_frames) * g.enc_layers / (piece_rate * 1e9) : 0.0;
            const double piece_steps = g.steps_per_second > 0 ? g.steps_per_second * ms / 1e3 : 1.0;
            const double feed_limit = piece_enc + token_s * piece_steps;
            const bench::MinMedian fm = bench::min_median(means), fx = bench::min_median(p_max),
                                   tt = bench::min_median(totals), lg = bench::min_median(lags),
                                   fi = bench::min_median(finals);
            std::printf(
                "  threads %d, stream of %d-ms pieces: %zu feeds, per feed mean min %.1f median %.1f ms (max min %.1f "
                "median %.1f ms); limit %.1f ms (encoder products on %lld frames %.1f ms, a step's weights %.1f ms), "
                "ratio %.2f (%.0f steps a feed); finish min %.1f ms; lag received-committed mean min %.0f median %.0f "
                "ms, max %lld ms, "
                "after finish %lld ms; streamed total min %.2f s (RTF %.4f) against the whole clip's %.2f s; "
                "%d tokens, status %d\n",
                n, ms, s0.feeds.size(), fm.min * 1e3, fm.median * 1e3, fx.min * 1e3, fx.median * 1e3, feed_limit * 1e3,
                (long long)piece_frames, piece_enc * 1e3, token_s * 1e3, feed_limit > 0 ? fm.min / feed_limit : 0.0,
                piece_steps, fi.min * 1e3, lg.min, lg.median, (long long)s0.lag_max_ms, (long long)s0.lag_final_ms,
                tt.min, tt.min / o.seconds, w.min, s0.tokens, s0.status);
        }
    }
    bench::print_peak_against_file(peak, path);
    drop();
    return true;
}

}  // namespace

int main(int argc, char **argv) {
    bench::quiet_ggml_log();
    // Random weights hit the decoders' budget and repetition notes on every run.
    auralith::set_log_callback(&auralith_log_silent, nullptr);
    Options o;
    o.seconds = bench::int_arg(argc, argv, "--seconds", 30);
    o.repeat = std::max(1, bench::int_arg(argc, argv, "--repeat", 5));
    o.probe_mib = bench::int_arg(argc, argv, "--probe-mib", 1536);
    o.threads = bench::int_list(argc, argv, "--threads", {1, 4, 8});
    o.pieces_ms = bench::int_list(argc, argv, "--pieces-ms", {240, 1000});
    const std::string family = bench::str_arg(argc, argv, "--family", "all");
    // Moonshine sizes as layers x width; the default tiny and base.
    const std::vector<int> layers = bench::int_list(argc, argv, "--layers", {6, 8});
    const std::vector<int> widths = bench::int_list(argc, argv, "--d-model", {288, 416});
    const int heads = bench::int_arg(argc, argv, "--heads", 8);
    const std::string type_name = bench::str_arg(argc, argv, "--type", "F16");
    const ggml_type matrix = type_name == "Q8_0" ? GGML_TYPE_Q8_0 : type_name == "F32" ? GGML_TYPE_F32 : GGML_TYPE_F16;
    char dir_template[] = "/tmp/bench-streaming-XXXXXX";
    const std::string keep = bench::str_arg(argc, argv, "--models", "");
    if (keep.empty() && !mkdtemp(dir_template)) return 1;
    const std::string dir = keep.empty() ? std::string(dir_template) : keep;
    o.keep_models = !keep.empty();
    const auto want = [&](const char *f) { return family == "all" || family == f; };
    bool ok = true;
    const int64_t V = int64_t(moonshine_test::pieces().size());

    for (size_t i = 0; i < std::min(layers.size(), widths.size()); ++i) {
        const int L = layers[i], D = widths[i], F = 4 * D;
        char label[128];
        std::snprintf(label, sizeof label, "%d x %d %s (ffn %d, heads %d)", L, D, type_name.c_str(), F, heads);
        // Named by their geometry: a kept directory holds each size apart.
        const std::string size =
            "-" + std::to_string(L) + "-" + std::to_string(D) + "-" + std::to_string(heads) + "-" + type_name + ".gguf";
        if (want("moonshine")) {
            moonshine_test::Dims d;
            d.d_model = D;
            d.enc_layers = d.dec_layers = L;
            d.enc_heads = d.dec_heads = heads;
            d.enc_ffn = d.dec_ffn = F;
            d.max_positions = 512;
            d.c1 = 2 * D;
            d.k0 = 127, d.s0 = 64, d.k1 = 7, d.s1 = 3, d.k2 = 3, d.s2 = 2;
            d.rotary = 0.9f;
            Geometry g{"moonshine",
                       label,
                       16000.0 / 384.0,
                       {{D, D, 1, 4}, {D, F, 1, 1}, {F, D, 1, 1}},
                       L,
                       moonshine_token_bytes(matrix, L, D, F, V),
                       matrix};
            ok &= bench_model(g, o, false, dir + "/moonshine" + size, [&](const std::string &path) {
                moonshine_test::MoonshineFile f;
                moonshine_test::fill_model(f, d, matrix, GGML_TYPE_F16, 5);
                return f.write(path);
            });
        }
        if (want("moonshine_streaming")) {
            moonshine_streaming_test::Dims d;
            d.enc_d = d.dec_d = D;
            d.enc_layers = d.dec_layers = L;
            d.enc_heads = d.dec_heads = heads;
            d.enc_head_dim = D / heads;
            d.enc_ffn = d.dec_ffn = F;
            d.frame_len = 80;
            d.max_positions = 4096;
            // A short look-ahead on the outer layers, causal in between.
            d.windows.clear();
            for (int l = 0; l < L; ++l) d.windows.insert(d.windows.end(), {16, (l < 2 || l >= L - 2) ? 4 : 0});
            const int64_t H = int64_t(heads) * d.enc_head_dim;
            Geometry g{"moonshine_streaming",
                       label,
                       16000.0 / (4.0 * d.frame_len),
                       {{D, H, 1, 3}, {H, D, 1, 1}, {D, F, 1, 1}, {F, D, 1, 1}},
                       L,
                       moonshine_token_bytes(matrix, L, D, F, V),
                       matrix};
            ok &= bench_model(g, o, true, dir + "/moonshine-streaming" + size, [&](const std::string &path) {
                moonshine_streaming_test::File f;
                moonshine_streaming_test::fill_model(f, d, matrix, GGML_TYPE_F16, 6);
                return f.write(path);
            });
        }
    }

    if (want("voxtral_realtime")) {
        // The 4 B geometry; widths and depths are flags for smaller runs.
        voxtral_realtime_test::Dims d;
        d.mels = 128;
        d.d_model = bench::int_arg(argc, argv, "--vx-enc-d", 1280);
        d.enc_heads = bench::int_arg(argc, argv, "--vx-enc-heads", 32);
        d.enc_head_dim = 64;
        d.ffn = bench::int_arg(argc, argv, "--vx-enc-ff", 5120);
        d.enc_layers = bench::int_arg(argc, argv, "--vx-enc-layers", 32);
        d.enc_window = 750;
        d.downsample = 4;
        d.audio_length_per_tok = 8;
        d.hidden = bench::int_arg(argc, argv, "--vx-hidden", 3072);
        d.intermediate = bench::int_arg(argc, argv, "--vx-ff", 9216);
        d.dec_heads = bench::int_arg(argc, argv, "--vx-heads", 32);
        d.kv_heads = bench::int_arg(argc, argv, "--vx-kv-heads", 8);
        d.head_dim = bench::int_arg(argc, argv, "--vx-head-dim", 128);
        d.dec_layers = bench::int_arg(argc, argv, "--vx-dec-layers", 26);
        d.dec_window = 8192;
        d.max_positions = 16384;
        // Q4_K rows are whole blocks of 256 values.
        d.ada_hidden = bench::int_arg(argc, argv, "--vx-ada", 256);
        d.default_delay = 6;
        d.audio_gain = 1.0f;
        const std::string vx_type = bench::str_arg(argc, argv, "--vx-type", "Q4_K");
        const ggml_type vt = vx_type == "F16" ? GGML_TYPE_F16 : vx_type == "Q8_0" ? GGML_TYPE_Q8_0 : GGML_TYPE_Q4_K;
        const int64_t D = d.d_model, H = int64_t(d.enc_heads) * d.enc_head_dim, E = d.hidden,
                      Q = int64_t(d.dec_heads) * d.head_dim, K = int64_t(d.kv_heads) * d.head_dim;
        const double dec_values = double(d.dec_layers) * (double(E) * (2 * Q + 2 * K) + 3.0 * E * d.intermediate) +
                                  double(E) * voxtral_realtime_test::vocab();
        char label[160];
        std::snprintf(label, sizeof label, "encoder %d x %d, decoder %d x %d (ffn %d, %d/%d heads) %s", d.enc_layers,
                      d.d_model, d.dec_layers, d.hidden, d.intermediate, d.dec_heads, d.kv_heads, vx_type.c_str());
        Geometry g{"voxtral_realtime",
                   label,
                   50.0,
                   {{D, H, 1, 3}, {H, D, 1, 1}, {D, d.ffn, 1, 2}, {d.ffn, D, 1, 1}},
                   d.enc_layers,
                   bytes_of(vt, dec_values),
                   vt,
                   50.0 / d.downsample};
        const std::string vx_file = "/voxtral-realtime-" + std::to_string(d.enc_layers) + "-" +
                                    std::to_string(d.d_model) + "-" + std::to_string(d.dec_layers) + "-" +
                                    std::to_string(d.hidden) + "-" + vx_type + ".gguf";
        ok &= bench_model(g, o, true, dir + vx_file, [&](const std::string &path) {
            // Only the quantised bytes are kept as each tensor is made: the
            // 4 B model's weights as floats would take about 16 GB.
            voxtral_realtime_test::ModelWriter f;
            f.exact = false;
            f.keep_values = false;
            voxtral_realtime_test::fill_model(f, d, vt, GGML_TYPE_F16, 7);
            return f.write(path);
        });
    }
    std::printf(
        "random weights: the vocabularies are the fixtures' few pieces, so the output heads are tiny; the transcripts' "
        "lengths are what random weights give\n");
    if (keep.empty()) rmdir(dir_template);
    return ok ? 0 : 1;
}
