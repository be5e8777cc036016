#pragma once
// The song image compiled into the programs.
#include <cstddef>
#include <cstdint>

namespace q3 {

extern const uint8_t kEmbeddedSong[];
extern const size_t kEmbeddedSongSize;
// The song's banner lines as q3player writes them under its own (the song file's "banner"; "" for none).
extern const char kEmbeddedSongBanner[];

}  // namespace q3
