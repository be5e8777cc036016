#include "synth/effects/Compressor.h"

#include <cmath>
#include <cstring>

#include "base/Numeric.h"
#include "synth/PatchLayout.h"

namespace q3 {

namespace {

constexpr int32_t kRmsMask = Compressor::kRmsLength - 1;

// The running sum of squares can drift a few rounding steps below zero once a loud passage has
// left the window; its root is taken as 0 then instead of NaN.
inline float rootOfSum(float sum) { return std::sqrt(sum > 0.0f ? sum : 0.0f); }

void detectLinkedPeak(Compressor& c, const StereoFrame* in, int32_t n, float* level) {
    float peak = c.peakL;
    const float inv = c.inverseThreshold;
    for (int32_t i = 0; i < n; ++i) {
        const float s = (in[i].left + in[i].right) * 0.5f;
        const float held = peak * Compressor::kPeakDecay + denormalBias;
        const float a = std::fabs(s);
        peak = a > held ? a : held;
        level[2 * i] = level[2 * i + 1] = peak * inv;
    }
    c.peakL = peak;
}

void detectLinkedRms(Compressor& c, const StereoFrame* in, int32_t n, float* level) {
    float sum = c.rmsSumL;
    int32_t pos = c.rmsPos;
    const float inv = c.inverseThreshold;
    for (int32_t i = 0; i < n; ++i) {
        const float s = (in[i].left + in[i].right) * 0.5f + denormalBias;
        const float sq = s * s;
        sum = sum - c.rmsRing[pos] + sq;
        c.rmsRing[pos] = sq;
        level[2 * i] = level[2 * i + 1] = rootOfSum(sum) * Compressor::kRmsScale * inv;
        pos = (pos + 1) & kRmsMask;
    }
    c.rmsSumL = sum;
    c.rmsPos = pos;
}

void detectSplitPeak(Compressor& c, const StereoFrame* in, int32_t n, float* level) {
    float peakL = c.peakL, peakR = c.peakR;
    const float inv = c.inverseThreshold;
    for (int32_t i = 0; i < n; ++i) {
        const float heldL = peakL * Compressor::kPeakDecay + denormalBias;
        const float aL = std::fabs(in[i].left);
        peakL = aL > heldL ? aL : heldL;
        const float heldR = peakR * Compressor::kPeakDecay + denormalBias;
        const float aR = std::fabs(in[i].right);
        peakR = aR > heldR ? aR : heldR;
        level[2 * i] = peakL * inv;
        level[2 * i + 1] = peakR * inv;
    }
    c.peakL = peakL;
    c.peakR = peakR;
}

void detectSplitRms(Compressor& c, const StereoFrame* in, int32_t n, float* level) {
    float sumL = c.rmsSumL, sumR = c.rmsSumR;
    int32_t pos = c.rmsPos;
    const float inv = c.inverseThreshold;
    for (int32_t i = 0; i < n; ++i) {
        float* slot = &c.rmsRing[2 * pos];
        const float sL = in[i].left + denormalBias;
        const float sqL = sL * sL;
        sumL = sumL - slot[0] + sqL;
        slot[0] = sqL;
        level[2 * i] = rootOfSum(sumL) * Compressor::kRmsScale * inv;
        const float sR = in[i].right + denormalBias;
        const float sqR = sR * sR;
        sumR = sumR - slot[1] + sqR;
        slot[1] = sqR;
        level[2 * i + 1] = rootOfSum(sumR) * Compressor::kRmsScale * inv;
        pos = (pos + 1) & kRmsMask;
    }
    c.rmsSumL = sumL;
    c.rmsSumR = sumR;
    c.rmsPos = pos;
}

using Detector = void (*)(Compressor&, const StereoFrame*, int32_t, float*);
// Indexed by bits 0-1 of the mode.
constexpr Detector kDetectors[4] = {detectLinkedPeak, detectLinkedRms, detectSplitPeak, detectSplitRms};

// The gain pass of both sides over n frames, in one loop so that the two sides' gain recursions
// overlap; each side computes exactly what a pass of its own would (levels are interleaved).
// Returns the new gains; pos (the look-ahead position) is advanced past the n frames.
void applyGains(Compressor& c, StereoFrame* frames, int32_t n, const float* level, float& gL, float& gR,
                int32_t& posInOut) {
    StereoFrame* line = c.lookaheadLine;
    const float inv = c.inverseThreshold;
    const float ratio = c.ratio;
    const float attack = c.attackCoef, release = c.releaseCoef;
    const float out = c.outputGain;
    const int32_t last = c.lookahead;
    int32_t pos = posInOut;
    float a = gL, b = gR;
    for (int32_t i = 0; i < n; ++i) {
        const float xl = frames[i].left, xr = frames[i].right;
        const float yl = line[pos].left, yr = line[pos].right;
        line[pos].left = xl * inv;
        line[pos].right = xr * inv;
        if (++pos > last) pos = 0;
        const float ll = level[2 * i], lr = level[2 * i + 1];
        const float tl = ll < 1.0f ? 1.0f : 1.0f / (1.0f + (ll - 1.0f) * ratio);
        const float tr = lr < 1.0f ? 1.0f : 1.0f / (1.0f + (lr - 1.0f) * ratio);
        const float kl = tl < a ? attack : release;
        const float kr = tr < b ? attack : release;
        a = a + kl * (tl - a);
        b = b + kr * (tr - b);
        frames[i].left = yl * out * a;
        frames[i].right = yr * out * b;
    }
    gL = a;
    gR = b;
    posInOut = pos;
}

}  // namespace

void Compressor::init() { mode = 2; }

void Compressor::set(const float* p) {
    const int32_t m = (toInt32(p[block::kCompMode]) - 1) & 5;
    mode = m + 2 * toInt32(p[block::kCompStereo]);
    if (mode != lastMode) {
        lastMode = mode;
        peakL = peakR = 0.0f;
        rmsSumL = rmsSumR = 0.0f;
        std::memset(rmsRing, 0, sizeof(rmsRing));
        gainL = gainR = 1.0f;
    }
    lookahead = toInt32(p[block::kCompLookahead] * 44.099998474121094f);
    const float threshold = 8.0f * expMap10(p[block::kCompThreshold] * kParamScale);
    inverseThreshold = 1.0f / threshold;
    const float makeUp = toInt32(p[block::kCompAutoGain]) == 0 ? threshold : 1.0f;
    outputGain = makeUp * pow2((p[block::kCompOutputGain] - 64.0f) * 0.0625f);
    ratio = p[block::kCompRatio] * kParamScale;
    attackCoef = pow2(-12.0f * p[block::kCompAttack] * kParamScale);
    releaseCoef = pow2(-16.0f * p[block::kCompRelease] * kParamScale);
}

void Compressor::render(StereoFrame* frames, int32_t count, float* scratch) {
    if (bypassed()) return;
    const Detector detect = kDetectors[mode & 3];
    while (count > 0) {
        const int32_t n = count < kScratchFrames ? count : kScratchFrames;
        detect(*this, frames, n, scratch);
        applyGains(*this, frames, n, scratch, gainL, gainR, lookaheadPos);
        frames += n;
        count -= n;
    }
}

}  // namespace q3
