/*
 * Checks the modulated delay unit through a small rig that owns its left and right rings,
 * comparing output, fields and ring contents against values worked out by hand. Each test calls
 * set with seven byte-range parameters, then renderChannel (stereo in place, dry plus wet) or
 * renderMaster (mono in, echo added to the existing mix), often in blocks of 128 so that state
 * must carry across calls. The cases cover parameter scaling at several rates, exact bypass, echo
 * positions, dry/wet mixing, feedback sign and the triangle LFO's sweep.
 */
#include "synth/effects/ModDelay.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstring>
#include <vector>

#include "base/Numeric.h"
#include "tests/synth/TestSignals.h"

namespace q3 {
namespace {

// Line lengths in samples at 44.1 kHz for the two uses; the delay steps in the first test follow
// from them, 8 and 248 samples per parameter step.
constexpr uint32_t kChorusLength = 2048;
constexpr uint32_t kMasterLength = 32768;

// A unit with its own rings, wired the way the synthesizer wires its chorus and master delay:
// rings for the highest rate, a line of `length` samples at 44.1 kHz.
struct Rig {
    // Storage the unit reads and writes through raw pointers, so it must outlive the unit.
    std::vector<float> left, right;
    ModDelay unit{};
    explicit Rig(uint32_t length, int32_t rate = 44100)
        : left(ModDelay::ringLength(length, kMaxRate)), right(ModDelay::ringLength(length, kMaxRate)) {
        unit.init(left.data(), right.data(), length, RateConstants::forRate(rate));
    }
    // A copy would hold a unit still pointing at the other rig's rings.
    Rig(const Rig&) = delete;
    // params: amount, feedback, left delay, right delay, rate, depth, phase.
    void set(std::array<float, 7> p, int32_t rate = 44100) { unit.set(p.data(), RateConstants::forRate(rate)); }
};

// lfoRate is a 32-bit phase increment per sample, so 2^32 is one cycle; at 44.1 kHz, 19.2 Hz is an
// increment of about 1.87 million.
double lfoFrequency(uint32_t rate, double sampleRate) { return rate * sampleRate / 4294967296.0; }

TEST(ModDelay, ParametersMapToDelaysRateDepthAndPhase) {
    Rig chorus(kChorusLength), master(kMasterLength);
    // Amount 0 and feedback 0 map to -1, fully inverted; right delay byte 1 gives one step of 8
    // samples.
    chorus.set({0, 0, 127, 1, 0, 127, 0});
    // Depth 128 is past the byte range and gives 1023, not 128 steps of 8.
    master.set({127, 127, 127, 1, 127, 128, 96});
    EXPECT_EQ(chorus.unit.delayLeft, 1016);  // 8 samples per step
    EXPECT_EQ(chorus.unit.delayRight, 8);
    EXPECT_EQ(master.unit.delayLeft, 31496);  // 248 per step
    EXPECT_EQ(master.unit.delayRight, 248);
    EXPECT_EQ(chorus.unit.depth, 1015);
    EXPECT_EQ(master.unit.depth, 1023);
    EXPECT_EQ(chorus.unit.wet, -1.0f);
    EXPECT_EQ(chorus.unit.dry, 0.0f);
    EXPECT_EQ(chorus.unit.feedback, -1.0f);
    EXPECT_EQ(master.unit.wet, 63.0f / 64.0f);
    EXPECT_EQ(master.unit.dry, 1.0f / 64.0f);
    EXPECT_EQ(master.unit.feedback, 63.0f / 64.0f);
    EXPECT_NEAR(lfoFrequency(chorus.unit.lfoRate, 44100), 0.0198, 0.0001);
    EXPECT_NEAR(lfoFrequency(master.unit.lfoRate, 44100), 19.2, 0.05);
    // The phase byte sets the right side's LFO offset: 64 gives 0, 96 a quarter cycle, 0 half a
    // cycle.
    EXPECT_EQ(chorus.unit.lfoOffset, 0x80000000u);  // half a cycle
    EXPECT_EQ(master.unit.lfoOffset, 0x40000000u);  // a quarter

    // The rate is in Hz and the delays and depth in seconds whatever the sample rate (a ring of
    // 4096 at 48 kHz, 8192 at 96 kHz).
    for (int32_t rate : {48000, 96000}) {
        Rig other(kChorusLength, rate);
        other.set({0, 0, 127, 1, 127, 127, 64}, rate);
        EXPECT_NEAR(lfoFrequency(other.unit.lfoRate, rate), 19.2, 0.05);
        EXPECT_NEAR(other.unit.delayLeft, 1016.0 * rate / 44100, 0.5);
        EXPECT_NEAR(other.unit.delayRight, 8.0 * rate / 44100, 0.5);
        EXPECT_NEAR(other.unit.depth, 1015.0 * rate / 44100, 0.5);
        // The mask is ring length minus 1, so positions wrap by AND.
        EXPECT_EQ(other.unit.mask, rate == 48000 ? 4095u : 8191u);
        EXPECT_EQ(other.unit.lfoOffset, 0u);
    }
}

// Amount 64 means wet 0, dry 1; the output must match bit for bit, so not even the denormal bias
// is added, and the unit and rings must not change, so the LFO and write position stand still.
TEST(ModDelay, Amount64IsAnExactBypass) {
    for (uint32_t length : {kChorusLength, kMasterLength}) {
        // A warm run at amount 100 fills the rings first, so an untouched ring is a real check.
        Rig rig(length);
        rig.set({100, 90, 10, 20, 100, 30, 10});
        auto warm = testing::noiseFrames(500, 4, 0.5f);
        rig.unit.renderChannel(warm.data(), 500);
        rig.set({64, 90, 10, 20, 100, 30, 10});
        const ModDelay before = rig.unit;
        const std::vector<float> leftBefore = rig.left, rightBefore = rig.right;

        const auto input = testing::noiseFrames(300, 5, 0.5f);
        auto frames = input;
        rig.unit.renderChannel(frames.data(), 300);
        EXPECT_EQ(std::memcmp(frames.data(), input.data(), 300 * sizeof(StereoFrame)), 0);
        std::vector<float> mono(300, 0.3f);
        rig.unit.renderMaster(mono.data(), frames.data(), 300);
        EXPECT_EQ(std::memcmp(frames.data(), input.data(), 300 * sizeof(StereoFrame)), 0);
        // A byte compare works because ModDelay is copied memberwise at the line above.
        EXPECT_EQ(std::memcmp(&rig.unit, &before, sizeof(ModDelay)), 0);
        EXPECT_EQ(rig.left, leftBefore);
        EXPECT_EQ(rig.right, rightBefore);
    }
}

// With depth 0 the delay is fixed: byte 10 on the chorus gives D = 80, so left echoes at 79 and
// right at 80 * 2 = 160.
TEST(ModDelay, ImpulseEchoesLeftAtDMinusOneRightAtD) {
    struct Case { uint32_t length; float leftByte, rightByte; int32_t leftAt, rightAt; };
    const Case cases[] = {
        {kChorusLength, 10, 20, 79, 160},
        {kChorusLength, 127, 127, 1015, 1016},
        {kChorusLength, 0, 0, 2047, 2048},  // a read of the index just written: a whole ring late
        {kMasterLength, 10, 20, 2479, 4960},
        {kMasterLength, 127, 0, 31495, 32768},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(::testing::Message() << k.length << ": " << k.leftByte << "/" << k.rightByte);
        // Eight frames past the later echo, so a stray second echo or late sample would show.
        const int32_t n = std::max(k.leftAt, k.rightAt) + 8;
        const float wet = 63.0f / 64.0f;
        // Channel form: the dry input stays at frame 0 (times 1/64), the echo follows alone.
        {
            Rig rig(k.length);
            // Feedback 64 maps to 0, so each side gives a single echo; depth 0 makes rate and
            // phase irrelevant.
            rig.set({127, 64, k.leftByte, k.rightByte, 50, 0, 30});
            std::vector<StereoFrame> frames(n, StereoFrame{0, 0});
            frames[0] = {1.0f, 1.0f};
            // The last block is shorter than 128 when n is not a multiple, testing a partial
            // block.
            for (int32_t at = 0; at < n; at += 128) rig.unit.renderChannel(frames.data() + at, std::min(128, n - at));
            EXPECT_NEAR(frames[0].left, 1.0f / 64.0f, 1e-5f);
            for (int32_t i = 1; i < n; ++i) {
                ASSERT_NEAR(frames[i].left, i == k.leftAt ? wet : 0.0f, 1e-5f) << i;
                ASSERT_NEAR(frames[i].right, i == k.rightAt ? wet : 0.0f, 1e-5f) << i;
            }
        }
        // Master form: mono in, only the echo is added to what the output holds.
        {
            Rig rig(k.length);
            rig.set({127, 64, k.leftByte, k.rightByte, 50, 0, 30});
            std::vector<float> mono(n, 0.0f);
            mono[0] = 1.0f;
            std::vector<StereoFrame> mix(n, StereoFrame{0.125f, -0.125f});
            for (int32_t at = 0; at < n; at += 128)
                rig.unit.renderMaster(mono.data() + at, mix.data() + at, std::min(128, n - at));
            // Compared exactly: at frame 0 the master form adds nothing, not even bias, to the
            // existing mix.
            EXPECT_EQ(mix[0].left, 0.125f);
            for (int32_t i = 1; i < n; ++i) {
                ASSERT_NEAR(mix[i].left, 0.125f + (i == k.leftAt ? wet : 0.0f), 1e-5f) << i;
                ASSERT_NEAR(mix[i].right, -0.125f + (i == k.rightAt ? wet : 0.0f), 1e-5f) << i;
            }
        }
    }
}

TEST(ModDelay, AmountMixesDryAndDelayed) {
    // Depth 0: right delayed by 160, left by 159. Amount 0 leaves the inverted delayed signal only.
    const auto input = testing::noiseFrames(1000, 21, 0.5f);
    for (float amount : {0.0f, 32.0f, 127.0f}) {
        SCOPED_TRACE(amount);
        Rig rig(kChorusLength);
        rig.set({amount, 64, 20, 20, 90, 0, 64});
        // For amount 32: wet = -0.5, dry = 0.5; for 127: wet = 63/64, dry = 1/64.
        const float wet = (amount - 64.0f) / 64.0f, dry = 1.0f - std::fabs(wet);
        auto frames = input;
        rig.unit.renderChannel(frames.data(), 1000);
        for (int i = 0; i < 1000; ++i) {
            // The rings start at zero, so before the delay has elapsed the delayed term is 0;
            // afterwards it carries the bias added on the way in.
            const float delayedL = i >= 159 ? input[i - 159].left + denormalBias : 0.0f;
            const float delayedR = i >= 160 ? input[i - 160].right + denormalBias : 0.0f;
            ASSERT_NEAR(frames[i].left, dry * (input[i].left + denormalBias) + wet * delayedL, 1e-6f) << i;
            ASSERT_NEAR(frames[i].right, dry * (input[i].right + denormalBias) + wet * delayedR, 1e-6f) << i;
        }
    }
}

TEST(ModDelay, FeedbackSign) {
    struct Case { float byte, factor; };
    // Each echo recirculates once more: for byte 32 the third echo is 63/64 * 0.25, about 0.246.
    for (const Case k : {Case{0, -1.0f}, Case{32, -0.5f}, Case{64, 0.0f}, Case{127, 63.0f / 64.0f}}) {
        SCOPED_TRACE(k.byte);
        Rig rig(kChorusLength);
        rig.set({127, k.byte, 20, 20, 90, 0, 64});
        std::vector<StereoFrame> frames(600, StereoFrame{0, 0});
        frames[0] = {1.0f, 1.0f};
        rig.unit.renderChannel(frames.data(), 600);
        const float wet = 63.0f / 64.0f;
        for (int echo = 1; echo <= 3; ++echo) {
            const float expected = wet * std::pow(k.factor, float(echo - 1));
            // The left echoes land at multiples of 159 because the left side reads one sample
            // earlier.
            EXPECT_NEAR(frames[160 * echo].right, expected, 1e-4f) << echo;
            EXPECT_NEAR(frames[159 * echo].left, expected, 1e-4f) << echo;
        }
    }
}

TEST(ModDelay, TriangleLfoMovesEachSideFromItsPhase) {
    // A ramp in, the inverted delayed signal out: the output tells each side's delay per sample.
    const double slope = 1.0 / 8192.0;
    for (float phaseByte : {64.0f, 0.0f, 32.0f}) {
        SCOPED_TRACE(phaseByte);
        Rig rig(kChorusLength);
        // With amount 0 the output is minus the delayed ramp, so the delay reads off directly.
        rig.set({0, 64, 64, 64, 127, 64, phaseByte});  // D = 512 per side, depth 512, about 19 Hz
        const int32_t n = 6144;
        std::vector<StereoFrame> frames(n);
        // A linear ramp makes an interpolated read reveal its fractional delay exactly, allowing a
        // 0.01-sample tolerance.
        for (int32_t i = 0; i < n; ++i) frames[i].left = frames[i].right = static_cast<float>(i * slope);
        for (int32_t at = 0; at < n; at += 128) rig.unit.renderChannel(frames.data() + at, 128);

        const uint32_t rate = rig.unit.lfoRate, offset = rig.unit.lfoOffset;
        auto triangle = [](uint32_t phase) {
            const double u = phase / 4294967296.0;
            return u < 0.5 ? 2.0 * u : 2.0 - 2.0 * u;
        };
        double lowest = 1e9, highest = -1e9;
        // Starting at 2048 keeps every read on written ramp samples, since the longest delay is
        // about 512 + 512.
        for (int32_t i = 2048; i < n; ++i) {
            const double delayL = i - (-frames[i].left - denormalBias) / slope;
            const double delayR = i - (-frames[i].right - denormalBias) / slope;
            // This assumes the LFO phase starts at 0 on the first frame and advances by rate each
            // sample, wrapping modulo 2^32.
            const uint32_t phase = static_cast<uint32_t>(i) * rate;
            ASSERT_NEAR(delayL - 511.0, 512.0 * triangle(phase), 0.01) << i;
            ASSERT_NEAR(delayR - 512.0, 512.0 * triangle(phase + offset), 0.01) << i;
            lowest = std::min(lowest, delayL);
            highest = std::max(highest, delayL);
        }
        // Over 4096 frames at about 19 Hz the LFO completes more than one cycle, so the delay must
        // sweep nearly the full 512 depth.
        EXPECT_GT(highest - lowest, 500.0);
    }
}

}  // namespace
}  // namespace q3
