#pragma once
// Feed-forward stereo compressor: peak or RMS level detection (linked or per side), a look-ahead
// line, a smoothed gain per side and make-up gain. Used by every channel strip and the master.
#include <cstdint>

#include "base/RateConstants.h"
#include "base/StereoFrame.h"

namespace q3 {

struct Compressor {
    // The constants at kBaseRate; init and set derive this instance's rate's from them, so that
    // look-ahead, window, hold and smoothing last as long at every rate.
    static constexpr int32_t kRmsLength = 8192;                  // samples in the RMS window
    static constexpr float kPeakDecay = 0.9998000264167786f;     // per-sample fall of the peak hold
    static constexpr float kRmsScale = 0.011048543266952038f;    // 1 / sqrt(8192)
    // The look-ahead line and the RMS ring hold what the highest rate needs: look-ahead bytes up
    // to 129 (ms; 5700 frames at kBaseRate) and the window.
    static constexpr int32_t kLookaheadCapacity = lengthAtRate(5700, kMaxRate);
    static constexpr int32_t kRmsCapacity = lengthAtRate(kRmsLength, kMaxRate);
    // Frames of levels that fit in the borrowed scratch buffer (two floats per frame): a whole
    // control frame, so that render never splits one.
    static constexpr int32_t kScratchFrames = 280;
    static_assert(kScratchFrames >= kMaxFrame, "the scratch must hold the longest control frame");
    static constexpr int32_t kScratchFloats = 2 * kScratchFrames;

    int32_t mode;           // bit 2: bypass; bits 0-1: 0 linked peak, 1 linked RMS, 2 per-side peak, 3 per-side RMS
    int32_t lastMode;       // mode of the previous set; a change resets detectors and gains
    float inverseThreshold;
    float ratio;            // 0..1
    float outputGain;       // make-up factor times the output level
    float attackCoef;       // smoothing factor while the gain falls
    float releaseCoef;      // smoothing factor while the gain rises
    int32_t lookahead;      // L: the look-ahead line uses positions 0..L
    int32_t lookaheadPos;
    float gainL, gainR;
    float peakL, peakR;     // linked modes use peakL only
    int32_t rmsPos;
    float rmsSumL, rmsSumR; // linked modes use rmsSumL only
    // Of this instance's rate (set by init): the RMS window's samples, 1 / sqrt of them, and the
    // peak hold's fall per sample.
    int32_t rmsLength;
    float rmsScale;
    float peakDecay;
    StereoFrame lookaheadLine[kLookaheadCapacity];  // delayed input, already divided by the threshold
    float rmsRing[2 * kRmsCapacity];  // pairs per side, or single values in the first rmsLength when linked

    bool bypassed() const { return (mode & 4) != 0; }
    // Relies on the zeroed state block: sets the mode (per-side peak; lastMode stays 0) and the
    // detectors' constants for the rate.
    void init(const RateConstants& rc);
    // params: mode, stereo, auto gain, look-ahead, threshold, ratio, attack, release, output gain.
    void set(const float* params, const RateConstants& rc);
    // Processes count frames in place. scratch holds kScratchFloats floats of working space for
    // the levels; longer buffers are processed in pieces of kScratchFrames frames.
    void render(StereoFrame* frames, int32_t count, float* scratch);
};

}  // namespace q3
