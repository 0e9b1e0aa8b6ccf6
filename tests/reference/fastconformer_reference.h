// Double-precision reference of the FastConformer load-time values: the
// folded batch norm and the relative-position table.
#pragma once

#include <vector>

namespace reference {

// scale = gamma / sqrt(var + 1e-5); shift = beta - scale * mean.
void fold_batch_norm(const std::vector<double> &gamma, const std::vector<double> &beta, const std::vector<double> &mean,
                     const std::vector<double> &var, std::vector<double> &scale, std::vector<double> &shift);

// rows x d: row k is position top - k as sin, cos pairs of 10000^(-2i/d).
std::vector<double> rel_pos_table(int d, int rows, int top);

}  // namespace reference
