#pragma once
// Where every parameter lies in a patch and in the globals block, the modulation entry format and
// its sources. The synthesizer, the image validator and the patch codec all read positions from here.
#include <cstdint>

namespace q3 {

// Unit blocks, shared by the voice, the channel strip and the master chain; offsets within a block.
namespace block {
inline constexpr int kOscillatorSize = 6;  // mode, ring modulation, transpose, detune, color, level
inline constexpr int kOscMode = 0, kOscRingMod = 1, kOscTranspose = 2, kOscDetune = 3, kOscColor = 4, kOscLevel = 5;
// Oscillator modes (the low three bits count): 0 off, 1 morph, 2 pulse, 3 sine, 4 noise, 5 FM
// sine, 6 and 7 the aux buses 1 and 2.
inline constexpr int kOscModeNoise = 4, kOscModeAux1 = 6, kOscModeAux2 = 7;
inline constexpr int kFilterSize = 3;  // mode, cutoff, resonance
inline constexpr int kFilterMode = 0, kFilterCutoff = 1, kFilterResonance = 2;
inline constexpr int kDistortionSize = 4;  // mode, input gain, parameter 1, parameter 2
inline constexpr int kDistortionMode = 0, kDistortionInputGain = 1, kDistortionParam1 = 2, kDistortionParam2 = 3;
inline constexpr int kEnvelopeSize = 6;  // attack, decay, sustain, sustain time, release, amplify
inline constexpr int kEnvAttack = 0, kEnvDecay = 1, kEnvSustain = 2, kEnvSustainTime = 3, kEnvRelease = 4, kEnvAmplify = 5;
inline constexpr int kLfoSize = 7;  // mode, key sync, envelope mode, rate, phase, polarity, amplify
inline constexpr int kLfoMode = 0, kLfoKeySync = 1, kLfoEnvMode = 2, kLfoRate = 3, kLfoPhase = 4, kLfoPolarity = 5,
                     kLfoAmplify = 6;
inline constexpr int kModDelaySize = 7;  // amount, feedback, delay left, delay right, rate, depth, phase
inline constexpr int kDelayAmount = 0, kDelayFeedback = 1, kDelayLeft = 2, kDelayRight = 3, kDelayRate = 4,
                     kDelayDepth = 5, kDelayPhase = 6;
inline constexpr int kCompressorSize = 9;  // mode, stereo, auto gain, look-ahead, threshold, ratio, attack, release, output gain
inline constexpr int kCompMode = 0, kCompStereo = 1, kCompAutoGain = 2, kCompLookahead = 3, kCompThreshold = 4,
                     kCompRatio = 5, kCompAttack = 6, kCompRelease = 7, kCompOutputGain = 8;
inline constexpr int kReverbSize = 4;  // time, high cut, low cut, volume
inline constexpr int kReverbTime = 0, kReverbHighCut = 1, kReverbLowCut = 2, kReverbVolume = 3;
}  // namespace block

// Patch bytes. Bytes 0 to 58 are the voice parameters, at the same index in a voice's row.
namespace patch {
inline constexpr int kPan = 0;
inline constexpr int kTranspose = 1;
inline constexpr int kOsc1 = 2, kOsc2 = kOsc1 + block::kOscillatorSize, kOsc3 = kOsc2 + block::kOscillatorSize;
inline constexpr int kFilter1 = 20, kFilter2 = kFilter1 + block::kFilterSize;
inline constexpr int kFilterRouting = 26;  // 0 filter 1 only, 2 parallel, others serial
inline constexpr int kFilterBalance = 27;
inline constexpr int kDistortion = 28;
inline constexpr int kEnvelope1 = 32, kEnvelope2 = kEnvelope1 + block::kEnvelopeSize;
inline constexpr int kLfo1 = 44, kLfo2 = kLfo1 + block::kLfoSize;
inline constexpr int kKeySync = 58;  // 0 none, 1 oscillator phases, 2 every unit restarts at note-on
inline constexpr int kVoiceParamCount = 59;

// Bytes 59 to 87 are the channel strip parameters, at index byte - kChannelFirst in a channel's row.
inline constexpr int kChannelFirst = 59;
namespace channel {  // indices in the channel row
inline constexpr int kVolume = 0, kAux1Return = 1, kAux2Return = 2, kAux1Send = 3, kAux2Send = 4, kReverbSend = 5,
                     kDelaySend = 6, kEffectOrder = 7, kBassBoost = 8;
inline constexpr int kDistortion = 9;
inline constexpr int kChorus = kDistortion + block::kDistortionSize;
inline constexpr int kCompressor = kChorus + block::kModDelaySize;
inline constexpr int kParamCount = kCompressor + block::kCompressorSize;
}  // namespace channel
inline constexpr int kChannelParamCount = channel::kParamCount;

inline constexpr int kPolyphony = kChannelFirst + kChannelParamCount;  // most voices before stealing within the channel
inline constexpr int kModCount = kPolyphony + 1;                      // N, the number of modulation entries
inline constexpr int kFirstModEntry = kModCount + 1;                  // N entries of kModEntrySize bytes follow
inline constexpr int kHeaderSize = kFirstModEntry;                    // a patch is kHeaderSize + 3N bytes
inline constexpr int kParamBytes = kPolyphony + 1;                    // the named bytes: parameters and polyphony

// A modulation entry: source, amount ((amount - 64) / 64), destination byte.
inline constexpr int kModEntrySize = 3;
inline constexpr int kModSource = 0, kModAmount = 1, kModDestination = 2;
// Destinations at or above this byte move nothing; the codec writes it for "none".
inline constexpr int kDestinationNone = kPolyphony;

// Modulation sources.
inline constexpr int kSourceVelocity = 0;
inline constexpr int kSourceController1 = 1;  // 1 to 7: the channel's controller of that number
inline constexpr int kSourceController7 = 7;
inline constexpr int kSourceEnvelope1 = 8, kSourceEnvelope2 = 9, kSourceLfo1 = 10, kSourceLfo2 = 11;
inline constexpr int kSourceNote = 12;  // and above: (note - 48) × 2
inline constexpr int kSourceCount = 13;

static_assert(kOsc3 + block::kOscillatorSize == kFilter1 && kFilter2 + block::kFilterSize == kFilterRouting &&
              kDistortion + block::kDistortionSize == kEnvelope1 && kEnvelope2 + block::kEnvelopeSize == kLfo1 &&
              kLfo2 + block::kLfoSize == kKeySync && kKeySync + 1 == kVoiceParamCount &&
              kVoiceParamCount == kChannelFirst,
              "the voice blocks follow each other without gaps");
static_assert(kHeaderSize == 90 && kChannelParamCount == 29, "the image format fixes the patch header at 90 bytes");
}  // namespace patch

// Globals block bytes (the master chain), converted in order into the synthesizer's globalParams.
namespace globals {
inline constexpr int kReverb = 0;
inline constexpr int kDelay = kReverb + block::kReverbSize;
inline constexpr int kLowCut = kDelay + block::kModDelaySize;
inline constexpr int kHighCut = kLowCut + 1;  // 127 switches it off
inline constexpr int kCompressor = kHighCut + 1;
inline constexpr int kSize = kCompressor + block::kCompressorSize;
static_assert(kSize == 22, "the image format fixes the globals the synthesizer reads at 22 bytes");
}  // namespace globals

// Per channel: byte 0 the program number, bytes 1..7 controllers 1..7 (modulation sources 1..7).
struct ChannelControls {
    static constexpr int kProgram = 0;
    static constexpr int kVolume = 7;  // controller 7, the channel volume: full (127) after init
    uint8_t bytes[8];
};

using patch::kVoiceParamCount;
using patch::kChannelParamCount;
inline constexpr int kGlobalParamCount = globals::kSize;

}  // namespace q3
