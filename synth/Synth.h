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
#include "synth/StripBatch.h"
#include "synth/SynthChannel.h"
#include "synth/effects/ModDelay.h"
#include "synth/effects/Reverb.h"
#include "synth/voice/DcFilter.h"
#include "synth/LaneKernels.h"
#include "synth/voice/SynthVoice.h"

namespace q3 {

inline constexpr int kVoiceCount = 64;
inline constexpr int kChannelCount = 16;
inline constexpr int kSpeechChannel = 15;
// The delay lines' lengths at kBaseRate; their rings hold as many seconds at the highest rate.
inline constexpr uint32_t kDelayLineLength = 32768;
inline constexpr uint32_t kChorusLineLength = 2048;
inline constexpr uint32_t kDelayRingLength = ModDelay::ringLength(kDelayLineLength, kMaxRate);
inline constexpr uint32_t kChorusRingLength = ModDelay::ringLength(kChorusLineLength, kMaxRate);

// Note-ons that found no voice of their own, per channel, since init: the tools read them to show
// where a song runs out of voices. Builds that define Q3_NO_VOICE_SHORTAGE (the size-built
// players) leave the counting out; the counts do not change what the synthesizer plays.
struct VoiceShortage {
    uint32_t stolenHeld[kChannelCount];       // sounding notes of the channel cut by a note-on
    uint32_t stolenReleasing[kChannelCount];  // its release tails cut by a note-on, above -40 dB
    uint32_t dropped[kChannelCount];          // the channel's note-ons that found no voice at all
};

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
    int32_t voiceParamsSet[kVoiceCount];  // the voice's units were set from its row
    int32_t channelParamsSet[kChannelCount];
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
    float delayLines[2][kDelayRingLength];
    float chorusLines[kChannelCount][2][kChorusRingLength];
    float voiceScratch[2 * kMaxFrame];
    // Each voice's two work buffers when voices render side by side.
    float voiceWork[kVoiceCount][2][kMaxFrame];
    StereoFrame channelBuffer[kMaxFrame];
    // Each channel's buffer when strips render side by side.
    StereoFrame channelBuffers[kChannelCount][kMaxFrame];
    float reverbBus[kMaxFrame];
    float delayBus[kMaxFrame];
    StereoFrame mixBuffer[kMaxFrame];
    StereoFrame auxBus1[kMaxFrame];
    StereoFrame auxBus2[kMaxFrame];
    SpeechSynth speech;
    int32_t meterMode;  // 0 after init: peak hold; any other value: mean square of the frame
    float channelMeters[kChannelCount][2];
    float masterMeter[2];
    // Rate constants of this instance (set by init).
    RateConstants rc;
    // Seeds of the LFOs' sample-and-hold: the free-running counter unless the host fixed a seed.
    int32_t seedIsFixed;
    uint32_t fixedSeed;
    uint32_t seedCounter;
    // How voices render (kept by init): side by side in the best lanes the processor has, in the
    // baseline lanes, or one at a time (the scalar reference). Null kernels: one at a time.
    enum VoicePath : int32_t { kBestLanes = 0, kBaselineLanes = 1, kScalarVoices = 2 };

    // Notes that found no free voice of their own, per channel: counted for the tools, never read
    // by the render.
    VoiceShortage shortage;

private:
    int32_t voicePath;
    const LaneKernels* laneKernels;

public:

    // Entry points.
    void init(const uint8_t* patchMapPtr, int32_t rate);
    void render(float* dest, int32_t count, float* rightDest, int32_t add);
    void processEvents(const uint8_t* stream);
    void setGlobals(const uint8_t* bytes);
    void setSpeechTexts(const char* const* texts);
    // The master meter, left and right (peak hold in the default meter mode 0).
    void readMasterMeter(float* left, float* right) const;
    // Entries 0..15: the allocated voices of each channel (releasing ones included); 16: all.
    static constexpr int kAllVoicesEntry = kChannelCount;
    static constexpr int kVoiceCountEntries = kChannelCount + 1;
    void countVoices(int32_t out[kVoiceCountEntries]) const;
    int32_t frameSize() const { return rc.frameSize; }

    // Fixes the sample-and-hold seeds for reproducible renders; the choice survives init.
    void setFixedSeed(uint32_t seed);
    void useFreeRunningSeed();
    uint32_t nextSeed();
    // Chooses how voices render; every choice gives the same samples.
    void setVoicePath(VoicePath path);
    // Voices and strips side by side in the given lane table (the tests compare each table with
    // the scalar reference); kept until the next setVoicePath or init. No effect in the builds
    // that render one voice at a time.
    void useLaneKernels(const LaneKernels& kernels);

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
    void renderVoiceBatch(const int* slots, int count, int frames);
    void renderChannelsOneByOne(int frames);
    void renderChannelsSideBySide(int frames);
    bool channelPlays(int channel) const;
    void meter(const StereoFrame* buffer, int frames, float* values) const {
        StripBatch::meter(buffer, frames, values, meterMode);
    }
    void cutFilters(StereoFrame* buffer, int frames);
    void noteOn(int channel, int note, int velocity);
    void noteOff(int channel, int note);
    void controlChange(int channel, int number, int value);
    void programChange(int channel, int program);
};

// Size of the storage a host reserves for one state block.
inline constexpr uint32_t kSynthStorageSize = 7340032;
static_assert(sizeof(Synth) <= kSynthStorageSize, "the state block outgrew its storage");
static_assert(Compressor::kScratchFloats <= 2 * kMaxFrame, "the compressors borrow voiceScratch as their scratch");

}  // namespace q3
