/*
 * Checks the convolution weights, then builds the ggml nodes that shrink a feature clip 8x in time
 * and frequency and project each remaining frame. The size checks come first, because ggml asserts
 * on a bad shape while these return null with a logged error. The clip goes through the stages
 * whole or, when long and not causal or masked, as overlapping windows whose outputs are joined
 * along time. Both routes end in the same flattened layout in front of the projection. Nothing is
 * computed here: the nodes run with the caller's graph.
 */
#include "blocks/subsampling.h"

#include <algorithm>
#include <string>
#include <vector>

#include "auralith.h"

namespace auralith {

// Halves with rounding up, once for each halving of the factor down to 1: 100 frames at factor 8
// give 50, 25, then 13. A factor of 1 or less returns the count unchanged.
int64_t subsampled_frame_count(int64_t frames, int32_t factor) {
    for (int32_t f = factor; f > 1; f /= 2) frames = (frames + 1) / 2;
    return frames;
}

namespace {

// Names a tensor "prefix.stage" and hands it back, so that calls can wrap an expression. A null
// prefix leaves the name alone.
struct Namer {
    const char *prefix;
    ggml_tensor *operator()(ggml_tensor *t, const char *stage) const {
        if (prefix && t) ggml_format_name(t, "%s.%s", prefix, stage);
        return t;
    }
};

ggml_tensor *as_f32(ggml_context *ctx, ggml_tensor *t) {
    return t->type == GGML_TYPE_F32 ? t : ggml_cast(ctx, t, GGML_TYPE_F32);
}

// The bias becomes [1, 1, C, 1], which broadcasts over both positions and the batch.
ggml_tensor *add_channel_bias(ggml_context *ctx, ggml_tensor *x, ggml_tensor *b) {
    return b ? ggml_add(ctx, x, ggml_reshape_4d(ctx, b, 1, 1, ggml_nelements(b), 1)) : x;
}

// Keeps the first a x b positions and zeroes the extra row and column, so
// that they act as the next stage's padding.
ggml_tensor *causal_correct(ggml_context *ctx, ggml_tensor *x, int64_t a, int64_t b) {
    // Nothing lies past the kept area, so no nodes are added. Otherwise the result has the size of
    // x, since the padding puts back as many positions as the view cut off.
    if (x->ne[0] <= a && x->ne[1] <= b) return x;
    const int64_t ka = std::min(a, x->ne[0]), kb = std::min(b, x->ne[1]);
    ggml_tensor *kept =
        ggml_cont(ctx, ggml_view_4d(ctx, x, ka, kb, x->ne[2], x->ne[3], x->nb[1], x->nb[2], x->nb[3], 0));
    return ggml_pad(ctx, kept, static_cast<int>(x->ne[0] - ka), static_cast<int>(x->ne[1] - kb), 0, 0);
}

}  // namespace

ggml_tensor *conv2d_im2col_f32(ggml_context *ctx, ggml_tensor *kernel, ggml_tensor *input, int s0, int s1, int p0,
                               int p1, int d0, int d1) {
    // A half-precision kernel would take the columns to its type in the product.
    if (kernel->type == GGML_TYPE_F16) kernel = ggml_cast(ctx, kernel, GGML_TYPE_F32);
    ggml_tensor *cols = ggml_im2col(ctx, kernel, input, s0, s1, p0, p1, d0, d1, true, GGML_TYPE_F32);
    const int64_t ow = cols->ne[1], oh = cols->ne[2], n = cols->ne[3];
    // Each kernel is flattened to one row of KW*KH*C_in values, the length of one im2col column,
    // so that a single matrix product does the whole convolution.
    ggml_tensor *k2 = ggml_reshape_2d(ctx, kernel, kernel->ne[0] * kernel->ne[1] * kernel->ne[2], kernel->ne[3]);
    // kernel x columns accepts any kernel type; the product is [C_out, OW*OH*N].
    ggml_tensor *y = mul_mat_f32acc(ctx, k2, ggml_reshape_2d(ctx, cols, cols->ne[0], ow * oh * n));
    y = ggml_reshape_4d(ctx, y, kernel->ne[3], ow, oh, n);
    // Moves the channels from the first axis to the third, [C_out, OW, OH, N] to [OW, OH, C_out,
    // N]. The copy makes the result contiguous, which a later reshape requires.
    return ggml_cont(ctx, ggml_permute(ctx, y, 2, 0, 1, 3));
}

// Treats each channel as a separate one-channel image by folding C into the batch for im2col, then
// unfolds it so that the product pairs channel c of the input with kernel c. The input must be
// contiguous, as it is reshaped directly.
ggml_tensor *conv2d_dw_im2col(ggml_context *ctx, ggml_tensor *kernel, ggml_tensor *input, int s0, int s1, int p0,
                              int p1, int d0, int d1) {
    const int64_t kw = kernel->ne[0], kh = kernel->ne[1];
    const int64_t c = input->ne[2], n = input->ne[3];
    const ggml_type col_type = kernel->type == GGML_TYPE_F16 ? GGML_TYPE_F16 : GGML_TYPE_F32;
    ggml_tensor *k4 = ggml_reshape_4d(ctx, kernel, kw, kh, 1, c);
    ggml_tensor *in = ggml_reshape_4d(ctx, input, input->ne[0], input->ne[1], 1, c * n);
    ggml_tensor *cols = ggml_im2col(ctx, k4, in, s0, s1, p0, p1, d0, d1, true, col_type);  // [KW*KH, OW, OH, C*N]
    const int64_t ow = cols->ne[1], oh = cols->ne[2];
    ggml_tensor *b = ggml_reshape_4d(ctx, cols, kw * kh, ow * oh, c, n);
    // The last axis of 1 lets the product repeat the same kernels over the N batch entries.
    ggml_tensor *a = ggml_reshape_4d(ctx, k4, kw * kh, 1, c, 1);
    ggml_tensor *y = mul_mat_f32acc(ctx, a, b);  // [1, OW*OH, C, N]
    return ggml_reshape_4d(ctx, y, ow, oh, c, n);
}

ggml_tensor *conformer_subsampling(ggml_context *ctx, const SubsamplingWeights &w, ggml_tensor *features,
                                   const ConvKernelSwitches &sw, const char *prefix, const char *family,
                                   ggml_tensor **mask_slots) {
    const char *fam = family ? family : "conformer";
    if (!features || !w.conv0_w || !w.conv2_w || !w.conv3_w || !w.conv5_w || !w.conv6_w || !w.out_w) {
        auralith_log(AURALITH_LOG_ERROR, "%s encoder: pre_encode weights or features missing", fam);
        return nullptr;
    }
    if (features->ne[2] != 1 || w.conv0_w->ne[2] != 1) {
        auralith_log(AURALITH_LOG_ERROR, "%s encoder: pre_encode expects one input channel", fam);
        return nullptr;
    }
    for (const ggml_tensor *k : {w.conv0_w, w.conv2_w, w.conv3_w, w.conv5_w, w.conv6_w}) {
        if (k->type != GGML_TYPE_F32 && k->type != GGML_TYPE_F16) {
            auralith_log(AURALITH_LOG_ERROR, "%s encoder: pre_encode kernels must be f32 or f16", fam);
            return nullptr;
        }
    }
    // The first convolution sets the channel count. The depthwise kernels need one filter per
    // channel, the pointwise ones map ch to ch, and a bias may be absent but must otherwise match.
    const int64_t ch = w.conv0_w->ne[3];
    bool shapes_ok = w.conv2_w->ne[2] == 1 && w.conv2_w->ne[3] == ch && w.conv5_w->ne[2] == 1 &&
                     w.conv5_w->ne[3] == ch && w.conv3_w->ne[2] == ch && w.conv3_w->ne[3] == ch &&
                     w.conv6_w->ne[2] == ch && w.conv6_w->ne[3] == ch;
    for (const ggml_tensor *b : {w.conv0_b, w.conv2_b, w.conv3_b, w.conv5_b, w.conv6_b})
        shapes_ok = shapes_ok && (!b || ggml_nelements(b) == ch);
    shapes_ok = shapes_ok && (!w.out_b || ggml_nelements(w.out_b) == w.out_w->ne[1]);
    // Every stage must leave at least one position, or im2col would assert.
    {
        // Follows the frequency and time lengths through the five convolutions before any node
        // exists. A kernel larger than 1 counts as stride 2 with padding, a 1x1 kernel as stride 1
        // without.
        const int pad = sw.causal_sub ? 2 : 1;
        int64_t fa = features->ne[1], tb = features->ne[0];
        for (const ggml_tensor *k : {w.conv0_w, w.conv2_w, w.conv3_w, w.conv5_w, w.conv6_w}) {
            const bool strided = k->ne[0] > 1 || k->ne[1] > 1;
            const int s = strided ? 2 : 1, pk = strided ? pad : 0;
            fa = (fa + 2 * pk - k->ne[0]) / s + 1;
            tb = (tb + 2 * pk - k->ne[1]) / s + 1;
            shapes_ok = shapes_ok && fa > 0 && tb > 0 && fa + 2 * pk >= k->ne[0] && tb + 2 * pk >= k->ne[1];
        }
    }
    if (!shapes_ok) {
        auralith_log(AURALITH_LOG_ERROR, "%s encoder: pre_encode weights do not fit the features", fam);
        return nullptr;
    }
    const Namer named{prefix};
    const int p = sw.causal_sub ? 2 : 1;
    const int64_t batch = features->ne[3];

    // Without mask slots the activation passes through. Otherwise the new input takes its frame
    // count from the activation and broadcasts over frequency and channels. The array must have
    // room for kSubsamplingMaskSlots entries; the extent slots are left unwritten when
    // sw.extent_masks is off.
    auto new_mask = [&](ggml_tensor *act, int slot, const char *mask_name) -> ggml_tensor * {
        if (!mask_slots) return act;
        ggml_tensor *m = ggml_new_tensor_4d(ctx, GGML_TYPE_F32, 1, act->ne[1], 1, batch);
        ggml_set_name(m, mask_name);
        ggml_set_input(m);
        mask_slots[slot] = m;
        return ggml_mul(ctx, act, m);
    };
    auto depthwise = [&](ggml_tensor *k, ggml_tensor *x) {
        if (sw.direct_dw_sub) return conv2d_f32(ctx, k, x, 2, 2, p, p, 1, 1);
        return conv2d_dw_im2col(ctx, k, x, 2, 2, p, p, 1, 1);
    };
    auto pointwise = [&](ggml_tensor *k, ggml_tensor *x) {
        if (sw.pw_im2col_f32) return conv2d_im2col_f32(ctx, k, x, 1, 1, 0, 0, 1, 1);
        return ggml_conv_2d(ctx, k, x, 1, 1, 0, 0, 1, 1);
    };

    // The three stages over x [freq, time, 1, B] -> [F', T', C, B].
    auto stages = [&](ggml_tensor *x, const Namer &name) {
        // a and b follow the lengths that the causal route keeps, n / 2 + 1 per stage, while a
        // 3-wide kernel with padding 2 gives (n + 1) / 2 + 1, one more for odd n. From 80 bins: 41
        // and 41, then 21 kept of 22, then 11 kept of 12.
        int64_t a = x->ne[0], b = x->ne[1];
        x = sw.direct_conv0 ? ggml_conv_2d_direct(ctx, as_f32(ctx, w.conv0_w), x, 2, 2, p, p, 1, 1)
                            : ggml_conv_2d(ctx, w.conv0_w, x, 2, 2, p, p, 1, 1);
        x = name(add_channel_bias(ctx, x, w.conv0_b), "conv0");
        x = name(ggml_relu(ctx, x), "relu0");
        x = new_mask(x, kMaskValidS1, "pre_encode.valid_mask.s1");

        const ggml_tensor *conv_w[2][2] = {{w.conv2_w, w.conv3_w}, {w.conv5_w, w.conv6_w}};
        const ggml_tensor *conv_b[2][2] = {{w.conv2_b, w.conv3_b}, {w.conv5_b, w.conv6_b}};
        static const char *const stage_names[2][3] = {{"conv2", "conv3", "relu3"}, {"conv5", "conv6", "relu6"}};
        static const char *const valid_names[2] = {"pre_encode.valid_mask.s2", "pre_encode.valid_mask.s3"};
        static const char *const extent_names[2] = {"pre_encode.extent_mask.s2", "pre_encode.extent_mask.s3"};
        for (int s = 0; s < 2; ++s) {
            if (sw.causal_sub) {
                a = a / 2 + 1;
                b = b / 2 + 1;
                x = causal_correct(ctx, x, a, b);
            }
            x = depthwise(const_cast<ggml_tensor *>(conv_w[s][0]), x);
            x = name(add_channel_bias(ctx, x, const_cast<ggml_tensor *>(conv_b[s][0])), stage_names[s][0]);
            // With extent masks a stage is masked twice, between its depthwise and pointwise
            // convolutions and again after the ReLU. Adding s to a slot relies on the S2 and S3
            // slots being neighbours in the enum.
            if (sw.extent_masks) x = new_mask(x, kMaskValidS2 + s, valid_names[s]);
            x = pointwise(const_cast<ggml_tensor *>(conv_w[s][1]), x);
            x = name(add_channel_bias(ctx, x, const_cast<ggml_tensor *>(conv_b[s][1])), stage_names[s][1]);
            x = name(ggml_relu(ctx, x), stage_names[s][2]);
            x = sw.extent_masks ? new_mask(x, kMaskExtentS2 + s, extent_names[s])
                                : new_mask(x, kMaskValidS2 + s, valid_names[s]);
        }
        if (sw.causal_sub) {
            a = a / 2 + 1;
            b = b / 2 + 1;
            // No convolution follows, so the extra positions are cut off instead of zeroed. The
            // view may be non-contiguous, which the copy in flatten resolves.
            if (x->ne[0] != a || x->ne[1] != b)
                x = ggml_view_4d(ctx, x, std::min(a, x->ne[0]), std::min(b, x->ne[1]), x->ne[2], x->ne[3], x->nb[1],
                                 x->nb[2], x->nb[3], 0);
        }
        return x;
    };
    // [F', T', C, B] -> [F' * C, T', B]
    auto flatten = [&](ggml_tensor *x, const Namer &name) {
        // Brings the channels next to frequency, [F', C, T', B], so that each frame becomes one
        // vector with its F' values channel after channel. The permuted tensor has to be copied
        // before it can be reshaped.
        const int64_t f = x->ne[0], t = x->ne[1], c = x->ne[2];
        x = name(ggml_permute(ctx, x, 0, 2, 1, 3), "permuted");
        x = name(ggml_cont(ctx, x), "flat_pre");
        return name(ggml_reshape_3d(ctx, x, f * c, t, batch), "flat");
    };

    ggml_tensor *mel_t = named(ggml_cont(ctx, ggml_permute(ctx, features, 1, 0, 2, 3)), "mel_t");
    const int64_t t_in = mel_t->ne[1];
    // Equals ceil(v / 2) for v of at least 1, the output length of a 3-wide kernel at stride 2
    // with padding 1.
    const auto halved = [](int64_t v) { return (v - 1) / 2 + 1; };
    const int64_t t_out = halved(halved(halved(t_in)));
    // At most 16 windows, which keeps their nodes within a one-layer graph's
    // spare room; past that the windows lengthen with the clip.
    const int64_t n = std::max<int64_t>(sw.sub_chunk_frames, (t_out + 15) / 16);
    // Mask slots rule windows out because each window would create masks of its own and overwrite
    // the slots. The halved lengths and the reach of 7 frames to each side hold only for padding 1
    // with 3x3 strided and 1x1 pointwise kernels, hence the checks below.
    bool windows = !sw.causal_sub && !mask_slots && sw.sub_chunk_frames > 0 && t_out > n;
    for (const ggml_tensor *k : {w.conv0_w, w.conv2_w, w.conv5_w}) windows = windows && k->ne[0] == 3 && k->ne[1] == 3;
    for (const ggml_tensor *k : {w.conv3_w, w.conv6_w}) windows = windows && k->ne[0] == 1 && k->ne[1] == 1;
    ggml_tensor *x = windows ? nullptr : stages(mel_t, named);
    // The windowed route has no output yet, so its sizes are predicted to let the projection check
    // run before the windows are built.
    const int64_t f = windows ? halved(halved(halved(mel_t->ne[0]))) : x->ne[0], c = windows ? ch : x->ne[2];
    if (w.out_w->ne[0] != f * c) {
        auralith_log(AURALITH_LOG_ERROR, "%s encoder: pre_encode_in mismatch: F'*C=%lld but out_w expects %lld", fam,
                     static_cast<long long>(f * c), static_cast<long long>(w.out_w->ne[0]));
        return nullptr;
    }
    if (!windows) {
        x = flatten(x, named);
    } else {
        // Output frame j reads feature frames 8j - 7 .. 8j + 7, and a window
        // starting at a multiple of 8 spoils only its first output with its
        // own padding: each window starts one output early and drops it.
        std::vector<ggml_tensor *> parts;
        for (int64_t j0 = 0; j0 < t_out; j0 += n) {
            const int64_t j1 = std::min(j0 + n, t_out);
            // With n = 100, t_out = 250 and t_in = 2000, the second window covers outputs 100 to
            // 199 and reads frames 792 to 1599. Those 808 frames give 101 outputs, and dropping
            // the first leaves 100.
            const int64_t lo = j0 > 0 ? 8 * (j0 - 1) : 0, hi = j1 == t_out ? t_in : 8 * j1;
            ggml_tensor *window = ggml_view_4d(ctx, mel_t, mel_t->ne[0], hi - lo, 1, batch, mel_t->nb[1], mel_t->nb[2],
                                               mel_t->nb[3], size_t(lo) * mel_t->nb[1]);
            // Stage names are left off here, as they would repeat for each window.
            ggml_tensor *y = stages(window, Namer{nullptr});
            const int64_t skip = j0 > 0 ? 1 : 0;
            y = ggml_view_4d(ctx, y, y->ne[0], j1 - j0, y->ne[2], y->ne[3], y->nb[1], y->nb[2], y->nb[3],
                             size_t(skip) * y->nb[1]);
            parts.push_back(flatten(y, Namer{nullptr}));
        }
        // Joined pairwise, so that each frame is copied log2(windows) times.
        while (parts.size() > 1) {
            std::vector<ggml_tensor *> joined;
            for (size_t i = 0; i + 1 < parts.size(); i += 2)
                joined.push_back(ggml_concat(ctx, parts[i], parts[i + 1], 1));
            // An odd part out moves on as the last one, which keeps the time order: 5 parts become
            // 3, 2, then 1.
            if (parts.size() % 2) joined.push_back(parts.back());
            parts.swap(joined);
        }
        x = named(parts.front(), "flat");
    }
    x = mul_mat_f32acc(ctx, w.out_w, x);
    // The product gets a name of its own only when a bias follows; without one it is the tensor
    // named "out".
    if (w.out_b) {
        named(x, "linear");
        x = ggml_add(ctx, x, w.out_b);
    }
    return named(x, "out");
}

}  // namespace auralith
