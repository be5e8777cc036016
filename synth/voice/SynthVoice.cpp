/*
 * Implements one synthesizer voice. set and setChanged turn a patch row into settings for the
 * oscillators, filters, envelopes, LFOs and distortion. noteOn starts a note, and tick advances
 * the envelopes and LFOs once per control frame, setting the per-sample amplitude slope. render
 * sums the oscillators into a scratch buffer, filters it according to the routing, distorts it,
 * removes DC, and mixes it, ramped and panned, into the channel. tick must run before a frame is
 * rendered, because mixInto walks amp by the ampStep that tick computed.
 */
#include "synth/voice/SynthVoice.h"

#include <cmath>
#include <cstring>

#include "base/Numeric.h"
#include "synth/BuildFeatures.h"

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

// A null previous makes pitchSame false and every changed() true, so every unit is set.
void SynthVoice::set(const float* p, const RateConstants& rc) { setChanged(p, nullptr, rc); }

// Oscillator settings depend on osc.note as well as their own block, so they are redone when the
// note differs from the one at the last set or the transpose bytes differ.
void SynthVoice::setChanged(const float* p, const float* previous, const RateConstants& rc) {
    // Oscillators also depend on the note and the voice transpose.
    const bool pitchSame = previous && note == setNote &&
                           std::memcmp(p + patch::kTranspose, previous + patch::kTranspose, sizeof(float)) == 0;
    // Compares raw bits, so 0.0 against -0.0 counts as a change, and a NaN with identical bits
    // does not.
    const auto changed = [&](int first, int count) {
        return !previous || std::memcmp(p + first, previous + first, sizeof(float) * size_t(count)) != 0;
    };
    setNote = note;
    // The transpose parameter is centred on 64: a value of 76 adds 12 to each oscillator's pitch.
    transpose = p[patch::kTranspose] - 64.0f;
    const float pitch = static_cast<float>(note) + transpose;
    osc1.note = osc2.note = osc3.note = pitch;
    filterRouting = toInt32(p[patch::kFilterRouting]);
    keySyncMode = toInt32(p[patch::kKeySync]);
    // Equal-power panning: panLeft² + panRight² = 1 for x in [0,1], and x = 0.5 gives about 0.7071
    // on each side.
    const float x = p[patch::kPan] * kParamScale;
    panLeft = std::sqrt(1.0f - x);
    panRight = std::sqrt(x);
    // Balance above centre attenuates filter1 and below centre attenuates filter2, by 1/64 per
    // step. d = 32 gives filter1Gain 0.5, and d = -64 gives filter2Gain 0.
    const float d = p[patch::kFilterBalance] - 64.0f;
    if (toInt32(d) >= 0) {
        filter1Gain = 1.0f - d * 0.015625f;
        filter2Gain = 1.0f;
    } else {
        filter1Gain = 1.0f;
        filter2Gain = 1.0f + d * 0.015625f;
    }
    using namespace block;
    // A pitch change resets all three oscillators even when their own blocks are unchanged.
    if (!pitchSame || changed(patch::kOsc1, kOscillatorSize)) osc1.set(p + patch::kOsc1, rc);
    if (!pitchSame || changed(patch::kOsc2, kOscillatorSize)) osc2.set(p + patch::kOsc2, rc);
    if (!pitchSame || changed(patch::kOsc3, kOscillatorSize)) osc3.set(p + patch::kOsc3, rc);
    if (changed(patch::kEnvelope1, kEnvelopeSize)) envelope1.set(p + patch::kEnvelope1);
    if (changed(patch::kEnvelope2, kEnvelopeSize)) envelope2.set(p + patch::kEnvelope2);
    if (changed(patch::kFilter1, kFilterSize)) filter1.set(p + patch::kFilter1, rc);
    if (changed(patch::kFilter2, kFilterSize)) filter2.set(p + patch::kFilter2, rc);
    if (changed(patch::kLfo1, kLfoSize)) lfo1.set(p + patch::kLfo1);
    if (changed(patch::kLfo2, kLfoSize)) lfo2.set(p + patch::kLfo2);
    if (changed(patch::kDistortion, kDistortionSize)) distortion.set(p + patch::kDistortion, rc);
}

void SynthVoice::tick(const RateConstants& rc) {
    envelope1.tick(gate);
    // The second envelope and the LFOs only feed modulation: a player built for its song steps
    // those its modulation never reads not at all.
    if (features::modSource(patch::kSourceEnvelope2)) envelope2.tick(gate);
    if (features::modSource(patch::kSourceLfo1)) lfo1.tick();
    if (features::modSource(patch::kSourceLfo2)) lfo2.tick();
    // Spreads the move from amp to the envelope target over one frame. With amp 0, a target of 0.5
    // and frameSizeInv 1/N, mixInto reaches 0.5 after N samples, up to float rounding.
    ampStep = (envelope1.out * kParamScale - amp) * rc.frameSizeInv;
}

void SynthVoice::renderSources(float* buffer, int n, const StereoFrame* auxBus1, const StereoFrame* auxBus2) {
    // Cleared first so that the three oscillators start from silence.
    std::memset(buffer, 0, sizeof(float) * static_cast<size_t>(n));
    osc1.render(buffer, n, auxBus1, auxBus2);
    osc2.render(buffer, n, auxBus1, auxBus2);
    osc3.render(buffer, n, auxBus1, auxBus2);
}

