#pragma once
// One frame of float stereo audio, left then right; full scale is 1.0.

namespace q3 {

struct StereoFrame {
    float left;
    float right;
};

}  // namespace q3
