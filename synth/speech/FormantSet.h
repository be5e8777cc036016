#pragma once
// The 25 numbers that set the formant voice (seven resonators' coefficients and four source
// gains) and their computation from a blend of two phoneme rows.
#include "synth/speech/FormantResonator.h"
#include "synth/speech/PhonemeTable.h"

namespace q3 {

inline constexpr int kFormantResonators = 7;
inline constexpr int kFormantSetSize = 25;

// Ramped per sample as 25 plain floats, so the order of the fields is fixed.
struct FormantSet {
    ResonatorCoefs resonator[kFormantResonators];
    float aVoice;
    float aAspiration;
    float aFrication;
    float aBypass;
};
static_assert(sizeof(FormantSet) == kFormantSetSize * sizeof(float));

// Level to linear gain: 70 is 1.0, every 6 more doubles it.
float dbToGain(float v);

// The settings of row cur blended toward row other by t (0 gives cur, 1 gives other), with every
// resonator frequency multiplied by formantScale.
FormantSet computeTargets(const PhonemeParams& cur, const PhonemeParams& other, float t,
                          float formantScale, float angleScale, float decayScale);

}  // namespace q3
