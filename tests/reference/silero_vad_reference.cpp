/*
 * Gives one speech probability per audio frame. run builds a window from carried context, new
 * samples and a mirrored tail, takes spectral magnitudes, shrinks them through four convolutions
 * and feeds the result to an LSTM step whose hidden state yields the logit. The hidden state, cell
 * and context in State link the frames, so reset has to size them first and frames must come in
 * order.
 */
#include "silero_vad_reference.h"

#include <algorithm>
#include <cmath>

namespace silero_ref {
namespace {

double sigmoid(double x) { return 1.0 / (1.0 + std::exp(-x)); }

}  // namespace

void reset(const Geometry &g, State &s) {
    s.h.assign(size_t(g.hidden), 0.0);
    s.c.assign(size_t(g.hidden), 0.0);
    s.context.assign(size_t(g.context), 0.0);
}

std::vector<double> run(const Geometry &g, const Weights &w, State &s, const float *samples, int64_t frames) {
    const int N = g.n_fft, bins = N / 2 + 1, H = g.hidden;
    const int W = g.context + g.frame, S = W + g.reflect;
    std::vector<double> probs;
    for (int64_t f = 0; f < frames; ++f) {
        // The window: the carried context, the frame, then its mirror image
        // about the last sample.
        std::vector<double> win(static_cast<size_t>(S));
        for (int i = 0; i < g.context; ++i) win[size_t(i)] = s.context[size_t(i)];
        for (int i = 0; i < g.frame; ++i) win[size_t(g.context + i)] = samples[f * g.frame + i];
        // The mirror leaves out the last sample itself. With W = 576 and reflect = 64, index 576
        // copies 574 and index 639 copies 511, so reflect must stay below W.
        for (int k = 0; k < g.reflect; ++k) win[size_t(W + k)] = win[size_t(W - 2 - k)];
        // Takes the end of the real samples, before the mirrored part, as context for the next
        // frame.
        for (int i = 0; i < g.context; ++i) s.context[size_t(i)] = win[size_t(W - g.context + i)];

        // a[step][channel]
        int steps = (S - N) / g.hop + 1;
        // Only windows that fit completely count: S = 640, N = 256 and hop = 128 give (640 - 256)
        // / 128 + 1 = 4 steps.
        std::vector<std::vector<double>> a(static_cast<size_t>(steps), std::vector<double>(static_cast<size_t>(bins)));
        for (int j = 0; j < steps; ++j) {
            for (int b = 0; b < bins; ++b) {
                double re = 0.0, im = 0.0;
                for (int n = 0; n < N; ++n) {
                    const double x = win[size_t(j * g.hop + n)];
                    // The basis holds bins filters for the real part followed by bins filters for
                    // the imaginary part, each N values long.
                    re += double(w.basis[size_t(b * N + n)]) * x;
                    im += double(w.basis[size_t((bins + b) * N + n)]) * x;
                }
                a[size_t(j)][size_t(b)] = std::sqrt(re * re + im * im);
            }
        }
        for (int layer = 0; layer < 4; ++layer) {
            const int ci = g.channels[layer], co = g.channels[layer + 1], st = g.strides[layer];
            // With kernel 3 and padding 1 this is the usual output length: 4 steps at stride 2
            // give 3 / 2 + 1 = 2, centred on inputs 0 and 2.
            const int out_steps = (steps - 1) / st + 1;
            std::vector<std::vector<double>> y(static_cast<size_t>(out_steps),
                                               std::vector<double>(static_cast<size_t>(co)));
            for (int j = 0; j < out_steps; ++j) {
                for (int o = 0; o < co; ++o) {
                    double v = w.conv_b[layer][size_t(o)];
                    for (int l = 0; l < 3; ++l) {
                        const int k = st * j - 1 + l;  // padding 1 on each side
                        if (k < 0 || k >= steps) continue;
                        for (int c = 0; c < ci; ++c)
                            v += double(w.conv_w[layer][size_t((o * ci + c) * 3 + l)]) * a[size_t(k)][size_t(c)];
                    }
                    y[size_t(j)][size_t(o)] = std::max(v, 0.0);
                }
            }
            // The layer's output becomes the next input, and steps has to change with it, as it
            // bounds the padding check above.
            a = std::move(y);
            steps = out_steps;
        }
        // Only the first remaining step reaches the LSTM. Strides 1, 2, 2, 1 would take 4 steps to
        // 4, 2, 1 and 1, leaving nothing else.
        const std::vector<double> &x = a[0];
        const int cin = g.channels[4];
        std::vector<double> gate(size_t(4 * H));
        // All four gate blocks are computed from the old hidden state before the loop below
        // overwrites it. The rows lie in the order input, forget, candidate, output, H each.
        for (int r = 0; r < 4 * H; ++r) {
            double v = double(w.b_ih[size_t(r)]) + double(w.b_hh[size_t(r)]);
            for (int c = 0; c < cin; ++c) v += double(w.w_ih[size_t(r * cin + c)]) * x[size_t(c)];
            for (int k = 0; k < H; ++k) v += double(w.w_hh[size_t(r * H + k)]) * s.h[size_t(k)];
            gate[size_t(r)] = v;
        }
        double logit = w.head_b;
        for (int k = 0; k < H; ++k) {
            const double i = sigmoid(gate[size_t(k)]), fg = sigmoid(gate[size_t(H + k)]);
            const double cand = std::tanh(gate[size_t(2 * H + k)]), o = sigmoid(gate[size_t(3 * H + k)]);
            // The cell goes first, because the new hidden value is read from the updated cell.
            s.c[size_t(k)] = fg * s.c[size_t(k)] + i * cand;
            s.h[size_t(k)] = o * std::tanh(s.c[size_t(k)]);
            // The head sees the hidden value through a ReLU, while the state keeps its sign for
            // the next frame.
            logit += std::max(s.h[size_t(k)], 0.0) * double(w.head_w[size_t(k)]);
        }
        probs.push_back(sigmoid(logit));
    }
    return probs;
}

}  // namespace silero_ref
