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
    return rc;
}

}  // namespace q3
