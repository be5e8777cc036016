/*
 * Keeps three fixed-size rings, of note-ons per channel, of meters per control frame and of tick
 * marks, each with a running count whose value modulo the ring size picks the next slot to
 * overwrite. Writers append in rising frame order, and readers walk back from the newest kept
 * record to the first one at or before the asked frame. Once a count passes its ring size, the
 * oldest records are overwritten. clear only resets the counts, and the kept-count bounds stop
 * readers from seeing the stale records.
 */
#include "libq3play/SyncHistory.h"

namespace q3 {

void SyncHistory::clear() {
    for (int c = 0; c < kSyncChannels; ++c) noteCount[c] = 0;
    levelCount = 0;
    tickCount = 0;
}

void SyncHistory::addNote(int channel, int key, int velocity, int64_t frame) {
    // The count modulo 64 picks the slot, so the 65th note-on (count 64) overwrites slot 0, the
    // oldest.
    Note& n = notes[channel][noteCount[channel] % kSyncNotesPerChannel];
    n.frame = frame;
    n.key = static_cast<uint8_t>(key);
    n.velocity = static_cast<uint8_t>(velocity);
    ++noteCount[channel];
}

void SyncHistory::addLevels(const float values[kSyncChannels][2], int64_t frame) {
    Levels& l = levels[levelCount % kSyncLevelFrames];
    l.frame = frame;
    for (int c = 0; c < kSyncChannels; ++c) {
        l.values[c][0] = values[c][0];
        l.values[c][1] = values[c][1];
    }
    ++levelCount;
}

void SyncHistory::addTick(double tick, uint32_t tempoScale, int64_t frame) {
    TickMark& t = ticks[tickCount % kSyncTickEntries];
    t.frame = frame;
    t.tick = tick;
    t.tempoScale = tempoScale;
    ++tickCount;
}

ChannelReading SyncHistory::channelAt(int channel, int64_t frame) const {
    // These defaults mean no note-on and silent meters, and an out-of-range channel gets them back
    // unchanged.
    ChannelReading r{-1, 0, -1, {0.0f, 0.0f}};
    if (channel < 0 || channel >= kSyncChannels) return r;
    // Newest first: the first record at or before the frame is the one in force there.
    const uint32_t count = noteCount[channel];
    // Only the last min(count, 64) notes are in the ring: with count 70, k runs from 1 to 64 over
    // slots 5 down to 0, then 63 down to 6.
    const uint32_t kept = count < kSyncNotesPerChannel ? count : kSyncNotesPerChannel;
    for (uint32_t k = 1; k <= kept; ++k) {
        const Note& n = notes[channel][(count - k) % kSyncNotesPerChannel];
        if (n.frame <= frame) {
            r.note = n.key;
            r.velocity = n.velocity;
            r.framesSince = frame - n.frame;
            break;
        }
    }
    // The meters are searched on their own, so the note and the levels may come from different
    // records.
    const uint32_t levelsKept = levelCount < kSyncLevelFrames ? levelCount : kSyncLevelFrames;
    for (uint32_t k = 1; k <= levelsKept; ++k) {
        const Levels& l = levels[(levelCount - k) % kSyncLevelFrames];
        if (l.frame <= frame) {
            r.level[0] = l.values[channel][0];
            r.level[1] = l.values[channel][1];
            break;
        }
    }
    return r;
}

double SyncHistory::tickAt(int64_t frame, uint32_t tickDivisor) const {
    const uint32_t kept = tickCount < kSyncTickEntries ? tickCount : kSyncTickEntries;
    for (uint32_t k = 1; k <= kept; ++k) {
        const TickMark& t = ticks[(tickCount - k) % kSyncTickEntries];
        // The newest mark at or before the frame anchors the reading. For example, a mark at frame
        // 1000 with tick 10, tempoScale 480 and tickDivisor 48 gives 10 + 480 × 48 / 480 = 58 at
        // frame 1480.
        if (t.frame > frame) continue;
        // With a tempo scale of 0 the tick stands still from the mark on.
        if (t.tempoScale == 0) return t.tick;
        // ticksToFrames gives frames = ticks * tempoScale / tickDivisor; this is its inverse.
        return t.tick + double(frame - t.frame) * double(tickDivisor) / double(t.tempoScale);
    }
    // This is reached when no kept mark lies at or before the frame, which includes every frame
    // after clear.
    return 0.0;
}

}  // namespace q3
