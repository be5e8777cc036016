#include "synth/effects/BassBoost.h"

#include <cmath>

#include "base/Numeric.h"

namespace q3 {

namespace {

// Filters one side in place; samples are interleaved, so the side's values lie two floats apart.
void filterSide(const BassBoost& f, float* samples, int32_t n, float& x1Io, float& x2Io, float& y1Io,
                float& y2Io) {
    const float a1 = f.a1, a2 = f.a2, b0 = f.b0, b1 = f.b1, b2 = f.b2;
    float x1 = x1Io, x2 = x2Io, y1 = y1Io, y2 = y2Io;
    for (int32_t i = 0; i < n; ++i) {
        const float x = samples[2 * i] + denormalBias;
        const float y = b0 * x + b1 * x1 + b2 * x2 - a1 * y1 - a2 * y2;
        samples[2 * i] = y;
        x2 = x1;
        x1 = x;
        y2 = y1;
        y1 = y;
    }
    x1Io = x1;
    x2Io = x2;
    y1Io = y1;
    y2Io = y2;
}

}  // namespace

void BassBoost::set(float amount, const RateConstants& rc) {
    enabled = toInt32(amount);
    if (enabled == 0) return;
    const float s = rc.bassSin;
    const float c = rc.bassCos;
    const float A = pow2(amount / 128.0f);
    const float B = std::sqrt(2.0f * A) * s;
    const float a0 = (A + 1.0f) + (A - 1.0f) * c + B;
    a1 = -2.0f * ((A - 1.0f) + (A + 1.0f) * c) / a0;
    a2 = ((A + 1.0f) + (A - 1.0f) * c - B) / a0;
    b0 = A * ((A + 1.0f) - (A - 1.0f) * c + B) / a0;
    b1 = 2.0f * A * ((A - 1.0f) - (A + 1.0f) * c) / a0;
    b2 = A * ((A + 1.0f) - (A - 1.0f) * c - B) / a0;
}

void BassBoost::render(StereoFrame* frames, int32_t count) {
    if (enabled == 0) return;
    filterSide(*this, &frames[0].left, count, x1L, x2L, y1L, y2L);
    filterSide(*this, &frames[0].right, count, x1R, x2R, y1R, y2R);
}

}  // namespace q3
