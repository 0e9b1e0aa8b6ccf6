// ECAPA-TDNN's network: the first layer's im2col and the reflect indices on
// the host, then one graph from the features to the logits.
#include <algorithm>
#include <cfloat>
#include <cstring>

#include "ecapa_tdnn.h"
#include "runtime/debug_dump.h"
#include "runtime/host_math.h"

namespace auralith::ecapa_tdnn {
namespace {

// Nodes outside the Res2Net chunks, per chunk, and per tap of a chunk.
constexpr GraphSize kGraphPerTap = {512, 4, kBlocks *(kRes2Scale - 1) * kMaxKernel};
// res2net makes ten nodes per chunk outside its tap loop: the row lookup, the bias add, ReLU, two
// for affine, the id view, the reshape, the row write, and the view and add that feed the next
// chunk. The figure leaves some room, but operations added to that loop have to be counted against
// it.
constexpr size_t kNodesPerChunk = 16;

// Its methods only append nodes to ctx; no value exists until the finished graph is computed. It
// holds references to the model and the graph, so it must not outlive either.
struct Builder {
    ggml_context *ctx;
    const Model &m;
    EcapaGraph &g;

    // w is [in, out] and x is [in, T], which gives [out, T]. Weights widened from Q8_0 are F16 by
    // now, so they take the F32 precision request too.
    ggml_tensor *mm(ggml_tensor *w, ggml_tensor *x) {
        ggml_tensor *y = ggml_mul_mat(ctx, w, x);
        if (w->type == GGML_TYPE_F16) ggml_mul_mat_set_prec(y, GGML_PREC_F32);
        return y;
    }
    ggml_tensor *affine(ggml_tensor *x, ggml_tensor *scale, ggml_tensor *shift) {
        return ggml_add(ctx, ggml_mul(ctx, x, scale), shift);
    }
    // ReLU(w . x + b) x scale + shift.
    ggml_tensor *conv_bn(const ConvBnWeights &w, ggml_tensor *x) {
        return affine(ggml_relu(ctx, ggml_add(ctx, mm(w.weight, x), w.bias)), w.bn_scale, w.bn_shift);
    }
    // A view owns no data, so the tensor it looks into is marked along with it.
    ggml_tensor *named(ggml_tensor *t, const char *name, const char *stage = "encoder") {
        ggml_set_name(t, name);
        debug_mark_output(t);
        if (t->view_src) debug_mark_output(t->view_src);
        g.named.emplace_back(t, stage);
        return t;
    }
    // The time mean of each channel of x [c, T], as [c].
    ggml_tensor *time_mean(ggml_tensor *x) {
        // ggml_mean averages along the first dimension, so time has to be moved there; the
        // transpose is only a view, and ggml_cont lays it out in memory.
        ggml_tensor *mean = ggml_mean(ctx, ggml_cont(ctx, ggml_transpose(ctx, x)));
        return ggml_reshape_1d(ctx, mean, x->ne[0]);
    }

