#pragma once
// The song sequencer: reads a song image in place, walks its event lists in song time, hands due
// events to the synthesizer as event streams at exact frames and pulls audio span by span.
#include <cstdint>

#include "base/StereoFrame.h"
#include "player/ImageBlocks.h"
#include "player/ImageLayout.h"
#include "synth/Synth.h"

namespace q3 {

struct ListCursor {
    const uint8_t* next;   // next event's byte in plane 0
    uint32_t index;        // events consumed so far
    uint32_t time;         // next event's time in ticks
    uint8_t running[2];    // running value per data plane
};

using image::kFirstControllerList;
using image::kMaxGlobalsSize;
using image::kMaxPatchSize;
using image::kMaxTexts;
using image::kNoteList;
using image::kPitchBendList;
using image::kProgramList;

struct GlobalCursor {
    const uint8_t* next;
    uint32_t time;
    uint32_t index;
};

inline constexpr uint32_t kNoTime = 0xFFFFFFFFu;
inline constexpr uint32_t kEventBufferSize = 4096;

// Tick-to-frame conversion: frames from tick b to tick a at the given tempo, collecting the
// division remainders in a wrapping 32-bit sum that adds a frame each time it wraps.
void ticksToFrames(uint32_t a, uint32_t b, uint32_t scale, uint32_t divisor, uint32_t* remainderSum,
                   uint32_t* frames);

struct SongPlayer : ImageBlocks {
    enum State : int32_t { Stopped = 0, Finished = 1, Playing = 2 };

    Synth synth;
    int32_t timeUnitsPerSecond;
    int32_t active;
    uint32_t tickDivisor;
    int32_t state;
    uint32_t currentTime;
    uint32_t nextTime;
    GlobalCursor globalCursor;
    uint32_t tempoScale;
    ListCursor channelCursors[image::kChannels][image::kListsPerChannel];
    uint32_t framesToNextEvent;
    uint32_t remainderSum;
    int32_t sampleRate;
    uint8_t eventBuffer[kEventBufferSize];

    // Prepares a player before its first open: play() then takes start times in 1/unitsPerSecond
    // seconds (milliseconds by default).
    void init(int32_t unitsPerSecond = 1000) {
        timeUnitsPerSecond = unitsPerSecond;
        active = 0;
    }
    bool open(const uint8_t* image, int32_t rate);
    void close();
    void play(int32_t startTime);
    void stop();
    void render(StereoFrame* buffer, uint32_t frames, bool add);
    void reset();
    void tick();

    // The sample rates the synthesizer plays (kMinRate to kMaxRate).
    static bool rateSupported(int32_t rate);
};

}  // namespace q3
