#include "synth/effects/Reverb.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstring>
#include <memory>
#include <random>
#include <vector>

#include "tests/synth/TestSignals.h"

namespace q3 {
namespace {

constexpr int32_t kRate = 44100;
constexpr int32_t kBlock = 128;

// params: time, high cut, low cut, volume.
std::unique_ptr<Reverb> makeReverb(std::array<float, 4> p) {
    auto r = std::make_unique<Reverb>();
    r->init(RateConstants::forRate(kRate));
    r->set(p.data(), RateConstants::forRate(kRate));
    return r;
}

// Runs the unit over a mono input in control frames; returns the stereo output and counts clears.
std::vector<StereoFrame> run(Reverb& r, const std::vector<float>& input, int* clears = nullptr) {
    std::vector<StereoFrame> out(input.size(), StereoFrame{0, 0});
    for (size_t at = 0; at < input.size(); at += kBlock) {
        const int32_t n = static_cast<int32_t>(std::min<size_t>(kBlock, input.size() - at));
        const bool cleared = r.render(input.data() + at, out.data() + at, n);
        if (clears) *clears += cleared;
    }
    return out;
}

// Left impulse response: the response to a unit impulse minus the response to silence, which
// removes the constant that the bias leaves in the output.
std::vector<double> impulseResponse(std::array<float, 4> p, int32_t length, int* clears) {
    auto withImpulse = makeReverb(p);
    auto silent = makeReverb(p);
    std::vector<float> input(length, 0.0f);
    const auto quiet = run(*silent, input, clears);
    input[0] = 1.0f;
    const auto loud = run(*withImpulse, input, clears);
    std::vector<double> h(length);
    for (int32_t i = 0; i < length; ++i) h[i] = double(loud[i].left) - double(quiet[i].left);
    return h;
}

// Reverberation time in seconds: the slope of the backward-integrated energy between -5 and -25 dB,
// extended to 60 dB. Returns 0 when the response carries no energy.
double decayTime(const std::vector<double>& h) {
    std::vector<double> tail(h.size() + 1, 0.0);
    for (size_t i = h.size(); i-- > 0;) tail[i] = tail[i + 1] + h[i] * h[i];
    if (tail[0] <= 0.0) return 0.0;
    auto when = [&](double dB) {
        const double level = tail[0] * std::pow(10.0, dB / 10.0);
        size_t i = 0;
        while (i < h.size() && tail[i] > level) ++i;
        return double(i);
    };
    return (when(-25.0) - when(-5.0)) * 3.0 / kRate;
}

TEST(Reverb, TailLengthensWithTimeByte) {
    // Every comb and allpass is tuned to the same loop decay: comb 0 (1309 samples, base gain
    // 0.9663846) loses 60 dB in 3 * 1309 / -(e * log10 base) samples, with e = (64 / (time + 1))^2.
    auto predicted = [](float timeByte) {
        const double e = std::pow(64.0 / (timeByte + 1.0), 2.0);
        return 3.0 * 1309.0 / -(e * std::log10(0.9663846)) / kRate;
    };
    double previous = 0.0;
    for (float timeByte : {16.0f, 32.0f, 64.0f, 96.0f, 127.0f}) {
        SCOPED_TRACE(timeByte);
        int clears = 0;
        const int32_t length = static_cast<int32_t>((1.2 * predicted(timeByte) + 0.5) * kRate);
        const double t = decayTime(impulseResponse({timeByte, 64, 0, 127}, length, &clears));
        EXPECT_GT(t, previous);
        EXPECT_GT(t / predicted(timeByte), 0.7);
        EXPECT_LT(t / predicted(timeByte), 1.2);
        EXPECT_EQ(clears, 0) << "a plain tail must never underflow";
        previous = t;
    }
}

TEST(Reverb, LinesLastAsLongAtEveryRate) {
    // At 44.1 kHz the lines are the defined lengths; at any other rate each lasts as long to half a
    // sample, and they lie back to back within the memory.
    for (int32_t rate : {kRate, kMinRate, 22050, 48000, 96000, kMaxRate}) {
        SCOPED_TRACE(rate);
        auto r = std::make_unique<Reverb>();
        r->init(RateConstants::forRate(rate));
        int32_t at = 0;
        for (int side = 0; side < 2; ++side) {
            for (int k = 0; k < 6; ++k) {
                const int32_t base = ReverbLengths::atBase(side, k);
                if (rate == kRate) {
                    EXPECT_EQ(r->lineLength[side][k], base);
                }
                EXPECT_NEAR(r->lineLength[side][k], double(base) * rate / kRate, 0.5);
                EXPECT_EQ(r->lineStart[side][k], at);
                at += r->lineLength[side][k];
            }
        }
        EXPECT_EQ(at, ReverbLengths::memoryAt(rate));
        EXPECT_LE(at, Reverb::kMemorySize);
    }
}

TEST(Reverb, TimeZeroDiesAway) {
    // The combs' gains vanish; two combs carry the low-passed input and two its negative, so they
    // cancel, and nothing reaches the allpasses.
    int clears = 0;
    const auto h = impulseResponse({0, 64, 0, 127}, kRate / 2, &clears);
    double energy = 0.0;
    for (size_t i = 441; i < h.size(); ++i) energy += h[i] * h[i];
    EXPECT_LT(energy, 1e-20);
    auto r = makeReverb({0, 64, 0, 127});
    for (int k = 0; k < 4; ++k) EXPECT_LT(r->gains[k], 1e-30f);
}

TEST(Reverb, HighCutZeroFreezesTheCombs) {
    const auto noise = [] {
        testing::Noise n{17, 0.5f};
        std::vector<float> v(4096);
        for (auto& x : v) x = n.next();
        return v;
    }();
    // From a clear start nothing enters the network: output and memories stay exactly 0.
    auto r = makeReverb({64, 0, 10, 127});
    const auto out = run(*r, noise);
    for (const auto& f : out) ASSERT_TRUE(f.left == 0.0f && f.right == 0.0f);
    for (int k = 0; k < 4; ++k) EXPECT_TRUE(r->combStateLeft[k] == 0.0f && r->combStateRight[k] == 0.0f);

    // After a warm run the comb memories hold still once high cut drops to 0.
    auto warm = makeReverb({64, 64, 10, 127});
    run(*warm, noise);
    const std::array<float, 4> params{64, 0, 10, 127};
    warm->set(params.data(), RateConstants::forRate(kRate));
    float left[4], right[4];
    std::memcpy(left, warm->combStateLeft, sizeof(left));
    std::memcpy(right, warm->combStateRight, sizeof(right));
    run(*warm, noise);
    EXPECT_EQ(std::memcmp(left, warm->combStateLeft, sizeof(left)), 0);
    EXPECT_EQ(std::memcmp(right, warm->combStateRight, sizeof(right)), 0);
    EXPECT_NE(left[0], 0.0f);
}

TEST(Reverb, VolumeZeroLeavesTheBiasWhichOnlyLowCutRemoves) {
    testing::Noise n{23, 0.9f};
    std::vector<float> noise(6 * kRate), silence(6 * kRate, 0.0f);
    for (auto& x : noise) x = n.next();

    // Volume 0: the input has no effect at all.
    auto a = makeReverb({16, 64, 0, 0});
    auto b = makeReverb({16, 64, 0, 0});
    const auto fromNoise = run(*a, noise);
    const auto fromSilence = run(*b, silence);
    EXPECT_EQ(std::memcmp(fromNoise.data(), fromSilence.data(), fromNoise.size() * sizeof(StereoFrame)), 0);

    // Low cut 0: the high-pass stays open (its memory stays 0) and a small constant remains.
    EXPECT_EQ(a->highPassLeft, 0.0f);
    EXPECT_EQ(a->highPassRight, 0.0f);
    const float open = fromSilence.back().left;
    EXPECT_GT(std::fabs(open), 1e-6f);
    EXPECT_LT(std::fabs(open), 1e-3f);
    EXPECT_NEAR(fromSilence[fromSilence.size() - 1000].left, open, std::fabs(open) * 1e-3f);

    // Low cut above 0 removes it.
    auto c = makeReverb({16, 64, 32, 0});
    const auto cut = run(*c, silence);
    EXPECT_NE(c->highPassLeft, 0.0f);
    EXPECT_LT(std::fabs(cut.back().left), std::fabs(open) * 1e-3f);
    EXPECT_LT(std::fabs(cut.back().right), std::fabs(open) * 1e-3f);
}

TEST(Reverb, SubnormalInputClearsOnceAfterItsBlock) {
    auto r = makeReverb({64, 64, 10, 127});
    testing::Noise n{31, 0.5f};
    std::vector<float> block(kBlock);
    std::vector<StereoFrame> out(kBlock);
    std::vector<int> clearedBlocks;
    // Twenty blocks of noise (past the first comb's length, so the network sounds), one block that
    // decays into the subnormal range, then silence.
    for (int b = 0; b < 40; ++b) {
        if (b < 20) {
            for (auto& x : block) x = n.next();
        } else if (b == 20) {
            // Halving from 2^-110: subnormal from sample 17 on, zero from sample 40.
            float x = std::ldexp(1.0f, -110);
            for (auto& v : block) v = x, x *= 0.5f;
        } else {
            std::fill(block.begin(), block.end(), 0.0f);
        }
        std::fill(out.begin(), out.end(), StereoFrame{0, 0});
        if (r->render(block.data(), out.data(), kBlock)) clearedBlocks.push_back(b);
        if (b == 20) {
            // The block's output still went out; then the unit starts from silence.
            EXPECT_NE(out[5].left, 0.0f);
            for (int k = 0; k < 4; ++k) EXPECT_EQ(r->combPosLeft[k], 0);
            EXPECT_EQ(r->combStateRight[3], 0.0f);
            EXPECT_EQ(r->highPassLeft, 0.0f);
            for (float v : r->memory) ASSERT_EQ(v, 0.0f);
            EXPECT_GT(r->gains[0], 0.9f);  // the coefficients are kept
            EXPECT_EQ(r->inputGain, 127.0f / 128.0f);
        }
    }
    EXPECT_EQ(clearedBlocks, std::vector<int>{20});
}

TEST(Reverb, RenderMatchesTheReferenceBitForBit) {
    // render (lanes where the build has them) against renderReference (one sample, one comb at a
    // time) over blocks of 1 to 280 frames: loud, quiet, silent and underflowing input, in
    // parameter sets that include the extremes (time 0 makes the comb gains underflow). Output,
    // underflow outcome and the whole unit (positions, states, lines) must agree after every block.
    struct Case {
        std::array<float, 4> params;  // time, high cut, low cut, volume
        int32_t rate;
        bool clears;  // whether some blocks underflow: not at volume 0 or 128, whose products are exact
    };
    const Case cases[] = {
        {{64, 64, 10, 127}, 44100, true},    {{127, 127, 127, 127}, 44100, true}, {{128, 128, 128, 128}, 44100, false},
        {{0, 96, 40, 127}, 44100, true},     {{127, 0, 128, 64}, 48000, true},    {{0, 0, 0, 0}, 44100, false},
        {{32, 128, 0, 127}, 22050, true},    {{100, 20, 64, 90}, 96000, true},   {{64, 64, 10, 127}, 8000, true},
        {{127, 127, 127, 127}, 96468, true}, {{64, 64, 10, 127}, 48000, true},
    };
    std::mt19937 random(1234);
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.params[0] << " " << c.params[1] << " " << c.params[2] << " "
                                          << c.params[3] << " at " << c.rate);
        auto lanes = std::make_unique<Reverb>();
        auto reference = std::make_unique<Reverb>();
        lanes->init(RateConstants::forRate(c.rate));
        reference->init(RateConstants::forRate(c.rate));
        lanes->set(c.params.data(), RateConstants::forRate(c.rate));
        reference->set(c.params.data(), RateConstants::forRate(c.rate));
        std::vector<float> input(kMaxFrame);
        std::vector<StereoFrame> outLanes(kMaxFrame), outReference(kMaxFrame);
        std::uniform_real_distribution<float> uniform(-1.0f, 1.0f);
        int clears = 0;
        for (int b = 0; b < 700; ++b) {
            // The short sizes first (every tail length), then random ones.
            const int32_t n = b < 8 ? std::array<int32_t, 8>{1, 2, 3, 4, 5, 7, 279, 280}[b]
                                    : std::uniform_int_distribution<int32_t>(1, kMaxFrame)(random);
            const int kind = b < 40 ? 0 : static_cast<int>(random() % 8);
            const float scale = kind == 1 ? 1e-3f : kind == 2 ? 8.0f : kind == 3 ? 1e-37f : 1.0f;
            for (int32_t i = 0; i < n; ++i) input[i] = kind == 4 ? 0.0f : uniform(random) * scale;
            // Kind 5: one sample whose product with the volume underflows, at a random place.
            if (kind == 5) input[random() % n] = 3e-39f;
            for (int32_t i = 0; i < n; ++i) outLanes[i] = outReference[i] = {uniform(random), uniform(random)};
            const bool clearedLanes = lanes->render(input.data(), outLanes.data(), n);
            const bool clearedReference = reference->renderReference(input.data(), outReference.data(), n);
            ASSERT_EQ(clearedLanes, clearedReference) << "block " << b << " of " << n << " frames, kind " << kind;
            ASSERT_EQ(std::memcmp(outLanes.data(), outReference.data(), n * sizeof(StereoFrame)), 0)
                << "block " << b << " of " << n << " frames, kind " << kind;
            ASSERT_EQ(std::memcmp(lanes.get(), reference.get(), sizeof(Reverb)), 0) << "block " << b;
            clears += clearedReference;
        }
        // The underflowing blocks are there where the parameters allow them, and clean ones too.
        EXPECT_EQ(clears > 0, c.clears);
        EXPECT_LT(clears, 700);
    }
}

