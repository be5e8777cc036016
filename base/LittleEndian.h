#pragma once
// Little-endian integers read from byte memory, as song images and patch maps store them.
#include <cstdint>

namespace q3 {

inline uint32_t readU32(const uint8_t* p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

}  // namespace q3
