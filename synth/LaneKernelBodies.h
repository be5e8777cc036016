#pragma once
// Bodies of the lane kernels, compiled once per instruction set (LaneKernels.cpp and
// LaneKernelsAvx.cpp, which define kNativeLanes, the floats of one register, the widths and
// oscillatorKernel).
// Everything here has internal linkage and calls no shared inline function, so that code built for
// one instruction set never stands in for another's.
#include <cstdint>
#include <type_traits>

#include "base/Numeric.h"
#include "base/StereoFrame.h"
#include "synth/DspSteps.h"
#include "synth/effects/BassBoost.h"
#include "synth/effects/Compressor.h"
#include "synth/voice/DcFilter.h"
#include "synth/voice/Filter.h"
#include "synth/LaneKernels.h"
#include "synth/voice/Oscillator.h"

// Vectors are passed by value between these internal, inlined functions only, so the ABI notes
// that GCC gives for them do not concern any caller.
#pragma GCC diagnostic ignored "-Wpsabi"

namespace q3 {
namespace {

typedef float NativeF __attribute__((vector_size(4 * kNativeLanes)));
typedef int32_t NativeI __attribute__((vector_size(4 * kNativeLanes)));
// The noise generator's seeds, in unsigned arithmetic as lcgStep: the vector ints wrap alike.
typedef uint32_t NativeU __attribute__((vector_size(4 * kNativeLanes)));
// The same for memory of any alignment.
typedef float UnalignedF __attribute__((vector_size(4 * kNativeLanes), aligned(4), may_alias));

#define Q3_LANE_INLINE inline __attribute__((always_inline))

// G registers side by side: their operations are independent, so the processor overlaps the
// latencies of their chains.
template <class V, int G>
struct Pack {
    V v[G];

    // x in every lane (dsp::lit).
    template <class S>
    static Q3_LANE_INLINE Pack splat(S x) {
        Pack r;
        for (int g = 0; g < G; ++g)
            for (int k = 0; k < kNativeLanes; ++k) r.v[g][k] = x;
        return r;
    }
};

#define Q3_PACK_OP(op)                                                                    \
    template <class V, int G>                                                             \
    Q3_LANE_INLINE Pack<V, G> operator op(const Pack<V, G>& a, const Pack<V, G>& b) {     \
        Pack<V, G> r;                                                                     \
        for (int g = 0; g < G; ++g) r.v[g] = a.v[g] op b.v[g];                            \
        return r;                                                                         \
    }
Q3_PACK_OP(+)
Q3_PACK_OP(-)
Q3_PACK_OP(*)
Q3_PACK_OP(&)
Q3_PACK_OP(|)
#undef Q3_PACK_OP

template <int G>
Q3_LANE_INLINE Pack<NativeI, G> operator<=(const Pack<NativeF, G>& a, const Pack<NativeF, G>& b) {
    Pack<NativeI, G> r;
    for (int g = 0; g < G; ++g) r.v[g] = a.v[g] <= b.v[g];
    return r;
}

template <int G>
Q3_LANE_INLINE Pack<NativeI, G> operator<(const Pack<NativeF, G>& a, const Pack<NativeF, G>& b) {
    Pack<NativeI, G> r;
    for (int g = 0; g < G; ++g) r.v[g] = a.v[g] < b.v[g];
    return r;
}

template <class V, int G>
Q3_LANE_INLINE Pack<V, G> operator/(const Pack<V, G>& a, const Pack<V, G>& b) {
    Pack<V, G> r;
    for (int g = 0; g < G; ++g) r.v[g] = a.v[g] / b.v[g];
    return r;
}

template <int G>
Q3_LANE_INLINE Pack<NativeI, G> operator~(const Pack<NativeI, G>& a) {
    Pack<NativeI, G> r;
    for (int g = 0; g < G; ++g) r.v[g] = ~a.v[g];
    return r;
}

template <int G>
Q3_LANE_INLINE Pack<NativeI, G> bitsOf(const Pack<NativeF, G>& a) {
    Pack<NativeI, G> r;
    for (int g = 0; g < G; ++g) r.v[g] = (NativeI)a.v[g];
    return r;
}

template <int G>
Q3_LANE_INLINE Pack<NativeF, G> floatOf(const Pack<NativeI, G>& a) {
    Pack<NativeF, G> r;
    for (int g = 0; g < G; ++g) r.v[g] = (NativeF)a.v[g];
    return r;
}

template <class V, int G, class T>
Q3_LANE_INLINE Pack<V, G> broadcast(T x) {
    Pack<V, G> r;
    for (int g = 0; g < G; ++g)
        for (int k = 0; k < kNativeLanes; ++k) r.v[g][k] = x;
    return r;
}

// Per-lane values in and out of a pack. Packs are indexed by constants only, so that the compiler
// keeps them in registers.
template <class V, int G, class T>
Q3_LANE_INLINE Pack<V, G> packOf(const T* values) {
    Pack<V, G> r;
    for (int g = 0; g < G; ++g) __builtin_memcpy(&r.v[g], values + g * kNativeLanes, sizeof(V));
    return r;
}

template <class V, int G, class T>
Q3_LANE_INLINE void unpack(const Pack<V, G>& p, T* values) {
    for (int g = 0; g < G; ++g) __builtin_memcpy(values + g * kNativeLanes, &p.v[g], sizeof(V));
}

// The bits of a where the mask is set, else 0.
template <int G>
Q3_LANE_INLINE Pack<NativeF, G> keep(const Pack<NativeI, G>& mask, const Pack<NativeF, G>& a) {
    return floatOf(bitsOf(a) & mask);
}

// a where the mask is set, else b: the scalar `mask ? a : b` without a branch.
template <int G>
Q3_LANE_INLINE Pack<NativeF, G> select(const Pack<NativeI, G>& mask, const Pack<NativeF, G>& a,
                                       const Pack<NativeF, G>& b) {
    return floatOf((bitsOf(a) & mask) | (bitsOf(b) & ~mask));
}

// The square root of each lane, as sqrtf (correctly rounded everywhere: the x86 instruction, or
// elsewhere, as in WebAssembly, the compiler's square root lane by lane).
template <int G>
Q3_LANE_INLINE Pack<NativeF, G> squareRoot(const Pack<NativeF, G>& a) {
    Pack<NativeF, G> r;
    for (int g = 0; g < G; ++g) {
#if defined(__SSE__)
        if constexpr (kNativeLanes == 8) r.v[g] = __builtin_ia32_sqrtps256(a.v[g]);
        else r.v[g] = __builtin_ia32_sqrtps(a.v[g]);
#else
        for (int k = 0; k < kNativeLanes; ++k) r.v[g][k] = __builtin_sqrtf(a.v[g][k]);
#endif
    }
    return r;
}

// The magnitude of each lane: its sign bit cleared, as fabs.
template <int G>
Q3_LANE_INLINE Pack<NativeF, G> magnitude(const Pack<NativeF, G>& a) {
    return floatOf(bitsOf(a) & broadcast<NativeI, G>(0x7FFFFFFF));
}

// The top 23 bits of each seed as a fraction of one (dsp::unitOf).
template <int G>
Q3_LANE_INLINE Pack<NativeF, G> unitOf(const Pack<NativeU, G>& p) {
    Pack<NativeF, G> r;
    for (int g = 0; g < G; ++g) r.v[g] = (NativeF)((p.v[g] >> 9) | 0x3F800000u) - 1.0f;
    return r;
}

// Each even lane's value in the odd lane after it and the reverse: the other side of a stereo pair.
template <int G>
Q3_LANE_INLINE Pack<NativeF, G> otherSides(const Pack<NativeF, G>& a) {
    Pack<NativeF, G> r;
    for (int g = 0; g < G; ++g) {
        if constexpr (kNativeLanes == 8) r.v[g] = __builtin_shufflevector(a.v[g], a.v[g], 1, 0, 3, 2, 5, 4, 7, 6);
        else r.v[g] = __builtin_shufflevector(a.v[g], a.v[g], 1, 0, 3, 2);
    }
    return r;
}

// Samples moved between the buffers and the lane-major work arrays at a time.
constexpr int32_t kChunk = 64;

template <int W>
struct LaneBlock {
    float v[kChunk][W];

