#include "synth/effects/Reverb.h"

#include <algorithm>
#include <cstddef>
#include <cstring>

#include "base/Numeric.h"
#include "synth/PatchLayout.h"
#include "synth/effects/UnderflowWatch.h"

// The lane path needs SSE2; the builds of the reference path alone (the players, the web module)
// and the builds without SSE2 run the scalar comb and all-pass loops.
#if defined(__SSE2__) && !defined(Q3_REFERENCE_PATH_ONLY)
#define Q3_REVERB_LANES 1
#include <emmintrin.h>
#endif

namespace q3 {

namespace {

// Base feedback gains of combs 0-3 and allpasses 0-1, raised to a power by the time parameter.
constexpr float kBaseGains[6] = {0.9663845896720886f, 0.9581863880157471f, 0.9537839293479919f,
                                 0.9509331583976746f, 0.9942600727081299f, 0.9980447292327881f};

static_assert(ReverbLengths::memoryAt(kBaseRate) == 13949);
// The lanes read and write four steps of a line at once: every line must be at least that long.
static_assert(lengthAtRate(ReverbLengths::kAllpassLeft[1], kMinRate) >= 4);

// The reverb's steps, written once over one sample (float; the products go through the underflow
// watch, which keeps the flag in software where the machine has none) and over four lanes (SSE
// registers, whose products raise the hardware flag themselves).
// The input of the combs: the send times the input gain, biased.
template <class T, class Products>
inline T combInput(Products& m, T send, T inputGain) {
    return m.mul(send, inputGain) + denormalBias;
}

// A comb's line value d fed back with the input x: added (Sign +1, combs 0 and 2) or subtracted
// (Sign -1, combs 1 and 3).
template <int Sign, class T, class Products>
inline T combFeed(Products& m, T gain, T d, T x) {
    return Sign > 0 ? m.mul(gain, d) + x : m.mul(gain, d) - x;
}

// The comb's low-pass on the fed-back value; its state is what the line gets back.
template <class T, class Products>
inline T combDamp(Products& m, T& state, T damping, T v) {
    state = state + m.mul(damping, v - state);
    return state;
}

// An allpass: the value v written to its line from the input and the line's d, and the output.
template <class T, class Products>
inline T allpassWrite(Products& m, T gain, T d, T in) {
    return in + m.mul(gain, d);
}

template <class T, class Products>
inline T allpassOut(Products& m, T gain, T d, T v) {
    return d - m.mul(gain, v);
}

// The output high-pass: the input less its one-pole low-pass.
template <class T, class Products>
inline T highPass(Products& m, T& hp, T lowCut, T acc) {
    hp = hp + m.mul(lowCut, acc - hp);
    return acc - hp;
}

// One comb: read the line, feed back with the input, low-pass, write the low-passed value back.
template <int Sign>
inline float comb(UnderflowWatch& watch, float* line, int32_t length, int32_t& pos, float& state, float gain,
                  float damping, float x) {
    line[pos] = combDamp(watch, state, damping, combFeed<Sign>(watch, gain, line[pos], x));
    if (++pos == length) pos = 0;
    return state;
}

inline float allpass(UnderflowWatch& watch, float* line, int32_t length, int32_t& pos, float gain, float in) {
    const float d = line[pos];
    const float v = allpassWrite(watch, gain, d, in);
    line[pos] = v;
    if (++pos == length) pos = 0;
    return allpassOut(watch, gain, d, v);
}

// One side over the whole block; the sides share only the input, so running them one after the
// other gives the same results as interleaving them sample by sample.
template <int Side>
void renderSide(Reverb& r, UnderflowWatch& watch, const float* input, StereoFrame* output, int32_t n) {
    const int32_t* length = r.lineLength[Side];
    const int32_t* start = r.lineStart[Side];
    int32_t* combPosStore = Side == 0 ? r.combPosLeft : r.combPosRight;
    int32_t* allpassPosStore = Side == 0 ? r.allpassPosLeft : r.allpassPosRight;
    float* combStateStore = Side == 0 ? r.combStateLeft : r.combStateRight;
    float& highPassStore = Side == 0 ? r.highPassLeft : r.highPassRight;
    float* out = &output[0].left + Side;

    float* c0 = r.memory + start[0];
    float* c1 = r.memory + start[1];
    float* c2 = r.memory + start[2];
    float* c3 = r.memory + start[3];
    float* a0 = r.memory + start[4];
    float* a1 = r.memory + start[5];
    const int32_t l0 = length[0], l1 = length[1], l2 = length[2], l3 = length[3], l4 = length[4], l5 = length[5];
    int32_t p0 = combPosStore[0], p1 = combPosStore[1], p2 = combPosStore[2], p3 = combPosStore[3];
    int32_t q0 = allpassPosStore[0], q1 = allpassPosStore[1];
    float s0 = combStateStore[0], s1 = combStateStore[1], s2 = combStateStore[2], s3 = combStateStore[3];
    float hp = highPassStore;
    const float g0 = r.gains[0], g1 = r.gains[1], g2 = r.gains[2], g3 = r.gains[3];
    const float g4 = r.gains[4], g5 = r.gains[5];
    const float inputGain = r.inputGain, damping = r.damping, lowCut = r.lowCut;

    for (int32_t i = 0; i < n; ++i) {
        const float x = combInput(watch, input[i], inputGain);
        comb<+1>(watch, c0, l0, p0, s0, g0, damping, x);
        comb<-1>(watch, c1, l1, p1, s1, g1, damping, x);
        comb<+1>(watch, c2, l2, p2, s2, g2, damping, x);
        comb<-1>(watch, c3, l3, p3, s3, g3, damping, x);
        float acc = s0 + s1 + s2 + s3;
        acc = allpass(watch, a0, l4, q0, g4, acc);
        acc = allpass(watch, a1, l5, q1, g5, acc);
        out[2 * i] += highPass(watch, hp, lowCut, acc);
    }

    combPosStore[0] = p0, combPosStore[1] = p1, combPosStore[2] = p2, combPosStore[3] = p3;
    allpassPosStore[0] = q0, allpassPosStore[1] = q1;
    combStateStore[0] = s0, combStateStore[1] = s1, combStateStore[2] = s2, combStateStore[3] = s3;
    highPassStore = hp;
}

#if defined(Q3_REVERB_LANES)
// The lane path: the block goes in groups of four time steps. Every comb reads the four samples of
// its line that the group reads and writes (a line holds four steps or more, so none of them was
// written in this group), the feedback products run across time, and only the damping recursion
// runs step by step, the four combs of a side in the four lanes (a transpose between the two
// layouts). The allpasses run across time too: a group reads four positions and writes the same
// four, and a value written is read again only `length` (13 or more at the lowest rate) steps
// later, in a later group.
// The high-passes of both sides run in one register, [left right left right]: the upper pair
// repeats the lower pair's products, which raise the same flags. Every lane does the reference
// path's operations in its order (the input's product, which the reference makes once per side,
// is made once for both: the same operands raise the same flag); lanes past the block's end hold
// zeros and only ever compute zeros, so they never raise the underflow flag.

// The lanes' products: plain, the hardware flag records an underflow.
struct LaneProducts {
    static __m128 mul(__m128 a, __m128 b) { return a * b; }
};

// `count` (1-4) samples of a line from pos on, wrapping at length; the lanes past count are 0.
// Without Wrap, four samples that the caller knows do not reach the line's end.
template <bool Wrap>
inline __m128 loadLine(const float* line, int32_t length, int32_t pos, int32_t count) {
    if (!Wrap || (count == 4 && pos <= length - 4)) return _mm_loadu_ps(line + pos);
    alignas(16) float t[4] = {0.0f, 0.0f, 0.0f, 0.0f};
    for (int32_t j = 0; j < count; ++j) t[j] = line[pos + j < length ? pos + j : pos + j - length];
    return _mm_load_ps(t);
}

// Writes the first count lanes to the line from pos on, wrapping at length; returns the position
// after them. Without Wrap, four lanes that do not reach the line's end, and the position may
// become length.
template <bool Wrap>
inline int32_t storeLine(float* line, int32_t length, int32_t pos, int32_t count, __m128 v) {
    if (!Wrap) {
        _mm_storeu_ps(line + pos, v);
        return pos + 4;
    }
    if (count == 4 && pos <= length - 4) {
        _mm_storeu_ps(line + pos, v);
    } else {
        alignas(16) float t[4];
        _mm_store_ps(t, v);
        for (int32_t j = 0; j < count; ++j) line[pos + j < length ? pos + j : pos + j - length] = t[j];
    }
    pos += count;
    return pos >= length ? pos - length : pos;
}

// One side's combs and allpasses, held in registers over the block.
template <int Side>
struct SideLanes {
    float* c0;  // the lines, combs then allpasses
    float* c1;
    float* c2;
    float* c3;
    float* a0;
    float* a1;
    int32_t l0, l1, l2, l3, l4, l5;  // their lengths
    int32_t p0, p1, p2, p3, q0, q1;
    __m128 state;  // comb k's state in lane k
    __m128 g0, g1, g2, g3, g4, g5, damping;

