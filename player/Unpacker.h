#pragma once
// Restores data that the packer compressed: an arithmetic decoder driven by the packing model.
// The programs unpack their song with it once at start-up, before anything plays.
#include <cstddef>
#include <cstdint>

namespace q3 {

// Decodes exactly `size` bytes into `out` from `packed` (bytes past its end read as zero). Not
// reentrant: the model's tables are static.
void unpack(const uint8_t* packed, size_t packedSize, uint8_t* out, size_t size);

}  // namespace q3
