#include "synth/voice/Oscillator.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <vector>

#include "base/Numeric.h"
#include "synth/LaneKernels.h"

namespace q3 {
namespace {

const RateConstants kRc = RateConstants::forRate(44100);

struct OscParams {
    float mode = 1, ring = 0, transpose = 64, detune = 64, color = 64, level = 128;
};

Oscillator makeOsc(const OscParams& op, float note, int32_t index = 0) {
    Oscillator o{};
    o.init(index);
    o.note = note;
    const float p[6] = {op.mode, op.ring, op.transpose, op.detune, op.color, op.level};
    o.set(p, kRc);
    return o;
}

// Renders n samples onto a buffer of zeros, in calls of at most chunk samples.
std::vector<float> renderZeros(Oscillator& o, int n, int chunk = 128) {
    std::vector<float> buf(n, 0.0f);
    for (int i = 0; i < n; i += chunk) o.render(buf.data() + i, std::min(chunk, n - i), nullptr, nullptr);
    return buf;
}

bool sameBits(const std::vector<float>& a, const std::vector<float>& b) {
    return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(float)) == 0;
}

TEST(OscillatorPitch, IncrementFromNoteTransposeAndDetune) {
    struct Case { float note, transpose, detune; uint32_t increment; };
    const Case cases[] = {
        {60, 64, 64, 12740060u},    // middle of the scale: C at 130.8128 Hz
        {69, 64, 64, 21426142u},    // A at 220 Hz
        {48, 76, 64, 12740060u},    // one octave up by transpose
        {60, 52, 64, 6370030u},     // one octave down by transpose
        {59.5f, 64, 128, 12740060u}, // detune (p - 64)/128 semitones: +0.5
        {149, 64, 64, 0x80000000u}, // saturates at half a cycle per sample
        {400, 64, 64, 0x80000000u},
    };
    for (const auto& c : cases) {
        OscParams op;
        op.transpose = c.transpose;
        op.detune = c.detune;
        EXPECT_EQ(makeOsc(op, c.note).increment, c.increment) << c.note << " " << c.transpose << " " << c.detune;
    }
    // Just below the saturation the increment still follows the pitch.
    const uint32_t below = makeOsc(OscParams{}, 148).increment;
    EXPECT_LT(below, 0x80000000u);
    EXPECT_NEAR(below, 261.6255798339844 * 2147483648.0 / 44100.0 * std::exp2(88.0 / 12.0), 400.0);
}

TEST(OscillatorPitch, NoiseFrequencyFollowsTransposeAndDetuneOnly) {
    OscParams op;
    op.transpose = 127;
    EXPECT_NEAR(makeOsc(op, 60).noiseFreq, 0.9472880f, 1e-6f);
    EXPECT_EQ(makeOsc(op, 10).noiseFreq, makeOsc(op, 100).noiseFreq);
    op.transpose = 0;
    op.detune = 0;
    EXPECT_NEAR(makeOsc(op, 60).noiseFreq, std::exp2(-10.0f - 5.0f / 128.0f), 1e-9f);
    // The coefficient scales with the rate: at half the rate it doubles.
    Oscillator o = makeOsc(op, 60);
    o.updatePitch(RateConstants::forRate(22050));
    EXPECT_NEAR(o.noiseFreq, 2.0f * std::exp2(-10.0f - 5.0f / 128.0f), 1e-9f);
}

// Below 44100 Hz the scaled coefficient would leave the filter's stable range at high noise
// transposes; it stops at its largest value at 44100 Hz, and the noise stays finite.
TEST(OscillatorPitch, NoiseFrequencyStopsAtItsLargest44100Value) {
    OscParams op;
    op.mode = 4;
    op.transpose = 128;
    op.detune = 128;
    op.color = 0;
    const float largest = makeOsc(op, 60).noiseFreq;
    EXPECT_NEAR(largest, std::exp2(10.0 * 0.5 / 128.0), 1e-6);
    for (int rate : {32000, 22050, 8000}) {
        for (float transpose : {127.0f, 128.0f}) {
            op.transpose = transpose;
            Oscillator o = makeOsc(op, 60);
            o.updatePitch(RateConstants::forRate(rate));
            EXPECT_LE(o.noiseFreq, largest) << rate;
            int bad = 0;
            for (float v : renderZeros(o, rate)) bad += !(std::fabs(v) < 10.0f);
            EXPECT_EQ(bad, 0) << rate << " " << transpose;
        }
    }
}

// The ideal waves, one cycle over [0, 1).
double idealMorph(double x, double c, double g) {
    return x < c ? -g + 2.0 * g * x / c : g - 2.0 * g * (x - c) / (1.0 - c);
}
double idealPulse(double x, double c, double g) { return x < c ? g : -g; }

// Average of the wave over [q - f, q] (wrapping into the previous cycle) by the midpoint rule.
template <class Wave>
double averageOverStep(Wave wave, double q, double f) {
    const int steps = 1 << 15;
    double sum = 0;
    for (int k = 0; k < steps; ++k) {
        double x = q - f + (k + 0.5) * f / steps;
        if (x < 0) x += 1.0;
        sum += wave(x);
    }
    return sum / steps;
}

// Renders two cycles at about 2.2 kHz in odd-sized calls and compares every sample with the
// numerically integrated average of the ideal wave; colors 2 and 126 make a whole segment fit
// inside one step, so all six cases of the per-sample selection are visited.
void checkAveraging(float mode, double (*ideal)(double, double, double)) {
    bool seen[8] = {};
    for (float color : {2.0f, 40.0f, 64.0f, 126.0f}) {
        OscParams op;
        op.mode = mode;
        op.color = color;
        op.level = 100;
        Oscillator o = makeOsc(op, 109);
        o.phase = 0x12345678u;
        const uint32_t start = o.phase, inc = o.increment, ct = o.colorThreshold;
        const double f = phaseToUnit(inc), c = phaseToUnit(ct), g = o.gain;
        const int n = 45;
        const std::vector<float> out = renderZeros(o, n, 7);
        for (int i = 0; i < n; ++i) {
            const uint32_t p = start + uint32_t(i) * inc;
            seen[(p - inc < ct) << 2 | (p < inc) << 1 | (p < ct)] = true;
            const double q = phaseToUnit(p);
            const double expected = averageOverStep([&](double x) { return ideal(x, c, g); }, q, f);
            EXPECT_NEAR(out[i], expected, 2e-4) << "color " << color << " sample " << i;
        }
        EXPECT_EQ(o.phase, start + uint32_t(n) * inc);
    }
    // (0,0,1) and (1,1,0) cannot occur: a step that stays inside the cycle cannot enter the first
    // segment from the second, and a wrapped step cannot leave the first segment (that would take
    // more than a cycle).
    for (int k : {0, 2, 3, 4, 5, 7}) EXPECT_TRUE(seen[k]) << "case " << k << " not visited";
}

TEST(OscillatorMorph, EachSampleIsTheAverageOfTheIdealWaveOverItsStep) { checkAveraging(1, idealMorph); }

TEST(OscillatorPulse, EachSampleIsTheAverageOfTheIdealWaveOverItsStep) { checkAveraging(2, idealPulse); }

TEST(OscillatorMorph, FirstSampleAfterPhaseResetAveragesTheEndOfThePreviousCycle) {
    OscParams op;
    op.level = 100;
    Oscillator o = makeOsc(op, 60);
    const float g = o.gain, f = phaseToUnit(o.increment);
    // The closed form subtracts terms near g to get one near 2gf: a few low bits are lost.
    EXPECT_NEAR(renderZeros(o, 1)[0], -g + g * f * 2.0f, 2e-5f);

    op.mode = 2;  // square: the end of the previous cycle is low
    Oscillator sq = makeOsc(op, 60);
    EXPECT_EQ(renderZeros(sq, 1)[0], -g);
}

TEST(OscillatorMorph, LowPitchGivesThePlainWaveAndColor128ActsAsColor0) {
    OscParams op;
    for (float color : {0.0f, 64.0f, 96.0f}) {
        op.color = color;
        Oscillator o = makeOsc(op, 12);  // f below 2e-4
        const double c = phaseToUnit(o.colorThreshold);
        const double f = phaseToUnit(o.increment);
        const std::vector<float> out = renderZeros(o, 20000);
        for (int i = 1; i < 20000; i += 97) {
            const double q = phaseToUnit(uint32_t(i) * o.increment);
            if (q < f || (q >= c && q - f < c)) continue;  // the step holds the peak or the cycle start
            EXPECT_NEAR(out[i], idealMorph(q, c, 1.0), 1e-3) << color << " " << i;
        }
    }
    op.color = 0;
    Oscillator zero = makeOsc(op, 60);
    op.color = 128;
    Oscillator full = makeOsc(op, 60);
    EXPECT_EQ(full.colorThreshold, 0u);
    EXPECT_TRUE(sameBits(renderZeros(zero, 1000), renderZeros(full, 1000)));
}

// A color just above 0 gives a threshold below one unit of phaseToUnit: a wrap that lands below it
// must not produce NaN; the morph renders such a color as color 0.
TEST(OscillatorMorph, ColorJustAbove0RendersAsColor0) {
    OscParams op;
    op.color = 1e-6f;
    Oscillator tiny = makeOsc(op, 60);
    ASSERT_GT(tiny.colorThreshold, 20u);
    ASSERT_LT(tiny.colorThreshold, 512u);
    op.color = 0;
    Oscillator zero = makeOsc(op, 60);
    tiny.phase = zero.phase = 10u - tiny.increment;  // the next step wraps to phase 10
    const std::vector<float> a = renderZeros(tiny, 64), b = renderZeros(zero, 64);
    EXPECT_TRUE(std::isfinite(a[1]));
    EXPECT_TRUE(sameBits(a, b));
}

TEST(OscillatorPulse, Color0AndColor128AreConstantLow) {
    for (float color : {0.0f, 128.0f}) {
        OscParams op;
        op.mode = 2;
        op.color = color;
        op.level = 80;
        Oscillator o = makeOsc(op, 100);
        for (float v : renderZeros(o, 500)) ASSERT_EQ(v, -0.625f) << color;
    }
}

// Whole blocks take shortcuts: the averaging modes compute only the plain case where every sample
// of a block lies in it, the FM sine runs four samples side by side (and the compiler runs the
// sine's loop so); calls of one sample do neither. Both must give the same bits, with and without
// ring modulation, near wraps and edges, for tiny and huge steps, colors at and near the ends, and FM inputs of any size (the largest
// and NaN take the library remainder). The AVX lane kernels' oscillator, which runs the plain
// samples and the FM sine eight at a time, must give the same bits too.
TEST(OscillatorBlocks, EqualOneSampleAtATime) {
    const LaneKernels* avx = LaneKernels::avx();
    if (!avx) std::printf("no AVX here: only the baseline blocks are compared\n");
    uint32_t seed = 12345;
    for (int trial = 0; trial < 400; ++trial) {
        seed = lcgStep(seed);
        OscParams op;
        constexpr int kModes[4] = {1, 2, 3, 5};  // morph, pulse, sine, FM
        op.mode = static_cast<float>(kModes[trial % 4]);
        op.ring = static_cast<float>((trial >> 2) & 1);
        const float colors[6] = {0.0f, 1e-6f, 1.0f, 64.0f, 127.0f, 128.0f};
        op.color = trial % 5 == 0 ? colors[seed % 6] : static_cast<float>(seed % 129);
        op.transpose = static_cast<float>((seed >> 8) % 129);
        op.detune = static_cast<float>((seed >> 16) % 129);
        Oscillator a = makeOsc(op, static_cast<float>(seed >> 24) - 100.0f);
        a.phase = lcgStep(seed);
        Oscillator b = a, w = a;
        std::vector<float> blocks(300), single(300);
        for (int i = 0; i < 300; ++i) {
            seed = lcgStep(seed);
            const float scale = trial % 7 == 0 ? 1e8f : (trial / 4) % 3 == 0 ? 1e3f : 1.0f;
            blocks[i] = single[i] = (phaseToUnit(seed) - 0.5f) * scale;
        }
        if (trial % 11 == 0) blocks[150] = single[150] = std::nanf("");
        std::vector<float> wide = blocks;
        a.render(blocks.data(), 300, nullptr, nullptr);
        for (int i = 0; i < 300; ++i) b.render(single.data() + i, 1, nullptr, nullptr);
        ASSERT_TRUE(sameBits(blocks, single)) << "trial " << trial << " increment " << a.increment;
        ASSERT_EQ(a.phase, b.phase);
        if (!avx) continue;
        avx->oscillator(w, wide.data(), 300, nullptr, nullptr);
        ASSERT_TRUE(sameBits(wide, single)) << "AVX, trial " << trial << " increment " << a.increment;
        ASSERT_EQ(w.phase, b.phase);
    }
}

// Steps below 512 phase units round f to 0; the edges of the averaging modes must stay finite and
// within the wave's range, at the peak, at the cycle start and over whole segments.
TEST(OscillatorAveraging, TinyIncrementsStayFiniteAtEveryEdge) {
    for (float mode : {1.0f, 2.0f}) {
        for (float color : {0.0f, 1.0f, 64.0f, 127.0f}) {
            OscParams op;
            op.mode = mode;
            op.color = color;
            op.transpose = 0;
            op.detune = 0;
            Oscillator o = makeOsc(op, -70);
            ASSERT_LT(o.increment, 512u);
            ASSERT_GT(o.increment, 0u);
            for (uint32_t at : {o.colorThreshold, 0u}) {
                o.phase = at - 3 * o.increment;  // a few steps before the edge
                for (float v : renderZeros(o, 8)) {
                    ASSERT_TRUE(std::isfinite(v)) << mode << " " << color;
                    EXPECT_LE(std::fabs(v), 1.0f + 1e-3f) << mode << " " << color;
                }
            }
        }
    }
}

TEST(OscillatorSine, FollowsTheSineOfThePhase) {
    OscParams op;
    op.mode = 3;
    op.level = 64;
    Oscillator o = makeOsc(op, 72);
    const std::vector<float> out = renderZeros(o, 2000, 33);
    EXPECT_EQ(out[0], 0.0f);
    for (int i = 0; i < 2000; ++i) {
        const double q = phaseToUnit(uint32_t(i) * o.increment);
        EXPECT_NEAR(out[i], 0.5 * std::sin(6.283185307179586 * q), 4e-6) << i;
    }
}

// Ring modulation values 1 and 3 multiply, 0 and 2 add (modes 1 to 4) or replace (modes 6, 7).
TEST(OscillatorWrite, RingModulationParity) {
    StereoFrame aux1[64], aux2[64];
    for (int i = 0; i < 64; ++i) aux1[i] = {0.01f * i, 0.25f}, aux2[i] = {-0.5f, 0.003f * i};
    for (float mode : {1.0f, 2.0f, 3.0f, 4.0f, 6.0f, 7.0f}) {
        OscParams op;
        op.mode = mode;
        op.color = 40;
        Oscillator ref = makeOsc(op, 80);
        std::vector<float> alone(64, 0.0f);
        ref.render(alone.data(), 64, aux1, aux2);
        for (float ring : {0.0f, 1.0f, 2.0f, 3.0f}) {
            op.ring = ring;
            Oscillator o = makeOsc(op, 80);
            std::vector<float> buf(64);
            for (int i = 0; i < 64; ++i) buf[i] = 0.75f - 0.02f * i;
            const std::vector<float> before = buf;
            o.render(buf.data(), 64, aux1, aux2);
            const bool multiply = int(ring) & 1, replace = mode >= 6;
            for (int i = 0; i < 64; ++i) {
                const float expected = multiply ? before[i] * alone[i] : replace ? alone[i] : before[i] + alone[i];
                ASSERT_EQ(buf[i], expected) << "mode " << mode << " ring " << ring << " sample " << i;
            }
        }
        // The first oscillator of a voice multiplies into zeros.
        op.ring = 1;
        Oscillator first = makeOsc(op, 80);
        std::vector<float> zeros(64, 0.0f);
        first.render(zeros.data(), 64, aux1, aux2);
        for (float v : zeros) ASSERT_EQ(v, 0.0f);
    }
}

TEST(OscillatorFm, PhaseModulatedByTheBufferAndReplacesIt) {
    OscParams sineOp;
    sineOp.mode = 3;
    sineOp.level = 32;
    Oscillator carrier = makeOsc(sineOp, 60);
    std::vector<float> buf = renderZeros(carrier, 300);
    buf[7] = -3.0f;  // well below -(1 + q)/2: a negative argument still gives its sine
    const std::vector<float> mod = buf;

    OscParams fmOp;
    fmOp.mode = 5;
    fmOp.level = 128;
    Oscillator fm = makeOsc(fmOp, 67, 1);
    fm.phase = 0x40000000u;
    const uint32_t start = fm.phase, inc = fm.increment;
    fm.render(buf.data(), 300, nullptr, nullptr);
    for (int i = 0; i < 300; ++i) {
        const double q = phaseToUnit(start + uint32_t(i) * inc);
        EXPECT_NEAR(buf[i], std::sin(6.283185307179586 * (2.0 * mod[i] + q)), 1e-5) << i;
    }
    EXPECT_EQ(fm.phase, start + 300u * inc);
}

TEST(OscillatorNoise, SeedsPerOscillatorAndRepeatableSequence) {
    OscParams op;
    op.mode = 4;
    op.color = 30;
    const uint32_t seeds[3] = {3735928559u, 3131961357u, 3551379678u};
    std::vector<float> outs[3];
    for (int index = 0; index < 3; ++index) {
        Oscillator o = makeOsc(op, 60, index);
        outs[index] = renderZeros(o, 1000);
        uint32_t s = seeds[index];
        for (int i = 0; i < 1000; ++i) s = lcgStep(s);
        EXPECT_EQ(o.noiseSeed, s) << index;
        EXPECT_EQ(o.phase, 0u);  // noise leaves the phase alone
        // init restarts the same sequence; the note has no influence.
        o.init(index);
        o.note = 20;
        o.updatePitch(kRc);
        EXPECT_TRUE(sameBits(renderZeros(o, 1000), outs[index])) << index;
    }
    EXPECT_FALSE(sameBits(outs[0], outs[1]));
    EXPECT_FALSE(sameBits(outs[1], outs[2]));
    EXPECT_FALSE(sameBits(outs[0], outs[2]));
}

TEST(OscillatorNoise, FirstSampleFromTheSeedThroughTheFilter) {
    OscParams op;
    op.mode = 4;
    op.color = 32;
    op.level = 64;
    Oscillator o = makeOsc(op, 60, 2);
    const float w = 2.0f * phaseToUnit(lcgStep(0xD3ADC0DEu)) - 1.0f;
    const float r = 0.5f, fr = o.noiseFreq;  // color 32: damping 1 - sqrt(1/4)
    ASSERT_EQ(o.noiseDamp, r);
    // From zero states: low stays 0, high = w, band = F w.
    EXPECT_EQ(renderZeros(o, 1)[0], (w * r + fr * w) * 0.5f);
}

TEST(OscillatorNoise, Color0IsNearlyWhiteAndColor128StaysBounded) {
    OscParams op;
    op.mode = 4;
    op.color = 0;
    op.transpose = 0;
    op.detune = 0;  // filter coefficient about 2^-10
    Oscillator white = makeOsc(op, 60);
    uint32_t s = 0xDEADBEEFu;
    for (float v : renderZeros(white, 2000)) {
        s = lcgStep(s);
        ASSERT_NEAR(v, 2.0f * phaseToUnit(s) - 1.0f, 2e-3f);
    }
    // Color 128 would leave the filter undamped; it sounds as color 127 instead.
    for (float transpose : {0.0f, 64.0f, 127.0f}) {
        op.transpose = transpose;
        op.detune = 128;
        op.color = 127;
        Oscillator c127 = makeOsc(op, 60);
        op.color = 128;
        Oscillator c128 = makeOsc(op, 60);
        const std::vector<float> a = renderZeros(c127, 441000), b = renderZeros(c128, 441000);
        ASSERT_TRUE(sameBits(a, b)) << transpose;
        int bad = 0;
        for (float v : b) bad += !(std::fabs(v) < 1000.0f);
        EXPECT_EQ(bad, 0) << transpose;
        EXPECT_TRUE(std::isfinite(c128.noiseLow) && std::isfinite(c128.noiseBand));
    }
}

TEST(OscillatorAux, BusesIgnorePitchAndPhase) {
    StereoFrame aux1[16], aux2[16];
    for (int i = 0; i < 16; ++i) aux1[i] = {0.1f * i, -0.03f * i}, aux2[i] = {0.5f, -0.2f * i};
    for (float mode : {6.0f, 7.0f}) {
        const StereoFrame* bus = mode == 6 ? aux1 : aux2;
        OscParams op;
        op.mode = mode;
        op.level = 96;
        Oscillator low = makeOsc(op, 30), high = makeOsc(op, 90);
        high.phase = 0x9000000u;
        std::vector<float> a(16, 5.0f), b(16, -5.0f);
        low.render(a.data(), 16, aux1, aux2);
        high.render(b.data(), 16, aux1, aux2);
        for (int i = 0; i < 16; ++i) {
            EXPECT_EQ(a[i], (bus[i].left + bus[i].right) * 0.75f * 0.6000000238418579f) << mode << " " << i;
            EXPECT_EQ(a[i], b[i]);
        }
        EXPECT_EQ(low.phase, 0u);
        EXPECT_EQ(high.phase, 0x9000000u);
    }
}

TEST(OscillatorModes, NumbersBeyondSevenUseTheirLowThreeBits) {
    struct Case { float mode, same; };
    const Case cases[] = {{9, 1}, {10, 2}, {11, 3}, {12, 4}, {13, 5}, {127, 7}, {128, 0}, {8, 0}};
    StereoFrame aux[32];
    for (int i = 0; i < 32; ++i) aux[i] = {0.02f * i, 0.1f};
    for (const auto& c : cases) {
        OscParams a, b;
        a.mode = c.mode;
        b.mode = c.same;
        Oscillator oa = makeOsc(a, 64), ob = makeOsc(b, 64);
        std::vector<float> ba(32, 0.3f), bb(32, 0.3f);
        oa.render(ba.data(), 32, aux, aux);
        ob.render(bb.data(), 32, aux, aux);
        EXPECT_TRUE(sameBits(ba, bb)) << c.mode;
        EXPECT_EQ(oa.phase, ob.phase) << c.mode;
    }
    // Off writes nothing and keeps the phase.
    OscParams off;
    off.mode = 0;
    Oscillator o = makeOsc(off, 64);
    o.phase = 77;
    std::vector<float> buf(32, 0.3f);
    o.render(buf.data(), 32, nullptr, nullptr);
    for (float v : buf) EXPECT_EQ(v, 0.3f);
    EXPECT_EQ(o.phase, 77u);
}

TEST(OscillatorLifecycle, InitResetsPhaseAndNoiseButKeepsParameters) {
    OscParams op;
    op.mode = 4;
    Oscillator o = makeOsc(op, 60, 1);
    renderZeros(o, 100);
    o.phase = 1234;
    const uint32_t inc = o.increment;
    o.init(1);
    EXPECT_EQ(o.phase, 0u);
    EXPECT_EQ(o.noiseSeed, 0xBAADF00Du);
    EXPECT_EQ(o.noiseLow, 0.0f);
    EXPECT_EQ(o.noiseBand, 0.0f);
    EXPECT_EQ(o.increment, inc);
    EXPECT_EQ(o.mode, 4);
}

}  // namespace
}  // namespace q3
