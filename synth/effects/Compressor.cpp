/*
 * Compresses stereo frames in two passes per piece. A detector writes two levels per frame into
 * the borrowed scratch. applyGains then delays the input through the look-ahead line and
 * multiplies it by a per-side gain that moves toward those levels. set resets all detector and
 * gain state whenever the mode changes. It clears rmsLength pairs of the ring, so init must have
 * run first. render splits longer buffers into pieces of kScratchFrames.
 */
#include "synth/effects/Compressor.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "base/Numeric.h"
#include "synth/BuildFeatures.h"
#include "synth/DspSteps.h"
#include "synth/PatchLayout.h"

namespace q3 {

namespace {

// A single peak hold follows the mean of both sides. The same level goes into both interleaved
// slots, so applyGains' two gains move together.
void detectLinkedPeak(Compressor& c, const StereoFrame* in, int32_t n, float* level) {
    float peak = c.peakL;
    const float inv = c.inverseThreshold, decay = c.peakDecay;
    for (int32_t i = 0; i < n; ++i)
        level[2 * i] = level[2 * i + 1] = dsp::peakLevel(peak, dsp::sideMean(in[i].left, in[i].right), decay, inv);
    c.peakL = peak;
}

void detectLinkedRms(Compressor& c, const StereoFrame* in, int32_t n, float* level) {
    float sum = c.rmsSumL;
    int32_t pos = c.rmsPos;
    const float inv = c.inverseThreshold, scale = c.rmsScale;
    const int32_t length = c.rmsLength;
    for (int32_t i = 0; i < n; ++i) {
        // Linked RMS uses single slots 0..rmsLength-1. The running sum swaps the square leaving
        // the window for the new one.
        c.rmsRing[pos] = dsp::rmsSquare(sum, dsp::sideMean(in[i].left, in[i].right), c.rmsRing[pos]);
        level[2 * i] = level[2 * i + 1] = dsp::rmsLevel(sum, scale, inv);
        if (++pos == length) pos = 0;
    }
    c.rmsSumL = sum;
    c.rmsPos = pos;
}

void detectSplitPeak(Compressor& c, const StereoFrame* in, int32_t n, float* level) {
    float peakL = c.peakL, peakR = c.peakR;
    const float inv = c.inverseThreshold, decay = c.peakDecay;
    for (int32_t i = 0; i < n; ++i) {
        level[2 * i] = dsp::peakLevel(peakL, in[i].left, decay, inv);
        level[2 * i + 1] = dsp::peakLevel(peakR, in[i].right, decay, inv);
    }
    c.peakL = peakL;
    c.peakR = peakR;
}

void detectSplitRms(Compressor& c, const StereoFrame* in, int32_t n, float* level) {
    float sumL = c.rmsSumL, sumR = c.rmsSumR;
    int32_t pos = c.rmsPos;
    const float inv = c.inverseThreshold, scale = c.rmsScale;
    const int32_t length = c.rmsLength;
    for (int32_t i = 0; i < n; ++i) {
        // Per-side RMS stores a left/right pair at 2*pos, within the 2*kRmsCapacity ring.
        float* slot = &c.rmsRing[2 * pos];
        slot[0] = dsp::rmsSquare(sumL, in[i].left, slot[0]);
        level[2 * i] = dsp::rmsLevel(sumL, scale, inv);
        slot[1] = dsp::rmsSquare(sumR, in[i].right, slot[1]);
        level[2 * i + 1] = dsp::rmsLevel(sumR, scale, inv);
        if (++pos == length) pos = 0;
    }
    c.rmsSumL = sumL;
    c.rmsSumR = sumR;
    c.rmsPos = pos;
}

using Detector = void (*)(Compressor&, const StereoFrame*, int32_t, float*);
// Indexed by bits 0-1 of the mode.
// A player built for its song keeps only the detectors of the compressors it runs
// (synth/BuildFeatures.h); the others stand in for those it leaves out.
constexpr Detector kAllDetectors[4] = {detectLinkedPeak, detectLinkedRms, detectSplitPeak, detectSplitRms};
// Returns the first kept detector from the requested one onward, wrapping round. For example,
// kept(1) with only detector 3 built gives detectSplitRms. If none is kept, it returns the
// requested one.
constexpr Detector kept(int detector) {
    for (int d = detector; d < detector + 4; ++d)
        if (features::compressorDetector(d % 4)) return kAllDetectors[d % 4];
    return kAllDetectors[detector];
}
constexpr Detector kDetectors[4] = {kept(0), kept(1), kept(2), kept(3)};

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
        // Reading before writing makes each frame come out L+1 frames after it went in. With
        // look-ahead 0 the delay is one frame.
        const float yl = line[pos].left, yr = line[pos].right;
        line[pos].left = xl * inv;
        line[pos].right = xr * inv;
        // The position runs over 0..lookahead inclusive.
        if (++pos > last) pos = 0;
        dsp::gainStep(a, level[2 * i], ratio, attack, release);
        dsp::gainStep(b, level[2 * i + 1], ratio, attack, release);
        frames[i].left = yl * out * a;
        frames[i].right = yr * out * b;
    }
    gL = a;
    gR = b;
    posInOut = pos;
}

}  // namespace

