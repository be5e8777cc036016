#include "synth/speech/FormantResonator.h"

#include <cmath>

namespace q3 {

void setResonator(ResonatorCoefs& coefs, float frequency, float bandwidth, float gain,
                  float angleScale, float decayScale) {
    const float r = std::exp(decayScale * bandwidth);
    coefs.c = -(r * r);
    coefs.b = 2.0f * r * std::cos(angleScale * frequency);
    // Unity gain at 0 Hz when gain is 1.
    coefs.a = gain * (1.0f - coefs.b - coefs.c);
}

}  // namespace q3