    explicit SideLanes(Reverb& r) {
        const int32_t* start = r.lineStart[Side];
        const int32_t* length = r.lineLength[Side];
        c0 = r.memory + start[0], c1 = r.memory + start[1], c2 = r.memory + start[2], c3 = r.memory + start[3];
        a0 = r.memory + start[4], a1 = r.memory + start[5];
        l0 = length[0], l1 = length[1], l2 = length[2], l3 = length[3], l4 = length[4], l5 = length[5];
        const int32_t* p = Side == 0 ? r.combPosLeft : r.combPosRight;
        const int32_t* q = Side == 0 ? r.allpassPosLeft : r.allpassPosRight;
        p0 = p[0], p1 = p[1], p2 = p[2], p3 = p[3], q0 = q[0], q1 = q[1];
        state = _mm_loadu_ps(Side == 0 ? r.combStateLeft : r.combStateRight);
        g0 = _mm_set1_ps(r.gains[0]), g1 = _mm_set1_ps(r.gains[1]), g2 = _mm_set1_ps(r.gains[2]);
        g3 = _mm_set1_ps(r.gains[3]), g4 = _mm_set1_ps(r.gains[4]), g5 = _mm_set1_ps(r.gains[5]);
        damping = _mm_set1_ps(r.damping);
    }

