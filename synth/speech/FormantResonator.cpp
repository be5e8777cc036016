#include "synth/speech/FormantResonator.h"

#include <cmath>

namespace q3 {

namespace {

// pi/2 in three parts: the first two of 33 bits, so that a quadrant count below 2^20 times either
// is exact, and the rest.
constexpr double kHalfPi1 = 0x1.921fb544p+0;
constexpr double kHalfPi2 = 0x1.0b4611a6p-34;
constexpr double kHalfPi3 = 0x1.3198a2e037073p-69;
constexpr double kTwoOverPi = 0x1.45f306dc9c883p-1;

// Taylor series of cos and sin on |r| <= pi/4, to double precision: the coefficients of
// (1 - cos r) / r^2 and (r - sin r) / r^3 in r^2, highest power first.
constexpr double kCosTerms[9] = {
    0x1.6827863b97d97p-53,  -0x1.ae7f3e733b81fp-45, 0x1.93974a8c07c9dp-37,   // 1/18!, 1/16!, 1/14!
    -0x1.1eed8eff8d898p-29, 0x1.27e4fb7789f5cp-22,  -0x1.a01a01a01a01ap-16,  // 1/12!, 1/10!, 1/8!
    0x1.6c16c16c16c17p-10,  -0x1.5555555555555p-5,  0.5};                   // 1/6!, 1/4!, 1/2!
constexpr double kSinTerms[9] = {
    0x1.2f49b46814157p-57,  -0x1.952c77030ad4ap-49, 0x1.ae7f3e733b81fp-41,   // 1/19!, 1/17!, 1/15!
    -0x1.6124613a86d09p-33, 0x1.ae64567f544e4p-26,  -0x1.71de3a556c734p-19,  // 1/13!, 1/11!, 1/9!
    0x1.a01a01a01a01ap-13,  -0x1.1111111111111p-7,  0x1.5555555555555p-3};  // 1/7!, 1/5!, 1/3!

double polynomial(const double (&terms)[9], double z) {
    double p = terms[0];
    for (int i = 1; i < 9; ++i) p = z * p + terms[i];
    return p;
}

double cosSeries(double r) { return 1.0 - r * r * polynomial(kCosTerms, r * r); }
double sinSeries(double r) { return r - r * (r * r) * polynomial(kSinTerms, r * r); }

}  // namespace

float cosine(float x) {
    const double d = x;
    if (!(d - d == 0.0)) return static_cast<float>(d - d);  // infinite or NaN: NaN
    const double k = std::floor(d * kTwoOverPi + 0.5);
    const double r = ((d - k * kHalfPi1) - k * kHalfPi2) - k * kHalfPi3;
    const double quadrant = k - 4.0 * std::floor(k * 0.25);
    double c;
    if (quadrant == 0.0) c = cosSeries(r);
    else if (quadrant == 1.0) c = -sinSeries(r);
    else if (quadrant == 2.0) c = -cosSeries(r);
    else c = sinSeries(r);
    return static_cast<float>(c);
}

void setResonator(ResonatorCoefs& coefs, float frequency, float bandwidth, float gain,
                  float angleScale, float decayScale) {
    const float r = std::exp(decayScale * bandwidth);
    coefs.c = -(r * r);
    coefs.b = 2.0f * r * cosine(angleScale * frequency);
    // Unity gain at 0 Hz when gain is 1.
    coefs.a = gain * (1.0f - coefs.b - coefs.c);
}

}  // namespace q3
