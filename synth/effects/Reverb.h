#pragma once
// Master reverberator: per side four damped combs, two allpasses and a one-pole high-pass, fed by
// the mono reverb bus; it clears itself after any block in which its arithmetic underflowed.
#include <cstdint>

#include "base/RateConstants.h"
#include "base/StereoFrame.h"

namespace q3 {

// The lines' delay lengths in samples at kBaseRate; at other rates each line lasts as long, rounded
// to whole samples (lengthAtRate).
struct ReverbLengths {
    static constexpr int32_t kCombLeft[4] = {1309, 1635, 1811, 1926};
    static constexpr int32_t kAllpassLeft[2] = {220, 74};
    static constexpr int32_t kCombRight[4] = {1327, 1631, 1833, 1901};
    static constexpr int32_t kAllpassRight[2] = {205, 77};
    // Line k of a side (combs 0-3, then allpasses 0-1) at kBaseRate.
    static constexpr int32_t atBase(int side, int k) {
        return k < 4 ? (side == 0 ? kCombLeft : kCombRight)[k] : (side == 0 ? kAllpassLeft : kAllpassRight)[k - 4];
    }
    // The samples of all twelve lines at a rate: 13949 at kBaseRate.
    static constexpr int32_t memoryAt(int32_t rate) {
        int32_t total = 0;
        for (int side = 0; side < 2; ++side)
            for (int k = 0; k < 6; ++k) total += lengthAtRate(atBase(side, k), rate);
        return total;
    }
};

struct Reverb {
    // Room for the lines at the highest rate, the longest they get.
    static constexpr int32_t kMemorySize = ReverbLengths::memoryAt(kMaxRate);

    float gains[6];  // combs 0-3, then allpasses 0-1
    float inputGain;
    float damping;   // low-pass coefficient inside the comb loops
    float lowCut;    // coefficient of the output high-pass
    // The lines at this instance's rate (set by init), per side (0 left, 1 right): lengths, and
    // where each starts in memory; combs 0-3, then allpasses 0-1.
    int32_t lineLength[2][6];
    int32_t lineStart[2][6];
    int32_t combPosLeft[4];
    int32_t allpassPosLeft[2];
    int32_t combPosRight[4];
    int32_t allpassPosRight[2];
    float combStateLeft[4];
    float combStateRight[4];
    float highPassLeft, highPassRight;
    // Left combs, left allpasses, right combs, right allpasses, back to back; the rate's lines use
    // the first memoryAt(rate) samples.
    float memory[kMemorySize];

    // Zeroes the whole unit, coefficients included, and lays out the lines for the rate.
    void init(const RateConstants& rc);
    // params: time, high cut, low cut, volume. The line gains and the two one-pole coefficients
    // are those of 44.1 kHz moved to the rate: the decay and the cutoffs stay where they are.
    void set(const float* params, const RateConstants& rc);
    // Adds the reverb of count mono input samples into output. Returns true when the block
    // underflowed, in which case the unit has been cleared after it.
    bool render(const float* input, StereoFrame* output, int32_t count);
    // The same, one sample and one comb at a time: what render does where it has no SIMD path (the
    // players, builds without SSE2), and the reference its lanes are tested against bit for bit.
    bool renderReference(const float* input, StereoFrame* output, int32_t count);
    // Zeroes positions, memories and delay lines; keeps the coefficients and the line layout.
    void clear();
};

}  // namespace q3
