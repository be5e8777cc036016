#pragma once
// The song compiler: a song file (JSON naming a MIDI file, the patches, the global parameters
// and the phonetic texts) becomes a song image; and an image becomes such sources again.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "tools/song/SongData.h"

namespace q3 {

// Reads a source file whole; raises SourceError naming the file when it cannot.
using SourceReader = std::function<std::vector<uint8_t>(const std::string& path)>;
std::vector<uint8_t> readSourceFile(const std::string& path);

struct CompiledSong {
    std::vector<uint8_t> image;         // passes validateSongImage at the compile rate
    SongData song;                      // what the image holds
    std::vector<std::string> warnings;  // "FILE: what was dropped or is unreachable"
    std::vector<std::string> inputs;    // every file read, the song file first
};

// Compiles the song file at `songPath`; files it names are relative to the file naming them.
// Raises SourceError ("FILE: PLACE: what is wrong") for anything the image cannot hold.
CompiledSong compileSong(const std::string& songPath, const SourceReader& read = readSourceFile,
                         int32_t rate = 44100);

struct DecompiledSong {
    // Paths relative to the output folder: "song.json", "song.mid", "patches/NN.json".
    std::vector<std::pair<std::string, std::vector<uint8_t>>> files;
    std::vector<std::string> warnings;  // parts of the image that the sources cannot reproduce
};

// Turns a valid image back into sources. Compiling the returned "song.json" gives the image
// byte for byte unless a warning says otherwise (it checks this itself).
// `fullPatches` writes every patch field, not only those that differ from their defaults.
DecompiledSong decompileImage(const uint8_t* data, size_t size, bool fullPatches = false);

// Bytes of the first event stream at each tick must fit the player's buffer: returns the
// largest need and its tick.
std::pair<uint32_t, uint32_t> largestEventStream(const SongData& song);

}  // namespace q3