    // Splits the channels of each frame into kRes2Scale chunks of W. Chunk 0 passes through
    // unchanged, chunk 1 is convolved, and each later chunk first adds the output of the one
    // before it. Stage b + 1 is used because stage 0 is the first layer.
    ggml_tensor *res2net(const SeRes2BlockWeights &w, ggml_tensor *t, int32_t b) {
        const EcapaHparams &hp = m.hp;
        const int64_t C = hp.channels[0], W = C / kRes2Scale, T = t->ne[1];
        const int32_t K = hp.kernel_sizes[b + 1], D = hp.dilations[b + 1];
        const size_t es = sizeof(float);
        ggml_tensor *v = ggml_reshape_3d(ctx, t, W, kRes2Scale, T);
        // The stride nb[2] steps over a whole frame, so this picks chunk 1 out of every frame
        // without a copy.
        ggml_tensor *in = ggml_view_2d(ctx, v, W, T, v->nb[2], W * es);
        for (int32_t c = 1; c < kRes2Scale; ++c) {
            const ConvBnWeights &cw = w.res2[c - 1];
            // Looking rows up by index pads the time axis. Tap j reads T rows from row j x D, so
            // with K = 3 and D = 2 the taps start at rows 0, 2 and 4 and the padded copy needs T +
            // 4 rows.
            ggml_tensor *p = ggml_get_rows(ctx, in, g.reflect[b]);
            ggml_tensor *sum = nullptr;
            for (int32_t j = 0; j < K; ++j) {
                // The kernel is [W, W, K], so one tap is a plain W x W matrix and the convolution
                // is the sum of K matrix products over shifted frames.
                ggml_tensor *tap = ggml_view_2d(ctx, cw.weight, W, W, cw.weight->nb[1], size_t(j) * cw.weight->nb[2]);
                ggml_tensor *frames = ggml_view_2d(ctx, p, W, T, p->nb[1], size_t(j) * size_t(D) * p->nb[1]);
                ggml_tensor *y = mm(tap, frames);
                sum = sum ? ggml_add(ctx, sum, y) : y;
            }
            ggml_tensor *y = affine(ggml_relu(ctx, ggml_add(ctx, sum, cw.bias)), cw.bn_scale, cw.bn_shift);
            // The row number comes from an input tensor, so chunk_ids must hold c at position c
            // for the write below to replace chunk c.
            ggml_tensor *id = ggml_view_1d(ctx, g.chunk_ids, 1, size_t(c) * sizeof(int32_t));
            v = ggml_set_rows(ctx, v, ggml_reshape_3d(ctx, y, W, 1, T), id);
            // The view is taken from the new v, which makes it depend on the write. Chunk c + 1
            // still holds its input there; after the last chunk there is none left to read.
            if (c + 1 < kRes2Scale) {
                in = ggml_add(ctx, ggml_view_2d(ctx, v, W, T, v->nb[2], size_t(c + 1) * W * es), y);
            }
        }
        return ggml_reshape_2d(ctx, v, C, T);
    }

    // The sum with h at the end needs input and output of equal width, which check_keys ensures by
    // comparing the block channels.
    ggml_tensor *block(int32_t b, ggml_tensor *h, bool dumping) {
        const SeRes2BlockWeights &w = m.t.blocks[b];
        ggml_tensor *t = conv_bn(w.tdnn1, h);
        if (b == 0) {
            named(t, "enc.blk.1.tdnn1.out");
            // The chunk writes land in their input: a copy keeps the dumped one whole.
            if (dumping) t = ggml_cont(ctx, t);
        }
        ggml_tensor *r = res2net(w, t, b);
        if (b == 0) named(r, "enc.blk.1.res2.out");
        ggml_tensor *u = conv_bn(w.tdnn2, r);
        // The time mean reduces u to one value per channel; two layers turn that into a factor
        // between 0 and 1, which is applied to all frames of the channel.
        ggml_tensor *z = ggml_relu(ctx, ggml_add(ctx, mm(w.se_c1_weight, time_mean(u)), w.se_c1_bias));
        ggml_tensor *gate = ggml_sigmoid(ctx, ggml_add(ctx, mm(w.se_c2_weight, z), w.se_c2_bias));
        u = ggml_mul(ctx, u, gate);
        if (b == 0) named(u, "enc.blk.1.se.out");
        // ggml_set_name copies the text into the tensor, so a local buffer is enough.
        char name[32];
        std::snprintf(name, sizeof name, "enc.blk.%d.out", b + 1);
        return named(ggml_add(ctx, u, h), name);
    }

