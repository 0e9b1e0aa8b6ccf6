/*
 * Precomputes two things a conformer encoder needs: a batch norm reduced to one scale and shift
 * per channel, and a sinusoidal table of relative positions.
 */
#include "fastconformer_reference.h"

#include <cmath>

namespace reference {

void fold_batch_norm(const std::vector<double> &gamma, const std::vector<double> &beta, const std::vector<double> &mean,
                     const std::vector<double> &var, std::vector<double> &scale, std::vector<double> &shift) {
    scale.resize(gamma.size());
    shift.resize(gamma.size());
    for (size_t c = 0; c < gamma.size(); ++c) {
        scale[c] = gamma[c] / std::sqrt(var[c] + 1e-5);
        // Uses the scale just computed, so the order matters.
        shift[c] = beta[c] - scale[c] * mean[c];
    }
}

std::vector<double> rel_pos_table(int d, int rows, int top) {
    std::vector<double> out(size_t(rows) * size_t(d), 0.0);
    for (int k = 0; k < rows; ++k) {
        // Positions descend: top = 2 with 5 rows gives 2, 1, 0, -1, -2. An odd d leaves the last
        // column zero.
        const double p = top - k;
        for (int i = 0; 2 * i + 1 < d; ++i) {
            const double w = std::pow(10000.0, -2.0 * i / d);
            out[size_t(k) * d + 2 * i] = std::sin(p * w);
            out[size_t(k) * d + 2 * i + 1] = std::cos(p * w);
        }
    }
    return out;
}

}  // namespace reference
