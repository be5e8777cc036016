#pragma once
// Reads the input files of the tools, `q3 live`'s and `q3 play --watch`'s reloads and the plugin:
// opened without blocking and refused at once unless a regular file or a character device, so that
// a FIFO, a socket or a silent device put where a song was never stalls a command or a worker.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace q3 {

// A character device read without blocking waits at most this long for its next bytes.
inline constexpr int kInputDeviceWaitMs = 100;

// Reads `path` whole, at most `limit` bytes; raises SourceError naming the file when it cannot:
// "cannot open: REASON", "is a directory, not a file", "is a FIFO, not a file ...", "larger than N
// MiB, the limit for KIND", "a device that gives nothing to read".
std::vector<uint8_t> readInputFile(const std::string& path, size_t limit, const std::string& kind);

}  // namespace q3
