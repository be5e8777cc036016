#pragma once
// Decodes a song image back into structured song data (the inverse of the image builder).
#include <cstddef>
#include <cstdint>

#include "song/SongData.h"

namespace q3 {

// The image must have passed validateSongImage.
SongData decodeSongImage(const uint8_t* data, size_t size);

}  // namespace q3
