/*
 * Exercises the per-channel strip and the master cut filters by building a TestSynth over
 * basicPatch patches, sending MIDI bytes, rendering whole control frames and then reading the
 * synthesizer's buses, meters and channel state directly. The checks compare floats exactly, so
 * the reference values are built from the same products the code is expected to form. The final
 * test replays the strip's units by hand on a copy of the channel, which only matches if the strip
 * runs them in exactly that sequence.
 */
#include "synth/SynthChannel.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include "SynthTestUtil.h"

namespace q3 {
namespace {

using test::TestSynth;
using test::basicPatch;

// Returns the largest magnitude among the first n floats, or 0 when n is 0. For stereo buses,
// passing the left member of frame 0 with n = 256 covers 128 interleaved frames.
float absMax(const float* x, int n) {
    float m = 0;
    for (int i = 0; i < n; ++i) m = std::max(m, std::fabs(x[i]));
    return m;
}

// Reverb and delay sends are scaled by the channel volume (see the check in
// MonoSendsSumBothSides), so volume 0 silences them, while the aux send is left unscaled.
TEST(ChannelStrip, SendsFollowTheVolumeButAuxSendsDoNot) {
    auto patch = basicPatch();
    using namespace patch::channel;
    const int c = patch::kChannelFirst;
    patch[c + kVolume] = 0;
    patch[c + kAux1Send] = 100;
    patch[c + kReverbSend] = 100;
    patch[c + kDelaySend] = 100;
    TestSynth t({patch});
    t.send({0x90, 69, 127});
    // Four control frames of 128 at 44100 Hz, enough for the note to reach the buses.
    t.render(128 * 4);
    EXPECT_EQ(absMax(t->reverbBus, 128), 0.0f);
    EXPECT_EQ(absMax(t->delayBus, 128), 0.0f);
    EXPECT_GT(absMax(&t->auxBus1[0].left, 256), 0.01f);
    const SynthChannel& ch = t->channels[0];
    EXPECT_EQ(ch.volume, 0.0f);
    // 100 / 128 * 0.6 is about 0.469, with no volume factor in it.
    EXPECT_EQ(ch.aux1Send, 100.0f / 128.0f * 0.6000000238418579f);
}

TEST(ChannelStrip, MonoSendsSumBothSides) {
    auto patch = basicPatch();
    patch[patch::kChannelFirst + patch::channel::kReverbSend] = 64;
    // One voice at a time the strip works in channelBuffer, side by side in the channel's own.
    for (const auto path : {Synth::kScalarVoices, Synth::kBestLanes}) {
        TestSynth t({patch});
        t->setVoicePath(path);
        t.send({0x90, 69, 127});
        t.render(128 * 3);
        const SynthChannel& ch = t->channels[0];
        // 64 / 128 * 0.6 is 0.3, times the channel volume.
        EXPECT_EQ(ch.reverbSend, 64.0f / 128.0f * 0.6000000238418579f * ch.volume);
        // Centre panning: both sides equal, so the bus holds twice the sample times the send.
        const StereoFrame* channel = path == Synth::kScalarVoices ? t->channelBuffer : t->channelBuffers[0];
        for (int i = 0; i < 128; ++i)
            EXPECT_EQ(t->reverbBus[i], (channel[i].left + channel[i].right) * ch.reverbSend) << i;
    }
}

TEST(ChannelStrip, AuxBusesReachOnlyHigherChannels) {
    auto sender = basicPatch();
    sender[patch::kChannelFirst + patch::channel::kAux1Send] = 127;
    auto receiver = basicPatch();
    receiver[patch::kOsc1 + block::kOscLevel] = 0;  // silent oscillator: the channel only returns the bus
    receiver[patch::kChannelFirst + patch::channel::kAux1Return] = 127;
    TestSynth t({sender, receiver});
    // Program change 1 on channels 0 and 2 gives them the receiver patch; then one note each on
    // channels 0, 1 (sender, program 0) and 2.
    t.send({0xC0, 1, 0xC2, 1, 0x90, 60, 100, 0x91, 69, 127, 0x92, 60, 100});
    t.render(128 * 8);
    EXPECT_LT(t->channelMeters[0][0], 1e-4f);  // channel 0 runs before the sender: its return is empty
    EXPECT_GT(t->channelMeters[2][0], 0.05f);  // channel 2 hears channel 1
}

TEST(ChannelStrip, ChannelsWithoutVoicesAreSkippedWithMetersAtZero) {
    TestSynth t({basicPatch()});
    t.send({0x93, 69, 127});
    t.render(128 * 4);
    EXPECT_GT(t->channelMeters[3][0], 0.05f);
    t.send({0xB3, 120, 0});  // all sound off frees the voice at once
    t.render(128);
    // Both entries of the meter drop to exactly zero once the channel has no voice, rather than
    // decaying.
    EXPECT_EQ(t->channelMeters[3][0], 0.0f);
    EXPECT_EQ(t->channelMeters[3][1], 0.0f);
}

TEST(ChannelStrip, ModulatedFromTheChannelsLatestVoice) {
    // Velocity into the channel volume: the strip reads the most recently started voice.
    auto patch = test::withMods(basicPatch(), {{0, 127, 59}});
    patch[patch::kChannelFirst + patch::channel::kVolume] = 0;
    TestSynth t({patch});
    t.render(128);
    EXPECT_EQ(t->channelParams[0][0], 0.0f);  // slot 0 never used: velocity 0
    t.send({0x90, 60, 40, 0x90, 62, 80});
    t.render(128);
    // The later note, velocity 80, drives the parameter rather than the earlier 40. 80 times 127 /
    // 128 (0.984375) gives 78.75.
    EXPECT_EQ(t->channelParams[0][0], 80.0f * 0.984375f);
}

TEST(MasterChain, LowCutAndHighCut) {
    struct Case {
        uint8_t low, high;
        std::vector<float> expected;  // response to a unit step, left side
    };
    // c0 is the low-cut coefficient for byte 0, ((0 + 1) / 128)^2. h is the high-cut coefficient
    // for byte 126, (127 / 128)^2. High cut 127 gives coefficient 1, which leaves the signal
    // unchanged.
    const float c0 = 1.0f / 16384.0f, h = (127.0f / 128.0f) * (127.0f / 128.0f);
    const Case cases[] = {
        {0, 127, {1.0f, 1.0f - c0, (1.0f - c0) - c0 * (1.0f - c0)}},
        {127, 127, {1.0f, 0.0f, 0.0f}},                      // difference of successive samples
        {127, 126, {h, h + h * (0.0f - h), (h + h * (0.0f - h)) + h * (0.0f - (h + h * (0.0f - h)))}},
    };
    for (const auto& c : cases) {
        auto globals = test::defaultGlobals();
        globals[globals::kLowCut] = c.low;
        globals[globals::kHighCut] = c.high;
        TestSynth t({basicPatch()}, globals);
        std::vector<StereoFrame> step(3, StereoFrame{1.0f, 1.0f});
        // Filters three frames of a unit step in place, so each expected value traces the
        // recurrence one sample further.
        t->cutFilters(step.data(), 3);
        EXPECT_EQ(step[0].left, c.expected[0]) << int(c.low) << " " << int(c.high);
        EXPECT_EQ(step[1].left, c.expected[1]) << int(c.low) << " " << int(c.high);
        EXPECT_EQ(step[2].left, c.expected[2]) << int(c.low) << " " << int(c.high);
        // Both sides get the same input, so they must come out identical.
        EXPECT_EQ(step[2].right, step[2].left);
    }
}

}  // namespace
}  // namespace q3

