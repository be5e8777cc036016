/*
 * Checks the bass boost against a reference low shelf with its corner at 150 Hz: sine tones are
 * rendered in 128-frame blocks, and the measured gain of each tone must match the shelf within
 * 0.01 dB. At amounts of a half or less, both the audio and the unit's own bytes must stay
 * unchanged. A unit switched off for one block must resume exactly where an uninterrupted copy
 * would be.
 */
#include "synth/effects/BassBoost.h"

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <cstring>
#include <vector>

#include "tests/synth/TestSignals.h"

namespace q3 {
namespace {

// Magnitude of the textbook low shelf (shelf slope 1) with the shelf gain A^2, at frequency hz.
double lowShelfMagnitude(double A, double corner, double hz, double rate) {
    const double w0 = 2.0 * M_PI * corner / rate;
    const double slope = 1.0;
    // With slope 1 the term (1/slope - 1) is zero, so the root is sqrt(2) and alpha is sin(w0) /
    // sqrt(2).
    const double alpha = std::sin(w0) / 2.0 * std::sqrt((A + 1.0 / A) * (1.0 / slope - 1.0) + 2.0);
    const double c = std::cos(w0), r = 2.0 * std::sqrt(A) * alpha;
    const double b0 = A * ((A + 1) - (A - 1) * c + r), b1 = 2 * A * ((A - 1) - (A + 1) * c);
    const double b2 = A * ((A + 1) - (A - 1) * c - r);
    const double a0 = (A + 1) + (A - 1) * c + r, a1 = -2 * ((A - 1) + (A + 1) * c);
    const double a2 = (A + 1) + (A - 1) * c - r;
    // z1 is e^(-jw) at the tested frequency, so the ratio of the two quadratics in z1 is the
    // filter's complex response there.
    const std::complex<double> z1 = std::polar(1.0, -2.0 * M_PI * hz / rate);
    return std::abs((b0 + b1 * z1 + b2 * z1 * z1) / (a0 + a1 * z1 + a2 * z1 * z1));
}

// Amplitude of the hz component of the left side over the last `window` samples.
double measuredGain(const std::vector<StereoFrame>& out, double hz, double rate, int32_t window, double inAmp) {
    double s = 0, c = 0;
    // Only the last window samples are used, which leaves out the filter's start-up; called with
    // window = rate on two seconds of signal, this is the second second.
    const size_t from = out.size() - window;
    for (size_t i = from; i < out.size(); ++i) {
        const double ph = 2.0 * M_PI * hz * i / rate;
        s += out[i].left * std::sin(ph);
        c += out[i].left * std::cos(ph);
    }
    // Each of the two sums comes to about amplitude * window / 2 along its axis, so twice their
    // hypotenuse over window gives the amplitude back: an unchanged 0.25 tone gives gain 1.
    return 2.0 * std::hypot(s, c) / window / inAmp;
}

TEST(BassBoost, MagnitudeFollowsLowShelfAt150Hz) {
    for (int32_t rate : {44100, 48000}) {
        const RateConstants rc = RateConstants::forRate(rate);
        for (float amount : {64.0f, 128.0f}) {
            for (double hz : {20.0, 150.0, 5000.0}) {
                SCOPED_TRACE(::testing::Message() << rate << " Hz, amount " << amount << ", " << hz << " Hz");
                BassBoost b{};
                b.init();
                b.set(amount, rc);
                auto frames = testing::sineFrames(2 * rate, hz, rate, 0.25f);
                // The last block may be shorter: 88200 frames at 44.1 kHz make 689 full blocks and
                // one of 8, while 96000 frames at 48 kHz divide evenly.
                for (size_t at = 0; at < frames.size(); at += 128)
                    b.render(frames.data() + at, static_cast<int32_t>(std::min<size_t>(128, frames.size() - at)));
                const double gain = measuredGain(frames, hz, rate, rate, 0.25);
                // Amount/128 as a power of two gives A = 1.414 at 64 and A = 2 at 128, which is a
                // shelf of 2 (6 dB) or 4 (12 dB).
                const double expected = lowShelfMagnitude(std::exp2(amount / 128.0), 150.0, hz, rate);
                EXPECT_NEAR(20.0 * std::log10(gain), 20.0 * std::log10(expected), 0.01);
            }
        }
    }
    // Landmarks of the curve at amount 128: a 12 dB shelf, half of it at the corner, flat far above.
    EXPECT_NEAR(lowShelfMagnitude(2.0, 150.0, 1.0, 44100), 4.0, 0.01);
    EXPECT_NEAR(lowShelfMagnitude(2.0, 150.0, 150.0, 44100), 2.0, 0.01);
    EXPECT_NEAR(lowShelfMagnitude(2.0, 150.0, 15000.0, 44100), 1.0, 0.01);
}

TEST(BassBoost, AmountsUpToHalfPassUnchanged) {
    const RateConstants rc = RateConstants::forRate(44100);
    const auto input = testing::noiseFrames(256, 11, 0.8f);
    for (float amount : {0.0f, 0.25f, 0.4999f, 0.5f}) {
        SCOPED_TRACE(amount);
        BassBoost b{};
        b.set(amount, rc);
        EXPECT_EQ(b.enabled, 0);
        // The copy taken before rendering lets the byte comparison show that a disabled render
        // leaves every field untouched, not just the audio.
        BassBoost before = b;
        auto frames = input;
        b.render(frames.data(), 256);
        EXPECT_EQ(std::memcmp(frames.data(), input.data(), 256 * sizeof(StereoFrame)), 0);
        EXPECT_EQ(std::memcmp(&b, &before, sizeof(BassBoost)), 0);
    }
    // Just above a half the unit runs: nearly a pass-through, plus the tiny bias.
    BassBoost b{};
    b.set(0.51f, rc);
    EXPECT_EQ(b.enabled, 1);
    auto frames = input;
    b.render(frames.data(), 256);
    EXPECT_NE(std::memcmp(frames.data(), input.data(), 256 * sizeof(StereoFrame)), 0);
    for (int i = 0; i < 256; ++i) EXPECT_NEAR(frames[i].left, input[i].left, 0.01f);
}

TEST(BassBoost, SwitchedOffFreezesAndResumes) {
    const RateConstants rc = RateConstants::forRate(44100);
    const auto first = testing::noiseFrames(128, 1, 0.5f);
    const auto middle = testing::noiseFrames(128, 2, 0.5f);
    const auto last = testing::noiseFrames(128, 3, 0.5f);

    BassBoost paused{}, straight{};
    paused.set(100.0f, rc);
    straight.set(100.0f, rc);
    auto a = first, b = first;
    paused.render(a.data(), 128);
    straight.render(b.data(), 128);

    // Amount 0 switches the unit off between two enabled blocks, and the middle block must then
    // pass through bit for bit.
    paused.set(0.0f, rc);
    auto m = middle;
    paused.render(m.data(), 128);
    EXPECT_EQ(std::memcmp(m.data(), middle.data(), 128 * sizeof(StereoFrame)), 0);

    paused.set(100.0f, rc);
    a = last;
    b = last;
    paused.render(a.data(), 128);
    straight.render(b.data(), 128);
    // Bit equality with the copy that never paused shows that the disabled block neither advanced
    // nor cleared the filter's memory.
    EXPECT_EQ(std::memcmp(a.data(), b.data(), 128 * sizeof(StereoFrame)), 0);
}

}  // namespace
}  // namespace q3
