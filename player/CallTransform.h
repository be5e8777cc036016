#pragma once
// x86 code's relative calls (E8 and a 32-bit displacement) turned into absolute targets before
// packing, and back after unpacking: a function called from many places then shows the same four
// bytes at each call, which the packer's contexts find again.
#include <cstdint>

namespace q3 {

// Direction +1 makes the displacements absolute (the packer), -1 relative again (the unpacker).
// Both walk the same bytes: an E8 byte itself never changes, and the four bytes after it are skipped.
inline void transformCalls(uint8_t* bytes, uint32_t size, int direction) {
    for (uint32_t i = 0; i + 5 <= size;) {
        if (bytes[i] != 0xE8) {
            ++i;
            continue;
        }
        uint32_t v = uint32_t(bytes[i + 1]) | uint32_t(bytes[i + 2]) << 8 | uint32_t(bytes[i + 3]) << 16 |
                     uint32_t(bytes[i + 4]) << 24;
        v += direction > 0 ? i + 5 : 0u - (i + 5);
        for (int k = 0; k < 4; ++k) bytes[i + 1 + k] = uint8_t(v >> (8 * k));
        i += 5;
    }
}

}  // namespace q3
