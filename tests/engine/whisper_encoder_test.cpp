// The shared Whisper-style encoder against the double-precision reference on
// tiny random files: float and half weights, with and without a key bias,
// both attention paths; the bounds sit well below what a misplaced layout
// (mel major order, transposed projections, a reversed kernel) misses by.
// Also the binding options and the refusals the families rely on.
#include "blocks/whisper_encoder.h"

#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "graph_compare.h"
#include "log_capture.h"
#include "model/whisper_encoder_load.h"
#include "model_writer.h"
#include "placed_weights.h"
#include "runtime/graph_step.h"
#include "temp_dir.h"
#include "whisper_fixture.h"
#include "whisper_reference.h"

namespace {

namespace fx = vellicor::fixtures;
namespace wt = whisper_test;
using graph_compare::Vec;

// The tests lean on these numbers. Each encoder position covers two mel frames, so 24 positions
// allow 48 frames at most, and the width of 32 divides evenly over the 4 heads.
wt::Dims tiny() {
    wt::Dims d;
    d.d_model = 32, d.heads = 4, d.ffn = 48, d.enc_layers = 3, d.num_mels = 12, d.n_fft = 32;
    d.source_positions = 24;
    return d;
}

// Derives the loader's parameters from the same dimensions the file is written with, so that the
// two cannot drift apart.
auralith::WhisperHParams hparams_of(const wt::Dims &d) {
    auralith::WhisperHParams hp;
    hp.enc_n_layers = d.enc_layers, hp.enc_d_model = d.d_model, hp.enc_n_heads = d.heads, hp.enc_ffn_dim = d.ffn;
    hp.num_mel_bins = d.num_mels, hp.max_source_positions = d.source_positions, hp.n_fft = d.n_fft;
    return hp;
}

// A file of the encoder's tensors placed on the CPU.
struct Encoder {
    // The writer is kept after the file is on disk because the reference encoder takes its weights
    // from it by name.
    fx::ModelWriter file;
    auralith::load_common::Placed placed;
    auralith::WhisperHParams hp;
    auralith::WhisperEncoderTensors w;

    // Checks here are EXPECT and not ASSERT, since a fatal assertion returns from the function and
    // cannot be used in a constructor. A failure is recorded and the test goes on with whatever
    // was loaded.
    Encoder(const TempDir &dir, const wt::Dims &d, ggml_type type, bool key_bias, unsigned seed) : hp(hparams_of(d)) {
        std::mt19937 rng(seed);
        wt::fill_encoder(file, d, type, type, rng, key_bias);
        const std::string path = dir.file("enc.gguf");
        EXPECT_TRUE(file.write(path));
        EXPECT_EQ(placed.place(path), AURALITH_STATUS_OK);
        auralith::WhisperEncoderBinding b;
        b.key_bias = key_bias;
        // The tensors in w belong to placed.ctx, so w is usable only as long as placed exists.
        EXPECT_EQ(auralith::whisper_load_tensors(placed.ctx, hp, w, b), AURALITH_STATUS_OK);
    }

    // The graph's output for frame-major mel of `frames` frames.
    Vec run(const std::vector<float> &mel, int frames, bool flash, const auralith::WhisperEncoderStyle &style = {}) {
        const size_t nodes = auralith::whisper_encoder_nodes(hp.enc_n_layers);
        // The context is created with no_alloc, so it needs room only for the graph and its tensor
        // descriptions, sized from the node count for this number of layers.
        ggml_init_params ip = {auralith::graph_ctx_bytes(nodes, 1u << 20), nullptr, true};
        ggml_context *ctx = ggml_init(ip);
        const auralith::WhisperEncoderGraph g = auralith::whisper_encoder_graph(ctx, w, hp, frames, flash, style);
        Vec out;
        EXPECT_TRUE(g.graph && g.mel_in && g.out);
        // A refused build yields an empty result instead of a crash; the expectation above has
        // already recorded the failure.
        if (g.graph) {
            // The mel values are uploaded from a callback because mel_in has no memory until the
            // graph has been allocated.
            out = graph_compare::compute(placed.set.primary, g.graph, g.out, [&] {
                ggml_backend_tensor_set(g.mel_in, mel.data(), 0, mel.size() * sizeof(float));
            });
        }
        ggml_free(ctx);
        return out;
    }
};

// Turns a row-major matrix of rows by cols into its transpose. For 2 by 3, the values 1 2 3 4 5 6
// become 1 4 2 5 3 6. The input must hold exactly rows * cols values.
std::vector<float> transposed(const std::vector<float> &v, size_t rows, size_t cols) {
    std::vector<float> t(v.size());
    for (size_t r = 0; r < rows; ++r)
        for (size_t c = 0; c < cols; ++c) t[c * rows + r] = v[r * cols + c];
    return t;
}

TEST(WhisperEncoder, MatchesTheReferenceWellBelowAMisplacedLayout) {
    // Four of the eight combinations are run, chosen so that each pair of settings still meets in
    // both values: either weight type is seen with and without the key bias, and on either
    // attention path. Half weights get a looser bound.
    const struct Case {
        ggml_type type;
        bool key_bias;
        bool flash;
        double bound;
    } cases[] = {
        {GGML_TYPE_F32, false, false, 1e-5},
        {GGML_TYPE_F32, true, true, 1e-5},
        {GGML_TYPE_F16, false, true, 5e-3},
        {GGML_TYPE_F16, true, false, 5e-3},
    };
    const wt::Dims d = tiny();
    const int frames = 40;  // 20 of the 24 positions
    std::mt19937 rng(9);
    // Drawn once before the loop, so that all cases encode the same input.
    const std::vector<float> mel = wt::random_values(size_t(frames) * size_t(d.num_mels), 1.0f, rng);
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << ggml_type_name(c.type) << (c.key_bias ? " key bias" : "")
                                        << (c.flash ? " flash" : ""));
        TempDir dir;
        Encoder e(dir, d, c.type, c.key_bias, 21);
        ASSERT_EQ(e.w.enc_blocks.size(), size_t(d.enc_layers));
        // A key bias moves every score of a query alike: only its binding shows.
        EXPECT_EQ(e.w.enc_blocks[1].k_b != nullptr, c.key_bias);
        const Vec got = e.run(mel, frames, c.flash);

