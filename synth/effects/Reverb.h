#pragma once
// Master reverberator: per side four damped combs, two allpasses and a one-pole high-pass, fed by
// the mono reverb bus; it clears itself after any block in which its arithmetic underflowed.
#include <cstdint>

#include "base/RateConstants.h"
#include "base/StereoFrame.h"

namespace q3 {

struct Reverb {
    // Delay lengths in samples, fixed whatever the sample rate.
    static constexpr int32_t kCombLengthLeft[4] = {1309, 1635, 1811, 1926};
    static constexpr int32_t kAllpassLengthLeft[2] = {220, 74};
    static constexpr int32_t kCombLengthRight[4] = {1327, 1631, 1833, 1901};
    static constexpr int32_t kAllpassLengthRight[2] = {205, 77};
    static constexpr int32_t kMemorySize = 13949;

    float gains[6];  // combs 0-3, then allpasses 0-1
    float inputGain;
    float damping;   // low-pass coefficient inside the comb loops
    float lowCut;    // coefficient of the output high-pass
    int32_t combPosLeft[4];
    int32_t allpassPosLeft[2];
    int32_t combPosRight[4];
    int32_t allpassPosRight[2];
    float combStateLeft[4];
    float combStateRight[4];
    float highPassLeft, highPassRight;
    // Left combs, left allpasses, right combs, right allpasses, back to back.
    float memory[kMemorySize];

    // Zeroes the whole unit, coefficients included.
    void init();
    // params: time, high cut, low cut, volume. The two one-pole coefficients are capped at 1, which
    // only lower sample rates reach.
    void set(const float* params, const RateConstants& rc);
    // Adds the reverb of count mono input samples into output. Returns true when the block
    // underflowed, in which case the unit has been cleared after it.
    bool render(const float* input, StereoFrame* output, int32_t count);
    // The same, one sample and one comb at a time: what render does where it has no SIMD path (the
    // players, builds without SSE2), and the reference its lanes are tested against bit for bit.
    bool renderReference(const float* input, StereoFrame* output, int32_t count);
    // Zeroes positions, memories and delay lines; keeps the coefficients.
    void clear();
};

}  // namespace q3
