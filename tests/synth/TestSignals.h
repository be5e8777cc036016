/*
 * Builds stereo buffers that repeat exactly from run to run: a seeded noise generator fills each
 * frame's left then right sample, and a sine generator writes one value to both sides.
 */
#pragma once
// Deterministic test signals for the synthesizer's unit tests.
#include <cmath>
#include <cstdint>
#include <vector>

#include "base/StereoFrame.h"

namespace q3::testing {

// Uniform noise in [-amplitude, amplitude) from a fixed seed.
struct Noise {
    uint32_t state;
    float amplitude;
    float next() {
        state = state * 196314165u + 907633515u;
        // The top 24 bits (0 to 16777215) divided by 2^23 fall in [0, 2), and subtracting 1 maps
        // them to [-1, 1): 0 gives -1, the largest value gives just under 1.
        return (static_cast<float>(static_cast<int32_t>(state >> 8)) / 8388608.0f - 1.0f) * amplitude;
    }
};

inline std::vector<StereoFrame> noiseFrames(int32_t n, uint32_t seed, float amplitude) {
    Noise noise{seed, amplitude};
    std::vector<StereoFrame> v(n);
    for (auto& f : v) {
        f.left = noise.next();
        f.right = noise.next();
    }
    return v;
}

inline std::vector<StereoFrame> sineFrames(int32_t n, double hz, double rate, float amplitude) {
    std::vector<StereoFrame> v(n);
    for (int32_t i = 0; i < n; ++i) {
        const float s = static_cast<float>(amplitude * std::sin(2.0 * M_PI * hz * i / rate));
        v[i] = {s, s};
    }
    return v;
}

}  // namespace q3::testing
