/*
 * Shapes mono voice buffers and interleaved stereo strip buffers in one of sixteen mode slots. set
 * reads a parameter block into the fields the chosen mode uses, and the render calls dispatch on
 * the low four bits of mode through two constexpr handler tables. Stateless shapers run as
 * functors built from those fields, while the decimator and the filters keep state in the
 * Distortion between buffers, which init clears.
 */
#include "synth/voice/Distortion.h"

#include <algorithm>
#include <cmath>
#include <type_traits>

#include "base/Numeric.h"
#include "synth/BuildFeatures.h"
#include "synth/PatchLayout.h"

namespace q3 {

// The state block holding every unit is zeroed with memset and copied as bytes.
static_assert(std::is_trivially_copyable_v<Distortion>);
static_assert(sizeof(StereoFrame) == 2 * sizeof(float), "stereo frames are two packed floats");

namespace {

using Handler = void (*)(Distortion&, const float*, float*, int32_t);

// Stateless modes treat every float alike, so stereo runs them over all 2n floats.
struct Overdrive {
    float gain, bias, level;
    explicit Overdrive(const Distortion& d) : gain(d.inputGain), bias(d.bias), level(d.outputGain) {}
    float operator()(float v) const { return fastAtan(v * gain + bias) * level; }
};

struct Clip {
    float gain, bias, level;
    explicit Clip(const Distortion& d) : gain(d.inputGain), bias(d.bias), level(d.outputGain) {}
    float operator()(float v) const {
        // The bias shifts the clip window, so a nonzero bias clips one polarity earlier than the
        // other.
        float x = v * gain + bias;
        x = std::max(std::min(x, 1.0f), -1.0f);
        return x * level;
    }
};

struct Crush {
    float preScale;
    uint32_t step;
    int32_t mask;
    explicit Crush(const Distortion& d)
        : preScale(d.crushPreScale), step(static_cast<uint32_t>(d.crushStep)), mask(d.crushXor) {}
    // With parameter 1 at 1, steps is 257. The input is scaled by about 127.5 times the drive,
    // reduced to an integer and multiplied back by 257, so the output moves in steps of 257 on the
    // 16-bit scale.
    float operator()(float v) const {
        // The product wraps in 32 bits; the clamp keeps a symmetric 16-bit range before the mask.
        int32_t i = static_cast<int32_t>(static_cast<uint32_t>(toInt32(v * preScale)) * step);
        i = std::max(std::min(i, int32_t{32767}), int32_t{-32767});
        // The mask from parameter 2 starts at bit 9, so it flips only coarse bits of the clamped
        // value.
        i ^= mask;
        return static_cast<float>(i) * 3.0517578125e-05f;
    }
};

void copyFloats(const float* src, float* dst, int32_t count) {
    if (src == dst) return;
    for (int32_t i = 0; i < count; ++i) dst[i] = src[i];
}

template <class Op>
void applyEach(const Distortion& d, const float* src, float* dst, int32_t count) {
    // The functor is built once per call, so the mode's fields are read once per buffer.
    const Op op(d);
    for (int32_t i = 0; i < count; ++i) dst[i] = op(src[i]);
}

// The clip four floats at a time: std::min and std::max as the selects they are, which keep a NaN.
template <>
void applyEach<Clip>(const Distortion& d, const float* src, float* dst, int32_t count) {
    typedef float F4 __attribute__((vector_size(16)));
    typedef int32_t I4 __attribute__((vector_size(16)));
    // Loads and stores through this type may sit at any float-aligned address and alias the float
    // buffers.
    typedef float UnalignedF4 __attribute__((vector_size(16), aligned(4), may_alias));
    const Clip op(d);
    const F4 one = F4{} + 1.0f, minusOne = F4{} - 1.0f;
    int32_t i = 0;
    for (; i + 4 <= count; i += 4) {
        const F4 x = *reinterpret_cast<const UnalignedF4*>(src + i) * op.gain + op.bias;
        // A true comparison gives an all-ones lane, so the and/or pair picks 1 where x exceeds 1
        // and x elsewhere.
        const I4 above = one < x;
        const F4 low = (F4)(((I4)one & above) | ((I4)x & ~above));
        const I4 below = low < minusOne;
        const F4 y = (F4)(((I4)minusOne & below) | ((I4)low & ~below));
        *reinterpret_cast<UnalignedF4*>(dst + i) = y * op.level;
    }
    // Up to three leftover floats take the scalar clip, which selects the same way.
    for (; i < count; ++i) dst[i] = op(src[i]);
}

// Off, and any slot the build leaves out, copies the input unchanged.
void monoOff(Distortion&, const float* src, float* dst, int32_t n) { copyFloats(src, dst, n); }
void stereoOff(Distortion&, const float* src, float* dst, int32_t n) { copyFloats(src, dst, 2 * n); }

template <class Op>
void monoStateless(Distortion& d, const float* src, float* dst, int32_t n) { applyEach<Op>(d, src, dst, n); }
template <class Op>
void stereoStateless(Distortion& d, const float* src, float* dst, int32_t n) { applyEach<Op>(d, src, dst, 2 * n); }

// A new sample is taken whenever the phase addition carries out of 32 bits.
void monoDecimate(Distortion& d, const float* src, float* dst, int32_t n) {
    uint32_t phase = d.holdPhase;
    const uint32_t rate = d.holdRate;
    float held = d.heldLeft;
    for (int32_t i = 0; i < n; ++i) {
        phase += rate;
        // Unsigned overflow leaves phase below rate exactly when it wraps. From phase 0 with a
        // rate of 2^30, for example, every fourth sample is taken and held for four outputs.
        if (phase < rate) held = src[i];
        dst[i] = held;
    }
    d.holdPhase = phase;
    d.heldLeft = held;
}

void stereoDecimate(Distortion& d, const float* src, float* dst, int32_t n) {
    uint32_t phase = d.holdPhase;
    const uint32_t rate = d.holdRate;
    float left = d.heldLeft, right = d.heldRight;
    for (int32_t i = 0; i < n; ++i) {
        phase += rate;
        if (phase < rate) {
            left = src[2 * i];
            right = src[2 * i + 1];
        }
        dst[2 * i] = left;
        dst[2 * i + 1] = right;
    }
    d.holdPhase = phase;
    d.heldLeft = left;
    d.heldRight = right;
}

void monoFilter(Distortion& d, const float* src, float* dst, int32_t n) { d.filterLeft.render(src, dst, n); }

void stereoFilter(Distortion& d, const float* src, float* dst, int32_t n) {
    // Both filters get stride 2, and the right one starts one float later, so they run over the
    // two sides of the same interleaved buffer.
    d.filterLeft.stride = 2;
    d.filterRight.stride = 2;
    d.filterLeft.render(src, dst, n);
    d.filterRight.render(src + 1, dst + 1, n);
}

// A player built for its song keeps only the modes the song reaches (synth/BuildFeatures.h).
struct HandlerTable {
    Handler at[Distortion::kHandlerCount];
};
template <bool Mono>
constexpr HandlerTable handlers(const HandlerTable& all) {
    // A mode the build leaves out gets entry 0, the copy handler, so a song that selects it passes
    // its signal through.
    HandlerTable kept = all;
    for (int m = 0; m < Distortion::kHandlerCount; ++m)
        if (!(Mono ? features::voiceDistortion(m) : features::stripDistortion(m))) kept.at[m] = all.at[0];
    return kept;
}

// Slots 5 to 15 share one filter handler, and the filters tell the modes apart by the mode value
// that set hands them.
constexpr HandlerTable kMono = handlers<true>({{
    monoOff,      monoStateless<Overdrive>, monoStateless<Clip>, monoStateless<Crush>,
    monoDecimate, monoFilter,               monoFilter,          monoFilter,
    monoFilter,   monoFilter,               monoFilter,          monoFilter,
    monoFilter,   monoFilter,               monoFilter,          monoFilter,
}});

constexpr HandlerTable kStereo = handlers<false>({{
    stereoOff,      stereoStateless<Overdrive>, stereoStateless<Clip>, stereoStateless<Crush>,
    stereoDecimate, stereoFilter,               stereoFilter,          stereoFilter,
    stereoFilter,   stereoFilter,               stereoFilter,          stereoFilter,
    stereoFilter,   stereoFilter,               stereoFilter,          stereoFilter,
}});

// Whether any handler of the modes from..to is built.
constexpr bool anyDistortion(int from, int to) {
    for (int m = from; m <= to; ++m)
        if (features::distortion(m)) return true;
    return false;
}

}  // namespace

void Distortion::init() {
    holdPhase = 0;
    heldLeft = 0;
    heldRight = 0;
    filterLeft.init();
    filterRight.init();
}

void Distortion::set(const float* p, const RateConstants& rc) {
    // Mode and drive are stored even when the mode is off. Other fields keep their last values
    // until a mode that uses them is set.
    mode = toInt32(p[block::kDistortionMode]);
    inputGain = pow2((p[block::kDistortionInputGain] - 32.0f) * 0.0625f);
    const int32_t m = modeIndex(mode);
    if (m == kOff) return;
    if ((m == kOverdrive || m == kClip) && anyDistortion(kOverdrive, kClip)) {
        const float level = p[block::kDistortionParam1] * kParamScale;
        // The overdrive divides by the exact arctangent of the drive so that an input of 1 comes
        // out at the level, whatever the drive.
        outputGain = features::distortion(kOverdrive) && m == kOverdrive ? level / static_cast<float>(std::atan(static_cast<double>(inputGain))) : level;
        // Scaling the bias by inputGain turns it into an input offset of (param2 - 64) *
        // kParamScale * 2, because v * gain + bias equals gain * (v + offset).
        bias = (p[block::kDistortionParam2] - 64.0f) * kParamScale * 2.0f * inputGain;
    } else if (m == kCrush && anyDistortion(kCrush, kCrush)) {
        // Parameter 0 gives a step of 1 and full 16-bit resolution. At 128 the step is 32769, so
        // any nonzero integer lands beyond the clamp.
        const float steps = p[block::kDistortionParam1] * 256.0f + 1.0f;
        crushStep = toInt32(steps);
        crushPreScale = (32768.0f / steps) * inputGain;
        crushXor = static_cast<int32_t>(static_cast<uint32_t>(toInt32(p[block::kDistortionParam2])) << 9);
    } else if (m == kDecimate && anyDistortion(kDecimate, kDecimate)) {
        // At parameter 128 the product is 2^31, which converts to INT32_MIN; doubled, the rate is 0.
        const float rate = expMap10(p[block::kDistortionParam1] * kParamScale);
        // holdRate is the phase step per sample out of 2^32, so a new sample is taken about every
        // 2^32 / holdRate samples.
        holdRate = 2u * static_cast<uint32_t>(toInt32(rate * 2147483648.0f));
    } else if (m >= kFirstFilterMode && anyDistortion(kFirstFilterMode, kHandlerCount - 1)) {
        // Maps modes 5 to 15 to filter modes 1 to 11; for example, mode 7 becomes filter mode 3.
        const float filterMode = static_cast<float>(m - (kFirstFilterMode - 1));
        filterLeft.set(filterMode, p[block::kDistortionParam1], p[block::kDistortionParam2], rc);
        filterRight.set(filterMode, p[block::kDistortionParam1], p[block::kDistortionParam2], rc);
    }
}

// The same four-bit wrap as in set, so a modulated mode of 17 renders as overdrive.
void Distortion::renderMono(const float* src, float* dst, int32_t n) { kMono.at[modeIndex(mode)](*this, src, dst, n); }

void Distortion::renderStereo(const float* src, float* dst, int32_t n) {
    kStereo.at[modeIndex(mode)](*this, src, dst, n);
}

void Distortion::renderStereo(const StereoFrame* src, StereoFrame* dst, int32_t n) {
    renderStereo(reinterpret_cast<const float*>(src), reinterpret_cast<float*>(dst), n);
}

}  // namespace q3
