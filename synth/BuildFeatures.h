#pragma once
// What this build of the synthesizer carries: every mode, effect and event kind, unless the build
// is a player made for one song (Q3_SONG_FEATURES names the header its build step wrote).
#include <cstdint>

// A player built for its song includes the header that `q3embed --features` wrote from the song's
// image: the same names as below, holding only what the song can reach. The dispatch points test
// these constants, so that the handlers, tables and branches the song never reaches are not built.
#if defined(Q3_SONG_FEATURES)
#include Q3_SONG_FEATURES
#else
namespace q3::features {
inline constexpr uint32_t kOscRenderers = 0xFFFFu;       // bit 8 × ring modulation + mode
inline constexpr uint32_t kFilterModes = 0xFFu;          // bit per filter mode (voices and distortions)
inline constexpr uint32_t kVoiceDistortions = 0xFFFFu;   // bit per distortion mode, voices (mono)
inline constexpr uint32_t kStripDistortions = 0xFFFFu;   // bit per distortion mode, strips (stereo)
inline constexpr uint32_t kLfoModes = 0xFFu;             // bit per LFO wave of the LFOs that modulate
inline constexpr uint32_t kCompressorDetectors = 0xFu;   // bit per level detector of compressors in use
inline constexpr uint32_t kModSources = 0x1FFFu;         // bit per modulation source (12: the note)
inline constexpr bool kChorus = true;                    // a strip's chorus
inline constexpr bool kBassBoost = true;                 // a strip's bass boost
inline constexpr bool kMasterDelay = true;               // the master's delay
inline constexpr bool kSpeech = true;                    // the speech voice of channel 16
inline constexpr bool kProgramChanges = true;            // program changes during the song
inline constexpr bool kChannelModes = true;              // all-sound-off, all-notes-off and reset events
}  // namespace q3::features
#endif

namespace q3::features {
constexpr bool oscRenderer(int ring, int mode) { return (kOscRenderers >> (8 * ring + mode) & 1u) != 0; }
constexpr bool filterMode(int mode) { return (kFilterModes >> mode & 1u) != 0; }
constexpr bool voiceDistortion(int mode) { return (kVoiceDistortions >> mode & 1u) != 0; }
constexpr bool stripDistortion(int mode) { return (kStripDistortions >> mode & 1u) != 0; }
constexpr bool distortion(int mode) { return voiceDistortion(mode) || stripDistortion(mode); }
constexpr bool lfoMode(int mode) { return (kLfoModes >> mode & 1u) != 0; }
constexpr bool compressorDetector(int detector) { return (kCompressorDetectors >> detector & 1u) != 0; }
constexpr bool modSource(int source) { return (kModSources >> source & 1u) != 0; }
// Any filter mode of the ladder family (6 and 7).
constexpr bool kLadder = filterMode(6) || filterMode(7);
}  // namespace q3::features
