#pragma once
// Any Standard MIDI File as a q3 song: the programs and the drum channel of General MIDI mapped
// onto a bank of q3 patches, and the General MIDI controllers onto the image's seven controllers
// (player/GeneralMidiChannel does the mapping).
#include <array>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "base/RateConstants.h"
#include "player/GeneralMidiChannel.h"
#include "song/SongCompiler.h"

namespace q3 {

// Compiles a Standard MIDI File with a General MIDI bank: a JSON bank file holding "patches" (named,
// as in any bank), "programs" (128 patch names, one per General MIDI program), "drums" ({"patch":
// NAME, "notes": {"35": KIT_NOTE, ...}}: the patch of MIDI channel 10 and how its notes move before
// they reach it), "sharedMod" (modulation entries put before every patch's own) and "globals".
// The image holds only the patches the file uses, in order of first use. Sustain pedal, all-notes-off
// and the bend range are carried out by the compiler; see the README for the whole mapping.
// Raises SourceError naming the file and the problem.
CompiledSong compileMidiFile(const std::string& midiPath, const std::string& bankPath,
                             const SourceReader& read = readSourceFile, int32_t rate = kBaseRate);

// A bank read, checked and encoded once, for compiling any number of MIDI files.
struct GeneralMidiBank {
    std::string path;                                          // the bank file, as errors name it
    std::array<std::string, 128> programs;                     // General MIDI program -> patch name
    std::string drumPatch;                                     // the patch of MIDI channel 10
    std::array<uint8_t, 128> drumNotes{};                      // drum note -> note played on drumPatch
    std::array<int8_t, 128> drumLevels{};                      // drum note -> dB added to its velocity's gain
    std::map<std::string, std::vector<uint8_t>> patches;       // patch name -> patch bytes
    std::vector<uint8_t> globals;                              // the globals block
    std::vector<std::string> inputs;                           // the files the bank was read from
};
GeneralMidiBank loadGeneralMidiBank(const std::string& bankPath, const SourceReader& read = readSourceFile);
CompiledSong compileMidiFile(const std::string& midiPath, const GeneralMidiBank& bank,
                             const SourceReader& read = readSourceFile, int32_t rate = kBaseRate);

}  // namespace q3
