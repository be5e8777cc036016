#pragma once
// Channel strip: aux returns, DC filters, compressor, bass boost, distortion and chorus over the
// sum of a channel's voices, then the sends to the reverb, delay and aux buses and the master mix.
#include <cstdint>

#include "synth/effects/Compressor.h"
#include "base/RateConstants.h"
#include "base/StereoFrame.h"
#include "synth/effects/BassBoost.h"
#include "synth/effects/ModDelay.h"
#include "synth/voice/DcFilter.h"
#include "synth/voice/Distortion.h"

namespace q3 {

// The shared buffers of one control frame that a strip reads and feeds.
struct ChannelBuses {
    float* reverbBus;
    float* delayBus;
    StereoFrame* auxBus1;
    StereoFrame* auxBus2;
    StereoFrame* mixBuffer;
    float* scratch;  // the voices' work space, borrowed by the compressor
};

struct SynthChannel {
    float volume;
    float reverbSend;
    float delaySend;
    float aux1Send;
    float aux2Send;
    float aux1Return;
    float aux2Return;
    int32_t fxOrder;
    DcFilter inputDcFilter;
    BassBoost boost;
    Distortion distortion;  // stereo form
    DcFilter outputDcFilter;
    ModDelay chorus;  // its lines are given by the synthesizer before init
    Compressor compressor;

    // The chorus's rings of `chorusLength` floats are the owner's.
    void init(float* chorusLeft, float* chorusRight, uint32_t chorusLength, const RateConstants& rc);
    void set(const float* p, const RateConstants& rc);
    // The strip alone over n frames of its channel's signal, in place (StripBatch gives the order).
    void render(StereoFrame* channel, const ChannelBuses& buses, int n, const RateConstants& rc);

    // The stages of a strip that are not a recursion of one of its units (StripBatch runs those,
    // side by side where it can): the aux returns; the chorus where it follows the bass boost (the
    // distortion after it runs in the batch); what follows the output DC filter; the sends and the mix.
    bool returnsAuxBuses() const { return aux1Return != 0.0f || aux2Return != 0.0f; }
    void renderReturns(StereoFrame* channel, const ChannelBuses& buses, int n);
    // With effect order 0 the chorus follows the output DC filter, with 1 it precedes the distortion.
    void renderChorusFirst(StereoFrame* channel, int n) {
        if (fxOrder != 0) chorus.renderChannel(channel, n);
    }
    void renderTail(StereoFrame* channel, int n) {
        if (fxOrder == 0) chorus.renderChannel(channel, n);
    }
    void renderSends(const StereoFrame* channel, const ChannelBuses& buses, int n);
};

}  // namespace q3
