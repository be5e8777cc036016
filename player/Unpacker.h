#pragma once
// Restores data that the packer compressed: an arithmetic decoder driven by the packing model.
// The programs unpack their song with it once at start-up, before anything plays.
#include <cstddef>
#include <cstdint>

namespace q3 {

class PackModel;

// Decodes exactly `size` bytes into `out` from `packed` (bytes past its end read as zero), with
// the model in `model` (about 10 MB: static storage or a mapping, not the stack).
void unpack(const uint8_t* packed, size_t packedSize, uint8_t* out, size_t size, PackModel& model);
// The same with a model in static storage: not reentrant.
void unpack(const uint8_t* packed, size_t packedSize, uint8_t* out, size_t size);

}  // namespace q3
