#pragma once
// q3 render: plays a song image offline through the same pulls the sound output makes and
// writes the result to a WAV file.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace q3 {

// The lowest sample rate q3 renders at.
inline constexpr int32_t kMinRenderRate = 8000;

// Without --seconds a render runs to the song's end, which a small image can put years away: longer
// than this needs --seconds or --max-length.
inline constexpr double kDefaultMaxRenderSeconds = 2 * 60 * 60;

struct RenderOptions {
    std::string image;                  // empty: the embedded song
    std::string output;
    std::optional<double> seconds;      // default: up to the last event plus a 5-second tail
    int32_t startMs = 0;
    int32_t rate = 44100;
    uint32_t seed = 0;                  // sample-and-hold seed, fixed so renders repeat exactly
    bool float32 = false;               // false: 16-bit as the sound card gets it
    std::string bank;                   // General MIDI bank for a MIDI file; empty: the built-in one
    double maxLength = kDefaultMaxRenderSeconds;  // without `seconds`: longer songs are refused
};

struct RenderResult {
    uint64_t frames = 0;
    std::vector<std::string> warnings;  // from compiling a MIDI file
};

// Frames the output pulls in its n-th pass (n from 0): what 21 ms of playback yields, in whole
// 8-frame groups, the fractions carried to later passes.
uint32_t outputPullFrames(uint64_t pass, int32_t rate);

// The WAV container and sample format for `frames` stereo frames: RF64 once the data passes 4 GiB.
uint32_t wavFormatFor(uint64_t frames, bool float32);

// `progress` (may be empty) receives the fraction done now and then.
RenderResult renderSong(const RenderOptions& options, const std::function<void(double)>& progress = {});

}  // namespace q3
