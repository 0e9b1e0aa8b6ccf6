// The language-model decoder read from a model file: its logits and cache
// against the double-precision reference, the ways a prompt reaches the cache
// (whole, chunked, stepped; audio concatenated or laid over), the batched
// decode against the single one, thread counts, the files it refuses, and
// the audio side of a batch on it.
#include "blocks/lm_decoder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "decode/lm_audio_batch.h"
#include "decode/lm_decode.h"
#include "graph_compare.h"
#include "lm_block_ref.h"
#include "lm_fixture.h"
#include "log_capture.h"
#include "model_writer.h"
#include "placed_weights.h"
#include "runtime/session.h"
#include "temp_dir.h"
#include "test_causal_lm_tiny.h"
#include "test_threads.h"
#include "tokenizer_fixtures.h"

namespace {

using auralith::KvCache;
using auralith::LmDecoder;
using auralith::LmDecoderNames;
using auralith::LmInject;
using auralith::LmPrompt;
using auralith::LmRunOptions;
using graph_compare::Vec;
using lm_test::LmFixture;
using vellicor::fixtures::ModelWriter;

// With `scales` false the four multiplier keys keep their defaults and the fixture loads without
// them. Once they are named the file has to carry them: the missing_multiplier case names them
// over a fixture that lacks them and expects a refusal. The prefix has to match the one the
// fixture writes its keys under.
LmDecoderNames tiny_names(bool scales = false) {
    LmDecoderNames n;
    n.owner = "tiny_lm";
    n.key_prefix = "stt.tiny_lm.decoder.";
    if (scales) {
        n.embedding_multiplier = "embedding_multiplier";
        n.logits_scaling = "logits_scaling";
        n.attention_multiplier = "attention_multiplier";
        n.residual_multiplier = "residual_multiplier";
    }
    return n;
}

// A fixture file loaded as a family loads its decoder.
struct Loaded {
    // The fixture fills the writer, `edit` changes it in memory, and only then is the file
    // written, so an edit can spoil any key or tensor. A test reads `status` afterwards instead of
    // catching an exception, because a refused file is an expected outcome here.
    explicit Loaded(const LmFixture &f, const LmDecoderNames &names = tiny_names(),
                    const std::function<void(ModelWriter &)> &edit = {})
        : fixture(f) {
        fixture.write(writer);
        if (edit) edit(writer);
        const std::string path = dir.file("lm.gguf");
        // A file that can't be written is a failure of the test's own setup, so it throws rather
        // than posing as a loader status. Nothing is lost though the destructor then doesn't run:
        // neither `sched` nor `dec` has been filled yet.
        if (!writer.write(path)) throw std::runtime_error("fixture not written");
        status = placed.open(path);
        // Each stage runs only while the status is still OK, so the first failure is the one kept
        // and later stages never see half-loaded weights. The order matters: the decoder is read
        // from the gguf and context that load_weights was given, and prepared from the placed set.
        if (!status) {
            status = auralith::load_common::load_weights(&placed.file, placed.gguf, placed.ctx, placed.set, nullptr,
                                                         "tiny_lm", placed.storage);
        }
        if (!status) status = auralith::lm_decoder_load(placed.gguf, placed.ctx, names, auralith::kLmDecoderGraph, dec);
        if (!status) status = auralith::lm_decoder_prepare(placed.set, &placed.storage, dec);
        if (!status) {
            // The scheduler's node capacity comes from the loaded decoder, so it can only be made
            // after a successful load. On a refused file `sched` stays null, which the destructor
            // allows for.
            sched = ggml_backend_sched_new(placed.set.backends.data(), nullptr, int(placed.set.backends.size()),
                                           auralith::lm_graph_nodes(dec), false, false);
        }
    }
    // The body runs before the members are destroyed, so the scheduler goes while the backends in
    // `placed` that it was built on still exist, and the decoder is freed ahead of its weights.
    ~Loaded() {
        if (sched) ggml_backend_sched_free(sched);
        auralith::lm_decoder_free(dec);
    }
    // `sched` is a raw owning pointer and `dec` is freed by hand, so a copy would release both
    // twice.
    Loaded(const Loaded &) = delete;
    Loaded &operator=(const Loaded &) = delete;

    // The deleter pairs kv_free with delete, so the cache's buffers go however the test leaves its
    // scope, and also when the init below fails and throws. The cache lives on this object's
    // primary backend, so it must be dropped before the Loaded is; the tests get this by declaring
    // it later.
    std::unique_ptr<KvCache, void (*)(KvCache *)> cache(int n_ctx, int n_seq = 1, int type = 0) const {
        std::unique_ptr<KvCache, void (*)(KvCache *)> c(new KvCache, [](KvCache *k) {
            auralith::kv_free(*k);
            delete k;
        });
        if (!auralith::kv_init_batched(*c, placed.set.primary, n_ctx, fixture.n_kv_heads, fixture.head_dim,
                                       fixture.n_layers, n_seq, type)) {
            throw std::runtime_error("cache");
        }
        return c;
    }

