// How channel 15's events and frames reach the speech synthesizer.
#include <gtest/gtest.h>

#include <cstring>

#include "SynthTestUtil.h"
#include "player/SongPlayer.h"

namespace q3 {
namespace {

using test::TestSynth;

TEST(SpeechBinding, OnlyChannel15EventsReleaseTheWaits) {
    TestSynth t({test::basicPatch()});
    SpeechSynth& sp = t->speech;
    struct Case {
        std::vector<uint8_t> events;
        int32_t waitOn, waitOff;  // after the events, from both waits pending
    };
    const Case cases[] = {
        {{0x90, 60, 100, 0x80, 60, 0, 0xB0, 123, 0}, 1, 1},  // another channel
        {{0xBE, 4, 70, 0xB0, 4, 70}, 1, 1},                  // controllers never release
        {{0xBF, 120, 0}, 1, 1},                               // all sound off does not
        {{0xBF, 123, 0}, 1, 0},                               // all notes off releases "_"
        {{0x9F, 60, 0}, 1, 0},                                // velocity 0: "_" only
        {{0x9F, 60, 100}, 0, 1},                              // note-on releases "!"
        {{0x8F, 60, 0}, 1, 0},
    };
    for (const auto& c : cases) {
        sp.waitNoteOn = sp.waitNoteOff = 1;
        t.send(c.events);
        EXPECT_EQ(sp.waitNoteOn, c.waitOn) << int(c.events[0]) << " " << int(c.events[1]);
        EXPECT_EQ(sp.waitNoteOff, c.waitOff) << int(c.events[0]) << " " << int(c.events[1]);
    }
    // Controller 5 on channel 15 reaches the speech synthesizer; on channel 14 it does not.
    const float scale = sp.formantScale;
    t.send({0xBE, 5, 100});
    EXPECT_EQ(sp.formantScale, scale);
    t.send({0xBF, 5, 100});
    EXPECT_NE(sp.formantScale, scale);
    EXPECT_EQ(t->channelControls[14].bytes[5], 100);
}

TEST(SpeechBinding, TicksEveryFrameAndSpeaksOnlyWithVoices) {
    TestSynth t({test::basicPatch()});
    const char* texts[kMaxTexts] = {"AA"};  // the player hands over its whole table
    t->setSpeechTexts(texts);
    const SpeechSynth before = t->speech;
    t.render(128 * 4);  // no voice on channel 15: the walk advances, nothing sounds
    EXPECT_NE(std::memcmp(&before.target, &t->speech.target, sizeof(FormantSet)), 0);
    EXPECT_EQ(std::memcmp(&before.current, &t->speech.current, sizeof(FormantSet)), 0);
    t.send({0x9F, 57, 100});
    t.render(128 * 4);
    // Both sides of channel 15 carry the same spoken signal, whatever the panning.
    for (int i = 0; i < 128; ++i) EXPECT_EQ(t->channelBuffer[i].left, t->channelBuffer[i].right);
    EXPECT_GT(t->channelMeters[15][0], 0.0f);
}

}  // namespace
}  // namespace q3
