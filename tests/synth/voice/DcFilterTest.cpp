/*
 * Tests for a per-side filter that keeps each side's previous input and output and removes DC. The
 * tests check that init zeroes that state and that renderMono and renderStereo follow the response
 * set by RateConstants::dcCoef. They also check that silence settles without subnormal values.
 * Each test renders whole buffers and compares them against closed-form responses, against the
 * same input rendered in other block splits or in place, or, for stereo, against the mono path.
 */
#include "synth/voice/DcFilter.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace q3 {
namespace {

// Built once at 44.1 kHz. StepAndImpulseResponses pins the dcCoef derived from it at 0.9971429.
const RateConstants kRc44 = RateConstants::forRate(44100);

// Sets all four state fields to 9 before init, so InitClearsEverything fails if init leaves any
// one of them.
DcFilter makeDc() {
    DcFilter d;
    d.prevInLeft = d.prevOutLeft = d.prevInRight = d.prevOutRight = 9.0f;
    d.init();
    return d;
}

// Builds a repeatable pseudo-random buffer. Each sample advances a 32-bit linear congruential
// state, which wraps as unsigned arithmetic, and scales its signed reading to roughly -1 to 1. The
// same seed always gives the same buffer.
std::vector<float> noise(int n, uint32_t seed) {
    std::vector<float> v(n);
    for (float& x : v) {
        seed = seed * 1664525u + 1013904223u;
        x = static_cast<float>(static_cast<int32_t>(seed)) * 4.6566e-10f;
    }
    return v;
}

TEST(DcFilter, InitClearsEverything) {
    const DcFilter d = makeDc();
    EXPECT_EQ(d.prevInLeft, 0.0f);
    EXPECT_EQ(d.prevOutLeft, 0.0f);
    EXPECT_EQ(d.prevInRight, 0.0f);
    EXPECT_EQ(d.prevOutRight, 0.0f);
}

TEST(DcFilter, StepAndImpulseResponses) {
    const double r = kRc44.dcCoef;
    EXPECT_NEAR(r, 0.9971429, 1e-7);
    DcFilter step = makeDc(), impulse = makeDc();
    std::vector<float> ones(500, 1.0f), pulse(500, 0.0f), a(500), b(500);
    pulse[0] = 1.0f;
    // The expected values fit y[n] = x[n] - x[n-1] + r*y[n-1] from zero state. A unit step gives
    // 1, r, r^2, and so on. An impulse gives 1, then r - 1, then (r - 1)*r, and so on.
    step.renderMono(ones.data(), a.data(), 500, kRc44);
    impulse.renderMono(pulse.data(), b.data(), 500, kRc44);
    EXPECT_EQ(a[0], 1.0f);
    EXPECT_EQ(b[0], 1.0f);
    for (int i = 1; i < 500; ++i) {
        EXPECT_NEAR(a[i], std::pow(r, i), 2e-6) << i;
        EXPECT_NEAR(b[i], (r - 1.0) * std::pow(r, i - 1), 2e-6) << i;
    }
}

// Adding and removing the bias puts every small output on a grid of 2^-42 (2^-41 above zero), so
// a decaying tail never turns subnormal. Rounding to nearest parks it on the grid point where
// R * k rounds back to k (|k| <= 175), about 4e-11 from zero: small and normal, not exactly 0.
TEST(DcFilter, SilenceSettlesOnTheBiasGridWithoutDenormals) {
    // The noise first leaves nonzero state, so the 200 silent blocks that follow (25600 frames)
    // test a decaying tail rather than a filter that starts at rest.
    DcFilter mono = makeDc(), stereo = makeDc();
    std::vector<float> m = noise(1000, 1), s = noise(2000, 2);
    mono.renderMono(m.data(), m.data(), 1000, kRc44);
    // The count for renderStereo is in frames: 1000 frames fill the 2000 interleaved floats.
    stereo.renderStereo(s.data(), s.data(), 1000, kRc44);
    std::vector<float> zm(128), zs(256), tail;
    for (int block = 0; block < 200; ++block) {
        std::fill(zm.begin(), zm.end(), 0.0f);
        std::fill(zs.begin(), zs.end(), 0.0f);
        mono.renderMono(zm.data(), zm.data(), 128, kRc44);
        stereo.renderStereo(zs.data(), zs.data(), 128, kRc44);
        for (float v : zm) ASSERT_NE(std::fpclassify(v), FP_SUBNORMAL);
        for (float v : zs) ASSERT_NE(std::fpclassify(v), FP_SUBNORMAL);
    }
    // Checks the last mono sample and both sides of the last stereo frame. Scaling by 2^42 turns
    // each value into grid units, which must be whole. The bound is 2*175 because the grid step is
    // 2^-41 above zero, which counts as two units.
    for (float v : {zm.back(), zs[254], zs[255]}) {
        const double units = std::ldexp(double(v), 42);
        EXPECT_EQ(units, std::nearbyint(units)) << v;
        EXPECT_LE(std::fabs(units), 2 * 175.0) << v;
    }
    // The state equals the last output, and the first and last samples of the final block are the
    // same, so the tail has stopped at a fixed point.
    EXPECT_EQ(mono.prevOutLeft, zm.back());
    EXPECT_EQ(zm[0], zm.back());

    // A signal that stays below half a grid step comes out as exactly 0.
    DcFilter quiet = makeDc();
    // The grid step 2^-42 is about 2.27e-13, so half a step is about 1.14e-13, and 1e-13 lies
    // below it.
    std::vector<float> tiny(64, 1e-13f), out(64);
    quiet.renderMono(tiny.data(), out.data(), 64, kRc44);
    for (float v : out) EXPECT_EQ(v, 0.0f);
}

TEST(DcFilter, InPlaceOutOfPlaceAndBlockSplitAgree) {
    const std::vector<float> m = noise(300, 3), s = noise(600, 4);
    DcFilter a = makeDc(), b = makeDc();
    std::vector<float> inPlace = m, out(300);
    a.renderMono(inPlace.data(), inPlace.data(), 300, kRc44);
    // The same 300 samples are split 100 + 200 across two calls. The result must match the single
    // in-place call bit for bit, so state carries exactly across calls.
    b.renderMono(m.data(), out.data(), 100, kRc44);
    b.renderMono(m.data() + 100, out.data() + 100, 200, kRc44);
    EXPECT_EQ(inPlace, out);

    DcFilter c = makeDc(), d = makeDc();
    std::vector<float> sIn = s, sOut(600);
    c.renderStereo(sIn.data(), sIn.data(), 300, kRc44);
    // The second call starts 256 floats in, which is 128 frames times 2, and covers the remaining
    // 172 frames.
    d.renderStereo(s.data(), sOut.data(), 128, kRc44);
    d.renderStereo(s.data() + 256, sOut.data() + 256, 172, kRc44);
    EXPECT_EQ(sIn, sOut);
}

TEST(DcFilter, StereoSidesNeverMixAndMatchMono) {
    const std::vector<float> left = noise(256, 5);
    std::vector<StereoFrame> frames(256);
    // The right side is all zero. With zero state it must stay exactly zero, which shows no
    // left-side value leaks into it.
    for (int i = 0; i < 256; ++i) frames[i] = {left[i], 0.0f};
    const RateConstants rc48 = RateConstants::forRate(48000);
    DcFilter st = makeDc(), mono = makeDc();
    st.renderStereo(frames.data(), frames.data(), 256, rc48);
    std::vector<float> expected(256);
    // This mono call is given rc48.dcCoef itself, not the RateConstants. The stereo left side must
    // match it at 48 kHz.
    mono.renderMono(left.data(), expected.data(), 256, rc48.dcCoef);
    for (int i = 0; i < 256; ++i) {
        ASSERT_EQ(frames[i].left, expected[i]) << i;
        ASSERT_EQ(frames[i].right, 0.0f) << i;
    }
}

}  // namespace
}  // namespace q3
