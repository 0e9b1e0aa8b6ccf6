// Streaming speed of the parakeet family: a cache-aware RNN-T model of the
// 17-layer, 512-wide geometry with random weights (made here at run time,
// never stored), left context 70. Per thread count: the offline run on the
// whole clip, then the clip streamed in small pieces at each right context
// (per-chunk time, mean and 95th percentile, and the streamed total against
// the offline run); then long audio through a model of the same size with a
// VAD head (real-time factor of the long-form road). Beside each figure, its
// limit measured in the same run: ggml's matrix product at the layer shapes,
// the encoder's weights read once at the measured memory bandwidth, and the
// peak memory against the model file.
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "auralith.h"
#include "bench_common.h"
#include "bench_limits.h"
#include "bench_parakeet_model.h"
#include "parakeet.h"
#include "parakeet_stream_hooks.h"

namespace {

namespace pt = parakeet_test;
namespace pk = auralith::parakeet;

struct Offline {
    auralith_status status = AURALITH_STATUS_OK;
    double wall = 0;
    auralith_timings t{};
    int tokens = 0, segments = 0;
    double start = 0, end = 0;  // wall_now() around the run
};

auralith_session *open_session(auralith_model *model, int threads) {
    auralith_session_params sp;
    auralith_session_params_init(&sp);
    sp.n_threads = threads;
    auralith_session *session = nullptr;
    return auralith_session_init(model, &sp, &session) == AURALITH_STATUS_OK ? session : nullptr;
}

Offline run_offline(auralith_model *model, const std::vector<float> &audio, int threads) {
    Offline r;
    auralith_session *session = open_session(model, threads);
    if (!session) {
        r.status = AURALITH_STATUS_BACKEND_ERROR;
        return r;
    }
    auralith_run_params p;
    auralith_run_params_init(&p);
    p.timestamps = AURALITH_TIMESTAMPS_TOKEN;
    r.start = bench::wall_now();
    r.status = auralith_run(session, audio.data(), int(audio.size()), &p);
    r.end = bench::wall_now();
    r.wall = r.end - r.start;
    auralith_timings_init(&r.t);
    auralith_session_timings(session, &r.t);
    r.tokens = auralith_result_token_count(session);
    r.segments = auralith_result_segment_count(session);
    auralith_session_free(session);
    return r;
}

struct Streamed {
    auralith_status status = AURALITH_STATUS_OK;
    double total = 0;            // every feed and the finish
    std::vector<double> chunks;  // seconds of the feed that ran each chunk
    int tokens = 0;
    int64_t lag_ms = -1;        // after the finish
    double start = 0, end = 0;  // wall_now() around the stream
};

// The clip in pieces of `piece` samples through the stream hooks at right
// context `right`. A feed that ran k chunks (seen in how far the processed
// audio moved) counts k chunks of a k-th of its time each.
Streamed run_stream(auralith_model *model, const std::vector<float> &audio, int threads, int right, size_t piece,
                    int64_t chunk_ms) {
    Streamed r;
    auralith_session *session = open_session(model, threads);
    if (!session) {
        r.status = AURALITH_STATUS_BACKEND_ERROR;
        return r;
    }
    auralith_run_params p;
    auralith_run_params_init(&p);
    auralith_parakeet_stream_ext ext;
    pk::parakeet_stream_ext_init(&ext);
    ext.att_context_right = right;
    auralith_stream_params sp{sizeof(auralith_stream_params), &ext};
    auralith_stream_update u{};
    u.struct_size = sizeof u;
    r.start = bench::wall_now();
    r.status = pk::stream_begin(session, &p, &sp);
    int64_t processed = 0;
    for (size_t at = 0; r.status == AURALITH_STATUS_OK && at < audio.size(); at += piece) {
        const int n = int(std::min(piece, audio.size() - at));
        const double t0 = bench::wall_now();
        r.status = pk::stream_feed(session, audio.data() + at, n, &u);
        const double dt = bench::wall_now() - t0;
        r.total += dt;
        if (u.committed_ms > processed) {
            const int64_t k = std::max<int64_t>(1, (u.committed_ms - processed + chunk_ms / 2) / chunk_ms);
            r.chunks.insert(r.chunks.end(), size_t(k), dt / double(k));
            processed = u.committed_ms;
        }
    }
    if (r.status == AURALITH_STATUS_OK) {
        const double t0 = bench::wall_now();
        r.status = pk::stream_finish(session, &u);
        r.total += bench::wall_now() - t0;
        r.lag_ms = u.pending_ms;
    }
    r.end = bench::wall_now();
    r.tokens = auralith_result_token_count(session);
    auralith_session_free(session);
    return r;
}

double percentile(std::vector<double> v, double q) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    const size_t i = size_t(std::ceil(q * double(v.size()))) - 1;
    return v[std::min(i, v.size() - 1)];
}

