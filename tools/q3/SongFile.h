#pragma once
// Loads a song image for the tools: the embedded song, or a file checked by the validator.
#include <cstdint>
#include <string>
#include <vector>

#include "player/SongImageValidator.h"

namespace q3 {

struct SongFile {
    std::string name;            // the path, or "embedded song"
    std::vector<uint8_t> bytes;
    ImageCheck check;            // validation at the requested rate
    std::vector<std::string> warnings;  // from compiling a MIDI file
};

// Reads and validates; a missing file or a bad image raises ToolError ("NAME: offset N: ...").
// A MIDI file is compiled with `bank` (empty: the built-in General MIDI bank); its faults raise
// SourceError.
SongFile loadSongFile(const std::string& path, int32_t rate = 44100, const std::string& bank = "");

// Reads and validates without refusing a bad image (for inspection).
SongFile inspectSongFile(const std::string& path, int32_t rate = 44100, const std::string& bank = "");

// The largest song image the tools read. The format's 32-bit counts allow more than the 32-bit
// player can address; 256 MiB holds some fifty million events, days of music.
inline constexpr size_t kMaxImageFileSize = size_t(256) << 20;

// Reads a whole file (a song image, or a MIDI file to compile; at most kMaxImageFileSize); raises
// ToolError naming the file when it cannot.
std::vector<uint8_t> readWholeFile(const std::string& path);

}  // namespace q3
