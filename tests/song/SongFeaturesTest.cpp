/*
 * Checks that SongFeatures, read from a built song image, marks what a song can reach. Oscillator
 * renderers, filter modes, distortions, LFO modes, modulation sources and compressor detectors
 * come as bit masks with one bit per mode, alongside flags for chorus, bass boost, master delay,
 * speech, program changes and channel modes. Every song starts from the one-note song and goes
 * through buildSongImage and the validator before it is scanned, so the features are read from the
 * same bytes a player would load. The case table pairs a change to the song with a predicate on
 * the result.
 */
#include "song/SongFeatures.h"

#include <gtest/gtest.h>

#include "../synth/SynthTestUtil.h"
#include "player/SongImageValidator.h"
#include "song/SongImageBuilder.h"

namespace q3 {
namespace {

// The validation is a non-fatal expectation, so an image that fails it is still scanned, and the
// case's own check reports too.
SongFeatures scan(const SongData& s) {
    const auto image = buildSongImage(s);
    EXPECT_TRUE(validateSongImage(image.data(), image.size()).ok);
    return SongFeatures::ofImage(image.data());
}

// Tempo 500000 per beat at tick 0; channel 0 holds key 60 from tick 0, and the velocity-0 event at
// tick 96 ends it.
SongData oneNote() {
    SongData s = test::emptySong();
    s.tempos = {{0, 500000}};
    s.channels[0].notes = {{0, 60, 100}, {96, 60, 0}};
    return s;
}

// The basic patch: a sine, an open pass filter, no distortion, every strip effect and the master
// chain bypassed; one channel with notes and no program changes.
TEST(SongFeatures, BasicPatchNeedsLittle) {
    const SongFeatures f = scan(oneNote());
    EXPECT_EQ(f.oscRenderers, 1u << 0 | 1u << 3);  // off (oscillators 2 and 3) and the sine
    EXPECT_EQ(f.filterModes, 1u);
    EXPECT_EQ(f.voiceDistortions, 1u);
    EXPECT_EQ(f.stripDistortions, 1u);
    EXPECT_EQ(f.lfoModes, 0u);
    EXPECT_EQ(f.modSources, 0u);
    EXPECT_FALSE(f.chorus || f.bassBoost || f.masterDelay || f.speech || f.programChanges || f.channelModes);
    // The basic patch's compressor is mode 0 ("off"), which the unit reads as bypassed.
    EXPECT_EQ(f.compressorDetectors, 0u);
    // No mask of the full feature set prints as 0x0u in the header text that all() produces.
    EXPECT_EQ(SongFeatures::all().header().find("0x0u"), std::string::npos);
}

// Each case changes the song and names what must then be carried; what else it turns on is left
// to the other cases.
TEST(SongFeatures, FindsWhatTheSongReaches) {
    using namespace patch;
    // Strip parameters start at kChannelFirst in the patch, and the cases add channel block
    // offsets to it.
    const int strip = kChannelFirst;
    struct Case {
        const char* what;
        void (*change)(SongData&);
        bool (*carried)(const SongFeatures&);
    };
    const Case cases[] = {
        {"a ring-modulated FM oscillator in a second patch",
         [](SongData& s) {
             // No program change selects patch 1, yet its ring-modulated FM oscillator is still
             // found: ring-modulated renderers sit eight bits above the plain ones, so mode 5
             // lands on bit 13.
             s.patches.push_back(test::basicPatch());
             s.patches[1][kOsc3 + block::kOscMode] = 5;
             s.patches[1][kOsc3 + block::kOscRingMod] = 1;
         },
         [](const SongFeatures& f) { return (f.oscRenderers >> (8 + 5) & 1u) != 0; }},
        {"mode 13 wraps to FM", [](SongData& s) { s.patches[0][kOsc2 + block::kOscMode] = 13; },
         [](const SongFeatures& f) { return (f.oscRenderers >> 5 & 1u) != 0; }},
        {"a modulated oscillator mode reaches every renderer",
         [](SongData& s) { s.patches[0] = test::withMods(s.patches[0], {{uint8_t(kSourceVelocity), 100, uint8_t(kOsc1 + block::kOscMode)}}); },
         [](const SongFeatures& f) { return f.oscRenderers == 0xFFFFu && f.modSources == 1u; }},
        {"a ladder high-pass filter 2", [](SongData& s) { s.patches[0][kFilter2 + block::kFilterMode] = 7; },
         [](const SongFeatures& f) { return f.filterModes == (1u | 1u << 7); }},
        {"a strip distortion's ladder low-pass is a filter mode",
         [](SongData& s) { s.patches[0][strip + channel::kDistortion + block::kDistortionMode] = 10; },
         [](const SongFeatures& f) { return f.stripDistortions == 1u << 10 && (f.filterModes >> 6 & 1u); }},
        {"a modulated voice distortion mode reaches every mode and filter",
         [](SongData& s) { s.patches[0] = test::withMods(s.patches[0], {{uint8_t(kSourceLfo2), 90, uint8_t(kDistortion)}}); },
         [](const SongFeatures& f) { return f.voiceDistortions == 0xFFFFu && f.filterModes == 0xFFu; }},
        {"an LFO's wave counts only when modulation reads it",
         [](SongData& s) {
             // LFO 1 gets wave 4, but no modulation entry reads it, so only LFO 2's wave 2 shows
             // in lfoModes.
             s.patches[0][kLfo1 + block::kLfoMode] = 4;
             s.patches[0][kLfo2 + block::kLfoMode] = 2;
             s.patches[0] = test::withMods(s.patches[0], {{uint8_t(kSourceLfo2), 90, uint8_t(kPan)}});
         },
         [](const SongFeatures& f) { return f.lfoModes == 1u << 2 && f.modSources == 1u << kSourceLfo2; }},
        {"a compressor in RMS mode, sides apart",
         [](SongData& s) {
             // Mode 2 is RMS and stereo 1 keeps the sides apart, which the expected mask puts at
             // bit 3; the master case's linked peak detector takes bit 0.
             s.patches[0][strip + channel::kCompressor + block::kCompMode] = 2;
             s.patches[0][strip + channel::kCompressor + block::kCompStereo] = 1;
         },
         [](const SongFeatures& f) { return f.compressorDetectors == 1u << 3; }},
        {"the master compressor in peak mode",
         [](SongData& s) { s.globals[globals::kCompressor + block::kCompMode] = 1; },
         [](const SongFeatures& f) { return f.compressorDetectors == 1u << 0; }},
        {"a chorus", [](SongData& s) { s.patches[0][strip + channel::kChorus + block::kDelayAmount] = 80; },
         [](const SongFeatures& f) { return f.chorus; }},
        {"a chorus amount that modulation moves",
         [](SongData& s) { s.patches[0] = test::withMods(s.patches[0], {{uint8_t(1), 70, uint8_t(strip + channel::kChorus)}}); },
         [](const SongFeatures& f) { return f.chorus && f.modSources == 1u << 1; }},
        {"a bass boost", [](SongData& s) { s.patches[0][strip + channel::kBassBoost] = 1; },
         [](const SongFeatures& f) { return f.bassBoost; }},
        {"the master delay", [](SongData& s) { s.globals[globals::kDelay + block::kDelayAmount] = 20; },
         [](const SongFeatures& f) { return f.masterDelay; }},
        {"notes on channel 16", [](SongData& s) { s.channels[15].notes = {{0, 60, 100}, {10, 60, 0}}; },
         [](const SongFeatures& f) { return f.speech; }},
        {"program changes", [](SongData& s) { s.channels[0].programs = {{0, 0}}; },
         [](const SongFeatures& f) { return f.programChanges; }},
    };
    // Each case starts from a fresh one-note song, so no change carries over into the next, and
    // SCOPED_TRACE names the failing case.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SongData s = oneNote();
        c.change(s);
        EXPECT_TRUE(c.carried(scan(s)));
    }
}

// Texts alone do not sound: the speech voice needs notes on channel 16.
TEST(SongFeatures, TextsWithoutSpeechNotesNeedNoSpeech) {
    SongData s = oneNote();
    s.texts = {"!hEH_ "};
    EXPECT_FALSE(scan(s).speech);
}

}  // namespace
}  // namespace q3
