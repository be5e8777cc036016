#pragma once
// Any Standard MIDI File as a q3 song: the programs and the drum channel of General MIDI mapped
// onto a bank of q3 patches, and the General MIDI controllers onto the image's seven controllers.
#include <array>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "tools/song/SongCompiler.h"

namespace q3 {

// The image controllers that carry General MIDI's controls; every patch of a General MIDI bank
// reads them through its modulation entries (the bank's "sharedMod").
constexpr int kModulationController = 1;  // MIDI 1, as it is
constexpr int kPanController = 2;         // MIDI 10, as it is
constexpr int kExpressionController = 3;  // MIDI 11, on the volume curve
constexpr int kReverbController = 4;      // MIDI 91, as it is
constexpr int kBendController = 6;        // pitch bend: 64 is the centre, one step is 1/32 semitone
constexpr int kVolumeController = 7;      // MIDI 7, on the volume curve

constexpr int kDrumChannel = 9;     // MIDI channel 10
constexpr int kMidiSpeechChannel = 15;  // MIDI channel 16, the synthesizer's kSpeechChannel

// The volume curve of controllers 7 and 11: value² / 127, rounded, so that the channel gain, which
// follows the image controller linearly, falls by about 40 × log10(value / 127) dB.
uint8_t volumeCurve(uint8_t value);

// Compiles a Standard MIDI File with a General MIDI bank: a JSON bank file holding "patches" (named,
// as in any bank), "programs" (128 patch names, one per General MIDI program), "drums" ({"patch":
// NAME, "notes": {"35": KIT_NOTE, ...}}: the patch of MIDI channel 10 and how its notes move before
// they reach it), "sharedMod" (modulation entries put before every patch's own) and "globals".
// The image holds only the patches the file uses, in order of first use. Sustain pedal, all-notes-off
// and the bend range are carried out by the compiler; see the README for the whole mapping.
// Raises SourceError naming the file and the problem.
CompiledSong compileMidiFile(const std::string& midiPath, const std::string& bankPath,
                             const SourceReader& read = readSourceFile, int32_t rate = 44100);

// A bank read, checked and encoded once, for compiling any number of MIDI files.
struct GeneralMidiBank {
    std::string path;                                          // the bank file, as errors name it
    std::array<std::string, 128> programs;                     // General MIDI program -> patch name
    std::string drumPatch;                                     // the patch of MIDI channel 10
    std::array<uint8_t, 128> drumNotes{};                      // drum note -> note played on drumPatch
    std::map<std::string, std::vector<uint8_t>> patches;       // patch name -> patch bytes
    std::vector<uint8_t> globals;                              // the globals block
    std::vector<std::string> inputs;                           // the files the bank was read from
};
GeneralMidiBank loadGeneralMidiBank(const std::string& bankPath, const SourceReader& read = readSourceFile);
CompiledSong compileMidiFile(const std::string& midiPath, const GeneralMidiBank& bank,
                             const SourceReader& read = readSourceFile, int32_t rate = 44100);

}  // namespace q3
