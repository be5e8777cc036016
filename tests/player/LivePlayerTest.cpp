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

}  // namespace
}  // namespace q3
