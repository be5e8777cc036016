#pragma once
// Low-shelf equaliser of a channel strip: a stereo direct-form-I biquad with its corner at 150 Hz
// and a boost of up to 12 dB; an amount that rounds to 0 switches it off and freezes it.
#include <cstdint>

#include "base/RateConstants.h"
#include "base/StereoFrame.h"

namespace q3 {

struct BassBoost {
    int32_t enabled;           // the amount rounded to an integer; 0 is off
    float a1, a2, b0, b1, b2;  // normalised by a0
    float x1L, x1R, x2L, x2R;  // previous and second previous (biased) inputs
    float y1L, y1R, y2L, y2R;  // previous and second previous outputs

    // Nothing to do: the unit starts from the zeroed state block.
    void init() {}
    // amount: 0..128; the corner comes from rc.bassSin and rc.bassCos.
    void set(float amount, const RateConstants& rc);
    void render(StereoFrame* frames, int32_t count);
};

}  // namespace q3
