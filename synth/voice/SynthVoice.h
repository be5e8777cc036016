#pragma once
// One synthesizer voice: three oscillators, two filters, distortion, envelopes and LFOs.
// Placeholder until the voice lands: it holds the note state event processing needs.
#include <cstdint>

namespace q3 {

struct SynthVoice {
    int32_t note = 0;
    int32_t velocity = 0;
    int32_t gate = 0;
    bool idle = true;

    void init() { note = 0; velocity = 0; gate = 0; idle = true; }
    void noteOn(int32_t n, int32_t v) { note = n; velocity = v; gate = 1; idle = false; }
    void noteOff() { gate = 0; idle = true; }
};

}  // namespace q3
