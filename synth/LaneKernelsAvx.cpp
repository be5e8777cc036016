// The lane kernels built for AVX: eight lanes per register, the filters two registers side by
// side, and the oscillators' loops eight samples wide. Only this table leaves the file.
#if defined(Q3_LANES_AVX)
#include "synth/LaneKernels.h"

#define Q3_LANE_TABLE_NAME "avx"
#define Q3_OSC_WIDE
#include "synth/voice/OscillatorBodies.h"
namespace q3 {
namespace {
constexpr int kNativeLanes = 8, kSvfLanes = 32, kLadderLanes = 32, kDcLanes = 16, kNoiseLanes = 8,
              kStripLanes = 16;
void oscillatorKernel(Oscillator& o, float* buffer, int32_t n, const StereoFrame* auxBus1, const StereoFrame* auxBus2) {
    osc::kRenderers[o.ringMod & 1][o.mode & 7](o, buffer, n, auxBus1, auxBus2);
}
}  // namespace
}  // namespace q3
#include "synth/LaneKernelBodies.h"

namespace q3 {

extern const LaneKernels kAvxLaneKernels;
const LaneKernels kAvxLaneKernels = kLaneKernelTable;

}  // namespace q3
#endif
