#pragma once
// q3 render: plays a song offline through the same pulls the sound output makes and writes the
// result to an audio file (or a WAV stream), with gain or loudness normalisation, channel solo and
// mute, and stems.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/RateConstants.h"
#include "output/SoundOutput.h"  // outputPullFrames: offline renders pull as the output does
#include "tools/q3/VoiceShortageLog.h"

namespace q3 {

// Without --seconds a render runs to the song's end, which a small image can put years away: longer
// than this needs --seconds or --max-length.
inline constexpr double kDefaultMaxRenderSeconds = 2 * 60 * 60;

struct RenderOptions {
    std::string image;                  // empty: the embedded song
    std::string output;                 // its extension sets the format; "-": a WAV stream on stdout; may be empty with stems
    std::optional<double> seconds;      // default: up to the last event plus a 5-second tail
    int32_t startMs = 0;
    std::optional<int32_t> rate;        // default 44100 (48000 for .opus)
    uint32_t seed = 0;                  // sample-and-hold seed, fixed so renders repeat exactly
    std::string format = "s16";         // s16 (as the sound card gets it), s24 or f32
    std::string bank;                   // General MIDI bank for a MIDI file; empty: the built-in one
    double gainDb = 0.0;                // applied to the synthesizer's output before the conversion
    std::optional<double> normalizeLufs;  // integrated loudness to reach (replaces gainDb)
    bool loudness = false;              // measure the integrated loudness (always with normalizeLufs)
    std::vector<int> solo, mute;        // channels 1 to 16
    std::string stemsDir;               // one file per channel that plays notes, and returns.EXT
    double maxLength = kDefaultMaxRenderSeconds;  // without `seconds`: longer songs are refused
};

// What the output's sample type does with samples beyond full scale: 16 bits clamp at +-32600 of
// 32768 (as the sound output converts), 24 bits at full scale, floats keep them.
enum class ClampKind { Pcm16, Pcm24, None };

struct RenderStats {
    uint64_t frames = 0;
    int32_t rate = kBaseRate;
    double peakDbfs = 0.0;        // of the output before the conversion; -inf for silence
    double loudnessLufs = 0.0;    // integrated (ITU-R BS.1770); -inf for silence, NaN when not measured
    double gainDb = 0.0;          // the gain applied (from --gain or --normalize)
    uint64_t clamped = 0;         // samples the sample type clamps; with ClampKind::None, those beyond full scale
    ClampKind clamp = ClampKind::Pcm16;
};

struct RenderResult {
    uint64_t frames = 0;
    RenderStats stats;
    std::vector<std::string> warnings;  // from compiling a MIDI file or a song file
    std::vector<std::string> stems;     // files written into stemsDir
    VoiceShortageLog voices;            // the mix's notes that found no voice of their own
};


// `progress` (may be empty) receives the frames done and the frames in all now and then.
using RenderProgress = std::function<void(uint64_t done, uint64_t total, int32_t rate)>;
RenderResult renderSong(const RenderOptions& options, const RenderProgress& progress = {});

}  // namespace q3
