#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "synth/speech/SpeechSynth.h"
#include "tests/synth/speech/SpeechTestSupport.h"

namespace q3 {
namespace {

using speechtest::firstRuns;
using speechtest::makeSpeech;
using speechtest::Spoken;
using speechtest::walk;

FormantSet targetsOf(const SpeechSynth& s, int cur, int other, float t) {
    return computeTargets(s.table.rows[cur], s.table.rows[other], t, s.formantScale, s.angleScale,
                          s.decayScale);
}

bool sameSet(const FormantSet& a, const FormantSet& b) { return std::memcmp(&a, &b, sizeof a) == 0; }

void expectNear(const FormantSet& got, const FormantSet& want, const char* what, int tick) {
    float g[kFormantSetSize], w[kFormantSetSize];
    std::memcpy(g, &got, sizeof g);
    std::memcpy(w, &want, sizeof w);
    for (int j = 0; j < kFormantSetSize; ++j)
        EXPECT_NEAR(g[j], w[j], 2e-6f * std::fabs(w[j]) + 1e-12f) << what << " tick " << tick << " number " << j;
}

TEST(PhonemeSequencer, TextsWalkAsRowsOfTheirLengths) {
    // Speed 3: a phoneme of N frames lasts 3N ticks; the first one after a restart 3(N-1)+1.
    struct Case {
        const char* text;
        std::vector<Spoken> runs;
    };
    const Case cases[] = {
        {"kwIH", {{31, 24}, {32, 3}, {33, 12}, {63, 24}, {25, 18}, {31, 22}}},  // k, w, ih
        {"KWih", {{31, 24}, {32, 3}, {33, 12}, {63, 24}, {25, 18}, {31, 22}}},
        {"4ahm", {{60, 72}, {36, 24}, {60, 70}}},  // 4 x 6 = 24 frames
        {"2ey", {{2, 36}, {25, 36}, {2, 34}}},     // the digit doubles both rows
        {"0ah", {{60, 18}, {60, 16}}},             // 0 is no multiplier
        {"ah", {{60, 18}, {60, 16}}},
        {"dh", {{12, 12}, {51, 3}, {13, 12}, {12, 10}}},   // duration 0 gives one frame
        {"j", {{29, 12}, {30, 9}, {51, 3}, {30, 9}, {29, 10}}},
        {"sil", {{50, 18}, {50, 16}}},
        {"llL", {{35, 24}, {34, 24}, {35, 22}}},
        {"x", {{18, 15}, {18, 13}}},  // unmatched byte: one silence
        {"", {{18, 13}, {18, 13}, {18, 13}}},
        {"3!ah", {{18, 45}, {60, 18}, {18, 43}}},  // digits before a mark: no wait, a long silence
        {"2_ah", {{18, 30}, {60, 18}, {18, 28}}},
        // A digit run at the end restarts the text; nothing past the terminator is read.
        {"ah5\0kk", {{60, 18}, {60, 16}, {60, 16}}},
        {"m12\0kk", {{36, 24}, {36, 22}}},
        {"7\0kk", {{18, 13}, {18, 13}}},
    };
    for (const Case& c : cases) {
        auto s = makeSpeech(c.text);
        int ticks = 0;
        for (const Spoken& r : c.runs) ticks += r.ticks;
        EXPECT_EQ(firstRuns(walk(*s, ticks), c.runs.size()), c.runs) << '"' << c.text << '"';
        EXPECT_FALSE(s->waitNoteOn || s->waitNoteOff) << c.text;
    }
}

TEST(PhonemeSequencer, MarksWaitForTheirOwnEventOnly) {
    struct Case {
        const char* text;
        bool onMark;
    };
    for (const Case& c : {Case{"ah!m", true}, Case{"ah_m", false}}) {
        auto s = makeSpeech(c.text);
        EXPECT_EQ(walk(*s, 100), (std::vector<Spoken>{{60, 18}})) << c.text;
        ASSERT_EQ(c.onMark ? s->waitNoteOn : s->waitNoteOff, 1) << c.text;
        const FormantSet held = s->target;
        // Controllers never release; nor does the other kind of note event.
        for (int number : {4, 5, 64, 120, 121, 123, 127}) s->controlChange(number, 70);
        if (c.onMark) s->noteOff();
        else s->noteOn();
        for (int i = 0; i < 50; ++i) s->tick();
        EXPECT_TRUE(s->waitNoteOn || s->waitNoteOff) << c.text;
        EXPECT_TRUE(sameSet(s->target, held)) << c.text;
        EXPECT_EQ(s->curPhoneme, 60);
        if (c.onMark) s->noteOn();
        else s->noteOff();
        s->controlChange(4, 66);  // back to speed 3
        EXPECT_EQ(firstRuns(walk(*s, 24), 1), (std::vector<Spoken>{{36, 24}})) << c.text;
    }
}

TEST(PhonemeSequencer, ANoteOnBeforeTheMarkIsReadIsLost) {
    auto s = makeSpeech("k!ah");
    for (int i = 0; i < 5; ++i) s->tick();
    s->noteOn();
    // The mark is read only after all rows of k are spoken, then waits.
    EXPECT_EQ(walk(*s, 100), (std::vector<Spoken>{{31, 19}, {32, 3}, {33, 12}}));
    for (int i = 0; i < 100; ++i) s->tick();
    EXPECT_EQ(s->waitNoteOn, 1);
    s->noteOn();
    EXPECT_EQ(firstRuns(walk(*s, 18), 1), (std::vector<Spoken>{{60, 18}}));
}

TEST(PhonemeSequencer, ATextBeginningWithAMarkSpeaksOneSilenceAtEachRestart) {
    auto s = makeSpeech("!ah");
    EXPECT_TRUE(walk(*s, 10).empty());  // the first read waits at once
    EXPECT_EQ(s->waitNoteOn, 1);
    for (int round = 0; round < 3; ++round) {
        s->noteOn();
        EXPECT_EQ(walk(*s, 100), (std::vector<Spoken>{{60, 18}, {18, 13}})) << round;
        EXPECT_EQ(s->waitNoteOn, 1);
    }
}

TEST(PhonemeSequencer, EqualDominanceBlendsLinearly) {
    auto s = makeSpeech("ixih");  // row 25 after row 0, both of dominance 2
    walk(*s, 12);
    ASSERT_EQ(s->curPhoneme, 0);
    for (int k = 0; k < 18; ++k) {
        s->tick();
        ASSERT_EQ(s->curPhoneme, 25);
        const float t = float(17 - k) / 18.0f;
        expectNear(s->target, targetsOf(*s, 25, 0, t), "ih after ix", k);
        if (k < 17) {
            EXPECT_FALSE(sameSet(s->target, targetsOf(*s, 25, 25, 0.0f)));
        }
    }
    EXPECT_TRUE(sameSet(s->target, targetsOf(*s, 25, 25, 0.0f)));  // the last tick is the row itself
}

TEST(PhonemeSequencer, DominanceShapesTheBlend) {
    // r (dominance 10) after ix (2): within 8, so it blends with t^(2/10) and moves late.
    auto s = makeSpeech("ixr");
    walk(*s, 12);
    for (int k = 0; k < 33; ++k) {
        s->tick();
        const float t = std::pow(float(32 - k) / 33.0f, 0.2f);
        expectNear(s->target, targetsOf(*s, 52, 0, t), "r after ix", k);
    }
    // b (26) and l (11) after ix (2): more than 8 apart, every tick is the new row itself.
    struct Case {
        const char* text;
        int row;
        int ticks;
    };
    for (const Case& c : {Case{"ixb", 6, 36}, Case{"ixl", 34, 24}}) {
        auto b = makeSpeech(c.text);
        walk(*b, 12);
        for (int k = 0; k < c.ticks; ++k) {
            b->tick();
            ASSERT_EQ(b->curPhoneme, c.row);
            EXPECT_TRUE(sameSet(b->target, targetsOf(*b, c.row, c.row, 0.0f))) << c.text << " tick " << k;
        }
    }
}

TEST(PhonemeSequencer, ControllerFourSetsTheSpeed) {
    struct Case {
        int value;
        int speed;
    };
    for (const Case& c : {Case{64, 1}, Case{66, 3}, Case{70, 7}, Case{127, 64}, Case{63, 1}}) {
        auto s = makeSpeech("ah");
        s->controlChange(4, c.value);
        EXPECT_EQ(s->speed, c.speed) << c.value;
        EXPECT_EQ(firstRuns(walk(*s, 6 * c.speed), 1), (std::vector<Spoken>{{60, 6 * c.speed}})) << c.value;
    }
}

TEST(PhonemeSequencer, ARaisedSpeedInsideAPhonemeNeverOvershootsTheBlend) {
    auto s = makeSpeech("ixih");
    walk(*s, 13);  // one tick into ih, blending from ix
    s->controlChange(4, 127);
    for (int i = 0; i < 40; ++i) {
        s->tick();
        // Clamped at t = 1: the target stays between the two rows.
        const float f1 = s->target.resonator[1].b;
        const float a = targetsOf(*s, 25, 0, 1.0f).resonator[1].b;
        const float b = targetsOf(*s, 25, 0, 0.0f).resonator[1].b;
        EXPECT_LE(f1, std::fmax(a, b)) << i;
        EXPECT_GE(f1, std::fmin(a, b)) << i;
    }
}

TEST(PhonemeSequencer, ControllerFourSelectsATextAndSilencesAtOnce) {
    auto s = makeSpeech("aa", "m");
    walk(*s, 10);
    s->controlChange(4, 1);
    const FormantSet silence = targetsOf(*s, 18, 18, 0.0f);
    EXPECT_TRUE(sameSet(s->current, silence));
    EXPECT_TRUE(sameSet(s->target, silence));
    // The rest of aa's 45 ticks runs on silence, then the new text starts.
    EXPECT_EQ(walk(*s, 35 + 24), (std::vector<Spoken>{{18, 35}, {36, 24}}));

    // A null text reads as the empty text: silences without end. m has just ended, so the new
    // text is read at the next tick.
    s->controlChange(4, 9);
    EXPECT_EQ(s->textStart[0], '\0');
    EXPECT_EQ(walk(*s, 39), (std::vector<Spoken>{{18, 13}, {18, 13}, {18, 13}}));
}

TEST(PhonemeSequencer, SelectingATextKeepsAPendingWait) {
    auto s = makeSpeech("!ah", "m");
    s->tick();
    ASSERT_EQ(s->waitNoteOn, 1);
    s->controlChange(4, 1);
    for (int i = 0; i < 20; ++i) s->tick();
    EXPECT_EQ(s->waitNoteOn, 1);
    s->noteOn();
    EXPECT_EQ(firstRuns(walk(*s, 24), 1), (std::vector<Spoken>{{36, 24}}));
}

TEST(PhonemeSequencer, ControllerFiveScalesFormantsFromTheNextTick) {
    struct Case {
        int value;
        double scale;
    };
    for (const Case& c : {Case{64, 1.0}, Case{0, std::exp2(-0.5)}, Case{127, std::exp2(63.0 / 128)}}) {
        auto s = makeSpeech("iy");
        s->tick();
        const FormantSet before = s->target;
        s->controlChange(5, c.value);
        EXPECT_NEAR(s->formantScale, c.scale, 1e-6) << c.value;
        EXPECT_TRUE(sameSet(s->target, before));
        s->tick();
        const double r = std::sqrt(-double(s->target.resonator[4].c));
        const double f = std::acos(s->target.resonator[4].b / (2 * r)) * 44100 / (2 * M_PI);
        EXPECT_NEAR(f, 3200 * c.scale, 3200 * c.scale * 1e-3) << c.value;
    }
}

TEST(PhonemeSequencer, OtherControllersChangeNothing) {
    auto s = makeSpeech("ah!m");
    walk(*s, 7);
    auto copy = std::make_unique<SpeechSynth>(*s);
    for (int number : {0, 1, 2, 3, 6, 7, 8, 64, 120, 121, 122, 123, 127})
        for (int value : {0, 63, 64, 127}) s->controlChange(number, value);
    EXPECT_EQ(std::memcmp(copy.get(), s.get(), sizeof(SpeechSynth)), 0);
}

TEST(PhonemeSequencer, MissingTextsReadAsTheEmptyText) {
    auto s = makeSpeech("ah");
    s->setTexts(nullptr);
    EXPECT_EQ(walk(*s, 26), (std::vector<Spoken>{{18, 13}, {18, 13}}));
    const char* list[256] = {nullptr, "ah"};
    s->setTexts(list);
    EXPECT_EQ(s->textStart[0], '\0');
    EXPECT_EQ(s->texts[1], list[1]);
}

TEST(PhonemeSequencer, InitStartsSilentOnTheEmptyText) {
    SpeechSynth s{};
    s.setRates(RateConstants::forRate(kBaseRate));
    s.init();
    EXPECT_EQ(s.speed, 3);
    EXPECT_EQ(s.formantScale, 1.0f);
    EXPECT_EQ(s.slot, 4);
    EXPECT_EQ(s.curPhoneme, 18);
    EXPECT_EQ(s.prevPhoneme, 18);
    EXPECT_TRUE(sameSet(s.current, s.target));
    EXPECT_EQ(walk(s, 13), (std::vector<Spoken>{{18, 13}}));
    EXPECT_TRUE(sameSet(s.target, targetsOf(s, 18, 18, 0.0f)));
}

}  // namespace
}  // namespace q3
