#pragma once
// Modulated stereo delay line: channel chorus and master delay.
// Placeholder until the delay lands.
#include <cstdint>

namespace q3 {

struct ModDelay {
    float* lineLeft = nullptr;
    float* lineRight = nullptr;
    uint32_t mask = 0;

    void init() {}
};

}  // namespace q3
