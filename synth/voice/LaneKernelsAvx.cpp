// The lane kernels built for AVX: eight lanes per register, the filters two registers side by
// side. Only this table leaves the file.
#if defined(Q3_LANES_AVX)
#include "synth/voice/LaneKernels.h"

#define Q3_LANE_TABLE_NAME "avx"
namespace q3 {
namespace {
constexpr int kNativeLanes = 8, kSvfLanes = 32, kLadderLanes = 32, kDcLanes = 16, kNoiseLanes = 8,
              kStripLanes = 16;
}  // namespace
}  // namespace q3
#include "synth/voice/LaneKernelBodies.h"

namespace q3 {

extern const LaneKernels kAvxLaneKernels;
const LaneKernels kAvxLaneKernels = kLaneKernelTable;

}  // namespace q3
#endif
