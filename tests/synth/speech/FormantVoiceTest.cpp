/*
 * Checks the formant voice from its coefficient maths up to rendered samples. resonanceOf turns
 * resonator coefficients back into pole frequency and bandwidth, so targets computed from phoneme
 * table rows can be compared with the table's hertz and decibel values. The later tests drive a
 * SpeechSynth through tick and render, where the current set ramps toward the target sample by
 * sample. They also check the noise generator draw by draw, and use Plain to zero every number so
 * that a single source can be traced to the first output sample.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "synth/speech/FormantSet.h"
#include "synth/speech/SpeechSynth.h"
#include "tests/synth/speech/SpeechTestSupport.h"

namespace q3 {
namespace {

using speechtest::makeSpeech;

// Radians per hertz per sample at 44100 Hz, with 2π written as a float; kDecay is minus half of
// it, so a bandwidth B gives a pole radius of exp(kDecay·B), which is what resonanceOf inverts.
constexpr float kAngle = 6.2831854820251465f / 44100.0f;
constexpr float kDecay = -0.5f * kAngle;

// Frequency and bandwidth of a resonance back from its coefficients.
struct Resonance {
    double frequency, bandwidth;
};
// Reads the coefficients as a two-pole recurrence with poles r·e^(±iθ), where b = 2r·cos θ and c =
// −r², so c must be negative; for example c = −0.98 gives r ≈ 0.98995 and a bandwidth of −ln r ·
// 44100/π ≈ 142.5 Hz.
Resonance resonanceOf(const ResonatorCoefs& k) {
    const double r = std::sqrt(-double(k.c));
    return {std::acos(double(k.b) / (2 * r)) * 44100.0 / (2 * M_PI), -std::log(r) * 44100.0 / M_PI};
}

TEST(FormantVoice, ResonatorPlacesItsPoleAndHasTheGivenGainAtZeroHertz) {
    for (float gain : {1.0f, 2.0f, 0.25f}) {
        ResonatorCoefs k;
        setResonator(k, 1000.0f, 100.0f, gain, kAngle, kDecay);
        const Resonance res = resonanceOf(k);
        EXPECT_NEAR(res.frequency, 1000.0, 0.05);
        EXPECT_NEAR(res.bandwidth, 100.0, 0.01);
        // The zero-hertz gain of that recurrence is a/(1 − b − c); the tolerance scales with the
        // gain, so 0.25 is held to the same relative precision as 2.
        EXPECT_NEAR(k.a / (1.0f - k.b - k.c), gain, 1e-6f * gain);
        // The step response settles at the gain.
        FormantResonator r{};
        float y = 0;
        // With a 100 Hz bandwidth the transient has shrunk by about e^−142 after 20000 samples,
        // far below the 1e-4 relative tolerance.
        for (int i = 0; i < 20000; ++i) y = r.process(k, 1.0f);
        EXPECT_NEAR(y, gain, 1e-4f * gain);
    }
}

// The resonators' cosine is the correctly rounded cosine wherever the voice takes it (the
// libraries' cosf are not, and differ from one another), and NaN for what is not a number.
TEST(FormantVoice, CosineIsCorrectlyRounded) {
    // Walks float bit patterns in steps of 997 from 2^−14 up to 64, covering every binade in that
    // range without testing every value; the long double cosl rounded to float is the reference,
    // and the evenness check covers negative arguments.
    uint32_t bits = 0;
    const float from = 0x1p-14f, to = 64.0f;
    std::memcpy(&bits, &from, 4);
    for (;; bits += 997) {
        float x;
        std::memcpy(&x, &bits, 4);
        if (x >= to) break;
        ASSERT_EQ(cosine(x), static_cast<float>(cosl(static_cast<long double>(x)))) << x;
        ASSERT_EQ(cosine(-x), cosine(x)) << x;
    }
    EXPECT_EQ(cosine(0.0f), 1.0f);
    EXPECT_TRUE(std::isnan(cosine(INFINITY)));
    EXPECT_TRUE(std::isnan(cosine(NAN)));
}

// 70 dB maps to a gain of exactly 1 and every 6 dB doubles it: 76 dB gives 2, and 58 dB gives
// 2^(−12/6) = 0.25.
TEST(FormantVoice, DbToGain) {
    EXPECT_EQ(dbToGain(70.0f), 1.0f);
    EXPECT_FLOAT_EQ(dbToGain(76.0f), 2.0f);
    EXPECT_FLOAT_EQ(dbToGain(58.0f), 0.25f);
    EXPECT_FLOAT_EQ(dbToGain(64.0f), 0.5f);
    // The table's floors give small but non-zero gains.
    for (float floor : {-16.0f, -19.0f, -1.0f}) {
        EXPECT_GT(dbToGain(floor), 0.0f);
        // The floors follow the same 2^((dB − 70)/6) law, so −16 dB gives about 2^−14.3, checked
        // to a relative 1e-6.
        EXPECT_NEAR(dbToGain(floor), std::exp2((floor - 70.0) / 6.0), 1e-6 * std::exp2((floor - 70.0) / 6.0));
    }
}

TEST(FormantVoice, TargetsOfARowWithItselfDoNotDependOnT) {
    PhonemeTable table;
    table.decode();
    for (int row : {0, 4, 17, 18, 36, 54}) {
        const PhonemeParams& p = table.rows[row];
        // With both rows the same, the blend parameter must not change a single bit of the result,
        // hence memcmp rather than a tolerance.
        const FormantSet at0 = computeTargets(p, p, 0.0f, 1.0f, kAngle, kDecay);
        for (float t : {0.25f, 0.5f, 0.9f, 1.0f}) {
            const FormantSet at = computeTargets(p, p, t, 1.0f, kAngle, kDecay);
            EXPECT_EQ(std::memcmp(&at, &at0, sizeof at), 0) << "row " << row << " t " << t;
        }
    }
}

TEST(FormantVoice, TargetsBlendFromCurToOther) {
    PhonemeTable table;
    table.decode();
    const PhonemeParams& iy = table.rows[17];
    const PhonemeParams& aa = table.rows[4];
    // Swapping the two rows and replacing t = 0 with t = 1 must give a bit-identical set.
    const FormantSet a = computeTargets(iy, aa, 0.0f, 1.0f, kAngle, kDecay);
    const FormantSet b = computeTargets(aa, iy, 1.0f, 1.0f, kAngle, kDecay);
    EXPECT_EQ(std::memcmp(&a, &b, sizeof a), 0);
    const FormantSet half = computeTargets(iy, aa, 0.5f, 1.0f, kAngle, kDecay);
    // At t = 0.5 the frequencies sit midway in hertz (iy's 250 and aa's 790 give 520), while the
    // gain comes from the midway level in decibels, (47 + 63)/2 = 55 dB, rather than from
    // averaging two gains.
    EXPECT_NEAR(resonanceOf(half.resonator[1]).frequency, (250 + 790) / 2.0, 0.5);
    EXPECT_NEAR(resonanceOf(half.resonator[2]).frequency, (2320 + 880) / 2.0, 0.5);
    EXPECT_FLOAT_EQ(half.resonator[2].a / (1 - half.resonator[2].b - half.resonator[2].c),
                    dbToGain((47 + 63) / 2.0f));
}

TEST(FormantVoice, FormantScaleMovesEveryFrequencyAndNoBandwidth) {
    PhonemeTable table;
    table.decode();
    const PhonemeParams& p = table.rows[37];  // "n": every column of its own, nasal formant sounding
    const FormantSet one = computeTargets(p, p, 0.0f, 1.0f, kAngle, kDecay);
    const FormantSet two = computeTargets(p, p, 0.0f, 2.0f, kAngle, kDecay);
    // The frequencies and bandwidths the table gives row 37 for each resonator. Scale 2 must
    // double every frequency while c, which alone sets the pole radius and so the bandwidth, stays
    // bit-identical.
    const double expected[7] = {450, 480, 1780, 2620, 3200, 4000, 6000};
    const double widths[7] = {100, 40, 300, 260, 200, 500, 800};
    for (int k = 0; k < kFormantResonators; ++k) {
        const Resonance r1 = resonanceOf(one.resonator[k]);
        const Resonance r2 = resonanceOf(two.resonator[k]);
        EXPECT_NEAR(r1.frequency, expected[k], expected[k] * 1e-3) << k;
        EXPECT_NEAR(r2.frequency, 2 * expected[k], expected[k] * 2e-3) << k;
        EXPECT_NEAR(r1.bandwidth, widths[k], widths[k] * 1e-3) << k;
        EXPECT_EQ(one.resonator[k].c, two.resonator[k].c) << k;  // the pole radius stays
    }
}

TEST(FormantVoice, NoiseStartsFromSeedZero) {
    SpeechSynth s{};
    double state = 0;
    uint32_t seed = 0;
    for (int i = 0; i < 4; ++i) {
        // Reproduces the generator by hand: a 32-bit linear congruential step, its top 23 bits
        // mapped to [−1, 1) by dividing by 2^22, then a one-pole filter with feedback 0.75, with a
        // quarter of the state returned; from seed 0 the first step leaves just the additive
        // constant.
        seed = seed * 196314165u + 907633515u;
        state = (double(seed >> 9) / 4194304.0 - 1.0) + 0.75 * state;
        EXPECT_NEAR(speechNoise(s.noiseSeed, s.noiseState), 0.25 * state, 1e-7) << i;
        EXPECT_EQ(s.noiseSeed, seed);
        if (i == 0) {
            EXPECT_EQ(s.noiseSeed, 907633515u);
        }
    }
}

// A voice with every number zero except those given, so that the first sample from rest is
// out = (outGain - 1) x z, z being the sum before the high-passes.
struct Plain {
    // An empty text; the constructor then zeroes current and copies it to target, so no number
    // ramps.
    std::unique_ptr<SpeechSynth> s = makeSpeech("");
    Plain() {
        std::memset(&s->current, 0, sizeof s->current);
        s->target = s->current;
    }
    float outScale() const { return s->outCoefs.a - 1.0f; }
};

TEST(FormantVoice, AspirationTakesTheFirstNoiseDrawAndFricationTheSecond) {
    SpeechSynth ref{};
    // A fresh zeroed synth draws the same sequence as the voice, so these are the first two values
    // any voice starting from seed zero produces.
    const float first = speechNoise(ref.noiseSeed, ref.noiseState);
    const float second = speechNoise(ref.noiseSeed, ref.noiseState);
    for (bool aspiration : {true, false}) {
        Plain v;
        (aspiration ? v.s->current.aAspiration : v.s->current.aFrication) = 1.0f;
        v.s->current.aBypass = 1.0f;
        v.s->target = v.s->current;
        StereoFrame f{0.0f, 0.0f};
        v.s->render(&f, 1);
        EXPECT_FLOAT_EQ(f.left / v.outScale(), aspiration ? first : second) << aspiration;
    }
}

TEST(FormantVoice, EveryNumberRampsBeforeEachSampleAndEndsOnTheTarget) {
    // One number moves from 0 to 1 over 4 samples; the first sample sees a quarter of the way.
    struct Case {
        const char* what;
        float FormantSet::* gainField;  // a source gain that ramps, or
        int resonator;                  // the a coefficient of this resonator
        float zPerUnit;                 // z of the first sample per unit of the ramped number
    };
    const Case cases[] = {
        {"aVoice", &FormantSet::aVoice, -1, 1.0f},   // bypass 1: z = y = x
        {"resonator 1", nullptr, 1, 1.0f},           // voiced branch adds r0 + r1
        {"resonator 2", nullptr, 2, -1.0f},          // fricative branch: r2 subtracts
        {"resonator 3", nullptr, 3, 1.0f},
    };
    for (const Case& c : cases) {
        Plain v;
        v.s->current.aVoice = 1.0f;
        v.s->target = v.s->current;
        if (c.gainField) {
            v.s->current.aVoice = 0.0f;
            v.s->current.aBypass = v.s->target.aBypass = 1.0f;
            // Only the field under test differs between current and target, so whatever the first
            // sample shows comes from that field's ramp.
            v.s->target.*c.gainField = 1.0f;
        } else {
            v.s->target.resonator[c.resonator].a = 1.0f;
        }
        // The right input of 5 on the first frame must not reach the output.
        StereoFrame f[4] = {{1.0f, 5.0f}, {0, 0}, {0, 0}, {0, 0}};
        v.s->render(f, 4);
        EXPECT_FLOAT_EQ(f[0].left / v.outScale(), 0.25f * c.zPerUnit) << c.what;
        // After exactly four samples the ramp must land on the target bit for bit, not merely
        // close to it.
        EXPECT_EQ(std::memcmp(&v.s->current, &v.s->target, sizeof(FormantSet)), 0) << c.what;
    }
}

TEST(FormantVoice, CurrentReachesTheTargetExactlyAndCountZeroDoesNothing) {
    auto s = makeSpeech("iy");
    s->tick();
    std::vector<StereoFrame> buf(128, StereoFrame{0.3f, 0.3f});
    const FormantSet before = s->current;
    // A count of zero must leave both the state and the buffer untouched.
    s->render(buf.data(), 0);
    EXPECT_EQ(std::memcmp(&s->current, &before, sizeof before), 0);
    EXPECT_EQ(buf[0].left, 0.3f);
    // After the tick there is still a distance to cover, so the later equality checks are not
    // trivially true.
    ASSERT_NE(std::memcmp(&s->current, &s->target, sizeof before), 0);
    // Counts of 128, 37 and 1 cover a full buffer, an uneven one and a single sample; each must
    // end exactly on the new target.
    for (int count : {128, 37, 1}) {
        s->tick();
        s->render(buf.data(), count);
        EXPECT_EQ(std::memcmp(&s->current, &s->target, sizeof before), 0) << count;
    }
}

TEST(FormantVoice, RightInputIsIgnoredAndBothOutputsAreEqual) {
    auto a = makeSpeech("iyaas");
    auto b = makeSpeech("iyaas");
    for (int frame = 0; frame < 200; ++frame) {
        a->tick();
        b->tick();
        StereoFrame fa[128], fb[128];
        for (int i = 0; i < 128; ++i) {
            // A 300-sample sawtooth in [−1, 1) on the left; b's right channel carries a different
            // pattern that must change no output.
            const float saw = float((frame * 128 + i) % 300) / 150.0f - 1.0f;
            fa[i] = {saw, 0.0f};
            fb[i] = {saw, float(i % 7) - 3.0f};
        }
        a->render(fa, 128);
        b->render(fb, 128);
        for (int i = 0; i < 128; ++i) {
            ASSERT_EQ(fa[i].left, fb[i].left) << frame << ' ' << i;
            ASSERT_EQ(fa[i].left, fa[i].right);
            ASSERT_EQ(fb[i].left, fb[i].right);
        }
    }
}

TEST(FormantVoice, HighPassesRemoveAConstantInput) {
    auto s = makeSpeech("aa");
    StereoFrame f[128];
    float peak = 0, last = 0;
    for (int frame = 0; frame < 400; ++frame) {
        s->tick();
        // Only the voiced path is kept, so the constant 0.5 input reaches the high-passes; the
        // peak check shows it passed through before it was removed.
        s->target.aAspiration = s->target.aFrication = s->target.aBypass = 0.0f;
        for (auto& x : f) x = {0.5f, 0.5f};
        s->render(f, 128);
        for (auto& x : f) peak = std::fmax(peak, std::fabs(x.left));
        last = std::fabs(f[127].left);
    }
    EXPECT_GT(peak, 1e-3f);
    EXPECT_LT(last, peak * 1e-5f);
}

TEST(FormantVoice, SilentSourcesLeaveADecayingTail) {
    auto s = makeSpeech("aa");
    StereoFrame f[128];
    for (int frame = 0; frame < 20; ++frame) {
        s->tick();
        for (int i = 0; i < 128; ++i) f[i] = {float(i % 100) / 50.0f - 1.0f, 0.0f};
        s->render(f, 128);
    }
    // Silencing every source with no ramp leaves only what the filters still hold. That residue
    // must be audible at first and fall at least a thousandfold within 200 buffers.
    s->current.aVoice = s->current.aAspiration = s->current.aFrication = s->current.aBypass = 0.0f;
    s->target = s->current;
    for (auto& x : f) x = {0.0f, 0.0f};
    s->render(f, 128);
    const float first = std::fabs(f[0].left);
    EXPECT_GT(first, 1e-4f);
    for (int frame = 0; frame < 200; ++frame) {
        for (auto& x : f) x = {0.0f, 0.0f};
        s->render(f, 128);
    }
    float late = 0;
    for (auto& x : f) late = std::fmax(late, std::fabs(x.left));
    EXPECT_LT(late, first * 1e-3f);
}

}  // namespace
}  // namespace q3
