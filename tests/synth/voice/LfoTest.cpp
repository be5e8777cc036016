/*
 * Tests for an LFO run by a 32-bit phase that advances by rate each tick and wraps at 2^32. Each
 * tick computes out from the phase before advancing it. set turns seven parameters into rate,
 * startPhase and the wave settings and leaves phase, prevPhase, randomSeed and out alone.
 * init(seed) resets the phase and seeds the sample-and-hold generator. keySync moves the phase to
 * startPhase only when key sync is on. Mode 4 draws a new random value on the tick after a key
 * sync and when the phase wraps.
 */
#include "synth/voice/Lfo.h"

#include <gtest/gtest.h>

#include <cmath>

#include "base/Numeric.h"

namespace q3 {
namespace {

// The top value the saw reaches at phase 0xFFFFFFFF, which the square's high half and the
// triangle's peak also take.
constexpr float kTop = 1.0f - 1.0f / 8388608.0f;

struct LfoParams {
    // Rate 128 gives a four-tick cycle, and amplify 128 is full output.
    float mode = 0, keySync = 0, envMode = 0, rate = 128, phase = 0, polarity = 0, amplify = 128;
};

Lfo makeLfo(const LfoParams& lp, uint32_t seed = 1) {
    Lfo l{};
    l.init(seed);
    const float p[7] = {lp.mode, lp.keySync, lp.envMode, lp.rate, lp.phase, lp.polarity, lp.amplify};
    l.set(p);
    return l;
}

TEST(LfoRate, StepAndCycleLength) {
    struct Case { float rate; uint32_t step; int frames; };
    // The steps fit 2^(20 + 5p/64), and the cycle length is 2^32/step: 4096, 128 and 4 ticks.
    const Case cases[] = {{0, 1u << 20, 4096}, {64, 1u << 25, 128}, {128, 1u << 30, 4}};
    for (const auto& c : cases) {
        LfoParams lp;
        lp.rate = c.rate;
        Lfo l = makeLfo(lp);
        EXPECT_EQ(l.rate, c.step) << c.rate;
        int frames = 0;
        do l.tick(), ++frames; while (l.phase != 0 && frames < 100000);
        EXPECT_EQ(frames, c.frames) << c.rate;
    }
}

// With rate 128 the four ticks of a cycle show the wave at 0, 1/4, 1/2 and 3/4.
TEST(LfoWave, ShapesOverOneCycle) {
    struct Case { float mode; float v[4]; float tol; };
    const Case cases[] = {
        {0, {0.0f, 0.25f, 0.5f, 0.75f}, 0},       // saw
        {1, {0.0f, 0.5f, kTop, 0.5f}, 2e-7f},     // triangle
        {2, {0.0f, 0.0f, kTop, kTop}, 0},         // square: low half first
        {3, {0.5f, 1.0f, 0.5f, 0.0f}, 4e-6f},     // sine
        {5, {0.0f, 0.25f, 0.5f, 0.75f}, 0},       // 5 to 7 are saws
        {7, {0.0f, 0.25f, 0.5f, 0.75f}, 0},
        {8, {0.0f, 0.25f, 0.5f, 0.75f}, 0},       // low three bits only
        {10, {0.0f, 0.0f, kTop, kTop}, 0},
        {128, {0.0f, 0.25f, 0.5f, 0.75f}, 0},
    };
    for (const auto& c : cases) {
        LfoParams lp;
        lp.mode = c.mode;
        // out is the wave times amplify, so amplify 1 shows the bare wave.
        lp.amplify = 1;
        Lfo l = makeLfo(lp);
        for (int k = 0; k < 8; ++k) {
            l.tick();
            EXPECT_NEAR(l.out, c.v[k % 4], c.tol) << "mode " << c.mode << " tick " << k;
        }
    }
}

TEST(LfoPolarity, RangesOfTheThreePolarities) {
    struct Case { float polarity; float atStart, atEnd; };
    // Polarity 1 negates the wave, and 2 subtracts half of amplify (127/2 = 63.5).
    const Case cases[] = {
        {0, 0.0f, kTop * 127.0f},
        {1, 0.0f, -kTop * 127.0f},
        {2, -63.5f, kTop * 127.0f - 63.5f},
        {3, 0.0f, kTop * 127.0f},  // anything else is positive
        {128, 0.0f, kTop * 127.0f},
    };
    for (const auto& c : cases) {
        LfoParams lp;
        lp.polarity = c.polarity;
        lp.amplify = 127;
        Lfo l = makeLfo(lp);
        l.tick();
        EXPECT_EQ(l.out, c.atStart) << c.polarity;
        // Ticking at phase 0xFFFFFFFF shows the end of the cycle before the phase wraps.
        l.phase = 0xFFFFFFFFu;
        l.tick();
        EXPECT_EQ(l.out, c.atEnd) << c.polarity;
    }
    // The bipolar range stops just short of +63.5 while reaching -63.5, so it is not quite
    // symmetric.
    EXPECT_LT(kTop * 127.0f - 63.5f, 63.5f);
}

TEST(LfoKeySync, StartPhaseAppliesOnlyWhenEnabled) {
    LfoParams lp;
    lp.phase = 64;
    lp.keySync = 1;
    lp.amplify = 1;
    Lfo saw = makeLfo(lp);
    // Phase 64 maps to half the cycle: p * 2^25 gives 0x80000000. 128 wraps to 0 and 32 gives
    // 0x40000000.
    EXPECT_EQ(saw.startPhase, 0x80000000u);
    saw.tick();
    saw.keySync();
    saw.tick();
    EXPECT_EQ(saw.out, 0.5f);

    lp.mode = 2;
    Lfo square = makeLfo(lp);
    square.keySync();
    square.tick();
    EXPECT_EQ(square.out, kTop);

    lp.keySync = 0;
    Lfo free = makeLfo(lp);
    free.tick();
    free.keySync();
    // With key sync off, keySync leaves the phase where one tick of 2^30 put it.
    EXPECT_EQ(free.phase, 1u << 30);

    lp.phase = 128;  // wraps to the cycle start
    EXPECT_EQ(makeLfo(lp).startPhase, 0u);
    lp.phase = 32;
    EXPECT_EQ(makeLfo(lp).startPhase, 0x40000000u);
}

TEST(LfoEnvelopeMode, HoldsTheEndOfTheFirstCycle) {
    struct Case { float mode; float end; float tol; };
    const Case cases[] = {{0, kTop, 0}, {1, 0.0f, 0}, {2, kTop, 0}, {3, 0.5f, 1e-5f}};
    for (const auto& c : cases) {
        LfoParams lp;
        lp.mode = c.mode;
        lp.envMode = 1;
        lp.keySync = 1;
        lp.phase = 64;
        lp.rate = 64;
        lp.amplify = 1;
        Lfo l = makeLfo(lp);
        l.keySync();
        // From a start at half the cycle, 64 steps of 2^25 reach the end.
        for (int i = 0; i < 64; ++i) l.tick();  // half a cycle from the start phase
        // In envelope mode the phase stops at 0xFFFFFFFF instead of wrapping, and out holds the
        // wave's end value.
        EXPECT_EQ(l.phase, 0xFFFFFFFFu) << c.mode;
        for (int i = 0; i < 500; ++i) {
            l.tick();
            ASSERT_NEAR(l.out, c.end, c.tol) << c.mode;
        }
        l.keySync();
        l.tick();
        // keySync restarts the cycle, and one tick then adds one step.
        EXPECT_EQ(l.phase, 0x80000000u + (1u << 25)) << c.mode;
    }
}

TEST(LfoSampleHold, DrawsAtKeySyncAndOncePerCycle) {
    const uint32_t seed = 0x2468ACE1u;
    LfoParams lp;
    lp.mode = 4;
    lp.keySync = 1;
    lp.amplify = 1;
    Lfo l = makeLfo(lp, seed);
    uint32_t s = seed;
    for (int note = 0; note < 3; ++note) {
        l.keySync();
        // With key sync on, each note's value is held for the 4-tick cycle, and the tick after the
        // wrap draws the next value.
        s = lcgStep(s);  // a new value on the first tick after every note on
        for (int k = 0; k < 4; ++k) {
            l.tick();
            EXPECT_EQ(l.out, phaseToUnit(s)) << note << " " << k;
        }
        l.tick();  // the cycle wrapped
        s = lcgStep(s);
        EXPECT_EQ(l.out, phaseToUnit(s)) << note;
    }

    // Without key sync: the first value is the seed itself; draws only at wraps.
    lp.keySync = 0;
    Lfo free = makeLfo(lp, seed);
    // With key sync off, keySync is ignored. The seed itself is shown until the phase wraps on the
    // fifth tick.
    free.keySync();
    free.tick();
    EXPECT_EQ(free.out, phaseToUnit(seed));
    free.keySync();
    for (int k = 0; k < 3; ++k) free.tick();
    EXPECT_EQ(free.out, phaseToUnit(seed));
    free.tick();
    EXPECT_EQ(free.out, phaseToUnit(lcgStep(seed)));

    // The same seed repeats the sequence; another seed gives another.
    Lfo a = makeLfo(lp, 11), b = makeLfo(lp, 11), c = makeLfo(lp, 0x8000000Bu);
    int differ = 0;
    for (int k = 0; k < 40; ++k) {
        a.tick(), b.tick(), c.tick();
        EXPECT_EQ(a.out, b.out);
        differ += a.out != c.out;
    }
    EXPECT_EQ(differ, 40);
}

TEST(LfoSampleHold, EnvelopeModeKeepsTheLastDrawnValue) {
    LfoParams lp;
    lp.mode = 4;
    lp.envMode = 1;
    lp.keySync = 1;
    lp.amplify = 1;
    Lfo l = makeLfo(lp, 99);
    l.keySync();
    for (int k = 0; k < 4; ++k) l.tick();
    const float drawn = phaseToUnit(lcgStep(99));
    // The draw made at key sync stays in place once envelope mode has stopped the phase.
    EXPECT_EQ(l.out, drawn);
    for (int k = 0; k < 100; ++k) {
        l.tick();
        ASSERT_EQ(l.out, drawn);
    }
}

TEST(LfoLifecycle, InitAndSetTouchOnlyTheirFields) {
    LfoParams lp;
    lp.mode = 4;
    Lfo l = makeLfo(lp, 5);
    l.tick();
    l.tick();
    const Lfo before = l;
    LfoParams other;
    other.rate = 0;
    other.amplify = 3;
    const float p[7] = {other.mode, other.keySync, other.envMode, other.rate, other.phase, other.polarity, other.amplify};
    // set must leave the running fields exactly as they were.
    l.set(p);
    EXPECT_EQ(l.phase, before.phase);
    EXPECT_EQ(l.prevPhase, before.prevPhase);
    EXPECT_EQ(l.randomSeed, before.randomSeed);
    EXPECT_EQ(l.out, before.out);
    l.init(77);
    EXPECT_EQ(l.phase, 0u);
    EXPECT_EQ(l.prevPhase, 0u);
    EXPECT_EQ(l.randomSeed, 77u);
    // init also resets rate to 2^20, the rate-0 step, so settings from set do not survive init
    // here.
    EXPECT_EQ(l.rate, 1u << 20);
}

}  // namespace
}  // namespace q3
