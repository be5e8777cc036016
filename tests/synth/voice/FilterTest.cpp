/*
 * Tests for a Filter whose mode uses its low three bits. Mode 0 passes the signal. Modes 1 to 5
 * use the state-variable coefficients cutoff and damping, and 6 and 7 use the ladder coefficients.
 * Modes 1 to 4 settle as low-pass, band-pass, high-pass and notch, and 6 and 7 as ladder low- and
 * high-pass. set writes only the coefficients of the family its mode selects. render runs count
 * samples at stride, and the filter state carries from one call to the next. Tests check the
 * coefficients, the values settled on a constant input, stability on loud input, and bit-exact
 * agreement across in-place, split and stride-2 renders.
 */
#include "synth/voice/Filter.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "base/Numeric.h"

namespace q3 {
namespace {

const RateConstants kRc44 = RateConstants::forRate(44100);

Filter makeFilter(float mode, float cutoff, float resonance, const RateConstants& rc = kRc44) {
    Filter f{};
    f.init();
    f.set(mode, cutoff, resonance, rc);
    return f;
}

// Renders a constant for long enough to settle, in frame-sized blocks, and returns the last output.
float settle(Filter& f, float value, int samples = 44100) {
    std::vector<float> buf(128);
    // Works in whole 128-sample blocks, so the count rounds up: 44100 becomes 345 blocks, or 44160
    // samples.
    for (int done = 0; done < samples; done += 128) {
        std::fill(buf.begin(), buf.end(), value);
        f.render(buf.data(), buf.data(), 128);
    }
    return buf.back();
}

// A saw whose phase builds up in double precision and wraps to 0-1, so the output runs from -amp
// to amp.
std::vector<float> saw(int n, float freq, float amp, int rate = 44100) {
    std::vector<float> v(n);
    double ph = 0;
    for (int i = 0; i < n; ++i) {
        ph += freq / rate;
        ph -= std::floor(ph);
        v[i] = static_cast<float>((2 * ph - 1) * amp);
    }
    return v;
}

TEST(Filter, StateVariableCoefficients) {
    // Resonance 64 gives damping 0.5, 0 gives 1 and 128 gives 0. Cutoff 0 gives 2^-10, which is
    // scaled by rateScale at other rates.
    Filter f = makeFilter(1, 127, 64);
    EXPECT_NEAR(f.cutoff, 0.9472880f, 1e-7f);
    EXPECT_EQ(f.damping, 0.5f);
    f.set(1, 0, 0, kRc44);
    EXPECT_EQ(f.cutoff, 0.0009765625f);
    EXPECT_EQ(f.damping, 1.0f);
    const RateConstants rc48 = RateConstants::forRate(48000);
    f.set(1, 0, 128, rc48);
    EXPECT_EQ(f.cutoff, 0.0009765625f * rc48.rateScale);
    EXPECT_EQ(f.damping, 0.0f);
}

TEST(Filter, LadderCoefficients) {
    Filter f = makeFilter(6, 64, 64);
    EXPECT_NEAR(f.ladderGain, 0.0140137f, 1e-7f);
    EXPECT_NEAR(f.ladderPole, 0.9719727f, 1e-7f);
    EXPECT_NEAR(f.ladderFeedback, 7.4775242f, 1e-6f);
    // Resonance 128 makes the feedback 4 + 2q; q = 5.4775242 at this cutoff.
    f.set(7, 64, 128, kRc44);
    // Setting the ladder mode here changes only the ladder fields. Resonance 0 turns the feedback
    // off entirely.
    EXPECT_NEAR(f.ladderFeedback, 4.0f + 2.0f * 5.4775242f, 2e-6f);
    f.set(6, 64, 0, kRc44);
    EXPECT_EQ(f.ladderFeedback, 0.0f);
}

TEST(Filter, EachFamilyKeepsItsOwnCoefficients) {
    Filter f = makeFilter(2, 100, 30);
    const float cutoff = f.cutoff, damping = f.damping;
    // Setting a ladder mode keeps cutoff and damping, and setting mode 5 keeps the ladder fields.
    // So switching families without a new set would run on old coefficients.
    f.set(6, 64, 64, kRc44);
    EXPECT_EQ(f.cutoff, cutoff);
    EXPECT_EQ(f.damping, damping);
    const float g = f.ladderGain, k = f.ladderPole, fb = f.ladderFeedback;
    f.set(5, 10, 120, kRc44);
    EXPECT_EQ(f.ladderGain, g);
    EXPECT_EQ(f.ladderPole, k);
    EXPECT_EQ(f.ladderFeedback, fb);
}

TEST(Filter, PassThroughCopiesOrLeavesAlone) {
    Filter f = makeFilter(0, 64, 64);
    // Mode 0 does nothing in place and copies out of place. The output starts at -7 so any sample
    // left unwritten would show.
    std::vector<float> buf = saw(64, 440, 0.8f), copy = buf, out(64, -7.0f);
    f.render(buf.data(), buf.data(), 64);
    EXPECT_EQ(buf, copy);
    f.render(buf.data(), out.data(), 64);
    EXPECT_EQ(out, buf);
    // On one side of a stereo buffer the copy keeps to that side.
    std::vector<float> stereo(16), dst(16, -7.0f);
    for (int i = 0; i < 16; ++i) stereo[i] = float(i);
    f.stride = 2;
    // With stride 2, a count of 8 covers 16 floats but writes only the even indices.
    f.render(stereo.data(), dst.data(), 8);
    for (int i = 0; i < 16; ++i) EXPECT_EQ(dst[i], i % 2 == 0 ? float(i) : -7.0f) << i;
}

TEST(Filter, StateVariableSettlesOnConstant) {
    Filter low = makeFilter(1, 64, 64);
    EXPECT_NEAR(settle(low, 0.5f), 0.49997f, 5e-6f);
    Filter high = makeFilter(3, 64, 64);
    EXPECT_NEAR(settle(high, 0.5f), 0.0f, 1e-6f);
    // Notch is H + L and the sum H + B + L; with H at 0 both settle where L does.
    Filter notch = makeFilter(4, 64, 64);
    EXPECT_NEAR(settle(notch, 0.5f), 0.49997f, 5e-6f);
    Filter band = makeFilter(2, 64, 64);
    // Band-pass settles on a small offset of 16*denormalBias rather than 0.
    EXPECT_NEAR(settle(band, 0.5f), 16 * denormalBias, 1e-6f);
}

TEST(Filter, StateVariableSilenceLeavesSmallNormalStates) {
    Filter f = makeFilter(1, 64, 64);
    // Silence after a constant 0.7 must leave low and band at small normal values, not subnormal
    // ones.
    settle(f, 0.7f, 2000);
    settle(f, 0.0f);
    EXPECT_NEAR(f.low, -2.6e-5f, 1e-6f);
    EXPECT_NEAR(f.band, 6.1e-5f, 1e-6f);
    EXPECT_EQ(std::fpclassify(f.low), FP_NORMAL);
    EXPECT_EQ(std::fpclassify(f.band), FP_NORMAL);
}

TEST(Filter, LadderSettlesBelowInputBecauseOfItsSaturation) {
    struct Case { float resonance, lowPass; };
    for (const Case c : {Case{0, 0.311f}, Case{64, 0.104f}}) {
        Filter low = makeFilter(6, 64, c.resonance);
        const float l = settle(low, 0.5f);
        EXPECT_NEAR(l, c.lowPass, 1e-3f) << c.resonance;
        Filter high = makeFilter(7, 64, c.resonance);
        // Ladder high-pass settles on the input minus the ladder low-pass, so mode 7 output here
        // is 0.5 - l.
        EXPECT_NEAR(settle(high, 0.5f), 0.5f - l, 1e-6f) << c.resonance;
    }
}

// Every mode gives the same output in place and out of place, and splitting a render into blocks
// changes nothing because the state carries over.
TEST(Filter, InPlaceOutOfPlaceAndBlockSplitAgree) {
    const std::vector<float> input = saw(300, 311, 0.9f);
    for (int mode = 0; mode < 8; ++mode) {
        // b copies a's coefficients and zero state. The splits of 128, 17 and 155 add up to 300
        // and include an odd-sized block.
        Filter a = makeFilter(float(mode), 90, 100), b = a;
        std::vector<float> inPlace = input, out(300);
        a.render(inPlace.data(), inPlace.data(), 300);
        b.render(input.data(), out.data(), 128);
        b.render(input.data() + 128, out.data() + 128, 17);
        b.render(input.data() + 145, out.data() + 145, 155);
        EXPECT_EQ(inPlace, out) << mode;
        if (mode > 0) {
            EXPECT_NE(out, input) << mode;
        }
    }
}

TEST(Filter, StrideTwoFiltersOneSideOnly) {
    const std::vector<float> left = saw(200, 200, 0.7f), right = saw(200, 3000, 0.4f);
    // Covers the state-variable modes 1 and 5 and the ladder modes 6 and 7. The right side must
    // come back bit for bit unchanged.
    for (int mode : {1, 5, 6, 7}) {
        std::vector<float> stereo(400);
        for (int i = 0; i < 200; ++i) stereo[2 * i] = left[i], stereo[2 * i + 1] = right[i];
        Filter side = makeFilter(float(mode), 100, 90), mono = side;
        side.stride = 2;
        side.render(stereo.data(), stereo.data(), 200);
        std::vector<float> expected(200);
        mono.render(left.data(), expected.data(), 200);
        for (int i = 0; i < 200; ++i) {
            ASSERT_EQ(stereo[2 * i], expected[i]) << mode << " " << i;
            ASSERT_EQ(stereo[2 * i + 1], right[i]) << mode << " " << i;
        }
    }
}

// Modes above 7 wrap to their low three bits in set and render alike.
TEST(Filter, ModesAboveSevenWrap) {
    const std::vector<float> input = saw(256, 500, 0.8f);
    // For example, 127 & 7 = 7 and 128 & 7 = 0.
    for (int mode : {8, 9, 11, 13, 14, 15, 127, 128}) {
        Filter high = makeFilter(float(mode), 80, 70), low = makeFilter(float(mode & 7), 80, 70);
        std::vector<float> a(256), b(256);
        high.render(input.data(), a.data(), 256);
        low.render(input.data(), b.data(), 256);
        EXPECT_EQ(a, b) << mode;
    }
}

// Loud input at high cutoff or resonance used to fold the last stage's cubic past its turning
// point, and the feedback loop then ran off to infinity within a second.
TEST(Filter, LadderStaysFiniteOnLoudInput) {
    struct Case { float amp, cutoff, resonance; };
    const Case cases[] = {{2, 128, 128}, {3, 128, 96}, {5, 120, 16}, {10, 104, 48}, {30, 88, 16}, {30, 128, 0}};
    for (const Case& c : cases) {
        for (int mode : {6, 7}) {
            Filter f = makeFilter(float(mode), c.cutoff, c.resonance);
            // A full-scale 55 Hz saw for one second, rendered in 128-sample blocks. Mode 6
            // measures its output; mode 7 measures the input minus its output.
            const std::vector<float> input = saw(44100, 55, c.amp);
            std::vector<float> out(input.size());
            for (size_t i = 0; i < input.size(); i += 128)
                f.render(input.data() + i, out.data() + i, int32_t(std::min<size_t>(128, input.size() - i)));
            float peak = 0;
            for (size_t i = 0; i < out.size(); ++i) {
                ASSERT_TRUE(std::isfinite(out[i])) << c.amp << " " << c.cutoff << " " << c.resonance << " at " << i;
                peak = std::max(peak, std::fabs(mode == 6 ? out[i] : input[i] - out[i]));
            }
            EXPECT_LE(peak, 3.4642f) << c.amp << " " << c.cutoff << " " << c.resonance;
        }
    }
}

// Below 44.1 kHz the cutoff coefficient is capped at 1, where both families stay stable.
TEST(Filter, LowSampleRatesStayStable) {
    const RateConstants rc22 = RateConstants::forRate(22050);
    Filter svf = makeFilter(1, 127, 0, rc22);
    EXPECT_EQ(svf.cutoff, 1.0f);
    // At 22.05 kHz the cutoff coefficient doubles, so 96 gives expMap10(0.75)*2. At 127 the
    // doubled value is capped at 1.
    EXPECT_EQ(makeFilter(1, 96, 0, rc22).cutoff, expMap10(0.75f) * 2.0f);
    for (int mode : {1, 3, 5, 6, 7}) {
        Filter f = makeFilter(float(mode), 127, 0, rc22);
        // A full-scale 3 kHz saw at 22.05 kHz. Every output must be finite and below 10 in size.
        std::vector<float> buf = saw(22050, 3000, 1.0f, 22050);
        f.render(buf.data(), buf.data(), int32_t(buf.size()));
        for (float v : buf) ASSERT_TRUE(std::isfinite(v) && std::fabs(v) < 10.0f) << mode;
    }
}

}  // namespace
}  // namespace q3
