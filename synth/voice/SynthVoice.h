#pragma once
// One synthesizer voice: three oscillators into a work buffer, two filters, distortion, a DC
// filter, an amplitude ramped per sample from the first envelope, and equal-power panning.
#include <cstdint>

#include "synth/RateConstants.h"
#include "synth/StereoFrame.h"

namespace q3 {

struct ChannelControls;

struct SynthVoice {
    int32_t note;
    float velocity;
    int32_t gate;
    float amp;
    float ampStep;
    float transpose;
    int32_t filterRouting;
    float panLeft;
    float panRight;
    float filter1Gain;
    float filter2Gain;
    int32_t keySyncMode;
    // Placeholder for the amplitude envelope until the units land.
    float envelope1Out;
    int32_t envelope1Active;

    void init();
    void set(const float* p, const RateConstants& rc);
    void tick(const RateConstants& rc);
    // Renders n samples and adds them into the channel buffer; scratch holds two 280-float buffers.
    void render(StereoFrame* channelBuffer, float* scratch, int n);
    void noteOn(int32_t noteNumber, int32_t vel);
    void noteOff() { gate = 0; }
    bool envelope1Idle() const { return !envelope1Active; }
    // Value of a modulation source read from this voice and its channel's controllers.
    float modSource(int source, const ChannelControls& controls) const;
};

}  // namespace q3
