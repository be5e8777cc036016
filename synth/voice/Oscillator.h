#pragma once
// One oscillator of a voice: off, anti-aliased triangle/saw and pulse, sine, filtered noise, an FM
// sine driven by the work buffer, and the two aux buses, rendered into the voice's work buffer.
#include <cstdint>

#include "base/RateConstants.h"
#include "base/StereoFrame.h"

namespace q3 {

struct Oscillator {
    static constexpr int32_t kNoiseMode = 4;  // filtered noise (low three bits of mode)

    int32_t mode = 0;             // waveform; only the low three bits count
    int32_t ringMod = 0;          // bit 0 set: multiply into the buffer
    uint32_t phase = 0;           // 2^32 per cycle
    uint32_t increment = 0;       // phase step per sample
    uint32_t colorThreshold = 0;  // end of the first segment of the cycle, as a phase
    float noiseFreq = 0;          // noise filter frequency coefficient
    float noiseDamp = 0;          // noise filter damping and dry share
    uint32_t noiseSeed = 0;       // noise generator state
    float gain = 0;               // output level
    float noiseLow = 0;           // noise filter low-pass state
    float noiseBand = 0;          // noise filter band-pass state
    float note = 0;               // voice note plus voice transpose, in semitones (written by the voice)
    float pitchOffset = 0;        // own transpose plus detune, in semitones

    // Resets phase, noise generator and noise filter; index (0, 1, 2) picks the noise seed.
    void init(int32_t index);
    // Six parameter floats: mode, ring modulation, transpose, detune, color, level.
    void set(const float* params, const RateConstants& rc);
    // Recomputes the noise filter frequency and the phase increment from note and pitchOffset.
    void updatePitch(const RateConstants& rc);
    // Renders n samples into buffer. Modes 6 and 7 read frame i of auxBus1 / auxBus2 (may be null
    // when those modes are not in use).
    void render(float* buffer, int32_t n, const StereoFrame* auxBus1, const StereoFrame* auxBus2);
};

}  // namespace q3
