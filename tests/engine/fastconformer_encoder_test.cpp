// The shared FastConformer encoder graph against the double-precision
// encoder of its fixture file, and the block outputs it keeps for the dumps.
#include "blocks/fastconformer_encoder.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "fastconformer_file_reference.h"
#include "graph_compare.h"
#include "placed_weights.h"
#include "temp_dir.h"

namespace {

using reference::Vec;
namespace fx = vellicor::fixtures;

// The subsampled bin count must also equal shape.subsampled_mels, which the fixture leaves at its
// default: the reference multiplies that field by the channel count to size the output projection.
constexpr int kMels = 16;  // three halvings leave 2 bins

// A fixture file of `layers` layers placed on the CPU, bound and folded as a
// family's load does.
struct Encoder {
    fx::ModelWriter file;
    fx::FastConformerShape shape;
    auralith::load_common::Placed placed;
    auralith::SubsamplingWeights pre;
    std::vector<auralith::FastConformerLayer> layers;
    // Filled by the batch-norm fold and owned here, apart from the weights in placed. Both stay
    // null if the fold makes nothing.
    ggml_context *bn_ctx = nullptr;
    ggml_backend_buffer_t bn_buffer = nullptr;

    // Each step feeds the next: the file is written, opened for its tensor directory, loaded with
    // values, bound to slots and folded. Checks are EXPECT because gtest's ASSERT returns from the
    // function, which a constructor does not allow, so a failed step is recorded and the rest
    // still runs.
    Encoder(const TempDir &dir, int n_layers) {
        shape.layers = n_layers;
        // The seed depends on the depth, so each layer count gets its own weights and a rerun gets
        // the same ones.
        std::mt19937 rng(7 + unsigned(n_layers));
        fx::add_fastconformer_encoder(file, shape, GGML_TYPE_F32, GGML_TYPE_F32, rng);
        const std::string path = dir.file("enc.gguf");
        EXPECT_TRUE(file.write(path));
        EXPECT_EQ(placed.open(path), 0);
        EXPECT_EQ(auralith::load_common::load_weights(&placed.file, placed.gguf, placed.ctx, placed.set, nullptr, "t",
                                                      placed.storage),
                  0);
        auralith::FastConformerDims d;
        d.d_model = shape.d_model, d.d_ff = shape.d_ff, d.n_heads = shape.heads, d.conv_kernel = shape.conv_kernel;
        d.subsampling_channels = shape.channels, d.num_mels = kMels;
        EXPECT_EQ(auralith::bind_fastconformer_pre_encode(placed.ctx, "enc.pre_encode.", d, "t", pre), 0);
        EXPECT_EQ(auralith::bind_fastconformer_layers(placed.ctx, "enc.blocks.", n_layers, d, "t", layers), 0);
        // Has to follow both the load and the bind: it reads the batch-norm values through the
        // bound slots and stores the folded scale and shift in the same layers. Views for a graph
        // are taken after this.
        EXPECT_EQ(auralith::fold_fastconformer_batch_norm(layers, d.d_model, placed.set.primary, &bn_ctx, &bn_buffer),
                  0);
    }
    // This body runs before the members are destroyed, so the folded buffer is released while
    // placed still exists.
    ~Encoder() {
        if (bn_buffer) ggml_backend_buffer_free(bn_buffer);
        if (bn_ctx) ggml_free(bn_ctx);
    }
};

// With no index asked for, the middle block is n / 2: 1 layer gives 0, 3 give 1 and 4 give 2. The
// last case asks for 1 of 4 and gets it instead of 2. With one layer, the first, middle and last
// block are all block 0.
TEST(FastConformerEncoder, MatchesTheReferenceAndKeepsBlocksByOneRule) {
    struct Case {
        int layers;
        int32_t mid_asked;  // -1: the rule's n / 2
        int mid_kept;
        bool flash;
    } cases[] = {{1, -1, 0, false}, {3, -1, 1, true}, {4, -1, 2, false}, {4, 1, 1, true}};
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.layers << " layers, mid " << c.mid_asked);
        TempDir dir;
        Encoder e(dir, c.layers);
        const std::vector<auralith::ConformerLayerWeights> views = auralith::fastconformer_layer_views(e.layers, true);
        auralith::FastConformerEncoderSpec spec =
            auralith::fastconformer_spec(e.pre, views, kMels, e.shape.d_model, e.shape.heads, e.shape.conv_kernel, "t");
        // The cases mix flash attention on and off, and both settings are held to the same
        // reference and tolerance.
        spec.block.flash_attn = c.flash;
        spec.dumps.mid_index = c.mid_asked;
        const int frames = 61;
        std::mt19937 rng(3);
        const std::vector<float> feats = fx::uniform_values(rng, size_t(frames) * kMels, 1.0f);
        // Written by the reference as the frame count after subsampling. The graph's output length
        // and the position table are both checked or sized by it.
        int t = 0;
        const Vec want =
            fastconformer_test::encoder(e.file, e.shape, kMels, fastconformer_test::as_vec(feats), frames, t);

