/*
 * Tests for an envelope with five states (idle, attack, decay, sustain, release), stepped once per
 * tick with a gate: a nonzero gate holds the key and zero releases it. set turns six 0-128
 * parameters into per-tick constants and does not touch state, level or out. Each tick moves level
 * by those constants and writes out as level times amplify, where amplify is the parameter divided
 * by 128. Most tests force state and level directly, then tick and check the transition, how many
 * ticks it took and the level reached.
 */
#include "synth/voice/Envelope.h"

#include <gtest/gtest.h>

namespace q3 {
namespace {

struct EnvParams {
    // Amplify 128 makes out equal level. Attack 64 gives a step of 2, so a full rise from 0 to 128
    // takes 64 ticks.
    float attack = 64, decay = 64, sustain = 64, sustainTime = 64, release = 64, amplify = 128;
};

Envelope makeEnv(const EnvParams& ep) {
    Envelope e{};
    e.init();
    const float p[6] = {ep.attack, ep.decay, ep.sustain, ep.sustainTime, ep.release, ep.amplify};
    e.set(p);
    return e;
}

// Ticks with the gate held until the state changes; returns the number of ticks.
int ticksUntilLeaving(Envelope& e, int32_t state, int32_t gate, int limit = 100000) {
    // limit stops the loop if the state never changes; in that case the function returns limit.
    int n = 0;
    while (e.state == state && n < limit) e.tick(gate), ++n;
    return n;
}

TEST(EnvelopeSet, DerivedConstants) {
    struct Case { int param; float p; float Envelope::*field; float expected; float tol; };
    // The attack cases fit 128 * 2^(-3p/32): 0 gives 128, 64 gives 2 and 127 gives about 0.0333. A
    // decay or release factor of 0 drops to zero in one tick, and sustain time 64 gives a factor
    // of exactly 1.
    const Case cases[] = {
        {0, 0, &Envelope::attackStep, 128.0f, 0},
        {0, 64, &Envelope::attackStep, 2.0f, 0},
        {0, 127, &Envelope::attackStep, 0.0333481f, 1e-7f},
        {1, 0, &Envelope::decayFactor, 0.0f, 0},
        {1, 64, &Envelope::decayFactor, 0.9779029f, 1e-7f},
        {1, 127, &Envelope::decayFactor, 0.9994817f, 1e-7f},
        {2, 100, &Envelope::sustainLevel, 100.0f, 0},
        {3, 0, &Envelope::sustainFactor, 0.9176399f, 1e-7f},
        {3, 64, &Envelope::sustainFactor, 1.0f, 0},
        {3, 127, &Envelope::sustainFactor, 1.0882896f, 1e-7f},
        {4, 0, &Envelope::releaseFactor, 0.0f, 0},
        {4, 64, &Envelope::releaseFactor, 0.9779029f, 1e-7f},
        {4, 127, &Envelope::releaseFactor, 0.9994817f, 1e-7f},
        {5, 0, &Envelope::amplify, 0.0f, 0},
        {5, 96, &Envelope::amplify, 0.75f, 0},
    };
    for (const auto& c : cases) {
        float p[6] = {64, 64, 64, 64, 64, 64};
        p[c.param] = c.p;
        // No init here: set alone must fill every checked field.
        Envelope e{};
        e.set(p);
        EXPECT_NEAR(e.*c.field, c.expected, c.tol) << "param " << c.param << " = " << c.p;
    }
}

TEST(EnvelopeSet, KeepsStateLevelAndOutput) {
    Envelope e = makeEnv({});
    e.state = Envelope::kAttack;
    for (int i = 0; i < 10; ++i) e.tick(1);
    const Envelope before = e;
    EnvParams other;
    other.attack = 0;
    other.amplify = 10;
    const float p[6] = {other.attack, other.decay, other.sustain, other.sustainTime, other.release, other.amplify};
    // New parameters mid-attack must leave the running state, level and out exactly as they were.
    e.set(p);
    EXPECT_EQ(e.state, before.state);
    EXPECT_EQ(e.level, before.level);
    EXPECT_EQ(e.out, before.out);
}

TEST(EnvelopeAttack, LinearRiseEndsAtFullLevelRegardlessOfSustain) {
    EnvParams ep;
    ep.sustain = 127;
    ep.amplify = 64;
    Envelope e = makeEnv(ep);
    e.tick(1);  // idle with the gate held: attack starts and steps at once
    EXPECT_EQ(e.state, Envelope::kAttack);
    // Amplify 64 halves the output, so level 2 gives out 1.
    EXPECT_EQ(e.level, 2.0f);
    EXPECT_EQ(e.out, 1.0f);
    // After the first step, 63 more steps of 2 reach 128. The tick that reaches 128 also switches
    // to decay, so the peak is 128 even with sustain 127.
    EXPECT_EQ(ticksUntilLeaving(e, Envelope::kAttack, 1), 63);
    EXPECT_EQ(e.state, Envelope::kDecay);
    EXPECT_EQ(e.level, 128.0f);
    EXPECT_EQ(e.out, 64.0f);

    ep.attack = 0;
    ep.sustain = 64;
    Envelope fast = makeEnv(ep);
    fast.state = Envelope::kAttack;
    fast.tick(1);
    // Attack 0 steps by 128, so one tick reaches the peak and enters decay.
    EXPECT_EQ(fast.state, Envelope::kDecay);
    EXPECT_EQ(fast.level, 128.0f);
    fast.tick(1);  // the next tick decays
    EXPECT_EQ(fast.level, 128.0f * fast.decayFactor);
}

TEST(EnvelopeDecay, ReachesSustainOrRunsDownToIdle) {
    EnvParams ep;
    ep.decay = 0;
    ep.sustain = 40;
    Envelope instant = makeEnv(ep);
    instant.state = Envelope::kDecay;
    instant.level = 128;
    // Decay 0 makes the factor 0. Level drops below sustain 40 and is set to exactly 40 as the
    // state moves to sustain.
    instant.tick(1);
    EXPECT_EQ(instant.state, Envelope::kSustain);
    EXPECT_EQ(instant.level, 40.0f);

    ep.decay = 64;
    Envelope toSustain = makeEnv(ep);
    toSustain.state = Envelope::kDecay;
    toSustain.level = 128;
    const int n = ticksUntilLeaving(toSustain, Envelope::kDecay, 1);
    EXPECT_EQ(toSustain.state, Envelope::kSustain);
    EXPECT_EQ(toSustain.level, 40.0f);
    EXPECT_EQ(n, 53);  // 128 x 0.9779029^53 < 40 < 128 x 0.9779029^52

    // Sustain 0: decays below 2^-13 and goes idle with the key still held.
    ep.sustain = 0;
    Envelope down = makeEnv(ep);
    // Sustain 0 is never reached by multiplying, so the level keeps shrinking. The tick whose
    // product would be at or below 2^-13 sets level to 0 and goes idle instead.
    down.state = Envelope::kDecay;
    down.level = 128;
    float last = 128;
    while (down.state == Envelope::kDecay) {
        last = down.level;
        down.tick(1);
    }
    EXPECT_EQ(down.state, Envelope::kIdle);
    EXPECT_EQ(down.level, 0.0f);
    EXPECT_GT(last * down.decayFactor, 0.0f);
    EXPECT_LE(last * down.decayFactor, 0.0001220703125f);
    EXPECT_GT(last, 0.0001220703125f);
    down.tick(1);  // idle with the gate held starts a new attack
    EXPECT_EQ(down.state, Envelope::kAttack);

    // Decay 0 with sustain 0: one tick in Sustain at level 0, idle at the next.
    ep.decay = 0;
    Envelope zero = makeEnv(ep);
    zero.state = Envelope::kDecay;
    zero.level = 128;
    // With factor 0 the level lands exactly on sustain 0, which counts as reaching sustain. So the
    // envelope spends one tick in Sustain before going idle.
    zero.tick(1);
    EXPECT_EQ(zero.state, Envelope::kSustain);
    EXPECT_EQ(zero.level, 0.0f);
    zero.tick(1);
    EXPECT_EQ(zero.state, Envelope::kIdle);
}

TEST(EnvelopeSustain, TimeParameterHoldsRisesOrFades) {
    EnvParams ep;
    ep.sustainTime = 64;
    // Sustain time 64 gives factor 1, so the level is held exactly. 127 multiplies by about 1.088
    // per tick, and 0 by about 0.918 per tick.
    Envelope hold = makeEnv(ep);
    hold.state = Envelope::kSustain;
    hold.level = 37.25f;
    for (int i = 0; i < 5000; ++i) hold.tick(1);
    EXPECT_EQ(hold.state, Envelope::kSustain);
    EXPECT_EQ(hold.level, 37.25f);

    ep.sustainTime = 127;
    Envelope rise = makeEnv(ep);
    rise.state = Envelope::kSustain;
    rise.level = 37.25f;
    rise.tick(1);
    EXPECT_EQ(rise.level, 37.25f * rise.sustainFactor);
    for (int i = 0; i < 100; ++i) rise.tick(1);
    EXPECT_EQ(rise.state, Envelope::kSustain);
    // 37.25 * 1.0883^n passes 128 after about 15 ticks. The level is then capped at 128 and the
    // state stays in Sustain.
    EXPECT_EQ(rise.level, 128.0f);

    ep.sustainTime = 0;
    Envelope fade = makeEnv(ep);
    fade.state = Envelope::kSustain;
    fade.level = 37.25f;
    EXPECT_LT(ticksUntilLeaving(fade, Envelope::kSustain, 1), 500);
    EXPECT_EQ(fade.state, Envelope::kIdle);
    // Fading in sustain ends idle at level 0, as the decay run-down does.
    EXPECT_EQ(fade.level, 0.0f);
}

TEST(EnvelopeRelease, ReleasingTheGateAppliesTheFirstReleaseStepAtOnce) {
    // Release 100 is slow enough that leaving any of the three states takes more than 100 ticks.
    for (int32_t from : {Envelope::kAttack, Envelope::kDecay, Envelope::kSustain}) {
        EnvParams ep;
        ep.release = 100;
        ep.sustainTime = 127;
        Envelope e = makeEnv(ep);
        e.state = from;
        e.level = 50;
        e.tick(0);  // no attack, decay or sustain step
        EXPECT_EQ(e.state, Envelope::kRelease) << from;
        EXPECT_EQ(e.level, 50.0f * e.releaseFactor) << from;
        EXPECT_EQ(e.out, e.level) << from;
        const int n = ticksUntilLeaving(e, Envelope::kRelease, 0);
        EXPECT_GT(n, 100) << from;
        EXPECT_EQ(e.state, Envelope::kIdle) << from;
        EXPECT_EQ(e.level, 0.0f) << from;
    }
    EnvParams ep;
    ep.release = 0;
    Envelope instant = makeEnv(ep);
    instant.state = Envelope::kSustain;
    instant.level = 90;
    // Release 0 gives factor 0, so one tick takes the level to 0 and the state to idle.
    instant.tick(0);
    EXPECT_EQ(instant.state, Envelope::kIdle);
    EXPECT_EQ(instant.level, 0.0f);
}

TEST(EnvelopeRelease, GateAgainRestartsAttackFromTheCurrentLevel) {
    Envelope e = makeEnv({});
    e.state = Envelope::kRelease;
    e.level = 30;
    // Raising the gate during release restarts attack from level 30, and the first step of 2
    // applies on the same tick.
    e.tick(1);
    EXPECT_EQ(e.state, Envelope::kAttack);
    EXPECT_EQ(e.level, 32.0f);
}

TEST(EnvelopeIdle, ReleasedGateForcesLevelZero) {
    Envelope e = makeEnv({});
    e.level = 5;
    // Idle with the gate low forces level and out to 0 even though level was 5.
    e.tick(0);
    EXPECT_EQ(e.state, Envelope::kIdle);
    EXPECT_EQ(e.level, 0.0f);
    EXPECT_EQ(e.out, 0.0f);
    // init keeps the level.
    e.level = 7;
    e.state = Envelope::kSustain;
    // init resets the state to Idle but keeps the level.
    e.init();
    EXPECT_EQ(e.state, Envelope::kIdle);
    EXPECT_EQ(e.level, 7.0f);
}

TEST(EnvelopeOutput, AmplifyZeroIsSilentWhileTheStatesRun) {
    EnvParams ep;
    ep.amplify = 0;
    ep.attack = 0;
    ep.sustain = 0;
    ep.decay = 20;
    Envelope e = makeEnv(ep);
    // Attack 0 reaches 128 on the first tick. Sustain 0 then lets decay run on to idle while out
    // stays 0 because amplify is 0.
    e.tick(1);
    EXPECT_EQ(e.state, Envelope::kDecay);
    EXPECT_EQ(e.level, 128.0f);
    int ticks = 1;
    while (e.state != Envelope::kIdle && ticks < 100000) {
        EXPECT_EQ(e.out, 0.0f);
        e.tick(1);
        ++ticks;
    }
    EXPECT_EQ(e.state, Envelope::kIdle);
}

}  // namespace
}  // namespace q3
