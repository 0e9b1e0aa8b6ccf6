// The LSTM recurrence and the speech head, on the host frame after frame:
// each step depends on the one before, and only the input side of the gates
// is worth a graph.
#include <algorithm>

#include "runtime/debug_dump.h"
#include "runtime/host_math.h"
#include "silero_vad.h"

namespace auralith::silero_vad {

void lstm_head(Session &s, const Model &m, int32_t frames, float *probs) {
    const int32_t H = m.hp.lstm_hidden;
    const size_t H4 = 4 * size_t(H);
    float *g = s.gate_work.data();
    for (int32_t i = 0; i < frames; ++i) {
        std::copy_n(s.gates.data() + size_t(i) * H4, H4, g);
        // Each hidden value scales one contiguous row of 4H weights.
        for (int32_t k = 0; k < H; ++k) {
            const float hk = s.h[size_t(k)];
            const float *w = m.w_hh_t.data() + size_t(k) * H4;
            for (size_t r = 0; r < H4; ++r) g[r] += hk * w[r];
        }
        float logit = m.head_bias;
        for (int32_t k = 0; k < H; ++k) {
            const float in = sigmoid_clamped(g[k]);
            const float forget = sigmoid_clamped(g[H + k]);
            const float cand = tanh_clamped(g[2 * H + k]);
            const float out = sigmoid_clamped(g[3 * H + k]);
            s.c[size_t(k)] = forget * s.c[size_t(k)] + in * cand;
            s.h[size_t(k)] = out * tanh_clamped(s.c[size_t(k)]);
            logit += std::max(s.h[size_t(k)], 0.0f) * m.head_weight[size_t(k)];
        }
        probs[i] = sigmoid_clamped(logit);
        if (debug_dump_active()) {
            s.dumps.h.insert(s.dumps.h.end(), s.h.begin(), s.h.end());
            s.dumps.c.insert(s.dumps.c.end(), s.c.begin(), s.c.end());
            s.dumps.probs.push_back(probs[i]);
        }
    }
}

}  // namespace auralith::silero_vad