TEST(Reverb, RenderTouchesNoSampleOutsideTheBlock) {
    // Every line sample that the block does not read, and every input sample past its end, holds a
    // value whose product with its gain underflows; the block's own samples are plain. A product on
    // any other sample (lanes past the block's end, or past a line's wrap) would raise the flag and
    // clear the unit.
    const std::array<float, 4> params{64, 64, 10, 127};
    auto setUp = [&](Reverb& r, int32_t rate, int32_t n, int32_t back) {
        r.init(RateConstants::forRate(rate));
        r.set(params.data(), RateConstants::forRate(rate));
        for (float& v : r.memory) v = 1e-38f;
        // Each line's position `back` samples before its end (or at its start, for a line that
        // short), so that some blocks wrap.
        auto place = [&](int side, int k, int32_t& pos) {
            const int32_t length = r.lineLength[side][k];
            pos = length - std::min(back, length);
            for (int32_t j = 0; j < n; ++j) r.memory[r.lineStart[side][k] + (pos + j) % length] = j % 2 ? -0.25f : 0.5f;
        };
        for (int k = 0; k < 4; ++k) place(0, k, r.combPosLeft[k]);
        for (int k = 0; k < 2; ++k) place(0, 4 + k, r.allpassPosLeft[k]);
        for (int k = 0; k < 4; ++k) place(1, k, r.combPosRight[k]);
        for (int k = 0; k < 2; ++k) place(1, 4 + k, r.allpassPosRight[k]);
        for (int k = 0; k < 4; ++k) r.combStateLeft[k] = r.combStateRight[k] = 0.125f;
    };
    const std::vector<float> plain{0.5f, -0.25f, 0.75f, -0.5f, 0.25f, -0.75f, 0.5f, 0.125f, -0.125f, 0.5f, 0.25f};
    for (int32_t n = 1; n <= static_cast<int32_t>(plain.size()); ++n) {
        // The input past the block underflows too.
        std::vector<float> input(plain.begin(), plain.begin() + n);
        input.resize(n + 8, 1e-38f);
        for (int32_t back : {1, 2, 3, 5, 9, 40}) {
          for (int32_t rate : {kRate, kMinRate, kMaxRate}) {
            SCOPED_TRACE(::testing::Message() << n << " frames, " << back << " before the lines' ends at " << rate);
            Reverb lanes, reference;
            setUp(lanes, rate, n, back);
            setUp(reference, rate, n, back);
            std::vector<StereoFrame> outLanes(n, StereoFrame{0, 0}), outReference(n, StereoFrame{0, 0});
            EXPECT_FALSE(reference.renderReference(input.data(), outReference.data(), n));
            EXPECT_FALSE(lanes.render(input.data(), outLanes.data(), n));
            EXPECT_EQ(std::memcmp(outLanes.data(), outReference.data(), n * sizeof(StereoFrame)), 0);
          }
        }
    }
}

}  // namespace
}  // namespace q3
