/*
 * Lets MIDI files stand in for song images: one is recognised by its "MThd" tag and compiled with
 * a bank file, or with the built-in bank, served from memory under a fixed name.
 */
#include "loader/MidiSong.h"

#include <cstring>

#include "data/GeneralMidiBank.h"
#include "song/GeneralMidi.h"

namespace q3 {

const char* const kBuiltInBankName = "(built-in)/general-midi.json";

bool isMidiFile(const std::vector<uint8_t>& bytes) { return bytes.size() >= 4 && std::memcmp(bytes.data(), "MThd", 4) == 0; }

std::vector<uint8_t> readSourceOrBuiltInBank(const std::string& path) {
    // Only this exact name is served from memory; any other path goes to readSourceFile.
    if (path == kBuiltInBankName) return std::vector<uint8_t>(kGeneralMidiBank, kGeneralMidiBank + kGeneralMidiBankSize);
    return readSourceFile(path);
}

CompiledSong compileMidiSong(const std::string& midiPath, const std::string& bank, int32_t rate) {
    if (!bank.empty()) return compileMidiFile(midiPath, bank, readSourceFile, rate);
    return compileMidiFile(midiPath, kBuiltInBankName, readSourceOrBuiltInBank, rate);
}

}  // namespace q3
