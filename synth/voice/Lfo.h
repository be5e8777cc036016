#pragma once
// Low-frequency oscillator of a voice, stepped once per control frame: saw, triangle, square, sine
// and sample-and-hold, with key-synced start phase, a one-shot envelope mode and three polarities.
#include <cstdint>

namespace q3 {

// No member initializers: the state is zeroed by its owner (the synthesizer's state block, or
// value-initialisation), so that the players' static state needs no start-up code.
struct Lfo {
    float out;               // output of the last tick
    int32_t mode;            // waveform; the low three bits count
    int32_t keySyncEnabled;  // nonzero: keySync() restarts at startPhase
    int32_t envMode;         // nonzero: hold the end of the cycle once the phase wraps
    uint32_t rate;           // phase step per control frame
    uint32_t phase;          // 2^32 per cycle
    uint32_t startPhase;     // phase set by keySync()
    float depth;             // output scale, negative for the negative polarity
    float baseline;          // added to the scaled wave
    uint32_t randomSeed;     // sample-and-hold generator state
    uint32_t prevPhase;      // phase seen by the previous sample-and-hold step

    // Resets the phase; seed starts the sample-and-hold generator (the synthesizer supplies it).
    void init(uint32_t seed);
    // Seven parameter floats: mode, key sync, envelope mode, rate, phase, polarity, amplify.
    // Phase, generator state and out are untouched.
    void set(const float* params);
    // At note on: with key sync enabled, restart at startPhase and draw a new sample-and-hold value
    // at the next tick.
    void keySync();
    // One control frame: out shows the wave at the current phase, then the phase steps.
    void tick();
};

}  // namespace q3
