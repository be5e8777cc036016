/*
 * Tests for a multi-mode distortion stage set from four parameters: mode, gain and two
 * mode-specific values. Modes 0 and 12 pass the signal. Modes 1 to 4 overdrive, clip, bit-crush
 * and decimate. Modes 5 to 11 and 13 to 15 route each side through its own Filter. makeDist calls
 * init and then set. InitClearsStateButKeepsSettings shows that init clears only the running state
 * and keeps what set derived. Tests check the derived constants, then render through renderMono or
 * renderStereo. The results are compared against one-sample renders, a reference Filter, or the
 * other form.
 */
#include "synth/voice/Distortion.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "base/Numeric.h"

namespace q3 {
namespace {

const RateConstants kRc44 = RateConstants::forRate(44100);

Distortion makeDist(float mode, float gain, float p1, float p2) {
    Distortion d{};
    d.init();
    const float params[4] = {mode, gain, p1, p2};
    d.set(params, kRc44);
    return d;
}

// Renders a single sample through renderMono with a count of 1. The buffer tests use it as the
// per-sample reference.
float one(Distortion& d, float v) {
    float out;
    d.renderMono(&v, &out, 1);
    return out;
}

std::vector<float> ramp(int n, float start, float step) {
    std::vector<float> v(n);
    for (int i = 0; i < n; ++i) v[i] = start + step * float(i);
    return v;
}

// The four exact cases fit inputGain = 0.25 * 2^(p/16), doubling every 16 steps. For p = 127 that
// gives 0.25 * 2^7.9375, about 61.29.
TEST(Distortion, InputGainCurve) {
    struct Case { float param, gain; };
    for (const Case c : {Case{0, 0.25f}, Case{32, 1.0f}, Case{96, 16.0f}, Case{128, 64.0f}})
        EXPECT_EQ(makeDist(0, c.param, 0, 0).inputGain, c.gain) << c.param;
    EXPECT_NEAR(makeDist(0, 127, 0, 0).inputGain, 61.29f, 0.01f);
}

TEST(Distortion, OverdriveIsNormalisedToTheLevel) {
    // Gain 96 gives inputGain 16, level 128 is full scale, and p2 64 means no bias. outputGain
    // then brings the output for input 1 back to about 1.
    Distortion d = makeDist(1, 96, 128, 64);
    EXPECT_EQ(d.bias, 0.0f);
    EXPECT_NEAR(one(d, 1.0f), 1.0f, 2e-5f);
    // The expected value uses fastAtan, not std::atan, so the test pins the approximation the
    // stage itself uses.
    EXPECT_EQ(one(d, 1.0f), fastAtan(16.0f) * d.outputGain);
    EXPECT_EQ(one(d, 0.0f), 0.0f);
    EXPECT_EQ(one(d, -1.0f), -one(d, 1.0f));
    // Level 64 halves it; bias 96 adds half the drive before the arctangent.
    Distortion half = makeDist(1, 32, 64, 96);
    // Gain 32 gives inputGain 1. The expected 0.5*atan(1.5)/atan(1) fits level/atan(inputGain)
    // applied to atan(inputGain*x + bias*inputGain), with level 0.5 and bias 0.5.
    EXPECT_NEAR(one(half, 1.0f), 0.5f * std::atan(1.5) / std::atan(1.0), 2e-5);
}

TEST(Distortion, ClipClampsAndBiasMakesItAsymmetric) {
    // Gain 32 gives inputGain 1, p1 96 gives level 0.75, and p2 64 gives bias 0. The cases fit
    // level*clamp(x, -1, 1): for example 0.5 becomes 0.375 and 2 becomes 0.75.
    Distortion sym = makeDist(2, 32, 96, 64);
    struct Case { float in, out; };
    for (const Case c : {Case{2.0f, 0.75f}, Case{-2.0f, -0.75f}, Case{0.5f, 0.375f}, Case{1.0f, 0.75f}})
        EXPECT_EQ(one(sym, c.in), c.out) << c.in;
    // Here level is 1 and p2 96 gives bias 0.5, added before the clamp and not taken off
    // afterwards. So 0.25 becomes 0.75, -0.6 becomes -0.1, 0.6 clamps to 1, and -2 clamps to -1.
    Distortion asym = makeDist(2, 32, 128, 96);
    EXPECT_EQ(asym.bias, 0.5f);
    for (const Case c : {Case{0.6f, 1.0f}, Case{0.25f, 0.75f}, Case{-0.6f, -0.1f}, Case{-1.2f, -0.7f}, Case{-2.0f, -1.0f}})
        EXPECT_NEAR(one(asym, c.in), c.out, 1e-7f) << c.in;
}

// A whole buffer runs four floats at a time, one float at a time does not: the same bits, NaN and
// infinities included, in and out of the clamp.
TEST(Distortion, ClipBuffersEqualOneFloatAtATime) {
    Distortion d = makeDist(2, 90, 100, 40);
    // 203 samples make 50 groups of four plus a tail of three. NaN, both infinities and -0 sit at
    // indices 5 to 8, so they straddle the groups at 4-7 and 8-11. memcmp compares bits, so NaN is
    // checked even though NaN never compares equal, and -0 is told apart from +0.
    std::vector<float> in = ramp(203, -3.0f, 0.03f);
    in[5] = std::nanf("");
    in[6] = INFINITY;
    in[7] = -INFINITY;
    in[8] = -0.0f;
    std::vector<float> out(in.size());
    d.renderMono(in.data(), out.data(), static_cast<int32_t>(in.size()));
    for (size_t i = 0; i < in.size(); ++i) {
        const float want = one(d, in[i]);
        EXPECT_EQ(std::memcmp(&want, &out[i], sizeof(float)), 0) << i;
    }
}

TEST(Distortion, CrusherQuantises) {
    const float q = 1.0f / 32768.0f;
    struct Case { float depth, xorPattern, in, out; };
    // At depth 127 the cases fit rounding x*crushPreScale to a whole number of crushStep units and
    // clamping to 32767. For 0.6: 0.6*32768/32513 is about 0.605, which rounds to 1 unit, giving
    // 32513. For 1.6: 1.613 rounds to 2 units, 65026, which clamps to 32767.
    const Case cases[] = {
        // Depth 0: plain 16-bit rounding (ties to even) with a symmetric clamp.
        {0, 0, 0.5f, 0.5f},
        {0, 0, 2.5f * q, 2.0f * q},
        {0, 0, 3.5f * q, 4.0f * q},
        {0, 0, 1.0f, 32767 * q},
        {0, 0, -1.0f, -32767 * q},
        {0, 0, -3.0f, -32767 * q},
        // Depth 127: only 0 and +-m/32768 with m = 32513, up to about 1.49.
        {127, 0, 0.4f, 0.0f},
        {127, 0, 0.6f, 32513 * q},
        {127, 0, 1.4f, 32513 * q},
        {127, 0, -0.6f, -32513 * q},
        {127, 0, 1.6f, 32767 * q},
        // XOR 1 flips bit 9; XOR 127 turns -1 into -1 - 127 * 512.
        {0, 1, 0.0f, 512 * q},
        {0, 1, 0.5f, 16896 * q},
        {0, 1, 512 * q, 0.0f},
        {0, 127, -1.0f * q, -65025 * q},
    };
    for (const Case& c : cases) {
        Distortion d = makeDist(3, 32, c.depth, c.xorPattern);
        EXPECT_EQ(one(d, c.in), c.out) << c.depth << " " << c.xorPattern << " " << c.in;
    }
    Distortion deep = makeDist(3, 32, 127, 0);
    EXPECT_EQ(deep.crushStep, 32513);
    EXPECT_NEAR(deep.crushPreScale, 32768.0f / 32513.0f, 1e-7f);
    // The drive scales the input before the rounding.
    Distortion driven = makeDist(3, 48, 0, 0);
    // Gain 48 gives inputGain 2, so 0.25 becomes 0.5, which lies on the 16-bit grid.
    EXPECT_EQ(one(driven, 0.25f), 0.5f);
}

TEST(Distortion, DecimatorHoldsForAPeriodSetByTheRate) {
    struct Case { float param; uint32_t rate; int period; };
    // The period is 2^32/holdRate: 2^27 gives 32 samples and 2^22 gives 1024. The held value
    // starts at 0, so output is 0 until the first carry.
    for (const Case c : {Case{64, 1u << 27, 32}, Case{0, 1u << 22, 1024}}) {
        Distortion d = makeDist(4, 0, c.param, 0);
        EXPECT_EQ(d.holdRate, c.rate);
        const int n = 3 * c.period;
        const std::vector<float> in = ramp(n, 1.0f, 1.0f);
        std::vector<float> out(n);
        d.renderMono(in.data(), out.data(), n);
        // The first carry comes after `period` steps, at the period's last sample.
        for (int i = 0; i < n; ++i) {
            // For period 32: samples 0 to 30 are 0, sample 31 takes in[31] = 32, which is held
            // through sample 62, and sample 63 takes 64.
            const int taken = (i + 1) / c.period * c.period - 1;
            ASSERT_EQ(out[i], taken < 0 ? 0.0f : in[taken]) << c.param << " " << i;
        }
    }
    // At 127 about 95 of every 100 samples are taken; at 128 the rate is 0 and the hold freezes.
    Distortion fast = makeDist(4, 0, 127, 0);
    std::vector<float> in = ramp(1000, 1.0f, 1.0f), out(1000);
    fast.renderMono(in.data(), out.data(), 1000);
    int taken = 0;
    for (int i = 0; i < 1000; ++i) taken += out[i] == in[i];
    // The rates fit 2^(22 + 5p/64). At 127 that is about 0.947 * 2^32, so about 947 of 1000
    // samples carry. At 128 it is 2^32, which wraps to 0 as a uint32_t.
    EXPECT_NEAR(taken, 947, 2);
    Distortion frozen = makeDist(4, 0, 128, 0);
    EXPECT_EQ(frozen.holdRate, 0u);
    // heldLeft is set directly. With no phase advance no sample is ever taken, so every output is
    // that value.
    frozen.heldLeft = 0.25f;
    frozen.renderMono(in.data(), out.data(), 1000);
    for (float v : out) ASSERT_EQ(v, 0.25f);
}

TEST(Distortion, DecimatorSidesMonoAndStereo) {
    Distortion mono = makeDist(4, 0, 64, 0);
    mono.heldRight = 42.0f;
    std::vector<float> in = ramp(64, 1.0f, 1.0f), out(64);
    mono.renderMono(in.data(), out.data(), 64);
    // renderMono leaves heldRight as it was. heldLeft ends at 64, taken at the second carry
    // (sample 63).
    EXPECT_EQ(mono.heldRight, 42.0f);
    EXPECT_EQ(mono.heldLeft, 64.0f);

    Distortion st = makeDist(4, 0, 64, 0);
    std::vector<float> frames(128);
    for (int i = 0; i < 64; ++i) frames[2 * i] = float(i + 1), frames[2 * i + 1] = -float(i + 1);
    // Both sides share one phase and take a sample at the same frames, 31 and 63. The left side
    // holds the positive ramp and the right side the negative one.
    st.renderStereo(frames.data(), frames.data(), 64);
    for (int i = 0; i < 64; ++i) {
        const float expected = i < 31 ? 0.0f : 32.0f;
        ASSERT_EQ(frames[2 * i], i == 63 ? 64.0f : expected) << i;
        ASSERT_EQ(frames[2 * i + 1], i == 63 ? -64.0f : -expected) << i;
    }
}

TEST(Distortion, FilterModesRunTheFilters) {
    std::vector<float> input(256);
    for (int i = 0; i < 256; ++i) input[i] = std::sin(0.05f * float(i)) + 0.3f * std::sin(1.3f * float(i));
    for (int mode = 5; mode <= 11; ++mode) {
        Distortion d = makeDist(float(mode), 0, 70, 90);
        // Modes 5 to 11 set both filters to Filter mode minus 4, with p1 as the cutoff and p2 as
        // the resonance.
        EXPECT_EQ(d.filterLeft.mode, mode - 4);
        EXPECT_EQ(d.filterRight.mode, mode - 4);
        Filter reference{};
        reference.init();
        reference.set(float(mode - 4), 70, 90, kRc44);
        std::vector<float> got(256), expected(256);
        d.renderMono(input.data(), got.data(), 256);
        reference.render(input.data(), expected.data(), 256);
        EXPECT_EQ(got, expected) << mode;
        EXPECT_EQ(d.filterLeft.stride, 1);
        // Mono rendering runs only filterLeft at stride 1 and leaves filterRight's state at zero.
        EXPECT_EQ(d.filterRight.low, 0.0f);

        // Stereo: each side through its own filter at stride 2.
        Distortion s = makeDist(float(mode), 0, 70, 90);
        std::vector<float> frames(512);
        for (int i = 0; i < 256; ++i) frames[2 * i] = input[i], frames[2 * i + 1] = -0.5f * input[i];
        s.renderStereo(frames.data(), frames.data(), 256);
        EXPECT_EQ(s.filterLeft.stride, 2);
        EXPECT_EQ(s.filterRight.stride, 2);
        Filter right{};
        right.init();
        right.set(float(mode - 4), 70, 90, kRc44);
        std::vector<float> rightIn(256), rightOut(256);
        for (int i = 0; i < 256; ++i) rightIn[i] = -0.5f * input[i];
        right.render(rightIn.data(), rightOut.data(), 256);
        for (int i = 0; i < 256; ++i) {
            ASSERT_EQ(frames[2 * i], expected[i]) << mode << " " << i;
            ASSERT_EQ(frames[2 * i + 1], rightOut[i]) << mode << " " << i;
        }
    }
}

TEST(Distortion, OffPassesTheSignal) {
    // Mode 0 passes the signal even with every other parameter at its maximum. The output buffers
    // start at 9 so any sample left unwritten would show.
    Distortion d = makeDist(0, 127, 127, 127);
    std::vector<float> in = ramp(100, -1.0f, 0.02f), out(100, 9.0f), copy = in;
    d.renderMono(in.data(), in.data(), 100);
    EXPECT_EQ(in, copy);
    d.renderMono(in.data(), out.data(), 100);
    EXPECT_EQ(out, in);
    std::vector<float> st(200, 9.0f);
    std::vector<float> stIn = ramp(200, -1.0f, 0.01f);
    d.renderStereo(stIn.data(), st.data(), 100);
    EXPECT_EQ(st, stIn);
}

// Mono and stereo agree for the modes without per-side state, in place and out of place, and the
// stereo form treats left and right alike.
TEST(Distortion, StatelessModesAgreeAcrossForms) {
    const std::vector<float> in = ramp(256, -1.7f, 0.0133f);
    for (int mode = 0; mode <= 3; ++mode) {
        Distortion d = makeDist(float(mode), 50, 100, 80);
        std::vector<float> mono(256), inPlace = in, stereo(256);
        d.renderMono(in.data(), mono.data(), 256);
        d.renderMono(inPlace.data(), inPlace.data(), 256);
        // 128 stereo frames cover the same 256 floats as the mono call. Modes 0 to 3 keep no
        // per-side state, so the interleaved output equals the mono output.
        d.renderStereo(in.data(), stereo.data(), 128);
        EXPECT_EQ(mono, inPlace) << mode;
        EXPECT_EQ(mono, stereo) << mode;
    }
}

// Modes use their low four bits; 12 passes the signal and 13 to 15 run state-variable filters.
TEST(Distortion, ModesBeyondElevenStayInsideTheTables) {
    const std::vector<float> in = ramp(128, -1.2f, 0.019f);
    struct Case { int mode, sameAs; };
    // Each case pairs a mode with its low four bits: 127 & 15 = 15 and 128 & 15 = 0.
    const Case cases[] = {{16, 0}, {17, 1}, {18, 2}, {19, 3}, {20, 4}, {27, 11}, {127, 15}, {128, 0}};
    for (const Case& c : cases) {
        Distortion a = makeDist(float(c.mode), 60, 90, 70), b = makeDist(float(c.sameAs), 60, 90, 70);
        std::vector<float> x(128), y(128), sx(256), sy(256);
        a.renderMono(in.data(), x.data(), 128);
        b.renderMono(in.data(), y.data(), 128);
        EXPECT_EQ(x, y) << c.mode;
        a.renderStereo(in.data(), sx.data(), 64);
        b.renderStereo(in.data(), sy.data(), 64);
        EXPECT_EQ(sx, sy) << c.mode;
    }
    Distortion pass = makeDist(12, 60, 90, 70);
    std::vector<float> buf = in;
    pass.renderMono(buf.data(), buf.data(), 128);
    EXPECT_EQ(buf, in);
    for (int mode = 13; mode <= 15; ++mode) {
        Distortion d = makeDist(float(mode), 60, 90, 70);
        Filter reference{};
        reference.init();
        // Modes 13 to 15 map to Filter modes 1 to 3 (mode minus 12), with the same cutoff and
        // resonance order as modes 5 to 11.
        reference.set(float(mode - 12), 90, 70, kRc44);
        std::vector<float> got(128), expected(128);
        d.renderMono(in.data(), got.data(), 128);
        reference.render(in.data(), expected.data(), 128);
        EXPECT_EQ(got, expected) << mode;
    }
}

TEST(Distortion, InitClearsStateButKeepsSettings) {
    Distortion d = makeDist(4, 0, 64, 0);
    std::vector<float> in = ramp(100, 1.0f, 1.0f);
    // The buffer is dirtied first: rendering moves holdPhase and heldLeft, and heldRight,
    // filterLeft.low and filterRight.stride are then set by hand, so init has something to clear.
    d.renderMono(in.data(), in.data(), 100);
    d.heldRight = 3.0f;
    d.filterLeft.low = 1.0f;
    d.filterRight.stride = 2;
    d.init();
    EXPECT_EQ(d.holdPhase, 0u);
    EXPECT_EQ(d.heldLeft, 0.0f);
    EXPECT_EQ(d.heldRight, 0.0f);
    EXPECT_EQ(d.filterLeft.low, 0.0f);
    EXPECT_EQ(d.filterRight.stride, 1);
    EXPECT_EQ(d.mode, 4);
    // holdRate 2^27 and mode 4 come from set and survive init, while stride returns to 1.
    EXPECT_EQ(d.holdRate, 1u << 27);
}

}  // namespace
}  // namespace q3
