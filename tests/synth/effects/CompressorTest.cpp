#include "synth/effects/Compressor.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstring>
#include <memory>
#include <vector>

#include "base/Numeric.h"
#include "tests/synth/TestSignals.h"

namespace q3 {
namespace {

// Defaults: per-side peak detector, T = 0.25, ratio 0.5, instant attack and release, unity output.
struct Settings {
    float mode = 1, stereo = 1, autoGain = 0, lookahead = 0, threshold = 64, ratio = 64, attack = 0,
          release = 0, output = 64;
    std::array<float, 9> floats() const {
        return {mode, stereo, autoGain, lookahead, threshold, ratio, attack, release, output};
    }
};

std::unique_ptr<Compressor> makeCompressor(const Settings& s) {
    auto c = std::make_unique<Compressor>();  // zeroed, as inside the state block
    const RateConstants rc = RateConstants::forRate(44100);
    c->init(rc);
    c->set(s.floats().data(), rc);
    return c;
}

// Renders in control frames of 128, as the synthesizer does.
void renderBlocks(Compressor& c, std::vector<StereoFrame>& frames, int32_t block = 128) {
    float scratch[Compressor::kScratchFloats];
    for (size_t at = 0; at < frames.size(); at += block) {
        const int32_t n = static_cast<int32_t>(std::min<size_t>(block, frames.size() - at));
        c.render(frames.data() + at, n, scratch);
    }
}

// At 44.1 kHz every constant is the one the unit is defined with; at other rates look-ahead,
// window, hold and smoothing last as long.
TEST(Compressor, TimesScaleWithTheRateAndStayExactAtTheBaseRate) {
    const RateConstants base = RateConstants::forRate(44100);
    auto c = std::make_unique<Compressor>();
    c->init(base);
    EXPECT_EQ(c->rmsLength, Compressor::kRmsLength);
    EXPECT_EQ(c->rmsScale, Compressor::kRmsScale);
    EXPECT_EQ(c->peakDecay, Compressor::kPeakDecay);
    for (int byte = 0; byte <= 128; ++byte) {
        Settings s;
        s.lookahead = s.attack = s.release = float(byte);
        c->set(s.floats().data(), base);
        EXPECT_EQ(c->lookahead, toInt32(float(byte) * 44.099998474121094f)) << byte;
        EXPECT_EQ(c->attackCoef, pow2(-12.0f * float(byte) * kParamScale)) << byte;
        EXPECT_EQ(c->releaseCoef, pow2(-16.0f * float(byte) * kParamScale)) << byte;
    }
    for (int32_t rate : {kMinRate, 22050, 48000, 96000, kMaxRate}) {
        SCOPED_TRACE(rate);
        const RateConstants rc = RateConstants::forRate(rate);
        auto r = std::make_unique<Compressor>();
        r->init(rc);
        const double ratio = rate / 44100.0;
        EXPECT_NEAR(r->rmsLength, 8192 * ratio, 0.5);
        EXPECT_FLOAT_EQ(r->rmsScale, float(1.0 / std::sqrt(double(r->rmsLength))));
        // The hold falls as far in a second (logarithms of the falls per second compared).
        auto perSecond = [](double fallPerSample, int32_t samples) { return samples * std::log(fallPerSample); };
        EXPECT_NEAR(perSecond(r->peakDecay, rate) / perSecond(Compressor::kPeakDecay, 44100), 1.0, 1e-3);
        Settings s;
        s.lookahead = 129;  // the longest line, which must fit
        s.attack = 64;
        s.release = 100;
        r->set(s.floats().data(), rc);
        EXPECT_NEAR(r->lookahead, 129 * rate / 1000.0, 1.0);
        EXPECT_LT(r->lookahead, Compressor::kLookaheadCapacity);
        // The gain covers as much of its way in a second.
        const double attackAtBase = perSecond(1.0 - pow2(-12.0f * 64 * kParamScale), 44100);
        const double releaseAtBase = perSecond(1.0 - pow2(-16.0f * 100 * kParamScale), 44100);
        EXPECT_NEAR(perSecond(1.0 - r->attackCoef, rate) / attackAtBase, 1.0, 1e-3);
        EXPECT_NEAR(perSecond(1.0 - r->releaseCoef, rate) / releaseAtBase, 1.0, 1e-3);
    }
}

bool sameBytes(const Compressor& a, const Compressor& b) { return std::memcmp(&a, &b, sizeof(Compressor)) == 0; }

TEST(Compressor, ModeAndStereoBytesChooseDetector) {
    // Left loud, right below the threshold (byte 40: T = 0.068).
    std::vector<StereoFrame> input(4000);
    for (size_t i = 0; i < input.size(); ++i) input[i] = {0.8f * std::sin(0.05f * i), 0.05f * std::sin(0.07f * i)};

    struct Case { float modeByte, stereoByte; int32_t mode; bool bypass, rms, linked; };
    const Case cases[] = {
        {0, 0, 5, true, false, false},  {0, 1, 7, true, false, false},   {1, 0, 0, false, false, true},
        {1, 1, 2, false, false, false}, {2, 0, 1, false, true, true},     {2, 1, 3, false, true, false},
        // Reachable by modulation: the table index stays in bits 0-1, bit 2 still bypasses.
        {5, 0, 4, true, false, false},  {128, 0, 5, true, false, false}, {1, 2, 4, true, false, false},
        {2, 128, 257, false, true, true},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(::testing::Message() << "mode byte " << k.modeByte << " stereo byte " << k.stereoByte);
        Settings s;
        s.mode = k.modeByte;
        s.stereo = k.stereoByte;
        s.threshold = 40;
        s.ratio = 128;
        auto c = makeCompressor(s);
        EXPECT_EQ(c->mode, k.mode);
        auto before = std::make_unique<Compressor>(*c);
        std::vector<StereoFrame> frames = input;
        renderBlocks(*c, frames);
        if (k.bypass) {
            EXPECT_TRUE(sameBytes(*c, *before)) << "bypass moved state";
            EXPECT_EQ(std::memcmp(frames.data(), input.data(), input.size() * sizeof(StereoFrame)), 0);
            continue;
        }
        if (k.rms) {
            EXPECT_GT(c->rmsSumL, 0.0f);
            EXPECT_EQ(c->peakL, 0.0f);
        } else {
            EXPECT_GT(c->peakL, 0.0f);
            EXPECT_EQ(c->rmsSumL, 0.0f);
        }
        EXPECT_LT(c->gainL, 0.9f);
        if (k.linked) {
            EXPECT_EQ(c->gainL, c->gainR);
            EXPECT_EQ(c->peakR, 0.0f);
            EXPECT_EQ(c->rmsSumR, 0.0f);
        } else {
            EXPECT_EQ(c->gainR, 1.0f);
        }
    }
}

TEST(Compressor, OutputLagsByLookaheadPlusOne) {
    struct Case { float byte; int32_t samples; };
    for (const Case k : {Case{0, 0}, Case{2, 88}, Case{10, 441}}) {
        SCOPED_TRACE(k.byte);
        Settings s;
        s.lookahead = k.byte;
        s.threshold = 127;  // far above the impulses: no compression
        auto c = makeCompressor(s);
        EXPECT_EQ(c->lookahead, k.samples);
        std::vector<StereoFrame> frames(1200, StereoFrame{0, 0});
        frames[5].left = 0.5f;
        frames[7].right = -0.25f;
        renderBlocks(*c, frames);
        for (int32_t i = 0; i < 1200; ++i) {
            const float wantL = i == 5 + k.samples + 1 ? 0.5f : 0.0f;
            const float wantR = i == 7 + k.samples + 1 ? -0.25f : 0.0f;
            ASSERT_NEAR(frames[i].left, wantL, 1e-7f) << i;
            ASSERT_NEAR(frames[i].right, wantR, 1e-7f) << i;
        }
    }
}

TEST(Compressor, SilenceSettlesPeakDetectorAndLowThresholdCompressesIt) {
    for (float stereo : {0.0f, 1.0f}) {  // linked peak, then per-side peak
        for (float threshold : {0.0f, 64.0f}) {
            SCOPED_TRACE(::testing::Message() << "stereo " << stereo << " threshold " << threshold);
            Settings s;
            s.mode = 1;
            s.stereo = stereo;
            s.threshold = threshold;
            auto c = makeCompressor(s);
            std::vector<StereoFrame> frames(60000, StereoFrame{0, 0});
            renderBlocks(*c, frames);
            EXPECT_NEAR(c->peakL, 0.0191f, 0.0002f);
            const float level = c->peakL * c->inverseThreshold;
            if (threshold == 0) {
                EXPECT_GT(level, 1.0f);
                EXPECT_NEAR(c->gainL, 1.0f / (1.0f + (level - 1.0f) * 0.5f), 1e-6f);
            } else {
                EXPECT_EQ(c->gainL, 1.0f);
            }
        }
    }
}

TEST(Compressor, TargetGainFollowsLevelAndRatio) {
    // Threshold byte 64: T = 0.25 exactly, so a steady left input a gives the level 4a exactly.
    struct Case { float input, ratioByte, gain; };
    const Case cases[] = {
        {0.125f, 128, 1.0f},                          // below the threshold
        {0.25f, 128, 1.0f},                           // level exactly 1: compressing branch, t = 1
        {0.5f, 64, 1.0f / 1.5f},                      // level 2, ratio 0.5
        {1.0f, 128, 0.25f},                           // ratio 1 gives t = 1 / level
        {100.0f, 0, 1.0f},                            // ratio 0 never lowers the gain
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(::testing::Message() << "input " << k.input << " ratio byte " << k.ratioByte);
        Settings s;
        s.ratio = k.ratioByte;
        auto c = makeCompressor(s);
        std::vector<StereoFrame> frames(512, StereoFrame{k.input, 0.0f});
        renderBlocks(*c, frames);
        EXPECT_FLOAT_EQ(c->gainL, k.gain);
        EXPECT_EQ(c->gainR, 1.0f);
        // Make-up with auto gain off: out = input / T * T * gain.
        EXPECT_FLOAT_EQ(frames.back().left, k.input * k.gain);
    }
    Settings s;  // level exactly 1 leaves the gain untouched and the output exact
    s.ratio = 128;
    auto c = makeCompressor(s);
    std::vector<StereoFrame> frames(300, StereoFrame{0.25f, 0.25f});
    renderBlocks(*c, frames);
    EXPECT_EQ(c->gainL, 1.0f);
    EXPECT_EQ(frames.back().left, 0.25f);
}

TEST(Compressor, LoudSteadySineAtFullRatioSettlesAtThreshold) {
    struct Case { float modeByte, stereoByte, autoGain, outputByte; };
    const Case cases[] = {
        {1, 0, 0, 64}, {2, 0, 0, 64}, {1, 1, 0, 64}, {2, 1, 0, 64},  // each detector
        {1, 1, 1, 64},                                              // auto gain: threshold leaves at full scale
        {2, 0, 0, 80},                                              // output byte 80 doubles
        {1, 0, 1, 48},                                              // 48 halves
    };
    const float T = 0.25f;
    for (const auto& k : cases) {
        SCOPED_TRACE(::testing::Message() << k.modeByte << "/" << k.stereoByte << "/" << k.autoGain << "/" << k.outputByte);
        Settings s{k.modeByte, k.stereoByte, k.autoGain, 0, 64, 128, 20, 40, k.outputByte};
        auto c = makeCompressor(s);
        std::vector<StereoFrame> frames = testing::sineFrames(44100, 1000.0, 44100.0, 0.9f);
        renderBlocks(*c, frames);
        const bool rms = k.modeByte == 2;
        double peak = 0, sumSq = 0;
        const size_t from = 33075;
        for (size_t i = from; i < frames.size(); ++i) {
            peak = std::max(peak, double(std::fabs(frames[i].right)));
            sumSq += double(frames[i].right) * frames[i].right;
        }
        const double measured = rms ? std::sqrt(sumSq / (frames.size() - from)) : peak;
        const double expected = (k.autoGain != 0 ? 1.0 : T) * std::exp2((k.outputByte - 64) / 16.0);
        EXPECT_NEAR(measured / expected, 1.0, 0.02);
    }
}

TEST(Compressor, OnlyAModeChangeResets) {
    Settings s{1, 1, 0, 2, 40, 100, 30, 60, 64};  // per-side peak
    auto c = makeCompressor(s);
    std::vector<StereoFrame> frames = testing::noiseFrames(3000, 7, 0.9f);
    renderBlocks(*c, frames);
    ASSERT_LT(c->gainL, 1.0f);
    ASSERT_GT(c->peakL, 0.0f);

    auto before = std::make_unique<Compressor>(*c);
    s = Settings{1, 1, 1, 5, 90, 10, 100, 5, 20};  // everything but the mode changes
    c->set(s.floats().data(), RateConstants::forRate(44100));
    EXPECT_EQ(c->mode, before->mode);
    EXPECT_EQ(c->gainL, before->gainL);
    EXPECT_EQ(c->gainR, before->gainR);
    EXPECT_EQ(c->peakL, before->peakL);
    EXPECT_EQ(c->peakR, before->peakR);
    EXPECT_NE(c->lookahead, before->lookahead);
    EXPECT_NE(c->ratio, before->ratio);

    // Switching to RMS: detectors, ring and gains reset; the look-ahead line and positions stay.
    s.mode = 2;
    c->set(s.floats().data(), RateConstants::forRate(44100));
    EXPECT_EQ(c->mode, 3);
    EXPECT_EQ(c->gainL, 1.0f);
    EXPECT_EQ(c->gainR, 1.0f);
    EXPECT_EQ(c->peakL, 0.0f);
    EXPECT_EQ(c->peakR, 0.0f);
    EXPECT_EQ(c->lookaheadPos, before->lookaheadPos);
    EXPECT_EQ(c->rmsPos, before->rmsPos);
    EXPECT_EQ(std::memcmp(c->lookaheadLine, before->lookaheadLine, sizeof(c->lookaheadLine)), 0);

    // Fill the ring, then switch the stereo byte: the RMS state is cleared.
    frames = testing::noiseFrames(1000, 9, 0.5f);
    renderBlocks(*c, frames);
    ASSERT_GT(c->rmsSumR, 0.0f);
    s.stereo = 0;
    c->set(s.floats().data(), RateConstants::forRate(44100));
    EXPECT_EQ(c->mode, 1);
    EXPECT_EQ(c->rmsSumL, 0.0f);
    EXPECT_EQ(c->rmsSumR, 0.0f);
    for (float v : c->rmsRing) ASSERT_EQ(v, 0.0f);
}

TEST(Compressor, FirstSetAfterInit) {
    // Linked peak equals lastMode 0 after init: no reset, the gains rise from 0 at the release factor.
    {
        auto c = makeCompressor(Settings{1, 0, 0, 0, 64, 64, 0, 64, 64});
        EXPECT_EQ(c->gainL, 0.0f);
        std::vector<StereoFrame> frames(128, StereoFrame{0.01f, 0.01f});
        renderBlocks(*c, frames);
        const float expected = 1.0f - static_cast<float>(std::pow(255.0 / 256.0, 128));
        EXPECT_NEAR(c->gainL, expected, 1e-4f);
        EXPECT_NEAR(c->gainR, expected, 1e-4f);
        // The second output sample carries the gain after two steps from 0.
        EXPECT_NEAR(frames[1].left, 0.01f * (1.0f - (255.0f / 256.0f) * (255.0f / 256.0f)), 1e-9f);
    }
    // Release byte 0 rises at once.
    {
        auto c = makeCompressor(Settings{1, 0, 0, 0, 64, 64, 0, 0, 64});
        std::vector<StereoFrame> frames(4, StereoFrame{0.01f, 0.01f});
        renderBlocks(*c, frames);
        EXPECT_EQ(c->gainL, 1.0f);
    }
    // Any other first mode resets the gains to 1.
    for (Settings s : {Settings{2, 0}, Settings{1, 1}, Settings{0, 0}}) {
        auto c = makeCompressor(s);
        EXPECT_EQ(c->gainL, 1.0f);
        EXPECT_EQ(c->gainR, 1.0f);
    }
}

TEST(Compressor, BypassKeepsLookaheadContentForLater) {
    Settings on{1, 1, 0, 2, 127, 64, 0, 0, 64};  // per side peak, L = 88, no compression
    auto c = makeCompressor(on);
    std::vector<StereoFrame> block(128, StereoFrame{0, 0});
    block[100] = {0.5f, -0.5f};  // leaves the line at frame 100 + 89 = 189
    renderBlocks(*c, block);
    for (const auto& f : block) ASSERT_EQ(f.left, 0.0f);

    Settings off = on;
    off.mode = 0;
    c->set(off.floats().data(), RateConstants::forRate(44100));
    auto frozen = std::make_unique<Compressor>(*c);
    std::vector<StereoFrame> noise = testing::noiseFrames(128, 3, 0.7f);
    std::vector<StereoFrame> passed = noise;
    renderBlocks(*c, passed);
    EXPECT_EQ(std::memcmp(passed.data(), noise.data(), noise.size() * sizeof(StereoFrame)), 0);
    EXPECT_TRUE(sameBytes(*c, *frozen));

    c->set(on.floats().data(), RateConstants::forRate(44100));
    std::vector<StereoFrame> after(128, StereoFrame{0, 0});
    renderBlocks(*c, after);
    for (int i = 0; i < 128; ++i) {
        EXPECT_NEAR(after[i].left, i == 61 ? 0.5f : 0.0f, 1e-7f) << i;
        EXPECT_NEAR(after[i].right, i == 61 ? -0.5f : 0.0f, 1e-7f) << i;
    }
}

TEST(Compressor, RmsSumDriftBelowZeroStaysFinite) {
    // Loud noise in and out of the window: the running sum of squares ends a few rounding steps
    // below zero; levels and gains must stay finite.
    Settings s{2, 1, 0, 0, 30, 128, 10, 10, 64};
    auto c = makeCompressor(s);
    testing::Noise noise{8, 2.0f};
    bool wentNegative = false;
    float scratch[Compressor::kScratchFloats];
    std::vector<StereoFrame> block(128);
    for (int b = 0; b < 1024; ++b) {
        const bool loud = (b / 128) % 2 == 0;
        for (auto& f : block) f = loud ? StereoFrame{noise.next(), noise.next()} : StereoFrame{0, 0};
        c->render(block.data(), 128, scratch);
        wentNegative |= c->rmsSumL < 0.0f || c->rmsSumR < 0.0f;
        for (const auto& f : block) ASSERT_TRUE(std::isfinite(f.left) && std::isfinite(f.right)) << b;
    }
    EXPECT_TRUE(wentNegative) << "the input no longer drives the running sum below zero";
    EXPECT_TRUE(std::isfinite(c->gainL) && std::isfinite(c->gainR));
}

TEST(Compressor, LongBuffersMatchControlFrames) {
    for (float modeByte : {1.0f, 2.0f}) {
        Settings s{modeByte, 1, 0, 3, 40, 100, 30, 60, 64};
        auto a = makeCompressor(s);
        auto b = makeCompressor(s);
        std::vector<StereoFrame> x = testing::noiseFrames(1000, 5, 0.9f);
        std::vector<StereoFrame> y = x;
        renderBlocks(*a, x, 128);
        renderBlocks(*b, y, 1000);  // more than the scratch holds: processed in pieces
        EXPECT_EQ(std::memcmp(x.data(), y.data(), x.size() * sizeof(StereoFrame)), 0);
        EXPECT_TRUE(sameBytes(*a, *b));
    }
}

}  // namespace
}  // namespace q3