    void store(Reverb& r) const {
        int32_t* p = Side == 0 ? r.combPosLeft : r.combPosRight;
        int32_t* q = Side == 0 ? r.allpassPosLeft : r.allpassPosRight;
        p[0] = p0, p[1] = p1, p[2] = p2, p[3] = p3, q[0] = q0, q[1] = q1;
        _mm_storeu_ps(Side == 0 ? r.combStateLeft : r.combStateRight, state);
    }

    // Steps to the first line's end: the straight groups fit in them.
    int32_t room() const {
        return std::min({l0 - p0, l1 - p1, l2 - p2, l3 - p3, l4 - q0, l5 - q1});
    }

    // After straight groups: a position at its line's end goes back to 0.
    void wrap() {
        auto at = [](int32_t& pos, int32_t length) { pos = pos == length ? 0 : pos; };
        at(p0, l0), at(p1, l1), at(p2, l2), at(p3, l3);
        at(q0, l4), at(q1, l5);
    }

    // count (1-4) time steps with comb inputs x; returns the allpasses' outputs, 0 past count.
    // Without Wrap, four steps that reach no line's end.
    template <bool Wrap>
    inline __m128 group(__m128 x, int32_t count) {
        // Comb k's fed-back values across time.
        LaneProducts m;
        __m128 v0 = combFeed<+1>(m, g0, loadLine<Wrap>(c0, l0, p0, count), x);
        __m128 v1 = combFeed<-1>(m, g1, loadLine<Wrap>(c1, l1, p1, count), x);
        __m128 v2 = combFeed<+1>(m, g2, loadLine<Wrap>(c2, l2, p2, count), x);
        __m128 v3 = combFeed<-1>(m, g3, loadLine<Wrap>(c3, l3, p3, count), x);
        // v_j: time step j, comb k in lane k. The recursion, step by step; steps past count are 0.
        _MM_TRANSPOSE4_PS(v0, v1, v2, v3);
        const __m128 zero = _mm_setzero_ps();
        v0 = combDamp(m, state, damping, v0);
        v1 = count > 1 ? combDamp(m, state, damping, v1) : zero;
        v2 = count > 2 ? combDamp(m, state, damping, v2) : zero;
        v3 = count > 3 ? combDamp(m, state, damping, v3) : zero;
        // Back to comb k's states across time: written to the lines and summed in comb order.
        _MM_TRANSPOSE4_PS(v0, v1, v2, v3);
        p0 = storeLine<Wrap>(c0, l0, p0, count, v0);
        p1 = storeLine<Wrap>(c1, l1, p1, count, v1);
        p2 = storeLine<Wrap>(c2, l2, p2, count, v2);
        p3 = storeLine<Wrap>(c3, l3, p3, count, v3);
        __m128 acc = _mm_add_ps(_mm_add_ps(_mm_add_ps(v0, v1), v2), v3);
        acc = allpass<Wrap>(a0, l4, q0, g4, acc, count);
        return allpass<Wrap>(a1, l5, q1, g5, acc, count);
    }

