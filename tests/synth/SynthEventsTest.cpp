#include <gtest/gtest.h>
#include <xmmintrin.h>

#include <memory>
#include <vector>

#include "../TestSongs.h"
#include "SynthTestUtil.h"
#include "synth/Synth.h"

namespace q3 {
namespace {

using test::patchBlock;

struct SynthFixture : ::testing::Test {
    std::vector<uint8_t> patches;
    std::unique_ptr<Synth> synth = std::make_unique<Synth>();

    void setUp(std::vector<uint8_t> polyphonies) {
        std::vector<std::vector<uint8_t>> list;
        for (uint8_t p : polyphonies) list.push_back(test::basicPatch(p));
        patches = patchBlock(list);
        synth->init(patches.data(), 44100);
    }
    void send(std::vector<uint8_t> bytes) {
        bytes.push_back(0xFD);
        synth->processEvents(bytes.data());
    }
    int slotOf(int channel, int note) const {
        for (int s = 0; s < kVoiceCount; ++s)
            if (synth->voiceChannel[s] == channel && synth->voices[s].note == note) return s;
        return -1;
    }
    int voicesOn(int channel) const {
        int32_t counts[17];
        synth->countVoices(counts);
        return counts[channel];
    }
};

TEST_F(SynthFixture, StealsWithinTheChannelByPolyphony) {
    setUp({1, 3});
    // Polyphony 1: a second note takes over the held voice.
    send({0x90, 60, 100, 62, 100});
    EXPECT_EQ(voicesOn(0), 1);
    EXPECT_EQ(slotOf(0, 62), 0);
    EXPECT_EQ(synth->shortage.stolenHeld[0], 1u);
    // Polyphony 3 on channel 1: the fourth note steals the oldest although slots are free.
    send({0xC1, 1, 0x91, 40, 100, 41, 100, 42, 100});
    const int oldest = slotOf(1, 40);
    EXPECT_EQ(synth->shortage.stolenHeld[1], 0u);  // the first three found free slots
    send({0x91, 43, 100});
    EXPECT_EQ(voicesOn(1), 3);
    EXPECT_EQ(slotOf(1, 43), oldest);
    EXPECT_EQ(synth->shortage.stolenHeld[1], 1u);
    // A released voice goes before an older held one: its tail, still loud, counts as cut.
    send({0x91, 42, 0});
    synth->voices[slotOf(1, 42)].envelope1.level = 1.28f;  // 40 dB under full level
    send({0x91, 44, 100});
    EXPECT_EQ(slotOf(1, 44) >= 0, true);
    EXPECT_EQ(slotOf(1, 42), -1);
    EXPECT_NE(slotOf(1, 41), -1);
    EXPECT_EQ(synth->shortage.stolenHeld[1], 1u);
    EXPECT_EQ(synth->shortage.stolenReleasing[1], 1u);
    // A tail faded 40 dB or more is not counted when taken.
    synth->voices[slotOf(1, 43)].envelope1.level = 1.27f;
    send({0x91, 43, 0, 45, 100});
    EXPECT_EQ(synth->shortage.stolenReleasing[1], 1u);
    // Polyphony 0 (a patch the synthesizer still takes): the note is dropped.
    patches[4 * 2 + patch::kPolyphony] = 0;
    send({0xC1, 0, 0x91, 46, 100});
    EXPECT_EQ(synth->shortage.dropped[1], 1u);
}

TEST_F(SynthFixture, FullSynthStealsTheOldestReleasedVoiceOfAnyChannel) {
    setUp({64});
    for (int i = 0; i < 64; ++i) send({uint8_t(0x90 + i % 4), uint8_t(20 + i), 100});
    EXPECT_EQ(voicesOn(16), 64);
    // Release two voices; the older of them (slot 10) is taken.
    send({0x92, 20 + 30, 0, 0x92, 20 + 10, 0});
    synth->voices[10].envelope1.level = synth->voices[30].envelope1.level = 64.0f;
    send({0x95, 99, 100});
    EXPECT_EQ(synth->voiceChannel[10], 5);
    // Nothing released: the oldest held voice overall (slot 0).
    send({0x95, 98, 100});
    EXPECT_EQ(synth->voiceChannel[30], 5);  // the other released one went first
    send({0x95, 97, 100});
    EXPECT_EQ(synth->voiceChannel[0], 5);
    EXPECT_EQ(synth->voices[0].note, 97);
    // The counts go to the channels that lost the notes: two tails of channel 3, a held note of channel 1.
    EXPECT_EQ(synth->shortage.stolenReleasing[2], 2u);
    EXPECT_EQ(synth->shortage.stolenHeld[0], 1u);
    EXPECT_EQ(synth->shortage.stolenHeld[5] + synth->shortage.stolenReleasing[5], 0u);
}

TEST_F(SynthFixture, NoteOffsReleaseOneMatchingHeldVoice) {
    setUp({8});
    send({0x93, 60, 100, 60, 100});
    const int first = slotOf(3, 60);
    ASSERT_EQ(first, 0);
    send({0x83, 60, 0});
    EXPECT_FALSE(synth->voices[0].gate);
    EXPECT_TRUE(synth->voices[1].gate);
    send({0x93, 60, 0});  // velocity 0: note off
    EXPECT_FALSE(synth->voices[1].gate);
    EXPECT_EQ(voicesOn(3), 2);  // releasing voices stay allocated until their envelope ends
    send({0x83, 61, 0});        // no match: nothing happens
}

TEST_F(SynthFixture, ProgramChangesAndControllers) {
    setUp({8, 8});
    send({0x90, 60, 100, 0xB0, 1, 50, 7, 90, 120, 0});
    EXPECT_EQ(synth->channelControls[0].bytes[1], 50);
    EXPECT_EQ(synth->channelControls[0].bytes[7], 90);
    EXPECT_EQ(voicesOn(0), 0);  // 120: all sound off frees at once
    send({0x90, 60, 100, 0xB0, 2, 9, 0xC0, 0});
    EXPECT_EQ(voicesOn(0), 1);  // same program: voices stay
    EXPECT_EQ(synth->channelControls[0].bytes[2], 0);
    EXPECT_EQ(synth->channelControls[0].bytes[7], 90);
    send({0xC0, 129});  // taken modulo 128: program 1, voices cut
    EXPECT_EQ(synth->channelControls[0].bytes[0], 1);
    EXPECT_EQ(voicesOn(0), 0);
    send({0x90, 60, 100, 61, 100, 0xB0, 123, 0});
    EXPECT_EQ(voicesOn(0), 2);
    EXPECT_FALSE(synth->voices[0].gate);
    EXPECT_FALSE(synth->voices[1].gate);
    // A program past the patch map plays the first patch.
    send({0xC1, 1, 0xC1, 2, 0x91, 60, 100});
    EXPECT_EQ(synth->channelControls[1].bytes[0], 0);
    EXPECT_EQ(voicesOn(1), 1);
}

TEST_F(SynthFixture, StreamReadingEdgeCases) {
    setUp({8, 0});
    // Running status carries over between calls.
    send({0x94, 60, 100});
    send({61, 100});
    EXPECT_EQ(voicesOn(4), 2);
    // Reset, then a data byte: the stream ends there.
    send({0xFF, 62, 100});
    EXPECT_EQ(voicesOn(16), 0);
    EXPECT_EQ(synth->runningStatus, 0);
    EXPECT_EQ(synth->channelControls[4].bytes[7], 127);
    // A system status followed by data bytes ends the stream instead of looping on them.
    send({0x94, 60, 100, 0xF8, 61, 100});
    EXPECT_EQ(voicesOn(4), 1);
    // Pressure messages and other controllers are skipped by their byte counts.
    send({0xA4, 1, 2, 0xD4, 3, 0xE4, 0, 64, 0xB4, 64, 127, 0x94, 62, 100});
    EXPECT_EQ(voicesOn(4), 2);
    // A patch of polyphony 0 ignores its notes.
    send({0xC5, 1, 0x95, 60, 100});
    EXPECT_EQ(voicesOn(5), 0);
}

TEST(Synth, InitSetsRateConstantsAndDefaults) {
    auto synth = std::make_unique<Synth>();
    const auto patches = patchBlock({test::basicPatch()});
    synth->init(patches.data(), 48000);
    EXPECT_EQ(synth->frameSize(), 140);
    EXPECT_EQ(synth->rc.frameSizeInv, 1.0f / 140.0f);
    synth->init(patches.data(), 44100);
    EXPECT_EQ(synth->frameSize(), 128);
    EXPECT_EQ(synth->rc.rateScale, 1.0f);
    EXPECT_EQ(synth->rc.dcCoef, 1.0f - 126.0f / 44100.0f);
    for (int c = 0; c < 16; ++c) {
        EXPECT_EQ(synth->channelControls[c].bytes[7], 127);
        EXPECT_EQ(synth->channelControls[c].bytes[0], 0);
    }
    for (int s = 0; s < kVoiceCount; ++s) EXPECT_EQ(synth->voiceChannel[s], -1);
    // Globals: low and high cut coefficients ((byte + 1) / 128)^2.
    std::vector<uint8_t> g(globals::kSize, 0);
    g[globals::kLowCut] = 0;
    g[globals::kHighCut] = 126;
    synth->setGlobals(g.data());
    EXPECT_EQ(synth->lowCutCoef, 1.0f / 16384.0f);
    EXPECT_EQ(synth->highCutCoef, (127.0f / 128.0f) * (127.0f / 128.0f));
    g[globals::kHighCut] = 127;
    synth->setGlobals(g.data());
    EXPECT_EQ(synth->highCutCoef, 1.0f);
}

TEST(Synth, EntriesRestoreTheCallersFloatMode) {
    auto synth = std::make_unique<Synth>();
    const auto patches = patchBlock({test::basicPatch()});
    synth->init(patches.data(), 44100);
    const unsigned before = _mm_getcsr();
    _mm_setcsr((before & ~0x6000u) | 0x6000u | 0x8040u);  // round toward zero, FTZ, DAZ
    const unsigned callers = _mm_getcsr();
    std::vector<float> out(512);
    synth->render(out.data(), 256, nullptr, 0);
    const uint8_t stream[] = {0x90, 60, 100, 0xFD};
    synth->processEvents(stream);
    EXPECT_EQ(_mm_getcsr() & ~0x3Fu, callers & ~0x3Fu);
    _mm_setcsr(before);
}

TEST(Synth, DeliversControlFramesAcrossCalls) {
    auto synth = std::make_unique<Synth>();
    const auto patches = patchBlock({test::basicPatch()});
    synth->init(patches.data(), 44100);
    std::vector<float> out(2 * 300);
    synth->render(out.data(), 100, nullptr, 0);
    EXPECT_EQ(synth->pendingFrames, 28);
    synth->render(out.data(), 28, nullptr, 0);
    EXPECT_EQ(synth->pendingFrames, 0);
    synth->render(out.data(), 300, nullptr, 0);
    EXPECT_EQ(synth->pendingFrames, 84);
    synth->render(out.data(), 0, nullptr, 0);
    EXPECT_EQ(synth->pendingFrames, 84);
    synth->init(patches.data(), 44100);
    EXPECT_EQ(synth->pendingFrames, 0);
}

}  // namespace
}  // namespace q3