    // Turns [M, T] into a vector of 2M: a mean and a standard deviation per channel, both weighted
    // over time by learned attention.
    ggml_tensor *pooling(ggml_tensor *a, bool dumping) {
        const EcapaTensors &w = m.t;
        const float eps = m.hp.asp_eps;
        const int64_t M = a->ne[0], T = a->ne[1];
        ggml_tensor *x = ggml_cont(ctx, ggml_transpose(ctx, a));  // [T, M]
        ggml_tensor *mu = ggml_mean(ctx, x);                      // [1, M]
        ggml_tensor *d = ggml_sub(ctx, x, mu);
        // The clamp comes before the root, so a channel that is constant over time yields
        // sqrt(eps).
        ggml_tensor *sigma = ggml_sqrt(ctx, ggml_clamp(ctx, ggml_mean(ctx, ggml_sqr(ctx, d)), eps, FLT_MAX));
        ggml_tensor *mu_v = ggml_reshape_1d(ctx, mu, M), *sigma_v = ggml_reshape_1d(ctx, sigma, M);
        // Mean and deviation are the same for all frames, so their share of the layer is computed
        // once and broadcast, instead of being joined to every frame of the input.
        ggml_tensor *G =
            ggml_add(ctx, ggml_add(ctx, mm(w.asp_mean_weight, mu_v), mm(w.asp_std_weight, sigma_v)), w.asp_bias);
        ggml_tensor *e = ggml_tanh(
            ctx, affine(ggml_relu(ctx, ggml_add(ctx, mm(w.asp_x_weight, a), G)), w.asp_bn_scale, w.asp_bn_shift));
        // The attention bias adds one constant per channel over time, which the
        // softmax over time cancels: only the dump shows it.
        ggml_tensor *L = mm(w.attn_weight, e);  // [M, T]
        if (dumping) {
            // Nothing on the way to the logits uses this node, so it has to be added to the graph
            // by itself.
            ggml_tensor *shown = named(ggml_add(ctx, L, w.attn_bias), "enc.asp.attn_logits");
            ggml_build_forward_expand(g.graph, shown);
        }
        // The softmax runs along the first dimension, so L is transposed to make the weights of
        // each channel sum to 1 over time. The shape [T, 1, M] then lets the matrix products below
        // act as one dot product per channel.
        ggml_tensor *wt = ggml_reshape_3d(ctx, ggml_soft_max(ctx, ggml_cont(ctx, ggml_transpose(ctx, L))), T, 1, M);
        ggml_tensor *I = ggml_reshape_1d(ctx, ggml_mul_mat(ctx, ggml_reshape_3d(ctx, d, T, 1, M), wt), M);
        ggml_tensor *q = ggml_sqr(ctx, d);
        ggml_tensor *J = ggml_reshape_1d(ctx, ggml_mul_mat(ctx, ggml_reshape_3d(ctx, q, T, 1, M), wt), M);
        // As the weights sum to 1, the mean plus the weighted deviations is the weighted mean. For
        // x = 1, 3 with weights 0.25, 0.75: mu = 2, d = -1, 1, I = 0.5, so the result is 2.5.
        ggml_tensor *mu_w = ggml_add(ctx, mu_v, I);
        ggml_tensor *sigma_w = ggml_sqrt(ctx, ggml_clamp(ctx, ggml_sub(ctx, J, ggml_sqr(ctx, I)), eps, FLT_MAX));
        return named(ggml_concat(ctx, mu_w, sigma_w, 0), "enc.asp.out");
    }
};

}  // namespace

// Counts the taps of the Res2Net stages alone, as the first layer is a single matrix product over
// im2col rows.
size_t ecapa_tdnn_graph_nodes(const EcapaHparams &hp) {
    int64_t taps = 0;
    for (int32_t b = 1; b <= kBlocks; ++b) taps += int64_t(hp.kernel_sizes[b]) * (kRes2Scale - 1);
    return graph_nodes_for(kGraphPerTap, taps) + kBlocks * (kRes2Scale - 1) * kNodesPerChunk;
}

// Row t gathers the K frames that the first layer sees around frame t, so the convolution becomes
// one matrix product. With P = 2, K = 5 and D = 1, row 0 asks for frames -2 to 2 and reflect_index
// maps those outside the clip back into it. The order, tap by tap with F values each, must match
// build_derived_weight.
void ecapa_tdnn_im2col(const EcapaHparams &hp, const float *features, int32_t T, std::vector<float> &out) {
    const int64_t F = hp.num_mels, K = hp.kernel_sizes[0], D = hp.dilations[0], R = im2col_row(hp);
    const int64_t P = stage_padding(hp, 0);
    out.assign(size_t(T) * size_t(R), 0.0f);
    for (int64_t t = 0; t < T; ++t) {
        for (int64_t j = 0; j < K; ++j) {
            const int64_t s = reflect_index(t - P + j * D, T);
            std::memcpy(out.data() + t * R + j * F, features + s * F, size_t(F) * sizeof(float));
        }
    }
}

// Entry i names the source frame of padded row i. The length T + 2 x padding has to equal that of
// the matching reflect tensor in the graph.
void ecapa_tdnn_reflect_indices(int64_t padding, int32_t T, std::vector<int32_t> &out) {
    out.resize(size_t(T + 2 * padding));
    for (int64_t i = 0; i < int64_t(out.size()); ++i) out[size_t(i)] = int32_t(reflect_index(i - padding, T));
}

// Returns false if the graph cannot be created. The caller has to fill features, reflect and
// chunk_ids before computing, and T is fixed into the tensor shapes, so another length needs
// another graph.
bool ecapa_tdnn_build_graph(EcapaGraph &g, ggml_context *ctx, const Model &m, int32_t T) {
    const EcapaHparams &hp = m.hp;
    const EcapaTensors &w = m.t;
    const bool dumping = debug_dump_active();
    // Drops the tensors and names of an earlier build, which belong to that build's context.
    g = EcapaGraph{};
    g.graph = new_graph_checked(ctx, ecapa_tdnn_graph_nodes(hp));
    if (!g.graph) return false;
    Builder b{ctx, m, g};
    g.features = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, im2col_row(hp), T);
    ggml_set_name(g.features, "fe.mel.im2col");
    ggml_set_input(g.features);
    // Stage 0 needs no indices because ecapa_tdnn_im2col has already applied its padding on the
    // host.
    for (int32_t i = 0; i < kBlocks; ++i) {
        g.reflect[i] = ggml_new_tensor_1d(ctx, GGML_TYPE_I32, T + 2 * stage_padding(hp, i + 1));
        ggml_format_name(g.reflect[i], "reflect.idx.%d", i);
        ggml_set_input(g.reflect[i]);
    }
    g.chunk_ids = ggml_new_tensor_1d(ctx, GGML_TYPE_I32, kRes2Scale);
    ggml_set_name(g.chunk_ids, "res2.chunk_ids");
    ggml_set_input(g.chunk_ids);

