// Transcription speed of the cohere family: a random-weight model made here
// at run time (never stored), one run per thread count on a synthetic clip.
// Prints the real-time factor (processing time / audio time), the stage
// times, the tokens decoded and the process's peak resident memory; then,
// beside each, the limit measured in the same run: the decoder's time per
// extra token against the bytes it reads at the measured bandwidth, the
// encoder's matrix-product rate against ggml's own at the same shapes, the
// peak memory against the model file. Last, the busy-machine rows: the top
// thread count and the automatic one beside a CPU-bound load of the bench's
// own on the remaining processors (--busy N processes, 0: none), at each
// poll level of the compute threads (--polls), against the quiet runs of the
// same clip (--busy-seconds) in the same state, min / median of --repeat runs.
// --cpus LIST pins the bench, its threads and its load to those processors;
// --cap-only 1 gives only each --threads count's time on the clip against the
// first count's (with --cpus 0,1 --threads 2,8: eight threads on two
// processors against two).
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "auralith.h"
#include "bench_common.h"
#include "bench_limits.h"
#include "bench_step_nodes.h"
#include "blocks/encdec_decoder.h"
#include "cohere.h"
#include "cohere_fixture.h"
#include "runtime/threads.h"

namespace {

size_t bytes_of(std::initializer_list<const ggml_tensor *> ts) {
    size_t n = 0;
    for (const ggml_tensor *t : ts) n += t ? ggml_nbytes(t) : 0;
    return n;
}

// Weights and caches one decoder step reads, at the mean position of a run of
// `tokens` after the prompt.
double bytes_per_token(const auralith::cohere::CohereModel &m, const auralith::cohere::CohereSession &s, int tokens) {
    size_t weights = bytes_of({m.w.token_emb, m.w.pos_enc, m.w.final_norm_w, m.w.head_bias});
    for (const auto &b : m.w.dec_blocks) {
        weights += bytes_of({b.self_q_w, b.self_k_w, b.self_v_w, b.self_out_w, b.cross_q_w, b.cross_out_w, b.fc1_w,
                             b.fc2_w, b.self_q_b, b.self_k_b, b.self_v_b, b.self_out_b, b.cross_q_b, b.cross_out_b,
                             b.fc1_b, b.fc2_b, b.norm_self_w, b.norm_cross_w, b.norm_ffn_w});
    }
    const double elt = s.kv.k ? double(ggml_element_size(s.kv.k)) : 2.0;
    const double per_row = 2.0 * double(m.hp.hidden) * double(m.hp.dec_n_layers) * elt;
    const double mean_pos = auralith::cohere::kPromptLength + tokens / 2.0;
    return double(weights) + per_row * (double(s.kv.n_cross) + mean_pos);
}

struct RunFigures {
    auralith_status status = AURALITH_STATUS_OK;
    double wall = 0;
    auralith_timings t{};
    int tokens = 0;
    double bytes = 0;
    int t_enc = 0;
    std::string text;
    double start = 0, end = 0;  // wall_now() around the run
    int session_threads = 0;    // the session's count after its cap
    int pool_threads = 0;       // the threads its last computation ran on
};

// A run given up after cap_s seconds (0: never) ends with status 13.
RunFigures run_once(auralith_model *model, const std::vector<float> &audio, int threads, int n_ctx, double cap_s = 0) {
    RunFigures r;
    auralith_session_params sp;
    auralith_session_params_init(&sp);
    sp.n_threads = threads;
    sp.n_ctx = n_ctx;
    auralith_session *session = nullptr;
    if (auralith_session_init(model, &sp, &session) != AURALITH_STATUS_OK) {
        r.status = AURALITH_STATUS_BACKEND_ERROR;
        return r;
    }
    const double t0 = bench::wall_now();
    double deadline = cap_s > 0 ? t0 + cap_s : 0;
    if (cap_s > 0) {
        session->abort_user_data = &deadline;
        session->abort_callback = [](void *d) { return bench::wall_now() > *static_cast<double *>(d); };
    }
    r.session_threads = session->n_threads;
    r.status = auralith_run(session, audio.data(), int(audio.size()), nullptr);
    r.pool_threads = session->compute_pool.threads;
    r.start = t0;
    r.end = bench::wall_now();
    r.wall = r.end - t0;
    auralith_timings_init(&r.t);
    auralith_session_timings(session, &r.t);
    const auto *cs = static_cast<const auralith::cohere::CohereSession *>(session);
    r.tokens = cs->kv.used - auralith::cohere::kPromptLength + 1;
    r.t_enc = cs->kv.n_cross;
    r.text = auralith_result_raw_text(session);
    r.bytes = bytes_per_token(*static_cast<const auralith::cohere::CohereModel *>(model), *cs, r.tokens);
    auralith_session_free(session);
    return r;
}

// Decoder time per extra token: the full budget minus a run cut short, both
// to their budgets; -1 when the runs decoded alike.
double per_token_ms(auralith_model *model, const std::vector<float> &audio, int threads, int short_tokens,
                    RunFigures *full_out = nullptr) {
    const RunFigures full = run_once(model, audio, threads, 0);
    const RunFigures shorter = run_once(model, audio, threads, auralith::cohere::kPromptLength + short_tokens);
    if (full_out) *full_out = full;
    const int extra = full.tokens - shorter.tokens;
    return extra > 0 ? double(full.t.decoder_ms - shorter.t.decoder_ms) / extra : -1.0;
}

// The decoder step's own choices side by side: the threads of a one-token
// step under the session's top count, and the self-attention projections
// fused or apart (a second load of the same file).
void decoder_rows(int argc, char **argv, auralith_model *model, const std::string &path, int top, int short_tokens) {
    const int seconds = bench::int_arg(argc, argv, "--decoder-seconds", 10);
    const std::vector<float> clip = cohere_test::test_audio(size_t(seconds) * 16000, 97);
    const std::vector<int> caps = bench::int_list(argc, argv, "--step-threads", {1, 2, 3, 4, 6, 8});
    const int rounds = std::max(1, bench::int_arg(argc, argv, "--rounds", 3));
    for (int cap : caps) {
        auralith::set_decode_step_threads(cap);
        std::vector<double> ms;
        for (int i = 0; i < rounds; ++i) ms.push_back(per_token_ms(model, clip, top, short_tokens));
        std::sort(ms.begin(), ms.end());
        std::printf("decoder step on %d of %d threads: %.2f / %.2f ms per extra token (min / median of %d)\n",
                    std::min(cap, top), top, ms.front(), ms[ms.size() / 2], rounds);
    }
    auralith::set_decode_step_threads(0);
    auralith::encdec_keep_qkv_apart(true);
    auralith_model *apart = nullptr;
    const bool loaded = auralith_model_load_file(path.c_str(), nullptr, &apart) == AURALITH_STATUS_OK;
    auralith::encdec_keep_qkv_apart(false);
    if (!loaded) return;
    for (int n : {1, top}) {
        std::vector<double> fused, sep;
        RunFigures a, b;
        for (int i = 0; i < rounds; ++i) {
            fused.push_back(per_token_ms(model, clip, n, short_tokens, &a));
            sep.push_back(per_token_ms(apart, clip, n, short_tokens, &b));
        }
        std::sort(fused.begin(), fused.end());
        std::sort(sep.begin(), sep.end());
        const double f = fused[fused.size() / 2], p = sep[sep.size() / 2];
        std::printf(
            "q/k/v, %d threads: fused %.2f / %.2f ms, apart %.2f / %.2f ms per extra token (min / median), "
            "ratio %.2f; transcripts %s\n",
            n, fused.front(), f, sep.front(), p, p > 0 ? f / p : 0.0, a.text == b.text ? "identical" : "DIFFERENT");
    }
    auralith_model_free(apart);
}

// Wall seconds of `repeat` runs of one clip; their process CPU seconds (the
// pool's spinning workers included) into `cpu` when given.
std::vector<double> walls(auralith_model *model, const std::vector<float> &clip, int threads, int repeat, double cap,
                          RunFigures &last, std::vector<double> *cpu = nullptr) {
    std::vector<double> w;
    for (int i = 0; i < repeat; ++i) {
        const double c0 = bench::cpu_now();
        last = run_once(model, clip, threads, 0, cap);
        w.push_back(last.wall);
        if (cpu) cpu->push_back(bench::cpu_now() - c0);
    }
    return w;
}

void busy_rows(int argc, char **argv, auralith_model *model, int top) {
    const int cpus = auralith::processor_count();
    const int busy = bench::int_arg(argc, argv, "--busy", std::max(0, cpus - top));
    if (busy <= 0) return;
    const int seconds = bench::int_arg(argc, argv, "--busy-seconds", 10);
    const std::vector<int> polls = bench::int_list(argc, argv, "--polls", {0, 50});
    const double cap = bench::int_arg(argc, argv, "--busy-cap", 60);
    const int repeat = std::max(1, bench::int_arg(argc, argv, "--repeat", 5));
    const std::vector<float> clip = cohere_test::test_audio(size_t(seconds) * 16000, 98);
    const uint32_t before = auralith::compute_poll();
    for (int poll : polls) {
        auralith::set_compute_poll(uint32_t(std::max(poll, 0)));
        RunFigures quiet, quiet_auto, loaded, loaded_auto;
        const bench::MinMedian q = bench::min_median(walls(model, clip, top, repeat, 0, quiet));
        const bench::MinMedian qa = bench::min_median(walls(model, clip, 0, repeat, 0, quiet_auto));
        bench::MinMedian b, ba;
        int load = 0, chosen = 0;
        {
            bench::BusyLoad l(busy);
            load = l.size();
            b = bench::min_median(walls(model, clip, top, repeat, cap, loaded));
            chosen = auralith::default_compute_threads();
            ba = bench::min_median(walls(model, clip, 0, repeat, cap, loaded_auto));
        }
        std::printf(
            "busy machine, poll %d, %d s clip beside %d spinning processes (%d processors), min / median of %d: "
            "%d threads asked (%d computed) %.2f / %.2f s, quiet %.2f / %.2f s, ratio %.2f / %.2f; automatic (%d "
            "chosen) %.2f / %.2f s, quiet %.2f / %.2f s, ratio %.2f / %.2f; statuses %d/%d (13: given up after "
            "%.0f s), transcripts %s\n",
            poll, seconds, load, cpus, repeat, top, loaded.pool_threads, b.min, b.median, q.min, q.median,
            q.min > 0 ? b.min / q.min : 0.0, q.median > 0 ? b.median / q.median : 0.0, chosen, ba.min, ba.median,
            qa.min, qa.median, qa.min > 0 ? ba.min / qa.min : 0.0, qa.median > 0 ? ba.median / qa.median : 0.0,
            loaded.status, loaded_auto.status, cap,
            loaded.status == AURALITH_STATUS_ABORTED || loaded_auto.status == AURALITH_STATUS_ABORTED ? "not compared"
            : loaded.text == quiet.text && loaded_auto.text == quiet.text && quiet_auto.text == quiet.text
                ? "identical"
                : "DIFFERENT");
    }
    auralith::set_compute_poll(before);
}

// Each thread count on one clip against the first count's time, at each
// --polls level (default: the current one): with --cpus pinning the bench to
// fewer processors than the top count, the figure of a count above the
// processors; the CPU seconds show what idle workers spin.
void cap_rows(int argc, char **argv, auralith_model *model, const std::vector<int> &threads) {
    const int seconds = bench::int_arg(argc, argv, "--busy-seconds", 10);
    const int repeat = std::max(1, bench::int_arg(argc, argv, "--repeat", 5));
    const double cap = bench::int_arg(argc, argv, "--busy-cap", 60);
    const uint32_t before = auralith::compute_poll();
    const std::vector<int> polls = bench::int_list(argc, argv, "--polls", {int(before)});
    const std::vector<float> clip = cohere_test::test_audio(size_t(seconds) * 16000, 98);
    for (int poll : polls) {
        auralith::set_compute_poll(uint32_t(std::max(poll, 0)));
        bench::MinMedian first;
        std::string first_text;
        for (size_t i = 0; i < threads.size(); ++i) {
            RunFigures last;
            std::vector<double> cpu;
            const bench::MinMedian m = bench::min_median(walls(model, clip, threads[i], repeat, cap, last, &cpu));
            const bench::MinMedian c = bench::min_median(cpu);
            if (i == 0) {
                first = m;
                first_text = last.text;
            }
            std::printf(
                "%d processors usable, poll %d: %d s clip, %d threads asked (session %d, computed on %d), min / "
                "median of %d %.2f / %.2f s (cpu %.2f / %.2f s), against %d threads %.2f / %.2f, status %d, "
                "transcript %s\n",
                auralith::usable_processors(), poll, seconds, threads[i], last.session_threads, last.pool_threads,
                repeat, m.min, m.median, c.min, c.median, threads.front(), first.min > 0 ? m.min / first.min : 0.0,
                first.median > 0 ? m.median / first.median : 0.0, last.status,
                last.text == first_text ? "the same" : "DIFFERENT");
        }
    }
    auralith::set_compute_poll(before);
}

}  // namespace

