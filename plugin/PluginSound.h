#pragma once
// The sound of a q3 plugin, whatever its format: loaded from a path (a song file, patch file, bank
// or image; none: the built-in General MIDI bank) with the files it was made from kept as read, so
// that a host's saved state can play it again when those files have moved.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "loader/LiveSoundFile.h"

namespace q3 {

// The most bytes of files a state keeps; a sound made from more keeps its path alone.
inline constexpr size_t kMaxKeptBytes = size_t(64) << 20;
// The longest path a plugin takes.
inline constexpr uint32_t kMaxPluginPath = 4096;

// The files a sound was made from, as they were read, the file named by the path first. In a
// state as one chunk: "q3sf", a count, then per file its path and its bytes, each after its size
// (32-bit little-endian numbers).
struct PluginSources {
    std::vector<std::pair<std::string, std::vector<uint8_t>>> files;
    size_t bytes = 0;

    const std::vector<uint8_t>* find(const std::string& path) const;
    std::vector<uint8_t> chunk() const;
    // The files of a chunk; throws std::runtime_error naming what is wrong when the bytes are no
    // such chunk.
    static PluginSources read(const uint8_t* data, size_t size);
};

// A sound loaded, or why it failed.
struct PluginSound {
    std::unique_ptr<LiveSoundFile> sound;        // null when it failed
    std::string path;                            // where it came from ("" for the built-in bank)
    std::shared_ptr<const PluginSources> files;  // what a state keeps; null for the built-in bank or too much
    bool fromKept = false;                       // played from the files a state kept
    std::string error;                           // why it failed
    std::string warning;                         // what a state's restore fell back on, if anything
};

// `path` with links followed, so that the files a song names are found beside the song itself and
// not beside a host's link to it; a path that leads nowhere stays as it is.
std::string realPluginPath(const std::string& path);

// The sound of `path` (empty: the built-in bank) at `rate`, every file read from disk and kept.
PluginSound loadPluginSound(const std::string& path, int32_t rate);

// The sound of the files `kept`, at `rate` (the first file named as the path).
PluginSound loadKeptSound(const std::shared_ptr<const PluginSources>& kept, int32_t rate);

// A state's sound: from `path` (links followed), else from where the kept files were, else from the
// files kept (with a warning saying why); `kept` may be null.
PluginSound restorePluginSound(const std::string& path, const std::shared_ptr<const PluginSources>& kept, int32_t rate);

}  // namespace q3
