#pragma once
// Loads a song for the tools: the embedded song, a song image, a MIDI file or a song file (JSON),
// told apart by their content, the last two compiled in memory; the image is checked by the
// validator.
#include <cstdint>
#include <string>
#include <vector>

#include "base/RateConstants.h"
#include "player/SongImageValidator.h"

namespace q3 {

enum class SongKind { Embedded, Image, Midi, Source };

struct SongFile {
    std::string name;            // the path, or "embedded song"
    SongKind kind = SongKind::Embedded;
    std::vector<uint8_t> bytes;  // the image, without a trailing patch-names chunk
    std::vector<uint8_t> trailer;  // bytes of an image file past the speech block (the patch-names chunk)
    size_t fileBytes = 0;        // bytes.size() + trailer.size()
    ImageCheck check;            // validation at the requested rate
    std::vector<std::string> warnings;     // from compiling a MIDI file or a song file
    std::vector<std::string> patchNames;   // by program; empty names where none is known
    std::vector<std::string> inputs;       // the files it was made from (none for the embedded song)
};

// What a file holds, by its first bytes: "MThd" is a MIDI file, JSON (an object or, wrongly, an
// array) a song file,
// anything else a song image.
SongKind songKind(const std::vector<uint8_t>& bytes);

// Reads and validates; a missing file or a bad image raises ToolError ("NAME: offset N: ...").
// A MIDI file is compiled with `bank` (empty: the built-in General MIDI bank), a song file as
// `q3 compile` does; their faults raise SourceError.
SongFile loadSongFile(const std::string& path, int32_t rate = kBaseRate, const std::string& bank = "");

// Reads and validates without refusing a bad image (for inspection). A file that cannot be an
// image (its first field is no tick count) is refused all the same.
SongFile inspectSongFile(const std::string& path, int32_t rate = kBaseRate, const std::string& bank = "");

// The largest song image the tools read. The format's 32-bit counts allow more than the 32-bit
// player can address; 256 MiB holds some fifty million events, days of music.
inline constexpr size_t kMaxImageFileSize = size_t(256) << 20;

// Reads a whole file (a song image, or a MIDI file to compile; at most kMaxImageFileSize); raises
// ToolError naming the file when it cannot.
std::vector<uint8_t> readWholeFile(const std::string& path);

// Raises ToolError in plain words when the folder an output file goes into is missing.
void checkOutputFolder(const std::string& path);

}  // namespace q3
