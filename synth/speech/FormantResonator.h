#pragma once
// Two-pole resonator of the formant voice: its three coefficients, its two-sample memory and the
// formula that places a resonance at a frequency and bandwidth with a given gain at 0 Hz.

namespace q3 {

struct ResonatorCoefs {
    float a;  // gain on the input sample
    float b;  // coefficient of the previous output
    float c;  // coefficient of the output before that
};

// The coefficients live in the voice's ramped parameter set; the resonator keeps only its memory
// and is handed the coefficients it uses on every step.
struct FormantResonator {
    float y1;
    float y2;

    float process(const ResonatorCoefs& k, float x) {
        const float y = k.a * x + k.b * y1 + k.c * y2;
        y2 = y1;
        y1 = y;
        return y;
    }
};

// angleScale = 2 pi / rate and decayScale = -pi / rate of the voice's sample rate.
void setResonator(ResonatorCoefs& coefs, float frequency, float bandwidth, float gain,
                  float angleScale, float decayScale);

}  // namespace q3
