/*
 * Maps the output's played frames to song time through one offset, songFramesAtStart_, so seeking
 * only moves that offset; pausing freezes the shown position in pausedAtMs_, and resuming seeks
 * back to it so frames played meanwhile are skipped over.
 */
#include "tools/q3/PlayTimeline.h"

#include <algorithm>

namespace q3 {

PlayTimeline::PlayTimeline(int32_t rate, uint64_t lastEventFrame, int32_t startMs) : rate_(rate) {
    setLastEventFrame(lastEventFrame);
    songFramesAtStart_ = int64_t(startMs) * rate_ / 1000;
}

void PlayTimeline::setLastEventFrame(uint64_t lastEventFrame) {
    lengthMs_ = int32_t(lastEventFrame * 1000 / uint64_t(rate_));
    endFrame_ = int64_t(lastEventFrame) + int64_t(kTailSeconds) * rate_;
}

int32_t PlayTimeline::positionMs(int64_t played) const {
    if (paused_) return pausedAtMs_;
    return int32_t(songFrame(played) * 1000 / rate_);
}

int32_t PlayTimeline::clockMs(int64_t played) const { return std::min(positionMs(played), lengthMs_); }

void PlayTimeline::seek(int32_t ms, int64_t played) {
    // Puts song frame ms*rate/1000 at the current output frame: 1000 ms at 48000 Hz with 96000
    // frames played gives an offset of -48000.
    songFramesAtStart_ = int64_t(ms) * rate_ / 1000 - played;
    if (paused_) pausedAtMs_ = ms;
}

void PlayTimeline::setPaused(bool paused, int64_t played) {
    if (paused == paused_) return;
    if (paused) {
        pausedAtMs_ = positionMs(played);
        paused_ = true;
    } else {
        paused_ = false;
        seek(pausedAtMs_, played);
    }
}

bool PlayTimeline::finished(int64_t played) const { return !paused_ && songFrame(played) >= endFrame_; }

}  // namespace q3