bool SynthVoice::readsAuxBuses() const {
    // Only the low three mode bits select the source. Modes from kOscModeAux1 upward read the aux
    // buses.
    const auto reads = [](const Oscillator& o) { return (o.mode & 7) >= block::kOscModeAux1; };
    return reads(osc1) || reads(osc2) || reads(osc3);
}

// Each sample uses amp before that sample's step. amp is stored back so the next call continues
// the same ramp.
void SynthVoice::mixInto(StereoFrame* out, const float* signal, int n) {
    float a = amp;
    const float step = ampStep, left = panLeft, right = panRight;
    for (int i = 0; i < n; ++i) {
        const float s = signal[i] * a;
        a = a + step;
        out[i].left += s * left + denormalBias;
        out[i].right += s * right + denormalBias;
    }
    amp = a;
}

void SynthVoice::addPanned(StereoFrame* out, const float* signal, int n) const {
    const float left = panLeft, right = panRight;
    for (int i = 0; i < n; ++i) {
        out[i].left += signal[i] * left + denormalBias;
        out[i].right += signal[i] * right + denormalBias;
    }
}

// Relies on StereoFrame being two floats, left then right, so that 16 bytes hold two consecutive
// frames.
void SynthVoice::addPanned(StereoFrame* out, const SynthVoice* const* voices, const float* const* signals, int count,
                           int n) {
    // Four frames at a time, the voices' shares added in their order: each sample with the same
    // operations as one voice and one frame at a time.
    typedef float F4 __attribute__((vector_size(16)));
    // One L,R,L,R gain vector per voice, which is why count may not exceed 64.
    F4 gains[64];
    for (int k = 0; k < count; ++k) gains[k] = F4{voices[k]->panLeft, voices[k]->panRight, voices[k]->panLeft, voices[k]->panRight};
    int i = 0;
    for (; i + 4 <= n; i += 4) {
        F4 first, second;  // frames i, i + 1 and i + 2, i + 3
        __builtin_memcpy(&first, out + i, sizeof first);
        __builtin_memcpy(&second, out + i + 2, sizeof second);
        for (int k = 0; k < count; ++k) {
            F4 s;
            __builtin_memcpy(&s, signals[k] + i, sizeof s);
            // Shuffling to s0,s0,s1,s1 and multiplying by L,R,L,R gives the left and right of
            // frames i and i+1 in one operation.
            first += __builtin_shufflevector(s, s, 0, 0, 1, 1) * gains[k] + denormalBias;
            second += __builtin_shufflevector(s, s, 2, 2, 3, 3) * gains[k] + denormalBias;
        }
        __builtin_memcpy(out + i, &first, sizeof first);
        __builtin_memcpy(out + i + 2, &second, sizeof second);
    }
    // The last n % 4 frames go through the per-voice method, still in voice order, so their sums
    // match the vector path.
    for (int k = 0; k < count; ++k) voices[k]->addPanned(out + i, signals[k] + i, n - i);
}

void SynthVoice::render(const VoiceBuffers& buffers, int n, const RateConstants& rc) {
    float* buffer1 = buffers.scratch;
    renderSources(buffer1, n, buffers.auxBus1, buffers.auxBus2);
    // Routing 0 uses filter1 alone, routing 2 runs the filters in parallel, and any other value
    // chains filter1 into filter2.
    if (filterRouting == 0) {
        filter1.render(buffer1, buffer1, n);
    } else if (filterRouting == 2) {
        float* buffer2 = buffers.scratch + kMaxFrame;
        // filter2 must read buffer1 before filter1 overwrites it in place. In the other order,
        // filter2 would see filtered input.
        filter2.render(buffer1, buffer2, n);
        filter1.render(buffer1, buffer1, n);
        const float g1 = filter1Gain, g2 = filter2Gain;
        // Blends the parallel outputs by the balance gains. At centre balance, both gains are 1
        // and the outputs are summed.
        for (int i = 0; i < n; ++i) buffer1[i] = buffer1[i] * g1 + buffer2[i] * g2;
    } else {
        filter1.render(buffer1, buffer1, n);
        filter2.render(buffer1, buffer1, n);
    }
    distortion.renderMono(buffer1, buffer1, n);
    dcFilter.renderMono(buffer1, buffer1, n, rc);
    mixInto(buffers.channel, buffer1, n);
}

void SynthVoice::noteOn(int32_t noteNumber, int32_t vel, const RateConstants& rc) {
    // setNote is not updated here, so the next setChanged sees a different note and resets the
    // oscillators.
    note = noteNumber;
    const float pitch = static_cast<float>(note) + transpose;
    osc1.note = osc2.note = osc3.note = pitch;
    velocity = static_cast<float>(vel);
    gate = 1;
    envelope1.state = Envelope::kAttack;
    envelope2.state = Envelope::kAttack;
    // Key-sync 1 only restarts the oscillator phases. Key-sync 2 also reinitialises the units and
    // zeros the envelope levels and amp, for a restart from silence.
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
    // Pitch is recomputed after the new note, and after any init above, using the transpose from
    // the last set.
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
        // Centres the note on 48 and doubles it: 60 gives 24, and 36 gives -24.
        default: return static_cast<float>((note - 48) * 2);  // the note, kSourceNote and above
    }
}

}  // namespace q3
