#include "player/GeneralMidiChannel.h"

#include <gtest/gtest.h>

#include <vector>

namespace q3 {
namespace {

using Bytes = std::vector<uint8_t>;

// A channel on synthesizer channel 3 with General MIDI program p on synthesizer program p + 10,
// drums on program 99 with drum note n played as n + 1.
struct Fixture {
    GeneralMidiProgramMap map{};
    GeneralMidiChannel ch;

    explicit Fixture(bool drums = false, bool bank = false) {
        for (int p = 0; p < 128; ++p) {
            map.programs[p] = static_cast<uint8_t>(p + 10);
            map.drumNotes[p] = static_cast<uint8_t>(p < 127 ? p + 1 : p);
        }
        map.drumProgram = 99;
        map.bank = bank;
        ch.init(3, drums, &map);
    }

    // What apply writes for one message.
    Bytes apply(uint8_t kind, uint8_t a, uint8_t b = 0) {
        uint8_t buffer[256];
        EventWriter w{buffer, buffer + sizeof buffer};
        ch.apply({kind, a, b}, w);
        EXPECT_FALSE(w.full);
        return Bytes(buffer, w.at);
    }
};

TEST(GeneralMidiChannel, FirstMessageSendsProgramAndControlsThenOnlyChanges) {
    Fixture f;
    // Program 10, then pan 64, expression 127, reverb 40, bend centre and volume 100 on the curve
    // (79); modulation stays at the synthesizer's 0.
    EXPECT_EQ(f.apply(0x90, 60, 100),
              (Bytes{0x93, 60, 100, 0xC3, 10, 0xB3, 2, 64, 0xB3, 3, 127, 0xB3, 4, 40, 0xB3, 6, 64, 0xB3, 7, 79}));
    EXPECT_EQ(f.apply(0xB0, 11, 64), (Bytes{0xB3, 3, 32}));  // expression on the volume curve
    EXPECT_EQ(f.apply(0xB0, 11, 64), Bytes{});               // unchanged: nothing to send
    EXPECT_EQ(f.apply(0x80, 60, 0), (Bytes{0x93, 60, 0}));
    EXPECT_EQ(f.apply(0x90, 61, 0), Bytes{});  // a note-off for a note not held
    // A program change zeroes controllers 1 to 6 in the synthesizer: the non-zero ones go again,
    // volume (7) does not.
    EXPECT_EQ(f.apply(0xC0, 5), (Bytes{0xC3, 15, 0xB3, 2, 64, 0xB3, 3, 32, 0xB3, 4, 40, 0xB3, 6, 64}));
}

TEST(GeneralMidiChannel, PitchBendFollowsTheBendRange) {
    Fixture f;
    f.apply(0x90, 60, 100);
    EXPECT_EQ(f.apply(0xE0, 0, 96), (Bytes{0xB3, 6, 96}));  // +1 semitone of 2
    // Bend range 12 semitones (registered parameter 0): the same bend goes beyond the controller.
    f.apply(0xB0, 101, 0);
    f.apply(0xB0, 100, 0);
    EXPECT_EQ(f.apply(0xB0, 6, 12), (Bytes{0xB3, 6, 127}));
    EXPECT_TRUE(f.ch.bendLimited);
}

// A General MIDI bank's layout: velocity on the volume curve, volume and expression together on
// controller 7, the chorus send on 3, bends in whole semitones on 5 and the rest on 6.
TEST(GeneralMidiChannel, BankLayoutCurvesChorusAndWideBends) {
    Fixture f(false, true);
    EXPECT_EQ(f.apply(0x90, 60, 100),
              (Bytes{0x93, 60, 79, 0xC3, 10, 0xB3, 2, 64, 0xB3, 4, 40, 0xB3, 5, 64, 0xB3, 6, 64, 0xB3, 7, 79}));
    for (const auto& [velocity, sent] : std::vector<std::pair<int, int>>{{127, 127}, {64, 32}, {32, 8}, {12, 1}, {1, 1}})
        EXPECT_EQ(f.apply(0x90, 61, uint8_t(velocity)), (Bytes{0x93, 61, uint8_t(sent)})) << velocity;
    EXPECT_EQ(f.apply(0xB0, 11, 64), (Bytes{0xB3, 7, 20}));  // 127 (100/127)^2 (64/127)^2 = 20.0
    EXPECT_EQ(f.apply(0xB0, 7, 0), (Bytes{0xB3, 7, 0}));
    EXPECT_EQ(f.apply(0xB0, 93, 127), (Bytes{0xB3, 3, 127}));
    // Bend range 12: within the fine controller's reach (+1.5 semitones = 48/32) it goes alone;
    // beyond, whole semitones go to controller 5 and the rest to 6.
    f.apply(0xB0, 101, 0);
    f.apply(0xB0, 100, 0);
    f.apply(0xB0, 6, 12);
    EXPECT_EQ(f.apply(0xE0, 0, 64 + 8), (Bytes{0xB3, 6, 64 + 48}));
    EXPECT_EQ(f.apply(0xE0, 0x7F, 0x7F), (Bytes{0xB3, 5, 64 + 12, 0xB3, 6, 64}));  // 11.9985: 384 steps
    EXPECT_EQ(f.apply(0xE0, 0, 0), (Bytes{0xB3, 5, 64 - 12}));
    // -5.0625 semitones: -162 steps of 1/32, -5 semitones and -2 steps.
    EXPECT_EQ(f.apply(0xE0, 0, 64 - 27), (Bytes{0xB3, 5, 64 - 5, 0xB3, 6, 64 - 2}));
    f.apply(0xB0, 6, 40);  // beyond 24: limited
    EXPECT_TRUE(f.ch.bendRangeLimited);
    EXPECT_FALSE(f.ch.bendLimited);
    EXPECT_EQ(f.apply(0xE0, 0, 0), (Bytes{0xB3, 5, 64 - 24, 0xB3, 6, 64}));
}

TEST(GeneralMidiChannel, BankDrumLevelsAndHighHatChoke) {
    Fixture f(true, true);
    f.map.drumLevels[36] = -6;
    f.map.drumLevels[42] = 6;
    f.apply(0x90, 35, 100);  // the first note also sends the program and the controllers
    // Velocity 100 is 79 on the curve; -6 dB halves it, +6 dB doubles it up to 127.
    EXPECT_EQ(f.apply(0x90, 36, 100), (Bytes{0x93, 37, 40}));
    EXPECT_EQ(f.apply(0x90, 46, 100), (Bytes{0x93, 47, 79}));
    // Closed (42) and pedal (44) high hats end the open one (46, played as 47 here).
    EXPECT_EQ(f.apply(0x90, 42, 100), (Bytes{0x93, 47, 0, 0x93, 43, 127}));
    EXPECT_EQ(f.apply(0x90, 44, 10), (Bytes{0x93, 45, 1}));  // no open hat left to end
    f.apply(0x90, 46, 100);
    EXPECT_EQ(f.apply(0x90, 44, 10), (Bytes{0x93, 47, 0, 0x93, 45, 1}));
    // Without a bank (a song's own patches played live) nothing changes.
    Fixture plain(true);
    plain.map.drumLevels[42] = 6;
    plain.apply(0x90, 35, 100);
    EXPECT_EQ(plain.apply(0x90, 42, 100), (Bytes{0x93, 43, 100}));
}

TEST(GeneralMidiChannel, PedalHoldsNoteOffsUntilReleasedAndAllNotesOffEndsEverything) {
    Fixture f;
    f.apply(0x90, 60, 100);
    f.apply(0x90, 64, 100);
    f.apply(0x90, 62, 100);
    f.apply(0xB0, 64, 127);
    EXPECT_EQ(f.apply(0x80, 64), Bytes{});
    EXPECT_EQ(f.apply(0x90, 60, 0), Bytes{});
    // Struck again under the pedal: the held sound ends first.
    EXPECT_EQ(f.apply(0x90, 64, 90), (Bytes{0x93, 64, 0, 0x93, 64, 90}));
    EXPECT_EQ(f.apply(0xB0, 64, 0), (Bytes{0x93, 60, 0}));
    f.apply(0xB0, 64, 127);
    f.apply(0x80, 62);
    // All notes off: the sustained notes, then the held ones, each in note order.
    EXPECT_EQ(f.apply(0xB0, 123, 0), (Bytes{0x93, 62, 0, 0x93, 64, 0}));
    EXPECT_EQ(f.apply(0xB0, 123, 0), Bytes{});
}

TEST(GeneralMidiChannel, DrumsPlayMappedNotesOnTheDrumProgramAndRingOut) {
    Fixture f(true);
    EXPECT_EQ(f.apply(0x90, 36, 100),
              (Bytes{0x93, 37, 100, 0xC3, 99, 0xB3, 2, 64, 0xB3, 3, 127, 0xB3, 4, 40, 0xB3, 6, 64, 0xB3, 7, 79}));
    EXPECT_EQ(f.apply(0x80, 36), Bytes{});
    EXPECT_EQ(f.apply(0xC0, 20), Bytes{});
    EXPECT_EQ(f.apply(0xE0, 0, 127), Bytes{});
}

TEST(GeneralMidiChannel, ControllersTheMappingDoesNotCarryAreReported) {
    Fixture f;
    uint8_t buffer[64];
    EventWriter w{buffer, buffer + sizeof buffer};
    EXPECT_FALSE(f.ch.take({0xB0, 74, 10}, w));
    EXPECT_TRUE(f.ch.take({0xB0, 7, 10}, w));
    EXPECT_EQ(w.at, buffer);  // take keeps control changes for flush
}

TEST(GeneralMidiChannel, ABufferTooSmallDropsWholeEventsAndSaysSo) {
    Fixture f;
    uint8_t buffer[7];
    EventWriter w{buffer, buffer + sizeof buffer};
    f.ch.apply({0x90, 60, 100}, w);
    EXPECT_TRUE(w.full);
    // The note (3 bytes) and the program change (2 bytes) fit; the first controller (3 bytes) does
    // not, and nothing after it is written.
    EXPECT_EQ(Bytes(buffer, w.at), (Bytes{0x93, 60, 100, 0xC3, 10}));
}

}  // namespace
}  // namespace q3