    template <bool Wrap>
    static inline __m128 allpass(float* line, int32_t length, int32_t& pos, __m128 gain, __m128 in, int32_t count) {
        LaneProducts m;
        const __m128 d = loadLine<Wrap>(line, length, pos, count);
        const __m128 v = allpassWrite(m, gain, d, in);
        pos = storeLine<Wrap>(line, length, pos, count, v);
        return allpassOut(m, gain, d, v);
    }
};

// One high-pass step on [left right left right]; returns acc - hp, which goes to the output.
inline __m128 highPassStep(__m128& hp, __m128 lowCut, __m128 acc) {
    LaneProducts m;
    return highPass(m, hp, lowCut, acc);
}

// count (1-4) time steps from frame `at` on: both sides, then the high-passes into the output.
template <bool Wrap>
inline void renderGroup(SideLanes<0>& left, SideLanes<1>& right, __m128& hp, __m128 lowCut, __m128 inputGain,
                        const float* input, StereoFrame* output, int32_t at, int32_t count) {
    __m128 in;
    if (count == 4) {
        in = _mm_loadu_ps(input + at);
    } else {
        alignas(16) float t[4] = {0.0f, 0.0f, 0.0f, 0.0f};
        for (int32_t j = 0; j < count; ++j) t[j] = input[at + j];
        in = _mm_load_ps(t);
    }
    LaneProducts m;
    const __m128 x = combInput(m, in, inputGain);
    const __m128 yl = left.template group<Wrap>(x, count);
    const __m128 yr = right.template group<Wrap>(x, count);
    const __m128 p01 = _mm_unpacklo_ps(yl, yr);  // l0 r0 l1 r1
    const __m128 p23 = _mm_unpackhi_ps(yl, yr);  // l2 r2 l3 r3
    float* out = &output[at].left;
    const __m128 e0 = highPassStep(hp, lowCut, _mm_shuffle_ps(p01, p01, _MM_SHUFFLE(1, 0, 1, 0)));
    if (count == 1) {
        const __m128 o = _mm_loadl_pi(_mm_setzero_ps(), reinterpret_cast<const __m64*>(out));
        _mm_storel_pi(reinterpret_cast<__m64*>(out), _mm_add_ps(o, e0));
        return;
    }
    const __m128 e1 = highPassStep(hp, lowCut, _mm_shuffle_ps(p01, p01, _MM_SHUFFLE(3, 2, 3, 2)));
    _mm_storeu_ps(out, _mm_add_ps(_mm_loadu_ps(out), _mm_movelh_ps(e0, e1)));
    if (count == 2) return;
    const __m128 e2 = highPassStep(hp, lowCut, _mm_shuffle_ps(p23, p23, _MM_SHUFFLE(1, 0, 1, 0)));
    if (count == 3) {
        const __m128 o = _mm_loadl_pi(_mm_setzero_ps(), reinterpret_cast<const __m64*>(out + 4));
        _mm_storel_pi(reinterpret_cast<__m64*>(out + 4), _mm_add_ps(o, e2));
        return;
    }
    const __m128 e3 = highPassStep(hp, lowCut, _mm_shuffle_ps(p23, p23, _MM_SHUFFLE(3, 2, 3, 2)));
    _mm_storeu_ps(out + 4, _mm_add_ps(_mm_loadu_ps(out + 4), _mm_movelh_ps(e2, e3)));
}

void renderLanes(Reverb& r, const float* input, StereoFrame* output, int32_t n) {
    SideLanes<0> left(r);
    SideLanes<1> right(r);
    __m128 hp = _mm_setr_ps(r.highPassLeft, r.highPassRight, r.highPassLeft, r.highPassRight);
    const __m128 lowCut = _mm_set1_ps(r.lowCut);
    const __m128 inputGain = _mm_set1_ps(r.inputGain);
    for (int32_t at = 0; at < n;) {
        // Straight groups while no line reaches its end; then one group that wraps a line or ends
        // the block.
        const int32_t room = std::min({n - at, left.room(), right.room()});
        if (room >= 4) {
            for (const int32_t end = at + (room & ~3); at < end; at += 4)
                renderGroup<false>(left, right, hp, lowCut, inputGain, input, output, at, 4);
            left.wrap();
            right.wrap();
        } else {
            const int32_t count = std::min(4, n - at);
            renderGroup<true>(left, right, hp, lowCut, inputGain, input, output, at, count);
            at += count;
        }
    }
    left.store(r);
    right.store(r);
    alignas(16) float h[4];
    _mm_store_ps(h, hp);
    r.highPassLeft = h[0];
    r.highPassRight = h[1];
}
#endif

}  // namespace

void Reverb::init(const RateConstants& rc) {
    std::memset(static_cast<void*>(this), 0, sizeof(Reverb));
    int32_t at = 0;
    for (int side = 0; side < 2; ++side) {
        for (int k = 0; k < 6; ++k) {
            lineLength[side][k] = lengthAtRate(ReverbLengths::atBase(side, k), rc.rate);
            lineStart[side][k] = at;
            at += lineLength[side][k];
        }
    }
}

void Reverb::clear() {
    constexpr size_t start = offsetof(Reverb, combPosLeft);
    std::memset(reinterpret_cast<char*>(this) + start, 0, sizeof(Reverb) - start);
}

void Reverb::set(const float* p, const RateConstants& rc) {
    // The gains are those of a loop: a line k's pass takes as long at every rate, so its gain is the
    // same, up to the rounding of the length (both sides' lines k share the gain: by their sum).
    // The ratio is exactly 1 at kBaseRate.
    const float q = 64.0f / (p[block::kReverbTime] + 1.0f);
    for (int k = 0; k < 6; ++k) {
        const int32_t atBase = ReverbLengths::atBase(0, k) + ReverbLengths::atBase(1, k);
        const int32_t atRate = lineLength[0][k] + lineLength[1][k];
        const float loop = static_cast<float>(static_cast<double>(atRate) * kBaseRate /
                                              (static_cast<double>(atBase) * rc.rate));
        gains[k] = power(kBaseGains[k], q * q * loop);
    }
    // The two one-pole coefficients are defined at 44.1 kHz, capped at 1 (the input passes
    // straight through; parameter byte 128), and moved to the rate so that the filters keep their
    // time constants, and so their cutoffs (exactly the defined values at 44.1 kHz).
    damping = rc.smoothing(std::min(p[block::kReverbHighCut] * kParamScale, 1.0f));
    const float c = p[block::kReverbLowCut] * kParamScale;
    const float c2 = c * c;
    lowCut = rc.smoothing(std::min(c2 * c2, 1.0f));
    inputGain = p[block::kReverbVolume] * kParamScale;
}

bool Reverb::render(const float* input, StereoFrame* output, int32_t count) {
#if defined(Q3_REVERB_LANES)
    // A block in which a product underflowed clears the unit after it.
    UnderflowWatch watch;
    watch.clear();
    renderLanes(*this, input, output, count);
    if (!watch.raised()) return false;
    clear();
    return true;
#else
    return renderReference(input, output, count);
#endif
}

bool Reverb::renderReference(const float* input, StereoFrame* output, int32_t count) {
    UnderflowWatch watch;
    watch.clear();
    renderSide<0>(*this, watch, input, output, count);
    renderSide<1>(*this, watch, input, output, count);
    if (!watch.raised()) return false;
    clear();
    return true;
}

}  // namespace q3
