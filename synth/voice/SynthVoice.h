#pragma once
// One synthesizer voice: three oscillators into a work buffer, two filters, distortion, a DC
// filter, an amplitude ramped per sample from the first envelope, and equal-power panning.
#include <cstdint>

#include "base/RateConstants.h"
#include "base/StereoFrame.h"
#include "synth/PatchLayout.h"
#include "synth/voice/DcFilter.h"
#include "synth/voice/Distortion.h"
#include "synth/voice/Envelope.h"
#include "synth/voice/Filter.h"
#include "synth/voice/Lfo.h"
#include "synth/voice/Oscillator.h"

namespace q3 {


// The buffers a voice reads and writes while it renders.
struct VoiceBuffers {
    StereoFrame* channel;        // the voices' sum, added into
    float* scratch;              // two work buffers of kMaxFrame floats
    const StereoFrame* auxBus1;  // read by oscillator modes 6 and 7
    const StereoFrame* auxBus2;
};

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
    int32_t setNote;  // the note of the last set
    Oscillator osc1, osc2, osc3;
    Filter filter1, filter2;
    Envelope envelope1, envelope2;
    Lfo lfo1, lfo2;
    Distortion distortion;
    DcFilter dcFilter;

    // Initialises the units; note, gate, amp and the envelope levels keep their values.
    void init(uint32_t lfoSeed1, uint32_t lfoSeed2);
    void set(const float* p, const RateConstants& rc);
    // The same result as set, skipping the units whose parameters equal `previous` (the row of the
    // last set, for the same note); every unit's set is a pure function of its parameters.
    void setChanged(const float* p, const float* previous, const RateConstants& rc);
    void tick(const RateConstants& rc);
    // Renders n samples and adds them into the channel buffer.
    void render(const VoiceBuffers& buffers, int n, const RateConstants& rc);
    // The parts of render, for voices rendered side by side: the oscillators into a cleared work
    // buffer, and the amplitude ramp and panning of the finished signal into the channel buffer.
    void renderSources(float* buffer, int n, const StereoFrame* auxBus1, const StereoFrame* auxBus2);
    void mixInto(StereoFrame* channel, const float* signal, int n);
    // Pans a signal that already carries the amplitude ramp into the channel buffer.
    void addPanned(StereoFrame* channel, const float* signal, int n) const;
    // addPanned of `count` voices (at most 64) with their signals, in that order, in one pass over
    // the channel buffer; the same bits as one call per voice.
    static void addPanned(StereoFrame* channel, const SynthVoice* const* voices, const float* const* signals,
                          int count, int n);
    // An oscillator reads an aux bus (modes 6 and 7): the voice needs its channel's turn.
    bool readsAuxBuses() const;
    void noteOn(int32_t noteNumber, int32_t vel, const RateConstants& rc);
    void noteOff() { gate = 0; }
    bool envelope1Idle() const { return envelope1.state == Envelope::kIdle; }
    // Value of a modulation source read from this voice and its channel's controllers.
    float modSource(int source, const ChannelControls& controls) const;
};

}  // namespace q3
