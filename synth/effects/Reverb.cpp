#include "synth/effects/Reverb.h"

#include <algorithm>
#include <cstddef>
#include <cstring>

#include "base/Numeric.h"
#include "synth/PatchLayout.h"
#include "synth/effects/UnderflowWatch.h"

namespace q3 {

namespace {

// Base feedback gains of combs 0-3 and allpasses 0-1, raised to a power by the time parameter.
constexpr float kBaseGains[6] = {0.9663845896720886f, 0.9581863880157471f, 0.9537839293479919f,
                                 0.9509331583976746f, 0.9942600727081299f, 0.9980447292327881f};

constexpr int32_t kOffsetCombLeft[4] = {0, 1309, 2944, 4755};
constexpr int32_t kOffsetAllpassLeft[2] = {6681, 6901};
constexpr int32_t kOffsetCombRight[4] = {6975, 8302, 9933, 11766};
constexpr int32_t kOffsetAllpassRight[2] = {13667, 13872};
static_assert(kOffsetAllpassRight[1] + Reverb::kAllpassLengthRight[1] == Reverb::kMemorySize);

// One comb: read the line, feed back with the input, low-pass, write the low-passed value back.
// Sign is +1 for combs 0 and 2 and -1 for combs 1 and 3 (their input is subtracted).
template <int Sign>
inline float comb(UnderflowWatch& watch, float* line, int32_t length, int32_t& pos, float& state, float gain,
                  float damping, float x) {
    const float d = line[pos];
    const float v = Sign > 0 ? watch.mul(gain, d) + x : watch.mul(gain, d) - x;
    state = state + watch.mul(damping, v - state);
    line[pos] = state;
    if (++pos == length) pos = 0;
    return state;
}

inline float allpass(UnderflowWatch& watch, float* line, int32_t length, int32_t& pos, float gain, float in) {
    const float d = line[pos];
    const float v = in + watch.mul(gain, d);
    line[pos] = v;
    if (++pos == length) pos = 0;
    return d - watch.mul(gain, v);
}

// One side over the whole block; the sides share only the input, so running them one after the
// other gives the same results as interleaving them sample by sample.
template <int Side>
void renderSide(Reverb& r, UnderflowWatch& watch, const float* input, StereoFrame* output, int32_t n) {
    constexpr const int32_t* combLength = Side == 0 ? Reverb::kCombLengthLeft : Reverb::kCombLengthRight;
    constexpr const int32_t* allpassLength = Side == 0 ? Reverb::kAllpassLengthLeft : Reverb::kAllpassLengthRight;
    constexpr const int32_t* combOffset = Side == 0 ? kOffsetCombLeft : kOffsetCombRight;
    constexpr const int32_t* allpassOffset = Side == 0 ? kOffsetAllpassLeft : kOffsetAllpassRight;
    int32_t* combPosStore = Side == 0 ? r.combPosLeft : r.combPosRight;
    int32_t* allpassPosStore = Side == 0 ? r.allpassPosLeft : r.allpassPosRight;
    float* combStateStore = Side == 0 ? r.combStateLeft : r.combStateRight;
    float& highPassStore = Side == 0 ? r.highPassLeft : r.highPassRight;
    float* out = &output[0].left + Side;

    float* c0 = r.memory + combOffset[0];
    float* c1 = r.memory + combOffset[1];
    float* c2 = r.memory + combOffset[2];
    float* c3 = r.memory + combOffset[3];
    float* a0 = r.memory + allpassOffset[0];
    float* a1 = r.memory + allpassOffset[1];
    int32_t p0 = combPosStore[0], p1 = combPosStore[1], p2 = combPosStore[2], p3 = combPosStore[3];
    int32_t q0 = allpassPosStore[0], q1 = allpassPosStore[1];
    float s0 = combStateStore[0], s1 = combStateStore[1], s2 = combStateStore[2], s3 = combStateStore[3];
    float hp = highPassStore;
    const float g0 = r.gains[0], g1 = r.gains[1], g2 = r.gains[2], g3 = r.gains[3];
    const float g4 = r.gains[4], g5 = r.gains[5];
    const float inputGain = r.inputGain, damping = r.damping, lowCut = r.lowCut;

    for (int32_t i = 0; i < n; ++i) {
        const float x = watch.mul(input[i], inputGain) + denormalBias;
        comb<+1>(watch, c0, combLength[0], p0, s0, g0, damping, x);
        comb<-1>(watch, c1, combLength[1], p1, s1, g1, damping, x);
        comb<+1>(watch, c2, combLength[2], p2, s2, g2, damping, x);
        comb<-1>(watch, c3, combLength[3], p3, s3, g3, damping, x);
        float acc = s0 + s1 + s2 + s3;
        acc = allpass(watch, a0, allpassLength[0], q0, g4, acc);
        acc = allpass(watch, a1, allpassLength[1], q1, g5, acc);
        hp = hp + watch.mul(lowCut, acc - hp);
        out[2 * i] += acc - hp;
    }

    combPosStore[0] = p0, combPosStore[1] = p1, combPosStore[2] = p2, combPosStore[3] = p3;
    allpassPosStore[0] = q0, allpassPosStore[1] = q1;
    combStateStore[0] = s0, combStateStore[1] = s1, combStateStore[2] = s2, combStateStore[3] = s3;
    highPassStore = hp;
}

}  // namespace

void Reverb::init() { std::memset(static_cast<void*>(this), 0, sizeof(Reverb)); }

void Reverb::clear() {
    constexpr size_t start = offsetof(Reverb, combPosLeft);
    std::memset(reinterpret_cast<char*>(this) + start, 0, sizeof(Reverb) - start);
}

void Reverb::set(const float* p, const RateConstants& rc) {
    const float q = 64.0f / (p[block::kReverbTime] + 1.0f);
    const float e = q * q * rc.rateScale;
    for (int k = 0; k < 6; ++k) gains[k] = power(kBaseGains[k], e);
    // Below 44.1 kHz rateScale lifts both one-pole coefficients past 1, and past 2 (from about
    // 22 kHz down) the recursions diverge; 1 (the input passes straight through) is above anything
    // they reach at 44.1 kHz and above, so the cap changes nothing there.
    damping = std::min(p[block::kReverbHighCut] * kParamScale * rc.rateScale, 1.0f);
    const float c = p[block::kReverbLowCut] * kParamScale;
    const float c2 = c * c;
    lowCut = std::min(c2 * c2 * rc.rateScale, 1.0f);
    inputGain = p[block::kReverbVolume] * kParamScale;
}

bool Reverb::render(const float* input, StereoFrame* output, int32_t count) {
    // A block in which a product underflowed clears the unit after it.
    UnderflowWatch watch;
    watch.clear();
    renderSide<0>(*this, watch, input, output, count);
    renderSide<1>(*this, watch, input, output, count);
    if (!watch.raised()) return false;
    clear();
    return true;
}

}  // namespace q3
