// The arithmetic encoder behind pack(): the mirror of the unpacker's decoder.
#include "song/Packer.h"

#include <memory>

#include "player/PackModel.h"

namespace q3 {

std::vector<uint8_t> pack(const uint8_t* data, size_t size) {
    std::vector<uint8_t> out;
    std::vector<uint8_t> history(size);
    auto model = std::make_unique<PackModel>();
    model->init(history.data(), size);
    uint32_t low = 0, high = 0xFFFFFFFFu;
    for (size_t i = 0; i < size; ++i) {
        for (int shift = 7; shift >= 0; --shift) {
            const int bit = data[i] >> shift & 1;
            const uint32_t mid = low + ((high - low) >> 12) * uint32_t(model->p());
            if (bit) high = mid; else low = mid + 1;
            model->update(bit);
            while (((low ^ high) & 0xFF000000u) == 0) {
                out.push_back(uint8_t(high >> 24));
                low <<= 8;
                high = high << 8 | 0xFF;
            }
        }
    }
    // The fewest bytes that, followed by zeros, name a value in [low, high].
    for (int bytes = 1; bytes <= 4; ++bytes) {
        const uint64_t unit = uint64_t(1) << (32 - 8 * bytes);
        const uint64_t value = (uint64_t(low) + unit - 1) / unit * unit;
        if (value <= high) {
            for (int k = 0; k < bytes; ++k) out.push_back(uint8_t(value >> (24 - 8 * k)));
            break;
        }
    }
    return out;
}

}  // namespace q3