        // The last field is no_alloc: the context holds tensor headers and the graph, not tensor
        // data.
        ggml_init_params ip = {32u << 20, nullptr, true};
        ggml_context *ctx = ggml_init(ip);
        auralith::FastConformerEncoderGraph g;
        ASSERT_TRUE(auralith::fastconformer_encoder_graph(ctx, spec, frames, g));
        ASSERT_EQ(g.out->ne[1], t);
        EXPECT_STREQ(ggml_get_name(g.pre_encode), "enc.pre_encode.out");
        const auralith::FastConformerLayersOut &k = g.layers;
        EXPECT_EQ(k.mid_index, c.mid_kept);
        EXPECT_EQ(k.last_index, c.layers - 1);
        for (auto [tensor, index] : {std::pair{k.block0, 0}, {k.mid, c.mid_kept}, {k.last, c.layers - 1}}) {
            EXPECT_EQ(ggml_get_name(tensor), "enc.block." + std::to_string(index) + ".out");
        }
        // The kept last block is the output tensor itself, not a copy of it.
        EXPECT_EQ(k.last, g.out);
        ggml_cgraph *graph = ggml_new_graph_custom(ctx, 8192, false);
        ggml_build_forward_expand(graph, g.out);
        std::vector<float> inv, table;
        // Offsets run from t - 1 down to -(t - 1), which takes 2t - 1 rows; t = 8 would give 15
        // rows, from 7 to -7.
        auralith::rel_pos_table(e.shape.d_model, 2 * t - 1, t - 1, inv, table);
        // The inputs are set from a callback because they have no memory until the graph has been
        // allocated.
        const Vec got = graph_compare::compute(e.placed.set.primary, graph, g.out, [&] {
            ggml_backend_tensor_set(g.mel_in, feats.data(), 0, feats.size() * sizeof(float));
            ggml_backend_tensor_set(g.pos_emb_in, table.data(), 0, table.size() * sizeof(float));
        });
        // Float32 rounding of unnormalised features; a misplaced layout or
        // block misses by the activations' own size.
        EXPECT_LT(graph_compare::worst_error(got, want), 1e-3);
        ggml_free(ctx);
    }
}

TEST(FastConformerEncoder, AGraphThatDumpsNothingNamesNoBlock) {
    TempDir dir;
    Encoder e(dir, 2);
    const std::vector<auralith::ConformerLayerWeights> views = auralith::fastconformer_layer_views(e.layers, true);
    auralith::ConformerBlockOptions opt;
    opt.d_model = e.shape.d_model, opt.n_heads = e.shape.heads, opt.conv_kernel = e.shape.conv_kernel;
    // This graph is built but never computed, so the tensors need shapes and names but no data.
    ggml_init_params ip = {8u << 20, nullptr, true};
    ggml_context *ctx = ggml_init(ip);
    ggml_tensor *x = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, e.shape.d_model, 5);
    // 5 frames need 2 * 5 - 1 = 9 relative positions.
    ggml_tensor *pos = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, e.shape.d_model, 9);
    auralith::FastConformerDumpRule rule;
    rule.name_blocks = false;
    rule.keep_layers = true;
    auralith::FastConformerLayersOut out;
    ggml_tensor *y = auralith::fastconformer_layers(ctx, x, pos, views, opt, rule, out);
    ASSERT_TRUE(y);
    ASSERT_EQ(out.layer_out.size(), 2u);
    EXPECT_EQ(out.layer_out[1], y);
    // Searching backwards from position 0 can match only at the start, so npos means that the name
    // does not begin with the prefix.
    for (ggml_tensor *t : out.layer_out)
        EXPECT_EQ(std::string(ggml_get_name(t)).rfind("enc.block.", 0), std::string::npos);
    // No layers: the input comes back and nothing is kept.
    EXPECT_EQ(auralith::fastconformer_layers(ctx, x, pos, {}, opt, rule, out), x);
    // The same out was filled by the two-layer call, so -1 also shows that an empty stack resets
    // it.
    EXPECT_EQ(out.last_index, -1);
    ggml_free(ctx);
}

}  // namespace