    // shape[0] is the length of a row, as ggml orders dimensions, so it becomes the column count:
    // in the embedding, row r is the vector of token r. The name must be in the writer, since the
    // result of find is dereferenced unchecked.
    lmref::Matrix matrix(const std::string &name) {
        const WriterTensor &t = *writer.find(name);
        lmref::Matrix m;
        m.cols = t.shape[0];
        m.rows = t.shape[1];
        m.data.assign(t.values.begin(), t.values.end());
        return m;
    }
    std::vector<double> vec(const std::string &name) {
        const std::vector<float> &v = writer.values(name);
        return {v.begin(), v.end()};
    }
    // The residual multiplier is passed on only when the fixture sets one, so that otherwise the
    // reference's own default stands. The attention multiplier is handed over as it is, a zero
    // included.
    lmref::BlockParams ref_params() const {
        lmref::BlockParams p;
        p.n_head = fixture.n_heads;
        p.n_head_kv = fixture.n_kv_heads;
        p.head_dim = fixture.head_dim;
        p.rms_eps = fixture.rms_eps;
        p.rope_theta = fixture.rope_theta;
        p.attn_scale = fixture.attention_multiplier;
        if (fixture.residual_multiplier > 0.0f) p.residual_scale = fixture.residual_multiplier;
        return p;
    }
    // The values come from the writer and not from the loaded tensors, so the reference shares no
    // step with the loader. Without qk_norm the two norm vectors stay empty.
    lmref::DecoderWeights ref_weights() {
        lmref::DecoderWeights d;
        for (int l = 0; l < fixture.n_layers; ++l) {
            lmref::BlockWeights b;
            b.attn_norm = vec(fixture.block(l, "norm_attn.weight"));
            b.ffn_norm = vec(fixture.block(l, "norm_ffn.weight"));
            if (fixture.qk_norm) {
                b.q_norm = vec(fixture.block(l, "attn.q_norm.weight"));
                b.k_norm = vec(fixture.block(l, "attn.k_norm.weight"));
            }
            b.wq = matrix(fixture.block(l, "attn.q.weight"));
            b.wk = matrix(fixture.block(l, "attn.k.weight"));
            b.wv = matrix(fixture.block(l, "attn.v.weight"));
            b.wo = matrix(fixture.block(l, "attn.o.weight"));
            b.gate = matrix(fixture.block(l, "ffn.gate.weight"));
            b.up = matrix(fixture.block(l, "ffn.up.weight"));
            b.down = matrix(fixture.block(l, "ffn.down.weight"));
            d.blocks.push_back(b);
        }
        d.output_norm = vec("dec.output_norm.weight");
        // A fixture without its own output head ties it to the embedding, so the reference takes
        // the embedding matrix as the head too.
        d.head = matrix(fixture.output_head ? "dec.output.weight" : "dec.token_embd.weight");
        // The file holds a divisor and the reference takes a factor: a logits_scaling of 4 becomes
        // a scale of 0.25.
        if (fixture.logits_scaling > 0.0f) d.logits_scale = 1.0 / double(fixture.logits_scaling);
        return d;
    }
    // What the first block takes for a prompt: token rows, audio frames.
    std::vector<Vec> ref_inputs(const LmPrompt &p) {
        // Audio positions are taken from audio_first and n_audio alone; a prompt that uses spans
        // needs its rows built by the test, as DecoderSpans does. With audio_first 3 and n_audio
        // 4, positions 3 to 6 are audio and position 5 reads frame 2.
        const lmref::Matrix embd = matrix("dec.token_embd.weight");
        const double scale = fixture.embedding_multiplier > 0.0f ? fixture.embedding_multiplier : 1.0;
        std::vector<Vec> x;
        for (int t = 0; t < int(p.ids.size()); ++t) {
            Vec row(size_t(fixture.hidden));
            const bool audio = t >= p.audio_first && t < p.audio_first + p.n_audio;
            for (int i = 0; i < fixture.hidden; ++i) {
                const double v = audio ? p.audio[size_t(t - p.audio_first) * size_t(fixture.hidden) + size_t(i)]
                                       : embd.at(p.ids[size_t(t)], i);
                // The multiplier applies to audio frames as well as to token rows. The product is
                // rounded to single precision before the reference widens it again, so both sides
                // start from values a float tensor can hold.
                row[size_t(i)] = double(float(v * scale));
            }
            x.push_back(row);
        }
        return x;
    }

    using WriterTensor = vellicor::fixtures::WriterTensor;
    // Members are destroyed in reverse order, so `placed`, which opened the file, goes before
    // `dir`, which holds it. Keep `dir` declared ahead of `placed`.
    LmFixture fixture;
    ModelWriter writer;
    TempDir dir;
    auralith::load_common::Placed placed;
    LmDecoder dec;
    ggml_backend_sched_t sched = nullptr;
    auralith_status status = AURALITH_STATUS_OK;
};

// A prompt of `length` ids from `seed` with n_audio random frames at first.
struct PromptData {
    std::vector<float> frames;
    LmPrompt prompt;
};
PromptData make_prompt(const LmFixture &f, int length, int first, int n_audio, uint32_t seed) {
    PromptData d;
    std::mt19937 rng(seed);
    // The bounds are inclusive, so ids stop at vocab - 2 and the last id, which options() uses as
    // the end token, never appears in a prompt. With a vocabulary of 48 the ids run from 0 to 46
    // and the end token is 47.
    std::uniform_int_distribution<int> id(0, f.vocab - 2);
    std::uniform_real_distribution<float> v(-1.0f, 1.0f);
    for (int t = 0; t < length; ++t) d.prompt.ids.push_back(id(rng));
    d.frames.resize(size_t(n_audio) * size_t(f.hidden));
    for (float &x : d.frames) x = v(rng);
    d.prompt.audio = d.frames.data();
    // The audio range isn't checked against the length, which lets MisfitPromptsAreRefused build a
    // prompt whose audio runs past its end.
    d.prompt.audio_first = first;
    d.prompt.n_audio = n_audio;
    return d;
}

// Callers pass `*session(n)` straight into a call: the temporary lives to the end of the full
// expression, so the session outlasts the decode it is made for. Each such call starts from a
// session with no state from an earlier one.
std::unique_ptr<auralith_session> session(int threads) {
    auto s = std::make_unique<auralith_session>();
    s->n_threads = threads;
    return s;
}

// A chunk of 0 takes the whole prompt in one pass. The budget of 12 new tokens is what the cache
// sizes in the tests are reckoned against, for instance 11 prompt tokens and 12 new ones in 24
// rows.
LmRunOptions options(const LmFixture &f, int chunk = 0, LmInject inject = LmInject::concat, bool flash = true) {
    LmRunOptions o;
    o.eos = f.vocab - 1;
    o.max_new = 12;
    o.chunk = chunk;
    o.inject = inject;
    o.flash = flash;
    return o;
}

// `first` is the token picked from the prompt's last logits, the same one a whole decode emits
// first; PromptPaths checks that the two agree.
struct Prefilled {
    auralith_status status;
    int32_t first;
    std::vector<float> logits;
};
Prefilled prefill(Loaded &m, KvCache &c, const LmPrompt &p, const LmRunOptions &o, int threads = 4) {
    Prefilled r{};
    r.status = auralith::lm_prefill(*session(threads), m.sched, m.dec, c, p, o, r.first, &r.logits);
    return r;
}

struct RefCase {
    const char *name;
    ggml_type type;
    bool qk_norm, output_head, scales;
    double tol;
};
// GoogleTest finds this by argument-dependent lookup and prints the case's name when a test fails;
// without it the parameter would be shown as raw bytes.
void PrintTo(const RefCase &c, std::ostream *os) { *os << c.name; }

class DecoderReference : public ::testing::TestWithParam<RefCase> {};

// The last token's logits, whole and chunked, and the first layer's cached
// keys of every token.
TEST_P(DecoderReference, LogitsAndCacheMatch) {
    const RefCase &rc = GetParam();
    LmFixture f;
    f.matrix = rc.type;
    f.qk_norm = rc.qk_norm;
    f.output_head = rc.output_head;
    if (rc.scales) {
        f.embedding_multiplier = 1.5f;
        f.logits_scaling = 4.0f;
        f.attention_multiplier = 0.2f;
        f.residual_multiplier = 0.5f;
    }
    LogCapture log;
    Loaded m(f, tiny_names(rc.scales));
    ASSERT_EQ(m.status, AURALITH_STATUS_OK) << log.joined();
    // A tied head is the same tensor as the embedding, not an equal copy, so the pointers
    // themselves are compared.
    EXPECT_EQ(m.dec.output == m.dec.token_embd, !rc.output_head);
    EXPECT_EQ(m.dec.layers[1].w.q_norm != nullptr, rc.qk_norm);
    if (rc.type == GGML_TYPE_BF16) {
        EXPECT_TRUE(log.contains(AURALITH_LOG_INFO, "tiny_lm: promoted 16 BF16 linear weights to F32")) << log.joined();
        EXPECT_EQ(m.dec.layers[0].w.wq->type, GGML_TYPE_F32);
        EXPECT_EQ(m.dec.output->type, GGML_TYPE_F32);
    }

    // Ten tokens with audio at positions 3 to 6. The chunk of 4 used below splits them into 4, 4
    // and 2, so the audio crosses a chunk border: one frame lands in the first chunk and three in
    // the second.
    const PromptData d = make_prompt(f, 10, 3, 4, 5);
    const std::vector<Vec> x = m.ref_inputs(d.prompt);
    std::vector<int> positions;
    for (int t = 0; t < 10; ++t) positions.push_back(t);
    const lmref::BlockParams params = m.ref_params();
    const std::vector<Vec> want = lmref::run_decoder(params, m.ref_weights(), x, positions);
    // The first block's input is the decoder's input, so one run of the reference block gives its
    // keys without the rest of the stack. The rows are joined in token order, as cache_rows
    // returns them.
    const Vec want_k = [&] {
        Vec k;
        for (const Vec &row : lmref::run_block(params, m.ref_weights().blocks[0], x, positions).k)
            k.insert(k.end(), row.begin(), row.end());
        return k;
    }();

    for (int chunk : {0, 4}) {
        // Each chunk size gets a new cache, so the keys read back were written by this prefill and
        // can't be left from the one before.
        auto c = m.cache(16);
        const Prefilled got = prefill(m, *c, d.prompt, options(f, chunk));
        ASSERT_EQ(got.status, AURALITH_STATUS_OK) << log.joined();
        EXPECT_LT(graph_compare::worst_error(Vec(got.logits.begin(), got.logits.end()), want.back()), rc.tol)
            << "chunk " << chunk;
        // Reads layer 0 of the first sequence for all ten tokens, each row n_kv_heads * head_dim
        // wide. Comparing the keys as well as the logits shows that the chunked passes wrote their
        // rows at the right positions.
        const std::vector<float> k = cache_rows(*c, c->k, 0, 0, 0, 10, f.n_kv_heads * f.head_dim);
        EXPECT_LT(graph_compare::worst_error(Vec(k.begin(), k.end()), want_k), rc.tol) << "chunk " << chunk;
    }
}

// The tolerance follows the type the weights are computed in: 1e-5 for F32, 1e-2 for F16 and 5e-2
// for Q8_0. BF16 gets the F32 bound because its linear weights are promoted at load. The names
// become part of the test names, so they may hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Types, DecoderReference,
                         ::testing::Values(RefCase{"f32_qk_norm_head", GGML_TYPE_F32, true, true, false, 1e-5},
                                           RefCase{"f16_tied", GGML_TYPE_F16, false, false, false, 1e-2},
                                           RefCase{"q8_0_qk_norm", GGML_TYPE_Q8_0, true, true, false, 5e-2},
                                           RefCase{"bf16_promoted", GGML_TYPE_BF16, true, true, false, 1e-5},
                                           RefCase{"f32_scaled", GGML_TYPE_F32, false, true, true, 1e-5}),
                         [](const auto &info) { return std::string(info.param.name); });

