#pragma once
// One-pole DC blocking filter for voices, channel strips and the master.
// Placeholder until the filter lands.
#include <cstdint>

namespace q3 {

struct DcFilter {
    void init() {}
};

}  // namespace q3
