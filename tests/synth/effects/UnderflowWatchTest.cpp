#include "synth/effects/UnderflowWatch.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <random>
#include <xmmintrin.h>

namespace q3 {
namespace {

// The hardware flag after one product, with exceptions masked and round to nearest.
bool hardwareUnderflows(float a, float b) {
    const unsigned saved = _mm_getcsr();
    _mm_setcsr(0x1F80u);
    volatile float x = a, y = b;
    volatile float r = x * y;
    (void)r;
    const bool raised = (_mm_getcsr() & 0x10u) != 0;
    _mm_setcsr(saved);
    return raised;
}

// Products around the smallest normal, including the ones that round up to it, zero results,
// exact subnormal results and normal ones: the software flag agrees with SSE's on every one.
TEST(UnderflowWatch, SoftwareFlagMatchesTheHardwareFlag) {
    std::mt19937 random(7);
    std::uniform_real_distribution<float> mantissa(1.0f, 2.0f);
    std::uniform_int_distribution<int> exponent(-90, 10);
    std::uniform_int_distribution<int> near(-30, 4);
    int raised = 0;
    for (int i = 0; i < 2'000'000; ++i) {
        const int ea = exponent(random);
        const float a = std::ldexp(mantissa(random), ea) * (i & 1 ? -1.0f : 1.0f);
        float b = std::ldexp(mantissa(random), -126 - ea + near(random));
        if (i % 5 == 0) b = std::nextafter(0x1p-126f / std::fabs(a), i & 2 ? 0.0f : 1.0f);  // near 2^-126
        if (i % 7 == 0) b = std::ldexp(std::round(std::ldexp(mantissa(random), 10)), -136 - ea);  // few bits: exact
        SoftUnderflowWatch watch;
        const float product = watch.mul(a, b);
        ASSERT_EQ(product, a * b);
        ASSERT_EQ(watch.raised(), hardwareUnderflows(a, b)) << a << " * " << b;
        raised += watch.raised();
    }
    EXPECT_GT(raised, 100'000);  // the cases reach both answers
    EXPECT_FALSE(productUnderflows(0.0f, 1e-30f));
    EXPECT_FALSE(productUnderflows(0x1p-100f, 0x1p-40f));  // exact subnormal
    EXPECT_TRUE(productUnderflows(0x1p-100f, 0x1.8p-60f * 3.0f));
}

}  // namespace
}  // namespace q3
