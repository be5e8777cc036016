#include "synth/voice/Oscillator.h"

#include <type_traits>

#include "synth/voice/OscillatorBodies.h"

namespace q3 {

static_assert(std::is_trivially_copyable_v<Oscillator>);

void Oscillator::init(int32_t index) {
    phase = 0;
    noiseLow = 0;
    noiseBand = 0;
    noiseSeed = osc::kNoiseSeeds[static_cast<uint32_t>(index) % 3u];
}

void Oscillator::set(const float* p, const RateConstants& rc) {
    mode = toInt32(p[block::kOscMode]);
    ringMod = toInt32(p[block::kOscRingMod]);
    pitchOffset = (p[block::kOscTranspose] - 64.0f) + (p[block::kOscDetune] - 64.0f) * kParamScale;
    const float x = p[block::kOscColor] * kParamScale;
    // x = 1 converts to INT32_MIN, whose double wraps to 0: color 128 acts as color 0.
    colorThreshold = 2u * static_cast<uint32_t>(toInt32(x * 2147483648.0f));
    noiseDamp = 1.0f - std::sqrt(x < osc::kMaxDampedColor ? x : osc::kMaxDampedColor);
    gain = p[block::kOscLevel] * kParamScale;
    updatePitch(rc);
}

void Oscillator::updatePitch(const RateConstants& rc) {
    const float freq = expMap10((pitchOffset + 64.0f) * kParamScale) * rc.rateScale;
    noiseFreq = freq < osc::kMaxNoiseFreq ? freq : osc::kMaxNoiseFreq;
    // A product of 2^31 or more converts to INT32_MIN, read unsigned as half a cycle per sample.
    increment = static_cast<uint32_t>(toInt32(pow2((pitchOffset + note - 60.0f) * 0.0833333358168602f) * rc.middleCStep));
}

void Oscillator::render(float* buffer, int32_t n, const StereoFrame* auxBus1, const StereoFrame* auxBus2) {
    osc::kRenderers[ringMod & 1][mode & 7](*this, buffer, n, auxBus1, auxBus2);
}

}  // namespace q3
