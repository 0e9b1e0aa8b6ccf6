// Transcription speed of the canary family: random-weight models made here at
// run time (never stored), Q4_K and then F16, one run per thread count on a
// synthetic clip. Prints the real-time factor, the stage times, the tokens
// decoded and the time per token, the process's peak resident memory; then,
// beside each, the limit measured in the same run: the decoder's time per
// extra token against the bytes it reads at the measured bandwidth, the
// encoder's matrix-product rate against ggml's own at the same shapes, the
// peak memory against the model file.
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
#include "canary.h"
#include "canary_fixture.h"

namespace ca = auralith::canary;

namespace {

// Null entries count as zero, so a caller can list tensors that a given model may lack, such as
// biases.
size_t bytes_of(std::initializer_list<const ggml_tensor *> ts) {
    size_t n = 0;
    for (const ggml_tensor *t : ts) n += t ? ggml_nbytes(t) : 0;
    return n;
}

// Weights and caches one decoder step reads, at the mean position of a run of
// `tokens` after the prompt: the layers' products but the cross keys and
// values (cached), the head, and the cache rows attended.
double bytes_per_token(const ca::CanaryModel &m, const ca::CanarySession &s, int prompt, int tokens) {
    const ca::CanaryTensors &t = m.tensors;
    size_t weights = bytes_of({t.head_w, t.head_b, t.norm_w, t.emb_norm_w});
    // These two tables are looked up, not multiplied through: nb[1] is the stride of one row, so a
    // step is charged for one row of each and not for the whole vocabulary or position table.
    weights += size_t(t.token_emb->nb[1]) + size_t(t.pos_enc->nb[1]);  // one row of each
    for (const auto &b : t.dec_layers) {
        weights += bytes_of({b.self_q_w, b.self_k_w, b.self_v_w, b.self_out_w, b.cross_q_w, b.cross_out_w, b.fc1_w,
                             b.fc2_w, b.self_q_b, b.self_k_b, b.self_v_b, b.self_out_b, b.cross_q_b, b.cross_out_b,
                             b.fc1_b, b.fc2_b, b.norm_self_w, b.norm_cross_w, b.norm_ffn_w});
    }
    // Without a key cache the element size falls back to 2 bytes.
    const double elt = s.kv.k ? double(ggml_element_size(s.kv.k)) : 2.0;
    // One cache row is a key and a value, hence the factor 2, in each decoder layer: width 1024, 8
    // layers and 2-byte elements give 32768 bytes.
    const double per_row = 2.0 * double(m.hparams.dec_d_model) * double(m.hparams.dec_n_layers) * elt;
    // The cross rows are read in full at each step, while the self rows grow from prompt to prompt
    // + tokens, so their mean is prompt + tokens / 2. With 375 cross rows, a prompt of 10 and 100
    // tokens that is 435 rows, about 14.3 MB at 32768 bytes each.
    return double(weights) + per_row * (double(s.kv.n_cross) + prompt + tokens / 2.0);
}

// If the session cannot be created, only status is set and the rest stays zero or empty, so code
// that divides by these figures has to guard against zero.
struct RunFigures {
    auralith_status status = AURALITH_STATUS_OK;
    double wall = 0;
    auralith_timings t{};
    int tokens = 0;
    double bytes = 0;
    int t_enc = 0;
    std::string text;
    double start = 0, end = 0;  // wall_now() around the run
};

// Runs the clip once in a session of its own, so no cache carries over between thread counts. An
// n_ctx of 0 is passed for the full runs and a small one for the short runs; prompt only serves
// the counting afterwards.
RunFigures run_once(auralith_model *model, const std::vector<float> &audio, int threads, int n_ctx, int prompt) {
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
    // The clock brackets auralith_run alone, which leaves session creation out of the wall time
    // and the real-time factor.
    r.start = bench::wall_now();
    r.status = auralith_run(session, audio.data(), int(audio.size()), nullptr);
    r.end = bench::wall_now();
    r.wall = r.end - r.start;
    auralith_timings_init(&r.t);
    auralith_session_timings(session, &r.t);
    // The figures below come from the session's own cache, so they must be read before the session
    // is freed. The casts hold only for a canary model, the one kind this program writes.
    const auto *cs = static_cast<const ca::CanarySession *>(session);
    // The count is one more than the cache rows past the prompt: a prompt of 10 and 25 used rows
    // give 16 tokens.
    r.tokens = cs->kv.used - prompt + 1;
    r.t_enc = cs->kv.n_cross;
    r.text = auralith_result_raw_text(session);
    r.bytes = bytes_per_token(*static_cast<const ca::CanaryModel *>(model), *cs, prompt, r.tokens);
    auralith_session_free(session);
    return r;
}

// The matrix type is also the one the mul_mat probe uses later, so the encoder is compared with
// ggml at the same quantisation.
struct TypeRow {
    const char *name;
    ggml_type matrix, conv;
};

}  // namespace