// `tol` bounds how far the chunked paths may drift from the whole pass on the same weights, not
// from the reference, so the F16 and Q8_0 bounds can be much tighter than those in RefCase.
struct PathCase {
    const char *name;
    ggml_type type;
    bool flash;
    double tol;
};
void PrintTo(const PathCase &c, std::ostream *os) { *os << c.name; }

class PromptPaths : public ::testing::TestWithParam<PathCase> {};

TEST_P(PromptPaths, WholeChunkedSteppedOverlaidAndThreadedAgree) {
    const PathCase &pc = GetParam();
    LmFixture f;
    f.matrix = pc.type;
    Loaded m(f);
    ASSERT_EQ(m.status, AURALITH_STATUS_OK);
    const PromptData d = make_prompt(f, 11, 2, 5, 9);
    // Half-precision weights run over a half-precision cache, as the families keep it.
    const int kv_type = pc.type == GGML_TYPE_F16 ? 1 : 0;
    // Every run prefills a cache of its own, so no path can lean on rows another path left behind.
    auto run = [&](int chunk, LmInject inject, int threads = 4) {
        auto c = m.cache(24, 1, kv_type);
        return prefill(m, *c, d.prompt, options(f, chunk, inject, pc.flash), threads);
    };
    const Prefilled whole = run(0, LmInject::concat);
    ASSERT_EQ(whole.status, AURALITH_STATUS_OK);
    const Vec want(whole.logits.begin(), whole.logits.end());
    // Eleven tokens in chunks of 3 make passes of 3, 3, 3 and 2, and chunks of 1 feed them one at
    // a time. The logits may differ within the tolerance, since the passes have other shapes, but
    // the chosen token has to be the same.
    for (int chunk : {3, 1}) {
        const Prefilled got = run(chunk, LmInject::concat);
        ASSERT_EQ(got.status, AURALITH_STATUS_OK);
        EXPECT_LT(graph_compare::worst_error(Vec(got.logits.begin(), got.logits.end()), want), pc.tol)
            << "chunk " << chunk;
        EXPECT_EQ(got.first, whole.first) << "chunk " << chunk;
    }
    // The two injections hand the blocks the same values.
    for (int chunk : {0, 3}) {
        // Compared for exact equality, with no tolerance: at the same chunk size the way audio is
        // injected must not change a single bit.
        EXPECT_EQ(run(chunk, LmInject::overlay).logits, run(chunk, LmInject::concat).logits) << "chunk " << chunk;
    }
    // The thread count must not change a bit either; the chunked overlay path is used for the
    // check.
    EXPECT_EQ(run(3, LmInject::overlay, 1).logits, run(3, LmInject::overlay, engine_test::many_threads()).logits);

    // Whole decodes: paths and thread counts give the same tokens.
    auto decode = [&](int chunk, LmInject inject, int threads) {
        auto c = m.cache(24, 1, kv_type);
        std::vector<int32_t> tokens;
        const auralith_status st = auralith::lm_decode_one(*session(threads), m.sched, m.dec, *c, d.prompt,
                                                           options(f, chunk, inject, pc.flash), tokens);
        // Running out of budget and stopping on a repetition are normal ends that still hand back
        // tokens; the tiny random model may reach either. Any other status is a failure.
        EXPECT_TRUE(st == AURALITH_STATUS_OK || st == AURALITH_STATUS_TRUNCATED || st == AURALITH_STATUS_REPETITION)
            << st;
        return tokens;
    };
    const std::vector<int32_t> tokens = decode(0, LmInject::concat, 4);
    ASSERT_FALSE(tokens.empty());
    EXPECT_EQ(tokens.front(), whole.first);
    // This compares across both differences at once, chunked overlay against whole concat, so the
    // greedy choice at each step has to survive the small drift allowed above.
    EXPECT_EQ(decode(3, LmInject::overlay, 4), tokens);
    EXPECT_EQ(decode(1, LmInject::concat, 1), decode(1, LmInject::concat, engine_test::many_threads()));

    // A cache that grows as the steps reach its end, its rows kept, decodes
    // as one made whole.
    ASSERT_GT(tokens.size(), 1u);  // the steps pass the small cache's end
    // The prompt takes 11 of the 12 rows, leaving room for one step, so the cache has to grow in
    // the middle of the decode. The final n_ctx of 24 proves that it did, and the equal tokens
    // prove that the earlier rows came along.
    auto small = m.cache(12, 1, kv_type);
    LmRunOptions grow = options(f, 0, LmInject::concat, pc.flash);
    grow.grow_to = 24;
    // Growing needs a backend to allocate on; this is the one cache() used for the small cache.
    grow.backend = m.placed.set.primary;
    std::vector<int32_t> grown;
    const auralith_status st = auralith::lm_decode_one(*session(4), m.sched, m.dec, *small, d.prompt, grow, grown);
    EXPECT_TRUE(st == AURALITH_STATUS_OK || st == AURALITH_STATUS_TRUNCATED || st == AURALITH_STATUS_REPETITION) << st;
    EXPECT_EQ(grown, tokens);
    EXPECT_EQ(small->n_ctx, 24);
}

