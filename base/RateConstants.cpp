#include "base/RateConstants.h"

#include <cmath>

#include "base/Numeric.h"

namespace q3 {

RateConstants RateConstants::forRate(int32_t rate) {
    RateConstants rc;
    const double r = rate;
    const double twoPi = static_cast<double>(kTwoPi);
    rc.middleCStep = static_cast<float>(static_cast<double>(261.6255798339844f) * 2147483648.0 / r);
    rc.rateScale = static_cast<float>(kBaseRate / r);
    rc.bassSin = static_cast<float>(std::sin(twoPi * 150.0 / r));
    rc.bassCos = static_cast<float>(std::cos(twoPi * 150.0 / r));
    rc.dcCoef = static_cast<float>(1.0 - 126.0 / r);
    rc.frameSize = static_cast<int32_t>(std::nearbyint(r * kBaseFrameSize / kBaseRate + 0.5));
    rc.frameSizeInv = 1.0f / static_cast<float>(rc.frameSize);
    rc.angleScale = kTwoPi / static_cast<float>(rate);
    rc.decayScale = -0.5f * rc.angleScale;
    rc.rate = rate;
    rc.samplesPerMs = static_cast<float>(r / 1000.0);
    return rc;
}

// Both in double from the exact ratio: at kBaseRate the result is within a few units of the last
// double place of the float argument, so it rounds back to exactly that float.
float RateConstants::decayFactor(float f) const {
    return static_cast<float>(std::exp(std::log(static_cast<double>(f)) * kBaseRate / rate));
}

float RateConstants::smoothing(float c) const {
    if (!(c < 1.0f)) return c;
    return static_cast<float>(-std::expm1(std::log1p(-static_cast<double>(c)) * kBaseRate / rate));
}

}  // namespace q3
