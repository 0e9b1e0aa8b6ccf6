// Double-precision scalar reference of the conformer encoder blocks:
// subsampling, relative-position attention and one layer. Arrays are flat in
// ggml's order, innermost first: an activation [D, T, B] is x[d + D*(t + T*b)];
// a linear weight [in, out] is w[i + in*o].
#pragma once

#include <vector>

namespace reference {

using Vec = std::vector<double>;

struct Linear {
    Vec w, b;  // b may be empty
    int in = 0, out = 0;
};

// y [out, T, B] = W x + b for x [in, T, B].
Vec linear(const Linear &l, const Vec &x, int t, int batch);
Vec layer_norm(const Vec &x, const Vec &gain, const Vec &bias, int d, int rows);

// Multi-head attention (heads of e / heads values, scale 1 / sqrt of that) of
// queries [e, nq] over keys and values [e, nk]; with causal, query i sees keys
// 0 .. i + nk - nq only.
Vec dot_attention(const Vec &q, int nq, const Vec &k, const Vec &v, int nk, int e, int heads, bool causal);

struct AttentionParams {
    int d = 0, heads = 0;
    Linear q, k, v, out, pos;  // pos has no bias
    Vec bias_u, bias_v;        // [hd, H]
    int att_left = -1, att_right = -1;
    // Windowed geometry when chunk >= 1.
    int chunk = 0, window = 0, window_left = 0;
    Vec window_mask;  // [W, C, B*n], 0 or -inf
    Vec score_mask;   // optional additive [Tkv, Tq, 1, B]
};

// Square self-attention over x [D, T, B] with embedding pos [D, P].
Vec rel_pos_attention(const AttentionParams &a, const Vec &x, int t, int batch, const Vec &pos, int p);
// Queries from q_src [D, Tq, B], keys and values given [D, Tkv, B] (already projected).
Vec rel_pos_attention_rect(const AttentionParams &a, const Vec &q_src, int tq, const Vec &keys, const Vec &values,
                           int tkv, int batch, const Vec &pos, int p);

struct ConvModuleParams {
    int d = 0, kernel = 0;
    Vec pw1, pw1_b;  // [D, 2D] as a linear weight
    Vec dw, dw_b;    // [K, D]: dw[k + K*c]
    Vec pw2, pw2_b;  // [D, D]
    bool layer_norm = false;
    Vec bn_scale, bn_shift, ln_w, ln_b;
    int pad_left = -1, pad_right = -1;
    Vec cache;  // [left, D, B] frames before the input, optional
};

// x [D, T, B] after the module's norm -> [D, T, B].
Vec conv_module(const ConvModuleParams &c, const Vec &x, int t, int batch);

struct LayerParams {
    int d = 0, ff = 0;
    Vec ff1_norm_w, ff1_norm_b, ff2_norm_w, ff2_norm_b;
    Linear ff1_1, ff1_2, ff2_1, ff2_2;
    Vec attn_norm_w, attn_norm_b, conv_norm_w, conv_norm_b, out_norm_w, out_norm_b;
    AttentionParams attn;
    ConvModuleParams conv;
};

Vec conformer_layer(const LayerParams &l, const Vec &x, int t, int batch, const Vec &pos, int p);

// Rotary self-attention: input rotates the normalised input before the query
// and key projections (values from it unrotated), qk the projected queries
// and keys. Pairs (j, j + hd/2) of a head turn by pos x base^(-2j/hd) at
// positions 0 .. T-1; keys at or past lengths[b] (when given) are left out.
enum class RotarySite { input, qk };
struct RotaryParams {
    RotarySite site = RotarySite::input;
    double base = 10000.0;
    std::vector<int> lengths;  // per batch item, optional
};
Vec rotary_attention(const AttentionParams &a, const Vec &x, int t, int batch, const RotaryParams &r);
Vec rotary_conformer_layer(const LayerParams &l, const Vec &x, int t, int batch, const RotaryParams &r);

struct SubsamplingParams {
    int channels = 0, d = 0;
    Vec conv0, conv0_b;  // [3, 3, 1, C]
    Vec conv2, conv2_b;  // [3, 3, 1, C] depthwise
    Vec conv3, conv3_b;  // [1, 1, C, C]
    Vec conv5, conv5_b, conv6, conv6_b;
    Linear out;  // [F'*C, D]
    bool causal = false;
    // Per stage k (0..2) an optional validity per frame [T_k, B]; applied
    // after the stage's last ReLU.
    Vec valid[3];
};

// features [T, n_mels, 1, B] -> [D, T', B]; the sizes after each stage are
// reported in freq_out/time_out.
Vec subsampling(const SubsamplingParams &s, const Vec &features, int t, int n_mels, int batch, int &t_out, int &f_out);

}  // namespace reference
