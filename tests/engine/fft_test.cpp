// The double-precision transform of any length against the plain DFT.
#include "audio/fft.h"

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <random>
#include <vector>

#include "mel_reference.h"

namespace {

std::vector<double> random_signal(int32_t n) {
    std::mt19937 rng{static_cast<uint32_t>(n)};
    std::uniform_real_distribution<double> u(-1.0, 1.0);
    std::vector<double> x(static_cast<size_t>(n));
    for (double &v : x) v = u(rng);
    return x;
}

// The double-precision transform of x; `in` keeps the input and its scratch.
std::vector<std::complex<double>> transform_f64(const std::vector<double> &x, std::vector<double> &in) {
    const int32_t n = int32_t(x.size());
    std::vector<double> cos_t, sin_t;
    auralith::build_fft_tables_f64(n, cos_t, sin_t);
    in.assign(2 * size_t(n), 0.0);
    std::copy(x.begin(), x.end(), in.begin());
    std::vector<std::complex<double>> out(4 * size_t(n));
    auralith::mel_fft_f64(in.data(), n, out.data(), cos_t.data(), sin_t.data(), n);
    return out;
}

TEST(FftF64, MatchesThePlainDftAt400And512) {
    for (int32_t n : {400, 512, 25, 1}) {
        SCOPED_TRACE(n);
        const std::vector<double> x = random_signal(n);
        std::vector<double> in;
        const std::vector<std::complex<double>> out = transform_f64(x, in);
        const std::vector<double> power = reference::power_spectrum(x);
        ASSERT_EQ(power.size(), size_t(n / 2 + 1));
        for (int32_t k = 0; k <= n / 2; ++k)
            EXPECT_NEAR(std::norm(out[size_t(k)]), power[size_t(k)], 1e-10 * (1.0 + power[size_t(k)])) << k;
        // The upper half mirrors the lower one for a real input.
        for (int32_t k = 1; k < n / 2; ++k)
            EXPECT_NEAR(std::abs(out[size_t(n - k)] - std::conj(out[size_t(k)])), 0.0, 1e-9) << k;
        // The input below n is left as it was.
        for (int32_t i = 0; i < n; ++i) ASSERT_EQ(in[size_t(i)], x[size_t(i)]);
    }
}

// Odd lengths past the direct transform's: split by their smallest factor
// (3 x 5 x 7 x 11; 47 x 197), a prime through the power-of-two convolution,
// and a prime after a halving. Single precision stays within its rounding.
TEST(FftOddLengths, MatchThePlainDft) {
    for (int32_t n : {1155, 9259, 4099, 2 * 2053}) {
        SCOPED_TRACE(n);
        const std::vector<double> x = random_signal(n);
        const std::vector<double> power = reference::power_spectrum(x);
        std::vector<double> in_d;
        const std::vector<std::complex<double>> out_d = transform_f64(x, in_d);
        std::vector<float> cos_f, sin_f;
        auralith::build_fft_tables(n, cos_f, sin_f);
        std::vector<float> in_f(2 * size_t(n), 0.0f);
        for (int32_t i = 0; i < n; ++i) in_f[size_t(i)] = float(x[size_t(i)]);
        std::vector<std::complex<float>> out_f(4 * size_t(n));
        auralith::mel_fft_f32(in_f.data(), n, out_f.data(), cos_f.data(), sin_f.data(), n);
        // Power of order n: float rounding grows with the square root of the length.
        const double scale = double(n);
        for (int32_t k = 0; k <= n / 2; ++k) {
            EXPECT_NEAR(std::norm(out_d[size_t(k)]), power[size_t(k)], 1e-9 * (scale + power[size_t(k)])) << k;
            EXPECT_NEAR(std::norm(out_f[size_t(k)]), power[size_t(k)], 2e-3 * scale) << k;
        }
        for (int32_t i = 0; i < n; ++i) ASSERT_EQ(in_d[size_t(i)], x[size_t(i)]);
    }
}

}  // namespace
