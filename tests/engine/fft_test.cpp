// The double-precision transform of any length against the plain DFT.
#include "audio/fft.h"

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <random>
#include <vector>

#include "mel_reference.h"

namespace {

TEST(FftF64, MatchesThePlainDftAt400And512) {
    for (int32_t n : {400, 512, 25, 1}) {
        SCOPED_TRACE(n);
        std::mt19937 rng{static_cast<uint32_t>(n)};
        std::uniform_real_distribution<double> u(-1.0, 1.0);
        std::vector<double> x(static_cast<size_t>(n));
        for (double &v : x) v = u(rng);
        std::vector<double> cos_t, sin_t;
        auralith::build_fft_tables_f64(n, cos_t, sin_t);
        std::vector<double> in(2 * size_t(n), 0.0);
        std::copy(x.begin(), x.end(), in.begin());
        std::vector<std::complex<double>> out(4 * size_t(n));
        auralith::mel_fft_f64(in.data(), n, out.data(), cos_t.data(), sin_t.data(), n);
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

}  // namespace
