#pragma once
// One oscillator of a voice: off, anti-aliased triangle/saw and pulse, sine, filtered noise, an FM
// sine driven by the work buffer, and the two aux buses, rendered into the voice's work buffer.
#include <cstdint>

#include "base/RateConstants.h"
#include "base/StereoFrame.h"
#include "synth/PatchLayout.h"

namespace q3 {

// No member initializers: the state is zeroed by its owner (the synthesizer's state block, or
// value-initialisation), so that the players' static state needs no start-up code.
struct Oscillator {
    static constexpr int32_t kNoiseMode = block::kOscModeNoise;  // filtered noise (low three bits of mode)

    int32_t mode;             // waveform; only the low three bits count
    int32_t ringMod;          // bit 0 set: multiply into the buffer
    uint32_t phase;           // 2^32 per cycle
    uint32_t increment;       // phase step per sample
    uint32_t colorThreshold;  // end of the first segment of the cycle, as a phase
    float noiseFreq;          // noise filter frequency coefficient
    float noiseDamp;          // noise filter damping and dry share
    uint32_t noiseSeed;       // noise generator state
    float gain;               // output level
    float noiseLow;           // noise filter low-pass state
    float noiseBand;          // noise filter band-pass state
    float note;               // voice note plus voice transpose, in semitones (written by the voice)
    float pitchOffset;        // own transpose plus detune, in semitones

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
