#pragma once
// Renders a run of channel strips together, each through the strip's stages in their one order;
// their recursions side by side in SIMD lanes when lane kernels are given, else one strip at a time.
#include <cstdint>

#include "base/RateConstants.h"
#include "base/StereoFrame.h"
#include "synth/LaneKernels.h"
#include "synth/SynthChannel.h"

namespace q3 {

struct StripBatch {
    // Strip k takes buffers[k] (n frames: the sum of its voices and speech) through its aux returns,
    // input DC filter, compressor, bass boost, effects, output DC filter and tail; then the strips
    // add their sends and mix in their order, then meters[k] (two floats, left and right; none when
    // meters is null) measure the buffers in meterMode. Only the first strip may return the aux
    // buses or depend on them: the batch's sends come after every strip's returns. Null kernels:
    // one strip at a time, the reference, which the lanes match bit for bit.
    static void render(SynthChannel* const* strips, StereoFrame* const* buffers, float* const* meters, int32_t count,
                       const ChannelBuses& buses, int32_t n, const RateConstants& rc, const LaneKernels* kernels,
                       int32_t meterMode);
    // One stereo buffer's meter into values (left, right): in mode 0 the peak hold, falling by
    // kMeterDecay per sample; otherwise the mean square of the n frames.
    static void meter(const StereoFrame* buffer, int32_t n, float* values, int32_t meterMode);
};

}  // namespace q3
