#pragma once
// Where `q3 play` stands in its song: the output's played frames mapped to song time, the clock it
// shows (never past the song's length), pause and seek, and the end after the tail `q3 render` renders.
#include <cstdint>

namespace q3 {

// Seconds of sound after the last event that a render without --seconds keeps, and that `q3 play`
// plays before it ends.
inline constexpr int32_t kTailSeconds = 5;

class PlayTimeline {
public:
    // `lastEventFrame`: the song's last event, in frames at `rate`; playing starts at `startMs`
    // when the output has played no frame yet.
    PlayTimeline(int32_t rate, uint64_t lastEventFrame, int32_t startMs);

    int32_t lengthMs() const { return lengthMs_; }
    // The song time at `played` frames of the output; runs on through the tail.
    int32_t positionMs(int64_t played) const;
    // What the clock shows: the position, held at the length during the tail.
    int32_t clockMs(int64_t played) const;
    // The playing goes on from `ms` with the output at `played` frames.
    void seek(int32_t ms, int64_t played);
    // Holds the position while paused; goes on from where it stood once resumed.
    void setPaused(bool paused, int64_t played);
    bool paused() const { return paused_; }
    // A new song at the same position: its length and end count from now on.
    void setLastEventFrame(uint64_t lastEventFrame);
    // True once the tail after the last event has played (never while paused).
    bool finished(int64_t played) const;

private:
    int64_t songFrame(int64_t played) const { return songFramesAtStart_ + played; }

    int32_t rate_;
    int32_t lengthMs_ = 0;
    int64_t endFrame_ = 0;
    int64_t songFramesAtStart_ = 0;  // the song frame where the output's frame 0 lies
    bool paused_ = false;
    int32_t pausedAtMs_ = 0;
};

}  // namespace q3
