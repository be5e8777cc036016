#include "synth/voice/DcFilter.h"

#include <type_traits>

#include "synth/DspSteps.h"

namespace q3 {

// The state block holding every unit is zeroed with memset and copied as bytes.
static_assert(std::is_trivially_copyable_v<DcFilter>);
static_assert(sizeof(StereoFrame) == 2 * sizeof(float), "stereo frames are two packed floats");

namespace {

inline void runMono(const float* src, float* dst, int32_t n, float coef, float& prevIn, float& prevOut) {
    float x1 = prevIn, y1 = prevOut;
    for (int32_t i = 0; i < n; ++i) dst[i] = dsp::dcStep(x1, y1, src[i], coef);
    prevIn = x1;
    prevOut = y1;
}

}  // namespace

void DcFilter::init() {
    prevInLeft = 0;
    prevOutLeft = 0;
    prevInRight = 0;
    prevOutRight = 0;
}

void DcFilter::renderMono(const float* src, float* dst, int32_t n, float coef) {
    runMono(src, dst, n, coef, prevInLeft, prevOutLeft);
}

void DcFilter::renderStereo(const float* src, float* dst, int32_t n, float coef) {
    // Both sides in one loop: two independent recursions that the processor can overlap.
    float xl1 = prevInLeft, yl1 = prevOutLeft, xr1 = prevInRight, yr1 = prevOutRight;
    for (int32_t i = 0; i < n; ++i) {
        const float xl = src[2 * i], xr = src[2 * i + 1];
        dst[2 * i] = dsp::dcStep(xl1, yl1, xl, coef);
        dst[2 * i + 1] = dsp::dcStep(xr1, yr1, xr, coef);
    }
    prevInLeft = xl1;
    prevOutLeft = yl1;
    prevInRight = xr1;
    prevOutRight = yr1;
}

void DcFilter::renderStereo(const StereoFrame* src, StereoFrame* dst, int32_t n, const RateConstants& rc) {
    renderStereo(reinterpret_cast<const float*>(src), reinterpret_cast<float*>(dst), n, rc.dcCoef);
}

}  // namespace q3
