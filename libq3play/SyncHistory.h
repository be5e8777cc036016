#pragma once
// What was rendered ahead of the output, kept by song frame so that a reader can ask what is
// heard now: each channel's note-ons, the channel meters of each control frame and the song ticks.
#include <cstdint>

namespace q3 {

inline constexpr int kSyncChannels = 16;
inline constexpr uint32_t kSyncNotesPerChannel = 64;  // note-ons kept per channel
inline constexpr uint32_t kSyncLevelFrames = 512;     // control frames of meters kept (1.5 s)
inline constexpr uint32_t kSyncTickEntries = 256;     // event times kept

// One channel at a frame: its last note-on before it and its meters there.
struct ChannelReading {
    int32_t note;         // -1: no note-on yet
    int32_t velocity;
    int64_t framesSince;  // -1: no note-on yet
    float level[2];
};

struct SyncHistory {
    struct Note {
        int64_t frame;  // where the note begins to sound
        uint8_t key, velocity;
    };
    struct Levels {
        int64_t frame;  // first frame of the control frame the meters were taken after
        float values[kSyncChannels][2];
    };
    struct TickMark {
        int64_t frame;
        double tick;        // the song tick at that frame
        uint32_t tempoScale;  // frames per tick times tickDivisor from there on
    };

    Note notes[kSyncChannels][kSyncNotesPerChannel];
    uint32_t noteCount[kSyncChannels];  // note-ons recorded, ever (the ring keeps the last ones)
    Levels levels[kSyncLevelFrames];
    uint32_t levelCount;
    TickMark ticks[kSyncTickEntries];
    uint32_t tickCount;

    void clear();
    // Records are given in rising frame order per kind.
    void addNote(int channel, int key, int velocity, int64_t frame);
    void addLevels(const float values[kSyncChannels][2], int64_t frame);
    void addTick(double tick, uint32_t tempoScale, int64_t frame);
    // Channel `channel` (0..15) at `frame`: the last note-on at or before it, the meters of the
    // control frame holding it (zeros when none is kept).
    ChannelReading channelAt(int channel, int64_t frame) const;
    // The song tick at `frame`, between marks at the tempo in force; 0 before the first mark.
    double tickAt(int64_t frame, uint32_t tickDivisor) const;
};

}  // namespace q3
