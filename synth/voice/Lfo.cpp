#include "synth/voice/Lfo.h"

#include <type_traits>

#include "base/Numeric.h"
#include "synth/BuildFeatures.h"
#include "synth/PatchLayout.h"

namespace q3 {

static_assert(std::is_trivially_copyable_v<Lfo>);

namespace {

constexpr float kTop = 0.99999988079071044921875f;  // 1 - 2^-23, the largest phaseToUnit value

using WaveFn = float (*)(Lfo&);

float waveSaw(Lfo& l) { return phaseToUnit(l.phase); }

float waveTriangle(Lfo& l) {
    uint32_t t = l.phase << 1;
    if (l.phase & 0x80000000u) t = ~t;
    return phaseToUnit(t);
}

float waveSquare(Lfo& l) { return (l.phase & 0x80000000u) ? kTop : 0.0f; }

// A fraction of a cycle below 1 times 2*pi stays below 2*pi, so the argument needs no reduction.
float waveSine(Lfo& l) { return reducedSin(phaseToUnit(l.phase) * kTwoPi) * 0.5f + 0.5f; }

// Draws a new value whenever the phase went backwards (a cycle ended, or key sync asked for it).
float waveSampleHold(Lfo& l) {
    if (l.phase < l.prevPhase) l.randomSeed = lcgStep(l.randomSeed);
    l.prevPhase = l.phase;
    return phaseToUnit(l.randomSeed);
}

// Indexed by mode & 7; modes 5 to 7 are saws. A player built for its song keeps only the waves of
// the LFOs its modulation reads (synth/BuildFeatures.h).
constexpr WaveFn kept(int mode, WaveFn fn) { return features::lfoMode(mode) ? fn : waveSaw; }
constexpr WaveFn kWaves[8] = {waveSaw, kept(1, waveTriangle), kept(2, waveSquare), kept(3, waveSine),
                              kept(4, waveSampleHold), waveSaw, waveSaw, waveSaw};

}  // namespace

void Lfo::init(uint32_t seed) {
    phase = 0;
    prevPhase = 0;
    randomSeed = seed;
}

void Lfo::set(const float* p) {
    mode = toInt32(p[block::kLfoMode]);
    keySyncEnabled = toInt32(p[block::kLfoKeySync]);
    envMode = toInt32(p[block::kLfoEnvMode]);
    rate = static_cast<uint32_t>(toInt32(expMap10(p[block::kLfoRate] * kParamScale) * 2147483648.0f * 0.5f));
    // 128 converts to INT32_MIN, whose double wraps to 0.
    startPhase = 2u * static_cast<uint32_t>(toInt32(p[block::kLfoPhase] * kParamScale * 2147483648.0f));
    const int32_t polarity = toInt32(p[block::kLfoPolarity]) & 0xFF;
    const float a = p[block::kLfoAmplify];
    depth = polarity == 1 ? -a : a;
    baseline = polarity == 2 ? -a * 0.5f : 0.0f;
}

void Lfo::keySync() {
    if (keySyncEnabled) {
        phase = startPhase;
        prevPhase = 0xFFFFFFFFu;
    }
}

void Lfo::tick() {
    const float v = kWaves[mode & 7](*this);
    out = v * depth + baseline;
    const uint32_t next = phase + rate;
    // In envelope mode the first carry parks the phase at the cycle's end; every later step carries
    // again, so the value holds.
    phase = (next < phase && envMode) ? 0xFFFFFFFFu : next;
}

}  // namespace q3
