#pragma once
// Stereo delay with a triangle LFO on its read positions, feedback, and dry and wet gains:
// the chorus of every channel strip and the master echo, which differ only in line length.
#include <cstdint>

#include "base/RateConstants.h"
#include "base/StereoFrame.h"

namespace q3 {

struct ModDelay {
    // The ring a line of baseLength samples at kBaseRate needs at rate: the power of two that
    // holds as many seconds (baseLength itself at kBaseRate). The owner keeps rings of
    // ringLength(baseLength, kMaxRate) floats.
    static constexpr uint32_t ringLength(uint32_t baseLength, int32_t rate) {
        const uint32_t need = static_cast<uint32_t>(lengthAtRate(static_cast<int32_t>(baseLength), rate));
        uint32_t length = 1;
        while (length < need) length *= 2;
        return length;
    }

    float* lineLeft;     // ring of the left side, owned by the synthesizer state block
    float* lineRight;    // ring of the right side, same length
    uint32_t mask;       // ring length at this rate - 1; the length is a power of two
    float span;          // the longest base delay at kBaseRate, samples: the line's length there - 1024
    float timeScale;     // rate / kBaseRate: samples at this rate per sample at kBaseRate
    uint32_t writePos;   // index written next in both rings
    int32_t delayLeft;   // base delays, samples
    int32_t delayRight;
    uint32_t lfoPhase;   // 2^32 per cycle
    uint32_t lfoRate;    // phase increment per sample
    uint32_t lfoOffset;  // phase added for the right side
    int32_t depth;       // LFO depth, samples
    float feedback;
    float dry;
    float wet;

    // Takes the two rings that the owner keeps for a line of baseLength samples (a power of two) at
    // kBaseRate, uses ringLength(baseLength, rate) floats of each, clears them and restarts write
    // position and LFO. The delays and the depth keep their times at every rate.
    void init(float* left, float* right, uint32_t baseLength, const RateConstants& rc);
    // params: amount, feedback, left delay, right delay, rate, depth, phase.
    void set(const float* params, const RateConstants& rc);
    // Channel form: processes count stereo frames in place.
    void renderChannel(StereoFrame* frames, int32_t count);
    // Master form: a mono input feeds both sides; only the wet signal is added into output.
    void renderMaster(const float* input, StereoFrame* output, int32_t count);
};

}  // namespace q3
