#pragma once
// The per-sample steps of the synthesizer's recursions, each written once over the sample type:
// float in the units' own loops (one voice or side at a time), a pack of SIMD lanes in the lane kernels.
// Everything here has internal linkage, so that each translation unit, built for its own
// instruction set, keeps its own copy: code built for AVX never stands in for the baseline's.
// A pack type brings its own splat, select, keep, magnitude, squareRoot and unitOf, found through
// its arguments; the float forms are below.
#include <bit>
#include <cmath>
#include <cstdint>
#include <type_traits>

#include "base/DspConstants.h"
#include "base/Numeric.h"
#include "synth/effects/Compressor.h"
#include "synth/voice/Filter.h"

namespace q3 {
namespace {
namespace dsp {

#define Q3_STEP inline __attribute__((always_inline))

// A constant as the sample type: itself for a number, every lane for a pack.
template <class T, class S>
Q3_STEP T lit(S x) {
    if constexpr (std::is_arithmetic_v<T>) return static_cast<T>(x);
    else return T::splat(x);
}

// a where m holds, else b; a where m holds, else +0.
Q3_STEP float select(bool m, float a, float b) { return m ? a : b; }
Q3_STEP float keep(bool m, float a) { return m ? a : 0.0f; }
Q3_STEP float magnitude(float a) { return std::fabs(a); }
Q3_STEP float squareRoot(float a) { return std::sqrt(a); }
// The top 23 bits of p as a fraction of one: floor(p / 512) / 2^23 (phaseToUnit).
Q3_STEP float unitOf(uint32_t p) { return std::bit_cast<float>(0x3F800000u | (p >> 9)) - 1.0f; }

// The state-variable filter (Filter, modes 1 to 5): two passes per sample on the same input;
// the states l and b move on, the high-pass output is returned.
template <class T>
Q3_STEP T svfStep(T& l, T& b, const T& input, const T& fc, const T& d) {
    const T bias = lit<T>(denormalBias);
    const T x = input + bias;
    l = l + (b * fc - bias);
    T h = (x - b * d) - l;
    b = b + h * fc;
    l = l + b * fc;
    h = (x - b * d) - l;
    b = b + h * fc;
    return h;
}

// The output a state-variable mode takes from the states after a step and its high-pass.
template <int Mode, class T>
Q3_STEP T svfOutput(const T& l, const T& b, const T& h) {
    if constexpr (Mode == Filter::kSvfLow) return l;
    else if constexpr (Mode == Filter::kSvfBand) return b;
    else if constexpr (Mode == Filter::kSvfHigh) return h;
    else if constexpr (Mode == Filter::kSvfNotch) return h + l;
    else return (h + b) + l;
}

// The ladder (Filter, modes 6 and 7): two steps per sample on the same input v. s[0] is the
// previous input, s[1] to s[4] the stages' outputs; the last stage's cubic folds to 0 beyond
// kFoldLimit. Returns the low-pass output s[4]; the high-pass is v minus it.
template <class T>
Q3_STEP T ladderStep(T (&s)[5], const T& v, const T& k, const T& g, const T& fb) {
    const T bias = lit<T>(denormalBias);
    for (int step = 0; step < 2; ++step) {
        const T x = (v + bias) - s[4] * fb;
        const T y1 = (x + s[0]) * g + s[1] * k;
        const T y2 = (y1 + s[1]) * g + s[2] * k;
        const T y3 = (y2 + s[2]) * g + s[3] * k;
        const T u = (y3 + s[3]) * g + s[4] * k;
        const T shaped = keep(magnitude(u) <= lit<T>(Filter::kFoldLimit), u - u * u * u * lit<T>(Filter::kFoldCubic));
        s[0] = v;
        s[1] = y1;
        s[2] = y2;
        s[3] = y3;
        s[4] = shaped - bias;
    }
    return s[4];
}

// The DC filter (DcFilter): y = x - x1 + coef y1, outputs below the bias rounded to its multiples
// so that a decaying tail ends at exactly 0 rather than in denormals.
template <class T>
Q3_STEP T dcStep(T& x1, T& y1, const T& x, const T& coef) {
    const T bias = lit<T>(denormalBias);
    T y = (coef * y1 - x1) + x;
    y = (y + bias) - bias;
    x1 = x;
    y1 = y;
    return y;
}

// A direct-form-I biquad (BassBoost) on the biased input: x1, x2 the previous inputs, y1, y2 the
// previous outputs.
template <class T>
Q3_STEP T biquadStep(T& x1, T& x2, T& y1, T& y2, const T& in, const T& b0, const T& b1, const T& b2, const T& a1,
                     const T& a2) {
    const T x = in + lit<T>(denormalBias);
    const T y = b0 * x + b1 * x1 + b2 * x2 - a1 * y1 - a2 * y2;
    x2 = x1;
    x1 = x;
    y2 = y1;
    y1 = y;
    return y;
}

// The compressor's (Compressor) linked detectors hear the mean of the two sides.
template <class T>
Q3_STEP T sideMean(const T& a, const T& b) {
    return (a + b) * lit<T>(0.5f);
}

// The peak detector: the hold falls by decay per sample and jumps to a louder input.
// Returns the level, the peak over the threshold (inv its inverse).
template <class T>
Q3_STEP T peakLevel(T& peak, const T& s, const T& decay, const T& inv) {
    const T held = peak * decay + lit<T>(denormalBias);
    const T a = magnitude(s);
    peak = select(held < a, a, held);
    return peak * inv;
}

// The RMS detector's running sum of squares over its window: the square that leaves (old) out,
// the biased input's in. Returns the new square, which the window's ring keeps.
template <class T>
Q3_STEP T rmsSquare(T& sum, const T& s, const T& old) {
    const T biased = s + lit<T>(denormalBias);
    const T sq = biased * biased;
    sum = sum - old + sq;
    return sq;
}

// The RMS level over the threshold (scale: 1 / sqrt of the window's length); a sum that drifted a
// few rounding steps below zero once a loud passage left the window has the root 0, not NaN.
template <class T>
Q3_STEP T rmsLevel(const T& sum, const T& scale, const T& inv) {
    return squareRoot(keep(lit<T>(0.0f) < sum, sum)) * scale * inv;
}

// The compressor's smoothed gain moves toward the target of the level (attack while it falls,
// release while it rises); returns the new gain.
template <class T>
Q3_STEP T gainStep(T& gain, const T& level, const T& ratio, const T& attack, const T& release) {
    const T one = lit<T>(1.0f);
    const T target = select(level < one, one, one / (one + (level - one) * ratio));
    const T coef = select(target < gain, attack, release);
    gain = gain + coef * (target - gain);
    return gain;
}

// The meters (Synth::meter): the peak hold, falling by kMeterDecay per sample, and the sum of
// squares of a frame.
template <class T>
Q3_STEP void meterPeakStep(T& v, const T& x) {
    const T a = magnitude(x);
    v = select(v < a, a, v) * lit<T>(kMeterDecay);
}

template <class T>
Q3_STEP void meterPowerStep(T& v, const T& x) {
    v = v + x * x;
}

// The noise oscillator (Oscillator, mode 4): the generator's next white sample through the
// state-variable filter (fr its frequency, r its damping); the output blends low + high by the
// damping with the band-pass, times the gain. U is the seeds' type, T the samples'.
template <class T, class U>
Q3_STEP T noiseStep(U& seed, T& low, T& band, const T& fr, const T& r, const T& gain) {
    seed = seed * lit<U>(kLcgMultiplier) + lit<U>(kLcgIncrement);
    const T w = lit<T>(2.0f) * unitOf(seed) - lit<T>(1.0f);
    low = low + fr * band;
    const T high = w - r * band - low;
    band = band + fr * high;
    return ((high + low) * r + band) * gain;
}

#undef Q3_STEP

}  // namespace dsp
}  // namespace
}  // namespace q3
