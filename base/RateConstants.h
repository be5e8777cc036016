#pragma once
// Values derived from the sample rate that the units share. Each synthesizer instance holds its
// own copy, so instances at different rates never disturb one another.
#include <cstdint>

namespace q3 {

// The rate the units' constants are defined at, and the control frame's length there.
inline constexpr int32_t kBaseRate = 44100;
inline constexpr int32_t kBaseFrameSize = 128;

// The longest control frame the synthesizer's buffers hold (280 samples: rates up to 96468 Hz).
inline constexpr int kMaxFrame = 280;

// The sample rates the synthesizer plays, for every front end: below kMinRate the rate-scaled
// coefficients of the effects leave the ranges the units are built for (at 100 Hz the embedded
// song peaks at 7.6 times full scale); above kMaxRate a control frame outgrows kMaxFrame.
inline constexpr int32_t kMinRate = 8000;
inline constexpr int32_t kMaxRate = 96468;
inline constexpr bool rateSupported(int64_t rate) { return rate >= kMinRate && rate <= kMaxRate; }

// A length of lengthAtBase samples at kBaseRate, in samples at rate, rounded to the nearest (halves
// up): exactly lengthAtBase at kBaseRate, and never shorter at a higher rate.
inline constexpr int32_t lengthAtRate(int32_t lengthAtBase, int32_t rate) {
    return static_cast<int32_t>((static_cast<int64_t>(lengthAtBase) * rate + kBaseRate / 2) / kBaseRate);
}

// Filled by forRate; no member initializers, so that a state block holding it is trivial.
struct RateConstants {
    float middleCStep;       // phase increment of middle C, 2^31 units per cycle
    float rateScale;         // kBaseRate / rate
    float bassSin;           // sin(2 pi 150 / rate)
    float bassCos;           // cos(2 pi 150 / rate)
    float dcCoef;            // 1 - 126 / rate
    int32_t frameSize;       // samples per control frame (kBaseFrameSize at kBaseRate)
    float frameSizeInv;      // 1 / frameSize
    float angleScale;        // 2 pi / rate: radians per sample of one hertz (the speech voice's resonators)
    float decayScale;        // -pi / rate: a resonator's pole radius is exp(decayScale x bandwidth)
    int32_t rate;            // samples per second
    float samplesPerMs;      // rate / 1000 (44.1 at kBaseRate)

    static RateConstants forRate(int32_t rate);

    // The per-sample factor of a decay that falls by f per sample at kBaseRate: f^(kBaseRate / rate),
    // f itself at kBaseRate.
    float decayFactor(float f) const;
    // The fraction of the way a one-pole smoother moves per sample, for the time constant that c
    // gives at kBaseRate: 1 - (1 - c)^(kBaseRate / rate), c itself at kBaseRate; 1 stays 1.
    float smoothing(float c) const;
};

}  // namespace q3
