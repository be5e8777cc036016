#include "synth/voice/SynthVoice.h"

#include <gtest/gtest.h>

#include <cmath>

#include "SynthTestUtil.h"
#include "base/Numeric.h"

namespace q3 {
namespace {

using test::TestSynth;
using test::basicPatch;
using test::withMods;

TEST(VoiceModulation, EntriesClampInOrderAndSkipForeignDestinations) {
    auto patch = basicPatch();
    patch[patch::kOsc1 + block::kOscDetune] = 100;  // byte 5
    patch[patch::kPan] = 20;
    patch[patch::kFilter1 + block::kFilterMode] = 10;  // byte 20
    patch = withMods(patch, {{0, 127, 5},     // +125.015625: above 128, clamps to 128
                             {1, 0, 5},       // controller 1 (40) at amount 0: -40 -> 88
                             {0, 64, 0},      // amount 64 adds 0
                             {0, 0, 20},      // -127: clamps at 0
                             {0, 127, 88},    // destination 88: nothing
                             {0, 127, 200},   // nothing
                             {12, 96, 1}});   // keytrack: (note - 48) * 2 * 0.5 into transpose
    TestSynth t({patch});
    t.send({0xB0, 1, 40, 0x90, 60, 127});
    t.render(1);  // the next frame's refresh sees the new note and velocity
    const float* row = t->voiceParams[0];
    EXPECT_EQ(row[5], 88.0f);
    EXPECT_EQ(row[0], 20.0f);
    EXPECT_EQ(row[20], 0.0f);
    EXPECT_FALSE(std::signbit(row[20]));
    EXPECT_EQ(row[1], 64.0f + 12.0f);
    for (int i = 0; i < kVoiceParamCount; ++i) {
        if (i == 5 || i == 20 || i == 1) continue;
        EXPECT_EQ(row[i], float(patch[i])) << i;
    }
}

TEST(VoiceModulation, KeytrackAndTheRefreshBeforeNoteOn) {
    // Velocity into panning: the refresh at note-on still sees the slot's previous velocity.
    auto patch = withMods(basicPatch(1), {{0, 127, 0}, {12, 127, 33}});
    patch[0] = 0;
    patch[33] = 0;
    TestSynth t({patch});
    t.send({0x90, 48, 64});
    EXPECT_EQ(t->voiceParams[0][0], 0.0f);    // slot never used: velocity 0
    EXPECT_EQ(t->voiceParams[0][33], 0.0f);   // and note 0: keytrack -96 clamps to 0
    t.render(1);
    EXPECT_EQ(t->voiceParams[0][0], 64.0f * 0.984375f);
    EXPECT_EQ(t->voiceParams[0][33], 0.0f);   // note 48: keytrack 0
    t.send({0x80, 48, 0, 0x90, 112, 100});    // polyphony 1 reuses the slot: previous note 48, velocity 64
    EXPECT_EQ(t->voiceParams[0][0], 64.0f * 0.984375f);
    t.render(128);
    EXPECT_EQ(t->voiceParams[0][33], 128.0f * 0.984375f);  // note 112: keytrack 128
}

TEST(VoiceParams, PanningAndFilterBalance) {
    struct Case {
        uint8_t pan;
        float left, right;
    };
    const Case cases[] = {{64, std::sqrt(0.5f), std::sqrt(0.5f)}, {0, 1.0f, 0.0f}};
    for (const auto& c : cases) {
        auto patch = basicPatch();
        patch[0] = c.pan;
        TestSynth t({patch});
        t.send({0x90, 60, 100});
        EXPECT_EQ(t->voices[0].panLeft, c.left);
        EXPECT_EQ(t->voices[0].panRight, c.right);
    }
    SynthVoice v{};
    float p[kVoiceParamCount] = {};
    const RateConstants rc = RateConstants::forRate(44100);
    struct Balance {
        float p, g1, g2;
    };
    for (const Balance& b : {Balance{64, 1, 1}, Balance{127, 1 - 63.0f / 64, 1}, Balance{0, 1, 0}}) {
        p[27] = b.p;
        v.set(p, rc);
        EXPECT_EQ(v.filter1Gain, b.g1) << b.p;
        EXPECT_EQ(v.filter2Gain, b.g2) << b.p;
    }
    p[0] = 128.0f;  // panning 128 by modulation: all right
    v.set(p, rc);
    EXPECT_EQ(v.panLeft, 0.0f);
    EXPECT_EQ(v.panRight, 1.0f);
}

TEST(VoiceRender, AmplitudeRampsAcrossTheFrameAndEveryVoiceAddsTheBias) {
    auto patch = basicPatch();
    patch[patch::kOsc1 + block::kOscLevel] = 0;  // oscillator 1 silent: only the bias reaches the buffer
    TestSynth t({patch});
    t.send({0x90, 60, 100, 0x90, 64, 100});
    SynthVoice& v = t->voices[0];
    t->runControlFrame();
    const float target = v.envelope1.out * 0.0078125f;
    EXPECT_EQ(v.ampStep, (target - 0.0f) * (1.0f / 128.0f));
    StereoFrame buffer[128] = {};
    float scratch[2 * kMaxFrame];
    const VoiceBuffers buffers{buffer, scratch, t->auxBus1, t->auxBus2};
    v.render(buffers, 128, t->rc);
    EXPECT_NEAR(v.amp, target, 1e-6f);
    for (const auto& f : buffer) {
        EXPECT_EQ(f.left, denormalBias);
        EXPECT_EQ(f.right, denormalBias);
    }
}

}  // namespace
}  // namespace q3