        whisper_ref::Sizes sz{d.d_model, d.heads, d.ffn, d.num_mels, d.enc_layers, 0, 0, c.key_bias};
        // The return type is spelled out because a lambda would otherwise return the vector by
        // value, and the lookup's reference would then point at a temporary.
        const whisper_ref::Lookup file = [&](const std::string &n) -> const std::vector<float> & {
            return e.file.values(n);
        };
        const double err = graph_compare::worst_error(got, whisper_ref::encoder(file, sz, mel, frames));
        EXPECT_LT(err, c.bound);

        // The same weights read in a wrong order: each misses by ten bounds or more.
        std::deque<std::vector<float>> kept;
        // Wraps the normal lookup: names accepted by hit are passed through how, and all others
        // come back unchanged.
        const auto misread = [&](const std::function<bool(const std::string &)> &hit,
                                 const std::function<std::vector<float>(const std::vector<float> &)> &how) {
            // The two functions are captured by value, because they are parameters of misread and
            // are gone by the time the lookup runs. The rest is captured by reference and outlives
            // it.
            return whisper_ref::Lookup([&, hit, how](const std::string &n) -> const std::vector<float> & {
                if (!hit(n)) return e.file.values(n);
                // The reference returned here must stay valid while later lookups add more
                // vectors. A deque keeps references to its elements when it grows at the end; a
                // vector could move them.
                kept.push_back(how(e.file.values(n)));
                return kept.back();
            });
        };
        const size_t D = size_t(d.d_model);
        // Matching on the tail applies a misreading to that projection in every block, whatever
        // the layer number in the name.
        const auto ends_with = [](const std::string &n, const char *tail) {
            const std::string t = tail;
            return n.size() >= t.size() && n.compare(n.size() - t.size(), t.size(), t) == 0;
        };
        // Each row spoils one thing and keeps the rest: the first leaves the weights alone and
        // reorders the input, the others keep the input and change one kind of weight.
        const struct {
            const char *name;
            whisper_ref::Lookup lookup;
            std::vector<float> mel;
        } wrong[] = {
            {"mel-major frames", file, transposed(mel, size_t(d.num_mels), size_t(frames))},
            {"transposed query",
             misread([&](const std::string &n) { return ends_with(n, "attn.q.weight"); },
                     [&](const std::vector<float> &v) { return transposed(v, D, D); }),
             mel},
            {"transposed output",
             misread([&](const std::string &n) { return ends_with(n, "attn.out.weight"); },
                     [&](const std::vector<float> &v) { return transposed(v, D, D); }),
             mel},
            {"reversed kernel",
             misread([&](const std::string &n) { return n == "enc.conv.1.weight"; },
                     [&](const std::vector<float> &v) {
                         std::vector<float> r(v);
                         // Takes the values as consecutive triples and swaps the outer two, so a b
                         // c becomes c b a. The limit i + 2 keeps the swap inside the vector.
                         for (size_t i = 0; i + 2 < r.size(); i += 3) std::swap(r[i], r[i + 2]);
                         return r;
                     }),
             mel},
        };
        for (const auto &x : wrong) {
            const double miss = graph_compare::worst_error(got, whisper_ref::encoder(x.lookup, sz, x.mel, frames));
            // The graph's own output is compared with each spoiled reference. For float weights it
            // must be off by more than 1e-4, against an allowed error of 1e-5, which shows that
            // the bound can tell a wrong layout from rounding.
            EXPECT_GT(miss, 10 * c.bound) << x.name;
        }
    }
}

