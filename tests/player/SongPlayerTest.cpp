/*
 * Tests the song player's sequencing and output. The cases cover tick-to-frame conversion with its
 * carried remainder, the event stream each tick hands the synthesizer, and splitting of render
 * pulls at event frames. Seeking, stop and close, the reader's size limits and speech texts, and
 * bit-identical audio whatever the pull sizes are covered too. Songs come from buildSongImage or
 * from bytes laid out by hand with ImageBytes. Most tests open an image, then call play to start
 * or seek. After that they either step tick() directly or render, and inspect the synthesizer's
 * counters.
 */
#include "player/SongPlayer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "../TestSongs.h"

namespace q3 {
namespace {

using test::emptySong;
using test::newPlayer;

TEST(TicksToFrames, ConvertsWithWrappingRemainderSum) {
    struct Case {
        uint32_t a, b, scale, divisor, sumIn;
        uint32_t frames, sumOut;
    };
    // 44100 Hz, 128 ticks per beat, 371519 us per beat.
    const uint32_t scale = 441u * 371519u, divisor = 1280000u;
    // Frames per tick are 441 × 371519 / 1280000 = 163839879 / 1280000, which is 127 frames with
    // remainder 1279879. For 128 ticks this becomes 20971504512 / 1280000 = 16383 frames with
    // remainder 1264512. The remainder is added to the sum. An extra frame appears only when the
    // sum carries past 2^32: 0xFFFFFFFF − 1279878 + 1279879 wraps to exactly 0. Reaching the
    // divisor alone adds no frame.
    const Case cases[] = {
        {1, 0, scale, divisor, 0, 127, 1279879},
        {128, 0, scale, divisor, 0, 16383, 1264512},
        {129, 128, scale, divisor, 0, 127, 1279879},
        // The sum passes 2^32: one extra frame, the sum wraps.
        {1, 0, scale, divisor, 0xFFFFFFFFu - 1279878u, 128, 0},
        // The sum reaching the divisor adds nothing.
        {1, 0, scale, divisor, 1280000u, 127, 1280000u + 1279879u},
        {0, 0, scale, divisor, 5, 0, 5},
    };
    for (const auto& c : cases) {
        uint32_t sum = c.sumIn, frames = 0;
        // Only the difference a − b counts, so 129 and 128 give the same result as 1 and 0.
        ticksToFrames(c.a, c.b, c.scale, c.divisor, &sum, &frames);
        EXPECT_EQ(frames, c.frames) << c.a << " " << c.sumIn;
        EXPECT_EQ(sum, c.sumOut) << c.a << " " << c.sumIn;
    }
}

// Collects the event streams of successive ticks by driving the sequencer directly.
std::vector<std::vector<uint8_t>> streams(SongPlayer& p, int ticks) {
    std::vector<std::vector<uint8_t>> out;
    // Stops as soon as the player leaves Playing, so fewer streams than ticks may come back.
    for (int i = 0; i < ticks && p.state == SongPlayer::Playing; ++i) {
        p.tick();
        std::vector<uint8_t> s;
        // Relies on each stream ending with the 0xFD terminator, which is copied too.
        for (const uint8_t* b = p.eventBuffer; *b != 0xFD; ++b) s.push_back(*b);
        s.push_back(0xFD);
        out.push_back(s);
    }
    return out;
}

TEST(SongPlayer, BuildsEventStreamsWithRunningStatusAndOrder) {
    SongData song = emptySong(3);
    auto& c0 = song.channels[0];
    c0.programs = {{0, 2}, {0, 1}};  // two at one tick: two streams
    // Controller slot 0 goes out as controller 1 and slot 2 as controller 3.
    c0.controllers[0] = {{0, 10}};
    c0.controllers[2] = {{0, 30}};
    c0.pitchBends = {{0, 0, 64}};
    c0.notes = {{0, 60, 100}, {0, 64, 90}, {4, 60, 0}};
    song.channels[1].notes = {{0, 50, 70}, {4, 50, 0}};
    song.channels[1].programs = {{0, 1}};
    song.tempos = {{0, 500000}, {2, 400000}};  // tick 2: a global-only tick
    const auto image = buildSongImage(song);
    auto p = newPlayer();
    ASSERT_TRUE(p->open(image.data(), 44100));
    p->play(0);
    const auto s = streams(*p, 10);
    // Within a tick, each channel sends its program, controllers, pitch bend and notes in that
    // order. A repeated status byte is left out, as in 64, 90. Each tick() jumps to the next tick
    // that has events, so ten calls yield streams for ticks 0, 0, 2 and 4 only. The tempo-only
    // tick 2 gives an empty stream.
    const std::vector<std::vector<uint8_t>> expected = {
        {0xC0, 2, 0xB0, 1, 10, 3, 30, 0xE0, 0, 64, 0x90, 60, 100, 64, 90, 0xC1, 1, 0x91, 50, 70, 0xFD},
        {0xC0, 1, 0xFD},
        {0xFD},
        {0x90, 60, 0, 0x91, 50, 0, 0xFD},
    };
    EXPECT_EQ(s, expected);
    EXPECT_EQ(p->state, SongPlayer::Finished);
    EXPECT_EQ(p->currentTime, 4u);
}

TEST(SongPlayer, RunningBytesWrapModulo256) {
    // Values 100 then 20: the second is stored as 176 (20 - 100 mod 256) and decodes back.
    SongData song = emptySong();
    song.channels[2].notes = {{0, 100, 1}, {1, 20, 127}};
    const auto image = buildSongImage(song);
    auto p = newPlayer();
    ASSERT_TRUE(p->open(image.data(), 44100));
    p->play(0);
    const auto s = streams(*p, 5);
    ASSERT_EQ(s.size(), 2u);
    EXPECT_EQ(s[1], (std::vector<uint8_t>{0x92, 20, 127, 0xFD}));
}

// 441 ticks per beat at 1000000 us per beat and 44100 Hz: exactly 100 frames per tick.
std::vector<uint8_t> hundredFramesPerTickSong() {
    SongData song = emptySong();
    song.ticksPerBeat = 441;
    song.tempos = {{0, 1000000}};
    // Events fall on ticks 0, 3, 5 and 9, which are frames 0, 300, 500 and 900.
    song.channels[0].notes = {{0, 60, 100}, {3, 62, 100}, {5, 64, 100}, {9, 60, 0}};
    return buildSongImage(song);
}

TEST(SongPlayer, SplitsPullsAtEventFrames) {
    const auto image = hundredFramesPerTickSong();
    // The note at frame 300 reaches the synthesizer before frame 300 renders, whatever the pulls.
    const std::vector<std::vector<uint32_t>> pullings = {{1000}, {299, 1, 700}, {300, 700}, {8, 292, 1, 199, 500}};
    for (const auto& pulls : pullings) {
        auto p = newPlayer();
        ASSERT_TRUE(p->open(image.data(), 44100));
        p->play(0);
        std::vector<StereoFrame> buf(1000);
        uint32_t at = 0;
        for (uint32_t n : pulls) {
            p->render(buf.data() + at, n, false);
            at += n;
            // noteSerial counts note-ons with a velocity, so the velocity-0 note at frame 900
            // never adds. A pull ending exactly on frame 300 has already sent that frame's note,
            // as {300, 700} and {299, 1, 700} check.
            const uint32_t expectedNotes = at >= 500 ? 3 : at >= 300 ? 2 : 1;
            EXPECT_EQ(p->synth.noteSerial, expectedNotes) << "after " << at << " frames";
        }
        EXPECT_EQ(p->state, SongPlayer::Finished);  // the note-off at frame 900 was the last event
    }
}

TEST(SongPlayer, SeeksByTickingWithoutRendering) {
    const auto image = hundredFramesPerTickSong();
    struct Case {
        int32_t ms;
        uint32_t notes, framesToNext;
        int32_t state;
    };
    // 1 ms = 44.1 frames. Events at frames 0, 300, 500, 900.
    const Case cases[] = {
        {0, 0, 0, SongPlayer::Playing},
        {5, 1, 300 - 220, SongPlayer::Playing},     // target 220
        {10, 2, 500 - 441, SongPlayer::Playing},    // target 441
        {1000, 3, 0, SongPlayer::Finished},         // beyond the end: all events sent
    };
    for (const auto& c : cases) {
        auto p = newPlayer();
        ASSERT_TRUE(p->open(image.data(), 44100));
        // Seeking sends only the events before the target frame. 5 ms is 220.5 frames, truncated
        // to 220, and 10 ms is 441. At 0 ms even the event at frame 0 is not yet sent.
        p->play(c.ms);
        EXPECT_EQ(p->synth.noteSerial, c.notes) << c.ms;
        EXPECT_EQ(p->state, c.state) << c.ms;
        // Seeking never clears active, even past the end of the song.
        EXPECT_TRUE(p->active);
        if (c.state == SongPlayer::Playing) {
            EXPECT_EQ(p->framesToNextEvent, c.framesToNext) << c.ms;
        }
    }
}

TEST(SongPlayer, UnsetTimeUnitMeansMilliseconds) {
    const auto image = hundredFramesPerTickSong();
    auto p = newPlayer();
    // Zero falls back to milliseconds, so play(10) lands 59 frames before the event at frame 500.
    p->timeUnitsPerSecond = 0;
    ASSERT_TRUE(p->open(image.data(), 44100));
    p->play(10);  // 441 frames
    EXPECT_EQ(p->framesToNextEvent, 500u - 441u);
}

TEST(SongPlayer, StoppedClosedAndNullPulls) {
    const auto image = hundredFramesPerTickSong();
    auto p = newPlayer();
    std::vector<StereoFrame> buf(64, StereoFrame{0.25f, -0.5f});
    // A fresh, unopened player: zeros, or the buffer untouched when adding.
    p->render(buf.data(), 32, true);
    EXPECT_EQ(buf[0].left, 0.25f);
    // Without adding, exactly the 32 frames asked for become zero; frame 32 keeps its old value.
    p->render(buf.data(), 32, false);
    EXPECT_EQ(buf[0].left, 0.0f);
    EXPECT_EQ(buf[31].right, 0.0f);
    EXPECT_EQ(buf[32].right, -0.5f);
    p->render(nullptr, 32, false);  // returns at once

    ASSERT_TRUE(p->open(image.data(), 44100));
    EXPECT_EQ(p->state, SongPlayer::Stopped);  // open does not start playback
    p->play(0);
    p->render(buf.data(), 16, false);
    EXPECT_EQ(p->synth.noteSerial, 1u);
    // Stopping keeps the image open: render still runs the synthesizer, but no events are
    // sequenced.
    p->stop();
    EXPECT_EQ(p->state, SongPlayer::Stopped);
    buf.assign(64, StereoFrame{0.25f, -0.5f});
    p->render(buf.data(), 64, true);
    EXPECT_EQ(buf[10].left, 0.25f);
    EXPECT_EQ(p->synth.noteSerial, 1u);  // nothing sequenced while stopped
    p->close();
    EXPECT_FALSE(p->active);
    p->play(0);  // play on a closed player does nothing
    EXPECT_EQ(p->state, SongPlayer::Stopped);
}

TEST(SongPlayer, FinishedKeepsRendering) {
    const auto image = hundredFramesPerTickSong();
    auto p = newPlayer();
    ASSERT_TRUE(p->open(image.data(), 44100));
    p->play(0);
    std::vector<StereoFrame> buf(2000);
    p->render(buf.data(), 2000, false);
    EXPECT_EQ(p->state, SongPlayer::Finished);
    // pendingFrames keeps changing after the last event because rendering continues after
    // Finished.
    const int32_t pendingBefore = p->synth.pendingFrames;
    p->render(buf.data(), 100, false);
    EXPECT_NE(p->synth.pendingFrames, pendingBefore);  // the synthesizer still runs
}

// Hand-made images for the reader's edge cases.
struct ImageBytes {
    std::vector<uint8_t> b;
    // Appends v little-endian, as the reader expects its words.
    void u32(uint32_t v) {
        for (int i = 0; i < 4; ++i) b.push_back(uint8_t(v >> (8 * i)));
    }
    void bytes(size_t n, uint8_t v = 0) { b.insert(b.end(), n, v); }
};

// Header, no global events, 16 empty channels, then the given block sizes.
ImageBytes imageWithSizes(uint32_t globals, uint32_t patches, uint32_t speech) {
    ImageBytes im;
    im.u32(128);
    im.u32(0);
    im.u32(0);
    for (int c = 0; c < 16; ++c) im.u32(0);
    im.u32(globals);
    im.bytes(globals);
    im.u32(patches);
    im.bytes(patches);
    // Puts 4 in the low byte of the patch block's first word. Blocks under 4 bytes get no such
    // word.
    if (patches >= 4) im.b[im.b.size() - patches] = 4;
    // The speech size is the image's last word; no speech bytes follow it.
    im.u32(speech);
    return im;
}

TEST(SongPlayer, ReaderSizeLimitsAreInclusive) {
    struct Case {
        uint32_t globals, patches;
        bool accepted;
    };
    // Each limit is accepted at its value and rejected one above it. The last case shows the
    // reader also opens a 0-byte globals block.
    const Case cases[] = {{16384, 1048576, true}, {16385, 4, false}, {22, 1048577, false}, {0, 4, true}};
    for (const auto& c : cases) {
        auto im = imageWithSizes(c.globals, c.patches, 0);
        auto p = newPlayer();
        EXPECT_EQ(p->open(im.b.data(), 44100), c.accepted) << c.globals << " " << c.patches;
        // active follows open's result, whether the image is accepted or not.
        EXPECT_EQ(bool(p->active), c.accepted);
    }
}

TEST(SongPlayer, SpeechBlockOrBuiltInTexts) {
    // Each of these sizes, with no speech bytes after it, leaves every text as a single space.
    for (uint32_t size : {0u, 8192u, 9000u}) {
        auto im = imageWithSizes(22, 8, size);
        auto p = newPlayer();
        ASSERT_TRUE(p->read(im.b.data()));
        for (uint32_t i = 0; i < kMaxTexts; ++i) ASSERT_STREQ(p->speechTexts[i], " ") << size << " " << i;
    }
    // A block with two texts sets the first two pointers and clears the rest, as a new player has
    // them, even after an image whose texts were all set (a pointer left from it would dangle).
    auto p = newPlayer();
    // The first read sets every pointer to the built-in text, so the second read must clear them
    // itself.
    auto all = imageWithSizes(22, 8, 0);
    ASSERT_TRUE(p->read(all.b.data()));
    auto im = imageWithSizes(22, 8, 0);
    // Replaces the final zero speech size with a real block of 19 bytes. Offsets count from the
    // block's start after the size word: count at 0, offsets at 4 and 8, "abc" at 12 and "de" at
    // 16.
    im.b.resize(im.b.size() - 4);
    im.u32(4 + 8 + 4 + 3);
    im.u32(2);
    im.u32(12);
    im.u32(16);
    for (char ch : std::string("abc\0de\0", 7)) im.b.push_back(uint8_t(ch));
    ASSERT_TRUE(p->read(im.b.data()));
    EXPECT_STREQ(p->speechTexts[0], "abc");
    EXPECT_STREQ(p->speechTexts[1], "de");
    for (uint32_t i = 2; i < kMaxTexts; ++i) ASSERT_EQ(p->speechTexts[i], nullptr) << i;
}

TEST(SongPlayer, EmptyChannelIsFourBytesAndSendsNothing) {
    SongData song = emptySong();
    const size_t emptySize = buildSongImage(song).size();
    song.channels[3].notes = {{0, 60, 100}};
    // A channel with notes: note count, 5 bytes per note, then nine more counts.
    EXPECT_EQ(buildSongImage(song).size(), emptySize + 5 + 9 * 4);
    SongData silent = emptySong();
    const auto image = buildSongImage(silent);
    auto p = newPlayer();
    ASSERT_TRUE(p->open(image.data(), 44100));
    p->play(0);
    // A song with no channel events has no next event time once play starts.
    EXPECT_EQ(p->nextTime, kNoTime);
    std::vector<StereoFrame> buf(256);
    p->render(buf.data(), 256, false);
    EXPECT_EQ(p->state, SongPlayer::Finished);
    EXPECT_EQ(p->synth.noteSerial, 0u);
}

}  // namespace
}  // namespace q3

