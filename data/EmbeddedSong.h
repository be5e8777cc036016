#pragma once
// The song image compiled into the programs.
#include <cstddef>
#include <cstdint>

namespace q3 {

extern const uint8_t kEmbeddedSong[];
extern const size_t kEmbeddedSongSize;

}  // namespace q3
