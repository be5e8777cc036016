#pragma once
// q3 compile and q3 decompile: song sources (a song file, its patches, its MIDI file) to a song
// image and back.
#include <string>
#include <vector>

namespace q3 {

// Compiles SONG into an image written to `output` (a temporary file, then a rename). Returns
// the warnings; raises ToolError or SourceError naming the file and the problem.
// A MIDI file compiles with `bank` (empty: the built-in General MIDI bank). With `patchNames` the
// patches' names follow the image in a chunk the player does not read. An image is refused with
// the commands that take it.
std::vector<std::string> compileCommand(const std::string& song, const std::string& output, const std::string& bank = "",
                                        bool patchNames = true);

// Writes the sources of an image (empty: the embedded song) into `dir`: song.json, song.mid and
// patches/NN.json. Returns the warnings.
std::vector<std::string> decompileCommand(const std::string& image, const std::string& dir, bool fullPatches);

}  // namespace q3
