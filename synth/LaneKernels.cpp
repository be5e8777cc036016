#include "synth/LaneKernels.h"

// SSE2: four lanes per register; eight-lane filters run two registers side by side, the DC
// filters four.
#define Q3_LANE_TABLE_NAME "sse2"
namespace q3 {
namespace {
constexpr int kNativeLanes = 4, kSvfLanes = 8, kLadderLanes = 8, kDcLanes = 16, kNoiseLanes = 8,
              kStripLanes = 16;
void oscillatorKernel(Oscillator& o, float* buffer, int32_t n, const StereoFrame* auxBus1, const StereoFrame* auxBus2) {
    o.render(buffer, n, auxBus1, auxBus2);
}
}  // namespace
}  // namespace q3
#include "synth/LaneKernelBodies.h"

namespace q3 {

#if defined(Q3_LANES_AVX)
// Defined in LaneKernelsAvx.cpp, built for AVX.
extern const LaneKernels kAvxLaneKernels;
#endif

const LaneKernels& LaneKernels::baseline() { return kLaneKernelTable; }

const LaneKernels* LaneKernels::avx() {
#if defined(Q3_LANES_AVX)
    // The operating system must save the AVX registers too, which the processor check includes.
    __builtin_cpu_init();
    if (__builtin_cpu_supports("avx")) return &kAvxLaneKernels;
#endif
    return nullptr;
}

const LaneKernels& LaneKernels::best() {
#if defined(Q3_LANES_AVX)
    // Asked once: the processor check executes cpuid, which a virtual machine may trap.
    static const LaneKernels* const chosen = avx() ? avx() : &baseline();
    return *chosen;
#else
    // No guarded static where there is no choice: its guard would pull the C++ runtime's
    // exception support into the small players.
    return baseline();
#endif
}

}  // namespace q3
