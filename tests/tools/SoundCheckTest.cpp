// Renders small songs with the q3 program and measures what comes out.
#include <gtest/gtest.h>
#include <sndfile.h>
#include <unistd.h>

#include <cmath>
#include <complex>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "../TestSongs.h"
#include "RenderSupport.h"
#include "synth/PatchLayout.h"

namespace q3 {
namespace {

namespace fs = std::filesystem;
using test::magnitudeAt;
using test::renderLeft;

// The sine patch: oscillator 1 in sine mode, steady sustain, centre panning.
SongData sineSong(std::vector<uint8_t> notes) {
    SongData s = test::emptySong();
    auto& p = s.patches[0];
    p[patch::kEnvelope1 + block::kEnvSustainTime] = 64;  // the sustain level holds
    for (uint8_t n : notes) s.channels[0].notes.push_back({0, n, 127});
    return s;
}

double frequencyByZeroCrossings(const std::vector<float>& x, size_t from, size_t to) {
    double first = -1, last = -1;
    int crossings = 0;
    for (size_t i = from; i + 1 < to; ++i) {
        if (x[i] <= 0 && x[i + 1] > 0) {
            const double at = double(i) + x[i] / double(x[i] - x[i + 1]);
            if (first < 0) first = at;
            else ++crossings;
            last = at;
        }
    }
    return crossings * 44100.0 / (last - first);
}

// Gain of the one-pole DC filters at a frequency.
double dcFilterGain(double hz) {
    const double r = 1.0 - 126.0 / 44100.0;
    const std::complex<double> z = std::polar(1.0, -2 * M_PI * hz / 44100.0);
    return std::abs((1.0 - z) / (1.0 - r * z));
}

TEST(SoundCheck, SineNote69Is220HzAtThePredictedLevel) {
    const auto x = renderLeft(sineSong({69}), 2.0);
    ASSERT_EQ(x.size(), 88200u);
    EXPECT_NEAR(frequencyByZeroCrossings(x, 22050, 88200), 220.0, 0.1);
    // Oscillator level 100, envelope 127 x 127/128, centre pan, channel volume 127 x 0.6, and the
    // DC filters of the voice, the strip (two) and the master.
    const double predicted = 100.0 / 128 * (127.0 * 127.0 / 128 / 128) * std::sqrt(0.5) * (127.0 / 128 * 0.6) *
                             std::pow(dcFilterGain(220.0), 4);
    EXPECT_NEAR(magnitudeAt(x, 44100, 44100, 220.0), predicted, predicted * 0.005);
}

TEST(SoundCheck, ChordShowsBothPartials) {
    const auto x = renderLeft(sineSong({69, 76}), 1.5);
    const double f2 = 220.0 * std::pow(2.0, 7.0 / 12.0);
    const double a1 = magnitudeAt(x, 22050, 44100, 220.0), a2 = magnitudeAt(x, 22050, 44100, f2);
    EXPECT_GT(a1, 0.1);
    EXPECT_NEAR(a2 / a1, 1.0, 0.01);
    EXPECT_LT(magnitudeAt(x, 22050, 44100, 275.0), a1 * 0.01);
}

TEST(SoundCheck, OnsetFallsInTheControlFrameAfterTheEvent) {
    // 441 ticks per beat at 1 s per beat: 100 frames per tick; the tempo event plays at frame 0.
    SongData s = sineSong({});
    s.ticksPerBeat = 441;
    s.tempos = {{0, 1000000}};
    s.channels[0].notes = {{5, 69, 127}, {9, 69, 0}};  // note-on at frame 500
    const auto x = renderLeft(s, 0.05);
    size_t onset = 0;
    while (onset < x.size() && std::fabs(x[onset]) < 1e-4f) ++onset;
    EXPECT_GE(onset, 512u);
    EXPECT_LT(onset, 640u);
}

}  // namespace
}  // namespace q3
