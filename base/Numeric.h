#pragma once
// Numeric helpers shared by every synthesizer unit: fast arctangent and sine, base-2 exponentials,
// phase to unit conversion, the noise generator's step and the float-to-int32 conversion.
#include <cmath>
#include <cstdint>
#include <cstring>

#include "base/DspConstants.h"
#if defined(__SSE__) || defined(__x86_64__)
#include <xmmintrin.h>
#endif

namespace q3 {

// 2^-18: added to long-lived recursions so that silence leaves small normal values, not denormals.
inline constexpr float denormalBias = 3.814697265625e-06f;
inline constexpr float kTwoPi = 6.2831854820251465f;
inline constexpr float kHalfPi = 1.5707963705062866f;
inline constexpr float kThreeHalfPi = 4.71238899230957f;
inline constexpr float kPi = 3.1415927410125732f;
// The float32 nearest 0.6: the channel strip's volume and send scale, and the aux inputs' gain.
inline constexpr float kSixTenths = 0.6000000238418579f;
// 1/128: a parameter value (0 to 128) as a fraction of full scale; most units scale by it.
inline constexpr float kParamScale = 0.0078125f;

// Float to int32: nearest, ties to even; NaN and values outside int32 give INT32_MIN.
inline int32_t toInt32(float x) {
#if defined(__SSE__) || defined(__x86_64__)
    return _mm_cvtss_si32(_mm_set_ss(x));
#else
    if (!(x >= -2147483648.0f && x < 2147483648.0f)) return INT32_MIN;
    return static_cast<int32_t>(std::nearbyint(x));
#endif
}

// A float operand times (or plus) a double constant, rounded once to single precision.
inline float mulD(float a, double c) { return static_cast<float>(static_cast<double>(a) * c); }
inline float addD(float a, double c) { return static_cast<float>(static_cast<double>(a) + c); }

inline float fastAtan(float x) {
    uint32_t bits;
    std::memcpy(&bits, &x, 4);
    const float s = (bits & 0x80000000u) ? -1.0f : 1.0f;
    const float a = std::fabs(x);
    const float a2 = a * a;
    float num, den, value;
    // The two branches' numerator constants differ on purpose (0.43157974 below 1, 0.431597974
    // from 1 up): the approximation is defined with both, and renders depend on each digit.
    if (((bits >> 23) & 0xFFu) < 127u) {
        num = a * addD(mulD(a2, 0.43157974), 1.0);
        den = addD(a2 * addD(mulD(a2, 0.05831938), 0.76443945), 1.0);
        value = num / den;
    } else {
        num = a * addD(mulD(a2, -1.0), -0.431597974);
        den = addD(a2 * addD(mulD(a2, 1.0), 0.76443945), 0.05831938);
        value = addD(num / den, 1.5707963267948966);
    }
    return s * value;
}

// std::fmod(x, y) for y of at least 1/32, bit for bit, without the library call in the usual range:
// below 2^24 the quotient's whole part, its product with y and the difference are exact in double,
// and a quotient rounded up to the next whole number is corrected once.
inline float floatRemainder(float x, float y) {
    const float ax = std::fabs(x);
    if (!(ax < 16777216.0f)) return std::fmod(x, y);
    const double yd = y;
    // The whole part stays below 2^29, so the truncating int32 conversion takes it.
    double r = static_cast<double>(ax) - static_cast<double>(static_cast<int32_t>(static_cast<double>(ax) / yd)) * yd;
    if (r < 0.0) r += yd;
    else if (r >= yd) r -= yd;
    return std::copysign(static_cast<float>(r), x);
}

namespace {
// The sine polynomial's factor 1 + y^2 (c3 + y^2 (c5 + y^2 c7)) from y^2 (the sine of y in
// [-pi/2, pi/2] is y times it), each product with a constant and each sum taken in double and
// rounded to float. Written once over the sample type, whose mulD and addD come as arguments (a
// float's below, a vector's in the oscillator kernels); internal linkage keeps each instruction
// set's copy its own.
template <class T, class MulD, class AddD>
inline T sineFactor(const T& y2, MulD mulD, AddD addD) {
    const T inner = addD(mulD(y2, kSineC7), kSineC5);
    const T mid = addD(y2 * inner, kSineC3);
    return addD(y2 * mid, 1.0);
}
}  // namespace

// fastSin of an argument already in [0, 2*pi), where the remainder is the argument itself.
inline float reducedSin(float r) {
    float y;
    if (r <= kHalfPi) y = r;
    else if (r <= kThreeHalfPi) y = kPi - r;
    else y = r - kTwoPi;
    return y * sineFactor(y * y, mulD, addD);
}

inline float fastSin(float x) {
    float r = floatRemainder(x, kTwoPi);
    if (r < 0.0f) r += kTwoPi;
    return reducedSin(r);
}

inline float pow2(float x) { return static_cast<float>(std::exp2(static_cast<double>(x))); }

inline float power(float b, float e) {
    return pow2(static_cast<float>(static_cast<double>(e) * std::log2(static_cast<double>(b))));
}

inline float expMap10(float x) { return pow2((x - 1.0f) * 10.0f); }
inline float expMap11(float x) { return pow2((x - 1.0f) * 11.0f); }

// Top 23 bits of the phase as a fraction of a cycle: floor(p / 512) / 2^23.
inline float phaseToUnit(uint32_t p) {
    const uint32_t bits = 0x3F800000u | (p >> 9);
    float f;
    std::memcpy(&f, &bits, 4);
    return f - 1.0f;
}

inline uint32_t lcgStep(uint32_t s) { return s * kLcgMultiplier + kLcgIncrement; }

}  // namespace q3
