#include "synth/voice/SynthVoice.h"

#include <cmath>
#include <cstring>

#include "base/Numeric.h"

namespace q3 {

void SynthVoice::init(uint32_t lfoSeed1, uint32_t lfoSeed2) {
    osc1.init(0);
    osc2.init(1);
    osc3.init(2);
    envelope1.init();
    envelope2.init();
    filter1.init();
    filter2.init();
    lfo1.init(lfoSeed1);
    lfo2.init(lfoSeed2);
    distortion.init();
    dcFilter.init();
}

void SynthVoice::set(const float* p, const RateConstants& rc) {
    transpose = p[patch::kTranspose] - 64.0f;
    const float pitch = static_cast<float>(note) + transpose;
    osc1.note = osc2.note = osc3.note = pitch;
    filterRouting = toInt32(p[patch::kFilterRouting]);
    keySyncMode = toInt32(p[patch::kKeySync]);
    const float x = p[patch::kPan] * 0.0078125f;
    panLeft = std::sqrt(1.0f - x);
    panRight = std::sqrt(x);
    const float d = p[patch::kFilterBalance] - 64.0f;
    if (toInt32(d) >= 0) {
        filter1Gain = 1.0f - d * 0.015625f;
        filter2Gain = 1.0f;
    } else {
        filter1Gain = 1.0f;
        filter2Gain = 1.0f + d * 0.015625f;
    }
    osc1.set(p + patch::kOsc1, rc);
    osc2.set(p + patch::kOsc2, rc);
    osc3.set(p + patch::kOsc3, rc);
    envelope1.set(p + patch::kEnvelope1);
    envelope2.set(p + patch::kEnvelope2);
    filter1.set(p + patch::kFilter1, rc);
    filter2.set(p + patch::kFilter2, rc);
    lfo1.set(p + patch::kLfo1);
    lfo2.set(p + patch::kLfo2);
    distortion.set(p + patch::kDistortion, rc);
}

void SynthVoice::tick(const RateConstants& rc) {
    envelope1.tick(gate);
    envelope2.tick(gate);
    lfo1.tick();
    lfo2.tick();
    ampStep = (envelope1.out * 0.0078125f - amp) * rc.frameSizeInv;
}

void SynthVoice::render(const VoiceBuffers& buffers, int n, const RateConstants& rc) {
    float* buffer1 = buffers.scratch;
    std::memset(buffer1, 0, sizeof(float) * static_cast<size_t>(n));
    osc1.render(buffer1, n, buffers.auxBus1, buffers.auxBus2);
    osc2.render(buffer1, n, buffers.auxBus1, buffers.auxBus2);
    osc3.render(buffer1, n, buffers.auxBus1, buffers.auxBus2);
    if (filterRouting == 0) {
        filter1.render(buffer1, buffer1, n);
    } else if (filterRouting == 2) {
        float* buffer2 = buffers.scratch + kMaxFrame;
        filter2.render(buffer1, buffer2, n);
        filter1.render(buffer1, buffer1, n);
        const float g1 = filter1Gain, g2 = filter2Gain;
        for (int i = 0; i < n; ++i) buffer1[i] = buffer1[i] * g1 + buffer2[i] * g2;
    } else {
        filter1.render(buffer1, buffer1, n);
        filter2.render(buffer1, buffer1, n);
    }
    distortion.renderMono(buffer1, buffer1, n);
    dcFilter.renderMono(buffer1, buffer1, n, rc);
    float a = amp;
    const float step = ampStep, left = panLeft, right = panRight;
    StereoFrame* out = buffers.channel;
    for (int i = 0; i < n; ++i) {
        const float s = buffer1[i] * a;
        a = a + step;
        out[i].left += s * left + denormalBias;
        out[i].right += s * right + denormalBias;
    }
    amp = a;
}

void SynthVoice::noteOn(int32_t noteNumber, int32_t vel, const RateConstants& rc) {
    note = noteNumber;
    const float pitch = static_cast<float>(note) + transpose;
    osc1.note = osc2.note = osc3.note = pitch;
    velocity = static_cast<float>(vel);
    gate = 1;
    envelope1.state = Envelope::Attack;
    envelope2.state = Envelope::Attack;
    if (keySyncMode != 0) osc1.phase = osc2.phase = osc3.phase = 0;
    if (keySyncMode == 2) {
        envelope1.level = envelope2.level = 0.0f;
        amp = 0.0f;
        osc1.init(0);
        osc2.init(1);
        osc3.init(2);
        filter1.init();
        filter2.init();
        distortion.init();
    }
    osc1.updatePitch(rc);
    osc2.updatePitch(rc);
    osc3.updatePitch(rc);
    lfo1.keySync();
    lfo2.keySync();
    dcFilter.init();
}

float SynthVoice::modSource(int source, const ChannelControls& controls) const {
    switch (source) {
        case patch::kSourceVelocity: return velocity;
        case 1: case 2: case 3: case 4: case 5: case 6: case 7:  // controllers
            return static_cast<float>(controls.bytes[source]);
        case patch::kSourceEnvelope1: return envelope1.out;
        case patch::kSourceEnvelope2: return envelope2.out;
        case patch::kSourceLfo1: return lfo1.out;
        case patch::kSourceLfo2: return lfo2.out;
        default: return static_cast<float>((note - 48) * 2);  // the note, kSourceNote and above
    }
}

}  // namespace q3
