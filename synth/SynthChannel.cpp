/*
 * Sets up, maps the parameters of and runs the parts of one channel strip that run outside the
 * batched stages. init prepares every unit and gives the chorus its caller-owned rings. set turns
 * the patch values into gains, the effect order and each unit's settings. render passes this strip
 * to StripBatch as a batch of one. renderReturns and renderSends are the stages at each end of the
 * strip: aux buses into the channel first, the channel into the effect buses and the mix last.
 */
#include "synth/SynthChannel.h"

#include "base/Numeric.h"
#include "synth/PatchLayout.h"
#include "synth/StripBatch.h"

namespace q3 {

namespace {

void addScaled(StereoFrame* dst, const StereoFrame* src, float gain, int n) {
    for (int i = 0; i < n; ++i) {
        dst[i].left += src[i].left * gain;
        dst[i].right += src[i].right * gain;
    }
}

void addMono(float* dst, const StereoFrame* src, float gain, int n) {
    // Both sides are summed and not halved, so a mono bus receives left plus right times the gain.
    for (int i = 0; i < n; ++i) dst[i] += (src[i].left + src[i].right) * gain;
}

}  // namespace

void SynthChannel::init(float* chorusLeft, float* chorusRight, uint32_t chorusLength, const RateConstants& rc) {
    distortion.init();
    chorus.init(chorusLeft, chorusRight, chorusLength, rc);
    compressor.init(rc);
    boost.init();
    inputDcFilter.init();
    outputDcFilter.init();
}

void SynthChannel::set(const float* p, const RateConstants& rc) {
    using namespace patch::channel;
    aux1Return = p[kAux1Return] * kParamScale;
    aux2Return = p[kAux2Return] * kParamScale;
    aux1Send = p[kAux1Send] * kParamScale * kSixTenths;
    aux2Send = p[kAux2Send] * kParamScale * kSixTenths;
    volume = p[kVolume] * kParamScale * kSixTenths;
    // The reverb and delay sends are scaled by volume, so a volume of 0 silences them as well; the
    // aux sends are not scaled by it.
    reverbSend = p[kReverbSend] * kParamScale * kSixTenths * volume;
    delaySend = p[kDelaySend] * kParamScale * kSixTenths * volume;
    fxOrder = toInt32(p[kEffectOrder]);
    distortion.set(p + kDistortion, rc);
    chorus.set(p + kChorus, rc);
    compressor.set(p + kCompressor, rc);
    boost.set(p[kBassBoost], rc);
}

void SynthChannel::render(StereoFrame* channel, const ChannelBuses& buses, int n, const RateConstants& rc) {
    SynthChannel* const self = this;
    // The address of a local pointer makes a batch of count 1, with no second buffer and no
    // kernels.
    StripBatch::render(&self, &channel, nullptr, 1, buses, n, rc, nullptr, 0);
}

void SynthChannel::renderReturns(StereoFrame* channel, const ChannelBuses& buses, int n) {
    // A zero return skips the pass, so a bus that is never filled costs nothing here.
    if (aux1Return != 0.0f) addScaled(channel, buses.auxBus1, aux1Return, n);
    if (aux2Return != 0.0f) addScaled(channel, buses.auxBus2, aux2Return, n);
}

void SynthChannel::renderSends(const StereoFrame* channel, const ChannelBuses& buses, int n) {
    if (reverbSend != 0.0f) addMono(buses.reverbBus, channel, reverbSend, n);
    if (delaySend != 0.0f) addMono(buses.delayBus, channel, delaySend, n);
    if (aux1Send != 0.0f) addScaled(buses.auxBus1, channel, aux1Send, n);
    if (aux2Send != 0.0f) addScaled(buses.auxBus2, channel, aux2Send, n);
    // The mix is always fed, even at volume 0.
    addScaled(buses.mixBuffer, channel, volume, n);
}

}  // namespace q3