void Compressor::init(const RateConstants& rc) {
    mode = 2;
    rmsLength = lengthAtRate(kRmsLength, rc.rate);
    // kRmsScale at kBaseRate: the double root of 8192 rounds to it.
    rmsScale = static_cast<float>(1.0 / std::sqrt(static_cast<double>(rmsLength)));
    peakDecay = rc.decayFactor(kPeakDecay);
}

void Compressor::set(const float* p, const RateConstants& rc) {
    // Subtracting 1 and masking with 5 keeps the RMS bit and the bypass bit; the stereo flag
    // supplies bit 1. For example, mode 1 with stereo 1 gives 2, per-side peak. Mode 0 gives 5,
    // bypassed.
    const int32_t m = (toInt32(p[block::kCompMode]) - 1) & 5;
    mode = m + 2 * toInt32(p[block::kCompStereo]);
    if (mode != lastMode) {
        lastMode = mode;
        peakL = peakR = 0.0f;
        rmsSumL = rmsSumR = 0.0f;
        // Clearing 2*rmsLength floats covers both the pair and the single-value layouts.
        std::memset(rmsRing, 0, 2 * static_cast<size_t>(rmsLength) * sizeof(float));
        gainL = gainR = 1.0f;
    }
    // Milliseconds (samplesPerMs is the float 44.1 at kBaseRate), within the line.
    lookahead = std::clamp(toInt32(p[block::kCompLookahead] * rc.samplesPerMs), 0, kLookaheadCapacity - 1);
    // Only the inverse is stored: the detectors and the line multiply by it instead of dividing.
    const float threshold = 8.0f * expMap10(p[block::kCompThreshold] * kParamScale);
    inverseThreshold = 1.0f / threshold;
    // With auto gain 0, makeUp equals the threshold and undoes the division applied in the line.
    // Otherwise the output stays relative to the threshold.
    const float makeUp = toInt32(p[block::kCompAutoGain]) == 0 ? threshold : 1.0f;
    // The output gain doubles every 16 steps from 64. For example, 80 gives a factor of 2 and 48
    // gives 0.5.
    outputGain = makeUp * pow2((p[block::kCompOutputGain] - 64.0f) * 0.0625f);
    ratio = p[block::kCompRatio] * kParamScale;
    attackCoef = rc.smoothing(pow2(-12.0f * p[block::kCompAttack] * kParamScale));
    releaseCoef = rc.smoothing(pow2(-16.0f * p[block::kCompRelease] * kParamScale));
}

void Compressor::render(StereoFrame* frames, int32_t count, float* scratch) {
    // When bypassed, the frames pass unchanged and every state, including the look-ahead line,
    // stays frozen.
    if (features::kCompressorDetectors == 0 || bypassed()) return;
    // Masking with 3 drops the bypass bit.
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
