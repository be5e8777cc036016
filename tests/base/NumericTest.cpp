/*
 * Checks the numeric helpers against reference values and bounds: fastAtan and fastSin against
 * double-precision results, floatRemainder bit for bit against std::fmod, and reducedSin bit for
 * bit against fastSin over a whole cycle. It also checks exact points of phaseToUnit, lcgStep and
 * the exponential maps, and toInt32's rounding and its INT32_MIN result for unrepresentable input.
 */
#include "base/Numeric.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

namespace q3 {
namespace {

TEST(Numeric, FastAtanPoints) {
    struct Case { float x, expected; };
    const Case cases[] = {{0.5f, 0.4636495f}, {1.0f, 0.7853946f}, {0.999999f, 0.7853912f},
                          {2.0f, 1.1071449f}, {10.0f, 1.4711272f}, {61.0f, 1.5544044f}};
    for (const auto& c : cases) {
        EXPECT_NEAR(fastAtan(c.x), c.expected, 2e-7f) << c.x;
        // The odd symmetry must hold exactly, not just within the tolerance.
        EXPECT_EQ(fastAtan(-c.x), -fastAtan(c.x)) << c.x;
    }
    EXPECT_EQ(fastAtan(0.0f), 0.0f);
}

TEST(Numeric, FastAtanErrorBound) {
    float worst = 0, at = 0;
    // The worst error is pinned between 1.4e-5 and 1.5e-5 near x ≈ 1.09, so any change to the
    // approximation shows up here, even one that improves it.
    for (float x = 0; x <= 20.0f; x += 0.001f) {
        const float e = std::fabs(fastAtan(x) - static_cast<float>(std::atan(double(x))));
        if (e > worst) worst = e, at = x;
    }
    EXPECT_LT(worst, 1.5e-5f);
    EXPECT_GT(worst, 1.4e-5f);
    EXPECT_NEAR(at, 1.09f, 0.05f);
}

TEST(Numeric, FastSinPointsAndBound) {
    EXPECT_EQ(fastSin(0.0f), 0.0f);
    EXPECT_NEAR(fastSin(kHalfPi), 0.9999935f, 2e-7f);
    EXPECT_NEAR(fastSin(-kHalfPi), -0.9999935f, 2e-7f);
    EXPECT_NEAR(fastSin(0.52359877f), 0.5000003f, 2e-7f);
    float worst = 0;
    for (float x = -10.0f; x <= 10.0f; x += 0.0007f)
        worst = std::max(worst, std::fabs(fastSin(x) - static_cast<float>(std::sin(double(x)))));
    EXPECT_LT(worst, 7e-6f);
    // One full period later, the result matches within 1e-6.
    EXPECT_NEAR(fastSin(1.0f + kTwoPi), fastSin(1.0f), 1e-6f);
}

// The remainder behind fastSin gives std::fmod's bits, signed zeros, multiples of the divisor,
// the edges of its range and non-finite inputs included.
TEST(Numeric, FloatRemainderEqualsFmodBitForBit) {
    // Includes signed zeros, exact multiples of 2π, tiny and denormal values, 2^24 where float
    // spacing becomes 2, infinities, NaN, and the floats on either side of kTwoPi.
    std::vector<float> xs = {0.0f, -0.0f, kTwoPi, -kTwoPi, 2.0f * kTwoPi, -3.0f * kTwoPi, 1e-30f, -1e-45f,
                             16777215.0f, -16777215.0f, 16777216.0f, 3e9f, -1e30f, INFINITY, -INFINITY, NAN,
                             std::nextafter(kTwoPi, 0.0f), std::nextafter(kTwoPi, 10.0f)};
    std::mt19937 rng(5);
    for (int i = 0; i < 200000; ++i) {
        const uint32_t bits = rng();
        float x;
        std::memcpy(&x, &bits, 4);
        // A NaN fails this test, so random NaNs and infinities are dropped. The explicit NaN above
        // still covers that case.
        if (std::fabs(x) < 1e8f) xs.push_back(x);
        // Adds a mantissa in [-0.5, 0.5) scaled by 2^-8 to 2^31, which spans many multiples of
        // each divisor.
        xs.push_back(std::ldexp(float(rng() % 1000000) / 1000000.0f - 0.5f, int(rng() % 40) - 8));
    }
    for (const float y : {kTwoPi, 1.0f, 0.03125f, 1000.5f}) {
        for (const float x : xs) {
            const float want = std::fmod(x, y), got = floatRemainder(x, y);
            uint32_t a, b;
            std::memcpy(&a, &want, 4);
            std::memcpy(&b, &got, 4);
            // Any NaN matches any NaN, because the payload bits may differ.
            ASSERT_TRUE(a == b || (want != want && got != got)) << x << " mod " << y << ": " << want << " vs " << got;
        }
    }
}

// The LFO's sine skips the reduction: every fraction of a cycle times 2*pi gives the same bits
// through reducedSin as through fastSin, all 2^23 of them.
TEST(Numeric, ReducedSinEqualsFastSinOverAWholeCycle) {
    for (uint32_t k = 0; k < (1u << 23); ++k) {
        // Shifting by 9 steps through every phase that phaseToUnit can tell apart, since its low 9
        // bits are dropped: 511 maps to 0 and 512 to 2^-23.
        const float x = phaseToUnit(k << 9) * kTwoPi;
        const float want = fastSin(x), got = reducedSin(x);
        uint32_t a, b;
        std::memcpy(&a, &want, 4);
        std::memcpy(&b, &got, 4);
        ASSERT_EQ(a, b) << "phase " << (k << 9);
    }
}

TEST(Numeric, PhaseToUnitAndLcg) {
    EXPECT_EQ(phaseToUnit(0), 0.0f);
    EXPECT_EQ(phaseToUnit(511), 0.0f);
    EXPECT_EQ(phaseToUnit(512), 1.0f / 8388608.0f);
    EXPECT_EQ(phaseToUnit(0x80000000u), 0.5f);
    EXPECT_EQ(phaseToUnit(0xFFFFFFFFu), 1.0f - 1.0f / 8388608.0f);
    EXPECT_EQ(lcgStep(0), 907633515u);
    // lcgStep(0) is the increment. Stepping from 2^32 - 1 gives the increment minus the multiplier
    // modulo 2^32, which pins the multiplier too.
    EXPECT_EQ(lcgStep(0xFFFFFFFFu), uint32_t(907633515u - 196314165u));
}

TEST(Numeric, Exponentials) {
    EXPECT_EQ(expMap10(1.0f), 1.0f);
    // These points fit 2^(10(x-1)) and 2^(11(x-1)): x = 0 gives 2^-10 and 2^-11, and expMap11(0.5)
    // = 2^-5.5 ≈ 0.0221.
    EXPECT_EQ(expMap10(0.0f), 0.0009765625f);
    EXPECT_EQ(expMap11(0.0f), 0.00048828125f);
    EXPECT_NEAR(expMap11(0.5f), 0.0220971f, 1e-7f);
    EXPECT_NEAR(pow2(-1.5f), 0.35355339f, 1e-7f);
    EXPECT_EQ(pow2(0.0f), 1.0f);
    EXPECT_NEAR(power(0.5f, 3.0f), 0.125f, 1e-7f);
}

TEST(Numeric, ToInt32RoundsTiesToEvenAndFlagsOverflow) {
    struct Case { float x; int32_t expected; };
    // Ties go to the even integer. Values out of range, NaN and infinity all give INT32_MIN.
    // 2147483520 is the largest float below 2^31 and converts exactly.
    const Case cases[] = {{2.5f, 2},           {3.5f, 4},          {-2.5f, -2},   {-0.5f, 0}, {0.49999997f, 0},
                          {1e10f, INT32_MIN},  {-1e10f, INT32_MIN}, {2147483648.0f, INT32_MIN},
                          {-2147483648.0f, INT32_MIN}, {std::numeric_limits<float>::quiet_NaN(), INT32_MIN},
                          {std::numeric_limits<float>::infinity(), INT32_MIN}, {2147483520.0f, 2147483520}};
    for (const auto& c : cases) EXPECT_EQ(toInt32(c.x), c.expected) << c.x;
}

}  // namespace
}  // namespace q3
