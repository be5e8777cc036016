#pragma once
// Formant speech synthesizer bound to channel 15: walks a phonetic text in step with the channel's
// notes and filters the channel's voices through a ramped bank of formant resonators.
#include <cstdint>

#include "synth/speech/FormantResonator.h"
#include "synth/speech/FormantSet.h"
#include "synth/speech/PhonemeMap.h"
#include "synth/speech/PhonemeTable.h"
#include "base/Numeric.h"
#include "base/RateConstants.h"
#include "base/StereoFrame.h"

namespace q3 {

inline constexpr int kSpeechTexts = 64;

// One draw of the noise generator that the aspiration and frication sources share: the top 23 bits
// of the seed as a uniform value in [-1, 1), smoothed by a one-pole low-pass.
inline float speechNoise(uint32_t& seed, float& state) {
    seed = lcgStep(seed);
    const float u = static_cast<float>(seed >> 9) * 0x1p-22f - 1.0f;
    state = u + 0.75f * state;
    return 0.25f * state;
}

// Plain record inside the synthesizer's state block, which is zeroed before init.
struct SpeechSynth {
    // Formant voice.
    FormantSet current;  // in use; ramped per sample toward target
    FormantSet target;   // set by tick (and reset)
    FormantResonator resonators[kFormantResonators];  // resonator k runs on current.resonator[k]
    float prevInput;     // previous voiced-branch sample, for the first difference

    // Text walk.
    const char* texts[kSpeechTexts];  // null stands for the empty text
    float formantScale;
    int32_t speed;        // ticks per phoneme frame
    uint32_t noiseSeed;
    float noiseState;
    int32_t tickCount;    // ticks left in the current phoneme frame
    int32_t slot;         // index into the current entry's rows; only compared, may pass 3
    int32_t framesLeft;   // phoneme frames left after the current one
    int32_t entry;        // current phoneme map entry
    int32_t durationMul;  // digit prefix of the current entry
    float step;           // 1 / (frames x speed) of the current phoneme
    const char* textStart;
    const char* textPos;
    int32_t prevPhoneme;
    int32_t curPhoneme;
    int32_t waitNoteOn;
    int32_t waitNoteOff;

    // Output stage: two high-passes and a fixed resonator that lifts the top of the spectrum.
    float hpState1;
    float hpState2;
    FormantResonator outResonator;  // runs on outCoefs

    // The rate constants the resonators need (RateConstants) and the decoded phoneme table.
    float angleScale;  // 2 pi / rate
    float decayScale;  // -pi / rate
    ResonatorCoefs outCoefs;
    PhonemeTable table;

    // Takes the resonators' scales of the synthesizer's rate; runs before init.
    void setRates(const RateConstants& rc);
    // Decodes the table, silences the voice and starts the walk on text 0 (or the empty text).
    void init();
    // Silences the voice and restarts the current entry's walk; keeps the text, waits and settings.
    void reset();
    // Takes the first 64 pointers of the table (a null table reads as all empty texts) and points
    // the walk at the first of them.
    void setTexts(const char* const* list);
    void noteOn() { waitNoteOn = 0; }
    void noteOff() { waitNoteOff = 0; }
    // Controller 4: below 63 selects a text, from 63 on sets the speed; 5 sets the formant scale.
    void controlChange(int32_t number, int32_t value);
    // Once per synthesizer frame: advances the walk by one tick and recomputes target.
    void tick();
    // The walk part of tick alone (target untouched); false when the walk waits or stopped.
    bool walk();
    // The walk stands still until a note-on or note-off (or has no text): ticks change nothing.
    bool waiting() const { return waitNoteOff || waitNoteOn || textPos == nullptr; }
    // Filters count frames in place: the left sample is the excitation, the result goes to both.
    void render(StereoFrame* frames, int32_t count);

private:
    // Reads the text at textPos; false when a wait mark stopped the walk.
    bool readText();
    // Parses a digit prefix and a name; false when the digits run up to the end of the text.
    bool parseEntry();
    void startPhoneme();
};

}  // namespace q3
