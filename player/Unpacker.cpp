// The arithmetic decoder: a 32-bit range split at each bit by the model's probability, renormalised
// a byte at a time, the mirror of the packer's encoder.
#include "player/Unpacker.h"

#include "player/PackModel.h"

namespace q3 {
namespace {

PackModel model;  // large tables: static storage, not the stack

}  // namespace

void unpack(const uint8_t* packed, size_t packedSize, uint8_t* out, size_t size) {
    unpack(packed, packedSize, out, size, model);
}

void unpack(const uint8_t* packed, size_t packedSize, uint8_t* out, size_t size, PackModel& model) {
    size_t in = 0;
    auto next = [&]() -> uint32_t { return in < packedSize ? packed[in++] : 0; };
    uint32_t low = 0, high = 0xFFFFFFFFu, x = 0;
    for (int i = 0; i < 4; ++i) x = x << 8 | next();
    model.init(out, size);
    for (size_t bits = size * 8; bits > 0; --bits) {
        const uint32_t mid = low + ((high - low) >> 12) * uint32_t(model.p());
        const int bit = x <= mid;
        if (bit) high = mid; else low = mid + 1;
        model.update(bit);
        while (((low ^ high) & 0xFF000000u) == 0) {
            low <<= 8;
            high = high << 8 | 0xFF;
            x = x << 8 | next();
        }
    }
}

}  // namespace q3