namespace q3 {
namespace {

// The strip runs its units in the order its effect-order parameter gives.
TEST(ChannelStrip, EffectOrder) {
    // Left outputs for order 0 and order 1, kept to show that the two orders really differ.
    std::vector<float> results[2];
    for (float order : {0.0f, 1.0f}) {
        TestSynth t({test::basicPatch()});
        // All other channel parameters stay 0. strip.set below converts these raw values into the
        // strip's settings.
        float p[kChannelParamCount] = {};
        using namespace patch::channel;
        p[kVolume] = 100;
        p[kEffectOrder] = order;
        p[kDistortion + block::kDistortionMode] = 1;  // overdrive
        p[kDistortion + block::kDistortionInputGain] = 100;
        p[kDistortion + block::kDistortionParam1] = 100;
        p[kDistortion + block::kDistortionParam2] = 100;
        p[kChorus + block::kDelayAmount] = 100;
        p[kChorus + block::kDelayFeedback] = 80;
        p[kChorus + block::kDelayLeft] = 30;
        p[kChorus + block::kDelayRight] = 40;
        p[kChorus + block::kDelayRate] = 60;
        p[kChorus + block::kDelayDepth] = 50;
        p[kChorus + block::kDelayPhase] = 10;
        SynthChannel& strip = t->channels[0];
        strip.set(p, t->rc);
        // The same units, run by hand in the expected order.
        std::vector<float> lineL(2048), lineR(2048);
        // The copy keeps the strip's settings but writes its chorus into its own 2048-float lines,
        // so the hand run leaves the strip's delay lines untouched before it renders.
        SynthChannel copy = strip;
        copy.chorus.lineLeft = lineL.data();
        copy.chorus.lineRight = lineR.data();
        StereoFrame signal[128], expected[128];
        for (int i = 0; i < 128; ++i) signal[i] = {std::sin(i * 0.05f) * 0.7f, std::cos(i * 0.03f) * 0.5f};
        std::copy(signal, signal + 128, expected);
        // Both orders share the input DC filter, compressor and boost. Order 0 then runs
        // distortion and the output DC filter before chorus, and order 1 runs chorus first.
        copy.inputDcFilter.renderStereo(expected, expected, 128, t->rc);
        copy.compressor.render(expected, 128, t->voiceScratch);
        copy.boost.render(expected, 128);
        if (order == 0.0f) {
            copy.distortion.renderStereo(expected, expected, 128);
            copy.outputDcFilter.renderStereo(expected, expected, 128, t->rc);
            copy.chorus.renderChannel(expected, 128);
        } else {
            copy.chorus.renderChannel(expected, 128);
            copy.distortion.renderStereo(expected, expected, 128);
            copy.outputDcFilter.renderStereo(expected, expected, 128, t->rc);
        }
        ChannelBuses buses{t->reverbBus, t->delayBus, t->auxBus1, t->auxBus2, t->mixBuffer, t->voiceScratch};
        // Renders the signal in place through the strip, with the test synth's buses as send
        // targets.
        strip.render(signal, buses, 128, t->rc);
        for (int i = 0; i < 128; ++i) {
            // Exact equality: any change in the sequence or arithmetic of the units fails here.
            ASSERT_EQ(signal[i].left, expected[i].left) << order << " " << i;
            ASSERT_EQ(signal[i].right, expected[i].right) << order << " " << i;
            results[int(order)].push_back(signal[i].left);
        }
    }
    EXPECT_NE(results[0], results[1]);  // the two orders sound different
}

}  // namespace
}  // namespace q3