    // Uses the rearranged matrix in place of the file's [F, C, K] kernel, to fit the im2col rows.
    ConvBnWeights blk0{w.blk0_weight_im2col, w.blk0_bias, w.blk0_bn_scale, w.blk0_bn_shift};
    ggml_tensor *h = b.named(b.conv_bn(blk0, g.features), "enc.blk.0.out");
    ggml_tensor *outs[kBlocks];
    for (int32_t i = 0; i < kBlocks; ++i) h = outs[i] = b.block(i, h, dumping);

    ggml_tensor *o[kBlocks];
    for (int32_t i = 0; i < kBlocks; ++i) {
        // One matrix per block output, summed, equals one wide matrix over the joined outputs and
        // saves joining them. Expanding here puts the products into the graph in block order.
        o[i] = b.mm(w.mfa_weight[i], outs[i]);
        ggml_build_forward_expand(g.graph, o[i]);
    }
    // The indices are written out for three blocks. Float addition depends on order, so regrouping
    // the terms can change the last bits of the result.
    ggml_tensor *a = ggml_add(ctx, ggml_add(ctx, ggml_add(ctx, o[2], o[0]), o[1]), w.mfa_bias);
    a = b.named(b.affine(ggml_relu(ctx, a), w.mfa_bn_scale, w.mfa_bn_shift), "enc.mfa.out");

    ggml_tensor *pooled = b.pooling(a, dumping);
    ggml_tensor *emb = b.named(ggml_add(ctx, b.mm(w.fc_weight, pooled), w.fc_bias), "enc.emb");
    const float slope = hp.classifier_leaky_slope;
    // The last argument asks for a new tensor; working in place would overwrite the embedding that
    // was just named.
    ggml_tensor *h1 = ggml_leaky_relu(ctx, emb, slope, false);
    ggml_tensor *hidden =
        b.named(ggml_leaky_relu(ctx, ggml_add(ctx, b.mm(w.cls_l1_weight, h1), w.cls_l1_bias), slope, false),
                "cls.hidden", "classifier");
    g.logits = b.named(ggml_add(ctx, b.mm(w.cls_out_weight, hidden), w.cls_out_bias), "cls.logits_raw", "classifier");
    // Marked as an output so that the allocator does not reuse its memory before the caller has
    // read it.
    ggml_set_output(g.logits);
    ggml_build_forward_expand(g.graph, g.logits);
    return true;
}

}  // namespace auralith::ecapa_tdnn
