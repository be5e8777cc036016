#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <vector>

#include "synth/speech/SpeechSynth.h"
#include "tests/synth/speech/SpeechTestSupport.h"

namespace q3 {
namespace {

// A sawtooth at 30 Hz (1470 samples a period at 44100 Hz): its harmonics sample the spectral
// envelope every 30 Hz, finer than the narrowest formant bandwidth.
constexpr int kPeriod = 1470;
constexpr double kF0 = 44100.0 / kPeriod;
constexpr int kPeriods = 20;
constexpr int kSettle = 44100;

// Output of the voice fed with the sawtooth, after a second of settling: kPeriods whole periods.
std::vector<float> speakVowel(const char* text) {
    auto s = speechtest::makeSpeech(text);
    std::vector<float> out;
    StereoFrame buf[128];
    long n = 0;
    while (out.size() < size_t(kSettle + kPeriod * kPeriods)) {
        s->tick();
        for (auto& f : buf) {
            const float saw = 2.0f * float(n % kPeriod) / kPeriod - 1.0f;
            f = {saw, -saw};
            ++n;
        }
        s->render(buf, 128);
        for (const auto& f : buf) out.push_back(f.left);
    }
    return std::vector<float>(out.begin() + kSettle, out.begin() + kSettle + kPeriod * kPeriods);
}

// Level in dB of each harmonic below maxHz: an exact DFT bin, as the segment holds whole periods.
std::vector<double> harmonicLevels(const std::vector<float>& x, double maxHz) {
    std::vector<double> c(kPeriod), s(kPeriod);
    for (int i = 0; i < kPeriod; ++i) {
        c[i] = std::cos(2 * M_PI * i / kPeriod);
        s[i] = std::sin(2 * M_PI * i / kPeriod);
    }
    std::vector<double> levels(1, -400.0);  // harmonic 0 unused
    for (int k = 1; k * kF0 < maxHz; ++k) {
        double re = 0, im = 0;
        for (size_t i = 0; i < x.size(); ++i) {
            const size_t phase = (size_t(k) * i) % kPeriod;
            re += x[i] * c[phase];
            im += x[i] * s[phase];
        }
        levels.push_back(10 * std::log10((re * re + im * im) / double(x.size() * x.size()) + 1e-30));
    }
    return levels;
}

// Peaks of the envelope between minHz and maxHz: harmonics above their two neighbours on either
// side, placed by a parabola through the three levels around them.
std::vector<double> envelopePeaks(const std::vector<double>& db, double minHz, double maxHz) {
    std::vector<double> peaks;
    for (int k = 3; k + 2 < int(db.size()); ++k) {
        const double f = k * kF0;
        if (f < minHz || f > maxHz) continue;
        if (db[k] > db[k - 1] && db[k] > db[k - 2] && db[k] >= db[k + 1] && db[k] >= db[k + 2]) {
            const double a = db[k - 1], b = db[k], c = db[k + 1];
            const double offset = 0.5 * (a - c) / (a - 2 * b + c);
            peaks.push_back((k + offset) * kF0);
        }
    }
    return peaks;
}

bool within(double measured, double expected, double tolerance) {
    return std::fabs(measured - expected) <= tolerance * expected;
}

TEST(SpeechSound, SawtoothThroughAVowelPeaksAtItsFirstTwoFormants) {
    struct Case {
        const char* text;
        double f1, f2;
    };
    const Case cases[] = {
        {"iy", 250, 2320}, {"ih", 400, 2080}, {"eh", 640, 2020}, {"ae", 790, 1780},
        {"ah", 700, 1360}, {"er", 580, 1420}, {"ax", 490, 1480}, {"uh", 370, 1000},
        {"oh", 610, 880},  {"ao", 490, 820},  {"uw", 250, 880},
    };
    for (const Case& c : cases) {
        const std::vector<double> peaks = envelopePeaks(harmonicLevels(speakVowel(c.text), 4000), 150, 4000);
        ASSERT_GE(peaks.size(), 2u) << c.text;
        std::printf("[ speech   ] %s: peaks %.0f and %.0f Hz (formants %.0f and %.0f)\n", c.text,
                    peaks[0], peaks[1], c.f1, c.f2);
        EXPECT_TRUE(within(peaks[0], c.f1, 0.15)) << c.text << " first peak " << peaks[0];
        EXPECT_TRUE(within(peaks[1], c.f2, 0.15)) << c.text << " second peak " << peaks[1];
    }
}

TEST(SpeechSound, AaShowsItsCloseFormantsAsOnePeak) {
    // aa's formants (790 and 880 Hz) lie one bandwidth apart and the second is 20 dB weaker at
    // the output: below 2 kHz the spectrum has a single peak, between the two.
    const std::vector<double> peaks = envelopePeaks(harmonicLevels(speakVowel("aa"), 4000), 150, 2000);
    ASSERT_EQ(peaks.size(), 1u);
    std::printf("[ speech   ] aa: peak %.0f Hz (formants 790 and 880)\n", peaks[0]);
    EXPECT_TRUE(within(peaks[0], 790, 0.15)) << peaks[0];
    EXPECT_TRUE(within(peaks[0], 880, 0.15)) << peaks[0];
}

}  // namespace
}  // namespace q3