namespace q3 {
namespace {

// A short song with notes, a program change and a tempo change.
std::vector<uint8_t> soundingSong() {
    // Tempo changes at tick 256, and channel 1 switches program at tick 100 while its note still
    // sounds.
    SongData song = test::emptySong(2);
    song.tempos = {{0, 500000}, {256, 300000}};
    for (uint32_t i = 0; i < 8; ++i) {
        song.channels[0].notes.push_back({i * 64, uint8_t(60 + i), 100});
        song.channels[0].notes.push_back({i * 64 + 50, uint8_t(60 + i), 0});
    }
    song.channels[1].notes = {{0, 48, 90}, {300, 48, 0}};
    song.channels[1].programs = {{100, 1}};
    return buildSongImage(song);
}

std::vector<StereoFrame> renderWithPulls(const std::vector<uint8_t>& image, uint32_t total,
                                         const std::vector<uint32_t>& pattern) {
    auto p = test::newPlayer();
    EXPECT_TRUE(p->open(image.data(), 44100));
    p->play(0);
    std::vector<StereoFrame> out(total);
    uint32_t done = 0;
    // Cycles through the pattern, cutting the last pull to the frames that remain.
    for (size_t i = 0; done < total; ++i) {
        const uint32_t n = std::min(pattern[i % pattern.size()], total - done);
        p->render(out.data() + done, n, false);
        done += n;
    }
    return out;
}

bool sameFrames(const std::vector<StereoFrame>& a, const std::vector<StereoFrame>& b) {
    // memcmp compares bits, so the outputs must match exactly, not merely within rounding.
    return a.size() == b.size() &&
           std::memcmp(a.data(), b.data(), a.size() * sizeof(StereoFrame)) == 0;
}

TEST(SongPlayer, AudioDoesNotDependOnThePullSizes) {
    const auto image = soundingSong();
    const uint32_t total = 44100 * 2;
    const auto reference = renderWithPulls(image, total, {928, 920});
    double energy = 0;
    for (const auto& f : reference) energy += double(f.left) * f.left;
    EXPECT_GT(energy, 1.0);  // the song sounds
    // Pulls range from single frames to a whole second, each checked against the 928/920
    // alternation.
    for (const auto& pattern : std::vector<std::vector<uint32_t>>{{1}, {8}, {127, 1, 300}, {16376}, {44100}})
        EXPECT_TRUE(sameFrames(renderWithPulls(image, total, pattern), reference)) << pattern[0];
}

TEST(Synth, InterleavedSplitAndAddOutputsAgree) {
    const auto image = soundingSong();
    auto a = test::newPlayer();
    auto b = test::newPlayer();
    ASSERT_TRUE(a->open(image.data(), 44100));
    ASSERT_TRUE(b->open(image.data(), 44100));
    // One status byte, then two note-ons under running status, ended by the 0xFD terminator.
    const uint8_t notes[] = {0x90, 60, 100, 64, 100, 0xFD};
    a->synth.processEvents(notes);
    b->synth.processEvents(notes);
    std::vector<float> interleaved(2 * 300), left(300), right(300);
    // A null right buffer makes render write interleaved left/right pairs. Given a right buffer,
    // the channels go to two arrays. The last argument 0 overwrites the buffer and 1 adds to it.
    a->synth.render(interleaved.data(), 300, nullptr, 0);
    b->synth.render(left.data(), 100, right.data(), 0);
    b->synth.render(left.data() + 100, 200, right.data() + 100, 0);
    for (int i = 0; i < 300; ++i) {
        ASSERT_EQ(interleaved[2 * i], left[i]) << i;
        ASSERT_EQ(interleaved[2 * i + 1], right[i]) << i;
    }
    EXPECT_NE(left[200], 0.0f);
    // Adding puts the next frames on top of what the buffer holds.
    std::vector<float> base(2 * 50, 0.25f), fresh(2 * 50);
    auto c = test::newPlayer();
    ASSERT_TRUE(c->open(image.data(), 44100));
    c->synth.processEvents(notes);
    std::vector<float> skip(2 * 300);
    // c renders 300 frames first so that it stands where a stands. fresh then holds exactly the 50
    // frames a adds onto the 0.25 fill.
    c->synth.render(skip.data(), 300, nullptr, 0);
    a->synth.render(base.data(), 50, nullptr, 1);
    c->synth.render(fresh.data(), 50, nullptr, 0);
    for (int i = 0; i < 100; ++i) ASSERT_EQ(base[i], 0.25f + fresh[i]) << i;
}

}  // namespace
}  // namespace q3
