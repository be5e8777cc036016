#pragma once
// The parts of a valid song image and the bytes each takes, and the optional trailing chunk in
// which `q3 compile` keeps the patch names (the player reads nothing past the speech block).
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace q3 {

struct SongFile;

struct ImagePart {
    std::string name;  // "header", "channel 1" .. "channel 16", "globals", "patches", "texts", "patch names"
    size_t offset = 0;
    size_t size = 0;
};

// Walks an image that passed validateSongImage: the header with the tempo list, each channel
// section with notes (an empty section's 4 bytes count with the header), the globals block, the
// patch block and the speech block, each with its size field; bytes past the speech block last.
std::vector<ImagePart> imageParts(const uint8_t* data, size_t size);

// Bytes of the image up to the end of the speech block.
size_t imageLength(const uint8_t* data, size_t size);

// The trailing chunk: "q3pn", a u32 count, then that many NUL-terminated names.
std::vector<uint8_t> patchNamesChunk(const std::vector<std::string>& names);

// The names in a trailing chunk; empty when the bytes are not such a chunk.
std::vector<std::string> readPatchNamesChunk(const uint8_t* data, size_t size);

// An image file as the tools take it (song.bytes holding the file's bytes): validated at `rate`;
// for a valid image the bytes past the speech block move to song.trailer and the names of its
// names chunk to song.patchNames. Raises ToolError ("NAME: not a song image, ...") when the bytes
// cannot be an image at all (their first field is no tick count).
void splitImageFile(SongFile& song, int32_t rate);

}  // namespace q3
