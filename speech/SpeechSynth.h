#pragma once
// Formant speech synthesizer bound to channel 15.
// Placeholder until speech lands.
#include <cstdint>

namespace q3 {

struct SpeechSynth {
    const char* const* texts = nullptr;

    void init() {}
    void setSampleRate(int32_t) {}
    void setTexts(const char* const* t) { texts = t; }
    void noteOn() {}
    void noteOff() {}
    void controlChange(int32_t, int32_t) {}
};

}  // namespace q3
