#pragma once
// The oscillators' sample loops, compiled once per instruction set: Oscillator.cpp for the
// baseline, LaneKernelsAvx.cpp with Q3_OSC_WIDE for AVX, where the runs of plain samples and the
// FM sine also go eight at a time (each sample with the same operations, so the same bits).
// Everything here has internal linkage, the few numeric helpers included, so that code built for
// one instruction set never stands in for another's.
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <type_traits>

#include "base/DspConstants.h"
#include "base/Numeric.h"
#include "synth/BuildFeatures.h"
#include "synth/DspSteps.h"
#include "synth/PatchLayout.h"
#include "synth/voice/Oscillator.h"

#pragma GCC diagnostic ignored "-Wpsabi"

namespace q3 {
namespace {
namespace osc {

// Local copies of base/Numeric.h's phaseToUnit, mulD, addD and fastSin.
using dsp::unitOf;
inline float phaseToUnit(uint32_t p) { return unitOf(p); }
inline float mulD(float a, double c) { return static_cast<float>(static_cast<double>(a) * c); }
inline float addD(float a, double c) { return static_cast<float>(static_cast<double>(a) + c); }
inline float remainderOf(float x, float y) {
    const float ax = std::fabs(x);
    if (!(ax < 16777216.0f)) return std::fmod(x, y);
    const double yd = y;
    double r = static_cast<double>(ax) - static_cast<double>(static_cast<int32_t>(static_cast<double>(ax) / yd)) * yd;
    if (r < 0.0) r += yd;
    else if (r >= yd) r -= yd;
    return std::copysign(static_cast<float>(r), x);
}
// The sine polynomial's factor (base/Numeric.h) on floats, from y^2.
inline float sineFactor(float y2) { return q3::sineFactor(y2, mulD, addD); }

inline float fastSin(float x) {
    float r = remainderOf(x, kTwoPi);
    if (r < 0.0f) r += kTwoPi;
    float y;
    if (r <= kHalfPi) y = r;
    else if (r <= kThreeHalfPi) y = kPi - r;
    else y = r - kTwoPi;
    return y * sineFactor(y * y);
}


constexpr uint32_t kNoiseSeeds[3] = {0xDEADBEEFu, 0xBAADF00Du, 0xD3ADC0DEu};

// The averaging modes need f > 0. Steps below 512 phase units have f = 0 (their top 23 bits are
// zero), so they are averaged as if the step were 512: one unit of phaseToUnit.
constexpr uint32_t kMinAveragedStep = 512;

// Above color 127 the noise filter keeps the damping of color 127: with no damping at all its
// states would grow without bound.
constexpr float kMaxDampedColor = 127.0f * kParamScale;

// The noise filter coefficient never exceeds the largest value it takes at 44100 Hz (transpose and
// detune at 128). Lower rates scale it up, and beyond about 1.24 the filter is unstable at color 0
// and its states run to infinity.
constexpr float kMaxNoiseFreq = 0x1.0706b2p+0f;  // expMap10(128.5 / 128) = 1.0274459

// Adding modes (1 to 4) accumulate; with ring modulation they multiply.
template <bool Ring>
inline void addOut(float* b, float out) {
    if constexpr (Ring) *b = *b * out;
    else *b = *b + out;
}

// Replacing modes (5 to 7) overwrite; with ring modulation they multiply.
template <bool Ring>
inline void replaceOut(float* b, float out) {
    if constexpr (Ring) *b = *b * out;
    else *b = out;
}

// Branch-free choice between two values: the averaging loops pick their case with these masks
// instead of jumps, so every sample costs the same and the loops vectorize.
inline float pick(bool cond, float a, float b) {
    const uint32_t m = 0u - static_cast<uint32_t>(cond);
    return std::bit_cast<float>((std::bit_cast<uint32_t>(a) & m) | (std::bit_cast<uint32_t>(b) & ~m));
}

using RenderFn = void (*)(Oscillator&, float*, int32_t, const StereoFrame*, const StereoFrame*);

void renderOff(Oscillator&, float*, int32_t, const StereoFrame*, const StereoFrame*) {}

// Samples ahead of phase p whose steps (the first from p - inc to p) neither wrap nor cross the
// edge ct: each of them lies in the plain case of its segment, which costs a few operations. A
// multiple of four, at most `limit`.
// The room before the bound (the edge, or the wrap at 2^32) is bound - 1 - start, which always
// fits in 32 bits: the wrap's 2^32 is 0 in them.
inline int32_t plainRun(uint32_t p, uint32_t inc, uint32_t ct, int32_t limit) {
    const uint32_t start = p - inc;
    const uint32_t room = (start < ct ? ct : 0u) - 1u - start;
    const uint32_t steps = inc == 0 ? uint32_t(limit) : room / inc;
    return (steps < uint32_t(limit) ? static_cast<int32_t>(steps) : limit) & ~3;
}

// Four samples side by side for the plain runs (SSE2 registers where the target has them).
typedef uint32_t U4 __attribute__((vector_size(16)));
typedef float F4 __attribute__((vector_size(16)));
typedef float UnalignedF4 __attribute__((vector_size(16), aligned(4), may_alias));

// phaseToUnit of one phase, and of four.
inline float phasesToUnit(uint32_t p) { return phaseToUnit(p); }
inline F4 phasesToUnit(U4 p) {
    const U4 bits = (p >> 9) | 0x3F800000u;
    return (F4)bits - 1.0f;  // a vector cast keeps the bits
}

typedef int32_t I4 __attribute__((vector_size(16)));
typedef float F2 __attribute__((vector_size(8)));
typedef int32_t I2 __attribute__((vector_size(8)));
typedef double D2 __attribute__((vector_size(16)));
typedef int64_t L2 __attribute__((vector_size(16)));

// a where the mask is set, else b; for one sample, pick.
template <class V, class M>
inline V select(M mask, V a, V b) {
    return (V)(((M)a & mask) | ((M)b & ~mask));
}
inline float select(bool cond, float a, float b) { return pick(cond, a, b); }

// x as a sample (V float) or in every lane of a vector of samples.
template <class V>
inline V splatAs(float x) {
    if constexpr (std::is_same_v<V, float>) return x;
    else return V{} + x;
}

// f applied to four floats as doubles, two at a time, each result rounded back to float.
template <class Fn>
inline F4 viaDouble(F4 x, Fn f) {
    const F2 lo = __builtin_convertvector(f(__builtin_convertvector(__builtin_shufflevector(x, x, 0, 1), D2)), F2);
    const F2 hi = __builtin_convertvector(f(__builtin_convertvector(__builtin_shufflevector(x, x, 2, 3), D2)), F2);
    return __builtin_shufflevector(lo, hi, 0, 1, 2, 3);
}

#if defined(Q3_OSC_WIDE)
// Eight samples side by side (AVX registers): the four-sample helpers above, lane for lane.
typedef uint32_t U8 __attribute__((vector_size(32)));
typedef int32_t I8 __attribute__((vector_size(32)));
typedef float F8 __attribute__((vector_size(32)));
typedef float UnalignedF8 __attribute__((vector_size(32), aligned(4), may_alias));
typedef double D4 __attribute__((vector_size(32)));

constexpr U8 kLanes8 = {0, 1, 2, 3, 4, 5, 6, 7};

inline F8 phasesToUnit(U8 p) {
    const U8 bits = (p >> 9) | 0x3F800000u;
    return (F8)bits - 1.0f;
}

template <class Fn>
inline F8 viaDouble(F8 x, Fn f) {
    const F4 lo = __builtin_convertvector(f(__builtin_convertvector(__builtin_shufflevector(x, x, 0, 1, 2, 3), D4)), F4);
    const F4 hi = __builtin_convertvector(f(__builtin_convertvector(__builtin_shufflevector(x, x, 4, 5, 6, 7), D4)), F4);
    return __builtin_shufflevector(lo, hi, 0, 1, 2, 3, 4, 5, 6, 7);
}

#endif

// fastSin of a vector of arguments whose magnitudes lie below 2^24: its operations lane by lane,
// its branches as selects. D holds half the lanes as doubles, DI as their whole parts.
template <class F, class U, class D, class DI>
inline F fastSinLanes(F x) {
    const U bits = (U)x;
    const F ax = (F)(bits & 0x7FFFFFFFu);
    const D yd = D{} + static_cast<double>(kTwoPi), inverse = D{} + 1.0 / static_cast<double>(kTwoPi);
    const D zero = D{};
    // floatRemainder(x, kTwoPi) below 2^24. Its difference and corrections are exact for any whole
    // part within one of the quotient's, so the product with the inverse, which is much closer than
    // that, gives the same remainder as the quotient does, without a division.
    F r = viaDouble(ax, [&](D a) {
        const D whole = __builtin_convertvector(__builtin_convertvector(a * inverse, DI), D);
        const D rem = a - whole * yd;
        return select(rem < zero, rem + yd, select(rem >= yd, rem - yd, rem));
    });
    r = (F)(((U)r & 0x7FFFFFFFu) | (bits & 0x80000000u));
    const F twoPi = F{} + kTwoPi, zeroF = F{};
    r = select(r < zeroF, r + twoPi, r);
    const F halfPi = F{} + kHalfPi, threeHalfPi = F{} + kThreeHalfPi;
    const F y = select(r <= halfPi, r, select(r <= threeHalfPi, kPi - r, r - twoPi));
    const auto mulLanes = [](F a, double c) { return viaDouble(a, [c](D v) { return v * c; }); };
    const auto addLanes = [](F a, double c) { return viaDouble(a, [c](D v) { return v + c; }); };
    return y * q3::sineFactor(y * y, mulLanes, addLanes);
}

inline F4 fastSin4(F4 x) { return fastSinLanes<F4, U4, D2, I2>(x); }

// addOut and replaceOut of a vector of samples (four or eight) at b, of any alignment.
template <bool Ring, class V>
inline void addOuts(float* b, V out) {
    V d;
    __builtin_memcpy(&d, b, sizeof d);
    if constexpr (Ring) d = d * out;
    else d = d + out;
    __builtin_memcpy(b, &d, sizeof d);
}

template <bool Ring, class V>
inline void replaceOuts(float* b, V out) {
    if constexpr (Ring) {
        V d;
        __builtin_memcpy(&d, b, sizeof d);
        out = d * out;
    }
    __builtin_memcpy(b, &out, sizeof out);
}

// The sample loop of the averaging modes: plain(i, run, first) renders the plain run of samples
// [i, i + run) from phase p (first: they lie in the first segment); the samples across the next
// edge take sampleAt(phase), the sample with every case, added into the buffer: in the wide
// builds four side by side (sampleAt of four phases, each lane with the same operations).
template <bool Ring, class Plain, class SampleAt>
inline void averagedRuns(float* buffer, uint32_t& p, uint32_t inc, uint32_t ct, int32_t n, Plain&& plain,
                         SampleAt&& sampleAt) {
    for (int32_t i = 0; i < n;) {
        const int32_t run = plainRun(p, inc, ct, n - i);
        plain(i, run, p - inc < ct);
        p += static_cast<uint32_t>(run) * inc;
        i += run;
        const int32_t edge = n - i < 4 ? n - i : 4;
#if defined(Q3_OSC_WIDE)
        if (edge == 4) {
            addOuts<Ring>(buffer + i, sampleAt(U4{0, 1, 2, 3} * inc + p));
            p += 4u * inc;
            i += 4;
            continue;
        }
#endif
        for (const int32_t end = i + edge; i < end; ++i) {
            addOut<Ring>(buffer + i, sampleAt(p));
            p += inc;
        }
    }
}

#if defined(Q3_OSC_WIDE)
inline F8 fastSin8(F8 x) { return fastSinLanes<F8, U8, D4, I4>(x); }
#endif

// Triangle/saw morph: each sample is the exact average of the ideal wave (rising from -g at the
// cycle start to +g at c, falling back to -g at the end) over the last step [q - f, q]. The case
// of a sample is (P, W, C): previous position in the rising segment, the step wrapped, current
// position in the rising segment. All six closed forms are evaluated and the case picks one, so
// the loop has no branches; runs of samples that all lie in one segment's plain case compute only
// that case's form.
template <bool Ring>
void renderMorph(Oscillator& o, float* buffer, int32_t n, const StereoFrame*, const StereoFrame*) {
    const uint32_t inc = o.increment;
    const float g = o.gain;
    const float f = phaseToUnit(inc < kMinAveragedStep ? kMinAveragedStep : inc);
    const float c = phaseToUnit(o.colorThreshold);
    // A threshold below 512 (a color just above 0, reachable by modulation) has c = 0 and an
    // infinite B, which the rising cases would turn into NaN: such a color renders as color 0,
    // where those cases never occur.
    const uint32_t ct = c > 0.0f ? o.colorThreshold : 0u;
    const float a = -g / (1.0f - c);
    const float b = g / c;
    const float invF = 1.0f / f;
    const float oneMinusF = 1.0f - f;
    const float aSpan = a * oneMinusF;
    const float bSpan = b * oneMinusF;
    uint32_t p = o.phase;
    // The sample at phase ps with every case (ps one phase, or four side by side: each lane with the
    // same operations, its picks as selects). For the first sample the flags are those of the step
    // that led to the stored phase; afterwards they equal the carry and the previous sample's C.
    const auto sampleAt = [&](auto ps) {
        using F = decltype(phasesToUnit(ps));
        const auto w = ps < inc;
        const auto prevRising = ps - inc < ct;
        const auto rising = ps < ct;
        const F d = phasesToUnit(ps) - c;
        const F d2 = d * d;
        const F t = 2.0f * d - f;
        const F falling = a * t + g;
        const F risingOut = b * t + g;
        const F e = d - f;
        const F peak = (a * d2 - b * (e * e)) * invF + g;       // 1,0,0
        const F h = 1.0f + d - f;
        const F start = g - (a * (h * h) - b * d2 + g) * invF;  // 0,1,1
        const F s = 2.0f * d + 1.0f - f;
        const F wholeRise = g - (aSpan * s + g) * invF;         // 0,1,0
        const F wholeFall = g - (bSpan * s + g) * invF;         // 1,1,1
        const F whenRising = select(w, select(prevRising, wholeFall, start), risingOut);
        const F whenFalling = select(w, select(prevRising, falling, wholeRise), select(prevRising, peak, falling));
        return select(rising, whenRising, whenFalling);
    };
    // Plain runs: the rising or the falling line (1,0,1 or 0,0,0).
    averagedRuns<Ring>(buffer, p, inc, ct, n, [&](int32_t i, int32_t run, bool rising) {
        const float slope = rising ? b : a;
        const auto line = [&](auto phases) { return slope * (2.0f * (phasesToUnit(phases) - c) - f) + g; };
        int32_t j = 0;
#if defined(Q3_OSC_WIDE)
        for (; j + 8 <= run; j += 8) addOuts<Ring>(buffer + i + j, line(kLanes8 * inc + (p + static_cast<uint32_t>(j) * inc)));
#endif
        for (; j < run; j += 4) addOuts<Ring>(buffer + i + j, line(U4{0, 1, 2, 3} * inc + (p + static_cast<uint32_t>(j) * inc)));
    }, sampleAt);
    o.phase = p;
}

// Pulse: +g below c, -g from c to the cycle end, averaged over the last step like the morph.
template <bool Ring>
void renderPulse(Oscillator& o, float* buffer, int32_t n, const StereoFrame*, const StereoFrame*) {
    const uint32_t inc = o.increment;
    const uint32_t ct = o.colorThreshold;
    const float g = o.gain;
    const float f = phaseToUnit(inc < kMinAveragedStep ? kMinAveragedStep : inc);
    const float c = phaseToUnit(ct);
    const float gf = g / f;
    const float k1 = (2.0f * c - 2.0f) * gf + g;  // 1,1,1: the whole low part lies in the step
    const float k2 = 2.0f * c * gf - g;           // 0,1,0: the whole high part lies in the step
    const float low = -g;
    uint32_t p = o.phase;
    // The sample at phase ps with every case, as the morph's.
    const auto sampleAt = [&](auto ps) {
        using F = decltype(phasesToUnit(ps));
        const auto w = ps < inc;
        const auto prevHigh = ps - inc < ct;
        const auto high = ps < ct;
        const F q = phasesToUnit(ps);
        const F fallEdge = g + 2.0f * (c - q) * gf;  // 1,0,0
        const F riseEdge = 2.0f * q * gf - g;        // 0,1,1
        const F whenHigh = select(w, select(prevHigh, splatAs<F>(k1), riseEdge), splatAs<F>(g));
        const F whenLow = select(w, select(prevHigh, splatAs<F>(low), splatAs<F>(k2)),
                                 select(prevHigh, fallEdge, splatAs<F>(low)));
        return select(high, whenHigh, whenLow);
    };
    // Plain runs: the segment's level (1,0,1 or 0,0,0).
    averagedRuns<Ring>(buffer, p, inc, ct, n, [&](int32_t i, int32_t run, bool high) {
        const F4 level = F4{} + (high ? g : low);
        int32_t j = 0;
#if defined(Q3_OSC_WIDE)
        for (const F8 level8 = F8{} + (high ? g : low); j + 8 <= run; j += 8) addOuts<Ring>(buffer + i + j, level8);
#endif
        for (; j < run; j += 4) addOuts<Ring>(buffer + i + j, level);
    }, sampleAt);
    o.phase = p;
}

// Sine: the phase folded into a triangle gives the argument in [-pi/2, pi/2] of the sine
// polynomial.
template <bool Ring>
void renderSine(Oscillator& o, float* buffer, int32_t n, const StereoFrame*, const StereoFrame*) {
    const uint32_t inc = o.increment;
    const float g = o.gain;
    uint32_t p = o.phase;
    for (int32_t i = 0; i < n; ++i) {
        uint32_t u = p + 0x40000000u;
        if (u >= 0x80000000u) u = ~u;
        const float onePlusS = std::bit_cast<float>(0x3F800000u | (u >> 8));
        const float y = onePlusS * kPi - kThreeHalfPi;
        addOut<Ring>(buffer + i, g * y * sineFactor(y * y));
        p += inc;
    }
    o.phase = p;
}

// White noise through a state-variable filter; the output blends dry (low + high) by the damping
// with the band-pass.
template <bool Ring>
void renderNoise(Oscillator& o, float* buffer, int32_t n, const StereoFrame*, const StereoFrame*) {
    const float g = o.gain;
    const float fr = o.noiseFreq;
    const float r = o.noiseDamp;
    uint32_t seed = o.noiseSeed;
    float low = o.noiseLow;
    float band = o.noiseBand;
    for (int32_t i = 0; i < n; ++i) addOut<Ring>(buffer + i, dsp::noiseStep(seed, low, band, fr, r, g));
    o.noiseSeed = seed;
    o.noiseLow = low;
    o.noiseBand = band;
}

// FM sine: the buffer (what the earlier oscillators wrote) moves the phase by twice its value in
// cycles; the added 1 is a whole cycle.
template <bool Ring>
void renderFm(Oscillator& o, float* buffer, int32_t n, const StereoFrame*, const StereoFrame*) {
    const uint32_t inc = o.increment;
    const float g = o.gain;
    uint32_t p = o.phase;
    int32_t i = 0;
#if defined(Q3_OSC_WIDE)
    for (; i + 8 <= n; i += 8) {
        const F8 x = (2.0f * *reinterpret_cast<const UnalignedF8*>(buffer + i) + 1.0f + phasesToUnit(kLanes8 * inc + p)) *
                     kTwoPi;
        const I8 inRange = (F8)((U8)x & 0x7FFFFFFFu) < (F8{} + 16777216.0f);
        if (!(inRange[0] & inRange[1] & inRange[2] & inRange[3] & inRange[4] & inRange[5] & inRange[6] & inRange[7]))
            break;
        replaceOuts<Ring>(buffer + i, fastSin8(x) * g);
        p += 8u * inc;
    }
#endif
    // Four samples at a time where their arguments allow the exact remainder in doubles.
    for (; i + 4 <= n; i += 4) {
        const F4 x = (2.0f * *reinterpret_cast<const UnalignedF4*>(buffer + i) + 1.0f +
                      phasesToUnit(U4{0, 1, 2, 3} * inc + p)) *
                     kTwoPi;
        const I4 inRange = (F4)((U4)x & 0x7FFFFFFFu) < (F4{} + 16777216.0f);
        if (!(inRange[0] & inRange[1] & inRange[2] & inRange[3])) break;
        replaceOuts<Ring>(buffer + i, fastSin4(x) * g);
        p += 4u * inc;
    }
    for (; i < n; ++i) {
        const float x = (2.0f * buffer[i] + 1.0f + phaseToUnit(p)) * kTwoPi;
        replaceOut<Ring>(buffer + i, fastSin(x) * g);
        p += inc;
    }
    o.phase = p;
}

template <bool Ring>
inline void renderBus(const Oscillator& o, float* buffer, int32_t n, const StereoFrame* bus) {
    const float g = o.gain;
    for (int32_t i = 0; i < n; ++i) replaceOut<Ring>(buffer + i, (bus[i].left + bus[i].right) * g * kSixTenths);
}

template <bool Ring>
void renderAux1(Oscillator& o, float* buffer, int32_t n, const StereoFrame* aux1, const StereoFrame*) {
    renderBus<Ring>(o, buffer, n, aux1);
}

template <bool Ring>
void renderAux2(Oscillator& o, float* buffer, int32_t n, const StereoFrame*, const StereoFrame* aux2) {
    renderBus<Ring>(o, buffer, n, aux2);
}

// Indexed by [ring modulation bit][mode & 7]. A player built for its song keeps only the loops the
// song reaches (synth/BuildFeatures.h); the others are never selected.
template <int Ring, int Mode>
constexpr RenderFn kept(RenderFn fn) { return features::oscRenderer(Ring, Mode) ? fn : renderOff; }
constexpr RenderFn kRenderers[2][8] = {
    {renderOff, kept<0, 1>(renderMorph<false>), kept<0, 2>(renderPulse<false>), kept<0, 3>(renderSine<false>),
     kept<0, 4>(renderNoise<false>), kept<0, 5>(renderFm<false>), kept<0, 6>(renderAux1<false>),
     kept<0, 7>(renderAux2<false>)},
    {renderOff, kept<1, 1>(renderMorph<true>), kept<1, 2>(renderPulse<true>), kept<1, 3>(renderSine<true>),
     kept<1, 4>(renderNoise<true>), kept<1, 5>(renderFm<true>), kept<1, 6>(renderAux1<true>),
     kept<1, 7>(renderAux2<true>)},
};


}  // namespace osc
}  // namespace
}  // namespace q3
