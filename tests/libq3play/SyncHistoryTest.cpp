// The sync history: readings at a frame come from the records at or before it, note-ons per
// channel, meters per control frame, ticks between marks at the tempo in force.
#include "libq3play/SyncHistory.h"

#include <gtest/gtest.h>

namespace q3 {
namespace {

SyncHistory& fresh() {
    static SyncHistory history;
    history.clear();
    return history;
}

TEST(SyncHistory, NoteInForceAtFrame) {
    SyncHistory& h = fresh();
    h.addNote(9, 36, 100, 1000);
    h.addNote(9, 38, 90, 2000);
    h.addNote(15, 60, 64, 1500);
    struct Case {
        int channel;
        int64_t frame;
        int note, velocity;
        int64_t since;
    } cases[] = {
        {9, 999, -1, 0, -1},   // before the first note-on
        {9, 1000, 36, 100, 0}, // at its first frame
        {9, 1999, 36, 100, 999},
        {9, 2000, 38, 90, 0},
        {9, 5000, 38, 90, 3000},
        {15, 1600, 60, 64, 100},
        {3, 5000, -1, 0, -1},  // a channel without notes
        {16, 5000, -1, 0, -1}, // out of range
        {-1, 5000, -1, 0, -1},
    };
    for (const Case& c : cases) {
        const ChannelReading r = h.channelAt(c.channel, c.frame);
        EXPECT_EQ(r.note, c.note) << c.channel << " at " << c.frame;
        EXPECT_EQ(r.velocity, c.velocity) << c.channel << " at " << c.frame;
        EXPECT_EQ(r.framesSince, c.since) << c.channel << " at " << c.frame;
    }
}

TEST(SyncHistory, RingKeepsTheLatestNotes) {
    SyncHistory& h = fresh();
    for (uint32_t i = 0; i < 3 * kSyncNotesPerChannel; ++i) h.addNote(0, int(i % 128), 1 + int(i % 127), 100 * i);
    const int64_t last = 100 * (3 * kSyncNotesPerChannel - 1);
    EXPECT_EQ(h.channelAt(0, last + 50).note, int((3 * kSyncNotesPerChannel - 1) % 128));
    // The oldest kept note still answers; older frames have no record left.
    const int64_t oldest = 100 * (2 * kSyncNotesPerChannel);
    EXPECT_EQ(h.channelAt(0, oldest).note, int((2 * kSyncNotesPerChannel) % 128));
    EXPECT_EQ(h.channelAt(0, oldest - 1).note, -1);
}

TEST(SyncHistory, LevelsOfTheControlFrameHoldingTheFrame) {
    SyncHistory& h = fresh();
    float values[kSyncChannels][2] = {};
    for (int f = 0; f < 4; ++f) {
        values[2][0] = 0.1f * float(f + 1);
        values[2][1] = 0.2f * float(f + 1);
        h.addLevels(values, 128 * f);
    }
    EXPECT_EQ(h.channelAt(2, 0).level[0], 0.1f);
    EXPECT_EQ(h.channelAt(2, 127).level[1], 0.2f);
    EXPECT_EQ(h.channelAt(2, 128).level[0], 0.2f);
    EXPECT_EQ(h.channelAt(2, 10000).level[0], 0.1f * 4.0f);
    EXPECT_EQ(h.channelAt(2, -1).level[0], 0.0f);
    EXPECT_EQ(h.channelAt(3, 200).level[0], 0.0f);
}

TEST(SyncHistory, TicksBetweenMarksAtTheirTempo) {
    SyncHistory& h = fresh();
    // tickDivisor 10000 with tempoScale 20000: two frames per tick; then 5000: half a frame per tick.
    h.addTick(0.0, 20000, 0);
    h.addTick(100.0, 5000, 200);
    EXPECT_EQ(h.tickAt(-10, 10000), 0.0);
    EXPECT_EQ(h.tickAt(0, 10000), 0.0);
    EXPECT_EQ(h.tickAt(50, 10000), 25.0);
    EXPECT_EQ(h.tickAt(200, 10000), 100.0);
    EXPECT_EQ(h.tickAt(210, 10000), 120.0);
}

}  // namespace
}  // namespace q3
