#pragma once
// Renders a set of voices side by side up to their finished mono signal: oscillators one voice at a
// time, then the filters, the distortion's filter modes and the DC filters in SIMD lanes.
#include <cstdint>

#include "base/RateConstants.h"
#include "base/StereoFrame.h"
#include "synth/LaneKernels.h"
#include "synth/voice/SynthVoice.h"

namespace q3 {

struct VoiceBatch {
    // Each voice k renders n samples into work1[k] (work2[k] is its second work buffer, for
    // parallel filters), exactly as SynthVoice::render computes them before panning: times the
    // amplitude, which moves on as render moves it.
    static void render(SynthVoice* const* voices, float* const* work1, float* const* work2, int32_t count, int32_t n,
                       const RateConstants& rc, const LaneKernels& kernels, const StereoFrame* auxBus1,
                       const StereoFrame* auxBus2);
};

}  // namespace q3
