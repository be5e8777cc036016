#pragma once
// Checks that the singer on channel 15 stays in step with its phonetic text: runs the speech
// synthesizer's text walk against the song's channel-15 events at the frames the player sends
// them, and finds the first note-on that arrives before the walk waits for it.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/RateConstants.h"
#include "song/SongData.h"

namespace q3 {

struct SpeechSlip {
    uint32_t tick;      // the note-on that the walk misses
    std::string what;   // one line for a warning
};

// Nothing when every channel-15 note-on finds the walk waiting at a "!" (or the song has no
// texts). A missed note-on means a syllable's note came before the text's previous consonants
// and pause were spoken, or a note-off came before its vowel ended (the walk then waits at "_").
std::optional<SpeechSlip> findSpeechSlip(const SongData& song, int32_t rate = kBaseRate);

// Where a sung syllable's vowel lands: the walk starts its first vowel some frames after the
// note-on, once the onset consonants are spoken.
struct VowelLanding {
    uint32_t tick;    // the syllable's note-on
    double onsetMs;   // from the note-on to the vowel
    double lateMs;    // from the note's grid line to the vowel; negative when early
};

// The first slip, and the syllables of channel 15 before it, each with its vowel. A note-on on a
// line of the eighth-note grid is meant for that line, so its vowel is as late as its onset
// consonants take; a note-on off the grid (started early by them) is meant for the line nearest
// its vowel, not before the note-on.
struct SpeechTiming {
    std::optional<SpeechSlip> slip;
    std::vector<VowelLanding> vowels;
};
SpeechTiming checkSpeechTiming(const SongData& song, int32_t rate = kBaseRate);

// One line for a warning when some vowels land later than lateMs after their grid line, naming
// how many, the latest and how to mend it; nothing when none does.
std::optional<std::string> describeLateVowels(const SongData& song, const std::vector<VowelLanding>& vowels,
                                              double lateMs = 50.0);

}  // namespace q3
