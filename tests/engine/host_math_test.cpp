// The host numerics the role families share: the clamped logistic and
// hyperbolic tangent against double precision, finite at any argument, and
// the reflected sample indices.
#include "runtime/host_math.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>

namespace {

TEST(HostMath, SigmoidAndTanhFollowDoublePrecisionAndStayFinite) {
    for (double x = -30.0; x <= 30.0; x += 0.0625) {
        SCOPED_TRACE(x);
        EXPECT_NEAR(auralith::sigmoid_clamped(float(x)), 1.0 / (1.0 + std::exp(-x)), 1e-7);
        EXPECT_NEAR(auralith::tanh_clamped(float(x)), std::tanh(x), 2e-7);
    }
    // Past float's exponent range: the limits, never inf / inf.
    const float big = std::numeric_limits<float>::max();
    for (float x : {100.0f, 1e10f, big}) {
        EXPECT_EQ(auralith::sigmoid_clamped(x), 1.0f);
        EXPECT_GE(auralith::sigmoid_clamped(-x), 0.0f);
        EXPECT_LT(auralith::sigmoid_clamped(-x), 1e-37f);
        EXPECT_EQ(auralith::tanh_clamped(x), 1.0f);
        EXPECT_EQ(auralith::tanh_clamped(-x), -1.0f);
    }
    EXPECT_EQ(auralith::tanh_clamped(0.0f), 0.0f);
    EXPECT_EQ(auralith::sigmoid_clamped(0.0f), 0.5f);
}

TEST(HostMath, ReflectedIndicesMirrorWithoutRepeatingTheEdges) {
    const struct {
        int64_t i, n, want;
    } cases[] = {
        {0, 5, 0},  {4, 5, 4},  {-1, 5, 1}, {-4, 5, 4}, {5, 5, 3},  {8, 5, 0}, {9, 5, 1},
        {-5, 5, 3}, {-9, 5, 1}, {3, 1, 0},  {-2, 1, 0}, {-1, 2, 1}, {2, 2, 0},
    };
    for (const auto &c : cases) EXPECT_EQ(auralith::reflect_index(c.i, c.n), c.want) << c.i << " of " << c.n;
}

}  // namespace
