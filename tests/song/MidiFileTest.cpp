/*
 * Checks readMidiFile and writeMidiFile on fixture files and on hand-built byte sequences. The smf
 * helper wraps raw track bytes in an MThd header and MTrk chunks, so a test can state every event
 * byte, and read passes a byte vector to readMidiFile. Most reading tests then pass the imported
 * song to expectRoundTrip, which writes it and reads it back, so the reader and the writer are
 * checked against each other. Error tests compare both the byte offset of the thrown MidiError and
 * a fragment of its message. A randomized test damages a fixture thousands of times and requires
 * either a result or a MidiError.
 */
#include "song/MidiFile.h"

#include <gtest/gtest.h>

#include <random>

#include "song/SongCompiler.h"

namespace q3 {
namespace {

using Bytes = std::vector<uint8_t>;

// Fixtures are found through the Q3_SOURCE_DIR macro, so these tests read files from the source
// tree at run time.
Bytes fixture(const std::string& name) { return readSourceFile(std::string(Q3_SOURCE_DIR) + "/tests/tools/fixtures/" + name); }

// A file of the given tracks; each track's bytes are taken as they are (end of track included).
Bytes smf(uint16_t format, uint16_t division, const std::vector<Bytes>& tracks) {
    // The header body is 6 bytes: format, track count and division, each 16 bits big-endian.
    // Format and track count only fill their low byte. That puts the format at offset 8, the track
    // count at 10 and the division at 12, the offsets the error cases expect. For example,
    // division 0xE728 becomes the bytes 0xE7, 0x28.
    Bytes f = {'M', 'T', 'h', 'd', 0, 0, 0, 6, 0, uint8_t(format), 0, uint8_t(tracks.size()), uint8_t(division >> 8),
               uint8_t(division)};
    for (const Bytes& t : tracks) {
        // The chunk length is written big-endian over 4 bytes. The first track's data therefore
        // starts at offset 22 (14 header bytes plus 8 chunk-header bytes), and the track error
        // offsets count from there.
        const auto n = static_cast<uint32_t>(t.size());
        f.insert(f.end(), {'M', 'T', 'r', 'k', uint8_t(n >> 24), uint8_t(n >> 16), uint8_t(n >> 8), uint8_t(n)});
        f.insert(f.end(), t.begin(), t.end());
    }
    return f;
}

// Every read in this file goes through here, so a MidiError offset is a position within b.
MidiImport read(const Bytes& b) { return readMidiFile(b.data(), b.size()); }

// Reading, writing and reading again gives the same lists.
void expectRoundTrip(const SongData& song) {
    // No warning may appear on the second read, so the writer must emit only event kinds the
    // reader keeps.
    const Bytes written = writeMidiFile(song);
    const MidiImport again = read(written);
    EXPECT_TRUE(again.warnings.empty());
    EXPECT_EQ(again.song.ticksPerBeat, song.ticksPerBeat);
    EXPECT_EQ(again.song.tempos, song.tempos);
    // All 16 channels are compared, including the empty ones, so the writer cannot add events to
    // silent channels either.
    for (int c = 0; c < 16; ++c) EXPECT_EQ(again.song.channels[c], song.channels[c]) << "channel " << c;
}

TEST(MidiFileTest, ReadsFormat0FromAbc2midiWithOverlappingEqualNotesAndTempoChange) {
    const MidiImport m = read(fixture("one_voice.mid"));
    EXPECT_EQ(m.format, 0);
    EXPECT_EQ(m.song.ticksPerBeat, 480u);
    // Tempo entries also carry the time signature, so the change at 3841 repeats the 4/4 of the
    // first entry.
    const std::vector<TempoEvent> tempos = {{0, 500000, 4, 4, 8}, {3841, 666666, 4, 4, 8}};
    EXPECT_EQ(m.song.tempos, tempos);
    const ChannelEvents& ch = m.song.channels[0];
    // Each note gives two entries, a note-on and a note-off stored with velocity 0, so 32 entries
    // hold 16 notes.
    ASSERT_EQ(ch.notes.size(), 32u);
    EXPECT_EQ(ch.notes[0], (NoteEvent{1, 62, 105}));
    EXPECT_EQ(ch.notes[1], (NoteEvent{240, 62, 0}));
    // [DD]: two note-ons of D, then both note-offs at one tick, in file order.
    EXPECT_EQ(ch.notes[16], (NoteEvent{1921, 62, 105}));
    // The second D starts 10 ticks after the first, yet both offs fall at 2400 and stay two
    // separate entries in file order.
    EXPECT_EQ(ch.notes[17], (NoteEvent{1931, 62, 105}));
    EXPECT_EQ(ch.notes[18], (NoteEvent{2400, 62, 0}));
    EXPECT_EQ(ch.notes[19], (NoteEvent{2400, 62, 0}));
    EXPECT_EQ(ch.programs, (std::vector<ValueEvent>{{3841, 5}}));
    // The rest of the channels get nothing from this single-voice file.
    for (int c = 1; c < 16; ++c) EXPECT_TRUE(m.song.channels[c].notes.empty());
    expectRoundTrip(m.song);
}

TEST(MidiFileTest, MergesFormat1TracksPerChannelAndWarnsOncePerDroppedKind) {
    const MidiImport m = read(fixture("two_voices.mid"));
    EXPECT_EQ(m.format, 1);
    EXPECT_EQ(m.trackCount, 3);
    const std::vector<TempoEvent> tempos = {{0, 600000, 3, 4, 8}, {2880, 428571, 3, 4, 8}};
    EXPECT_EQ(m.song.tempos, tempos);
    EXPECT_EQ(m.song.channels[0].notes.size(), 18u);  // nine notes
    const ChannelEvents& bass = m.song.channels[3];
    // The bass program change sits at tick 1, not 0, on channel index 3.
    EXPECT_EQ(bass.programs, (std::vector<ValueEvent>{{1, 2}}));
    ASSERT_EQ(bass.notes.size(), 12u);
    EXPECT_EQ(bass.notes[0], (NoteEvent{1, 55, 105}));
    EXPECT_EQ(bass.notes[1], (NoteEvent{960, 55, 0}));
    // Text (three of them, one per track), track names and the key signature are dropped.
    ASSERT_EQ(m.warnings.size(), 3u);
    // Each warning gathers every event of its kind across all three tracks into one count. The
    // expected order is meta 01, then 03, then 59.
    EXPECT_NE(m.warnings[0].find("meta event 01 (text): 3 events dropped"), std::string::npos) << m.warnings[0];
    EXPECT_NE(m.warnings[1].find("meta event 03 (track name): 2 events dropped"), std::string::npos) << m.warnings[1];
    EXPECT_NE(m.warnings[2].find("meta event 59 (key signature): 1 event dropped"), std::string::npos) << m.warnings[2];
    expectRoundTrip(m.song);
}

TEST(MidiFileTest, RunningStatusZeroLengthNotesAndKeptEvents) {
    // One track: running status through note-ons (velocity 0 ends a note), a zero-length note,
    // controllers 1 and 7 kept, controller 64 dropped, a pitch bend and a program change.
    const Bytes track = {
        0x00, 0xC2, 0x03,              // program 3 on channel 2
        0x00, 0x92, 60, 100,           // note on
        0x00, 64, 90,                  // running status: second note at the same tick
        0x10, 60, 0,                   // running status: velocity 0 ends note 60
        0x00, 64, 0,                   // and note 64
        0x00, 72, 80, 0x00, 72, 0,     // a zero-length note
        0x05, 0xB2, 1, 20, 0x00, 7, 99, 0x00, 64, 127, 0x00, 64, 0,  // controllers 1, 7 and 64 (twice)
        0x00, 0xE2, 0x00, 0x50,        // pitch bend
        0x08, 0x82, 72, 64,            // note off with a velocity: becomes velocity 0
        0x00, 0xFF, 0x2F, 0x00};
    const MidiImport m = read(smf(0, 96, {track}));
    const ChannelEvents& ch = m.song.channels[2];
    // Ticks are running sums of the delta times: 0x10 moves to 16, the controllers' 0x05 to 21 and
    // the final 0x08 to 29. The 0x82 note-off's velocity 64 is not kept, so every off is stored
    // with velocity 0.
    const std::vector<NoteEvent> notes = {{0, 60, 100}, {0, 64, 90}, {16, 60, 0}, {16, 64, 0},
                                          {16, 72, 80}, {16, 72, 0}, {29, 72, 0}};
    EXPECT_EQ(ch.notes, notes);
    EXPECT_EQ(ch.programs, (std::vector<ValueEvent>{{0, 3}}));
    // Controller lists are indexed by controller number minus one: controller 1 lands in slot 0
    // and controller 7 in slot 6.
    EXPECT_EQ(ch.controllers[0], (std::vector<ValueEvent>{{21, 20}}));
    EXPECT_EQ(ch.controllers[6], (std::vector<ValueEvent>{{21, 99}}));
    // The two pitch-bend data bytes are kept apart in file order, 0x00 first, then 0x50.
    EXPECT_EQ(ch.pitchBends, (std::vector<PitchBendEvent>{{21, 0, 0x50}}));
    EXPECT_TRUE(m.song.tempos.empty());
    ASSERT_EQ(m.warnings.size(), 1u);
    // Both controller 64 events, the 127 and the 0, are counted in one warning.
    EXPECT_NE(m.warnings[0].find("controller 64: 2 events dropped"), std::string::npos) << m.warnings[0];
    expectRoundTrip(m.song);
}

TEST(MidiFileTest, MergesTracksAtOneTickInTrackOrderAndCombinesTempoWithTimeSignature) {
    // Two tracks play on channel 0 at tick 10: the first track's events come first. A time
    // signature at 0 and a tempo at 20 give two global events, each carrying the other's value.
    const Bytes conductor = {0x00, 0xFF, 0x58, 4, 6, 3, 24, 8, 0x14, 0xFF, 0x51, 3, 0x06, 0x1A, 0x80, 0x00, 0xFF, 0x2F, 0};
    const Bytes first = {0x0A, 0x90, 50, 1, 0x00, 50, 0, 0x00, 0xFF, 0x2F, 0};
    const Bytes second = {0x0A, 0x90, 50, 2, 0x05, 0x90, 50, 0, 0x00, 0xFF, 0x2F, 0};
    // The tracks are passed as conductor, second, first, so events at tick 10 follow track
    // position, not variable names. The velocity 2 note-on of second precedes both events of
    // first, and second's explicit velocity-0 note-on at delta 5 is its off at tick 15.
    const MidiImport m = read(smf(1, 128, {conductor, second, first}));
    const std::vector<NoteEvent> notes = {{10, 50, 2}, {10, 50, 1}, {10, 50, 0}, {15, 50, 0}};
    EXPECT_EQ(m.song.channels[0].notes, notes);
    // The time signature at tick 0 has no tempo yet and is given 500000. The tempo at 20 keeps the
    // 6/8 signature. The file stores the denominator as the exponent 3, which is kept here as 8.
    const std::vector<TempoEvent> tempos = {{0, 500000, 6, 8, 8}, {20, 400000, 6, 8, 8}};
    EXPECT_EQ(m.song.tempos, tempos);
    expectRoundTrip(m.song);
}

TEST(MidiFileTest, DropsEventsOfChannelsWithoutNotes) {
    // Status bytes 0xC5 and 0xB5 give channel 5 a program and controller 7 but no notes; the notes
    // play on channel 0.
    const Bytes track = {0x00, 0xC5, 1, 0x00, 0xB5, 7, 100, 0x00, 0x90, 60, 90, 0x10, 60, 0, 0x00, 0xFF, 0x2F, 0};
    const MidiImport m = read(smf(0, 96, {track}));
    EXPECT_TRUE(m.song.channels[5].programs.empty());
    EXPECT_TRUE(m.song.channels[5].controllers[6].empty());
    ASSERT_EQ(m.warnings.size(), 1u);
    // Warnings number channels from 1, so index 5 appears as channel 6.
    EXPECT_NE(m.warnings[0].find("channel 6 has no notes: its 2 program"), std::string::npos) << m.warnings[0];
}

TEST(MidiFileTest, WriterUsesRunningStatusAndRefusesWhatTheFormatCannotHold) {
    SongData song;
    song.ticksPerBeat = 96;
    song.channels[1].notes = {{0, 60, 100}, {0, 64, 100}, {48, 60, 0}, {48, 64, 0}};
    const Bytes file = writeMidiFile(song);
    // Tempo track (end of track only) and one channel track: 4 notes, one status byte.
    const Bytes expectedTrack = {0x00, 0x91, 60, 100, 0x00, 64, 100, 0x30, 60, 0, 0x00, 64, 0, 0x00, 0xFF, 0x2F, 0x00};
    // Only the tail is compared, since the header and tempo track come before it. 0x91 is sent
    // once, running status covers the other three events, and delta 0x30 is 48 ticks.
    ASSERT_GE(file.size(), expectedTrack.size());
    EXPECT_EQ(Bytes(file.end() - expectedTrack.size(), file.end()), expectedTrack);

    SongData bad = song;
    // A division above 0x7FFF would set the top bit, which SMF reserves for SMPTE timing, so 40000
    // is refused.
    bad.ticksPerBeat = 40000;
    EXPECT_THROW(writeMidiFile(bad), MidiError);
    bad = song;
    // A denominator of 3 is not a power of two, so it has no exponent form in a time signature
    // event.
    bad.tempos = {{0, 500000, 4, 3, 8}};
    EXPECT_THROW(writeMidiFile(bad), MidiError);
    // The tempo meta event holds 3 bytes, so 0xFFFFFF is the largest tempo and 0x1000000 is
    // refused.
    bad.tempos = {{0, 0x1000000, 4, 4, 8}};
    EXPECT_THROW(writeMidiFile(bad), MidiError);
}

TEST(MidiFileTest, MalformedFilesAreErrorsWithTheirByteOffset) {
    const Bytes end = {0x00, 0xFF, 0x2F, 0x00};
    const Bytes note = {0x00, 0x90, 60, 100, 0x10, 0x80, 60, 0};
    auto with = [&](Bytes t) {
        t.insert(t.end(), end.begin(), end.end());
        return t;
    };
    Bytes truncated = smf(0, 96, {with(note)});
    // Cutting 3 bytes leaves less data than the MTrk length field at offset 18 declares, so the
    // error points there.
    truncated.resize(truncated.size() - 3);
    Bytes shortHeader = smf(0, 96, {with(note)});
    // Ten bytes hold MThd and part of the header but not the 6-byte body, which is reported as a
    // missing MThd.
    shortHeader.resize(10);
    Bytes fewerTracks = smf(1, 96, {with(note)});
    // Byte 11 is the low byte of the track count, so the header claims 2 tracks while only one
    // chunk follows. The expected offset, 34, is the file's end (22 plus 12 track bytes).
    fewerTracks[11] = 2;
    struct Case {
        const char* name;
        Bytes file;
        size_t offset;
        const char* message;
    };
    // Offsets count from the file start and track data begins at 22. For example, the five-byte
    // delta is refused at 22, where it begins. In the meta case, the data byte after the meta
    // event sits at 31: 22 plus 4 note-on bytes, 4 meta bytes and 1 delta byte.
    const std::vector<Case> cases = {
        {"not a MIDI file", {'R', 'I', 'F', 'F', 0, 0, 0, 6, 0, 0, 0, 1, 0, 96}, 0, "does not start with an MThd"},
        {"header cut short", shortHeader, 0, "does not start with an MThd"},
        {"truncated track chunk", truncated, 18, "truncated MTrk chunk"},
        {"SMPTE division", smf(0, 0xE728, {with(note)}), 12, "SMPTE"},
        {"format 2", smf(2, 96, {with(note)}), 8, "format 2"},
        {"format 0 with two tracks", smf(0, 96, {with(note), with(note)}), 10, "one track"},
        {"variable-length number of five bytes", smf(0, 96, {with({0x81, 0x81, 0x81, 0x81, 0x01, 0x90, 60, 1})}), 22,
         "bad variable-length delta time"},
        {"variable-length number cut by the chunk end", smf(0, 96, {{0x00, 0x90, 60, 100, 0x81}}), 26,
         "ends inside the variable-length delta time"},
        {"missing end of track", smf(0, 96, {note}), 30, "no end-of-track"},
        {"events after end of track", smf(0, 96, {{0x00, 0xFF, 0x2F, 0x00, 0x00, 0x90, 60, 100}}), 26,
         "events after the end-of-track"},
        {"data byte without running status", smf(0, 96, {with({0x00, 60, 100})}), 23, "no running status"},
        {"meta event cancels running status", smf(0, 96, {with({0x00, 0x90, 60, 100, 0x00, 0xFF, 0x01, 0x00, 0x00, 60, 0})}),
         31, "no running status"},
        {"status byte where a data byte belongs", smf(0, 96, {with({0x00, 0x90, 60, 0x90})}), 25, "above 127"},
        {"message cut by the chunk end", smf(0, 96, {{0x00, 0x90, 60}}), 25, "ends inside a note-on"},
        {"tempo of the wrong length", smf(0, 96, {with({0x00, 0xFF, 0x51, 0x02, 0x07, 0xA1})}), 23, "must hold 3 bytes"},
        {"tempo of zero", smf(0, 96, {with({0x00, 0xFF, 0x51, 0x03, 0, 0, 0})}), 23, "tempo of 0"},
        {"meta event past the chunk end", smf(0, 96, {{0x00, 0xFF, 0x01, 0x09, 'a'}}), 23, "runs past the end"},
        {"fewer tracks than announced", fewerTracks, 34, "announces 2 tracks but the file holds 1"},
    };
    // Messages are matched as substrings, so text around the quoted phrase is allowed.
    for (const Case& c : cases) {
        try {
            read(c.file);
            ADD_FAILURE() << c.name << ": no error";
        } catch (const MidiError& e) {
            EXPECT_EQ(e.offset, c.offset) << c.name << ": " << e.what();
            EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << c.name << ": " << e.what();
        }
    }
}

// Damaged files (bytes changed, files cut short) are read or refused with a MidiError, never
// read past their end (the sanitizer build checks the reads).
TEST(MidiFileTest, DamagedFilesAreReadOrRefusedCleanly) {
    const Bytes original = fixture("two_voices.mid");
    // A fixed seed makes every run apply the same damage, so a failing round can be reproduced.
    std::mt19937 rng(11);
    int refused = 0;
    for (int round = 0; round < 3000; ++round) {
        Bytes f = original;
        // Rounds change 1 to 4 bytes in turn. Every third round also cuts the file to a random
        // length below its size, which can be zero.
        const int changes = 1 + round % 4;
        for (int i = 0; i < changes; ++i) f[rng() % f.size()] = static_cast<uint8_t>(rng());
        if (round % 3 == 0) f.resize(rng() % f.size());
        try {
            read(f);
        } catch (const MidiError& e) {
            // An error may point at the end of the data but never beyond it.
            EXPECT_LE(e.offset, f.size());
            ++refused;
        }
    }
    // More than a third of the 3000 rounds must be refused, so the damage actually reaches the
    // reader's checks.
    EXPECT_GT(refused, 1000);
}

}  // namespace
}  // namespace q3
