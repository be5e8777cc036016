#pragma once
// Envelope generator of a voice: idle, linear attack, exponential decay, sustain drift and
// release, on the parameter scale 0..128, advanced once per control frame by the voice's gate.
#include <cstdint>

namespace q3 {

struct Envelope {
    enum State : int32_t { Idle = 0, Attack = 1, Decay = 2, Sustain = 3, Release = 4 };

    float out = 0;            // level x amplify
    int32_t state = Idle;     // one of State
    float level = 0;          // 0..128
    float attackStep = 0;     // added per frame in Attack
    float decayFactor = 0;    // level factor per frame in Decay
    float sustainLevel = 0;   // level at which Decay ends
    float sustainFactor = 0;  // level factor per frame in Sustain
    float releaseFactor = 0;  // level factor per frame in Release
    float amplify = 0;        // output scale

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
