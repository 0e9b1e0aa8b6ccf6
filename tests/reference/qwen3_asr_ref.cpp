/*
 * Turns a mel matrix into projected audio tokens. The encoder convolves fixed-size chunks
 * separately, flattens each time step to one token, adds positions and drops the tokens that stand
 * for padding. The surviving tokens of all chunks form one sequence, and from there the attention
 * blocks mix across chunk borders. Layouts change on the way: images are channel, height, width
 * with time innermost, while tokens are stored one after another.
 */
#include "qwen3_asr_ref.h"

#include <algorithm>
#include <cmath>
#include <string>

namespace qwen3_asr_ref {
namespace {

// Output length of a size-3, stride-2 convolution with padding 1: 4 gives 2 and 5 gives 3. The
// encoder relies on it to predict sizes that conv produces.
int half_up(int n) { return (n + 1) / 2; }

// in [cin][h][w] -> [cout][ceil(h/2)][ceil(w/2)], kernel [kw=3, kh=3, cin, cout]
// (time along w), padding 1, then GELU.
Vec conv(const whisper_ref::Lookup &t, const std::string &p, const Vec &in, int cin, int cout, int h, int w) {
    const std::vector<float> &k = t(p + ".weight");
    const std::vector<float> &b = t(p + ".bias");
    const int oh = half_up(h), ow = half_up(w);
    Vec out(size_t(cout) * oh * ow);
    for (int co = 0; co < cout; ++co)
        for (int y = 0; y < oh; ++y)
            for (int x = 0; x < ow; ++x) {
                double acc = b[size_t(co)];
                for (int ci = 0; ci < cin; ++ci)
                    for (int ky = 0; ky < 3; ++ky)
                        for (int kx = 0; kx < 3; ++kx) {
                            // The kernel is centred on input 2y, 2x. Skipping positions outside
                            // the image equals zero padding: y = 0 reads rows -1, 0 and 1, and row
                            // -1 adds nothing.
                            const int iy = 2 * y + ky - 1, ix = 2 * x + kx - 1;
                            if (iy < 0 || iy >= h || ix < 0 || ix >= w) continue;
                            acc += double(k[size_t(kx + 3 * (ky + 3 * (ci + cin * co)))]) *
                                   in[(size_t(ci) * h + iy) * w + ix];
                        }
                out[(size_t(co) * oh + y) * ow + x] = whisper_ref::gelu(acc);
            }
    return out;
}

// Full self-attention of one pre-norm block over n tokens of d values.
Vec block(const whisper_ref::Lookup &t, const Sizes &s, int layer, Vec x, int n) {
    // x is taken by value and serves as the residual stream, updated twice in place. The names
    // built from p select this layer's tensors.
    const std::string p = "enc.blocks." + std::to_string(layer) + ".";
    const int d = s.d, hd = d / s.heads;
    const Vec a = whisper_ref::norm(t, p + "norm_attn", x, d);
    const Vec q = whisper_ref::linear(t, p + "attn.q.weight", p + "attn.q.bias", a, d, d);
    const Vec k = whisper_ref::linear(t, p + "attn.k.weight", p + "attn.k.bias", a, d, d);
    const Vec v = whisper_ref::linear(t, p + "attn.v.weight", p + "attn.v.bias", a, d, d);
    Vec o(size_t(d) * n, 0.0);
    std::vector<double> w(static_cast<size_t>(n));
    for (int h = 0; h < s.heads; ++h)
        for (int i = 0; i < n; ++i) {
            double top = -1e300;
            // There is no mask, so each token attends to all n, including those of other chunks.
            for (int j = 0; j < n; ++j) {
                double dot = 0;
                for (int e = 0; e < hd; ++e) dot += q[size_t(i) * d + h * hd + e] * k[size_t(j) * d + h * hd + e];
                w[size_t(j)] = dot / std::sqrt(double(hd));
                top = std::max(top, w[size_t(j)]);
            }
            double sum = 0;
            // Softmax after subtracting the top score, which bounds every exponential by 1. The
            // assignment stores the weight back into w while summing.
            for (double &z : w) sum += (z = std::exp(z - top));
            for (int j = 0; j < n; ++j)
                for (int e = 0; e < hd; ++e)
                    o[size_t(i) * d + h * hd + e] += w[size_t(j)] / sum * v[size_t(j) * d + h * hd + e];
        }
    const Vec proj = whisper_ref::linear(t, p + "attn.out.weight", p + "attn.out.bias", o, d, d);
    for (size_t i = 0; i < x.size(); ++i) x[i] += proj[i];
    // Normalises x after the attention residual went in, so this step must follow the addition
    // above.
    Vec f = whisper_ref::linear(t, p + "ffn.fc1.weight", p + "ffn.fc1.bias", whisper_ref::norm(t, p + "norm_ffn", x, d),
                                d, s.ffn);
    for (double &z : f) z = whisper_ref::gelu(z);
    const Vec back = whisper_ref::linear(t, p + "ffn.fc2.weight", p + "ffn.fc2.bias", f, s.ffn, d);
    for (size_t i = 0; i < x.size(); ++i) x[i] += back[i];
    return x;
}

}  // namespace

Vec sinusoids(int channels, int length) {
    Vec out(size_t(channels) * length, 0.0);
    const int half = channels / 2;
    // The rates fall geometrically from 1 at k = 0 to 1/10000 at k = half - 1. channels must be at
    // least 4, since half = 1 would divide by zero.
    const double inc = std::log(10000.0) / double(half - 1);
    for (int t = 0; t < length; ++t)
        for (int k = 0; k < half; ++k) {
            out[size_t(t) * channels + k] = std::sin(t * std::exp(-k * inc));
            out[size_t(t) * channels + half + k] = std::cos(t * std::exp(-k * inc));
        }
    return out;
}

Vec encoder(const whisper_ref::Lookup &t, const Sizes &s, const std::vector<float> &mel, int frames, int &t_enc) {
    // Rounds up, so a short last chunk still counts: n_window = 50 gives cf = 100, and 250 frames
    // make 3 chunks.
    const int cf = 2 * s.n_window, chunks = (frames + cf - 1) / cf;
    // Three halvings, one per convolution: a chunk of 100 frames becomes 50, 25, then 13 tokens.
    const int per_chunk = half_up(half_up(half_up(cf)));
    const int f3 = half_up(half_up(half_up(s.mels)));
    // One table serves every chunk, so positions start again at 0 in each.
    const Vec pos = sinusoids(s.d, per_chunk);
    Vec x;
    for (int c = 0; c < chunks; ++c) {
        const int n = std::min(cf, frames - c * cf);
        // A short last chunk is still convolved at full width, so its shapes match the others and
        // the position table.
        Vec img(size_t(s.mels) * cf, 0.0);  // [1][mels][cf], the tail zero
        for (int b = 0; b < s.mels; ++b)
            for (int f = 0; f < n; ++f) img[size_t(b) * cf + f] = mel[size_t(b) * frames + c * cf + f];
        int h = s.mels, w = cf;
        img = conv(t, "enc.conv.0", img, 1, s.channels, h, w);
        // conv takes the input size, so h and w have to be halved after each call and before the
        // next.
        h = half_up(h), w = half_up(w);
        img = conv(t, "enc.conv.1", img, s.channels, s.channels, h, w);
        h = half_up(h), w = half_up(w);
        img = conv(t, "enc.conv.2", img, s.channels, s.channels, h, w);
        h = half_up(h), w = half_up(w);
        // Column per time step: frequency fastest within each channel.
        Vec cols(size_t(s.channels) * f3 * w);
        // Token x0 gathers all channels and frequencies of one time step. Channel ch fills places
        // ch * f3 to ch * f3 + f3 - 1, the order the projection weights expect.
        for (int x0 = 0; x0 < w; ++x0)
            for (int ch = 0; ch < s.channels; ++ch)
                for (int y = 0; y < f3; ++y)
                    cols[size_t(x0) * s.channels * f3 + ch * f3 + y] = img[(size_t(ch) * h + y) * w + x0];
        Vec emb = whisper_ref::linear(t, "enc.conv_out.weight", "", cols, s.channels * f3, s.d);
        for (size_t i = 0; i < emb.size(); ++i) emb[i] += pos[i];
        // The last chunk keeps the tokens its n real frames produce: 50 frames give 25, 13, then
        // 7, so 250 frames yield 13 + 13 + 7 = 33 tokens. Cutting here keeps padding tokens out of
        // the attention.
        const int keep = c + 1 == chunks ? half_up(half_up(half_up(n))) : per_chunk;
        x.insert(x.end(), emb.begin(), emb.begin() + size_t(keep) * s.d);
    }
    t_enc = int(x.size() / size_t(s.d));
    // Runs after all chunks are joined, because each block needs the full token count.
    for (int l = 0; l < s.layers; ++l) x = block(t, s, l, x, t_enc);
    x = whisper_ref::norm(t, "enc.ln_post", x, s.d);
    // The projector keeps width d through the GELU and changes to s.out in its second layer.
    Vec h = whisper_ref::linear(t, "enc.proj1.weight", "enc.proj1.bias", x, s.d, s.d);
    for (double &z : h) z = whisper_ref::gelu(z);
    return whisper_ref::linear(t, "enc.proj2.weight", "enc.proj2.bias", h, s.d, s.out);
}

}  // namespace qwen3_asr_ref
