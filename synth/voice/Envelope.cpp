/*
 * Runs an attack-decay-sustain-release level as a state machine advanced once per tick: tick
 * dispatches on state through a handler table, then scales the level by amplify into out. A gate
 * change moves to attack or release and runs that handler in the same tick. Attack climbs linearly
 * to 128, while decay, sustain and release multiply the level; reaching 2^-13 or below sets it to
 * zero in idle.
 */
#include "synth/voice/Envelope.h"

#include <type_traits>

#include "base/Numeric.h"
#include "synth/PatchLayout.h"

namespace q3 {

static_assert(std::is_trivially_copyable_v<Envelope>);

namespace {

constexpr float kFullLevel = 128.0f;
constexpr float kSilentLevel = 0.0001220703125f;  // 2^-13: at or below this the envelope ends

void tickRelease(Envelope& e, int32_t gate);

void tickAttack(Envelope& e, int32_t gate) {
    if (!gate) {
        e.state = Envelope::kRelease;
        tickRelease(e, gate);
        return;
    }
    e.level = e.level + e.attackStep;
    if (e.level >= kFullLevel) {
        e.level = kFullLevel;
        e.state = Envelope::kDecay;
    }
}

void tickIdle(Envelope& e, int32_t gate) {
    if (gate) {
        e.state = Envelope::kAttack;
        tickAttack(e, gate);
        return;
    }
    e.level = 0.0f;
}

void tickDecay(Envelope& e, int32_t gate) {
    if (!gate) {
        e.state = Envelope::kRelease;
        tickRelease(e, gate);
        return;
    }
    e.level = e.level * e.decayFactor;
    // This check comes before the silence check, so a decay that reaches the sustain level settles
    // there. With sustain at 0 it decays on to idle instead.
    if (e.sustainLevel >= e.level) {
        e.level = e.sustainLevel;
        e.state = Envelope::kSustain;
    } else if (e.level <= kSilentLevel) {
        e.level = 0.0f;
        e.state = Envelope::kIdle;
    }
}

void tickSustain(Envelope& e, int32_t gate) {
    if (!gate) {
        e.state = Envelope::kRelease;
        tickRelease(e, gate);
        return;
    }
    e.level = e.level * e.sustainFactor;
    if (e.level <= kSilentLevel) {
        e.level = 0.0f;
        e.state = Envelope::kIdle;
    } else if (e.level >= kFullLevel) {
        e.level = kFullLevel;
    }
}

void tickRelease(Envelope& e, int32_t gate) {
    if (gate) {
        e.state = Envelope::kAttack;
        tickAttack(e, gate);
        return;
    }
    e.level = e.level * e.releaseFactor;
    if (e.level <= kSilentLevel) {
        e.level = 0.0f;
        e.state = Envelope::kIdle;
    }
}

// Indexed by state; states are only ever written by these handlers and by the voice (Attack).
constexpr void (*kHandlers[5])(Envelope&, int32_t) = {tickIdle, tickAttack, tickDecay, tickSustain, tickRelease};

// 1 - 2^(-11 p / 128): 0 at p = 0 (instant), approaching 1 for long times.
inline float fallFactor(float p) { return 1.0f - expMap11(1.0f - p * kParamScale); }

}  // namespace

void Envelope::init() { state = kIdle; }

void Envelope::set(const float* p) {
    // A parameter of 0 gives a step of 128, which is full level in one tick; 128 gives 2^-5, which
    // takes 4096 ticks from zero.
    attackStep = pow2(p[block::kEnvAttack] * -0.09375f + 7.0f);
    decayFactor = fallFactor(p[block::kEnvDecay]);
    sustainLevel = p[block::kEnvSustain];
    // 64 holds the sustain level, higher values grow it up to the 128 clamp, and lower ones fade
    // it. At 128 the factor is about 1.09 per tick.
    sustainFactor = pow2((p[block::kEnvSustainTime] - 64.0f) * 0.0019374999683350325f);
    releaseFactor = fallFactor(p[block::kEnvRelease]);
    amplify = p[block::kEnvAmplify] * kParamScale;
}

void Envelope::tick(int32_t gate) {
    kHandlers[state](*this, gate);
    out = level * amplify;
}

}  // namespace q3
