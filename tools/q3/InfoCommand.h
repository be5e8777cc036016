#pragma once
// q3 info: what a song image holds, and whether it is valid.
#include <cstdint>
#include <string>
#include <vector>

#include "loader/SongFile.h"

#include "tools/q3/RenderCommand.h"

namespace q3 {

// Text or JSON description of a loaded (possibly invalid) image. Texts are escaped: in the text
// form every byte outside printable ASCII as \xNN; in JSON every byte as the code point of its value.
// With `sizes` it adds the bytes of each part of the image and what each compresses to. Notes
// without a voice are found by playing the song through silently, when its last event lies within
// `voiceCheckSeconds`.
std::string describeSong(const SongFile& song, bool json, bool sizes = false,
                         double voiceCheckSeconds = kDefaultMaxRenderSeconds);

// Bytes of `data` compressed with xz at its strongest preset, without the integrity check.
size_t xzSize(const uint8_t* data, size_t size);

// What info warns of in a valid image: bytes after its last block.
std::vector<std::string> infoWarnings(const SongFile& song);

}  // namespace q3