TEST(WhisperEncoder, WindowsSideBySideAreEachTheirOwnEncoding) {
    const wt::Dims d = tiny();
    // 48 frames give 24 positions, which fills the position table exactly.
    const int frames = 48, t_enc = frames / 2;
    const size_t per_window = size_t(frames) * size_t(d.num_mels);
    TempDir dir;
    Encoder e(dir, d, GGML_TYPE_F32, false, 6);
    std::mt19937 rng(8);
    // The three windows lie one after another in a single buffer, each 48 * 12 = 576 values long.
    const std::vector<float> mel = wt::random_values(3 * per_window, 1.0f, rng);
    const whisper_ref::Sizes sz{d.d_model, d.heads, d.ffn, d.num_mels, d.enc_layers, 0, 0};
    const whisper_ref::Lookup file = [&](const std::string &n) -> const std::vector<float> & {
        return e.file.values(n);
    };
    auralith::WhisperEncoderStyle three;
    three.windows = 3;
    for (bool flash : {true, false}) {
        SCOPED_TRACE(flash ? "flash" : "plain");
        const Vec got = e.run(mel, frames, flash, three);
        ASSERT_EQ(got.size(), 3 * size_t(d.d_model) * size_t(t_enc));
        for (int wi = 0; wi < 3; ++wi) {
            // Window 1, for example, takes the values from 576 up to but not including 1152.
            const std::vector<float> one(mel.begin() + std::ptrdiff_t(per_window) * wi,
                                         mel.begin() + std::ptrdiff_t(per_window) * (wi + 1));
            const Vec want = whisper_ref::encoder(file, sz, one, frames);
            // The output holds the windows side by side along the positions, so window 1 is
            // columns 24 to 48. The reference sees one window alone, and attention reaching across
            // a boundary or positions that keep counting would show up as an error.
            EXPECT_LT(
                graph_compare::worst_error(graph_compare::columns(got, d.d_model, wi * t_enc, (wi + 1) * t_enc), want),
                1e-5)
                << "window " << wi;
        }
    }
}

TEST(WhisperEncoder, NamesWhatTheStyleKeepsAndRefusesWhatItCannotBuild) {
    const wt::Dims d = tiny();
    TempDir dir;
    Encoder e(dir, d, GGML_TYPE_F32, false, 4);
    // One context serves all graphs of this test. They are only built and inspected, never
    // computed, so no tensor data is allocated.
    ggml_init_params ip = {auralith::graph_ctx_bytes(auralith::kWhisperEncoderMinNodes, 1u << 20), nullptr, true};
    ggml_context *ctx = ggml_init(ip);
    // A missing tensor becomes a readable name, so the comparison fails with a message instead of
    // dereferencing null.
    const auto name_of = [](const ggml_tensor *t) { return std::string(t ? ggml_get_name(t) : "(none)"); };

    const auralith::WhisperEncoderGraph every = auralith::whisper_encoder_graph(ctx, e.w, e.hp, 48, true);
    ASSERT_TRUE(every.graph);
    EXPECT_EQ(name_of(every.conv1), "enc.conv1.out");
    EXPECT_EQ(name_of(every.embed), "enc.embed.out");
    EXPECT_EQ(name_of(every.blocks[1]), "enc.block.1.out");
    EXPECT_EQ(name_of(every.out), "enc.final");
    EXPECT_EQ(every.out->ne[0], d.d_model);
    // 48 mel frames are halved to 24 positions.
    EXPECT_EQ(every.out->ne[1], 24);

    auralith::WhisperEncoderStyle ends;
    ends.owner = "fam";
    ends.stem_names = false;
    ends.embed_name = "enc.pos_add.out";
    ends.final_name = "enc.ln_post.out";
    ends.block_names = auralith::WhisperBlockNames::ends;
    // With this flag the input must fill the whole position table. 48 frames do so here, while 40
    // frames with the same style are refused further down.
    ends.whole_window = true;
    const auralith::WhisperEncoderGraph two = auralith::whisper_encoder_graph(ctx, e.w, e.hp, 48, false, ends);
    ASSERT_TRUE(two.graph);
    // Searching at position 0 only tests for a prefix, and npos means the name does not begin with
    // it. Turning stem_names off must leave conv1 without an encoder name.
    EXPECT_EQ(name_of(two.conv1).rfind("enc.", 0), std::string::npos);
    EXPECT_EQ(name_of(two.embed), "enc.pos_add.out");
    EXPECT_EQ(name_of(two.first_block), "enc.block.0.out");
    // With three layers, block 1 is the only one that is neither first nor last, so it must carry
    // no block name.
    EXPECT_EQ(name_of(two.blocks[1]).rfind("enc.block.", 0), std::string::npos);
    EXPECT_EQ(name_of(two.last_block), "enc.block.2.out");
    EXPECT_EQ(name_of(two.out), "enc.ln_post.out");

    auralith::WhisperEncoderStyle no_windows;
    no_windows.windows = 0;
    // The numbers sit just past each limit: 41 is odd, and 50 frames give 25 positions where 24
    // exist. 40 frames give 20, which is fine by default but not when the whole window is
    // required. The prefix of the message follows the style's owner.
    const struct {
        int frames;
        auralith::WhisperEncoderStyle style;
        const char *message;
    } refused[] = {
        {0, {}, "whisper encoder: invalid arg (ctx="},
        {41, {}, "whisper encoder: n_mel_frames=41 must be even"},
        {50, {}, "whisper encoder: T_enc=25 exceeds max_source_positions=24"},
        {40, ends, "fam encoder: T_enc=20 != max_source_positions=24 (mel must be padded to 48 frames)"},
        {48, no_windows, "whisper encoder: invalid arg (windows=0)"},
    };
    for (const auto &r : refused) {
        LogCapture log;
        const auralith::WhisperEncoderGraph g =
            auralith::whisper_encoder_graph(ctx, e.w, e.hp, r.frames, true, r.style);
        // A refusal must hand back none of the three pointers, so a caller can test any one of
        // them.
        EXPECT_FALSE(g.graph || g.mel_in || g.out) << r.message;
        EXPECT_TRUE(log.contains(AURALITH_LOG_ERROR, r.message)) << log.joined();
    }
    ggml_free(ctx);
}

