/*
 * Builds the formant voice's target set by blending two phoneme rows at t. Seven resonators take
 * frequency and bandwidth from a column or a constant, and gain from a level column. Their
 * coefficients come from setResonator, and the four source levels become gains alongside them.
 */
#include "synth/speech/FormantSet.h"

#include "base/Numeric.h"

namespace q3 {

// The level 70 gives pow2(0); each 6 above or below it moves the exponent by 1.
float dbToGain(float v) { return pow2((v - 70.0f) * 0.16666667f); }

namespace {

// t = 0 gives u, t = 1 gives w.
float lerp(float u, float w, float t) { return u + (w - u) * t; }

}  // namespace

FormantSet computeTargets(const PhonemeParams& cur, const PhonemeParams& other, float t,
                          float formantScale, float angleScale, float decayScale) {
    // Per resonator: frequency (column or constant), bandwidth (column or constant), gain column.
    struct Source {
        float PhonemeParams::* frequency;
        float fixedFrequency;
        float PhonemeParams::* bandwidth;
        float fixedBandwidth;
        float PhonemeParams::* gain;
    };
    // Resonators 5 and 6 share the a56 level column. Resonators 4 to 6 have fixed frequencies,
    // which formantScale still scales.
    static constexpr Source kSources[kFormantResonators] = {
        {&PhonemeParams::fNasal, 0, nullptr, 100, &PhonemeParams::aNasal},
        {&PhonemeParams::f1, 0, &PhonemeParams::b1, 0, &PhonemeParams::a1},
        {&PhonemeParams::f2, 0, &PhonemeParams::b2, 0, &PhonemeParams::a2},
        {&PhonemeParams::f3, 0, &PhonemeParams::b3, 0, &PhonemeParams::a3},
        {nullptr, 3200, nullptr, 200, &PhonemeParams::a4},
        {nullptr, 4000, nullptr, 500, &PhonemeParams::a56},
        {nullptr, 6000, nullptr, 800, &PhonemeParams::a56},
    };
    auto blend = [&](float PhonemeParams::* column) { return lerp(cur.*column, other.*column, t); };

    FormantSet out;
    for (int k = 0; k < kFormantResonators; ++k) {
        const Source& s = kSources[k];
        const float gain = dbToGain(blend(s.gain));
        // A null column pointer selects the fixed value.
        const float bandwidth = s.bandwidth ? blend(s.bandwidth) : s.fixedBandwidth;
        const float frequency = (s.frequency ? blend(s.frequency) : s.fixedFrequency) * formantScale;
        setResonator(out.resonator[k], frequency, bandwidth, gain, angleScale, decayScale);
    }
    out.aVoice = dbToGain(blend(&PhonemeParams::aVoice));
    out.aAspiration = dbToGain(blend(&PhonemeParams::aAspiration));
    out.aFrication = dbToGain(blend(&PhonemeParams::aFrication));
    out.aBypass = dbToGain(blend(&PhonemeParams::aBypass));
    return out;
}

}  // namespace q3
