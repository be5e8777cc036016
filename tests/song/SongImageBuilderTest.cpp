/*
 * Checks that buildSongImage writes songs the validator accepts and decodeSongImage reads back
 * unchanged, that it sorts events and derives the song length, and that it throws SongBuildError
 * naming the problem for songs no image can hold.
 */
#include "song/SongImageBuilder.h"

#include <gtest/gtest.h>

#include "../TestSongs.h"
#include "player/SongImageValidator.h"
#include "song/SongImageDecoder.h"

namespace q3 {
namespace {

TEST(SongImageBuilder, RoundTripsThroughTheDecoder) {
    SongData s = test::emptySong(2);
    s.ticksPerBeat = 96;
    s.tempos = {{0, 500000, 3, 4, 24}, {384, 250000, 6, 8, 8}};
    // Key and velocity edges 0 and 127, and two chords at equal ticks, go through the round trip.
    s.channels[0].notes = {{0, 60, 100}, {0, 64, 100}, {96, 60, 0}, {96, 64, 0}, {100, 0, 127}, {101, 127, 0}};
    s.channels[0].programs = {{0, 1}, {50, 0}};
    s.channels[0].pitchBends = {{10, 0, 64}, {20, 127, 127}};
    s.channels[0].controllers[6] = {{0, 127}, {30, 0}};
    s.channels[9].notes = {{5, 36, 127}, {6, 36, 0}};
    // Tick 16777215 is the largest the builder accepts; one tick more is refused below.
    s.channels[15].notes = {{16777215, 57, 1}};
    s.texts = {"!DHAX_ ", "", "kwIH"};
    s.songLength = 16777215;
    const auto image = buildSongImage(s);
    const auto check = validateSongImage(image.data(), image.size());
    ASSERT_TRUE(check.ok) << check.describe();
    const SongData back = decodeSongImage(image.data(), image.size());
    EXPECT_EQ(back, s);
    // Beyond equal data, rebuilding from the decoded song must give identical bytes, so building
    // and decoding undo each other both ways.
    EXPECT_EQ(buildSongImage(back), image);
}

TEST(SongImageBuilder, SortsEventsAndComputesTheLength) {
    SongData s = test::emptySong();
    s.channels[3].notes = {{200, 62, 0}, {0, 62, 90}};
    const auto image = buildSongImage(s);
    // The note-off at tick 200 is listed first, yet the length read from bytes 4 to 7 is 200, and
    // the decoded list starts with the note-on at tick 0.
    EXPECT_EQ(readU32(image.data() + 4), 200u);  // song length: the last event
    const SongData back = decodeSongImage(image.data(), image.size());
    ASSERT_EQ(back.channels[3].notes.size(), 2u);
    EXPECT_EQ(back.channels[3].notes[0], (NoteEvent{0, 62, 90}));
}

TEST(SongImageBuilder, RefusesWhatNoImageHolds) {
    struct Case {
        const char* message;
        void (*change)(SongData&);
    };
    const Case cases[] = {
        {"above 127", [](SongData& s) { s.channels[0].notes = {{0, 128, 1}}; }},
        {"more than 16777215 ticks", [](SongData& s) { s.channels[0].notes = {{0, 1, 1}, {16777216, 1, 0}}; }},
        {"no notes", [](SongData& s) { s.channels[2].programs = {{0, 0}}; }},
        {"selects program 3", [](SongData& s) { s.channels[0].notes = {{0, 1, 1}}; s.channels[0].programs = {{0, 3}}; }},
        {"globals block of 21 bytes", [](SongData& s) { s.globals.resize(21); }},
        {"no patches", [](SongData& s) { s.patches.clear(); }},
        {"patch 0 is 91 bytes", [](SongData& s) { s.patches[0].push_back(0); }},
        {"more than 256", [](SongData& s) { s.texts.assign(257, "a"); }},
        {"speech block", [](SongData& s) { s.texts.assign(2, std::string(5000, 'a')); }},
        {"ticksPerBeat is 0", [](SongData& s) { s.ticksPerBeat = 0; }},
    };
    // Each case changes a fresh empty song and must throw; the error text has to contain the
    // case's message as a substring.
    for (const auto& c : cases) {
        SongData s = test::emptySong();
        c.change(s);
        try {
            buildSongImage(s);
            ADD_FAILURE() << "accepted: " << c.message;
        } catch (const SongBuildError& e) {
            EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
        }
    }
}

}  // namespace
}  // namespace q3
