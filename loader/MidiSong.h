#pragma once
// MIDI files wherever the tools take a song image: compiled in memory with a General MIDI bank,
// the one built into the tools unless a bank file is named.
#include <cstdint>
#include <string>
#include <vector>

#include "base/RateConstants.h"
#include "song/SongCompiler.h"

namespace q3 {

// The name under which the built-in bank appears in messages.
extern const char* const kBuiltInBankName;

// Reads a source file, or the built-in bank under kBuiltInBankName.
std::vector<uint8_t> readSourceOrBuiltInBank(const std::string& path);

// True if the file starts like a Standard MIDI File.
bool isMidiFile(const std::vector<uint8_t>& bytes);

// Compiles a MIDI file with `bank` (empty: the built-in General MIDI bank).
CompiledSong compileMidiSong(const std::string& midiPath, const std::string& bank, int32_t rate = kBaseRate);

}  // namespace q3
