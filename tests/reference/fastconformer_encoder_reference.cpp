// The FastConformer encoder and the VAD head in double precision, composed
// from the conformer reference's subsampling and layer.
#include <algorithm>
#include <cmath>

#include "fastconformer_reference.h"

namespace reference {

// Handles one utterance (batch 1). t_out first receives the subsampled length and is replaced when
// keep selects frames; everything after that uses the new length.
Vec fastconformer_encoder(const FastConformerEncoder &e, const Vec &features, int t, int n_mels, int &t_out) {
    int f_out = 0;
    Vec x = subsampling(e.sub, features, t, n_mels, 1, t_out, f_out);
    const int d = e.sub.d;
    if (e.xscaling)
        for (double &v : x) v *= std::sqrt(double(d));
    if (!e.keep.empty()) {
        // Output order follows the list, so keep = {0, 2} makes old frame 2 the new frame 1. The
        // speaker masks and the score mask must be sized for the kept frames.
        Vec kept(size_t(d) * e.keep.size());
        for (size_t i = 0; i < e.keep.size(); ++i)
            for (int c = 0; c < d; ++c) kept[c + size_t(d) * i] = x[c + size_t(d) * size_t(e.keep[i])];
        x = kept;
        t_out = int(e.keep.size());
    }
    for (const SpeakerKernel &k : e.kernels) {
        // Captures x by reference and adds to it in place, so the background term works on the
        // result of the speaker term, and each kernel on that of the one before.
        auto term = [&](const Linear &first, const Linear &second, const Vec &mask, double fallback) {
            // The mask scales only a copy; the residual sum keeps the unmasked x. A mask of 0
            // still leaves the contribution of the biases.
            Vec masked = x;
            for (int tt = 0; tt < t_out; ++tt) {
                const double m = mask.empty() ? fallback : mask[size_t(tt)];
                for (int c = 0; c < d; ++c) masked[c + size_t(d) * tt] *= m;
            }
            Vec h = linear(first, masked, t_out, 1);
            for (double &v : h) v = std::max(v, 0.0);
            const Vec y = linear(second, h, t_out, 1);
            for (size_t i = 0; i < x.size(); ++i) x[i] += y[i];
        };
        term(k.first, k.second, e.spk_mask, 1.0);
        if (k.background) term(k.bg_first, k.bg_second, e.bg_mask, 0.0);
    }
    for (const LayerParams &l : e.layers) {
        // Copied because the shared score mask replaces the layer's own, while e stays const.
        LayerParams layer = l;
        if (!e.score_mask.empty()) layer.attn.score_mask = e.score_mask;
        const bool limited = layer.attn.att_left >= 0 && layer.attn.att_right >= 0;
        // Limits 2 and 1 give 4 rows for positions 2 to -1; without limits, 3 frames give 5 rows
        // for 2 to -2. One negative limit is enough to select the full table.
        const int rows = limited ? layer.attn.att_left + layer.attn.att_right + 1 : 2 * t_out - 1;
        const int top = limited ? layer.attn.att_left : t_out - 1;
        const std::vector<double> pos = rel_pos_table(d, rows, top);
        x = conformer_layer(layer, x, t_out, 1, pos, rows);
    }
    return x;
}

Vec vad_head(const Vec &x, int d, int t, const Vec &proj_w, const Vec &proj_b, const Vec &ctx_w, const Vec &ctx_b,
             int kernel, const Vec &out_w, double out_b) {
    // The hidden width is taken from the bias length, so proj_b must have exactly one entry per
    // hidden channel.
    const int a = int(proj_b.size());
    auto silu = [](double v) { return v / (1.0 + std::exp(-v)); };
    Vec h(size_t(a) * t);
    for (int tt = 0; tt < t; ++tt)
        for (int o = 0; o < a; ++o) {
            double z = proj_b[o];
            for (int i = 0; i < d; ++i) z += proj_w[i + size_t(d) * o] * x[i + size_t(d) * tt];
            h[o + size_t(a) * tt] = silu(z);
        }
    const int pad = kernel / 2;
    Vec c(size_t(a) * t);
    for (int tt = 0; tt < t; ++tt)
        for (int o = 0; o < a; ++o) {
            double z = ctx_b[o];
            for (int i = 0; i < a; ++i)
                for (int k = 0; k < kernel; ++k) {
                    // Frames beyond either end count as zeros, so there is one output per input
                    // frame. The kernel is not flipped: k = 0 reads the earliest frame, t - 2 for
                    // a kernel of 5.
                    const int src = tt + k - pad;
                    if (src < 0 || src >= t) continue;
                    z += ctx_w[k + size_t(kernel) * (i + size_t(a) * o)] * h[i + size_t(a) * src];
                }
            c[o + size_t(a) * tt] = silu(z);
        }
    Vec p(static_cast<size_t>(t), 0.0);
    for (int tt = 0; tt < t; ++tt) {
        double z = out_b;
        for (int i = 0; i < a; ++i) z += out_w[i] * c[i + size_t(a) * tt];
        p[tt] = 1.0 / (1.0 + std::exp(-z));
    }
    return p;
}

}  // namespace reference
