#include "synth/effects/BassBoost.h"

#include <cmath>

#include "base/Numeric.h"
#include "synth/BuildFeatures.h"
#include "synth/DspSteps.h"

namespace q3 {

namespace {

// One side's biquad step: the new output from the input and the side's history.
struct Side {
    float x1, x2, y1, y2;
    float step(const BassBoost& f, float in) { return dsp::biquadStep(x1, x2, y1, y2, in, f.b0, f.b1, f.b2, f.a1, f.a2); }
};

}  // namespace

void BassBoost::set(float amount, const RateConstants& rc) {
    enabled = toInt32(amount);
    if (!features::kBassBoost || enabled == 0) return;
    const float s = rc.bassSin;
    const float c = rc.bassCos;
    const float A = pow2(amount * kParamScale);
    const float B = std::sqrt(2.0f * A) * s;
    const float a0 = (A + 1.0f) + (A - 1.0f) * c + B;
    a1 = -2.0f * ((A - 1.0f) + (A + 1.0f) * c) / a0;
    a2 = ((A + 1.0f) + (A - 1.0f) * c - B) / a0;
    b0 = A * ((A + 1.0f) - (A - 1.0f) * c + B) / a0;
    b1 = 2.0f * A * ((A - 1.0f) - (A + 1.0f) * c) / a0;
    b2 = A * ((A + 1.0f) - (A - 1.0f) * c - B) / a0;
}

void BassBoost::render(StereoFrame* frames, int32_t count) {
    if (!features::kBassBoost || enabled == 0) return;
    // Both sides in one loop: two independent recursions that the processor can overlap.
    // A copy of the coefficients, which the stores into the frames cannot alias.
    const BassBoost coefs = *this;
    Side left{x1L, x2L, y1L, y2L}, right{x1R, x2R, y1R, y2R};
    for (int32_t i = 0; i < count; ++i) {
        frames[i].left = left.step(coefs, frames[i].left);
        frames[i].right = right.step(coefs, frames[i].right);
    }
    x1L = left.x1;
    x2L = left.x2;
    y1L = left.y1;
    y2L = left.y2;
    x1R = right.x1;
    x2R = right.x2;
    y1R = right.y1;
    y2R = right.y2;
}

}  // namespace q3
