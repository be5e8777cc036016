#pragma once
// One-pole DC blocking filter for voices, channel strips and the master.
// Placeholder until the filter lands: passes the signal unchanged.
#include <cstdint>

#include "synth/RateConstants.h"
#include "synth/StereoFrame.h"

namespace q3 {

struct DcFilter {
    void init() {}
    void renderStereo(StereoFrame*, int32_t, const RateConstants&) {}
};

}  // namespace q3