    template <int G>
    Q3_LANE_INLINE Pack<NativeF, G> load(int32_t i) const {
        Pack<NativeF, G> x;
        for (int g = 0; g < G; ++g) x.v[g] = *reinterpret_cast<const UnalignedF*>(v[i] + g * kNativeLanes);
        return x;
    }
    template <int G>
    Q3_LANE_INLINE void store(int32_t i, const Pack<NativeF, G>& x) {
        for (int g = 0; g < G; ++g) *reinterpret_cast<UnalignedF*>(v[i] + g * kNativeLanes) = x.v[g];
    }
};

// Four floats, for moving samples between buffers and blocks four lanes by four samples.
typedef float F4 __attribute__((vector_size(16)));
typedef float UnalignedF4 __attribute__((vector_size(16), aligned(4), may_alias));

// Transposes four rows of four floats in place.
Q3_LANE_INLINE void transpose4(F4& a, F4& b, F4& c, F4& d) {
    const F4 ab0 = __builtin_shufflevector(a, b, 0, 4, 1, 5), ab1 = __builtin_shufflevector(a, b, 2, 6, 3, 7);
    const F4 cd0 = __builtin_shufflevector(c, d, 0, 4, 1, 5), cd1 = __builtin_shufflevector(c, d, 2, 6, 3, 7);
    a = __builtin_shufflevector(ab0, cd0, 0, 1, 4, 5);
    b = __builtin_shufflevector(ab0, cd0, 2, 3, 6, 7);
    c = __builtin_shufflevector(ab1, cd1, 0, 1, 4, 5);
    d = __builtin_shufflevector(ab1, cd1, 2, 3, 6, 7);
}

// Moves samples [i0, i0 + len) of lanes k to k + 3, whose samples lie one float apart, between
// their buffers and the block: four samples of four lanes at a time, by a transpose.
template <bool ToBlock, int W, class Ptr>
Q3_LANE_INLINE int32_t moveFourLanes(float (*v)[W], Ptr const* buf, int32_t k, int32_t i0, int32_t len) {
    int32_t i = 0;
    for (; i + 4 <= len; i += 4) {
        F4 r[4];
        for (int j = 0; j < 4; ++j)
            r[j] = ToBlock ? *reinterpret_cast<const UnalignedF4*>(buf[k + j] + i0 + i)
                           : *reinterpret_cast<const UnalignedF4*>(&v[i + j][k]);
        transpose4(r[0], r[1], r[2], r[3]);
        for (int j = 0; j < 4; ++j) {
            if constexpr (ToBlock) *reinterpret_cast<UnalignedF4*>(&v[i + j][k]) = r[j];
            else *reinterpret_cast<UnalignedF4*>(const_cast<float*>(buf[k + j]) + i0 + i) = r[j];
        }
    }
    return i;
}

// Copies samples [i0, i0 + len) of each lane's buffer, whose samples lie Stride floats apart, into
// the block; lanes past count stay as they are (zero). Both sides of a stereo buffer (lanes k and
// k + 1 one float apart) move as pairs.
template <int W, int Stride>
inline void gather(LaneBlock<W>& b, const float* const* src, int32_t count, int32_t i0, int32_t len) {
    int32_t k = 0;
    if constexpr (Stride == 1)
        for (; k + 4 <= count; k += 4)
            for (int32_t i = moveFourLanes<true, W>(b.v, src, k, i0, len); i < len; ++i)
                for (int j = 0; j < 4; ++j) b.v[i][k + j] = src[k + j][i0 + i];
    for (; k < count; ++k) {
        const float* s = src[k] + i0 * Stride;
        if (Stride == 2 && k + 1 < count && src[k + 1] == src[k] + 1) {
            for (int32_t i = 0; i < len; ++i) __builtin_memcpy(&b.v[i][k], s + 2 * i, 2 * sizeof(float));
            ++k;
            continue;
        }
        for (int32_t i = 0; i < len; ++i) b.v[i][k] = s[i * Stride];
    }
}

template <int W, int Stride>
inline void scatter(const LaneBlock<W>& b, float* const* dst, int32_t count, int32_t i0, int32_t len) {
    int32_t k = 0;
    if constexpr (Stride == 1)
        for (; k + 4 <= count; k += 4)
            for (int32_t i = moveFourLanes<false, W>(const_cast<float(*)[W]>(b.v), dst, k, i0, len); i < len; ++i)
                for (int j = 0; j < 4; ++j) dst[k + j][i0 + i] = b.v[i][k + j];
    for (; k < count; ++k) {
        float* d = dst[k] + i0 * Stride;
        if (Stride == 2 && k + 1 < count && dst[k + 1] == dst[k] + 1) {
            for (int32_t i = 0; i < len; ++i) __builtin_memcpy(d + 2 * i, &b.v[i][k], 2 * sizeof(float));
            ++k;
            continue;
        }
        for (int32_t i = 0; i < len; ++i) d[i * Stride] = b.v[i][k];
    }
}

// Frames of stereo buffers for registers whose lanes are the buffers' two sides in turn: frame i
// of pair k (both sides) at in[k] + 2 i, moved by 64-bit loads and stores.
typedef double NativeD __attribute__((vector_size(4 * kNativeLanes)));

// A chunk of silent frames for the lanes past count.
constexpr float kSilentFrames[2 * kChunk] = {};

template <int G>
Q3_LANE_INLINE Pack<NativeF, G> loadFrames(const float* const* in, int32_t i) {
    constexpr int P = kNativeLanes / 2;
    Pack<NativeF, G> x;
    for (int g = 0; g < G; ++g) {
        NativeD frames;
        for (int j = 0; j < P; ++j) {
            double frame;
            __builtin_memcpy(&frame, in[g * P + j] + 2 * i, sizeof frame);
            frames[j] = frame;
        }
        x.v[g] = (NativeF)frames;
    }
    return x;
}

template <int G>
Q3_LANE_INLINE void storeFrames(float* const* out, int32_t i, const Pack<NativeF, G>& y) {
    constexpr int P = kNativeLanes / 2;
    for (int g = 0; g < G; ++g) {
        const NativeD frames = (NativeD)y.v[g];
        for (int j = 0; j < P; ++j) {
            const double frame = frames[j];
            __builtin_memcpy(out[g * P + j] + 2 * i, &frame, sizeof frame);
        }
    }
}

// True when every even lane's buffer has its odd neighbour's one float further on.
Q3_LANE_INLINE bool sidesInPairs(const float* const* src, const float* const* dst, int32_t count) {
    if (count & 1) return false;
    for (int32_t k = 0; k < count; k += 2)
        if (src[k + 1] != src[k] + 1 || dst[k + 1] != dst[k] + 1) return false;
    return true;
}

// Runs `step` over n samples of each lane's buffer (samples Stride floats apart), from src into
// dst: step maps the pack of one sample of every lane to the pack of its outputs. Stereo buffers
// whose two sides are neighbouring lanes go straight between buffers and registers, a frame per
// 64-bit load and store (lanes past count take silence and write into scratch); other layouts
// through a transposing block.
template <int W, int Stride, int G, class Step>
Q3_LANE_INLINE void runLanes(const float* const* src, float* const* dst, int32_t count, int32_t n, Step&& step) {
    if constexpr (Stride == 2) {
        if (sidesInPairs(src, dst, count)) {
            float scratch[2 * kChunk];
            for (int32_t i0 = 0; i0 < n; i0 += kChunk) {
                const int32_t len = n - i0 < kChunk ? n - i0 : kChunk;
                const float* in[W / 2];
                float* out[W / 2];
                for (int32_t k = 0; k < W / 2; ++k) {
                    in[k] = 2 * k < count ? src[2 * k] + 2 * i0 : kSilentFrames;
                    out[k] = 2 * k < count ? dst[2 * k] + 2 * i0 : scratch;
                }
                for (int32_t i = 0; i < len; ++i) storeFrames<G>(out, i, step(loadFrames<G>(in, i)));
            }
            return;
        }
    }
    LaneBlock<W> in{}, out;
    for (int32_t i0 = 0; i0 < n; i0 += kChunk) {
        const int32_t len = n - i0 < kChunk ? n - i0 : kChunk;
        gather<W, Stride>(in, src, count, i0, len);
        for (int32_t i = 0; i < len; ++i) out.template store<G>(i, step(in.template load<G>(i)));
        scatter<W, Stride>(out, dst, count, i0, len);
    }
}

// The state-variable filter of Filter, two passes per sample; each lane picks its own output.
template <int W, int Stride>
void svfLanes(Filter* const* f, const float* const* src, float* const* dst, int32_t count, int32_t n) {
    constexpr int G = W / kNativeLanes;
    using F = Pack<NativeF, G>;
    using I = Pack<NativeI, G>;
    float lv[W] = {}, bv[W] = {}, fcv[W] = {}, dv[W] = {};
    int32_t ml[W] = {}, mb[W] = {}, mh[W] = {}, mn[W] = {}, ma[W] = {};
    for (int32_t k = 0; k < count; ++k) {
        lv[k] = f[k]->low;
        bv[k] = f[k]->band;
        fcv[k] = f[k]->cutoff;
        dv[k] = f[k]->damping;
        const int32_t m = f[k]->mode & 7;
        ml[k] = m == Filter::kSvfLow ? -1 : 0;
        mb[k] = m == Filter::kSvfBand ? -1 : 0;
        mh[k] = m == Filter::kSvfHigh ? -1 : 0;
        mn[k] = m == Filter::kSvfNotch ? -1 : 0;
        ma[k] = m == Filter::kSvfAll ? -1 : 0;
    }
    F l = packOf<NativeF, G>(lv), b = packOf<NativeF, G>(bv);
    const F fc = packOf<NativeF, G>(fcv), d = packOf<NativeF, G>(dv);
    const I mLow = packOf<NativeI, G>(ml), mBand = packOf<NativeI, G>(mb), mHigh = packOf<NativeI, G>(mh),
            mNotch = packOf<NativeI, G>(mn), mAll = packOf<NativeI, G>(ma);
    runLanes<W, Stride, G>(src, dst, count, n, [&](const F& input) {
        const F h = dsp::svfStep(l, b, input, fc, d);
        return floatOf(bitsOf(keep(mLow, dsp::svfOutput<Filter::kSvfLow>(l, b, h))) |
                       bitsOf(keep(mBand, dsp::svfOutput<Filter::kSvfBand>(l, b, h))) |
                       bitsOf(keep(mHigh, dsp::svfOutput<Filter::kSvfHigh>(l, b, h))) |
                       bitsOf(keep(mNotch, dsp::svfOutput<Filter::kSvfNotch>(l, b, h))) |
                       bitsOf(keep(mAll, dsp::svfOutput<Filter::kSvfAll>(l, b, h))));
    });
    unpack(l, lv);
    unpack(b, bv);
    for (int32_t k = 0; k < count; ++k) {
        f[k]->low = lv[k];
        f[k]->band = bv[k];
    }
}

// The ladder of Filter, two steps per sample with the folding last stage; each lane low- or
// high-pass.
template <int W, int Stride>
void ladderLanes(Filter* const* f, const float* const* src, float* const* dst, int32_t count, int32_t n) {
    constexpr int G = W / kNativeLanes;
    using F = Pack<NativeF, G>;
    using I = Pack<NativeI, G>;
    float v0[W] = {}, v1[W] = {}, v2[W] = {}, v3[W] = {}, v4[W] = {}, kv[W] = {}, gv[W] = {}, fv[W] = {};
    int32_t hv[W] = {};
    for (int32_t k = 0; k < count; ++k) {
        v0[k] = f[k]->ladderIn;
        v1[k] = f[k]->ladderStage[0];
        v2[k] = f[k]->ladderStage[1];
        v3[k] = f[k]->ladderStage[2];
        v4[k] = f[k]->ladderStage[3];
        kv[k] = f[k]->ladderPole;
        gv[k] = f[k]->ladderGain;
        fv[k] = f[k]->ladderFeedback;
        hv[k] = (f[k]->mode & 7) == Filter::kLadderHigh ? -1 : 0;
    }
    F st[5] = {packOf<NativeF, G>(v0), packOf<NativeF, G>(v1), packOf<NativeF, G>(v2), packOf<NativeF, G>(v3),
               packOf<NativeF, G>(v4)};
    const F kp = packOf<NativeF, G>(kv), g = packOf<NativeF, G>(gv), fb = packOf<NativeF, G>(fv);
    const I high = packOf<NativeI, G>(hv);
    runLanes<W, Stride, G>(src, dst, count, n, [&](const F& v) {
        const F low = dsp::ladderStep(st, v, kp, g, fb);
        return select(high, v - low, low);
    });
    unpack(st[0], v0);
    unpack(st[1], v1);
    unpack(st[2], v2);
    unpack(st[3], v3);
    unpack(st[4], v4);
    for (int32_t k = 0; k < count; ++k) {
        f[k]->ladderIn = v0[k];
        f[k]->ladderStage[0] = v1[k];
        f[k]->ladderStage[1] = v2[k];
        f[k]->ladderStage[2] = v3[k];
        f[k]->ladderStage[3] = v4[k];
    }
}

// The DC filter of DcFilter, one lane per mono buffer or per side of a stereo one.
template <int W, int Stride>
void dcLanes(float* const* prevIn, float* const* prevOut, const float* const* src, float* const* dst, int32_t count,
             int32_t n, float coef) {
    constexpr int G = W / kNativeLanes;
    using F = Pack<NativeF, G>;
    float xv[W] = {}, yv[W] = {};
    for (int32_t k = 0; k < count; ++k) {
        xv[k] = *prevIn[k];
        yv[k] = *prevOut[k];
    }
    F x1 = packOf<NativeF, G>(xv), y1 = packOf<NativeF, G>(yv);
    const F c = broadcast<NativeF, G>(coef);
    runLanes<W, Stride, G>(src, dst, count, n, [&](const F& x) { return dsp::dcStep(x1, y1, x, c); });
    unpack(x1, xv);
    unpack(y1, yv);
    for (int32_t k = 0; k < count; ++k) {
        *prevIn[k] = xv[k];
        *prevOut[k] = yv[k];
    }
}

// The voices' DC filter and then their amplitude ramp: dst gets each filtered sample times the
// amplitude, which then moves on by its step.
template <int W>
void dcAmpLanes(float* const* prevIn, float* const* prevOut, float* const* amp, const float* step,
                const float* const* src, float* const* dst, int32_t count, int32_t n, float coef) {
    constexpr int G = W / kNativeLanes;
    using F = Pack<NativeF, G>;
    float xv[W] = {}, yv[W] = {}, av[W] = {}, sv[W] = {};
    for (int32_t k = 0; k < count; ++k) {
        xv[k] = *prevIn[k];
        yv[k] = *prevOut[k];
        av[k] = *amp[k];
        sv[k] = step[k];
    }
    F x1 = packOf<NativeF, G>(xv), y1 = packOf<NativeF, G>(yv), a = packOf<NativeF, G>(av);
    const F da = packOf<NativeF, G>(sv);
    const F c = broadcast<NativeF, G>(coef);
    runLanes<W, 1, G>(src, dst, count, n, [&](const F& x) {
        const F out = dsp::dcStep(x1, y1, x, c) * a;
        a = a + da;
        return out;
    });
    unpack(x1, xv);
    unpack(y1, yv);
    unpack(a, av);
    for (int32_t k = 0; k < count; ++k) {
        *prevIn[k] = xv[k];
        *prevOut[k] = yv[k];
        *amp[k] = av[k];
    }
}

// The noise oscillator of Oscillator: white noise through its state-variable filter, added into
// (or, with ring modulation, multiplied into) each lane's buffer.
template <int W>
void noiseLanes(Oscillator* const* o, float* const* buffer, int32_t count, int32_t n) {
    constexpr int G = W / kNativeLanes;
    using F = Pack<NativeF, G>;
    int32_t seedv[W] = {};
    float lowv[W] = {}, bandv[W] = {}, gv[W] = {}, frv[W] = {}, rv[W] = {};
    for (int32_t k = 0; k < count; ++k) {
        seedv[k] = static_cast<int32_t>(o[k]->noiseSeed);
        lowv[k] = o[k]->noiseLow;
        bandv[k] = o[k]->noiseBand;
        gv[k] = o[k]->gain;
        frv[k] = o[k]->noiseFreq;
        rv[k] = o[k]->noiseDamp;
    }
    Pack<NativeU, G> seed;
    for (int g = 0; g < G; ++g) __builtin_memcpy(&seed.v[g], seedv + g * kNativeLanes, sizeof(NativeU));
    F low = packOf<NativeF, G>(lowv), band = packOf<NativeF, G>(bandv);
    const F gain = packOf<NativeF, G>(gv), fr = packOf<NativeF, G>(frv), r = packOf<NativeF, G>(rv);
    LaneBlock<W> out;
    for (int32_t i0 = 0; i0 < n; i0 += kChunk) {
        const int32_t len = n - i0 < kChunk ? n - i0 : kChunk;
        for (int32_t i = 0; i < len; ++i) out.template store<G>(i, dsp::noiseStep(seed, low, band, fr, r, gain));
        for (int32_t k = 0; k < count; ++k) {
            float* d = buffer[k] + i0;
            if (o[k]->ringMod & 1) {
                for (int32_t i = 0; i < len; ++i) d[i] = d[i] * out.v[i][k];
            } else {
                for (int32_t i = 0; i < len; ++i) d[i] = d[i] + out.v[i][k];
            }
        }
    }
    for (int g = 0; g < G; ++g) __builtin_memcpy(seedv + g * kNativeLanes, &seed.v[g], sizeof(NativeU));
    unpack(low, lowv);
    unpack(band, bandv);
    for (int32_t k = 0; k < count; ++k) {
        o[k]->noiseSeed = static_cast<uint32_t>(seedv[k]);
        o[k]->noiseLow = lowv[k];
        o[k]->noiseBand = bandv[k];
    }
}

// The meters of Synth::meter, one lane per side of a stereo buffer: mode 0 holds the peak, decaying
// by 0.9999 per sample; otherwise the mean square of the n frames.
template <int W>
void meterLanes(const float* const* src, float* const* values, int32_t count, int32_t n, int32_t mode) {
    constexpr int G = W / kNativeLanes;
    using F = Pack<NativeF, G>;
    float vv[W] = {};
    if (mode == 0)
        for (int32_t k = 0; k < count; ++k) vv[k] = *values[k];
    F v = packOf<NativeF, G>(vv);
    const auto measure = [&](auto&& sample, int32_t len) {
        if (mode == 0)
            for (int32_t i = 0; i < len; ++i) dsp::meterPeakStep(v, sample(i));
        else
            for (int32_t i = 0; i < len; ++i) dsp::meterPowerStep(v, sample(i));
    };
    if (sidesInPairs(src, src, count)) {
        // Frames straight into the registers; lanes past count measure zeros.
        for (int32_t i0 = 0; i0 < n; i0 += kChunk) {
            const float* in[W / 2];
            for (int32_t k = 0; k < W / 2; ++k) in[k] = 2 * k < count ? src[2 * k] + 2 * i0 : kSilentFrames;
            measure([&](int32_t i) { return loadFrames<G>(in, i); }, n - i0 < kChunk ? n - i0 : kChunk);
        }
    } else {
        LaneBlock<W> in{};
        for (int32_t i0 = 0; i0 < n; i0 += kChunk) {
            const int32_t len = n - i0 < kChunk ? n - i0 : kChunk;
            gather<W, 2>(in, src, count, i0, len);
            measure([&](int32_t i) { return in.template load<G>(i); }, len);
        }
    }
    unpack(v, vv);
    for (int32_t k = 0; k < count; ++k) *values[k] = mode == 0 ? vv[k] : vv[k] / static_cast<float>(n);
}

// A position of the RMS ring from one below its length plus at most a chunk, which is shorter than
// the ring at every rate.
static_assert(kChunk < lengthAtRate(Compressor::kRmsLength, kMinRate));
Q3_LANE_INLINE int32_t ringIndex(int32_t at, int32_t length) { return at < length ? at : at - length; }

// The compressors of Compressor::render, one lane per side of each strip's buffer, each lane's level
// detector and smoothed gain in one pass. A linked detector runs in both lanes of its strip on the
// mean of the two sides, so that each lane has the level its side is given. The look-ahead lines
// and the RMS rings are read and written per strip, a chunk at a time, around the lanes' pass: a
// ring is longer than a chunk, so the values a chunk reads are the ones before it.
template <int W, bool Rms>
void compressorLanes(Compressor* const* c, StereoFrame* const* frames, int32_t count, int32_t n) {
    constexpr int G = W / kNativeLanes;
    using F = Pack<NativeF, G>;
    using I = Pack<NativeI, G>;
    const int32_t lanes = 2 * count;
    float peakv[W] = {}, sumv[W] = {}, gainv[W] = {}, invv[W] = {}, ratiov[W] = {}, attackv[W] = {},
          releasev[W] = {}, outv[W] = {}, decayv[W] = {}, scalev[W] = {};
    int32_t linkedv[W] = {}, rmsv[W] = {};
    int32_t linePos[W / 2], ringPos[W / 2];
    float* sides[W];
    for (int32_t r = 0; r < count; ++r) {
        const Compressor& k = *c[r];
        const bool linked = (k.mode & 2) == 0;
        for (int side = 0; side < 2; ++side) {
            const int32_t j = 2 * r + side;
            peakv[j] = side == 0 || linked ? k.peakL : k.peakR;
            sumv[j] = side == 0 || linked ? k.rmsSumL : k.rmsSumR;
            gainv[j] = side == 0 ? k.gainL : k.gainR;
            invv[j] = k.inverseThreshold;
            ratiov[j] = k.ratio;
            attackv[j] = k.attackCoef;
            releasev[j] = k.releaseCoef;
            outv[j] = k.outputGain;
            decayv[j] = k.peakDecay;
            scalev[j] = k.rmsScale;
            linkedv[j] = linked ? -1 : 0;
            rmsv[j] = k.mode & 1 ? -1 : 0;
            sides[j] = &frames[r][0].left + side;
        }
        linePos[r] = k.lookaheadPos;
        ringPos[r] = k.rmsPos;
    }
    F peak = packOf<NativeF, G>(peakv), sum = packOf<NativeF, G>(sumv), gain = packOf<NativeF, G>(gainv);
    const F inv = packOf<NativeF, G>(invv), ratio = packOf<NativeF, G>(ratiov),
            attack = packOf<NativeF, G>(attackv), release = packOf<NativeF, G>(releasev),
            outGain = packOf<NativeF, G>(outv), decay = packOf<NativeF, G>(decayv),
            scale = packOf<NativeF, G>(scalev);
    const I linked = packOf<NativeI, G>(linkedv), rms = packOf<NativeI, G>(rmsv);
    // Lanes past the strips' compute on zeros.
    LaneBlock<W> in{}, delayed{}, old{}, squares, out;
    for (int32_t i0 = 0; i0 < n; i0 += kChunk) {
        const int32_t len = n - i0 < kChunk ? n - i0 : kChunk;
        gather<W, 2>(in, sides, lanes, i0, len);
        for (int32_t r = 0; r < count; ++r) {
            Compressor& k = *c[r];
            // The delayed frames out of the look-ahead line, the new ones (over the threshold) in,
            // a stretch up to the line's end at a time: its positions are distinct, so reading it
            // whole before writing it is the frame-by-frame order. (A position past the end, left
            // by a shorter new look-ahead, is a stretch of one before the line starts over.)
            StereoFrame* line = k.lookaheadLine;
            const StereoFrame* x = frames[r] + i0;
            const float kinv = k.inverseThreshold;
            const int32_t last = k.lookahead;
            int32_t pos = linePos[r];
            for (int32_t i = 0; i < len;) {
                const int32_t toEnd = last + 1 - pos;
                const int32_t m = toEnd < 1 ? 1 : toEnd < len - i ? toEnd : len - i;
                for (int32_t j = 0; j < m; ++j)
                    __builtin_memcpy(&delayed.v[i + j][2 * r], &line[pos + j], sizeof(StereoFrame));
                for (int32_t j = 0; j < m; ++j) {
                    line[pos + j].left = x[i + j].left * kinv;
                    line[pos + j].right = x[i + j].right * kinv;
                }
                i += m;
                pos += m;
                if (pos > last) pos = 0;
            }
            linePos[r] = pos;
            if (Rms && (k.mode & 1)) {
                // The squares that leave the RMS window, per side or one for both.
                const float* ring = k.rmsRing;
                const int32_t p = ringPos[r], length = k.rmsLength;
                if (k.mode & 2) {
                    for (int32_t i = 0; i < len; ++i) {
                        const float* slot = &ring[2 * ringIndex(p + i, length)];
                        old.v[i][2 * r] = slot[0];
                        old.v[i][2 * r + 1] = slot[1];
                    }
                } else {
                    for (int32_t i = 0; i < len; ++i)
                        old.v[i][2 * r] = old.v[i][2 * r + 1] = ring[ringIndex(p + i, length)];
                }
            }
        }
        for (int32_t i = 0; i < len; ++i) {
            const F x = in.template load<G>(i);
            const F s = select(linked, dsp::sideMean(x, otherSides(x)), x);
            F level = dsp::peakLevel(peak, s, decay, inv);
            if constexpr (Rms) {
                squares.template store<G>(i, dsp::rmsSquare(sum, s, old.template load<G>(i)));
                level = select(rms, dsp::rmsLevel(sum, scale, inv), level);
            }
            out.template store<G>(i, delayed.template load<G>(i) * outGain * dsp::gainStep(gain, level, ratio, attack, release));
        }
        scatter<W, 2>(out, sides, lanes, i0, len);
        if constexpr (Rms) {
            for (int32_t r = 0; r < count; ++r) {
                Compressor& k = *c[r];
                if (!(k.mode & 1)) continue;
                float* ring = k.rmsRing;
                const int32_t p = ringPos[r], length = k.rmsLength;
                if (k.mode & 2) {
                    for (int32_t i = 0; i < len; ++i) {
                        float* slot = &ring[2 * ringIndex(p + i, length)];
                        slot[0] = squares.v[i][2 * r];
                        slot[1] = squares.v[i][2 * r + 1];
                    }
                } else {
                    for (int32_t i = 0; i < len; ++i) ring[ringIndex(p + i, length)] = squares.v[i][2 * r];
                }
                ringPos[r] = ringIndex(p + len, length);
            }
        }
    }
    unpack(peak, peakv);
    unpack(sum, sumv);
    unpack(gain, gainv);
    // Only the state the scalar detector of each mode writes.
    for (int32_t r = 0; r < count; ++r) {
        Compressor& k = *c[r];
        const bool split = (k.mode & 2) != 0;
        k.gainL = gainv[2 * r];
        k.gainR = gainv[2 * r + 1];
        k.lookaheadPos = linePos[r];
        if (k.mode & 1) {
            k.rmsSumL = sumv[2 * r];
            if (split) k.rmsSumR = sumv[2 * r + 1];
            k.rmsPos = ringPos[r];
        } else {
            k.peakL = peakv[2 * r];
            if (split) k.peakR = peakv[2 * r + 1];
        }
    }
}

// The bass boosts' biquads of BassBoost::render, one lane per side of each strip's buffer.
template <int W>
void bassBoostLanes(BassBoost* const* b, StereoFrame* const* frames, int32_t count, int32_t n) {
    constexpr int G = W / kNativeLanes;
    using F = Pack<NativeF, G>;
    float x1v[W] = {}, x2v[W] = {}, y1v[W] = {}, y2v[W] = {}, b0v[W] = {}, b1v[W] = {}, b2v[W] = {}, a1v[W] = {},
          a2v[W] = {};
    float* sides[W];
    for (int32_t r = 0; r < count; ++r) {
        const BassBoost& f = *b[r];
        const int32_t j = 2 * r;
        x1v[j] = f.x1L;
        x1v[j + 1] = f.x1R;
        x2v[j] = f.x2L;
        x2v[j + 1] = f.x2R;
        y1v[j] = f.y1L;
        y1v[j + 1] = f.y1R;
        y2v[j] = f.y2L;
        y2v[j + 1] = f.y2R;
        b0v[j] = b0v[j + 1] = f.b0;
        b1v[j] = b1v[j + 1] = f.b1;
        b2v[j] = b2v[j + 1] = f.b2;
        a1v[j] = a1v[j + 1] = f.a1;
        a2v[j] = a2v[j + 1] = f.a2;
        sides[j] = &frames[r][0].left;
        sides[j + 1] = &frames[r][0].right;
    }
    F x1 = packOf<NativeF, G>(x1v), x2 = packOf<NativeF, G>(x2v), y1 = packOf<NativeF, G>(y1v),
      y2 = packOf<NativeF, G>(y2v);
    const F b0 = packOf<NativeF, G>(b0v), b1 = packOf<NativeF, G>(b1v), b2 = packOf<NativeF, G>(b2v),
            a1 = packOf<NativeF, G>(a1v), a2 = packOf<NativeF, G>(a2v);
    runLanes<W, 2, G>(sides, sides, 2 * count, n,
                      [&](const F& in) { return dsp::biquadStep(x1, x2, y1, y2, in, b0, b1, b2, a1, a2); });
    unpack(x1, x1v);
    unpack(x2, x2v);
    unpack(y1, y1v);
    unpack(y2, y2v);
    for (int32_t r = 0; r < count; ++r) {
        BassBoost& f = *b[r];
        const int32_t j = 2 * r;
        f.x1L = x1v[j];
        f.x1R = x1v[j + 1];
        f.x2L = x2v[j];
        f.x2R = x2v[j + 1];
        f.y1L = y1v[j];
        f.y1R = y1v[j + 1];
        f.y2L = y2v[j];
        f.y2R = y2v[j + 1];
    }
}

// Calls call(std::integral_constant<int, w>) with the narrowest of W, W / 2, W / 4 ... (down to one
// register) that holds count lanes: lanes past count cost work and give nothing. Builds made for
// size keep the one width W.
template <int W, class Call>
Q3_LANE_INLINE void narrowest(int32_t count, Call&& call) {
#if defined(__OPTIMIZE_SIZE__)
    constexpr bool kNarrower = false;
#else
    constexpr bool kNarrower = W > kNativeLanes;
#endif
    if constexpr (kNarrower) {
        if (count <= W / 2) {
            narrowest<W / 2>(count, call);
            return;
        }
    }
    call(std::integral_constant<int, W>{});
}

template <int W>
void svfAny(Filter* const* f, const float* const* src, float* const* dst, int32_t stride, int32_t count, int32_t n) {
    narrowest<W>(count, [&](auto w) {
        if (stride == 2) svfLanes<decltype(w)::value, 2>(f, src, dst, count, n);
        else svfLanes<decltype(w)::value, 1>(f, src, dst, count, n);
    });
}

template <int W>
void ladderAny(Filter* const* f, const float* const* src, float* const* dst, int32_t stride, int32_t count,
               int32_t n) {
    narrowest<W>(count, [&](auto w) {
        if (stride == 2) ladderLanes<decltype(w)::value, 2>(f, src, dst, count, n);
        else ladderLanes<decltype(w)::value, 1>(f, src, dst, count, n);
    });
}

template <int W>
void dcAny(float* const* prevIn, float* const* prevOut, const float* const* src, float* const* dst, int32_t stride,
           int32_t count, int32_t n, float coef) {
    narrowest<W>(count, [&](auto w) {
        if (stride == 2) dcLanes<decltype(w)::value, 2>(prevIn, prevOut, src, dst, count, n, coef);
        else dcLanes<decltype(w)::value, 1>(prevIn, prevOut, src, dst, count, n, coef);
    });
}

template <int W>
void dcAmpAny(float* const* prevIn, float* const* prevOut, float* const* amp, const float* step,
              const float* const* src, float* const* dst, int32_t count, int32_t n, float coef) {
    narrowest<W>(count, [&](auto w) {
        dcAmpLanes<decltype(w)::value>(prevIn, prevOut, amp, step, src, dst, count, n, coef);
    });
}

template <int W>
void noiseAny(Oscillator* const* o, float* const* buffer, int32_t count, int32_t n) {
    narrowest<W>(count, [&](auto w) { noiseLanes<decltype(w)::value>(o, buffer, count, n); });
}

template <int W>
void meterAny(const float* const* src, float* const* values, int32_t count, int32_t n, int32_t mode) {
    narrowest<W>(count, [&](auto w) { meterLanes<decltype(w)::value>(src, values, count, n, mode); });
}

template <int W>
void compressorAny(Compressor* const* c, StereoFrame* const* frames, int32_t count, int32_t n) {
    bool rms = false;
    for (int32_t r = 0; r < count; ++r) rms = rms || (c[r]->mode & 1) != 0;
    // The RMS detectors' work only where a strip has one.
    narrowest<W>(2 * count, [&](auto w) {
        if (rms) compressorLanes<decltype(w)::value, true>(c, frames, count, n);
        else compressorLanes<decltype(w)::value, false>(c, frames, count, n);
    });
}

template <int W>
void bassBoostAny(BassBoost* const* b, StereoFrame* const* frames, int32_t count, int32_t n) {
    narrowest<W>(2 * count, [&](auto w) { bassBoostLanes<decltype(w)::value>(b, frames, count, n); });
}

// The table for this instruction set. The recursions are bound by the latency of their chains of
// operations, so more lanes than a register holds still pay: their registers run side by side.
constexpr LaneKernels kLaneKernelTable{svfAny<kSvfLanes>,
                                       ladderAny<kLadderLanes>,
                                       dcAny<kDcLanes>,
                                       dcAmpAny<kDcLanes>,
                                       noiseAny<kNoiseLanes>,
                                       meterAny<kDcLanes>,
                                       oscillatorKernel,
                                       compressorAny<kStripLanes>,
                                       bassBoostAny<kStripLanes>,
                                       kSvfLanes,
                                       kLadderLanes,
                                       kDcLanes,
                                       kNoiseLanes,
                                       kStripLanes / 2,
                                       Q3_LANE_TABLE_NAME};

#undef Q3_LANE_INLINE

}  // namespace
}  // namespace q3
