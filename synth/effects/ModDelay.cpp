#include "synth/effects/ModDelay.h"

#include <cmath>
#include <cstring>

#include "base/Numeric.h"
#include "synth/BuildFeatures.h"
#include "synth/PatchLayout.h"

namespace q3 {

namespace {

// Triangle from 0 up to 2^32 - 1 and back over one LFO cycle.
inline uint32_t triangle(uint32_t phase) {
    const uint32_t s = phase << 1;
    return (phase & 0x80000000u) ? ~s : s;
}

// The LFO's excursion at a phase: whole samples and the interpolation fraction in [0, 1).
inline void modulation(uint32_t phase, uint32_t depth, uint32_t& whole, float& fraction) {
    const uint64_t product = static_cast<uint64_t>(triangle(phase)) * depth;
    whole = static_cast<uint32_t>(product >> 32);
    fraction = phaseToUnit(static_cast<uint32_t>(product));
}

// One pass over the block. Master: both sides take the mono input and the wet signal is added
// into the output; channel: the stereo frames are replaced by dry plus wet.
template <bool Master>
void run(ModDelay& u, const float* mono, StereoFrame* frames, int32_t n) {
    float* const left = u.lineLeft;
    float* const right = u.lineRight;
    const uint32_t mask = u.mask;
    const uint32_t depth = static_cast<uint32_t>(u.depth);
    const uint32_t baseLeft = static_cast<uint32_t>(u.delayLeft);
    const uint32_t baseRight = static_cast<uint32_t>(u.delayRight);
    const uint32_t rate = u.lfoRate, offset = u.lfoOffset;
    const float dry = u.dry, wet = u.wet, feedback = u.feedback;
    uint32_t w = u.writePos;
    uint32_t phase = u.lfoPhase;
    for (int32_t i = 0; i < n; ++i) {
        float inL, inR;
        if constexpr (Master) {
            inL = inR = mono[i] + denormalBias;
        } else {
            inL = frames[i].left + denormalBias;
            inR = frames[i].right + denormalBias;
        }
        uint32_t m;
        float f;

        // Right side: a delay of D + f samples.
        modulation(phase + offset, depth, m, f);
        uint32_t d = baseRight + m;
        float a = right[(w - d - 1u) & mask];
        float b = right[(w - d) & mask];
        const float delayedR = a + (1.0f - f) * (b - a);
        right[w] = inR + feedback * delayedR;

        // Left side: read one sample later, a delay of D - 1 + f samples.
        modulation(phase, depth, m, f);
        d = baseLeft + m;
        a = left[(w - d) & mask];
        b = left[(w - d + 1u) & mask];
        const float delayedL = a + (1.0f - f) * (b - a);
        left[w] = inL + feedback * delayedL;

        if constexpr (Master) {
            frames[i].left += wet * delayedL;
            frames[i].right += wet * delayedR;
        } else {
            frames[i].left = dry * inL + wet * delayedL;
            frames[i].right = dry * inR + wet * delayedR;
        }
        phase += rate;
        w = (w + 1u) & mask;
    }
    u.writePos = w;
    u.lfoPhase = phase;
}

}  // namespace

void ModDelay::init(float* left, float* right, uint32_t baseLength, const RateConstants& rc) {
    lineLeft = left;
    lineRight = right;
    mask = ringLength(baseLength, rc.rate) - 1;
    span = static_cast<float>(static_cast<int32_t>(baseLength) - 1024);
    timeScale = static_cast<float>(static_cast<double>(rc.rate) / kBaseRate);
    writePos = 0;
    lfoPhase = 0;
    std::memset(lineLeft, 0, (static_cast<size_t>(mask) + 1) * sizeof(float));
    std::memset(lineRight, 0, (static_cast<size_t>(mask) + 1) * sizeof(float));
}

void ModDelay::set(const float* p, const RateConstants& rc) {
    wet = (p[block::kDelayAmount] - 64.0f) / 64.0f;
    dry = 1.0f - std::fabs(wet);
    feedback = (p[block::kDelayFeedback] - 64.0f) / 64.0f;
    // Samples at kBaseRate, then at this rate (timeScale is exactly 1 at kBaseRate).
    delayLeft = toInt32(p[block::kDelayLeft] * span * kParamScale * timeScale);
    delayRight = toInt32(p[block::kDelayRight] * span * kParamScale * timeScale);
    lfoRate = static_cast<uint32_t>(toInt32(expMap10(p[block::kDelayRate] * kParamScale) * 1973915.5f * rc.rateScale));
    depth = toInt32(p[block::kDelayDepth] * kParamScale * 1023.0f * timeScale);
    // (p - 64) / 128 of a cycle: half of it rounded in 2^31 units, then doubled with wrap-around.
    lfoOffset = static_cast<uint32_t>(toInt32((p[block::kDelayPhase] - 64.0f) * kParamScale * 2147483648.0f)) * 2u;
}

void ModDelay::renderChannel(StereoFrame* frames, int32_t count) {
    if (!features::kChorus || wet == 0.0f) return;  // amount 64: exact bypass, nothing advances
    run<false>(*this, nullptr, frames, count);
}

void ModDelay::renderMaster(const float* input, StereoFrame* output, int32_t count) {
    if (!features::kMasterDelay || wet == 0.0f) return;
    run<true>(*this, input, output, count);
}

}  // namespace q3