INSTANTIATE_TEST_SUITE_P(Forms, PromptPaths,
                         ::testing::Values(PathCase{"f32_flash", GGML_TYPE_F32, true, 2e-5},
                                           PathCase{"f32_plain", GGML_TYPE_F32, false, 2e-5},
                                           PathCase{"f16_flash", GGML_TYPE_F16, true, 3e-3},
                                           PathCase{"q8_0_flash", GGML_TYPE_Q8_0, true, 3e-3}),
                         [](const auto &info) { return std::string(info.param.name); });

// Placeholders in several runs (markers between them): the reference's
// logits whole, the same bits from both injections, chunks cutting through
// the runs, and the batch decoding each prompt as it decodes alone.
TEST(DecoderSpans, SeveralAudioRunsReachTheirPlaceholders) {
    LmFixture f;
    Loaded m(f);
    ASSERT_EQ(m.status, AURALITH_STATUS_OK);
    PromptData d = make_prompt(f, 13, 0, 6, 31);
    // Each span is a first position and a length: positions 1 to 3, 6 to 7, and 11. Their lengths
    // add up to 6, the number of frames, as the decoder requires.
    d.prompt.spans = {{1, 3}, {6, 2}, {11, 1}};
    ASSERT_EQ(auralith::lm_spans_of_positions({1, 2, 3, 6, 7, 11}).size(), d.prompt.spans.size());
    const lmref::Matrix embd = m.matrix("dec.token_embd.weight");
    std::vector<Vec> x;
    std::vector<int> positions;
    int frame = 0;
    for (int t = 0; t < 13; ++t) {
        const bool audio = (t >= 1 && t < 4) || t == 6 || t == 7 || t == 11;
        Vec row(size_t(f.hidden));
        for (int i = 0; i < f.hidden; ++i)
            row[size_t(i)] =
                audio ? d.frames[size_t(frame) * size_t(f.hidden) + size_t(i)] : embd.at(d.prompt.ids[size_t(t)], i);
        // The counter moves on only at a placeholder, so frames are used in order across the runs:
        // positions 1 to 3 take frames 0 to 2, 6 and 7 take 3 and 4, and 11 takes 5.
        frame += audio;
        x.push_back(row);
        positions.push_back(t);
    }
    const Vec want = lmref::run_decoder(m.ref_params(), m.ref_weights(), x, positions).back();
    auto run = [&](int chunk, LmInject inject) {
        auto c = m.cache(24);
        return prefill(m, *c, d.prompt, options(f, chunk, inject));
    };
    const Prefilled whole = run(0, LmInject::concat);
    ASSERT_EQ(whole.status, AURALITH_STATUS_OK);
    EXPECT_LT(graph_compare::worst_error(Vec(whole.logits.begin(), whole.logits.end()), want), 1e-5);
    // Chunks of 2 cut the first run between positions 1 and 2. Chunks of 5 leave the runs whole
    // but put each one in a different chunk, so the frame offset has to carry over from pass to
    // pass.
    for (int chunk : {0, 2, 5}) {
        const Prefilled concat = run(chunk, LmInject::concat);
        EXPECT_EQ(run(chunk, LmInject::overlay).logits, concat.logits) << "chunk " << chunk;
        EXPECT_LT(graph_compare::worst_error(Vec(concat.logits.begin(), concat.logits.end()), want), 2e-5)
            << "chunk " << chunk;
    }
    PromptData other = make_prompt(f, 7, 0, 3, 32);
    other.prompt.spans = {{0, 1}, {3, 2}};
    // These are copies of the prompts, but their audio still points into the frames of `d` and
    // `other`, which must outlive the batch.
    const std::vector<LmPrompt> prompts = {d.prompt, other.prompt};
    std::vector<std::vector<int32_t>> alone;
    for (const LmPrompt &p : prompts) {
        auto c = m.cache(48);
        std::vector<int32_t> tokens;
        // The single decodes go through chunked overlay while the batch below uses the default
        // options, so equal tokens also tie the two prompt paths together.
        auralith::lm_decode_one(*session(4), m.sched, m.dec, *c, p, options(f, 3, LmInject::overlay), tokens);
        alone.push_back(tokens);
    }
    auto batch = m.cache(48, 2);
    std::vector<std::vector<int32_t>> got;
    std::vector<uint8_t> reasons;
    ASSERT_EQ(auralith::lm_decode_batch(*session(4), m.sched, m.dec, *batch, prompts, options(f), got, reasons),
              AURALITH_STATUS_OK);
    EXPECT_EQ(got, alone);
    // Runs that overlap, leave the prompt or miss frames are refused.
    for (const std::vector<auralith::LmAudioSpan> &bad :
         {std::vector<auralith::LmAudioSpan>{{1, 3}, {3, 3}}, {{1, 3}, {11, 3}}, {{1, 3}, {6, 2}}}) {
        // In turn, the bad lists share position 3, reach positions 11 to 13 of a 13-token prompt,
        // and cover 5 of the 6 frames. Only the spans differ from the good prompt, so nothing else
        // can cause the refusal.
        LmPrompt p = d.prompt;
        p.spans = bad;
        auto c = m.cache(24);
        EXPECT_EQ(prefill(m, *c, p, options(f)).status, AURALITH_STATUS_INVALID_ARGUMENT);
    }
}

