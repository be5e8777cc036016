#pragma once
// The sound `q3 live` plays, read from any file the tools take: a song file (its patches, globals
// and texts), a patch file ({"patches": [...]}), a General MIDI bank (its 128 programs and drums),
// a song image, or a MIDI file (the patches it compiles to). Program p plays the p-th patch, except
// with a bank, where it plays the bank's program p.
#include <memory>
#include <string>
#include <vector>

#include "player/LivePlayer.h"
#include "song/SongCompiler.h"

namespace q3 {

struct LiveSoundFile : LiveSound {
    std::string name;
    std::vector<uint8_t> image;          // the blocks the sound points into
    std::vector<std::string> inputs;     // the files it was made from
    std::vector<std::string> warnings;
};

// Compiles `path` for `rate` (empty: the embedded song). Raises ToolError or SourceError naming
// the file and what is wrong, in one line.
std::unique_ptr<LiveSoundFile> loadLiveSound(const std::string& path, int32_t rate);

// The same, every file (`path` and each file it names) read through `read`: the plugin keeps what
// it read, and plays a sound again from the files it kept.
std::unique_ptr<LiveSoundFile> loadLiveSound(const std::string& path, int32_t rate, const SourceReader& read);

// The built-in General MIDI bank for `rate`, as loadLiveSound makes a bank file's sound.
std::unique_ptr<LiveSoundFile> loadBuiltInBank(int32_t rate);

}  // namespace q3