int main(int argc, char **argv) {
    bench::quiet_ggml_log();
    canary_test::Dims d;
    d.enc_layers = bench::int_arg(argc, argv, "--enc-layers", 24);
    d.d_model = bench::int_arg(argc, argv, "--d-model", 1024);
    d.enc_heads = bench::int_arg(argc, argv, "--heads", 8);
    // The default follows the width just read, so --d-model must be parsed first: 512 there gives
    // 2048 here. The decoder's width and feed-forward size chain in the same way.
    d.d_ff = bench::int_arg(argc, argv, "--ff", 4 * d.d_model);
    d.conv_kernel = bench::int_arg(argc, argv, "--kernel", 9);
    d.channels = bench::int_arg(argc, argv, "--channels", 256);
    d.pos_emb_max_len = 5000;
    d.dec_layers = bench::int_arg(argc, argv, "--dec-layers", 8);
    d.dec_d_model = bench::int_arg(argc, argv, "--dec-d-model", d.d_model);
    d.dec_heads = bench::int_arg(argc, argv, "--dec-heads", d.enc_heads);
    d.dec_ff = bench::int_arg(argc, argv, "--dec-ff", 4 * d.dec_d_model);
    d.max_position = 1024;
    // Differing encoder and decoder widths force the projection; --proj 0 has an effect only when
    // they are equal.
    d.proj = d.dec_d_model != d.d_model || bench::int_arg(argc, argv, "--proj", 1) != 0;
    // --vocab is the total size, so the fixture's own pieces are subtracted to get the number to
    // add.
    d.extra_vocab = bench::int_arg(argc, argv, "--vocab", 16384) - int(canary_test::pieces().size());
    const int seconds = bench::int_arg(argc, argv, "--seconds", 30);
    const std::vector<int> threads = bench::int_list(argc, argv, "--threads", {1, 4, 8});
    const int probe_mib = bench::int_arg(argc, argv, "--probe-mib", 1536);
    const int short_tokens = bench::int_arg(argc, argv, "--short-tokens", 16);
    const bool f16 = bench::int_arg(argc, argv, "--f16", 1) != 0;
    const int prompt = canary_test::canary2_prompt_length(d);
    bench::step_nodes_arg(argc, argv);
    // Every decoder run goes to its budget; read once, before the first run.
    setenv("AURALITH_NO_REPETITION_GUARD", "1", 1);

    // With --models the files go to that directory and stay there; otherwise a temporary directory
    // is made and removed at the end.
    const std::string keep = bench::str_arg(argc, argv, "--models", "");
    char dir_template[] = "/tmp/bench-canary-XXXXXX";
    if (keep.empty() && !mkdtemp(dir_template)) return 1;
    const std::string dir = keep.empty() ? std::string(dir_template) : keep;
    // The samples are counted at 16 kHz, so 30 seconds are 480000 of them.
    const std::vector<float> audio = canary_test::test_audio(size_t(seconds) * 16000, 99);
    const int top = *std::max_element(threads.begin(), threads.end());

    // The smaller model first, so that each peak is its own high-water mark.
    std::vector<TypeRow> types = {{"Q4_K", GGML_TYPE_Q4_K, GGML_TYPE_F16}};
    if (f16) types.push_back({"F16", GGML_TYPE_F16, GGML_TYPE_F16});
    // Kept per type because the limits are computed only after every model has run.
    struct TypeFigures {
        std::vector<RunFigures> full, shorter;
        double peak = 0, file_mib = 0;
    };
    std::vector<TypeFigures> figures;
    for (const TypeRow &type : types) {
        char name[200];
        std::snprintf(name, sizeof name, "/canary-%s-%d-%d-%d-%d-%d-%d-%d-%d-%d-%d-%d.gguf", type.name, d.enc_layers,
                      d.d_model, d.enc_heads, d.d_ff, d.conv_kernel, d.channels, d.dec_layers, d.dec_d_model,
                      d.dec_heads, d.dec_ff, d.extra_vocab);
        const std::string path = dir + name;
        if (!bench::write_model_first(path, [&](const std::string &to) {
                canary_test::CanaryFile f;
                f.exact = false;
                canary_test::fill_model(f, d, type.matrix, type.conv, 1234);
                // Random weights would end some runs early; every run goes to its budget.
                f.find("dec.head.bias")->values[size_t(canary_test::kEos)] = -1e4f;
                return f.write(to);
            })) {
            std::fprintf(stderr, "bench_canary: could not write the model\n");
            return 1;
        }
        // Created before the load so that its samples cover the load as well as the runs.
        bench::ResidentSampler resident;
        auralith_model *model = nullptr;
        const double t_load = bench::wall_now();
        if (auralith_model_load_file(path.c_str(), nullptr, &model) != AURALITH_STATUS_OK) return 1;
        const double t_loaded = bench::wall_now();
        std::printf("canary %s: encoder %d x %d (ff %d, kernel %d), decoder %d x %d (ff %d), vocab %d; load %.2f s\n",
                    type.name, d.enc_layers, d.d_model, d.d_ff, d.conv_kernel, d.dec_layers, d.dec_d_model, d.dec_ff,
                    int(canary_test::pieces().size()) + d.extra_vocab, t_loaded - t_load);
        TypeFigures tf;
        for (int n : threads) {
            const RunFigures r = run_once(model, audio, n, 0, prompt);
            tf.full.push_back(r);
            std::printf(
                "  threads %d: %d s audio in %.2f s, RTF %.3f (front end %.0f ms, encoder %.0f ms, decoder "
                "%.0f ms, %d tokens, %.1f ms/token), status %d\n",
                n, seconds, r.wall, r.wall / seconds, double(r.t.frontend_ms), double(r.t.encoder_ms),
                double(r.t.decoder_ms), r.tokens, r.tokens > 0 ? double(r.t.decoder_ms) / r.tokens : 0.0, r.status);
        }
        const RunFigures &last = tf.full.back();
        resident.print_run_phases("  ", threads.back(), t_load, t_loaded, last.start, last.end,
                                  double(last.t.frontend_ms), double(last.t.decoder_ms));
        // One short run per thread count, in the same order as the full ones, because the limits
        // below pair full[i] with shorter[i] by index.
        for (int n : threads) tf.shorter.push_back(run_once(model, audio, n, prompt + short_tokens, prompt));
        // The status is compared too, so a run that fails at only some thread counts also shows as
        // DIFFERENT. The result is printed and does not change the exit code.
        bool same = true;
        for (const RunFigures &r : tf.full)
            same = same && r.status == tf.full.front().status && r.text == tf.full.front().text;
        std::printf("  transcripts at every thread count: %s\n", same ? "identical" : "DIFFERENT");
        // A high-water mark never falls, so it is read here, before the next, larger model is
        // loaded.
        tf.peak = bench::peak_mib();
        // The size has to be taken before the file is removed below.
        struct stat st {};
        stat(path.c_str(), &st);
        tf.file_mib = double(st.st_size) / 1048576.0;
        figures.push_back(std::move(tf));
        // Every session on this model was already freed in run_once, and freeing it here keeps two
        // models from being in memory together.
        auralith_model_free(model);
        if (keep.empty()) std::remove(path.c_str());
    }

    // The limits, measured now on the same machine state, after the runs so
    // that the probes' arrays stay out of the peaks.
    const bench::Bandwidth bw1 = bench::memory_bandwidth(1, size_t(probe_mib));
    const bench::Bandwidth bwn = bench::memory_bandwidth(top, size_t(probe_mib));
    std::printf("memory bandwidth: read %.1f GB/s (1 thread), %.1f GB/s (%d threads); triad %.1f / %.1f GB/s\n",
                bw1.read_gbs, bwn.read_gbs, top, bw1.triad_gbs, bwn.triad_gbs);
    for (size_t k = 0; k < types.size(); ++k) {
        const TypeRow &type = types[k];
        const TypeFigures &tf = figures[k];
        std::printf("canary %s limits:\n", type.name);
        // At least one frame, so that the shapes stay valid when a run reported none: T = 1 still
        // gives 2T - 1 = 1.
        const int64_t t_enc = std::max(1, tf.full.back().t_enc), D = d.d_model, F = d.d_ff;
        // The weight products of one encoder layer: four square ones over T frames, one over the
        // 2T - 1 relative positions (749 for T = 375), and two feed-forward blocks, each widening
        // and narrowing. per_layer below counts the same products, so a change to one needs the
        // same change in the other.
        const std::vector<bench::MatmulShape> layer = {
            {D, D, t_enc, 4}, {D, D, 2 * t_enc - 1, 1}, {D, F, t_enc, 2}, {F, D, t_enc, 2}};
        const double mm_plain = bench::matmul_gflops(layer, type.matrix, top, false);
        const double mm_repack = bench::matmul_gflops(layer, type.matrix, top, true);
        std::printf(
            "  ggml %s mul_mat at one encoder layer's shapes (T %lld, %d threads): default buffer %.0f "
            "GFLOP/s, repacking buffer %.0f GFLOP/s\n",
            type.name, (long long)t_enc, top, mm_plain, mm_repack);
        // Decoder time per extra token: the full budget minus a short run.
        for (size_t i = 0; i < threads.size(); ++i) {
            const int n = threads[i];
            const int extra = tf.full[i].tokens - tf.shorter[i].tokens;
            // Guards the division below.
            if (extra < 1) {
                std::printf("  decoder, %d threads: no extra tokens between the runs (%d vs %d)\n", n,
                            tf.full[i].tokens, tf.shorter[i].tokens);
                continue;
            }
            // Subtracting the short run cancels the costs both share, such as the prompt: 5000 ms
            // for 246 tokens less 400 ms for 16 leaves 4600 / 230 = 20 ms per token.
            const double per_token = double(tf.full[i].t.decoder_ms - tf.shorter[i].t.decoder_ms) / extra;
            // Only two bandwidths were measured, so every count above one is held against that of
            // the highest.
            const double gbs = n == 1 ? bw1.read_gbs : bwn.read_gbs;
            // The time needed just to read the bytes: 200 MB at 50 GB/s take 4 ms, so 20 ms per
            // token would print a ratio of 5.
            const double limit = tf.full[i].bytes / (gbs * 1e9) * 1e3;
            std::printf(
                "  decoder, %d threads: %.2f ms per extra token (%d - %d tokens), %.1f MB read per token, "
                "limit %.2f ms at %.1f GB/s, ratio %.2f\n",
                n, per_token, tf.full[i].tokens, tf.shorter[i].tokens, tf.full[i].bytes / 1e6, limit, gbs,
                limit > 0 ? per_token / limit : 0.0);
        }
        // The encoder's weight products over its time.
        const double per_layer =
            2.0 * double(t_enc) * (4.0 * D * D + 4.0 * D * F) + 2.0 * double(2 * t_enc - 1) * D * D;
        // Each multiply-add counts as two operations. With D = 1024, F = 4096 and T = 375 a layer
        // takes about 17.3 billion, and 24 layers with the projection about 416 billion. The
        // convolutions are left out of this count.
        const double enc_flops =
            per_layer * d.enc_layers + (d.proj ? 2.0 * double(t_enc) * double(D) * double(d.dec_d_model) : 0.0);
        const double enc_ms = double(tf.full.back().t.encoder_ms);
        const double enc_gflops = enc_ms > 0 ? enc_flops / (enc_ms * 1e-3) / 1e9 : 0.0;
        // The faster of the two buffers is the limit. The ratio divides it by the encoder's rate,
        // so, as for the decoder, 1 means at the limit and larger means slower: 300 against 208
        // GFLOP/s gives 1.44.
        const double mm_best = std::max(mm_plain, mm_repack);
        std::printf("  encoder, %d threads: %.0f GFLOP/s in its weight products, ratio %.2f to ggml's best (%.0f)\n",
                    top, enc_gflops, enc_gflops > 0 ? mm_best / enc_gflops : 0.0, mm_best);
        std::printf(
            "  peak RSS %.0f MiB (process high-water mark after this model), model file %.0f MiB, ratio "
            "%.2f\n",
            tf.peak, tf.file_mib, tf.file_mib > 0 ? tf.peak / tf.file_mib : 0.0);
    }
    // rmdir removes only an empty directory, which is why each model file is deleted right after
    // its runs.
    if (keep.empty()) rmdir(dir_template);
    return 0;
}