// A family's own key prefix, block pattern and graph names; the dump points
// stand under the graph prefix.
TEST(DecoderNames, AFamilyNamesItsKeysTensorsAndGraphPoints) {
    LmFixture f;
    // The fixture's prefix and the names' key_prefix have to change together, or the loader would
    // look for keys that the file doesn't have.
    f.prefix = "stt.other.lm.";
    LmDecoderNames names = tiny_names();
    names.owner = "other";
    names.key_prefix = "stt.other.lm.";
    names.block = "dec.layers.%d.";
    names.graph = "lm.";
    names.logits = "logits_raw";
    Loaded m(f, names, [](ModelWriter &w) {
        for (vellicor::fixtures::WriterTensor &t : w.tensors()) {
            // The fixture writes its blocks under "dec.blocks.", so they are renamed in the writer
            // before the file is made. The 11 is the length of that prefix, and rfind with
            // position 0 matches only at the start of a name.
            if (t.name.rfind("dec.blocks.", 0) == 0) t.name.replace(0, 11, "dec.layers.");
        }
    });
    ASSERT_EQ(m.status, AURALITH_STATUS_OK);
    ASSERT_NE(m.dec.layers[1].w.k_norm, nullptr);
    EXPECT_STREQ(ggml_get_name(m.dec.layers[1].w.ffn_down), "dec.layers.1.ffn.down.weight");

    auto cache = m.cache(16);
    TinyGraph g;
    // An 8-token whole pass with audio at positions 2 to 4, within a cache of 16 rows. The graph
    // is only built and searched by name, never computed, so no inputs are set.
    auralith::LmPassShape shape;
    shape.T = 8;
    shape.n_kv = 8;
    shape.whole = true;
    shape.audio_first = 2;
    shape.n_audio = 3;
    const auralith::LmPassGraph pass = auralith::lm_pass_graph(g.ctx, m.dec, *cache, shape);
    ASSERT_NE(pass.graph, nullptr);
    for (const char *name : {"lm.input_ids", "lm.audio_in", "lm.token_emb", "lm.audio_injected", "lm.block.0.out",
                             "lm.block.1.out", "lm.out_before_head", "lm.logits_raw", "lm.argmax"}) {
        EXPECT_NE(ggml_graph_get_tensor(pass.graph, name), nullptr) << name;
    }
}

// Puts a single decode's status into the batch's terms so the two can be compared. Any status
// other than the two named counts as an ordinary end, errors included, so compare the tokens as
// well.
uint8_t reason_of(auralith_status st) {
    if (st == AURALITH_STATUS_TRUNCATED) return auralith::LM_STOP_BUDGET;
    if (st == AURALITH_STATUS_REPETITION) return auralith::LM_STOP_REPEAT;
    return auralith::LM_STOP_EOS;
}

TEST(DecoderBatch, BatchDecodesAsEachPromptAlone) {
    LmFixture f;
    Loaded m(f);
    ASSERT_EQ(m.status, AURALITH_STATUS_OK);
    std::vector<PromptData> data;
    // The prompts differ in length and in where audio stands: in the middle, at the start, up to
    // the very end, and none at all. The batch must therefore keep a separate position for each
    // sequence.
    data.push_back(make_prompt(f, 9, 2, 4, 21));
    data.push_back(make_prompt(f, 5, 0, 3, 22));
    data.push_back(make_prompt(f, 12, 6, 6, 23));
    data.push_back(make_prompt(f, 4, 0, 0, 24));
    data.push_back(make_prompt(f, 28, 20, 8, 25));  // its single decode widens its step window
    std::vector<LmPrompt> prompts;
    for (const PromptData &d : data) prompts.push_back(d.prompt);
    // The end token: one the first prompt produces on its way, so that some
    // decodes end there and others at the budget.
    int32_t eos = 0;
    {
        auto c = m.cache(80);
        std::vector<int32_t> probe;
        LmRunOptions o = options(f);
        o.max_new = 8;
        auralith::lm_decode_one(*session(4), m.sched, m.dec, *c, prompts[0], o, probe);
        ASSERT_EQ(probe.size(), 8u);
        // The probe had to run its full 8 tokens, so the sixth exists. Taken as the end token it
        // stops the first prompt by its sixth token at the latest, well inside the budget of 20
        // used below.
        eos = probe[5];
    }
    for (int budget : {1, 20}) {
        LmRunOptions o = options(f);
        o.max_new = budget;
        o.eos = eos;
        std::vector<std::vector<int32_t>> want;
        std::vector<uint8_t> want_reasons;
        for (const LmPrompt &p : prompts) {
            auto c = m.cache(80);
            std::vector<int32_t> tokens;
            const auralith_status st = auralith::lm_decode_one(*session(4), m.sched, m.dec, *c, p, o, tokens);
            want.push_back(tokens);
            want_reasons.push_back(reason_of(st));
        }
        // One sequence per prompt with 80 rows each; the longest prompt needs 28 and its budget
        // 20, so the capacity never ends a decode.
        auto batch = m.cache(80, int(prompts.size()));
        std::vector<std::vector<int32_t>> got;
        std::vector<uint8_t> reasons;
        ASSERT_EQ(auralith::lm_decode_batch(*session(engine_test::many_threads()), m.sched, m.dec, *batch, prompts, o,
                                            got, reasons),
                  AURALITH_STATUS_OK);
        EXPECT_EQ(got, want) << "budget " << budget;
        // With a budget of 1 there is no telling that both kinds of end occur, so the mix is
        // asserted only for the larger budget. Without this check the comparison of reasons could
        // pass with a single reason throughout.
        if (budget > 1) {
            EXPECT_NE(std::count(want_reasons.begin(), want_reasons.end(), auralith::LM_STOP_EOS), 0);
            EXPECT_NE(std::count(want_reasons.begin(), want_reasons.end(), auralith::LM_STOP_BUDGET), 0);
        }
        EXPECT_EQ(reasons, want_reasons) << "budget " << budget;
        auto alone = m.cache(80, int(prompts.size()));
        std::vector<std::vector<int32_t>> one_thread;
        ASSERT_EQ(auralith::lm_decode_batch(*session(1), m.sched, m.dec, *alone, prompts, o, one_thread, reasons),
                  AURALITH_STATUS_OK);
        EXPECT_EQ(one_thread, got) << "1 thread, budget " << budget;
    }
}

