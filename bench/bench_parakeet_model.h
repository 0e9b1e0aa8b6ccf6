// The parakeet benchmarks' random-weight model files and the encoder's
// weight products, shared by the offline and the streaming benchmark.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "bench_common.h"
#include "bench_limits.h"
#include "parakeet_fixture.h"

namespace bench {

// Writes the random-weight model of `d` (matrices of `matrix`, convolution
// kernels F16) to path in a child process before any timing, unless a file
// is there already. Random weights emit the symbol maximum at every frame; a
// raised blank logit brings the emission rate near a real model's (0 leaves
// the weights as drawn). `change` edits the file before it is written.
inline bool write_parakeet_model(const std::string &path, const parakeet_test::Dims &d, ggml_type matrix,
                                 float blank_bias,
                                 const std::function<void(parakeet_test::ParakeetFile &)> &change = {}) {
    return write_model_first(path, [&](const std::string &to) {
        parakeet_test::ParakeetFile f;
        f.exact = false;
        parakeet_test::fill_model(f, d, matrix, GGML_TYPE_F16, 1234);
        if (d.head != parakeet_test::kCtc) {
            // The blank is the last token, before the durations.
            std::vector<float> &bias = f.find("joint.out.bias")->values;
            bias[bias.size() - 1 - (d.head == parakeet_test::kTdt ? d.durations.size() : 0)] += blank_bias;
        }
        if (change) change(f);
        return f.write(to);
    });
}

// The weight products of one encoder layer over t frames: the attention's
// four projections, the positional projection over pos_rows rows (0 when it
// is read from a memo), the two feed-forward modules and the convolution's
// pointwise products.
inline std::vector<MatmulShape> parakeet_layer_shapes(int64_t t, int64_t pos_rows, int64_t D, int64_t F) {
    std::vector<MatmulShape> s = {{D, D, t, 4}, {D, F, t, 2}, {F, D, t, 2}, {D, 2 * D, t, 1}, {D, D, t, 1}};
    if (pos_rows > 0) s.push_back({D, D, pos_rows, 1});
    return s;
}
inline double parakeet_layer_flops(int64_t t, int64_t pos_rows, int64_t D, int64_t F) {
    double flops = 0;
    for (const MatmulShape &s : parakeet_layer_shapes(t, pos_rows, D, F))
        flops += 2.0 * double(s.k) * double(s.m) * double(s.n) * s.count;
    return flops;
}

inline double file_mib(const std::string &path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0 ? double(st.st_size) / 1048576.0 : 0.0;
}

}  // namespace bench