TEST(WhisperEncoder, BindsUnderAFamilysNames) {
    const wt::Dims d = tiny();
    TempDir dir;
    fx::ModelWriter f;
    std::mt19937 rng(2);
    wt::fill_encoder(f, d, GGML_TYPE_F16, GGML_TYPE_F32, rng);
    // An audio-language file: no front-end tables, the final norm under its own name.
    f.remove("frontend.mel_filterbank");
    f.remove("frontend.window");
    for (const char *part : {".weight", ".bias"}) {
        fx::WriterTensor *t = f.find(std::string("enc.final_norm") + part);
        // The tensor is renamed in the writer before the file is written, so the old name never
        // reaches the disk.
        t->name = std::string("enc.ln_post") + part;
    }
    const std::string path = dir.file("alm.gguf");
    ASSERT_TRUE(f.write(path));
    auralith::load_common::Placed placed;
    // Opening is enough here, since binding looks tensors up by name in the context and nothing is
    // computed.
    ASSERT_EQ(placed.open(path), 0);
    const auralith::WhisperHParams hp = hparams_of(d);
    {
        LogCapture log;
        auralith::WhisperEncoderTensors w;
        // The default binding insists on the front-end tables, so it stops at the filterbank this
        // file lacks.
        EXPECT_EQ(auralith::whisper_load_tensors(placed.ctx, hp, w), AURALITH_STATUS_GGUF_LOAD_ERROR);
        EXPECT_TRUE(log.contains(AURALITH_LOG_ERROR, "whisper: missing tensor \"frontend.mel_filterbank\""))
            << log.joined();
    }
    auralith::WhisperEncoderBinding b;
    b.owner = "fam";
    b.frontend_tables = false;
    // This is the name without its ending; .weight and .bias are added when the tensors are looked
    // up.
    b.final_norm = "enc.ln_post";
    auralith::WhisperEncoderTensors w;
    EXPECT_EQ(auralith::whisper_load_tensors(placed.ctx, hp, w, b), AURALITH_STATUS_OK);
    // A table the binding does not ask for stays null instead of causing an error.
    EXPECT_EQ(w.mel_filterbank, nullptr);
    ASSERT_NE(w.enc_norm_b, nullptr);
    EXPECT_STREQ(ggml_get_name(w.enc_norm_b), "enc.ln_post.bias");
    EXPECT_EQ(w.enc_blocks.size(), size_t(d.enc_layers));

    // A key bias asked for that the file does not have.
    LogCapture log;
    // The rest of the binding is unchanged and has just succeeded, so the failure can come only
    // from the key bias. The message names block 0 and carries the owner set above.
    b.key_bias = true;
    EXPECT_EQ(auralith::whisper_load_tensors(placed.ctx, hp, w, b), AURALITH_STATUS_GGUF_LOAD_ERROR);
    EXPECT_TRUE(log.contains(AURALITH_LOG_ERROR, "fam: missing tensor \"enc.blocks.0.attn.k.bias\"")) << log.joined();
}

}  // namespace