// Prompts the decoder cannot take are refused with one line before any graph.
TEST(DecoderRun, MisfitPromptsAreRefused) {
    LmFixture f;
    Loaded m(f);
    ASSERT_EQ(m.status, AURALITH_STATUS_OK);
    PromptData outside = make_prompt(f, 6, 1, 2, 3);
    // Ids run from 0 to vocab - 1, so this is the first one outside. Position 4 is a text token,
    // as the audio covers 1 and 2; a placeholder's id would not test the token lookup.
    outside.prompt.ids[4] = f.vocab;
    PromptData long_one = make_prompt(f, 20, 1, 2, 3);
    PromptData bad_span = make_prompt(f, 6, 5, 2, 3);
    struct Case {
        const char *name;
        const LmPrompt *prompt;
        const char *line;
    } cases[] = {{"token outside", &outside.prompt, "outside the vocabulary of 48"},
                 {"longer than cache", &long_one.prompt, "exceeds the cache of 16 rows"},
                 {"audio past the end", &bad_span.prompt, "is malformed"}};
    for (const Case &c : cases) {
        LogCapture log;
        auto cache = m.cache(16);
        std::vector<int32_t> tokens;
        EXPECT_EQ(auralith::lm_decode_one(*session(2), m.sched, m.dec, *cache, *c.prompt, options(f), tokens),
                  AURALITH_STATUS_INVALID_ARGUMENT)
            << c.name;
        EXPECT_TRUE(log.contains(AURALITH_LOG_ERROR, c.line)) << c.name << "\n" << log.joined();
    }
    LogCapture log;
    auto batch = m.cache(16, 1);
    std::vector<std::vector<int32_t>> got;
    std::vector<uint8_t> reasons;
    // The batch is asked for without flash attention, and the line checked is the one naming what
    // a batch needs, not the one about the malformed audio range.
    EXPECT_EQ(auralith::lm_decode_batch(*session(2), m.sched, m.dec, *batch, {bad_span.prompt},
                                        options(f, 0, LmInject::overlay, false), got, reasons),
              AURALITH_STATUS_INVALID_ARGUMENT);
    EXPECT_TRUE(log.contains(AURALITH_LOG_ERROR, "needs a scheduler, flash attention")) << log.joined();
}

// A family's wording of a failed pass takes the kit's place: a whole prompt's,
// and a chunked one's with its chunk line; the CPU backend's own abort makes
// every computation fail.
TEST(DecoderRun, AFamilysLinesTakeTheKitsPlace) {
    LmFixture f;
    Loaded m(f);
    ASSERT_EQ(m.status, AURALITH_STATUS_OK);
    // The ggml scheduler wants the CPU backend last in its list, so back() is the one whose abort
    // callback can be set.
    ggml_backend_t cpu = m.placed.set.backends.back();
    ggml_backend_cpu_set_abort_callback(
        cpu, [](void *) { return true; }, nullptr);
    PromptData p = make_prompt(f, 6, 1, 2, 3);
    // The lines are printf formats filled in by the decoder, so each keeps the number and order of
    // its %d fields. The checks below match only the text before the backend's own code, which is
    // not fixed here.
    LmRunOptions o = options(f);
    o.component = "fam run";
    o.lines.prefill_compute = "fam run: prefill compute failed (%d)";
    o.lines.chunks = "fam prefill: %d tokens in %d chunks of %d";
    o.lines.chunk_compute = "fam prefill: chunk %d/%d compute failed (%d)";
    struct Case {
        int chunk;
        std::vector<std::pair<int, std::string>> lines;
    } const cases[] = {
        {0, {{AURALITH_LOG_ERROR, "fam run: prefill compute failed ("}}},
        {2,
         {{AURALITH_LOG_DEBUG, "fam prefill: 6 tokens in 3 chunks of 2"},
          {AURALITH_LOG_ERROR, "fam prefill: chunk 1/3 compute failed ("}}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.chunk);
        o.chunk = c.chunk;
        LogCapture log;
        auto cache = m.cache(16);
        std::vector<int32_t> tokens;
        EXPECT_EQ(auralith::lm_decode_one(*session(2), m.sched, m.dec, *cache, p.prompt, o, tokens),
                  AURALITH_STATUS_BACKEND_ERROR);
        for (const auto &[level, line] : c.lines)
            EXPECT_TRUE(log.contains(level, line)) << line << "\n" << log.joined();
        // The general wording must not appear beside the family's line, or one failure would be
        // reported twice.
        EXPECT_FALSE(log.contains(AURALITH_LOG_ERROR, "fam run: compute failed")) << log.joined();
    }
    ggml_backend_cpu_set_abort_callback(cpu, nullptr, nullptr);
}

// `setup` changes the fixture and the names before anything is written, while `edit` alters the
// finished writer just before the file is made. Either may be null, in which case it is skipped.
struct FileFault {
    const char *name;
    std::function<void(LmFixture &, LmDecoderNames &)> setup;
    std::function<void(ModelWriter &)> edit;
    const char *line;
};
void PrintTo(const FileFault &c, std::ostream *os) { *os << c.name; }

// Must equal the key_prefix in tiny_names, or the edits below would touch keys that the loader
// never reads.
const std::string kPrefix = "stt.tiny_lm.decoder.";

class DecoderRefusals : public ::testing::TestWithParam<FileFault> {};

TEST_P(DecoderRefusals, OneLineAndStatus4) {
    const FileFault &c = GetParam();
    LmFixture f;
    LmDecoderNames names = tiny_names();
    if (c.setup) c.setup(f, names);
    LogCapture log;
    Loaded m(f, names, c.edit);
    EXPECT_EQ(m.status, AURALITH_STATUS_GGUF_LOAD_ERROR);
    int errors = 0;
    // Counts the error lines, so a refusal that logs twice, or that logs nothing, fails even when
    // the expected text is there.
    for (const auto &[level, text] : log.lines()) errors += level == AURALITH_LOG_ERROR;
    EXPECT_EQ(errors, 1) << log.joined();
    EXPECT_TRUE(log.contains(AURALITH_LOG_ERROR, c.line)) << log.joined();
}

