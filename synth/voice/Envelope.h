#pragma once
// Envelope generator of a voice: idle, linear attack, exponential decay, sustain drift and
// release, on the parameter scale 0..128, advanced once per control frame by the voice's gate.
#include <cstdint>

namespace q3 {

// No member initializers: the state is zeroed by its owner (the synthesizer's state block, or
// value-initialisation), so that the players' static state needs no start-up code.
struct Envelope {
    enum State : int32_t { kIdle = 0, kAttack = 1, kDecay = 2, kSustain = 3, kRelease = 4 };

    float out;            // level x amplify
    int32_t state;            // one of State (0, kIdle, in the zeroed state block)
    float level;          // 0..128
    float attackStep;     // added per frame in Attack
    float decayFactor;    // level factor per frame in Decay
    float sustainLevel;   // level at which Decay ends
    float sustainFactor;  // level factor per frame in Sustain
    float releaseFactor;  // level factor per frame in Release
    float amplify;        // output scale

    // Puts the envelope in Idle; the level is kept. The voice enters Attack at note on by writing
    // state itself.
    void init();
    // Six parameter floats: attack, decay, sustain, sustain time, release, amplify. State, level
    // and out are untouched.
    void set(const float* params);
    // One control frame; gate is nonzero while the key is held.
    void tick(int32_t gate);
};

}  // namespace q3
