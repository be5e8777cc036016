#pragma once
// DC blocking filter: a first-order high-pass with its corner near 20 Hz at any sample rate,
// in mono at the end of every voice and in stereo in the channel strips and on the master mix.
#include <cstdint>

#include "base/RateConstants.h"
#include "base/StereoFrame.h"

namespace q3 {

struct DcFilter {
    float prevInLeft;    // previous input (the mono input in mono use)
    float prevOutLeft;   // previous output (the mono output in mono use)
    float prevInRight;
    float prevOutRight;

    void init();
    // y[n] = x[n] - x[n-1] + coef * y[n-1], coef being dcCoef; src may equal dst.
    void renderMono(const float* src, float* dst, int32_t n, float coef);
    void renderMono(const float* src, float* dst, int32_t n, const RateConstants& rc) {
        renderMono(src, dst, n, rc.dcCoef);
    }
    // Interleaved stereo, n frames; each side keeps its own history.
    void renderStereo(const float* src, float* dst, int32_t n, float coef);
    void renderStereo(const float* src, float* dst, int32_t n, const RateConstants& rc) {
        renderStereo(src, dst, n, rc.dcCoef);
    }
    void renderStereo(const StereoFrame* src, StereoFrame* dst, int32_t n, const RateConstants& rc);
};

}  // namespace q3