// Replaces the value of a key already in the file and leaves the tensors as they were, so the
// header disagrees with the weights or with its other keys.
void set_u32(ModelWriter &w, const char *key, uint32_t v) { gguf_set_val_u32(w.keys(), (kPrefix + key).c_str(), v); }

INSTANTIATE_TEST_SUITE_P(
    Faults, DecoderRefusals,
    ::testing::Values(
        FileFault{"missing_key", nullptr,
                  [](ModelWriter &w) { gguf_remove_key(w.keys(), (kPrefix + "n_kv_heads").c_str()); },
                  "stt.tiny_lm.decoder.n_kv_heads"},
        FileFault{"heads_not_grouped", nullptr, [](ModelWriter &w) { set_u32(w, "n_kv_heads", 3); },
                  "tiny_lm: n_heads (4) not divisible by n_kv_heads (3)"},
        FileFault{"odd_head_dim", nullptr, [](ModelWriter &w) { set_u32(w, "head_dim", 15); },
                  "tiny_lm: head_dim (15) must be even"},
        FileFault{"zero_size", nullptr, [](ModelWriter &w) { set_u32(w, "vocab_size", 0); },
                  "tiny_lm: decoder hparams must be positive"},
        FileFault{"negative_eps", [](LmFixture &f, LmDecoderNames &) { f.rms_eps = -1.0f; }, nullptr,
                  "rms_norm_eps (-1) or rope_theta (10000) out of range"},
        FileFault{"too_deep", nullptr, [](ModelWriter &w) { set_u32(w, "n_layers", 300); },
                  "tiny_lm: 0 encoder and 300 decoder layers exceed the 0 and 256 the graphs hold"},
        FileFault{"zero_multiplier",
                  [](LmFixture &f, LmDecoderNames &n) {
                      // All four multipliers are named and given positive values first, so the
                      // zero that `edit` writes over residual_multiplier is the one thing left to
                      // refuse.
                      n = tiny_names(true);
                      f.embedding_multiplier = f.logits_scaling = f.residual_multiplier = 1.0f;
                      f.attention_multiplier = 0.25f;
                  },
                  [](ModelWriter &w) { gguf_set_val_f32(w.keys(), (kPrefix + "residual_multiplier").c_str(), 0.0f); },
                  "stt.tiny_lm.decoder.residual_multiplier (0) must be > 0"},
        FileFault{"missing_multiplier", [](LmFixture &, LmDecoderNames &n) { n = tiny_names(true); }, nullptr,
                  "stt.tiny_lm.decoder.embedding_multiplier"},
        FileFault{"wrong_shape", nullptr,
                  [](ModelWriter &w) {
                      w.add_zeros("dec.blocks.1.attn.k.weight", {64, 48});
                  },
                  "dec.blocks.1.attn.k.weight"},
        FileFault{"vocab_disagrees", nullptr, [](ModelWriter &w) { set_u32(w, "vocab_size", 50); },
                  "dec.token_embd.weight"},
        FileFault{"missing_tensor", nullptr, [](ModelWriter &w) { w.remove("dec.blocks.1.ffn.down.weight"); },
                  "missing tensor \"dec.blocks.1.ffn.down.weight\""},
        FileFault{"quantised_norm", nullptr,
                  [](ModelWriter &w) { w.add_zeros("dec.blocks.0.norm_attn.weight", {64}, GGML_TYPE_F16); },
                  "dec.blocks.0.norm_attn.weight"},
        FileFault{"gate_up_types_differ", nullptr,
                  [](ModelWriter &w) {
                      // Only the gate becomes F16 while `up` keeps the fixture's type. The
                      // expected line is the one about the types, so the shape given here has to
                      // pass the earlier check.
                      w.add_zeros("dec.blocks.1.ffn.gate.weight", {64, 96}, GGML_TYPE_F16);
                  },
                  "tiny_lm: ffn gate/up dtype mismatch at layer 1"},
        FileFault{"qk_norm_in_one_layer", nullptr, [](ModelWriter &w) { w.remove("dec.blocks.1.attn.k_norm.weight"); },
                  "missing tensor \"dec.blocks.1.attn.k_norm.weight\""},
        FileFault{"required_head_absent",
                  [](LmFixture &f, LmDecoderNames &n) {
                      // With the default setting a file without an output head loads and ties it
                      // to the embedding, as the f16_tied case shows. `required` turns the same
                      // file into a refusal.
                      f.output_head = false;
                      n.head = auralith::LmHead::required;
                  },
                  nullptr, "missing tensor \"dec.output.weight\""},
        FileFault{"required_qk_norm_absent",
                  [](LmFixture &f, LmDecoderNames &n) {
                      // No layer has the query and key norms here, which is accepted by default.
                      // When they are required, the first one looked up, in layer 0, is reported
                      // missing.
                      f.qk_norm = false;
                      n.qk_norm = auralith::LmQkNorm::required;
                  },
                  nullptr, "missing tensor \"dec.blocks.0.attn.q_norm.weight\""}),
    [](const auto &info) { return std::string(info.param.name); });

}  // namespace

