// The live player: messages apply at the control-frame boundary after they arrive whatever the
// period size, each synthesizer channel gets what the General MIDI mapping (or, on the speech
// channel, the message itself) makes of them, and a new sound is taken up at a boundary by a
// hand-off that never loses a sound.
#include "player/LivePlayer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <vector>

#include "data/EmbeddedSong.h"

namespace q3 {
namespace {

// The embedded song's blocks as a sound; program p plays patch p.
std::unique_ptr<LiveSound> embeddedSound(SongPlayer& reader) {
    EXPECT_TRUE(reader.open(kEmbeddedSong, 0));
    auto sound = std::make_unique<LiveSound>();
    sound->patchBlock = reader.patchBlock;
    sound->globals = reader.globalsBlock;
    for (uint32_t i = 0; i < kMaxTexts; ++i) sound->texts[i] = reader.speechTexts[i];
    sound->patchCount = readU32(sound->patchBlock) / 4;
    for (int p = 0; p < 128; ++p) sound->programs.programs[p] = uint8_t(p < int(sound->patchCount) ? p : 0);
    for (int n = 0; n < 128; ++n) sound->programs.drumNotes[n] = uint8_t(n);
    return sound;
}

struct Message {
    uint64_t frame;  // from the start
    std::vector<uint8_t> bytes;
};

// Renders `total` frames in periods of `period`, each message received in its period.
std::vector<float> play(LivePlayer& live, const std::vector<Message>& messages, uint32_t period, uint32_t total) {
    std::vector<float> left(total), right(total);
    for (uint32_t at = 0; at < total; at += period) {
        const uint32_t n = std::min(period, total - at);
        for (const auto& m : messages)
            if (m.frame >= at && m.frame < at + n) live.receive(uint32_t(m.frame - at), m.bytes.data(), uint32_t(m.bytes.size()));
        live.render(left.data() + at, right.data() + at, n);
    }
    return left;
}

int channelVoices(const Synth& synth, int channel) {
    int count = 0;
    for (int s = 0; s < kVoiceCount; ++s) count += synth.voiceChannel[s] == channel;
    return count;
}

// Voices of `channel` whose note has not been released.
int heldVoices(const Synth& synth, int channel) {
    int count = 0;
    for (int s = 0; s < kVoiceCount; ++s) count += synth.voiceChannel[s] == channel && synth.voices[s].gate;
    return count;
}

TEST(LivePlayer, MessagesApplyAtTheNextControlFrameWhateverThePeriod) {
    auto reader = std::make_unique<SongPlayer>();
    const auto sound = embeddedSound(*reader);
    std::vector<std::vector<float>> outputs;
    uint32_t frame = 0;
    for (uint32_t period : {64u, 256u, 1000u, 4096u}) {
        auto live = std::make_unique<LivePlayer>();
        live->synth.setFixedSeed(5);
        ASSERT_TRUE(live->init(sound.get(), 44100, -1));
        frame = uint32_t(live->synth.frameSize());
        // A note 10 frames into the 20th control frame, a second one exactly on a boundary.
        outputs.push_back(play(*live, {{19 * frame + 10, {0x90, 60, 110}}, {40 * frame, {0x91, 64, 100}}}, period, 12000));
    }
    for (size_t i = 1; i < outputs.size(); ++i) ASSERT_EQ(outputs[i], outputs[0]) << i;
    // The note waits for the next boundary: the same as a note that arrives on it, unlike one that
    // arrives on the boundary before.
    auto at = [&](uint64_t noteFrame) {
        auto live = std::make_unique<LivePlayer>();
        live->synth.setFixedSeed(5);
        EXPECT_TRUE(live->init(sound.get(), 44100, -1));
        return play(*live, {{noteFrame, {0x90, 60, 110}}, {40 * frame, {0x91, 64, 100}}}, 256, 12000);
    };
    EXPECT_EQ(at(20 * frame), outputs[0]);
    EXPECT_NE(at(19 * frame), outputs[0]);
}

TEST(LivePlayer, ChannelsGetTheGeneralMidiMappingOrTheForcedChannel) {
    auto reader = std::make_unique<SongPlayer>();
    const auto sound = embeddedSound(*reader);
    auto live = std::make_unique<LivePlayer>();
    ASSERT_TRUE(live->init(sound.get(), 44100, -1));
    // Program 100 is beyond the song's patches: it plays patch 0. Controller 7 goes on the curve.
    play(*live, {{0, {0xC3, 100}}, {0, {0xB3, 7, 64}}, {0, {0x93, 50, 100}}, {0, {0x95, 52, 100}},
                 {0, {0xF8, 0}}, {0, {0x92, 200, 1}}},
         256, 512);
    EXPECT_EQ(channelVoices(live->synth, 3), 1);
    EXPECT_EQ(channelVoices(live->synth, 5), 1);
    EXPECT_EQ(channelVoices(live->synth, 2), 0);  // a data byte above 127 drops the message
    EXPECT_EQ(live->synth.channelControls[3].bytes[0], 0);
    EXPECT_EQ(live->synth.channelControls[3].bytes[7], volumeCurve(64));

    // --channel 15: every channel speaks; controllers pass as they are (4 and 5 steer the speech).
    auto forced = std::make_unique<LivePlayer>();
    ASSERT_TRUE(forced->init(sound.get(), 44100, 15));
    play(*forced, {{0, {0xB0, 5, 80}}, {0, {0x90, 57, 100}}, {0, {0x97, 60, 100}}}, 256, 512);
    EXPECT_EQ(channelVoices(forced->synth, 15), 2);
    EXPECT_EQ(forced->synth.channelControls[15].bytes[5], 80);
    EXPECT_EQ(channelVoices(forced->synth, 0), 0);
}

TEST(LivePlayer, ANewSoundIsTakenUpAtABoundaryAndHeldNotesSoundOn) {
    auto reader = std::make_unique<SongPlayer>();
    const auto first = embeddedSound(*reader);
    // The same blocks, copied: a sound of its own at other addresses.
    const uint32_t patchBytes = readU32(first->patchBlock - 4);
    std::vector<uint8_t> patches(first->patchBlock, first->patchBlock + patchBytes);
    auto second = std::make_unique<LiveSound>(*first);
    second->patchBlock = patches.data();
    auto third = std::make_unique<LiveSound>(*second);

    auto live = std::make_unique<LivePlayer>();
    ASSERT_TRUE(live->init(first.get(), 44100, -1));
    play(*live, {{0, {0x90, 60, 110}}}, 256, 2048);
    EXPECT_EQ(live->offer(second.get()), nullptr);
    EXPECT_EQ(live->current(), first.get());  // nothing happens off the audio thread
    const std::vector<float> after = play(*live, {}, 256, 4096);
    EXPECT_EQ(live->current(), second.get());
    EXPECT_EQ(live->synth.patchMap, patches.data());
    float peak = 0;
    for (float v : after) peak = std::max(peak, std::abs(v));
    EXPECT_GT(peak, 0.01f);
    EXPECT_EQ(channelVoices(live->synth, 0), 1);  // the held note sounds on with the new patch

    // The retired sound is not collected yet: a new one waits rather than overwrite it.
    EXPECT_EQ(live->offer(third.get()), nullptr);
    play(*live, {}, 256, 1024);
    EXPECT_EQ(live->current(), second.get());
    EXPECT_EQ(live->retired(), first.get());
    EXPECT_EQ(live->retired(), nullptr);
    play(*live, {}, 256, 256);
    EXPECT_EQ(live->current(), third.get());
    // An offer the audio thread never took comes back to the offerer.
    EXPECT_EQ(live->offer(first.get()), nullptr);
    EXPECT_EQ(live->offer(second.get()), first.get());
}

// Program numbers land on a patch the sound holds on every channel, channel 16 and a forced channel
// included: a program the sound lacks plays its first patch, a bank's program its bank patch.
TEST(LivePlayer, ProgramsBeyondTheSoundsPatchesPlayItsFirstPatch) {
    auto reader = std::make_unique<SongPlayer>();
    const auto song = embeddedSound(*reader);
    ASSERT_LT(song->patchCount, 40u);
    // A program map that names patches the sound lacks (drums too), and a bank's map.
    auto wild = std::make_unique<LiveSound>(*song);
    for (auto& p : wild->programs.programs) p = 127;
    wild->programs.programs[3] = 2;
    wild->programs.drumProgram = 200;
    wild->generalMidi = true;
    auto bank = std::make_unique<LiveSound>(*song);
    for (int p = 0; p < 128; ++p) bank->programs.programs[p] = uint8_t(p % 7);
    const struct {
        const char* name;
        const LiveSound* sound;
        int forced;
        std::vector<uint8_t> change, note;
        int channel, patch;
    } cases[] = {
        {"channel 16", song.get(), -1, {0xCF, 40}, {0x9F, 60, 100}, 15, 0},
        {"channel 16, a bank", bank.get(), -1, {0xCF, 40}, {0x9F, 60, 100}, 15, 40 % 7},
        {"forced channel", song.get(), 15, {0xC0, 127}, {0x93, 60, 100}, 15, 0},
        {"melodic, wild map", wild.get(), -1, {0xC2, 5}, {0x92, 60, 100}, 2, 0},
        {"melodic, wild map, a patch it holds", wild.get(), -1, {0xC2, 3}, {0x92, 60, 100}, 2, 2},
        {"drums, wild map", wild.get(), -1, {0xC9, 5}, {0x99, 36, 100}, 9, 0},
    };
    for (const auto& c : cases) {
        auto live = std::make_unique<LivePlayer>();
        ASSERT_TRUE(live->init(c.sound, 44100, c.forced));
        play(*live, {{0, c.change}, {0, c.note}}, 256, 1024);
        EXPECT_EQ(live->synth.channelControls[c.channel].bytes[0], c.patch) << c.name;
        EXPECT_EQ(channelVoices(live->synth, c.channel), 1) << c.name;
    }
}

// Every note ends on all notes off or the pedal's release however many are held (more than the
// event buffer takes in one pass), and the counts of held notes stay true: a note struck again
// afterwards ends with its one note-off.
TEST(LivePlayer, ReleasesEndEveryNoteHowManySoeverAreHeld) {
    auto reader = std::make_unique<SongPlayer>();
    const auto sound = embeddedSound(*reader);
    constexpr int kNotes = 1408;  // 4,224 bytes of note-offs
    const struct {
        const char* name;
        bool pedal;
        std::vector<uint8_t> release;
    } cases[] = {
        {"all notes off", false, {0xB0, 123, 0}},
        {"all notes off, pedal down", true, {0xB0, 123, 0}},
        {"all sound off", false, {0xB0, 120, 0}},
        {"pedal up", true, {0xB0, 64, 0}},
    };
    for (const auto& c : cases) {
        auto live = std::make_unique<LivePlayer>();
        ASSERT_TRUE(live->init(sound.get(), 44100, -1));
        std::vector<Message> messages;
        if (c.pedal) messages.push_back({0, {0xB0, 64, 127}});
        // 400 messages a period of 1024 frames: none waits beyond the waiting list.
        for (int i = 0; i < kNotes; ++i) messages.push_back({uint64_t(i / 400) * 1024, {0x90, uint8_t(i % 128), 100}});
        // With the pedal down, the keys let go: the pedal holds every note.
        if (c.pedal && c.release[1] == 64)
            for (int i = 0; i < kNotes; ++i) messages.push_back({uint64_t(4 + i / 400) * 1024, {0x80, uint8_t(i % 128), 0}});
        messages.push_back({8 * 1024, c.release});
        play(*live, messages, 1024, 9 * 1024);
        EXPECT_EQ(heldVoices(live->synth, 0), 0) << c.name;
        play(*live, {{0, {0xB0, 64, 0}}, {0, {0x90, 127, 100}}}, 1024, 1024);
        EXPECT_EQ(heldVoices(live->synth, 0), 1) << c.name;
        play(*live, {{0, {0x80, 127, 0}}}, 1024, 1024);
        EXPECT_EQ(heldVoices(live->synth, 0), 0) << c.name;
    }
}

// More messages in one period than wait for their boundary: releases are kept, the notes and
// controllers that came before them dropped in their place; with releases alone beyond the list,
// their channels' notes all end.
TEST(LivePlayer, ReleasesAreNeverDroppedWhenMessagesOverflow) {
    auto reader = std::make_unique<SongPlayer>();
    const auto sound = embeddedSound(*reader);
    const struct {
        const char* name;
        std::vector<uint8_t> filler;
        std::vector<uint8_t> release;  // the note number is put in
    } cases[] = {
        {"controllers, note-offs", {0xB1, 1, 64}, {0x80, 0, 0}},
        {"note-ons, velocity 0", {0x91, 10, 64}, {0x90, 0, 0}},
        {"releases, note-offs", {0x81, 10, 0}, {0x80, 0, 0}},
        {"releases, pedal up", {0x81, 10, 0}, {0xB0, 64, 0}},
    };
    for (const auto& c : cases) {
        auto live = std::make_unique<LivePlayer>();
        ASSERT_TRUE(live->init(sound.get(), 44100, -1));
        std::vector<Message> messages;
        if (c.release[1] == 64) messages.push_back({0, {0xB0, 64, 127}});
        for (uint8_t n = 40; n < 56; ++n) messages.push_back({0, {0x90, n, 100}});
        if (c.release[1] == 64)
            for (uint8_t n = 40; n < 56; ++n) messages.push_back({1024, {0x80, n, 0}});
        for (uint32_t i = 0; i < LivePlayer::kMaxWaiting + 40; ++i) messages.push_back({2048, c.filler});
        if (c.release[1] == 64)
            messages.push_back({2048, c.release});
        else
            for (uint8_t n = 40; n < 56; ++n) messages.push_back({2048, {c.release[0], n, 0}});
        play(*live, messages, 1024, 4096);
        EXPECT_EQ(heldVoices(live->synth, 0), 0) << c.name;
    }
}

}  // namespace
}  // namespace q3
