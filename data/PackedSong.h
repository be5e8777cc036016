#pragma once
// The song image compiled into the player programs, packed: unpacked once at start-up into static
// storage, before anything plays.
#include <cstddef>
#include <cstdint>

namespace q3 {

extern const size_t kPackedSongSize;
extern const size_t kSongImageSize;
// The song's banner lines as the player writes them under its own (the song file's "banner"; "" for none).
extern const char kSongBanner[];

// Unpacks the song (kSongImageSize bytes) and returns it; it stays for the whole run.
const uint8_t* unpackSong();

}  // namespace q3
