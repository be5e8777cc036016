#include "synth/voice/SynthVoice.h"

#include <cmath>
#include <cstring>

#include "synth/Synth.h"
#include "synth/voice/Numeric.h"

namespace q3 {

void SynthVoice::init() {}

void SynthVoice::set(const float* p, const RateConstants&) {
    transpose = p[1] - 64.0f;
    filterRouting = toInt32(p[26]);
    keySyncMode = toInt32(p[58]);
    const float x = p[0] * 0.0078125f;
    panLeft = std::sqrt(1.0f - x);
    panRight = std::sqrt(x);
    const float d = p[27] - 64.0f;
    if (toInt32(d) >= 0) {
        filter1Gain = 1.0f - d * 0.015625f;
        filter2Gain = 1.0f;
    } else {
        filter1Gain = 1.0f;
        filter2Gain = 1.0f + d * 0.015625f;
    }
}

void SynthVoice::tick(const RateConstants& rc) {
    ampStep = (envelope1Out * 0.0078125f - amp) * rc.frameSizeInv;
}

void SynthVoice::render(StereoFrame* channelBuffer, float* scratch, int n) {
    float* buffer1 = scratch;
    std::memset(buffer1, 0, sizeof(float) * static_cast<size_t>(n));
    float a = amp;
    const float step = ampStep, left = panLeft, right = panRight;
    for (int i = 0; i < n; ++i) {
        const float s = buffer1[i] * a;
        a = a + step;
        channelBuffer[i].left += s * left + denormalBias;
        channelBuffer[i].right += s * right + denormalBias;
    }
    amp = a;
}

void SynthVoice::noteOn(int32_t noteNumber, int32_t vel) {
    note = noteNumber;
    velocity = static_cast<float>(vel);
    gate = 1;
    envelope1Active = 1;
}

float SynthVoice::modSource(int source, const ChannelControls& controls) const {
    if (source == 0) return velocity;
    if (source <= 7) return static_cast<float>(controls.bytes[source]);
    if (source == 8) return envelope1Out;
    if (source <= 11) return 0.0f;
    return static_cast<float>((note - 48) * 2);
}

}  // namespace q3
