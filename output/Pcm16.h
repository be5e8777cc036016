#pragma once
// Float to 16-bit PCM as the sound output writes it: scale, round to nearest (ties to even),
// clamp at +-32600.
#include <cstdint>

#include "base/Numeric.h"

namespace q3 {

inline constexpr int32_t kPcmClamp = 32600;

inline int16_t floatToPcm16(float sample, float scale) {
    int32_t v = toInt32(sample * scale);
    if (v < -kPcmClamp) v = -kPcmClamp;
    if (v > kPcmClamp) v = kPcmClamp;
    return static_cast<int16_t>(v);
}

inline void floatToPcm16(const float* src, int16_t* dst, uint32_t samples, float scale) {
    for (uint32_t i = 0; i < samples; ++i) dst[i] = floatToPcm16(src[i], scale);
}

}  // namespace q3