int main(int argc, char **argv) {
    // Each figure shows as soon as it is measured, also when a run is cut off.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    const std::string cpus = bench::str_arg(argc, argv, "--cpus", "");
    if (!bench::pin_to_cpus(cpus)) {
        std::fprintf(stderr, "bench_cohere: cannot pin to processors \"%s\"\n", cpus.c_str());
        return 2;
    }
    bench::quiet_ggml_log();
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
    const std::vector<int> threads = bench::int_list(argc, argv, "--threads", {1, 4, 8});
    const int probe_mib = bench::int_arg(argc, argv, "--probe-mib", 1536);
    const int short_tokens = bench::int_arg(argc, argv, "--short-tokens", 16);
    bench::step_nodes_arg(argc, argv);
    // Both decoder runs go to their budgets; read once, before the first run.
    setenv("AURALITH_NO_REPETITION_GUARD", "1", 1);

    // --models DIR keeps the model there for later runs (a profile of the
    // runs alone); otherwise it lives in a fresh directory and goes at the end.
    const std::string keep = bench::str_arg(argc, argv, "--models", "");
    char dir_template[] = "/tmp/bench-cohere-XXXXXX";
    if (keep.empty() && !mkdtemp(dir_template)) return 1;
    const std::string dir = keep.empty() ? std::string(dir_template) : keep;
    char name[160];
    std::snprintf(name, sizeof name, "/cohere-%d-%d-%d-%d-%d-%d-%d-%d-%d-%d-%d-%d.gguf", d.enc_layers, d.d_model,
                  d.enc_heads, d.d_ff, d.conv_kernel, d.channels, d.dec_layers, d.hidden, d.dec_heads, d.inner,
                  d.extra_vocab, 1234);
    const std::string path = dir + name;
    if (!bench::write_model_first(path, [&](const std::string &to) {
            cohere_test::CohereFile f;
            f.exact = false;
            cohere_test::fill_model(f, d, GGML_TYPE_Q4_K, GGML_TYPE_F16, 1234);
            return f.write(to);
        })) {
        std::fprintf(stderr, "bench_cohere: could not write the model\n");
        return 1;
    }

    bench::ResidentSampler resident;
    auralith_model *model = nullptr;
    const double t_load = bench::wall_now();
    if (auralith_model_load_file(path.c_str(), nullptr, &model) != AURALITH_STATUS_OK) return 1;
    const double t_loaded = bench::wall_now();
    const bench::Resident after_load = bench::resident_now();
    std::printf(
        "cohere Q4_K: encoder %d x %d (ff %d, kernel %d), decoder %d x %d (inner %d), vocab %d; "
        "load %.2f s\n",
        d.enc_layers, d.d_model, d.d_ff, d.conv_kernel, d.dec_layers, d.hidden, d.inner,
        int(cohere_test::pieces().size()) + d.extra_vocab, t_loaded - t_load);
    std::printf("after load: resident %.0f MiB (anonymous %.0f, file-backed %.0f)\n", after_load.anon + after_load.file,
                after_load.anon, after_load.file);
    const std::vector<float> audio = cohere_test::test_audio(size_t(seconds) * 16000, 99);
    const int top = *std::max_element(threads.begin(), threads.end());
    const bool busy_only = bench::int_arg(argc, argv, "--busy-only", 0) != 0;
    const bool decoder_only = bench::int_arg(argc, argv, "--decoder-only", 0) != 0;
    const bool cap_only = bench::int_arg(argc, argv, "--cap-only", 0) != 0;
    if (busy_only || decoder_only || cap_only) {
        if (cap_only) cap_rows(argc, argv, model, threads);
        if (decoder_only) decoder_rows(argc, argv, model, path, top, short_tokens);
        if (busy_only) busy_rows(argc, argv, model, top);
        auralith_model_free(model);
        if (keep.empty()) {
            std::remove(path.c_str());
            rmdir(dir_template);
        }
        return 0;
    }
    std::vector<RunFigures> full;
    for (int n : threads) {
        const RunFigures r = run_once(model, audio, n, 0);
        full.push_back(r);
        std::printf(
            "threads %d: %d s audio in %.2f s, RTF %.3f (front end %.0f ms, encoder %.0f ms, decoder %.0f ms, "
            "%d tokens, %.1f ms/token), status %d, peak RSS %.0f MiB\n",
            n, seconds, r.wall, r.wall / seconds, double(r.t.frontend_ms), double(r.t.encoder_ms),
            double(r.t.decoder_ms), r.tokens, r.tokens > 0 ? double(r.t.decoder_ms) / r.tokens : 0.0, r.status,
            bench::peak_mib());
    }
    const double peak = bench::peak_mib();
    {
        // The phases of the top thread count's run, from its stage times.
        const RunFigures &r = full.back();
        resident.print_run_phases("", threads.back(), t_load, t_loaded, r.start, r.end, double(r.t.frontend_ms),
                                  double(r.t.decoder_ms));
    }
    bool same = true;
    for (const RunFigures &r : full) same = same && r.status == full.front().status && r.text == full.front().text;
    std::printf("transcripts at every thread count: %s\n", same ? "identical" : "DIFFERENT");

    // The limits, measured now on the same machine state.
    const bench::Bandwidth bw1 = bench::memory_bandwidth(1, size_t(probe_mib));
    const bench::Bandwidth bwn = bench::memory_bandwidth(top, size_t(probe_mib));
    std::printf("memory bandwidth: read %.1f GB/s (1 thread), %.1f GB/s (%d threads); triad %.1f / %.1f GB/s\n",
                bw1.read_gbs, bwn.read_gbs, top, bw1.triad_gbs, bwn.triad_gbs);
    const int64_t t_enc = std::max(1, full.back().t_enc), D = d.d_model, F = d.d_ff;
    const std::vector<bench::MatmulShape> layer = {
        {D, D, t_enc, 4}, {D, D, 2 * t_enc - 1, 1}, {D, F, t_enc, 2}, {F, D, t_enc, 2}};
    const double mm_plain = bench::matmul_gflops(layer, GGML_TYPE_Q4_K, top, false);
    const double mm_repack = bench::matmul_gflops(layer, GGML_TYPE_Q4_K, top, true);
    std::printf(
        "ggml Q4_K mul_mat at one encoder layer's shapes (T %lld, %d threads): default buffer %.0f GFLOP/s, "
        "repacking buffer %.0f GFLOP/s\n",
        (long long)t_enc, top, mm_plain, mm_repack);

    // Decoder time per extra token: the full budget minus a short run, with
    // the repetition guard off so that both run to their budgets.
    for (size_t i = 0; i < threads.size(); ++i) {
        const int n = threads[i];
        if (n != 1 && n != top) continue;
        const RunFigures shorter = run_once(model, audio, n, auralith::cohere::kPromptLength + short_tokens);
        const int extra = full[i].tokens - shorter.tokens;
        if (extra < 1) {
            std::printf("decoder, %d threads: no extra tokens between the runs (%d vs %d)\n", n, full[i].tokens,
                        shorter.tokens);
            continue;
        }
        const double per_token = double(full[i].t.decoder_ms - shorter.t.decoder_ms) / extra;
        const double gbs = n == 1 ? bw1.read_gbs : bwn.read_gbs;
        const double limit = full[i].bytes / (gbs * 1e9) * 1e3;
        std::printf(
            "decoder, %d threads: %.2f ms per extra token (%d - %d tokens), %.1f MB read per token, limit "
            "%.2f ms at %.1f GB/s, ratio %.2f\n",
            n, per_token, full[i].tokens, shorter.tokens, full[i].bytes / 1e6, limit, gbs,
            limit > 0 ? per_token / limit : 0.0);
    }

    // The encoder against its weight products at ggml's own rates: the
    // quantised ones at the better buffer's, the pointwise kernels (widened
    // to float32) at float32's.
    const std::vector<bench::MatmulShape> pointwise = {{D, 2 * D, t_enc, 1}, {D, D, t_enc, 1}};
    const double mm_f32 = bench::matmul_gflops(pointwise, GGML_TYPE_F32, top, false);
    const double per_layer = 2.0 * double(t_enc) * (4.0 * D * D + 4.0 * D * F) + 2.0 * double(2 * t_enc - 1) * D * D;
    const double enc_flops = per_layer * d.enc_layers + 2.0 * double(t_enc) * double(D) * double(d.hidden);
    const double pw_flops = 2.0 * double(t_enc) * 3.0 * D * D * d.enc_layers;
    const double enc_ms = double(full.back().t.encoder_ms);
    const double mm_best = std::max(mm_plain, mm_repack);
    const double limit_ms = mm_best > 0 && mm_f32 > 0 ? (enc_flops / mm_best + pw_flops / mm_f32) / 1e6 : 0.0;
    std::printf(
        "encoder, %d threads: %.0f ms; its products at ggml's rates (%.0f GFLOP/s quantised, %.0f GFLOP/s float32 "
        "pointwise) take %.0f ms, ratio %.2f\n",
        top, enc_ms, mm_best, mm_f32, limit_ms, limit_ms > 0 ? enc_ms / limit_ms : 0.0);
    struct stat st {};
    stat(path.c_str(), &st);
    std::printf("peak RSS %.0f MiB (process high-water mark), model file %.0f MiB, ratio %.2f\n", peak,
                double(st.st_size) / 1048576.0, st.st_size > 0 ? peak / (double(st.st_size) / 1048576.0) : 0.0);
    // --side-rows 0 ends with the figures above (the runs of a comparison).
    if (bench::int_arg(argc, argv, "--side-rows", 1) != 0) {
        decoder_rows(argc, argv, model, path, top, short_tokens);
        busy_rows(argc, argv, model, top);
    }
    auralith_model_free(model);
    if (keep.empty()) {
        std::remove(path.c_str());
        rmdir(dir_template);
    }
    return 0;
}
