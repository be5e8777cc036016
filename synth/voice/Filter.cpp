#include "synth/voice/Filter.h"

#include <algorithm>
#include <cmath>
#include <type_traits>

#include "base/Numeric.h"
#include "synth/BuildFeatures.h"
#include "synth/DspSteps.h"
#include "synth/PatchLayout.h"

namespace q3 {

// The state block holding every unit is zeroed with memset and copied as bytes.
static_assert(std::is_trivially_copyable_v<Filter>);

namespace {

using Handler = void (*)(Filter&, const float*, float*, int32_t);

void renderPass(Filter& f, const float* src, float* dst, int32_t n) {
    if (src == dst) return;
    const int32_t s = f.stride;
    for (int32_t i = 0; i < n; ++i) dst[i * s] = src[i * s];
}

// State-variable filter, two passes per sample on the same input; Out picks the output.
template <int Out>
void renderSvf(Filter& f, const float* src, float* dst, int32_t n) {
    float l = f.low, b = f.band;
    const float fc = f.cutoff, d = f.damping;
    const int32_t s = f.stride;
    for (int32_t i = 0; i < n; ++i) {
        const float h = dsp::svfStep(l, b, src[i * s], fc, d);
        dst[i * s] = dsp::svfOutput<Out>(l, b, h);
    }
    f.low = l;
    f.band = b;
}

// Ladder, two steps per sample on the same input; HighPass outputs the input minus the low-pass.
template <bool HighPass>
void renderLadder(Filter& f, const float* src, float* dst, int32_t n) {
    float st[5] = {f.ladderIn, f.ladderStage[0], f.ladderStage[1], f.ladderStage[2], f.ladderStage[3]};
    const float k = f.ladderPole, g = f.ladderGain, fb = f.ladderFeedback;
    const int32_t s = f.stride;
    for (int32_t i = 0; i < n; ++i) {
        const float v = src[i * s];
        const float low = dsp::ladderStep(st, v, k, g, fb);
        dst[i * s] = HighPass ? v - low : low;
    }
    f.ladderIn = st[0];
    f.ladderStage[0] = st[1];
    f.ladderStage[1] = st[2];
    f.ladderStage[2] = st[3];
    f.ladderStage[3] = st[4];
}

// A player built for its song keeps only the modes the song reaches (synth/BuildFeatures.h).
constexpr Handler kept(int mode, Handler fn) { return features::filterMode(mode) ? fn : renderPass; }
constexpr Handler kHandlers[Filter::kModeCount] = {
    renderPass,
    kept(1, renderSvf<Filter::kSvfLow>),
    kept(2, renderSvf<Filter::kSvfBand>),
    kept(3, renderSvf<Filter::kSvfHigh>),
    kept(4, renderSvf<Filter::kSvfNotch>),
    kept(5, renderSvf<Filter::kSvfAll>),
    kept(6, renderLadder<false>),
    kept(7, renderLadder<true>),
};

}  // namespace

void Filter::init() {
    low = 0;
    band = 0;
    ladderIn = 0;
    for (float& st : ladderStage) st = 0;
    stride = 1;
}

void Filter::set(const float* params, const RateConstants& rc) {
    set(params[block::kFilterMode], params[block::kFilterCutoff], params[block::kFilterResonance], rc);
}

void Filter::set(float modeParam, float cutoffParam, float resonanceParam, const RateConstants& rc) {
    mode = toInt32(modeParam);
    // Below 44.1 kHz rateScale would lift F0 past 1, where both recursions lose stability; 1 is
    // what the top cutoff reaches at 44.1 kHz, so the cap changes nothing at that rate or above.
    const float f0 = std::min(expMap10(cutoffParam * kParamScale) * rc.rateScale, 1.0f);
    const float r = resonanceParam * kParamScale;
    if (!features::kLadder || modeIndex(mode) < kLadderLow) {
        damping = 1.0f - r;
        cutoff = f0;
        return;
    }
    const float x = f0 * 0.5f * 0.5f;
    const float g = x + (1.0f - x) * x * 0.800000011920929f;
    ladderGain = g;
    ladderPole = -((g + g) - 1.0f);
    const float rest = 1.0f - x;
    const float q = rest * (5.599999904632568f * (rest * rest) + x);
    float fb = r * (1.0f + q * 0.5f);
    fb = fb + fb;
    ladderFeedback = fb + fb;
}

void Filter::render(const float* src, float* dst, int32_t n) { kHandlers[modeIndex(mode)](*this, src, dst, n); }

}  // namespace q3
