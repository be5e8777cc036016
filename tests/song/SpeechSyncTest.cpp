#include "song/SpeechSync.h"

#include <gtest/gtest.h>

namespace q3 {
namespace {

// 120 beats per minute, 128 ticks per beat: a beat is 500 ms. Channel 0 starts at tick 0 so
// that the first voice note does not fall on the song's first frame.
SongData sung(const std::vector<std::pair<double, double>>& syllables) {
    SongData s;
    s.ticksPerBeat = 128;
    s.tempos = {{0, 500000, 4, 4, 8}};
    s.channels[0].notes = {{0, 40, 90}, {100, 40, 0}};
    for (const auto& [start, length] : syllables) {
        s.channels[15].notes.push_back({uint32_t(start * 128), 60, 100});
        s.channels[15].notes.push_back({uint32_t((start + length) * 128), 60, 0});
    }
    s.texts = {"!DHAX_ !kwIH_k !br4AH_UHn "};
    return s;
}

TEST(SpeechSyncTest, FindsTheFirstSyllableThatComesTooEarly) {
    // "the" needs about 113 ms before its note-off and 52 ms after it, "quick" 235 ms and 157 ms.
    EXPECT_FALSE(findSpeechSlip(sung({{1, .5}, {2, .75}, {3.5, 1.5}})));
    // "quick" starts 20 ms after the note-off of "the": the pause after "the" is still spoken.
    const auto early = findSpeechSlip(sung({{1, .5}, {1.54, .75}, {3.5, 1.5}}));
    ASSERT_TRUE(early);
    EXPECT_EQ(early->tick, uint32_t(1.54 * 128));
    // "quick" ends after 50 ms, before its vowel: the walk waits at "_" for the note-off of
    // "brown", so the note-on of "brown" is lost.
    const auto cut = findSpeechSlip(sung({{1, .5}, {2, .1}, {3.5, 1.5}}));
    ASSERT_TRUE(cut);
    EXPECT_EQ(cut->tick, uint32_t(3.5 * 128));
    EXPECT_NE(cut->what.find("channel 16: the note-on at tick 448 (beat 4.50)"), std::string::npos) << cut->what;
    // Hours between syllables change nothing: the walk waits through them, and a slip after
    // such a gap is found at its tick.
    EXPECT_FALSE(findSpeechSlip(sung({{1, .5}, {30000, .75}, {30001.5, 1.5}})));
    const auto late = findSpeechSlip(sung({{1, .5}, {30000, .1}, {30001.5, 1.5}}));
    ASSERT_TRUE(late);
    EXPECT_EQ(late->tick, uint32_t(30001.5 * 128));
    // A note-on in the song's first frame comes before the walk reads the text's first "!"
    // (playback starts at the first event, here the voice's first note).
    SongData first = sung({{1, .5}});
    first.channels[0].notes.clear();
    first.tempos.clear();
    const auto atStart = findSpeechSlip(first);
    ASSERT_TRUE(atStart);
    EXPECT_EQ(atStart->tick, 128u);
}

TEST(SpeechSyncTest, ReportsWhereVowelsLandAgainstTheBeat) {
    // Onset consonants before the vowel, in phoneme frames of 384 samples: DH 9, k and w 21, b
    // and r 25. The walk starts at the control frame after the note-on, up to 128 samples later.
    const double onsetMs[] = {9 * 384 / 44.1, 21 * 384 / 44.1, 25 * 384 / 44.1};
    const SpeechTiming onBeat = checkSpeechTiming(sung({{1, .5}, {2, .75}, {3.5, 1.5}}));
    ASSERT_EQ(onBeat.vowels.size(), 3u);
    for (int i = 0; i < 3; ++i) {
        EXPECT_NEAR(onBeat.vowels[i].onsetMs, onsetMs[i] + 1.45, 1.5) << i;
        EXPECT_DOUBLE_EQ(onBeat.vowels[i].lateMs, onBeat.vowels[i].onsetMs) << i;  // notes on the grid
    }
    const auto late = describeLateVowels(sung({{1, .5}, {2, .75}, {3.5, 1.5}}), onBeat.vowels);
    ASSERT_TRUE(late);
    EXPECT_NE(late->find("3 of 3 vowels land more than 50 ms after their beat, the latest 218 ms at tick 448 (beat 4.50)"),
              std::string::npos) << *late;

    // Each note started early by its onset (a beat is 500 ms): the vowels land on their beats.
    const SongData early = sung({{1 - onsetMs[0] / 500, .6}, {2 - onsetMs[1] / 500, .9}, {3.5 - onsetMs[2] / 500, 1.7}});
    const SpeechTiming onTime = checkSpeechTiming(early);
    ASSERT_FALSE(onTime.slip);
    ASSERT_EQ(onTime.vowels.size(), 3u);
    for (const auto& v : onTime.vowels) EXPECT_NEAR(v.lateMs, 0, 6) << v.tick;
    EXPECT_FALSE(describeLateVowels(early, onTime.vowels));
}

}  // namespace
}  // namespace q3