// The encoder's weight bytes: what every chunk must read at least once.
double encoder_weight_bytes(const pt::Dims &d, ggml_type matrix) {
    const double D = d.d_model, F = d.d_ff;
    const double per_layer = 7.0 * D * D + 4.0 * D * F;
    return per_layer * d.layers * double(ggml_type_size(matrix)) / double(ggml_blck_size(matrix));
}

// ggml's best product rate at one layer's shapes, default or repacking
// buffer. A chunk's products last well under a millisecond, so that one
// pass on a loaded machine can take a hundred times its time: best of many.
double ggml_rate(const std::vector<bench::MatmulShape> &shapes, ggml_type type, int threads, int rounds) {
    return std::max(bench::matmul_gflops(shapes, type, threads, false, rounds),
                    bench::matmul_gflops(shapes, type, threads, true, rounds));
}

}  // namespace

int main(int argc, char **argv) {
    bench::quiet_ggml_log();
    pt::Dims d;
    d.layers = bench::int_arg(argc, argv, "--layers", 17);
    d.d_model = bench::int_arg(argc, argv, "--d-model", 512);
    d.heads = bench::int_arg(argc, argv, "--heads", 8);
    d.d_ff = bench::int_arg(argc, argv, "--ff", 4 * d.d_model);
    d.conv_kernel = bench::int_arg(argc, argv, "--kernel", 9);
    d.channels = bench::int_arg(argc, argv, "--channels", 256);
    d.num_mels = bench::int_arg(argc, argv, "--mels", 80);
    d.pred_hidden = bench::int_arg(argc, argv, "--pred", 640);
    d.pred_layers = bench::int_arg(argc, argv, "--pred-layers", 1);
    d.joint_hidden = bench::int_arg(argc, argv, "--joint", 640);
    d.extra_vocab = bench::int_arg(argc, argv, "--vocab", 1024) - int(pt::pieces().size());
    d.head = pt::kRnnt;
    const int left = bench::int_arg(argc, argv, "--left", 70);
    const std::vector<int> rights = bench::int_list(argc, argv, "--rights", {1, 13});
    const int seconds = bench::int_arg(argc, argv, "--seconds", 60);
    const int piece_ms = bench::int_arg(argc, argv, "--piece-ms", 20);
    const int long_seconds = bench::int_arg(argc, argv, "--long-seconds", 600);
    const std::vector<int> threads = bench::int_list(argc, argv, "--threads", {1, 4});
    const int probe_mib = bench::int_arg(argc, argv, "--probe-mib", 1536);
    const std::string keep = bench::str_arg(argc, argv, "--models", "");
    const std::string type_name = bench::str_arg(argc, argv, "--type", "F16");
    const ggml_type matrix = type_name == "Q8_0" ? GGML_TYPE_Q8_0 : GGML_TYPE_F16;
    // Real cache-aware models leave their features unnormalised ("none"), but
    // random weights then give every frame nearly the same output, and the
    // blank bias either emits at every frame or never. Per-feature
    // normalisation over the audio so far (a stream's) or the whole clip (the
    // offline run's) keeps the emission near a real model's; the two runs'
    // tokens may differ for it.
    const std::string normalize = bench::str_arg(argc, argv, "--normalize", "per_feature");
    // 0.45 gives about half a token a frame at the default geometry.
    const float blank_bias = float(std::atof(bench::str_arg(argc, argv, "--blank-bias", "0.45").c_str()));
    // The VAD-head model's whole-utterance attention needs its own (about
    // half a token a frame too).
    const float vad_blank_bias = float(std::atof(bench::str_arg(argc, argv, "--vad-blank-bias", "1.05").c_str()));
    const int top = *std::max_element(threads.begin(), threads.end());
    char dir_template[] = "/tmp/bench-parakeet-stream-XXXXXX";
    if (keep.empty() && !mkdtemp(dir_template)) return 1;
    const std::string dir = keep.empty() ? std::string(dir_template) : keep;

    // The cache-aware model: causal convolutions, the training menu of right
    // contexts with the largest first.
    pt::Dims sd = d;
    sd.att_style = "chunked_limited";
    sd.att_left = left;
    sd.att_right = *std::max_element(rights.begin(), rights.end());
    sd.conv_left = d.conv_kernel - 1;
    sd.conv_right = 0;
    std::vector<int> menu_rights = {13, 6, 1, 0};
    menu_rights.insert(menu_rights.end(), rights.begin(), rights.end());
    std::sort(menu_rights.begin(), menu_rights.end(), std::greater<int>());
    menu_rights.erase(std::unique(menu_rights.begin(), menu_rights.end()), menu_rights.end());
    std::vector<int32_t> menu = {left, sd.att_right};
    for (int r : menu_rights)
        if (r < sd.att_right) menu.insert(menu.end(), {left, r});
    char name[200];
    std::snprintf(name, sizeof name, "/parakeet-stream-%s-%d-%d-%d-%d-l%d-r%d-b%g-%s.gguf", type_name.c_str(), d.layers,
                  d.d_model, d.d_ff, d.conv_kernel, left, sd.att_right, blank_bias, normalize.c_str());
    const std::string stream_path = dir + name;
    if (!bench::write_parakeet_model(stream_path, sd, matrix, blank_bias, [&](pt::ParakeetFile &f) {
            gguf_set_val_str(f.keys(), "stt.frontend.normalize", normalize.c_str());
            gguf_set_arr_data(f.keys(), "stt.parakeet.encoder.att_context_size_choices", GGUF_TYPE_INT32, menu.data(),
                              menu.size());
        })) {
        std::fprintf(stderr, "bench_parakeet_stream: could not write the model\n");
        return 1;
    }
    const std::vector<float> audio = pt::test_audio(size_t(seconds) * 16000, 99);
    bench::ResidentSampler resident;
    auralith_model *model = nullptr;
    const double t_load = bench::wall_now();
    if (auralith_model_load_file(stream_path.c_str(), nullptr, &model) != AURALITH_STATUS_OK) return 1;
    const double t_loaded = bench::wall_now();
    std::printf(
        "parakeet RNN-T %s, cache-aware: encoder %d x %d (ff %d, kernel %d, left context %d), predictor %d x %d, "
        "joint %d, vocab %d; load %.2f s\n",
        type_name.c_str(), d.layers, d.d_model, d.d_ff, d.conv_kernel, left, d.pred_layers, d.pred_hidden,
        d.joint_hidden, int(pt::pieces().size()) + d.extra_vocab, t_loaded - t_load);

    // Every run first, then the peak, then the limits: the probes' own
    // memory stays out of the high-water mark.
    struct ThreadRuns {
        int n;
        Offline off;
        std::vector<Streamed> streams;
    };
    // Every chunk after the first brings subsampling x (R + 1) mel frames of 10 ms.
    const auto chunk_ms = [](int right) { return int64_t(8) * (right + 1) * 10; };
    std::vector<ThreadRuns> runs;
    for (int n : threads) {
        ThreadRuns tr{n, run_offline(model, audio, n), {}};
        for (int right : rights)
            tr.streams.push_back(run_stream(model, audio, n, right, size_t(piece_ms) * 16, chunk_ms(right)));
        runs.push_back(std::move(tr));
    }
    const double stream_peak = bench::peak_mib(), stream_file = bench::file_mib(stream_path);
    const double load_peak = resident.peak_mib(t_load, t_loaded);
    double offline_peak = 0, streams_peak = 0;
    for (const ThreadRuns &tr : runs) {
        offline_peak = std::max(offline_peak, resident.peak_mib(tr.off.start, tr.off.end));
        for (const Streamed &st : tr.streams)
            streams_peak = std::max(streams_peak, resident.peak_mib(st.start, st.end));
    }
    auralith_model_free(model);
    if (keep.empty()) std::remove(stream_path.c_str());

    // Long audio on a model of the same size with a VAD head (regular
    // attention, which the segmenter requires) that hears speech everywhere:
    // cut at the longest segment, every segment through the single pass.
    Offline lf;
    double vad_peak = 0, vad_file = 0, long_own_peak = 0;
    if (long_seconds > 0) {
        pt::Dims vd = d;
        vd.vad = true;
        vd.vad_hidden = bench::int_arg(argc, argv, "--vad-hidden", 64);
        std::snprintf(name, sizeof name, "/parakeet-vad-%s-%d-%d-%d-%d-b%g.gguf", type_name.c_str(), d.layers,
                      d.d_model, d.d_ff, d.conv_kernel, vad_blank_bias);
        const std::string vad_path = dir + name;
        if (!bench::write_parakeet_model(vad_path, vd, matrix, vad_blank_bias, [&](pt::ParakeetFile &f) {
                f.find("vad.out.bias")->values.assign(1, 8.0f);
            })) {
            std::fprintf(stderr, "bench_parakeet_stream: could not write the VAD model\n");
            return 1;
        }
        auralith_model *vad = nullptr;
        if (auralith_model_load_file(vad_path.c_str(), nullptr, &vad) != AURALITH_STATUS_OK) return 1;
        const std::vector<float> longer = pt::test_audio(size_t(long_seconds) * 16000, 98);
        lf = run_offline(vad, longer, top);
        vad_peak = bench::peak_mib();
        long_own_peak = resident.peak_mib(lf.start, lf.end);
        vad_file = bench::file_mib(vad_path);
        auralith_model_free(vad);
        if (keep.empty()) std::remove(vad_path.c_str());
    }

    const int64_t D = d.d_model, F = d.d_ff;
    const double weight_bytes = encoder_weight_bytes(d, matrix);
    for (const ThreadRuns &tr : runs) {
        const int n = tr.n;
        const Offline &off = tr.off;
        const bench::Bandwidth bw = bench::memory_bandwidth(n, size_t(probe_mib));
        const int64_t t_enc = std::max<int64_t>(1, int64_t(seconds) * 100 / 8);
        const double flops = bench::parakeet_layer_flops(t_enc, 0, D, F) * d.layers;
        const double rate = ggml_rate(bench::parakeet_layer_shapes(t_enc, 0, D, F), matrix, n, 3);
        const double enc_s = double(off.t.encoder_ms) * 1e-3;
        const double got = enc_s > 0 ? flops / enc_s / 1e9 : 0.0;
        std::printf(
            "threads %d, offline: %d s in %.2f s, RTF %.4f (front end %.0f ms, encoder %.0f ms, decoder %.0f ms, "
            "%d tokens), status %d; encoder %.0f GFLOP/s in its weight products against ggml's %.0f at its "
            "shapes, ratio %.2f\n",
            n, seconds, off.wall, off.wall / seconds, double(off.t.frontend_ms), double(off.t.encoder_ms),
            double(off.t.decoder_ms), off.tokens, off.status, got, rate, got > 0 ? rate / got : 0.0);
        for (size_t i = 0; i < rights.size(); ++i) {
            const int right = rights[i];
            const Streamed &st = tr.streams[i];
            double mean = 0;
            for (double c : st.chunks) mean += c;
            mean = st.chunks.empty() ? 0.0 : mean / double(st.chunks.size());
            // The limits of one chunk: the encoder's weights read once at the
            // measured bandwidth, and ggml's product at the chunk's shapes
            // (its R + 1 new frames; the positional projections come from
            // the memo).
            const double read_ms = bw.read_gbs > 0 ? weight_bytes / (bw.read_gbs * 1e9) * 1e3 : 0.0;
            const int64_t t_chunk = right + 1;
            const double chunk_flops = bench::parakeet_layer_flops(t_chunk, 0, D, F) * d.layers;
            const double chunk_rate = ggml_rate(bench::parakeet_layer_shapes(t_chunk, 0, D, F), matrix, n, 50);
            const double product_ms = chunk_rate > 0 ? chunk_flops / (chunk_rate * 1e9) * 1e3 : 0.0;
            const double limit_ms = std::max(read_ms, product_ms);
            std::printf(
                "threads %d, stream R=%d (%lld ms a chunk, %d-ms pieces): %zu chunks, per chunk mean %.1f ms, p95 "
                "%.1f ms; limit %.1f ms (weights read once %.1f ms at %.1f GB/s, ggml's product at the chunk's "
                "shapes %.1f ms), mean/limit %.2f; streamed total %.2f s against the offline %.2f s, ratio %.2f; "
                "%d tokens (offline %d), lag after finish %lld ms, status %d\n",
                n, right, (long long)chunk_ms(right), piece_ms, st.chunks.size(), mean * 1e3,
                percentile(st.chunks, 0.95) * 1e3, limit_ms, read_ms, bw.read_gbs, product_ms,
                limit_ms > 0 ? mean * 1e3 / limit_ms : 0.0, st.total, off.wall,
                off.wall > 0 ? st.total / off.wall : 0.0, st.tokens, off.tokens, (long long)st.lag_ms, st.status);
        }
    }
    std::printf("peak RSS %.0f MiB (process high-water mark) after the runs above, model file %.0f MiB, ratio %.2f\n",
                stream_peak, stream_file, stream_file > 0 ? stream_peak / stream_file : 0.0);
    std::printf(
        "peak resident by phase: load %.0f MiB, offline runs %.0f MiB (ratio %.2f), streams %.0f MiB (ratio %.2f)\n",
        load_peak, offline_peak, stream_file > 0 ? offline_peak / stream_file : 0.0, streams_peak,
        stream_file > 0 ? streams_peak / stream_file : 0.0);
    if (long_seconds > 0) {
        // The segments are of the longest length (30 s, 375 frames).
        const int64_t t_seg = 375, pos_rows = 2 * t_seg - 1;
        const double frames = double(long_seconds) * 100.0 / 8.0;
        const double flops = bench::parakeet_layer_flops(t_seg, pos_rows, D, F) * d.layers * frames / double(t_seg);
        const double rate = ggml_rate(bench::parakeet_layer_shapes(t_seg, pos_rows, D, F), matrix, top, 3);
        const double enc_s = double(lf.t.encoder_ms) * 1e-3;
        const double got = enc_s > 0 ? flops / enc_s / 1e9 : 0.0;
        std::printf(
            "threads %d, long-form: %d s in %.2f s, RTF %.4f (%d segments, front end %.0f ms, encoder with the "
            "scan %.0f ms, decoder %.0f ms, %d tokens), status %d; encoder %.0f GFLOP/s in its weight products "
            "against ggml's %.0f at the segment's shapes, ratio %.2f\n",
            top, long_seconds, lf.wall, lf.wall / long_seconds, lf.segments, double(lf.t.frontend_ms),
            double(lf.t.encoder_ms), double(lf.t.decoder_ms), lf.tokens, lf.status, got, rate,
            got > 0 ? rate / got : 0.0);
        std::printf(
            "peak RSS %.0f MiB (process high-water mark) after the long-form run, VAD model file %.0f MiB, "
            "ratio %.2f; the long-form run's own peak %.0f MiB, ratio %.2f\n",
            vad_peak, vad_file, vad_file > 0 ? vad_peak / vad_file : 0.0, long_own_peak,
            vad_file > 0 ? long_own_peak / vad_file : 0.0);
    }
    std::printf(
        "targets at right context 1 on 4 threads: mean <= 25 ms, p95 <= 50 ms per chunk, streamed total within "
        "1.3x of the offline run\n");
    if (keep.empty()) rmdir(dir_template);
    return 0;
}
