#pragma once
// Compresses data for the unpacker: the packing model's predictions, arithmetic-coded.
#include <cstddef>
#include <cstdint>
#include <vector>

namespace q3 {

// The packed form of `size` bytes; unpack() with the same size restores them.
std::vector<uint8_t> pack(const uint8_t* data, size_t size);

}  // namespace q3