namespace q3 {
namespace {

std::vector<float> renderAlone(int32_t rate, const std::vector<uint8_t>& patches, Synth* other, int32_t otherRate) {
    auto synth = std::make_unique<Synth>();
    synth->setFixedSeed(3);
    synth->init(patches.data(), rate);
    if (other) other->init(patches.data(), otherRate);  // a second instance at another rate, in between
    const uint8_t notes[] = {0x90, 69, 100, 0x91, 40, 100, 0xFD};
    synth->processEvents(notes);
    if (other) other->processEvents(notes);
    std::vector<float> out(2 * 1000), scratch(2 * 1000);
    for (int i = 0; i < 10; ++i) {
        synth->render(out.data() + 200 * i, 100, nullptr, 0);
        if (other) other->render(scratch.data(), 100, nullptr, 0);
    }
    return out;
}

TEST(Synth, InstancesAtDifferentRatesDoNotDisturbEachOther) {
    const auto patches = patchBlock({test::basicPatch()});
    auto other = std::make_unique<Synth>();
    EXPECT_EQ(renderAlone(44100, patches, nullptr, 0), renderAlone(44100, patches, other.get(), 22050));
    EXPECT_EQ(renderAlone(48000, patches, nullptr, 0), renderAlone(48000, patches, other.get(), 96000));
}

TEST(Synth, FixedSeedsRepeatAndSurviveInit) {
    auto a = std::make_unique<Synth>();
    const auto patches = patchBlock({test::basicPatch()});
    a->setFixedSeed(42);
    a->init(patches.data(), 44100);
    const uint32_t first = a->voices[0].lfo1.randomSeed;
    a->init(patches.data(), 44100);
    EXPECT_EQ(a->voices[0].lfo1.randomSeed, first);
    EXPECT_NE(a->voices[0].lfo1.randomSeed, a->voices[0].lfo2.randomSeed);
    a->useFreeRunningSeed();
    a->init(patches.data(), 44100);
    EXPECT_NE(a->voices[0].lfo1.randomSeed, first);
}

}  // namespace
}  // namespace q3
