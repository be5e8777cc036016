#include "song/GeneralMidi.h"

#include <gtest/gtest.h>
#include <sndfile.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <filesystem>
#include <fstream>
#include <map>

#include "tests/tools/RenderSupport.h"
#include "song/SourceError.h"

namespace q3 {
namespace {

using Bytes = std::vector<uint8_t>;

struct Ev {
    uint32_t tick;
    Bytes bytes;
};

// One track chunk of the events (sorted by tick, stable), closed by end of track.
Bytes track(std::vector<Ev> events) {
    std::stable_sort(events.begin(), events.end(), [](const Ev& a, const Ev& b) { return a.tick < b.tick; });
    Bytes t;
    uint32_t last = 0;
    for (const Ev& e : events) {
        uint32_t d = e.tick - last;
        last = e.tick;
        Bytes v = {uint8_t(d & 0x7F)};
        while (d >>= 7) v.insert(v.begin(), uint8_t(0x80 | (d & 0x7F)));
        t.insert(t.end(), v.begin(), v.end());
        t.insert(t.end(), e.bytes.begin(), e.bytes.end());
    }
    t.insert(t.end(), {0, 0xFF, 0x2F, 0});
    const auto n = static_cast<uint32_t>(t.size());
    for (uint8_t b : {uint8_t(n), uint8_t(n >> 8), uint8_t(n >> 16), uint8_t(n >> 24), uint8_t('k'), uint8_t('r'),
                      uint8_t('T'), uint8_t('M')})
        t.insert(t.begin(), b);
    return t;
}

Bytes smf(const std::vector<Bytes>& tracks, uint16_t division = 480) {
    Bytes f = {'M', 'T', 'h', 'd', 0, 0, 0, 6, 0, uint8_t(tracks.size() > 1), 0, uint8_t(tracks.size()),
               uint8_t(division >> 8), uint8_t(division)};
    for (const Bytes& t : tracks) f.insert(f.end(), t.begin(), t.end());
    return f;
}

Ev on(uint32_t tick, int ch, int note, int vel = 100) { return {tick, {uint8_t(0x90 | ch), uint8_t(note), uint8_t(vel)}}; }
Ev off(uint32_t tick, int ch, int note) { return {tick, {uint8_t(0x80 | ch), uint8_t(note), 64}}; }
Ev cc(uint32_t tick, int ch, int k, int v) { return {tick, {uint8_t(0xB0 | ch), uint8_t(k), uint8_t(v)}}; }
Ev program(uint32_t tick, int ch, int p) { return {tick, {uint8_t(0xC0 | ch), uint8_t(p)}}; }
Ev bend(uint32_t tick, int ch, int value) { return {tick, {uint8_t(0xE0 | ch), uint8_t(value & 0x7F), uint8_t(value >> 7)}}; }
Ev tempo(uint32_t tick, uint32_t us) { return {tick, {0xFF, 0x51, 3, uint8_t(us >> 16), uint8_t(us >> 8), uint8_t(us)}}; }

const std::string kBank = std::string(Q3_SOURCE_DIR) + "/data/patches/general-midi.json";

CompiledSong compile(const Bytes& midi) {
    const SourceReader read = [&](const std::string& path) {
        if (path == "song.mid") return midi;
        return readSourceFile(path);
    };
    return compileMidiFile("song.mid", kBank, read);
}

bool hasWarning(const CompiledSong& s, const std::string& part) {
    return std::any_of(s.warnings.begin(), s.warnings.end(), [&](const std::string& w) { return w.find(part) != std::string::npos; });
}

using Values = std::vector<ValueEvent>;

TEST(GeneralMidi, EachControllerKindBecomesItsImageController) {
    const CompiledSong s = compile(smf({track({
        program(0, 0, 5), cc(0, 0, 1, 30), cc(0, 0, 7, 64), cc(0, 0, 10, 20), cc(0, 0, 11, 100), cc(0, 0, 91, 70),
        bend(0, 0, 8192 + 4096),  // +1 semitone at the default range of 2
        on(0, 0, 60),
        // The bend range becomes 12 semitones: an eighth of the way up is 1.5 semitones.
        cc(100, 0, 101, 0), cc(100, 0, 100, 0), cc(100, 0, 6, 12), bend(100, 0, 8192 + 1024),
        cc(200, 0, 7, 127), cc(200, 0, 11, 127), cc(200, 0, 10, 127), cc(200, 0, 1, 0),
        cc(300, 0, 121, 0),  // reset all controllers: modulation, expression and bend only
        off(400, 0, 60),
    })}));
    const ChannelEvents& ch = s.song.channels[0];
    EXPECT_EQ(ch.programs, (Values{{0, 0}}));
    EXPECT_EQ(ch.controllers[kModulationController - 1], (Values{{0, 30}, {200, 0}}));
    EXPECT_EQ(ch.controllers[kPanController - 1], (Values{{0, 20}, {200, 127}}));
    EXPECT_TRUE(ch.controllers[kChorusController - 1].empty());  // no CC 93: the chorus stays off
    EXPECT_EQ(ch.controllers[kReverbController - 1], (Values{{0, 70}}));
    EXPECT_EQ(ch.controllers[kCoarseBendController - 1], (Values{{0, 64}}));
    EXPECT_EQ(ch.controllers[kBendController - 1], (Values{{0, 96}, {100, 112}, {300, 64}}));
    // Volume 64 and expression 100 together: 127 x (64/127)^2 x (100/127)^2 = 20.
    EXPECT_EQ(ch.controllers[kVolumeController - 1], (Values{{0, 20}, {200, 127}}));
    EXPECT_TRUE(ch.pitchBends.empty());
    // The image program 0 is the bank's patch for General MIDI program 5.
    EXPECT_EQ(s.song.patches.size(), 1u);

    for (const auto& [in, out] : std::vector<std::pair<int, int>>{{0, 0}, {1, 0}, {11, 1}, {64, 32}, {100, 79}, {127, 127}})
        EXPECT_EQ(volumeCurve(uint8_t(in)), out) << in;
}

TEST(GeneralMidi, DefaultsAtTheStartAndAgainAfterEveryProgramChange) {
    // A program change zeroes the synthesizer's controllers 1 to 6: the compiler sends them again.
    const CompiledSong s = compile(smf({track({
        cc(0, 3, 10, 90), on(10, 3, 60), off(20, 3, 60),
        program(100, 3, 40), on(100, 3, 64), off(200, 3, 64),
        program(300, 3, 40), on(300, 3, 64), off(400, 3, 64),  // the same program: no program event
    })}));
    const ChannelEvents& ch = s.song.channels[3];
    EXPECT_EQ(ch.programs, (Values{{0, 0}, {100, 1}}));
    EXPECT_EQ(ch.controllers[kPanController - 1], (Values{{0, 90}, {100, 90}}));
    EXPECT_EQ(ch.controllers[kReverbController - 1], (Values{{0, 40}, {100, 40}}));
    EXPECT_EQ(ch.controllers[kCoarseBendController - 1], (Values{{0, 64}, {100, 64}}));
    EXPECT_EQ(ch.controllers[kBendController - 1], (Values{{0, 64}, {100, 64}}));
    EXPECT_EQ(ch.controllers[kVolumeController - 1], (Values{{0, 79}}));  // not reset, sent once
    EXPECT_TRUE(ch.controllers[kModulationController - 1].empty());
}

TEST(GeneralMidi, SustainPedalHoldsNoteOffsAndBendRangesAreLimited) {
    const CompiledSong s = compile(smf({track({
        cc(0, 0, 64, 127), on(0, 0, 60), off(10, 0, 60), on(20, 0, 62), off(30, 0, 62),
        on(40, 0, 60), off(50, 0, 60),  // struck again while held by the pedal
        cc(60, 0, 64, 0),               // pedal up: the held notes end
        on(70, 0, 64), off(80, 0, 64), off(90, 0, 64),  // a second note-off finds nothing to end
        cc(95, 0, 101, 0), cc(95, 0, 100, 0), cc(95, 0, 6, 30), bend(100, 0, 16383),  // range 30: 24 up
    })}));
    // Velocity 100 reaches the synthesizer on the volume curve: 79.
    const std::vector<NoteEvent> notes = {{0, 60, 79}, {20, 62, 79}, {40, 60, 0}, {40, 60, 79},
                                          {60, 60, 0},  {60, 62, 0},  {70, 64, 79}, {80, 64, 0}};
    EXPECT_EQ(s.song.channels[0].notes, notes);
    EXPECT_EQ(s.song.channels[0].controllers[kCoarseBendController - 1].back(), (ValueEvent{100, 64 + 24}));
    EXPECT_EQ(s.song.channels[0].controllers[kBendController - 1].back(), (ValueEvent{0, 64}));
    EXPECT_TRUE(hasWarning(s, "ranges above 24 semitones are limited to 24"));
    EXPECT_TRUE(hasWarning(s, "controller 64") == false);

    // Controllers the mapping leaves out are named once per kind, with what they do where known.
    const CompiledSong other = compile(smf({track({cc(0, 0, 74, 10), cc(5, 0, 74, 20), cc(5, 0, 0, 1), cc(5, 0, 3, 1),
                                                   on(10, 0, 60), off(20, 0, 60)})}));
    EXPECT_TRUE(hasWarning(other, "controller 74 (brightness): 2 events ignored"));
    EXPECT_TRUE(hasWarning(other, "controller 0 (bank select"));
    EXPECT_TRUE(hasWarning(other, "controller 3: 1 event ignored"));
}

TEST(GeneralMidi, DrumChannelPlaysTheKitAndIgnoresProgramsAndNoteOffs) {
    const CompiledSong s = compile(smf({track({
        program(0, 9, 30), on(0, 9, 36), off(10, 9, 36), on(20, 9, 42), off(30, 9, 42), on(40, 0, 60), off(50, 0, 60),
    })}));
    const ChannelEvents& drums = s.song.channels[9];
    // Program 0 goes to the first channel in file order to need a patch: channel 0 (piano), 1 the kit.
    EXPECT_EQ(drums.programs, (Values{{0, 1}}));
    EXPECT_EQ(s.song.channels[0].programs, (Values{{0, 0}}));
    // Velocity 100 is 79 on the curve; the bank's levels take 2 dB off the kick (63) and 11 dB
    // off the closed high hat (22).
    EXPECT_EQ(drums.notes, (std::vector<NoteEvent>{{0, 26, 63}, {20, 66, 22}}));
    EXPECT_EQ(drums.controllers[kBendController - 1], (Values{{0, 64}}));
}

TEST(GeneralMidi, SpeechChannelMovesToAFreeChannelOrStaysWithAReason) {
    const CompiledSong moved = compile(smf({track({on(0, 0, 60), on(0, 15, 64), off(10, 15, 64), off(10, 0, 60)})}));
    EXPECT_TRUE(moved.song.channels[15].notes.empty());
    EXPECT_EQ(moved.song.channels[1].notes, (std::vector<NoteEvent>{{0, 64, 79}, {10, 64, 0}}));
    EXPECT_TRUE(hasWarning(moved, "MIDI channel 16 plays on channel 2"));

    // All 16 channels hold notes: nothing is free, so channel 16 stays and the compiler says why.
    std::vector<Ev> all;
    for (int c = 0; c < 16; ++c) {
        all.push_back(program(0, c, 8 * c));
        all.push_back(on(uint32_t(c), c, 40 + c));
        all.push_back(off(uint32_t(100 + c), c, 40 + c));
    }
    const CompiledSong full = compile(smf({track(all)}));
    for (int c = 0; c < 16; ++c) {
        EXPECT_EQ(full.song.channels[c].notes.size(), c == kDrumChannel ? 1u : 2u) << c;
        EXPECT_EQ(full.song.channels[c].programs.size(), 1u) << c;
    }
    EXPECT_EQ(full.song.patches.size(), 16u);  // the kit and a patch for each of the 15 programs
    EXPECT_TRUE(hasWarning(full, "leaves no other melodic channel free"));
}

TEST(GeneralMidi, BankFaultsAreNamed) {
    const auto dir = std::filesystem::temp_directory_path() / ("q3gm-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir);
    const Bytes midi = smf({track({on(0, 0, 60), off(10, 0, 60)})});
    const auto programs = [](const std::string& first, int count) {
        std::string s = "[\"" + first + "\"";
        for (int i = 1; i < count; ++i) s += ", \"a\"";
        return s + "]";
    };
    const std::vector<std::pair<std::string, std::string>> cases = {
        {R"({"patches": [{"name": "a"}], "drums": {"patch": "a"}})", "/programs: expected an array of 128"},
        {R"({"patches": [{"name": "a"}], "drums": {"patch": "a"}, "programs": )" + programs("a", 127) + "}", "/programs"},
        {R"({"patches": [{"name": "a"}], "drums": {"patch": "a"}, "programs": )" + programs("b", 128) + "}",
         "/programs/0: no patch named \"b\""},
        {R"({"patches": [{"name": "a"}], "drums": {"patch": "a", "notes": {"x": 3}}, "programs": )" + programs("a", 128) + "}",
         "/drums/notes/x"},
        {R"({"patches": [{"name": "a"}], "drums": {"patch": "a", "levels": {"42": 20}}, "programs": )" + programs("a", 128) + "}",
         "/drums/levels/42: expected a level in dB -40 to 12"},
        {R"({"patches": [{"name": "a"}], "drums": {"patch": "a"}, "programs": )" + programs("a", 128) +
             R"(, "sharedMod": [{"source": "cc9", "amount": 1, "dest": "pan"}]})",
         "cc9"},
        {R"({"patches": [{"name": "a", "base": "#b"}, {"name": "b", "base": "#a"}], "drums": {"patch": "a"}, "programs": )" +
             programs("a", 128) + "}",
         "the patch bases form a cycle"},
    };
    for (const auto& [text, expected] : cases) {
        std::ofstream((dir / "bank.json").string()) << text;
        const SourceReader read = [&](const std::string& path) { return path == "song.mid" ? midi : readSourceFile(path); };
        try {
            compileMidiFile("song.mid", (dir / "bank.json").string(), read);
            ADD_FAILURE() << "accepted: " << text;
        } catch (const SourceError& e) {
            EXPECT_NE(std::string(e.what()).find(expected), std::string::npos) << e.what();
        }
    }
    std::filesystem::remove_all(dir);
}

// Renders a MIDI file through `q3 render` with the built-in bank; returns the left channel (the
// right one with `right`).
std::vector<float> renderMidi(const Bytes& midi, const std::string& extra = "", bool right = false) {
    return test::side(test::renderFrames(midi, "song.mid", extra), right ? 1 : 0);
}

// Energy of x[from, from + n) in the band [lo, hi) Hz, from one DFT of the span.
double bandEnergy(const std::vector<float>& x, size_t from, size_t n, double lo, double hi) {
    double e = 0;
    for (double hz = lo; hz < hi; hz += 44100.0 / double(n)) e += std::pow(test::magnitudeAt(x, from, n, hz), 2);
    return e;
}

TEST(GeneralMidi, KickAndHighHatOfTheDrumChannelHaveDistinctSpectra) {
    // A kick at 0 s and a closed high hat at 1 s (120 beats per minute, 480 ticks per beat).
    const auto x = renderMidi(smf({track({cc(0, 9, 91, 0), on(0, 9, 36), off(100, 9, 36), on(960, 9, 42), off(1060, 9, 42)})}),
                              "--seconds 1.5");
    ASSERT_GE(x.size(), size_t(66150));
    const size_t n = 4096;
    const double kickLow = bandEnergy(x, 0, n, 30, 150), kickHigh = bandEnergy(x, 0, n, 4000, 12000);
    const double hatLow = bandEnergy(x, 44100, n, 30, 150), hatHigh = bandEnergy(x, 44100, n, 4000, 12000);
    EXPECT_GT(kickLow, 100 * kickHigh);
    EXPECT_GT(hatHigh, 100 * hatLow);
    // Both are clearly heard (amplitudes of a few thousandths and more).
    EXPECT_GT(kickLow, 1e-5);
    EXPECT_GT(hatHigh, 1e-6);
}

// Amplitude at hz over n samples from `from`, Hann-windowed so that a strong neighbour 13 Hz away
// does not leak into the bin.
double windowedMagnitude(const std::vector<float>& x, size_t from, size_t n, double hz) {
    std::complex<double> sum;
    for (size_t i = 0; i < n; ++i)
        sum += double(x[from + i]) * (0.5 - 0.5 * std::cos(2 * M_PI * double(i) / double(n))) *
               std::polar(1.0, -2 * M_PI * hz * double(i) / 44100.0);
    return std::abs(sum) * 4.0 / double(n);
}

TEST(GeneralMidi, PitchBendAndPanReachTheSound) {
    // Organ (sines) on A3, 220 Hz; at 0.5 s a bend of +1 semitone (233.08 Hz) and a pan hard left.
    const Bytes midi = smf({track({cc(0, 0, 91, 0), program(0, 0, 16), on(0, 0, 57), bend(480, 0, 8192 + 4096),
                                   cc(480, 0, 10, 0), off(960, 0, 57)})});
    const auto left = renderMidi(midi, "--seconds 1");
    const auto right = renderMidi(midi, "--seconds 1", true);
    const size_t n = 8192;
    EXPECT_GT(windowedMagnitude(left, 8000, n, 220.0), 10 * windowedMagnitude(left, 8000, n, 233.08));
    EXPECT_GT(windowedMagnitude(left, 30000, n, 233.08), 10 * windowedMagnitude(left, 30000, n, 220.0));
    // Pan 0 reaches the voice as pan 1 (x = 1/128): right / left = sqrt(1 / 127), -21 dB; at the
    // centre both sides are equal.
    const double before = windowedMagnitude(right, 8000, n, 220.0) / windowedMagnitude(left, 8000, n, 220.0);
    const double after = windowedMagnitude(right, 30000, n, 233.08) / windowedMagnitude(left, 30000, n, 233.08);
    EXPECT_NEAR(before, 1.0, 0.01);
    EXPECT_NEAR(after, std::sqrt(1.0 / 127.0), 0.002);
}

// The frequency of the strongest partial between lo and hi Hz, to a tenth of a hertz.
double peakFrequency(const std::vector<float>& x, size_t from, size_t n, double lo, double hi) {
    double best = lo, most = 0;
    for (double hz = lo; hz <= hi; hz += 0.1)
        if (const double m = windowedMagnitude(x, from, n, hz); m > most) {
            most = m;
            best = hz;
        }
    return best;
}

TEST(GeneralMidi, WideBendRangeAndChorusReachTheSound) {
    // Drawbar organ on A3 (220 Hz) with bend range 12 and the bend fully up: 12 semitones less
    // 1/8192 of the range, 439.97 Hz, within 5 cents.
    const auto bent = renderMidi(smf({track({cc(0, 0, 91, 0), program(0, 0, 16), cc(0, 0, 101, 0), cc(0, 0, 100, 0),
                                             cc(0, 0, 6, 12), bend(0, 0, 16383), on(0, 0, 57), off(960, 0, 57)})}),
                                 "--seconds 1");
    const double want = 220.0 * std::pow(2.0, 8191.0 / 8192.0);
    EXPECT_NEAR(1200 * std::log2(peakFrequency(bent, 4410, 32768, 400, 480) / want), 0.0, 5.0);
    // A held chord: with CC 93 at 127 the sides differ (correlation below 0.5); without it the
    // organ is centred, both sides alike.
    for (const int chorus : {0, 127}) {
        const Bytes midi = smf({track({cc(0, 0, 91, 0), cc(0, 0, 93, chorus), program(0, 0, 16), on(0, 0, 60), on(0, 0, 64),
                                       on(0, 0, 67), off(1920, 0, 60), off(1920, 0, 64), off(1920, 0, 67)})});
        const auto left = renderMidi(midi, "--seconds 2"), right = renderMidi(midi, "--seconds 2", true);
        double lr = 0, ll = 0, rr = 0;
        for (size_t i = 22050; i < 88200; ++i) {
            lr += double(left[i]) * right[i];
            ll += double(left[i]) * left[i];
            rr += double(right[i]) * right[i];
        }
        const double correlation = lr / std::sqrt(ll * rr);
        if (chorus == 0) EXPECT_GT(correlation, 0.99);
        else EXPECT_LT(correlation, 0.5);
    }
}

TEST(GeneralMidi, Format1WithTempoChangesRendersToTheRightLength) {
    // Tempo track: 1 s per beat for two beats, then 0.25 s per beat. Note tracks: a note in each
    // tempo, and one that ends the song at tick 2400, that is 2 + 1440 / 480 x 0.25 = 2.75 s.
    const Bytes midi = smf({track({tempo(0, 1000000), tempo(960, 250000)}),
                            track({cc(0, 0, 91, 0), program(0, 0, 80), on(0, 0, 69), off(480, 0, 69), on(960, 0, 69),
                                   off(1440, 0, 69)}),
                            track({cc(0, 1, 91, 0), on(1920, 1, 60), off(2400, 1, 60)})});
    const auto x = renderMidi(midi);
    EXPECT_EQ(x.size(), size_t(121275 + 5 * 44100));  // the default length: the last event and 5 s
    const auto rms = [&](double from, double to) {
        double e = 0;
        for (size_t i = size_t(from * 44100); i < size_t(to * 44100); ++i) e += double(x[i]) * x[i];
        return std::sqrt(e / ((to - from) * 44100));
    };
    const double quiet = rms(1.2, 1.9);  // between the first note's end and the second note
    EXPECT_GT(rms(0.1, 0.4), 20 * quiet);
    EXPECT_GT(rms(2.02, 2.1), 20 * quiet);
    EXPECT_GT(rms(2.3, 2.7), 20 * quiet);
    EXPECT_LT(rms(3.5, 4.0), quiet + 1e-6);  // the song is over
}

}  // namespace
}  // namespace q3
