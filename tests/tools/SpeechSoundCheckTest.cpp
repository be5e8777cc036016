// Channel 15 sings: formant peaks measured from q3 render's output.
#include <gtest/gtest.h>

#include <cmath>

#include "../TestSongs.h"
#include "RenderSupport.h"
#include "synth/PatchLayout.h"

namespace q3 {
namespace {

// Note 36 on the sawtooth patch: harmonics every 32.7 Hz sample the spectral envelope.
constexpr uint8_t kNote = 36;
const double kF0 = 220.0 * std::pow(2.0, (kNote - 69) / 12.0);

SongData speechSong(const char* text, std::vector<NoteEvent> notes) {
    SongData s = test::emptySong();
    auto& p = s.patches[0];
    p[patch::kOsc1 + block::kOscMode] = 1;   // triangle/saw morph
    p[patch::kOsc1 + block::kOscColor] = 0;  // sawtooth
    p[patch::kEnvelope1 + block::kEnvSustainTime] = 64;  // steady sustain
    s.channels[15].notes = std::move(notes);
    s.texts = {text};
    return s;
}

// Levels in dB of the harmonics below maxHz over the segment, Hann-windowed.
std::vector<double> harmonicLevels(const std::vector<float>& x, size_t from, size_t n, double maxHz) {
    std::vector<float> w(n);
    for (size_t i = 0; i < n; ++i) w[i] = x[from + i] * float(0.5 - 0.5 * std::cos(2 * M_PI * double(i) / double(n)));
    std::vector<double> db(1, -400.0);
    for (int k = 1; k * kF0 < maxHz; ++k) db.push_back(20 * std::log10(test::magnitudeAt(w, 0, n, k * kF0) + 1e-30));
    return db;
}

// The first two peaks of the harmonic envelope above minHz, placed by a parabola.
std::vector<double> peaks(const std::vector<double>& db, double minHz) {
    std::vector<double> out;
    for (int k = 3; k + 2 < int(db.size()); ++k) {
        if (k * kF0 < minHz) continue;
        if (db[k] > db[k - 1] && db[k] > db[k - 2] && db[k] >= db[k + 1] && db[k] >= db[k + 2]) {
            const double a = db[k - 1], b = db[k], c = db[k + 1];
            out.push_back((k + 0.5 * (a - c) / (a - 2 * b + c)) * kF0);
        }
    }
    return out;
}

TEST(SpeechSoundCheck, AHeldVowelPeaksAtItsFormants) {
    struct Case {
        const char* text;
        double f1, f2;
    };
    for (const Case& c : {Case{"IY_", 250, 2320}, Case{"UW_", 250, 880}, Case{"EH_", 640, 2020}}) {
        const auto x = test::renderLeft(speechSong(c.text, {{0, kNote, 127}}), 2.0);
        const auto p = peaks(harmonicLevels(x, 44100, 44100, 3500), 150);
        ASSERT_GE(p.size(), 2u) << c.text;
        std::printf("[ speech   ] %s through q3 render: peaks %.0f and %.0f Hz (formants %.0f and %.0f)\n", c.text,
                    p[0], p[1], c.f1, c.f2);
        EXPECT_NEAR(p[0], c.f1, 0.15 * c.f1) << c.text;
        EXPECT_NEAR(p[1], c.f2, 0.15 * c.f2) << c.text;
    }
}

TEST(SpeechSoundCheck, OneSyllablePerNote) {
    // 441 ticks per beat at 1 s per beat: 100 frames per tick. Two notes, one syllable each; the
    // first comes after the walk has reached its "!" (a note-on before that is lost).
    SongData s = speechSong("!IY_ !UW_ ", {{10, kNote, 127}, {451, kNote, 0}, {662, kNote, 127}, {1103, kNote, 0}});
    s.ticksPerBeat = 441;
    s.tempos = {{0, 1000000}};
    const auto x = test::renderLeft(s, 2.6);
    const auto first = peaks(harmonicLevels(x, 14000, 26000, 3500), 150);
    const auto second = peaks(harmonicLevels(x, 66200 + 13000, 26000, 3500), 150);
    ASSERT_GE(first.size(), 2u);
    ASSERT_GE(second.size(), 2u);
    EXPECT_NEAR(first[1], 2320, 0.15 * 2320);   // IY
    EXPECT_NEAR(second[1], 880, 0.15 * 880);    // UW
}

}  // namespace
}  // namespace q3
