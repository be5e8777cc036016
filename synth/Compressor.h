#pragma once
// Look-ahead compressor with four level detectors, used by channel strips and the master.
// Placeholder until the compressor lands.
#include <cstdint>

namespace q3 {

struct Compressor {
    void init() {}
};

}  // namespace q3
