#pragma once
// The synthesizer state block: 64 voices, 16 channel strips, the master chain, every buffer and
// delay line, the speech synthesizer and the meters. The host owns it; nothing inside allocates.
#include <cstdint>

#include "synth/speech/SpeechSynth.h"
#include "synth/effects/Compressor.h"
#include "base/LittleEndian.h"
#include "base/RateConstants.h"
#include "base/StereoFrame.h"
#include "synth/PatchLayout.h"
#include "synth/SynthChannel.h"
#include "synth/effects/ModDelay.h"
#include "synth/effects/Reverb.h"
#include "synth/voice/DcFilter.h"
#include "synth/voice/SynthVoice.h"

namespace q3 {

inline constexpr int kVoiceCount = 64;
inline constexpr int kChannelCount = 16;
inline constexpr int kSpeechChannel = 15;
inline constexpr uint32_t kDelayLineLength = 32768;
inline constexpr uint32_t kChorusLineLength = 2048;

struct Synth {
    const uint8_t* patchMap;
    int32_t runningStatus;
    uint32_t noteSerial;
    int32_t sampleRate;
    int32_t voiceChannel[kVoiceCount];
    uint32_t voiceSerial[kVoiceCount];
    int32_t channelLastVoice[kChannelCount];
    int32_t pendingFrames;
    ChannelControls channelControls[kChannelCount];
    float voiceParams[kVoiceCount][kVoiceParamCount];
    SynthVoice voices[kVoiceCount];
    float channelParams[kChannelCount][kChannelParamCount];
    SynthChannel channels[kChannelCount];
    float globalParams[kGlobalParamCount];
    Reverb reverb;
    ModDelay delay;
    DcFilter masterDcFilter;
    Compressor masterCompressor;
    float lowCutCoef, lowCutLeft, lowCutRight;
    float highCutCoef, highCutLeft, highCutRight;
    float delayLines[2][kDelayLineLength];
    float chorusLines[kChannelCount][2][kChorusLineLength];
    float voiceScratch[2 * kMaxFrame];
    StereoFrame channelBuffer[kMaxFrame];
    float reverbBus[kMaxFrame];
    float delayBus[kMaxFrame];
    StereoFrame mixBuffer[kMaxFrame];
    StereoFrame auxBus1[kMaxFrame];
    StereoFrame auxBus2[kMaxFrame];
    SpeechSynth speech;
    int32_t meterMode;
    float channelMeters[kChannelCount][2];
    float masterMeter[2];
    // Rate constants of this instance (set by init).
    RateConstants rc;
    // Seeds of the LFOs' sample-and-hold: the free-running counter unless the host fixed a seed.
    int32_t seedIsFixed;
    uint32_t fixedSeed;
    uint32_t seedCounter;

    // Entry points.
    void init(const uint8_t* patchMapPtr, int32_t rate);
    void render(float* dest, int32_t count, float* rightDest, int32_t add);
    void processEvents(const uint8_t* stream);
    void setGlobals(const uint8_t* bytes);
    void setSpeechTexts(const char* const* texts);
    void setMeterMode(int32_t mode) { meterMode = mode; }
    void readChannelMeter(int channel, float* left, float* right) const;
    void readMasterMeter(float* left, float* right) const;
    void countVoices(int32_t out[17]) const;
    void readPrograms(int32_t out[16]) const;
    static int32_t stateSize() { return static_cast<int32_t>(sizeof(Synth)); }
    int32_t frameSize() const { return rc.frameSize; }
    SpeechSynth* speechState() { return &speech; }

    // Fixes the sample-and-hold seeds for reproducible renders; the choice survives init.
    void setFixedSeed(uint32_t seed);
    void useFreeRunningSeed();
    uint32_t nextSeed();

    // Internals shared by the event, voice and render code.
    const uint8_t* channelPatch(int channel) const {
        return patchMap + readU32(patchMap + 4u * channelControls[channel].bytes[0]);
    }
    void updateVoiceParams(int slot);
    void tickChannel(int channel);
    void refreshParams(const uint8_t* patch, int first, int count, float* row, const SynthVoice& source,
                       int channel) const;
    void runControlFrame();
    void renderFrame();
    void meter(const StereoFrame* buffer, int frames, float* values) const;
    void cutFilters(StereoFrame* buffer, int frames);
    void noteOn(int channel, int note, int velocity);
    void noteOff(int channel, int note);
    void controlChange(int channel, int number, int value);
    void programChange(int channel, int program);
};

// Size of the storage a host reserves for one state block.
inline constexpr uint32_t kSynthStorageSize = 3145728;
static_assert(sizeof(Synth) <= kSynthStorageSize, "the state block outgrew its storage");
static_assert(Compressor::kScratchFloats <= 2 * kMaxFrame, "the compressors borrow voiceScratch as their scratch");

}  // namespace q3
