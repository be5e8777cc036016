#pragma once
// Channel strip: aux returns, distortion, bass boost, chorus, compressor, sends and volume.
// Placeholder until the strip lands.
#include <cstdint>

namespace q3 {

struct SynthChannel {
    void init() {}
};

}  // namespace q3