// The audio side of a batch on the decoder: features in parallel, the
// family's encoder once per utterance or once for all, per-utterance
// statuses, and the batched cache kept while count and capacity hold.
namespace audio_batch {

// Sets up all that the batch needs except the encoder: the test assigns either `encode` or
// `encode_all`, and that choice decides whether the encoder runs per utterance or once for all.
struct Family {
    explicit Family(Loaded &m) : loaded(m) {
        auralith::MelConfig mc;
        mc.sample_rate = 16000;
        // The 16 bands have to agree with encode(), which folds the hidden index by 16 to pick a
        // band.
        mc.n_mels = 16;
        mc.n_fft = 256;
        mc.win_length = 256;
        mc.hop_length = 160;
        mc.f_max = 8000.0f;
        auralith::mel_frontend_init(frontend, mc);
        f.owner = "tiny_lm";
        f.backends = &m.placed.set;
        f.frontend = &frontend;
        f.tok = &tok;
        f.dec = &m.dec;
        f.graph_nodes = auralith::lm_graph_nodes(m.dec);
        // The context is the fixture's position limit, and the batch must keep 12 positions free
        // for output; an utterance whose prompt leaves fewer is refused as too long.
        f.context = m.fixture.max_positions;
        f.reserve = 12;
        f.sample_rate = 16000;
        f.decode = options(m.fixture);
        // Two ids, one placeholder per audio frame, and two ids after them: 6 frames give 10 ids
        // with audio at positions 2 to 7.
        f.prompt = [](int32_t, int32_t n_audio, LmPrompt &p) {
            p.ids = {1, 2};
            p.ids.insert(p.ids.end(), size_t(n_audio), 3);
            p.ids.insert(p.ids.end(), {4, 5});
            p.audio_first = 2;
            p.n_audio = n_audio;
            return AURALITH_STATUS_OK;
        };
        f.budget = [](int32_t longest) { return 8 + longest; };
    }
    // One frame per 8 feature frames, its values from the features.
    auralith_status encode(const float *feats, int32_t frames, std::vector<float> &audio) {
        ++passes;
        // An input shorter than 8 feature frames still gives one audio frame, so that the prompt
        // never lacks audio.
        const int32_t H = loaded.fixture.hidden, n = std::max(1, frames / 8);
        audio.assign(size_t(H) * size_t(n), 0.0f);
        for (int32_t t = 0; t < n; ++t)
            for (int32_t i = 0; i < H; ++i)
                audio[size_t(t) * size_t(H) + size_t(i)] =
                    std::tanh(feats[size_t((i % 16) * frames + std::min(frames - 1, t * 8))]);
        return AURALITH_STATUS_OK;
    }
    // `f` holds pointers to this object's own frontend and tokenizer and to the Loaded's decoder
    // and backends. Don't copy or move a Family, and keep the Loaded alive as long as it is used.
    Loaded &loaded;
    auralith::MelFrontend frontend;
    const auralith::Tokenizer tok = tokfix::byte_level({"x q"});
    auralith::LmAudioBatchFamily f;
    int passes = 0;
};

struct Outcome {
    auralith_status status;
    std::vector<auralith::UtteranceResult> results;
};

Outcome run(auralith_session &s, KvCache &cache, const Family &fam, const std::vector<std::vector<float>> &clips) {
    std::vector<const float *> ptrs;
    std::vector<int> counts;
    for (const auto &c : clips) {
        // An empty clip is handed over as a null pointer with a count of 0, which is how the test
        // makes an utterance without audio.
        ptrs.push_back(c.empty() ? nullptr : c.data());
        counts.push_back(int(c.size()));
    }
    // The session keeps its results between calls, so they are cleared first. Otherwise the
    // stopped run at the end of the test would show those of the run before.
    s.batch_results.clear();
    const auralith_status st =
        auralith::lm_audio_run_batched(s, cache, fam.f, ptrs.data(), counts.data(), int(clips.size()));
    return {st, s.batch_results};
}

std::vector<float> clip(size_t n, uint32_t seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> v(-0.5f, 0.5f);
    std::vector<float> x(n);
    for (float &a : x) a = v(rng);
    return x;
}

}  // namespace audio_batch

TEST(AudioBatch, OnePassOrOnePerUtteranceAndEachUtterancesStatus) {
    LmFixture f;
    Loaded m(f);
    ASSERT_EQ(m.status, AURALITH_STATUS_OK);
    audio_batch::Family per(m), all(m);
    // The lambda captures `per` by reference, which is fine while both live in this test. It goes
    // through Family::encode so that the passes are counted.
    per.f.encode = [&](int32_t, const float *x, int32_t frames, std::vector<float> &audio, int64_t &) {
        return per.encode(x, frames, audio);
    };
    all.f.encode_all = [&](const std::vector<const float *> &x, const std::vector<int32_t> &frames,
                           std::vector<std::vector<float>> &audio, int64_t &) {
        // The single call gets a slot for every utterance, and one with nothing to encode has a
        // null pointer. Skipping it keeps the outputs at the same index as their inputs.
        for (size_t i = 0; i < x.size(); ++i)
            if (x[i]) all.encode(x[i], frames[i], audio[i]);
        return AURALITH_STATUS_OK;
    };
    // No audio (1), two that fit, one whose prompt leaves less than the
    // reserve in the 64 positions (17).
    const std::vector<std::vector<float>> clips = {
        {}, audio_batch::clip(8000, 1), audio_batch::clip(160 * 8 * 60, 2), audio_batch::clip(12000, 3)};
    // The third clip has 76800 samples, which at a hop of 160 is about 480 feature frames and so
    // about 60 audio frames. With the four text ids its prompt all but fills the 64 positions, far
    // short of the reserve of 12.
    auto s = session(2);
    KvCache cache;
    const audio_batch::Outcome a = audio_batch::run(*s, cache, per, clips);
    ASSERT_EQ(a.status, AURALITH_STATUS_OK);
    ASSERT_EQ(a.results.size(), 4u);
    EXPECT_EQ(a.results[0].status, AURALITH_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(a.results[2].status, AURALITH_STATUS_AUDIO_TOO_LONG);
    for (int i : {1, 3}) {
        EXPECT_TRUE(a.results[size_t(i)].has_result) << i;
        EXPECT_FALSE(a.results[size_t(i)].raw_text.empty()) << i;
        EXPECT_EQ(a.results[size_t(i)].segments.size(), 1u) << i;
    }
    // 8000 samples at 16000 per second last 500 ms, so the one segment spans the whole clip.
    EXPECT_EQ(a.results[1].segments[0].t1_ms, 500);
    // The clip that is too long is encoded as well, as its prompt length follows from the number
    // of audio frames; only the empty one never reaches the encoder.
    EXPECT_EQ(per.passes, 3);
    EXPECT_EQ(cache.n_seq, 2);  // the utterances that decode

    // A second cache, so that `cache` stays as the first run left it for the reuse check below.
    KvCache other;
    const audio_batch::Outcome b = audio_batch::run(*s, other, all, clips);
    ASSERT_EQ(b.status, AURALITH_STATUS_OK);
    ASSERT_EQ(b.results.size(), 4u);
    for (size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(b.results[i].status, a.results[i].status) << i;
        EXPECT_EQ(b.results[i].raw_text, a.results[i].raw_text) << i;
    }

    // The same count and capacity keep the cache; another count replaces it.
    const ggml_tensor *held = cache.k;
    EXPECT_EQ(audio_batch::run(*s, cache, per, clips).status, AURALITH_STATUS_OK);
    EXPECT_EQ(cache.k, held);
    EXPECT_EQ(audio_batch::run(*s, cache, per, {clips[1]}).status, AURALITH_STATUS_OK);
    EXPECT_EQ(cache.n_seq, 1);

    // A stop before an encoder pass ends the batch with 13 and no results.
    s->abort_callback = [](void *) { return true; };
    const audio_batch::Outcome stopped = audio_batch::run(*s, cache, per, clips);
    EXPECT_EQ(stopped.status, AURALITH_STATUS_ABORTED);
    EXPECT_TRUE(stopped.results.empty());
    // These two caches are plain values, without the deleter that Loaded::cache attaches, so they
    // are freed by hand, while the backends in `m` still exist.
    auralith::kv_free(cache);
    auralith::kv_free(other);
}
