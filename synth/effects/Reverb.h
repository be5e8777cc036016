#pragma once
// Stereo reverb: damped combs and allpasses per side, fed by the mono reverb bus.
// Placeholder until the reverb lands.
#include <cstdint>

namespace q3 {

struct Reverb {
    void init() {}
};

}  // namespace q3
