#pragma once
// Checks that the singer on channel 15 stays in step with its phonetic text: runs the speech
// synthesizer's text walk against the song's channel-15 events at the frames the player sends
// them, and finds the first note-on that arrives before the walk waits for it.
#include <cstdint>
#include <optional>
#include <string>

#include "tools/song/SongData.h"

namespace q3 {

struct SpeechSlip {
    uint32_t tick;      // the note-on that the walk misses
    std::string what;   // one line for a warning
};

// Nothing when every channel-15 note-on finds the walk waiting at a "!" (or the song has no
// texts). A missed note-on means a syllable's note came before the text's previous consonants
// and pause were spoken, or a note-off came before its vowel ended (the walk then waits at "_").
std::optional<SpeechSlip> findSpeechSlip(const SongData& song, int32_t rate = 44100);

}  // namespace q3
