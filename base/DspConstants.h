#pragma once
// Constants that the synthesizer's scalar units and their lane and wide forms must share bit for
// bit: the noise generator's step, the sine polynomial's coefficients and the meters' decay.
#include <cstdint>

namespace q3 {

// The noise generator: seed * kLcgMultiplier + kLcgIncrement, wrapping at 2^32.
inline constexpr uint32_t kLcgMultiplier = 196314165u;
inline constexpr uint32_t kLcgIncrement = 907633515u;

// The sine polynomial y (1 + y^2 (c3 + y^2 (c5 + y^2 c7))) for y in [-pi/2, pi/2]; each product
// with and sum of a constant is made in double and rounded once to float.
inline constexpr double kSineC7 = -0.00018542;
inline constexpr double kSineC5 = 0.0083143;
inline constexpr double kSineC3 = -0.16666;

// The peak meters' fall per sample (the float32 nearest 0.9999).
inline constexpr float kMeterDecay = 0.9998999834060669f;

}  // namespace q3
